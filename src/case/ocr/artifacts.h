// OCR artifacts: the verified text of a content version, kept on the
// business database and reused by the source views for a compatible key.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/pool.h"
#include "case/materials/source_view_production.h"

namespace qm::ocr {

bool is_safe_ocr_text_ref(std::string_view ref);
std::expected<void, std::string> validate_ocr_compatibility_key(const materials::OcrExecutionIdentity& key);
std::expected<std::optional<materials::VerifiedOcrArtifact>, std::string> load_compatible_ocr_artifact(
    db::Pool& pool, const std::filesystem::path& source_views_dir, std::string_view data_space_id,
    const materials::OcrExecutionIdentity& key);
std::expected<materials::VerifiedOcrArtifact, std::string> persist_verified_ocr_artifact(
    db::Pool& pool, const std::filesystem::path& source_views_dir, const materials::MaterializedContentVersion& version,
    const materials::OcrExecutionResult& result);

// The artifact cache the source views use, on the business database.
class OcrArtifactCache final : public materials::OcrArtifactStore {
public:
    OcrArtifactCache(db::Pool& pool, std::filesystem::path source_views_dir);
    std::expected<std::optional<materials::VerifiedOcrArtifact>, std::string> load_verified_ocr_artifact(
        std::string_view data_space_id, const materials::OcrExecutionIdentity& identity) override;
    std::expected<std::string, std::string> store_ocr_artifact(const materials::MaterializedContentVersion& version,
                                                               const materials::OcrExecutionResult& result) override;

private:
    db::Pool* pool_;
    std::filesystem::path source_views_dir_;
};

}  // namespace qm::ocr
