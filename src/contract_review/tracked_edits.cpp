/*
 * Applies a list of edits to the paragraphs of a .docx body, header or footer, as tracked changes
 * or plain text, with comments and footnotes. Each edit passes through one loop that picks the
 * part and paragraph, locates the anchor text, and stores the rewritten paragraph in a per-part
 * state, where later edits find it. Identifiers, comments, footnotes and the notes on skipped or
 * degraded edits collect in one engine object. The package is touched only after the loop:
 * rewritten parts first, then comments, then footnotes. An edit that cannot be placed leaves a
 * note and the rest go on, while a broken package or part fails the whole call.
 */
#include "contract_review/tracked_edits.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "contract_review/redline.h"
#include "core/utf8.h"
#include "docx_package/docx_package.h"
#include "docx_package/word_xml.h"
#include "export/word_parts.h"

namespace qm::contract_review {

namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr std::string_view kFootnotesPart = "word/footnotes.xml";
// The one placeholder takes the comment's id, which has to equal the id of the range marks around
// the text.
constexpr std::string_view kReferenceRun =
    R"(<w:r><w:rPr><w:rStyle w:val="CommentReference"/></w:rPr><w:commentReference w:id="{}"/></w:r>)";
constexpr std::string_view kFootnotesRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes";

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_whitespace(text)); }

