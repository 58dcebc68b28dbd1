/*
 * Edits and lists stored prompts together with their links to assets, and assembles a pack of
 * texts and reference files from chosen assets. Prompts and links live in separate tables: one
 * listing joins them for a single asset, the other reads both tables and merges them in memory.
 * Both build their records through the same row reader. The writers each take a write pass before
 * the lock, and the JSON methods fix the key order of each record.
 */
#include "core/library/prompt_store.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/library/assets.hpp"
#include "db/connection.hpp"
#include "json/write.hpp"

namespace lumenarch::core::library {

void PromptRecord::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("title", title);
  w.field("body", body);
  w.field("kind", kind);
  w.field("source_model", source_model);
  w.field("created_at", created_at);
  w.field("updated_at", updated_at);
  w.end_object();
}

void AssetPromptLink::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("prompt");
  prompt.to_json(w);
  w.field("role", role);
  w.end_object();
}

void PromptLinkRef::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("asset_id", asset_id);
  w.field("role", role);
  w.end_object();
}

void PromptListing::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("prompt", prompt);
  w.field("links", links);
  w.end_object();
}

void PromptPack::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("prompt", prompt);
  w.field("references", references);
  w.field("asset_ids", asset_ids);
  w.end_object();
}

Status update_prompt(db::DbState& db, std::string_view id, const std::optional<std::string>& title,
                     std::string_view body) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // An id that matches no prompt changes nothing and still returns success.
  TRY(lock->execute("UPDATE prompts SET title = ?1, body = ?2, updated_at = strftime('%s','now') WHERE id = ?3",
                    title, body, id));
  return {};
}

Status delete_prompt(db::DbState& db, std::string_view id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // Only the prompts row is named here. Both listings pass over a link whose prompt no longer
  // exists.
  TRY(lock->execute("DELETE FROM prompts WHERE id = ?1", id));
  return {};
}

Status unlink_prompt(db::DbState& db, std::string_view asset_id, std::string_view prompt_id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // The role is not part of the condition, so every link between this asset and prompt goes,
  // whatever its role.
  TRY(lock->execute("DELETE FROM asset_prompts WHERE asset_id = ?1 AND prompt_id = ?2", asset_id, prompt_id));
  return {};
}

namespace {

// A prompt from the first seven columns: id, title, body, kind, source_model,
// created_at, updated_at.
Result<PromptRecord> prompt_of(db::Row r) {
  // Columns are read by position, so each SELECT that uses this must begin with these seven in
  // this order. Extra columns come after them, as role does at index 7 in list_prompts_by_asset.
  PromptRecord p;
  TRY_ASSIGN(p.id, r.get_text(0));
  TRY_ASSIGN(p.title, r.get_opt_text(1));
  TRY_ASSIGN(p.body, r.get_text(2));
  TRY_ASSIGN(p.kind, r.get_opt_text(3));
  TRY_ASSIGN(p.source_model, r.get_opt_text(4));
  TRY_ASSIGN(p.created_at, r.get_opt_i64(5));
  TRY_ASSIGN(p.updated_at, r.get_opt_i64(6));
  return p;
}

}  // namespace

Result<std::vector<AssetPromptLink>> list_prompts_by_asset(db::DbState& db, std::string_view asset_id) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached("SELECT p.id, p.title, p.body, p.kind, p.source_model, p.created_at, "
                                  "p.updated_at, ap.role FROM prompts p JOIN asset_prompts ap ON ap.prompt_id "
                                  "= p.id WHERE ap.asset_id = ?1 ORDER BY ap.rowid"));
  TRY(st.bind_all(asset_id));
  return st.query_map([](db::Row r) -> Result<AssetPromptLink> {
    AssetPromptLink l;
    TRY_ASSIGN(l.prompt, prompt_of(r));
    TRY_ASSIGN(l.role, r.get_text(7));
    return l;
  });
}

