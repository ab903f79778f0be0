/*
 * Works out which wording a set of edits removed, searches a revised Word package for what is left
 * of it, and spots hand-typed numbers in paragraphs Word numbers itself. derive_replaced_fragments
 * aligns each anchor with its replacement and yields fragments in the form find_residual_fragments
 * takes to search the body and then the story parts. find_duplicate_list_numbering reads the body
 * alone and uses strip_list_number_prefix to split a typed number from the text behind it. No
 * state is kept between calls. Alignment runs on code points, so a cut cannot fall inside a
 * character, while searching and prefix parsing use byte offsets into UTF-8.
 */
#include "documents/word_review/revision_checks.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "documents/docx_package/docx_package.h"
#include "documents/docx_package/word_xml.h"
#include "documents/word_review/read_view.h"

namespace qm::word_review {

namespace dp = docx_package;

namespace {

// Above this product of lengths the alignment table is not built.
constexpr std::uint64_t kMaxAlignmentCells = 1'000'000;

// One element per code point: 甲方 is six bytes but two elements, so the alignment's indexes step by
// whole characters.
std::u32string scalars_of(std::string_view text) {
    std::u32string out;
    for (core::Utf8Step step : core::Utf8Scalars(text)) out.push_back(step.scalar);
    return out;
}

std::string utf8_of(std::u32string_view scalars) {
    std::string out;
    for (char32_t c : scalars) core::append_utf8(out, c);
    return out;
}

// At least two CJK ideographs or four ASCII letters and digits: enough to
// be a name, a number or a date rather than a particle.
bool is_meaningful(std::string_view fragment) {
    std::size_t cjk = 0, ascii = 0;
    for (core::Utf8Step step : core::Utf8Scalars(fragment)) {
        // Punctuation, full-width digits and ideographs outside this range add to neither counter.
        // The counters are not summed: 三12 has one ideograph and two digits and fails both
        // thresholds. Testing for ASCII before isalnum keeps its argument in the range that
        // function accepts.
        if (step.scalar >= 0x4E00 && step.scalar <= 0x9FFF) ++cjk;
        else if (step.scalar < 0x80 && std::isalnum(static_cast<int>(step.scalar))) ++ascii;
    }
    return cjk >= 2 || ascii >= 4;
}

// The runs of anchor characters a longest common subsequence with the
// replacement leaves out.
std::vector<std::u32string> deleted_runs(const std::u32string& a, const std::u32string& b) {
    // The extra row and column stay zero and stand for empty suffixes, so reads at i + 1 and j + 1
    // need no bounds test.
    const std::size_t n = a.size(), m = b.size();
    // lcs[i][j]: common subsequence length of a[i..] and b[j..].
    std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
    // Filled from the ends backwards, because a cell depends on the cells below, to the right and
    // diagonally below.
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    std::vector<std::u32string> out;
    std::u32string run;
    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            // A shared character ends the current run. The clear is needed because a moved-from
            // string has an unspecified value.
            if (!run.empty()) out.push_back(std::move(run));
            run.clear();
            ++i, ++j;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            // Ties drop the anchor character first. For 编号123号 against 编号456号, 1, 2 and 3 are
            // collected before 4, 5 and 6 are skipped, giving the single run 123.
            run.push_back(a[i++]);
        } else {
            // Skipping an inserted character leaves the run open, since new text in between does
            // not divide what was deleted.
            ++j;
        }
    }
    // If the replacement ends first, the rest of the anchor was deleted too and joins any open
    // run. With i equal to n this appends nothing.
    run.append(a, i, std::u32string::npos);
    if (!run.empty()) out.push_back(std::move(run));
    return out;
}

struct Place {
    std::string location;
    std::string text;
};

// Resumes behind the whole match, so overlaps are not counted. The fragment must not be empty: the
// search would then find the same position forever.
std::size_t count_occurrences(std::string_view text, std::string_view fragment) {
    std::size_t n = 0;
    for (auto at = text.find(fragment); at != std::string_view::npos; at = text.find(fragment, at + fragment.size())) ++n;
    return n;
}

// Full-width digits and larger units such as 千 are not in the set, so a number written with them
// is not recognised.
bool is_numeral(char32_t c) {
    return (c >= '0' && c <= '9') || std::u32string_view(U"一二三四五六七八九十百零〇").find(c) != std::u32string_view::npos;
}

// Returns the byte offset of the first character that is not skipped, or the text's length. The
// ideographic space takes three bytes, hence the step by decoded length.
std::size_t skip_spaces(std::string_view text, std::size_t at, bool tabs) {
    while (at < text.size()) {
        const core::Utf8Step step = core::decode_utf8_at(text, at);
        if (step.scalar == U' ' || step.scalar == U'\u3000' || (tabs && step.scalar == U'\t')) at += step.length;
        else break;
    }
    return at;
}

