-- Assistant memories take their final form: business categories, the
-- superseded status, an applies-to text, the supersession link and the
-- injection counters. The three old categories that cannot be placed
-- reliably become 'needs_review', which keeps them out of every prompt until
-- the lawyer confirms them. Nothing references the table yet, so it is
-- rebuilt here with every row.
CREATE TABLE assistant_memories_0111 (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    scope TEXT NOT NULL CHECK (scope IN ('global', 'case')),
    case_id TEXT,
    category TEXT NOT NULL DEFAULT 'other'
        CHECK (category IN ('writing', 'casework', 'terminology', 'workflow', 'other', 'needs_review')),
    content TEXT NOT NULL CHECK (trim(content) <> ''),
    source TEXT NOT NULL DEFAULT 'user_request'
        CHECK (source IN ('user_request', 'assistant_suggested', 'manual')),
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled', 'superseded')),
    applies_to TEXT,
    supersedes_id TEXT REFERENCES assistant_memories(id) ON DELETE SET NULL,
    supersede_reason TEXT,
    last_injected_at TEXT,
    injected_count INTEGER NOT NULL DEFAULT 0 CHECK (injected_count >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    CHECK ((scope = 'case') = (case_id IS NOT NULL)),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE
);

INSERT INTO assistant_memories_0111 (
    id, data_space_id, scope, case_id, category, content, source, status,
    applies_to, supersedes_id, supersede_reason, last_injected_at, injected_count,
    created_at, updated_at)
SELECT id, data_space_id, scope, case_id,
       CASE category
           WHEN 'writing' THEN 'writing'
           WHEN 'workflow' THEN 'workflow'
           WHEN 'other' THEN 'other'
           WHEN 'global' THEN 'needs_review'
           WHEN 'case' THEN 'needs_review'
           WHEN 'function' THEN 'needs_review'
       END,
       content, source, status,
       NULL, NULL, NULL, NULL, 0,
       created_at, updated_at
FROM assistant_memories;

DROP TABLE assistant_memories;

ALTER TABLE assistant_memories_0111 RENAME TO assistant_memories;

CREATE INDEX idx_assistant_memories_active
    ON assistant_memories (data_space_id, status, scope, updated_at DESC);

CREATE INDEX idx_assistant_memories_case
    ON assistant_memories (data_space_id, case_id, status, updated_at DESC);

-- A memory and the one it replaced always lie in the same data space.
CREATE TRIGGER assistant_memories_supersedes_space_guard_insert
BEFORE INSERT ON assistant_memories
WHEN NEW.supersedes_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM assistant_memories m
    WHERE m.id = NEW.supersedes_id
      AND m.data_space_id = NEW.data_space_id)
BEGIN
    SELECT RAISE(ABORT, 'assistant memory supersedes crosses data space');
END;

CREATE TRIGGER assistant_memories_supersedes_space_guard_update
BEFORE UPDATE OF supersedes_id, data_space_id ON assistant_memories
WHEN NEW.supersedes_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM assistant_memories m
    WHERE m.id = NEW.supersedes_id
      AND m.data_space_id = NEW.data_space_id)
BEGIN
    SELECT RAISE(ABORT, 'assistant memory supersedes crosses data space');
END;

CREATE TRIGGER assistant_memories_supersedes_space_guard_predecessor_update
BEFORE UPDATE OF data_space_id ON assistant_memories
WHEN EXISTS (
    SELECT 1 FROM assistant_memories s
    WHERE s.supersedes_id = OLD.id
      AND s.data_space_id <> NEW.data_space_id)
BEGIN
    SELECT RAISE(ABORT, 'assistant memory predecessor crosses data space');
END;

-- The resume basis of a run: the turn, scenario and task kind of its first
-- successful request, so that a resumed run injects the same memories.
CREATE TABLE assistant_memory_injection_turns (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    run_id TEXT NOT NULL CHECK (length(trim(run_id)) > 0),
    logical_turn_id TEXT NOT NULL CHECK (length(trim(logical_turn_id)) > 0),
    scenario TEXT NOT NULL CHECK (scenario IN ('case_conversation', 'diligence', 'consultation')),
    task_kind TEXT NOT NULL CHECK (task_kind IN ('drafting', 'analysis')),
    recorded_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, run_id)
) WITHOUT ROWID;

CREATE INDEX idx_assistant_memory_injection_turns_logical
    ON assistant_memory_injection_turns (data_space_id, logical_turn_id, recorded_at);

-- One memory counts once per logical user turn.
CREATE TABLE assistant_memory_injections (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    logical_turn_id TEXT NOT NULL CHECK (length(trim(logical_turn_id)) > 0),
    memory_id TEXT NOT NULL,
    injected_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, logical_turn_id, memory_id),
    FOREIGN KEY (memory_id, data_space_id) REFERENCES assistant_memories(id, data_space_id) ON DELETE CASCADE
) WITHOUT ROWID;

CREATE INDEX idx_assistant_memory_injections_turn
    ON assistant_memory_injections (logical_turn_id, injected_at);
