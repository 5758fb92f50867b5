-- One reading per site and time stamp: a repeated reading is acknowledged but not stored
-- twice. Repeats stored before this rule keep their first copy.
DELETE FROM readings WHERE id NOT IN (SELECT MIN(id) FROM readings GROUP BY site_id, ts);
DROP INDEX readings_site_ts;
CREATE UNIQUE INDEX readings_site_ts ON readings(site_id, ts);

-- Per-site running state, kept up to date by the ingest in the same transaction as the
-- readings, so that the fleet figures read one row per site. latest_*: the newest reading;
-- soh/soh_ts: the newest reading that carries a state of health; day_start/day_energy_kwh: AC
-- energy since the start of the UTC day of the newest reading; open_rules: one bit per alert
-- rule with an open alert; unacked_*: alerts nobody has acknowledged, by severity.
-- built = 0 marks a row the service still has to fill from the stored readings.
-- sqlite only
CREATE TABLE site_state (
    site_id INTEGER PRIMARY KEY REFERENCES sites(id),
    built INTEGER NOT NULL DEFAULT 0,
    latest_ts REAL,
    latest_ac_kw REAL,
    latest_load_kw REAL,
    latest_soc REAL,
    latest_batt_temp REAL,
    latest_soh REAL,
    latest_poa_w_m2 REAL,
    latest_pr REAL,
    soh REAL,
    soh_ts REAL,
    day_start REAL,
    day_energy_kwh REAL NOT NULL DEFAULT 0,
    open_rules INTEGER NOT NULL DEFAULT 0,
    unacked_critical INTEGER NOT NULL DEFAULT 0,
    unacked_warning INTEGER NOT NULL DEFAULT 0,
    unacked_info INTEGER NOT NULL DEFAULT 0
);

-- postgresql only
CREATE TABLE site_state (
    site_id BIGINT PRIMARY KEY REFERENCES sites(id),
    built INTEGER NOT NULL DEFAULT 0,
    latest_ts DOUBLE PRECISION,
    latest_ac_kw DOUBLE PRECISION,
    latest_load_kw DOUBLE PRECISION,
    latest_soc DOUBLE PRECISION,
    latest_batt_temp DOUBLE PRECISION,
    latest_soh DOUBLE PRECISION,
    latest_poa_w_m2 DOUBLE PRECISION,
    latest_pr DOUBLE PRECISION,
    soh DOUBLE PRECISION,
    soh_ts DOUBLE PRECISION,
    day_start DOUBLE PRECISION,
    day_energy_kwh DOUBLE PRECISION NOT NULL DEFAULT 0,
    open_rules INTEGER NOT NULL DEFAULT 0,
    unacked_critical INTEGER NOT NULL DEFAULT 0,
    unacked_warning INTEGER NOT NULL DEFAULT 0,
    unacked_info INTEGER NOT NULL DEFAULT 0
);
INSERT INTO site_state (site_id) SELECT id FROM sites;

-- Five-minute sums per site, written by the ingest with every new reading, so that series
-- over long windows never read the raw readings they only summarise. A mean is sum / count.
-- sqlite only
CREATE TABLE readings_5m (
    site_id INTEGER NOT NULL REFERENCES sites(id),
    bucket REAL NOT NULL,
    n INTEGER NOT NULL,
    ac_kw_sum REAL NOT NULL,
    load_kw_n INTEGER NOT NULL,
    load_kw_sum REAL NOT NULL,
    soc_n INTEGER NOT NULL,
    soc_sum REAL NOT NULL,
    PRIMARY KEY (site_id, bucket)
);

-- postgresql only
CREATE TABLE readings_5m (
    site_id BIGINT NOT NULL REFERENCES sites(id),
    bucket DOUBLE PRECISION NOT NULL,
    n INTEGER NOT NULL,
    ac_kw_sum DOUBLE PRECISION NOT NULL,
    load_kw_n INTEGER NOT NULL,
    load_kw_sum DOUBLE PRECISION NOT NULL,
    soc_n INTEGER NOT NULL,
    soc_sum DOUBLE PRECISION NOT NULL,
    PRIMARY KEY (site_id, bucket)
);

-- The alert list, newest first, without sorting every alert ever stored.
CREATE INDEX alerts_ts ON alerts(ts);

INSERT INTO readings_5m (site_id, bucket, n, ac_kw_sum, load_kw_n, load_kw_sum, soc_n, soc_sum)
SELECT site_id, FLOOR(ts / 300) * 300, COUNT(*), SUM(ac_kw), COUNT(load_kw), COALESCE(SUM(load_kw), 0),
       COUNT(soc), COALESCE(SUM(soc), 0)
FROM readings GROUP BY site_id, FLOOR(ts / 300);
