// The firm logo that exported documents carry: one PNG file, `logo.png` in
// the v5 folder `export-identity`, with its size and shape rules. The
// settings' `export_identity.logo_file` names it or is absent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"

namespace qm::settings {

inline constexpr std::string_view kExportLogoFileName = "logo.png";
inline constexpr std::size_t kMaxLogoBytes = 524'288;
inline constexpr std::uint32_t kMaxLogoSide = 1200;

// Signature, IHDR first with length 13, every chunk's CRC-32 right, and an
// IEND of length 0 that ends the data exactly.
bool is_well_formed_png(std::string_view bytes);

struct LogoSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// The size, or the user's sentence for what is wrong.
std::expected<LogoSize, std::string> validate_logo_png(std::string_view bytes);

// <v5>/export-identity and the logo file in it.
std::filesystem::path export_identity_dir(const base::V5Paths& paths);
std::filesystem::path export_identity_logo_path(const base::V5Paths& paths);
// The same for the build's variant and data root; the error is their text.
std::expected<std::filesystem::path, std::string> export_identity_logo_path();

// "logo.png" when the value trimmed is exactly that and a file system entry
// is at `logo_path`; otherwise none (a stale name reads as no logo).
std::optional<std::string> normalize_logo_file(const std::optional<std::string>& logo_file,
                                               const std::optional<std::filesystem::path>& logo_path);
// The logo's bytes when the value names it and the file passes the rules.
std::optional<std::string> read_logo_png(const std::optional<std::string>& logo_file,
                                         const std::optional<std::filesystem::path>& logo_path);
std::optional<std::string> read_logo_png(const std::optional<std::string>& logo_file);

}  // namespace qm::settings
