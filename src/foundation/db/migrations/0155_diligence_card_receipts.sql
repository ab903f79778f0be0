-- Cards left by host tool calls, kept under the tool call id. The table checks
-- only the form of the kind; the writer enforces the list, so a new kind needs
-- no rebuild. Rows are replaced in place and pruned per case by the writer.
CREATE TABLE diligence_card_receipts (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    tool_call_id TEXT NOT NULL CHECK (
        length(trim(tool_call_id)) BETWEEN 1 AND 160 AND tool_call_id = trim(tool_call_id)
    ),
    card_kind TEXT NOT NULL CHECK (
        length(card_kind) BETWEEN 1 AND 48 AND card_kind NOT GLOB '*[^a-z_]*'
    ),
    payload_json TEXT NOT NULL CHECK (
        length(payload_json) > 0 AND length(payload_json) <= 8192 AND json_valid(payload_json)
    ),
    created_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_id, tool_call_id),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_diligence_card_receipts_case_created
    ON diligence_card_receipts(data_space_id, case_id, created_at DESC, tool_call_id);
