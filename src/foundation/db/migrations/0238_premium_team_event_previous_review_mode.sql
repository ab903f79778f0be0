-- A review-mode event names the mode it replaced on its author's computer,
-- so that a corrected hand-over can bring that mode back. The field is
-- signed apart from the event (older installations check the event's own
-- signature and never read it); NULL for every other event and for events
-- that came without it.
ALTER TABLE premium_team_events ADD COLUMN previous_review_mode TEXT CHECK (
    previous_review_mode IS NULL
    OR (length(previous_review_mode) BETWEEN 1 AND 32 AND previous_review_mode NOT GLOB '*[^a-z_]*')
);
ALTER TABLE premium_team_events ADD COLUMN previous_review_mode_signature_hex TEXT CHECK (
    previous_review_mode_signature_hex IS NULL
    OR (length(previous_review_mode_signature_hex) = 128
        AND previous_review_mode_signature_hex NOT GLOB '*[^0-9a-fA-F]*')
);
