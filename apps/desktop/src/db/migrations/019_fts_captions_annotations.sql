-- Caption text: '$.text' of the caption analyses that have sections, one per line.
-- Annotation text: the shape tokens of each annotation joined by spaces, one analysis per line.
-- Payloads are checked for validity before any member is read, so bad JSON never fails a write.

DROP TRIGGER IF EXISTS fts_au;

CREATE TRIGGER fts_au AFTER UPDATE OF name ON assets BEGIN
  DELETE FROM library_fts WHERE asset_id = new.id;
  INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)
  VALUES (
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
END;

CREATE TRIGGER fts_analyses_ai AFTER INSERT ON analyses
WHEN new.kind IN ('caption', 'annotation')
BEGIN
  DELETE FROM library_fts WHERE asset_id = new.asset_id;
  INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)
  VALUES (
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
END;

CREATE TRIGGER fts_analyses_au AFTER UPDATE OF payload, kind ON analyses
WHEN new.kind IN ('caption', 'annotation') OR old.kind IN ('caption', 'annotation')
BEGIN
  DELETE FROM library_fts WHERE asset_id = new.asset_id;
  INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)
  VALUES (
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
END;

CREATE TRIGGER fts_analyses_ad AFTER DELETE ON analyses
WHEN old.kind IN ('caption', 'annotation')
BEGIN
  DELETE FROM library_fts WHERE asset_id = old.asset_id;
  INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)
  VALUES (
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
END;

DELETE FROM library_fts;

INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)
SELECT
  assets.id,
  assets.name,
  '',
  COALESCE((SELECT group_concat(json_extract(c.payload, '$.text'), char(10))
      FROM analyses c
      WHERE c.asset_id = assets.id AND c.kind = 'caption'
        AND CASE WHEN json_valid(c.payload) THEN json_array_length(c.payload, '$.sections') > 0 ELSE 0 END), ''),
  COALESCE((SELECT group_concat(t.tokens, char(10)) FROM (
        SELECT (SELECT group_concat(json_extract(a.payload, s.fullkey || '.token'), ' ')
                FROM json_each(a.payload, '$.shapes') s) AS tokens
        FROM analyses a
        WHERE a.asset_id = assets.id AND a.kind = 'annotation'
          AND CASE WHEN json_valid(a.payload) THEN json_type(a.payload, '$.shapes') = 'array' ELSE 0 END
      ) t), ''),
  ''
FROM assets;