Result<std::vector<PromptListing>> list_prompts(db::DbState& db) {
  // One hold of the lock covers both queries, so other users of the lock cannot change the tables
  // between them.
  auto lock = db.lock();
  // The IS NULL term is 0 for dated prompts and 1 for undated ones, which puts the undated last.
  // Times 20, NULL and 30 come out as 30, 20, NULL, and the id settles ties.
  TRY_ASSIGN(db::Statement prompts,
             lock->prepare_cached("SELECT id, title, body, kind, source_model, created_at, updated_at FROM prompts "
                                  "ORDER BY updated_at IS NULL, updated_at DESC, id"));
  TRY_ASSIGN(std::vector<PromptListing> out, prompts.query_map([](db::Row r) -> Result<PromptListing> {
    PromptListing l;
    TRY_ASSIGN(l.prompt, prompt_of(r));
    return l;
  }));
  // Maps each prompt id to its index in `out`. The indices stay valid because `out` is neither
  // resized nor reordered after this point.
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) at.emplace(out[i].prompt.id, i);
  // All links are read in one query and handed out through the map, instead of one query per
  // prompt. Each prompt gets its links in rowid order, and one without links keeps an empty list.
  TRY_ASSIGN(db::Statement links,
             lock->prepare_cached("SELECT prompt_id, asset_id, role FROM asset_prompts ORDER BY rowid"));
  TRY(links.for_each([&](db::Row r) -> Status {
    TRY_ASSIGN(std::string prompt_id, r.get_text(0));
    auto it = at.find(prompt_id);
    // A link to a prompt that was not listed is passed over rather than failing the whole listing.
    if (it == at.end()) return {};
    PromptLinkRef l;
    TRY_ASSIGN(l.asset_id, r.get_text(1));
    TRY_ASSIGN(l.role, r.get_text(2));
    out[it->second].links.push_back(std::move(l));
    return {};
  }));
  return out;
}

namespace {

// The lock is released on return, before assemble_pack goes on to get_asset with the same
// database. Without an ORDER BY, several main prompts of one asset come in no promised order.
Result<std::vector<std::string>> main_bodies(db::DbState& db, std::string_view asset_id) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached("SELECT p.body FROM prompts p JOIN asset_prompts ap ON ap.prompt_id = p.id "
                                  "WHERE ap.asset_id = ?1 AND ap.role = ?2"));
  TRY(st.bind_all(asset_id, "main"));
  return st.query_map([](db::Row r) { return r.get_text(0); });
}

}  // namespace

Result<PromptPack> assemble_pack(db::DbState& db, std::span<const std::string> asset_ids) {
  std::vector<std::string> texts;
  PromptPack pack;
  for (const std::string& id : asset_ids) {
    TRY_ASSIGN(std::vector<std::string> bodies, main_bodies(db, id));
    for (std::string& body : bodies) {
      // Equal texts are kept once, at their first place. Assets with bodies "x", "y" and "x" give
      // the texts "x", "y", while asset_ids still lists all three.
      if (std::find(texts.begin(), texts.end(), body) == texts.end()) texts.push_back(std::move(body));
    }
    TRY_ASSIGN(std::optional<AssetRecord> asset, get_asset(db, id));
    // An asset that is not found or has no stored file adds no reference, so references can be
    // shorter than asset_ids and the two must not be matched by index.
    if (asset && asset->store_path) pack.references.push_back(*asset->store_path);
  }
  if (texts.empty()) {
    pack.prompt = std::string(kEmptyPackPrompt);
  } else {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The separator goes only between texts: three texts get two, and a single text stays
      // unchanged.
      if (i > 0) pack.prompt += kPackSeparator;
      pack.prompt += texts[i];
    }
  }
  // The ids are copied as given, including repeats and those that added neither text nor
  // reference.
  pack.asset_ids.assign(asset_ids.begin(), asset_ids.end());
  return pack;
}

}  // namespace lumenarch::core::library
