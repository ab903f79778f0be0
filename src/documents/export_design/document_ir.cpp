/*
 * Turns Markdown text into a tree of document blocks with inline runs, plus numbered footnotes and
 * optional review marks. The source is normalised, parsed by cmark-gfm and walked as a stream of
 * start, end and content events, which a builder folds back into blocks using stacks for open
 * containers and open runs. Events must arrive balanced and in document order, and the body is
 * taken once the last event has been handled. Footnotes are then paired with their references, and
 * review marks are split out of the finished runs last. The plain-text helpers at the end serve
 * several of these steps.
 */
#include "documents/export_design/document_ir.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include "foundation/core/utf8.h"
#include "documents/export_pdf/cjk_markdown.h"

namespace qm::export_design {

namespace {

template <class T>
IrInline inl(T value) { return IrInline{std::move(value)}; }
template <class T>
IrBlock blk(T value) { return IrBlock{std::move(value)}; }

// A list between its start and end events. Finished items are moved in one by one, and a nested
// list sits above its parent on the stack. A bullet list keeps start at 1 and ordered at false.
struct ListEntry {
    std::vector<IrBlocks> items;
    uint64_t start = 1;
    bool ordered = false;
};
// A table between its start and end events. Cells collect in row, which is moved out as a whole
// when the header or a body row ends, so row must be empty again before the next cell arrives.
struct TableUnderway {
    std::vector<TableAlign> alignments;
    std::vector<IrInlines> header;
    std::vector<std::vector<IrInlines>> rows;
    std::vector<IrInlines> row;
    bool in_head = false;
};
// While one of these is set, inline content goes into alt as plain text instead of into the
// current run.
struct ImageUnderway {
    std::string url, title, alt;
};

// Callout labels, in the order they are tried.
constexpr std::array<std::string_view, 5> kCalloutLabels = {"核心结论", "一句话结论", "重要发现", "争议焦点", "风险"};

bool is_blank_text(const IrInline& i) {
    const auto* t = std::get_if<IrText>(&i.value);
    return t && core::is_blank(t->text);
}

// Loops because colons and spaces can be mixed: "风险 ：" loses the full-width colon, then the space,
// leaving "风险". The full-width colon takes several bytes in UTF-8, so it is removed by its string
// size and not as one char.
std::string_view strip_label_tail(std::string_view s) {
    for (;;) {
        if (s.ends_with("：")) s.remove_suffix(std::string_view("：").size());
        else if (s.ends_with(':') || s.ends_with(' ')) s.remove_suffix(1);
        else return s;
    }
}

}  // namespace

struct IrBuilder::State {
    // Stack of open block lists. The bottom one is the document body and stays there; quotes, list
    // items and footnote definitions push their own list and pop it when they end.
    std::vector<IrBlocks> blocks{1};
    // Stack of open inline runs. Paragraphs, headings, table cells, emphasis, strong and links
    // each open one at their start and pop it at their end, so nested formatting lands in its
    // parent's run.
    std::vector<IrInlines> inlines;
    std::vector<ListEntry> lists;
    // Address and title of the links still open, kept here because the end event carries neither.
    std::vector<std::pair<std::string, std::string>> links;
    // Labels in the order the references were met. A reference's number is its position here plus
    // one, so entries must not be removed or reordered.
    std::vector<std::string> footnote_refs;
    std::vector<std::pair<std::string, IrBlocks>> footnote_defs;
    std::optional<TableUnderway> table;
    std::optional<ImageUnderway> image;
    // Images closed inside the paragraph, heading or table being read; each
    // stands, in order, right after that block.
    std::vector<IrBlock> pending;
    // Has a value while a code block is open, even an empty one; text and breaks are then added
    // here and not to a run.
    std::optional<std::string> code;
    std::optional<int> heading_level;
    // Set by the first level 1 heading wherever it stands, also inside a quote. Later level 1
    // headings become ordinary headings, so a document has at most one title.
    bool title_taken = false;
    std::optional<std::string> footnote_label;

