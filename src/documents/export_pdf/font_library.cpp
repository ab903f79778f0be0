/*
 * Finds the fonts the plain PDF export can use and sorts their families into serif, sans and
 * symbol lists. plain_font_candidates names possible files, load_plain_font_library reads the
 * faces of those that exist, and plain_font_families joins the three lists into one order of
 * fallback. Loading fails when no face is readable or when neither the serif nor the sans list has
 * a name that looks Chinese. No state is kept between calls.
 */
#include "documents/export_pdf/font_library.h"

#include <fontconfig/fontconfig.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "foundation/core/utf8.h"

namespace qm::export_pdf {

namespace fs = std::filesystem;

namespace {

// Order is preference: select_preferred_families returns matches in this order, so an installed
// Songti SC comes before Noto Serif CJK SC.
const std::vector<std::string> kSerif = {"Songti SC", "Songti",  "STSong",  "SimSun",           "NSimSun",
                                         "FangSong",  "STFangsong", "KaiTi", "STKaiti", "Noto Serif CJK SC",
                                         "Source Han Serif SC"};
const std::vector<std::string> kSans = {"Heiti SC",          "STHeiti",         "SimHei",
                                        "Microsoft YaHei",   "Microsoft YaHei UI", "Hiragino Sans GB",
                                        "PingFang SC",       "Noto Sans CJK SC", "Source Han Sans SC"};

// The face for the symbols the program prints itself (☐ ☑ ✓ and the like),
// which the Chinese faces lack: last in every family list, so it only ever
// draws what the others cannot.
const std::vector<std::string> kSymbols = {"DejaVu Sans"};

// Compares exactly, case included, so two spellings of a family count as different names.
bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Lists paths for macOS, Windows and Linux together without checking that they exist;
// read_font_faces returns nothing for those that are absent.
std::vector<fs::path> plain_font_candidates() {
    std::vector<fs::path> out = {
        "/System/Library/Fonts/Supplemental/Songti.ttc",     "/System/Library/Fonts/STHeiti Medium.ttc",
        "/System/Library/Fonts/STHeiti Light.ttc",           "/System/Library/Fonts/Hiragino Sans GB.ttc",
        "/System/Library/Fonts/Supplemental/Songti SC.ttc", "/Library/Fonts/Songti.ttc",
        "/System/Library/Fonts/Menlo.ttc",                   "/System/Library/Fonts/Supplemental/Courier New.ttf",
    };
    // An empty WINDIR is treated like an unset one, otherwise the path would become a relative
    // "Fonts".
    const char* windir = std::getenv("WINDIR");
    const fs::path fonts = fs::path(windir && *windir ? windir : "C:\\Windows") / "Fonts";
    for (const char* name : {"simsun.ttc", "simsun.ttf", "nsimsun.ttf", "simhei.ttf", "msyh.ttc", "msyh.ttf",
                             "msyhbd.ttc", "simfang.ttf", "simkai.ttf", "msyhsl.ttc", "consola.ttf", "cour.ttf"})
        out.push_back(fonts / name);
    for (const char* file : {"/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
                             "/usr/share/fonts/opentype/noto/NotoSerifCJK-Bold.ttc",
                             "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                             "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
                             "/usr/share/fonts/noto-cjk/NotoSerifCJK-Regular.ttc",
                             "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"})
        out.emplace_back(file);
    return out;
}

std::vector<FontFace> read_font_faces(const fs::path& file) {
    struct stat st {};
    // stat follows symbolic links, so a linked font is accepted, while directories and devices are
    // turned away before being opened.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::ifstream in(file, std::ios::binary);
    char head[12] = {};
    // A read of fewer than 12 bytes sets the failure state but still reports its count. Files of 4
    // to 11 bytes go on as a single face and are left to FcFreeTypeQuery to judge.
    if (!in.read(head, sizeof head) && in.gcount() < 4) return {};
    unsigned count = 1;
    if (in.gcount() >= 12 && std::string_view(head, 4) == "ttcf") {
        // A font collection starts with "ttcf" and holds its number of faces as a big-endian
        // integer in bytes 8 to 11: 00 00 00 0A means ten. The bytes are read as unsigned because
        // a signed char above 7F would spread its sign into the higher bits.
        const auto* b = reinterpret_cast<const unsigned char*>(head);
        count = (unsigned(b[8]) << 24) | (unsigned(b[9]) << 16) | (unsigned(b[10]) << 8) | unsigned(b[11]);
        // The count comes from the file, so a damaged header could otherwise ask for billions of
        // queries.
        count = std::min(count, 256u);
    }
    std::vector<FontFace> faces;
    for (unsigned index = 0; index < count; ++index) {
        int seen = 0;
        FcPattern* pattern =
            FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), int(index), nullptr, &seen);
        // An unreadable face is skipped without renumbering, so index stays the face's position in
        // the file.
        if (!pattern) continue;
        FcChar8* family = nullptr;
        // The family string belongs to the pattern, so the face has to be recorded before
        // FcPatternDestroy. Only the first family name is asked for.
        if (FcPatternGetString(pattern, FC_FAMILY, 0, &family) == FcResultMatch && family)
            faces.push_back({file, index, reinterpret_cast<const char*>(family)});
        FcPatternDestroy(pattern);
    }
    return faces;
}

