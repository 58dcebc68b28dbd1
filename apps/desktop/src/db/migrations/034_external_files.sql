CREATE TABLE external_assets (
  asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
  fingerprint TEXT NOT NULL
);

CREATE TABLE external_asset_paths (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  PRIMARY KEY (asset_id, path)
);

CREATE INDEX external_asset_paths_path ON external_asset_paths(path);

CREATE TRIGGER external_asset_keep_hidden
AFTER UPDATE OF library_hidden ON assets
FOR EACH ROW
WHEN new.library_hidden = 0
  AND EXISTS (SELECT 1 FROM external_assets WHERE asset_id = new.id)
BEGIN
  UPDATE assets SET library_hidden = 1 WHERE id = new.id;
END;
