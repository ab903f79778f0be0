/*
 * Reads the text of a knowledge base entry, a header between "---" lines followed by a body, and
 * turns it into facts, list items and JSON. Text goes through parse_kb_front_matter into flat key
 * and value pairs; classify_kb_entry_text derives zone, date, status and counts from these;
 * kb_list_item_of and kb_entry_header_of copy the facts into the two shapes that to_json writes.
 * Facts from card metadata are added apart, by apply_kb_card_facts or as an argument. The parser
 * is lenient about where a header starts and ends, while split_kb_entry_text wants it at the very
 * start and closed, so one text can yield keys and still count as having no header. Malformed
 * values mostly become absent or empty instead of errors.
 */
#include "law/local_kb/entry_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "foundation/core/fs.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/kb_paths.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Limit for reading the head of an entry; what lies beyond it is not seen by callers of
// read_kb_entry_head.
constexpr std::size_t kHeadBytes = 65'536;

// Removes one mark at the start and returns a view into the same text, as the line splitter below
// does, so the caller's text must stay alive.
std::string_view without_bom(std::string_view text) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    return text;
}

// Lines split at "\n", with one trailing "\r" removed.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // A final line end starts no further line: "a\nb\n" gives "a" and "b", and an empty text gives
    // no lines.
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Decodes one header value. A quoted value ends at its closing quote and what follows is ignored,
// so "a" # b in double quotes gives a. A quote that is never closed falls through to the plain
// reading, which keeps the quote character and cuts a trailing comment.
std::string decode_value(std::string_view raw) {
    if (raw.starts_with('"')) {
        for (size_t i = 1; i < raw.size(); ++i) {
            // Steps over the escaped character, so an escaped quote does not end the value.
            if (raw[i] == '\\') {
                ++i;
                continue;
            }
            if (raw[i] == '"') {
                std::string inner(raw.substr(1, i - 1));
                // Copies the gaps between matches into a new string and goes on after each match,
                // so inserted text is not searched again within the same pass.
                auto replace_all = [&](std::string_view from, std::string_view to) {
                    std::string out;
                    size_t at = 0;
                    for (size_t hit; (hit = inner.find(from, at)) != std::string::npos; at = hit + from.size())
                        out.append(inner, at, hit - at).append(to);
                    out.append(inner, at);
                    inner = std::move(out);
                };
                replace_all("\\n", "\n");
                replace_all("\\t", "\t");
                replace_all("\\\"", "\"");
                replace_all("\\\\", "\\");
                return inner;
            }
        }
    } else if (raw.starts_with('\'')) {
        // Single quotes know no escapes: the next quote ends the value, and two quotes in a row
        // give an empty text.
        const size_t close = raw.find('\'', 1);
        if (close != std::string_view::npos) return std::string(raw.substr(1, close - 1));
    }
    // A "#" at the start or after whitespace begins a comment.
    size_t cut = raw.size();
    size_t pos = 0;
    // Starts as true so that a value beginning with "#" is all comment and decodes to an empty
    // text. In "a#b" the sign follows a letter and stays; in "a #b" the value is "a".
    bool after_space = true;
    while (pos < raw.size()) {
        const auto step = core::decode_utf8_at(raw, pos);
        // An invalid byte decodes with length 0; moving on by 1 keeps the loop from standing
        // still.
        const size_t n = step.length == 0 ? 1 : step.length;
        if (raw[pos] == '#' && after_space) {
            cut = pos;
            break;
        }
        after_space = step.length != 0 && core::is_unicode_whitespace(step.scalar);
        pos += n;
    }
    return std::string(core::trim(raw.substr(0, cut)));
}

// The first pair with the key wins, so a key repeated in the header keeps its earlier value.
std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return std::nullopt;
}

// Makes a missing value and one of nothing but whitespace the same, so that callers can fall back
// on either.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    const std::string_view t = core::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Text that is not JSON, and JSON that is not an array, both count as no value.
std::optional<Json> json_array_of(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    auto parsed = core::parse_json(*raw);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    return std::move(*parsed);
}

