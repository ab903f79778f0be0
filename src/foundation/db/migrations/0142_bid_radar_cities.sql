-- Subscribed cities beside the subscribed provinces, as a JSON array of texts.
ALTER TABLE bid_radar_settings ADD COLUMN cities TEXT NOT NULL DEFAULT '[]';
