// The two agent tools on the lawyer's note: read it as background, and
// write an organized version back when the lawyer asks. Neither takes a
// path or an id: the note is the one of the case or workspace the run is
// bound to, or the general note. Their registration with the agent's tool
// catalog happens where that catalog is built.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "case/sticky_notes/sticky_note_commands.h"

namespace qm::sticky_notes {

// What the tools use of a host tool call's context.
struct StickyNoteToolContext {
    OptText bound_case_id;
    OptText bound_workspace_id;
};

struct StickyNoteToolError {
    enum class Kind { InvalidArgument, Internal };
    Kind kind = Kind::Internal;
    std::string message;
    // "参数错误:{}" / "内部错误:{}"
    std::string text() const;
};

struct StickyNoteToolDefinition {
    std::string_view name;
    std::string_view description;
    bool mutates = false;
    // No activity label for either tool.
};
// The JSON Schema of the tool's input.
Json sticky_note_tool_input_schema(std::string_view tool_name);

// A bound case wins over a bound workspace; a bad id is an internal error
// "sticky_note_case_id_invalid".
std::expected<StickyNoteScope, StickyNoteToolError> sticky_note_scope_from_tool_context(
    const StickyNoteToolContext& context);

class ReadCaseStickyNoteTool {
public:
    explicit ReadCaseStickyNoteTool(std::filesystem::path notes_dir) : notes_dir_(std::move(notes_dir)) {}
    static StickyNoteToolDefinition definition();
    // Arguments are ignored; no lock, no database.
    std::expected<std::string, StickyNoteToolError> call(const StickyNoteToolContext& context) const;

private:
    std::filesystem::path notes_dir_;
};

class WriteCaseStickyNoteTool {
public:
    WriteCaseStickyNoteTool(std::filesystem::path notes_dir, StickyNoteApp* app = nullptr)
        : notes_dir_(std::move(notes_dir)), app_(app) {}
    static StickyNoteToolDefinition definition();
    std::expected<std::string, StickyNoteToolError> call(const StickyNoteToolContext& context, const Json& arguments,
                                                         const core::CancelToken& cancel) const;

private:
    std::filesystem::path notes_dir_;
    StickyNoteApp* app_;
};

}  // namespace qm::sticky_notes
