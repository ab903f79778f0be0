-- The lawyer's marks on items of a conversation's research ledger; an item
-- without a row is unmarked. A row keeps only the item's key and the digest of
-- the text seen when marking, so a changed text lets the mark lapse. The note
-- limit is wider than the one the host applies, so that limit can grow
-- without a rebuild.
CREATE TABLE workbench_research_marks (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    item_key TEXT NOT NULL CHECK (length(item_key) BETWEEN 1 AND 256 AND item_key = trim(item_key)),
    state TEXT NOT NULL CHECK (state IN ('adopted', 'excluded', 'pending')),
    note TEXT NOT NULL DEFAULT '' CHECK (length(note) <= 500),
    content_hash TEXT CHECK (content_hash IS NULL OR (length(content_hash) = 64 AND content_hash NOT GLOB '*[^0-9a-f]*')),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, conversation_id, item_key),
    CHECK (state <> 'adopted' OR content_hash IS NOT NULL),
    -- Served by the unique (id, data_space_id, workspace_id) index of the
    -- conversations that the remote case bridge added.
    FOREIGN KEY (conversation_id, data_space_id, workspace_id)
        REFERENCES workbench_conversations(id, data_space_id, workspace_id) ON DELETE CASCADE
);

CREATE INDEX idx_workbench_research_marks_workspace
    ON workbench_research_marks(data_space_id, workspace_id);
