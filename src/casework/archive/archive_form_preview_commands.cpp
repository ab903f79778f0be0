// The archive wizard's form preview: the five forms of the current summary
// draft, kept as a session until the wizard leaves the step.
#include "casework/archive/archive.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "documents/export_design/identity.h"
#include "documents/export_pdf/typst_compile.h"
#include "casework/archive/preview_grants_internal.h"
#include "casework/archive/archive_commands.h"

namespace qm::material_access {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

// Turns the "document" argument into a FormDocument. A name that form_document_from_name does not
// know ends the command with an argument error that lists the five accepted names. The list is
// written out by hand, so it has to change together with the names in form_document_name.
std::expected<archive::FormDocument, commands::CommandError> document_arg(const CommandCall& call) {
    const auto name = QM_TRY(call.arg<std::string>("document"));
    if (auto d = archive::form_document_from_name(name)) return *d;
    return std::unexpected(commands::CommandError(commands::invalid_args_text(
        "document", call.command(),
        "unknown variant `" + name + "`, expected one of `cover`, `acceptance`, `register`, `summary`, `memo`")));
}

}  // namespace

// The three commands share one ArchiveFormPreviewStore. The first adds a session and answers with
// its id; the other two need that id together with the same caseId.
void register_archive_form_preview_commands(commands::CommandTable& table) {
    table.add_async("archive_preview_forms", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const Json raw_summary = QM_TRY(call.arg<Json>("summary"));
        auto decoded = archive::decode_summary_draft(raw_summary);
        if (!decoded) return CommandAnswer::failure(commands::invalid_args_text("summary", call.command(), decoded.error()));
        const auto closed_on = QM_TRY(call.arg<std::string>("closedOn"));
        const auto retention = QM_TRY(call.arg<std::string>("retention"));
        // These three words are the ones retention_text has a wording for. It prints any other
        // value as it stands, so an unknown word is stopped here.
        if (retention != "permanent" && retention != "long20" && retention != "short10") {
            return CommandAnswer::failure(commands::invalid_args_text(
                "retention", call.command(),
                "unknown variant `" + retention + "`, expected one of `permanent`, `long20`, `short10`"));
        }
        archive::ArchiveFormPreviewStore* store = QM_TRY(call.state<archive::ArchiveFormPreviewStore>("store"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The length is measured on the decoded draft written back as JSON, not on the text the
        // window sent. An empty closing date passes.
        if (auto ok = archive::check_form_preview_request(core::to_json_text(*decoded), closed_on); !ok)
            return CommandAnswer::failure(ok.error());
        // Asked before the case is loaded and the forms are rendered, so a full store costs no
        // work.
        if (store->full()) return CommandAnswer::failure("请先关闭其他表件预览，再重新预览");
        // The sources are optional in the managed state; without them the context is loaded with
        // default ones.
        const archive::ArchiveContextSources* sources = call.managed_state().get<archive::ArchiveContextSources>();
        auto context = archive::load_archive_case_context(database->pool(), case_id,
                                                          sources ? *sources : archive::ArchiveContextSources{});
        if (!context) return CommandAnswer::failure(context.error());
        // The cover prints the letterhead's logo, the one the exports use.
        const auto logo = export_design::new_export_context(std::nullopt).logo_png;
        const archive::SummaryDraft draft = archive::summary_draft_from_json(*decoded);
        // The rendering is blocking work of its own: a renderer that dies
        // ends this preview with its sentence, not the command.
        auto rendering = core::WorkerPool::shared().submit([&] {
            // The job borrows this function's locals by reference, so the wait below must finish
            // before any of them goes out of scope.
            return archive::build_archive_form_preview(export_pdf::shared_typst_engine(), *context, draft, closed_on,
                                                       retention, logo);
        });
        auto rendered = rendering.wait();
        // The outer result tells whether the job came back at all, the inner one whether the
        // rendering worked.
        if (!rendered) return CommandAnswer::failure("表件预览生成失败");
        if (!*rendered) return CommandAnswer::failure(rendered->error());
        archive::FormPreviewBuild built = std::move(**rendered);
        // Another preview may have taken the last place during the rendering. Returning here drops
        // `built`, and its folder with it.
        if (store->full()) return CommandAnswer::failure("请先关闭其他表件预览，再重新预览");
        // The window loads each form from an address of its own on its
        // scheme, for as long as the session lives.
        auto grants = archive::grant_form_previews(preview_file_granter(call), built.paths);
        if (!grants) {
            base::append_diagnostic_log_line("[archive-preview] asset grant failed");
            return CommandAnswer::failure(grants.error());
        }
        std::array<std::string, archive::kFormDocumentCount> urls;
        // Copied out now, because the grants move into the session below while the answer still
        // needs their addresses.
        for (std::size_t i = 0; i < urls.size(); ++i) urls[i] = (*grants)[i].url();
        const auto paths = built.paths;
        // From here the session owns the folder and the grants. The store can still fill up after
        // the check above, so the answer of add decides.
        auto id = store->add(
            archive::ArchiveFormPreviewStore::Session{case_id, std::move(built.folder), built.paths, std::move(*grants)});
        if (!id) return CommandAnswer::failure("请先关闭其他表件预览，再重新预览");
        return CommandAnswer(archive::form_preview_answer(*id, paths, urls));
    });
    table.add_sync("archive_read_form_preview", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
        const archive::FormDocument document = QM_TRY(document_arg(call));
        archive::ArchiveFormPreviewStore* store = QM_TRY(call.state<archive::ArchiveFormPreviewStore>("store"));
        auto bytes = store->read(case_id, session_id, document);
        if (!bytes) return CommandAnswer::failure(bytes.error());
        // The PDF is answered as raw bytes, not as JSON.
        return CommandAnswer::bytes(std::move(*bytes));
    });
    table.add_sync("archive_close_form_preview", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
        archive::ArchiveFormPreviewStore* store = QM_TRY(call.state<archive::ArchiveFormPreviewStore>("store"));
        // Closing a session that is already gone succeeds, so the window may repeat the call. The
        // failure sentence is for a session of another case or a folder that cannot be removed.
        if (auto closed = store->close(case_id, session_id); !closed) return CommandAnswer::failure(closed.error());
        return CommandAnswer::null();
    });
}

}  // namespace qm::material_access
