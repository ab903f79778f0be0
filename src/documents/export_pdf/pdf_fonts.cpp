/*
 * Decides by name whether a font family counts as Chinese, picks the families for an export on
 * that basis, and lists the machine's families and files through fontconfig. The choice works
 * purely on the lists it is given, so it can be tested without installed fonts. The two listing
 * functions load a fontconfig configuration of their own on each call and give an empty list when
 * that fails.
 */
#include "documents/export_pdf/pdf_fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>

#include "foundation/core/utf8.h"

namespace qm::export_pdf {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) { return core::ascii_lower(a) == core::ascii_lower(b); }

}  // namespace

// Judges the name alone, not the glyphs in the font. The Latin names must match whole, while the
// Chinese marks may stand anywhere: "Noto Sans CJK SC" is lowered and found by "cjk". A blank name
// is not Chinese.
bool is_chinese_font_family(std::string_view family) {
    const std::string_view name = core::trim_unicode_whitespace(family);
    if (name.empty()) return false;
    for (std::string_view latin : {"Times New Roman", "Times", "Georgia", "Calibri", "Arial"})
        if (same_ignoring_case(name, latin)) return false;
    for (std::string_view mark : {"宋", "黑", "楷", "仿", "等线", "方正", "华文", "微软雅黑"})
        if (name.find(mark) != std::string_view::npos) return true;
    const std::string lower = core::ascii_lower(name);
    for (std::string_view mark : {"simsun", "nsimsun", "simhei", "fangsong", "kaiti", "dengxian", "songti", "stheiti",
                                  "stsong", "stkaiti", "stfang", "pingfang", "hiragino", "yahei", "cjk", "source han",
                                  "sourcehan"})
        if (lower.find(mark) != std::string::npos) return true;
    return false;
}

// The result follows the order of the preferred list but uses the spelling found in available. One
// Chinese family among the matches is enough, and the fallback is then not consulted.
std::expected<std::vector<std::string>, std::string> choose_chinese_pdf_fonts(
    const std::vector<std::string>& preferred, const std::vector<std::string>& available,
    const std::vector<std::string>& fallback) {
    std::vector<std::string> chosen;
    auto has = [&](const std::string& f) { return std::find(chosen.begin(), chosen.end(), f) != chosen.end(); };
    auto any_chinese = [&] { return std::any_of(chosen.begin(), chosen.end(), [](const std::string& f) { return is_chinese_font_family(f); }); };
    for (const auto& want : preferred)
        for (const auto& family : available)
            if (same_ignoring_case(family, want) && !has(family)) chosen.push_back(family);
    if (any_chinese()) return chosen;
    // Fallback families go behind the matches already chosen, so a preferred Latin family keeps
    // its place at the front.
    for (const auto& family : fallback)
        if (is_chinese_font_family(family) && !has(family)) chosen.push_back(family);
    if (any_chinese()) return chosen;
    return std::unexpected(std::string(kNoChineseFontText));
}

// An empty pattern matches every font, and the object set limits what is returned to the family
// names.
std::vector<std::string> machine_font_families() {
    std::vector<std::string> out;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return out;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = pattern && objects ? FcFontList(config, pattern, objects) : nullptr;
    if (fonts) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcChar8* family = nullptr;
            // A font may name several families (localised names): each counts.
            for (int k = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &family) == FcResultMatch; ++k) {
                // The string belongs to the font set, so it is copied before the set is destroyed
                // below.
                std::string name(reinterpret_cast<const char*>(family));
                if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
            }
        }
        FcFontSetDestroy(fonts);
    }
    // Either object may be null if its creation failed, in which case no list was asked for; the
    // configuration goes last, after what was obtained with it.
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return out;
}

// Works like the family listing, but reads only the first file value of a font and skips fonts
// that have none.
std::vector<std::string> machine_font_files() {
    std::vector<std::string> out;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return out;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* fonts = pattern && objects ? FcFontList(config, pattern, objects) : nullptr;
    if (fonts) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcChar8* file = nullptr;
            if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch || !file) continue;
            std::string path(reinterpret_cast<const char*>(file));
            if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
        }
        FcFontSetDestroy(fonts);
    }
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return out;
}

}  // namespace qm::export_pdf
