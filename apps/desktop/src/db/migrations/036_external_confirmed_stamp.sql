-- The size and modification time (ns) an outside file had when its content
-- last matched the fingerprint: a listing trusts an unmoved file unread.
-- NULL until a read confirms it, so rows from before are read once.
ALTER TABLE external_assets ADD COLUMN confirmed_size INTEGER;
ALTER TABLE external_assets ADD COLUMN confirmed_mtime_ns INTEGER;
