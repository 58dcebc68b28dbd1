/*
 * Turns a rendered layer image into a library asset that carries its editable workspace. An export
 * checks the source asset, project and workspace before writing anything, then ingests the decoded
 * image, names it, saves the workspace and adds the project membership, all under one write pass.
 * Workflow exports also store a key hashed from asset id and layer document; a repeat finds the
 * product through it and reuses it. If a step after the ingest fails, the half-made product is
 * removed under the same pass and the first error is returned.
 */
#include "core/layers/product_export.hpp"

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/vocabulary.hpp"
#include "core/ingest/ingest.hpp"
#include "core/layers/workspace_check.hpp"
#include "core/layers/workspace_store.hpp"
#include "core/library/analyses.hpp"
#include "core/library/asset_edit.hpp"
#include "core/library/assets.hpp"
#include "core/projects/projects.hpp"
#include "db/statement.hpp"
#include "json/write.hpp"

namespace lumenarch::core::layers {

namespace fs = std::filesystem;
using records::AssetRecord;

namespace {

// Held from the lookup to the link, so a repeated workflow export finds the
// product the first one made.
std::mutex& workflow_export_lock() {
  static std::mutex m;
  return m;
}

// Removes the temporary image whichever way the export leaves.
class RemovedOnExit {
 public:
  explicit RemovedOnExit(fs::path p) : path_(std::move(p)) {}
  // A copy would unlink the file at the end of its own life, while the other object still relies
  // on it.
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;
  ~RemovedOnExit() { ::unlink(path_.c_str()); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The decoded image goes in under a ".png" name whatever its format: the
// probe reads the content, not the name.
Result<AssetRecord> ingest_image(const db::WritePass& held, const library::LibraryPaths& paths, db::DbState& db,
                                 std::string_view image) {
  const fs::path folder = paths.root / kLayersFolder;
  TRY(base::fs::create_dir_all(folder));
  // Set up before the write, so a partly written file is removed too. The ingest below runs before
  // the destructor, so it still finds the image.
  RemovedOnExit temporary(folder / (base::ids::new_ulid_string() + ".png"));
  TRY(base::fs::write_new_file(temporary.path(), image));
  return ingest::ingest_generated_image(held, paths, db, temporary.path(), std::nullopt, kProductSource);
}

// Everything after the ingest; `product` is brought up to date as it goes.
Status complete_product(const db::WritePass& held, const library::LibraryPaths& paths, db::DbState& db,
                        const ProductExport& request, const json::Value& workspace,
                        const std::optional<std::string>& key, const std::string& name, AssetRecord& product) {
  {
    auto lock = db.lock();
    // Arguments bind by number, not by place in the text: name is ?1, the id ?2 and the hidden
    // flag ?3. The origin is cleared because the ingested file was the temporary image, already
    // unlinked by now.
    TRY(lock->execute("UPDATE assets SET name=?1,origin_path=NULL,library_hidden=?3 WHERE id=?2", name, product.id,
                      static_cast<std::int64_t>(request.workflow ? 1 : 0)));
  }
  // The caller gets this record without a second read, so it must repeat what the update wrote.
  product.name = name;
  product.origin_path.reset();
  product.library_hidden = request.workflow;
  TRY(save_workspace(held, paths.root, db, product.id, workspace));
  // Only workflow exports have a key. The link follows the workspace, so no link is written for a
  // product whose workspace could not be saved.
  if (key) {
    TRY(library::insert_analysis(held, db,
                                 library::NewAnalysis{.id = base::ids::new_ulid_string(),
                                                      .asset_id = product.id,
                                                      .kind = std::string(kProductLinkKind),
                                                      .payload = *key,
                                                      .provider = std::nullopt}));
  }
  if (request.project_id) {
    TRY(projects::add_assets(held, db, *request.project_id, std::span<const std::string>(&product.id, 1)));
  }
  return {};
}

// Takes a half-made product away again: its row (with its workspace row and
// link), stored file and thumbnail, then its workspace file, which no row
// names any more.
void discard_product(const db::WritePass& held, const fs::path& root, db::DbState& db, const std::string& id) {
  // The names are collected first because the analysis rows that hold them go away with the asset
  // row.
  std::vector<std::string> workspace_files;
  if (auto rows = library::list_analyses_by_asset(db, id)) {
    for (const auto& row : *rows) {
      if (row.kind == kWorkspaceKind && is_workspace_file_name(row.payload)) workspace_files.push_back(row.payload);
    }
  }
  // If the row cannot be removed, the workspace files stay as well, since rows may still name
  // them.
  auto removed = library::delete_asset_row(held, db, root, id);
  if (!removed) {
    log::warn(log_targets::kLibrary, "could not remove the unfinished layer product {}: {}", id,
              removed.error().display());
    return;
  }
  for (const std::string& name : workspace_files) ::unlink((root / kLayersFolder / name).c_str());
}

}  // namespace

// The zero byte keeps the two parts apart: id "a" with text "bc" and id "ab" with text "c" would
// otherwise hash alike. The image and the project are not part of the key.
std::string workflow_key(std::string_view asset_id, const json::Value& document) {
  std::string material(asset_id);
  material.push_back('\0');
  material += json::to_string(document);
  return base::sha256_hex(material);
}

// A workflow product takes the name of the first visible layer in array order. For source "cat"
// with a hidden "sky" before a visible "tree" the result is "cat-tree". Layers whose "visible" is
// absent or not a boolean count as hidden.
std::string product_name(std::string_view source_name, const json::Value& document, bool workflow) {
  std::string label(workflow ? kWorkflowLabel : kOrdinaryLabel);
  const json::Value* layers = document.find("layers");
  if (workflow && layers && layers->is_array()) {
    for (const json::Value& layer : layers->as_array()) {
      const json::Value* visible = layer.find("visible");
      if (!visible || !visible->is_bool() || !visible->as_bool()) continue;
      if (const json::Value* n = layer.find("name"); n && n->is_string()) label = n->as_string();
      // The search ends at the first visible layer even when it has no text name; the default
      // label then stays.
      break;
    }
  }
  return std::string(source_name) + "-" + label;
}

// Only the newest link for the key is considered. An empty optional means there is nothing to
// reuse, while an error means the lookup itself failed.
Result<std::optional<AssetRecord>> find_layer_product(db::DbState& db, std::string_view key) {
  std::optional<std::string> id;
  {
    auto lock = db.lock();
    TRY_ASSIGN(db::Statement st, lock->prepare_cached("SELECT asset_id FROM analyses WHERE "
                                                      "kind='workflow_layer_product' AND payload=?1 "
                                                      "ORDER BY created_at DESC LIMIT 1"));
    TRY(st.bind_all(key));
    TRY_ASSIGN(std::vector<std::string> ids, st.query_map([](db::Row r) { return r.get_text(0); }));
    if (!ids.empty()) id = std::move(ids.front());
  }
  if (!id) return std::optional<AssetRecord>();
  TRY_ASSIGN(std::optional<AssetRecord> asset, library::get_asset(db, *id));
  // A product whose file is gone is made anew.
  if (!asset || !asset->store_path || !base::fs::is_regular_file(*asset->store_path)) return std::optional<AssetRecord>();
  return asset;
}

Result<AssetRecord> export_layer_product(const library::LibraryPaths& paths, db::DbState& db,
                                         const ProductExport& request) {
  // The workflow lock before the write pass, the pass before the database lock.
  std::unique_lock<std::mutex> serial;
  // Ordinary exports skip this lock and the lookup, so exporting the same document twice gives two
  // products.
  if (request.workflow) serial = std::unique_lock(workflow_export_lock());

  TRY_ASSIGN(std::optional<AssetRecord> source, library::get_asset(db, request.asset_id));
  if (!source) return fail(AppError::other(std::string(kMissingAssetMessage)));
  if (request.project_id) {
    TRY_ASSIGN(std::optional<records::Project> project, projects::get_project(db, *request.project_id));
    if (!project) return fail(AppError::other(std::string(kMissingProjectMessage)));
  }
  // "pending" is null because an export stores a finished document. The check comes before the
  // lookup and every write, so a bad document leaves nothing behind.
  const json::Value workspace(json::Object{{"document", request.document}, {"pending", json::Value(nullptr)}});
  TRY(check_workspace_json(workspace));

  std::optional<std::string> key;
  if (request.workflow) {
    key = workflow_key(request.asset_id, request.document);
    if (!request.project_id) return fail(AppError::other(std::string(kWorkflowNeedsProjectMessage)));
    TRY_ASSIGN(std::optional<AssetRecord> found, find_layer_product(db, *key));
    if (found) {
      // The repeat may name another project, so membership is added here too. The new image data
      // is not decoded or compared; the stored product is the answer.
      TRY(projects::add_assets(db, *request.project_id, std::span<const std::string>(&found->id, 1)));
      return std::move(*found);
    }
  }

  // Decoded before the pass is taken, so a malformed address fails with nothing to undo and the
  // pass is not held meanwhile.
  TRY_ASSIGN(std::string image, decode_image_data_url(request.data_url));
  const std::string name = product_name(source->name, request.document, request.workflow);

  // One pass from the temporary image to the membership: no relocation
  // lands between the steps.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  TRY_ASSIGN(AssetRecord product, ingest_image(pass, paths, db, image));
  // From here on a product row exists, so a failure has to take it back. The pass is still held
  // during the removal, and a failed removal is only logged, so the caller sees the error that
  // stopped the export.
  if (Status done = complete_product(pass, paths, db, request, workspace, key, name, product); !done) {
    discard_product(pass, paths.root, db, product.id);
    return fail(std::move(done).error());
  }
  return product;
}

}  // namespace lumenarch::core::layers
