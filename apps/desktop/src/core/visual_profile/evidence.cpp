/*
 * Loads assets with their newest captions, turns the captions into evidence cards, then hashes,
 * writes and screens those cards. Data runs one way: evidence_assets returns rows,
 * build_evidence_card parses each payload, is_usable and brand_observation decide what counts, and
 * guard_local_paths has the last word before gather_inputs or gather_folder_inputs returns. Both
 * gatherings take the database lock themselves and keep it across their queries, while the helpers
 * given a Connection rely on their caller's lock. Each card's caption hash goes into
 * folder_scope_hash, so a change to the hashed form changes the scope hashes as well.
 */
#include "core/visual_profile/evidence.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "core/visual_profile/capsule.hpp"
#include "json/write.hpp"

namespace lumenarch::core::visual_profile {

namespace {

// ?1 is the folder id or NULL, ?2 a JSON array of asset ids that matters only when ?1 is NULL. IN
// gives one row for a repeated id and none for an unknown one, which gather_inputs relies on when
// it compares counts. The two caption subqueries must keep the same ORDER BY, or the id and
// payload could come from different captions; rowid settles equal created_at values.
constexpr std::string_view kEvidenceAssetsSql =
    "SELECT a.id, a.name, a.origin_path, a.store_path, a.source_url, a.source, "
    "(SELECT ca.id FROM analyses ca WHERE ca.asset_id = a.id AND ca.kind = 'caption' "
    "ORDER BY ca.created_at DESC, ca.rowid DESC LIMIT 1), "
    "(SELECT ca.payload FROM analyses ca WHERE ca.asset_id = a.id AND ca.kind = 'caption' "
    "ORDER BY ca.created_at DESC, ca.rowid DESC LIMIT 1) "
    "FROM assets a WHERE (?1 IS NOT NULL AND a.folder_id = ?1) "
    "OR (?1 IS NULL AND a.id IN (SELECT value FROM json_each(?2))) ORDER BY a.id";

// Compared with the whole source string, unlike the prefix below.
constexpr std::array<std::string_view, 5> kGeneratedSources = {"codex", "openai", "jimeng", "annotation",
                                                               "lumenarch-agent"};
// Any source that begins with this counts as generated, whatever follows.
constexpr std::string_view kCloudSourcePrefix = "lumenarch-cloud";
// Candidates this short would match ordinary words of any caption.
constexpr std::size_t kShortestGuardedBytes = 4;
// Least number of usable cards a folder gathering accepts; the error text prints it too.
constexpr std::size_t kMinUsableFolderCards = 1;

AppError message(std::string_view text) { return AppError::other(std::string(text)); }

// An empty source, which is how a NULL column arrives here, matches neither test and so gives
// "imported".
std::string source_class(std::string_view source) {
  bool generated = source.starts_with(kCloudSourcePrefix) ||
                   std::find(kGeneratedSources.begin(), kGeneratedSources.end(), source) != kGeneratedSources.end();
  return generated ? "generated_confirmed" : "imported";
}

// The text every caption hash is taken over: dimensions, sections and text,
// never the instruction or the parse status.
std::string caption_hash(const EvidencePayload& p) {
  json::Object dims;
  // The dimensions come from a std::map, one value per key, so the order in which the caption
  // listed them has no effect on the hash.
  for (const auto& [k, v] : p.dimensions) dims.insert_or_assign(k, v);
  json::Array sections;
  sections.reserve(p.sections.size());
  // Sections go into an array and keep their order, so the same sections in another order give
  // another hash.
  for (const EvidenceSection& s : p.sections) sections.emplace_back(json::Object{{"body", s.body}, {"title", s.title}});
  // Absent text and empty text hash alike, since both become "".
  json::Value hashed(json::Object{
      {"d", json::Value(std::move(dims))},
      {"s", json::Value(std::move(sections))},
      {"t", p.text.value_or("")},
  });
  return base::sha256_hex(canonical_json(hashed));
}

// Tests only that the payload reads and carries the brand instruction. It may still hold no
// section or dimension, so callers check is_usable separately.
bool has_brand_observation(const EvidenceAsset& a) {
  return a.caption_payload && brand_observation(*a.caption_payload).has_value();
}

}  // namespace

const json::RecordInfo& EvidencePayload::json_record() {
  using R = EvidencePayload;
  static const auto info = json::record<R>("EvidencePayload", json::Unknown::Ignore,
                                           {
                                               json::optional<&R::text>("text"),
                                               json::defaulted<&R::sections>("sections"),
                                               json::defaulted<&R::dimensions>("dimensions"),
                                               json::optional<&R::instruction>("instruction"),
                                               json::optional<&R::parse_status>("parse_status"),
                                           });
  return info;
}

// The checks run from the reserved id to the missing row to the kind, and the first that fails
// picks the message. A NULL kind is read as 'folder' and therefore accepted.
Result<std::string> check_source_folder(db::Connection& conn, std::string_view folder_id) {
  if (folder_id == "root") return fail(message(kRootSourceMessage));
  TRY_ASSIGN(db::Statement st, conn.prepare_cached("SELECT name, COALESCE(kind,'folder') FROM folders WHERE id = ?1"));
  TRY(st.bind_all(folder_id));
  TRY_ASSIGN(bool found, st.step());
  if (!found) return fail(message(kFolderMissingMessage));
  TRY_ASSIGN(std::string name, st.row().get_text(0));
  TRY_ASSIGN(std::string kind, st.row().get_text(1));
  if (kind != "folder") return fail(message(kNotOrdinaryFolderMessage));
  return name;
}

Result<std::vector<EvidenceAsset>> evidence_assets(db::Connection& conn, const std::optional<std::string>& folder_id,
                                                   std::span<const std::string> asset_ids) {
  // Binding the ids as one JSON text keeps the SQL the same for any number of them, so the cached
  // statement can be reused. An empty list becomes "[]", which without a folder selects nothing.
  std::string id_list = json::to_json_string(asset_ids);
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(kEvidenceAssetsSql));
  TRY(st.bind_all(folder_id, id_list));
  // The column numbers follow the SELECT list of kEvidenceAssetsSql; change both together.
  return st.query_map([](db::Row r) -> Result<EvidenceAsset> {
    EvidenceAsset a;
    TRY_ASSIGN(a.id, r.get_text(0));
    TRY_ASSIGN(a.name, r.get_text(1));
    TRY_ASSIGN(a.origin_path, r.get_opt_text(2));
    TRY_ASSIGN(a.store_path, r.get_opt_text(3));
    TRY_ASSIGN(a.source_url, r.get_opt_text(4));
    TRY_ASSIGN(std::optional<std::string> source, r.get_opt_text(5));
    a.source = source.value_or("");
    TRY_ASSIGN(a.caption_id, r.get_opt_text(6));
    TRY_ASSIGN(a.caption_payload, r.get_opt_text(7));
    return a;
  });
}

