// Word templates the lawyer keeps: the package opened with the refusals of
// old, encrypted and unsafe files; the body cut into numbered top-level
// blocks by byte range, so a block copied from the template reaches the new
// document byte for byte; a read-only element tree with byte positions over
// one block; the facts of a paragraph; and the runs new text is written as.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/docx_package/docx_package.h"

namespace qm::office_tools {

using TemplatePackage = docx_package::DocxPackage;

enum class BlockKind { Paragraph, Table, Other };

struct BodyBlock {
    BlockKind kind = BlockKind::Other;
    std::string name;  // the element as written, for Other
    std::size_t start = 0, end = 0;
};

struct TemplateBody {
    std::vector<BodyBlock> blocks;
    std::vector<std::pair<std::size_t, std::size_t>> section_properties;
    std::size_t body_inner_start = 0, body_inner_end = 0;
};

// An element; its attributes are read from its start tag in the source
// when asked for (`XmlTree::attr`). Nodes are kept in document order, so an
// element's descendants are the nodes after it up to `subtree_end`.
struct XmlNode {
    std::optional<std::size_t> parent;
    std::string name;
    std::size_t outer_start = 0, inner_start = 0, outer_end = 0, inner_end = 0;
    std::size_t subtree_end = 0;
};

// The children of a node in order: each after the previous one's subtree.
class XmlChildren {
public:
    struct iterator {
        const std::vector<XmlNode>* nodes;
        std::size_t at;
        std::size_t operator*() const { return at; }
        iterator& operator++() {
            at = (*nodes)[at].subtree_end;
            return *this;
        }
        bool operator!=(const iterator& other) const { return at != other.at; }
    };
    XmlChildren(const std::vector<XmlNode>& nodes, std::size_t node)
        : nodes_(&nodes), first_(node + 1), end_(nodes[node].subtree_end) {}
    iterator begin() const { return {nodes_, first_}; }
    iterator end() const { return {nodes_, end_}; }

private:
    const std::vector<XmlNode>* nodes_;
    std::size_t first_, end_;
};

struct XmlTree {
    std::string_view source;
    std::vector<XmlNode> nodes;

    XmlChildren children(std::size_t node) const { return XmlChildren(nodes, node); }

    std::optional<std::string> attr(std::size_t node, std::string_view name) const;
    std::optional<std::uint32_t> attr_u32(std::size_t node, std::string_view name) const;
    std::optional<std::size_t> child(std::size_t node, std::string_view name) const;
    std::string_view outer(std::size_t node) const;
    std::string_view inner(std::size_t node) const;
    std::string open_tag(std::size_t node) const;
    std::string text(std::size_t node) const;
    bool in_text_box(std::size_t node) const;
};

// `argument` names the tool argument in path messages ("template 文件不存在或不可读");
// a relative path is read from the session's working folder `cwd`.
std::expected<TemplatePackage, std::string> open_template_docx(std::string_view path, std::string_view argument,
                                                               const std::filesystem::path& cwd);
std::expected<TemplateBody, std::string> split_template_body(std::string_view document);
std::string_view block_xml(std::string_view document, const BodyBlock& block);
// The tree refers into `xml`, which must outlive it.
std::expected<XmlTree, std::string> parse_xml_tree(std::string_view xml);

struct ParagraphFacts {
    std::string text;
    std::string paragraph_properties;
    std::vector<std::string> locked_labels;
    std::optional<std::string> alignment, style;
    std::optional<std::string> text_run_properties, append_run_properties;
    std::optional<std::uint32_t> first_run_size;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> numbering;  // numId, ilvl
    bool has_section_break = false;
    bool has_drawing = false;
    bool first_run_bold = false;
    // The paragraph's start tag (as an open tag), where its content ends,
    // and whether it was written empty ("<w:p/>"): a rewrite needs no
    // second parse. An empty open_tag: not known.
    std::string open_tag;
    std::size_t inner_end = 0;
    bool empty_element = false;
};

std::expected<ParagraphFacts, std::string> analyse_template_paragraph(std::string_view paragraph_xml);
// The same facts of paragraph node `p` of a tree already parsed; where the
// content ends is counted from the paragraph's own start.
std::expected<ParagraphFacts, std::string> analyse_template_paragraph(const XmlTree& tree, std::size_t p);

// The body's blocks and, from the same one parse, the element tree of every
// block: `block_nodes[n]` is block n's root. The tree refers into
// `document`, which must outlive it.
struct ParsedTemplateBody {
    TemplateBody body;
    XmlTree tree;
    std::vector<std::size_t> block_nodes;
};
std::expected<ParsedTemplateBody, std::string> parse_template_body(std::string_view document);

// The most characters one text of a fill may hold.
inline constexpr std::size_t kMaxFillTextChars = 50'000;
// Whether `text` holds more characters than that; a text of no more bytes
// than the limit is never counted.
bool exceeds_fill_text_limit(std::string_view text);

std::string unescape_xml_text(std::string_view raw);
bool starts_with_ignoring_whitespace(std::string_view text, std::string_view expectation);
// 「first 12 characters…」 without white space, "（空段，没有文字）" when empty.
std::string text_preview(std::string_view text);
bool is_template_macro_part(std::string_view entry_name);

enum class BoldChoice { Leave, Set, Clear };

// Runs for new text in the template's formatting; 【待核…】 spans are
// highlighted yellow and counted in `marked`.
std::expected<std::string, std::string> write_text_runs(const std::optional<std::string>& base, std::string_view text,
                                                        BoldChoice bold, std::uint64_t& marked);
std::expected<std::string, std::string> rewrite_paragraph_text(std::string_view paragraph_xml, const ParagraphFacts& facts,
                                                               std::string_view text, BoldChoice bold,
                                                               std::uint64_t& marked);
std::expected<std::string, std::string> append_paragraph_text(std::string_view paragraph_xml, const ParagraphFacts& facts,
                                                              std::string_view text, BoldChoice bold,
                                                              std::uint64_t& marked);

// Appends the block without bookmarks and without Word 2010 paragraph and
// text ids, which clones would otherwise repeat; `w:numId` values follow
// the lists restarted so far (`num_id_remap`).
void copy_block_sanitised(std::string_view block, std::string& out,
                          const std::map<std::uint32_t, std::uint32_t>& num_id_remap = {});

}  // namespace qm::office_tools
