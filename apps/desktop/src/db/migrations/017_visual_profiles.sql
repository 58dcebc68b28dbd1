CREATE TABLE project_visual_profiles (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  source_folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  version INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('draft', 'confirmed', 'archived')),
  summary TEXT NOT NULL DEFAULT '',
  source_scope_hash TEXT NOT NULL,
  source_count INTEGER NOT NULL DEFAULT 0,
  source_payload TEXT NOT NULL,
  content_themes TEXT NOT NULL DEFAULT '[]',
  conflicts TEXT NOT NULL DEFAULT '[]',
  candidate_directions TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  confirmed_at INTEGER,
  UNIQUE (project_id, source_folder_id, version)
);

CREATE INDEX idx_visual_profiles_scope ON project_visual_profiles(project_id, source_folder_id, version DESC);

CREATE TABLE visual_profile_rules (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL REFERENCES project_visual_profiles(id) ON DELETE CASCADE,
  category TEXT NOT NULL,
  value TEXT NOT NULL,
  polarity TEXT NOT NULL CHECK (polarity IN ('must', 'prefer', 'avoid')),
  confidence REAL NOT NULL DEFAULT 0,
  supporting_asset_ids TEXT NOT NULL DEFAULT '[]',
  opposing_asset_ids TEXT NOT NULL DEFAULT '[]',
  confirmed_by_user INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_visual_profile_rules_profile ON visual_profile_rules(profile_id);

CREATE TABLE visual_profile_assets (
  profile_id TEXT NOT NULL REFERENCES project_visual_profiles(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('source', 'validation', 'approved_anchor')),
  PRIMARY KEY (profile_id, asset_id, role)
);
