-- Award hits: an enterprise debtor of an enforcement case named as the winner
-- of a public award notice, a receivable that may be frozen. One hit per
-- case, debtor and notice, whatever the source and the basis. Not
-- append-only: seen_at is set in place, so the table has no triggers.
--   award_id has no foreign key to bid_awards: an award notice exists apart
--   from cases, and a clean-up of the radar's data must not delete a case's
--   hits. Readers join the notice and skip a hit whose notice is gone.
--   The case owns its hits: the governed purge of a case deletes them
--   explicitly with its other tables, besides the cascade from case_files.
--   match_basis 'credit_code': both sides carry the same unified social
--   credit code, a strong match; 'name': the normalised enterprise names are
--   equal, a weak match (possibly a namesake).
--   source 'lookup': the lawyer asked for the award lookup; 'radar': the bid
--   radar matched the award on this computer after one of its fetch runs.
CREATE TABLE execution_award_hits (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    identity_key TEXT NOT NULL CHECK (length(trim(identity_key)) BETWEEN 1 AND 500),
    debtor_name TEXT NOT NULL,
    award_id TEXT NOT NULL,
    match_basis TEXT NOT NULL CHECK (match_basis IN ('credit_code', 'name')),
    source TEXT NOT NULL CHECK (source IN ('lookup', 'radar')),
    first_seen_at TEXT NOT NULL,
    seen_at TEXT,
    UNIQUE (data_space_id, case_file_id, identity_key, award_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_execution_award_hits_case
    ON execution_award_hits(data_space_id, case_file_id, seen_at);
