CREATE TABLE cloud_agent_runs (
  run_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  skill_id TEXT NOT NULL,
  status TEXT NOT NULL,
  intent_prompt TEXT NOT NULL,
  reference_asset_ids TEXT NOT NULL,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  snapshot_json TEXT NOT NULL,
  feedback_action TEXT,
  final_asset_id TEXT REFERENCES assets(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX idx_cloud_agent_runs_updated ON cloud_agent_runs(updated_at DESC);
