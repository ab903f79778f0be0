/*
 * Builds an edited copy of a Word contract out of a finished review. Paragraphs are addressed by
 * index into the byte ranges of the unedited document XML; each change is first recorded as an
 * edit at offsets in that text, and the edits are applied together at the end. Risks go first, in
 * paragraph order, and host checks after them, so the two share one run of comment ids. A tracked
 * change needs the quoted text to be located in whole runs of the paragraph; where that fails, the
 * comment goes around the paragraph instead. The export step wraps this in a save grant that is
 * checked first and used up last.
 */
#include "casework/contract_review/redline.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "casework/contract_review/package.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::contract_review {
namespace {

// The placeholder takes the comment id. Tracked changes and whole-paragraph comments both put this
// run right after their commentRangeEnd.
constexpr std::string_view kReferenceRun =
    R"(<w:r><w:rPr><w:rStyle w:val="CommentReference"/></w:rPr><w:commentReference w:id="{}"/></w:r>)";

// Only empty w:proofErr elements (and white space) may stand between two
// runs an anchor covers.
bool only_proof_marks(std::string_view between) {
    // Each turn strips leading white space and then one mark, so the text shrinks until it is
    // empty or something else shows up. Runs that touch give an empty string and pass at once.
    for (;;) {
        size_t i = 0;
        while (i < between.size() && (between[i] == ' ' || between[i] == '\t' || between[i] == '\n' || between[i] == '\r'))
            ++i;
        between.remove_prefix(i);
        if (between.empty()) return true;
        if (!between.starts_with("<w:proofErr")) return false;
        auto close = between.find("/>");
        auto gt = between.find('>');
        // In a self-closing tag the first '>' is the one inside "/>", one byte behind the slash.
        // An earlier '>' means the mark was opened with a plain start tag and may have content, so
        // it is refused.
        if (close == std::string_view::npos || gt < close) return false;
        between.remove_prefix(close + 2);
    }
}

// True when the run starting at `run_start` is a direct child of the
// paragraph: no element left open between the paragraph's start and it.
bool is_direct_child(std::string_view p, size_t run_start) {
    // Counts elements open at this point, leaving out w:p itself. In <w:p><w:hyperlink><w:r> the
    // depth is 1 when the run starts, so the run is nested; a sibling run before it adds one and
    // takes it away again.
    long depth = 0;
    size_t pos = 0;
    while (pos < run_start) {
        auto lt = p.find('<', pos);
        if (lt == std::string_view::npos || lt >= run_start) break;
        std::string_view rest = p.substr(lt);
        // Moves pos behind the closing mark, or reports false when there is none. The search
        // starts behind the opening mark so that the two cannot share characters.
        auto skip = [&](std::string_view close, size_t open_len) {
            auto at = p.find(close, lt + open_len);
            if (at == std::string_view::npos) return false;
            pos = at + close.size();
            return true;
        };
        // Comments, CDATA and processing instructions may contain '<' and '>' that are not tags,
        // so they are jumped over before the tag is cut at the next '>'.
        if (rest.starts_with("<!--")) {
            if (!skip("-->", 4)) return false;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            if (!skip("]]>", 9)) return false;
            continue;
        }
        if (rest.starts_with("<?")) {
            if (!skip("?>", 2)) return false;
            continue;
        }
        auto gt = p.find('>', lt);
        if (gt == std::string_view::npos) return false;
        std::string_view tag = p.substr(lt + 1, gt - lt - 1);
        pos = gt + 1;
        bool closing = tag.starts_with('/');
        if (closing) tag.remove_prefix(1);
        bool self_closing = tag.ends_with('/');
        size_t n = 0;
        while (n < tag.size() && tag[n] != ' ' && tag[n] != '\t' && tag[n] != '\n' && tag[n] != '\r' && tag[n] != '/') ++n;
        std::string_view name = tag.substr(0, n);
        // Paragraph properties are jumped as one block; 8 is the length of "</w:pPr>".
        if (name == "w:pPr" && !closing && !self_closing) {
            auto end = p.find("</w:pPr>", pos);
            if (end == std::string_view::npos) return false;
            pos = end + 8;
            continue;
        }
        if (name == "w:p" || name == "w:pPr" || self_closing) continue;
        depth += closing ? -1 : 1;
        // A closing tag with no counted opening means the nesting cannot be trusted, so the run is
        // not accepted.
        if (depth < 0) return false;
    }
    return depth == 0;
}

bool has_tab_or_line_feed(std::string_view text) { return text.find_first_of("\t\n") != std::string_view::npos; }

}  // namespace

