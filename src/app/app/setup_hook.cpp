#include "app/app/setup_hook.h"
#include "app/app/execution_workspace_wiring.h"
#include "app/app/run_desks.h"
#include "desks/practice_tools/practice_tools.h"
#include "enforcement/bid_radar/commands.h"
#include "enforcement/bid_radar/run_state.h"
#include "enforcement/bid_radar/source_fetch.h"
#include "enforcement/construction_intel/construction_intel.h"
#include "enforcement/execution_leads/radar_award_clues.h"
#include "casework/independent_pi/runtime.h"
#include "casework/independent_pi/turn.h"
#include "casework/contract_review/history.h"
#include "enforcement/enforcement_lookup/candidates.h"
#include "enforcement/enforcement_lookup/launcher.h"
#include "runs/workbench_messages/admission.h"
#include "desks/contracts/contract_turns.h"
#include "assembly/run_contract/workbench_tool_lists.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "desks/diligence_agent/access.h"
#include "casework/independent_pi/scope.h"
#include "law/law_semantic/law_semantic.h"
#include "law/local_kb/entry_write.h"
#include "tools/connector_road/legal_data_family.h"
#include "law/local_kb/kb_trash.h"
#include "law/local_kb/quick_search.h"
#include "law/local_kb/startup.h"
#include "tools/law_db_tools/law_quick.h"
#include "tools/legal_research/quick_research.h"
#include "tools/legal_research/rerank.h"
#include "app/app/analysis_runtime_access.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "case/material_actions/password_unlock.h"
#include "case/material_actions/reocr_request.h"
#include "case/recognition/recognition.h"
#include "projects/overview_reporter/refill_run.h"
#include "projects/overview_reporter/reporter.h"
#include "projects/overview_reporter/reporter_model.h"
#include "projects/overview_reporter/round_tools.h"
#include "projects/overview_reporter/runtime_runner.h"
#include "desks/consultation/slow_line_agent.h"
#include "desks/hearing/slow_run.h"
#include "projects/overview_report/overview_report.h"
#include "projects/overview_projection/overview_projection.h"
#include "foundation/commands/event_hub.h"

#include "models/llm_gateway/llm_gateway.h"
#include "models/mcp_client/mcp_client.h"
#include "agent/vision_connector/recognition_port.h"
#include "runs/workbench_snapshot/workbench_snapshot.h"
#include "workspace/workspace_attachments/annotation.h"
#include "workspace/workspace_attachments/recognition_context.h"
#include "workspace/workspace_attachments/worker.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "app/app/background_work.h"
#include "foundation/desktop/notifications.h"
#include "channels/firm_collab/account.h"
#include "channels/firm_collab/binding.h"
#include "channels/firm_collab/cli.h"
#include "assembly/run_contract/prompt_skin.h"
#include "channels/firm_collab/files.h"
#include "channels/firm_collab/poller.h"

#include "app/app/device_sync_wiring.h"
#include "app/app/team_channel_wiring.h"
#include "app/app/ticktick_wiring.h"
#include "app/app/feedback_wiring.h"
#include "app/app/feishu_bot_wiring.h"
#include "channels/feishu_bot/startup_reconcile.h"
#include "app/app/diligence_index_card_wiring.h"
#include "app/app/diligence_matcher_wiring.h"
#include "workspace/assistant_style_profile/learner.h"
#include "desks/consultation/slow_line.h"
#include "app/app/mcp_wiring.h"
#include "app/app/telemetry_setup.h"
#include "app/recycle_bin/purge_files.h"
#include "agent/agent_store/delegation.h"
#include "agent/agent_store/runs.h"
#include "foundation/base/checklists.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/db/host_scope.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "casework/archive/archive.h"
#include "case/case_detail/case_detail.h"
#include "workspace/case_import/case_import.h"
#include "case/home_board/home_projection.h"
#include "foundation/commands/feature_usage.h"
#include "models/connector_calls/ledger.h"
#include "tools/connector_road/assembly.h"
#include "app/app/web_recheck_services.h"
#include "models/connectors/registry.h"
#include "law/law_source/commands.h"
#include "app/app/kb_legal_data_wiring.h"
#include "app/app/element_fill_wiring.h"
#include "tools/kb_curate/commands.h"
#include "foundation/core/cancel.h"
#include "foundation/core/fs.h"
#include "foundation/core/time.h"
#include "foundation/core/worker_pool.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_commands.h"
#include "foundation/credentials/legacy_team_secrets.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/desktop/opener.h"
#include "app/window/window.h"
#include "case/material_access/material_access.h"
#include "case/extraction/extraction.h"
#include "case/analysis_jobs/job_shutdown.h"
#include "models/agent_models/agent_models.h"
#include "foundation/credentials/service_commands.h"
#include "app/verify/commands.h"
#include "law/yuandian/yuandian.h"
#include "foundation/db/commands.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/verification.h"
#include "foundation/settings/commands.h"
#include "foundation/settings/settings_store.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "desks/hearing/assistant.h"
#include "desks/hearing/slow_line_worker.h"
#include "assembly/run_contract/assembly_slots.h"
#include "foundation/db/local_identity.h"
#include "case/material_rescan/material_rescan.h"
#include "case/materials/material_walk.h"
#include "case/materials/rule_exclusions.h"
#include "desks/master_timeline/session.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/events.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/resume.h"
#include "workspace/workbench/results_folder.h"
#include "workspace/workbench/surface_registry.h"
#include "app/app/assistant_memory_wiring.h"
#include "assembly/run_contract/dispatch.h"
#include "enforcement/execution_report/refill.h"
#include "assembly/run_contract/review_runner.h"
#include "assembly/run_contract/run_settings.h"
#include "assembly/run_contract/workbench_resume.h"
#include "desks/visual_tools/port.h"
#include "foundation/workbench_events/live_projection.h"
#include "runs/workbench_messages/workbench_messages.h"
#include "agent/run_control/run_control.h"
#include "case/ocr/artifacts.h"
#include "case/ocr/reocr.h"
#include "case/ocr/text_cleanup.h"
#include "case/ocr_box_companion/ocr_box_companion.h"
#include "case/ocr_engines/ocr_engines.h"
#include "foundation/core/http.h"
#include "foundation/settings/v5_settings.h"
#include "models/skills/built_ins.h"
#include "enforcement/court_sms/commands.h"
#include "models/skills/commands.h"
#include "case/sticky_notes/sticky_note_case_context.h"
#include "foundation/telemetry/telemetry.h"
#include "desks/ticktick/ticktick.h"
#include "projects/bankruptcy/workbench/case_picker_projects.h"
#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/workbench/progress.h"
#include "projects/bankruptcy/workbench/task_access.h"
#include "projects/bankruptcy/team_share_commands.h"
#include "case/case_reads/picker_commands.h"
#include "app/app/independent_tools_wiring.h"