    IrBlocks& current_blocks() {
        if (blocks.empty()) throw std::logic_error("block stack");
        return blocks.back();
    }
    IrInlines pop_run() {
        if (inlines.empty()) return {};
        IrInlines run = std::move(inlines.back());
        inlines.pop_back();
        return run;
    }
    // Call it after the container's last paragraph is flushed, or loose text would end up in the
    // parent list.
    IrBlocks pop_blocks() {
        // The body list stays on the stack.
        if (blocks.size() <= 1) return {};
        IrBlocks list = std::move(blocks.back());
        blocks.pop_back();
        return list;
    }
    void push_inline(IrInline i) {
        // Formatting inside an image still opens and pops runs, but its text has already gone to
        // alt by the time it closes. The emptied wrapper that then arrives here is neither text
        // nor code and is dropped.
        if (image) {
            if (const auto* t = std::get_if<IrText>(&i.value)) image->alt += t->text;
            else if (const auto* c = std::get_if<IrCode>(&i.value)) image->alt += c->text;
            return;
        }
        // Text can arrive with no paragraph open. It starts a run of its own, which
        // flush_paragraph later turns into a paragraph.
        if (inlines.empty()) inlines.emplace_back();
        inlines.back().push_back(std::move(i));
    }
    // Must run after the block that held the images has been pushed, or they would stand before
    // it.
    void append_pending() {
        for (IrBlock& b : pending) current_blocks().push_back(std::move(b));
        pending.clear();
    }
    // Closes a run opened by loose text before another block starts or its container ends. Blank
    // runs are discarded, and nothing happens when no run is open, so it can be called at every
    // block boundary.
    void flush_paragraph() {
        if (inlines.empty()) return;
        IrInlines run = pop_run();
        if (!inlines_are_blank(run)) current_blocks().push_back(blk(IrParagraph{std::move(run)}));
    }
    // Writes a code block as one paragraph per line, each holding a single code inline. One final
    // line ending is removed first, so "a\n\nb\n" gives three paragraphs: "a", an empty one and
    // "b". Empty lines are pushed without a blank check, which keeps the vertical layout, and an
    // empty block still yields one empty paragraph. It does nothing when no code block is open, so
    // finish can call it freely.
    void finish_code_block() {
        if (!code) return;
        std::string text = std::move(*code);
        code.reset();
        if (text.ends_with("\r\n")) text.resize(text.size() - 2);
        else if (text.ends_with('\n')) text.pop_back();
        size_t from = 0;
        for (;;) {
            const size_t nl = text.find('\n', from);
            std::string_view piece = std::string_view(text).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
            while (piece.ends_with('\r')) piece.remove_suffix(1);
            IrInlines run;
            run.push_back(inl(IrCode{std::string(piece)}));
            current_blocks().push_back(blk(IrParagraph{std::move(run)}));
            if (nl == std::string::npos) break;
            // May equal the text size when the text still ends in a newline; substr accepts that
            // position and yields a last, empty line.
            from = nl + 1;
        }
    }
    void end_paragraph() {
        IrInlines run = pop_run();
        // A paragraph that held nothing but images has a blank run, so no paragraph is pushed and
        // the images alone take its place.
        if (!inlines_are_blank(run)) current_blocks().push_back(blk(IrParagraph{std::move(run)}));
        append_pending();
    }
    void end_heading() {
        IrInlines run = pop_run();
        const int n = heading_level.value_or(1);
        heading_level.reset();
        // Taken before the run is moved into the block. It has to be recomputed whenever the
        // inlines change later, as the review pass does.
        std::string text = inline_plain_text(run);
        if (n == 1 && !title_taken) {
            title_taken = true;
            current_blocks().push_back(blk(IrTitle{std::move(text), std::move(run)}));
        } else {
            // Levels are squeezed into three: a further level 1 and level 2 give 1, level 3 gives
            // 2, and levels 4 to 6 give 3. A heading is pushed even when its text is blank, unlike
            // a paragraph.
            const uint8_t level = n <= 2 ? 1 : n == 3 ? 2 : 3;
            current_blocks().push_back(blk(IrHeading{level, std::move(text), std::move(run)}));
        }
        append_pending();
    }
    // Closes a quote and makes it a callout when its first block is a paragraph whose first
    // non-blank inline is bold text starting with a known label. "**风险：** 文字" gets the label "风险"
    // and loses the bold part. "**风险提示** 文字" gets the same label but keeps its bold text, since
    // that says more than the label. Other quotes are pushed without a label.
    void end_quote() {
        flush_paragraph();
        IrBlocks quote = pop_blocks();
        std::optional<std::string> label;
        if (!quote.empty()) {
            if (auto* para = std::get_if<IrParagraph>(&quote.front().value)) {
                IrInlines& ins = para->inlines;
                size_t at = 0;
                while (at < ins.size() && (is_blank_text(ins[at]) || std::holds_alternative<IrLineBreak>(ins[at].value))) ++at;
                if (at < ins.size()) {
                    if (const auto* strong = std::get_if<IrStrong>(&ins[at].value)) {
                        const std::string plain = inline_plain_text(strong->children);
                        // A view into plain, which is a separate copy of the text, so it stays
                        // valid when the bold inline is erased below.
                        const std::string_view lead = strip_label_tail(core::trim_unicode_whitespace(plain));
                        for (std::string_view entry : kCalloutLabels) {
                            if (!lead.starts_with(entry)) continue;
                            label = std::string(entry);
                            // With an exact match the label field now holds all the bold text
                            // said, so the inline is removed together with the blank text and line
                            // breaks after it. Otherwise the body would repeat the label or begin
                            // with a gap.
                            if (lead == entry) {
                                ins.erase(ins.begin() + static_cast<std::ptrdiff_t>(at));
                                while (at < ins.size() &&
                                       (is_blank_text(ins[at]) || std::holds_alternative<IrLineBreak>(ins[at].value)))
                                    ins.erase(ins.begin() + static_cast<std::ptrdiff_t>(at));
                                // Erasing the first block leaves para and ins dangling. Nothing
                                // may use them after this line, and the loop is left at once.
                                if (inlines_are_blank(ins)) quote.erase(quote.begin());
                            }
                            break;
                        }
                    }
                }
            }
        }
        current_blocks().push_back(blk(IrQuote{std::move(label), std::move(quote)}));
    }

