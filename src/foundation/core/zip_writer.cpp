/*
 * Builds a zip archive in memory with libzip and returns it as a string. open() comes first, then
 * the parts are added, then finish() writes the archive and reads it back from the buffer source
 * beneath it. Failures are returned as libzip's own error text.
 */
#include "foundation/core/zip_writer.h"

#include <zip.h>

namespace qm::core {

namespace {

std::string error_text(zip_error_t* error) {
    // Copied before zip_error_fini(), which may free the text.
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

}  // namespace

std::expected<void, std::string> MemoryZipWriter::open() {
    zip_error_t error;
    zip_error_init(&error);
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer_ == nullptr) return std::unexpected(error_text(&error));
    // The archive takes over one reference and drops it when closed; this extra one is the
    // writer's own, released in the destructor.
    zip_source_keep(buffer_);  // read after the archive's close
    archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
    if (archive_ == nullptr) return std::unexpected(error_text(&error));
    return {};
}

std::expected<long long, std::string> MemoryZipWriter::add_part(const std::string& name, std::string bytes) {
    const std::string& kept = parts_.emplace_back(std::move(bytes));
    // The final 0 tells libzip not to free the bytes. It borrows them and reads them at close, so
    // the string has to stay in parts_ until then.
    zip_source_t* part = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (part == nullptr) return std::unexpected(std::string(zip_strerror(archive_)));
    const zip_flags_t flags = ZIP_FL_ENC_UTF_8 | (same_name_ == SameName::Replace ? ZIP_FL_OVERWRITE : 0);
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), part, flags);
    if (index < 0) {
        // libzip takes over the source only when the add succeeds.
        zip_source_free(part);
        return std::unexpected(std::string(zip_strerror(archive_)));
    }
    return index;
}

std::expected<void, std::string> MemoryZipWriter::add(const std::string& name, std::string bytes) {
    auto added = add_part(name, std::move(bytes));
    if (!added) return std::unexpected(std::move(added.error()));
    return {};
}

std::expected<void, std::string> MemoryZipWriter::add_at_1980(const std::string& name, std::string bytes) {
    auto added = add_part(name, std::move(bytes));
    if (!added) return std::unexpected(std::move(added.error()));
    // MS-DOS date: years since 1980 in bits 9-15, month in 5-8, day in 0-4.
    constexpr zip_uint16_t kJanuaryFirst1980 = (1 << 5) | 1;
    // The date value is 32 + 1 = 33: year offset 0, month 1, day 1. The time passed below is 0,
    // midnight.
    const auto index = static_cast<zip_uint64_t>(*added);
    if (zip_set_file_compression(archive_, index, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive_, index, 0, kJanuaryFirst1980, 0) != 0)
        return std::unexpected(std::string(zip_strerror(archive_)));
    return {};
}

std::expected<std::string, std::string> MemoryZipWriter::finish() {
    if (zip_close(archive_) != 0) return std::unexpected(std::string(zip_strerror(archive_)));
    // A successful close has freed the archive, so the destructor must not discard it. After a
    // failed close the pointer stays set and the destructor does discard it.
    archive_ = nullptr;
    if (zip_source_open(buffer_) != 0) return std::unexpected(std::string(zip_error_strerror(zip_source_error(buffer_))));
    std::string out;
    char chunk[64 * 1024];
    // A read of 0 bytes is the end of the data; a negative count is an error.
    for (zip_int64_t n; (n = zip_source_read(buffer_, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            std::string text = zip_error_strerror(zip_source_error(buffer_));
            zip_source_close(buffer_);
            return std::unexpected(text);
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    zip_source_close(buffer_);
    return out;
}

MemoryZipWriter::~MemoryZipWriter() {
    if (archive_ != nullptr) zip_discard(archive_);
    if (buffer_ != nullptr) zip_source_free(buffer_);
}

}  // namespace qm::core
