-- The lookup now also covers enterprises. Rows written before keep NULL and
-- read as natural persons; an enterprise carries its masked credit code.
ALTER TABLE enforcement_lookup_person_snapshots ADD COLUMN subject_kind TEXT
    CHECK (subject_kind IS NULL OR subject_kind IN ('natural_person', 'enterprise'));
ALTER TABLE enforcement_lookup_person_snapshots ADD COLUMN org_code_masked TEXT;
