// The two note tools as the agent's host tools: the interface's slots over
// ReadCaseStickyNoteTool and WriteCaseStickyNoteTool, with their texts as
// plain-text results and their failures as host tool errors.
#pragma once

#include <filesystem>
#include <string>

#include "models/host_tools/host_tools.h"
#include "case/sticky_notes/sticky_note_tools.h"

namespace qm::sticky_notes {

// What the note tools read of a call's context: the bound case and workspace.
StickyNoteToolContext sticky_note_tool_context_of(const host_tools::ToolCallContext& context);
// "参数错误:" / "内部错误:" with the tool's message.
host_tools::HostToolError host_tool_error_of(const StickyNoteToolError& error);

class ReadCaseStickyNoteHostTool final : public host_tools::HostTool {
public:
    explicit ReadCaseStickyNoteHostTool(std::filesystem::path notes_dir) : tool_(std::move(notes_dir)) {}
    std::string name() const override;
    std::string description() const override;
    core::Json input_schema() const override;
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override;

private:
    ReadCaseStickyNoteTool tool_;
};

class WriteCaseStickyNoteHostTool final : public host_tools::HostTool {
public:
    // `app` (may be null) tells an open note window about the write.
    WriteCaseStickyNoteHostTool(std::filesystem::path notes_dir, StickyNoteApp* app = nullptr)
        : tool_(std::move(notes_dir), app) {}
    std::string name() const override;
    std::string description() const override;
    core::Json input_schema() const override;
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override;
    bool mutates() const override { return true; }

private:
    WriteCaseStickyNoteTool tool_;
};

}  // namespace qm::sticky_notes
