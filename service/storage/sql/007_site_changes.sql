-- Which sites changed, for instances that share one PostgreSQL database: each one keeps figures
-- between requests and must learn of changes that another one stored. Every change those
-- figures depend on (readings, alerts raised, cleared or acknowledged, a new site) writes the
-- site's state row in its own transaction, so the row records the transaction that last wrote
-- it (its pg_current_xact_id). A reader asks for the rows written by transactions at or above
-- the oldest one still running at its last look (pg_snapshot_xmin), which takes in every
-- transaction that had not committed then, whatever order they commit in; a row per site
-- means no write waits for a row that writes to other sites update too.
-- SQLite has one instance, which learns of its own writes in process: nothing to record.
-- postgresql only
ALTER TABLE site_state ADD COLUMN change_xact BIGINT NOT NULL DEFAULT 0;

-- postgresql only
CREATE INDEX site_state_change_xact ON site_state(change_xact);

-- postgresql only
CREATE FUNCTION site_state_stamp() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.change_xact := pg_current_xact_id()::text::bigint;
    RETURN NEW;
END
$$;

-- postgresql only
CREATE TRIGGER site_state_stamp BEFORE INSERT OR UPDATE ON site_state
    FOR EACH ROW EXECUTE FUNCTION site_state_stamp();