// Reads the references all or nothing: one item that is no object, or lacks a text law or article,
// empties the whole list, so a partly read list is never shown as complete.
std::vector<HeaderLawRef> law_refs_of(const std::optional<std::string>& raw) {
    std::vector<HeaderLawRef> out;
    const auto array = json_array_of(raw);
    if (!array) return out;
    for (const auto& item : *array) {
        if (!item.is_object()) return {};
        auto text = [&](const char* key) -> std::optional<std::string> {
            const auto it = item.find(key);
            // A value of another type counts as missing, so an article written as the number 12
            // empties the list, while "12" is accepted.
            if (it == item.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        HeaderLawRef ref;
        auto law = text("law");
        auto article = text("article");
        if (!law || !article) return {};
        ref.law = *law;
        ref.article = *article;
        ref.suffix = text("suffix").value_or("");
        // A blank date is dropped, but one with content is kept as written, including surrounding
        // spaces.
        ref.effective = non_blank_trimmed(text("effective")) ? text("effective") : std::nullopt;
        out.push_back(std::move(ref));
    }
    return out;
}

std::string_view first_chars(std::string_view text, std::size_t chars) { return core::prefix_scalars(text, chars); }

// Both bounds are inclusive and given in Unix seconds; a value outside them has no date instead of
// a wrong one.
std::optional<std::string> local_date_of(std::int64_t secs) {
    // Outside what the calendar formatter can hold.
    if (secs < -62'135'596'800LL || secs > 253'402'300'799LL) return std::nullopt;
    return core::to_local(core::from_unix_seconds(secs)).date_text();
}

// Picks the date to show: created_at, then publish_time, then the fallback time. The fallback
// serves when both keys are missing or blank. A value that cannot be read as a date is shown as
// text instead.
std::optional<std::string> entry_date(const KbFrontMatter& fm, std::optional<std::int64_t> fallback) {
    std::optional<std::string> value = non_blank_trimmed(front_matter_scalar(fm, "created_at"));
    if (!value) value = non_blank_trimmed(front_matter_scalar(fm, "publish_time"));
    if (!value) return fallback ? local_date_of(*fallback) : std::nullopt;
    const std::string& v = *value;
    // Takes a dash at index 4 as the sign of a year first date and keeps 10 bytes, so
    // "2024-03-05T10:00" gives "2024-03-05". Month and day are not checked.
    if (v.size() >= 10 && v[4] == '-') {
        // The cut may fall inside a multi-byte character, so it moves back to that character's
        // first byte. In "2024-3-5日" the last character takes bytes 8 to 10, so the cut goes from
        // 10 to 8. For a text of exactly 10 bytes the loop reads the string's closing NUL and
        // stops.
        size_t cut = 10;
        while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
        return v.substr(0, cut);
    }
    // Digits alone are read as Unix seconds. The length limit of 19 still admits numbers too large
    // for long long; stoll throws on those, and the empty catch lets them go on to the text form.
    // So does a number out of date range, such as 1700000000000.
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) && v.size() <= 19) {
        try {
            const long long secs = std::stoll(v);
            if (auto d = local_date_of(secs)) return d;
        } catch (...) {
        }
    }
    // Free text is shown as written, limited to 40 characters and not bytes.
    return std::string(first_chars(v, 40));
}

}  // namespace

