-- Organisations, their operators and the operators' sessions.
CREATE TABLE organisations (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    created_at REAL NOT NULL
);

CREATE TABLE users (
    id INTEGER PRIMARY KEY,
    org_id INTEGER NOT NULL REFERENCES organisations(id),
    email TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    created_at REAL NOT NULL
);

-- Only a keyed hash of the session id is kept: a copy of the database opens no session.
CREATE TABLE sessions (
    id_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at REAL NOT NULL,
    last_seen REAL NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);

-- The ingest token is sealed with a key from the data directory and found by its keyed hash.
CREATE TABLE sites (
    id INTEGER PRIMARY KEY,
    org_id INTEGER NOT NULL REFERENCES organisations(id),
    name TEXT NOT NULL,
    location TEXT NOT NULL,
    kind TEXT NOT NULL,
    dc_kw REAL NOT NULL,
    bess_kwh REAL NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    token_sealed TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX sites_org ON sites(org_id);

-- Time stamps are seconds since 1970 (UTC).
CREATE TABLE readings (
    id INTEGER PRIMARY KEY,
    site_id INTEGER NOT NULL REFERENCES sites(id),
    ts REAL NOT NULL,
    ac_kw REAL NOT NULL,
    load_kw REAL,
    soc REAL,
    batt_temp REAL,
    soh REAL,
    poa_w_m2 REAL,
    pr REAL
);
CREATE INDEX readings_site_ts ON readings(site_id, ts);

-- An alert stays open while its condition holds (cleared_ts NULL); one open alert per site
-- and rule.
CREATE TABLE alerts (
    id INTEGER PRIMARY KEY,
    site_id INTEGER NOT NULL REFERENCES sites(id),
    rule TEXT NOT NULL,
    severity TEXT NOT NULL,
    message TEXT NOT NULL,
    ts REAL NOT NULL,
    acked INTEGER NOT NULL DEFAULT 0,
    cleared_ts REAL
);
CREATE UNIQUE INDEX alerts_one_open ON alerts(site_id, rule) WHERE cleared_ts IS NULL;
CREATE INDEX alerts_site_ts ON alerts(site_id, ts);

CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
