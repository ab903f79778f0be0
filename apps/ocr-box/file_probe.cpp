/*
 * Tells a file's kind by its leading signature and finds a picture's size by reading only small
 * spans of its header. probe_picture_size opens the file and hands the stream to the reader for
 * the kind its caller names; it does not sniff the kind again, so the caller has to pass the right
 * one. PNG and WebP sizes sit at fixed places, while JPEG and TIFF are walked to the entry that
 * holds them. The readers share read_at and answer a short or unexpected header with the same
 * text.
 */
#include "file_probe.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace qm::ocr_box {
namespace {

const std::string kBadHeader = "图片文件头无法读取";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Each byte is widened before the shift; left as int, a first byte of 0x80 or more shifted by 24
// would not fit.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t le32(const unsigned char* p) {
    return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}
std::uint32_t le24(const unsigned char* p) { return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0]; }

// Reads `n` bytes at `offset`; false when the file is shorter.
bool read_at(std::ifstream& in, std::uint64_t offset, unsigned char* out, std::size_t n) {
    // A short read leaves the fail bit set, and seekg does nothing on a failed stream.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
    return in.gcount() == static_cast<std::streamsize>(n);
}

std::expected<PictureSize, std::string> png_size(std::ifstream& in) {
    unsigned char b[24];
    // The signature takes 8 bytes and the chunk length 4, so the chunk's name stands at 12, the
    // width at 16 and the height at 20.
    if (!read_at(in, 0, b, sizeof b) || std::memcmp(b + 12, "IHDR", 4) != 0) return std::unexpected(kBadHeader);
    return PictureSize{be32(b + 16), be32(b + 20)};
}

std::expected<PictureSize, std::string> jpeg_size(std::ifstream& in) {
    std::uint64_t pos = 2;
    unsigned char b[9];
    // Walk the markers up to the frame header; a bounded number of steps.
    for (int steps = 0; steps < 4096; ++steps) {
        if (!read_at(in, pos, b, 4)) return std::unexpected(kBadHeader);
        if (b[0] != 0xFF) return std::unexpected(kBadHeader);
        const unsigned marker = b[1];
        // A fill byte: step by one, so that this second 0xFF can be the start of the real marker.
        if (marker == 0xFF) {
            pos += 1;
            continue;
        }
        // These markers carry no length, so only their own two bytes are skipped.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            pos += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker. A segment at 2 with length 16
        // puts the next marker at 2 + 2 + 16 = 20.
        const std::uint16_t len = be16(b + 2);
        if (len < 2) return std::unexpected(kBadHeader);
        // C4, C8 and CC lie in the same range but are not frame headers.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // After the length come one byte of precision, then the height and only then the
            // width.
            if (!read_at(in, pos + 4, b, 5)) return std::unexpected(kBadHeader);
            return PictureSize{be16(b + 3), be16(b + 1)};
        }
        // The picture's data or its end came before a frame header, so there is no size to give.
        if (marker == 0xD9 || marker == 0xDA) return std::unexpected(kBadHeader);
        pos += 2 + len;
    }
    return std::unexpected(kBadHeader);
}

std::expected<PictureSize, std::string> tiff_size(std::ifstream& in) {
    unsigned char h[8];
    if (!read_at(in, 0, h, 8)) return std::unexpected(kBadHeader);
    const bool le = h[0] == 'I';
    auto u16 = [&](const unsigned char* p) { return le ? std::uint16_t(p[0] | (p[1] << 8)) : be16(p); };
    auto u32 = [&](const unsigned char* p) { return le ? le32(p) : be32(p); };
    const std::uint32_t ifd = u32(h + 4);
    unsigned char c[2];
    if (!read_at(in, ifd, c, 2)) return std::unexpected(kBadHeader);
    const std::uint16_t entries = u16(c);
    std::uint64_t w = 0, hgt = 0;
    for (std::uint16_t i = 0; i < entries; ++i) {
        unsigned char e[12];
        // The sum is made in 64 bits, so a directory offset near 4 GiB does not wrap round to the
        // file's start.
        if (!read_at(in, std::uint64_t(ifd) + 2 + 12u * i, e, 12)) return std::unexpected(kBadHeader);
        const std::uint16_t tag = u16(e), type = u16(e + 2);
        // A 16-bit value fills the first two bytes of the four-byte field. Read as 32 bits in a
        // big-endian file, a width of 321 would come out as 321 * 65536.
        const std::uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
        if (tag == 256) w = value;
        if (tag == 257) hgt = value;
    }
    // Zero also stands for a tag that was not found.
    if (w == 0 || hgt == 0) return std::unexpected(kBadHeader);
    return PictureSize{w, hgt};
}

std::expected<PictureSize, std::string> webp_size(std::ifstream& in) {
    unsigned char b[30];
    if (!read_at(in, 0, b, sizeof b)) return std::unexpected(kBadHeader);
    const unsigned char* chunk = b + 12;
    if (std::memcmp(chunk, "VP8 ", 4) == 0) {
        // Key frame: 3 bytes frame tag, start code, then 14-bit sizes.
        if (b[23] != 0x9d || b[24] != 0x01 || b[25] != 0x2a) return std::unexpected(kBadHeader);
        return PictureSize{std::uint64_t((b[26] | (b[27] << 8)) & 0x3fff), std::uint64_t((b[28] | (b[29] << 8)) & 0x3fff)};
    }
    if (std::memcmp(chunk, "VP8L", 4) == 0) {
        if (b[20] != 0x2f) return std::unexpected(kBadHeader);
        // Both sizes are stored less one in 14 bits each: a width of 321 is 320 in the lowest
        // bits, and the height follows above it.
        const std::uint32_t bits = le32(b + 21);
        return PictureSize{(bits & 0x3fff) + 1u, ((bits >> 14) & 0x3fff) + 1u};
    }
    if (std::memcmp(chunk, "VP8X", 4) == 0) return PictureSize{le24(b + 24) + 1u, le24(b + 27) + 1u};
    return std::unexpected(kBadHeader);
}

}  // namespace

std::string_view file_kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::Pdf: return "pdf";
        case FileKind::Png: return "png";
        case FileKind::Jpeg: return "jpeg";
        case FileKind::Tiff: return "tiff";
        case FileKind::Webp: return "webp";
    }
    return "?";
}

std::optional<FileKind> sniff_file_kind(std::string_view head) {
    if (starts_with(head, "%PDF-")) return FileKind::Pdf;
    if (starts_with(head, "\x89PNG\r\n\x1a\n")) return FileKind::Png;
    if (starts_with(head, "\xFF\xD8\xFF")) return FileKind::Jpeg;
    // The lengths are given because the signatures hold a zero byte, where a plain literal would
    // be cut off.
    if (starts_with(head, std::string_view("II*\0", 4)) || starts_with(head, std::string_view("MM\0*", 4)))
        return FileKind::Tiff;
    // RIFF also opens other formats, such as WAVE, so the name after the four size bytes decides.
    if (head.size() >= 12 && starts_with(head, "RIFF") && head.substr(8, 4) == "WEBP") return FileKind::Webp;
    return std::nullopt;
}

std::expected<PictureSize, std::string> probe_picture_size(const std::filesystem::path& path, FileKind kind) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("无法读取上传的文件"));
    switch (kind) {
        case FileKind::Png: return png_size(in);
        case FileKind::Jpeg: return jpeg_size(in);
        case FileKind::Tiff: return tiff_size(in);
        case FileKind::Webp: return webp_size(in);
        case FileKind::Pdf: break;
    }
    return std::unexpected(kBadHeader);
}

}  // namespace qm::ocr_box
