// A small PNG writer for tests of the logo rules: well-formed files of any
// declared size, and the means to damage them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::settings::testing {

inline std::uint32_t png_crc(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        c ^= static_cast<std::uint8_t>(ch);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

inline void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
    std::string out;
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string typed(type);
    typed += data;
    out += typed;
    put_be32(out, png_crc(typed));
    return out;
}

// Signature, IHDR with the declared size, an IDAT padded so the file has
// at least `min_size` bytes, IEND. The pixels are not decodable; the rules
// never decode them.
inline std::string make_png(std::uint32_t width, std::uint32_t height, std::size_t min_size = 0) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    png += png_chunk("IHDR", ihdr);
    const std::size_t fixed = png.size() + 12 + 12;
    png += png_chunk("IDAT", std::string(min_size > fixed ? min_size - fixed : 1, '\0'));
    png += png_chunk("IEND", "");
    return png;
}

}  // namespace qm::settings::testing
