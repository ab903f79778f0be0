/*
 * Answers the commands that plan a re-check of one answer's citations, run it in the background,
 * report on it, cancel it, apply its results and read its receipts. WebRecheckState links them: a
 * run puts its batch there, and status, cancel and apply look it up by batch, space, session and
 * run. The commands that take the database first check that the request names the host's own data
 * space. A run does not rely on the plan the caller saw; it builds the plan again and checks the
 * ticked keys and the monthly credits against it. Its answer is just the batch id, with which the
 * caller then asks for the status.
 */
#include "tools/web_recheck/commands.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "tools/citation_preview/legal_data_usage.h"
#include "tools/citation_preview/turn_proof.h"
#include "foundation/core/ids.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "law/local_kb/layout.h"
#include "foundation/settings/v5_settings.h"
#include "tools/web_recheck/plan.h"

namespace qm::web_recheck {

namespace {

using commands::CommandAnswer;
using commands::CommandCall;

// Together these address one answer. All three are plain strings passed on by position, so the
// compiler will not notice a swap; the order is space, session, run throughout.
struct Ids {
    std::string space, session, run;
};

// Stops at the first argument that cannot be read. The error is already a finished command answer,
// so callers return it as it stands, without a log line.
std::expected<Ids, CommandAnswer> read_ids(CommandCall& call) {
    auto space = call.arg<std::string>("dataSpaceId");
    if (!space) return std::unexpected(CommandAnswer(std::unexpected(space.error())));
    auto session = call.arg<std::string>("sessionId");
    if (!session) return std::unexpected(CommandAnswer(std::unexpected(session.error())));
    auto run = call.arg<std::string>("runId");
    if (!run) return std::unexpected(CommandAnswer(std::unexpected(run.error())));
    return Ids{*space, *session, *run};
}

// The same text goes to the diagnostic log and to the caller. The log line is formatted first,
// because the text is moved into the answer.
CommandAnswer logged(std::string_view label, std::string text) {
    base::append_diagnostic_log_line(fmt::format("[web-recheck] command={} error={}", label, text));
    return CommandAnswer::failure(std::move(text));
}

// Compares the space in the request with the one the database resolves for this host. A failure to
// resolve it is passed on under its own text, apart from the refusal for a foreign space.
std::expected<void, std::string> check_recheck_scope(db::V5Database& database, const std::string& space) {
    auto resolved = db::resolve_host_data_space(database.pool());
    if (!resolved) return std::unexpected(resolved.error());
    if (*resolved != space) return std::unexpected(std::string("拒绝跨数据空间复核"));
    return {};
}

std::expected<settings::V5Settings, std::string> read_recheck_settings(const base::V5Paths& paths) {
    auto s = settings::load_v5_settings(paths, paths.variant);
    if (!s) {
        // The cause goes to the log alone; the caller gets a general text that asks for another
        // try.
        base::append_diagnostic_log_line(fmt::format("[web-recheck] settings_unreadable error={}", s.error().text()));
        return std::unexpected(std::string("读取软件设置失败，请稍后重试"));
    }
    return std::move(*s);
}

// The completed turn proved and its payloads read in one read-only unit.
std::expected<std::vector<Json>, std::string> read_run(db::V5Database& database, const Ids& ids, bool payloads) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected("读取本轮记录失败:" + conn.error().text());
    // Declared after the connection, so on an early return it is destroyed first, while the
    // connection is still held.
    citation_preview::ReadUnit unit(conn->get());
    if (auto o = unit.open(); !o) return std::unexpected("读取本轮记录失败:" + o.error());
    if (auto t = citation_preview::ensure_citation_turn_completed(conn->get(), ids.space, ids.session, ids.run); !t)
        return std::unexpected(t.error());
    std::vector<Json> out;
    // Without payloads the turn is still proved to be completed, and the empty list returned then
    // says nothing about the run's tool calls.
    if (payloads) {
        auto p = citation_preview::load_run_tool_execution_payloads(conn->get(), ids.run);
        if (!p) return std::unexpected(p.error());
        out = std::move(*p);
    }
    // A unit that does not end properly fails the read, even though the payloads have been loaded
    // by then.
    if (auto e = unit.end(); !e) return std::unexpected("结束只读查询失败:" + e.error());
    return out;
}

std::optional<local_kb::KbLayout> layout_of(const base::V5Paths& paths, const settings::V5Settings& settings) {
    return local_kb::configured_kb_layout_of(paths.variant, settings);
}

// Settings without a migrated part and settings without a limit both give nullopt, which
// run_command takes as no limit to check.
std::optional<std::uint32_t> monthly_limit(const settings::V5Settings& s) {
    return s.migrated ? s.migrated->knowledge.yuandian_monthly_credit_limit : std::nullopt;
}

// The plan as both commands build it.
struct BuiltPlan {
    std::vector<RecheckPlanItem> items;
    std::vector<ReceiptFile> receipts;
    std::optional<local_kb::KbLayout> layout;
    // Kept so that both commands take the monthly limit from the same settings the layout came
    // from.
    settings::V5Settings settings;
};

// Reads the settings before the database, so unreadable settings fail early. The items come from
// the stored payloads and the layout, and the history from earlier receipts is then laid over
// them.
std::expected<BuiltPlan, std::string> build_plan(db::V5Database& database, const base::V5Paths& paths, const Ids& ids) {
    auto settings = read_recheck_settings(paths);
    if (!settings) return std::unexpected(settings.error());
    auto payloads = read_run(database, ids, true);
    if (!payloads) return std::unexpected(payloads.error());
    BuiltPlan plan;
    plan.layout = layout_of(paths, *settings);
    plan.items = build_recheck_items(*payloads, plan.layout);
    plan.receipts = list_run_receipts(paths, ids.space, ids.session, ids.run);
    apply_item_history(plan.items, plan.receipts);
    // Moved last, since the layout above is still read from the settings.
    plan.settings = std::move(*settings);
    return plan;
}

// Gives pointers into items, in the order of the keys and not of the plan. They hold only while
// that vector lives unchanged, so the caller must keep the plan until it has copied what it needs.
// One bad key fails the whole choice; nothing is dropped silently.
std::expected<std::vector<const RecheckPlanItem*>, std::string> select_run_items(const std::vector<RecheckPlanItem>& items,
                                                                                const std::vector<std::string>& keys) {
    if (keys.empty()) return std::unexpected(std::string("请至少勾选一条"));
    if (keys.size() > kMaxRecheckItems) return std::unexpected(fmt::format("一次最多复核 {} 条", kMaxRecheckItems));
    // A repeated tick is named as such, whether or not the item is still in the plan.
    std::set<std::string> seen;
    for (const auto& key : keys)
        if (!seen.insert(key).second) return std::unexpected(std::string("勾选里有重复的条目"));
    std::vector<const RecheckPlanItem*> out;
    for (const auto& key : keys) {
        auto it = std::find_if(items.begin(), items.end(), [&](const RecheckPlanItem& i) {
            // The target is tested along with the status because run_command dereferences it for
            // each chosen item.
            return i.item_key == key && i.status == RecheckEligibility::reviewable && i.target;
        });
        if (it == items.end()) return std::unexpected(std::string("所选条目已不可复核，请重新打开清单"));
        out.push_back(&*it);
    }
    return out;
}

// Reads only and reserves nothing. The credits used and the monthly limit go out with the items,
// so that the caller can weigh the cost before a run.
CommandAnswer plan_command(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    auto ids = read_ids(call);
    if (!ids) return std::move(ids.error());
    if (auto s = check_recheck_scope(*database, ids->space); !s) return logged("plan", s.error());
    auto plan = build_plan(*database, *paths, *ids);
    if (!plan) return logged("plan", plan.error());
    auto usage = citation_preview::legal_data_month_usage(*database, monthly_limit(plan->settings));
    if (!usage) return logged("plan", usage.error());
    return CommandAnswer(plan_json(ids->run, plan->items, RecheckUsage{usage->used, usage->limit}));
}

// Goes from checks to effects: arguments, scope and settings, then the reservation, the plan, the
// credits and the choice, and last the opened run, the batch and the task. A failure along the way
// leaves no batch behind.
CommandAnswer run_command(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    // The background task outlives this command, so it needs a share in the state and not just a
    // pointer to it.
    std::shared_ptr<WebRecheckState> state_holder = call.managed_state().shared<WebRecheckState>();
    // Reached when there is no shared state to be had; the plain lookup is made for the error
    // answer it yields.
    if (!state_holder) QM_TRY(call.state<WebRecheckState>("state"));
    WebRecheckServices* services = QM_TRY(call.state<WebRecheckServices>("services"));
    auto ids = read_ids(call);
    if (!ids) return std::move(ids.error());
    const auto keys = QM_TRY(call.arg<std::vector<std::string>>("itemKeys"));
    auto fail = [&](std::string text) { return logged("run", std::move(text)); };
    if (auto s = check_recheck_scope(*database, ids->space); !s) return fail(s.error());
    // Only tested here, so that unreadable settings fail before anything is reserved. The values
    // used further down come from build_plan's own read.
    auto settings_probe = read_recheck_settings(*paths);
    if (!settings_probe) return fail(settings_probe.error());
    const std::string batch_id = core::new_uuid_v4();
    // Taken before the plan is built, so that a second run for the same answer is refused at once
    // and not after both have gone through the checks. Until it is disarmed, leaving the command
    // gives it up.
    auto reservation = state_holder->register_recheck_batch(ids->space, ids->session, ids->run, batch_id);
    if (!reservation) return fail("这条回答正在复核，请等它结束");
    auto plan = build_plan(*database, *paths, *ids);
    if (!plan) return fail(plan.error());
    auto usage = citation_preview::legal_data_month_usage(*database, monthly_limit(plan->settings));
    if (!usage) return fail(usage.error());
    auto chosen = select_run_items(plan->items, keys);
    if (!chosen) return fail(chosen.error());
    // The sum of the estimates, taken as the most this run may cost.
    std::uint64_t ceiling = 0;
    for (const auto* item : *chosen) ceiling += item->estimated_credits;
    if (usage->limit) {
        // Caps the sum at the largest value instead of letting it wrap round to a small one that
        // would pass the limit. With 95 used and a ceiling of 10 the total is 105: a limit of 100
        // refuses the run, a limit of 105 lets it through, since reaching the limit exactly is
        // allowed.
        const std::uint64_t total =
            usage->used > std::numeric_limits<std::uint64_t>::max() - ceiling ? std::numeric_limits<std::uint64_t>::max()
                                                                              : usage->used + ceiling;
        if (*usage->limit < total)
            return fail(fmt::format("本月元典积分将超过上限（已用 {}，本次最多 {}，上限 {}）", usage->used, ceiling,
                                    *usage->limit));
    }
    // The re-check's calls go under a run of their own, apart from ids->run, the run whose answer
    // is being checked.
    const std::string batch_run_id = core::new_uuid_v4();
    if (!services->open_run) return fail("元典通道尚未就绪，请稍后重试");
    // Opened after all the checks, because an opened run also has to be closed. No return lies
    // between here and the task, which is handed close_run for that purpose.
    auto port = services->open_run(ids->space, ids->session, ids->run, batch_run_id);
    if (!port) return fail(port.error());

    RecheckBatch batch;
    batch.data_space_id = ids->space;
    batch.session_id = ids->session;
    batch.run_id = ids->run;
    batch.batch_id = batch_id;
    batch.started_at = recheck_now();
    batch.state = RecheckBatchState::running;
    // Copies what the batch needs, since the chosen pointers lead into the plan, which ends with
    // this command.
    for (const auto* item : *chosen) {
        RecheckBatchItem b;
        b.target = item->target;
        b.item_key = item->item_key;
        b.label = item->target->label;
        b.kind = item->target->kind;
        b.source = item->target->source;
        batch.items.push_back(std::move(b));
    }
    // The batch goes in before the reservation is disarmed, so there is no moment in which neither
    // guards the answer against a second run. It also has to be there before the task starts, and
    // before the caller can ask for its status.
    state_holder->insert_batch(std::move(batch));
    reservation->disarm();

    RecheckRunContext context{ids->space, ids->session, ids->run, batch_id, batch_run_id, state_holder,
                              *port,      *paths,       services->close_run};
    // Captures the context by value: the task may still be running when this frame is gone.
    auto task = [context] { recheck_batch_task(context); };
    // A given spawn takes the place of the shared pool. The pool's token is not handed to the
    // task; a batch is cancelled through the state, by its ids.
    if (services->spawn) services->spawn(std::move(task));
    else core::WorkerPool::shared().spawn([task](const core::CancelToken&) { task(); });
    return CommandAnswer(Json(batch_id));
}

}  // namespace

