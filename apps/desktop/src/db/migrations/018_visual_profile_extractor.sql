ALTER TABLE project_visual_profiles ADD COLUMN extractor TEXT NOT NULL DEFAULT 'local_baseline';
