/*
 * Reads jargon and law-abbreviation glossaries and answers small questions about law names for the
 * research flow. Both tables start from text compiled into the program; a file under the
 * knowledge-base root, when it can be read, is parsed by the same parser and laid over them key by
 * key, so a missing or rejected file leaves the built-in rows in force. Nothing is cached here:
 * each load parses again. The name checks work on the text of a name alone and open no law source.
 */
#include "tools/legal_research/glossary.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "foundation/core/utf8.h"
#include "law/local_kb/layout.h"

namespace qm::legal_research {
namespace {

constexpr std::uintmax_t kMaxGlossaryBytes = 524'288;

constexpr std::string_view kJargonSeed =
#include "tools/legal_research/jargon_seed.inc"
    ;

constexpr std::string_view kLawAliasBuiltin =
#include "tools/legal_research/law_alias_builtin.inc"
    ;

// Peels marks off both ends until a full pass removes nothing, so nested pairs such as **`x`**
// come down to x. Whitespace is trimmed only before and after the loop, so a mark behind an inner
// space stays. With title_marks false, 《》 are kept because they can be part of a phrasing.
std::string strip_marks(std::string_view text, bool title_marks) {
    std::string t(core::trim_unicode_whitespace(text));
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view mark : {"`", "*", "《", "》"}) {
            if (!title_marks && (mark == "《" || mark == "》")) continue;
            if (t.starts_with(mark)) t.erase(0, mark.size()), changed = true;
            if (t.ends_with(mark)) t.resize(t.size() - mark.size()), changed = true;
        }
    }
    return std::string(core::trim_unicode_whitespace(t));
}

using core::split_lines;

// Keeps keys unique: a later entry with the same key replaces the whole earlier one, phrasings
// included, at its old position. Phrasings are not merged.
void put_entry(JargonTable& table, JargonEntry entry) {
    for (auto& have : table)
        if (have.key == entry.key) {
            have = std::move(entry);
            return;
        }
    table.push_back(std::move(entry));
}

// Spaces are in the mark list, so they are peeled in turn with the title marks: "《 合同法 》" loses 《
// and 》 in the first pass and the spaces in the second. Marks and spaces inside the name stay.
std::string strip_spaces_and_marks(std::string_view name) {
    std::string t(core::trim_unicode_whitespace(name));
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view mark : {" ", "\u3000", "《", "》"}) {
            if (t.starts_with(mark)) t.erase(0, mark.size()), changed = true;
            if (t.ends_with(mark)) t.resize(t.size() - mark.size()), changed = true;
        }
    }
    return t;
}

}  // namespace

std::optional<std::filesystem::path> configured_kb_root() {
    auto layout = local_kb::resolve_configured_kb_layout();
    if (!layout) return std::nullopt;
    return layout->root;
}

std::optional<std::string> read_kb_glossary_file(const std::filesystem::path& root, std::string_view relative) {
    auto path = local_kb::resolve_kb_relative_path(root, relative);
    if (!path) return std::nullopt;
    struct stat st {};
    // The unresolved path is checked as well as the resolved one: lstat does not follow a link in
    // the last component, so a link is refused here even if its target is a regular file.
    const auto joined = root / std::filesystem::path(std::string(relative));
    if (::lstat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxGlossaryBytes) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto body = std::move(text).str();
    // The size is checked again on what was really read, since the file can grow after lstat. An
    // empty file passes and gives an empty string, not none.
    if (body.size() > kMaxGlossaryBytes || !core::is_valid_utf8(body)) return std::nullopt;
    return body;
}

const std::string_view& builtin_jargon_text() { return kJargonSeed; }
const std::string_view& builtin_law_alias_text() { return kLawAliasBuiltin; }

// Reads one entry per line, "key => phrasing；phrasing ## remark", with an optional list bullet. "-
// 老赖 => A；B ## x" gives key 老赖 with phrasings A and B. Blank lines, # lines and rows without an
// arrow, a key or a phrasing are dropped silently; for a repeated key the last row wins.
JargonTable parse_jargon_table(std::string_view text) {
    JargonTable table;
    for (auto raw : split_lines(text)) {
        auto line = core::trim_unicode_whitespace(raw);
        if (line.starts_with("- ") || line.starts_with("* ")) line = core::trim_unicode_whitespace(line.substr(2));
        if (line.empty() || line.starts_with('#')) continue;
        auto arrow = line.find("=>");
        if (arrow == std::string_view::npos) continue;
        auto key = strip_marks(line.substr(0, arrow), true);
        if (key.empty()) continue;
        auto rest = line.substr(arrow + 2);
        rest = rest.substr(0, rest.find("##"));
        JargonEntry entry{key, {}};
        size_t pos = 0;
        while (pos <= rest.size()) {
            auto a = rest.find("；", pos), b = rest.find(';', pos);
            // Either the full-width or the ASCII semicolon separates phrasings. npos is the
            // largest size_t, so min picks the nearer separator and gives npos only when neither
            // is left.
            auto cut = std::min(a, b);
            auto phrasing = strip_marks(rest.substr(pos, cut == std::string_view::npos ? rest.size() - pos : cut - pos), false);
            if (!phrasing.empty() && std::find(entry.phrasings.begin(), entry.phrasings.end(), phrasing) == entry.phrasings.end())
                entry.phrasings.push_back(phrasing);
            if (cut == std::string_view::npos) break;
            // The full-width semicolon takes several bytes in UTF-8, so the step depends on which
            // separator was found; stepping one byte would leave broken text at the start of the
            // next phrasing.
            pos = cut + (cut == a ? std::string_view("；").size() : 1);
        }
        if (entry.phrasings.empty()) continue;
        put_entry(table, std::move(entry));
    }
    return table;
}

