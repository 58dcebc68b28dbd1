PRAGMA foreign_keys = ON;

CREATE TABLE folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  parent_id TEXT REFERENCES folders(id) ON DELETE CASCADE,
  kind TEXT DEFAULT 'folder',
  smart_query TEXT,
  sort TEXT,
  created_at INTEGER
);

CREATE TABLE assets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  ext TEXT,
  origin_path TEXT,
  store_path TEXT,
  thumb_path TEXT,
  size INTEGER,
  width INTEGER,
  height INTEGER,
  duration REAL,
  phash TEXT,
  colors TEXT,
  rating INTEGER DEFAULT 0,
  source TEXT DEFAULT 'imported',
  source_url TEXT,
  folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
  created_at INTEGER,
  file_mtime INTEGER
);

CREATE TABLE tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  color TEXT
);

CREATE TABLE asset_tags (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (asset_id, tag_id)
);

CREATE TABLE prompts (
  id TEXT PRIMARY KEY,
  title TEXT,
  body TEXT NOT NULL,
  kind TEXT DEFAULT 'manual',
  source_model TEXT,
  created_at INTEGER,
  updated_at INTEGER
);

CREATE TABLE asset_prompts (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  prompt_id TEXT NOT NULL REFERENCES prompts(id) ON DELETE CASCADE,
  role TEXT DEFAULT 'ref',
  PRIMARY KEY (asset_id, prompt_id)
);

CREATE TABLE analyses (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  provider TEXT,
  created_at INTEGER
);

CREATE TABLE task_queue (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 3,
  error TEXT,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  provider TEXT
);

CREATE INDEX idx_assets_folder ON assets(folder_id);
CREATE INDEX idx_assets_created ON assets(created_at DESC);
CREATE INDEX idx_assets_phash ON assets(phash);
CREATE INDEX idx_assets_source ON assets(source);
CREATE INDEX idx_analyses_asset ON analyses(asset_id, kind);
CREATE INDEX idx_asset_prompts_prompt ON asset_prompts(prompt_id);
CREATE INDEX idx_tasks_status ON task_queue(status, created_at);

CREATE VIRTUAL TABLE library_fts USING fts5(
  asset_id UNINDEXED,
  name,
  tags,
  prompt_body,
  annotation,
  ocr,
  tokenize = 'trigram'
);

INSERT INTO folders (id, name, parent_id, kind, created_at)
VALUES ('root', '全部', NULL, 'folder', strftime('%s','now'));