// Matches against the joined text of the runs, so an anchor may begin in one run and end in
// another. The first check that fails decides the reason returned. The covered runs will later be
// replaced as one block, which is why the checks look at whole runs and the gaps between them, not
// only at the quoted words.
std::expected<AnchorSpan, AnchorFailure> locate_anchor_in_paragraph(std::string_view p, std::string_view anchor) {
    auto runs = docx_package::parse_paragraph_runs(p);
    if (anchor.empty() || runs.empty()) return std::unexpected(AnchorFailure::anchor_not_found);
    std::string joined;
    std::vector<size_t> ends;
    // ends[i] is the byte offset just behind run i in the joined text. For runs 付款期限为, 三十日 and 内。
    // at three bytes a character, ends is 15, 24, 30. Anchor 为三十 matches at 12 and ends at 21, so
    // first is 0 and last is 1; before is bytes 0 to 12 and after is bytes 21 to 24.
    for (const auto& run : runs) {
        joined += run.text;
        ends.push_back(joined.size());
    }
    size_t match = joined.find(anchor);
    if (match == std::string::npos) return std::unexpected(AnchorFailure::anchor_not_found);
    // With a second occurrence there is no telling which one the review meant, so neither is
    // taken.
    if (joined.find(anchor, match + anchor.size()) != std::string::npos)
        return std::unexpected(AnchorFailure::anchor_ambiguous);
    const size_t match_end = match + anchor.size();
    // A run that ends exactly where the match begins holds none of it and is passed over. Below, a
    // run that ends exactly where the match ends is the last one covered.
    size_t first = 0;
    while (first < runs.size() && ends[first] <= match) ++first;
    size_t last = first;
    while (last < runs.size() && ends[last] < match_end) ++last;
    if (first >= runs.size() || last >= runs.size()) return std::unexpected(AnchorFailure::anchor_not_found);
    // Only text and run properties are written back, so a covered run holding something else, such
    // as a drawing, would lose it.
    for (size_t i = first; i <= last; ++i)
        if (!runs[i].plain) return std::unexpected(AnchorFailure::anchor_complex_run);
    // The gaps lie inside the replaced range and disappear with it. Proofing marks may go; a
    // bookmark start must not.
    for (size_t i = first; i < last; ++i)
        if (!only_proof_marks(p.substr(runs[i].end, runs[i + 1].start - runs[i].end)))
            return std::unexpected(AnchorFailure::anchor_interrupted);
    // Replacing a run inside a hyperlink or a pending insertion would put the new revision marks
    // within that element, so only runs directly under the paragraph are accepted.
    for (size_t i = first; i <= last; ++i)
        if (!is_direct_child(p, runs[i].start)) return std::unexpected(AnchorFailure::anchor_nested_run);
    const size_t covered_start = ends[first] - runs[first].text.size();
    const std::string covered = joined.substr(covered_start, ends[last] - covered_start);
    if (match < covered_start || match_end > ends[last]) return std::unexpected(AnchorFailure::anchor_not_found);
    AnchorSpan span;
    span.before = covered.substr(0, match - covered_start);
    span.after = covered.substr(match_end - covered_start);
    // The text goes back as plain text elements, while WordprocessingML has separate elements for
    // tabs and breaks. The check includes the text on both sides of the anchor, as that is
    // rewritten too.
    if (has_tab_or_line_feed(anchor) || has_tab_or_line_feed(span.before) || has_tab_or_line_feed(span.after))
        return std::unexpected(AnchorFailure::anchor_complex_run);
    // The two property blocks are kept apart so that the text left before and after the anchor
    // keeps the formatting of the run it came from.
    span.first_rpr = runs[first].rpr_xml;
    span.last_rpr = runs[last].rpr_xml;
    span.start = runs[first].start;
    span.end = runs[last].end;
    span.runs.assign(runs.begin() + static_cast<long>(first), runs.begin() + static_cast<long>(last) + 1);
    return span;
}

