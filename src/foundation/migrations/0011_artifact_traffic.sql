-- Requests and bytes served per artifact and day (UTC), added to in batches
-- by every instance; rows older than 90 days are removed by the same batches.
CREATE TABLE IF NOT EXISTS artifact_traffic (
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    day DATE NOT NULL,
    requests BIGINT NOT NULL DEFAULT 0,
    bytes BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (artifact_id, day)
);
