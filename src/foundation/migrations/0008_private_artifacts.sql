-- Who may view an artifact: 'public' (anyone with the address), 'signed-in'
-- (any account) or 'readers' (the owner and the users of artifact_readers).
ALTER TABLE artifact_settings ADD COLUMN IF NOT EXISTS access TEXT NOT NULL DEFAULT 'public';
CREATE TABLE IF NOT EXISTS artifact_readers (
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    PRIMARY KEY (artifact_id, user_id)
);
CREATE INDEX IF NOT EXISTS artifact_readers_user_idx ON artifact_readers(user_id);
-- Links that let anyone view a non-public artifact until they expire; only
-- the secret's SHA-256 is kept.
CREATE TABLE IF NOT EXISTS share_links (
    id BIGSERIAL PRIMARY KEY,
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    secret_hash TEXT NOT NULL UNIQUE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at TIMESTAMPTZ NOT NULL
);
CREATE INDEX IF NOT EXISTS share_links_artifact_idx ON share_links(artifact_id);
-- The single-use codes of the sign-in round trip onto an artifact's host:
-- made on the application for a session and a host, taken once on that host.
CREATE TABLE IF NOT EXISTS view_codes (
    code_hash TEXT PRIMARY KEY,
    session_token TEXT NOT NULL REFERENCES sessions(token) ON DELETE CASCADE,
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    host TEXT NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL
);
CREATE INDEX IF NOT EXISTS view_codes_expires_idx ON view_codes(expires_at);
-- The view cookies: each lives as long as the session or the share link it
-- came from (one of the two is set), and is good on its own host only.
CREATE TABLE IF NOT EXISTS view_grants (
    secret_hash TEXT PRIMARY KEY,
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    host TEXT NOT NULL,
    session_token TEXT REFERENCES sessions(token) ON DELETE CASCADE,
    share_link_id BIGINT REFERENCES share_links(id) ON DELETE CASCADE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CHECK ((session_token IS NULL) <> (share_link_id IS NULL))
);
CREATE INDEX IF NOT EXISTS view_grants_session_idx ON view_grants(session_token);
CREATE INDEX IF NOT EXISTS view_grants_share_link_idx ON view_grants(share_link_id);
CREATE INDEX IF NOT EXISTS view_grants_artifact_idx ON view_grants(artifact_id);
-- The hosts keep readers and view grants per instance: every change of
-- either is announced on artifact_rows, as the artifact's own rows are, so
-- that a removed reader, an ended session (logout, expiry sweep, password
-- change, a removed user: each deletes the session row, which takes its
-- grants along) or a revoked link applies on every instance at once.
CREATE OR REPLACE FUNCTION artifact_rows_notify_by_artifact() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('artifact_rows', OLD.artifact_id::text);
    ELSE
        PERFORM pg_notify('artifact_rows', NEW.artifact_id::text);
        IF TG_OP = 'UPDATE' AND NEW.artifact_id <> OLD.artifact_id THEN
            PERFORM pg_notify('artifact_rows', OLD.artifact_id::text);
        END IF;
    END IF;
    RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER artifact_readers_row_changed AFTER INSERT OR UPDATE OR DELETE ON artifact_readers
    FOR EACH ROW EXECUTE FUNCTION artifact_rows_notify_by_artifact();
CREATE OR REPLACE TRIGGER view_grants_row_changed AFTER UPDATE OR DELETE ON view_grants
    FOR EACH ROW EXECUTE FUNCTION artifact_rows_notify_by_artifact();
CREATE OR REPLACE TRIGGER share_links_row_changed AFTER UPDATE OR DELETE ON share_links
    FOR EACH ROW EXECUTE FUNCTION artifact_rows_notify_by_artifact();
