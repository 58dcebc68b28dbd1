ALTER TABLE projects ADD COLUMN title_source TEXT NOT NULL DEFAULT 'manual'
  CHECK (title_source IN ('default', 'first_prompt', 'manual'));
ALTER TABLE projects ADD COLUMN updated_at INTEGER;
ALTER TABLE projects ADD COLUMN last_opened_at INTEGER;
ALTER TABLE projects ADD COLUMN archived_at INTEGER;

UPDATE projects SET updated_at = created_at WHERE updated_at IS NULL;
UPDATE projects SET last_opened_at = created_at WHERE last_opened_at IS NULL;

CREATE TABLE project_canvases (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  draft_json TEXT NOT NULL DEFAULT '{"schema_version":1}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CHECK (json_valid(draft_json)),
  CHECK (CASE WHEN json_valid(draft_json) THEN COALESCE(json_extract(draft_json, '$.schema_version') = 1, 0) ELSE 0 END)
);

CREATE TABLE creative_threads (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  origin TEXT NOT NULL CHECK (origin IN ('direct', 'generation_backfill', 'agent_backfill', 'merged_legacy')),
  archived_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (project_id, id)
);

CREATE INDEX idx_creative_threads_project_updated
  ON creative_threads(project_id, archived_at, updated_at DESC, id);

CREATE TABLE canvas_nodes (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  thread_id TEXT,
  kind TEXT NOT NULL,
  asset_id TEXT REFERENCES assets(id) ON DELETE SET NULL,
  role TEXT,
  payload_json TEXT NOT NULL,
  x REAL NOT NULL,
  y REAL NOT NULL,
  width REAL NOT NULL,
  height REAL NOT NULL,
  z_index INTEGER NOT NULL DEFAULT 0,
  position_locked INTEGER NOT NULL DEFAULT 0,
  hidden_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (project_id, id),
  FOREIGN KEY (project_id, thread_id) REFERENCES creative_threads(project_id, id) ON DELETE CASCADE,
  CHECK (kind IN ('asset', 'prompt', 'agent_group', 'note')),
  CHECK (role IS NULL OR role IN ('reference', 'output', 'intermediate', 'final')),
  CHECK ((kind = 'asset' AND role IS NOT NULL) OR (kind <> 'asset' AND role IS NULL)),
  CHECK (kind <> 'asset' OR asset_id IS NOT NULL
         OR CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.snapshot') IS NOT NULL ELSE 0 END),
  CHECK (thread_id IS NOT NULL OR (kind = 'asset' AND role = 'reference') OR (kind = 'note' AND role IS NULL)),
  CHECK (json_valid(payload_json)),
  CHECK (CASE WHEN json_valid(payload_json) THEN COALESCE(json_extract(payload_json, '$.schema_version') = 1, 0) ELSE 0 END),
  CHECK (width > 0 AND height > 0),
  CHECK (position_locked IN (0, 1))
);

CREATE INDEX idx_canvas_nodes_project_visible
  ON canvas_nodes(project_id, hidden_at, z_index, created_at, id);
CREATE INDEX idx_canvas_nodes_thread
  ON canvas_nodes(project_id, thread_id, created_at, id);
CREATE INDEX idx_canvas_nodes_asset
  ON canvas_nodes(asset_id, project_id);

CREATE TABLE canvas_groups (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  role TEXT CHECK (role IS NULL OR role IN ('base', 'style', 'composition', 'candidate', 'rejected')),
  x REAL NOT NULL,
  y REAL NOT NULL,
  width REAL NOT NULL,
  height REAL NOT NULL,
  z_index INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (project_id, id),
  CHECK (width > 0 AND height > 0)
);

CREATE TABLE canvas_group_items (
  project_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  PRIMARY KEY (project_id, group_id, node_id),
  FOREIGN KEY (project_id, group_id) REFERENCES canvas_groups(project_id, id) ON DELETE CASCADE,
  FOREIGN KEY (project_id, node_id) REFERENCES canvas_nodes(project_id, id) ON DELETE CASCADE,
  UNIQUE (project_id, node_id),
  UNIQUE (project_id, group_id, ordinal)
);

CREATE TABLE canvas_edges (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  thread_id TEXT NOT NULL,
  from_node_id TEXT NOT NULL,
  to_node_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('input', 'produced', 'continued', 'retry', 'branch', 'agent_step')),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  created_at INTEGER NOT NULL,
  UNIQUE (project_id, id),
  UNIQUE (project_id, thread_id, from_node_id, to_node_id, kind, ordinal),
  FOREIGN KEY (project_id, thread_id) REFERENCES creative_threads(project_id, id) ON DELETE CASCADE,
  FOREIGN KEY (project_id, from_node_id) REFERENCES canvas_nodes(project_id, id) ON DELETE CASCADE,
  FOREIGN KEY (project_id, to_node_id) REFERENCES canvas_nodes(project_id, id) ON DELETE CASCADE,
  CHECK (from_node_id <> to_node_id)
);

