-- Custom domains: a name an artifact is also served at once its owner has
-- shown control of it (a TXT record holding verification_value). A name
-- belongs to one artifact at a time; deleting the artifact frees it.
CREATE TABLE IF NOT EXISTS artifact_domains (
    name TEXT PRIMARY KEY,
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'active')),
    verification_value TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    verified_at TIMESTAMPTZ,
    last_error TEXT,
    last_checked_at TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS artifact_domains_artifact_idx ON artifact_domains(artifact_id);
-- The background verifier's queue: pending names, the longest unchecked first.
CREATE INDEX IF NOT EXISTS artifact_domains_pending_idx ON artifact_domains(last_checked_at NULLS FIRST)
    WHERE status = 'pending';

-- Every change of a domain's row that changes what its name serves is
-- announced on the artifact_rows channel with "domain:<name>" as payload (no
-- artifact id looks like it), so that every instance drops what it knows of
-- that name, that it serves nothing included, before its next request.
CREATE OR REPLACE FUNCTION artifact_domains_notify() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('artifact_rows', 'domain:' || OLD.name);
    ELSIF TG_OP = 'INSERT' THEN
        PERFORM pg_notify('artifact_rows', 'domain:' || NEW.name);
    ELSIF NEW.status IS DISTINCT FROM OLD.status OR NEW.artifact_id <> OLD.artifact_id OR NEW.name <> OLD.name THEN
        PERFORM pg_notify('artifact_rows', 'domain:' || OLD.name);
        IF NEW.name <> OLD.name THEN PERFORM pg_notify('artifact_rows', 'domain:' || NEW.name); END IF;
    END IF;
    RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER artifact_domains_row_changed AFTER INSERT OR UPDATE OR DELETE ON artifact_domains
    FOR EACH ROW EXECUTE FUNCTION artifact_domains_notify();
