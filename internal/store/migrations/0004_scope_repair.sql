-- Repair for databases that got the user_key columns before the migration journal existed,
-- and backfill of the user scoping values from the parent routine or alert.
CREATE INDEX IF NOT EXISTS idx_routine_runs_user ON routine_runs(user_key, routine_id);
CREATE INDEX IF NOT EXISTS idx_alert_events_user ON alert_events(user_key, ticker);
UPDATE routine_runs
   SET user_key = (SELECT routines.user_key FROM routines WHERE routines.id = routine_runs.routine_id)
 WHERE user_key = '';
UPDATE alert_events
   SET user_key = (SELECT alerts.user_key FROM alerts WHERE alerts.id = alert_events.alert_id)
 WHERE user_key = '';