    // Opens whatever the matching end will pop, so the two switches must be changed together.
    // Starts of blocks flush first, which keeps loose text ahead of the new block and inside the
    // right container.
    void start(const IrEvent& e) {
        switch (e.tag) {
            case IrTag::paragraph: flush_paragraph(); inlines.emplace_back(); break;
            case IrTag::heading:
                flush_paragraph();
                heading_level = e.level;
                inlines.emplace_back();
                break;
            case IrTag::block_quote:
            case IrTag::item: flush_paragraph(); blocks.emplace_back(); break;
            case IrTag::code_block: flush_paragraph(); code = std::string(); break;
            case IrTag::list:
                flush_paragraph();
                // A start number is what marks a list as ordered: a list beginning at "3." arrives
                // with 3 and becomes ordered, while a bullet list arrives without one and gets 1
                // and false.
                lists.push_back({{}, e.start.value_or(1), e.start.has_value()});
                break;
            case IrTag::footnote_definition:
                flush_paragraph();
                // Held until the end event, which has no label of its own.
                footnote_label = e.text;
                blocks.emplace_back();
                break;
            case IrTag::table:
                flush_paragraph();
                table = TableUnderway{e.alignments, {}, {}, {}, false};
                break;
            case IrTag::table_head:
                if (table) { table->in_head = true; table->row.clear(); }
                break;
            case IrTag::table_row:
                if (table) table->row.clear();
                break;
            case IrTag::table_cell:
            case IrTag::emphasis:
            // A cell opens its run just as inline formatting does; the difference comes at the
            // end, where a cell's run goes to the row and not to a parent run.
            case IrTag::strong: inlines.emplace_back(); break;
            case IrTag::link:
                inlines.emplace_back();
                links.emplace_back(e.text, e.title);
                break;
            // Opens no run, because push_inline sends the content to alt while the image is set.
            case IrTag::image: image = ImageUnderway{e.text, e.title, {}}; break;
            case IrTag::html_block:
            case IrTag::strikethrough:
            // Nothing is opened for these. Struck-through text therefore falls into the
            // surrounding run as plain text, and the content of an HTML block comes through its
            // own html events.
            case IrTag::other: break;
        }
    }

