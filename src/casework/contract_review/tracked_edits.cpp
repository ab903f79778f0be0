/*
 * Applies a list of text, comment and footnote edits to the paragraphs of a .docx package, as
 * tracked revisions or as direct changes, and returns the rewritten package with notes on what was
 * skipped or degraded. Each edit finds its part and paragraph, then its anchor: text_change or
 * anchor_marks writes over plain runs, while build_paragraph_segments and rewrite_segments handle
 * anchors that cross other people's revisions or comment marks. What neither can place becomes a
 * paragraph-level mark or a skip note. One Engine per call hands out ids and collects comments and
 * footnotes. Changed paragraphs wait in a PartState until the last edit, so offsets into the
 * original XML stay valid; parts are spliced, checked and packed after that.
 */
#include "casework/contract_review/tracked_edits.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "casework/contract_review/redline.h"
#include "foundation/core/utf8.h"
#include "foundation/core/utf8_reason.h"
#include "foundation/core/trim.h"
#include "documents/docx_package/docx_package.h"
#include "documents/docx_package/word_xml.h"
#include "documents/export/export.h"

namespace qm::contract_review {

namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr std::string_view kFootnotesPart = "word/footnotes.xml";
// A fmt format string whose one placeholder is the comment id. It is written right after the
// matching commentRangeEnd, with the same id in both.
constexpr std::string_view kReferenceRun =
    R"(<w:r><w:rPr><w:rStyle w:val="CommentReference"/></w:rPr><w:commentReference w:id="{}"/></w:r>)";
constexpr std::string_view kFootnotesRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes";

// The pointer refers into `parts`, so it must not be kept across a call that adds or replaces an
// entry. The callers here look a part up again after such a write.
const DocxPart* find_part(const std::vector<DocxPart>& parts, std::string_view name) {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

// The UTF-8 characters of a text, each as its bytes.
std::vector<std::string_view> characters(std::string_view text) {
    // The views point into `text`, which has to outlive the result. Anchor and change positions
    // are counted in these units, so that a cut never lands inside a multi-byte character.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The length comes from the lead byte alone: 0x41 gives 1, 0xC3 gives 2, 0xE5 gives 3 and
        // 0xF0 gives 4.
        size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A sequence cut off at the end of the text yields the bytes that are left instead of
        // reading past them.
        n = std::min(n, text.size() - i);
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// A character of the covered runs with the run it came from.
struct LocatedChar {
    std::string_view text;
    // Index into the run vector the characters were taken from; emit_char_runs uses it to fetch
    // the properties.
    size_t run = 0;
};

// The located characters [from, to) as plain runs, one per stretch from
// the same source run, with that run's properties.
void emit_char_runs(std::string& out, const std::vector<LocatedChar>& chars,
                    const std::vector<docx_package::DocxRun>& runs, size_t from, size_t to) {
    // An empty range writes nothing, so callers can pass the stretches before, inside and after a
    // change without testing them first.
    size_t i = from;
    while (i < to) {
        size_t j = i;
        std::string text;
        while (j < to && chars[j].run == chars[i].run) text += chars[j++].text;
        out += make_text_run(runs[chars[i].run].rpr_xml, text);
        i = j;
    }
}

// `xml` stays as it was when the part was opened, and `spans` are offsets into it. New paragraph
// versions go into `replaced` under the paragraph's index, because splicing them in at once would
// shift the spans of later paragraphs.
struct PartState {
    std::string xml;
    std::vector<docx_package::XmlSpan> spans;
    std::map<size_t, std::string> replaced;

    // Returns the newest version, so a second edit to the same paragraph builds on the first one's
    // result instead of overwriting it.
    std::string paragraph_xml_at(size_t index) const {
        if (auto it = replaced.find(index); it != replaced.end()) return it->second;
        const auto& s = spans[index];
        return xml.substr(s.start, s.end - s.start);
    }
};

// One call's counters, identifiers and records.
struct Engine {
    // `author` is stored already XML-escaped, because revision_open puts it straight into an
    // attribute.
    std::string date, author;
    bool track = true;
    // Both are starting values that apply_tracked_edits raises above the ids found in the package
    // before the first edit runs.
    std::uint64_t next_comment = 0, next_revision = 1000;
    std::int32_t next_footnote = 1;
    std::vector<NewComment> comments;
    std::vector<std::pair<std::int32_t, std::string>> footnotes;
    TrackedEditsOutcome out;

    // Returns the start tag alone, so the caller must write the matching end tag. Each call uses
    // up one revision id, even if the text is dropped later.
    std::string revision_open(std::string_view element) {
        return fmt::format(R"(<{} w:id="{}" w:author="{}" w:date="{}">)", element, next_revision++, author, date);
    }
    // The id is the counter's value before the call. The tolerant path relies on this: it writes
    // next_comment into the XML first and calls this straight afterwards.
    std::uint64_t take_comment(std::string body) {
        const std::uint64_t id = next_comment++;
        comments.push_back({std::move(body), id});
        ++out.comment_count;
        return id;
    }
    // The footnote's reference run, taking a revision id when tracked.
    std::string footnote_mark() {
        // Uses next_footnote without advancing it. record_footnote does that once the mark has
        // really been placed, so an edit that ends up skipped leaves its footnote id to the next
        // one.
        std::string mark = fmt::format(
            R"(<w:r><w:rPr><w:vertAlign w:val="superscript"/></w:rPr><w:footnoteReference w:id="{}"/></w:r>)",
            next_footnote);
        if (track) mark = revision_open("w:ins") + mark + "</w:ins>";
        return mark;
    }
    // Must follow each placed mark before the next footnote_mark call, or two references would
    // carry the same id.
    void record_footnote(std::string text) {
        footnotes.emplace_back(next_footnote++, std::move(text));
        ++out.footnote_count;
    }
};

// The result goes into the skipped and degraded notes. Kinds without a case of their own,
// anchor_not_found among them, share the general wording at the end.
std::string anchor_failure_message(AnchorFailure kind) {
    switch (kind) {
        case AnchorFailure::anchor_ambiguous: return "原文片段在该段出现多次，请提供更长的片段";
        case AnchorFailure::anchor_pending_revision:
            return "原文片段碰到了文件里别人没接受也没拒绝的修订，不留痕模式不能在别人的修订上直接换字；请改用留痕"
                   "（track_changes:true），或请用户先在 Word 里处理这些修订";
        case AnchorFailure::anchor_inside_move:
            return "原文片段落在别人的「移动」修订里，没法在上面叠加修订；请把 anchor_text 缩短到移动修订之外，或拆成几条";
        case AnchorFailure::anchor_revision_complex:
            return "原文片段跨到了别人没处理的修订或批注，同时又覆盖到超链接、书签、域等复杂格式，没法在上面叠加修订；请把 "
                   "anchor_text 缩短，避开这些格式，或拆成几条";
        default: return "原文片段未能在该段精确定位，或覆盖到复杂格式";
    }
}

// The failures for which the tolerant model gets a second try. Absent and ambiguous anchors are
// left out, since build_paragraph_segments also demands exactly one match.
bool may_be_tolerated(AnchorFailure kind) {
    return kind == AnchorFailure::anchor_complex_run || kind == AnchorFailure::anchor_nested_run ||
           kind == AnchorFailure::anchor_interrupted;
}

// ---------------------------------------------------------------- the tolerant paragraph model

// Just after the ">" ending the start tag at `from`, quoted values skipped.
std::optional<size_t> start_tag_end(std::string_view xml, size_t from) {
    // Holds the quote character while inside an attribute value, else 0. A ">" may stand unescaped
    // in a value, so in <a b="x>y"> the result lies behind the second ">" and not the first.
    char quote = 0;
    for (size_t i = from; i < xml.size(); ++i) {
        const char c = xml[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::nullopt;
}

// Works on start tags, end tags and bare names: <w:r w:x="1">, </w:r> and <w:r/> all give w:r. The
// result is a view into the fragment.
std::string_view element_name(std::string_view fragment) {
    size_t i = fragment.starts_with("</") ? 2 : fragment.starts_with('<') ? 1 : 0;
    size_t j = i;
    while (j < fragment.size() && fragment[j] != ' ' && fragment[j] != '\t' && fragment[j] != '\n' &&
           fragment[j] != '\r' && fragment[j] != '/' && fragment[j] != '>')
        ++j;
    return fragment.substr(i, j - i);
}

// Offsets count from the start of the fragment given to list_child_elements. For the children of
// an insertion that is the insertion's own XML, not the paragraph.
struct ChildElement {
    std::string_view name;
    size_t start = 0, end = 0;
};

// The end of the element starting at `from`, nesting balanced.
std::optional<size_t> element_end(std::string_view xml, size_t from) {
    // Tags of all names share one counter. For <a><b/></a> the depth goes to 1, stays at 1 for the
    // self-closed b, and falls to 0 at </a>, whose end is returned.
    long depth = 0;
    size_t pos = from;
    while (pos < xml.size()) {
        const size_t lt = xml.find('<', pos);
        if (lt == std::string_view::npos) return std::nullopt;
        const std::string_view rest = xml.substr(lt);
        // Comments, processing instructions and CDATA sections may contain angle brackets that are
        // not tags, so they are jumped over whole without touching the depth.
        if (rest.starts_with("<!--") || rest.starts_with("<?") || rest.starts_with("<![CDATA[")) {
            const std::string_view close = rest.starts_with("<!--") ? "-->" : rest.starts_with("<?") ? "?>" : "]]>";
            const size_t at = xml.find(close, lt);
            if (at == std::string_view::npos) return std::nullopt;
            pos = at + close.size();
            continue;
        }
        const auto gt = start_tag_end(xml, lt);
        if (!gt) return std::nullopt;
        const bool closing = rest.starts_with("</");
        // start_tag_end points just behind the ">", so two back is the character before it, a
        // slash when the element closes itself.
        const bool self_closing = xml[*gt - 2] == '/';
        if (closing) --depth;
        else if (!self_closing) ++depth;
        pos = *gt;
        if (depth == 0) return pos;
        if (depth < 0) return std::nullopt;
    }
    return std::nullopt;
}

// The direct children of the element `name` the fragment starts with.
std::optional<std::vector<ChildElement>> list_child_elements(std::string_view fragment, std::string_view name) {
    // Gives nullopt when the fragment is another element, closes itself, has no end tag or
    // contains loose text. An element with an end tag but no children gives an empty list, which
    // is a success.
    if (!fragment.starts_with('<') || element_name(fragment) != name) return std::nullopt;
    const auto open_end = start_tag_end(fragment, 0);
    if (!open_end || fragment[*open_end - 2] == '/') return std::nullopt;
    const std::string close = "</" + std::string(name) + ">";
    std::vector<ChildElement> out;
    size_t pos = *open_end;
    for (;;) {
        const size_t lt = fragment.find('<', pos);
        if (lt == std::string_view::npos) return std::nullopt;
        // Text directly between children would belong to no ChildElement and be lost without
        // notice, so the whole fragment is refused. Blank space is accepted.
        if (!core::is_blank(fragment.substr(pos, lt - pos))) return std::nullopt;
        if (fragment.substr(lt).starts_with(close)) return out;
        if (fragment.substr(lt).starts_with("</")) return std::nullopt;
        const auto end = element_end(fragment, lt);
        if (!end) return std::nullopt;
        out.push_back({element_name(fragment.substr(lt)), lt, *end});
        pos = *end;
    }
}

// Plain runs and foreign insertions carry text that can be edited. Foreign deletions and markers
// carry none and are copied through unchanged. A complex segment stops an edit that covers it.
enum class SegmentKind { plain = 0, foreign_insertion = 1, foreign_deletion = 2, marker = 3, complex = 4 };

// A run piece uses `text` and `rpr`, a raw piece uses `raw`; the other fields stay empty.
struct InnerPiece {
    bool run = false;  // a plain run, else raw XML
    std::string text, rpr, raw;
};

// One direct child of the paragraph other than w:pPr. The kind starts as complex, so a child that
// classify does not fully understand blocks an edit by default.
struct Segment {
    SegmentKind kind = SegmentKind::complex;
    size_t start = 0, end = 0;  // in the paragraph XML
    std::string text, rpr;      // a plain run's
    std::vector<InnerPiece> inner;  // a foreign insertion's
    std::string start_tag;          // a foreign insertion's own
    // `annotation` sets comment marks apart from spelling marks, both being markers. `move` goes
    // with the complex kind and selects a more precise failure.
    bool annotation = false, move = false;
    // Offsets in the joined text of all segments. A segment without text has size 0 and shares its
    // start with the next one.
    size_t text_start = 0;  // in the model's text, bytes
    size_t text_size = 0;
};

// `first` and `last` are both inclusive. The anchor offsets count from the start of segment
// `first`, not from the start of the paragraph.
struct SegmentModel {
    std::vector<Segment> segments;
    size_t first = 0, last = 0;            // the covered segments
    size_t anchor_start = 0, anchor_end = 0;  // in the covered text, bytes
    // Stays false when the anchor crosses comment marks alone. In that case a change without
    // tracking is still allowed.
    bool touches_revision = false;
};

// Holds the parser to exactly one run that it calls plain; a fragment giving none or several is
// refused.
std::optional<docx_package::DocxRun> single_plain_run(std::string_view raw) {
    auto runs = docx_package::parse_paragraph_runs(raw);
    if (runs.size() != 1 || !runs.front().plain) return std::nullopt;
    return runs.front();
}

// A run holding, besides its properties, only an empty comment reference.
bool comment_reference_run(std::string_view raw) {
    auto children = list_child_elements(raw, "w:r");
    if (!children) return false;
    // Properties are ignored, and exactly one other child may remain. A run that holds text as
    // well as the reference therefore does not qualify and stays complex.
    std::vector<ChildElement> rest;
    for (const auto& c : *children)
        if (c.name != "w:rPr") rest.push_back(c);
    if (rest.size() != 1 || rest[0].name != "w:commentReference") return false;
    const std::string_view el = raw.substr(rest[0].start, rest[0].end - rest[0].start);
    return el.ends_with("/>") || exports::fragment_text(el).empty();
}

// Raises a segment from complex only when its whole content is accounted for. A segment left
// complex adds no text to the model.
Segment classify(std::string_view p, const ChildElement& child) {
    Segment seg;
    seg.start = child.start;
    seg.end = child.end;
    const std::string_view raw = p.substr(child.start, child.end - child.start);
    const std::string_view name = child.name;
    if (name == "w:r") {
        if (auto run = single_plain_run(raw)) {
            seg.kind = SegmentKind::plain;
            seg.text = run->text;
            seg.rpr = run->rpr_xml;
        } else if (comment_reference_run(raw)) {
            seg.kind = SegmentKind::marker;
            seg.annotation = true;
        }
    } else if (name == "w:ins") {
        auto children = list_child_elements(raw, "w:ins");
        // Every child has to be a plain run, a deletion without text or a self-closed spelling
        // mark. One other child makes the whole insertion complex, because it could not be taken
        // apart and written back faithfully.
        bool allowed = children.has_value();
        std::string joined;
        if (children)
            for (const auto& c : *children) {
                const std::string_view inner = raw.substr(c.start, c.end - c.start);
                InnerPiece piece;
                if (c.name == "w:r") {
                    auto run = single_plain_run(inner);
                    if (!run) {
                        allowed = false;
                        break;
                    }
                    piece.run = true;
                    piece.text = run->text;
                    piece.rpr = run->rpr_xml;
                    joined += run->text;
                } else if ((c.name == "w:del" && exports::fragment_text(inner).empty()) ||
                           (c.name == "w:proofErr" && inner.ends_with("/>"))) {
                    // Kept as it stands, so rewrite_segments can put it back at the same place
                    // inside the insertion.
                    piece.raw = std::string(inner);
                } else {
                    allowed = false;
                    break;
                }
                seg.inner.push_back(std::move(piece));
            }
        // A second check on the sum: if fragment_text sees text that the pieces do not hold, the
        // insertion stays complex. The start tag can be read without a test here, since
        // list_child_elements has already found its end.
        if (allowed && exports::fragment_text(raw) == joined) {
            seg.kind = SegmentKind::foreign_insertion;
            seg.start_tag = std::string(raw.substr(0, *start_tag_end(raw, 0)));
            seg.text = joined;
        } else {
            // Drops the pieces gathered before the child that did not fit, so a complex segment
            // carries no half-built content.
            seg.inner.clear();
        }
    } else if (name == "w:del") {
        // Accepted only if fragment_text finds nothing in it, because the segment adds no text to
        // the model and the offsets would drift otherwise.
        if (exports::fragment_text(raw).empty()) seg.kind = SegmentKind::foreign_deletion;
    } else if (name == "w:proofErr" || name == "w:commentRangeStart" || name == "w:commentRangeEnd") {
        if (exports::fragment_text(raw).empty()) {
            seg.kind = SegmentKind::marker;
            // A spelling mark is nobody's pending work, so an anchor that crosses nothing else is
            // not taken over by the tolerant path.
            seg.annotation = name != "w:proofErr";
        }
    } else if (name == "w:moveFrom" || name == "w:moveTo") {
        // The kind stays complex, so moved text blocks the edit; the flag only changes which
        // failure is reported.
        seg.move = true;
    }
    return seg;
}

// Tells whether a covered segment justifies the tolerant path: someone else's insertion, deletion
// or comment mark.
bool pending_work(const Segment& s) {
    return s.kind == SegmentKind::foreign_insertion || s.kind == SegmentKind::foreign_deletion ||
           (s.kind == SegmentKind::marker && s.annotation);
}

// On success no covered segment is complex and at least one is pending work, which
// rewrite_segments depends on. `failure_kind` is the strict locator's own failure and is handed
// back when this model has nothing more exact to say.
std::expected<SegmentModel, AnchorFailure> build_paragraph_segments(std::string_view p, std::string_view anchor,
                                                                    AnchorFailure failure_kind) {
    auto children = list_child_elements(p, "w:p");
    if (!children) return std::unexpected(failure_kind);
    SegmentModel model;
    std::string text;
    for (const auto& child : *children) {
        // Paragraph properties hold no text of the paragraph. They lie outside the covered
        // segments and are copied with the rest of the paragraph.
        if (child.name == "w:pPr") continue;
        Segment seg = classify(p, child);
        seg.text_start = text.size();
        seg.text_size = seg.text.size();
        text += seg.text;
        model.segments.push_back(std::move(seg));
    }
    // If the joined segments differ from the paragraph's plain text, offsets found in one would be
    // wrong in the other, so no edit is tried. The empty anchor is refused too, as it would match
    // everywhere.
    if (text != docx_package::paragraph_plain_text(p) || anchor.empty()) return std::unexpected(failure_kind);
    const size_t at = text.find(anchor);
    // The anchor has to be unique in the paragraph; a second match gives no way to tell which one
    // is meant.
    if (at == std::string::npos || text.find(anchor, at + anchor.size()) != std::string::npos)
        return std::unexpected(failure_kind);
    const size_t until = at + anchor.size();
    // Segments without text are passed over, so the covered range starts and ends on text. With
    // segments "ab" and "cd" and the anchor "bc", `at` is 1 and `until` is 3: the first segment
    // ends at 2, beyond 1, and the second starts at 2, before 3, so both are covered.
    std::optional<size_t> first, last;
    for (size_t i = 0; i < model.segments.size(); ++i) {
        const auto& s = model.segments[i];
        if (s.text_size == 0) continue;
        if (!first && s.text_start + s.text_size > at) first = i;
        if (s.text_start < until) last = i;
    }
    if (!first || !last) return std::unexpected(failure_kind);
    model.first = *first;
    model.last = *last;
    // Looks at everything between first and last, including the marks and deletions without text
    // that lie between covered runs.
    bool pending = false, complex = false, move = false;
    for (size_t i = model.first; i <= model.last; ++i) {
        const auto& s = model.segments[i];
        pending = pending || pending_work(s);
        if (s.kind == SegmentKind::complex) {
            complex = true;
            move = move || s.move;
        }
        model.touches_revision = model.touches_revision || s.kind == SegmentKind::foreign_insertion ||
                                 s.kind == SegmentKind::foreign_deletion;
    }
    // Tested before `complex`, because a moved segment sets both flags and the caller should hear
    // about the move.
    if (move) return std::unexpected(AnchorFailure::anchor_inside_move);
    if (complex) return std::unexpected(pending ? AnchorFailure::anchor_revision_complex : failure_kind);
    // With no pending work in the range, the strict locator's refusal had some other cause, and it
    // stands.
    if (!pending) return std::unexpected(failure_kind);
    const size_t covered_start = model.segments[model.first].text_start;
    const auto& end_seg = model.segments[model.last];
    const std::string_view covered = std::string_view(text).substr(covered_start, end_seg.text_start + end_seg.text_size - covered_start);
    model.anchor_start = at - covered_start;
    model.anchor_end = until - covered_start;
    // rewrite_segments writes the covered text into w:t and w:delText elements, while Word stores
    // tabs and line breaks as elements of their own. The text on both sides of the anchor is
    // tested as well, since all covered segments are written anew.
    const auto has_tab_or_line_feed = [](std::string_view t) { return t.find_first_of("\t\n") != std::string_view::npos; };
    if (has_tab_or_line_feed(anchor) || has_tab_or_line_feed(covered.substr(0, model.anchor_start)) ||
        has_tab_or_line_feed(covered.substr(model.anchor_end)))
        return std::unexpected(AnchorFailure::anchor_complex_run);
    return model;
}

// The change the rewriter writes over the covered segments.
struct SpanChange {
    // Both count from the first character of the anchor; rewrite_segments adds the anchor's own
    // offset. Equal values delete nothing and mark an insertion point.
    size_t delete_from = 0, delete_to = 0;  // characters of the covered text
    std::string insert;
    // The id must be the one that take_comment hands out next; the caller takes it after the
    // rewrite.
    std::optional<std::uint64_t> comment_id;
    // Finished run XML from Engine::footnote_mark, or empty when the edit has no footnote.
    std::string footnote_mark;
};

// The start tag with its w:id value replaced.
std::string with_fresh_id(std::string_view tag, std::uint64_t id) {
    for (size_t at = tag.find("w:id="); at != std::string_view::npos; at = tag.find("w:id=", at + 1)) {
        // Whitespace in front shows that this is the start of an attribute name and not the tail
        // of a longer one.
        if (at == 0 || (tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n' && tag[at - 1] != '\r')) continue;
        const size_t q = at + 5;
        if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) continue;
        const size_t close = tag.find(tag[q], q + 1);
        if (close == std::string_view::npos) break;
        return std::string(tag.substr(0, q + 1)) + std::to_string(id) + std::string(tag.substr(close));
    }
    return std::string(tag);
}

// Works in three passes: the covered segments are flattened into characters and raw pieces, the
// new marks are placed among them, and the list is written out as runs. The paragraph outside the
// covered segments is copied byte for byte. The model must come from this same paragraph text.
std::string rewrite_segments(Engine& engine, std::string_view p, const SegmentModel& model, const SpanChange& change) {
    struct Char {
        std::string_view text;
        // Characters with different keys are not merged into one run, even if their properties are
        // equal.
        size_t run = 0;  // a key per source run
        // Points into the model's segments, which have to stay in place until the function
        // returns.
        const std::string* rpr = nullptr;
        // Index of the foreign insertion in model.segments, or -1 for a character outside one.
        long foreign = -1;  // the segment of its insertion
    };
    struct Event {
        enum class Kind { character, raw, comment_start, insertion, comment_end, footnote } kind;
        // Position in `chars`, used by character events. `raw` is used by raw events, and the
        // marks need neither.
        size_t index = 0;  // a character's position
        std::string raw;
        long foreign = -1;
    };
    std::vector<Char> chars;
    std::vector<Event> events;
    size_t run_key = 0;
    for (size_t i = model.first; i <= model.last; ++i) {
        const Segment& s = model.segments[i];
        if (s.kind == SegmentKind::plain) {
            for (auto c : characters(s.text)) {
                events.push_back({Event::Kind::character, chars.size(), {}, -1});
                chars.push_back({c, run_key, &s.rpr, -1});
            }
            ++run_key;
        } else if (s.kind == SegmentKind::foreign_insertion) {
            for (const auto& piece : s.inner) {
                if (!piece.run) {
                    // Carries the insertion's index, so the piece is written inside that insertion
                    // and not beside it.
                    events.push_back({Event::Kind::raw, 0, piece.raw, static_cast<long>(i)});
                    continue;
                }
                for (auto c : characters(piece.text)) {
                    events.push_back({Event::Kind::character, chars.size(), {}, static_cast<long>(i)});
                    chars.push_back({c, run_key, &piece.rpr, static_cast<long>(i)});
                }
                ++run_key;
            }
        } else {
            // Foreign deletions and markers are taken straight from the paragraph and stand
            // outside any insertion.
            events.push_back({Event::Kind::raw, 0, std::string(p.substr(s.start, s.end - s.start)), -1});
        }
    }
    // Character offsets of the anchor and the change.
    std::string covered;
    for (const auto& c : chars) covered += c.text;
    // The model counts bytes and this pass counts characters. If the covered text is "甲乙丙" and the
    // anchor "乙丙", anchor_start is 3 bytes, which gives a = 1 and b = 3.
    const size_t a = characters(std::string_view(covered).substr(0, model.anchor_start)).size();
    const size_t b = a + characters(std::string_view(covered).substr(model.anchor_start, model.anchor_end - model.anchor_start)).size();
    const size_t del_from = a + change.delete_from, del_to = a + change.delete_to;
    const bool deleting = del_from < del_to;

    // Markers around the characters.
    std::vector<Event> placed;
    // New text is placed behind the last deleted character, or before the character at del_from if
    // nothing is deleted. From "abc" to "abXc" it goes before c; from "abc" to "abcd" del_from
    // equals b, so it goes behind c.
    for (const auto& e : events) {
        if (e.kind == Event::Kind::character) {
            // Placed ahead of an insertion at the same spot. At the anchor's end the order is
            // insertion, comment end, footnote.
            if (e.index == a && change.comment_id) placed.push_back({Event::Kind::comment_start});
            if (!deleting && e.index == del_from && del_from < b) placed.push_back({Event::Kind::insertion});
        }
        placed.push_back(e);
        if (e.kind == Event::Kind::character) {
            if ((deleting && e.index + 1 == del_to) || (!deleting && del_from == b && e.index + 1 == b))
                placed.push_back({Event::Kind::insertion});
            if (e.index + 1 == b) {
                if (change.comment_id) placed.push_back({Event::Kind::comment_end});
                if (!change.footnote_mark.empty()) placed.push_back({Event::Kind::footnote});
            }
        }
    }
    // New text takes the properties of the character at the change, or of the one before it when
    // the change lies behind all covered characters.
    const size_t at_index = del_from < chars.size() ? del_from : del_from > 0 ? del_from - 1 : 0;
    const std::string empty;
    const std::string& at_rpr = chars.empty() ? empty : *chars[at_index].rpr;

    // `pending` collects characters of one run until something ends it, and pending_run is the
    // position of its first character, which supplies the properties.
    std::string out, pending;
    size_t pending_run = 0;
    bool pending_deleted = false, open_deletion = false;
    long open_foreign = -1;
    // Text inside a deletion must be w:delText, as Word does not accept w:t there. Spaces are
    // preserved because a cut often leaves one at the edge of a run.
    const auto flush = [&] {
        if (pending.empty()) return;
        const char* el = pending_deleted ? "w:delText" : "w:t";
        out += fmt::format(R"(<w:r>{}<{} xml:space="preserve">{}</{}></w:r>)", *chars[pending_run].rpr, el,
                           escape_xml_text(pending), el);
        pending.clear();
    };
    // Flushes first, so the characters still waiting land before the end tag and not behind it.
    const auto close_deletion = [&] {
        flush();
        if (open_deletion) out += "</w:del>";
        open_deletion = false;
    };
    // Going from one insertion to another ends our own deletion first, because a w:del opened
    // inside a w:ins has to close inside it. start_tag carries the other author's name and date
    // over to each piece that is written again.
    const auto switch_foreign = [&](long foreign) {
        if (foreign == open_foreign) return;
        close_deletion();
        if (open_foreign >= 0) out += "</w:ins>";
        if (foreign >= 0) out += with_fresh_id(model.segments[static_cast<size_t>(foreign)].start_tag, engine.next_revision++);
        open_foreign = foreign;
    };
    for (const auto& e : placed) {
        switch (e.kind) {
            case Event::Kind::character: {
                const Char& c = chars[e.index];
                const bool deleted = e.index >= del_from && e.index < del_to;
                // Without tracking, deleted characters are simply not written. Callers refuse
                // untracked text changes over foreign revisions, so what disappears here comes
                // from plain runs.
                if (deleted && !engine.track) break;
                switch_foreign(c.foreign);
                if (deleted && !open_deletion) {
                    flush();
                    out += engine.revision_open("w:del");
                    open_deletion = true;
                } else if (!deleted && open_deletion) {
                    close_deletion();
                }
                // A run ends where the source run changes or where kept text meets deleted text,
                // as neither can share one w:r.
                if (!pending.empty() && (chars[pending_run].run != c.run || pending_deleted != deleted)) flush();
                if (pending.empty()) {
                    pending_run = e.index;
                    pending_deleted = deleted;
                }
                pending += c.text;
                break;
            }
            case Event::Kind::raw:
                switch_foreign(e.foreign);
                // Raw XML stands between runs, so waiting text and an open deletion are finished
                // first. A deletion that goes on behind it opens a second w:del with an id of its
                // own.
                close_deletion();
                out += e.raw;
                break;
            case Event::Kind::comment_start:
                switch_foreign(-1);
                out += fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", *change.comment_id);
                break;
            case Event::Kind::insertion:
                switch_foreign(-1);
                // A pure deletion and an edit that adds marks alone both arrive here with no new
                // text.
                if (change.insert.empty()) break;
                if (engine.track)
                    out += engine.revision_open("w:ins") +
                           fmt::format(R"(<w:r>{}<w:t xml:space="preserve">{}</w:t></w:r></w:ins>)", at_rpr,
                                       escape_xml_text(change.insert));
                else
                    out += make_text_run(at_rpr, change.insert);
                break;
            case Event::Kind::comment_end:
                switch_foreign(-1);
                out += fmt::format(R"(<w:commentRangeEnd w:id="{}"/>)", *change.comment_id) +
                       fmt::format(fmt::runtime(kReferenceRun), *change.comment_id);
                break;
            case Event::Kind::footnote:
                switch_foreign(-1);
                out += change.footnote_mark;
                break;
        }
    }
    switch_foreign(-1);
    close_deletion();
    const size_t from = model.segments[model.first].start, to = model.segments[model.last].end;
    return std::string(p.substr(0, from)) + out + std::string(p.substr(to));
}

// Inserts the whole-paragraph comment marks for `id`.
std::string add_paragraph_comment(std::string_view p, std::uint64_t id) {
    // The span bounds where the comment starts and ends; what lies outside it, before and after,
    // is copied unchanged.
    auto [s, e] = comment_anchor_span(p);
    std::string out(p.substr(0, s));
    out += fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", id);
    out += p.substr(s, e - s);
    out += fmt::format(R"(<w:commentRangeEnd w:id="{}"/>)", id) + fmt::format(fmt::runtime(kReferenceRun), id);
    out += p.substr(e);
    return out;
}

std::string insert_before_paragraph_end(std::string_view p, std::string_view fragment) {
    // Searches from the back, because paragraphs nested in a text box have end tags of their own.
    // Without an end tag the paragraph is returned as it was.
    const size_t at = p.rfind("</w:p>");
    if (at == std::string_view::npos) return std::string(p);
    return std::string(p.substr(0, at)) + std::string(fragment) + std::string(p.substr(at));
}

// The properties new text in an empty paragraph takes.
std::string append_properties(std::string_view p, const std::vector<docx_package::DocxRun>& runs) {
    // Properties are looked up in two places: the last run if there is one, else the w:rPr inside
    // the paragraph properties, which formats the paragraph mark. If neither exists the new text
    // gets none.
    if (!runs.empty()) return runs.back().rpr_xml;
    const auto ppr = docx_package::find_xml_element(p, "w:pPr", 0);
    if (!ppr) return {};
    const std::string_view ppr_xml = p.substr(ppr->start, ppr->end - ppr->start);
    const auto rpr = docx_package::find_xml_element(ppr_xml, "w:rPr", 0);
    if (!rpr) return {};
    const std::string_view rpr_xml = ppr_xml.substr(rpr->start, rpr->end - rpr->start);
    // These elements say that the paragraph mark itself was inserted, deleted or moved. Copied
    // into a run they would make a false statement about the new text, so no properties are taken
    // at all.
    for (std::string_view mark : {"<w:ins", "<w:del", "<w:moveFrom", "<w:moveTo"})
        if (rpr_xml.find(mark) != std::string_view::npos) return {};
    return std::string(rpr_xml);
}

bool ends_as_paragraph(std::string_view p) { return p.size() >= 6 && p.ends_with("</w:p>"); }

// What a text change deletes and inserts: the characters the anchor and
// the replacement share at both ends stay.
struct MiddleChange {
    // Counts of shared characters at the front and the back. The two never overlap in either text.
    size_t prefix = 0, suffix = 0;  // characters
    std::string inserted;
};
// From "net 30 days" to "net 45 days" the prefix is 4 and the suffix 5, which leaves "30" to
// delete and "45" to insert. Small revisions keep the reader's eye on what really changed.
MiddleChange middle_change(std::string_view anchor, std::string_view replacement) {
    const auto from = characters(anchor), to = characters(replacement);
    MiddleChange m;
    while (m.prefix < from.size() && m.prefix < to.size() && from[m.prefix] == to[m.prefix]) ++m.prefix;
    // The suffix may use only what the prefix left over. From "aa" to "aaa" the prefix takes both
    // characters, the suffix stays 0 and one "a" is inserted; without the limit the shared
    // character would be counted twice.
    while (m.suffix < from.size() - m.prefix && m.suffix < to.size() - m.prefix &&
           from[from.size() - 1 - m.suffix] == to[to.size() - 1 - m.suffix])
        ++m.suffix;
    for (size_t i = m.prefix; i < to.size() - m.suffix; ++i) m.inserted += to[i];
    return m;
}

// A text change over the located plain runs: only the differing middle is
// deleted and inserted; what the anchor and the replacement share stays.
std::string text_change(Engine& engine, std::string_view p, const AnchorSpan& span, std::string_view anchor,
                        std::string_view replacement, std::optional<std::uint64_t> comment_id,
                        const std::string& footnote_mark) {
    // The span's runs hold the text before the anchor, the anchor itself and the text after it,
    // and all of it is written anew between span.start and span.end.
    std::vector<LocatedChar> chars;
    for (size_t r = 0; r < span.runs.size(); ++r)
        for (auto c : characters(span.runs[r].text)) chars.push_back({c, r});
    const size_t a = characters(span.before).size();
    const size_t b = a + characters(anchor).size();
    const MiddleChange middle = middle_change(anchor, replacement);
    // With "pay 30 days", the anchor "30 days" and the replacement "45 days", a is 4 and b is 11.
    // The suffix of 5 puts del_to at 6, so characters 4 and 5 are deleted.
    const size_t del_from = a + middle.prefix, del_to = b - middle.suffix;
    const std::string& inserted = middle.inserted;
    // Takes the run at the change, or the one before it if the change lies behind all characters.
    const size_t at_run = del_from < chars.size() ? chars[del_from].run : del_from > 0 ? chars[del_from - 1].run : 0;
    const std::string& at_rpr = span.runs[at_run].rpr_xml;

    std::string xml;
    emit_char_runs(xml, chars, span.runs, 0, a);
    if (comment_id) xml += fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", *comment_id);
    emit_char_runs(xml, chars, span.runs, a, del_from);
    if (engine.track) {
        if (del_from < del_to) {
            // One w:del wraps a run for each source run, so rejecting the deletion brings the text
            // back with its former formatting.
            xml += engine.revision_open("w:del");
            size_t i = del_from;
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
        // The old characters are left out and the new text takes their place, with no trace in the
        // file.
        xml += make_text_run(at_rpr, inserted);
    }
    // The shared tail still belongs to the anchor, so it comes before the end of the comment
    // range. The footnote mark follows the range, ahead of the text behind the anchor.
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
    // The span is rebuilt as three pieces of text, before the anchor, the anchor and after it,
    // with the marks set between them.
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
    if (name.size() <= 5) return std::nullopt;
    return docx_package::parse_header_footer_stem(name);
}

std::optional<std::string> story_part_of_entry(std::string_view entry_name) {
    return docx_package::parse_header_footer_part_name(entry_name);
}

// Builds the comment that stands in for a text change that could not be placed: a quote of the
// original, then the user's own comment, then the suggestion. An empty replacement is worded as a
// proposal to delete.
std::string degraded_comment_text(std::string_view anchor, std::string_view replacement, std::string_view comment) {
    std::vector<std::string> lines;
    if (!anchor.empty()) {
        // The quote is limited to 80 characters counted as Unicode scalars, not bytes, so the cut
        // cannot split a Chinese character. The ellipsis appears only if something was left out.
        const bool long_anchor = core::count_scalars(anchor) > 80;
        lines.push_back(fmt::format("原文：「{}{}」", core::prefix_scalars(anchor, 80), long_anchor ? "…" : ""));
    }
    if (const std::string c = core::trim_copy(comment); !c.empty()) lines.push_back(c);
    lines.push_back(replacement.empty() ? std::string("建议删除这段原文") : fmt::format("建议改为：{}", replacement));
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out.empty() ? std::string("此处建议修改") : out;
}

// Returns one more than the largest id in the footnotes part, and 1 when there is no such part.
// Word numbers its separator notes with ids such as -1 and 0; a part holding just these also gives
// 1.
std::expected<std::int32_t, std::string> next_footnote_id(const std::vector<DocxPart>& parts) {
    const DocxPart* part = find_part(parts, kFootnotesPart);
    if (!part) return 1;
    if (!core::is_valid_utf8(part->bytes))
        return std::unexpected("word/footnotes.xml 非 UTF-8: " + core::utf8_error_reason(part->bytes));
    const std::string_view xml = part->bytes;
    std::int64_t largest = 0;
    // The space at the end of the pattern keeps the root element w:footnotes from matching.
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
        // Eighteen digits always fit into 64 bits, so the sum below cannot overflow. Longer ids,
        // and those with a minus sign in the wrong place, are passed over.
        if (digits.empty() || digits.find('-') != std::string_view::npos || digits.size() > 18) continue;
        std::int64_t v = 0;
        for (char c : digits) v = v * 10 + (c - '0');
        largest = std::max(largest, negative ? -v : v);
    }
    if (largest < 1) return 1;
    if (largest >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(largest + 1);
}

// A part becomes visible to Word through its content type and a relationship from the document.
// Both entries are looked for first, so calling this on a package that already has them changes
// nothing.
std::expected<void, std::string> register_footnotes_part(std::vector<DocxPart>& parts) {
    const DocxPart* types = find_part(parts, "[Content_Types].xml");
    if (!types) return std::unexpected(std::string(".docx 缺 [Content_Types].xml"));
    if (!core::is_valid_utf8(types->bytes))
        return std::unexpected("[Content_Types] 非 UTF-8: " + core::utf8_error_reason(types->bytes));
    if (types->bytes.find("/word/footnotes.xml") == std::string::npos) {
        std::string text = types->bytes;
        if (const size_t at = text.find("</Types>"); at != std::string::npos)
            text.replace(at, 8,
                         R"(<Override PartName="/word/footnotes.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml"/></Types>)");
        put_package_entry(parts, "[Content_Types].xml", std::move(text));
    }
    // Looked up after the content types were written, as that write may have moved the entries.
    const DocxPart* rels = find_part(parts, "word/_rels/document.xml.rels");
    if (rels) {
        if (!core::is_valid_utf8(rels->bytes))
            return std::unexpected("document.xml.rels 非 UTF-8: " + core::utf8_error_reason(rels->bytes));
        if (rels->bytes.find("footnotes.xml") == std::string::npos) {
            std::string text = rels->bytes;
            if (const size_t at = text.find("</Relationships>"); at != std::string::npos)
                text.replace(at, 16,
                             fmt::format(R"(<Relationship Id="{}" Type="{}" Target="footnotes.xml"/></Relationships>)",
                                         next_relationship_id(text), kFootnotesRelType));
            put_package_entry(parts, "word/_rels/document.xml.rels", std::move(text));
        }
    } else {
        // A document without a relationships part gets a new one. The fixed id cannot collide,
        // because this is the first relationship in it.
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
    // Leaves the package untouched, so an edit list without footnotes does not create an empty
    // part.
    if (footnotes.empty()) return {};
    std::vector<std::pair<std::uint32_t, std::string>> entries;
    for (const auto& [id, text] : footnotes) entries.emplace_back(static_cast<std::uint32_t>(id), text);
    // Renders a complete part. It is used whole if the package has none; otherwise only the
    // stretch from its first matching w:footnote to the end tag is taken over.
    const std::string rendered = exports::build_footnotes_part(entries);
    std::string merged;
    if (const DocxPart* existing = find_part(parts, kFootnotesPart)) {
        const std::string& old = existing->bytes;
        const size_t close = old.rfind("</w:footnotes>");
        if (close == std::string::npos)
            return std::unexpected(std::string("word/footnotes.xml 结构异常：缺少 </w:footnotes>"));
        const size_t first = rendered.find("<w:footnote w:id=\"");
        if (first == std::string::npos) return std::unexpected(std::string("生成脚注失败"));
        size_t last = rendered.rfind("</w:footnotes>");
        if (last == std::string::npos || last < first) last = rendered.size();
        // The new notes go right before the existing end tag, so the notes already there keep
        // their ids and order.
        merged = old.substr(0, close) + rendered.substr(first, last - first) + old.substr(close);
    } else {
        merged = rendered;
    }
    // Checked before the package is touched, so a malformed merge ends the call with an error and
    // is not stored.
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
    return apply_tracked_edits(std::move(*package), edits, author, track_changes, clock);
}

// Takes the package by value and works on that copy. An error at any step returns without a
// result, so the caller gets either every accepted edit or none.
std::expected<TrackedEditsOutcome, std::string> apply_tracked_edits(docx_package::DocxPackage opened,
                                                                    const std::vector<TrackedEdit>& edits,
                                                                    std::string_view author, bool track_changes,
                                                                    const core::Clock& clock) {
    auto* package = &opened;
    Engine engine;
    engine.track = track_changes;
    engine.date = core::format_rfc3339(clock.now(), core::Rfc3339Digits::Seconds, true);
    // Escaped once here, since the name is written into XML attributes from now on.
    engine.author = escape_xml_text(author);
    auto footnote_id = next_footnote_id(package->parts);
    if (!footnote_id) return std::unexpected(footnote_id.error());
    engine.next_footnote = *footnote_id;
    auto comments_part = find_comments_part(package->parts);
    if (!comments_part) return std::unexpected(comments_part.error());
    engine.next_comment = next_comment_id(*comments_part, package->document_xml);
    // Revision ids start above the ids found in the body, the headers and the footers, and at 1000
    // or higher.
    std::uint64_t first_revision = 1000;
    if (auto m = max_numeric_id(package->document_xml)) first_revision = std::max(first_revision, *m + 1);
    for (const auto& p : package->parts)
        if (story_part_of_entry(p.name) && core::is_valid_utf8(p.bytes))
            if (auto m = max_numeric_id(p.bytes)) first_revision = std::max(first_revision, *m + 1);
    // An edit takes at most one comment, so next_comment plus the number of edits lies above every
    // comment id this call can hand out. Starting revisions there keeps the two sequences apart.
    // The sum stops at the largest value instead of wrapping round.
    const std::uint64_t by_comments = engine.next_comment > std::numeric_limits<std::uint64_t>::max() - edits.size()
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : engine.next_comment + edits.size();
    engine.next_revision = std::max(first_revision, by_comments);

    std::map<std::string, PartState> states;
    // The body is always loaded. Headers and footers are added when the first edit names them.
    states[std::string(kDocumentPart)] = {package->document_xml, docx_package::list_paragraph_ranges(package->document_xml), {}};
    std::set<std::pair<std::string, size_t>> named;
    auto& out = engine.out;

    for (size_t n = 0; n < edits.size(); ++n) {
        const TrackedEdit& edit = edits[n];
        const std::string label = fmt::format("第 {} 条", n + 1);
        // These two only write a note. Whether the edit ends there is up to the `continue` that
        // follows, and some calls let the edit go on in reduced form.
        const auto skip = [&](std::string note) { out.skipped.push_back(label + "：" + note); };
        const auto degrade = [&](std::string note) { out.degraded.push_back(label + "：" + note); };

        // 1. The story part.
        const std::string part_name = edit.part ? core::trim_copy(*edit.part) : std::string();
        std::string path(kDocumentPart);
        if (!part_name.empty() && part_name != "body") {
            // The name is checked for its form before it is built into a path, so an edit cannot
            // reach other parts of the package, such as its styles.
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
        PartState& state = states[path];
        const bool body = path == kDocumentPart;

        // 2. The paragraph.
        if (edit.paragraph_index >= state.spans.size()) {
            skip(fmt::format("段落编号 {} 超出范围（共 {} 段）", edit.paragraph_index, state.spans.size()));
            continue;
        }
        size_t index = edit.paragraph_index;
        std::string p = state.paragraph_xml_at(index);
        // A self-closed paragraph has no inside to write into, so <w:p/> is opened up to
        // <w:p></w:p>. Attributes are kept.
        if (p.starts_with("<w:p") && p.ends_with("/>")) p = p.substr(0, p.size() - 2) + "></w:p>";
        if (!ends_as_paragraph(p)) {
            skip("段落为空，无法落痕");
            continue;
        }

        // 3. and 4. The edit's content.
        std::optional<std::string> replacement;
        if (edit.replacement) replacement = core::trim_copy(*edit.replacement);
        std::string comment = edit.comment ? core::trim_copy(*edit.comment) : std::string();
        std::string footnote = edit.footnote ? core::trim_copy(*edit.footnote) : std::string();
        const std::string anchor = core::trim_copy(edit.anchor_text);
        if (!replacement && comment.empty() && footnote.empty()) {
            skip("既没有替换文字也没有批注");
            continue;
        }

        // 5. Headers and footers take neither footnotes nor comments.
        if (!body) {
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
            // From here on the edit counts as one that adds marks alone.
            replacement.reset();
        }

        // 7. The footnote's mark.
        const std::string mark = footnote.empty() ? std::string() : engine.footnote_mark();

        // 8. An anchor not in its paragraph may be in a neighbour.
        std::optional<std::expected<AnchorSpan, AnchorFailure>> located;
        if (!anchor.empty()) {
            located = locate_anchor_in_paragraph(p, anchor);
            if (!*located && located->error() == AnchorFailure::anchor_not_found) {
                int counted = 0;
                std::optional<size_t> placeable;
                // All four neighbours are examined, not just up to the first hit. The edit moves
                // only if exactly one of them contains the anchor and can take the change; with
                // two candidates it stays where it was and fails as not found.
                for (long offset : {-1L, 1L, -2L, 2L}) {
                    const long at = static_cast<long>(edit.paragraph_index) + offset;
                    if (at < 0 || at >= static_cast<long>(state.spans.size())) continue;
                    const std::string candidate = state.paragraph_xml_at(static_cast<size_t>(at));
                    if (!ends_as_paragraph(candidate)) continue;
                    auto found = locate_anchor_in_paragraph(candidate, anchor);
                    // Any other failure counts as the text being there, so a neighbour with an
                    // ambiguous match also stops the move from being made on a guess.
                    if (!found && found.error() == AnchorFailure::anchor_not_found) continue;
                    ++counted;
                    if (found || (may_be_tolerated(found.error()) &&
                                  build_paragraph_segments(candidate, anchor, found.error())))
                        placeable = static_cast<size_t>(at);
                }
                if (counted == 1 && placeable) {
                    degrade(fmt::format("原文片段在第 {} 段而非第 {} 段，已按实际位置修改", *placeable, edit.paragraph_index));
                    index = *placeable;
                    p = state.paragraph_xml_at(index);
                    // Located again in the new paragraph. The result may still be a failure that
                    // the tolerant model deals with further down.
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
            std::string xml = add_paragraph_comment(p, engine.take_comment(degraded_comment_text(anchor, *replacement, comment)));
            if (!mark.empty()) {
                xml = insert_before_paragraph_end(xml, mark);
                engine.record_footnote(footnote);
            }
            degrade(fmt::format("{}，已改为整段批注", reason));
            return xml;
        };

        std::optional<std::string> written;
        // Without an anchor there is nothing that an empty replacement could delete.
        if (anchor.empty() && replacement && replacement->empty()) {
            skip("删除需要提供要删除的原文片段 anchor_text");
            continue;
        } else if (anchor.empty() && replacement) {
            const auto runs = docx_package::parse_paragraph_runs(p);
            // True for a paragraph without any runs too. New text may be written without an anchor
            // only here, where it cannot be confused with existing wording.
            const bool blank = std::all_of(runs.begin(), runs.end(), [](const auto& r) { return core::is_blank(r.text); });
            if (!blank) {
                written = fall_back("未提供原文片段", false);
            } else {
                const std::string rpr = append_properties(p, runs);
                // Line ends are made uniform first, so that the loop splits at a single character.
                // "a\r\nb" becomes a run with a, a run with a break and a run with b.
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
                // All lines and breaks share one w:ins, so the reader accepts or rejects the text
                // as a whole.
                if (engine.track) lines = engine.revision_open("w:ins") + lines + "</w:ins>";
                written = paragraph_comment_and_footnote(insert_before_paragraph_end(p, lines));
                ++out.inline_count;
            }
        } else if (anchor.empty()) {
            // A comment without an anchor naturally belongs to the whole paragraph. A footnote
            // alone needs a place in the text, so putting it at the end is reported.
            if (comment.empty()) degrade("未提供原文片段，脚注挂在段末");
            written = paragraph_comment_and_footnote(p);
        } else if (replacement) {
            if (*located) {
                std::optional<std::uint64_t> comment_id;
                if (!comment.empty()) comment_id = engine.take_comment(comment);
                written = text_change(engine, p, **located, anchor, *replacement, comment_id, mark);
                if (!mark.empty()) engine.record_footnote(footnote);
                ++out.inline_count;
            } else {
                AnchorFailure kind = located->error();
                if (may_be_tolerated(kind)) {
                    // Across another author's pending work, in the tolerant model.
                    auto model = build_paragraph_segments(p, anchor, kind);
                    if (!model) {
                        kind = model.error();
                    } else if (!engine.track && model->touches_revision) {
                        kind = AnchorFailure::anchor_pending_revision;
                    } else {
                        const MiddleChange middle = middle_change(anchor, *replacement);
                        SpanChange change;
                        change.delete_from = middle.prefix;
                        change.delete_to = characters(anchor).size() - middle.suffix;
                        change.insert = middle.inserted;
                        // Written into the XML first and taken right after the rewrite. Nothing in
                        // between hands out a comment id, so both are the same number.
                        if (!comment.empty()) change.comment_id = engine.next_comment;
                        change.footnote_mark = mark;
                        written = rewrite_segments(engine, p, *model, change);
                        if (!comment.empty()) engine.take_comment(comment);
                        if (!mark.empty()) engine.record_footnote(footnote);
                        ++out.inline_count;
                        // Counts edits laid over another author's insertion or deletion; crossing
                        // comment marks alone does not count.
                        if (model->touches_revision) ++out.layered_count;
                    }
                }
                if (!written) written = fall_back(anchor_failure_message(kind), kind == AnchorFailure::anchor_pending_revision);
            }
        } else if (*located) {
            std::optional<std::uint64_t> comment_id;
            if (!comment.empty()) comment_id = engine.take_comment(comment);
            written = anchor_marks(p, **located, anchor, comment_id, mark);
            if (!mark.empty()) engine.record_footnote(footnote);
        } else {
            AnchorFailure kind = located->error();
            if (may_be_tolerated(kind)) {
                auto model = build_paragraph_segments(p, anchor, kind);
                if (model) {
                    // The default values delete and insert nothing, so the rewrite adds marks
                    // alone.
                    SpanChange change;
                    if (!comment.empty()) change.comment_id = engine.next_comment;
                    change.footnote_mark = mark;
                    written = rewrite_segments(engine, p, *model, change);
                    if (!comment.empty()) engine.take_comment(comment);
                    if (!mark.empty()) engine.record_footnote(footnote);
                    if (model->touches_revision) ++out.layered_count;
                } else {
                    kind = model.error();
                }
            }
            // Marks lose little by being moved to the paragraph as a whole, so unlike a text
            // change they are always kept, with a note.
            if (!written) {
                degrade(anchor_failure_message(kind) + (comment.empty() ? "，脚注改挂段末" : "，批注改挂整段"));
                written = paragraph_comment_and_footnote(p);
            }
        }
        // fall_back has already noted the reason, and neither the paragraph nor the list of named
        // paragraphs changes.
        if (!written) continue;
        state.replaced[index] = std::move(*written);
        // The set lets each paragraph into the list once, at the position of the first edit that
        // changed it.
        if (named.insert({path, index}).second) out.named_paragraphs.push_back({path, index});
    }

    // Each rewritten part once, then the comments and the footnotes.
    for (auto& [path, state] : states) {
        // A part that was opened but received no change is not written back, so its bytes stay as
        // they were.
        if (state.replaced.empty()) continue;
        std::vector<XmlEdit> xml_edits;
        // The map yields the paragraphs in ascending order, and all offsets refer to the part's
        // original XML.
        for (const auto& [index, xml] : state.replaced)
            xml_edits.push_back({xml, state.spans[index].start, state.spans[index].end});
        auto rebuilt = apply_xml_edits(state.xml, xml_edits);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        if (auto ok = check_part_structure(path, *rebuilt); !ok) return std::unexpected(ok.error());
        put_package_entry(package->parts, path, std::move(*rebuilt));
    }
    if (!engine.comments.empty()) {
        // Merged once for all edits, into the comments part as it was read at the start.
        auto merged = merge_comments_part(*comments_part, engine.comments, engine.author, engine.date);
        if (!merged) return std::unexpected(merged.error());
        if (auto ok = check_part_structure("word/comments.xml", *merged); !ok) return std::unexpected(ok.error());
        put_package_entry(package->parts, "word/comments.xml", std::move(*merged));
        // Runs after the part has been stored and only if there are comments, so a package without
        // any gets no new entry.
        if (auto ok = register_comments_part(package->parts); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = merge_footnotes(package->parts, engine.footnotes); !ok) return std::unexpected(ok.error());
    auto bytes = write_docx_package(package->parts);
    if (!bytes) return std::unexpected(bytes.error());
    out.bytes = std::move(*bytes);
    return std::move(out);
}

}  // namespace qm::contract_review
