/*
 * Reads one knowledge-base file named by a relative path and turns it into a clue with a path, a
 * title and a research-note flag. The path is split and normalised, checked against a short list
 * of folders and resolved under the root before the file is opened. Its text then passes through
 * the front-matter parser, which decides whether it is a research note and supplies the preferred
 * title. A failed check ends in an empty result, with no reason given to the caller.
 */
#include "tools/legal_research/kb_clues.h"

#include <fstream>
#include <sys/stat.h>

#include "foundation/core/utf8.h"
#include "law/local_kb/kb_paths.h"

namespace qm::legal_research {

namespace {

// Covers the C0 range, DEL and the C1 range, so tabs and line breaks count as control characters
// too.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The returned views point into the given text, which must outlive them. Text that ends in a
// newline gives a last empty line: "a\r\nb\n" becomes "a", "b" and "".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// Removes whole runs of either quote character from both ends without matching them up, so "'a'
// gives a.
std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return v;
}

// The first "# " heading outside the front matter (a block that opens with
// a "---" line and closes with another; an unclosed one is no block).
std::optional<std::string> heading_title(std::string_view text) {
    const auto lines = lines_of(text);
    std::size_t from = 0;
    std::size_t first = 0;
    while (first < lines.size() && core::is_blank(lines[first])) ++first;
    // Front matter counts only when its marker is the first non-blank line. If no closing marker
    // follows, the start stays at zero and the whole text is searched for a heading.
    if (first < lines.size() && core::trim_unicode_whitespace(lines[first]) == "---")
        for (std::size_t i = first + 1; i < lines.size(); ++i)
            if (core::trim_unicode_whitespace(lines[i]) == "---") {
                from = i + 1;
                break;
            }
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string_view t = core::trim_unicode_whitespace(lines[i]);
        // The line is trimmed already, so a lone "#" has no space after it and fails, and "## x"
        // fails because its second character is not a space.
        if (core::count_scalars(t) < 2 || !t.starts_with("# ")) continue;
        const std::string_view title = core::trim_unicode_whitespace(t.substr(2));
        if (!title.empty()) return std::string(title);
    }
    return std::nullopt;
}

}  // namespace

// Gives the path's segments, or no value when the text is blank, longer than 512 characters after
// trimming, holds a control character or has no real segment.
std::optional<std::vector<std::string>> split_kb_relative_path(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (t.empty() || core::count_scalars(t) > 512) return std::nullopt;
    for (core::Utf8Step s : core::Utf8Scalars(t))
        if (is_control(s.scalar)) return std::nullopt;
    const std::string slashed = core::replace_every(t, "\\", "/");
    std::vector<std::string> segments;
    std::size_t pos = 0;
    while (pos <= slashed.size()) {
        const auto cut = slashed.find('/', pos);
        std::string seg = slashed.substr(pos, cut == std::string::npos ? std::string::npos : cut - pos);
        // Empty and "." segments vanish, so "wiki\topics\.\a.md" and "/wiki//topics/a.md" both
        // give wiki, topics, a.md. A ".." segment is kept and left to the path resolver.
        if (!seg.empty() && seg != ".") segments.push_back(std::move(seg));
        if (cut == std::string::npos) break;
        pos = cut + 1;
    }
    if (segments.empty()) return std::nullopt;
    return segments;
}

// Returns the pairs in file order, duplicates included. They count only once the closing marker is
// reached; running out of lines drops everything collected.
std::vector<std::pair<std::string, std::string>> parse_front_matter(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::pair<std::string, std::string>> pairs;
    bool opened = false;
    for (std::string_view line : lines_of(text)) {
        const std::string_view t = core::trim_unicode_whitespace(line);
        if (!opened) {
            if (t.empty()) continue;
            if (t != "---") return {};
            opened = true;
            continue;
        }
        if (t == "---") return pairs;
        // Looks at the untrimmed line, because indentation marks nested values and continuations,
        // which must not be taken for top-level keys.
        if (!line.empty()) {
            const auto first = core::decode_utf8_at(line, 0);
            if (core::is_unicode_whitespace(first.scalar)) continue;
        }
        // Only the first colon separates, so "source: a: b" gives the key source and the value "a:
        // b".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key(core::trim_unicode_whitespace(line.substr(0, colon)));
        // Trims again after the quotes are removed, so padding inside them does not become part of
        // the value.
        const std::string value(core::trim_unicode_whitespace(strip_quotes(core::trim_unicode_whitespace(line.substr(colon + 1)))));
        pairs.emplace_back(key, value);
    }
    return {};
}

std::optional<std::string> front_matter_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                              std::string_view key) {
    // The first pair with the key decides. When its value is empty the result is no value, even if
    // a later duplicate has one.
    for (const auto& [k, v] : pairs)
        if (k == key) return v.empty() ? std::nullopt : std::optional<std::string>(v);
    return std::nullopt;
}

std::optional<KbResearchClue> load_kb_research_clue(const std::filesystem::path& root, std::string_view clue_path) {
    auto segments = split_kb_relative_path(clue_path);
    // Two folder names and a file name are the least an allowed path can have, and the indexing
    // below relies on it.
    if (!segments || segments->size() < 3) return std::nullopt;
    const std::string& a = (*segments)[0];
    const std::string& b = (*segments)[1];
    const bool allowed = (a == "wiki" && (b == "topics" || b == "sources")) ||
                         (a == "raw" && (b == "notes" || b == "cases-experience"));
    if (!allowed) return std::nullopt;
    const std::string& name = segments->back();
    if (!core::ascii_lower(name).ends_with(".md")) return std::nullopt;
    std::string relative;
    // Rebuilt from the segments, so the resolver and the returned clue both get forward slashes
    // and no "." parts.
    for (const auto& s : *segments) relative += (relative.empty() ? "" : "/") + s;
    auto resolved = local_kb::resolve_kb_relative_path(root, relative);
    if (!resolved) return std::nullopt;
    struct stat st {};
    // lstat looks at the entry itself and does not follow a final link, so a symbolic link fails
    // the regular-file test, as a folder does.
    if (::lstat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(*resolved, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    bytes.reserve(8192);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A NUL byte is taken as a sign that this is no text file, whatever its extension says.
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    const std::string text = core::to_valid_utf8_lossy(bytes);
    const auto pairs = parse_front_matter(text);
    // Either the file-name prefix or the front matter is enough to make it a research note. An
    // absent value compares unequal, so a plain note needs no material_kind.
    const bool note = name.starts_with("[研究笔记]") || front_matter_value(pairs, "material_kind") == "research_note";
    // Only the exact value "true" confirms a research note; "yes", as well as a missing key, drops
    // it. Other materials are not asked for confirmation.
    if (note && front_matter_value(pairs, "lawyer_verified") != "true") return std::nullopt;
    // The title comes from the front matter, then from the first heading, then from the file name
    // without its extension. A name whose only dot is the first character is kept whole, since
    // cutting there would leave nothing.
    std::optional<std::string> title = front_matter_value(pairs, "title");
    if (!title) title = heading_title(text);
    if (!title) {
        const auto dot = name.rfind('.');
        title = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    }
    const std::string clipped = clip_research_text(*title);
    if (clipped.empty()) return std::nullopt;
    std::string path;
    for (core::Utf8Step s : core::Utf8Scalars(relative))
        if (!is_control(s.scalar)) core::append_utf8(path, s.scalar);
    return KbResearchClue{path, clipped, note};
}

}  // namespace qm::legal_research
