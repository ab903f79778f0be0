// What an uploaded file is, told from its first bytes, and the size of a
// picture read from its header, so that nothing is decoded before the
// limits are checked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::ocr_box {

enum class FileKind { Pdf, Png, Jpeg, Tiff, Webp };

std::string_view file_kind_name(FileKind kind);

// From at least the first 16 bytes; nothing for any other kind of file.
std::optional<FileKind> sniff_file_kind(std::string_view head);

struct PictureSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The first picture's size from the header of a PNG, JPEG, TIFF or WebP
// file. A header that cannot be read gives a text.
std::expected<PictureSize, std::string> probe_picture_size(const std::filesystem::path& path, FileKind kind);

}  // namespace qm::ocr_box
