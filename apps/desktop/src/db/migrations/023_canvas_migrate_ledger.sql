CREATE TABLE canvas_migrate_sources (
  backfill_version INTEGER NOT NULL CHECK (backfill_version >= 2),
  source_kind TEXT NOT NULL CHECK (source_kind IN ('generation', 'agent')),
  source_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('done', 'failed', 'deleted')),
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  thread_id TEXT REFERENCES creative_threads(id) ON DELETE SET NULL,
  region_json TEXT CHECK (region_json IS NULL OR json_valid(region_json)),
  diagnostic TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (backfill_version, source_kind, source_id)
);

CREATE TABLE canvas_migrate_reports (
  id TEXT PRIMARY KEY,
  backfill_version INTEGER NOT NULL CHECK (backfill_version >= 2),
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  created_at INTEGER NOT NULL
);

CREATE INDEX idx_canvas_migrate_sources_status
  ON canvas_migrate_sources(backfill_version, status, source_kind);

CREATE TRIGGER canvas_migrate_mark_project_deleted
BEFORE DELETE ON projects
FOR EACH ROW
BEGIN
  UPDATE canvas_migrate_sources
  SET status = 'deleted',
      project_id = NULL,
      thread_id = NULL,
      diagnostic = CASE WHEN diagnostic IS NULL THEN '' ELSE diagnostic || '; ' END
                   || 'project deleted after backfill',
      updated_at = strftime('%s','now')
  WHERE project_id = old.id AND status = 'done';
END;

CREATE TRIGGER canvas_migrate_mark_thread_deleted
BEFORE DELETE ON creative_threads
FOR EACH ROW
BEGIN
  UPDATE canvas_migrate_sources
  SET status = 'deleted',
      thread_id = NULL,
      diagnostic = CASE WHEN diagnostic IS NULL THEN '' ELSE diagnostic || '; ' END
                   || 'thread deleted after backfill',
      updated_at = strftime('%s','now')
  WHERE thread_id = old.id AND status = 'done';
END;