std::vector<std::string> select_preferred_families(const std::vector<std::string>& available,
                                                   const std::vector<std::string>& preferred) {
    std::vector<std::string> out;
    for (const auto& want : preferred) {
        const std::string low = core::ascii_lower(want);
        for (const auto& name : available)
            if (core::ascii_lower(name) == low) {
                // Guards against preferred names that differ only in case, which would pick the
                // same available name twice.
                if (!contains(out, name)) out.push_back(name);
                break;
            }
    }
    return out;
}

// One matching name is enough. Latin marks are sought in the lowercased name, Chinese ones in the
// name as it stands: "Noto Serif CJK SC" matches by "cjk", "方正小标宋简体" by "宋".
bool has_cjk_family_name(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const std::string low = core::ascii_lower(name);
        for (std::string_view mark : {"song", "hei", "yahei", "kai", "fang", "hiragino", "pingfang", "cjk", "source han"})
            if (low.find(mark) != std::string::npos) return true;
        for (std::string_view mark : {"宋", "黑", "楷", "仿"})
            if (name.find(mark) != std::string::npos) return true;
    }
    return false;
}

FontLibraryResult load_plain_font_library(const std::vector<fs::path>& candidates) {
    FontLibrary lib;
    std::vector<std::string> found;
    for (const auto& file : candidates) {
        auto faces = read_font_faces(file);
        if (faces.empty()) continue;
        lib.files.push_back(file);
        for (auto& face : faces) {
            // The name is taken before the face is moved from on the next line.
            found.push_back(face.family);
            lib.faces.push_back(std::move(face));
        }
    }
    if (lib.faces.empty()) return std::unexpected(std::string(kNoChineseFontText));
    lib.serif_families = select_preferred_families(found, kSerif);
    // With no preferred serif, all families found serve in the order of discovery, without
    // repeats. Sans then falls back to this list, so neither is empty from here on.
    if (lib.serif_families.empty())
        for (const auto& name : found)
            if (!contains(lib.serif_families, name)) lib.serif_families.push_back(name);
    lib.sans_families = select_preferred_families(found, kSans);
    if (lib.sans_families.empty()) lib.sans_families = lib.serif_families;
    lib.symbol_families = select_preferred_families(found, kSymbols);
    // Reached with faces but no Chinese: if DejaVu Sans alone is found, both lists hold just that
    // name and loading is refused.
    if (!has_cjk_family_name(lib.serif_families) && !has_cjk_family_name(lib.sans_families))
        return std::unexpected(std::string(kNoChineseFontText));
    return lib;
}

// Serif comes first and symbols last. Repeats are dropped because the sans list may be a copy of
// the serif one, and the serif fallback may already include the symbol face.
std::vector<std::string> plain_font_families(const FontLibrary& library) {
    std::vector<std::string> out = library.serif_families;
    for (const auto& name : library.sans_families)
        if (!contains(out, name)) out.push_back(name);
    for (const auto& name : library.symbol_families)
        if (!contains(out, name)) out.push_back(name);
    return out;
}

}  // namespace qm::export_pdf
