-- Cached narration of the day's briefing: three casual sentences in Indonesian written by a
-- language model; empty means none was produced and the front end shows its own summary.
ALTER TABLE briefings ADD COLUMN narasi TEXT NOT NULL DEFAULT '';
