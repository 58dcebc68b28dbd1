CREATE TABLE canvas_views_zoom_10 (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  pan_x REAL NOT NULL DEFAULT 0,
  pan_y REAL NOT NULL DEFAULT 0,
  zoom REAL NOT NULL DEFAULT 1 CHECK (zoom BETWEEN 0.1 AND 2.4),
  source_panel_width REAL CHECK (source_panel_width IS NULL OR source_panel_width > 0),
  active_node_id TEXT REFERENCES canvas_nodes(id) ON DELETE SET NULL,
  focused_thread_id TEXT REFERENCES creative_threads(id) ON DELETE SET NULL,
  view_mode TEXT NOT NULL DEFAULT 'canvas' CHECK (view_mode IN ('canvas', 'timeline')),
  timeline_scope TEXT NOT NULL DEFAULT 'focused' CHECK (timeline_scope IN ('focused', 'all')),
  updated_at INTEGER NOT NULL
);

INSERT INTO canvas_views_zoom_10 (
  project_id, pan_x, pan_y, zoom, source_panel_width, active_node_id,
  focused_thread_id, view_mode, timeline_scope, updated_at)
SELECT
  project_id, pan_x, pan_y, zoom, source_panel_width, active_node_id,
  focused_thread_id, view_mode, timeline_scope, updated_at
FROM canvas_views;

DROP TABLE canvas_views;

ALTER TABLE canvas_views_zoom_10 RENAME TO canvas_views;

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
