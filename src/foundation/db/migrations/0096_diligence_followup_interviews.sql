-- The company's structured reply to one request of a round.
ALTER TABLE diligence_round_item ADD COLUMN response_text TEXT
    CHECK (response_text IS NULL OR length(trim(response_text)) > 0);

-- A round holds each interview question once, compared by its normal form;
-- a deleted question stays as a tombstone that keeps its form reserved.
ALTER TABLE diligence_interview_item ADD COLUMN normalized_question TEXT;
ALTER TABLE diligence_interview_item ADD COLUMN deleted_at TEXT;

-- Existing questions get SQLite's lower-casing of the trimmed text, a weaker
-- form than the one the program computes for new questions.
UPDATE diligence_interview_item
SET normalized_question = lower(trim(question))
WHERE normalized_question IS NULL;

CREATE UNIQUE INDEX idx_diligence_interview_normalized_question
    ON diligence_interview_item(data_space_id, case_id, round_id, normalized_question);

-- The round items an interview question was derived from.
CREATE TABLE diligence_interview_origins (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    interview_item_id TEXT NOT NULL,
    round_item_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_id, interview_item_id, round_item_id),
    FOREIGN KEY (interview_item_id, data_space_id, case_id) REFERENCES diligence_interview_item(id, data_space_id, case_id),
    FOREIGN KEY (round_item_id, data_space_id, case_id) REFERENCES diligence_round_item(id, data_space_id, case_id)
);

CREATE INDEX idx_diligence_interview_origin_round_item
    ON diligence_interview_origins(data_space_id, case_id, round_item_id, interview_item_id);

CREATE TRIGGER diligence_interview_normalized_insert_guard
BEFORE INSERT ON diligence_interview_item
WHEN NEW.normalized_question IS NULL OR length(trim(NEW.normalized_question)) = 0
BEGIN
    SELECT RAISE(ABORT, 'diligence interview normalized question is required');
END;

CREATE TRIGGER diligence_interview_normalized_update_guard
BEFORE UPDATE OF normalized_question ON diligence_interview_item
WHEN NEW.normalized_question IS NULL OR length(trim(NEW.normalized_question)) = 0
BEGIN
    SELECT RAISE(ABORT, 'diligence interview normalized question is required');
END;
