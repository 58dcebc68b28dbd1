ALTER TABLE assets ADD COLUMN generation_session_id TEXT;

CREATE INDEX idx_assets_generation_session_id ON assets(generation_session_id);

UPDATE assets
SET generation_session_id = (
  SELECT json_extract(an.payload, '$.session_id')
  FROM analyses an
  WHERE an.asset_id = assets.id
    AND an.kind = 'generation_meta'
    AND json_valid(an.payload)
    AND json_extract(an.payload, '$.session_id') IS NOT NULL
  LIMIT 1
)
WHERE source = 'codex';
