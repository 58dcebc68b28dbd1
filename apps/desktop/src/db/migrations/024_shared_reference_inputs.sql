DROP TRIGGER IF EXISTS canvas_edges_validate_insert;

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
           OR (n.id = new.from_node_id
                AND NOT (new.kind = 'input' AND n.kind = 'asset' AND n.role = 'reference')))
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
