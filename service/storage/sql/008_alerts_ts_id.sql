-- The alert list, newest first, ordered by (ts, id) in the index itself: a fleet's sites report
-- on the same clock, so many alerts share a time stamp, and an index on ts alone made the newest
-- hundred read and sort every alert of the newest time stamps.
-- SQLite's indexes already end with the row id, which alerts.id is.
-- postgresql only
DROP INDEX alerts_ts;

-- postgresql only
CREATE INDEX alerts_ts ON alerts(ts, id);
