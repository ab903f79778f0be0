// The one in-memory form of a document that the designed writers (Typst,
// Word) lay out: blocks and inline runs read from Markdown. The reading is
// lossy on purpose: it keeps what a legal document needs and flattens the
// rest, so writers never see Markdown syntax.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "documents/critic_markup/critic_markup.h"

namespace qm::export_design {

// A review mark carried on marked text. Form 0 marks inserted and form 1
// deleted text (which plain text leaves out), each with its author (first),
// date (second) and revision id; form 2 is a comment anchor and carries no
// texts, only the comment's id and which of its marks it is.
struct ReviewMark {
    enum class Anchor : uint8_t { range_start, range_end, point };
    uint8_t form = 0;
    std::string first;
    std::string second;
    uint32_t id = 0;
    Anchor anchor = Anchor::range_start;
};

struct IrInline;
using IrInlines = std::vector<IrInline>;

struct IrText { std::string text; };
struct IrStrong { IrInlines children; };
struct IrEmphasis { IrInlines children; };
struct IrCode { std::string text; };
struct IrLink { IrInlines children; std::string url; std::string title; };
struct IrLineBreak {};
struct IrFootnoteRef { uint32_t number = 0; };
struct IrMarkedText { std::string text; ReviewMark mark; };
struct IrReviewAnchor { ReviewMark mark; };

// The variant index is the kind's fixed tag (writers switch on it).
struct IrInline {
    std::variant<IrText, IrStrong, IrEmphasis, IrCode, IrLink, IrLineBreak, IrFootnoteRef, IrMarkedText,
                 IrReviewAnchor>
        value;
};

enum class TableAlign : uint8_t { none = 0, left = 1, center = 2, right = 3 };

struct IrBlock;
using IrBlocks = std::vector<IrBlock>;

struct IrTitle { std::string text; IrInlines inlines; };
struct IrHeading { uint8_t level = 1; std::string text; IrInlines inlines; };  // level 1..3
struct IrParagraph { IrInlines inlines; };
struct IrList { bool ordered = false; uint64_t start = 1; std::vector<IrBlocks> items; };
struct IrQuote { std::optional<std::string> label; IrBlocks blocks; };
struct IrTable { std::vector<IrInlines> header; std::vector<std::vector<IrInlines>> rows; std::vector<TableAlign> alignments; };
struct IrImage { std::string alt; std::string url; std::string title; };
struct IrRule {};

struct IrBlock {
    std::variant<IrTitle, IrHeading, IrParagraph, IrList, IrQuote, IrTable, IrImage, IrRule> value;
};

struct IrFootnote {
    std::vector<IrInlines> content;
    uint32_t number = 0;
};

struct DocumentIr {
    IrBlocks blocks;
    std::vector<IrFootnote> footnotes;
    // The review marks read, when the reading asked for them and found any.
    std::optional<critic_markup::CriticState> review;
};

// One parser event in the CommonMark event model.
enum class IrTag : uint8_t {
    paragraph, heading, block_quote, code_block, html_block, list, item, footnote_definition, table,
    table_head, table_row, table_cell, emphasis, strong, strikethrough, link, image, other
};
enum class IrEventKind : uint8_t {
    start, end, text, code, html, inline_html, footnote_reference, soft_break, hard_break, rule,
    task_marker
};
struct IrEvent {
    IrEventKind kind = IrEventKind::text;
    IrTag tag = IrTag::other;         // start and end
    int level = 0;                    // heading level 1..6
    std::optional<uint64_t> start;    // list: the first number of an ordered list
    std::vector<TableAlign> alignments;
    std::string text;                 // text, code, html; label; link/image destination
    std::string title;                // link/image title
    bool ticked = false;              // task marker
};

// Fills a block list from the events of one reading.
class IrBuilder {
public:
    IrBuilder();
    ~IrBuilder();
    IrBuilder(const IrBuilder&) = delete;
    IrBuilder& operator=(const IrBuilder&) = delete;

    void handle_event(IrEvent event);
    // Closes loose text and an open code block and gives the body.
    IrBlocks finish();
    // Footnote reference labels in reading order (duplicates kept) and the
    // definitions read, as (label, blocks).
    const std::vector<std::string>& footnote_references() const;
    std::vector<std::pair<std::string, IrBlocks>>& footnote_definitions();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The document representation of a Markdown text. Never fails. With
// review options its CriticMarkup marks become marked text and comment
// anchors (code and footnotes keep them as written).
DocumentIr read_markdown_document(std::string_view markdown,
                                  const critic_markup::ReviewMarkOptions* review_options = nullptr);
// The review sentinels of the body's runs turned into marked text and
// anchors, one comment context per paragraph, heading or table cell.
void apply_review_marks_to_blocks(IrBlocks& blocks, critic_markup::CriticState& state);
// The body only: footnote syntax stays literal text.
IrBlocks read_markdown_blocks(std::string_view markdown);

std::string inline_plain_text(const IrInlines& inlines);
bool inlines_are_blank(const IrInlines& inlines);
std::string block_plain_text(const IrBlock& block);

// 「[^1]：注」 lines rewritten as 「[^1]: 注」; the text unchanged when none.
std::string normalize_footnote_colons(std::string_view markdown);
bool has_footnote_definitions(std::string_view markdown);

}  // namespace qm::export_design
