-- One request's catch-up beside a bare round trip, and a stamped state update beside an unstamped one.
\set site random(1, 10000)
SELECT 1;
SELECT CAST(CAST(pg_snapshot_xmin(pg_current_snapshot()) AS text) AS bigint) AS since \gset
SELECT h.horizon, st.site_id, s.org_id, st.change_xact FROM (SELECT CAST(CAST(pg_snapshot_xmin(pg_current_snapshot()) AS text) AS bigint) AS horizon) h LEFT JOIN site_state st ON st.change_xact >= :since LEFT JOIN sites s ON s.id = st.site_id;
UPDATE plain_state SET latest_ts = extract(epoch from now()), day_energy_kwh = day_energy_kwh + 1 WHERE site_id = :site;
UPDATE site_state SET latest_ts = extract(epoch from now()), day_energy_kwh = day_energy_kwh + 1 WHERE site_id = :site;