namespace qm::app {

namespace {

using base::write_diagnostic_log_line_direct;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Runs one timed start-up step, with its begin and end lines written straight
// to the log file so they survive a crash right after.
template <typename F>
auto timed_step(const char* name, F&& body) {
    write_diagnostic_log_line_direct(fmt::format("[startup] step={} begin", name));
    const auto start = std::chrono::steady_clock::now();
    auto result = body();
    write_diagnostic_log_line_direct(fmt::format("[startup] step={} end elapsed_ms={}", name, elapsed_ms(start)));
    return result;
}

// The shipped checklist seeds lie beside the executable.
std::optional<std::filesystem::path> checklist_seed_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto dir = exe.parent_path() / "consultation-checklists";
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

std::string variant_label(base::AppVariant v) { return v == base::AppVariant::Stable ? "Stable" : "Dev"; }

// A refusal stops whatever setup has started in the background before the
// failure dialog is shown: the process is about to end, and no worker should
// go on with a state the user has just been told is unusable.
std::unexpected<std::string> refuse(std::string text) {
    background_work().stop_all();
    return std::unexpected(std::move(text));
}

// A kill in the middle of an atomic write leaves its temporary file beside
// the target. The settings files are swept under their write lock; the
// other files of these folders have no writer yet at this point of the
// start (and the instance lock keeps every other process away).
void sweep_write_leftovers(const base::V5Paths& paths) {
    std::size_t removed = 0;
    auto note = [&](const std::filesystem::path& where, const auto& swept) {
        if (swept) {
            removed += *swept;
        } else {
            base::append_diagnostic_log_line(
                fmt::format("[cleanup] 清理中断写入的临时文件失败(不阻断启动): {}: {}", where.string(), swept.error()));
        }
    };
    note(paths.settings_path, settings::sweep_settings_write_leftovers(paths));
    for (const std::filesystem::path* dir :
         {&paths.app_root, &paths.v5_dir, &paths.runtime_dir, &paths.credentials_dir, &paths.hotwords_dir,
          &paths.diagnostics_dir, &paths.updates_dir, &paths.notes_dir, &paths.channels_dir}) {
        auto swept = core::remove_atomic_write_leftovers(*dir);
        if (swept) {
            removed += *swept;
        } else {
            note(*dir, std::expected<std::size_t, std::string>(std::unexpected(swept.error().text())));
        }
    }
    if (removed > 0) {
        base::append_diagnostic_log_line(fmt::format("[cleanup] 清理了 {} 个上次中断写入留下的临时文件", removed));
    }
}

// Our recognition box runs beside the program when the local OCR address is
// the box's own; requests for that address go to the box the program started. It is started by the first upload that needs it, not at
// start-up: loaded with its languages it holds much memory, and a program
// without scans to read never needs it. The shutdown stops it.
void start_ocr_box_companion() {
    auto& companion = ocr_box_companion::program_ocr_box_companion(
        [](std::string_view line) { base::append_diagnostic_log_line(std::string(line)); });
    // Whatever the address is now: it can be changed while the program runs.
    ocr_engines::set_local_box_upload_guard(
        [&companion](std::string_view url, bool start) { return companion.route_request(url, start); });
    background_work().started("ocr_box_companion", [&companion] { companion.stop(); });
}

// The background drain of the case workflow outbox: what an import left for
// later (or a crash interrupted) is carried forward. It stops with the other
// background work, and at the latest when the shutdown's stop fires, before
// the databases are checkpointed and closed.
// The analysis worker: it recovers the jobs an earlier process left running,
// applies the lawyer's controls and runs queued analyses. It stops with the
// other background work.
// The installed runtime's catalog as a reporter run checks the job's model
// against it: the same access and freezing rules the import froze the job's
// model with, under the installed release's catalog revision.
overview_reporter::LiveModelCatalogLoader live_model_catalog(std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime) {
    return [runtime]() -> std::expected<overview_reporter::LiveModelCatalog, overview_reporter::ReporterRunError> {
        using Error = overview_reporter::ReporterRunError;
        auto access = runtime ? runtime->get() : nullptr;
        if (!access)
            return std::unexpected(Error{503, "pi_catalog_unavailable", std::string(case_import::kRuntimeMissingText)});
        auto catalog = access->fetch_catalog();
        if (!catalog) return std::unexpected(Error{503, "pi_catalog_unavailable", catalog.error()});
        auto provenance = agent_runtime::load_pi_runtime_provenance();
        if (!provenance) return std::unexpected(Error{503, "pi_runtime_provenance_unavailable", provenance.error()});
        auto s = settings::load_settings();
        if (!s) return std::unexpected(Error{500, "settings_unreadable", "读取设置失败"});
        overview_reporter::LiveModelCatalog live;
        live.models = std::move(*catalog);
        live.catalog_revision = provenance->model_capability_catalog_revision;
        if (auto custom = freeze_settings_custom_model(*s, live.catalog_revision)) {
            live.custom_endpoint = overview_reporter::CustomEndpointRecord{
                settings::custom_llm_active_name_or_default(*s), custom->model_id, s->custom_llm_endpoint.value_or("")};
            live.models.push_back(std::move(*custom));
        }
        live.settings = std::move(*s);
        return live;
    };
}

// The board refill's agent run in our runtime with the job's own model,
// supervised against the job's cancel request. The worker is held weakly:
// it owns the report store that calls this.
overview_projection::RefillRun projection_refill_run(const std::shared_ptr<analysis_worker::AnalysisWorker>& worker,
                                                     const base::V5Paths& paths) {
    return [weak = std::weak_ptr<analysis_worker::AnalysisWorker>(worker), paths](
               const analysis_worker::AnalysisJob& job, const analysis_worker::VerifiedReportVersion& report,
               core::Deadline deadline) -> std::expected<overview_projection::RefillOutcome, std::string> {
        auto w = weak.lock();
        if (!w) return std::unexpected(std::string("案件总览补填运行时不可用"));
        overview_reporter::RefillRunServices run;
        run.database = w->services().database;
        run.paths = paths;
        run.frame = [w](const analysis_worker::AnalysisJob& j)
            -> std::expected<analysis_worker::AnalysisRunFrame, std::string> {
            auto frame = analysis_worker::prepare_analysis_run_frame(*w, j);
            if (!frame) return std::unexpected(frame.error().text());
            return *frame;
        };
        run.base_request = [](const analysis_worker::JobRunContext& j) { return overview_reporter::launcher_run_request(j, true); };
        run.live_catalog = live_model_catalog(w->services().runtime);
        run.credential_store = overview_reporter::credential_store_of(w->services().runtime);
        run.cancel_requested = [w](const analysis_worker::AnalysisJob& j) -> std::expected<bool, std::string> {
            auto asked = analysis_worker::analysis_job_cancel_requested(w->pool(), j);
            if (!asked) return std::unexpected(asked.error().text());
            return *asked;
        };
        auto submitted = overview_reporter::run_overview_projection_refill_agent(run, job, report.body, deadline);
        if (!submitted) return std::unexpected(submitted.error());
        return overview_projection::refill_outcome_of_submission(submitted->submission,
                                                                 std::move(submitted->degraded_file_names));
    };
}

std::shared_ptr<analysis_worker::AnalysisWorker> start_analysis_worker(
    commands::ManagedState& state, const db::V5Database& database, const base::V5Paths& paths,
    std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime) {
    analysis_worker::AnalysisWorkerServices services;
    services.database = std::make_shared<db::V5Database>(database);
    services.runtime = std::move(runtime);
    // The reporter runs the model phase in our runtime with the job's own
    // model; the worker starts jobs once the report store is there too.
    {
        auto shared = services.database;
        overview_reporter::RuntimeRunnerServices run;
        run.database = shared;
        run.base_request = [](const analysis_worker::JobRunContext& job, const overview_reporter::PreparedRound&) {
            return overview_reporter::launcher_run_request(job);
        };
        run.tools = [shared, paths, live = live_model_catalog(services.runtime)](
                        const analysis_worker::JobRunContext& job, const overview_reporter::PreparedRound& round) {
            return overview_reporter::open_reporter_round_tools(shared, paths, job, round, live);
        };
        services.reporter = overview_reporter::make_case_overview_reporter(
            {services.database, paths.source_views_dir, overview_reporter::make_runtime_reporter_runner(std::move(run))});
        services.reports = overview_report::make_report_store(shared, overview_projection::report_store_hooks(shared));
    }
    services.recognition = analysis_worker::make_material_recognition_stage(
        services.database, material_recognition_services(state, database, paths));
    // A material index round writes its cards from the recognised texts, and
    // its follow-up round goes through the project's rescan.
    services.read_recognised_text = [paths](std::string_view markdown_ref) -> std::optional<std::string> {
        auto text = read_compacted_source_view_text(paths, markdown_ref);
        if (!text) return std::nullopt;
        return std::move(*text);
    };
    services.index_cards = make_diligence_index_card_port(paths);
    // A checklist match runs its matcher agent in our runtime; the start
    // command freezes the model the runtime describes.
    services.diligence_matcher = make_diligence_matcher_port(services.database, services.runtime, paths);
    state.manage(std::make_shared<diligence_projects::DiligenceMatchModelSource>(
        diligence_projects::DiligenceMatchModelSource{diligence_match_model_resolver(
            services.runtime, services.database, state.shared<credentials::CredentialBroker>())}));
    services.start_diligence_index_round = [shared = services.database](
                                               std::string_view data_space_id,
                                               std::string_view case_id) -> std::expected<bool, std::string> {
        using K = material_actions::DiligenceIndexRoundStart::Kind;
        const auto started = diligence_projects::start_diligence_index_round(*shared, data_space_id, case_id, {});
        if (started.kind == K::failed) return std::unexpected(started.error_code);
        return started.kind == K::queued;
    };
    services.emit = [](std::string_view name, const core::Json& payload) {
        commands::event_hub().emit(name, payload);
    };
    auto worker = std::make_shared<analysis_worker::AnalysisWorker>(std::move(services));
    overview_projection::projection_command_services().refill = projection_refill_run(worker, paths);
    // A projected report proposes its case number and court as facts
    // anchored on the materials' recognised texts.
    overview_projection::projection_command_services().read_source_view = [paths](std::string_view ref) {
        return material_access::read_source_view_text(paths, ref);
    };
    if (auto started = worker->start(core::process_shutdown_token()); !started) {
        base::append_diagnostic_log_line(fmt::format("[initial-analysis] {}", started.error()));
        return nullptr;
    }
    background_work().started("analysis_worker", [worker] { worker->stop(); });
    state.manage(worker);
    return worker;
}

// The outbox worker, or null when it could not start.
std::shared_ptr<case_import::CaseImportOutboxWorker> start_case_import_outbox(
    commands::ManagedState& state, const db::V5Database& database, const base::V5Paths& paths,
    std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime, case_import::AnalysisWakeup analysis_wakeup) {
    auto shared_db = std::make_shared<db::V5Database>(database);
    case_import::CaseImportDispatchContext context;
    context.analysis_wakeup = analysis_wakeup;
    context.database = shared_db;
    context.durable_authority_resolver = case_import::make_durable_authority_resolver(shared_db, runtime);
    context.initial_analysis_handoff = case_import::hand_off_initial_analysis;
    auto worker = std::make_shared<case_import::CaseImportOutboxWorker>(std::move(context));
    auto services = std::make_shared<case_import::CaseImportServices>();
    services->database = shared_db;
    services->runtime = runtime;
    services->options.data_home = paths.app_root;
    services->analysis_wakeup = analysis_wakeup;
    // A transcription request on a case whose analysis has finished, and a
    // material just unlocked, start a new round, as 重新分析 does.
    state.manage(std::make_shared<ocr::CaseReanalysisStarter>(ocr::CaseReanalysisStarter{
        [services](std::string_view, std::string_view case_file_id) {
            return case_import::start_case_reanalysis_of_host(*services, case_file_id);
        }}));
    // So does a forced re-recognition an agent asks for, and the agent is
    // told whether one started.
    state.manage(std::make_shared<material_actions::ReocrRoundStarter>(material_actions::ReocrRoundStarter{
        [services](std::string_view data_space_id, std::string_view case_file_id) {
            return case_import::start_reocr_round_of_host(*services, data_space_id, case_file_id);
        },
        // A diligence project's materials are re-read by the index round
        // that its rescan queues.
        [shared_db, analysis_wakeup](std::string_view data_space_id, std::string_view case_file_id) {
            return diligence_projects::start_diligence_index_round(*shared_db, data_space_id, case_file_id,
                                                                   analysis_wakeup);
        }}));
    if (auto started = worker->start(core::process_shutdown_token()); !started) {
        base::append_diagnostic_log_line(fmt::format("[case-import-outbox] {}", started.error()));
        state.manage(services);
        return nullptr;
    }
    background_work().started("case_import_outbox", [worker] { worker->stop(); });
    services->wake_outbox = [weak = std::weak_ptr(worker)] {
        if (auto w = weak.lock()) w->wake();
    };
    state.manage(services);
    state.manage(worker);
    return worker;
}

// The workbench snapshot takes up a workspace's unfinished attachment work
// through the attachments' text worker.
class AttachmentWorkRecovery final : public workbench_snapshot::WorkspaceAttachmentRecovery {
public:
    explicit AttachmentWorkRecovery(std::shared_ptr<const workspace_attachments::AttachmentWorkerEnvironment> env)
        : env_(std::move(env)) {}
    std::expected<void, std::string> resume(std::string_view data_space_id, std::string_view workspace_id,
                                            std::string_view principal_id) override {
        return workspace_attachments::resume_workspace_attachment_work(env_, data_space_id, workspace_id, principal_id);
    }

private:
    std::shared_ptr<const workspace_attachments::AttachmentWorkerEnvironment> env_;
};

// Attachments that need recognition are worked through by the text worker:
// the OCR route of the settings (the vision model reading what every engine
// failed on), speech-to-text with the case's hot words. Intake, the retry
// commands and the snapshot's recovery start its tasks.
void install_attachment_text_worker(commands::ManagedState& state, const base::V5Paths& paths) {
    db::V5Database* database = state.get<db::V5Database>();
    if (database == nullptr) return;
    auto recognition = std::make_shared<workspace_attachments::AttachmentRecognitionServices>();
    recognition->pool = &database->pool();
    recognition->vision = state.shared<recognition::MaterialRecognitionPort>();
    recognition->hotwords_dir = paths.hotwords_dir;
    auto env = std::make_shared<workspace_attachments::AttachmentWorkerEnvironment>();
    env->pool = &database->pool();
    env->paths = paths;
    env->extraction = state.shared<materials::MaterialExtractionPort>();
    env->open_recognition = workspace_attachments::production_attachment_recognition(std::move(recognition));
    // Recognised pictures get their visual annotation over the program's
    // vision port; without one they are left as recognised.
    if (auto vision = state.shared<recognition::MaterialRecognitionPort>()) {
        workspace_attachments::AutoAttachmentAnnotation annotation;
        annotation.pool = env->pool;
        annotation.paths = &env->paths;
        annotation.port = std::move(vision);
        env->annotator = std::make_shared<workspace_attachments::VisionAttachmentAnnotator>(std::move(annotation));
    }
    state.manage(std::shared_ptr<workspace_attachments::AttachmentWorkerLauncher>(
        std::make_shared<workspace_attachments::AttachmentTextWorker>(env)));
    state.manage(std::shared_ptr<workbench_snapshot::WorkspaceAttachmentRecovery>(
        std::make_shared<AttachmentWorkRecovery>(env)));
}

// The archive's case context reads the case page's overview board (its
// rows with the lawyer's overrides, and the report version it came from)
// and the lawyer named in the settings.
archive::ArchiveContextSources archive_context_sources() {
    archive::ArchiveContextSources sources;
    sources.overview = [](db::Pool& pool, std::string_view space, std::string_view case_id)
        -> std::expected<std::optional<archive::ArchiveOverview>, std::string> {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto board = case_detail::load_case_elements_projection(conn->get(), space, case_id, nullptr);
        if (!board) return std::unexpected(board.error());
        if (board->is_null()) return std::optional<archive::ArchiveOverview>();
        archive::ArchiveOverview overview;
        overview.document_id = board->value("reportDocumentId", std::string());
        overview.document_version = board->value("reportDocumentVersion", std::int64_t{0});
        for (const auto& row : (*board)["rows"]) {
            overview.rows.push_back({row.value("tableName", std::string()), row.value("values", core::Json())});
        }
        return std::optional<archive::ArchiveOverview>(std::move(overview));
    };
    sources.default_lawyer_name = []() -> std::optional<std::string> {
        auto record = settings::load_settings();
        if (!record || !record->pk_lawyer_name || core::is_blank(*record->pk_lawyer_name)) return std::nullopt;
        return *record->pk_lawyer_name;
    };
    return sources;
}

}  // namespace

// One pipeline for the process: each composition refills it.
std::shared_ptr<const recognition::RecognitionServices> material_recognition_services(
    commands::ManagedState& state, const db::V5Database& database, const base::V5Paths& paths) {
    struct Pipeline {
        std::unique_ptr<ocr::OcrArtifactCache> artifacts;
        std::unique_ptr<materials::DocumentLinkService> links;
        materials::MaterialPipelineManager manager;
    };
    static auto* pipeline = new Pipeline;
    pipeline->artifacts = std::make_unique<ocr::OcrArtifactCache>(database.pool(), paths.source_views_dir);
    pipeline->links = analysis_worker::make_case_document_link_service();
    auto& m = pipeline->manager;
    m.pool = &database.pool();
    m.data_root = paths.app_root;
    m.source_views_dir = paths.source_views_dir;
    extraction::ExtractorOptions extractor;
    extractor.clean_text_layer = [](std::string_view text) { return ocr::remove_repeated_watermarks(text); };
    m.extraction =
        std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services(std::move(extractor)));
    m.artifacts = pipeline->artifacts.get();
    m.ocr_text_coverage_state = [](std::string_view text) { return std::string(ocr_engines::ocr_text_coverage_state(text)); };
    if (auto* vision = state.get<materials::MaterialRecognitionPort>())
        m.recognition = std::shared_ptr<materials::MaterialRecognitionPort>(std::shared_ptr<void>(), vision);
    // The automatic annotation after a recognition sees a material's first
    // page through the program's page service.
    m.vision_pages = &extraction::material_vision_pages();
    m.links = pipeline->links.get();
    // The engine clients, the settings file, the credential store's ready
    // keys (so a verified MinerU or PaddleOCR-VL key takes part in the OCR
    // route) and the speech-to-text client.
    auto services =
        std::make_shared<recognition::RecognitionServices>(recognition::production_recognition_services(&m));
    // The vision model reads a picture whose OCR service failed; the port is
    // managed before the worker starts and outlives it.
    if (auto* vision = state.get<recognition::MaterialRecognitionPort>())
        services->vision = std::shared_ptr<recognition::MaterialRecognitionPort>(std::shared_ptr<void>(), vision);
    services->hotwords_dir = paths.hotwords_dir;
    services->firm_collab_in_use = [] { return firm_collab::firm_collab_in_use(); };
    // A PDF the lawyer unlocked is read from its unlocked copy, and its
    // earlier password refusal no longer holds it back.
    services->unlocked_pdf_copy_path = [paths](std::string_view space, std::string_view sha256) {
        return material_actions::unlocked_pdf_copy_path(paths, space, sha256);
    };
    services->ready_material_password = [s = services.get()](std::string_view space, std::string_view sha256) {
        return recognition::find_unlocked_pdf_copy(*s, space, sha256).has_value();
    };
    return services;
}

