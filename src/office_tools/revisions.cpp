/*
 * Applies a list of text edits to a Word package and returns the new package with a report of what
 * was changed, degraded or skipped. Edits run in order on in-memory copies of the XML parts, so a
 * later edit sees the text left by earlier ones. New comments and footnotes are only collected on
 * the way and are merged into their own parts after the last edit. An edit that cannot be applied
 * is noted and the rest go on, whereas a part that fails its structure check ends the call with an
 * error and no package.
 */
#include "office_tools/revisions.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "contract_review/redline.h"
#include "core/utf8.h"
#include "docx_package/word_xml.h"

namespace qm::office_tools {

namespace {

using contract_review::AnchorFailure;
using contract_review::escape_xml_text;
using contract_review::make_text_run;
using docx_package::DocxPart;

constexpr std::string_view kDocument = "word/document.xml";
constexpr std::string_view kFootnotes = "word/footnotes.xml";
// The braces are filled by fmt with the comment id, so this XML must hold no other braces.
constexpr std::string_view kCommentReference =
    R"(<w:r><w:rPr><w:rStyle w:val="CommentReference"/></w:rPr><w:commentReference w:id="{}"/></w:r>)";
constexpr std::string_view kFootnoteReference =
    R"(<w:r><w:rPr><w:rStyle w:val="FootnoteReference"/><w:vertAlign w:val="superscript"/></w:rPr><w:footnoteReference w:id="{}"/></w:r>)";
constexpr std::string_view kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// These reasons are set between an edit's label and a closing clause, so they carry no final
// punctuation.
const std::string kNotPlaced = "原文片段未能在该段精确定位，或覆盖到复杂格式";
const std::string kAmbiguous = "原文片段在该段出现多次，请提供更长的片段";
const std::string kOnOthersRevision =
    "原文片段碰到了文件里别人没接受也没拒绝的修订，不留痕模式不能在别人的修订上直接换字；请改用留痕（track_changes:true），或请用户先在 Word 里处理这些修订";

std::string reason_of(AnchorFailure failure, bool track_changes) {
    switch (failure) {
        case AnchorFailure::anchor_ambiguous: return kAmbiguous;
        // The same failure gets two explanations: without tracking, the user is told about a
        // pending revision by someone else and how to get past it.
        case AnchorFailure::anchor_nested_run: return track_changes ? kNotPlaced : kOnOthersRevision;
        default: return kNotPlaced;
    }
}

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode_whitespace(s)); }

