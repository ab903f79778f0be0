// The body of a written Word document: Markdown read into blocks of runs,
// the Chinese document conventions applied to them (closing block of a
// court filing, "综上" lead-ins, the document-information table, Chinese
// list numbering), and word/document.xml written from them in the look of
// a template. Nothing here fails: every input yields a document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export/word_parts.h"
#include "documents/export/word_templates.h"

namespace qm::exports {

struct TableRow {
    std::vector<std::vector<DocxRun>> cells;
    bool is_header = false;
};

struct DocxBlock {
    enum class Kind : std::uint8_t { Paragraph, QuoteParagraph, Table, CodeBlock, Rule, Picture };
    Kind kind = Kind::Paragraph;
    std::vector<DocxRun> runs;             // Paragraph, QuoteParagraph
    std::vector<std::uint64_t> list_path;  // Paragraph: item numbers, outermost first (0 for bullets)
    ParagraphRole role = ParagraphRole::Body;
    std::uint8_t level = 0;    // list depth, 0 outside lists
    bool label_first = false;  // QuoteParagraph: the quote's first paragraph opens bold
    std::vector<TableRow> rows;
    std::string text;  // CodeBlock; Picture: the image reference
};

struct FootnoteDefinition {
    std::string label;
    std::vector<std::vector<DocxRun>> paragraphs;
};

struct MarkdownBlocks {
    std::vector<DocxBlock> blocks;
    std::vector<FootnoteDefinition> footnotes;
};

// "[^x]：" at the start of a line becomes "[^x]: ".
std::string normalize_footnote_colons(std::string_view text);
bool has_footnote_definitions(std::string_view text);
// An image whose destination is one of `picture_names` becomes a picture
// block of its own; other images keep their description as text.
MarkdownBlocks parse_markdown_docx_blocks(std::string_view text, WordLayout layout,
                                          const std::vector<std::string>& picture_names = {});

// One w:r of body text in a role of the template (empty for an empty run).
// In the presentation layout the run takes its role's colour from
// `presentation` (the built-in colours without one).
std::string write_run(const DocxRun& run, ParagraphRole role, WordLayout layout, const WordTemplate& word_template,
                      const PresentationStyle* presentation = nullptr);
std::string write_styled_run(const DocxRun& run, const PresentationTextStyle& style);
std::string write_footnote_reference_run(std::string_view id, std::string_view ascii, std::string_view east_asia,
                                         std::uint16_t size);
// The run's XML inside w:ins or w:del (its text as w:delText), or the
// comment range and reference elements of an anchor.
std::string wrap_run_review(const RunReview& review, std::string run_xml);
// After the body is written: the comments whose anchors the writer's passes
// kept. Of a comment's anchors the first range end (with its reference)
// stays, with the first range start before it; an end without a start
// before it becomes a point comment; every other anchor is taken out, and
// only the comments with an end stay referenced. So a comment inside a
// block that a pass rewrote, dropped or wrote twice never leaves the
// package's ids unmatched.
void settle_comment_anchors(std::string& document_xml, critic_markup::CriticState& state);
// Numbers the references in document order and gives each its own copy of
// the definition's text.
std::vector<NumberedFootnote> number_footnotes(std::vector<DocxBlock>& blocks,
                                               const std::vector<FootnoteDefinition>& definitions);

// Spreads the converted review marks over the runs of the body (a mark
// never runs past a paragraph or table cell); code blocks and footnotes
// show the marks as the CriticMarkup text they were written in.
void apply_review_marks_to_blocks(std::vector<DocxBlock>& blocks, std::vector<NumberedFootnote>& footnotes,
                                  critic_markup::CriticState& state);
// The runs of one paragraph or cell cut at the review sentinels.
std::vector<DocxRun> split_runs_at_review_marks(const std::vector<DocxRun>& runs, critic_markup::CriticState& state);

std::vector<std::uint32_t> column_widths(const std::vector<TableRow>& rows, std::uint32_t total_width,
                                         std::size_t column_count);
std::string write_table(const std::vector<TableRow>& rows, WordLayout layout, const WordTemplate& word_template,
                        const PresentationStyle* presentation);

enum class TailPlacement : std::uint8_t { Salutation = 0, Addressee = 1, Signature = 2, Date = 3, Default = 255 };

bool is_salutation_line(std::string_view text);
bool is_date_line(std::string_view text);
// Re-splits the closing of a court filing (此致, addressee, signer, date)
// and gives each block its placement.
std::vector<TailPlacement> layout_closing_block(std::vector<DocxBlock>& blocks);
// A short "综上…" paragraph is joined to the paragraph below it.
void merge_summary_lead_in(std::vector<DocxBlock>& blocks);

struct DocumentInfo {
    std::vector<std::pair<std::string, std::vector<DocxRun>>> entries;
    std::optional<std::vector<DocxRun>> subtitle;
    std::optional<std::string> header_short_title;
};
// Takes a leading "文档信息 | 内容" table off the blocks.
std::optional<DocumentInfo> extract_document_info(std::vector<DocxBlock>& blocks);

std::string cjk_numeral(std::uint32_t n);
const NumberingLevel* find_numbering_template(const PresentationStyle& presentation, std::uint8_t level);
std::string render_numbering_template(std::string_view prefix_template, const std::vector<std::uint64_t>& path,
                                      std::string_view own);

struct DocxImage {
    std::string png;
    std::uint32_t width = 0, height = 0;  // pixels
    std::string name;  // a figure's image reference in the Markdown
};

// The relationship and the part of the k-th figure (from 0).
std::string figure_rel_id(std::size_t k);
std::string figure_media_name(std::size_t k);

struct DocumentBody {
    std::string document_xml;
    std::vector<NumberedFootnote> footnotes;
    std::optional<std::string> comments_xml;
};

std::string write_paragraph(ParagraphRole role, const std::vector<DocxRun>& runs, std::uint8_t level,
                            WordLayout layout, const WordTemplate& word_template, TailPlacement placement,
                            const PresentationStyle* presentation = nullptr);

// In the presentation layout `presentation_style` (a learned one) takes the
// place of the built-in presentation style when given.
DocumentBody build_document_xml(std::string_view title, std::string_view markdown, WordLayout layout,
                                const WordTemplate& word_template, std::optional<std::string_view> header_rel_id,
                                std::optional<std::string_view> footer_rel_id, const DocxImage* picture,
                                std::optional<std::string_view> picture_rel_id,
                                const critic_markup::ReviewMarkOptions* review_options = nullptr,
                                const PresentationStyle* presentation_style = nullptr,
                                const std::vector<DocxImage>& figures = {});

}  // namespace qm::exports
