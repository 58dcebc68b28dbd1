/*
 * Counts how often the same value appears across a folder's evidence cards and turns the shares
 * into draft rules, conflicts, themes and directions. local_baseline_draft picks the usable cards,
 * and observations, content_themes and candidate_directions reduce them to pairs of value and
 * asset id, which ordered_groups ranks by count. extract_local_baseline puts the database steps
 * around this: folder check, loading, minimum count, draft, path guard, save and reload, in that
 * order.
 */
#include "core/visual_profile/local_baseline.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "core/visual_profile/evidence.hpp"
#include "core/visual_profile/store.hpp"

namespace lumenarch::core::visual_profile {

namespace {

// Share of a category's mentions its largest value needs to become a rule. The bound is inclusive:
// 3 of 5 is enough.
constexpr double kRuleShare = 0.6;
// Share the second value needs for a conflict, tested only when the first value made no rule. Also
// inclusive: counts of 2, 1 and 1 give 0.5 and 0.25, which is a conflict.
constexpr double kConflictShare = 0.25;
// Share of the usable cards, not of mentions, that a palette and mood pair needs: 1 of 5 is
// enough.
constexpr double kDirectionShare = 0.2;
constexpr std::size_t kMostDirections = 3;

// Dimensions under other keys take no part in the rules.
constexpr std::array<std::string_view, 4> kDimensionKeys = {"composition", "light", "palette", "mood"};
constexpr std::array<std::string_view, 5> kThemeTitles = {"内容主题", "主体", "内容", "题材", "主题"};
constexpr std::array<std::string_view, 5> kThemeSeparators = {"、", ",", "，", "；", ";"};

// The category a section title speaks for, or empty.
std::string_view section_category(std::string_view title) {
  // Titles must match exactly. Two titles can lead to one category, so a card with both sections
  // is counted twice in it.
  if (title == "材质" || title == "笔触") return "material";
  if (title == "类型" || title == "媒介") return "medium";
  if (title == "版式") return "layout";
  return {};
}

// One value as stated by one card. The same asset can appear in several mentions, even of the same
// value.
struct Mention {
  std::string value;
  std::string asset_id;
};

struct Group {
  std::string value;
  std::vector<std::string> asset_ids;
};

// Groups by exact value; the largest first, equal counts by value in byte
// order.
std::vector<Group> ordered_groups(const std::vector<Mention>& mentions) {
  std::map<std::string, std::vector<std::string>> by_value;
  // Ids are appended without removing repeats, so a group's size counts mentions, not distinct
  // assets.
  for (const Mention& m : mentions) by_value[m.value].push_back(m.asset_id);
  std::vector<Group> groups;
  groups.reserve(by_value.size());
  for (auto& [value, ids] : by_value) groups.push_back({value, std::move(ids)});
  // The groups arrive in the map's byte order, and the stable sort keeps that order among equal
  // counts, which makes the result repeatable.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.asset_ids.size() > b.asset_ids.size(); });
  return groups;
}

// `of` must not be zero. Callers see to that: a category exists only with a mention, the themes
// use at least 1, and the directions need two groups first.
double share(std::size_t count, std::size_t of) { return static_cast<double>(count) / static_cast<double>(of); }

std::map<std::string, std::vector<Mention>> observations(const std::vector<const VisualEvidenceCard*>& usable) {
  std::map<std::string, std::vector<Mention>> by_category;
  for (const VisualEvidenceCard* card : usable) {
    for (std::string_view key : kDimensionKeys) {
      auto it = card->dimensions.find(std::string(key));
      if (it == card->dimensions.end()) continue;
      std::string_view value = base::utf8::trim(it->second);
      // A category is created only when a value is added to it, so no entry has an empty list;
      // rules_and_conflicts depends on that for groups[0].
      if (!value.empty()) by_category[std::string(key)].push_back({std::string(value), card->asset_id});
    }
    for (const EvidenceSection& s : card->sections) {
      std::string_view category = section_category(base::utf8::trim(s.title));
      std::string_view body = base::utf8::trim(s.body);
      if (!category.empty() && !body.empty())
        by_category[std::string(category)].push_back({std::string(body), card->asset_id});
    }
  }
  return by_category;
}

void rules_and_conflicts(const std::map<std::string, std::vector<Mention>>& by_category, VisualProfileDraft& draft) {
  for (const auto& [category, mentions] : by_category) {
    std::vector<Group> groups = ordered_groups(mentions);
    const std::size_t n = mentions.size();
    // Counts of 3 and 2 give 0.6 and a rule with that confidence; 2, 2 and 1 give 0.4 against 0.4
    // and a conflict; 2, 1, 1 and 1 leave the second value at 0.2, so the category adds nothing.
    double first = share(groups[0].asset_ids.size(), n);
    if (first >= kRuleShare) {
      VisualRule rule;
      rule.id = base::ids::new_ulid_string();
      rule.category = category;
      rule.value = groups[0].value;
      rule.polarity = "prefer";
      rule.confidence = first;
      rule.supporting_asset_ids = groups[0].asset_ids;
      // Every value other than the winner counts as opposition, not just the runner-up.
      for (std::size_t i = 1; i < groups.size(); ++i)
        rule.opposing_asset_ids.insert(rule.opposing_asset_ids.end(), groups[i].asset_ids.begin(),
                                       groups[i].asset_ids.end());
      draft.rules.push_back(std::move(rule));
    } else if (groups.size() >= 2 && share(groups[1].asset_ids.size(), n) >= kConflictShare) {
      draft.conflicts.push_back({fmt::format("{}: {} vs {}", category, groups[0].value, groups[1].value),
                                 {groups[0].value, groups[0].asset_ids},
                                 {groups[1].value, groups[1].asset_ids}});
    }
  }
}

// Splits at every separator; pieces are trimmed and empty ones dropped.
void split_themes(std::string_view body, const std::string& asset_id, std::vector<Mention>& out) {
  auto add = [&](std::string_view piece) {
    piece = base::utf8::trim(piece);
    if (!piece.empty()) out.push_back({std::string(piece), asset_id});
  };
  std::size_t start = 0, pos = 0;
  while (pos < body.size()) {
    std::string_view rest = body.substr(pos);
    auto sep = std::find_if(kThemeSeparators.begin(), kThemeSeparators.end(),
                            [&](std::string_view s) { return rest.starts_with(s); });
    if (sep == kThemeSeparators.end()) {
      // Moving on by a single byte cannot cut a character wrongly: in valid UTF-8 a separator's
      // bytes never match from the middle of another character.
      ++pos;
      continue;
    }
    // For "猫、狗" the separator is found at byte 3, "猫" is added, and both positions move to 6.
    add(body.substr(start, pos - start));
    pos += sep->size();
    start = pos;
  }
  // Adds what follows the last separator, or the whole body when there was none.
  add(body.substr(start));
}

std::vector<ContentTheme> content_themes(const std::vector<const VisualEvidenceCard*>& usable) {
  std::vector<Mention> mentions;
  for (const VisualEvidenceCard* card : usable)
    for (const EvidenceSection& s : card->sections) {
      std::string_view title = base::utf8::trim(s.title);
      if (std::find(kThemeTitles.begin(), kThemeTitles.end(), title) != kThemeTitles.end())
        split_themes(s.body, card->asset_id, mentions);
    }
  // Keeps the divisor above zero when no card names a theme; the loop then has no groups to visit.
  const std::size_t m = std::max<std::size_t>(mentions.size(), 1);
  std::vector<ContentTheme> themes;
  for (Group& g : ordered_groups(mentions)) {
    // The share is of theme mentions, not of cards: "猫、狗" on one card and "猫" on another make
    // three mentions, so 猫 gets 2/3. Confidence takes the same figure.
    double coverage = share(g.asset_ids.size(), m);
    themes.push_back({std::move(g.value), std::move(g.asset_ids), coverage, coverage});
  }
  return themes;
}

std::string dimension_or_empty(const VisualEvidenceCard& card, const std::string& key) {
  auto it = card.dimensions.find(key);
  return it == card.dimensions.end() ? std::string() : it->second;
}

std::vector<CandidateDirection> candidate_directions(const std::vector<const VisualEvidenceCard*>& usable) {
  std::vector<Mention> keyed;
  // Each usable card adds exactly one key, and a card with neither dimension adds "|". The group
  // sizes therefore sum to the number of usable cards.
  for (const VisualEvidenceCard* card : usable)
    keyed.push_back({dimension_or_empty(*card, "palette") + "|" + dimension_or_empty(*card, "mood"), card->asset_id});
  std::vector<Group> groups = ordered_groups(keyed);
  std::vector<CandidateDirection> directions;
  // A single group means that all cards agree, so there are no alternatives to offer.
  if (groups.size() < 2) return directions;
  for (std::size_t i = 0; i < groups.size() && directions.size() < kMostDirections; ++i) {
    if (share(groups[i].asset_ids.size(), usable.size()) < kDirectionShare) continue;
    CandidateDirection d;
    d.label = groups[i].value;
    d.summary = fmt::format("{} 张素材支持此方向", groups[i].asset_ids.size());
    d.supporting_asset_ids = groups[i].asset_ids;
    // Collects the assets of all other groups, including those too small to become a direction
    // themselves.
    for (std::size_t j = 0; j < groups.size(); ++j)
      if (j != i)
        d.opposing_asset_ids.insert(d.opposing_asset_ids.end(), groups[j].asset_ids.begin(), groups[j].asset_ids.end());
    directions.push_back(std::move(d));
  }
  return directions;
}

}  // namespace

VisualProfileDraft local_baseline_draft(std::string_view folder_id, std::span<const VisualEvidenceCard> cards) {
  std::vector<const VisualEvidenceCard*> usable;
  for (const VisualEvidenceCard& c : cards)
    if (is_usable(c)) usable.push_back(&c);

  VisualProfileDraft draft;
  rules_and_conflicts(observations(usable), draft);
  draft.content_themes = content_themes(usable);
  draft.candidate_directions = candidate_directions(usable);
  // Hashes all cards, not only the usable ones, so a changed caption on an unusable card also
  // changes the scope hash.
  draft.source_scope_hash = folder_scope_hash(folder_id, cards);
  draft.summary = fmt::format("{} 张有效反推素材；{} 条视觉规则，{} 处冲突，{} 个内容主题。", usable.size(),
                              draft.rules.size(), draft.conflicts.size(), draft.content_themes.size());
  return draft;
}

Result<VisualProfile> extract_local_baseline(db::DbState& db, std::string_view folder_id) {
  // Taken before the lock, and both last until the function returns, so the reload below sees the
  // profile just saved.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  db::Connection& conn = lock.conn();
  TRY_ASSIGN(std::string name, check_source_folder(conn, folder_id));
  TRY_ASSIGN(std::vector<EvidenceAsset> rows, evidence_assets(conn, std::string(folder_id), {}));

  std::vector<VisualEvidenceCard> cards;
  for (const EvidenceAsset& row : rows)
    if (auto card = build_evidence_card(row)) cards.push_back(std::move(*card));
  // Counted apart from cards.size(): 20 captions of which 4 are usable still fall short of the
  // minimum of 5.
  const auto usable = static_cast<std::size_t>(std::count_if(cards.begin(), cards.end(), is_usable));
  if (usable < kMinUsableBaselineCards)
    return fail(AppError::other(
        fmt::format("有效反推素材不足（{}/{}）。请先在该文件夹整理并反推素材；不会自动补反推，也不会上传图片。", usable,
                    kMinUsableBaselineCards)));

  VisualProfileDraft draft = local_baseline_draft(folder_id, cards);
  // Has to come before the save, so that refused evidence is never stored.
  TRY(guard_local_paths(cards, rows));
  // Stores the text of all cards, but gives the usable count as the number of sources.
  TRY_ASSIGN(std::string id, save_profile(conn, folder_id, name, draft, write_evidence_items(cards),
                                          static_cast<std::int64_t>(usable), kLocalBaselineExtractor));
  return load_profile(conn, id);
}

}  // namespace lumenarch::core::visual_profile
