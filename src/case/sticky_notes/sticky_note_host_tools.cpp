/*
 * Adapts the two note tools to the host tool interface. A call's context is narrowed to its case
 * and workspace, the wrapped tool runs, and text_result turns its text or error into the host's
 * types. Names, descriptions and schemas come from the tools' own definitions.
 */
#include "case/sticky_notes/sticky_note_host_tools.h"

#include <nlohmann/json.hpp>

namespace qm::sticky_notes {

namespace {

using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Both calls end here, so read and write report success and failure alike. Only content is filled
// in; the other fields of the output keep their defaults.
ToolResult<ToolOutput> text_result(std::expected<std::string, StickyNoteToolError> text) {
    if (!text) return std::unexpected(host_tool_error_of(text.error()));
    ToolOutput out;
    out.content = std::move(*text);
    return out;
}

}  // namespace

StickyNoteToolContext sticky_note_tool_context_of(const host_tools::ToolCallContext& context) {
    return StickyNoteToolContext{context.case_id, context.workspace_id};
}

// Every kind other than InvalidArgument becomes an internal error. The message is passed on
// unchanged.
HostToolError host_tool_error_of(const StickyNoteToolError& error) {
    return error.kind == StickyNoteToolError::Kind::InvalidArgument ? HostToolError::invalid_arguments(error.message)
                                                                    : HostToolError::internal(error.message);
}

std::string ReadCaseStickyNoteHostTool::name() const { return std::string(ReadCaseStickyNoteTool::definition().name); }
std::string ReadCaseStickyNoteHostTool::description() const {
    return std::string(ReadCaseStickyNoteTool::definition().description);
}
// The schema is looked up by the tool's name, so a renamed tool needs its schema under the new
// name too.
core::Json ReadCaseStickyNoteHostTool::input_schema() const { return sticky_note_tool_input_schema(name()); }

// The arguments are left unnamed because the note is chosen by the context alone; a caller cannot
// point the read elsewhere.
ToolResult<ToolOutput> ReadCaseStickyNoteHostTool::call(const core::Json&,
                                                        const host_tools::ToolCallContext& context) const {
    return text_result(tool_.call(sticky_note_tool_context_of(context)));
}

std::string WriteCaseStickyNoteHostTool::name() const {
    return std::string(WriteCaseStickyNoteTool::definition().name);
}
std::string WriteCaseStickyNoteHostTool::description() const {
    return std::string(WriteCaseStickyNoteTool::definition().description);
}
core::Json WriteCaseStickyNoteHostTool::input_schema() const { return sticky_note_tool_input_schema(name()); }

ToolResult<ToolOutput> WriteCaseStickyNoteHostTool::call(const core::Json& arguments,
                                                         const host_tools::ToolCallContext& context) const {
    return text_result(tool_.call(sticky_note_tool_context_of(context), arguments, context.cancel));
}

}  // namespace qm::sticky_notes
