/*
 * Builds two host tools that let a run list its workspace's attachments and read the extracted
 * text of one of them. Both tools take their name, description and schema from a catalogue entry
 * and hold a copy of the workspace state. Each call fetches the attachment rows afresh, so nothing
 * is remembered between listing and reading. A read resolves the reference against those rows,
 * requires the status "ready", loads access, and only then cuts a slice out of the text. The
 * database pointer in the state may be null, so it is tested before rows are fetched.
 */
#include "tools/workspace_tools/attachment_tools.h"

#include "agent/agent_tools/catalog.h"
#include "case/case_domain/case_reads.h"
#include "case/case_reads/material_tools.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/material_access/material_access.h"

namespace qm::workspace_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

constexpr std::string_view kUnknownAttachment = "附件引用不属于当前工作区或已失效";
constexpr std::string_view kAmbiguousAttachment = "附件引用不唯一，请改用 attachment_id";

// Dereferences `state.database` without a test, so callers must check it first. A failed
// connection and a failed query both come back as database errors.
ToolResult<std::vector<case_domain::WorkspaceAttachmentRow>> list_rows(const WorkspaceAttachmentToolState& state) {
    auto conn = state.database->acquire();
    if (!conn) return std::unexpected(HostToolError::from_database(conn.error()));
    auto rows = case_domain::list_user_workspace_attachments(conn->get(), state.data_space_id, state.workspace_id);
    if (!rows) return std::unexpected(HostToolError::from_database(rows.error()));
    return std::move(*rows);
}

// Shared by the list tool and by the answer to an unresolved reference, so both show the same
// fields. The status is included because a read accepts only "ready".
Json list_items(const std::vector<case_domain::WorkspaceAttachmentRow>& rows) {
    Json list = Json::array();
    for (const auto& r : rows)
        list.push_back(Json{{"attachment_id", r.id}, {"display_name", r.display_name},
                            {"extraction_status", r.extraction_status}});
    return list;
}

// The one listed attachment named by its id or its display name, or why none is.
std::expected<const case_domain::WorkspaceAttachmentRow*, std::string_view> find_attachment(
    const std::vector<case_domain::WorkspaceAttachmentRow>& rows, std::string_view reference) {
    // The pointer refers into `rows`, so the caller must keep that vector alive and unchanged
    // while using the result.
    const case_domain::WorkspaceAttachmentRow* hit = nullptr;
    for (const auto& r : rows) {
        if (r.id != reference && r.display_name != reference) continue;
        // Ids and display names are matched in one pass. Two rows sharing a name are ambiguous,
        // and so is one row's id equal to another row's name; a single row matching on both counts
        // once.
        if (hit) return std::unexpected(kAmbiguousAttachment);
        hit = &r;
    }
    if (!hit) return std::unexpected(kUnknownAttachment);
    return hit;
}

