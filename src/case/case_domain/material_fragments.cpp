/*
 * Loads the stored texts of a case's live materials, finds a quoted fragment in them and turns the
 * place found into an evidence anchor. load_recognised_materials takes rows from the database and
 * texts through the caller's reader; locate_fragment searches the result and points back into it;
 * anchor_of_fragment copies what it needs through that pointer. The loaded vector therefore has to
 * stay alive and unmoved until the anchor is made. Searching and comparing both go through
 * visible_chars, so a change to what counts as equal belongs there or in folded.
 */
#include "case/case_domain/material_fragments.h"

#include <fmt/format.h>

#include <algorithm>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::case_domain {

namespace {

using Fail = std::unexpected<std::string>;

// An empty expected hash skips the comparison, so a text with no recorded hash is accepted as
// read. A failed read and a mismatch both come back as messages that open with `what`.
std::expected<std::string, std::string> read_checked(const SourceViewTextReader& read, std::string_view ref,
                                                     std::string_view expected_sha256, std::string_view what) {
    auto text = read(ref);
    if (!text) return Fail(fmt::format("{}读不出来：{}", what, text.error()));
    if (!expected_sha256.empty() && core::sha256_hex(*text) != expected_sha256)
        return Fail(fmt::format("{}与登记的哈希不一致", what));
    return std::move(*text);
}

// c is the folded form used for comparing; begin and end are the byte offsets of the character as
// the source writes it, end exclusive. Keeping both lets a match on folded characters be cut from
// the unfolded text.
struct Char {
    char32_t c;
    size_t begin, end;
};

// A character as fragments compare it: full-width forms as their ASCII
// ones, and the brackets a case number is written with ((), （）, 〔〕, [],
// 【】) as one pair, so "(2024)" matches "（2024）" and "〔2024〕".
char32_t folded(char32_t c) {
    // Width goes first so that the switch sees ASCII brackets: U+FF3B less 0xFEE0 is U+005B, "[",
    // which then becomes "(". In the same way U+FF12 becomes the digit 2.
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    switch (c) {
        case U'[': case U'〔': case U'【': case U'〖': return U'(';
        case U']': case U'〕': case U'】': case U'〗': return U')';
        default: return c;
    }
}

std::vector<Char> visible_chars(std::string_view s) {
    std::vector<Char> v;
    for (size_t pos = 0; pos < s.size();) {
        auto step = core::decode_utf8_at(s, pos);
        // A zero length would leave pos where it is and loop without end, so decoding stops here
        // and the rest of the text is left out.
        if (step.length == 0) break;
        if (!core::is_unicode_whitespace(step.scalar)) v.push_back({folded(step.scalar), pos, pos + step.length});
        pos += step.length;
    }
    return v;
}

std::string without_white_space(std::string_view s) {
    std::string out;
    // Copies the source bytes, not the folded characters, so "〔2025〕" keeps its own brackets.
    for (const auto& c : visible_chars(s)) out.append(s.substr(c.begin, c.end - c.begin));
    return out;
}

// The byte span of `needle` in `text`, white space ignored on both sides.
std::optional<std::pair<size_t, size_t>> find_loosely(std::string_view text, std::string_view needle) {
    const auto hay = visible_chars(text), pat = visible_chars(needle);
    // A needle of nothing but white space has no characters left and finds nothing, where the loop
    // below would match it at the first position.
    if (pat.empty() || pat.size() > hay.size()) return std::nullopt;
    for (size_t i = 0; i + pat.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < pat.size() && hay[i + k].c == pat[k].c) ++k;
        // The span runs from the first matched character to the end of the last, so white space
        // between them falls inside it and white space around them does not.
        if (k == pat.size()) return std::pair{hay[i].begin, hay[i + k - 1].end};
    }
    return std::nullopt;
}

}  // namespace

