-- Accounts an administrator can manage: a disabled account signs in no
-- more, and with `unpublished` its artifacts' hosts answer as if they had no
-- row; `quota_bytes` overrides USER_QUOTA_BYTES for that user (NULL: the
-- default). Sessions get an id that is not their secret, for listing and
-- ending them; signup links may expire.
ALTER TABLE users ADD COLUMN IF NOT EXISTS disabled BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE users ADD COLUMN IF NOT EXISTS unpublished BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE users ADD COLUMN IF NOT EXISTS quota_bytes BIGINT CHECK (quota_bytes >= 0);
ALTER TABLE users ADD COLUMN IF NOT EXISTS last_login_at TIMESTAMPTZ;
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS id BIGSERIAL;
CREATE UNIQUE INDEX IF NOT EXISTS sessions_id_idx ON sessions(id);
CREATE INDEX IF NOT EXISTS sessions_user_idx ON sessions(user_id);
CREATE INDEX IF NOT EXISTS sessions_expires_idx ON sessions(expires_at);
ALTER TABLE signup_tokens ADD COLUMN IF NOT EXISTS expires_at TIMESTAMPTZ;
-- The folders of artifacts whose rows a committed transaction deleted, until
-- they are removed: written in that transaction, so a crash before the
-- removal leaves the name for the next start (or any instance's recovery
-- pass) to finish.
CREATE TABLE IF NOT EXISTS folder_removals (
    artifact_id UUID PRIMARY KEY,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
