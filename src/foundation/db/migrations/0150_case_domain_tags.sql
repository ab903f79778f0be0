-- Domain tags of a case, such as ["construction"]; an empty array means none.
ALTER TABLE case_files ADD COLUMN domain_tags_json TEXT NOT NULL DEFAULT '[]';