// Returns the offset it was given when no numeral stands there, which strip_list_number_prefix
// reads as a missing number. The value is not checked, so any mix of numerals passes.
std::size_t skip_numerals(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const core::Utf8Step step = core::decode_utf8_at(text, at);
        if (!step.valid || !is_numeral(step.scalar)) break;
        at += step.length;
    }
    return at;
}

// A paragraph Word numbers itself: a w:numPr with a w:numId that is not 0.
bool is_auto_numbered(std::string_view paragraph_xml) {
    const auto properties = paragraph_xml.find("<w:numPr");
    if (properties == std::string_view::npos) return false;
    // The byte behind the eight of "<w:numId" must end the element name; otherwise this is a
    // longer name with the same start and the search moves on.
    auto id = paragraph_xml.find("<w:numId", properties);
    while (id != std::string_view::npos && id + 8 < paragraph_xml.size() &&
           std::string_view(" \t\n\r/>").find(paragraph_xml[id + 8]) == std::string_view::npos)
        id = paragraph_xml.find("<w:numId", id + 8);
    if (id == std::string_view::npos) return false;
    const auto close = paragraph_xml.find('>', id);
    const std::string_view tag = paragraph_xml.substr(id, close == std::string_view::npos ? std::string_view::npos : close - id);
    // Both quotes belong to the pattern, so an id of 10 is not taken for 0.
    return tag.find("w:val=\"0\"") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> derive_replaced_fragments(const std::vector<ReplacementEdit>& edits) {
    // Asks all edits, not just the current one. With 张三 to 李四 and 王五 to 张三, the name 张三 is also
    // new wording, so finding it later would prove nothing.
    auto in_some_replacement = [&](std::string_view fragment) {
        return std::any_of(edits.begin(), edits.end(), [&](const ReplacementEdit& e) {
            return e.replacement && e.replacement->find(fragment) != std::string::npos;
        });
    };
    std::vector<std::string> out;
    for (const ReplacementEdit& edit : edits) {
        if (!edit.replacement || core::is_blank(edit.anchor_text) || core::is_blank(*edit.replacement)) continue;
        const std::u32string anchor = scalars_of(edit.anchor_text);
        const std::u32string replacement = scalars_of(*edit.replacement);
        std::vector<std::string> candidates;
        // 1001 by 1000 characters is just over the limit. The table is then skipped, candidates
        // stays empty and the whole-anchor rule below decides.
        if (static_cast<std::uint64_t>(anchor.size()) * replacement.size() <= kMaxAlignmentCells) {
            for (const std::u32string& run : deleted_runs(anchor, replacement)) {
                const std::string text = utf8_of(run);
                const std::string_view trimmed = core::trim_unicode_whitespace(text);
                if (is_meaningful(trimmed)) candidates.emplace_back(trimmed);
            }
        }
        // Falls back to the whole anchor when no run is meaningful: 第三条 to 第四条 deletes only 三, so
        // 第三条 is used. Anchors above 20 characters are dropped, as is one its replacement still
        // contains.
        if (candidates.empty()) {
            const std::string_view trimmed = core::trim_unicode_whitespace(edit.anchor_text);
            if (core::count_scalars(trimmed) <= 20 && edit.replacement->find(trimmed) == std::string::npos)
                candidates.emplace_back(trimmed);
        }
        for (const std::string& candidate : candidates) {
            if (in_some_replacement(candidate) || std::find(out.begin(), out.end(), candidate) != out.end()) continue;
            out.push_back(candidate);
            if (out.size() == kMaxReplacedFragments) return out;
        }
    }
    return out;
}

std::expected<std::vector<ResidualHit>, std::string> find_residual_fragments(std::string_view docx_bytes,
                                                                            const std::vector<std::string>& fragments) {
    auto package = dp::open_docx_package(docx_bytes);
    if (!package) return std::unexpected(package.error());
    std::vector<Place> places;
    // The paragraph ranges are byte offsets into this string, so it must stay unchanged while they
    // are in use.
    const std::string& xml = package->document_xml;
    const auto body = dp::list_paragraph_ranges(xml);
    for (std::size_t i = 0; i < body.size(); ++i)
        places.push_back({fmt::format("第 {} 段", i),
                          dp::paragraph_plain_text(std::string_view(xml).substr(body[i].start, body[i].end - body[i].start))});
    for (const StoryPart& part : list_story_parts(*package)) {
        const auto paragraphs = dp::list_paragraph_ranges(part.xml);
        // Numbering restarts at 0 in each part, so the label needs the part's title to be
        // unambiguous.
        for (std::size_t j = 0; j < paragraphs.size(); ++j)
            places.push_back({fmt::format("{} 第 {} 段", story_part_title(part), j),
                              dp::paragraph_plain_text(std::string_view(part.xml).substr(
                                  paragraphs[j].start, paragraphs[j].end - paragraphs[j].start))});
    }
    std::vector<ResidualHit> out;
    for (const std::string& fragment : fragments) {
        // count_occurrences would not terminate on an empty fragment.
        if (fragment.empty()) continue;
        ResidualHit hit{fragment, {}, 0};
        for (const Place& place : places) {
            const std::size_t n = count_occurrences(place.text, fragment);
            if (n == 0) continue;
            // The total keeps growing after the location list is full, so it also covers places
            // that are not listed.
            hit.occurrences += n;
            if (hit.locations.size() < kMaxResidualLocations) hit.locations.push_back(place.location);
        }
        if (hit.occurrences > 0) out.push_back(std::move(hit));
    }
    return out;
}

std::optional<std::string> find_duplicate_list_numbering(std::string_view docx_bytes) {
    auto package = dp::open_docx_package(docx_bytes);
    if (!package) return std::nullopt;
    const std::string_view xml = package->document_xml;
    std::size_t counted = 0;
    std::vector<std::string> items;
    const auto paragraphs = dp::list_paragraph_ranges(xml);
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        const std::string_view p = xml.substr(paragraphs[i].start, paragraphs[i].end - paragraphs[i].start);
        if (!is_auto_numbered(p)) continue;
        const std::string text = dp::paragraph_plain_text(p);
        // The result is a view into text, which therefore has to be a named local that outlives
        // it.
        const auto rest = strip_list_number_prefix(text);
        if (!rest) continue;
        ++counted;
        if (items.size() < 8) {
            // The rest is a suffix, so the size difference is the prefix length. 一、 诉讼请求 has 19
            // bytes and a rest of 12, leaving 7 bytes that trim to 一、.
            const std::string_view number = std::string_view(text).substr(0, text.size() - rest->size());
            items.push_back(fmt::format("第 {} 段「{}」", i, core::trim_end_unicode_whitespace(number)));
        }
    }
    if (counted == 0) return std::nullopt;
    std::string joined;
    for (std::size_t k = 0; k < items.size(); ++k) joined += (k ? "、" : "") + items[k];
    return fmt::format(
        "重复序号：新稿有 {} 个 Word 自动编号段落，文字本身又以手写序号开头（{}），打开会显示成「一、 一、」。"
        "请对这些段再调一次 docx_revise，anchor_text 填手写序号、replacement 填空字符串删掉。",
        counted, joined);
}