    void end(const IrEvent& e) {
        switch (e.tag) {
            case IrTag::paragraph: end_paragraph(); break;
            case IrTag::heading: end_heading(); break;
            case IrTag::block_quote: end_quote(); break;
            case IrTag::code_block: finish_code_block(); break;
            case IrTag::list: {
                if (lists.empty()) break;
                // The items have already popped their block lists, so the current list is the one
                // that contains this list, and a nested list lands inside its parent's item.
                ListEntry entry = std::move(lists.back());
                lists.pop_back();
                current_blocks().push_back(blk(IrList{entry.ordered, entry.start, std::move(entry.items)}));
                break;
            }
            case IrTag::item: {
                // Flushing comes before the pop so that loose text belongs to this item and not to
                // the block list around it.
                flush_paragraph();
                IrBlocks item = pop_blocks();
                if (!lists.empty()) lists.back().items.push_back(std::move(item));
                break;
            }
            case IrTag::footnote_definition: {
                flush_paragraph();
                IrBlocks def = pop_blocks();
                if (footnote_label) {
                    footnote_defs.emplace_back(std::move(*footnote_label), std::move(def));
                    footnote_label.reset();
                }
                break;
            }
            case IrTag::table:
                if (table) {
                    current_blocks().push_back(
                        blk(IrTable{std::move(table->header), std::move(table->rows), std::move(table->alignments)}));
                    table.reset();
                    append_pending();
                }
                break;
            case IrTag::table_head:
                if (table) {
                    table->header = std::move(table->row);
                    table->in_head = false;
                    // A moved-from vector has an unspecified content, so it is cleared before
                    // being filled again.
                    table->row.clear();
                }
                break;
            case IrTag::table_row:
                if (table) {
                    if (table->in_head) table->header = std::move(table->row);
                    else table->rows.push_back(std::move(table->row));
                    table->row.clear();
                }
                break;
            case IrTag::table_cell: {
                IrInlines cell = pop_run();
                if (table) table->row.push_back(std::move(cell));
                break;
            }
            // The inner run is popped before push_inline executes, so the wrapper lands in the
            // parent's run. The same holds for strong text and links.
            case IrTag::emphasis: push_inline(inl(IrEmphasis{pop_run()})); break;
            case IrTag::strong: push_inline(inl(IrStrong{pop_run()})); break;
            case IrTag::link: {
                IrInlines children = pop_run();
                std::pair<std::string, std::string> link;
                if (!links.empty()) { link = std::move(links.back()); links.pop_back(); }
                push_inline(inl(IrLink{std::move(children), std::move(link.first), std::move(link.second)}));
                break;
            }
            case IrTag::image:
                if (image) {
                    // Images are blocks here, so none is put into the run. "a ![x](u) b" becomes a
                    // paragraph with the text on both sides, followed by the image.
                    pending.push_back(blk(IrImage{std::move(image->alt), std::move(image->url), std::move(image->title)}));
                    image.reset();
                }
                break;
            case IrTag::html_block:
            case IrTag::strikethrough:
            case IrTag::other: break;
        }
    }
};

IrBuilder::IrBuilder() : s_(std::make_unique<State>()) {}
IrBuilder::~IrBuilder() = default;

// Takes one event and changes the state accordingly. The order of the checks matters for text and
// breaks: an open code block is asked first, as its content must stay raw.
void IrBuilder::handle_event(IrEvent e) {
    State& s = *s_;
    switch (e.kind) {
        case IrEventKind::start: s.start(e); break;
        case IrEventKind::end: s.end(e); break;
        case IrEventKind::text:
            if (s.code) *s.code += e.text;
            else s.push_inline(inl(IrText{std::move(e.text)}));
            break;
        case IrEventKind::code: s.push_inline(inl(IrCode{std::move(e.text)})); break;
        case IrEventKind::html:
            // Each non-blank piece of block HTML becomes its own paragraph showing the markup as
            // literal text. Inline HTML is likewise kept as text, within the current run.
            s.flush_paragraph();
            if (!core::is_blank(e.text)) {
                IrInlines run;
                run.push_back(inl(IrText{std::move(e.text)}));
                s.current_blocks().push_back(blk(IrParagraph{std::move(run)}));
            }
            break;
        case IrEventKind::inline_html: s.push_inline(inl(IrText{std::move(e.text)})); break;
        case IrEventKind::footnote_reference:
            // Pushed first so that the new size is the number. Every reference gets a fresh
            // number, even for a repeated label: labels 1, 2, 1 are numbered 1, 2, 3.
            s.footnote_refs.push_back(std::move(e.text));
            s.push_inline(inl(IrFootnoteRef{static_cast<uint32_t>(s.footnote_refs.size())}));
            break;
        case IrEventKind::soft_break:
            if (s.code) *s.code += "\n";
            else if (s.image) s.image->alt += " ";
            else s.push_inline(inl(IrText{" "}));
            break;
        case IrEventKind::hard_break:
            if (s.code) *s.code += "\n";
            else s.push_inline(inl(IrLineBreak{}));
            break;
        case IrEventKind::rule:
            s.flush_paragraph();
            s.current_blocks().push_back(blk(IrRule{}));
            break;
        // The box is ordinary text at the head of the run, so this event has to follow the start
        // of its paragraph; sent earlier, it would form a paragraph of its own.
        case IrEventKind::task_marker: s.push_inline(inl(IrText{e.ticked ? "☑ " : "☐ "})); break;
    }
}

// Ends the build: closes loose text and an open code block, drops images whose block never ended,
// and hands over the body. The bottom list is emptied but stays on the stack, as current_blocks
// relies on it. The footnote lists are untouched and can be read afterwards.
IrBlocks IrBuilder::finish() {
    s_->flush_paragraph();
    s_->finish_code_block();
    s_->pending.clear();
    IrBlocks body = std::move(s_->blocks.front());
    s_->blocks.front().clear();
    return body;
}

// Both footnote accessors return references into the builder's state, so they are valid only while
// the builder lives.
const std::vector<std::string>& IrBuilder::footnote_references() const { return s_->footnote_refs; }
std::vector<std::pair<std::string, IrBlocks>>& IrBuilder::footnote_definitions() { return s_->footnote_defs; }

namespace {

std::string literal(cmark_node* node) {
    // A null pointer is turned into an empty string, because building a std::string from null is
    // undefined.
    const char* l = cmark_node_get_literal(node);
    return l ? std::string(l) : std::string();
}
// Node types of extensions are assigned at run time and cannot be case labels, so tables,
// strikethrough and task items are recognised by this name.
std::string_view type_name(cmark_node* node) {
    const char* t = cmark_node_get_type_string(node);
    return t ? std::string_view(t) : std::string_view();
}
IrEvent tag_event(IrEventKind kind, IrTag tag) {
    IrEvent e;
    e.kind = kind;
    e.tag = tag;
    return e;
}
IrEvent text_event(IrEventKind kind, std::string text) {
    IrEvent e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

// Turns the parsed tree into the event stream the builder reads. cmark-gfm
// gives leaves (code and HTML blocks) whole; they become start, content and
// end, an HTML block one event per line as a pull parser delivers them.
void feed_events(cmark_node* root, IrBuilder& builder) {
    std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(root), cmark_iter_free);
    // Counts definitions as they are entered; the count becomes the label that references are
    // matched against.
    int definitions = 0;
    for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        const bool enter = ev == CMARK_EVENT_ENTER;
        const IrEventKind kind = enter ? IrEventKind::start : IrEventKind::end;
        const cmark_node_type type = cmark_node_get_type(node);
        // Leaves are single events; the iterator also exits the few it does
        // not know as leaves (footnote references).
        if (!enter && (type == CMARK_NODE_CODE_BLOCK || type == CMARK_NODE_HTML_BLOCK ||
                       type == CMARK_NODE_THEMATIC_BREAK || type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE ||
                       type == CMARK_NODE_HTML_INLINE || type == CMARK_NODE_SOFTBREAK ||
                       type == CMARK_NODE_LINEBREAK || type == CMARK_NODE_FOOTNOTE_REFERENCE))
            continue;
        switch (type) {
            case CMARK_NODE_DOCUMENT: break;
            case CMARK_NODE_PARAGRAPH: {
                builder.handle_event(tag_event(kind, IrTag::paragraph));
                cmark_node* parent = cmark_node_parent(node);
                // The marker goes out right after the paragraph's start, so the box becomes the
                // first inline of that run. Testing for the first child keeps later paragraphs of
                // the same item from getting a box too.
                if (enter && parent && cmark_node_first_child(parent) == node && type_name(parent) == "tasklist") {
                    IrEvent marker = tag_event(IrEventKind::task_marker, IrTag::other);
                    marker.ticked = cmark_gfm_extensions_get_tasklist_item_checked(parent);
                    builder.handle_event(std::move(marker));
                }
                break;
            }
            case CMARK_NODE_HEADING: {
                IrEvent e = tag_event(kind, IrTag::heading);
                e.level = cmark_node_get_heading_level(node);
                builder.handle_event(std::move(e));
                break;
            }
            case CMARK_NODE_BLOCK_QUOTE: builder.handle_event(tag_event(kind, IrTag::block_quote)); break;
            case CMARK_NODE_LIST: {
                IrEvent e = tag_event(kind, IrTag::list);
                // Only ordered lists carry a start. It is clamped at 0 before the cast, since a
                // negative int would wrap to a huge unsigned number.
                if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST)
                    e.start = static_cast<uint64_t>(std::max(0, cmark_node_get_list_start(node)));
                builder.handle_event(std::move(e));
                break;
            }
            case CMARK_NODE_ITEM: builder.handle_event(tag_event(kind, IrTag::item)); break;
            case CMARK_NODE_CODE_BLOCK:
                builder.handle_event(tag_event(IrEventKind::start, IrTag::code_block));
                builder.handle_event(text_event(IrEventKind::text, literal(node)));
                builder.handle_event(tag_event(IrEventKind::end, IrTag::code_block));
                break;
            case CMARK_NODE_HTML_BLOCK: {
                builder.handle_event(tag_event(IrEventKind::start, IrTag::html_block));
                const std::string html = literal(node);
                size_t from = 0;
                // Pieces keep their newline: "<p>\nx" is sent as "<p>\n" and "x". An empty literal
                // sends no piece at all.
                while (from < html.size()) {
                    const size_t nl = html.find('\n', from);
                    const size_t to = nl == std::string::npos ? html.size() : nl + 1;
                    builder.handle_event(text_event(IrEventKind::html, html.substr(from, to - from)));
                    from = to;
                }
                builder.handle_event(tag_event(IrEventKind::end, IrTag::html_block));
                break;
            }
            case CMARK_NODE_THEMATIC_BREAK: builder.handle_event(tag_event(IrEventKind::rule, IrTag::other)); break;
            case CMARK_NODE_FOOTNOTE_DEFINITION: {
                // cmark-gfm matches labels itself (case-folded), keeps only the
                // definitions referenced, in the order of their first reference,
                // and gives each reference that definition's number as its text:
                // the number is the label both sides share.
                IrEvent e = tag_event(kind, IrTag::footnote_definition);
                if (enter) e.text = std::to_string(++definitions);
                builder.handle_event(std::move(e));
                break;
            }
            case CMARK_NODE_TEXT: builder.handle_event(text_event(IrEventKind::text, literal(node))); break;
            case CMARK_NODE_CODE: builder.handle_event(text_event(IrEventKind::code, literal(node))); break;
            case CMARK_NODE_HTML_INLINE:
                builder.handle_event(text_event(IrEventKind::inline_html, literal(node)));
                break;
            case CMARK_NODE_SOFTBREAK: builder.handle_event(tag_event(IrEventKind::soft_break, IrTag::other)); break;
            case CMARK_NODE_LINEBREAK: builder.handle_event(tag_event(IrEventKind::hard_break, IrTag::other)); break;
            case CMARK_NODE_FOOTNOTE_REFERENCE:
                builder.handle_event(text_event(IrEventKind::footnote_reference, literal(node)));
                break;
            case CMARK_NODE_EMPH: builder.handle_event(tag_event(kind, IrTag::emphasis)); break;
            case CMARK_NODE_STRONG: builder.handle_event(tag_event(kind, IrTag::strong)); break;
            case CMARK_NODE_LINK:
            case CMARK_NODE_IMAGE: {
                const bool is_link = cmark_node_get_type(node) == CMARK_NODE_LINK;
                IrEvent e = tag_event(kind, is_link ? IrTag::link : IrTag::image);
                // The address and title travel with the start event alone; the builder keeps them
                // until the end.
                if (enter) {
                    const char* url = cmark_node_get_url(node);
                    const char* title = cmark_node_get_title(node);
                    e.text = url ? url : "";
                    e.title = title ? title : "";
                }
                builder.handle_event(std::move(e));
                break;
            }
            default: {
                const std::string_view name = type_name(node);
                if (name == "table") {
                    IrEvent e = tag_event(kind, IrTag::table);
                    if (enter) {
                        const uint16_t columns = cmark_gfm_extensions_get_table_columns(node);
                        const uint8_t* align = cmark_gfm_extensions_get_table_alignments(node);
                        for (uint16_t c = 0; c < columns; ++c) {
                            // Alignments are letters, one byte per column. Any other value, or no
                            // array at all, means the column has none.
                            const uint8_t a = align ? align[c] : 0;
                            e.alignments.push_back(a == 'l'   ? TableAlign::left
                                                   : a == 'c' ? TableAlign::center
                                                   : a == 'r' ? TableAlign::right
                                                              : TableAlign::none);
                        }
                    }
                    builder.handle_event(std::move(e));
                } else if (name == "table_header" || (name == "table_row" && cmark_gfm_extensions_get_table_row_is_header(node))) {
                    // The header row is sent as a head and not also as a row, so its cells end up
                    // in the header and not among the body rows. Enter and exit take the same
                    // branch, which keeps the pair balanced.
                    builder.handle_event(tag_event(kind, IrTag::table_head));
                } else if (name == "table_row") {
                    builder.handle_event(tag_event(kind, IrTag::table_row));
                } else if (name == "table_cell") {
                    builder.handle_event(tag_event(kind, IrTag::table_cell));
                } else if (name == "strikethrough") {
                    builder.handle_event(tag_event(kind, IrTag::strikethrough));
                } else if (cmark_node_first_child(node) != nullptr || ev == CMARK_EVENT_EXIT) {
                    // The builder ignores this tag, so an unknown container disappears while its
                    // children still arrive and join the surrounding content.
                    builder.handle_event(tag_event(kind, IrTag::other));
                }
                break;
            }
        }
    }
}

