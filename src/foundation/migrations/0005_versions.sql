CREATE TABLE IF NOT EXISTS artifact_versions (
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    version INTEGER NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    file_count BIGINT NOT NULL,
    size_bytes BIGINT NOT NULL,
    PRIMARY KEY (artifact_id, version)
);
CREATE TABLE IF NOT EXISTS version_files (
    artifact_id UUID NOT NULL,
    version INTEGER NOT NULL,
    path TEXT NOT NULL,
    size_bytes BIGINT NOT NULL,
    content_type TEXT,
    sha256 TEXT,
    PRIMARY KEY (artifact_id, version, path),
    FOREIGN KEY (artifact_id, version) REFERENCES artifact_versions(artifact_id, version) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS files_sha256_missing_idx ON files(artifact_id, path) WHERE sha256 IS NULL;
