-- An artifact is shared by every case of the data space, while its ownership
-- anchor names one content version; the anchor must be able to move to a
-- content version that reuses the artifact before the anchoring case is
-- purged. Every other column stays immutable, compared by value so that a
-- SET that keeps a value passes and a change made by another trigger is caught.
DROP TRIGGER ocr_artifacts_no_update;
CREATE TRIGGER ocr_artifacts_no_update
BEFORE UPDATE ON ocr_artifacts
WHEN NEW.id IS NOT OLD.id
  OR NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.source_sha256 IS NOT OLD.source_sha256
  OR NEW.engine_id IS NOT OLD.engine_id
  OR NEW.model_id IS NOT OLD.model_id
  OR NEW.config_sha256 IS NOT OLD.config_sha256
  OR NEW.schema_version IS NOT OLD.schema_version
  OR NEW.text_sha256 IS NOT OLD.text_sha256
  OR NEW.text_ref IS NOT OLD.text_ref
  OR NEW.verification_state IS NOT OLD.verification_state
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'ocr artifacts are immutable');
END;