// Splits into two views that together make up the text without its byte order mark. The opening
// "---" must be the very first line. If it is missing, or no closing line follows, the header is
// empty and the whole text is body.
KbEntrySplit split_kb_entry_text(std::string_view text) {
    text = without_bom(text);
    size_t line_start;
    if (text.starts_with("---\n")) line_start = 4;
    else if (text.starts_with("---\r\n")) line_start = 5;
    else return {{}, text};
    while (line_start < text.size()) {
        const size_t nl = text.find('\n', line_start);
        // The end lies after the line break, so the closing fence belongs to the header. In
        // "---\na: 1\n---\nB\n" the header is the first 13 bytes and the body is "B\n".
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(line_start, (nl == std::string_view::npos ? text.size() : nl) - line_start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (core::trim(line) == "---") return {text.substr(0, end), text.substr(end)};
        line_start = end;
    }
    return {{}, text};
}

// Collects the header's keys without reporting errors: a line that it cannot use is skipped. It
// gives an empty result when the text does not begin with "---".
KbFrontMatter parse_kb_front_matter(std::string_view text) {
    KbFrontMatter fm;
    // Blank lines and spaces before the opening fence are accepted here, unlike in the split
    // above.
    text = core::trim_start_unicode_whitespace(without_bom(text));
    if (!text.starts_with("---")) return fm;
    text.remove_prefix(3);
    if (text.starts_with("\r\n")) text.remove_prefix(2);
    else if (text.starts_with('\n')) text.remove_prefix(1);
    // Without a closing fence the loop runs to the end of the text, so body lines with a colon are
    // taken as keys too.
    for (std::string_view line : lines_of(text)) {
        if (core::trim(line) == "---") break;
        // Keeps each header line, comments and list items included, with a plain "\n".
        // front_matter_list_value needs these lines later because block lists do not fit the pairs
        // below.
        fm.text.append(line).push_back('\n');
        const std::string_view t = core::trim(line);
        if (t.empty() || t.starts_with('#')) continue;
        // The first colon separates, so "time_point: 10:30" gives the value "10:30". Indentation
        // is trimmed away, which puts nested keys in the same flat list.
        const size_t colon = t.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = core::trim(t.substr(0, colon));
        if (key.empty()) continue;
        const std::string_view raw = core::trim(t.substr(colon + 1));
        // Stores two forms of the value: the decoded one for plain fields, and the untouched one
        // for fields that hold JSON, where cutting at " #" or removing quotes would break the
        // array.
        fm.scalars.emplace_back(std::string(key), decode_value(raw));
        fm.raw_values.emplace_back(std::string(key), std::string(raw));
    }
    return fm;
}

std::optional<std::string> front_matter_scalar(const KbFrontMatter& fm, std::string_view key) {
    return lookup(fm.scalars, key);
}
std::optional<std::string> front_matter_raw(const KbFrontMatter& fm, std::string_view key) {
    return lookup(fm.raw_values, key);
}

// Reads a list written either as a JSON array on the key's line or as "- " lines below it. No
// value means that the key is missing or its inline part is not an array of texts. An empty list
// means that there were no items, or that a block item was in a form not handled here.
std::optional<std::vector<std::string>> front_matter_list_value(std::string_view header, std::string_view key) {
    const auto lines = lines_of(header);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = core::trim(lines[i]);
        if (t.empty() || t.starts_with('#')) continue;
        const size_t colon = t.find(':');
        if (colon == std::string_view::npos || core::trim(t.substr(0, colon)) != key) continue;
        const std::string_view after = core::trim(t.substr(colon + 1));
        std::vector<std::string> items;
        if (!after.empty()) {
            auto parsed = core::parse_json(after);
            // One bad element refuses the whole inline list, and later lines with the same key are
            // not tried.
            if (!parsed || !parsed->is_array()) return std::nullopt;
            for (const auto& v : *parsed) {
                if (!v.is_string()) return std::nullopt;
                items.push_back(v.get<std::string>());
            }
            return items;
        }
        for (size_t j = i + 1; j < lines.size(); ++j) {
            const std::string_view line = lines[j];
            const std::string_view lt = core::trim(line);
            // The trimmed line is checked first; it has content only if the line does, so front()
            // is never called on an empty line.
            const bool indented = !lt.empty() && (line.front() == ' ' || line.front() == '\t');
            // An item may be indented or start at the first column. A blank line or the next key
            // matches neither and ends the list.
            if (!(indented || line == "-" || line.starts_with("- "))) break;
            if (lt != "-" && !lt.starts_with("- ")) break;
            // Drops the dash: "  - 合同" is trimmed to "- 合同" and gives "合同". A lone "-" gives
            // nothing and is passed over below.
            std::string_view item = core::trim(lt.substr(1));
            if (item.empty()) continue;
            if (item.front() == '"' || item.front() == '\'') {
                // The opening quote must also be the last character, and the length check stops a
                // single quote from matching itself. Otherwise the whole list is answered as
                // empty.
                if (item.size() < 2 || item.back() != item.front()) return std::vector<std::string>{};
                item = item.substr(1, item.size() - 2);
            } else if (item.find(" #") != std::string_view::npos || item.find(": ") != std::string_view::npos ||
                       item.starts_with('#') || item.starts_with('[') || item.starts_with('{') || item.ends_with(':')) {
                // A comment, a nested mapping or a bracketed value would need a full YAML reader,
                // so such an item empties the list instead of appearing as wrong text.
                return std::vector<std::string>{};
            }
            if (!item.empty()) items.emplace_back(item);
        }
        return items;
    }
    return std::nullopt;
}

