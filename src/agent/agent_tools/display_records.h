// The display records of a tool execution, read into their written form.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::agent_tools {

enum class DisplayRecord {
    preview,        // ToolExecutionPreview
    law_hit,        // ToolExecutionLawHit
    law_name_note,  // ToolExecutionLawNameNote
    document_read,  // ToolExecutionDocumentRead
    public_link,    // ToolExecutionPublicLink
    detail_citation,
    kb_hit,  // ToolExecutionKbHit
    delivery_gate_finding,
    delivery_gate_trace,
};
// Reads the record from a JSON object and gives it in its written form:
// the record's members in their fixed order, absent members, empty lists
// and false flags that are only written when true left out; members the
// record does not know are dropped. A repeated member, a missing required
// one or a member of the wrong type fails.
std::expected<core::Json, std::string> read_display_record(DisplayRecord record, const core::Json& object);
// The same from JSON text, where a repeated member can be seen.
std::expected<core::Json, std::string> read_display_record_text(DisplayRecord record, std::string_view text);

// One document item of a court-delivery result, or none.
std::optional<core::Json> shape_court_delivery_document_item(const core::Json& item);
// Appends every http(s) "url" of the value, at any depth, that is not yet
// in the list, as a public link.
void collect_web_result_links(const core::Json& value, core::Json& links);
// The title of a knowledge-base hit: its own, else the file name of the
// path without a final ".md".
std::string kb_hit_display_title(const std::optional<std::string>& title, std::string_view relative_path);

}  // namespace qm::agent_tools