std::unique_ptr<cmark_node, export_pdf::CmarkNodeFree> parse(const std::string& prepared, bool footnotes) {
    static std::once_flag registered;
    // Registration is process-wide, so call_once keeps threads that parse at the same time from
    // running it together.
    std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
    // With footnotes off, "[^1]" is not read as a footnote reference. Callers turn the option on
    // when the text holds a definition.
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT | (footnotes ? CMARK_OPT_FOOTNOTES : 0));
    for (const char* name : {"table", "strikethrough", "tasklist"})
        if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
    cmark_parser_feed(parser, prepared.data(), prepared.size());
    cmark_node* root = cmark_parser_finish(parser);
    // The tree belongs to the caller and outlives the parser, so the parser can be freed here; the
    // returned pointer frees the tree.
    cmark_parser_free(parser);
    export_pdf::strip_emphasis_markers(root);
    return std::unique_ptr<cmark_node, export_pdf::CmarkNodeFree>(root);
}

// Comparison form of a label: outer whitespace is ignored and ASCII letters match in either case,
// while other characters must match exactly.
std::string footnote_key(std::string_view label) {
    return core::ascii_lower(core::trim_unicode_whitespace(label));
}

// The label of a line that starts a footnote definition closed by `close`
// ("]:" or "]："), after at most three spaces; empty when the line is none.
std::string_view definition_label(std::string_view line, std::string_view close, size_t* indent) {
    size_t spaces = 0;
    while (spaces < line.size() && spaces < 4 && line[spaces] == ' ') ++spaces;
    // The count runs up to 4 just to tell three spaces from more; Markdown reads a line indented
    // by four as code, not as a definition.
    if (spaces > 3) return {};
    std::string_view rest = line.substr(spaces);
    if (!rest.starts_with("[^")) return {};
    const size_t end = rest.find(close, 2);
    if (end == std::string_view::npos) return {};
    std::string_view label = rest.substr(2, end - 2);
    // "[^]: x" is refused for its empty label, and "[^a]b]: x" because its label would be "a]b".
    // The returned view points into the line, and indent is written only on success.
    if (label.empty() || label.find(']') != std::string_view::npos) return {};
    if (indent) *indent = spaces;
    return label;
}

}  // namespace

