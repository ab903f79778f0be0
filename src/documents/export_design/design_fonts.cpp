// The family names a design font asks for, in the order they are tried, and
// the machine's font files that carry them.
#include "documents/export_design/design_fonts.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include "foundation/core/utf8.h"
#include "documents/export_design/typst_writer.h"
#include "documents/export_pdf/pdf_fonts.h"

namespace qm::export_design {

namespace {

// CSS generic families name no font file; they are never looked up.
bool is_generic_family(std::string_view name) {
    // Entries must stay lower case, because the name is folded before the search. The array size
    // is spelled out and has to grow with the list.
    static constexpr std::array<std::string_view, 11> kGeneric = {
        "serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui",
        "ui-serif", "ui-sans-serif", "ui-monospace", "emoji", "math"};
    const std::string lower = core::ascii_lower(name);
    return std::find(kGeneric.begin(), kGeneric.end(), lower) != kGeneric.end();
}

// Strips outer spaces, then quotes, then the spaces the quotes held. Empty and generic names add
// nothing, so parse_font_family_list can pass whatever lies between two commas.
void add_name(std::vector<std::string>& out, std::string_view name) {
    name = core::trim_unicode_whitespace(name);
    while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
    name = core::trim_unicode_whitespace(name);
    if (name.empty() || is_generic_family(name)) return;
    // The duplicate test is exact, so SimSun and simsun can both stay; find_catalogue_fonts later
    // drops repeated files by path.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
}

}  // namespace

// Splits at commas outside quotes and keeps the order: `'Times New Roman', serif, 宋体` gives Times
// New Roman and 宋体. Walking bytes is enough for UTF-8, where a comma or quote byte is never part
// of a longer character.
std::vector<std::string> parse_font_family_list(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    // The quote character now open, or 0 outside quotes. Only the same character closes it, so a
    // comma inside belongs to the name, and an unclosed quote runs to the end of the text.
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote) quote = 0;
            else current += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ',') {
            add_name(out, current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last name has no comma after it; an empty text or a trailing comma adds nothing here.
    add_name(out, current);
    return out;
}

// The order is the order of preference, and find_catalogue_fonts keeps it: files for an earlier
// name come first.
std::vector<std::string> font_spec_families(const FontSpec& spec) {
    std::vector<std::string> out;
    // Taken whole as one name, as is the ascii name below: commas don't split it and generic
    // families aren't filtered out.
    if (auto east = core::trim_unicode_whitespace(spec.east_asia); !east.empty()) out.emplace_back(east);
    for (std::string& name : parse_font_family_list(spec.stack))
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    if (auto ascii = core::trim_unicode_whitespace(spec.ascii);
        !ascii.empty() && std::find(out.begin(), out.end(), ascii) == out.end())
        out.emplace_back(ascii);
    return out;
}

namespace {

namespace fs = std::filesystem;

bool has(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> pieces) {
    return std::any_of(pieces.begin(), pieces.end(), [&](std::string_view p) { return has(text, p); });
}

// Only the last path component counts, so a folder called simsun or bold has no effect. Invalid
// UTF-8 may be altered here, so the result serves for matching, while the catalogue stores the
// path as given.
std::string file_name_of(std::string_view path) {
    return core::to_valid_utf8_lossy(fs::path(std::string(path)).filename().string());
}

// Names that stand for the same face; a name belongs to the first group that
// holds it.
const std::vector<std::vector<std::string_view>>& alias_groups() {
    // Latin names compare without regard to ASCII case, Chinese ones must match exactly. A group
    // of one, such as Georgia, adds nothing to the plain comparison in font_family_matches.
    static const std::vector<std::vector<std::string_view>> groups = {
        {"SimSun", "NSimSun", "Songti SC", "Songti", "STSong", "华文宋体", "宋体"},
        {"FangSong", "FangSong_GB2312", "STFangsong", "华文仿宋", "仿宋"},
        {"KaiTi", "Kaiti SC", "STKaiti", "华文楷体", "楷体"},
        {"SimHei", "Heiti SC", "STHeiti", "华文黑体", "黑体"},
        {"DengXian", "等线"},
        {"PingFang SC", "PingFang"},
        {"方正小标宋简体", "方正小标宋", "FZXiaoBiaoSong-B05S", "FZXiaoBiaoSong", "FZXBSJW", "FZXBSK"},
        {"华文中宋", "STZhongsong"},
        {"Times New Roman", "Times"},
        {"Georgia"},
        {"Calibri"},
        {"Arial"},
        {"Microsoft YaHei", "Microsoft YaHei UI"},
        {"Hiragino Sans GB"},
        {"Noto Serif CJK SC", "Source Han Serif SC"},
        {"Noto Sans CJK SC", "Source Han Sans SC"},
    };
    return groups;
}

bool same_ignoring_case(std::string_view a, std::string_view b) { return core::ascii_lower(a) == core::ascii_lower(b); }

// Gives nullptr for a name in no group; in_group answers false for that, so the result can be
// passed on unchecked.
const std::vector<std::string_view>* alias_group_of(std::string_view name) {
    for (const auto& group : alias_groups())
        for (std::string_view member : group)
            if (same_ignoring_case(member, name)) return &group;
    return nullptr;
}

bool in_group(const std::vector<std::string_view>* group, std::string_view name) {
    return group && std::any_of(group->begin(), group->end(),
                                [&](std::string_view member) { return same_ignoring_case(member, name); });
}

bool contains_path(const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
}

// Serves family names as well as paths. A value already present keeps its earlier place, which
// matters where the list order is the order of preference.
void add_once(std::vector<std::string>& list, const std::string& value) {
    if (!contains_path(list, value)) list.push_back(value);
}

}  // namespace

// The marks add up: ArialNarrowBlack.ttf gets 40 + 12 = 52. Narrow alone weighs as much as the
// others together (12 + 8 + 10 + 10), so no face of normal width scores above a narrow one. A
// style shown by one letter, as in simsunb.ttf, adds nothing.
int font_file_style_penalty(std::string_view path) {
    const std::string name = core::ascii_lower(file_name_of(path));
    int penalty = 0;
    if (has(name, "narrow")) penalty += 40;
    if (has(name, "black")) penalty += 12;
    if (has(name, "light")) penalty += 8;
    // The spellings of bold count once together. The short form needs a dot or underscore after
    // it: timesbd.ttf matches, but bd inside a longer word doesn't.
    if (has(name, "bold") || has(name, "bd.") || has(name, "bd_")) penalty += 10;
    if (has(name, "italic") || has(name, "oblique")) penalty += 10;
    return penalty;
}

std::vector<std::string> scan_font_files(const std::vector<std::string>& files) {
    std::vector<std::string> kept;
    for (const std::string& file : files) {
        // With an error_code a missing path yields false instead of an exception, so one stale
        // entry doesn't end the scan.
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        const std::string name = file_name_of(file);
        const std::string lower = core::ascii_lower(name);
        const std::string ext = core::ascii_lower(fs::path(file).extension().string());
        if (ext != ".ttf" && ext != ".ttc" && ext != ".otf" && ext != ".otc") continue;
        // A coarse filter: georgian.ttf passes because it contains georgia, and
        // build_font_catalogue drops it later for want of a family. A file refused here never
        // enters the catalogue, so a new rule in family_from_font_file_name needs its pieces here
        // too.
        if (!has_any(name, {"宋", "黑", "楷", "仿", "等线", "方正"}) &&
            !has_any(lower, {"simsun",       "nsimsun",    "simhei",   "simfang",          "fangsong",
                             "simkai",       "kaiti",      "dengxian", "deng.",            "dengb",
                             "dengl",        "msyh",       "songti",   "stsong",           "stheiti",
                             "stkaiti",      "stfang",     "pingfang", "hiragino sans gb", "times new roman",
                             "times.ttf",    "timesbd",    "timesbi",  "timesi",           "georgia",
                             "calibri",      "arial",      "fzxbs",    "xiaobiao",         "fzxiao",
                             "sourcehan",    "noto serif cjk", "noto sans cjk", "notoserifcjk", "notosanscjk"}))
            continue;
        add_once(kept, file);
    }
    // Ties fall back to the path, so the result doesn't depend on the input order. The catalogue
    // keeps this order, and resolve_design_fonts relies on it when it takes the first entry of a
    // family.
    std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
        const int pa = font_file_style_penalty(a), pb = font_file_style_penalty(b);
        if (pa != pb) return pa < pb;
        return fs::path(a) < fs::path(b);
    });
    return kept;
}

