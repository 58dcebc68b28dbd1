-- An asset's row of library_fts is found by rowid through asset_fts_rows:
-- asset_id is an UNINDEXED column, so finding the row by it read the whole
-- index on every rename, caption or annotation written. A rebuilt row keeps
-- its rowid, so the map changes only when an asset gets or loses its row.
-- New rowids are FTS5's own, and a mapped row is always there, so FTS5
-- never hands its rowid to another row. Rows without an asset id are never
-- looked up and stay unmapped. The rowid of assets is no key here: VACUUM
-- may renumber it.

CREATE TABLE asset_fts_rows (
  asset_id TEXT PRIMARY KEY,
  fts_rowid INTEGER NOT NULL
) WITHOUT ROWID;

-- The first row of each asset is kept. Further rows (an asset row replaced,
-- or inserted after a caption was written for its id, got a second one) are
-- dropped, and the kept row is rebuilt to hold the name, caption and
-- annotation texts at once.
INSERT OR IGNORE INTO asset_fts_rows (asset_id, fts_rowid)
SELECT asset_id, MIN(rowid) FROM library_fts WHERE asset_id IS NOT NULL GROUP BY asset_id;

CREATE TEMP TABLE fts_extra_rows AS
SELECT f.rowid AS fts_rowid, f.asset_id AS asset_id
FROM library_fts f JOIN asset_fts_rows m ON m.asset_id = f.asset_id
WHERE f.rowid <> m.fts_rowid;

DELETE FROM library_fts WHERE rowid IN (SELECT fts_rowid FROM temp.fts_extra_rows);
DELETE FROM library_fts WHERE rowid IN (
  SELECT m.fts_rowid FROM asset_fts_rows m WHERE m.asset_id IN (SELECT asset_id FROM temp.fts_extra_rows));

INSERT INTO library_fts (rowid, asset_id, name, tags, prompt_body, annotation, ocr)
SELECT
  m.fts_rowid,
  m.asset_id,
  COALESCE((SELECT name FROM assets WHERE id = m.asset_id), ''),
  '',
  COALESCE((SELECT group_concat(json_extract(c.payload, '$.text'), char(10))
      FROM analyses c
      WHERE c.asset_id = m.asset_id AND c.kind = 'caption'
        AND CASE WHEN json_valid(c.payload) THEN json_array_length(c.payload, '$.sections') > 0 ELSE 0 END), ''),
  COALESCE((SELECT group_concat(t.tokens, char(10)) FROM (
        SELECT (SELECT group_concat(json_extract(a.payload, s.fullkey || '.token'), ' ')
                FROM json_each(a.payload, '$.shapes') s) AS tokens
        FROM analyses a
        WHERE a.asset_id = m.asset_id AND a.kind = 'annotation'
          AND CASE WHEN json_valid(a.payload) THEN json_type(a.payload, '$.shapes') = 'array' ELSE 0 END
      ) t), ''),
  ''
FROM asset_fts_rows m WHERE m.asset_id IN (SELECT asset_id FROM temp.fts_extra_rows);

DROP TABLE temp.fts_extra_rows;

DROP TRIGGER IF EXISTS fts_ai;
DROP TRIGGER IF EXISTS fts_ad;
DROP TRIGGER IF EXISTS fts_au;
DROP TRIGGER IF EXISTS fts_analyses_ai;
DROP TRIGGER IF EXISTS fts_analyses_au;
DROP TRIGGER IF EXISTS fts_analyses_ad;