// A missing key, a negative number, a fraction or a string all give nullopt, so the caller falls
// back to its default instead of failing: an offset of -5 reads from 0.
std::optional<uint64_t> non_negative(const Json& arguments, std::string_view key) {
    const auto it = arguments.find(key);
    if (it == arguments.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

class AttachmentTool : public host_tools::HostTool {
public:
    AttachmentTool(const Json& entry, WorkspaceAttachmentToolState state)
        : name_(entry.at("name").get<std::string>()),
          description_(entry.at("description").get<std::string>()),
          schema_(entry.at("input_schema")),
          state_(std::move(state)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }

protected:
    std::string name_, description_;
    Json schema_;
    WorkspaceAttachmentToolState state_;
};

class ListWorkspaceAttachmentsTool final : public AttachmentTool {
public:
    using AttachmentTool::AttachmentTool;
    ToolResult<ToolOutput> call(const Json&, const host_tools::ToolCallContext&) const override {
        // Must come before `list_rows`, which dereferences the pointer.
        if (!state_.database) return std::unexpected(HostToolError::case_scope_missing());
        const auto rows = QM_TRY(list_rows(state_));
        const Json list = list_items(rows);
        return ToolOutput{list.empty() ? "[]" : core::to_json_text_pretty(list), {}, 0, false};
    }
};

class ReadWorkspaceAttachmentTool final : public AttachmentTool {
public:
    using AttachmentTool::AttachmentTool;

    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext&) const override {
        const auto it = arguments.is_object() ? arguments.find("attachment_id") : arguments.end();
        // The limit of 1024 counts bytes, not characters. Despite the argument's name, the value
        // may also be a display name, since `find_attachment` accepts either.
        if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().size() > 1024 ||
            core::is_blank(it->get_ref<const std::string&>()))
            return std::unexpected(HostToolError::invalid_arguments("缺少有效 attachment_id"));
        const std::string& reference = it->get_ref<const std::string&>();
        const uint64_t offset = non_negative(arguments, "offset").value_or(0);
        const auto given = non_negative(arguments, "length");
        // Counted in characters. An absent or unusable length gives 8000, 50000 is cut to 30000,
        // and an explicit 0 stays 0 and returns empty content.
        const uint64_t length = given ? std::min<uint64_t>(*given, 30000) : 8000;
        if (!state_.database) return std::unexpected(HostToolError::case_scope_missing());

        const auto rows = QM_TRY(list_rows(state_));
        auto found = find_attachment(rows, reference);
        // An unresolved reference is answered as ordinary output, not as an error, and carries the
        // current list so that the next call can pick a listed id.
        if (!found) {
            Json answer = Json::object();
            answer["attachment_id"] = reference;
            answer["attachment_id_invalid"] = true;
            answer["available_attachments"] = list_items(rows);
            answer["message"] = std::string(found.error()) + "。下面是当前工作区可用附件，请改用其中的 attachment_id 重试。";
            return ToolOutput{core::to_json_text(answer), {}, 0, false};
        }
        const case_domain::WorkspaceAttachmentRow& row = **found;
        if (row.extraction_status != "ready")
            return std::unexpected(HostToolError::internal("附件文本尚不可读:" + row.extraction_status));
        // The workspace, the attachment's origin and its content identity
        // are checked again against what was just listed.
        auto access = material_access::load_workspace_attachment_access(
            state_.database->pool(), state_.data_space_id, state_.workspace_id, row.id, row.content_key, std::nullopt);
        if (!access) return std::unexpected(HostToolError::internal(access.error()));
        auto text = material_access::read_attachment_derived_text(state_.paths, *access);
        if (!text) return std::unexpected(HostToolError::internal(text.error()));

        const uint64_t total = core::count_scalars(*text);
        // An offset past the end is clamped to `total`, which gives empty content and `has_more`
        // false, and keeps `total - start` below from wrapping.
        const uint64_t start = std::min(offset, total);
        // With 10000 characters, offset 9000 and length 8000, 1000 remain, so `end` is 10000. With
        // offset 0 it is 8000, `has_more` is true, and the next slice starts at offset 8000.
        const uint64_t end = length > total - start ? total : start + length;
        // Offsets count characters while `substr` counts bytes, so the prefix of `start`
        // characters is measured first and its byte size skipped.
        const std::string_view from = core::prefix_scalars(*text, start);
        const std::string_view rest = std::string_view(*text).substr(from.size());
        Json answer = Json::object();
        answer["attachment_id"] = row.id;
        answer["content"] = std::string(core::prefix_scalars(rest, end - start));
        answer["display_name"] = row.display_name;
        answer["has_more"] = length < total - start;
        answer["total_chars"] = total;
        return ToolOutput{core::to_json_text(answer), {}, 0, false};
    }

    // The label is optional: a missing database, a bad argument, a failed query or an unresolved
    // reference gives no label rather than an error. It runs its own row query, separate from the
    // one in `call`.
    std::optional<std::string> activity_label(const Json& arguments,
                                              const host_tools::ToolCallContext&) const override {
        if (!state_.database || !arguments.is_object()) return std::nullopt;
        const auto it = arguments.find("attachment_id");
        if (it == arguments.end() || !it->is_string()) return std::nullopt;
        auto rows = list_rows(state_);
        if (!rows) return std::nullopt;
        auto found = find_attachment(*rows, it->get_ref<const std::string&>());
        if (!found) return std::nullopt;
        std::string name;
        const std::string& shown = (*found)->display_name;
        for (size_t pos = 0; pos < shown.size();) {
            const auto ch = core::decode_utf8_at(shown, pos);
            // A step of length 0 still advances one byte; otherwise the loop would never end.
            const size_t len = ch.length == 0 ? 1 : ch.length;
            // Drops C0 controls, DEL and C1 controls, so a line break or escape character in a
            // display name does not reach the label.
            const bool control = ch.scalar < 0x20 || ch.scalar == 0x7F || (ch.scalar >= 0x80 && ch.scalar < 0xA0);
            if (!control) name.append(shown, pos, len);
            pos += len;
        }
        return case_reads::activity_label_text(name);
    }
};

}  // namespace

host_tools::ToolSet workspace_attachment_tools(const WorkspaceAttachmentToolState& state) {
    host_tools::ToolSet tools;
    for (const auto& entry : agent_tools::catalog_entries_json()) {
        const std::string& name = entry.at("name").get_ref<const std::string&>();
        if (name == "list_workspace_attachments")
            tools.push_back(std::make_unique<ListWorkspaceAttachmentsTool>(entry, state));
    }
    // A second pass over the catalogue keeps the list tool ahead of the read tool whatever order
    // the entries have. A tool without a catalogue entry is simply not added.
    for (const auto& entry : agent_tools::catalog_entries_json()) {
        const std::string& name = entry.at("name").get_ref<const std::string&>();
        if (name == "read_workspace_attachment")
            tools.push_back(std::make_unique<ReadWorkspaceAttachmentTool>(entry, state));
    }
    return tools;
}

}  // namespace qm::workspace_tools