// The first rule that fits wins, so the order of the rules is part of the result: specific names
// stand before single characters that they contain.
std::optional<std::string> family_from_font_file_name(std::string_view path) {
    const std::string name = file_name_of(path);
    const std::string low = core::ascii_lower(name);
    const auto any = [&](std::initializer_list<std::string_view> zh, std::initializer_list<std::string_view> latin) {
        return has_any(name, zh) || has_any(low, latin);
    };
    if (any({"方正小标"}, {"fzxbs", "xiaobiao", "fzxiao"})) return "方正小标宋简体";
    // 华文中宋 contains 宋 and would become Songti SC if it got as far as that rule.
    if (any({"华文中宋"}, {"stzhongsong"})) return "华文中宋";
    if (any({"仿"}, {"fangsong", "simfang", "stfang"})) return "FangSong";
    if (any({"楷"}, {"kaiti", "simkai", "stkaiti"})) return "KaiTi";
    if (any({"等线"}, {"dengxian", "deng.", "dengb", "dengl"})) return "DengXian";
    // An empty list matches nothing, so this tests the Latin pieces alone.
    if (any({}, {"pingfang"})) return "PingFang SC";
    if (any({}, {"msyh", "yahei"})) return "Microsoft YaHei";
    if (any({}, {"simhei"})) return "SimHei";
    if (any({}, {"stheiti", "heiti"})) return "Heiti SC";
    // Placed after the heiti rule, so a name holding both heiti and 黑 is Heiti SC.
    if (any({"黑"}, {})) return "SimHei";
    if (any({}, {"simsun"})) return "SimSun";
    if (any({}, {"stsong"})) return "STSong";
    // Takes what simsun and stsong left: 宋体.ttf becomes Songti SC, which a request for SimSun
    // still finds through their shared alias group.
    if (any({"宋"}, {"songti"})) return "Songti SC";
    if (has(low, "georgia") && !has(low, "georgian")) return "Georgia";
    if (any({}, {"calibri"})) return "Calibri";
    if (any({}, {"times"})) return "Times New Roman";
    if (any({}, {"arial"})) return "Arial";
    if (any({}, {"hiragino"})) return "Hiragino Sans GB";
    if (any({}, {"notoserifcjk", "noto serif cjk"}) || (has(low, "sourcehan") && has(low, "serif")))
        return "Noto Serif CJK SC";
    if (any({}, {"notosanscjk", "noto sans cjk"})) return "Noto Sans CJK SC";
    return std::nullopt;
}

