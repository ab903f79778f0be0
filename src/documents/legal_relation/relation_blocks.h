// The diagrams a document embeds: "quillmark-visual" fences holding JSON.
// A legal-relation block is one whose JSON object has layout
// "legal_relation"; the document view, the save check and the exports all
// find them here and read them through `relation_block_map`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::legal_relation {

struct VisualBlock {
    size_t start = 0, end = 0;     // the whole fence, as bytes of the text
    std::string_view content;      // the text between the fence lines
    std::optional<core::Json> json;  // none when the content is not JSON
};

// Every visual fence in document order; a fence ends at the first "```"
// after its opening line.
std::vector<VisualBlock> find_visual_blocks(std::string_view markdown);

// Whether the parsed content is a legal-relation map.
bool is_relation_block(const core::Json& json);

// The map as the renderer reads it: relations under `edges`, a style turned
// into a line kind, names taken from labels, text members trimmed.
core::Json relation_block_map(core::Json block);

// A refusal as it is quoted inside a sentence: trailing full stops removed.
std::string refusal_without_stops(std::string reason);

// The block's title, trimmed and at most 120 characters, when it has one.
std::optional<std::string> relation_block_title(const core::Json& block);

}  // namespace qm::legal_relation
