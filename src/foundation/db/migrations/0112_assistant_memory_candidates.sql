-- Proposals for new memories extracted from conversations. A candidate is
-- never a memory: no prompt reads it, and only the lawyer's decision turns it
-- into one.
CREATE TABLE assistant_memory_candidates (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    scope TEXT NOT NULL CHECK (scope IN ('global', 'case')),
    case_id TEXT,
    category TEXT NOT NULL
        CHECK (category IN ('writing', 'casework', 'terminology', 'workflow', 'other', 'needs_review')),
    content TEXT NOT NULL CHECK (length(trim(content)) > 0),
    applies_to TEXT,
    targets_memory_id TEXT REFERENCES assistant_memories(id) ON DELETE SET NULL,
    supersede_reason TEXT CHECK (supersede_reason IS NULL OR supersede_reason IN ('overturn', 'expand', 'narrow')),
    source_kind TEXT NOT NULL CHECK (source_kind IN ('one_click', 'keyword_llm')),
    source_conversation_id TEXT NOT NULL CHECK (length(trim(source_conversation_id)) > 0),
    source_turn_id TEXT NOT NULL CHECK (length(trim(source_turn_id)) > 0),
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'accepted', 'rejected')),
    accepted_memory_id TEXT REFERENCES assistant_memories(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    resolved_at TEXT,
    UNIQUE (id, data_space_id),
    CHECK ((scope = 'case') = (case_id IS NOT NULL)),
    CHECK ((supersede_reason IS NULL) = (targets_memory_id IS NULL)),
    CHECK (accepted_memory_id IS NULL OR status = 'accepted'),
    CHECK ((resolved_at IS NULL) = (status = 'pending')),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_assistant_memory_candidates_pending
    ON assistant_memory_candidates (data_space_id, status, created_at DESC, id DESC);

-- The same content proposed twice for the same turn is one candidate.
CREATE UNIQUE INDEX idx_assistant_memory_candidates_source_turn
    ON assistant_memory_candidates (data_space_id, source_kind, source_conversation_id, source_turn_id, content);

CREATE TRIGGER assistant_memory_candidates_target_space_guard_insert
BEFORE INSERT ON assistant_memory_candidates
WHEN NEW.targets_memory_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM assistant_memories m
    WHERE m.id = NEW.targets_memory_id
      AND m.data_space_id = NEW.data_space_id)
BEGIN
    SELECT RAISE(ABORT, 'assistant memory candidate target crosses data space');
END;

CREATE TRIGGER assistant_memory_candidates_target_space_guard_update
BEFORE UPDATE OF targets_memory_id, data_space_id ON assistant_memory_candidates
WHEN NEW.targets_memory_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM assistant_memories m
    WHERE m.id = NEW.targets_memory_id
      AND m.data_space_id = NEW.data_space_id)
BEGIN
    SELECT RAISE(ABORT, 'assistant memory candidate target crosses data space');
END;

CREATE TRIGGER assistant_memory_candidates_accepted_space_guard_update
BEFORE UPDATE OF accepted_memory_id, data_space_id ON assistant_memory_candidates
WHEN NEW.accepted_memory_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM assistant_memories m
    WHERE m.id = NEW.accepted_memory_id
      AND m.data_space_id = NEW.data_space_id)
BEGIN
    SELECT RAISE(ABORT, 'assistant memory candidate acceptance crosses data space');
END;

-- The target and its reason are set or cleared together, so a deleted memory
-- clears both before the foreign key's SET NULL would leave the reason alone.
CREATE TRIGGER assistant_memory_candidates_clear_target_before_memory_delete
BEFORE DELETE ON assistant_memories
BEGIN
    UPDATE assistant_memory_candidates
       SET targets_memory_id = NULL,
           supersede_reason = NULL
     WHERE targets_memory_id = OLD.id;
END;

-- The reminder is counted per data space and consumed at most once per local
-- calendar day.
CREATE TABLE assistant_memory_candidate_reminders (
    data_space_id TEXT PRIMARY KEY REFERENCES data_spaces(id) ON DELETE CASCADE,
    last_reminded_on TEXT NOT NULL CHECK (length(last_reminded_on) = 10),
    updated_at TEXT NOT NULL
);

-- The audit of replacements and restorations; rows are only inserted and keep
-- their ids after the memories or their case are deleted.
CREATE TABLE assistant_memory_supersession_history (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    predecessor_memory_id TEXT NOT NULL,
    successor_memory_id TEXT NOT NULL,
    reason TEXT NOT NULL CHECK (reason IN ('overturn', 'expand', 'narrow')),
    action TEXT NOT NULL CHECK (action IN ('replace', 'restore')),
    created_at TEXT NOT NULL
);

CREATE INDEX idx_assistant_memory_supersession_history_chain
    ON assistant_memory_supersession_history (data_space_id, predecessor_memory_id, successor_memory_id, created_at);

-- The applies-to context of a run's first request, reused when it resumes.
ALTER TABLE assistant_memory_injection_turns ADD COLUMN applies_to_context_json TEXT NOT NULL DEFAULT '[]'
    CHECK (json_valid(applies_to_context_json) AND json_type(applies_to_context_json) = 'array');