std::optional<EvidencePayload> evidence_payload(std::string_view payload_text) {
  // The reason for a failed read is dropped here; callers learn only that there is no payload.
  auto read = json::from_text<EvidencePayload>(payload_text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<EvidencePayload> brand_observation(std::string_view payload_text) {
  auto p = evidence_payload(payload_text);
  // An absent instruction compares unequal to the constant, so a payload without one is refused as
  // well.
  if (!p || p->instruction != kBrandObservationInstruction) return std::nullopt;
  return p;
}

VisualEvidenceCard build_evidence_card(std::string_view asset_id, std::string_view caption_id,
                                       std::string_view payload_text, std::string_view asset_source) {
  // An unreadable payload continues as an empty one: the card gets the hash of empty content and
  // the status "raw_fallback", and is_usable rejects it.
  EvidencePayload p = evidence_payload(payload_text).value_or(EvidencePayload{});
  VisualEvidenceCard card;
  card.asset_id = asset_id;
  card.caption_id = caption_id;
  // Must be taken before the moves below, which empty the text, sections and dimensions it reads.
  card.caption_hash = caption_hash(p);
  // A non-blank status from the payload wins. Otherwise it is derived from the content: one
  // section or one dimension is enough for "ok", neither gives "raw_fallback".
  if (p.parse_status && !base::utf8::is_blank(*p.parse_status))
    card.parse_status = *p.parse_status;
  else
    card.parse_status = p.sections.empty() && p.dimensions.empty() ? "raw_fallback" : "ok";
  // Blank text is left off the card, though it has already gone into the hash as written.
  if (p.text && !base::utf8::is_blank(*p.text)) card.text_fallback = std::move(p.text);
  card.source_class = source_class(asset_source);
  card.sections = std::move(p.sections);
  card.dimensions = std::move(p.dimensions);
  return card;
}

std::optional<VisualEvidenceCard> build_evidence_card(const EvidenceAsset& asset) {
  if (!asset.caption_id || !asset.caption_payload) return std::nullopt;
  return build_evidence_card(asset.id, *asset.caption_id, *asset.caption_payload, asset.source);
}

// Fallback text alone does not make a card usable.
bool is_usable(const VisualEvidenceCard& card) { return !card.sections.empty() || !card.dimensions.empty(); }

// The keys are written by hand and must stay in step with VisualEvidenceCard::json_record. This
// form is both what the guard searches and what the local baseline saves as evidence.
std::string write_evidence_item(const VisualEvidenceCard& card) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("assetId", card.asset_id);
  w.field("captionId", card.caption_id);
  w.field("captionHash", card.caption_hash);
  w.key("sections");
  w.begin_array();
  for (const EvidenceSection& s : card.sections) {
    w.begin_object();
    w.field("title", s.title);
    w.field("body", s.body);
    w.end_object();
  }
  w.end_array();
  w.field("dimensions", card.dimensions);
  w.field_if("textFallback", card.text_fallback);
  w.field("parseStatus", card.parse_status);
  w.field("sourceClass", card.source_class);
  w.end_object();
  return out;
}

std::string write_evidence_items(std::span<const VisualEvidenceCard> cards) {
  std::string out = "[";
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (i) out.push_back(',');
    out += write_evidence_item(cards[i]);
  }
  out.push_back(']');
  return out;
}

