-- Local user name and password sign-in beside Google. A local account stores
-- 'local:' + user name in google_sub, so sessions are scoped the same way for both kinds.
ALTER TABLE users ADD COLUMN username TEXT;
ALTER TABLE users ADD COLUMN password_hash TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_username ON users(username);
