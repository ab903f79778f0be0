// Files sent to an engine: opened once, streamed with their length known,
// alone or as the file part of a multipart form.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/http.h"

namespace qm::ocr_engines {

// An opened file ready to be streamed, and its length in bytes.
struct UploadFile {
    std::shared_ptr<const int> fd;  // closed when the last holder lets go
    std::uint64_t length = 0;
};

// "打开待上传文件失败: {e}" or "读取待上传文件信息失败: {e}", e the system's text.
std::expected<UploadFile, std::string> open_upload_file(const std::filesystem::path& path);

// The whole file as the body (a PUT of raw bytes).
std::shared_ptr<core::HttpBodySource> upload_body_stream(const UploadFile& file);

// One part of a multipart form: a text field, or the file with its name.
struct FormPart {
    std::string name;
    std::string value;                    // text fields
    std::optional<std::string> filename;  // set for the file part
};

struct MultipartBody {
    std::string content_type;  // "multipart/form-data; boundary=…"
    std::shared_ptr<core::HttpBodySource> source;
};

// The parts in the order given; the file part streams `file` (no content
// type of its own). The total length is known before the first byte.
MultipartBody multipart_form_body(const std::vector<FormPart>& parts, const UploadFile& file);

// The last component of a path as UTF-8 text, or none.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

}  // namespace qm::ocr_engines
