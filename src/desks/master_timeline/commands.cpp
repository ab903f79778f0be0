/*
 * Answers four commands that start, advance, read and cancel a case's timeline run. Run state
 * lives in files under the runtime directory, and handlers pass run ids between steps and load the
 * run again after a step that saves it, so a local copy goes stale as soon as such a step returns.
 * Each handler checks that the case is active before it changes a run. Advancing and reading both
 * push a waiting model stage and a finished drawing forward, but a delivery error is the answer of
 * the first and a log line for the second.
 */
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "desks/master_timeline/case_materials.h"
#include "desks/master_timeline/delivery.h"
#include "desks/master_timeline/master_timeline.h"
#include "desks/master_timeline/rounds.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/run_view.h"
#include "desks/master_timeline/session.h"
#include "desks/master_timeline/stage_start.h"

namespace qm::master_timeline {

namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;

// Twenty-four hours, handed to the sweep that start and get make before their own work. Both drop
// the sweep's result, so a failed sweep does not stop the command.
constexpr std::chrono::seconds kStaleLimit{24 * 3600};

std::filesystem::path runtime_base(const base::V5Paths& paths) { return paths.runtime_dir; }

// The command's `input`, read by its record reader; a refusal carries the
// routing layer's "invalid args" text.
template <class Read>
auto read_input(CommandCall& call, Read read) -> std::expected<typename decltype(read(Json()))::value_type, CommandError> {
    const Json raw = QM_TRY(call.arg<Json>("input"));
    // The reader is any callable from Json to an expected value. Its value type is taken from the
    // call itself, so each command gets its own input record back.
    auto decoded = read(raw);
    if (!decoded) return std::unexpected(CommandError(commands::invalid_args_text("input", call.command(), decoded.error())));
    return std::move(*decoded);
}

// The model road the program installed; none: runs wait in their stage.
std::shared_ptr<const TimelineModelRoad> model_road(const CommandCall& call) {
    return call.managed_state().shared<TimelineModelRoad>();
}

CommandAnswer view_answer(const TimelineRunView& view) { return CommandAnswer::json_text(serialize_run_view(view)); }

std::expected<TimelineRunView, std::string> view_of(const std::filesystem::path& base, const RunState& run) {
    // The case comes from the run itself, and its open runs are listed afresh for every view.
    return build_run_view(run, summaries_of(QM_TRY(list_open_runs(base, run.case_file_id))));
}

// A failed run that still holds stage progress goes back to its stage.
std::expected<void, std::string> resume_failed_run(const std::filesystem::path& base, std::string_view run_id) {
    // Held from the load to the save, so no other holder of this run's lock can write between them
    // and have its change overwritten.
    auto lock = lock_run(run_id);
    RunState run = QM_TRY(load_run(base, run_id));
    const auto stage = resume_phase(base, run);
    // No stage to go back to means nothing is written and the call still succeeds.
    if (!stage) return {};
    run.phase = *stage;
    run.progress = *stage == RunPhase::awaiting_model_extract ? "正在恢复事项抽取…" : "正在恢复逐句判定…";
    // The old error must go with the old phase, or the resumed run would still show why it had
    // failed.
    run.error.reset();
    touch_run(run);
    return save_run(base, run);
}

// The chart of a run waiting in "rendering" is drawn and delivered; what
// keeps it from being delivered is logged, never the command's failure.
void deliver_if_drawn(const db::V5Database& database, const std::filesystem::path& base, std::string_view run_id) {
    // An id that names no run file has nothing to deliver (and is not written to the log).
    if (!core::is_canonical_uuid(run_id)) return;
    if (auto done = publish_run_chart(database, base, run_id); !done)
        base::append_diagnostic_log_line("[master-timeline] deliver_failed run=" + std::string(run_id) +
                                         " reason=" + done.error());
}

}  // namespace