// Accepts a bracketed number or a number followed by a mark. The result points into the caller's
// text and must not outlive it.
std::optional<std::string_view> strip_list_number_prefix(std::string_view text) {
    std::size_t at = skip_spaces(text, 0, false);
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("（") || rest.starts_with("(")) {
        at += rest.starts_with("(") ? 1 : std::string_view("（").size();
        const std::size_t digits = skip_numerals(text, at);
        if (digits == at) return std::nullopt;
        at = digits;
        const std::string_view close = text.substr(at);
        // Either closing bracket fits either opening one, so （3) counts as a number.
        if (close.starts_with(")")) at += 1;
        else if (close.starts_with("）")) at += std::string_view("）").size();
        else return std::nullopt;
    } else {
        const std::size_t digits = skip_numerals(text, at);
        if (digits == at) return std::nullopt;
        at = digits;
        const std::string_view mark = text.substr(at);
        if (mark.starts_with(".")) {
            // Without this test 1.5倍 would be split into the number 1. and the text 5倍.
            if (mark.size() > 1 && mark[1] >= '0' && mark[1] <= '9') return std::nullopt;  // a decimal number
            at += 1;
        } else if (mark.starts_with(")")) {
            at += 1;
        } else {
            bool found = false;
            for (std::string_view m : {"、", "）", "．"}) {
                if (mark.starts_with(m)) {
                    at += m.size();
                    found = true;
                    break;
                }
            }
            if (!found) return std::nullopt;
        }
    }
    at = skip_spaces(text, at, true);
    // A bare number such as （一） is taken as the paragraph's own content, so
    // find_duplicate_list_numbering does not count it.
    if (at >= text.size()) return std::nullopt;
    return text.substr(at);
}

}  // namespace qm::word_review
