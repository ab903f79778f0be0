-- Standing preferences the lawyer asked the assistant to remember, global or
-- bound to one case; a case memory goes with its case.
CREATE TABLE assistant_memories (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    scope TEXT NOT NULL CHECK (scope IN ('global', 'case')),
    case_id TEXT,
    category TEXT NOT NULL DEFAULT 'other'
        CHECK (category IN ('global', 'case', 'function', 'writing', 'workflow', 'other')),
    content TEXT NOT NULL CHECK (trim(content) <> ''),
    source TEXT NOT NULL DEFAULT 'user_request'
        CHECK (source IN ('user_request', 'assistant_suggested', 'manual')),
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CHECK ((scope = 'case') = (case_id IS NOT NULL)),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_assistant_memories_active
    ON assistant_memories(data_space_id, status, scope, updated_at DESC);

CREATE INDEX idx_assistant_memories_case
    ON assistant_memories(data_space_id, case_id, status, updated_at DESC);
