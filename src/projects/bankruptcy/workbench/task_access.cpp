/*
 * Decides whether a bankruptcy task session may keep running, and turns that decision into hooks
 * for the session host. Two single-pass cycles, one over local data and one that also reads the
 * Feishu task, each yield passed, unreadable or revoked. The watcher alternates them on one thread
 * until a judged outcome stops the session or the token closes. The verify hook takes a separate
 * path through the session validator and returns the case, output folder and optional context.
 */
#include "projects/bankruptcy/workbench/task_access.h"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "projects/bankruptcy/workbench/feishu_task_read.h"
#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/workbench/session_start.h"
#include "projects/bankruptcy/workbench/task_context.h"
#include "projects/bankruptcy/workbench/task_sessions.h"
#include "foundation/core/time.h"

namespace qm::bankruptcy {

namespace {

using independent_pi::TaskAccessOutcome;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBindingLost = "专项会话绑定丢失。";

// The binding, or the outcome that ends the cycle without it.
std::expected<TaskSessionBinding, TaskAccessOutcome> read_binding(const db::V5Database& database,
                                                                  std::string_view session_id) {
    // Two layers: the outer one fails when the load itself failed, the inner one is empty when no
    // binding is stored. The first becomes unreadable, the second revoked.
    auto binding = load_bankruptcy_task_session(database, session_id);
    if (!binding) return std::unexpected(TaskAccessOutcome::unreadable(binding.error()));
    if (!*binding) return std::unexpected(TaskAccessOutcome::revoked(std::string(kBindingLost)));
    return std::move(**binding);
}

}  // namespace

// Needs no locator and no Feishu read. A link failure flagged as storage is reported as
// unreadable; any other link failure revokes access.
TaskAccessOutcome local_task_access_cycle(const db::V5Database& database, const std::string& installation_id,
                                          std::string_view session_id) {
    auto binding = read_binding(database, session_id);
    if (!binding) return binding.error();
    // A link change is seen whole or not at all.
    std::shared_lock hold(project_link_lock());
    auto linked = verify_bankruptcy_session_case_link(database, installation_id, *binding);
    if (linked) return TaskAccessOutcome::passed();
    return linked.error().storage ? TaskAccessOutcome::unreadable(linked.error().text)
                                  : TaskAccessOutcome::revoked(linked.error().text);
}

// Reads local state, then the remote task, then the same local state again. A pass therefore means
// that binding and connection matched before and after the remote read.
TaskAccessOutcome feishu_task_access_cycle(const db::V5Database& database, const CliLocator& locate,
                                           const std::string& installation_id, std::string_view session_id) {
    auto binding = read_binding(database, session_id);
    if (!binding) return binding.error();
    // A local session has no Feishu task to compare, so it passes before the locator or the joined
    // base is touched.
    if (binding->origin == Origin::Local) return TaskAccessOutcome::passed();
    const auto outcome_of = [](const SessionCheckFailure& f) {
        return f.storage ? TaskAccessOutcome::unreadable(f.text) : TaskAccessOutcome::revoked(f.text);
    };
    auto base = load_session_joined_base(database, installation_id, *binding);
    if (!base) return outcome_of(base.error());
    auto context = locate();
    // Failing to locate the CLI says nothing about the user's access, so it counts as unreadable
    // and not as revoked.
    if (!context) return TaskAccessOutcome::unreadable(context.error());
    auto task = read_feishu_task_with_project(*context, *base, binding->project_id, binding->task_id);
    if (!task)
        return task.error().read_failure ? TaskAccessOutcome::unreadable(task.error().message)
                                         : TaskAccessOutcome::revoked(task.error().message);
    // Only the scope is held to the binding: an edited task keeps its turn.
    if (auto same = check_task_read_scope(*binding, *task); !same) return TaskAccessOutcome::revoked(same.error());
    constexpr std::string_view moved = "专项会话绑定在核对期间已变化。";
    // The remote read takes time, and the binding may be replaced or removed meanwhile. Without
    // this second load, the task could be approved against a binding that no longer applies.
    auto again = load_bankruptcy_task_session(database, session_id);
    if (!again) return TaskAccessOutcome::unreadable(again.error());
    // A binding that has vanished counts as changed. Comparing the JSON forms covers every field
    // that the serialization includes.
    if (!*again || task_session_binding_json(**again) != task_session_binding_json(*binding))
        return TaskAccessOutcome::revoked(std::string(moved));
    auto base_again = load_session_joined_base(database, installation_id, *binding);
    if (!base_again) return outcome_of(base_again.error());
    // The task was read through the first base, so a different connection now makes that result
    // worthless even if the task itself matched.
    if (connection_value(*base_again) != connection_value(*base))
        return TaskAccessOutcome::revoked(std::string("连接配置已变化。"));
    return TaskAccessOutcome::passed();
}

// Blocks the calling thread. Returns the stop reason given by the judge, or nullopt once the token
// is cancelled.
std::optional<std::string> watch_bankruptcy_task_access(const db::V5Database& database, const CliLocator& locate,
                                                        const std::string& installation_id,
                                                        const std::string& session_id, const core::CancelToken& closed,
                                                        TaskAccessPeriods periods) {
    // One time point per loop, so judging a Feishu outcome cannot disturb the state kept for local
    // ones, and the reverse.
    std::optional<Clock::time_point> local_unreadable, feishu_unreadable;
    auto next_local = Clock::now();
    // The local check is due at once, while the first Feishu check waits a full period.
    auto next_feishu = Clock::now() + periods.feishu;
    std::mutex mu;
    std::condition_variable cv;
    while (!closed.is_cancelled()) {
        const auto due = std::min(next_local, next_feishu);
        if (Clock::now() < due) {
            std::unique_lock lock(mu);
            // The cast drops fractions of a millisecond: with 0.4 ms left it gives 0, and the
            // added 1 ms prevents a busy loop. The predicate is constantly false, so after any
            // wake-up the loop rechecks both token and clock.
            closed.wait_for(lock, cv, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()) +
                                          std::chrono::milliseconds(1),
                            [] { return false; });
            continue;
        }
        // On a tie the local cycle runs first; the Feishu one stays due and follows on the next
        // pass.
        const bool local = next_local <= next_feishu;
        auto outcome = local ? local_task_access_cycle(database, installation_id, session_id)
                             : feishu_task_access_cycle(database, locate, installation_id, session_id);
        // An outcome that arrives after closing is dropped, so a session already ending gets no
        // stop reason.
        if (closed.is_cancelled()) return std::nullopt;
        auto stop = independent_pi::judge_task_access_outcome(local ? local_unreadable : feishu_unreadable, outcome,
                                                              Clock::now());
        if (stop) return stop;
        // The next cycle of a loop is one period after this one went on.
        if (local) next_local = Clock::now() + periods.local;
        else next_feishu = Clock::now() + periods.feishu;
    }
    return std::nullopt;
}