// Looks for the ASCII colon alone, so full-width colons must have been normalised before this is
// asked.
bool has_footnote_definitions(std::string_view markdown) {
    for (std::string_view line : core::split_lines(markdown))
        if (!definition_label(line, "]:", nullptr).empty()) return true;
    return false;
}

// Rewrites definitions written with a full-width colon so that the parser knows them: "[^1]：  注"
// becomes "[^1]: 注". Other lines and the line endings are copied unchanged.
std::string normalize_footnote_colons(std::string_view markdown) {
    if (markdown.find("]：") == std::string_view::npos) return std::string(markdown);
    std::string out;
    size_t from = 0;
    // Uses <= so that text ending in a newline gets one last, empty line, at which the loop breaks
    // without adding anything.
    while (from <= markdown.size()) {
        const size_t nl = markdown.find('\n', from);
        std::string_view line = markdown.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        const bool cr = line.ends_with('\r');
        // Set aside and put back below; left on the line, it could be trimmed as whitespace when a
        // definition has no text after its colon.
        if (cr) line.remove_suffix(1);
        size_t indent = 0;
        const std::string_view label = definition_label(line, "]：", &indent);
        if (!label.empty()) {
            // Byte offset of the text after the colon. For "  [^12]：x" it is 2 for the indent, 2
            // for "[^", 2 for the label and 4 for the bracket and colon, so 10.
            const size_t after = indent + 2 + label.size() + std::string_view("]：").size();
            out.append(line.substr(0, indent)).append("[^").append(label).append("]: ");
            out.append(core::trim_start_unicode_whitespace(line.substr(after)));
        } else {
            out.append(line);
        }
        if (cr) out.push_back('\r');
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        from = nl + 1;
    }
    return out;
}

namespace {

using critic_markup::CriticSegment;

// Walks one paragraph's runs (into bold, italic and links) with one context.
struct ReviewSplitter {
    // The state is shared by the whole document, while the context belongs to one paragraph,
    // heading or cell and starts anew for the next.
    critic_markup::CriticState& state;
    critic_markup::CriticRunContext context;

    static IrInline marked(std::string text, const critic_markup::RevisionTag& tag) {
        // Form 0 is inserted text and form 1 is the rest, which inline_plain_text leaves out. Form
        // 2, set in anchor below, marks a comment position without text.
        const uint8_t form = tag.kind == critic_markup::RevisionKind::Insertion ? 0 : 1;
        return inl(IrMarkedText{std::move(text), ReviewMark{form, tag.author, tag.date, tag.id}});
    }
    static IrInline anchor(uint32_t id, ReviewMark::Anchor kind) {
        ReviewMark mark;
        mark.form = 2;
        mark.id = id;
        mark.anchor = kind;
        return inl(IrReviewAnchor{std::move(mark)});
    }

