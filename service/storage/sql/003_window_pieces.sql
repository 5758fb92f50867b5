-- The pieces of a site's 24-hour window, so that the analysis adds up a few rows per site
-- instead of a day of readings. A bucket holds the facts of the readings stamped in it
-- (maxima, first and last state of charge) and of the intervals that begin in it (trapezoid
-- energies and hours, counted only up to the offline gap). window_5m is kept by the ingest in
-- the same transaction as the readings; window_1h holds the sums of its twelve five-minute
-- buckets, summed again whenever one of them changes. Without row ids, a site's buckets lie
-- together in key order.
-- sqlite only
CREATE TABLE window_5m (
    site_id INTEGER NOT NULL REFERENCES sites(id),
    bucket REAL NOT NULL,
    energy_kwh REAL NOT NULL,
    pr_energy_kwh REAL NOT NULL,
    irradiation_kwh_m2 REAL NOT NULL,
    max_batt_temp REAL,
    hours_hot REAL NOT NULL,
    surplus_kwh REAL NOT NULL,
    max_soc REAL,
    first_soc_ts REAL,
    last_soc_ts REAL,
    hours_empty_dark REAL NOT NULL,
    PRIMARY KEY (site_id, bucket)
) WITHOUT ROWID;

-- postgresql only
CREATE TABLE window_5m (
    site_id BIGINT NOT NULL REFERENCES sites(id),
    bucket DOUBLE PRECISION NOT NULL,
    energy_kwh DOUBLE PRECISION NOT NULL,
    pr_energy_kwh DOUBLE PRECISION NOT NULL,
    irradiation_kwh_m2 DOUBLE PRECISION NOT NULL,
    max_batt_temp DOUBLE PRECISION,
    hours_hot DOUBLE PRECISION NOT NULL,
    surplus_kwh DOUBLE PRECISION NOT NULL,
    max_soc DOUBLE PRECISION,
    first_soc_ts DOUBLE PRECISION,
    last_soc_ts DOUBLE PRECISION,
    hours_empty_dark DOUBLE PRECISION NOT NULL,
    PRIMARY KEY (site_id, bucket)
);
-- sqlite only
CREATE TABLE window_1h (
    site_id INTEGER NOT NULL REFERENCES sites(id),
    bucket REAL NOT NULL,
    energy_kwh REAL NOT NULL,
    pr_energy_kwh REAL NOT NULL,
    irradiation_kwh_m2 REAL NOT NULL,
    max_batt_temp REAL,
    hours_hot REAL NOT NULL,
    surplus_kwh REAL NOT NULL,
    max_soc REAL,
    first_soc_ts REAL,
    last_soc_ts REAL,
    hours_empty_dark REAL NOT NULL,
    PRIMARY KEY (site_id, bucket)
) WITHOUT ROWID;

-- postgresql only
CREATE TABLE window_1h (
    site_id BIGINT NOT NULL REFERENCES sites(id),
    bucket DOUBLE PRECISION NOT NULL,
    energy_kwh DOUBLE PRECISION NOT NULL,
    pr_energy_kwh DOUBLE PRECISION NOT NULL,
    irradiation_kwh_m2 DOUBLE PRECISION NOT NULL,
    max_batt_temp DOUBLE PRECISION,
    hours_hot DOUBLE PRECISION NOT NULL,
    surplus_kwh DOUBLE PRECISION NOT NULL,
    max_soc DOUBLE PRECISION,
    first_soc_ts DOUBLE PRECISION,
    last_soc_ts DOUBLE PRECISION,
    hours_empty_dark DOUBLE PRECISION NOT NULL,
    PRIMARY KEY (site_id, bucket)
);

-- The pieces depend on the offline gap, a setting: the service fills them from the stored
-- readings when it rebuilds the running state.
UPDATE site_state SET built = 0;