std::pair<size_t, size_t> comment_anchor_span(std::string_view p) {
    size_t first = 0;
    if (auto ppr = docx_package::find_xml_element(p, "w:pPr", 0)) first = ppr->end;
    else if (auto gt = p.find('>'); gt != std::string_view::npos) first = gt + 1;
    // 6 is the length of "</w:p>". The caller must make sure the paragraph really ends that way,
    // because this only looks at the length.
    return {first, p.size() >= 6 ? p.size() - 6 : 0};
}

// The first line is the level and title; each further field gets its own labelled line, and blank
// ones are left out so that no bare label appears.
std::string risk_comment_text(const ReviewRisk& risk) {
    std::string out = fmt::format("【{}】{}", risk_level_label(risk), core::trim_copy(risk.title));
    auto line = [&](std::string_view label, const std::string& value) {
        if (!core::is_blank(value)) out += fmt::format("\n{}:{}", label, core::trim_copy(value));
    };
    line("条款位置", risk.clause_ref);
    line("风险后果", risk.consequence);
    line("整改建议", risk.suggestion);
    line("推荐措辞", risk.recommended_text);
    line("法律依据", risk.basis);
    return out;
}

// A failure to read, edit, check or pack ends the whole build with an error. An item that cannot
// be placed does not: it is listed in skipped and the rest goes on.
std::expected<RedlineOutput, std::string> build_contract_redline(const std::filesystem::path& source,
                                                                 const ContractReviewResult& result,
                                                                 std::string_view author, const core::Clock& clock) {
    auto package = read_docx_package(source);
    if (!package) return std::unexpected(package.error());
    // Read once, so that the revisions and comments of one export carry the same time.
    const std::string date = core::format_rfc3339(clock.now(), core::Rfc3339Digits::Seconds, true);
    // Escaped here because the name is formatted straight into XML attributes below.
    const std::string escaped_author = escape_xml_text(author);
    // The paragraph ranges and the edits are offsets into this text, so it must stay unchanged
    // until the edits are applied.
    const std::string& document = package->document_xml;
    const auto spans = docx_package::list_paragraph_ranges(document);
    auto comments_part = find_comments_part(package->parts);
    if (!comments_part) return std::unexpected(comments_part.error());

    std::uint64_t next_comment = next_comment_id(*comments_part, document);
    // Revision ids start at 1000 or higher, above the ids already in the document. With
    // next_comment 0, five risks and a highest id of 57, the candidates are 1000, 5 and 58, and
    // 1000 wins.
    std::uint64_t next_revision = std::max<std::uint64_t>(1000, next_comment + result.risks.size());
    if (auto max_id = max_numeric_id(document)) next_revision = std::max(next_revision, *max_id + 1);

    std::vector<const ReviewRisk*> risks;
    for (const auto& r : result.risks) risks.push_back(&r);
    // Risks with a paragraph come first, in ascending order, the others last. The sort is stable,
    // so among risks on one paragraph the earlier in the review is placed first and wins an
    // overlap.
    std::stable_sort(risks.begin(), risks.end(), [](const ReviewRisk* a, const ReviewRisk* b) {
        if (a->paragraph_index.has_value() != b->paragraph_index.has_value()) return a->paragraph_index.has_value();
        return a->paragraph_index.value_or(0) < b->paragraph_index.value_or(0);
    });

    RedlineOutput out;
    std::vector<XmlEdit> edits;
    std::vector<NewComment> comments;
    std::vector<std::pair<size_t, size_t>> tracked_ranges;  // document offsets
    // Inserts at two points and replaces nothing: both edits have equal start and end. The anchor
    // offsets are relative to the paragraph, hence span.start is added. Call it only for a
    // paragraph that passed placeable.
    auto whole_paragraph_comment = [&](const docx_package::XmlSpan& span, std::string body) {
        const std::uint64_t id = next_comment++;
        auto [first, second] = comment_anchor_span(std::string_view(document).substr(span.start, span.end - span.start));
        edits.push_back(XmlEdit{fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", id), span.start + first, span.start + first});
        edits.push_back(XmlEdit{fmt::format(R"(<w:commentRangeEnd w:id="{}"/>)", id) + fmt::format(fmt::runtime(kReferenceRun), id),
                                span.start + second, span.start + second});
        comments.push_back(NewComment{std::move(body), id});
        ++out.applied_comment;
    };
    // An empty <w:p/> is also 6 bytes long but has no end tag, so there is no inside to put the
    // range marks in.
    auto placeable = [&](const docx_package::XmlSpan& span) {
        return span.end - span.start >= 6 && std::string_view(document).substr(span.start, span.end - span.start).ends_with("</w:p>");
    };

    for (const ReviewRisk* risk : risks) {
        const std::string label = risk_level_label(*risk);
        const std::string title = core::trim_copy(risk->title);
        if (!risk->paragraph_index || *risk->paragraph_index >= spans.size()) {
            out.skipped.push_back(fmt::format("[{}] {}", label, title));
            continue;
        }
        const auto& span = spans[*risk->paragraph_index];
        if (!placeable(span)) {
            out.skipped.push_back(fmt::format("[{}] {}(段落为空,无法落痕)", label, title));
            continue;
        }
        const std::string_view paragraph = std::string_view(document).substr(span.start, span.end - span.start);
        bool tracked = false;
        if (wants_tracked_change(*risk)) {
            const std::string anchor = core::trim_copy(risk->anchor_text);
            // When the anchor is not located, or its runs are taken, tracked stays false and the
            // risk becomes a paragraph comment below.
            if (auto located = locate_anchor_in_paragraph(paragraph, anchor)) {
                const size_t start = span.start + located->start, end = span.start + located->end;
                // The ranges are half-open, so neighbouring runs do not collide. They cover whole
                // runs: two anchors in the same run overlap even if their words do not touch,
                // since both edits would replace that run.
                bool overlaps = std::any_of(tracked_ranges.begin(), tracked_ranges.end(),
                                            [&](const auto& r) { return !(end <= r.first || start >= r.second); });
                if (!overlaps) {
                    // Taken only once the tracked change is certain, because the fallback draws an
                    // id of its own.
                    const std::uint64_t comment_id = next_comment++;
                    const std::uint64_t deletion_id = next_revision;
                    // Two ids are set aside even if no insertion follows; its id then stays
                    // unused.
                    next_revision += 2;
                    const std::string recommended = core::trim_copy(risk->recommended_text);
                    // The replacement runs in this order: leftover text, range start, deletion,
                    // insertion, range end, comment reference, leftover text. Both revisions thus
                    // lie inside the commented range.
                    std::string xml = make_text_run(located->first_rpr, located->before);
                    xml += fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", comment_id);
                    xml += fmt::format(
                        R"(<w:del w:id="{}" w:author="{}" w:date="{}"><w:r>{}<w:delText xml:space="preserve">{}</w:delText></w:r></w:del>)",
                        deletion_id, escaped_author, date, located->first_rpr, escape_xml_text(anchor));
                    // A blank recommendation leaves a plain deletion.
                    if (!recommended.empty())
                        xml += fmt::format(
                            R"(<w:ins w:id="{}" w:author="{}" w:date="{}"><w:r>{}<w:t xml:space="preserve">{}</w:t></w:r></w:ins>)",
                            deletion_id + 1, escaped_author, date, located->first_rpr, escape_xml_text(recommended));
                    xml += fmt::format(R"(<w:commentRangeEnd w:id="{}"/>)", comment_id);
                    xml += fmt::format(fmt::runtime(kReferenceRun), comment_id);
                    xml += make_text_run(located->last_rpr, located->after);
                    edits.push_back(XmlEdit{std::move(xml), start, end});
                    tracked_ranges.emplace_back(start, end);
                    comments.push_back(NewComment{risk_comment_text(*risk), comment_id});
                    ++out.applied_inline;
                    tracked = true;
                }
            }
        }
        if (!tracked) whole_paragraph_comment(span, risk_comment_text(*risk));
    }

    // Host checks are not sorted and are never tracked changes; their comment ids continue after
    // those of the risks.
    for (const auto& check : result.host_checks.items) {
        const std::string location = core::trim_copy(check.location);
        if (!check.paragraph_index || *check.paragraph_index >= spans.size()) {
            out.skipped.push_back(fmt::format("[系统核算] {}（段落缺失，无法落痕）", location));
            continue;
        }
        const auto& span = spans[*check.paragraph_index];
        if (!placeable(span)) {
            out.skipped.push_back(fmt::format("[系统核算] {}（段落为空，无法落痕）", location));
            continue;
        }
        std::string body = location.empty() ? "【系统核算】" : "【系统核算】" + location;
        if (!core::is_blank(check.formula)) body += "\n" + core::trim_copy(check.formula);
        if (!core::is_blank(check.anchor_text)) body += "\n原文:" + core::trim_copy(check.anchor_text);
        if (!core::is_blank(check.note)) body += "\n" + core::trim_copy(check.note);
        whole_paragraph_comment(span, std::move(body));
    }

    // The edits are in processing order, not document order: a check on paragraph 1 comes after a
    // risk on paragraph 5.
    auto new_document = apply_xml_edits(document, edits);
    if (!new_document) return std::unexpected(new_document.error());
    if (auto ok = check_part_structure("word/document.xml", *new_document); !ok) return std::unexpected(ok.error());
    // Edits and comments are added together, so without comments the document text is unchanged
    // too, and the package gets no new comments part.
    if (!comments.empty()) {
        std::sort(comments.begin(), comments.end(), [](const NewComment& a, const NewComment& b) { return a.id < b.id; });
        auto merged = merge_comments_part(*comments_part, comments, escaped_author, date);
        if (!merged) return std::unexpected(merged.error());
        if (auto ok = check_part_structure("word/comments.xml", *merged); !ok) return std::unexpected(ok.error());
        put_package_entry(package->parts, "word/document.xml", std::move(*new_document));
        put_package_entry(package->parts, "word/comments.xml", std::move(*merged));
        // The comments part must also be named in the content types and the document's
        // relationships, or a reader would not find it.
        if (auto ok = register_comments_part(package->parts); !ok) return std::unexpected(ok.error());
    } else {
        put_package_entry(package->parts, "word/document.xml", std::move(*new_document));
    }
    auto bytes = write_docx_package(package->parts);
    if (!bytes) return std::unexpected(bytes.error());
    out.bytes = std::move(*bytes);
    return out;
}

// The grant is checked before the source is read and used up only after the write succeeded, so a
// failed build or write leaves it for another try.
std::expected<core::Json, std::string> export_contract_redline_docx(commands::PathGrants& grants,
                                                                    const std::filesystem::path& source,
                                                                    const ContractReviewResult& result,
                                                                    std::string_view author,
                                                                    const std::filesystem::path& save_path,
                                                                    const core::Clock& clock) {
    // Only where the lawyer chose to save: a page cannot name another file.
    if (!grants.may_write(save_path)) return std::unexpected(commands::save_not_granted_text(save_path.string()));
    auto built = build_contract_redline(source, result, normalize_reviewer_name(author), clock);
    if (!built) return std::unexpected(built.error());
    if (auto written = commands::write_granted_file(save_path, built->bytes); !written)
        return std::unexpected("写修订批注版 docx 失败:" + written.error().text());
    grants.consume_write(save_path);
    core::Json skipped = core::Json::array();
    for (auto& s : built->skipped) skipped.push_back(std::move(s));
    core::Json out = core::Json::object();
    out["applied_inline"] = built->applied_inline;
    out["applied_comment"] = built->applied_comment;
    out["skipped"] = std::move(skipped);
    out["saved_path"] = save_path.string();
    return out;
}

}  // namespace qm::contract_review
