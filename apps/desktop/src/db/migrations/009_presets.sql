CREATE TABLE presets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at INTEGER,
  updated_at INTEGER
);