// A link whose active view is not at the highest registered revision yields no row and is left
// out. One failed read or hash mismatch fails the whole load, so a caller does not get a partial
// list.
std::expected<std::vector<RecognisedMaterial>, std::string> load_recognised_materials(
    db::Connection& conn, std::string_view space, std::string_view case_id, const SourceViewTextReader& read) {
    // The active source view of each live link, at the revision the case
    // registered for its document (the one anchors must name).
    auto stmt = conn.prepare(
        "SELECT l.document_id, r.source_view_revision, r.source_sha256, r.extracted_text_sha256, sv.id, "
        "sv.markdown_ref, p.text_sha256, "
        "coalesce((SELECT o.relative_path FROM material_observations o WHERE o.data_space_id = l.data_space_id "
        " AND o.document_link_id = l.id ORDER BY o.scan_generation DESC, o.observed_at DESC, o.id DESC LIMIT 1), '') "
        "FROM document_links l "
        "JOIN source_views sv ON sv.document_link_id = l.id AND sv.data_space_id = l.data_space_id AND sv.state = 'active' "
        "JOIN source_view_provenance p ON p.source_view_id = sv.id AND p.data_space_id = sv.data_space_id "
        "JOIN source_view_revisions r ON r.data_space_id = l.data_space_id AND r.case_file_id = l.case_file_id "
        " AND r.document_id = l.document_id AND r.source_view_revision = sv.revision "
        "WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 AND l.unlinked_at IS NULL "
        "AND r.source_view_revision = (SELECT max(x.source_view_revision) FROM source_view_revisions x "
        " WHERE x.data_space_id = l.data_space_id AND x.case_file_id = l.case_file_id AND x.document_id = l.document_id) "
        "ORDER BY 8, l.document_id");
    if (!stmt) return Fail("读取案件材料失败：" + stmt.error().text());
    if (auto b = stmt->bind_all(space, case_id); !b) return Fail("读取案件材料失败：" + b.error().text());
    struct Row {
        RecognisedMaterial m;
        std::string view_id, markdown_ref, text_sha256;
    };
    std::vector<Row> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return Fail("读取案件材料失败：" + more.error().text());
        if (!*more) break;
        Row r;
        // These indexes count from 0 along the SELECT list, while its ORDER BY 8 counts from 1 and
        // means the path read here as column 7. Moving a column means changing both.
        r.m.document_id = stmt->column_text(0);
        r.m.source_view_revision = stmt->column_int64(1);
        r.m.source_sha256 = stmt->column_text(2);
        r.m.extracted_text_sha256 = stmt->column_text(3);
        r.view_id = stmt->column_text(4);
        r.markdown_ref = stmt->column_text(5);
        r.text_sha256 = stmt->column_text(6);
        r.m.relative_path = stmt->column_text(7);
        rows.push_back(std::move(r));
    }
    stmt->reset();
    std::vector<RecognisedMaterial> out;
    for (auto& r : rows) {
        auto full = read_checked(read, r.markdown_ref, r.text_sha256, "「" + r.m.relative_path + "」的识别文本");
        if (!full) return Fail(full.error());
        r.m.full_text = std::move(*full);
        auto pages = conn.prepare("SELECT page_number, text_ref, content_sha256 FROM source_view_pages "
                                  "WHERE source_view_id = ?1 AND data_space_id = ?2 AND text_ref IS NOT NULL "
                                  "ORDER BY page_number");
        if (!pages) return Fail("读取材料分页失败：" + pages.error().text());
        if (auto b = pages->bind_all(r.view_id, space); !b) return Fail("读取材料分页失败：" + b.error().text());
        for (;;) {
            auto more = pages->step();
            if (!more) return Fail("读取材料分页失败：" + more.error().text());
            if (!*more) break;
            RecognisedPage p;
            p.number = static_cast<uint32_t>(pages->column_int64(0));
            auto text = read_checked(read, pages->column_text(1), pages->column_text(2),
                                     fmt::format("「{}」第 {} 页的识别文本", r.m.relative_path, p.number));
            if (!text) return Fail(text.error());
            p.text = std::move(*text);
            r.m.pages.push_back(std::move(p));
        }
        pages->reset();
        // Pages with a NULL text_ref were not selected. A material left with no pages is dropped,
        // although its whole text has already been read and checked.
        if (!r.m.pages.empty()) out.push_back(std::move(r.m));
    }
    return out;
}

std::optional<LocatedFragment> locate_fragment(const std::vector<RecognisedMaterial>& materials,
                                               std::string_view needle) {
    for (const auto& m : materials) {
        for (const auto& p : m.pages) {
            auto span = find_loosely(p.text, needle);
            if (!span) continue;
            // Ranges count in the whole recognised text, where the page's
            // text stands as it was stored; a page not found there cannot
            // be anchored.
            const size_t page_at = p.text.empty() ? std::string::npos : m.full_text.find(p.text);
            if (page_at == std::string::npos) continue;
            const size_t begin = page_at + span->first, end = page_at + span->second;
            const std::string_view full(m.full_text);
            auto line_of = [&](size_t byte) {
                return static_cast<uint32_t>(
                    1 + std::count(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(byte), '\n'));
            };
            LocatedFragment l;
            l.material = &m;
            l.page = p.number;
            l.fragment = std::string(full.substr(begin, end - begin));
            l.value = without_white_space(l.fragment);
            // end - 1 is the last byte of the fragment, so the second number is the line its last
            // character stands on. Lines count from 1 and include both ends; characters count
            // scalars, not bytes, from 0 with the end exclusive. A five-character fragment at the
            // very start gives lines {1, 1} and characters {0, 5}.
            l.lines = {line_of(begin), line_of(end - 1)};
            l.characters = {static_cast<uint32_t>(core::count_scalars(full.substr(0, begin))),
                            static_cast<uint32_t>(core::count_scalars(full.substr(0, end)))};
            return l;
        }
    }
    return std::nullopt;
}

bool same_fragment(std::string_view a, std::string_view b) {
    const auto x = visible_chars(a), y = visible_chars(b);
    // The four-iterator form compares lengths too, so a text that is a mere beginning of the other
    // is not the same. Two texts without visible characters are equal here, though locate_fragment
    // finds neither.
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const Char& l, const Char& r) { return l.c == r.c; });
}

// found.material must be set, so a default LocatedFragment cannot be passed. Each call makes a new
// id: anchoring one fragment twice gives two anchors. The anchor takes the text's own form, white
// space included, which is what the ranges measure.
EvidenceAnchor anchor_of_fragment(const LocatedFragment& found, std::string extractor_id, EvidenceExtractorKind kind,
                                  Timestamp extracted_at) {
    EvidenceAnchor a;
    a.id = core::new_uuid_v4();
    a.document_id = found.material->document_id;
    a.source_sha256 = found.material->source_sha256;
    a.extracted_text_sha256 = found.material->extracted_text_sha256;
    a.matched_fragment = found.fragment;
    a.extractor_id = std::move(extractor_id);
    a.extractor_kind = kind;
    a.page_number = found.page;
    a.source_view_revision = found.material->source_view_revision;
    a.line_range = found.lines;
    a.character_range = found.characters;
    a.extracted_at = extracted_at;
    return a;
}

}  // namespace qm::case_domain