void register_web_recheck_commands(commands::CommandTable& table) {
    table.add_async("web_recheck_plan_v5", plan_command);
    table.add_async("web_recheck_run_v5", run_command);
    // Needs no database: the batch is looked up in memory, and each lookup that gives no view is
    // answered with the same text.
    table.add_async("web_recheck_status_v5", [](CommandCall& call) -> CommandAnswer {
        WebRecheckState* state = QM_TRY(call.state<WebRecheckState>("state"));
        auto ids = read_ids(call);
        if (!ids) return std::move(ids.error());
        const auto batch = QM_TRY(call.arg<std::string>("batchId"));
        auto r = state->batch_status(batch, ids->space, ids->session, ids->run);
        if (auto* view = std::get_if<Json>(&r)) return CommandAnswer(std::move(*view));
        return logged("status", "复核批次已过期，请重新打开复核");
    });
    table.add_async("web_recheck_cancel_v5", [](CommandCall& call) -> CommandAnswer {
        WebRecheckState* state = QM_TRY(call.state<WebRecheckState>("state"));
        auto ids = read_ids(call);
        if (!ids) return std::move(ids.error());
        const auto batch = QM_TRY(call.arg<std::string>("batchId"));
        // Like the status, this gives one text for each failed lookup, whichever id did not match.
        if (state->cancel_batch(batch, ids->space, ids->session, ids->run) != Lookup::ok)
            return logged("cancel", "复核批次已过期");
        return CommandAnswer::null();
    });
    // Unlike a run, the apply works within the command, so the answer already carries the result
    // of each item.
    table.add_async("web_recheck_apply_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        WebRecheckState* state = QM_TRY(call.state<WebRecheckState>("state"));
        WebRecheckServices* services = QM_TRY(call.state<WebRecheckServices>("services"));
        auto ids = read_ids(call);
        if (!ids) return std::move(ids.error());
        const auto batch = QM_TRY(call.arg<std::string>("batchId"));
        const auto keys = QM_TRY(call.arg<std::vector<std::string>>("itemKeys"));
        if (auto s = check_recheck_scope(*database, ids->space); !s) return logged("apply", s.error());
        ApplyServices apply;
        apply.response_store = services->response_store;
        apply.close_run = services->close_run;
        // Unreadable settings are no error at this point; the layout stays empty, which the apply
        // takes as having no knowledge base.
        if (auto s = settings::load_v5_settings(*paths, paths->variant)) apply.layout = layout_of(*paths, *s);
        const Ids copy = *ids;
        // Binds the ids of the answer, so that the apply has to supply just its own run id. An
        // absent open_run comes back as an error when a run is asked for, and cache items, which
        // ask for none, are not held up by it.
        apply.open_run = [services, copy](const std::string& apply_run) {
            if (!services->open_run)
                return std::expected<std::shared_ptr<RecheckLegalDataPort>, std::string>(
                    std::unexpected(std::string("元典通道尚未就绪，请稍后重试")));
            return services->open_run(copy.space, copy.session, copy.run, apply_run);
        };
        auto r = apply_web_recheck_items(*state, *paths, apply, ids->space, ids->session, ids->run, batch, keys);
        if (!r) return logged("apply", r.error());
        return CommandAnswer(std::move(*r));
    });
    table.add_async("web_recheck_receipt_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        auto ids = read_ids(call);
        if (!ids) return std::move(ids.error());
        if (auto s = check_recheck_scope(*database, ids->space); !s) return logged("receipt", s.error());
        // Called for the proof alone: the turn must be completed before its receipts are shown,
        // but no payloads are loaded.
        if (auto r = read_run(*database, *ids, false); !r) return logged("receipt", r.error());
        Json out = Json::array();
        // The receipts are read through the paths and not from the state, so they can be had
        // without a batch in memory. With none found the answer is an empty array, not null.
        for (const auto& r : list_run_receipts(*paths, ids->space, ids->session, ids->run)) out.push_back(receipt_json(r));
        return CommandAnswer(std::move(out));
    });
}

}  // namespace qm::web_recheck