// Copies every field, so the card can still be hashed or written afterwards.
records::CaptionInputRecord caption_input(const VisualEvidenceCard& card) {
  records::CaptionInputRecord r;
  r.asset_id = card.asset_id;
  r.caption_id = card.caption_id;
  r.caption_hash = card.caption_hash;
  r.sections.reserve(card.sections.size());
  for (const EvidenceSection& s : card.sections) r.sections.push_back({s.title, s.body});
  r.dimensions = card.dimensions;
  r.text_fallback = card.text_fallback;
  r.parse_status = card.parse_status;
  r.source_class = card.source_class;
  return r;
}

json::Value evidence_values(std::span<const VisualEvidenceCard> cards) {
  std::vector<records::CaptionInputRecord> inputs;
  inputs.reserve(cards.size());
  for (const VisualEvidenceCard& c : cards) inputs.push_back(caption_input(c));
  return records::CaptionInputRecord::write_json_array(inputs);
}

Status guard_local_paths(std::span<const VisualEvidenceCard> cards, std::span<const EvidenceAsset> assets) {
  // Searched in the written text, as it would be stored or sent.
  const std::string written = write_evidence_items(cards);
  // Each asset is checked against the text of all cards, so a name that turns up in another
  // image's caption also refuses the whole set.
  for (const EvidenceAsset& a : assets) {
    // The name is wrapped in an optional only so that it can share the loop with the three
    // nullable fields.
    const std::optional<std::string> candidates[] = {a.name, a.origin_path, a.store_path, a.source_url};
    for (const auto& c : candidates) {
      if (!c) continue;
      std::string_view trimmed = base::utf8::trim(*c);
      // Sizes are in bytes: a name of one three-byte Chinese character is skipped, one of two such
      // characters (6 bytes) is searched for.
      if (trimmed.size() < kShortestGuardedBytes) continue;
      if (written.find(trimmed) != std::string::npos)
        return fail(AppError::other(fmt::format("证据载荷包含本机敏感信息（asset {}），已阻止落库", a.id)));
    }
  }
  return {};
}