// The lambdas capture their settings by value because the hooks outlive this call's parameters.
// Database, session and token are supplied at each call.
independent_pi::BankruptcyScopeHooks make_bankruptcy_scope_hooks(std::string installation_id,
                                                                 TaskAccessPeriods periods, CliLocator locate) {
    independent_pi::BankruptcyScopeHooks hooks;
    hooks.verify = [installation_id, locate](const db::V5Database& database, std::string_view session_id)
        -> std::expected<independent_pi::BankruptcyScopeCheck, std::string> {
        auto checked = validate_task_session(database, locate, installation_id, session_id);
        if (!checked) return std::unexpected(checked.error());
        if (!*checked) return std::unexpected(std::string(kBindingLost));
        const TaskSessionBinding& b = (*checked)->binding;
        independent_pi::BankruptcyScopeCheck out;
        out.case_id = b.case_id;
        out.output_folder = bankruptcy_progress_output_dir(b.origin, b.project_id, b.task_id);
        // A session validated without a context still succeeds; its context field just keeps its
        // default.
        if ((*checked)->context)
            out.context = render_task_context(*(*checked)->context, b.origin, b.project_id, b.task_id,
                                              std::chrono::system_clock::now());
        return out;
    };
    hooks.watch = [installation_id, periods, locate](const db::V5Database& database, const std::string& session_id,
                                                     const core::CancelToken& closed) {
        return watch_bankruptcy_task_access(database, locate, installation_id, session_id, closed, periods);
    };
    return hooks;
}

}  // namespace qm::bankruptcy
