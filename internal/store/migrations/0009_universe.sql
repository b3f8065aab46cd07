-- The persisted ticker universe of the Indonesia Stock Exchange, refreshed by a sweep of
-- closing prices: close is the closing price from that sweep and date the day of that close.
CREATE TABLE IF NOT EXISTS universe (
  ticker TEXT PRIMARY KEY,
  close INTEGER NOT NULL DEFAULT 0,
  date TEXT NOT NULL DEFAULT ''
);
