CREATE TABLE asset_collections (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (asset_id, folder_id)
);

CREATE INDEX idx_asset_collections_folder_created ON asset_collections(folder_id, created_at DESC);
CREATE INDEX idx_folders_kind_name ON folders(kind, name);

CREATE TRIGGER asset_collections_folder_kind_insert
BEFORE INSERT ON asset_collections
FOR EACH ROW
WHEN NOT EXISTS (SELECT 1 FROM folders WHERE id = new.folder_id AND kind = 'collection')
BEGIN
  SELECT RAISE(ABORT, 'asset_collections.folder_id must reference a collection folder');
END;
