-- Fields of an index card that a model reading fills in, the lawyer's lock
-- and review time, and the text of the last failed enrichment. The table is
-- referenced by the match ledger, so it is only extended, never rebuilt.
ALTER TABLE diligence_material_index ADD COLUMN subject TEXT
    CHECK (subject IS NULL OR length(trim(subject)) > 0);
ALTER TABLE diligence_material_index ADD COLUMN material_type TEXT
    CHECK (material_type IS NULL OR material_type IN (
        'corp_basic', 'assets', 'finance_tax', 'material_contracts', 'ip',
        'litigation', 'employees', 'subsidies', 'related_party', 'compliance',
        'ehs', 'other'));
ALTER TABLE diligence_material_index ADD COLUMN page_count INTEGER
    CHECK (page_count IS NULL OR page_count >= 0);
ALTER TABLE diligence_material_index ADD COLUMN key_fields_json TEXT
    CHECK (key_fields_json IS NULL OR json_valid(key_fields_json));
ALTER TABLE diligence_material_index ADD COLUMN importance TEXT
    CHECK (importance IS NULL OR importance IN ('high', 'medium', 'low'));
ALTER TABLE diligence_material_index ADD COLUMN duplicate_of TEXT
    CHECK (duplicate_of IS NULL OR length(trim(duplicate_of)) > 0);
ALTER TABLE diligence_material_index ADD COLUMN confidence REAL
    CHECK (confidence IS NULL OR (confidence >= 0 AND confidence <= 1));
ALTER TABLE diligence_material_index ADD COLUMN model_version TEXT
    CHECK (model_version IS NULL OR length(trim(model_version)) > 0);
ALTER TABLE diligence_material_index ADD COLUMN user_locked INTEGER NOT NULL DEFAULT 0
    CHECK (user_locked IN (0, 1));
ALTER TABLE diligence_material_index ADD COLUMN reviewed_at TEXT
    CHECK (reviewed_at IS NULL OR length(trim(reviewed_at)) > 0);
ALTER TABLE diligence_material_index ADD COLUMN enrichment_error TEXT
    CHECK (enrichment_error IS NULL OR length(trim(enrichment_error)) > 0);
