CREATE TRIGGER fts_ai AFTER INSERT ON assets BEGIN
  INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)
  VALUES (new.id, new.name, '', '', '', '');
END;

CREATE TRIGGER fts_ad AFTER DELETE ON assets BEGIN
  DELETE FROM library_fts WHERE asset_id = old.id;
END;

CREATE TRIGGER fts_au AFTER UPDATE OF name ON assets BEGIN
  DELETE FROM library_fts WHERE asset_id = new.id;
  INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)
  VALUES (new.id, new.name, '', '', '', '');
END;

INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)
SELECT id, name, '', '', '', '' FROM assets
WHERE id NOT IN (SELECT asset_id FROM library_fts);