JargonTable load_jargon_synonyms(const std::optional<std::filesystem::path>& root) {
    auto table = parse_jargon_table(kJargonSeed);
    if (!root) return table;
    auto text = read_kb_glossary_file(*root, "wiki/glossary/同义词.md");
    if (!text) return table;
    for (auto& entry : parse_jargon_table(*text)) put_entry(table, std::move(entry));
    return table;
}

// Matching is by plain substring, so a key inside a longer matching key is returned too. Length is
// counted in characters, not bytes, and ties are ordered by key, which makes the result
// independent of table order.
std::vector<JargonEntry> matching_jargon_entries(std::string_view query, const JargonTable& table) {
    std::vector<JargonEntry> out;
    for (auto& entry : table)
        if (query.find(entry.key) != std::string_view::npos) out.push_back(entry);
    std::stable_sort(out.begin(), out.end(), [](const JargonEntry& a, const JargonEntry& b) {
        auto la = core::count_scalars(a.key), lb = core::count_scalars(b.key);
        return la != lb ? la > lb : a.key < b.key;
    });
    return out;
}

law_source::LawAliasTable build_law_alias_table(std::string_view builtin, const std::optional<std::string>& lawyer) {
    auto table = law_source::parse_law_alias_table(builtin);
    if (!lawyer) return table;
    // A row in the lawyer's text overrides only the full name of an existing key; new keys go to
    // the end. As rows are applied in order, the last one for a key wins.
    for (auto& entry : law_source::parse_law_alias_table(*lawyer)) {
        auto it = std::find_if(table.begin(), table.end(), [&](auto& e) { return e.key == entry.key; });
        if (it != table.end()) it->full_name = entry.full_name;
        else table.push_back(std::move(entry));
    }
    return table;
}

law_source::LawAliasTable load_law_alias_table(const std::optional<std::filesystem::path>& root) {
    std::optional<std::string> lawyer;
    if (root) lawyer = read_kb_glossary_file(*root, "wiki/glossary/法规简称.md");
    return build_law_alias_table(kLawAliasBuiltin, lawyer);
}

// Accepts the short or the full title, with title marks or stray spaces: "《中华人民共和国 合同法》" is
// reduced to 合同法 and returned as 中华人民共和国合同法. The comparison is exact, so a longer name that merely
// contains 合同法 gives none.
std::optional<std::string> full_name_of_repealed_civil_law(std::string_view name) {
    static constexpr std::string_view kLaws[] = {"合同法", "婚姻法",     "继承法",   "物权法",  "担保法",
                                                 "侵权责任法", "民法总则", "民法通则", "收养法"};
    std::string t = strip_spaces_and_marks(name);
    constexpr std::string_view state = "中华人民共和国";
    if (t.starts_with(state)) t = std::string(core::trim_unicode_whitespace(std::string_view(t).substr(state.size())));
    std::string compact;
    for (size_t pos = 0; pos < t.size();) {
        auto step = core::decode_utf8_at(t, pos);
        if (!core::is_unicode_whitespace(step.scalar)) compact.append(t, pos, step.length);
        pos += step.length;
    }
    for (auto law : kLaws)
        if (compact == law) return std::string(state) + std::string(law);
    return std::nullopt;
}

bool is_probable_law_title(std::string_view name) {
    auto key = law_source::normalize_law_name(name);
    if (law_source::law_document_word(key)) return true;
    // The trial suffix is cut first, as the checks below look only at how the name ends.
    if (key.ends_with("(试行)")) key.resize(key.size() - std::string_view("(试行)").size());
    if (key.ends_with("法典")) return true;
    if (!key.ends_with("法") || core::count_scalars(key) <= 1) return false;
    // Everyday words that also end in 法 would pass the test above, so a name ending in one of
    // them, such as 计算方法, is refused.
    for (std::string_view word : {"做法", "说法", "看法", "方法", "想法", "用法", "算法", "写法", "手法", "打法"})
        if (key.ends_with(word)) return false;
    return true;
}

std::string sources_without_article(const std::vector<std::string>& sources) {
    if (sources.empty()) return {};
    if (sources.size() == 1) return sources.front() + "没有";
    std::string joined;
    for (auto& s : sources) joined += (joined.empty() ? "" : "、") + s;
    return joined + "都没有";
}

std::string found_under_name_note(std::string_view found_under, std::string_view written) {
    return "按《" + std::string(found_under) + "》取条（原写《" + std::string(written) + "》）";
}

}  // namespace qm::legal_research
