-- Each review keeps a managed copy of the file it read, so that the redline
-- can still be made after the user's file moved or changed. revision is the
-- compare-and-set counter of delete, restore and purge; existing rows start
-- at 1 and have no copy.
ALTER TABLE contract_review_records ADD COLUMN revision INTEGER NOT NULL DEFAULT 1
    CHECK (revision >= 1);
ALTER TABLE contract_review_records ADD COLUMN managed_copy_path TEXT
    CHECK (managed_copy_path IS NULL OR length(trim(managed_copy_path)) BETWEEN 1 AND 4096);
ALTER TABLE contract_review_records ADD COLUMN managed_copy_sha256 TEXT
    CHECK (managed_copy_sha256 IS NULL OR (length(managed_copy_sha256) = 64 AND managed_copy_sha256 NOT GLOB '*[^0-9a-f]*'));
ALTER TABLE contract_review_records ADD COLUMN managed_copy_byte_size INTEGER
    CHECK (managed_copy_byte_size IS NULL OR managed_copy_byte_size >= 0);
-- A readable reason why no copy was kept; it never holds a path.
ALTER TABLE contract_review_records ADD COLUMN managed_copy_error TEXT
    CHECK (managed_copy_error IS NULL OR length(trim(managed_copy_error)) BETWEEN 1 AND 1024);