// The suffix is written even when empty, while an absent effective date leaves out its key.
Json HeaderLawRef::to_json() const {
    Json j = Json::object();
    j["law"] = law;
    j["article"] = article;
    j["suffix"] = suffix;
    if (effective) j["effective"] = *effective;
    return j;
}

// Gathers the issue fields. legal_issues and both reference lists must be JSON arrays on one line,
// read from the raw values; issue_topics may also be a block list and so is read from the kept
// header text.
KbIssueSummary read_kb_issue_summary(const KbFrontMatter& fm) {
    KbIssueSummary s;
    if (const auto array = json_array_of(front_matter_raw(fm, "legal_issues"))) {
        for (const auto& v : *array) {
            if (!v.is_string()) {
                // Drops the items already added, so one element that is no text leaves no half
                // list behind.
                s.legal_issues.clear();
                break;
            }
            s.legal_issues.push_back(v.get<std::string>());
        }
    }
    s.issue_topics = front_matter_list_value(fm.text, "issue_topics").value_or(std::vector<std::string>{});
    s.law_refs = law_refs_of(front_matter_raw(fm, "law_refs"));
    s.law_refs_unverified = law_refs_of(front_matter_raw(fm, "law_refs_unverified"));
    s.issues_status = non_blank_trimmed(front_matter_scalar(fm, "issues_status"));
    return s;
}

