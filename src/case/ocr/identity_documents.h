// Identity documents: the temporary copy of an uploaded identity document
// the engines read, and the answer of its recognition.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/core/json.h"
#include "case/ocr/route.h"

namespace qm::ocr {

// The temporary copy the engines read; removed when dropped.
struct IdentityTempFile {
    std::filesystem::path path;
    explicit IdentityTempFile(std::filesystem::path p) : path(std::move(p)) {}
    IdentityTempFile(IdentityTempFile&& o) noexcept : path(std::exchange(o.path, {})) {}
    IdentityTempFile& operator=(IdentityTempFile&&) = delete;
    ~IdentityTempFile();
};
std::string identity_temp_extension(std::string_view file_name);
std::expected<IdentityTempFile, std::string> write_identity_document_temp_file(std::string_view bytes,
                                                                               std::string_view file_name);
// The answer of `ocr_identity_document` for its `request` argument, or the rejection text.
std::expected<nlohmann::ordered_json, std::string> ocr_identity_document(const nlohmann::ordered_json& request,
                                                                         const OcrEngineCalls& calls);

}  // namespace qm::ocr
