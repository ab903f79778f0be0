// The commands that send an attachment back to the text worker and the one
// that annotates its text with what its first page shows.
#include "workspace/workspace_attachments/commands.h"

#include <memory>

#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/material_access/material_access.h"
#include "case/ocr_engines/ocr_engines.h"
#include "case/recognition/recognition.h"
#include "foundation/settings/settings_store.h"
#include "agent/vision_connector/connector.h"
#include "workspace/workspace_attachments/annotation.h"
#include "workspace/workspace_attachments/retry_transcribe.h"

namespace qm::workspace_attachments {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// Gathers what the retry and transcribe commands both need from one call. The pool, hub and
// launcher are borrowed pointers, so the result must not outlive the database or the managed
// state; both handlers build it in place as an argument.
AttachmentRequeue requeue_of(CommandCall& call, db::V5Database& database) {
    AttachmentRequeue requeue;
    requeue.pool = &database.pool();
    // The hub and the launcher are stored as the lookup returns them, while the surface check is
    // tested first because it is dereferenced here. Without one, authorize_surface keeps its
    // default.
    requeue.events = call.managed_state().get<commands::EventHub>();
    requeue.worker = call.managed_state().get<AttachmentWorkerLauncher>();
    if (const auto* surfaces = call.managed_state().get<material_access::WorkbenchSurfaceCheck>())
        requeue.authorize_surface = surfaces->authorize;
    // The settings load when this is called, not while the requeue is built, so a path that never
    // calls it loads nothing.
    requeue.load_settings = []() -> std::expected<settings::Settings, std::string> { return settings::load_settings(); };
    // Deferred in the same way: the default engine context is built at the moment of the warm-up.
    requeue.warm_up_asr = [] { ocr_engines::warm_up_asr_engine(ocr_engines::default_engine_context()); };
    return requeue;
}

}  // namespace

// The three handlers share one order: read the arguments, find the database, resolve the data
// space, then do the work.
void register_workspace_attachment_recognition_commands(commands::CommandTable& table) {
    table.add_async("workbench_retry_attachment_ocr_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto attachment_id = QM_TRY(call.arg<std::string>("attachmentId"));
        // Left out by the page: a plain recognition.
        const bool dewatermark = QM_TRY(call.opt_arg<bool>("dewatermark")).value_or(false);
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The data space is resolved from the host's database and is not an argument, so the page
        // supplies only the workspace and attachment ids.
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return CommandAnswer::done(retry_workspace_attachment_ocr(requeue_of(call, *database), space, workspace_id, attachment_id,
                                                     dewatermark, call.window_label()));
    });
    table.add_async("workbench_transcribe_attachment_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto attachment_id = QM_TRY(call.arg<std::string>("attachmentId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        // Unlike the retry, this passes neither a watermark choice nor the window label.
        return CommandAnswer::done(transcribe_workspace_attachment(requeue_of(call, *database), space, workspace_id, attachment_id));
    });
    table.add_async("annotate_workspace_attachment_visually_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto attachment_id = QM_TRY(call.arg<std::string>("attachmentId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        // The program's recognition port: its route, leased key and limits.
        auto* port = call.managed_state().get<recognition::MaterialRecognitionPort>();
        // Tested after the arguments, database, paths and data space, so a failure in any of those
        // is reported first. Without a port the page gets the vision connector's own sentence for
        // the disabled state.
        if (!port)
            return CommandAnswer::failure(vision_connector::vision_error_message(
                vision_connector::VisionError{vision_connector::VisionError::Kind::Disabled, {}}));
        // Filled by position: pool, paths, port, and an empty last member. Keep this in step with
        // the order of the struct's members.
        AttachmentAnnotationServices services{&database->pool(), paths, port, {}};
        auto annotated = annotate_workspace_attachment(services, space, workspace_id, attachment_id);
        if (!annotated) return CommandAnswer::failure(std::move(annotated.error()));
        return CommandAnswer::of(*annotated);
    });
}

}  // namespace qm::workspace_attachments
