/*
 * Composes the services for the MCP server and for the program's end of its bridge. Both ends are
 * given the same read and write switches, so access is decided alike on either side. Document
 * reads go through one adapter class with two shared instances: it forwards the material tools to
 * the source views, and loads workspace documents from the database in the JSON shape it was built
 * with. The bridge end also carries a callback that works out the knowledge-base folders when it
 * is called.
 */
#include "app/app/mcp_wiring.h"

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "tools/case_doc_tools/case_doc_tools.h"
#include "foundation/db/database.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/utf8.h"
#include "channels/firm_collab/account.h"
#include "case/home_board/home_projection.h"
#include "law/local_kb/layout.h"
#include "channels/mcp_server/bridge.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"
#include "foundation/telemetry/telemetry.h"
#include "tools/workspace_tools/workspace_documents.h"

namespace qm::app {

using core::Json;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// The most one workspace read may ask for when clamping is on.
constexpr std::uint64_t kMaxWorkspaceSlice = 30000;

// Reads a key as a non-negative integer. A missing key, -1, 2.5 and the string "5" all give
// nullopt, so callers cannot tell an unusable value from an absent one.
std::optional<std::uint64_t> non_negative(const Json& arguments, const char* key) {
    const auto it = arguments.find(key);
    if (it == arguments.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A number built in C++ from a plain int is stored as signed, so a 7 set that way fails the
    // unsigned test above and is accepted here.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// The material tools over the source views, and the workspace documents in
// the shape of their reader: the MCP server's (editable ones marked, the
// length held to the slice) or the read-only views'.
class McpCaseDocumentTools final : public case_reads::CaseDocumentTools {
public:
    // The two shapes decide how workspace documents look as JSON. clamp_length decides whether an
    // oversized length is cut here or reaches the reader as it came.
    McpCaseDocumentTools(workspace_tools::DocumentListShape list, workspace_tools::DocumentReadShape read,
                         bool clamp_length)
        : list_(std::move(list)), read_(std::move(read)), clamp_length_(clamp_length) {}

    // This and the next three methods forward to the source views unchanged; the shapes and the
    // clamp flag have no effect on them.
    ToolResult<ToolOutput> list_case_docs(const case_reads::ReadOnlyMaterialScope& scope, const Json& arguments,
                                          const host_tools::ToolCallContext& context) const override {
        return materials_->list_case_docs(scope, arguments, context);
    }
    ToolResult<ToolOutput> read_case_doc(const case_reads::ReadOnlyMaterialScope& scope, const Json& arguments,
                                         const host_tools::ToolCallContext& context) const override {
        return materials_->read_case_doc(scope, arguments, context);
    }
    ToolResult<ToolOutput> find_in_document(const case_reads::ReadOnlyMaterialScope& scope, const Json& arguments,
                                            const host_tools::ToolCallContext& context) const override {
        return materials_->find_in_document(scope, arguments, context);
    }
    std::optional<std::string> document_label(const case_reads::ReadOnlyMaterialScope& scope, const Json& arguments,
                                              const host_tools::ToolCallContext& context) const override {
        return materials_->document_label(scope, arguments, context);
    }

    // The stored list shape is the one thing that differs between the two instances here; the
    // query arguments pass through as given.
    std::expected<std::vector<Json>, std::string> load_case_workspace_doc_list(const db::V5Database& database,
                                                                               std::string_view data_space_id,
                                                                               std::string_view case_id) const override {
        return workspace_tools::load_case_workspace_doc_list(handle(database), data_space_id, case_id, list_);
    }

    // A missing or non-string document_id goes to the loader as an empty string. An unusable
    // offset becomes 0, while an unusable length stays absent, which leaves the choice of length
    // to the loader.
    std::expected<Json, std::string> read_case_workspace_doc(const db::V5Database& database,
                                                             std::string_view data_space_id, std::string_view case_id,
                                                             const Json& arguments) const override {
        const auto it = arguments.find("document_id");
        const std::string document_id = it != arguments.end() && it->is_string() ? it->get<std::string>() : "";
        std::optional<std::uint64_t> length = non_negative(arguments, "length");
        // Lowers and never raises: with clamping on, 45000 becomes 30000 while 500 and 0 stay as
        // they are.
        if (length && clamp_length_) length = std::min(*length, kMaxWorkspaceSlice);
        return workspace_tools::load_case_workspace_doc(handle(database), data_space_id, case_id, document_id,
                                                        non_negative(arguments, "offset").value_or(0), length, read_);
    }

private:
    // The pool outlives every call; no ownership is taken.
    static std::shared_ptr<const db::V5Database> handle(const db::V5Database& database) {
        // The aliasing constructor with an empty owner yields a pointer that has an address but no
        // control block, so dropping it deletes nothing. It does not keep the database alive
        // either, so a callee must not store it.
        return std::shared_ptr<const db::V5Database>(std::shared_ptr<const void>(), &database);
    }

    std::shared_ptr<const case_reads::CaseDocumentTools> materials_ = case_doc_tools::source_view_document_tools();
    workspace_tools::DocumentListShape list_;
    workspace_tools::DocumentReadShape read_;
    bool clamp_length_ = true;
};

}  // namespace

// Candidates are gathered in a fixed order, and a repeat keeps its first position. Settings that
// fail to load are logged and passed over, so the other folders are still returned and the caller
// is not told of the gap.
std::vector<std::string> knowledge_base_import_paths(const base::V5Paths& paths) {
    std::vector<std::string> candidates{local_kb::default_kb_root(paths), "~/Documents/知识库"};
    auto typed = settings::load_typed_v5_settings();
    // Three outcomes: a failed load is logged, a configured folder is added, and settings without
    // a folder add nothing and log nothing.
    if (!typed) base::append_diagnostic_log_line("[mcp-write] import_case 读取 v5 设置里的知识库路径失败：" + typed.error());
    else if (auto configured = local_kb::configured_kb_root(typed->variant, typed->settings))
        candidates.push_back(*configured);
    auto legacy = settings::load_settings();
    if (!legacy) base::append_diagnostic_log_line("[mcp-write] import_case 读取旧设置里的知识库路径失败：" + legacy.error());
    else if (legacy->local_kb_root) candidates.push_back(*legacy->local_kb_root);
    std::vector<std::string> out;
    for (const auto& c : candidates) {
        const std::string_view t = core::trim_unicode_whitespace(c);
        if (t.empty()) continue;
        std::string expanded = local_kb::expand_home_path(t);
        // Compared after expansion and by exact text, so "~/kb" and "/Users/a/kb" count as one
        // entry when the home folder is /Users/a.
        if (std::find(out.begin(), out.end(), expanded) == out.end()) out.push_back(std::move(expanded));
    }
    return out;
}

std::shared_ptr<const case_reads::CaseDocumentTools> mcp_case_document_tools() {
    // Built on the first call and shared by later ones; C++ guarantees a single construction even
    // when threads arrive together.
    static const auto tools = std::make_shared<const McpCaseDocumentTools>(
        workspace_tools::mcp_workspace_doc_list_item_json, workspace_tools::mcp_workspace_doc_read_json, true);
    return tools;
}

std::shared_ptr<const case_reads::CaseDocumentTools> read_only_case_document_tools() {
    // A length outside 1 to 30000 is refused by the reader, not held to it.
    static const auto tools = std::make_shared<const McpCaseDocumentTools>(
        workspace_tools::workspace_doc_list_item_json, workspace_tools::workspace_doc_read_json, false);
    return tools;
}

mcp_server::McpRuntimeServices mcp_runtime_services() {
    mcp_server::McpRuntimeServices services;
    // The switches are handed over as callables, not as values read now, so the server can ask
    // them again after start-up.
    services.read_enabled = connectors::mcp_case_data_enabled;
    services.write_enabled = connectors::mcp_case_data_write_enabled;
    services.bridge = mcp_server::make_app_bridge_caller();
    services.reads.home_projection = home_board::database_home_case_projection();
    services.reads.overview = case_detail::overview_reads();
    services.reads.case_detail = case_detail::case_detail_source();
    services.reads.report_head = case_detail::report_head_source();
    services.reads.documents = mcp_case_document_tools();
    services.usage_report = true;
    return services;
}

// The returned services must not depend on the lifetime of the reference parameters, so paths and
// database are copied.
mcp_server::BridgeHostServices mcp_bridge_host_services(const base::V5Paths& paths, const db::V5Database& database,
                                                        std::shared_ptr<case_import::CaseImportServices> case_import) {
    mcp_server::BridgeHostServices services;
    services.case_import = std::move(case_import);
    // A raw pointer to the hub that event_hub() returns; the services do not own it.
    services.events = &commands::event_hub();
    // Captures paths by value and runs the settings reads at each call, so the folder list is not
    // frozen when the services are built.
    services.knowledge_base_paths = [paths] { return knowledge_base_import_paths(paths); };
    services.firm_collab_in_use = [] { return firm_collab::firm_collab_in_use(); };
    services.paths = paths;
    services.database = std::make_shared<db::V5Database>(database);
    services.read_enabled = connectors::mcp_case_data_enabled;
    services.write_enabled = connectors::mcp_case_data_write_enabled;
    // The result is dropped on purpose of the signature: a count that fails is not reported to the
    // caller.
    services.count_feature = [](std::string_view key) { (void)telemetry::count_feature(key); };
    return services;
}

}  // namespace qm::app
