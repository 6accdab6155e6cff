CREATE TABLE IF NOT EXISTS instances (
    id BIGSERIAL PRIMARY KEY,
    started_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    lease_until TIMESTAMPTZ NOT NULL
);
CREATE TABLE IF NOT EXISTS placements (
    id BIGSERIAL PRIMARY KEY,
    instance_id BIGINT NOT NULL,
    artifact_id UUID NOT NULL,
    xid BIGINT NOT NULL,
    record TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS placements_artifact_idx ON placements(artifact_id);
CREATE INDEX IF NOT EXISTS placements_instance_idx ON placements(instance_id);