CREATE INDEX idx_canvas_edges_thread
  ON canvas_edges(project_id, thread_id, created_at, ordinal, id);

CREATE TRIGGER canvas_edges_validate_insert
BEFORE INSERT ON canvas_edges
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'canvas edge crosses creative threads')
  WHERE EXISTS (
    SELECT 1 FROM canvas_nodes n
    WHERE n.project_id = new.project_id
      AND n.thread_id IS NOT NULL
      AND n.thread_id <> new.thread_id
      AND (n.id = new.to_node_id
           OR (n.id = new.from_node_id))
  );

  SELECT RAISE(ABORT, 'invalid canvas edge endpoints')
  WHERE NOT EXISTS (
    SELECT 1
    FROM canvas_nodes f, canvas_nodes t
    WHERE f.project_id = new.project_id AND f.id = new.from_node_id
      AND t.project_id = new.project_id AND t.id = new.to_node_id
      AND (
        (new.kind = 'input'
          AND f.kind IN ('asset', 'prompt')
          AND t.kind IN ('prompt', 'agent_group'))
        OR (new.kind = 'produced'
          AND f.kind IN ('prompt', 'agent_group')
          AND t.kind = 'asset' AND t.role IN ('output', 'final'))
        OR (new.kind IN ('continued', 'retry', 'branch')
          AND f.kind = 'asset' AND f.role IN ('output', 'intermediate', 'final')
          AND t.kind = 'prompt')
        OR (new.kind = 'agent_step'
          AND f.kind = 'agent_group'
          AND t.kind = 'asset' AND t.role IN ('intermediate', 'final'))
      )
  );

  SELECT RAISE(ABORT, 'canvas edge would create a cycle')
  WHERE EXISTS (
    WITH RECURSIVE reachable(node_id) AS (
      SELECT new.to_node_id
      UNION
      SELECT e.to_node_id
      FROM canvas_edges e
      JOIN reachable r ON e.from_node_id = r.node_id
      WHERE e.project_id = new.project_id AND e.thread_id = new.thread_id
    )
    SELECT 1 FROM reachable WHERE node_id = new.from_node_id
  );
END;

CREATE TABLE canvas_views (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  pan_x REAL NOT NULL DEFAULT 0,
  pan_y REAL NOT NULL DEFAULT 0,
  zoom REAL NOT NULL DEFAULT 1 CHECK (zoom BETWEEN 0.35 AND 2.4),
  source_panel_width REAL CHECK (source_panel_width IS NULL OR source_panel_width > 0),
  active_node_id TEXT REFERENCES canvas_nodes(id) ON DELETE SET NULL,
  focused_thread_id TEXT REFERENCES creative_threads(id) ON DELETE SET NULL,
  view_mode TEXT NOT NULL DEFAULT 'canvas' CHECK (view_mode IN ('canvas', 'timeline')),
  timeline_scope TEXT NOT NULL DEFAULT 'focused' CHECK (timeline_scope IN ('focused', 'all')),
  updated_at INTEGER NOT NULL
);

CREATE TRIGGER canvas_views_validate_insert
BEFORE INSERT ON canvas_views
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'active canvas node belongs to another project')
  WHERE new.active_node_id IS NOT NULL
    AND NOT EXISTS (
      SELECT 1 FROM canvas_nodes
      WHERE id = new.active_node_id AND project_id = new.project_id
    );

  SELECT RAISE(ABORT, 'focused creative thread belongs to another project')
  WHERE new.focused_thread_id IS NOT NULL
    AND NOT EXISTS (
      SELECT 1 FROM creative_threads
      WHERE id = new.focused_thread_id AND project_id = new.project_id
    );
END;

CREATE TRIGGER canvas_views_validate_update
BEFORE UPDATE ON canvas_views
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'active canvas node belongs to another project')
  WHERE new.active_node_id IS NOT NULL
    AND NOT EXISTS (
      SELECT 1 FROM canvas_nodes
      WHERE id = new.active_node_id AND project_id = new.project_id
    );

  SELECT RAISE(ABORT, 'focused creative thread belongs to another project')
  WHERE new.focused_thread_id IS NOT NULL
    AND NOT EXISTS (
      SELECT 1 FROM creative_threads
      WHERE id = new.focused_thread_id AND project_id = new.project_id
    );
END;

CREATE TABLE thread_generation_links (
  thread_id TEXT NOT NULL REFERENCES creative_threads(id) ON DELETE CASCADE,
  generation_conversation_id TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (thread_id, generation_conversation_id)
);

CREATE TABLE thread_agent_links (
  thread_id TEXT NOT NULL REFERENCES creative_threads(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (thread_id, run_id)
);