-- A new asset takes over the row its id may already have from analyses
-- written before it.
CREATE TRIGGER fts_ai AFTER INSERT ON assets BEGIN
  DELETE FROM library_fts WHERE rowid = (SELECT fts_rowid FROM asset_fts_rows WHERE asset_id = new.id);
  INSERT INTO library_fts (rowid, asset_id, name, tags, prompt_body, annotation, ocr)
  VALUES (
    (SELECT fts_rowid FROM asset_fts_rows WHERE asset_id = new.id),
    new.id,
    new.name,
    '',
    COALESCE((SELECT group_concat(json_extract(c.payload, '$.text'), char(10))
      FROM analyses c
      WHERE c.asset_id = new.id AND c.kind = 'caption'
        AND CASE WHEN json_valid(c.payload) THEN json_array_length(c.payload, '$.sections') > 0 ELSE 0 END), ''),
    COALESCE((SELECT group_concat(t.tokens, char(10)) FROM (
        SELECT (SELECT group_concat(json_extract(a.payload, s.fullkey || '.token'), ' ')
                FROM json_each(a.payload, '$.shapes') s) AS tokens
        FROM analyses a
        WHERE a.asset_id = new.id AND a.kind = 'annotation'
          AND CASE WHEN json_valid(a.payload) THEN json_type(a.payload, '$.shapes') = 'array' ELSE 0 END
      ) t), ''),
    ''
  );
  INSERT INTO asset_fts_rows (asset_id, fts_rowid)
  SELECT new.id, last_insert_rowid()
  WHERE new.id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM asset_fts_rows WHERE asset_id = new.id);
END;

CREATE TRIGGER fts_ad AFTER DELETE ON assets BEGIN
  DELETE FROM library_fts WHERE rowid = (SELECT fts_rowid FROM asset_fts_rows WHERE asset_id = old.id);
  DELETE FROM asset_fts_rows WHERE asset_id = old.id;
END;

CREATE TRIGGER fts_au AFTER UPDATE OF name ON assets BEGIN
  DELETE FROM library_fts WHERE rowid = (SELECT fts_rowid FROM asset_fts_rows WHERE asset_id = new.id);
  INSERT INTO library_fts (rowid, asset_id, name, tags, prompt_body, annotation, ocr)
  VALUES (
    (SELECT fts_rowid FROM asset_fts_rows WHERE asset_id = new.id),
    new.id,
    new.name,
    '',
    COALESCE((SELECT group_concat(json_extract(c.payload, '$.text'), char(10))
      FROM analyses c
      WHERE c.asset_id = new.id AND c.kind = 'caption'
        AND CASE WHEN json_valid(c.payload) THEN json_array_length(c.payload, '$.sections') > 0 ELSE 0 END), ''),
    COALESCE((SELECT group_concat(t.tokens, char(10)) FROM (
        SELECT (SELECT group_concat(json_extract(a.payload, s.fullkey || '.token'), ' ')
                FROM json_each(a.payload, '$.shapes') s) AS tokens
        FROM analyses a
        WHERE a.asset_id = new.id AND a.kind = 'annotation'
          AND CASE WHEN json_valid(a.payload) THEN json_type(a.payload, '$.shapes') = 'array' ELSE 0 END
      ) t), ''),
    ''
  );
  INSERT INTO asset_fts_rows (asset_id, fts_rowid)
  SELECT new.id, last_insert_rowid()
  WHERE new.id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM asset_fts_rows WHERE asset_id = new.id);
END;

CREATE TRIGGER fts_analyses_ai AFTER INSERT ON analyses
WHEN new.kind IN ('caption', 'annotation')
BEGIN
  DELETE FROM library_fts WHERE rowid = (SELECT fts_rowid FROM asset_fts_rows WHERE asset_id = new.asset_id);
  INSERT INTO library_fts (rowid, asset_id, name, tags, prompt_body, annotation, ocr)
  VALUES (
    (SELECT fts_rowid FROM asset_fts_rows WHERE asset_id = new.asset_id),
    new.asset_id,
    COALESCE((SELECT name FROM assets WHERE id = new.asset_id), ''),
    '',
    COALESCE((SELECT group_concat(json_extract(c.payload, '$.text'), char(10))
      FROM analyses c
      WHERE c.asset_id = new.asset_id AND c.kind = 'caption'
        AND CASE WHEN json_valid(c.payload) THEN json_array_length(c.payload, '$.sections') > 0 ELSE 0 END), ''),
    COALESCE((SELECT group_concat(t.tokens, char(10)) FROM (
        SELECT (SELECT group_concat(json_extract(a.payload, s.fullkey || '.token'), ' ')
                FROM json_each(a.payload, '$.shapes') s) AS tokens
        FROM analyses a
        WHERE a.asset_id = new.asset_id AND a.kind = 'annotation'
          AND CASE WHEN json_valid(a.payload) THEN json_type(a.payload, '$.shapes') = 'array' ELSE 0 END
      ) t), ''),
    ''
  );
  INSERT INTO asset_fts_rows (asset_id, fts_rowid)
  SELECT new.asset_id, last_insert_rowid()
  WHERE new.asset_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM asset_fts_rows WHERE asset_id = new.asset_id);