std::expected<void, std::string> run_setup_hook(commands::ManagedState& state, const SetupSeams& seams) {
    const auto setup_start = std::chrono::steady_clock::now();
    write_diagnostic_log_line_direct("[startup] setup begin");

    auto variant = base::current_app_variant();
    if (!variant) return refuse(fmt::format("初始化 v5 AppVariant 失败: {}", variant.error().text()));

    auto root = base::resolve_app_data_root(*variant);
    if (!root) return refuse(fmt::format("解析 v5 数据目录失败: {}", root.error().text()));
    write_diagnostic_log_line_direct(
        fmt::format("[startup] variant={} app_root={}", variant_label(*variant), root->string()));

    const base::V5Paths paths = base::build_v5_paths(*root, *variant);

    auto dirs = timed_step("ensure_v5_directories", [&] { return base::ensure_v5_directories(paths); });
    if (!dirs) return refuse(fmt::format("准备 v5 数据目录失败: {}", dirs.error().text()));
    sweep_write_leftovers(paths);

    timed_step("consultation_checklist_seeds", [&] {
        if (auto seeds = checklist_seed_dir()) {
            if (auto seeded = base::seed_consultation_checklists(paths.v5_dir, *seeds); !seeded) {
                base::append_diagnostic_log_line(
                    fmt::format("[consultation] 询问清单种子初始化失败(不阻断启动): {}", seeded.error().text()));
            }
        } else {
            base::append_diagnostic_log_line(
                "[consultation] 未能解析询问清单资源目录(不阻断启动),接谈辅助将没有内置清单");
        }
        return 0;
    });

    // An old settings.json may still hold the LAN team's secrets. They move
    // into the vault before anything rewrites that file, since no writer
    // keeps them; a failure stops the start rather than lose them.
    const auto flat_settings = paths.app_root / "settings.json";
    if (credentials::settings_file_holds_legacy_team_secrets(flat_settings)) {
        auto moved = timed_step("move_legacy_team_secrets", [&]() -> std::expected<bool, std::string> {
            auto opened = credentials::open_credential_broker();
            if (!opened) return std::unexpected(opened.error().text());
            return credentials::move_legacy_team_secrets_to_vault(*opened, flat_settings);
        });
        if (!moved) return refuse(fmt::format("迁移旧团队凭据失败: {}", moved.error()));
    }

    auto settings = timed_step("load_v5_settings", [&] {
        auto loaded = settings::load_or_create_v5_settings(paths, *variant);
        // The one-time knowledge-base migrations follow the document they
        // read; each logs its own failure and never stops the start.
        if (loaded) {
            settings::migrate_ai_kb_maintenance_default(paths, *variant);
            settings::sync_legacy_kb_settings(paths, *variant);
        }
        return loaded;
    });
    if (!settings) return refuse(fmt::format("初始化 v5 settings 失败: {}", settings.error().text()));
    auto installation_id = settings::installation_id_for_startup(*settings);
    if (!installation_id) return refuse(installation_id.error());

    auto database = timed_step("bootstrap_v5_database", [&] {
        db::V5BootstrapSeeds seeds;
        seeds.built_in_skills = skills::built_in_skills_bootstrap_step();
        // Every built-in checklist version is registered, so that a stored
        // item can always be traced to the text it came from.
        seeds.diligence_templates = [](db::WriteTxn& txn) -> std::expected<void, std::string> {
            auto seeded = diligence::seed_checklist_templates(txn.conn());
            if (!seeded) return std::unexpected(std::string(diligence::diligence_checklist_error_text(seeded.error())));
            return {};
        };
        return db::bootstrap_v5_database(paths, *installation_id, core::system_clock_instance(), {}, seeds);
    });
    if (!database) return refuse(fmt::format("初始化 v5 数据库失败: {}", database.error().text()));

    // Files a purge of the previous process moved aside go back to their
    // rows, or go for good when the purge committed; never stops the start.
    // (Not a timed step of its own: the start-up log lists the setup's steps.)
    if (auto replayed = recycle_bin::replay_purge_staging_journal(database->pool(), paths.database_path.parent_path());
        !replayed)
        base::append_diagnostic_log_line(
            fmt::format("[deleted-items] operation=purge_staging_replay status=failed error={}", replayed.error()));

    // Then orphan managed copies of reviews that never got their row and
    // stale purge residues; a failure only waits for the next sweep.
    if (auto swept = contract_review::sweep_contract_review_copies(database->pool(), paths.v5_dir); !swept)
        base::append_diagnostic_log_line("[startup] 合同审查受管副本残留清扫失败,下次再试: " + swept.error());

    // Runs of the previous process cannot go on in this one: delegated
    // children first, then every run still open, before any work starts.
    auto delegated = timed_step("reconcile_delegated_runs", [&] {
        return agent_store::reconcile_delegated_runs(database->pool());
    });
    if (!delegated)
        return refuse(fmt::format("收口遗留 delegated run 失败，拒绝以不可信运行态启动: {}", delegated.error().text()));
    if (*delegated != 0)
        base::append_diagnostic_log_line(fmt::format("[startup] 已收口 {} 条无法跨进程恢复的 delegated run", *delegated));
    auto live = timed_step("reconcile_live_runs", [&] { return agent_store::reconcile_live_runs(*database); });
    if (!live) return refuse(fmt::format("收殓遗留交互 run 失败: {}", live.error().text()));

    auto broker = timed_step("open_credential_broker",
                             [&]() -> std::expected<std::shared_ptr<credentials::CredentialBroker>, std::string> {
                                 auto opened = credentials::open_credential_broker();
                                 if (!opened) return std::unexpected(opened.error().text());
                                 return std::make_shared<credentials::CredentialBroker>(std::move(*opened));
                             });
    if (!broker) return refuse(fmt::format("初始化 v5 Credential Broker 失败: {}", broker.error()));

    // The built-in connectors' manifests, admitted once and then only read.
    // The runs' tools stand on them: a refused one stops the start.
    auto registration = seams.register_builtin_connectors ? seams.register_builtin_connectors()
                                                          : connectors::register_builtin_connectors();
    if (!registration)
        return refuse(fmt::format("接线元典 Connector production gateway 失败: builtin_connector_registration_failed: {}",
                                  registration.error()));

    // Phase one: the state commands may use before the remote-bridge
    // reconcile. The Yuandian composition and gateway, the workbench hub and
    // the workers of the other subsystems join here as they are built.
    state.manage(*broker);
    state.manage(std::make_shared<connectors::ConnectorRegistration>(std::move(*registration)));
    // Yuandian keys marked for reconnection are checked again in the
    // background; nothing waits for it.
    (void)core::WorkerPool::shared().submit([broker = *broker, dir = paths.credentials_dir, endpoint = mcp_client::yuandian_mcp_endpoint(&*settings)] {
        mcp_client::recover_misflagged_yuandian_keys(dir, *broker, mcp_client::KeyRecoveryOptions{endpoint, {}});
    });
    // Back-end actions are counted for the usage reports once telemetry runs.
    state.manage(std::make_shared<commands::FeatureUsageCounter>(commands::FeatureUsageCounter{
        [](std::string_view key) {
            if (telemetry::telemetry_started()) telemetry::count_feature(key);
        }}));
    verify::manage_verify_state(state);
    // The card commit registered by the knowledge base takes its previews
    // from the curation module's store.
    kb_curate::manage_kb_curate_state(state, kb_curate::KbDraftModelSetup{run_contract::build_ai_run_settings, {}, {}});
    // The NAS token commands reset the law source's NAS tables and answer its status.
    state.manage(std::shared_ptr<credentials::LawSourceStatusService>(std::make_shared<law_source::LawSourceStatusBridge>()));
    state.manage(std::make_shared<credentials::ExternalUrlOpener>(credentials::ExternalUrlOpener{
        [](std::string_view url) { return desktop::open_url(url); }}));
    state.manage(std::make_shared<base::V5Paths>(paths));
    // The program's one event hub, for the commands and host tools that tell
    // the pages of a change: they look it up here.
    state.manage(std::shared_ptr<commands::EventHub>(&commands::event_hub(), [](commands::EventHub*) {}));
    // In-firm collaboration: the sign-in runs the shipped tool from the v5
    // home; every collaboration operation reads the token from here (and
    // the case database once it is managed, below); the material walk and the recognition ask the same
    // in-use function whether 所内协同 holds only the tool's files.
    state.manage(std::shared_ptr<credentials::FirmCollabServices>(std::make_shared<firm_collab::FirmCollabSigninServices>()));
    firm_collab::set_firm_collab_broker([broker = *broker]() -> std::optional<credentials::CredentialBroker> { return *broker; });
    materials::set_firm_collab_in_use_probe([] { return firm_collab::firm_collab_in_use(); });
    firm_collab::set_firm_collab_opener([](const std::filesystem::path& p) { return desktop::open_path(p); });
    firm_collab::set_unread_notifier(
        [](std::string_view title, std::string_view body) { return desktop::show_notification(title, body); });
    // TickTick tells bindings apart by this installation.
    state.manage(std::make_shared<ticktick::TickTickSetup>(ticktick::TickTickSetup{*installation_id}));
    // The bankruptcy screens bind their display copies per installation.
    state.manage(std::make_shared<bankruptcy::BankruptcySetup>(bankruptcy::BankruptcySetup{*installation_id}));
    // The bid radar's fetch runs and the award lookup share one run lock;
    // the run state is what the radar page polls.
    state.manage(std::make_shared<bid_radar::BidRadarRunLock>());
    state.manage(std::make_shared<bid_radar::BidRadarRunState>());
    state.manage(std::make_shared<bid_radar::BidRadarRunSetup>(bid_radar::BidRadarRunSetup{
        {}, {},
        execution_leads::radar_award_clue_hook(*database),
        [work = paths.runtime_dir / "bid-radar"]() -> std::optional<bid_radar::CcgpBrowserTools> {
            const auto browser = enforcement_lookup::find_local_browser_executable();
            const auto runtime = agent_runtime::locate_pi_runtime_exe();
            if (!browser || !runtime) {
                base::append_diagnostic_log_line(std::string("[bid-radar] ccgp skipped browser_found=") +
                                                 (browser ? "true" : "false") +
                                                 " runtime_found=" + (runtime ? "true" : "false"));
                return std::nullopt;
            }
            return bid_radar::CcgpBrowserTools{*runtime, *browser, work, true};
        },
        [paths]() -> std::map<std::string, std::string, std::less<>> {
            auto stored = settings::load_v5_settings(paths, paths.variant);
            if (!stored || !stored->service_endpoints || !stored->service_endpoints->tender_site_map) return {};
            return bid_radar::parse_tender_site_map(*stored->service_endpoints->tender_site_map);
        }}));
    // The construction radar: one refresh at a time, its site request made
    // by the bid radar's source client (size bound, status, rate-limit page).
    state.manage(std::make_shared<construction_intel::ConstructionIntelRunLock>());
    {
        auto fetcher = std::make_shared<construction_intel::ConstructionIntelFetcher>();
        fetcher->open = []() -> std::expected<construction_intel::ConstructionIntelFetcher::Post, std::string> {
            auto client = bid_radar::build_source_http_client("江苏公共资源交易网");
            if (!client) return std::unexpected(client.error().text());
            return [client = std::move(*client)](const std::string& url, const std::string& referer,
                                                 const core::Json& body, const core::CancelToken& cancel) {
                using Answer = construction_intel::JsggzySearchAnswer;
                auto text = bid_radar::fetch_post_json_text(client, "江苏公共资源交易网", url, referer,
                                                            "application/json;charset=utf-8", body, cancel);
                if (text) return Answer{Answer::Kind::ok, std::move(*text)};
                if (text.error().kind == bid_radar::BidRadarError::Kind::RateLimited)
                    return Answer{Answer::Kind::rate_limited, ""};
                return Answer{Answer::Kind::failed, text.error().text()};
            };
        };
        fetcher->configured_origin = [paths]() -> std::string {
            auto stored = settings::load_v5_settings(paths, paths.variant);
            if (!stored || !stored->service_endpoints || !stored->service_endpoints->tender_site_map) return {};
            const auto hosts = bid_radar::parse_tender_site_map(*stored->service_endpoints->tender_site_map);
            const auto it = hosts.find("jsggzy");
            return it == hosts.end() ? std::string() : it->second;
        };
        state.manage(fetcher);
    }
    // The service package is chosen in the desktop's own open dialog.
    state.manage(std::make_shared<law_semantic::SemanticPackageDialog>(law_semantic::SemanticPackageDialog{
        [](std::string_view title, std::string_view filter, std::string_view extension) {
            return window::choose_one_file(title, filter, extension);
        }}));
    // Skill packages are picked in the same desktop open dialog.
    state.manage(std::make_shared<skills::SkillArchiveDialog>(skills::SkillArchiveDialog{
        [](std::string_view title, std::string_view filter, std::string_view extension) {
            return window::choose_one_file(title, filter, extension);
        }}));
    // Court documents are saved into a folder picked in the desktop's chooser.
    state.manage(std::make_shared<court_sms::CourtFolderDialog>(court_sms::CourtFolderDialog{
        [](std::string_view title) { return window::choose_one_folder(title); }}));
    // Originals of case materials: opened and revealed through GIO, shown
    // in the window from their checked descriptors.
    state.manage(std::make_shared<material_access::MaterialDesktop>(material_access::MaterialDesktop{
        [](const std::filesystem::path& p) { return desktop::open_path(p); },
        [](const std::filesystem::path& p) { return desktop::reveal_path(p); }}));
    state.manage(std::make_shared<material_access::AllowedOriginals>());
    // A bankruptcy task's output files open and show through GIO as well.
    state.manage(std::make_shared<bankruptcy::TaskFileOpener>(bankruptcy::TaskFileOpener{
        [](const std::filesystem::path& p) { return desktop::open_path(p); },
        [](const std::filesystem::path& p) { return desktop::reveal_path(p); }}));
    // The running independent turns, one per session.
    auto independent_runtime = std::make_shared<independent_pi::IndependentPiRuntime>();
    state.manage(independent_runtime);
    // Deleting local bankruptcy work stops the running sessions of that work;
    // a changed project link reports a session that would not stop.
    state.manage(std::make_shared<bankruptcy::BankruptcySessionStopper>(bankruptcy::BankruptcySessionStopper{
        [runtime = std::weak_ptr(independent_runtime)](const std::string& session_id) {
            if (auto r = runtime.lock()) independent_pi::stop_running_task_sessions(*r, {session_id});
        },
        [runtime = std::weak_ptr(independent_runtime)](const std::string& session_id) -> std::optional<std::string> {
            auto r = runtime.lock();
            if (!r || !r->is_running(session_id)) return std::nullopt;
            auto stopped = independent_pi::cancel_independent_run(
                *r, independent_pi::CancelIndependentPiRunInput{session_id, std::nullopt});
            // A turn that ended meanwhile is what the stop was for.
            if (stopped || !r->is_running(session_id)) return std::nullopt;
            return stopped.error();
        }}));
    // A diligence project's agent session belongs to this installation; the
    // independent agent verifies and watches such sessions through it.
    state.manage(std::make_shared<diligence_agent::DiligenceAgentSetup>(
        diligence_agent::DiligenceAgentSetup{*installation_id}));
    independent_pi::set_diligence_scope_hooks(diligence_agent::make_diligence_scope_hooks(*installation_id));
    // A bankruptcy task's agent session is verified, given its task's block
    // and watched while a turn runs by the bankruptcy workbench.
    independent_pi::set_bankruptcy_scope_hooks(bankruptcy::make_bankruptcy_scope_hooks(*installation_id));
    // An independent turn speaks in the workbench's tone and offers the
    // collaboration tools for a case bound to a collaboration project.
    state.manage(std::make_shared<independent_pi::IndependentTurnPorts>(independent_pi::IndependentTurnPorts{
        [] { return run_contract::conversation_skin_tone_section(); },
        [](const std::string& case_id) {
            if (!firm_collab::firm_collab_gate_passes()) return false;
            auto home = firm_collab::firm_collab_home();
            if (!home) return false;
            auto binding = firm_collab::load_case_binding(*home, case_id);
            return binding && binding->has_value();
        }}));
    // The knowledge base's search box asks the local semantic service too.
    state.manage(std::make_shared<local_kb::KbQuickSemantic>(local_kb::KbQuickSemantic{law_semantic::search_kb_quick_semantic}));
    // Quick research asks the law search box's own lookups per term.
    state.manage(std::make_shared<legal_research::QuickResearchLiteral>(legal_research::QuickResearchLiteral{
        [](law_source::LawSource& source, std::string_view term, const legal_research::ResearchFilters& f) {
            return law_db_tools::quick_law_lookup(source, term,
                                                  law_db_tools::LawQuickFilters{f.limit, f.only_current, f.law_types});
        },
        law_db_tools::lookup_listed_articles, law_db_tools::looks_like_law_name}));
    // The research start's model ordering, with its process-wide pause record.
    state.manage(std::make_shared<legal_research::ResearchRerank>(
        legal_research::ResearchRerank{legal_research::settings_rerank_model_client()}));
    // A court delivery's texts reach only the window whose workbench shows it.
    state.manage(std::make_shared<material_access::WorkbenchSurfaceCheck>(
        material_access::WorkbenchSurfaceCheck{workbench::authorize_workbench_surface_scope}));
    // The workspace's results folder and its Word copies, in the file manager.
    state.manage(std::make_shared<workbench::ResultsFolderDesktop>(workbench::ResultsFolderDesktop{
        [](const std::filesystem::path& p) { return desktop::open_path(p); },
        [](const std::filesystem::path& p) { return desktop::reveal_path(p); }}));
    // The knowledge base's trash and entries, in the file manager.
    state.manage(std::make_shared<local_kb::KbFileManager>(local_kb::KbFileManager{
        [](const std::filesystem::path& p) { return desktop::reveal_path(p); },
        [](const std::filesystem::path& p) { return desktop::show_folder(p); }}));
    // The case reads the read-only case tools and the case list stand on.
    state.manage(case_detail::case_detail_source());
    state.manage(case_detail::report_head_source());
    state.manage(std::make_shared<case_reads::OverviewReads>(case_detail::overview_reads()));
    // The linked case's materials on a bankruptcy project's page, through the
    // read-only case tools' document reader (only ever read through const).
    state.manage(std::const_pointer_cast<case_reads::CaseDocumentTools>(read_only_case_document_tools()));
    state.manage(std::make_shared<archive::ArchiveContextSources>(archive_context_sources()));
    // The archive wizard's form previews live as long as the program.
    state.manage(std::make_shared<archive::ArchiveFormPreviewStore>());
    state.manage(std::make_shared<archive::ArchiveVolumePreviewStore>());
    // The closing summary's local draft comes from the case's materials.
    state.manage(std::make_shared<llm_gateway::ArchiveSummaryDrafting>(llm_gateway::ArchiveSummaryDrafting{
        [](commands::CommandCall& call) -> std::expected<llm_gateway::ArchiveSummaryLocalDraft, std::string> {
            auto local = material_access::draft_local_archive_summary(call);
            if (!local) return std::unexpected(local.error());
            return llm_gateway::ArchiveSummaryLocalDraft{std::move(local->draft), std::move(local->excerpt_text)};
        }}));
    state.manage(home_board::database_home_case_projection());
    // The independent agent's host tools stand on the case reads above.
    wire_independent_host_tools(state);
    // Every look at a material picture goes through the application's
    // recognition port: the route and key of each call, the call's limits.
    {
        vision_connector::RecognitionPortServices services;
        services.broker = [broker = *broker]() -> std::expected<std::shared_ptr<credentials::CredentialBroker>, std::string> {
            return broker;
        };
        auto vision = std::make_shared<vision_connector::AppRecognitionPort>(std::move(services));
        state.manage(std::shared_ptr<materials::VisionObserver>(vision));
        state.manage(std::shared_ptr<materials::MaterialRecognitionPort>(vision));
        state.manage(std::shared_ptr<recognition::MaterialRecognitionPort>(vision));
    }
    state.manage(std::make_shared<yuandian::YuandianPendingApprovals>());
    state.manage(std::make_shared<credentials::PiProviderAuthTracker>());
    // The runtime process reaches the providers at the addresses of the
    // settings; the model menu reads the runtime's catalog and the broker.
    {
        auto options = agent_runtime::launcher_options();
        const auto& endpoints = settings->service_endpoints;
        if (endpoints)
            options.runtime_env = agent_runtime::runtime_env_from_settings(
                endpoints->deepseek_base_url, endpoints->kimi_base_url, endpoints->glm_base_url);
        agent_runtime::set_launcher_options(std::move(options));
    }
    agent_runtime::manage_agent_runtime_state(state, **broker);

    // The phone's remote bridge is settled before its channel and worker
    // start: what a crash left in doubt is closed by what the database
    // proves, or the start is refused.
    auto bridge = timed_step("reconcile_remote_bridge", [&] {
        return seams.reconcile_remote_bridge ? seams.reconcile_remote_bridge(*database)
                                             : feishu_bot::reconcile_remote_bridge(*database);
    });
    if (!bridge) return refuse(feishu_bot::remote_bridge_startup_refusal(bridge.error()));

    // Phase two: the business database becomes managed state only now, so no
    // command reaches it before the reconciles have settled it.
    state.manage(std::make_shared<db::V5Database>(*database));
    // In-firm collaboration reads the managed database (a handle that lives
    // as long as the program), and its agent tools know a session's case from it.
    firm_collab::set_firm_collab_database(state.get<db::V5Database>());
    look_up_sessions_for_firm_collab(state);
    // The case pickers and a project's case materials read the local workbench's projects.
    state.manage(bankruptcy::workbench_case_picker_projects(*database, *installation_id));
    // The element-style form fill: its model, OCR route, case sources and
    // progress events.
    state.manage(make_element_fill_services(*broker, *database, paths));
    // TickTick's tick loop, focus ticks and to-do triggers start whether or
    // not an account is connected; without one their steps end at once.
    install_ticktick_sync(state);
    // Connector calls record their life in the invocation ledger over it.
    state.manage(std::shared_ptr<connector_calls::TrustedHost>(
        std::make_shared<connector_calls::ProductionConnectorHost>(*database)));
    // Restoring a rule-excluded file rescans its root at once; the root's
    // folder is shown in the desktop's file manager.
    state.manage(material_rescan::make_rescan_restore_services(*database));
    state.manage(std::make_shared<material_rescan::MaterialRootRevealer>(material_rescan::MaterialRootRevealer{
        [](const std::filesystem::path& p) { return desktop::reveal_path(p); }}));
    // Files that the bankruptcy material inbox received are registered by the
    // case's material rescan, throttled as the rescan command is.
    state.manage(std::make_shared<bankruptcy::MaterialInboxRescan>(bankruptcy::MaterialInboxRescan{
        [rescan_db = *database](const std::string& case_id) mutable
            -> std::expected<bankruptcy::InboxRescanOutcome, std::string> {
            auto space = db::resolve_host_data_space(rescan_db.pool());
            if (!space) return std::unexpected(space.error());
            base::append_diagnostic_log_line("[rescan] begin case=" + case_id);
            auto outcome = material_rescan::rescan_case_material_root(rescan_db, *space, case_id,
                                                                      material_rescan::kCommandThrottleWindow);
            if (!outcome) {
                base::append_diagnostic_log_line("[rescan] failed case=" + case_id + " reason=" + outcome.error());
                return std::unexpected(outcome.error());
            }
            const std::string status(material_rescan::rescan_status_text(outcome->status));
            base::append_diagnostic_log_line("[rescan] end case=" + case_id + " status=" + status +
                                             " completeness=" + outcome->scan_completeness);
            return bankruptcy::InboxRescanOutcome{status, outcome->scan_completeness};
        }}));
    std::shared_ptr<run_control::RunControlServices> run_controls;
    // Live workbench runs start, and are paused, steered and cancelled,
    // through the run hub; their events go to the pages.
    {
        auto sink = live_session::event_hub_sink();
        live_session::LiveSessionOptions live_options;
        live_options.master_key_path = paths.master_key_path;
        // What the workbench snapshot shows of a run while it goes on; the
        // archive commands evict from it.
        auto live_projection = std::make_shared<workbench_events::WorkbenchLiveProjection>();
        live_options.live_projection = live_projection;
        state.manage(live_projection);
        auto hub = std::make_shared<live_session::WorkbenchRunHub>(
            live_session::make_live_session_bridge(*database, sink, std::move(live_options)), sink);
        state.manage(hub);
        // Messages and answers of the workbench start their turns through
        // it, each by the run contract of its turn.
        auto turns = run_contract::installed_assembly_context(*database, paths, hub, *broker, &state);
        // A turn on a desk's pages takes its gates, tools and context from
        // that desk: the execution pages freeze their report input and give
        // the execution tools of the turn's kind.
        register_run_desks(turns->desks, *database, paths);
        // The practice areas' tools take their places in the runs' lists.
        install_run_tools();
        if (seams.adjust_assembly_context) seams.adjust_assembly_context(*turns);
        // Contract review and drafting run their agent turns on the same pieces.
        state.manage(contracts::make_contract_turn_runner(turns));
        // Without the legal-data road the runs would have no connector tools:
        // a transport that cannot be built refuses as the composition, a
        // manifest that cannot be registered as the gateway.
        if (!turns->road) {
            const base::CodedError& why = turns->road_error;
            if (why.code == "yuandian_transport_initialization_failed")
                return refuse(fmt::format("初始化元典 Connector production composition 失败: {}", why.message));
            return refuse(fmt::format("接线元典 Connector production gateway 失败: {}",
                                      why.code == "builtin_connector_registration_failed"
                                          ? why.message
                                          : std::string("builtin_connector_registration_failed")));
        }
        // The legal-data tools' road: its response store and statistics are
        // the application's.
        if (turns->road) {
            state.manage(turns->road);
            // A tidy of the knowledge base's legal-data cache drops the moved answers from it.
            if (turns->road->legal_data)
                state.manage(std::make_shared<local_kb::KbLegalDataResponseEvictor>(local_kb::KbLegalDataResponseEvictor{
                    [store = turns->road->legal_data->store()](const std::string& key) { store->forget(key); }}));
            // The knowledge base's law look-ups take the same road.
            state.manage(std::make_shared<kb_curate::KbLegalDataRoad>(make_kb_legal_data_road(*database, turns->road)));
        }
        // Web re-checks of an answer's cited sources: the batches in memory,
        // their runs closed on the business database, replaced answers
        // dropped from the road's memory.
        state.manage(std::make_shared<web_recheck::WebRecheckState>());
        state.manage(make_web_recheck_services(*database, turns->road));
        // A turn freezes the pages it may look at and gets the tool that reads them.
        turns->vision = std::make_shared<visual_tools::VisualToolPort>(
            *database, paths, [broker = *broker]() -> credentials::CredentialResult<credentials::CredentialBroker> {
                return *broker;
            });
        // Each turn carries the lawyer's memories, recorded once its model
        // request succeeded; a plain conversational turn is captured for
        // new candidates.
        turns->memory = make_assistant_memory_port(*database);
        turns->capture_memory = make_memory_capture(*database);
        state.manage(run_contract::turn_dispatchers(turns));
        // 补填 runs its one turn through the same run contract and waits.
        state.manage(std::make_shared<execution_report::BoardRefillRunPort>(execution_report::board_refill_run_port(turns)));
        // The run controls and the task center reach the runs through it; a
        // resume is rebuilt on the turns' context.
        // An accepted resume wakes the analysis worker: its wake is filled in
        // once the worker runs, below (no command is served before setup ends).
        run_controls = std::make_shared<run_control::RunControlServices>(run_control::RunControlServices{
            hub, run_control::ApplicationContext{run_contract::workbench_resume_service(turns)},
            live_session::task_center_run_port(hub), nullptr});
        state.manage(run_controls);
        state.manage(std::move(turns));
    }
    // The data space that capability activations (and so the credits
    // overview) are counted against.
    state.manage(std::make_shared<db::CapabilityDataSpaceResolver>(db::CapabilityDataSpaceResolver{
        [db = *database] { return credentials::resolve_capability_activation_data_space(db); }}));
    // Note organizing reads the case's projection and focused procedure.
    state.manage(std::shared_ptr<sticky_notes::StickyNoteCaseContextSource>(
        std::make_shared<sticky_notes::DatabaseStickyNoteCaseContext>(*database)));
    // Analyses freeze their model, catalog and credential through the agent
    // runtime's launcher and the credential broker.
    auto analysis_runtime = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    analysis_runtime->set(make_analysis_runtime_access(*broker));
    state.manage(analysis_runtime);
    auto analysis = start_analysis_worker(state, *database, paths, analysis_runtime);
    case_import::AnalysisWakeup wake_analysis;
    if (analysis) wake_analysis = [weak = std::weak_ptr(analysis)] {
        if (auto w = weak.lock()) w->wake();
    };
    run_controls->wake_analysis_worker = wake_analysis;
    state.manage(std::make_shared<diligence_projects::DiligenceWorkerWake>(
        diligence_projects::DiligenceWorkerWake{wake_analysis}));
    // The shutdown asks the running analysis jobs to stop and wakes the
    // worker so that it sees the requests at once.
    state.manage(std::shared_ptr<analysis_jobs::AnalysisJobShutdownPort>(
        std::make_shared<analysis_jobs::DatabaseAnalysisJobShutdown>(*database, wake_analysis)));
    auto outbox = start_case_import_outbox(state, *database, paths, analysis_runtime, wake_analysis);
    // A provider activated later wakes the worker for the jobs that waited,
    // and the outbox for the imported cases whose first analysis is still
    // to be handed over (their retries would otherwise wait out the back-off).
    agent_runtime::set_analysis_worker_wake([wake_analysis, weak = std::weak_ptr(outbox)] {
        if (wake_analysis) wake_analysis();
        if (auto o = weak.lock()) o->analysis_service_enabled();
    });
    // Picking a model that was verified before is enabling it again: the
    // same wake-up as an activation.
    state.manage(std::make_shared<settings::ModelChoiceObserver>(
        settings::ModelChoiceObserver{[] { agent_runtime::wake_analysis_worker(); }}));
    // How the material pipeline reads a file's own text and a PDF's scan
    // evidence; a PDF's text layer is judged after its repeated watermarks
    // are taken out, as recognised text is.
    extraction::ExtractorOptions extractor;
    extractor.clean_text_layer = [](std::string_view text) { return ocr::remove_repeated_watermarks(text); };
    state.manage(std::shared_ptr<materials::MaterialExtractionPort>(
        std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services(std::move(extractor)))));
    install_attachment_text_worker(state, paths);
    // The slow lines of hearings and consultations run their agents on the
    // installed runtime with the program's settings and credentials, each
    // through a hub of its own.
    const auto slow_lines = run_contract::installed_assembly_context(
        *database, paths, nullptr, *broker, &state);
    // The case assistant's adversarial review runs its second model as a
    // one-shot native run of the installed runtime, with the review model
    // and the reviewer's read tools.
    state.manage<cross_review::AdversarialReviewRunner>(run_contract::native_review_runner(slow_lines));
    // The master timeline's model stages hold their conversations the same
    // way, each offered only the stage's submission tools, and size their
    // batches by the window of the model the settings choose.
    {
        auto road = std::make_shared<master_timeline::TimelineModelRoad>();
        road->run = master_timeline::runtime_session_runner(slow_lines);
        road->limits = master_timeline::runtime_model_limits(slow_lines);
        state.manage(std::shared_ptr<master_timeline::TimelineModelRoad>(std::move(road)));
    }
    // A person lookup started from the execution page names its subject:
    // the admission takes it only when it is one of the case's lookup
    // candidates.
    {
        auto lookup_db = std::make_shared<const db::V5Database>(*database);
        workbench_messages::set_governed_lookup_subject_check(
            [lookup_db, sources = practice_tools::person_lookup_candidate_sources(lookup_db)](
                std::string_view ds, std::string_view case_id, std::string_view name) {
                const auto list = enforcement_lookup::list_lookup_candidates(*lookup_db, ds, case_id, sources);
                return std::any_of(list.candidates.begin(), list.candidates.end(),
                                   [&](const auto& c) { return enforcement_lookup::candidate_name_matches(c, name); });
            });
    }
    // The hearing slow line: one worker per process, woken by the hearing
    // commands that schedule its jobs.
    {
        auto hearing_db = std::make_shared<db::V5Database>(*database);
        auto hearing_worker = std::make_shared<hearing::HearingSlowLineWorker>(
            hearing_db, hearing::runtime_hearing_slow_job_runner(hearing_db, slow_lines));
        hearing_worker->start();
        state.manage(hearing_worker);
    }
    // The writing-style learner takes back what an earlier process left
    // running, then works through the queued learning jobs.
    {
        auto learner = std::make_shared<assistant_style_profile::StyleProfileLearner>(
            *database, paths, assistant_style_profile::gateway_style_learning_model());
        learner->start();
        background_work().started("style_profile_learner", [learner] { learner->stop(); });
        state.manage(learner);
    }
    // The consultation's slow line: one worker repairs what an earlier
    // process left running, then works through the queued checks.
    {
        auto worker = std::make_shared<consultation::ConsultationSlowLineWorker>(
            *database, consultation::runtime_slow_line_executor(slow_lines),
            consultation::slow_line_change_callback(&commands::event_hub()));
        worker->start();
        background_work().started("consultation_slow_line", [worker] { worker->stop(); });
        state.manage(worker);
    }
    // Code without managed-state access (the box-profile refresh) reaches
    // the broker and the database through this cell.
    agent_models::set_box_profile_secret_source(agent_models::make_box_profile_secret_source(**broker, *database));
    std::optional<std::string> proxy;
    if (auto record = settings::load_settings()) proxy = record->network_proxy_url;
    // Feedback tickets: the same service settings as telemetry; the reply
    // sync starts here (never in the dev variant).
    install_feedback(state, *settings, proxy, *database);
    start_telemetry_from_settings(*settings, std::move(proxy));
    start_ocr_box_companion();
    // Every write to the knowledge base hints the local semantic service.
    local_kb::set_kb_changed_notifier([] { law_semantic::notify_kb_changed(); });
    // The knowledge base's start-up check on its own thread: a missing base
    // is created and configured, and the page hears of it 3 s later.
    local_kb::start_local_kb_startup_thread(paths, *variant, local_kb::StartupCheckOptions{
        std::chrono::milliseconds(3000), [](std::string_view name, const std::string& root) {
            commands::event_hub().emit(name, core::Json(root));
        }});
    agent_models::spawn_box_profile_refresh();
    // The unread poller runs only in a dev build.
    if (firm_collab::is_dev_channel().value_or(false)) firm_collab::spawn_firm_collab_poller();
    // One background start of the runtime, so the first real exchange finds
    // it warm; it never holds up the window.
    agent_runtime::start_pi_prewarm();
    // The channel outside agents' writes come through; a failure is logged
    // and the program runs without it.
    mcp_server::start_mcp_bridge_host(
        mcp_bridge_host_services(paths, *database, state.shared<case_import::CaseImportServices>()));
    // Device sync with the user's other computers: the runtime, and its
    // restore of an existing group's listener in the background.
    install_device_sync(state, *database, *broker, paths, *installation_id);
    // The LAN team channel: a member's listener and announcement.
    install_team_channel(state, *database, *broker, *installation_id);
    // The Feishu bot, restored in the background when it ran last time.
    install_feishu_bot(state, *database, *broker, paths);

    write_diagnostic_log_line_direct(fmt::format(
        "[startup] setup end elapsed_ms={} —— 事件循环即将启动,WebView 从这一刻起才会开始绘制", elapsed_ms(setup_start)));
    return {};
}

}  // namespace qm::app
