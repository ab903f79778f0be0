/*
 * Answers three read-only document tools for a case: listing its materials, reading part of one,
 * and searching one for a phrase. One tool set works on the case catalogue through the database;
 * the other passes its calls on to a `CaseDocumentTools`. A direct read or search takes an
 * ordinal, checks its arguments, resolves the document, lets the ledger and the exclusion rule
 * refuse, then loads the text, cuts it and records in the ledger what was handed out. Offsets,
 * lengths and hit positions count characters, although valid UTF-8 is searched by bytes.
 */
#include "case/case_reads/material_tools.h"

#include <algorithm>
#include <cstring>

#include "models/agent_protocol/native_host_tools.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/materials/candidate_text.h"
#include "case/materials/visual_annotation.h"

namespace qm::case_reads {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;


std::vector<case_domain::HostToolDescriptor> read_only_material_tool_descriptors() {
    // The runtime describes these tools to its model from the same table.
    std::vector<case_domain::HostToolDescriptor> tools;
    // The order matters: both factories at the end pair these descriptors by index with their own
    // list of kinds, so a name moved here would be served by the wrong operation. Each name has to
    // exist in the native tool table, since the entry found is used directly.
    for (const char* name : {"list_case_docs", "read_case_doc", "find_in_document"}) {
        const auto* d = agent_protocol::find_native_host_tool(name);
        tools.push_back({d->name, d->description, d->parameters.value, d->mutating});
    }
    return tools;
}

namespace {

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Counts a byte that does not decode as one character of one byte, so the loops built on this
// always move forward.
size_t step_length(std::string_view text, size_t pos) {
    const auto step = core::decode_utf8_at(text, pos);
    return step.length == 0 ? 1 : step.length;
}

// The byte position `count` characters after `byte`, or the end.
size_t advance_chars(std::string_view text, size_t byte, uint64_t count) {
    while (count > 0 && byte < text.size()) {
        byte += step_length(text, byte);
        --count;
    }
    return byte;
}

// Characters [start, end) of a text of `n` characters.
std::string char_slice(std::string_view text, uint64_t start, uint64_t end) {
    // The end must not lie before the start, as the difference is unsigned. The second walk goes
    // on from where the first stopped, and both stop at the end of the text, so an end that is too
    // large is harmless.
    const size_t from = advance_chars(text, 0, start);
    const size_t to = advance_chars(text, from, end - start);
    return std::string(text.substr(from, to - from));
}

// Collapses each run of white space to one space and stops at 800 characters, those spaces
// included. A space is written when the next visible character arrives, so leading and trailing
// runs leave nothing: "  a \n b " becomes "a b". Text of white space alone gives none, which
// callers use as the sign to try another source.
std::optional<std::string> normalized_excerpt(std::string_view text) {
    std::string out;
    bool space = false;
    size_t chars = 0;
    for (size_t pos = 0; pos < text.size() && chars < 800;) {
        const auto step = core::decode_utf8_at(text, pos);
        const size_t len = step.length == 0 ? 1 : step.length;
        if (core::is_unicode_whitespace(step.scalar)) {
            space = true;
        } else {
            if (space && !out.empty()) {
                out += ' ';
                if (++chars == 800) break;
            }
            space = false;
            out.append(text.substr(pos, len));
            ++chars;
        }
        pos += len;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// A stand-by source for the excerpt. The row must match the source view and its revision as well
// as the document, so a summary made from an earlier revision is not shown. Any database failure
// gives none, and the tool's answer goes out without an excerpt instead of failing.
std::optional<std::string> diligence_summary(const CaseDocToolState& state, const CaseDocRecord& r) {
    auto conn = state.database->acquire();
    if (!conn) return std::nullopt;
    auto stmt = conn->get().prepare(
        "SELECT summary FROM diligence_material_index WHERE data_space_id = ?1 AND case_id = ?2 AND "
        "document_link_id = ?3 AND source_view_id = ?4 AND source_view_revision = ?5 AND status = 'ok' "
        "ORDER BY updated_at DESC LIMIT 1");
    if (!stmt) return std::nullopt;
    (void)stmt->bind(1, state.data_space_id);
    (void)stmt->bind(2, state.case_file_id);
    (void)stmt->bind(3, r.doc_id);
    (void)stmt->bind(4, r.source_view_id);
    (void)stmt->bind(5, r.source_view_revision);
    auto row = stmt->step();
    if (!row || !*row || stmt->column_is_null(0)) return std::nullopt;
    return stmt->column_text(0);
}

// Used both to rebuild the marker line in front of selected pages and to recognise excerpts that
// begin in one, so the two must keep the same form.
std::string marker(uint32_t n) { return "--- 第 " + std::to_string(n) + " 页 ---"; }

// The first numbered page whose text, alone or after its marker line and a
// blank line, holds the first 80 characters of the probe (exactly).
std::optional<uint32_t> page_of_excerpt(std::string_view text, std::string_view probe) {
    if (!materials::has_page_markers(text)) return std::nullopt;
    // The probe is often a long slice that runs over several pages; its first 80 characters are
    // enough to tell where it begins.
    const std::string cut(core::prefix_scalars(core::trim_unicode_whitespace(probe), 80));
    auto holds = [&](uint32_t number, std::string_view page) {
        // An empty probe is held by the first page examined.
        if (cut.empty() || ::memmem(page.data(), page.size(), cut.data(), cut.size()) != nullptr) return true;
        // A match that is not inside the page text begins in the marker line
        // or the blank line after it, so it ends within the text's first bytes.
        const std::string head = marker(number) + "\n\n" + std::string(page.substr(0, cut.size()));
        return head.find(cut) != std::string::npos;
    };
    if (text.find('\r') == std::string_view::npos) {
        // Without carriage returns a page's text is the stretch between its
        // marker line and the next one, so it is looked at where it lies.
        std::optional<uint32_t> number;
        // The first byte after the current marker line. Until a marker has been seen `number` is
        // empty, so text in front of the first marker belongs to no page.
        size_t body = 0;
        auto page_ending = [&](size_t end) -> std::optional<uint32_t> {
            // With two marker lines in a row the end lies before the body, and the empty page is
            // passed over.
            if (!number || end <= body) return std::nullopt;
            const std::string_view page = core::trim_end_unicode_whitespace(text.substr(body, end - body));
            if (core::is_blank(page) || !holds(*number, page)) return std::nullopt;
            return number;
        };
        for (size_t pos = 0; pos < text.size();) {
            const size_t nl = text.find('\n', pos);
            const size_t line_end = nl == std::string_view::npos ? text.size() : nl;
            if (auto n = materials::parse_page_marker_line(text.substr(pos, line_end - pos))) {
                // A marker line closes the page before it. The byte before `pos` is the newline
                // that ends that page, so it is left out; at position 0 there is no page to close.
                if (auto found = page_ending(pos == 0 ? 0 : pos - 1)) return found;
                number = *n;
                body = nl == std::string_view::npos ? text.size() : nl + 1;
            }
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        // The last page has no marker after it and runs to the end of the text.
        return page_ending(text.size());
    }
    // Text with carriage returns goes through the general splitter, which builds the parts instead
    // of looking at them in place.
    for (const auto& part : materials::split_text_by_page_markers(text)) {
        if (part.opened_by_marker && holds(part.page_number, part.text)) return part.page_number;
    }
    return std::nullopt;
}

struct SelectedPages {
    std::string text;
    std::vector<uint32_t> pages;
    bool truncated = false;
    std::optional<uint32_t> truncated_at_page;
    // Characters of all the pages asked for, markers included, even when the cap keeps some of
    // them out of `text`; the reader sees it as `total_chars`.
    uint64_t size = 0;
};

// Joins the pages from `first` to `last`, each behind its marker line, up to `cap` characters; a
// cap of 0 sets no limit. The error texts are meant for the model and go out as invalid arguments.
std::expected<SelectedPages, std::string> select_pages(std::string_view text, uint32_t first, uint32_t last,
                                                       uint64_t cap) {
    if (last < first) return std::unexpected(std::string("page_from 不能大于 page_to"));
    if (!materials::has_page_markers(text)) {
        return std::unexpected(std::string("本件无页边界，请用 offset / length 或 find_in_document"));
    }
    std::vector<materials::PageMarkerPart> kept;
    std::string all;
    for (auto& part : materials::split_text_by_page_markers(text)) {
        // Text before the first marker has no page number and cannot be selected.
        if (!part.opened_by_marker) continue;
        if (!all.empty()) all += "、";
        // Page numbers are collected for the whole document, not just the range, so that the error
        // can list the pages that do exist.
        all += std::to_string(part.page_number);
        if (part.page_number >= first && part.page_number <= last) kept.push_back(std::move(part));
    }
    if (kept.empty()) {
        return std::unexpected("本件没有第 " + std::to_string(first) + "–" + std::to_string(last) + " 页（现有页码：" +
                               all + "）");
    }
    SelectedPages out;
    uint64_t out_chars = 0;
    for (const auto& page : kept) {
        out.size += core::count_scalars(marker(page.page_number)) + core::count_scalars(page.text) + 2;
    }
    for (const auto& page : kept) {
        std::string piece = (out.text.empty() ? "" : "\n\n") + marker(page.page_number) + "\n\n" + page.text;
        const uint64_t piece_chars = core::count_scalars(piece);
        // Pages are added whole. With a cap of 30000, a first page of 20000 characters and a
        // second of 15000, the second no longer fits: the text ends after page 1 and
        // `truncated_at_page` is 1.
        if (cap != 0 && out_chars + piece_chars > cap) {
            // A first page that is larger than the cap is cut to it, so a selection with a
            // positive cap does not come back empty.
            if (out.pages.empty()) {
                out.text += core::prefix_scalars(piece, cap);
                out.pages.push_back(page.page_number);
            }
            out.truncated = true;
            out.truncated_at_page = out.pages.back();
            break;
        }
        out.text += piece;
        out_chars += piece_chars;
        out.pages.push_back(page.page_number);
    }
    return out;
}

// None for an absent value, a negative one, a fraction or another type, so callers choose between
// a default and an error. An unsigned number is tested first, because reading it as signed could
// turn a large one negative.
std::optional<uint64_t> non_negative(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

// Absent and null both mean that no page was asked for. Anything else must be an integer from 1 to
// 4294967295, checked before the narrowing to 32 bits so that a larger number cannot wrap round to
// a valid page.
ToolResult<std::optional<uint32_t>> parse_page_arg(const Json& arguments, const char* name) {
    const Json* v = core::json_member(arguments, name);
    if (!v || v->is_null()) return std::optional<uint32_t>{};
    auto n = non_negative(v);
    if (!n || *n < 1 || *n > 0xFFFFFFFFull) {
        return std::unexpected(HostToolError::invalid_arguments(std::string(name) + " 必须是从 1 起的整数"));
    }
    return std::optional<uint32_t>(static_cast<uint32_t>(*n));
}

// Reports every failure to load the text as an internal error with its message kept, so it is not
// mistaken for a fault in the arguments.
ToolResult<MaterialTextRead> read_case_doc_text(const CaseDocToolState& state, const CaseDocRecord& r) {
    auto read = read_catalog_material_text(state, r);
    if (!read && read.error().kind != HostToolError::Kind::Internal)
        return std::unexpected(HostToolError::internal(read.error().message));
    return read;
}

uint64_t take_ordinal(const CaseDocToolState& state) {
    return state.read_ledger ? state.read_ledger->next_read_ordinal() : 0;
}

// A refusal is returned as a payload for the tool's normal output, not as an error, and the
// callers ask before any text is loaded.
std::optional<std::string> ledger_refusal(const CaseDocToolState& state, const CaseDocRecord& r) {
    if (!state.read_ledger) return std::nullopt;
    auto refusal = state.read_ledger->check_read(r.source_view_id);
    if (!refusal) return std::nullopt;
    return tool_refusal_payload(r.doc_id, refusal->kind, refusal->message);
}

ToolOutput text_output(std::string content) {
    ToolOutput out;
    out.content = std::move(content);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- searching

namespace {

// Han characters with their CJK punctuation and full-width forms.
bool is_cjk(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x3001 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF60);
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// A valid UTF-8 text without the runs of white space that a drawn PDF puts
// between two CJK characters or between two digits ("民 事 起 诉 状",
// "2 0 2 4"); `origin` holds, for each byte kept, its offset in the text.
struct SearchText {
    // When this is false, `text` and `origin` stay empty and the caller goes on with its own
    // string, which spares a copy.
    bool folded = false;  // some white space was left out
    std::string text;
    std::vector<size_t> origin;
};

// Finds the runs of white space to drop, then copies what lies between them byte by byte with its
// offsets. For "民 事" the single space at byte 3 goes, and `origin` becomes 0, 1, 2, 4, 5, 6. A
// space between Latin words, or between a digit and a Han character, stays.
SearchText without_drawn_gaps(std::string_view text) {
    SearchText out;
    struct Scalar {
        size_t pos, length;
        char32_t c;
    };
    std::vector<Scalar> scalars;
    for (size_t pos = 0; pos < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        if (step.length == 0) break;
        scalars.push_back({pos, step.length, step.scalar});
        pos += step.length;
    }
    // The runs to leave out, as [first, last) indices of scalars.
    std::vector<std::pair<size_t, size_t>> gaps;
    for (size_t i = 0; i < scalars.size();) {
        if (!core::is_unicode_whitespace(scalars[i].c)) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < scalars.size() && core::is_unicode_whitespace(scalars[j].c)) ++j;
        // A run at the very start or end has a neighbour on one side only and is kept.
        if (i > 0 && j < scalars.size()) {
            const char32_t before = scalars[i - 1].c, after = scalars[j].c;
            if ((is_cjk(before) && is_cjk(after)) || (is_digit(before) && is_digit(after))) gaps.emplace_back(i, j);
        }
        i = j;
    }
    if (gaps.empty()) return out;
    out.folded = true;
    out.text.reserve(text.size());
    out.origin.reserve(text.size());
    size_t from = 0;  // the next byte of the text to keep
    auto keep_to = [&](size_t end) {
        for (size_t b = from; b < end; ++b) out.origin.push_back(b);
        out.text.append(text.substr(from, end - from));
    };
    for (const auto& [first, last] : gaps) {
        keep_to(scalars[first].pos);
        from = last < scalars.size() ? scalars[last].pos : text.size();
    }
    keep_to(text.size());
    return out;
}

// Declared ahead because the search below calls it before its definition.
TextMatches find_exact_text_matches(std::string_view text, std::string_view query, size_t max_results,
                                    bool text_is_valid_utf8);

}  // namespace

// White space a drawn PDF puts between CJK characters or between digits is
// looked past, in the text and in the query; the positions are the text's.
TextMatches find_text_matches(std::string_view text, std::string_view query, size_t max_results,
                              bool text_is_valid_utf8) {
    if (query.empty()) return {};
    const bool valid = text_is_valid_utf8 || core::is_valid_utf8(text);
    // Folding gaps needs decodable text on both sides. Otherwise the exact search runs alone, and
    // its result has no `byte_ends`, which later code takes as the sign that a match is as long as
    // the query.
    if (!valid || !core::is_valid_utf8(query)) return find_exact_text_matches(text, query, max_results, valid);
    // The query is folded too, so "起 诉" typed with gaps finds "起诉" and the other way round.
    const SearchText needle = without_drawn_gaps(query);
    const std::string_view wanted = needle.folded ? std::string_view(needle.text) : query;
    const SearchText hay = without_drawn_gaps(text);
    if (!hay.folded) {
        TextMatches out = find_exact_text_matches(text, wanted, max_results, true);
        // The text has no gaps, so a match is as long as the folded query, which may be shorter
        // than the one passed in.
        for (size_t start : out.byte_starts) out.byte_ends.push_back(start + out.query_bytes);
        return out;
    }
    TextMatches out = find_exact_text_matches(hay.text, wanted, max_results, true);
    // Back to the text's own offsets, in characters and in bytes.
    size_t counted_byte = 0;
    uint64_t counted_chars = 0;
    for (size_t k = 0; k < out.byte_starts.size(); ++k) {
        const size_t at = out.byte_starts[k];
        // The end is taken from the last byte matched, plus one, so inner gaps count and a gap
        // after the match does not. In "民 事", a match of 6 bytes at 0 ends at origin 5, which is
        // 6, plus one: bytes 0 to 7 of the text.
        const size_t start = hay.origin[at], end = hay.origin[at + out.query_bytes - 1] + 1;
        // The count goes on from the previous hit, which works because the hits are in ascending
        // order, so the text is walked at most once. Continuation bytes are passed over, as they
        // begin no character.
        for (; counted_byte < start; ++counted_byte)
            if ((static_cast<unsigned char>(text[counted_byte]) & 0xC0) != 0x80) ++counted_chars;
        out.byte_starts[k] = start;
        out.byte_ends.push_back(end);
        out.starts[k] = counted_chars;
    }
    return out;
}

namespace {

// Finds every occurrence with ASCII letters compared without case, overlapping ones included.
// `total` counts them all, while positions are kept for the first `max_results`.
TextMatches find_exact_text_matches(std::string_view text, std::string_view query, size_t max_results,
                                    bool text_is_valid_utf8) {
    TextMatches out;
    if (query.empty()) return out;
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); };
    if ((text_is_valid_utf8 || core::is_valid_utf8(text)) && core::is_valid_utf8(query)) {
        // In valid UTF-8 an ASCII letter is a whole character and a match of
        // a valid query starts on a character boundary, so the search runs
        // over bytes; positions are counted in characters for the hits kept.
        std::string needle(query);
        for (char& c : needle) c = fold(static_cast<unsigned char>(c));
        const auto* base = reinterpret_cast<const unsigned char*>(text.data());
        const size_t n = text.size(), m = needle.size();
        // The rest of a candidate compared with the query, letters folded.
        auto rest_matches = [&](size_t at) {
            // Starts at 1, because the candidate was found by its first byte.
            for (size_t k = 1; k < m; ++k)
                if (static_cast<char>(fold(base[at + k])) != needle[k]) return false;
            return true;
        };
        // Candidates are found by their first byte in either case (the next
        // of each kept apart); restarting one byte on finds overlapping
        // matches too.
        const unsigned char lower = static_cast<unsigned char>(needle.front());
        const bool letter = lower >= 'a' && lower <= 'z';
        const unsigned char upper = letter ? static_cast<unsigned char>(lower - 'a' + 'A') : lower;
        // The last place where the query still fits. It is 0 when the text is shorter than the
        // query, a case that `next_of` and `next_exact` turn away by themselves.
        const size_t last_start = n >= m ? n - m : 0;
        auto next_of = [&](unsigned char b, size_t from) -> size_t {
            if (n < m || from > last_start) return n;
            const void* hit = std::memchr(base + from, b, last_start + 1 - from);
            return hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - base) : n;
        };
        // A query without letters needs no folding: the library's substring
        // search finds each match.
        const bool folds = std::any_of(needle.begin(), needle.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        auto next_exact = [&](size_t from) -> size_t {
            if (n < m || from > last_start) return n;
            const void* hit = ::memmem(base + from, n - from, needle.data(), m);
            return hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - base) : n;
        };
        // `n` stands for no further candidate. A query that begins with something other than a
        // letter has one form of its first byte, so the upper search stays at `n`.
        size_t next_lower = folds ? next_of(lower, 0) : next_exact(0), next_upper = folds && letter ? next_of(upper, 0) : n;
        size_t counted_byte = 0;
        uint64_t counted_chars = 0;
        for (;;) {
            // Takes the nearer of the two candidates, which keeps the hits in text order. For "ab"
            // in "AbaB" the upper search offers 0 and the lower one 2; both match, and the total
            // is 2.
            const size_t at = std::min(next_lower, next_upper);
            if (at >= n) break;
            if (!folds) {
                next_lower = next_exact(at + 1);
            } else {
                // The search that gave the candidate moves on before the rest is compared, so a
                // failed candidate cannot be offered again.
                if (at == next_lower) next_lower = next_of(lower, at + 1);
                else next_upper = next_of(upper, at + 1);
                if (!rest_matches(at)) continue;
            }
            ++out.total;
            if (out.starts.size() < max_results) {
                // Turns the byte position into a character position, going on from the last hit
                // kept. A match at byte 3 after one Han character has the position 1.
                for (; counted_byte < at; ++counted_byte)
                    if ((base[counted_byte] & 0xC0) != 0x80) ++counted_chars;
                out.starts.push_back(counted_chars);
                out.byte_starts.push_back(at);
            }
        }
        out.query_bytes = needle.size();
        out.query_chars = core::count_scalars(query);
        out.byte_search = true;
        return out;
    }
    // Otherwise character by character, each invalid part one character.
    std::vector<std::string_view> chars, needle;
    for (size_t pos = 0; pos < text.size();) {
        const size_t len = step_length(text, pos);
        chars.push_back(text.substr(pos, len));
        pos += len;
    }
    for (size_t pos = 0; pos < query.size();) {
        const size_t len = step_length(query, pos);
        needle.push_back(query.substr(pos, len));
        pos += len;
    }
    // Folding applies to ASCII letters; the bytes of other characters and of invalid parts must be
    // equal.
    auto same = [&](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
        return true;
    };
    size_t byte = 0;
    // Compares at each character in turn, with `byte` kept in step so that both kinds of position
    // are at hand for a hit. The sum in the condition avoids an unsigned underflow when the query
    // is longer than the text.
    for (size_t j = 0; j + needle.size() <= chars.size(); byte += chars[j].size(), ++j) {
        bool match = true;
        for (size_t k = 0; k < needle.size() && match; ++k) match = same(chars[j + k], needle[k]);
        if (!match) continue;
        ++out.total;
        if (out.starts.size() < max_results) {
            out.starts.push_back(j);
            out.byte_starts.push_back(byte);
        }
    }
    size_t qbytes = 0;
    for (auto c : needle) qbytes += c.size();
    out.query_bytes = qbytes;
    out.query_chars = needle.size();
    return out;
}

}  // namespace

// Gives the match with up to `window` characters on each side, fewer at the ends of the text. The
// matches must come from a search of this same text, and `index` must name a hit that was kept.
std::string match_context(std::string_view text, const TextMatches& matches, size_t index, size_t window) {
    const size_t byte_start = matches.byte_starts[index];
    const size_t query_bytes = matches.query_bytes;
    // After the character search invalid bytes may be present, so the cut is made with the same
    // character steps that counted the positions.
    if (!matches.byte_search) {
        const uint64_t start = matches.starts[index];
        const uint64_t from = start >= window ? start - window : 0;
        return char_slice(text, from, start + matches.query_chars + window);
    }
    // Back `window` characters from the match (a character starts at any
    // byte that is not a continuation byte), forward `window` after it.
    size_t from = byte_start;
    for (size_t k = 0; k < window && from > 0; ++k) {
        --from;
        while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    }
    // Where the search recorded an end it is used, since a match with gaps covers more of the text
    // than the query's own bytes.
    const size_t end = index < matches.byte_ends.size() ? matches.byte_ends[index] : byte_start + query_bytes;
    const size_t to = advance_chars(text, std::min(text.size(), end), window);
    return std::string(text.substr(from, to - from));
}

namespace {

// ---------------------------------------------------------------- the tools

enum class CaseDocTool { List, Read, Find };

// One class serves the three tools; `which_` picks the operation, and each instance holds its own
// copy of the state.
class CaseDocHostTool final : public host_tools::DescribedTool {
public:
    CaseDocHostTool(case_domain::HostToolDescriptor descriptor, CaseDocTool which, CaseDocToolState state)
        : DescribedTool(std::move(descriptor)), which_(which), state_(std::move(state)) {}

    ToolResult<ToolOutput> call(const Json& arguments, const ToolCallContext&) const override {
        // Without a database there is no case to work on, so this comes before any argument is
        // looked at.
        if (!state_.database) return std::unexpected(HostToolError::case_scope_missing());
        switch (which_) {
            case CaseDocTool::List: return list();
            case CaseDocTool::Read: return read(arguments);
            case CaseDocTool::Find: return find(arguments);
        }
        return std::unexpected(HostToolError::internal(std::string(kMaterialReadsUnavailable)));
    }

    std::optional<std::string> activity_label(const Json& arguments, const ToolCallContext&) const override {
        // The listing works on no single document, so it keeps no label.
        if (which_ == CaseDocTool::List || !state_.database) return std::nullopt;
        return case_doc_activity_label(state_, arguments);
    }

private:
    ToolResult<ToolOutput> list() const {
        const auto records = QM_TRY(list_catalog_materials(state_));
        Json list = Json::array();
        for (const auto& r : records) {
            // Missing values are written as null, so each entry has the same keys. Excluded
            // materials stay in the list with the reason and who excluded them; the refusal
            // happens when one is read.
            Json d = Json::object();
            d["display_name"] = opt(r.display_name);
            d["doc_id"] = r.doc_id;
            d["evidence_attitude"] = opt(r.evidence_attitude);
            d["exclude_reason"] = r.exclusion ? Json(r.exclusion->exclude_reason) : Json(nullptr);
            d["excluded"] = r.exclusion.has_value();
            d["excluded_by"] = r.exclusion ? Json(r.exclusion->excluded_by) : Json(nullptr);
            d["exclusion_confirmed_by_lawyer"] =
                r.exclusion ? Json(r.exclusion->exclusion_confirmed_by_lawyer) : Json(nullptr);
            d["importance"] = opt(r.importance);
            d["organized_category"] = opt(r.organized_category);
            d["party_side"] = opt(r.party_side);
            d["quality_state"] = r.quality_state;
            d["relative_path"] = r.relative_path;
            d["source_view_revision"] = r.source_view_revision;
            d["submission_stage"] = opt(r.submission_stage);
            list.push_back(std::move(d));
        }
        return text_output(list.empty() ? "[]" : core::to_json_text_pretty(list));
    }

    // Returns a stretch of one document, either by pages or by offset and length. Both ways end in
    // a slice, which then feeds the ledger, the excerpt and the page number.
    ToolResult<ToolOutput> read(const Json& arguments) const {
        // Taken before the arguments are checked, so a rejected call uses up an ordinal as well
        // when there is a ledger.
        const uint64_t ordinal = take_ordinal(state_);
        const std::string doc_id = QM_TRY(require_doc_id(arguments));
        const uint64_t offset = non_negative(core::json_member(arguments, "offset")).value_or(0);
        const bool length_given = core::json_member(arguments, "length") != nullptr;
        const auto len_arg = non_negative(core::json_member(arguments, "length"));
        // A length above 30000 is lowered to it, and one that is not a non-negative integer falls
        // back to 8000.
        const uint64_t length = len_arg ? std::min<uint64_t>(*len_arg, 30000) : 8000;
        const auto page_from = QM_TRY(parse_page_arg(arguments, "page_from"));
        const auto page_to = QM_TRY(parse_page_arg(arguments, "page_to"));
        if (page_to && !page_from) {
            return std::unexpected(HostToolError::invalid_arguments("提供 page_to 时必须同时提供 page_from"));
        }
        CaseDocResolution resolved = QM_TRY(resolve_case_doc_for_tool(state_, doc_id));
        // An id that does not resolve is answered with a payload the model can read, as normal
        // output.
        if (!resolved.record) return text_output(std::move(resolved.invalid_payload));
        const CaseDocRecord& r = *resolved.record;
        if (auto refused = ledger_refusal(state_, r)) return text_output(std::move(*refused));
        // An analysis round reads no excluded material.
        if (state_.frozen && r.exclusion)
            return text_output(tool_refusal_payload(r.doc_id, "excluded", kExcludedMaterialNotice));
        const MaterialTextRead read = QM_TRY(read_case_doc_text(state_, r));
        const std::string& text = read.text;

        // The result is filled from here on; the warning that the original has changed appears as
        // a key only when there is one.
        Json result = Json::object();
        if (read.warning) result["original_changed_after_analysis"] = *read.warning;
        std::string slice;
        bool has_more = false;
        uint64_t total_chars = 0;
        std::vector<uint32_t> returned;
        if (page_from) {
            const uint32_t to = page_to.value_or(*page_from);
            auto selected = select_pages(text, *page_from, to, length_given ? length : 30000);
            if (!selected) return std::unexpected(HostToolError::invalid_arguments(selected.error()));
            // In page mode the offset counts within the selected text, marker lines included, and
            // not within the whole document.
            const uint64_t n = core::count_scalars(selected->text);
            const uint64_t start = std::min<uint64_t>(offset, n);
            const uint64_t end = length_given ? std::min<uint64_t>(start + length, n) : n;
            slice = char_slice(selected->text, start, end);
            // More remains when pages were left out by the cap or when the slice stops before the
            // end of the selection.
            has_more = selected->truncated || end < n;
            total_chars = selected->size;
            returned = selected->pages;
            result["page_from"] = *page_from;
            result["page_to"] = to;
            result["pages_returned"] = returned;
            result["truncated"] = selected->truncated;
            if (selected->truncated && selected->truncated_at_page) {
                result["truncated_at_page"] = *selected->truncated_at_page;
                result["note"] = "已截断：字数上限，读到第 " + std::to_string(*selected->truncated_at_page) + " 页";
            }
        } else {
            const uint64_t n = core::count_scalars(text);
            // An offset past the end is pulled back to it, giving an empty slice and no error. For
            // 20000 characters, an offset of 16000 with the default length ends at 20000 and
            // `has_more` is false.
            const uint64_t start = std::min<uint64_t>(offset, n);
            const uint64_t end = std::min<uint64_t>(start + length, n);
            slice = char_slice(text, start, end);
            has_more = end < n;
            total_chars = n;
        }
        // A blank slice showed the model nothing, so it is not recorded as a read.
        if (state_.read_ledger && !core::is_blank(slice)) {
            state_.read_ledger->record_read(state_.case_file_id, r.doc_id, r.source_view_id, r.source_view_revision,
                                            core::count_scalars(slice), ordinal, 1);
        }
        auto excerpt = normalized_excerpt(materials::recognised_text_of_annotation(slice));
        // A slice without usable text takes its excerpt from the stored summary, if there is one
        // for this revision.
        if (!excerpt) {
            if (auto s = diligence_summary(state_, r)) excerpt = normalized_excerpt(*s);
        }
        result["_host_read_ordinal"] = ordinal;
        result["content"] = slice;
        result["doc_id"] = r.doc_id;
        result["excerpt"] = opt(excerpt);
        result["has_more"] = has_more;
        result["page_boundary"] = materials::has_page_markers(text) ? "markers" : "none";
        auto page = page_of_excerpt(text, slice);
        // When the slice cannot be placed on a page, the first page returned stands in for it.
        if (!page && !returned.empty()) page = returned.front();
        result["page_number"] = page ? Json(*page) : Json(nullptr);
        result["quality_state"] = r.quality_state;
        result["relative_path"] = r.relative_path;
        result["source_view_revision"] = r.source_view_revision;
        result["title"] = case_doc_title(r);
        result["total_chars"] = total_chars;
        return text_output(core::to_json_text(host_tools::with_sorted_keys(result)));
    }

    // Searches one document and returns the hits with their surroundings. The checks before the
    // text is loaded follow the same order as in `read`.
    ToolResult<ToolOutput> find(const Json& arguments) const {
        const uint64_t ordinal = take_ordinal(state_);
        const std::string doc_id = QM_TRY(require_doc_id(arguments));
        const Json* q = core::json_member(arguments, "query");
        std::string query;
        if (q && q->is_string()) query = std::string(core::trim_unicode_whitespace(q->get_ref<const std::string&>()));
        // The query is trimmed first, so white space alone counts as missing; the limit of 500 is
        // in characters.
        if (query.empty() || core::count_scalars(query) > 500) {
            return std::unexpected(HostToolError::invalid_arguments("缺少有效 query"));
        }
        size_t max_results = 10;
        // Keeps the number between 1 and 20: 0 becomes 1 and 50 becomes 20, while a negative or
        // non-integer value leaves the default of 10.
        if (auto m = non_negative(core::json_member(arguments, "max_results")))
            max_results = std::clamp<uint64_t>(*m, 1, 20);
        CaseDocResolution resolved = QM_TRY(resolve_case_doc_for_tool(state_, doc_id));
        if (!resolved.record) return text_output(std::move(resolved.invalid_payload));
        const CaseDocRecord& r = *resolved.record;
        if (auto refused = ledger_refusal(state_, r)) return text_output(std::move(*refused));
        // An analysis round reads no excluded material.
        if (state_.frozen && r.exclusion)
            return text_output(tool_refusal_payload(r.doc_id, "excluded", kExcludedMaterialNotice));
        const MaterialTextRead read = QM_TRY(read_case_doc_text(state_, r));
        const std::string& text = read.text;

        // The material reads give valid UTF-8 only.
        const TextMatches matches = find_text_matches(text, query, max_results, true);
        Json hits = Json::array();
        uint64_t context_chars = 0;
        std::optional<std::string> excerpt;
        for (size_t i = 0; i < matches.starts.size(); ++i) {
            std::string context = match_context(text, matches, i, 120);
            context_chars += core::count_scalars(context);
            // The first hit supplies the excerpt. It is taken before the context is moved into the
            // result.
            if (i == 0) excerpt = normalized_excerpt(context);
            hits.push_back(Json{{"context", std::move(context)}, {"start", matches.starts[i]}});
        }
        if (!excerpt) {
            if (auto s = diligence_summary(state_, r)) excerpt = normalized_excerpt(*s);
        }
        // Recorded only when there were hits, with the characters of all contexts added up; a
        // passage that lies in two contexts counts twice.
        if (state_.read_ledger && !matches.starts.empty()) {
            state_.read_ledger->record_read(state_.case_file_id, r.doc_id, r.source_view_id, r.source_view_revision,
                                            context_chars, ordinal, 0);
        }
        Json result = Json::object();
        if (read.warning) result["original_changed_after_analysis"] = *read.warning;
        result["_host_read_ordinal"] = ordinal;
        result["doc_id"] = r.doc_id;
        result["excerpt"] = opt(excerpt);
        result["hits"] = std::move(hits);
        // `match_count` is the number of hits returned and `total_match_count` that of all
        // matches. With 25 matches and the default limit they are 10 and 25, and this is true.
        result["hits_truncated"] = matches.starts.size() < matches.total;
        result["match_count"] = matches.starts.size();
        result["page_boundary"] = materials::has_page_markers(text) ? "markers" : "none";
        // The page of the first match as the text holds it, gaps and all.
        const std::string_view first =
            matches.byte_ends.empty() ? std::string_view(query)
                                      : std::string_view(text).substr(matches.byte_starts[0],
                                                                      matches.byte_ends[0] - matches.byte_starts[0]);
        // The page search compares exactly, so it needs the spelling and gaps of the text itself;
        // without a hit the query serves as the probe.
        auto page = page_of_excerpt(text, first);
        result["page_number"] = page ? Json(*page) : Json(nullptr);
        result["query"] = query;
        result["source_view_revision"] = r.source_view_revision;
        result["title"] = case_doc_title(r);
        result["total_match_count"] = matches.total;
        if (matches.total == 0) result["hint"] = "没有找到；如已读完该材料，请直接写报告，不必继续检索";
        return text_output(core::to_json_text(host_tools::with_sorted_keys(result)));
    }

    CaseDocTool which_;
    CaseDocToolState state_;
};

}  // namespace

// Builds the tools that read the catalogue directly. Each one gets a copy of the state, and the
// shared pointers in it keep the database and the ledger alive as long as a tool exists. A null
// ledger is allowed: reads are then neither refused by it nor recorded.
host_tools::ToolSet read_only_material_tool_for_case(std::shared_ptr<const db::V5Database> database,
                                                     const base::V5Paths& paths, std::string_view data_space_id,
                                                     std::string_view case_id,
                                                     std::shared_ptr<MaterialReadLedger> read_ledger) {
    auto descriptors = read_only_material_tool_descriptors();
    constexpr CaseDocTool kinds[] = {CaseDocTool::List, CaseDocTool::Read, CaseDocTool::Find};
    CaseDocToolState state;
    state.paths = paths;
    state.data_space_id = std::string(data_space_id);
    state.case_file_id = std::string(case_id);
    state.database = std::move(database);
    state.read_ledger = std::move(read_ledger);
    host_tools::ToolSet tools;
    for (size_t i = 0; i < descriptors.size(); ++i)
        tools.push_back(std::make_unique<CaseDocHostTool>(std::move(descriptors[i]), kinds[i], state));
    return tools;
}

namespace {

enum class MaterialTool { List, Read, Find };

// Holds the scope of one case and passes each call to the shared `CaseDocumentTools`, adding
// nothing of its own to arguments or results.
class ReadOnlyMaterialTool final : public host_tools::DescribedTool {
public:
    ReadOnlyMaterialTool(case_domain::HostToolDescriptor descriptor, MaterialTool which, ReadOnlyMaterialScope scope,
                         std::shared_ptr<const CaseDocumentTools> documents)
        : DescribedTool(std::move(descriptor)),
          which_(which),
          scope_(std::move(scope)),
          documents_(std::move(documents)) {}

    ToolResult<ToolOutput> call(const Json& arguments, const ToolCallContext& context) const override {
        // The tools can be built without a `CaseDocumentTools`; a call then fails with the text
        // that material reads are unavailable.
        if (!documents_) return std::unexpected(HostToolError::internal(std::string(kMaterialReadsUnavailable)));
        switch (which_) {
            case MaterialTool::List: return documents_->list_case_docs(scope_, arguments, context);
            case MaterialTool::Read: return documents_->read_case_doc(scope_, arguments, context);
            case MaterialTool::Find: return documents_->find_in_document(scope_, arguments, context);
        }
        return std::unexpected(HostToolError::internal(std::string(kMaterialReadsUnavailable)));
    }

    std::optional<std::string> activity_label(const Json& arguments, const ToolCallContext& context) const override {
        // The listing works on no single document, so it keeps no label.
        if (which_ == MaterialTool::List || !documents_) return std::nullopt;
        return documents_->document_label(scope_, arguments, context);
    }

private:
    MaterialTool which_;
    ReadOnlyMaterialScope scope_;
    std::shared_ptr<const CaseDocumentTools> documents_;
};

}  // namespace

// Differs from the factory above in passing calls on instead of reading the catalogue itself.
// `run` is carried in the scope as an opaque pointer, which keeps its object alive without this
// code knowing the type.
host_tools::ToolSet read_only_material_tool_for_case(std::shared_ptr<const db::V5Database> database,
                                                     const base::V5Paths& paths, std::string_view data_space_id,
                                                     std::string_view case_id, std::shared_ptr<const void> run,
                                                     std::shared_ptr<const CaseDocumentTools> documents) {
    auto descriptors = read_only_material_tool_descriptors();
    constexpr MaterialTool kinds[] = {MaterialTool::List, MaterialTool::Read, MaterialTool::Find};
    host_tools::ToolSet tools;
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        // Built anew in each round because it is moved into the tool; `database` and `run` are
        // copied, so all three tools share them.
        ReadOnlyMaterialScope scope{paths, std::string(data_space_id), std::string(case_id), database, run};
        tools.push_back(
            std::make_unique<ReadOnlyMaterialTool>(std::move(descriptors[i]), kinds[i], std::move(scope), documents));
    }
    return tools;
}

}  // namespace qm::case_reads
