ALTER TABLE artifacts ADD COLUMN IF NOT EXISTS version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE files ADD COLUMN IF NOT EXISTS sha256 TEXT;
ALTER TABLE artifacts ADD COLUMN IF NOT EXISTS content_serial BIGINT NOT NULL DEFAULT 0;
CREATE OR REPLACE FUNCTION artifacts_files_deleted() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    UPDATE artifacts SET content_serial = content_serial + 1 WHERE id IN (SELECT DISTINCT artifact_id FROM gone);
    RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER files_deleted AFTER DELETE ON files REFERENCING OLD TABLE AS gone
    FOR EACH STATEMENT EXECUTE FUNCTION artifacts_files_deleted();
CREATE TABLE IF NOT EXISTS artifact_settings (
    artifact_id UUID PRIMARY KEY REFERENCES artifacts(id) ON DELETE CASCADE,
    site BOOLEAN NOT NULL DEFAULT FALSE,
    spa BOOLEAN NOT NULL DEFAULT FALSE,
    listing BOOLEAN NOT NULL DEFAULT FALSE,
    password_hash TEXT,
    password_version BIGINT NOT NULL DEFAULT 0,
    expires_at TIMESTAMPTZ
);
CREATE TABLE IF NOT EXISTS site_cookie_key (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    secret TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_password_failures (
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    client_addr TEXT NOT NULL,
    failed_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS artifact_password_failures_idx
    ON artifact_password_failures(artifact_id, client_addr, failed_at);
