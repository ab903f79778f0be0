-- One seal per completed independent-agent run whose answer cites legal-data
-- sources. The seal is written in the same transaction that completes the run,
-- while the run is still accepted or running; it holds only the digest of the
-- sealed file kept under the data folder, never legal text or credentials.
CREATE TABLE independent_citation_seals (
    run_id TEXT PRIMARY KEY NOT NULL REFERENCES agent_runs(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL REFERENCES independent_pi_sessions(id) ON DELETE CASCADE,
    data_space_id TEXT NOT NULL,
    manifest_sha256 TEXT NOT NULL CHECK (length(manifest_sha256) = 64 AND manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL
);

CREATE INDEX independent_citation_seals_session ON independent_citation_seals(session_id);

CREATE TRIGGER independent_citation_seals_run_guard
BEFORE INSERT ON independent_citation_seals
WHEN NOT EXISTS (
    SELECT 1
    FROM agent_runs r
    JOIN agent_sessions s ON s.id = r.session_id AND s.data_space_id = r.data_space_id
    JOIN independent_pi_sessions i ON i.id = s.id AND i.data_space_id = s.data_space_id
    WHERE r.id = NEW.run_id
      AND s.id = NEW.session_id
      AND r.data_space_id = NEW.data_space_id
      AND s.conversation_id IS NULL
      AND r.state IN ('accepted', 'running')
      AND json_extract(r.envelope_json, '$.invocation.kind') = 'independent_pi'
)
BEGIN
    SELECT RAISE(ABORT, 'independent citation seal identity mismatch');
END;

CREATE TRIGGER independent_citation_seals_no_update
BEFORE UPDATE ON independent_citation_seals
BEGIN
    SELECT RAISE(ABORT, 'independent citation seal is immutable');
END;
