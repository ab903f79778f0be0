// The numbered revisions of a case document's current source view, each
// bound for good to the document's content identity (source and text hash).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "case/materials/source_view_errors.h"

namespace qm::materials {

inline constexpr std::string_view kContentIdentityInvalid = "Document ContentIdentity 必须由两个小写 SHA-256 hash 组成";

// Both hashes exactly 64 lower-case hexadecimal digits.
struct DocumentContentIdentity {
    std::string source_sha256;
    std::string extracted_text_sha256;
};
std::optional<DocumentContentIdentity> make_content_identity(std::string source_sha256,
                                                             std::string extracted_text_sha256);

struct LinkedDocumentIdentity {
    std::string case_file_id;
    std::string source_sha256;
    std::string extracted_text_sha256;
};

// Registers `revision` for the case document inside the caller's open
// transaction (idempotent for the same identity); commits nothing.
std::expected<void, SourceViewBuildError> register_current_source_view_revision(
    db::Connection& txn, std::string_view data_space_id, std::string_view document_id,
    const LinkedDocumentIdentity& identity, int64_t revision,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::materials
