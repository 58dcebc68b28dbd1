DROP TRIGGER IF EXISTS canvas_workflows_protect_running_project;

CREATE TRIGGER canvas_workflows_protect_running_project
BEFORE DELETE ON projects
FOR EACH ROW
WHEN EXISTS (
  SELECT 1 FROM canvas_workflows w
  WHERE w.project_id = old.id
    AND (
      json_extract(w.document_json, '$.run.status') IN ('running', 'waiting')
      OR (json_type(w.document_json, '$.runs') = 'array' AND EXISTS (
        SELECT 1 FROM json_each(w.document_json, '$.runs') r
        WHERE json_extract(w.document_json, r.fullkey || '.status') IN ('running', 'waiting')
      ))
    )
)
BEGIN
  SELECT RAISE(ABORT, '请先停止项目内的工作流');
END;
