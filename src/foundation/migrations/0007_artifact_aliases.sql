-- Names that point at one version of an artifact; each is served on its own
-- host, "<name>--<artifact id>", and pins the version it points at.
CREATE TABLE IF NOT EXISTS artifact_aliases (
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    version INTEGER NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at TIMESTAMPTZ NULL,
    PRIMARY KEY (artifact_id, name)
);
-- For the pins of one version and for the sweep of expired aliases.
CREATE INDEX IF NOT EXISTS artifact_aliases_version_idx ON artifact_aliases(artifact_id, version);
CREATE INDEX IF NOT EXISTS artifact_aliases_expires_idx ON artifact_aliases(expires_at) WHERE expires_at IS NOT NULL;

-- An alias change is announced as a change of its artifact's row, on the
-- artifact_rows channel, so what an instance keeps of the artifact is
-- dropped with it.
CREATE OR REPLACE FUNCTION artifact_rows_notify_aliases() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM pg_notify('artifact_rows', NEW.artifact_id::text);
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('artifact_rows', OLD.artifact_id::text);
    ELSE
        PERFORM pg_notify('artifact_rows', OLD.artifact_id::text);
        IF NEW.artifact_id <> OLD.artifact_id THEN PERFORM pg_notify('artifact_rows', NEW.artifact_id::text); END IF;
    END IF;
    RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER artifact_aliases_row_changed AFTER INSERT OR UPDATE OR DELETE ON artifact_aliases
    FOR EACH ROW EXECUTE FUNCTION artifact_rows_notify_aliases();
