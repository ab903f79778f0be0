// Markdown as the program reads it for its exports: Chinese punctuation next
// to emphasis markers (**“合同”**) still makes emphasis, and the parse uses
// GFM tables, strikethrough and task lists.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct cmark_node;

namespace qm::export_pdf {

// Inserts U+E000 between a run of asterisks and a CJK punctuation mark it
// touches, outside code, HTML blocks, link definitions, code spans, autolinks
// and link destinations. Apart from the inserted marks the text is unchanged.
std::string prepare_cjk_markdown(std::string_view markdown);

// Removes every U+E000 from the texts, code, HTML and link destinations and
// titles of a parsed document.
void strip_emphasis_markers(cmark_node* root);

struct CmarkNodeFree {
    void operator()(cmark_node* node) const;
};
using CmarkDocument = std::unique_ptr<cmark_node, CmarkNodeFree>;

// prepare_cjk_markdown, the parse (GFM tables, strikethrough, task lists, no
// footnotes) and strip_emphasis_markers. Never null.
CmarkDocument parse_export_markdown(std::string_view markdown, bool cjk_friendly = true);

}  // namespace qm::export_pdf