    // Replaces marked text by tagged inlines and comment anchors, in order. The nested calls use
    // the same context, so a change that opens before bold text and closes after it also covers
    // the bold part. Inlines that hold no text, such as line breaks, pass through unchanged.
    IrInlines split(IrInlines inlines) {
        IrInlines out;
        std::vector<CriticSegment> segments;
        for (IrInline& in : inlines) {
            if (auto* t = std::get_if<IrText>(&in.value)) {
                if (!critic_markup::has_review_sentinel(t->text)) {
                    // Text between marks that fall into other runs is tracked too.
                    if (auto tag = critic_markup::revision_tag_for_mode(state, context.mode))
                        out.push_back(marked(std::move(t->text), *tag));
                    else
                        out.push_back(std::move(in));
                    continue;
                }
                // One buffer serves all texts of this call, so the segments of the previous text
                // are removed first.
                segments.clear();
                critic_markup::split_critic_segments(state, context, t->text, segments);
                for (CriticSegment& seg : segments) {
                    switch (seg.kind) {
                        case CriticSegment::Kind::Text:
                            out.push_back(seg.revision ? marked(std::move(seg.text), *seg.revision)
                                                       : inl(IrText{std::move(seg.text)}));
                            break;
                        case CriticSegment::Kind::CommentRangeStart:
                            out.push_back(anchor(seg.comment_id, ReviewMark::Anchor::range_start));
                            break;
                        case CriticSegment::Kind::CommentRangeEnd:
                            out.push_back(anchor(seg.comment_id, ReviewMark::Anchor::range_end));
                            break;
                        case CriticSegment::Kind::CommentReference:
                            out.push_back(anchor(seg.comment_id, ReviewMark::Anchor::point));
                            break;
                    }
                }
            } else if (auto* c = std::get_if<IrCode>(&in.value)) {
                // Marks inside code are not tracked; they are put back as they were written.
                c->text = critic_markup::restore_critic_markup(c->text, state);
                out.push_back(std::move(in));
            } else if (auto* b = std::get_if<IrStrong>(&in.value)) {
                b->children = split(std::move(b->children));
                out.push_back(std::move(in));
            } else if (auto* e = std::get_if<IrEmphasis>(&in.value)) {
                e->children = split(std::move(e->children));
                out.push_back(std::move(in));
            } else if (auto* l = std::get_if<IrLink>(&in.value)) {
                l->children = split(std::move(l->children));
                out.push_back(std::move(in));
            } else {
                out.push_back(std::move(in));
            }
        }
        return out;
    }
};

// One paragraph, heading or cell: its own comment context, closed at its end.
IrInlines split_run(IrInlines inlines, critic_markup::CriticState& state) {
    ReviewSplitter splitter{state, {}};
    IrInlines out = splitter.split(std::move(inlines));
    // Comment ranges still open when the run ends get their end anchor here, at the top level of
    // the run, so they do not reach into the next block.
    for (uint32_t id : critic_markup::close_open_comment_ranges(splitter.context, state))
        out.push_back(ReviewSplitter::anchor(id, ReviewMark::Anchor::range_end));
    return out;
}

void restore_literal_marks(IrInlines& inlines, const critic_markup::CriticState& state) {
    for (IrInline& in : inlines) {
        if (auto* t = std::get_if<IrText>(&in.value)) t->text = critic_markup::restore_critic_markup(t->text, state);
        else if (auto* c = std::get_if<IrCode>(&in.value)) c->text = critic_markup::restore_critic_markup(c->text, state);
        else if (auto* b = std::get_if<IrStrong>(&in.value)) restore_literal_marks(b->children, state);
        else if (auto* e = std::get_if<IrEmphasis>(&in.value)) restore_literal_marks(e->children, state);
        else if (auto* l = std::get_if<IrLink>(&in.value)) restore_literal_marks(l->children, state);
    }
}

}  // namespace

// Visits blocks in document order, going into list items and quotes, because the shared state is
// carried from one run to the next. Rules hold no text and are left alone.
void apply_review_marks_to_blocks(IrBlocks& blocks, critic_markup::CriticState& state) {
    for (IrBlock& block : blocks) {
        std::visit(
            [&](auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, IrTitle>) {
                    v.inlines = split_run(std::move(v.inlines), state);
                    // The stored text was built before the marks were split, so it is derived
                    // again; deleted words drop out and inserted ones stay. Headings need the
                    // same.
                    v.text = inline_plain_text(v.inlines);
                } else if constexpr (std::is_same_v<T, IrHeading>) {
                    v.inlines = split_run(std::move(v.inlines), state);
                    v.text = inline_plain_text(v.inlines);
                } else if constexpr (std::is_same_v<T, IrParagraph>) {
                    v.inlines = split_run(std::move(v.inlines), state);
                } else if constexpr (std::is_same_v<T, IrList>) {
                    for (IrBlocks& item : v.items) apply_review_marks_to_blocks(item, state);
                } else if constexpr (std::is_same_v<T, IrQuote>) {
                    apply_review_marks_to_blocks(v.blocks, state);
                } else if constexpr (std::is_same_v<T, IrTable>) {
                    for (IrInlines& cell : v.header) cell = split_run(std::move(cell), state);
                    for (auto& row : v.rows)
                        for (IrInlines& cell : row) cell = split_run(std::move(cell), state);
                } else if constexpr (std::is_same_v<T, IrImage>) {
                    // Image fields are plain strings with no room for tagged inlines, so their
                    // marks are turned back into the written form.
                    v.alt = critic_markup::restore_critic_markup(v.alt, state);
                    v.url = critic_markup::restore_critic_markup(v.url, state);
                    v.title = critic_markup::restore_critic_markup(v.title, state);
                }
            },
            block.value);
    }
}

