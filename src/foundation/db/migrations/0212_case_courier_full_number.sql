-- The full tracking number and recipient phone suffix as the user gave them,
-- trimmed, so that case tracks can be refreshed automatically and shown in
-- full. Tracks saved earlier keep NULL, show the masked number and are never
-- refreshed automatically.
ALTER TABLE case_courier_tracks ADD COLUMN tracking_number TEXT
    CHECK (tracking_number IS NULL OR length(trim(tracking_number)) BETWEEN 4 AND 128);
ALTER TABLE case_courier_tracks ADD COLUMN phone TEXT
    CHECK (phone IS NULL OR length(phone) <= 32);
