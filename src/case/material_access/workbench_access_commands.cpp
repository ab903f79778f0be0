// The workbench's five material commands. Each names the material again by
// its ids and the content key its listing gave, and is checked afresh: the
// host data space, the one reference, then the document-link branch (the
// link's case in the workspace's scope, then the case-material routines) or
// the attachment branch (origin, workspace rule, junk, key, state, file).
#include <string>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/material_access/access_answers.h"
#include "case/material_access/workbench_access.h"

namespace qm::material_access {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;
using core::Json;

namespace {

template <class T>
using Answer = std::expected<T, commands::CommandError>;

std::unexpected<commands::CommandError> refuse(std::string text) {
    return std::unexpected(commands::CommandError(std::move(text)));
}

// What every command starts from, before its branch.
struct WorkbenchCall {
    // Borrowed from the database in the call's managed state, so a WorkbenchCall must not outlive
    // that database.
    db::Pool* pool = nullptr;
    std::string space, workspace_id, content_key;
    std::optional<std::string> inventory_ref;
    WorkbenchMaterialRef material;
};

// The order fixes which error wins: arguments first, then the database, the host data space, the
// paths if asked for, and last the rule of exactly one reference. A call with both ids and no
// contentKey is therefore told about contentKey. The data space is resolved on the host side and
// is not read from the arguments.
Answer<WorkbenchCall> begin_call(CommandCall& call, const base::V5Paths** paths_out = nullptr) {
    WorkbenchCall w;
    w.workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
    // Kept optional here because only the document-link branch demands it; an attachment call may
    // leave it out.
    w.inventory_ref = QM_TRY(call.opt_arg<std::string>("inventoryRef"));
    const auto link = QM_TRY(call.opt_arg<std::string>("documentLinkId"));
    const auto attachment = QM_TRY(call.opt_arg<std::string>("attachmentId"));
    w.content_key = QM_TRY(call.arg<std::string>("contentKey"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    w.pool = &database->pool();
    auto space = db::resolve_host_data_space(*w.pool);
    if (!space) return refuse(std::move(space.error()));
    w.space = std::move(*space);
    // Only read_text passes paths_out, so the other commands don't depend on the "paths" state
    // being present.
    if (paths_out) *paths_out = QM_TRY(call.state<base::V5Paths>("paths"));
    auto material = validate_material_reference(link, attachment);
    if (!material) return refuse(std::move(material.error()));
    w.material = std::move(*material);
    return w;
}

// The case-material reference of a document link in the workspace's scope.
Answer<MaterialReference> case_reference(const WorkbenchCall& w) {
    // The inventory reference is tested before the query, so a call without one is refused without
    // going to the database. The function expects a document_link reference, since it hands
    // material.id on as the link id.
    auto inventory = require_inventory_ref(w.inventory_ref);
    if (!inventory) return refuse(std::move(inventory.error()));
    auto case_id = resolve_workspace_document_link_case(*w.pool, w.space, w.workspace_id, w.material.id);
    if (!case_id) return refuse(std::move(case_id.error()));
    return MaterialReference{std::move(*case_id), std::move(*inventory), w.material.id, w.content_key};
}

// The attachment after its origin and access checks.
Answer<WorkspaceAttachmentAccessRow> attachment_row(const CommandCall& call, const WorkbenchCall& w) {
    // Must come before the row is loaded: its principal is what lets the second query match a
    // court delivery. When no WorkbenchSurfaceCheck is registered, the lookup's null pointer makes
    // deliveries refused and leaves other attachments alone.
    auto principal = check_attachment_origin_scope(*w.pool, w.space, w.workspace_id, w.material.id,
                                                   call.window_label(),
                                                   call.managed_state().get<WorkbenchSurfaceCheck>());
    if (!principal) return refuse(std::move(principal.error()));
    // Both queries get the same space, workspace and attachment id, and this one judges the row
    // again in full. An attachment removed between the two is refused here.
    auto row = load_workspace_attachment_access(*w.pool, w.space, w.workspace_id, w.material.id, w.content_key,
                                                *principal);
    if (!row) return refuse(std::move(row.error()));
    return std::move(*row);
}

// Bridges the two error types, so a chain of access functions can be used with QM_TRY inside a
// command. The text of the refusal is kept word for word.
template <class T>
Answer<T> or_refuse(AccessResult<T> r) {
    if (!r) return refuse(std::move(r.error()));
    return std::move(*r);
}

// A court delivery's original is streamed by the host, never handed out.
Answer<void> not_managed(const WorkspaceAttachmentAccessRow& row) {
    // Passes a fixed true, so call this only on a branch that is about to use the original; the
    // derived text must not go through it.
    auto r = ensure_not_managed_original(row.origin_kind, true);
    if (!r) return refuse(std::move(r.error()));
    return {};
}

// Both branches end in a path whose content has just been verified, and only then is the desktop
// involved. The reveal flag changes the desktop action, the log prefix and the failure code, not
// the checks.
CommandAnswer open_or_reveal(CommandCall& call, bool reveal) {
    const WorkbenchCall w = QM_TRY(begin_call(call));
    std::filesystem::path path;
    if (w.material.kind == WorkbenchMaterialRef::Kind::document_link) {
        const MaterialReference ref = QM_TRY(case_reference(w));
        const ResolvedOriginal resolved = QM_TRY(or_refuse(resolve_verified_original(*w.pool, w.space, ref)));
        path = resolved.original.canonical_path;
    } else {
        const WorkspaceAttachmentAccessRow row = QM_TRY(attachment_row(call, w));
        // Stands before the verification, so a court delivery is refused before its file is opened
        // or hashed.
        QM_TRY(not_managed(row));
        path = QM_TRY(or_refuse(verify_attachment_original(row))).canonical_path;
    }
    return hand_original_to_desktop(call, path, reveal,
                                    reveal ? "[workbench-material-access] reveal_original failed: "
                                           : "[workbench-material-access] open_original failed: ",
                                    reveal ? "material_access_reveal_failed" : "material_access_open_failed");
}

CommandAnswer read_bytes(CommandCall& call) {
    const WorkbenchCall w = QM_TRY(begin_call(call));
    std::string bytes;
    if (w.material.kind == WorkbenchMaterialRef::Kind::document_link) {
        const MaterialReference ref = QM_TRY(case_reference(w));
        // The record is matched against the current inventory first, and the bytes are then read
        // from that record, not from anything the caller named.
        const MaterialAccessRecord record =
            QM_TRY(or_refuse(match_material_in_current_inventory(*w.pool, w.space, ref)));
        bytes = QM_TRY(or_refuse(read_material_original_bytes(record)));
    } else {
        const WorkspaceAttachmentAccessRow row = QM_TRY(attachment_row(call, w));
        QM_TRY(not_managed(row));
        bytes = QM_TRY(or_refuse(read_attachment_original_bytes(row)));
    }
    return CommandAnswer(byte_values_json(bytes));
}

std::expected<CaseMaterialTextKind, commands::CommandError> text_kind(const CommandCall& call) {
    const auto kind = QM_TRY(call.arg<std::string>("kind"));
    // The comparison is exact, so "Derived" is refused too. The refusal names the argument, the
    // command and the value received, for example "unknown variant `raw`, expected `derived` or
    // `original`".
    if (kind == "derived") return CaseMaterialTextKind::derived;
    if (kind == "original") return CaseMaterialTextKind::original;
    return std::unexpected(commands::CommandError(commands::invalid_args_text(
        "kind", call.command(), "unknown variant `" + kind + "`, expected `derived` or `original`")));
}

CommandAnswer read_text(CommandCall& call) {
    // Arguments are decoded before anything is looked up.
    const CaseMaterialTextKind kind = QM_TRY(text_kind(call));
    // Filled in by begin_call; it may be dereferenced below because a failed lookup has already
    // returned.
    const base::V5Paths* paths = nullptr;
    const WorkbenchCall w = QM_TRY(begin_call(call, &paths));
    std::string text;
    if (w.material.kind == WorkbenchMaterialRef::Kind::document_link) {
        const MaterialReference ref = QM_TRY(case_reference(w));
        text = QM_TRY(or_refuse(read_case_material_text(*w.pool, *paths, w.space, ref, kind)));
    } else {
        const WorkspaceAttachmentAccessRow row = QM_TRY(attachment_row(call, w));
        if (kind == CaseMaterialTextKind::derived) {
            // The recognised text of a court delivery is readable like any other.
            text = QM_TRY(or_refuse(read_attachment_derived_text(*paths, row)));
        } else {
            QM_TRY(not_managed(row));
            // Size and hash were checked on the raw bytes inside the read; only afterwards are
            // invalid UTF-8 sequences replaced so that the text fits a JSON string. The answer can
            // thus differ from the file's bytes, and hashing it need not give source_sha256.
            text = core::to_valid_utf8_lossy(QM_TRY(or_refuse(read_attachment_original_bytes(row))));
        }
    }
    return CommandAnswer(Json(std::move(text)));
}

// Answers with the content key in every successful case, while sourcePath and originalUrl appear
// only if they could be given. A caller must treat a missing originalUrl as a normal answer, not
// as a failed command.
CommandAnswer allow_original(CommandCall& call) {
    const WorkbenchCall w = QM_TRY(begin_call(call));
    // Stays empty when nothing may be shown; it then yields no URL. Both branches set it together
    // with source_path.
    std::optional<VerifiedOriginal> verified;
    std::string content_key, display_name;
    std::optional<std::string> source_path;
    if (w.material.kind == WorkbenchMaterialRef::Kind::document_link) {
        const MaterialReference ref = QM_TRY(case_reference(w));
        ResolvedOriginal resolved = QM_TRY(or_refuse(resolve_verified_original(*w.pool, w.space, ref)));
        // Key and names are copied out before resolved.original is moved from and before resolved
        // goes out of scope.
        content_key = resolved.record.content_key;
        display_name = resolved.record.display_file_name;
        const std::string native = resolved.record.native_path.string();
        // A path that is no Unicode text cannot be named to the page, so
        // nothing is granted for it.
        if (core::is_valid_utf8(native)) {
            source_path = native;
            verified = std::move(resolved.original);
        }
    } else {
        const WorkspaceAttachmentAccessRow row = QM_TRY(attachment_row(call, w));
        QM_TRY(not_managed(row));
        VerifiedOriginal original = QM_TRY(or_refuse(verify_attachment_original(row)));
        content_key = row.content_key;
        display_name = original.canonical_path.filename().string();
        // The page is given the path the user picked, while the display name comes from the
        // canonical file, so the two can differ when the picked path was a link.
        source_path = row.source_path;
        verified = std::move(original);
    }
    Json out = Json::object();
    out["contentKey"] = content_key;
    if (source_path) out["sourcePath"] = *source_path;
    if (verified) {
        // The window shows the original from the descriptor just verified,
        // under a path of its own; nothing else on disk becomes reachable,
        // and a file put at the path later is not what it shows.
        if (AllowedOriginals* allowed = call.managed_state().get<AllowedOriginals>()) {
            // The move hands the open descriptor over to AllowedOriginals, which lets it outlast
            // this call; verified must not be used afterwards. The path that allow returns is
            // appended directly to the host part of the URL.
            out["originalUrl"] = "quillmark://localhost" + allowed->allow(std::move(*verified), display_name);
        } else {
            // Without AllowedOriginals the command still succeeds and leaves out originalUrl; the
            // log line is the only trace of why. The path is made valid UTF-8 for the log.
            base::append_diagnostic_log_line("[material-access] operation=asset_scope_allow status=failed path=" +
                                             core::to_valid_utf8_lossy(source_path.value_or("")) +
                                             " error=window scheme unavailable");
        }
    }
    return CommandAnswer(std::move(out));
}

}  // namespace

// The command names are the contract with the callers, so renaming one breaks them even though
// this code still builds. Reveal and open share one handler and differ only in the flag, so a
// change to its checks affects both.
void register_workbench_material_access_commands(CommandTable& table) {
    table.add_async("workbench_reveal_material_original_v5",
                    [](CommandCall& call) -> CommandAnswer { return open_or_reveal(call, true); });
    table.add_async("workbench_open_material_original_v5",
                    [](CommandCall& call) -> CommandAnswer { return open_or_reveal(call, false); });
    table.add_async("workbench_read_material_bytes_v5", [](CommandCall& call) -> CommandAnswer { return read_bytes(call); });
    table.add_async("workbench_read_material_text_v5", [](CommandCall& call) -> CommandAnswer { return read_text(call); });
    table.add_async("workbench_allow_material_original_v5",
                    [](CommandCall& call) -> CommandAnswer { return allow_original(call); });
}

}  // namespace qm::material_access