Result<GatheredInputs> gather_inputs(db::DbState& db, std::span<const std::string> asset_ids, bool require_all) {
  // Sorting a copy puts duplicates next to each other for adjacent_find and leaves the caller's
  // list as it was.
  std::vector<std::string> sorted(asset_ids.begin(), asset_ids.end());
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() > kMaxInputAssets || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return fail(message(kAssetRangeMessage));

  auto lock = db.lock();
  TRY_ASSIGN(std::vector<EvidenceAsset> rows, evidence_assets(lock.conn(), std::nullopt, asset_ids));
  // The query leaves out ids that no longer exist: three ids with one deleted give two rows and
  // fail here. The comparison holds only because duplicates were refused above.
  if (rows.size() != asset_ids.size()) return fail(message(kInputsLostMessage));

  GatheredInputs out;
  for (const EvidenceAsset& a : rows) {
    std::optional<VisualEvidenceCard> card;
    // A caption made with another instruction builds no card, so its asset ends up in `missing`
    // like one without a caption or with an unusable card.
    if (has_brand_observation(a)) card = build_evidence_card(a);
    if (card && is_usable(*card))
      out.observations.push_back(std::move(*card));
    else
      out.missing.push_back(a.id);
  }
  if (require_all && !out.missing.empty()) return fail(message(kObservationsRequiredMessage));
  // Checks against all loaded rows, including those of the missing assets.
  TRY(guard_local_paths(out.observations, rows));
  return out;
}

Result<FolderInputs> gather_folder_inputs(db::DbState& db, std::string_view folder_id,
                                          const std::optional<std::vector<std::string>>& expected_asset_ids) {
  auto lock = db.lock();
  TRY_ASSIGN(std::string name, check_source_folder(lock.conn(), folder_id));
  TRY_ASSIGN(std::vector<EvidenceAsset> rows, evidence_assets(lock.conn(), std::string(folder_id), {}));

  if (expected_asset_ids) {
    // Sets make the order and repeats of the expected ids irrelevant; one asset added to or
    // removed from the folder is enough to differ.
    std::set<std::string> expected(expected_asset_ids->begin(), expected_asset_ids->end());
    std::set<std::string> present;
    for (const EvidenceAsset& a : rows) present.insert(a.id);
    if (expected != present) return fail(message(kFolderChangedMessage));
    for (const EvidenceAsset& a : rows)
      if (!has_brand_observation(a)) return fail(message(kObservationMissingMessage));
  }

  FolderInputs out;
  out.folder_name = std::move(name);
  std::size_t usable = 0;
  // Without expected ids, captions of any instruction are accepted. Unusable cards are kept in
  // `records` too, but do not raise the count.
  for (const EvidenceAsset& a : rows) {
    auto card = build_evidence_card(a);
    if (!card) continue;
    if (is_usable(*card)) ++usable;
    out.records.push_back(std::move(*card));
  }
  // With five assets and four usable cards this fails, since every expected image must contribute.
  // An empty folder passes here at 0 == 0 and is stopped by the minimum below.
  if (expected_asset_ids && usable != rows.size()) return fail(message(kAnalysisPendingMessage));
  if (usable < kMinUsableFolderCards)
    return fail(AppError::other(
        fmt::format("还没有可用的品牌图片（{}/{}），请添加图片后再试。", usable, kMinUsableFolderCards)));
  TRY(guard_local_paths(out.records, rows));
  return out;
}

std::string folder_scope_hash(std::string_view scope_key, std::span<const VisualEvidenceCard> cards) {
  std::vector<std::string> lines;
  lines.reserve(cards.size());
  for (const VisualEvidenceCard& c : cards)
    lines.push_back(fmt::format("{}:{}:{}", c.asset_id, c.caption_id, c.caption_hash));
  // Sorting makes the hash independent of card order. For scope f1 and cards a and b the hashed
  // text is "scope|f1|a:c1:h1|b:c2:h2", with c the caption ids and h the caption hashes.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back('|');
    joined += lines[i];
  }
  return base::sha256_hex(fmt::format("scope|{}|{}", scope_key, joined));
}

}  // namespace lumenarch::core::visual_profile
