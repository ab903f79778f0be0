/*
 * Gives the agent one tool to read the lawyer's note and one to replace it, with their
 * descriptions and input schemas. Each call first turns the ids bound to the run into a scope,
 * which alone decides the note. Reading then goes straight to the store, while writing runs under
 * the shared write lock and announces the new hash afterwards. Store failures are returned as
 * internal errors, unusable content as an invalid argument.
 */
#include "case/sticky_notes/sticky_note_tools.h"

#include <nlohmann/json.hpp>

#include "foundation/core/cancel.h"
#include "foundation/core/utf8.h"

namespace qm::sticky_notes {

namespace {

constexpr std::string_view kReadDescription =
    "# read_case_sticky_note\r\n\r\n"
    "读取当前绑定案件或起草工作区的办案便签全文。便签是律师随手记下的观点、关键词和法条，由 Host "
    "根据当前案件或工作区解析，本工具不接受任何路径或案件参数。文件不存在或尚未书写时返回「便签为空」，"
    "不要把它说成错误。案件场景读本案便签；起草工作区读本工作区便签；都没有绑定时读通用便签。只读，"
    "不得声称已改写便签。\r\n";

constexpr std::string_view kWriteDescription =
    "# write_case_sticky_note\r\n\r\n"
    "把整理后的办案便签全文写回当前绑定案件的便签。仅在律师明确要求整理、归类或改写便签时使用；"
    "不得未经要求改写。Host 根据当前案件解析路径，本工具只接受 `content` 一个参数，不要传路径或案件 "
    "id。写成功后回执只确认已更新，不要复述全文。\r\n";

constexpr std::string_view kReadPrefix = "以下是律师的办案便签，只读参考，不要改写便签本身。\n\n";

std::unexpected<StickyNoteToolError> internal(std::string message) {
    return std::unexpected(StickyNoteToolError{StickyNoteToolError::Kind::Internal, std::move(message)});
}
std::unexpected<StickyNoteToolError> invalid(std::string message) {
    return std::unexpected(StickyNoteToolError{StickyNoteToolError::Kind::InvalidArgument, std::move(message)});
}

// A blank id counts as absent, so a blank case id does not hide a bound workspace.
bool present(const OptText& v) { return v && !core::trim_unicode_whitespace(*v).empty(); }

std::string_view blank_text(StickyNoteScope::Kind kind) {
    switch (kind) {
        case StickyNoteScope::Kind::General: return "通用便签为空。律师尚未写下内容。";
        case StickyNoteScope::Kind::Case: return "办案便签为空。律师尚未在本案便签里写下内容。";
        case StickyNoteScope::Kind::Workspace: return "起草便签为空。律师尚未在本工作区便签里写下内容。";
    }
    // Reached only by a value outside the enum; it keeps a return on every path.
    return "通用便签为空。律师尚未写下内容。";
}

}  // namespace

std::string StickyNoteToolError::text() const {
    // The parentheses matter: without them the message would be joined to the second prefix only.
    return (kind == Kind::InvalidArgument ? "参数错误:" : "内部错误:") + message;
}

Json sticky_note_tool_input_schema(std::string_view tool_name) {
    Json schema = Json::object();
    schema["type"] = "object";
    // Any other tool name gets the schema of an empty object.
    if (tool_name == "write_case_sticky_note") {
        schema["properties"] = Json{{"content", Json{{"type", "string"}, {"minLength", 1}}}};
        schema["required"] = Json::array({"content"});
    } else {
        schema["properties"] = Json::object();
    }
    schema["additionalProperties"] = false;
    return schema;
}

std::expected<StickyNoteScope, StickyNoteToolError> sticky_note_scope_from_tool_context(
    const StickyNoteToolContext& context) {
    StickyNoteScope::Kind kind = StickyNoteScope::Kind::General;
    std::string id;
    // The case is tested first and so wins when both are bound. A case id of "  " with the
    // workspace " w1 " gives the workspace "w1".
    if (present(context.bound_case_id)) {
        kind = StickyNoteScope::Kind::Case;
        id = std::string(core::trim_unicode_whitespace(*context.bound_case_id));
    } else if (present(context.bound_workspace_id)) {
        kind = StickyNoteScope::Kind::Workspace;
        id = std::string(core::trim_unicode_whitespace(*context.bound_workspace_id));
    } else {
        return StickyNoteScope::general();
    }
    // The check expects a trimmed id, hence the trimming above. The id comes from the run's
    // context and not from the agent's arguments, so a bad one is an internal error.
    if (!is_valid_sticky_note_id(id)) return internal("sticky_note_case_id_invalid");
    return StickyNoteScope{kind, std::move(id)};
}

StickyNoteToolDefinition ReadCaseStickyNoteTool::definition() {
    return {"read_case_sticky_note", kReadDescription, false};
}

std::expected<std::string, StickyNoteToolError> ReadCaseStickyNoteTool::call(
    const StickyNoteToolContext& context) const {
    const StickyNoteScope scope = QM_TRY(sticky_note_scope_from_tool_context(context));
    auto state = load_sticky_note_state(notes_dir_, scope);
    if (!state) return internal(std::move(state.error()));
    // A missing file loads as empty content and ends here too, as a normal answer. A note with
    // text is returned untrimmed after the prefix.
    if (core::trim_unicode_whitespace(state->content).empty()) return std::string(blank_text(scope.kind));
    return std::string(kReadPrefix) + state->content;
}

StickyNoteToolDefinition WriteCaseStickyNoteTool::definition() {
    return {"write_case_sticky_note", kWriteDescription, true};
}

std::expected<std::string, StickyNoteToolError> WriteCaseStickyNoteTool::call(const StickyNoteToolContext& context,
                                                                              const Json& arguments,
                                                                              const core::CancelToken& cancel) const {
    if (!arguments.is_object()) return invalid("content 必填");
    const auto it = arguments.find("content");
    if (it == arguments.end() || !it->is_string()) return invalid("content 必填");
    // A reference into the arguments, so the text is not copied for the write, which finishes
    // before this call returns.
    const std::string& content = it->get_ref<const std::string&>();
    // Checked before the lock is awaited, and reported as an argument error; the store's own size
    // refusal would come back as internal.
    if (content.size() > kStickyNoteMaxBytes) return invalid("sticky_note_too_large");
    const StickyNoteScope scope = QM_TRY(sticky_note_scope_from_tool_context(context));
    // Replaces whatever is stored, with no hash comparison. A wait cancelled through the token
    // comes back as an error and is returned as internal.
    auto written =
        run_locked_sticky_note_write(cancel, [&] { return overwrite_sticky_note(notes_dir_, scope, content); });
    if (!written) return internal(std::move(written.error()));
    // Sent only after a successful write and outside the locked operation. Without an app the note
    // is still written, but nothing is announced.
    if (app_) emit_sticky_note_updated(*app_, scope, written->content_hash);
    return std::string("便签已更新");
}

}  // namespace qm::sticky_notes