// Reads a full document with footnotes. Without review options the review step is skipped, and any
// such marks pass through the parser as normal text.
DocumentIr read_markdown_document(std::string_view source, const critic_markup::ReviewMarkOptions* review_options) {
    std::optional<critic_markup::MarkedText> marked;
    if (review_options) marked = critic_markup::parse_critic_markup(source, *review_options);
    // May point into marked, so marked->text has to stay unchanged while this view is in use; only
    // its state is moved out, at the end.
    const std::string_view markdown = marked ? std::string_view(marked->text) : source;
    // The colons are normalised before the definition check on the next line, which would
    // otherwise miss full-width ones and leave footnotes off.
    const std::string prepared = export_pdf::prepare_cjk_markdown(normalize_footnote_colons(markdown));
    const auto root = parse(prepared, has_footnote_definitions(prepared));
    IrBuilder builder;
    feed_events(root.get(), builder);
    DocumentIr doc;
    doc.blocks = builder.finish();
    const auto& defs = builder.footnote_definitions();
    uint32_t number = 0;
    // Makes one note per reference, so a note's number matches the one in the text. A reference
    // whose definition is not found still gets a note, with empty content; skipping it would shift
    // the numbers that follow. With duplicate labels the first definition is used.
    for (const std::string& ref : builder.footnote_references()) {
        IrFootnote note;
        note.number = ++number;
        const std::string key = footnote_key(ref);
        for (const auto& [label, blocks] : defs) {
            if (footnote_key(label) != key) continue;
            for (const IrBlock& b : blocks) {
                if (const auto* p = std::get_if<IrParagraph>(&b.value)) {
                    // Copied and not moved, since another reference may use the same definition
                    // again.
                    note.content.push_back(p->inlines);
                } else {
                    // Notes hold inline runs only, so lists, tables and other blocks are flattened
                    // to plain text, and blank ones are left out.
                    std::string plain = block_plain_text(b);
                    if (core::is_blank(plain)) continue;
                    IrInlines run;
                    run.push_back(inl(IrText{std::move(plain)}));
                    note.content.push_back(std::move(run));
                }
            }
            break;
        }
        doc.footnotes.push_back(std::move(note));
    }
    if (marked) {
        apply_review_marks_to_blocks(doc.blocks, marked->state);
        // Footnotes carry no tracked changes: their marks read as written.
        for (IrFootnote& note : doc.footnotes)
            for (IrInlines& run : note.content) restore_literal_marks(run, marked->state);
        // Moved last, after the body and the notes have used it.
        doc.review = std::move(marked->state);
    }
    return doc;
}

// Reads a fragment with footnotes switched off and without review marks, so neither step of the
// document reader applies and just the blocks are returned.
IrBlocks read_markdown_blocks(std::string_view markdown) {
    const std::string prepared = export_pdf::prepare_cjk_markdown(markdown);
    const auto root = parse(prepared, false);
    IrBuilder builder;
    feed_events(root.get(), builder);
    return builder.finish();
}

// Collects the text a reader would see, going into bold, italic and links. A line break counts as
// a newline and deleted text is skipped, while footnote references, comment anchors and link
// addresses add nothing.
std::string inline_plain_text(const IrInlines& inlines) {
    std::string out;
    for (const IrInline& i : inlines) {
        std::visit(
            [&out](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, IrText> || std::is_same_v<T, IrCode>) out += v.text;
                else if constexpr (std::is_same_v<T, IrLineBreak>) out += "\n";
                else if constexpr (std::is_same_v<T, IrStrong> || std::is_same_v<T, IrEmphasis> ||
                                   std::is_same_v<T, IrLink>)
                    out += inline_plain_text(v.children);
                else if constexpr (std::is_same_v<T, IrMarkedText>) {
                    if (v.mark.form != 1) out += v.text;
                }
            },
            i.value);
    }
    return out;
}

bool inlines_are_blank(const IrInlines& inlines) { return core::is_blank(inline_plain_text(inlines)); }

// Flattens a block to text: the blocks of lists and quotes are joined by newlines, table cells by
// tabs and rows by newlines with the header first. A table with header a, b and one row 1, 2 gives
// "a\tb\n1\t2". An image gives its alt text, a rule gives an empty string, and a quote's callout
// label is not included.
std::string block_plain_text(const IrBlock& block) {
    auto join = [](const std::vector<std::string>& parts, std::string_view sep) {
        std::string out;
        for (size_t k = 0; k < parts.size(); ++k) {
            if (k) out += sep;
            out += parts[k];
        }
        return out;
    };
    auto cells = [&](const std::vector<IrInlines>& row) {
        std::vector<std::string> texts;
        for (const IrInlines& c : row) texts.push_back(inline_plain_text(c));
        return join(texts, "\t");
    };
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, IrTitle> || std::is_same_v<T, IrHeading>) return v.text;
            else if constexpr (std::is_same_v<T, IrParagraph>) return inline_plain_text(v.inlines);
            else if constexpr (std::is_same_v<T, IrList>) {
                std::vector<std::string> parts;
                for (const IrBlocks& item : v.items)
                    for (const IrBlock& b : item) parts.push_back(block_plain_text(b));
                return join(parts, "\n");
            } else if constexpr (std::is_same_v<T, IrQuote>) {
                std::vector<std::string> parts;
                for (const IrBlock& b : v.blocks) parts.push_back(block_plain_text(b));
                return join(parts, "\n");
            } else if constexpr (std::is_same_v<T, IrTable>) {
                std::vector<std::string> lines{cells(v.header)};
                for (const auto& row : v.rows) lines.push_back(cells(row));
                return join(lines, "\n");
            } else if constexpr (std::is_same_v<T, IrImage>) return v.alt;
            else return {};
        },
        block.value);
}

}  // namespace qm::export_design
