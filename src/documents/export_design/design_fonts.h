// The font files a design's families name, found on this machine. The
// catalogue is made once from the file NAMES of the installed fonts
// (fontconfig's list): a family is recognised by fixed name rules, so no
// file is opened until a design asks for it. A design naming no Chinese
// family that is present gets the Chinese families of the plain library.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export_design/design_family.h"
#include "documents/export_pdf/font_library.h"
#include "documents/export_pdf/typst_compile.h"

namespace qm::export_design {

struct CatalogueFont {
    std::string family;  // canonical family from the file name
    std::string path;
    bool operator==(const CatalogueFont&) const = default;
};

struct FontRoleFonts {
    std::string role;
    std::vector<std::string> families;
    std::vector<std::string> paths;
};

// 0 for a plain upright regular face; more for narrow, black, light, bold
// and italic ones. Orders the catalogue so a family's regular face is first.
int font_file_style_penalty(std::string_view path);
// The files of interest among `files` (font extensions, a Chinese or
// document family in the name), by style penalty, then path.
std::vector<std::string> scan_font_files(const std::vector<std::string>& files);
std::optional<std::string> family_from_font_file_name(std::string_view path);
std::vector<CatalogueFont> build_font_catalogue(const std::vector<std::string>& files);
// The process-wide catalogue of the installed fonts, made on first use.
const std::vector<CatalogueFont>& font_catalogue();

bool font_family_matches(std::string_view a, std::string_view b);
bool is_cjk_family(std::string_view name);
// A Chinese sans family (黑体, 雅黑, 等线 and their kin); the others are
// taken for serif faces.
bool is_sans_cjk_family(std::string_view name);
std::vector<CatalogueFont> find_catalogue_fonts(const std::vector<std::string>& families,
                                                const std::vector<CatalogueFont>& catalogue);
FontRoleFonts resolve_font_role(std::string_view role, const FontSpec& spec,
                                const std::vector<CatalogueFont>& catalogue);
// The families the catalogue finds for `requested`; when none is Chinese,
// those with the Chinese names of `extra` added; an error when still none.
std::expected<std::vector<std::string>, std::string> select_cjk_fallback_families(
    const std::vector<std::string>& requested, const std::vector<CatalogueFont>& catalogue,
    const std::vector<std::string>& extra);

// The faces of each file with their families, read once per process; a file
// that gives no face is left out.
std::vector<export_pdf::ExtraFont> load_font_files(const std::vector<std::string>& paths);
// The font files to offer the compiler for a design's fonts. Never fails: what
// cannot be found only makes the list shorter.
std::vector<export_pdf::ExtraFont> resolve_design_fonts(const std::map<std::string, FontSpec>& fonts,
                                                        const std::vector<CatalogueFont>& catalogue,
                                                        const export_pdf::FontLibraryResult& library);
std::vector<export_pdf::ExtraFont> resolve_design_fonts(export_pdf::TypstEngine& engine,
                                                        const std::map<std::string, FontSpec>& fonts);

}  // namespace qm::export_design