// Keeps the order of scan_font_files and leaves out files that no family rule fits.
std::vector<CatalogueFont> build_font_catalogue(const std::vector<std::string>& files) {
    std::vector<CatalogueFont> catalogue;
    for (const std::string& file : scan_font_files(files)) {
        auto family = family_from_font_file_name(file);
        if (!family) continue;
        CatalogueFont entry{std::move(*family), file};
        if (std::find(catalogue.begin(), catalogue.end(), entry) == catalogue.end()) catalogue.push_back(std::move(entry));
    }
    return catalogue;
}

// The local static is initialised once even when threads arrive together, and it is const
// afterwards, so readers need no lock.
const std::vector<CatalogueFont>& font_catalogue() {
    // Fonts installed later are found after a restart.
    static const std::vector<CatalogueFont> catalogue = build_font_catalogue(export_pdf::machine_font_files());
    return catalogue;
}

// An empty name matches nothing, not even another empty one. Families outside the alias table
// still match themselves, as Foo and " foo " do.
bool font_family_matches(std::string_view a, std::string_view b) {
    a = core::trim_unicode_whitespace(a);
    b = core::trim_unicode_whitespace(b);
    if (a.empty() || b.empty()) return false;
    if (same_ignoring_case(a, b)) return true;
    // Asking from both sides gives the same answer whichever name comes first, even if a name were
    // listed in two groups.
    return in_group(alias_group_of(b), a) || in_group(alias_group_of(a), b);
}

bool is_cjk_family(std::string_view name) { return export_pdf::is_chinese_font_family(name); }

bool is_sans_cjk_family(std::string_view name) {
    for (std::string_view sans : {"SimHei", "DengXian", "PingFang SC", "Microsoft YaHei", "Hiragino Sans GB",
                                  "Noto Sans CJK SC"})
        if (font_family_matches(name, sans)) return true;
    const std::string lower = core::ascii_lower(name);
    // Requiring a Chinese family keeps out Latin names such as DejaVu Sans, which also contain
    // "sans".
    return is_cjk_family(name) && (has(name, "黑") || has(lower, "hei") || has(lower, "sans"));
}

