-- Failed sign-ins, for instances that share one PostgreSQL database, so that every instance
-- backs off alike (a single SQLite instance keeps them in memory): one row per account or
-- client address, found by a keyed hash of it, so the addresses themselves are not kept. Rows
-- older than the back-off memory are removed by the session clean-up.
-- postgresql only
CREATE TABLE login_failures (
    key_hash TEXT PRIMARY KEY,
    failures INTEGER NOT NULL,
    last_failure DOUBLE PRECISION NOT NULL
);

-- postgresql only
CREATE INDEX login_failures_last ON login_failures(last_failure);
