/*
 * Searches a knowledge-base folder and reads, titles and classifies its entries. A search turns
 * the query into a plan of sorted terms, article forms and clauses; a walker lists the files of
 * the scopes and loads them in batches on shared threads, into slots that keep the walk's order.
 * Term frequencies need all loaded documents, so scoring starts after the walk; ranking, folding
 * of notes with their wiki cards and cutting of snippets follow in that order. Plan, searchers and
 * term order are built once and then only read, and per-document counts match the plan's terms by
 * index. Case folding keeps byte positions, so an offset found in folded text also holds in the
 * raw text.
 */
#include "law/local_kb/search.h"

#include "law/citation_law_identity/law_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "law/local_kb/card_header.h"
#include "law/local_kb/entry_header.h"
#include "law/local_kb/kb_paths.h"
#include "law/local_kb/search_rules.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Limit for read_kb_text_prefix, through which card headers are read. A header whose closing "---"
// lies beyond these 65,536 bytes is not recognised, and such a card then has no source_path.
constexpr std::size_t kPrefixBytes = 65'536;
constexpr std::string_view kWarning = "> [!WARNING]";

// Prefix and file-name tests here look for "/", so paths written with backslashes are turned
// first. Callers keep the returned string alive while they hold views into it.
std::string slashed(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The result is a view into `rel`. A path without a slash is its own file name, and one that ends
// in a slash gives an empty name.
std::string_view file_name_of(std::string_view rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and a final slash gives a last empty part.
// The views point into `text`.
std::vector<std::string_view> segments(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t at = text.find('/', start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// One excluded part at any depth rules out the whole path, so a file below an excluded folder is
// out as well.
bool has_ignored_segment(std::string_view rel, bool with_ds_store) {
    for (auto seg : segments(rel)) {
        if (kb_segment_is_excluded(seg)) return true;
        if (with_ds_store && seg == ".DS_Store") return true;
    }
    return false;
}

// Resolves links and dots, which works only for a path that exists; any failure comes back as
// none, not as an exception.
std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Compares whole path components, so "/kb2/a" is not inside "/kb" although the text begins alike.
// Nothing is resolved here: both paths must already be canonical, or a link or ".." could give a
// wrong answer.
bool inside(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

std::string lower_if(std::string_view s, bool case_sensitive) {
    return case_sensitive ? std::string(s) : core::ascii_lower(s);
}

// Non-overlapping occurrences of one term.
class TermSearcher {
public:
    explicit TermSearcher(const std::string& term) : term_(term) {}
    // The count is capped at the largest 32-bit value because Doc::in_text stores 32-bit numbers;
    // a plain cast would wrap to a small count.
    std::uint32_t count(std::string_view hay) const {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(count_kb_occurrences(hay, term_), UINT32_MAX));
    }

private:
    std::string term_;
};

}  // namespace

// ---------------------------------------------------------------- readers

std::expected<std::string, LocalKbError> read_kb_entry_excerpt(const fs::path& root, std::string_view relative_path,
                                                               std::optional<std::uint64_t> offset,
                                                               std::optional<std::uint64_t> length) {
    using Kind = LocalKbError::Kind;
    // The checks go from the path to the size to the content, so that a bad path is refused before
    // the file system is asked about it and a big or binary file before it is read in full.
    const std::string rel(relative_path);
    const auto canonical_root = canonical_of(root);
    if (!canonical_root) return std::unexpected(LocalKbError::of(Kind::RootNotFound, root.string()));
    const std::string forward = slashed(rel);
    bool parent = false;
    // Any ".." part is refused, even in "a/../b", which would stay inside the base.
    for (auto seg : segments(forward)) parent = parent || seg == "..";
    if (forward.starts_with('/') || parent) return std::unexpected(LocalKbError::of(Kind::PathEscape, rel));
    const fs::path joined = *canonical_root / fs::path(forward);
    struct stat st {};
    // Asked before resolving, because canonical_of also fails for a missing file and that would be
    // reported as PathEscape.
    if (::stat(joined.c_str(), &st) != 0) return std::unexpected(LocalKbError::of(Kind::FileNotFound, rel));
    const auto file = canonical_of(joined);
    // A link inside the base can lead out of it. After resolving, its target is compared with the
    // resolved root, which the text check above cannot do.
    if (!file || !inside(*file, *canonical_root)) return std::unexpected(LocalKbError::of(Kind::PathEscape, rel));
    if (::stat(file->c_str(), &st) != 0) return std::unexpected(LocalKbError::io(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kKbMaxFileBytes) {
        auto e = LocalKbError::of(Kind::FileTooLarge, rel);
        e.size = static_cast<std::uint64_t>(st.st_size);
        return std::unexpected(e);
    }
    // A NUL byte in the first 512 bytes marks the file as binary, which spares reading up to the
    // full size limit for nothing.
    auto head = core::read_file_prefix(*file, 512);
    if (!head) return std::unexpected(LocalKbError::of(Kind::Io, head.error().text()));
    if (head->find('\0') != std::string::npos) return std::unexpected(LocalKbError::of(Kind::BinaryFile, rel));
    auto bytes = core::read_file(*file);
    if (!bytes) return std::unexpected(LocalKbError::of(Kind::Io, bytes.error().text()));
    // Offset and length below count characters, so the whole text has to decode, not just the part
    // asked for.
    if (!core::is_valid_utf8(*bytes)) return std::unexpected(LocalKbError::of(Kind::Io, "stream did not contain valid UTF-8"));
    // Taken from the whole text, so the warning also appears on an excerpt that starts far below
    // the header.
    const auto validity = kb_entry_validity(*bytes);
    const std::uint64_t total = core::count_scalars(*bytes);
    // An offset past the end is lowered to the end and gives an empty excerpt, not an error. With
    // 12,000 characters, offset 5,000 and no length, the remaining 7,000 are returned, as the
    // default limit is 10,000.
    const std::uint64_t start = std::min<std::uint64_t>(offset.value_or(0), total);
    // The skipped characters are taken as a view only for their size in bytes, which is where the
    // excerpt starts.
    const std::string_view skipped = core::prefix_scalars(*bytes, start);
    const std::string excerpt(core::prefix_scalars(std::string_view(*bytes).substr(skipped.size()), length.value_or(10000)));
    if (!validity) return excerpt;
    // The warning goes in front of the excerpt and does not count against `length`, so the answer
    // can be longer than asked for.
    std::string out(kWarning);
    if (validity->kind == KbEntryValidity::Kind::HistoricalVersion) {
        out += " historical_research_only：" + std::string(validity_label(validity->kind)) +
               "。该文件是已修改的旧版本或历史研究文本，仅供行为时法 / 历史适用法研究；不得作为现行有效依据，引用前必须核实施行区间和后续修订。";
    } else {
        out += " historical_research_only：该文件标注为失效、废止或尚未生效，仅供历史适用法研究；不得作为现行有效依据，"
               "引用前必须核实施行区间和后续修订。";
    }
    if (validity->superseded_note) out += "\n" + std::string(kWarning) + " 现行版本去向：" + *validity->superseded_note;
    // The blank line ends the quoted block; without it Markdown would draw the first paragraph
    // into the warning.
    return out + "\n\n" + excerpt;
}

bool is_skipped_kb_path(std::string_view relative_path) { return kb_path_is_excluded(relative_path); }

namespace {

// Resolved and examined without following a final link: a regular file.
std::optional<std::pair<fs::path, std::uint64_t>> plain_file(const fs::path& root, std::string_view rel) {
    // An excluded path gives none just like a missing file, so callers cannot tell the two apart.
    if (is_skipped_kb_path(rel)) return std::nullopt;
    auto resolved = resolve_kb_relative_path(root, rel);
    if (!resolved) return std::nullopt;
    struct stat st {};
    if (::lstat(resolved->c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
    // The size is handed back with the path so that read_kb_text can turn down a large file before
    // reading it.
    return std::pair{*resolved, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::optional<std::string> read_kb_text_prefix(const fs::path& root, std::string_view relative_path) {
    const auto file = plain_file(root, relative_path);
    if (!file) return std::nullopt;
    auto bytes = core::read_file_prefix(file->first, kPrefixBytes);
    if (!bytes) return std::nullopt;
    // The cut at a fixed byte count can split a character. Bytes are dropped from the end until
    // the rest is valid: a prefix ending in two of a Chinese character's three bytes loses those
    // two. An invalid byte further up shortens the text to what stands before it.
    std::string_view view = *bytes;
    while (!core::is_valid_utf8(view)) view.remove_suffix(1);
    return std::string(view);
}

// Gives the whole text or none: a file over the size limit or with invalid UTF-8 is not returned
// in part, unlike in read_kb_text_prefix.
std::optional<std::string> read_kb_text(const fs::path& root, std::string_view relative_path) {
    const auto file = plain_file(root, relative_path);
    if (!file || file->second > kKbMaxFileBytes) return std::nullopt;
    auto bytes = core::read_file(file->first);
    if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// ---------------------------------------------------------------- entries

KbEntryClass classify_kb_entry(std::string_view relative_path, std::string_view material_kind,
                               std::string_view source_label) {
    // The first rule that fits wins, and folders come before names: a "[研究笔记]" file under
    // wiki/topics/ is still a topic. What fits no rule ends as statute and other, whatever it
    // holds.
    const std::string rel = slashed(relative_path);
    const std::string_view name = file_name_of(rel);
    if (rel.starts_with("wiki/topics/")) return {"knowledge", "topic"};
    if (rel.starts_with("wiki/sources/")) return {"knowledge", "source"};
    if (rel.starts_with("raw/cases-experience/")) return {"knowledge", "experience"};
    if (name.starts_with("[研究笔记]") || material_kind == "research_note") return {"knowledge", "research_note"};
    if (name.starts_with("[参考文章]") || source_label == "参考观点" || material_kind == "article" ||
        material_kind == "web_article" || material_kind == "wechat_mp_opinion")
        return {"commentary", "article"};
    return {"statute", "other"};
}

namespace {

// Lines of a text one at a time, "\n" or "\r\n" removed.
struct LineCursor {
    // A copy of the cursor keeps its own position, which kb_entry_title uses to look ahead and
    // still be able to start over.
    std::string_view text;
    size_t pos = 0;
    // Needed because the last line may lack a line feed. "a\n" yields "a" and then an empty line,
    // and an empty text yields one empty line before the end.
    bool done = false;
    std::optional<std::string_view> next() {
        if (done) return std::nullopt;
        const size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl == std::string_view::npos) done = true;
        else pos = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    }
};

}  // namespace

// Tries the header's title, then the first non-blank body line without its "#" marks, then the
// file name without extension, and last 未命名.
std::string kb_entry_title(std::string_view relative_path, std::string_view text) {
    LineCursor cursor{text};
    auto first = cursor.next();
    // Starts at the top again, while `cursor` already stands after the first line. It moves past
    // the header only once a closing "---" is found.
    LineCursor body = LineCursor{text};
    if (first && core::trim(*first) == "---") {
        LineCursor scan = cursor;
        // Held back until the header closes: a title line inside a block that never ends does not
        // count as a header title.
        std::optional<std::string> found;
        bool closed = false;
        while (auto line = scan.next()) {
            if (core::trim(*line) == "---") {
                closed = true;
                break;
            }
            // The first usable title stands, but the loop has to go on to find the closing line.
            if (found) continue;
            const size_t colon = line->find(':');
            if (colon == std::string_view::npos || core::trim(line->substr(0, colon)) != "title") continue;
            std::string_view v = core::trim(line->substr(colon + 1));
            if (v.empty()) continue;
            while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
            found = std::string(v);
        }
        if (closed) {
            if (found) return *found;
            // The body begins on the line after the closing "---", where the scan stopped.
            body = scan;
        }
    }
    while (auto line = body.next()) {
        if (core::trim(*line).empty()) continue;
        std::string_view t = core::trim(*line);
        while (t.starts_with('#')) t.remove_prefix(1);
        t = core::trim(t);
        if (!t.empty()) return std::string(t);
        // Just one non-blank line is considered. If it holds nothing but "#" marks, the title
        // comes from the file name, not from a later line.
        break;
    }
    const std::string rel = slashed(relative_path);
    std::string_view stem = file_name_of(rel);
    // The last dot cuts the extension, so "a.b.md" gives "a.b". A dot in first place is kept:
    // ".md" stays whole.
    const size_t dot = stem.rfind('.');
    if (dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
    // The cut can leave a stem of dots alone: "..md" becomes ".", which is no usable title.
    if (stem.empty() || stem == ".." || stem == "." || !core::is_valid_utf8(stem)) return "未命名";
    return std::string(stem);
}

// Returns the byte where the text after the header starts, or none when there is no header or it
// is not closed. In "---\na: 1\n---\n\nText" the lines start at bytes 0, 4 and 9, the header ends
// at 13 and the blank line is skipped, which gives 14. A byte order mark in front is allowed and
// counted.
std::optional<std::size_t> kb_body_offset(std::string_view text) {
    size_t pos = 0;
    if (text.starts_with("\xEF\xBB\xBF")) pos = 3;
    const std::string_view rest = text.substr(pos);
    size_t line_start;
    if (rest.starts_with("---\n")) line_start = pos + 4;
    else if (rest.starts_with("---\r\n")) line_start = pos + 5;
    else return std::nullopt;
    while (line_start < text.size()) {
        const size_t nl = text.find('\n', line_start);
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(line_start, end - line_start);
        // Blanks after the dashes are accepted but not before them, so an indented "---" inside a
        // header value does not close the header.
        if (core::trim_end_unicode_whitespace(line) == "---") {
            // Blank lines and other Unicode blanks, such as the ideographic space, are passed
            // over. With nothing after the header the offset equals the text's size, which still
            // works in substr.
            size_t body = end;
            while (body < text.size()) {
                const auto step = core::decode_utf8_at(text, body);
                if (step.length == 0 || !core::is_unicode_whitespace(step.scalar)) break;
                body += step.length;
            }
            return body;
        }
        line_start = end;
    }
    return std::nullopt;
}

// Reads the first non-empty value of a key from a flat "key: value" header. The surrounding "---"
// lines may be included, since they hold no colon and are passed over.
std::optional<std::string> read_kb_header_value(std::string_view header, std::string_view key) {
    size_t start = 0;
    while (start < header.size()) {
        const size_t nl = header.find('\n', start);
        std::string_view line = header.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? header.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // An indented line belongs to a nested value or list, so a key of the same name in there
        // is not mistaken for a top-level one.
        if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
        // The line is split at its first colon, so "title: a: b" has the value "a: b".
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || core::trim(line.substr(0, colon)) != key) continue;
        std::string_view v = core::trim(line.substr(colon + 1));
        // Quotes are removed only as a matching pair around the value; a single quote mark at one
        // end is part of the text.
        if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
            v = core::trim(v.substr(1, v.size() - 2));
        // An empty value does not settle the key: a later line with the same key may still answer.
        if (v.empty()) continue;
        // Unescaping takes two passes, first \" and then doubled backslashes: a\"b\\c becomes
        // a"b\\c and then a"b\c. It is applied to unquoted values as well.
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '"') {
                out.push_back('"');
                ++i;
            } else {
                out.push_back(v[i]);
            }
        }
        std::string unescaped;
        for (size_t i = 0; i < out.size(); ++i) {
            unescaped.push_back(out[i]);
            // Skips the second backslash of a pair, so that four in a row become two and not one.
            if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '\\') ++i;
        }
        return unescaped;
    }
    return std::nullopt;
}

// Covers the trimmed body alone, so a change to the header, such as a new review status, leaves
// the digest as it was. The search compares it with a card's source_sha256 to see whether the note
// has changed since.
std::string kb_body_digest(std::string_view text) {
    const auto offset = kb_body_offset(text);
    const std::string_view body = offset ? text.substr(*offset) : text;
    return core::sha256_hex(core::trim(body));
}

// Unset values, empty lists and false flags are left out, so a reader must take a missing key as
// empty or false. The card's source digest is kept for internal comparison and is not written.
void KbHitMeta::write_json(Json& hit) const {
    if (!zone.empty()) hit["zone"] = zone;
    if (!kind.empty()) hit["kind"] = kind;
    if (!tiers.empty()) hit["tiers"] = tiers;
    if (source_kind) hit["source_kind"] = *source_kind;
    if (source_name) hit["source_name"] = *source_name;
    if (wiki_status) hit["wiki_status"] = *wiki_status;
    if (lawyer_verified) hit["lawyer_verified"] = true;
    if (reference_only) hit["reference_only"] = true;
    if (card_source_path) hit["card_source_path"] = *card_source_path;
    if (source_changed) hit["source_changed"] = true;
    if (!folded_originals.empty()) {
        Json list = Json::array();
        for (const auto& f : folded_originals) list.push_back(Json{{"relative_path", f.relative_path}, {"title", f.title}});
        hit["folded_originals"] = std::move(list);
    }
    if (is_case) hit["is_case"] = true;
}

// Works out from path, header and body what a hit is and how far it may be relied on. The order
// matters: the tiers and the count of verified laws must be known before reference_only, which
// decides whether adjust_kb_hit_score caps the score.
KbHitMeta build_kb_hit_meta(std::string_view relative_path, std::string_view text) {
    KbHitMeta meta;
    const std::string rel = slashed(relative_path);
    const std::string_view name = file_name_of(rel);
    const auto offset = kb_body_offset(text);
    // Without a header this is an empty view, so each lookup below simply finds nothing.
    const std::string_view header = offset ? text.substr(0, *offset) : std::string_view();
    const std::string_view body = offset ? text.substr(*offset) : text;
    const std::string material_kind = read_kb_header_value(header, "material_kind").value_or("");
    const std::string source_label = read_kb_header_value(header, "source_label").value_or("");
    const auto cls = classify_kb_entry(rel, material_kind, source_label);
    meta.zone = cls.zone;
    meta.kind = cls.kind;
    meta.wiki_status = read_kb_header_value(header, "wiki_status");
    meta.lawyer_verified = core::ascii_lower(read_kb_header_value(header, "lawyer_verified").value_or("")) == "true";
    const bool wiki_page = rel.starts_with("wiki/sources/") || rel.starts_with("wiki/topics/");
    const bool source_card = rel.starts_with("wiki/sources/");
    // A law text is recognised by its name's prefix or its ingest source, but not on a wiki page
    // and not when the header states a material_kind, which takes precedence.
    bool statute = false;
    if (!wiki_page && material_kind.empty()) {
        statute = name.starts_with("[元典法规]") || name.starts_with("[国法]") || name.starts_with("法规-") ||
                  read_kb_header_value(header, "ingest_source") == "yuandian";
    }
    const bool reference_material =
        source_label == "参考观点" || material_kind == "article" || material_kind == "web_article" ||
        material_kind == "wechat_mp_opinion" || material_kind == "research_note" || material_kind == "case_judgment" ||
        name.starts_with("[参考文章]") || name.starts_with("[研究笔记]") || name.starts_with("[元典案例]");
    // Tiers: the header list, else the bold list items of a card's body.
    if (auto tiers = read_kb_header_value(header, "gist_tiers")) {
        // Collects one item up to the next separator; "条文、要点, 案例" gives three tiers. Empty items,
        // as from two separators in a row, are dropped in flush.
        std::string item;
        auto flush = [&] {
            std::string t(core::trim(item));
            if (!t.empty()) meta.tiers.push_back(std::move(t));
            item.clear();
        };
        std::string_view v = *tiers;
        for (size_t i = 0; i < v.size();) {
            if (v.substr(i).starts_with("、") || v.substr(i).starts_with("，")) {
                flush();
                // Both full-width separators take three bytes in UTF-8. Copying other text byte by
                // byte is fine, because these sequences cannot begin in the middle of a character.
                i += 3;
            } else if (v[i] == ',') {
                flush();
                ++i;
            } else {
                item.push_back(v[i]);
                ++i;
            }
        }
        flush();
    }
    // A card without tiers in its header is searched for items such as "- **条文**：…", where the
    // bold part, here 条文, is the tier.
    if (meta.tiers.empty() && source_card) {
        size_t start = 0;
        while (start < body.size()) {
            const size_t nl = body.find('\n', start);
            const std::string_view line =
                core::trim(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
            start = nl == std::string_view::npos ? body.size() : nl + 1;
            if (!line.starts_with("- **")) continue;
            // Starts at 4, just past "- **", or the opening stars would be found as the closing
            // ones.
            const size_t close = line.find("**", 4);
            if (close == std::string_view::npos) continue;
            const std::string tier(core::trim(line.substr(4, close - 4)));
            // Bold text of more than eight characters is taken for ordinary emphasis, not for a
            // tier.
            if (tier.empty() || core::count_scalars(tier) > 8) continue;
            if (std::find(meta.tiers.begin(), meta.tiers.end(), tier) == meta.tiers.end()) meta.tiers.push_back(tier);
        }
    }
    if (meta.tiers.empty() && statute) meta.tiers.push_back("条文");
    // A source_kind in the header wins; the material kind and the statute test are consulted only
    // without one.
    meta.source_kind = read_kb_header_value(header, "source_kind");
    if (!meta.source_kind) {
        if (material_kind == "article" || material_kind == "web_article" || material_kind == "wechat_mp_opinion")
            meta.source_kind = "文章";
        else if (material_kind == "research_note") meta.source_kind = "研究笔记";
        else if (material_kind == "case_judgment") meta.source_kind = "判决";
        else if (statute) meta.source_kind = "法规";
    }
    // The keys stand in order of preference, and the first one with a value is used.
    for (const char* key : {"source_name", "account_name", "author"}) {
        if (auto v = read_kb_header_value(header, key)) {
            meta.source_name = std::move(v);
            break;
        }
    }
    bool verified_laws = false;
    // For a source card, a readable verified_laws number settles whether it has a checked law.
    // Only without one is the list in the body examined.
    if (source_card) {
        const auto count = read_kb_header_value(header, "verified_laws");
        std::optional<std::uint64_t> n;
        if (count) {
            std::string_view digits = *count;
            if (digits.starts_with('+')) digits.remove_prefix(1);
            // At most ten digits keeps stoull from overflowing and throwing. A number above 32
            // bits, such as 4294967296, is then treated as no number at all.
            if (!digits.empty() && digits.size() <= 10 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                const std::uint64_t v = std::stoull(std::string(digits));
                if (v <= 0xFFFFFFFFull) n = v;
            }
        }
        // A stated 0 is an answer too: it means no verified law, and the body is not searched.
        if (n) {
            verified_laws = *n >= 1;
        } else {
            const size_t at = body.find("## 文中法条");
            if (at != std::string_view::npos) {
                // `start` rests on a line feed at the top of each round and is moved past it
                // first, beginning with the one that ends the heading line.
                size_t start = body.find('\n', at);
                while (start != std::string_view::npos && start < body.size()) {
                    ++start;
                    const size_t nl = body.find('\n', start);
                    const std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
                    if (line.starts_with("## ")) break;
                    const std::string_view lead = core::trim_start_unicode_whitespace(line);
                    // One list item that begins with 【 and does not carry 待核 is enough. The
                    // section ends at the next "## " heading.
                    if (lead.starts_with("- 【") && line.find("待核") == std::string_view::npos) {
                        verified_laws = true;
                        break;
                    }
                    start = nl;
                }
            }
        }
    }
    // A card counts as an authority only with all of these together: checked by a lawyer, at least
    // one verified law, and a tier of 条文 or 司法文件. Missing one of them leaves it as reference only.
    const bool authority_card =
        source_card && meta.lawyer_verified && verified_laws &&
        std::any_of(meta.tiers.begin(), meta.tiers.end(), [](const std::string& t) { return t == "条文" || t == "司法文件"; });
    // Topic pages are reference only without exception, since an authority card must be a source
    // card. A note pending review is as well, unless it is a statute; so a regulation just written
    // back keeps its full score.
    meta.reference_only = (wiki_page && !authority_card) || reference_material ||
                          (meta.wiki_status == "pending_review" && !statute);
    // Only source cards link back to a note; the folding of hits and the check for a changed
    // source rest on these two values.
    if (source_card) {
        meta.card_source_path = read_kb_header_value(header, "source_path");
        meta.card_source_digest = read_kb_header_value(header, "source_sha256");
    }
    meta.is_case = material_kind == "case_judgment" || name.starts_with("[元典案例]");
    return meta;
}

// readdir gives names in no fixed order. Sorting makes the first card that matches a note the same
// one on every run. A missing folder gives an empty list.
std::vector<std::string> sorted_wiki_card_names(const fs::path& root) {
    std::vector<std::string> names;
    DIR* dir = ::opendir((root / "wiki" / "sources").c_str());
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name.ends_with(".md") && core::is_valid_utf8(name)) names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Maps the path of each source note to the cards made from it, in order of card name. Paths are
// keyed as the card's header spells them. Reading a prefix is enough, since the header comes
// first.
WikiSourceMap list_wiki_source_cards(const fs::path& root) {
    WikiSourceMap map;
    for (const auto& name : sorted_wiki_card_names(root)) {
        const std::string card = "wiki/sources/" + name;
        const auto text = read_kb_text_prefix(root, card);
        if (!text) continue;
        const auto offset = kb_body_offset(*text);
        const std::string_view header = offset ? std::string_view(*text).substr(0, *offset) : std::string_view();
        if (auto source = read_kb_header_value(header, "source_path"))
            map[*source].push_back({card, kb_entry_header_title(card, *text)});
    }
    return map;
}

std::optional<std::pair<std::string, std::string>> find_wiki_source_card(const fs::path& root,
                                                                         const std::vector<std::string>& names,
                                                                         std::string_view relative_path) {
    // The prefix decides whether a card belongs to the note, and the whole text is read just for a
    // match. If that second read fails, the search goes on with the next card.
    for (const auto& name : names) {
        const std::string card = "wiki/sources/" + name;
        const auto text = read_kb_text_prefix(root, card);
        if (!text) continue;
        const auto offset = kb_body_offset(*text);
        const std::string_view header = offset ? std::string_view(*text).substr(0, *offset) : std::string_view();
        if (read_kb_header_value(header, "source_path") != relative_path) continue;
        if (auto whole = read_kb_text(root, card)) return std::pair{card, std::move(*whole)};
    }
    return std::nullopt;
}

Json KbEntryRef::to_json() const {
    Json j = Json::object();
    j["relativePath"] = relative_path;
    j["title"] = title;
    return j;
}

// Other than the search hits, these keys are in camel case. "trashWith" is left out when no card
// goes along with the entry.
Json KbEntryActions::to_json() const {
    Json j = Json::object();
    j["editBody"] = edit_body;
    j["history"] = history;
    j["editTopics"] = edit_topics;
    j["trash"] = trash;
    if (!trash_with.empty()) {
        Json list = Json::array();
        for (const auto& ref : trash_with) list.push_back(ref.to_json());
        j["trashWith"] = std::move(list);
    }
    j["skip"] = skip;
    j["unskip"] = unskip;
    return j;
}

// Tells which actions an entry of the given kind offers. A kind not named below, or a file that is
// not Markdown, gets the defaults.
KbEntryActions kb_entry_actions(const fs::path& root, std::string_view relative_path, std::string_view kind,
                                bool can_skip, bool can_unskip, bool can_edit_topics,
                                std::optional<WikiSourceMap>& map_cache) {
    KbEntryActions a;
    const std::string rel = slashed(relative_path);
    const std::string_view name = file_name_of(rel);
    // Three bytes from the dot to the end means a two-letter extension, which must be "md" in
    // either case.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.size() - dot != 3 || core::ascii_lower(name.substr(dot + 1)) != "md")
        return a;
    if (kind == "source") {
        a.edit_topics = can_edit_topics;
        a.trash = true;
    } else if (kind == "article") {
        a.edit_topics = can_edit_topics;
        a.trash = true;
        a.skip = can_skip;
        a.unskip = can_unskip;
        // The cards are read on the first article and then reused through the caller's cache, so a
        // list of many entries scans them once. The caller has to drop the cache when cards
        // change.
        if (!map_cache) map_cache = list_wiki_source_cards(root);
        // The cards made from this article are named with it, so that they can be put in the trash
        // together.
        if (auto it = map_cache->find(rel); it != map_cache->end()) a.trash_with = it->second;
    } else if (kind == "topic" || kind == "experience" || kind == "research_note") {
        a.edit_body = a.history = a.trash = true;
        a.edit_topics = can_edit_topics;
    }
    return a;
}

// ---------------------------------------------------------------- snippets

namespace {

// Characters after which "**" is taken as the start of bold text even when the bold part is short.
// The transparent comparison allows the lookup without building a string.
bool is_bold_neighbour(std::string_view prev) {
    static const std::set<std::string, std::less<>> kPunct = {
        "!", "\"", "'", "(", ")", ",", ".", "/", ":", ";", "?", "[", "]", "{", "}", "·", "—", "‘", "’", "“", "”", "…",
        "、", "。", "《", "》", "「", "」", "『", "』", "【", "】", "！", "（", "）", "，", "：", "；", "？"};
    return kPunct.contains(prev);
}

// The last character of `s`, as bytes.
std::string_view last_char(std::string_view s) {
    if (s.empty()) return {};
    // Steps back from the last byte to the start of its character, as a Chinese character or
    // full-width mark takes three bytes.
    size_t i = s.size() - 1;
    while (i > 0 && !core::is_char_boundary(s, i)) --i;
    return s.substr(i);
}

bool is_ws_char(std::string_view c) {
    if (c.empty()) return false;
    const auto step = core::decode_utf8_at(c, 0);
    return step.length != 0 && core::is_unicode_whitespace(step.scalar);
}

// Removes paired "**" marks where they look like bold. Text in front that is neither blank nor
// punctuation asks for more than two characters inside: "甲**违约金**" loses its marks, while
// "2**3**4" stays, since it may be a power.
std::string clean_bold(std::string_view line) {
    if (line.find("**") == std::string_view::npos) return std::string(line);
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        if (line.substr(i).starts_with("**") && i + 2 < line.size()) {
            const auto next = core::decode_utf8_at(line, i + 2);
            const bool opens = next.length != 0 && !core::is_unicode_whitespace(next.scalar);
            // The closing marks are sought after the first inner character, so "****" does not
            // count as an empty bold pair.
            const size_t close = opens ? line.find("**", i + 2 + next.length) : std::string_view::npos;
            if (close != std::string_view::npos) {
                const std::string_view inner = line.substr(i + 2, close - i - 2);
                const std::string_view prev = last_char(line.substr(0, i));
                if (i == 0 || is_ws_char(prev) || is_bold_neighbour(prev) || core::count_scalars(inner) > 2) {
                    out.append(inner);
                    i = close + 2;
                    continue;
                }
            }
        }
        out.push_back(line[i]);
        ++i;
    }
    return out;
}

// Replaces wiki links by what a reader would see: "[[a|标签]]" gives 标签, and
// "[[wiki/topics/违约金.md#计算]]" gives 违约金, after the section, the folders and the extension are cut
// off.
std::string clean_links(std::string_view line) {
    if (line.find("[[") == std::string_view::npos) return std::string(line);
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        const size_t open = line.find("[[", i);
        if (open == std::string_view::npos) {
            out.append(line.substr(i));
            break;
        }
        out.append(line.substr(i, open - i));
        const size_t close = line.find("]]", open + 2);
        // Without closing brackets this is no link, and the rest of the line is kept as it stands.
        if (close == std::string_view::npos) {
            out.append(line.substr(open));
            break;
        }
        const std::string_view inner = line.substr(open + 2, close - open - 2);
        const std::string_view after = line.substr(close + 2);
        // Another bracket inside, or a parenthesis right after, means that this is not a plain
        // wiki link. The "[[" is kept and the scan resumes just behind it, so an inner link is
        // still found: "[[a [[b]]" gives "[[a b".
        if (inner.find('[') != std::string_view::npos || inner.find('\n') != std::string_view::npos ||
            after.starts_with('(') || after.starts_with("（")) {
            out.append("[[");
            i = open + 2;
            continue;
        }
        std::string label;
        const size_t bar = inner.rfind('|');
        if (bar != std::string_view::npos && !core::trim(inner.substr(bar + 1)).empty()) {
            label = std::string(inner.substr(bar + 1));
        } else {
            std::string_view target = core::trim(inner.substr(0, inner.find('#')));
            const size_t sep = target.find_last_of("/\\");
            if (sep != std::string_view::npos) target = target.substr(sep + 1);
            if (target.ends_with(".md")) target.remove_suffix(3);
            label = std::string(target);
        }
        out += label;
        i = close + 2;
    }
    return out;
}

// Leading quote marks, headings and bullets; true when any was peeled.
bool peel_marks(std::string_view& line) {
    bool peeled = false;
    // Marks can be nested, so the round repeats until nothing changes. "> ## 标题" loses the ">"
    // first and the "##" in the next round, once the blank between them is trimmed.
    for (;;) {
        const std::string_view before = line;
        line = core::trim_chars_start(line, {" ", "\t", "\u3000"});
        if (line.starts_with('>')) line.remove_prefix(1);
        // Counts up to seven so that a run longer than six can be told from a heading and left
        // alone.
        size_t hashes = 0;
        while (hashes < line.size() && line[hashes] == '#' && hashes < 7) ++hashes;
        if (hashes >= 1 && hashes <= 6) {
            // The "#" marks go only when a blank or nothing follows them, so a tag such as "#合同"
            // is kept.
            const std::string_view rest = line.substr(hashes);
            if (rest.empty()) line = rest;
            else if (rest.front() == ' ' || rest.front() == '\t') line = rest.substr(1);
            else if (rest.starts_with("\u3000")) line = rest.substr(3);
        }
        if (line.size() > 1 && (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")))
            line.remove_prefix(2);
        if (line == before) break;
        peeled = true;
    }
    if (peeled) line = core::trim_start_unicode_whitespace(line);
    return peeled;
}

}  // namespace

// Bold goes first, so that a link inside it is met without the stars around it: "**[[a]]**"
// becomes "[[a]]" and then "a".
std::string clean_inline_markdown(std::string_view line) { return clean_links(clean_bold(line)); }

// Turns a piece of Markdown into plain lines for display. Separator rows and rules are dropped,
// table rows become words with spaces between them, and other lines lose their leading marks, bold
// and links.
std::string clean_snippet_lines(std::string_view text) {
    std::vector<std::string> kept;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // With no further line feed the start is set past the end, which stops the loop; the size
        // itself would yield one more empty line.
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        const std::string_view t = core::trim(line);
        const size_t bars = std::count(t.begin(), t.end(), '|');
        const size_t dashes = std::count(t.begin(), t.end(), '-');
        // The row under a table's head, such as "|---|:--|". It needs a bar and more than two
        // dashes.
        if (bars > 0 && dashes > 2 &&
            std::all_of(t.begin(), t.end(), [](char c) { return c == '\t' || c == ' ' || c == '-' || c == ':' || c == '|'; }))
            continue;
        // A rule such as "***" or "---": three or more of the same mark and nothing else.
        if (t.size() >= 3 && (t.front() == '*' || t.front() == '-' || t.front() == '_') &&
            std::all_of(t.begin(), t.end(), [&](char c) { return c == t.front(); }))
            continue;
        // A row with an outer bar at one end or both: "| 甲 | 乙 |" becomes "甲 乙". Empty cells, as
        // outside the outer bars, add no space.
        if ((bars == 1 && t.starts_with('|') && t.ends_with('|')) || (bars >= 2 && (t.starts_with('|') || t.ends_with('|')))) {
            std::string row;
            size_t cs = 0;
            while (cs <= t.size()) {
                const size_t bar = t.find('|', cs);
                const std::string cell = clean_inline_markdown(
                    core::trim(t.substr(cs, bar == std::string_view::npos ? std::string_view::npos : bar - cs)));
                if (!cell.empty()) {
                    if (!row.empty()) row += ' ';
                    row += cell;
                }
                if (bar == std::string_view::npos) break;
                cs = bar + 1;
            }
            kept.push_back(std::move(row));
            continue;
        }
        std::string_view rest = line;
        const bool peeled = peel_marks(rest);
        const std::string cleaned = clean_inline_markdown(rest);
        const std::string_view ct = core::trim(cleaned);
        // A source line that holds a backslash, as a Windows file path does, is left out of the
        // snippet. The jump is needed to get from this inner loop to the next line.
        for (std::string_view prefix : {"来源：", "来源:"}) {
            if (ct.starts_with(prefix) && ct.substr(prefix.size()).find('\\') != std::string_view::npos) goto next_line;
        }
        // A line of nothing but marks or blanks disappears, while a truly empty line stays and
        // keeps paragraphs apart.
        if (peeled && ct.empty()) continue;
        kept.push_back(cleaned);
    next_line:;
    }
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '\n';
        out += kept[i];
    }
    return out;
}

// Cuts a piece of `raw` around the first candidate found in `search_text`, or takes the opening of
// the body when none is found. Both texts must have the same byte positions, since the hit is
// located in one and cut from the other. Candidates are tried in the given order, so the best ones
// belong in front.
std::string kb_snippet(std::string_view raw, std::string_view search_text, const std::vector<std::string>& candidates,
                       std::size_t window) {
    size_t body_start = kb_body_offset(raw).value_or(0);
    // The search skips the header, where a hit would give a snippet of metadata. If the offset
    // does not fall on a character start in `search_text`, the search covers the whole text.
    size_t search_from = core::is_char_boundary(search_text, body_start) ? body_start : 0;
    for (const auto& candidate : candidates) {
        if (candidate.empty()) continue;
        const size_t at = find_kb_bytes(search_text, candidate, search_from);
        if (at == std::string_view::npos) continue;
        // Half the window goes to each side, in bytes: with a window of 200 and a six-byte
        // candidate at 500, the cut runs from 400 to 606. The fallback below counts the window in
        // characters.
        const size_t half = window / 2;
        size_t begin = at < half ? 0 : at - half;
        begin = std::max(begin, body_start);
        size_t end = std::min(at + candidate.size() + half, raw.size());
        // Both ends then move outward to the nearest character start, so no character is cut in
        // half and the snippet may grow by a few bytes.
        begin = std::min(begin, raw.size());
        while (begin > 0 && !core::is_char_boundary(raw, begin)) --begin;
        while (end < raw.size() && !core::is_char_boundary(raw, end)) ++end;
        if (end < begin) end = begin;
        return clean_snippet_lines(raw.substr(begin, end - begin));
    }
    const std::string_view body = raw.substr(std::min(body_start, raw.size()));
    return clean_snippet_lines(core::prefix_scalars(body, window));
}

// ---------------------------------------------------------------- search

std::string_view kb_search_scope_name(KbSearchScope scope) {
    switch (scope) {
        case KbSearchScope::Root: return "Root";
        case KbSearchScope::Notes: return "Notes";
        case KbSearchScope::Companies: return "Companies";
        case KbSearchScope::CasesExperience: return "CasesExperience";
        case KbSearchScope::Sources: return "Sources";
        case KbSearchScope::Topics: return "Topics";
        case KbSearchScope::GapLog: return "GapLog";
        case KbSearchScope::YuandianCache: return "YuandianCache";
    }
    return "Root";
}

// Accepts the names that kb_search_scope_name gives, in any case, and also spellings with an
// underscore such as "gap_log". An unknown name gives none, so the caller decides what that means.
std::optional<KbSearchScope> parse_kb_search_scope(std::string_view name) {
    const std::string lower = core::ascii_lower(core::trim(name));
    static const std::pair<std::string_view, KbSearchScope> kNames[] = {
        {"root", KbSearchScope::Root},           {"notes", KbSearchScope::Notes},
        {"companies", KbSearchScope::Companies}, {"casesexperience", KbSearchScope::CasesExperience},
        {"cases_experience", KbSearchScope::CasesExperience}, {"sources", KbSearchScope::Sources},
        {"topics", KbSearchScope::Topics},       {"gaplog", KbSearchScope::GapLog},
        {"gap_log", KbSearchScope::GapLog},      {"yuandiancache", KbSearchScope::YuandianCache},
        {"yuandian_cache", KbSearchScope::YuandianCache}};
    for (const auto& [n, s] : kNames)
        if (lower == n) return s;
    return std::nullopt;
}

std::string kb_chinese_numeral(std::uint32_t n) {
    // Zero and numbers above 9999 stay in Arabic digits, as only 1 to 9999 are passed on for
    // conversion.
    if (n == 0 || n > 9999) return std::to_string(n);
    return citation_law_identity::to_chinese_numeral(n);
}

namespace {

// Byte range in the query, `end` being just past 条. `digits` is filled for the Arabic form alone.
struct ArticleMatch {
    size_t begin = 0, end = 0;
    std::string digits;
};

size_t skip_ws(std::string_view s, size_t i) {
    while (i < s.size()) {
        const auto step = core::decode_utf8_at(s, i);
        if (step.length == 0 || !core::is_unicode_whitespace(step.scalar)) break;
        i += step.length;
    }
    return i;
}

// 第?\s*(\d{1,4})\s*条, leftmost.
std::optional<ArticleMatch> find_digit_article(std::string_view q) {
    for (size_t i = 0; i < q.size(); i += core::is_char_boundary(q, i) ? 1 : 1) {
        if (!core::is_char_boundary(q, i)) continue;
        // The 第 is optional, so "民法典585条" matches from the 5. In "民法典第 585 条" the match runs from
        // byte 9, where 第 starts, to byte 20, with the digits "585".
        size_t p = i;
        if (q.substr(p).starts_with("第")) p += 3;
        p = skip_ws(q, p);
        size_t digits_begin = p;
        while (p < q.size() && p - digits_begin < 4 && q[p] >= '0' && q[p] <= '9') ++p;
        if (p == digits_begin) continue;
        // At most four digits are taken, so the later conversion to a number cannot overflow.
        const std::string digits(q.substr(digits_begin, p - digits_begin));
        const size_t after = skip_ws(q, p);
        if (q.substr(after).starts_with("条")) return ArticleMatch{i, after + 3, digits};
    }
    return std::nullopt;
}

std::optional<ArticleMatch> find_chinese_article(std::string_view q) {
    static const std::set<std::string, std::less<>> kNumerals = {"零", "〇", "一", "二", "三", "四", "五", "六",
                                                                 "七", "八", "九", "十", "百", "千", "万", "两"};
    for (size_t i = q.find("第"); i != std::string_view::npos; i = q.find("第", i + 3)) {
        // Here 第 is required and blanks are not allowed. Each numeral in the set is three bytes
        // long, hence the step of 3, and at least one must stand before 条.
        size_t p = i + 3;
        while (p + 3 <= q.size() && kNumerals.contains(q.substr(p, 3))) p += 3;
        if (p > i + 3 && q.substr(p).starts_with("条")) return ArticleMatch{i, p + 3, {}};
    }
    return std::nullopt;
}

void add_terms(std::vector<std::string>& terms, std::string_view text) {
    for (auto& t : tokenize_kb_text(text)) terms.push_back(std::move(t));
}

}  // namespace

// Prepares the query once for the whole search. For "民法典 第585条" the plan holds the words of the
// query, the forms 第585条 and 第五百八十五条, the number 585 and 民法典 as the law's name.
KbQueryPlan build_kb_query_plan(std::string_view query, bool case_sensitive) {
    KbQueryPlan plan;
    plan.case_sensitive = case_sensitive;
    std::string normal;
    // A blank is noted and written only when more text follows. This joins runs of blanks into one
    // space and drops them at both ends.
    bool gap = false;
    size_t pos = 0;
    while (pos < query.size()) {
        const auto step = core::decode_utf8_at(query, pos);
        // A byte that does not decode is copied as it is, and stepping by one keeps the loop
        // moving.
        const size_t n = step.length == 0 ? 1 : step.length;
        if (step.length != 0 && core::is_unicode_whitespace(step.scalar)) {
            gap = !normal.empty();
        } else {
            if (gap) normal += ' ';
            gap = false;
            normal.append(query.substr(pos, n));
        }
        pos += n;
    }
    plan.query = lower_if(normal, case_sensitive);
    // A blank query gives a plan without terms, which the search answers with an empty list.
    if (plan.query.empty()) return plan;
    add_terms(plan.terms, plan.query);
    if (auto m = find_digit_article(plan.query)) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(m->digits));
        // Going through a number drops leading zeros, so "第0585条" also looks for 第585条. Both
        // spellings are searched because a law text may use either.
        plan.article_forms.push_back("第" + std::to_string(n) + "条");
        if (n >= 1 && n <= 9999) plan.article_forms.push_back("第" + kb_chinese_numeral(n) + "条");
        plan.terms.push_back(std::to_string(n));
        // What stands before the article is taken as the law's name. An article alone leaves
        // law_name unset, and then no bonus for the name applies.
        const std::string before(core::trim(std::string_view(plan.query).substr(0, m->begin)));
        if (!before.empty()) {
            add_terms(plan.terms, before);
            plan.law_name = before;
        }
    } else if (auto c = find_chinese_article(plan.query)) {
        const std::string form = plan.query.substr(c->begin, c->end - c->begin);
        plan.article_forms.push_back(form);
        plan.terms.push_back(form);
        const std::string before(core::trim(std::string_view(plan.query).substr(0, c->begin)));
        if (!before.empty()) {
            add_terms(plan.terms, before);
            plan.law_name = before;
        }
    }
    for (const auto& f : plan.article_forms) plan.terms.push_back(f);
    // Sorting and removing duplicates must come before the clauses: they store positions in this
    // list and find them by binary search. A term added later would shift these positions.
    std::sort(plan.terms.begin(), plan.terms.end());
    plan.terms.erase(std::unique(plan.terms.begin(), plan.terms.end()), plan.terms.end());
    size_t start = 0;
    // The normal form has single spaces, so each part between them becomes one clause.
    while (start <= plan.query.size()) {
        const size_t sp = plan.query.find(' ', start);
        const std::string part = plan.query.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
        start = sp == std::string::npos ? plan.query.size() + 1 : sp + 1;
        KbClause clause;
        for (const auto& token : tokenize_kb_text(part)) {
            const auto it = std::lower_bound(plan.terms.begin(), plan.terms.end(), token);
            if (it != plan.terms.end() && *it == token) clause.term_indices.push_back(static_cast<size_t>(it - plan.terms.begin()));
        }
        std::sort(clause.term_indices.begin(), clause.term_indices.end());
        clause.term_indices.erase(std::unique(clause.term_indices.begin(), clause.term_indices.end()), clause.term_indices.end());
        // A part that gives no known term, for example punctuation alone, would be a clause that
        // nothing can satisfy.
        if (clause.term_indices.empty()) continue;
        // If the part is itself a term, its position is kept, so that a match of the whole part
        // can be told from a match of its pieces.
        const auto it = std::lower_bound(plan.terms.begin(), plan.terms.end(), part);
        if (it != plan.terms.end() && *it == part) clause.whole_index = static_cast<size_t>(it - plan.terms.begin());
        plan.clauses.push_back(std::move(clause));
    }
    return plan;
}

Json KbSearchHit::to_json() const {
    Json j = Json::object();
    j["relative_path"] = relative_path;
    j["scope"] = scope;
    j["title"] = title;
    j["doc_type"] = doc_type;
    j["score"] = score;
    j["match_count"] = match_count;
    j["snippet"] = snippet;
    j["modified_at"] = modified_at;
    // These keys are present only when set; a hit without them has no finding on its validity.
    if (non_current) j["non_current"] = true;
    if (validity) j["validity"] = *validity;
    if (superseded_note) j["superseded_note"] = *superseded_note;
    meta.write_json(j);
    return j;
}

double adjust_kb_hit_score(double score, std::string_view relative_path, const KbHitMeta& meta) {
    // A score of zero is left alone, so the bonus cannot lift an entry that did not match.
    if (score <= 0) return score;
    double s = score;
    if (meta.lawyer_verified && slashed(relative_path).starts_with("wiki/sources/")) s += 4;
    // Capping comes after the bonus: a verified card for reference with 38 points would reach 42
    // and is brought back to 39. The other way round it could pass the cap.
    if (meta.reference_only) s = std::min(s, 39.0);
    return round_kb_score(s);
}

namespace {

struct Doc {
    std::string relative_path, title, doc_type, raw;
    std::string lower;                     // the case-folded raw text, when folding changed it
    std::string rel_search, title_search;  // path and title as matched
    std::size_t length = 1;
    std::int64_t modified_at = 0;
    KbSearchScope scope = KbSearchScope::Root;
    std::optional<KbEntryValidity> validity;
    // Indexed like plan.terms and filled while loading, so that later steps need not search the
    // text again.
    std::vector<std::uint32_t> in_text;  // occurrences of each term in the text
    // An empty `lower` means that folding would change nothing, or that case matters, and the raw
    // text serves for both without a second copy.
    std::string_view text() const { return lower.empty() ? std::string_view(raw) : std::string_view(lower); }
    // Whether the search text holds term `k`; the text's own count answers for the text.
    bool contains(std::size_t k, std::string_view term) const {
        return in_text[k] > 0 || contains_kb_bytes(rel_search, term) || contains_kb_bytes(title_search, term);
    }
};

// The extension may be in either case; a name without a dot is not searched.
bool text_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string ext = core::ascii_lower(name.substr(dot + 1));
    return ext == "md" || ext == "txt";
}

// Whether the text names one of the markers the validity scan looks for
// (时效性, sxx, validity, historical_research_only); a text without any has
// no finding. The ASCII ones are found from their rare letters.
bool names_a_validity_marker(std::string_view text) {
    if (contains_kb_bytes(text, "时效性")) return true;
    for (size_t at = text.find('x'); at != std::string_view::npos; at = text.find('x', at + 1))
        if (at >= 2 && text.substr(at - 2, 3) == "sxx") return true;
    // Both longer words end in "y", so it is enough to look back from each one. This scan is
    // cheaper than the full validity scan it saves.
    for (size_t at = text.find('y'); at != std::string_view::npos; at = text.find('y', at + 1)) {
        const std::string_view before = text.substr(0, at + 1);
        if (before.ends_with("validity") || before.ends_with("historical_research_only")) return true;
    }
    return false;
}

// The terms shortest first, and for each the shorter terms inside it; and
// the terms inside the query, which a text lacking any of them cannot hold.
struct TermOrder {
    std::vector<std::size_t> by_length;
    std::vector<std::vector<std::size_t>> parts;
    std::vector<std::size_t> in_query;
    std::optional<std::size_t> query_term;  // the term that is the whole query
    // For the terms 违约 and 违约金 and the query 违约金, the longer term lists the shorter one as a part,
    // and both are in the query. A text without 违约 then needs no search for 违约金.
    TermOrder(const std::vector<std::string>& terms, std::string_view query) : parts(terms.size()) {
        for (std::size_t k = 0; k < terms.size(); ++k) {
            if (terms[k].empty() || query.find(terms[k]) == std::string_view::npos) continue;
            in_query.push_back(k);
            if (terms[k] == query) query_term = k;
        }
        for (std::size_t k = 0; k < terms.size(); ++k) by_length.push_back(k);
        // With shorter terms first, the counts of all parts are known by the time a longer term is
        // reached in Walker::load.
        std::stable_sort(by_length.begin(), by_length.end(),
                         [&](std::size_t a, std::size_t b) { return terms[a].size() < terms[b].size(); });
        // Compares all pairs of terms, once per search and not per file. Parts are strictly
        // shorter, so no term can depend on itself.
        for (std::size_t k = 0; k < terms.size(); ++k)
            for (std::size_t j = 0; j < terms.size(); ++j)
                if (j != k && !terms[j].empty() && terms[j].size() < terms[k].size() &&
                    terms[k].find(terms[j]) != std::string::npos)
                    parts[k].push_back(j);
    }
};

// Runs `participant` on the caller's thread and on up to `helpers` threads
// of the shared pool; each participant claims its own share of the work.
// Returns when every participant that started has finished: a helper that
// starts late finds the run closed and does nothing, so the caller never
// waits for a task to start. The first exception is thrown here.
void run_shared(std::size_t helpers, const std::function<void()>& participant) {
    struct Run {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t running = 0;
        bool closed = false;
        std::exception_ptr error;
    };
    // Held by shared pointer because a helper may start after this function has returned and must
    // still be able to lock the mutex and read `closed`.
    const auto run = std::make_shared<Run>();
    // Keeps a reference to the caller's function, which may be gone when a late helper starts. The
    // helper must therefore look at `closed` before it calls this.
    auto guarded = [&participant](Run& r) {
        try {
            participant();
        } catch (...) {
            std::lock_guard<std::mutex> g(r.mu);
            if (!r.error) r.error = std::current_exception();
        }
    };
    for (std::size_t h = 0; h < helpers; ++h) {
        try {
            core::WorkerPool::shared().spawn([run, guarded] {
                {
                    std::lock_guard<std::mutex> g(run->mu);
                    // Checked and counted under one lock. Either the helper is counted before the
                    // caller closes the run and is waited for, or it sees the run closed and
                    // leaves.
                    if (run->closed) return;
                    ++run->running;
                }
                guarded(*run);
                std::lock_guard<std::mutex> g(run->mu);
                if (--run->running == 0) run->cv.notify_all();
            });
        } catch (...) {
            break;  // fewer helpers; the caller does the rest
        }
    }
    // The caller works too, so the job gets done even when no helper starts at all.
    guarded(*run);
    std::unique_lock<std::mutex> lk(run->mu);
    run->closed = true;
    run->cv.wait(lk, [&] { return run->running == 0; });
    // Thrown after the wait, so no thread still uses the caller's data while the stack unwinds.
    if (run->error) std::rethrow_exception(run->error);
}

// Calls body(i) for every i < count, spread over the caller and a few pool
// threads once there is enough to share.
template <class Body>
void for_each_shared(std::size_t count, Body body) {
    constexpr std::size_t kChunk = 16;
    constexpr std::size_t kHelpers = 3;
    // These can live on the stack, as run_shared returns only after the helpers that use them have
    // finished.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    const auto participant = [&] {
        try {
            for (;;) {
                // Each claim takes the next 16 indexes, so no index is handled twice. Relaxed
                // order is enough: the results pass to the caller through the mutex in run_shared.
                const std::size_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
                if (begin >= count || stop.load(std::memory_order_relaxed)) break;
                for (std::size_t i = begin; i < std::min(count, begin + kChunk); ++i) body(i);
            }
        } catch (...) {
            // Lets the others stop at their next claim, then passes the exception on so that it
            // reaches the caller.
            stop = true;
            throw;
        }
    };
    // Fewer than 64 items are done on the caller's thread, where starting helpers would cost more
    // than it gains.
    if (count < 4 * kChunk) {
        participant();
        return;
    }
    // The caller takes one share itself: 64 items make four chunks and so three helpers, which is
    // also the upper limit.
    run_shared(std::min(kHelpers, (count + kChunk - 1) / kChunk - 1), participant);
}

// A file the walk found, read later through its folder's descriptor.
struct FoundFile {
    static constexpr std::size_t kNoFolder = SIZE_MAX;
    std::size_t folder = kNoFolder;  // index into the walk's folders; none: `name` is the whole path
    std::string name, rel;
    KbSearchScope scope = KbSearchScope::Root;
};

// The walk lists files in walk order and reads them in batches, each file
// opened in the folder it was listed in. A folder stays open until its
// files are read; once this many are done listing, the files so far are
// read and those folders closed.
constexpr std::size_t kOpenFolders = 64;

struct Walker {
    // These refer to objects of the running search and must outlive the walker.
    const fs::path& root;
    const KbQueryPlan& plan;
    const std::vector<TermSearcher>& searchers;
    const TermOrder& order;
    bool track_visited = false;  // only a later scope can reach a file again

    struct Slot {
        std::optional<Doc> doc;
        std::optional<LocalKbError> failure;
    };
    std::unordered_set<std::string> visited;
    // Entries are set to -1 but not removed, so the folder index stored in a FoundFile stays
    // right.
    std::vector<int> folder_fds;                            // -1 once closed
    std::vector<std::pair<DIR*, std::size_t>> listed;       // done listing, files not yet read
    std::vector<FoundFile> files;                           // not yet read
    std::vector<Slot> slots;                                // one per file read, in walk order
    std::optional<LocalKbError> failure;

    Walker(const fs::path& root, const KbQueryPlan& plan, const std::vector<TermSearcher>& searchers, const TermOrder& order,
           bool track_visited)
        : root(root), plan(plan), searchers(searchers), order(order), track_visited(track_visited) {}
    // The walker owns open folders; a copy would close them a second time.
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;
    // Closes what a failed search left open. On the normal way read_listed has already emptied the
    // list.
    ~Walker() {
        for (auto& [d, index] : listed) ::closedir(d);
    }

    void add(std::size_t folder, std::string name, std::string rel, KbSearchScope scope, const fs::path& path) {
        // With several scopes the same file can be reached twice, as through Root and Notes. The
        // first scope that lists it keeps it.
        if (track_visited && !visited.insert(path.string()).second) return;
        if (rel.starts_with("raw/yuandian-cache/") && file_name_of(rel).starts_with("SEARCH-")) return;
        files.push_back({folder, std::move(name), std::move(rel), scope});
    }

    // `name` is opened in the folder `dir_fd` (AT_FDCWD: `name` is the
    // path); nothing when the file is no candidate, or when reading it
    // failed the search (`failed` set).
    std::optional<Doc> load(int dir_fd, const char* name, std::string rel, KbSearchScope scope,
                            std::optional<LocalKbError>& failed) const {
        // Opening by name within the listed folder spares resolving the whole path again for each
        // file.
        const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            // Just a refused permission is passed over. Other errors, such as a file removed after
            // it was listed, fail the whole search.
            if (fd < 0 && (errno == EACCES || errno == EPERM)) return std::nullopt;  // unreadable: skipped
            // errno is saved before close is called, which could change it.
            failed = LocalKbError::io(errno);
            if (fd >= 0) ::close(fd);
            return std::nullopt;
        }
        if (static_cast<std::uint64_t>(st.st_size) > kKbMaxFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
        std::string bytes;
        std::size_t got = 0;
        // Reads straight into the string without filling it with zeros first. The size returned is
        // what was really read, so a file that became shorter meanwhile leaves no stray bytes at
        // the end.
        bytes.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* data, std::size_t size) {
            while (got < size) {
                const ssize_t n = ::read(fd, data + got, size - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            return got;
        });
        ::close(fd);
        if (!core::is_valid_utf8(bytes)) return std::nullopt;
        Doc doc;
        const KbTextShape shape = kb_text_shape(bytes);
        // The folded copy is made only when the text has capitals to fold; for most Chinese texts
        // this saves a second copy.
        if (!plan.case_sensitive && shape.upper) doc.lower = core::ascii_lower(bytes);
        doc.rel_search = lower_if(rel, plan.case_sensitive);
        doc.raw = std::move(bytes);
        // The title comes from the text or the file's name, so a file with
        // no term in either is no candidate; only "未命名" is the title's own.
        // Counted once here: the candidate test, the frequencies and the score share them.
        bool any = false;
        doc.in_text.assign(plan.terms.size(), 0);
        for (const std::size_t k : order.by_length) {
            // A term holding a shorter term the text lacks is absent too.
            bool possible = true;
            // The parts were counted earlier in this loop, so a missing one gives a zero here
            // without a search.
            for (const std::size_t part : order.parts[k]) possible = possible && doc.in_text[part] > 0;
            const std::uint32_t n = possible ? searchers[k].count(doc.text()) : 0;
            doc.in_text[k] = n;
            any = any || n > 0 || contains_kb_bytes(doc.rel_search, plan.terms[k]);
        }
        // The title is not known yet. A file without a term in text or path can now match just
        // through the fallback title 未命名, so it is dropped here unless a term lies within that
        // word.
        if (!any && std::none_of(plan.terms.begin(), plan.terms.end(),
                                 [](const std::string& t) { return std::string_view("未命名").find(t) != std::string_view::npos; }))
            return std::nullopt;
        // The validity scan reads every line; a text naming none of its
        // markers has no finding.
        if (names_a_validity_marker(doc.raw)) doc.validity = kb_entry_validity(doc.raw);
        // A law no longer or not yet in force stays out of the results, unless its header says
        // that it is kept for historical research. The other kinds of finding stay in and are
        // marked on the hit.
        if (doc.validity && doc.validity->kind == KbEntryValidity::Kind::InactiveLaw) {
            const auto offset = kb_body_offset(doc.raw);
            const std::string_view header = offset ? std::string_view(doc.raw).substr(0, *offset) : std::string_view();
            if (core::ascii_lower(read_kb_header_value(header, "historical_research_only").value_or("")) != "true")
                return std::nullopt;
        }
        doc.title = kb_entry_title(rel, doc.raw);
        doc.title_search = lower_if(doc.title, plan.case_sensitive);
        // Reached only with a term that lies within 未命名; now the real title decides.
        if (!any) {
            for (const auto& t : plan.terms) any = any || doc.title_search.find(t) != std::string::npos;
            if (!any) return std::nullopt;
        }
        doc.doc_type = kb_doc_type(rel);
        // Length in characters, at least 1, so that an empty file that matched by its path does
        // not count as having no length.
        doc.length = std::max<std::size_t>(1, shape.scalars);
        doc.modified_at = std::max<std::int64_t>(0, st.st_mtim.tv_sec);
        doc.scope = scope;
        // Moved last, because title and document type are still taken from it above.
        doc.relative_path = std::move(rel);
        return doc;
    }

    // Reads the files listed so far, on a few threads when there are many,
    // into slots that keep the walk's order; then closes the folders done
    // listing. The first failure in walk order fails the search, as if the
    // files had been read one by one, and ends the walk.
    void read_listed() {
        const std::size_t base = slots.size();
        // Enlarged before the threads start. Each of them then writes to its own slot, and no
        // reference is lost by the vector growing.
        slots.resize(base + files.size());
        for_each_shared(files.size(), [&](std::size_t i) {
            FoundFile& f = files[i];
            const int dir_fd = f.folder == FoundFile::kNoFolder ? AT_FDCWD : folder_fds[f.folder];
            Slot& slot = slots[base + i];
            // The path is moved out of the list, which is thrown away right after this loop.
            slot.doc = load(dir_fd, f.name.c_str(), std::move(f.rel), f.scope, slot.failure);
        });
        files.clear();
        for (auto& [d, index] : listed) {
            folder_fds[index] = -1;
            ::closedir(d);
        }
        listed.clear();
        // Looks through the slots in walk order, so the reported error does not depend on which
        // thread was first.
        for (std::size_t i = base; i < slots.size() && !failure; ++i) failure = slots[i].failure;
    }

    // The candidates, in walk order.
    std::vector<Doc> take_docs() {
        // Files that were no candidates vanish here. From now on a document is known by its
        // position in this list, which hits keep as snippet_source.
        std::vector<Doc> docs;
        docs.reserve(slots.size());
        for (auto& slot : slots)
            if (slot.doc) docs.push_back(std::move(*slot.doc));
        slots.clear();
        return docs;
    }

    void walk(const fs::path& dir, const std::string& rel_dir, KbSearchScope scope) {
        if (failure) return;
        DIR* d = ::opendir(dir.c_str());
        // A folder that cannot be opened is left out without failing the search.
        if (!d) return;
        // The descriptor belongs to `d` and is closed with it, so it must not be closed on its
        // own.
        const int dfd = ::dirfd(d);
        const std::size_t folder = folder_fds.size();
        folder_fds.push_back(dfd);
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string rel = rel_dir.empty() ? std::string(name) : rel_dir + "/" + std::string(name);
            unsigned char type = e->d_type;
            // Some file systems do not report the type while listing. The entry itself is then
            // examined, without following a link.
            if (type == DT_UNKNOWN) {
                struct stat lst {};
                if (::fstatat(dfd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : S_ISREG(lst.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            // A search from the root leaves out the cache and excluded folders. Scopes that name a
            // folder, such as YuandianCache, do not go through this test.
            if (scope == KbSearchScope::Root && (rel == "raw/yuandian-cache" || has_ignored_segment(rel, true))) continue;
            if (type == DT_DIR) {
                // The parent stays open during the descent. A batch read down there may include
                // the parent's files, and their descriptor is still valid.
                walk(dir / e->d_name, rel, scope);
                if (failure) break;
                continue;
            }
            if (!text_extension(name)) continue;
            if (type == DT_LNK) {
                // A link to a file counts as the file; links to folders are not entered.
                struct stat st {};
                // Flag 0 follows the link, so what counts is the type of its target; a dangling
                // link is skipped.
                if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            } else if (type != DT_REG) {
                continue;
            }
            // The full path is needed only to recognise files seen before, so it is built only
            // when several scopes are searched.
            add(folder, std::string(name), rel, scope, track_visited ? dir / e->d_name : fs::path());
        }
        // Done even after a failure below, so that the destructor closes this folder too.
        listed.emplace_back(d, folder);
        if (listed.size() >= kOpenFolders) read_listed();
    }
};

// Folder of each scope relative to the base. GapLog names a single file, which the search adds
// directly and does not walk.
std::string_view scope_folder(KbSearchScope s) {
    switch (s) {
        case KbSearchScope::Root: return "";
        case KbSearchScope::Notes: return "raw/notes";
        case KbSearchScope::Companies: return "raw/companies";
        case KbSearchScope::CasesExperience: return "raw/cases-experience";
        case KbSearchScope::Sources: return "wiki/sources";
        case KbSearchScope::Topics: return "wiki/topics";
        case KbSearchScope::GapLog: return "gap-log.md";
        case KbSearchScope::YuandianCache: return "raw/yuandian-cache";
    }
    return "";
}

// Whether the text holds the whole query, from the term counts where they settle it.
bool text_has_query(const Doc& doc, const KbQueryPlan& plan, const TermOrder& order) {
    // Uses the counts first: if the query is itself a term, its count is the answer, and if a term
    // inside the query is missing, the query cannot be there. Only otherwise is the text searched.
    if (order.query_term) return doc.in_text[*order.query_term] > 0;
    for (const std::size_t k : order.in_query)
        if (doc.in_text[k] == 0) return false;
    return contains_kb_bytes(doc.text(), plan.query);
}

KbSearchHit score_doc(std::size_t index, const Doc& doc, const KbQueryPlan& plan, const TermOrder& order,
                      const std::vector<std::uint64_t>& df, std::uint64_t n, double average, const KbSearchOptions& options) {
    const std::string_view rel = doc.rel_search;
    const std::string_view title = doc.title_search;
    const std::string_view text = doc.text();
    KbSearchHit hit;
    // The counts for the text come from loading; those for title and path are taken here, where
    // only candidates are left.
    const KbTermScore terms = score_kb_terms(
        plan.terms.size(),
        [&](std::size_t k) {
            return KbTermCounts{doc.in_text[k], count_kb_occurrences(title, plan.terms[k]),
                                count_kb_occurrences(rel, plan.terms[k])};
        },
        df, n, average, doc.length);
    double score = terms.score;
    const std::uint64_t match_count = terms.text_hits;
    // The tests that search the text are passed as functions, so they need to run only when their
    // result matters. An article found with its law, or the whole phrase, sets the relevance to 1;
    // otherwise it comes from the clauses covered.
    const KbBonusFacts facts = add_kb_bonuses(
        score, contains_kb_bytes(title, plan.query), [&] { return text_has_query(doc, plan, order); },
        plan.law_name && (contains_kb_bytes(title, *plan.law_name) || contains_kb_bytes(rel, *plan.law_name)),
        [&] {
            return std::any_of(plan.article_forms.begin(), plan.article_forms.end(),
                               [&](const std::string& form) { return contains_kb_bytes(text, form); });
        },
        doc.doc_type);
    // The full search takes a law name as settling the query only with its article.
    hit.relevance = (facts.law_article || facts.phrase)
                        ? 1.0
                        : kb_clause_coverage(plan.terms, terms.matched, plan.clauses, df, n);
    (void)options;  // the snippet is cut once the hit is kept
    hit.meta = build_kb_hit_meta(doc.relative_path, doc.raw);
    hit.score = finish_kb_score(score, doc.relative_path, hit.meta);
    hit.match_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(match_count, 0xFFFFFFFFu));
    // Remembers the document, so that the snippet can be cut after ranking for the hits that are
    // kept.
    hit.snippet_source = index;
    hit.relative_path = doc.relative_path;
    hit.scope = std::string(kb_search_scope_name(doc.scope));
    hit.title = doc.title;
    hit.doc_type = doc.doc_type;
    hit.modified_at = doc.modified_at;
    set_kb_hit_validity(hit, doc.validity);
    return hit;
}

}  // namespace

std::expected<std::vector<KbSearchHit>, LocalKbError> search_kb_entries(const fs::path& root, std::string_view query,
                                                                        const KbSearchOptions& options) {
    const auto canonical_root = canonical_of(root);
    if (!canonical_root) return std::unexpected(LocalKbError::of(LocalKbError::Kind::RootNotFound, root.string()));
    const KbQueryPlan plan = build_kb_query_plan(query, options.case_sensitive);
    // A query without anything to look for is not an error and gives no hits.
    if (plan.query.empty() || plan.terms.empty()) return std::vector<KbSearchHit>();
    std::vector<TermSearcher> searchers;
    searchers.reserve(plan.terms.size());
    for (const auto& t : plan.terms) searchers.emplace_back(t);
    const TermOrder order(plan.terms, plan.query);
    const std::vector<KbSearchScope> scopes = options.scopes.value_or(std::vector<KbSearchScope>{KbSearchScope::Root});
    Walker walker(*canonical_root, plan, searchers, order, scopes.size() > 1);
    for (KbSearchScope scope : scopes) {
        const std::string folder(scope_folder(scope));
        const fs::path path = folder.empty() ? *canonical_root : *canonical_root / folder;
        struct stat st {};
        // A base need not have every folder, so a missing one is passed over.
        if (::stat(path.c_str(), &st) != 0) continue;
        if (scope == KbSearchScope::GapLog) {
            if (S_ISREG(st.st_mode)) walker.add(FoundFile::kNoFolder, path.string(), folder, scope, path);
        } else if (S_ISDIR(st.st_mode)) {
            walker.walk(path, folder, scope);
        }
        if (walker.failure) break;
    }
    // Reads the files left since the last full batch; in a small base this is the only read.
    if (!walker.failure) walker.read_listed();
    // One failure ends the search without partial results, which could be mistaken for a complete
    // answer.
    if (walker.failure) return std::unexpected(*walker.failure);
    const std::vector<Doc> docs = walker.take_docs();
    // At least 1, so that the average below is not a division by zero when nothing was found.
    const std::uint64_t n = std::max<std::uint64_t>(1, docs.size());
    double total_length = 0;
    for (const auto& d : docs) total_length += static_cast<double>(d.length);
    const double average = total_length / static_cast<double>(n);
    // Counts, for each term, the documents that hold it in text, title or path. All documents must
    // be loaded before this, as the scores weigh terms by how rare they are.
    std::vector<std::uint64_t> df(plan.terms.size(), 0);
    for (const auto& d : docs)
        for (size_t i = 0; i < plan.terms.size(); ++i)
            if (d.contains(i, plan.terms[i])) ++df[i];
    // Given its full size first, so each thread fills its own element and the order does not
    // depend on timing.
    std::vector<KbSearchHit> scored(docs.size());
    for_each_shared(docs.size(), [&](std::size_t i) {
        scored[i] = score_doc(i, docs[i], plan, order, df, n, average, options);
    });
    // Score descending, newer first, then walk order; only the pool the
    // folding works on is put in order.
    std::vector<std::size_t> rank(scored.size());
    for (std::size_t i = 0; i < rank.size(); ++i) rank[i] = i;
    // More than the limit is kept, because folding merges notes with their cards: a limit of 10
    // gives a pool of 40.
    const std::size_t pool = std::min(rank.size(), 2 * options.limit + 20);
    std::partial_sort(rank.begin(), rank.begin() + static_cast<std::ptrdiff_t>(pool), rank.end(), [&](std::size_t a, std::size_t b) {
        if (scored[a].score != scored[b].score) return scored[a].score > scored[b].score;
        if (scored[a].modified_at != scored[b].modified_at) return scored[a].modified_at > scored[b].modified_at;
        // The position as the last test makes the order complete, so equal hits come out the same
        // way each time.
        return a < b;
    });
    std::vector<KbSearchHit> hits;
    hits.reserve(pool);
    for (std::size_t k = 0; k < pool; ++k) hits.push_back(std::move(scored[rank[k]]));
    std::optional<std::vector<std::string>> names;
    const fs::path& root_path = *canonical_root;
    const KbCardOf card_of = [&](const std::string& note) -> std::optional<KbFoldCard> {
        // The card names are listed when a note first asks for its card, and then reused for the
        // rest of this search.
        if (!names) names = sorted_wiki_card_names(root_path);
        auto card = find_wiki_source_card(root_path, *names, note);
        if (!card) return std::nullopt;
        return KbFoldCard{card->first, kb_entry_title(card->first, card->second), build_kb_hit_meta(card->first, card->second),
                          std::nullopt};
    };
    // A card whose note cannot be read counts as changed, digest or not.
    const KbSourceChanged source_changed = [&](const KbHitMeta& card) {
        // Reads the path without a test, so this may be called only for a card that has a
        // card_source_path.
        const auto note = read_kb_text(root_path, *card.card_source_path);
        if (!note) return true;
        return card.card_source_digest ? kb_body_digest(*note) != *card.card_source_digest : card.source_changed;
    };
    auto kept = fold_kb_hits(std::move(hits), options.limit, card_of, source_changed);
    // Order of preference for the snippet: the whole query, then the article forms, then single
    // terms in their sorted order.
    std::vector<std::string> candidates{plan.query};
    for (const auto& f : plan.article_forms) candidates.push_back(f);
    for (const auto& t : plan.terms) candidates.push_back(t);
    for (auto& hit : kept) {
        // A hit whose source lies outside the loaded documents, as a card brought in by folding
        // may, keeps the snippet it has.
        if (hit.snippet_source >= docs.size()) continue;
        const Doc& d = docs[hit.snippet_source];
        // The place is found in the folded text, but the words shown come from the raw one, so
        // capitals are kept.
        hit.snippet = kb_snippet(d.raw, d.text(), candidates, options.snippet_window);
    }
    return kept;
}

}  // namespace qm::local_kb
