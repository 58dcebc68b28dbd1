ALTER TABLE assets ADD COLUMN library_hidden INTEGER NOT NULL DEFAULT 0
  CHECK (library_hidden IN (0, 1));

CREATE TRIGGER canvas_only_asset_after_delete
AFTER DELETE ON canvas_nodes
FOR EACH ROW
WHEN old.asset_id IS NOT NULL
BEGIN
  UPDATE assets
  SET library_hidden = 0
  WHERE id = old.asset_id
    AND library_hidden = 1
    AND NOT EXISTS (
      SELECT 1 FROM canvas_nodes
      WHERE asset_id = old.asset_id AND hidden_at IS NULL
    );
END;

CREATE TRIGGER canvas_only_asset_after_hide
AFTER UPDATE OF hidden_at, asset_id ON canvas_nodes
FOR EACH ROW
WHEN old.asset_id IS NOT NULL
BEGIN
  UPDATE assets
  SET library_hidden = 0
  WHERE id = old.asset_id
    AND library_hidden = 1
    AND NOT EXISTS (
      SELECT 1 FROM canvas_nodes
      WHERE asset_id = old.asset_id AND hidden_at IS NULL
    );
END;
