// File names made from user or case text: forbidden characters replaced,
// reserved device names defused, at most 200 bytes with the extension kept,
// so that a copy opens on every system the lawyer may move it to.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::export_names {

inline constexpr std::size_t kMaxFileNameBytes = 200;

// Any text to a file name; never empty, never longer than 200 bytes.
std::string safe_export_file_name(std::string_view text);
// `first` and `second` joined by "-" and made safe, then "-" and the trimmed tail.
std::string compose_export_file_name(std::string_view first, std::string_view second, std::string_view tail);
// png, jpg, jpeg, tif, tiff, webp, bmp, gif, heic, heif (lower-case, no dot).
bool is_image_extension(std::string_view extension);

// Steps of the above: forbidden characters, trimming and trailing dots and
// spaces (may be empty); the longest leading part within `budget` bytes on a
// character boundary; the 200-byte cap keeping the extension.
std::string clean_file_name_text(std::string_view text);
std::string truncate_utf8_bytes(std::string_view text, std::size_t budget);
std::string limit_file_name_length(std::string name);
// A name without the dots and spaces at its end, which Windows drops from a
// file name; in place for a string of its own.
std::string_view without_trailing_dots_and_spaces(std::string_view name);
void drop_trailing_dots_and_spaces(std::string& name);

// The file a chart export writes for the path the lawyer chose: its last
// component cleaned (forbidden characters to "_", white space collapsed,
// the extension in lower or upper case cut, at most 80 characters, a device
// name or nothing giving `default_name`), with `extension` (".xlsx") added,
// in the chosen path's folder.
std::filesystem::path export_file_path(std::string_view save_path, std::string_view default_name,
                                       std::string_view extension);

}  // namespace qm::export_names
