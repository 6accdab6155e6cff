-- Every change of an artifact's row or of its settings' row is announced on
-- the artifact_rows channel, the artifact id as payload. One template makes
-- both trigger functions, each reading its own id column as a plain field
-- (a shared function would have to convert every row to find the column).
DO $migration$
DECLARE
    t record;
BEGIN
    FOR t IN SELECT * FROM (VALUES
        ('artifacts', 'id', 'artifact_rows_notify_artifacts', 'artifacts_row_changed'),
        ('artifact_settings', 'artifact_id', 'artifact_rows_notify_settings', 'artifact_settings_row_changed')
    ) AS v(tab, id_column, func, trig)
    LOOP
        EXECUTE format($template$CREATE OR REPLACE FUNCTION %1$I() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM pg_notify('artifact_rows', NEW.%2$I::text);
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('artifact_rows', OLD.%2$I::text);
    ELSE
        PERFORM pg_notify('artifact_rows', OLD.%2$I::text);
        IF NEW.%2$I <> OLD.%2$I THEN PERFORM pg_notify('artifact_rows', NEW.%2$I::text); END IF;
    END IF;
    RETURN NULL;
END $$$template$, t.func, t.id_column);
        EXECUTE format('CREATE OR REPLACE TRIGGER %I AFTER INSERT OR UPDATE OR DELETE ON %I
    FOR EACH ROW EXECUTE FUNCTION %I()', t.trig, t.tab, t.func);
    END LOOP;
END $migration$;
