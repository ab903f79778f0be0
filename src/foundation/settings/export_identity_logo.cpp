/*
 * Checks that bytes form a complete PNG within the logo's limits, and turns a settings value plus
 * a path into those bytes or nothing. The validator compares the total size first, then walks the
 * chunks, and only then reads the dimensions at fixed offsets, which the walk has shown to exist.
 * It answers with a sentence for the user, while the readers reduce a failure to an empty result,
 * so their callers can't tell a missing logo from a refused one.
 */
#include "foundation/settings/export_identity_logo.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"

namespace qm::settings {

namespace {

// The literal holds no zero byte, so the view built from it spans all eight signature bytes.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // Bits are taken lowest first, as PNG's CRC-32 needs. For n = 128 seven plain shifts bring
        // c to 1, and the eighth step makes it 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

std::uint32_t crc32(std::string_view bytes) {
    static constexpr auto table = make_crc_table();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes) c = table[(c ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// There is no bounds check: the caller must have shown that at + 4 bytes exist. The unsigned cast
// stops a byte such as 0x89 from spreading sign bits over the higher ones. Bytes 00 00 04 B0 give
// 1200.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

}  // namespace

bool is_well_formed_png(std::string_view bytes) {
    if (!bytes.starts_with(kPngSignature)) return false;
    std::size_t pos = kPngSignature.size();
    bool first = true;
    while (true) {
        // Length, type and CRC take four bytes apiece, so 12 is the smallest chunk. pos never
        // passes the end, so the subtraction can't wrap, and data that stops without an IEND fails
        // here.
        if (bytes.size() - pos < 12) return false;
        const std::uint32_t length = be32(bytes, pos);
        const std::string_view type = bytes.substr(pos + 4, 4);
        // Comparing with what remains, instead of adding to length, keeps a huge declared length
        // from overflowing.
        if (length > bytes.size() - pos - 12) return false;
        // The CRC covers the type and the data but not the length field.
        const std::string_view typed_data = bytes.substr(pos + 4, 4 + std::size_t(length));
        if (crc32(typed_data) != be32(bytes, pos + 8 + length)) return false;
        if (first && (type != "IHDR" || length != 13)) return false;
        first = false;
        pos += 12 + std::size_t(length);
        if (type == "IEND") return length == 0 && pos == bytes.size();
    }
}

std::expected<LogoSize, std::string> validate_logo_png(std::string_view bytes) {
    if (bytes.size() > kMaxLogoBytes) {
        // The size is rounded up, so one byte over the limit reads as 513KB and not as the
        // permitted 512KB.
        return std::unexpected(
            fmt::format("标志图太大（{}KB），请压到 {}KB 以内", (bytes.size() + 1023) / 1024, kMaxLogoBytes / 1024));
    }
    if (!is_well_formed_png(bytes)) return std::unexpected(std::string("这张标志图已损坏或不是 PNG，请换一张再试"));
    if (bytes.size() < 24 || !bytes.starts_with(kPngSignature) || bytes.substr(12, 4) != "IHDR") {
        return std::unexpected(std::string("只支持 PNG 图片"));
    }
    // Eight signature bytes, four of length and four of type put the width at 16 and the height at
    // 20.
    const LogoSize size{be32(bytes, 16), be32(bytes, 20)};
    // Zero or more than 20000 is treated as no usable image; sides from 1201 to 20000 get the
    // later sentence that quotes them.
    if (size.width < 1 || size.width > 20000 || size.height < 1 || size.height > 20000) {
        return std::unexpected(std::string("只支持 PNG 图片"));
    }
    if (size.width > kMaxLogoSide || size.height > kMaxLogoSide) {
        return std::unexpected(
            fmt::format("标志图边长不能超过 {} 像素（当前 {}×{}）", kMaxLogoSide, size.width, size.height));
    }
    return size;
}

std::filesystem::path export_identity_dir(const base::V5Paths& paths) { return paths.v5_dir / "export-identity"; }

std::filesystem::path export_identity_logo_path(const base::V5Paths& paths) {
    return export_identity_dir(paths) / kExportLogoFileName;
}

std::expected<std::filesystem::path, std::string> export_identity_logo_path() {
    auto paths = base::resolve_v5_paths();
    if (!paths) return std::unexpected(paths.error().text());
    return export_identity_logo_path(*paths);
}

namespace {

bool names_logo(const std::optional<std::string>& logo_file) {
    return logo_file && core::trim_unicode_whitespace(*logo_file) == kExportLogoFileName;
}

}  // namespace

std::optional<std::string> normalize_logo_file(const std::optional<std::string>& logo_file,
                                               const std::optional<std::filesystem::path>& logo_path) {
    if (!names_logo(logo_file) || !logo_path) return std::nullopt;
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling symbolic link still counts as an
    // entry.
    const auto status = std::filesystem::symlink_status(*logo_path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    return std::string(kExportLogoFileName);
}

std::optional<std::string> read_logo_png(const std::optional<std::string>& logo_file,
                                         const std::optional<std::filesystem::path>& logo_path) {
    if (!names_logo(logo_file) || !logo_path) return std::nullopt;
    // One byte past the limit is enough to refuse an oversized file.
    auto bytes = core::read_file_prefix(*logo_path, kMaxLogoBytes + 1);
    if (!bytes || !validate_logo_png(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::string> read_logo_png(const std::optional<std::string>& logo_file) {
    auto path = export_identity_logo_path();
    // A failure to resolve the data folder becomes an absent path, which reads as no logo.
    return read_logo_png(logo_file, path ? std::optional(*path) : std::nullopt);
}

}  // namespace qm::settings
