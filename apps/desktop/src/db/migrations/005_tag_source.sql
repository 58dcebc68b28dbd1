ALTER TABLE tags ADD COLUMN source TEXT NOT NULL DEFAULT 'manual';

CREATE INDEX idx_tags_source ON tags(source);

INSERT OR IGNORE INTO tags (id, name, color, source) VALUES
  ('cat_portrait', '人像', NULL, 'auto'),
  ('cat_landscape', '风景', NULL, 'auto'),
  ('cat_still', '静物', NULL, 'auto'),
  ('cat_food', '美食', NULL, 'auto'),
  ('cat_animal', '动物', NULL, 'auto'),
  ('cat_arch', '建筑', NULL, 'auto'),
  ('cat_abstract', '抽象', NULL, 'auto'),
  ('cat_illustration', '插画', NULL, 'auto'),
  ('cat_interior', '室内', NULL, 'auto'),
  ('cat_street', '街景', NULL, 'auto');