void register_master_timeline_commands(commands::CommandTable& table) {
    table.add_async("master_timeline_start_v5", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(read_input(call, start_input_from_json));
        // This lookup is there for its error when no database is installed. The next line takes
        // the shared handle that loading the materials needs.
        QM_TRY(call.state<db::V5Database>("database"));
        const std::shared_ptr<const db::V5Database> database = call.managed_state().shared<db::V5Database>();
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const auto base = runtime_base(*paths);
        QM_TRY(ensure_case_file_active(*database, input.case_file_id));
        const std::string case_id(core::trim_unicode_whitespace(input.case_file_id));
        (void)sweep_stale_runs(base, case_id, kStaleLimit);
        // Loaded before the run is created, so materials that cannot be read leave no new run
        // behind.
        auto materials = QM_TRY(load_run_materials(database, *paths, case_id));
        // Listed before the new run exists, so the view's summaries of open runs do not include
        // it.
        const auto open = QM_TRY(list_open_runs(base, case_id));
        const RunState run = QM_TRY(start_run(base, case_id, std::move(materials)));
        return view_answer(build_run_view(run, summaries_of(open)));
    });
    table.add_async("master_timeline_advance_v5", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(read_input(call, advance_input_from_json));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const auto base = runtime_base(*paths);
        // The input is checked against the run's own case, so the run has to be loaded before the
        // case can be checked.
        RunState run = QM_TRY(load_run(base, input.run_id));
        QM_TRY(ensure_case_file_active(*database, run.case_file_id));
        // Comes before the first write, so a refused input leaves the run as it was.
        QM_TRY(check_no_injection(input.verdicts, input.parts, input.items, false));
        QM_TRY(resume_failed_run(base, run.run_id));
        run = QM_TRY(load_run(base, run.run_id));
        // A run waiting for the model or for its drawing takes no selection, and the ids sent with
        // the call are then ignored. In the other phases the selection is the answer to the
        // current round.
        if (run.phase != RunPhase::awaiting_model_classify && run.phase != RunPhase::awaiting_model_extract &&
            run.phase != RunPhase::rendering)
            run = QM_TRY(advance_step(base, run.run_id, input.selected_ids));
        // Tested after the step above because an answer can itself move the run into a model
        // stage, as choosing a style does. The reload picks up whatever starting the stage has
        // saved.
        if (run.phase == RunPhase::awaiting_model_classify || run.phase == RunPhase::awaiting_model_extract) {
            start_pending_stage(base, run.run_id, model_road(call));
            run = QM_TRY(load_run(base, run.run_id));
        }
        if (run.phase == RunPhase::rendering) {
            // The lawyer's answer drew the chart: a failed delivery is the answer.
            QM_TRY(publish_run_chart(*database, base, run.run_id));
            run = QM_TRY(load_run(base, run.run_id));
        }
        return view_answer(QM_TRY(view_of(base, run)));
    });
    table.add_async("master_timeline_get_v5", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(read_input(call, get_input_from_json));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const auto base = runtime_base(*paths);
        QM_TRY(ensure_case_file_active(*database, input.case_file_id));
        const std::string case_id(core::trim_unicode_whitespace(input.case_file_id));
        (void)sweep_stale_runs(base, case_id, kStaleLimit);
        // Without a run id nothing is pushed forward and the call goes straight to the view.
        if (input.run_id) {
            const std::string id(core::trim_unicode_whitespace(*input.run_id));
            // Only a run of this case moves on here; another case's run is
            // refused by the view below without being touched.
            auto run = id.empty() ? std::expected<RunState, std::string>(std::unexpected(std::string()))
                                  : load_run(base, id);
            // A blank id became an error above, so it fails this test just as an unreadable run
            // does.
            if (run && run->case_file_id == case_id) {
                start_pending_stage(base, id, model_road(call));
                deliver_if_drawn(*database, base, id);
            }
        }
        // Read after the two calls above, so the answer shows the state they saved.
        return view_answer(QM_TRY(read_run_view(base, case_id, input.run_id)));
    });
    table.add_async("master_timeline_cancel_v5", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(read_input(call, cancel_input_from_json));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const auto base = runtime_base(*paths);
        // Only a run of a case still on the board can be given up.
        const RunState loaded = QM_TRY(load_run(base, input.run_id));
        // The first load serves this check alone. The view is built from the run that the cancel
        // returns.
        QM_TRY(ensure_case_file_active(*database, loaded.case_file_id));
        const RunState run = QM_TRY(cancel_run(base, input.run_id));
        return view_answer(QM_TRY(view_of(base, run)));
    });
}

}  // namespace qm::master_timeline
