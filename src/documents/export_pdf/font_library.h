// The fonts every typeset PDF starts from: a fixed list of system font files
// read once, their families sorted into a serif and a sans list. Without a
// Chinese family a PDF export is refused rather than printed with missing
// glyphs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::export_pdf {

inline constexpr std::string_view kNoChineseFontText =
    "本机没有可用的中文字体（宋体 / 黑体 / 微软雅黑），无法导出 PDF";

struct FontFace {
    std::filesystem::path file;
    unsigned index = 0;
    std::string family;
};

struct FontLibrary {
    std::vector<FontFace> faces;          // in load order
    std::vector<std::filesystem::path> files;  // the files that gave a face, each once
    std::vector<std::string> serif_families;
    std::vector<std::string> sans_families;
    std::vector<std::string> symbol_families;  // the printed symbols' face, when present
};

using FontLibraryResult = std::expected<FontLibrary, std::string>;

// The candidate files in load order: the macOS and Windows faces the
// documents are designed for (absent here, skipped), then Debian's Noto CJK,
// then DejaVu Sans for the symbols the program prints (☐ ☑ ✓).
std::vector<std::filesystem::path> plain_font_candidates();

// The faces of one font file with their family names (fontconfig); none for a
// missing, unreadable or unparsable file.
std::vector<FontFace> read_font_faces(const std::filesystem::path& file);

// Builds the library from `candidates` (one pass, no caching).
FontLibraryResult load_plain_font_library(const std::vector<std::filesystem::path>& candidates);

// The serif list followed by the sans names not already in it, then the
// symbols' face.
std::vector<std::string> plain_font_families(const FontLibrary& library);

// For each preferred name, the first available name equal to it ignoring ASCII
// case, as the available name is written, each once.
std::vector<std::string> select_preferred_families(const std::vector<std::string>& available,
                                                   const std::vector<std::string>& preferred);
bool has_cjk_family_name(const std::vector<std::string>& names);

}  // namespace qm::export_pdf
