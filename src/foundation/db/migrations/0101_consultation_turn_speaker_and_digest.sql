-- Who spoke a turn, and a tidied version beside the verbatim words for
-- display; the words themselves stay as they were.
ALTER TABLE consultation_turns ADD COLUMN speaker TEXT NOT NULL DEFAULT 'client'
    CHECK (speaker IN ('client', 'lawyer', 'opposing', 'judge', 'clerk', 'witness', 'other'));
ALTER TABLE consultation_turns ADD COLUMN speaker_label TEXT
    CHECK (speaker_label IS NULL OR length(trim(speaker_label)) > 0);
ALTER TABLE consultation_turns ADD COLUMN digest TEXT
    CHECK (digest IS NULL OR length(trim(digest)) > 0);

-- The kind of sessions a consultation holds; nothing writes it, so it keeps
-- its default.
ALTER TABLE consultation_profile ADD COLUMN session_kind TEXT NOT NULL DEFAULT 'intake'
    CHECK (session_kind IN ('intake', 'hearing'));

CREATE TRIGGER consultation_turn_speaker_no_update
BEFORE UPDATE OF speaker, speaker_label ON consultation_turns
BEGIN
    SELECT RAISE(ABORT, 'consultation turn speaker is immutable');
END;
