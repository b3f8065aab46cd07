-- Reports become owned by a user: the table is rebuilt with a user_key column, and every
-- report kept from before is given the shared key 'demo'.
CREATE TABLE IF NOT EXISTS reports_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ticker TEXT NOT NULL,
  generated_at TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  citations_json TEXT NOT NULL DEFAULT '[]',
  user_key TEXT NOT NULL DEFAULT 'demo'
);
INSERT INTO reports_new (id, ticker, generated_at, payload_json, citations_json, user_key)
  SELECT id, ticker, generated_at, payload_json, citations_json, 'demo' FROM reports;
DROP TABLE reports;
ALTER TABLE reports_new RENAME TO reports;
CREATE INDEX IF NOT EXISTS idx_reports_ticker ON reports(ticker, id);
-- 'demo' is the shared key of the demonstration and seed data, so old reports stay readable there.