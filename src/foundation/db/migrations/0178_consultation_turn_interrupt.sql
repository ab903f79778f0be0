-- A lawyer turn may mark the client turn it interrupted. With dictation the
-- turn is sent before the lawyer can tick the mark, so the mark may be added
-- once afterwards, from NULL to a value, and never changed or cleared. That
-- it names an earlier client turn of the same session is the host's check.
ALTER TABLE consultation_turns ADD COLUMN interrupts_turn_id TEXT;

CREATE TRIGGER consultation_turn_interrupt_no_update
BEFORE UPDATE OF interrupts_turn_id ON consultation_turns
WHEN OLD.interrupts_turn_id IS NOT NULL OR NEW.interrupts_turn_id IS NULL
BEGIN
    SELECT RAISE(ABORT, 'consultation turn interrupt is immutable');
END;

CREATE INDEX idx_consultation_turns_interrupts
    ON consultation_turns(interrupts_turn_id)
    WHERE interrupts_turn_id IS NOT NULL;
