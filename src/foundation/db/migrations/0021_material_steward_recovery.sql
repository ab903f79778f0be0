-- Recovery of staged case-steward proposals: the payload of a staged
-- projection lives only in its own row, and an opaque recovery record binds
-- the proposal (base revision, payload reference, digest) without material text.
CREATE TABLE case_projection_staging_payloads (
    staging_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    payload_ref TEXT NOT NULL CHECK (payload_ref = 'staging-payload:' || staging_id AND payload_ref NOT LIKE '/%' AND payload_ref NOT LIKE '%\%' AND payload_ref NOT GLOB '[A-Za-z]:*'),
    patch_payload_json TEXT NOT NULL CHECK (json_valid(patch_payload_json) AND json_type(patch_payload_json) = 'object'),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    UNIQUE (staging_id, data_space_id),
    UNIQUE (payload_ref, data_space_id),
    FOREIGN KEY (staging_id, data_space_id) REFERENCES case_projection_staging(id, data_space_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id)
);

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER case_projection_staging_payloads_no_delete
BEFORE DELETE ON case_projection_staging_payloads
BEGIN
    SELECT RAISE(ABORT, 'case projection staging payload is immutable');
END;

CREATE TRIGGER case_projection_staging_payloads_no_update
BEFORE UPDATE ON case_projection_staging_payloads
BEGIN
    SELECT RAISE(ABORT, 'case projection staging payload is immutable');
END;

CREATE TABLE material_steward_recovery_records (
    staging_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    base_domain_revision INTEGER NOT NULL CHECK (base_domain_revision >= 1),
    candidate_payload_ref TEXT NOT NULL CHECK (candidate_payload_ref = 'staging-payload:' || staging_id AND candidate_payload_ref NOT LIKE '/%' AND candidate_payload_ref NOT LIKE '%\%' AND candidate_payload_ref NOT GLOB '[A-Za-z]:*'),
    proposal_sha256 TEXT NOT NULL CHECK (length(proposal_sha256) = 64 AND proposal_sha256 NOT GLOB '*[^0-9a-f]*'),
    recovery_status TEXT NOT NULL CHECK (recovery_status = 'host_bound_candidate'),
    created_at TEXT NOT NULL,
    UNIQUE (staging_id, data_space_id),
    FOREIGN KEY (staging_id, data_space_id) REFERENCES case_projection_staging(id, data_space_id),
    FOREIGN KEY (candidate_payload_ref, data_space_id) REFERENCES case_projection_staging_payloads(payload_ref, data_space_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id)
);

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER material_steward_recovery_records_no_delete
BEFORE DELETE ON material_steward_recovery_records
BEGIN
    SELECT RAISE(ABORT, 'material steward recovery record is immutable');
END;

CREATE TRIGGER material_steward_recovery_records_no_update
BEFORE UPDATE ON material_steward_recovery_records
BEGIN
    SELECT RAISE(ABORT, 'material steward recovery record is immutable');
END;
