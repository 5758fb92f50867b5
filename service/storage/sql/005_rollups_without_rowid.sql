-- The five-minute sums without row ids, as the window pieces are kept: a site's buckets lie
-- together in key order, and a batch writes one page of them instead of two (the table's and
-- its key's).
-- sqlite only
CREATE TABLE readings_5m_keyed (
    site_id INTEGER NOT NULL REFERENCES sites(id),
    bucket REAL NOT NULL,
    n INTEGER NOT NULL,
    ac_kw_sum REAL NOT NULL,
    load_kw_n INTEGER NOT NULL,
    load_kw_sum REAL NOT NULL,
    soc_n INTEGER NOT NULL,
    soc_sum REAL NOT NULL,
    PRIMARY KEY (site_id, bucket)
) WITHOUT ROWID;

-- sqlite only
INSERT INTO readings_5m_keyed (site_id, bucket, n, ac_kw_sum, load_kw_n, load_kw_sum, soc_n, soc_sum)
SELECT site_id, bucket, n, ac_kw_sum, load_kw_n, load_kw_sum, soc_n, soc_sum FROM readings_5m;

-- sqlite only
DROP TABLE readings_5m;

-- sqlite only
ALTER TABLE readings_5m_keyed RENAME TO readings_5m;
