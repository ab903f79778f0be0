-- Ed25519 signature of the author device, and the fingerprint of a material
-- the event is about. Both stay NULL on unsigned events.
ALTER TABLE premium_team_events ADD COLUMN signature_hex TEXT CHECK (
    signature_hex IS NULL
    OR (length(signature_hex) = 128 AND signature_hex NOT GLOB '*[^0-9a-fA-F]*')
);
ALTER TABLE premium_team_events ADD COLUMN material_sha256 TEXT CHECK (
    material_sha256 IS NULL
    OR (length(material_sha256) = 64 AND material_sha256 NOT GLOB '*[^0-9a-fA-F]*')
);
