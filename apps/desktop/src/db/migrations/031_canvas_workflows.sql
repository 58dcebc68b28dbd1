CREATE TABLE canvas_workflows (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision > 0),
  document_json TEXT NOT NULL CHECK (json_valid(document_json)),
  CHECK (CASE WHEN json_valid(document_json) THEN COALESCE(json_extract(document_json, '$.schema_version') = 1, 0) ELSE 0 END)
);

CREATE TRIGGER canvas_workflows_protect_running_project
BEFORE DELETE ON projects
FOR EACH ROW
WHEN EXISTS (
  SELECT 1 FROM canvas_workflows w
  WHERE w.project_id = old.id
    AND json_extract(w.document_json, '$.run.status') IN ('running', 'waiting')
)
BEGIN
  SELECT RAISE(ABORT, '请先停止项目内的工作流');
END;