// Request order comes first, catalogue order second, and a file that fits several names is kept at
// the first. Entries carry the catalogue's family, so asking for 宋体 can return STSong, SimSun and
// Songti SC.
std::vector<CatalogueFont> find_catalogue_fonts(const std::vector<std::string>& families,
                                                const std::vector<CatalogueFont>& catalogue) {
    std::vector<CatalogueFont> found;
    for (const std::string& family : families)
        for (const CatalogueFont& entry : catalogue)
            if (font_family_matches(entry.family, family) &&
                std::none_of(found.begin(), found.end(), [&](const CatalogueFont& f) { return f.path == entry.path; }))
                found.push_back(entry);
    return found;
}

// A family with several files is named once but keeps every path, so the two lists don't run in
// parallel. When nothing is found both are empty, without an error.
FontRoleFonts resolve_font_role(std::string_view role, const FontSpec& spec,
                                const std::vector<CatalogueFont>& catalogue) {
    FontRoleFonts out{std::string(role), {}, {}};
    for (const CatalogueFont& entry : find_catalogue_fonts(font_spec_families(spec), catalogue)) {
        add_once(out.families, entry.family);
        out.paths.push_back(entry.path);
    }
    return out;
}

// Requested names are replaced by the catalogue's: 黑体 becomes SimHei, and names without a file
// drop out. `extra` isn't looked up in the catalogue, so a returned family may have no file there.
std::expected<std::vector<std::string>, std::string> select_cjk_fallback_families(
    const std::vector<std::string>& requested, const std::vector<CatalogueFont>& catalogue,
    const std::vector<std::string>& extra) {
    std::vector<std::string> found;
    for (const CatalogueFont& entry : find_catalogue_fonts(requested, catalogue)) add_once(found, entry.family);
    return export_pdf::choose_chinese_pdf_fonts(found, found, extra);
}

// The lock is held while files are read, so threads can't read the same file twice but do wait for
// each other. A path given twice is returned twice.
std::vector<export_pdf::ExtraFont> load_font_files(const std::vector<std::string>& paths) {
    static std::mutex mu;
    static std::map<std::string, std::vector<std::string>> cache;  // path -> families of its faces
    std::lock_guard lock(mu);
    std::vector<export_pdf::ExtraFont> out;
    for (const std::string& path : paths) {
        auto at = cache.find(path);
        if (at == cache.end()) {
            std::vector<std::string> families;
            // A collection can hold several faces of one family, whose name is wanted once.
            for (const auto& face : export_pdf::read_font_faces(path)) add_once(families, face.family);
            // A file that gave nothing stays empty for the life of the process.
            at = cache.emplace(path, std::move(families)).first;
        }
        if (!at->second.empty()) out.push_back({path, at->second});
    }
    return out;
}

std::vector<export_pdf::ExtraFont> resolve_design_fonts(const std::map<std::string, FontSpec>& fonts,
                                                        const std::vector<CatalogueFont>& catalogue,
                                                        const export_pdf::FontLibraryResult& library) {
    // Shared by all roles, so a file that two roles ask for is offered once.
    std::vector<std::string> families, paths;
    for (const auto& [role, spec] : fonts) {
        const FontRoleFonts found = resolve_font_role(role, spec, catalogue);
        for (const auto& f : found.families) add_once(families, f);
        for (const auto& p : found.paths) add_once(paths, p);
    }
    // One Chinese family found for any role turns the fallback off for the whole design.
    // `families` holds what the catalogue found, so a requested 楷体 without a file doesn't count.
    if (std::none_of(families.begin(), families.end(), [](const std::string& f) { return is_cjk_family(f); }) &&
        library) {
        // With nothing requested, the Chinese families come from the plain library's names alone.
        // On an error the paths stay as they are.
        if (auto chinese = select_cjk_fallback_families({}, catalogue, export_pdf::plain_font_families(*library))) {
            for (const std::string& family : *chinese) {
                // The first match has the family's lowest style penalty, so the fallback adds one
                // file per family and leaves its bold ones out.
                const auto entry = std::find_if(catalogue.begin(), catalogue.end(), [&](const CatalogueFont& e) {
                    return font_family_matches(e.family, family);
                });
                if (entry != catalogue.end()) add_once(paths, entry->path);
            }
        }
    }
    return load_font_files(paths);
}

// Uses the process-wide catalogue, so the first call pays for the scan; the overload above runs on
// whatever catalogue and library it is given.
std::vector<export_pdf::ExtraFont> resolve_design_fonts(export_pdf::TypstEngine& engine,
                                                        const std::map<std::string, FontSpec>& fonts) {
    return resolve_design_fonts(fonts, font_catalogue(), engine.font_library());
}

}  // namespace qm::export_design