// The pointer leads into the vector, so it must not be used after an entry has been added to it.
const DocxPart* find_part(const std::vector<DocxPart>& parts, std::string_view name) {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

// The UTF-8 characters of a text, each as its bytes.
std::vector<std::string_view> characters(std::string_view text) {
    // The pieces are views into the argument, which has to outlive them.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Keeps a character cut off at the end of the text from reaching past it.
        n = std::min(n, text.size() - i);
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// A character of the covered runs with the run it came from.
struct LocatedChar {
    std::string_view text;
    size_t run = 0;
};

// The located characters [from, to) as plain runs, one per stretch from
// the same source run, with that run's properties.
void emit_char_runs(std::string& out, const std::vector<LocatedChar>& chars,
                    const std::vector<docx_package::DocxRun>& runs, size_t from, size_t to) {
    size_t i = from;
    while (i < to) {
        size_t j = i;
        std::string text;
        while (j < to && chars[j].run == chars[i].run) text += chars[j++].text;
        out += make_text_run(runs[chars[i].run].rpr_xml, text);
        i = j;
    }
}

// Callers append their own ending to this sentence, so it carries no full stop. Every failure
// other than an ambiguous anchor shares the second wording.
std::string anchor_failure_message(AnchorFailure kind) {
    switch (kind) {
        case AnchorFailure::anchor_ambiguous: return "原文片段在该段出现多次，请提供更长的片段";
        default: return "原文片段未能在该段精确定位，或覆盖到复杂格式";
    }
}

// One part while the edits run. The spans are offsets into xml, which therefore stays as it was
// read; rewritten paragraphs wait in replaced under their index, and paragraph numbers keep their
// meaning from the first edit to the last.
struct PartState {
    std::string xml;
    std::vector<docx_package::XmlSpan> spans;
    std::map<size_t, std::string> replaced;

    // Gives the latest text of a paragraph, so a second edit to it builds on the first instead of
    // undoing it.
    std::string paragraph_xml_at(size_t index) const {
        if (auto it = replaced.find(index); it != replaced.end()) return it->second;
        const auto& s = spans[index];
        return xml.substr(s.start, s.end - s.start);
    }
};

// One call's counters, identifiers and records.
struct Engine {
    std::string date, author;
    bool track = true;
    std::uint64_t next_comment = 0, next_revision = 1000;
    std::int32_t next_footnote = 1;
    std::vector<NewComment> comments;
    std::vector<std::pair<std::int32_t, std::string>> footnotes;
    TrackedEditsOutcome out;

    // Spends one revision id and returns just the opening tag; the caller has to add the matching
    // closing tag.
    std::string revision_open(std::string_view element) {
        return fmt::format(R"(<{} w:id="{}" w:author="{}" w:date="{}">)", element, next_revision++, author, date);
    }
    // Queues the comment and returns its id for the range marks. The caller has to place marks
    // with that id, or the comment would point at nothing.
    std::uint64_t take_comment(std::string body) {
        const std::uint64_t id = next_comment++;
        comments.push_back({std::move(body), id});
        ++out.comment_count;
        return id;
    }
    // The footnote's reference run, taking a revision id when tracked.
    std::string footnote_mark() {
        // Uses the next footnote number without taking it. The number moves on in record_footnote,
        // so a mark must be recorded before the next one is made; a mark that is dropped leaves
        // its number to the following edit.
        std::string mark = fmt::format(
            R"(<w:r><w:rPr><w:vertAlign w:val="superscript"/></w:rPr><w:footnoteReference w:id="{}"/></w:r>)",
            next_footnote);
        if (track) mark = revision_open("w:ins") + mark + "</w:ins>";
        return mark;
    }
    void record_footnote(std::string text) {
        footnotes.emplace_back(next_footnote++, std::move(text));
        ++out.footnote_count;
    }
};

// Inserts the whole-paragraph comment marks for `id`.
std::string add_paragraph_comment(std::string_view p, std::uint64_t id) {
    auto [s, e] = comment_anchor_span(p);
    std::string out(p.substr(0, s));
    out += fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", id);
    out += p.substr(s, e - s);
    out += fmt::format(R"(<w:commentRangeEnd w:id="{}"/>)", id) + fmt::format(fmt::runtime(kReferenceRun), id);
    out += p.substr(e);
    return out;
}

// The last closing tag is the outer paragraph's own, even when a text box inside it holds further
// paragraphs. Without a closing tag the paragraph comes back unchanged.
std::string insert_before_paragraph_end(std::string_view p, std::string_view fragment) {
    const size_t at = p.rfind("</w:p>");
    if (at == std::string_view::npos) return std::string(p);
    return std::string(p.substr(0, at)) + std::string(fragment) + std::string(p.substr(at));
}

// The properties new text in an empty paragraph takes.
std::string append_properties(std::string_view p, const std::vector<docx_package::DocxRun>& runs) {
    // The last run's format comes first. Without runs the format of the paragraph mark is taken
    // from w:pPr, and without that the new text has no properties.
    if (!runs.empty()) return runs.back().rpr_xml;
    const auto ppr = docx_package::find_xml_element(p, "w:pPr", 0);
    if (!ppr) return {};
    const std::string_view ppr_xml = p.substr(ppr->start, ppr->end - ppr->start);
    const auto rpr = docx_package::find_xml_element(ppr_xml, "w:rPr", 0);
    if (!rpr) return {};
    const std::string_view rpr_xml = ppr_xml.substr(rpr->start, rpr->end - rpr->start);
    // These elements record a revision of the paragraph mark itself. Copied into a new run they
    // would attach that older revision to the new text, so the properties are dropped altogether.
    for (std::string_view mark : {"<w:ins", "<w:del", "<w:moveFrom", "<w:moveTo"})
        if (rpr_xml.find(mark) != std::string_view::npos) return {};
    return std::string(rpr_xml);
}

bool ends_as_paragraph(std::string_view p) { return p.size() >= 6 && p.ends_with("</w:p>"); }

// A text change over the located plain runs: only the differing middle is
// deleted and inserted; what the anchor and the replacement share stays.
std::string text_change(Engine& engine, std::string_view p, const AnchorSpan& span, std::string_view anchor,
                        std::string_view replacement, std::optional<std::uint64_t> comment_id,
                        const std::string& footnote_mark) {
    // One entry per character, so a change can start or end inside a run while the characters
    // around it keep their own run's format. The views lead into span.runs, which outlives this
    // list.
    std::vector<LocatedChar> chars;
    for (size_t r = 0; r < span.runs.size(); ++r)
        for (auto c : characters(span.runs[r].text)) chars.push_back({c, r});
    // The anchor is the characters [a, b) of the covered runs. This needs the joined run texts to
    // be exactly the before text, the anchor and the after text; otherwise the indexes below would
    // hit other characters.
    const size_t a = characters(span.before).size();
    const size_t b = a + characters(anchor).size();
    const auto repl = characters(replacement);
    size_t prefix = 0;
    while (prefix < b - a && prefix < repl.size() && chars[a + prefix].text == repl[prefix]) ++prefix;
    // For the anchor "30 days" and the replacement "60 days" the prefix is 0 and the suffix is 6,
    // so just "3" is deleted and "6" inserted.
    size_t suffix = 0;
    // The suffix may not reach into the prefix. With the anchor "aa" and the replacement "a" the
    // prefix is 1 and nothing of the replacement is left, so the suffix stays 0 and the second "a"
    // is deleted; counted twice, that letter would hide the deletion.
    while (suffix < b - a - prefix && suffix < repl.size() - prefix &&
           chars[b - 1 - suffix].text == repl[repl.size() - 1 - suffix])
        ++suffix;
    const size_t del_from = a + prefix, del_to = b - suffix;
    std::string inserted;
    for (size_t i = prefix; i < repl.size() - suffix; ++i) inserted += repl[i];
    // Inserted text takes the format of the first deleted character, or of the character that
    // follows when nothing is deleted. At the very end of the covered runs it takes that of the
    // last character.
    const size_t at_run = del_from < chars.size() ? chars[del_from].run : del_from > 0 ? chars[del_from - 1].run : 0;
    const std::string& at_rpr = span.runs[at_run].rpr_xml;

    std::string xml;
    emit_char_runs(xml, chars, span.runs, 0, a);
    // The comment range opens before the shared prefix and closes after the shared suffix, so it
    // marks the whole anchor and not just the changed middle.
    if (comment_id) xml += fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", *comment_id);
    emit_char_runs(xml, chars, span.runs, a, del_from);
    if (engine.track) {
        if (del_from < del_to) {
            xml += engine.revision_open("w:del");
            size_t i = del_from;
            // One deleted run per source run, all inside a single w:del, so rejecting the change
            // brings back the original formats. Deleted text has to sit in w:delText, not w:t.
            while (i < del_to) {
                size_t j = i;
                std::string text;
                while (j < del_to && chars[j].run == chars[i].run) text += chars[j++].text;
                xml += fmt::format(R"(<w:r>{}<w:delText xml:space="preserve">{}</w:delText></w:r>)",
                                   span.runs[chars[i].run].rpr_xml, escape_xml_text(text));
                i = j;
            }
            xml += "</w:del>";
        }
        if (!inserted.empty())
            xml += engine.revision_open("w:ins") +
                   fmt::format(R"(<w:r>{}<w:t xml:space="preserve">{}</w:t></w:r></w:ins>)", at_rpr,
                               escape_xml_text(inserted));
    } else {
        // Without tracking, the characters [del_from, del_to) are simply not written out again;
        // the new text takes their place.
        xml += make_text_run(at_rpr, inserted);
    }
    emit_char_runs(xml, chars, span.runs, del_to, b);
    if (comment_id)
        xml += fmt::format(R"(<w:commentRangeEnd w:id="{}"/>)", *comment_id) +
               fmt::format(fmt::runtime(kReferenceRun), *comment_id);
    xml += footnote_mark;
    emit_char_runs(xml, chars, span.runs, b, chars.size());
    return std::string(p.substr(0, span.start)) + xml + std::string(p.substr(span.end));
}

// Comment and footnote marks around the located anchor, no text change.
std::string anchor_marks(std::string_view p, const AnchorSpan& span, std::string_view anchor,
                         std::optional<std::uint64_t> comment_id, const std::string& footnote_mark) {
    // Rewrites the covered runs as before text, anchor and after text, so that the marks can sit
    // exactly at the anchor's edges even when these fall inside a run.
    std::string xml = make_text_run(span.first_rpr, span.before);
    if (comment_id) xml += fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", *comment_id);
    xml += make_text_run(span.first_rpr, anchor);
    if (comment_id)
        xml += fmt::format(R"(<w:commentRangeEnd w:id="{}"/>)", *comment_id) +
               fmt::format(fmt::runtime(kReferenceRun), *comment_id);
    xml += footnote_mark;
    xml += make_text_run(span.last_rpr, span.after);
    return std::string(p.substr(0, span.start)) + xml + std::string(p.substr(span.end));
}

}  // namespace

std::optional<docx_package::HeaderFooterStem> parse_story_part_name(std::string_view name) {
    // Turns away short names such as "body" before the stem is parsed.
    if (name.size() <= 5) return std::nullopt;
    return docx_package::parse_header_footer_stem(name);
}

std::optional<std::string> story_part_of_entry(std::string_view entry_name) {
    return docx_package::parse_header_footer_part_name(entry_name);
}

// The comment that stands in for a change that could not be placed: the quoted anchor, the user's
// own comment, then the proposal, one per line. The anchor "A" with the replacement "B" and no
// comment gives two lines, the quote of A and the proposal B.
std::string degraded_comment_text(std::string_view anchor, std::string_view replacement, std::string_view comment) {
    std::vector<std::string> lines;
    if (!anchor.empty()) {
        // Counted in scalars, as the cut is; an ellipsis shows that the quote goes on.
        const bool long_anchor = core::count_scalars(anchor) > 80;
        lines.push_back(fmt::format("原文：「{}{}」", core::prefix_scalars(anchor, 80), long_anchor ? "…" : ""));
    }
    if (const std::string c = trimmed(comment); !c.empty()) lines.push_back(c);
    lines.push_back(replacement.empty() ? std::string("建议删除这段原文") : fmt::format("建议改为：{}", replacement));
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out.empty() ? std::string("此处建议修改") : out;
}

// One more than the largest id in use, and at least 1: the ids -1, 0 and 3 give 4, while -1 and 0
// alone give 1. The ids up to 0 are customarily taken by Word's separator notes.
std::expected<std::int32_t, std::string> next_footnote_id(const std::vector<DocxPart>& parts) {
    const DocxPart* part = find_part(parts, kFootnotesPart);
    if (!part) return 1;
    if (!core::is_valid_utf8(part->bytes)) return std::unexpected(std::string("word/footnotes.xml 非 UTF-8: invalid utf-8"));
    const std::string_view xml = part->bytes;
    std::int64_t largest = 0;
    // The space at the end of the search text keeps the root element w:footnotes and elements such
    // as w:footnoteRef from matching.
    for (size_t at = xml.find("<w:footnote "); at != std::string_view::npos; at = xml.find("<w:footnote ", at + 1)) {
        const size_t gt = xml.find('>', at);
        const std::string_view tag = xml.substr(at, gt == std::string_view::npos ? std::string_view::npos : gt - at);
        const size_t id = tag.find("w:id=\"");
        if (id == std::string_view::npos) continue;
        std::string_view value = tag.substr(id + 6);
        size_t n = 0;
        while (n < value.size() && ((value[n] >= '0' && value[n] <= '9') || value[n] == '-')) ++n;
        value = value.substr(0, n);
        const bool negative = value.starts_with('-');
        const std::string_view digits = negative ? value.substr(1) : value;
        // An id that is no plain number is passed over. Eighteen digits fit in 64 bits, so the sum
        // below cannot overflow.
        if (digits.empty() || digits.find('-') != std::string_view::npos || digits.size() > 18) continue;
        std::int64_t v = 0;
        for (char c : digits) v = v * 10 + (c - '0');
        largest = std::max(largest, negative ? -v : v);
    }
    if (largest < 1) return 1;
    if (largest >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(largest + 1);
}

// A footnotes part needs a content type and a relationship from the document before Word opens it
// as such. Each is added only if its name is not found yet, so a second call changes nothing.
std::expected<void, std::string> register_footnotes_part(std::vector<DocxPart>& parts) {
    const DocxPart* types = find_part(parts, "[Content_Types].xml");
    if (!types) return std::unexpected(std::string(".docx 缺 [Content_Types].xml"));
    if (!core::is_valid_utf8(types->bytes)) return std::unexpected(std::string("[Content_Types] 非 UTF-8: invalid utf-8"));
    if (types->bytes.find("/word/footnotes.xml") == std::string::npos) {
        std::string text = types->bytes;
        if (const size_t at = text.find("</Types>"); at != std::string::npos)
            text.replace(at, 8,
                         R"(<Override PartName="/word/footnotes.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml"/></Types>)");
        put_package_entry(parts, "[Content_Types].xml", std::move(text));
    }
    // Looked up after the content types are written, because adding an entry may move the vector's
    // elements and leave an earlier pointer dangling.
    const DocxPart* rels = find_part(parts, "word/_rels/document.xml.rels");
    if (rels) {
        if (!core::is_valid_utf8(rels->bytes)) return std::unexpected(std::string("document.xml.rels 非 UTF-8: invalid utf-8"));
        if (rels->bytes.find("footnotes.xml") == std::string::npos) {
            std::string text = rels->bytes;
            if (const size_t at = text.find("</Relationships>"); at != std::string::npos)
                text.replace(at, 16,
                             fmt::format(R"(<Relationship Id="{}" Type="{}" Target="footnotes.xml"/></Relationships>)",
                                         next_relationship_id(text), kFootnotesRelType));
            put_package_entry(parts, "word/_rels/document.xml.rels", std::move(text));
        }
    } else {
        // The document had no relationships at all, so a fixed id cannot collide with another one.
        put_package_entry(
            parts, "word/_rels/document.xml.rels",
            fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                        R"(<Relationship Id="rIdFn1" Type="{}" Target="footnotes.xml"/></Relationships>)",
                        kFootnotesRelType));
    }
    return {};
}

std::expected<void, std::string> merge_footnotes(std::vector<DocxPart>& parts,
                                                 const std::vector<std::pair<std::int32_t, std::string>>& footnotes) {
    // Without new footnotes the package stays as it is, with no empty part and no registration.
    if (footnotes.empty()) return {};
    std::vector<std::pair<std::uint32_t, std::string>> entries;
    for (const auto& [id, text] : footnotes) entries.emplace_back(static_cast<std::uint32_t>(id), text);
    const std::string rendered = exports::build_footnotes_part(entries);
    std::string merged;
    if (const DocxPart* existing = find_part(parts, kFootnotesPart)) {
        const std::string& old = existing->bytes;
        const size_t close = old.rfind("</w:footnotes>");
        // The last closing tag is where the new notes go in; existing notes stay before them,
        // untouched.
        if (close == std::string::npos)
            return std::unexpected(std::string("word/footnotes.xml 结构异常：缺少 </w:footnotes>"));
        const size_t first = rendered.find("<w:footnote w:id=\"");
        if (first == std::string::npos) return std::unexpected(std::string("生成脚注失败"));
        size_t last = rendered.rfind("</w:footnotes>");
        if (last == std::string::npos || last < first) last = rendered.size();
        // Takes just the notes out of the rendered part, from the first w:footnote that starts
        // with its id up to the root's closing tag. The old part keeps its own root, and what the
        // rendered part holds before that note is left out.
        merged = old.substr(0, close) + rendered.substr(first, last - first) + old.substr(close);
    } else {
        merged = rendered;
    }
    // The merged text is checked before it replaces the old part, so a malformed merge ends in an
    // error and not in the package.
    if (auto ok = check_part_structure(kFootnotesPart, merged); !ok) return std::unexpected(ok.error());
    put_package_entry(parts, kFootnotesPart, std::move(merged));
    return register_footnotes_part(parts);
}

std::expected<TrackedEditsOutcome, std::string> apply_tracked_edits(std::string_view docx_bytes,
                                                                    const std::vector<TrackedEdit>& edits,
                                                                    std::string_view author, bool track_changes,
                                                                    const core::Clock& clock) {
    auto package = docx_package::open_docx_package(docx_bytes);
    if (!package) return std::unexpected(package.error());
    Engine engine;
    engine.track = track_changes;
    // One time for the whole call, so its revisions and comments carry the same date.
    engine.date = core::format_rfc3339(clock.now(), core::Rfc3339Digits::Seconds, true);
    // Escaped once here, because revision_open puts it into an attribute as it stands.
    engine.author = escape_xml_text(author);
    auto footnote_id = next_footnote_id(package->parts);
    if (!footnote_id) return std::unexpected(footnote_id.error());
    engine.next_footnote = *footnote_id;
    auto comments_part = find_comments_part(package->parts);
    if (!comments_part) return std::unexpected(comments_part.error());
    engine.next_comment = next_comment_id(*comments_part, package->document_xml);
    // Revision ids start above the largest numeric id of the body and of the headers and footers,
    // and at 1000 or more.
    std::uint64_t first_revision = 1000;
    if (auto m = max_numeric_id(package->document_xml)) first_revision = std::max(first_revision, *m + 1);
    for (const auto& p : package->parts)
        if (story_part_of_entry(p.name) && core::is_valid_utf8(p.bytes))
            if (auto m = max_numeric_id(p.bytes)) first_revision = std::max(first_revision, *m + 1);
    // An edit takes at most one comment id, so the revisions start beyond the range the comments
    // can reach. With a next comment id of 1200, 5 edits and a largest id of 1100, comments can
    // use 1200 to 1204 and revisions start at 1205. The sum stops at the maximum instead of
    // wrapping round.
    const std::uint64_t by_comments = engine.next_comment > std::numeric_limits<std::uint64_t>::max() - edits.size()
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : engine.next_comment + edits.size();
    engine.next_revision = std::max(first_revision, by_comments);

    std::map<std::string, PartState> states;
    // The body is loaded at once; a header or footer is loaded when an edit first names it.
    states[std::string(kDocumentPart)] = {package->document_xml, docx_package::list_paragraph_ranges(package->document_xml), {}};
    // Keeps a paragraph that several edits change from being listed more than once in the outcome.
    std::set<std::pair<std::string, size_t>> named;
    auto& out = engine.out;

    for (size_t n = 0; n < edits.size(); ++n) {
        const TrackedEdit& edit = edits[n];
        const std::string label = fmt::format("第 {} 条", n + 1);
        // Adds a note and nothing more. An edit that is given up needs its own continue; elsewhere
        // the note reports a dropped footnote or comment while the rest of the edit goes on.
        const auto skip = [&](std::string note) { out.skipped.push_back(label + "：" + note); };
        const auto degrade = [&](std::string note) { out.degraded.push_back(label + "：" + note); };

        // 1. The story part.
        const std::string part_name = edit.part ? trimmed(*edit.part) : std::string();
        std::string path(kDocumentPart);
        if (!part_name.empty() && part_name != "body") {
            if (!parse_story_part_name(part_name)) {
                skip(fmt::format("part「{}」不合法（只能是 body，或 docx_read 列出的 header1、footer1 这类名字）", part_name));
                continue;
            }
            path = "word/" + part_name + ".xml";
            const DocxPart* entry = find_part(package->parts, path);
            if (!entry) {
                skip(fmt::format("part「{}」在这份文档里不存在", part_name));
                continue;
            }
            if (!states.contains(path)) {
                if (!core::is_valid_utf8(entry->bytes)) {
                    skip(fmt::format("部件 {} 不是 UTF-8，无法修改", path));
                    continue;
                }
                states[path] = {entry->bytes, docx_package::list_paragraph_ranges(entry->bytes), {}};
            }
        }
        // A reference, since the rewritten paragraph has to reach the stored state; std::map keeps
        // it valid when further parts are added.
        PartState& state = states[path];
        const bool body = path == kDocumentPart;

        // 2. The paragraph.
        if (edit.paragraph_index >= state.spans.size()) {
            skip(fmt::format("段落编号 {} 超出范围（共 {} 段）", edit.paragraph_index, state.spans.size()));
            continue;
        }
        size_t index = edit.paragraph_index;
        std::string p = state.paragraph_xml_at(index);
        // An empty paragraph may be a single self-closing tag, which has no inside to write into.
        // It is opened up first, with its attributes kept.
        if (p.starts_with("<w:p") && p.ends_with("/>")) p = p.substr(0, p.size() - 2) + "></w:p>";
        if (!ends_as_paragraph(p)) {
            skip("段落为空，无法落痕");
            continue;
        }

        // 3. and 4. The edit's content.
        std::optional<std::string> replacement;
        // An absent replacement means no text change, an empty one means deletion. White space
        // alone is trimmed to empty and so counts as a deletion.
        if (edit.replacement) replacement = trimmed(*edit.replacement);
        std::string comment = edit.comment ? trimmed(*edit.comment) : std::string();
        std::string footnote = edit.footnote ? trimmed(*edit.footnote) : std::string();
        const std::string anchor = trimmed(edit.anchor_text);
        if (!replacement && comment.empty() && footnote.empty()) {
            skip("既没有替换文字也没有批注");
            continue;
        }

        // 5. Headers and footers take neither footnotes nor comments.
        if (!body) {
            // A footnote or comment is dropped with a note when a replacement remains to be done;
            // with nothing else left the edit ends here. Clearing the strings keeps the later
            // steps from making marks for them.
            if (!footnote.empty()) {
                if (!replacement && comment.empty()) {
                    skip("页眉页脚不能加脚注");
                    continue;
                }
                skip("页眉页脚不能加脚注，脚注未添加");
                footnote.clear();
            }
            if (!comment.empty()) {
                if (!replacement) {
                    skip("页眉页脚不能加批注");
                    continue;
                }
                skip("页眉页脚不能加批注，批注未添加（替换照做）");
                comment.clear();
            }
        }

        // 6. A replacement equal to the anchor changes nothing.
        if (!anchor.empty() && replacement && *replacement == anchor) {
            if (comment.empty() && footnote.empty()) {
                skip("替换文字与原文相同，未做修改");
                continue;
            }
            skip(fmt::format("替换文字与原文相同，只添加了{}", comment.empty() ? "脚注" : "批注"));
            // From here on the edit counts as marks alone, so it goes through anchor_marks and not
            // text_change.
            replacement.reset();
        }

        // 7. The footnote's mark.
        const std::string mark = footnote.empty() ? std::string() : engine.footnote_mark();

        // 8. An anchor not in its paragraph may be in a neighbour.
        std::optional<std::expected<AnchorSpan, AnchorFailure>> located;
        if (!anchor.empty()) {
            located = locate_anchor_in_paragraph(p, anchor);
            // Only an anchor that is missing altogether starts the search. One that is ambiguous
            // or lies in complex formatting is in the named paragraph, so moving elsewhere would
            // change the wrong text.
            if (!*located && located->error() == AnchorFailure::anchor_not_found) {
                int counted = 0;
                std::optional<size_t> placeable;
                // Looks up to two paragraphs to either side and moves only if exactly one of them
                // holds the anchor and it can be placed there. For paragraph 5, a hit in 6 alone
                // moves the edit to 6; hits in 4 and 7 leave it unplaced.
                for (long offset : {-1L, 1L, -2L, 2L}) {
                    const long at = static_cast<long>(edit.paragraph_index) + offset;
                    if (at < 0 || at >= static_cast<long>(state.spans.size())) continue;
                    const std::string candidate = state.paragraph_xml_at(static_cast<size_t>(at));
                    if (!ends_as_paragraph(candidate)) continue;
                    auto found = locate_anchor_in_paragraph(candidate, anchor);
                    // An ambiguous or unplaceable hit still counts below, since it makes another
                    // neighbour's hit doubtful.
                    if (!found && found.error() == AnchorFailure::anchor_not_found) continue;
                    ++counted;
                    if (found) placeable = static_cast<size_t>(at);
                }
                if (counted == 1 && placeable) {
                    degrade(fmt::format("原文片段在第 {} 段而非第 {} 段，已按实际位置修改", *placeable, edit.paragraph_index));
                    index = *placeable;
                    p = state.paragraph_xml_at(index);
                    // Located again so that the span's offsets belong to the paragraph now held in
                    // p.
                    located = locate_anchor_in_paragraph(p, anchor);
                }
            }
        }

        // 9. By content.
        const auto paragraph_comment_and_footnote = [&](std::string xml) {
            if (!comment.empty()) xml = add_paragraph_comment(xml, engine.take_comment(comment));
            if (!mark.empty()) {
                xml = insert_before_paragraph_end(xml, mark);
                engine.record_footnote(footnote);
            }
            return xml;
        };
        // A text change neither road places.
        const auto fall_back = [&](const std::string& reason, bool pending_revision) -> std::optional<std::string> {
            // Reads the replacement, so it may be called only when there is one. An empty result
            // leaves the paragraph as it is; the note has been written by then.
            if (!body) {
                skip(fmt::format("{}（页眉页脚不能加批注，无法降级为整段批注）", reason));
                return std::nullopt;
            }
            if (!engine.track) {
                skip(pending_revision ? fmt::format("{}。这一处没有换字", reason)
                                      : fmt::format("{}，没有换字（不留痕新稿不改成批注）。请把 anchor_text "
                                                    "缩短到同一格式、不跨制表符的一小段，或拆成几条重试",
                                                    reason));
                return std::nullopt;
            }
            // Keeps the proposal visible when tracking: the text stays, and a comment on the whole
            // paragraph carries the anchor, the user's comment and the new wording.
            std::string xml = add_paragraph_comment(p, engine.take_comment(degraded_comment_text(anchor, *replacement, comment)));
            if (!mark.empty()) {
                xml = insert_before_paragraph_end(xml, mark);
                engine.record_footnote(footnote);
            }
            degrade(fmt::format("{}，已改为整段批注", reason));
            return xml;
        };

        std::optional<std::string> written;
        // With no anchor, an empty replacement does not say what to delete.
        if (anchor.empty() && replacement && replacement->empty()) {
            skip("删除需要提供要删除的原文片段 anchor_text");
            continue;
        } else if (anchor.empty() && replacement) {
            const auto runs = docx_package::parse_paragraph_runs(p);
            // New text without an anchor goes only into a blank paragraph, where it displaces
            // nothing. A paragraph without runs counts as blank too.
            const bool blank = std::all_of(runs.begin(), runs.end(), [](const auto& r) { return core::is_blank(r.text); });
            if (!blank) {
                written = fall_back("未提供原文片段", false);
            } else {
                const std::string rpr = append_properties(p, runs);
                // A line feed becomes a break inside the same paragraph, so the paragraph count
                // and the stored spans stay valid. "A\nB" gives the run A, a break run and the run
                // B, within one insertion when tracked.
                const std::string text = core::replace_every(*replacement, "\r\n", "\n");
                std::string lines;
                size_t start = 0;
                for (;;) {
                    const size_t lf = text.find('\n', start);
                    lines += make_text_run(rpr, std::string_view(text).substr(start, lf == std::string::npos ? std::string::npos : lf - start));
                    if (lf == std::string::npos) break;
                    lines += fmt::format("<w:r>{}<w:br/></w:r>", rpr);
                    start = lf + 1;
                }
                if (engine.track) lines = engine.revision_open("w:ins") + lines + "</w:ins>";
                written = paragraph_comment_and_footnote(insert_before_paragraph_end(p, lines));
                ++out.inline_count;
            }
        } else if (anchor.empty()) {
            // A comment on the whole paragraph is a normal request when no anchor was given, so a
            // note is written only for a footnote on its own.
            if (comment.empty()) degrade("未提供原文片段，脚注挂在段末");
            written = paragraph_comment_and_footnote(p);
        } else if (replacement) {
            if (*located) {
                std::optional<std::uint64_t> comment_id;
                // The comment's id is taken before the paragraph is written, because its range
                // marks carry it.
                if (!comment.empty()) comment_id = engine.take_comment(comment);
                written = text_change(engine, p, **located, anchor, *replacement, comment_id, mark);
                if (!mark.empty()) engine.record_footnote(footnote);
                ++out.inline_count;
            } else {
                written = fall_back(anchor_failure_message(located->error()), false);
            }
        } else if (*located) {
            std::optional<std::uint64_t> comment_id;
            if (!comment.empty()) comment_id = engine.take_comment(comment);
            written = anchor_marks(p, **located, anchor, comment_id, mark);
            if (!mark.empty()) engine.record_footnote(footnote);
        } else {
            const std::string reason = anchor_failure_message(located->error());
            // Nothing in the text was to change, so the marks can move to the whole paragraph
            // without loss of content; the note tells the user that they are less exact.
            degrade(reason + (comment.empty() ? "，脚注改挂段末" : "，批注改挂整段"));
            written = paragraph_comment_and_footnote(p);
        }
        if (!written) continue;
        // Stored under the paragraph where the anchor was found, which may be a neighbour of the
        // one the edit names.
        state.replaced[index] = std::move(*written);
        if (named.insert({path, index}).second) out.named_paragraphs.push_back({path, index});
    }

    // Each rewritten part once, then the comments and the footnotes.
    for (auto& [path, state] : states) {
        // A part that was loaded but not changed keeps its original bytes.
        if (state.replaced.empty()) continue;
        std::vector<XmlEdit> xml_edits;
        for (const auto& [index, xml] : state.replaced)
            xml_edits.push_back({xml, state.spans[index].start, state.spans[index].end});
        auto rebuilt = apply_xml_edits(state.xml, xml_edits);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        // A failed check returns an error and no document; the changed package is local to this
        // call and is dropped.
        if (auto ok = check_part_structure(path, *rebuilt); !ok) return std::unexpected(ok.error());
        put_package_entry(package->parts, path, std::move(*rebuilt));
    }
    // Without comments the comments part is neither created nor registered.
    if (!engine.comments.empty()) {
        auto merged = merge_comments_part(*comments_part, engine.comments, engine.author, engine.date);
        if (!merged) return std::unexpected(merged.error());
        if (auto ok = check_part_structure("word/comments.xml", *merged); !ok) return std::unexpected(ok.error());
        put_package_entry(package->parts, "word/comments.xml", std::move(*merged));
        if (auto ok = register_comments_part(package->parts); !ok) return std::unexpected(ok.error());
    }
    // Comes last because it adds parts and relationships for the notes whose marks are already in
    // the body.
    if (auto ok = merge_footnotes(package->parts, engine.footnotes); !ok) return std::unexpected(ok.error());
    auto bytes = write_docx_package(package->parts);
    if (!bytes) return std::unexpected(bytes.error());
    out.bytes = std::move(*bytes);
    // out is a reference to the engine's member, so returning it without the move would copy the
    // whole document.
    return std::move(out);
}

}  // namespace qm::contract_review