END;

CREATE TRIGGER fts_analyses_au AFTER UPDATE OF payload, kind ON analyses
WHEN new.kind IN ('caption', 'annotation') OR old.kind IN ('caption', 'annotation')
BEGIN
  DELETE FROM library_fts WHERE rowid = (SELECT fts_rowid FROM asset_fts_rows WHERE asset_id = new.asset_id);
  INSERT INTO library_fts (rowid, asset_id, name, tags, prompt_body, annotation, ocr)
  VALUES (
    (SELECT fts_rowid FROM asset_fts_rows WHERE asset_id = new.asset_id),
    new.asset_id,
    COALESCE((SELECT name FROM assets WHERE id = new.asset_id), ''),
    '',
    COALESCE((SELECT group_concat(json_extract(c.payload, '$.text'), char(10))
      FROM analyses c
      WHERE c.asset_id = new.asset_id AND c.kind = 'caption'
        AND CASE WHEN json_valid(c.payload) THEN json_array_length(c.payload, '$.sections') > 0 ELSE 0 END), ''),
    COALESCE((SELECT group_concat(t.tokens, char(10)) FROM (
        SELECT (SELECT group_concat(json_extract(a.payload, s.fullkey || '.token'), ' ')
                FROM json_each(a.payload, '$.shapes') s) AS tokens
        FROM analyses a
        WHERE a.asset_id = new.asset_id AND a.kind = 'annotation'
          AND CASE WHEN json_valid(a.payload) THEN json_type(a.payload, '$.shapes') = 'array' ELSE 0 END
      ) t), ''),
    ''
  );
  INSERT INTO asset_fts_rows (asset_id, fts_rowid)
  SELECT new.asset_id, last_insert_rowid()
  WHERE new.asset_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM asset_fts_rows WHERE asset_id = new.asset_id);
END;

CREATE TRIGGER fts_analyses_ad AFTER DELETE ON analyses
WHEN old.kind IN ('caption', 'annotation')
BEGIN
  DELETE FROM library_fts WHERE rowid = (SELECT fts_rowid FROM asset_fts_rows WHERE asset_id = old.asset_id);
  INSERT INTO library_fts (rowid, asset_id, name, tags, prompt_body, annotation, ocr)
  VALUES (
    (SELECT fts_rowid FROM asset_fts_rows WHERE asset_id = old.asset_id),
    old.asset_id,
    COALESCE((SELECT name FROM assets WHERE id = old.asset_id), ''),
    '',
    COALESCE((SELECT group_concat(json_extract(c.payload, '$.text'), char(10))
      FROM analyses c
      WHERE c.asset_id = old.asset_id AND c.kind = 'caption'
        AND CASE WHEN json_valid(c.payload) THEN json_array_length(c.payload, '$.sections') > 0 ELSE 0 END), ''),
    COALESCE((SELECT group_concat(t.tokens, char(10)) FROM (
        SELECT (SELECT group_concat(json_extract(a.payload, s.fullkey || '.token'), ' ')
                FROM json_each(a.payload, '$.shapes') s) AS tokens
        FROM analyses a
        WHERE a.asset_id = old.asset_id AND a.kind = 'annotation'
          AND CASE WHEN json_valid(a.payload) THEN json_type(a.payload, '$.shapes') = 'array' ELSE 0 END
      ) t), ''),
    ''
  );
  INSERT INTO asset_fts_rows (asset_id, fts_rowid)
  SELECT old.asset_id, last_insert_rowid()
  WHERE old.asset_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM asset_fts_rows WHERE asset_id = old.asset_id);
END;