DocxPart* part_named(std::vector<DocxPart>& parts, std::string_view name) {
    for (auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

// A self-closing paragraph gets a start and an end tag, so runs can go in.
std::string open_paragraph(std::string_view paragraph) {
    // For example "<w:p />" becomes "<w:p></w:p>". A paragraph that has an end tag is returned
    // unchanged, so offsets found in the original text stay valid in the copy.
    if (!paragraph.ends_with("/>")) return std::string(paragraph);
    std::string out(paragraph.substr(0, paragraph.size() - 2));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "></w:p>";
}

// The next free id of each kind. The counters only go up during a call. Footnotes start at 1
// because a newly created footnotes part uses -1 and 0 for its separators.
struct Ids {
    std::uint64_t revision = 1000;
    std::uint64_t comment = 0;
    std::int64_t footnote = 1;
};

// Returns one more than the highest footnote id: ids -1, 0 and 3 give 4, and a part without
// footnotes gives 1.
std::int64_t next_footnote_id(std::string_view footnotes) {
    std::int64_t best = 0;
    size_t pos = 0;
    // The trailing space keeps the enclosing w:footnotes element from matching.
    constexpr std::string_view marker = "<w:footnote ";
    while ((pos = footnotes.find(marker, pos)) != std::string_view::npos) {
        const size_t end = footnotes.find('>', pos);
        const std::string_view tag = footnotes.substr(pos, end == std::string_view::npos ? 0 : end - pos);
        if (auto id = tag.find("w:id=\""); id != std::string_view::npos) {
            std::int64_t n = 0;
            bool negative = false;
            size_t i = id + 6;
            if (i < tag.size() && tag[i] == '-') negative = true, ++i;
            // Digits stop being read once n reaches a billion, so an overlong id cannot overflow
            // the integer.
            for (; i < tag.size() && tag[i] >= '0' && tag[i] <= '9' && n < 1'000'000'000; ++i) n = n * 10 + (tag[i] - '0');
            if (!negative) best = std::max(best, n);
        }
        pos += marker.size();
    }
    return best + 1;
}

// Declares the footnotes part in the content types and links it from the main document; both are
// needed for Word to find it. Each entry is added only when its name is not there yet, so a
// package that already has footnotes gains no duplicates.
std::expected<void, std::string> register_footnotes_part(std::vector<DocxPart>& parts) {
    DocxPart* types = part_named(parts, "[Content_Types].xml");
    if (!types) return std::unexpected(std::string(".docx 缺 [Content_Types].xml"));
    if (types->bytes.find("/word/footnotes.xml") == std::string::npos) {
        if (auto at = types->bytes.find("</Types>"); at != std::string::npos)
            types->bytes.insert(at, "<Override PartName=\"/word/footnotes.xml\" ContentType=\"application/"
                                    "vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml\"/>");
    }
    constexpr std::string_view kType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes";
    DocxPart* rels = part_named(parts, "word/_rels/document.xml.rels");
    // Without a relationships part there are no ids to clash with, so a fixed id will do.
    if (!rels) {
        parts.push_back(DocxPart{"word/_rels/document.xml.rels",
                                 fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
                                             "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                             "<Relationship Id=\"rIdQmFn1\" Type=\"{}\" Target=\"footnotes.xml\"/></Relationships>",
                                             kType)});
        return {};
    }
    if (rels->bytes.find("footnotes.xml") == std::string::npos) {
        if (auto at = rels->bytes.find("</Relationships>"); at != std::string::npos)
            rels->bytes.insert(at, fmt::format(R"(<Relationship Id="{}" Type="{}" Target="footnotes.xml"/>)",
                                               contract_review::next_relationship_id(rels->bytes), kType));
    }
    return {};
}

}  // namespace

std::expected<RevisionOutcome, std::string> write_revisions(const docx_package::DocxPackage& source,
                                                            const std::vector<RevisionEdit>& edits,
                                                            std::string_view author, bool track_changes,
                                                            const core::Clock& clock) {
    std::vector<DocxPart> parts = source.parts;
    // One time and one author serve every mark made by this call.
    const std::string date = core::format_rfc3339(clock.now(), core::Rfc3339Digits::Seconds, true);
    const std::string who = escape_xml_text(author);
    auto comments_part = contract_review::find_comments_part(parts);
    if (!comments_part) return std::unexpected(comments_part.error());

    Ids ids;
    ids.comment = contract_review::next_comment_id(*comments_part, source.document_xml);
    // Revision ids start above the highest id in the body, headers and footers, and at 1000 at
    // least: a highest id of 1500 gives 1501.
    for (const auto& p : parts) {
        if (p.name != kDocument && !docx_package::parse_header_footer_part_name(p.name)) continue;
        if (auto max_id = contract_review::max_numeric_id(p.bytes)) ids.revision = std::max(ids.revision, *max_id + 1);
    }
    // Comment ids count up from their own start, so the gap keeps the two series apart for the
    // first thousand comments. A next comment id of 1200 moves revisions to at least 2200.
    ids.revision = std::max(ids.revision, ids.comment + 1000);
    const DocxPart* existing_footnotes = part_named(parts, kFootnotes);
    if (existing_footnotes) ids.footnote = next_footnote_id(existing_footnotes->bytes);

    // Every part an edit touches, as text, written back at the end.
    std::map<std::string, std::string, std::less<>> texts;
    // The body is always present; a header or footer joins when an edit first names it. References
    // to map values stay valid while other entries are added.
    texts.emplace(std::string(kDocument), source.document_xml);
    RevisionOutcome out;
    std::vector<contract_review::NewComment> comments;
    std::string footnotes;  // new w:footnote elements

    // The run properties are inserted as they are, being XML already, while the text is escaped.
    // Each call uses up one revision id.
    const auto del = [&](std::string_view rpr, std::string_view text) {
        return fmt::format(R"(<w:del w:id="{}" w:author="{}" w:date="{}"><w:r>{}<w:delText xml:space="preserve">{}</w:delText></w:r></w:del>)",
                           ids.revision++, who, date, rpr, escape_xml_text(text));
    };
    const auto ins = [&](std::string run_xml) {
        // An empty run gives no w:ins, so a deletion leaves no empty insertion behind. Without
        // tracking the run goes in bare and no id is used.
        if (run_xml.empty() || !track_changes) return run_xml;
        return fmt::format(R"(<w:ins w:id="{}" w:author="{}" w:date="{}">{}</w:ins>)", ids.revision++, who, date, run_xml);
    };
    // Queues the body and returns the id that the marks in the paragraph must carry; the comment
    // itself is written after all edits.
    const auto new_comment = [&](std::string body) {
        const std::uint64_t id = ids.comment++;
        comments.push_back({std::move(body), id});
        ++out.comment;
        return id;
    };
    // Stores the footnote's text and returns the reference run for the paragraph. Call it once per
    // note and place the result, since each call adds an element and takes an id.
    const auto new_footnote = [&](std::string_view body) {
        const std::int64_t id = ids.footnote++;
        footnotes += fmt::format(
            R"(<w:footnote w:id="{}"><w:p><w:pPr><w:pStyle w:val="FootnoteText"/></w:pPr><w:r><w:rPr><w:vertAlign w:val="superscript"/></w:rPr><w:footnoteRef/></w:r><w:r><w:t xml:space="preserve"> {}</w:t></w:r></w:p></w:footnote>)",
            id, escape_xml_text(body));
        ++out.footnote;
        return ins(fmt::format(fmt::runtime(kFootnoteReference), id));
    };

    for (size_t n = 0; n < edits.size(); ++n) {
        const RevisionEdit& edit = edits[n];
        const std::string label = fmt::format("第 {} 条：", n + 1);
        std::string part_name(kDocument);
        bool story = false;
        const std::string part_text = edit.part ? trimmed(*edit.part) : std::string();
        // A missing, blank or "body" part means the main document. Any other name must pass the
        // header/footer check before it becomes a path, as "header1" becomes "word/header1.xml".
        if (!part_text.empty() && part_text != "body") {
            if (!docx_package::parse_header_footer_stem(part_text)) {
                out.skipped.push_back(label + "part「" + part_text +
                                      "」不合法（只能是 body，或 docx_read 列出的 header1、footer1 这类名字）");
                continue;
            }
            part_name = "word/" + part_text + ".xml";
            const DocxPart* found = part_named(parts, part_name);
            if (!found) {
                out.skipped.push_back(label + "part「" + part_text + "」在这份文档里不存在");
                continue;
            }
            // Loading only once matters: copying the bytes again for a second edit to the same
            // header would lose the first edit.
            if (!texts.contains(part_name)) {
                if (!core::is_valid_utf8(found->bytes)) {
                    out.skipped.push_back(label + "部件 " + part_name + " 不是 UTF-8，无法修改");
                    continue;
                }
                texts.emplace(part_name, found->bytes);
            }
            story = true;
        }
        std::string& xml = texts.find(part_name)->second;
        // Listed afresh for each edit, because an earlier one may have shifted every offset behind
        // it.
        const auto spans = docx_package::list_paragraph_ranges(xml);
        if (edit.paragraph_index >= spans.size()) {
            out.skipped.push_back(fmt::format("{}段落编号 {} 超出范围（共 {} 段）", label, edit.paragraph_index, spans.size()));
            continue;
        }
        // An empty replacement still counts, as it means deletion. A blank comment or footnote
        // counts as not given.
        bool has_replacement = edit.replacement.has_value();
        bool has_comment = edit.comment && !core::is_blank(*edit.comment);
        bool has_footnote = edit.footnote && !core::is_blank(*edit.footnote);
        // Only the unsupported piece is dropped, with a note; a replacement in the same edit still
        // goes ahead.
        if (story && has_footnote) {
            out.skipped.push_back(label + "页眉页脚不能加脚注，脚注未添加");
            has_footnote = false;
        }
        if (story && has_comment) {
            out.skipped.push_back(label + "页眉页脚不能加批注，批注未添加（替换照做）");
            has_comment = false;
        }
        const std::string& anchor = edit.anchor_text;
        // Replacing words by themselves would record a deletion and an insertion of the same text.
        // A comment or footnote on those words is still placed.
        if (has_replacement && !anchor.empty() && *edit.replacement == anchor) {
            has_replacement = false;
            if (has_comment || has_footnote)
                out.skipped.push_back(label + "替换文字与原文相同，只添加了" + (has_comment ? "批注" : "脚注"));
            else
                out.skipped.push_back(label + "替换文字与原文相同，未做修改");
        }
        // With neither old nor new words there is nothing to delete or insert.
        if (has_replacement && anchor.empty() && edit.replacement->empty()) {
            has_replacement = false;
            out.skipped.push_back(label + "删除需要提供要删除的原文片段 anchor_text");
        }
        if (!has_replacement && !has_comment && !has_footnote) continue;

        size_t index = edit.paragraph_index;
        // A non-empty anchor ends with exactly one of these two set. With an empty anchor both
        // stay empty, and new text goes to the paragraph's end.
        std::optional<contract_review::AnchorSpan> located;
        std::optional<std::string> reason;
        if (!anchor.empty()) {
            const auto paragraph_at = [&](size_t i) {
                return std::string_view(xml).substr(spans[i].start, spans[i].end - spans[i].start);
            };
            // The paragraph named by the edit is tried first. Only "not found" widens the search;
            // an ambiguous anchor or one in a nested run is reported, not looked for elsewhere.
            auto here = contract_review::locate_anchor_in_paragraph(paragraph_at(index), anchor);
            if (here) {
                located = *here;
            } else if (here.error() == AnchorFailure::anchor_not_found) {
                // The words may sit in another paragraph of the same part.
                std::optional<size_t> elsewhere;
                size_t found = 0;
                for (size_t i = 0; i < spans.size(); ++i) {
                    if (i == index) continue;
                    if (auto there = contract_review::locate_anchor_in_paragraph(paragraph_at(i), anchor)) {
                        ++found;
                        elsewhere = i;
                        if (found == 1) located = *there;
                    }
                }
                // The edit moves only when a single other paragraph matches. The scan does not
                // stop at the first hit, so that a second one is noticed.
                if (found == 1) {
                    out.degraded.push_back(
                        fmt::format("{}原文片段在第 {} 段而非第 {} 段，已按实际位置修改", label, *elsewhere, index));
                    index = *elsewhere;
                } else {
                    // The first hit was stored during the scan and has to be cleared when more
                    // followed, or the edit would land on it.
                    located.reset();
                    reason = found > 1 ? kAmbiguous : kNotPlaced;
                }
            } else {
                reason = reason_of(here.error(), track_changes);
            }
        }

        const auto span = spans[index];
        const std::string paragraph = open_paragraph(std::string_view(xml).substr(span.start, span.end - span.start));
        std::string revised;
        // Rebuilds the runs that the anchor touches. If the run reads "within 30 days" and the
        // anchor is "30", the pieces are "within ", the new middle and " days". Text before the
        // anchor and the middle take the formatting of the first run, text after it that of the
        // last.
        if (located) {
            std::string middle;
            if (has_replacement) {
                if (track_changes) {
                    // Separate statements fix the order in which ids are taken: the deletion gets
                    // one id and the insertion the next.
                    middle = del(located->first_rpr, anchor);
                    middle += ins(make_text_run(located->first_rpr, *edit.replacement));
                } else {
                    middle = make_text_run(located->first_rpr, *edit.replacement);
                }
                ++out.inline_count;
            } else {
                // The words are being cut out of the paragraph, so they must be written back even
                // when only a comment or footnote was asked for.
                middle = make_text_run(located->first_rpr, anchor);
            }
            if (has_comment) {
                const auto id = new_comment(trimmed(*edit.comment));
                // The range encloses both the deleted and the inserted text, and the reference run
                // follows its end. A footnote mark is added after that, outside the commented
                // range.
                middle = fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", id) + middle +
                         fmt::format(R"(<w:commentRangeEnd w:id="{}"/>)", id) +
                         fmt::format(fmt::runtime(kCommentReference), id);
            }
            if (has_footnote) middle += new_footnote(trimmed(*edit.footnote));
            revised = paragraph.substr(0, located->start) + make_text_run(located->first_rpr, located->before) + middle +
                      make_text_run(located->last_rpr, located->after) + paragraph.substr(located->end);
        } else {
            // No exact place is known, so the edit works on the whole paragraph: new text without
            // an anchor is appended, and a tracked body replacement that could not be placed
            // becomes a comment.
            std::string comment_body = has_comment ? trimmed(*edit.comment) : std::string();
            std::string tail;  // before "</w:p>"
            if (has_replacement) {
                if (anchor.empty()) {
                    tail += ins(make_text_run("", *edit.replacement));
                    ++out.inline_count;
                } else if (!track_changes) {
                    out.skipped.push_back(label + *reason +
                                          "，没有换字（不留痕新稿不改成批注）。请把 anchor_text 缩短到同一格式、不跨制表符的一小段，或拆成几条重试");
                } else if (story) {
                    out.skipped.push_back(label + *reason + "（页眉页脚不能加批注，无法降级为整段批注）");
                } else {
                    // The proposal comes first and the user's own comment follows on a new line,
                    // so one comment carries both.
                    const std::string proposal = "建议将「" + anchor + "」改为「" + *edit.replacement + "」";
                    comment_body = comment_body.empty() ? proposal : proposal + "\n" + comment_body;
                    out.degraded.push_back(label + *reason + "，已改为整段批注");
                    has_comment = true;
                }
            }
            // Reports that the user's comment moved to the whole paragraph. A tracked body
            // replacement is left out because the branch above has already reported it.
            if (has_comment && reason && edit.comment && !core::is_blank(*edit.comment) &&
                !(has_replacement && track_changes && !story))
                out.degraded.push_back(label + *reason + "，批注改挂整段");
            if (has_footnote) {
                if (anchor.empty()) out.degraded.push_back(label + "未提供原文片段，脚注挂在段末");
                tail += new_footnote(trimmed(*edit.footnote));
            }
            revised = paragraph;
            // Searching from the back finds the paragraph's own end tag even when a text box
            // inside it holds further paragraphs.
            const size_t end_tag = revised.rfind("</w:p>");
            if (end_tag == std::string::npos) {
                out.skipped.push_back(label + "段落为空，无法落痕");
                continue;
            }
            revised.insert(end_tag, tail);
            if (has_comment) {
                const auto id = new_comment(std::move(comment_body));
                // The span is measured after the tail went in, so its offsets fit the current
                // text. The end mark is inserted first, since inserting at the start would shift
                // the second offset.
                auto [first, second] = contract_review::comment_anchor_span(revised);
                revised.insert(second, fmt::format(R"(<w:commentRangeEnd w:id="{}"/>)", id) +
                                           fmt::format(fmt::runtime(kCommentReference), id));
                revised.insert(first, fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", id));
            }
            // A replacement that was skipped with nothing else to place leaves the text as it was,
            // and the paragraph must not be listed as changed.
            if (revised == paragraph) continue;
        }
        xml.replace(span.start, span.end - span.start, revised);
        // Records the paragraph really edited, which differs from the requested one when the
        // anchor was found elsewhere.
        out.changed.push_back({part_name, index});
    }

    for (auto& [name, text] : texts) {
        // Each touched part is checked before it replaces the packaged one; a failure returns an
        // error without any output bytes.
        if (auto ok = contract_review::check_part_structure(name, text); !ok) return std::unexpected(ok.error());
        contract_review::put_package_entry(parts, name, std::move(text));
    }
    // Skipped when no comment was made, so such a document gains no comments part.
    if (!comments.empty()) {
        auto merged = contract_review::merge_comments_part(*comments_part, comments, who, date);
        if (!merged) return std::unexpected(merged.error());
        if (auto ok = contract_review::check_part_structure("word/comments.xml", *merged); !ok)
            return std::unexpected(ok.error());
        contract_review::put_package_entry(parts, "word/comments.xml", std::move(*merged));
        if (auto ok = contract_review::register_comments_part(parts); !ok) return std::unexpected(ok.error());
    }
    if (!footnotes.empty()) {
        std::string merged;
        if (existing_footnotes) {
            merged = existing_footnotes->bytes;
            const size_t close = merged.rfind("</w:footnotes>");
            if (close == std::string::npos) return std::unexpected(std::string("word/footnotes.xml 结构异常：缺少 </w:footnotes>"));
            // New notes go in front of the closing tag, after the ones already there.
            merged.insert(close, footnotes);
        } else {
            // A new part needs the two separator notes as well; their ids -1 and 0 lie below the
            // first real footnote, 1.
            merged = fmt::format(
                "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:footnotes xmlns:w=\"{}\">"
                "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>"
                "<w:footnote w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:r><w:continuationSeparator/></w:r></w:p></w:footnote>"
                "{}</w:footnotes>",
                kWordNamespace, footnotes);
        }
        if (auto ok = contract_review::check_part_structure(kFootnotes, merged); !ok) return std::unexpected(ok.error());
        contract_review::put_package_entry(parts, kFootnotes, std::move(merged));
        if (auto ok = register_footnotes_part(parts); !ok) return std::unexpected(ok.error());
    }
    // Runs last, when all parts and their registrations are in place.
    auto bytes = contract_review::write_docx_package(parts);
    if (!bytes) return std::unexpected(bytes.error());
    out.bytes = std::move(*bytes);
    return out;
}

}  // namespace qm::office_tools
