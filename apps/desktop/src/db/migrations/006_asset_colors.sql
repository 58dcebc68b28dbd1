CREATE TABLE asset_colors (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  bucket TEXT NOT NULL,
  PRIMARY KEY (asset_id, bucket)
);

CREATE INDEX idx_asset_colors_bucket ON asset_colors(bucket);