// Returns the first line that starts with "#" and has text after the signs, whatever the heading
// level. A line of signs alone is passed over, and a space after them is not required.
std::optional<std::string> first_heading_title(std::string_view body) {
    for (std::string_view line : lines_of(body)) {
        std::string_view t = core::trim(line);
        if (!t.starts_with('#')) continue;
        while (t.starts_with('#')) t.remove_prefix(1);
        t = core::trim(t);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

// Tries the header title, then the first heading of the body, then the file name. The result is
// empty only if the path is empty as well.
std::string kb_entry_header_title(std::string_view relative_path, std::string_view text) {
    if (auto title = non_blank_trimmed(front_matter_scalar(parse_kb_front_matter(text), "title"))) return *title;
    if (auto heading = first_heading_title(split_kb_entry_text(text).body)) return *heading;
    std::string rel(relative_path);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const size_t slash = rel.rfind('/');
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // Cuts at the last dot: "raw/a.b.md" gives "a.b". A name such as ".md" would become empty, so
    // the whole path is returned for it.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name.empty() ? rel : name;
}

std::optional<std::string> read_kb_entry_head(const fs::path& path) {
    auto bytes = core::read_file_prefix(path, kHeadBytes);
    if (!bytes) return std::nullopt;
    // The size limit can cut a character in two, so the text is made valid UTF-8 before it is
    // parsed.
    return core::to_valid_utf8_lossy(*bytes);
}

std::optional<std::int64_t> kb_file_mtime_secs(const fs::path& path) {
    struct stat st {};
    // A failed stat and a time before 1970 both give no value, and the entry then has no fallback
    // date.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Derives what lists and headers show from path and text, without reading the file itself. The
// fallback time is used for the date when the header names none.
KbEntryFacts classify_kb_entry_text(std::string_view relative_path, std::string_view text,
                                    std::optional<std::int64_t> fallback_secs) {
    KbEntryFacts f;
    const KbFrontMatter fm = parse_kb_front_matter(text);
    const KbIssueSummary issues = read_kb_issue_summary(fm);
    std::string rel(relative_path);
    // Done before classification, so that paths with either separator are classified alike.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const auto cls = classify_kb_entry(rel, front_matter_scalar(fm, "material_kind").value_or(""),
                                       front_matter_scalar(fm, "source_label").value_or(""));
    f.zone = cls.zone;
    f.kind = cls.kind;
    if (f.zone == "commentary") {
        f.source_name = non_blank_trimmed(front_matter_scalar(fm, "account_name"));
        if (!f.source_name) f.source_name = non_blank_trimmed(front_matter_scalar(fm, "author"));
    }
    f.date = entry_date(fm, fallback_secs);
    // Left unset for other kinds, so a reader can tell "not confirmed" from "cannot be confirmed".
    // Letter case in the header value does not matter.
    if (f.kind == "research_note")
        f.verified = core::ascii_lower(front_matter_scalar(fm, "lawyer_verified").value_or("")) == "true";
    // The presence of a validity finding is what marks the entry as non-current; the label just
    // says which kind it is.
    if (const auto validity = kb_entry_validity(text)) {
        f.validity_label = std::string(validity_label(validity->kind));
        f.non_current = true;
    }
    const auto status = front_matter_scalar(fm, "wiki_status");
    // An absent status equals neither word, so an entry without one is neither pending nor
    // skipped.
    f.pending = status == "pending_review";
    f.skipped = status == "skipped";
    f.has_front_matter = !split_kb_entry_text(text).header.empty();
    if (!issues.legal_issues.empty()) f.issue_count = issues.legal_issues.size();
    // Counts both lists together: two confirmed references and one unverified give 3 here and 1
    // below. Counts of zero stay unset, and their keys are then missing from the JSON.
    const std::size_t refs = issues.law_refs.size() + issues.law_refs_unverified.size();
    if (refs > 0) f.law_ref_count = refs;
    if (!issues.law_refs_unverified.empty()) f.unverified_law_count = issues.law_refs_unverified.size();
    f.issue_topics = issues.issue_topics;
    f.issues_status = issues.issues_status;
    return f;
}

// Fills what the facts know. Snippet, match details and actions stay at their defaults for the
// caller to set, and the card fields come from apply_kb_card_facts.
KbListItem kb_list_item_of(std::string relative_path, std::string title, const KbEntryFacts& f) {
    KbListItem item;
    item.relative_path = std::move(relative_path);
    item.title = std::move(title);
    item.zone = f.zone;
    item.kind = f.kind;
    item.source_name = f.source_name;
    item.date = f.date;
    item.verified = f.verified;
    item.non_current = f.non_current;
    item.pending = f.pending;
    item.skipped = f.skipped;
    item.issue_count = f.issue_count;
    item.law_ref_count = f.law_ref_count;
    item.unverified_law_count = f.unverified_law_count;
    item.issues_status = f.issues_status;
    item.issue_topics = f.issue_topics;
    return item;
}

// Must run after the item has its facts, because the last step uses the card's source name only
// where the header gave none.
void apply_kb_card_facts(KbListItem& item, const KbHitMeta& card) {
    item.tiers = card.tiers;
    item.source_kind = card.source_kind;
    item.reference_only = card.reference_only;
    item.lawyer_verified = card.lawyer_verified;
    item.card_source_path = card.card_source_path;
    item.source_changed = card.source_changed;
    // Cleared first, so applying a card twice does not list its originals twice.
    item.folded_originals.clear();
    for (const auto& f : card.folded_originals) item.folded_originals.push_back({f.relative_path, f.title});
    if (!item.source_name) item.source_name = card.source_name;
}

// Compares the digest recorded on the card with one of the source's present body. A card without
// path or digest cannot be checked and counts as unchanged, while a source that cannot be read
// counts as changed.
bool kb_card_source_changed(const fs::path& root, const KbHitMeta& card) {
    if (!card.card_source_path || !card.card_source_digest) return false;
    const auto source = read_kb_text(root, *card.card_source_path);
    return !source || kb_body_digest(*source) != *card.card_source_digest;
}

// Some flags, such as skipped and sourceChanged, are written only when true, while nonCurrent,
// pending and referenceOnly are written in both states. A reader must take a missing flag as
// false.
Json KbListItem::to_json() const {
    Json j = Json::object();
    j["relativePath"] = relative_path;
    j["title"] = title;
    j["zone"] = zone;
    j["kind"] = kind;
    j["snippet"] = snippet;
    if (source_name) j["sourceName"] = *source_name;
    if (date) j["date"] = *date;
    // Tests whether a value is present, not whether it is true, so an unconfirmed research note is
    // written as false.
    if (verified) j["verified"] = *verified;
    j["nonCurrent"] = non_current;
    j["matchedBy"] = matched_by;
    j["pending"] = pending;
    if (skipped) j["skipped"] = true;
    if (locate) j["locate"] = *locate;
    if (!tiers.empty()) j["tiers"] = tiers;
    if (source_kind) j["sourceKind"] = *source_kind;
    j["referenceOnly"] = reference_only;
    if (lawyer_verified) j["lawyerVerified"] = true;
    if (card_source_path) j["cardSourcePath"] = *card_source_path;
    if (source_changed) j["sourceChanged"] = true;
    if (!folded_originals.empty()) {
        Json list = Json::array();
        for (const auto& f : folded_originals) list.push_back(f.to_json());
        j["foldedOriginals"] = std::move(list);
    }
    if (low_relevance) j["lowRelevance"] = true;
    if (issue_count) j["issueCount"] = *issue_count;
    if (law_ref_count) j["lawRefCount"] = *law_ref_count;
    if (unverified_law_count) j["unverifiedLawCount"] = *unverified_law_count;
    if (issues_status) j["issuesStatus"] = *issues_status;
    if (!issue_topics.empty()) j["issueTopics"] = issue_topics;
    j["actions"] = actions.to_json();
    return j;
}

// Joins four sources: header fields as decoded, derived facts, issue lists and card metadata. All
// four should come from the same entry, since nothing here compares them.
KbEntryHeader kb_entry_header_of(const KbFrontMatter& fm, const KbEntryFacts& facts, const KbIssueSummary& issues,
                                 const KbHitMeta& card) {
    KbEntryHeader h;
    h.title = front_matter_scalar(fm, "title");
    h.material_kind = front_matter_scalar(fm, "material_kind");
    h.source_label = front_matter_scalar(fm, "source_label");
    h.card_source_path = card.card_source_path;
    h.lawyer_verified = card.lawyer_verified;
    h.reference_only = card.reference_only;
    h.is_case = card.is_case;
    h.kb_level = front_matter_scalar(fm, "kb_level");
    h.wiki_status = front_matter_scalar(fm, "wiki_status");
    h.source_name = facts.source_name;
    h.author = front_matter_scalar(fm, "author");
    h.publish_time = front_matter_scalar(fm, "publish_time");
    h.created_at = front_matter_scalar(fm, "created_at");
    h.question = front_matter_scalar(fm, "question");
    h.stance = front_matter_scalar(fm, "stance");
    h.region = front_matter_scalar(fm, "region");
    h.time_point = front_matter_scalar(fm, "time_point");
    h.zone = facts.zone;
    h.kind = facts.kind;
    // The third state is lost here: an entry that cannot be confirmed also reads as false, unlike
    // in the list item.
    h.verified = facts.verified.value_or(false);
    h.non_current = facts.non_current;
    h.validity_label = facts.validity_label;
    h.legal_issues = issues.legal_issues;
    h.issue_topics = issues.issue_topics;
    h.law_refs = issues.law_refs;
    h.law_refs_unverified = issues.law_refs_unverified;
    h.issues_status = issues.issues_status;
    return h;
}

Json KbEntryHeader::to_json() const {
    Json j = Json::object();
    // Leaves out absent fields, but a key that is present with an empty value is still written as
    // an empty text.
    auto opt = [&](const char* key, const std::optional<std::string>& v) {
        if (v) j[key] = *v;
    };
    auto refs = [](const std::vector<HeaderLawRef>& list) {
        Json a = Json::array();
        for (const auto& r : list) a.push_back(r.to_json());
        return a;
    };
    opt("title", title);
    opt("materialKind", material_kind);
    opt("sourceLabel", source_label);
    opt("cardSourcePath", card_source_path);
    if (lawyer_verified) j["lawyerVerified"] = true;
    // Written only when true, whereas the list item writes this key in both states.
    if (reference_only) j["referenceOnly"] = true;
    if (is_case) j["isCase"] = true;
    opt("kbLevel", kb_level);
    opt("wikiStatus", wiki_status);
    opt("sourceName", source_name);
    opt("author", author);
    opt("publishTime", publish_time);
    opt("createdAt", created_at);
    opt("question", question);
    opt("stance", stance);
    opt("region", region);
    opt("timePoint", time_point);
    j["zone"] = zone;
    j["kind"] = kind;
    j["verified"] = verified;
    j["nonCurrent"] = non_current;
    opt("validityLabel", validity_label);
    if (!legal_issues.empty()) j["legalIssues"] = legal_issues;
    if (!issue_topics.empty()) j["issueTopics"] = issue_topics;
    if (!law_refs.empty()) j["lawRefs"] = refs(law_refs);
    if (!law_refs_unverified.empty()) j["lawRefsUnverified"] = refs(law_refs_unverified);
    opt("issuesStatus", issues_status);
    return j;
}

}  // namespace qm::local_kb
