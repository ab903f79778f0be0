/*
 * Answers the page's bid radar commands by joining the store, the run lock, the run state and the
 * fetch run. Each handler first takes its managed state and arguments, leaving early if one can't
 * be had, then turns store and run errors into failure texts. A refresh and the opening of a
 * detail page both need the single run lock, so neither can start while the other works. During a
 * refresh the run state is updated step by step, which lets the status command report progress
 * from another call.
 */
#include "enforcement/bid_radar/commands.h"

#include "foundation/core/utf8.h"

#include <string_view>
#include <utility>

#include "enforcement/bid_radar/cebpub_source.h"
#include "enforcement/bid_radar/detail_pass.h"
#include "enforcement/bid_radar/detail_readers.h"
#include "enforcement/bid_radar/records_json.h"
#include "enforcement/bid_radar/run.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/run_state.h"
#include "enforcement/bid_radar/store.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bid_radar {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

namespace {

constexpr std::string_view kNoticeNotFound = "未找到该公告";

// Turns a store result into an answer. The value is moved out, so `result` must not be read
// afterwards.
template <typename T>
CommandAnswer answer(std::expected<T, BidRadarError> result) {
    if (!result) return CommandAnswer::failure(result.error().text());
    return CommandAnswer(std::move(*result));
}

// `column` is both the name of the boolean argument and the column handed to the store. It must
// therefore come from a literal at registration, as it does below, and not from the caller's
// input.
CommandAnswer set_flag(CommandCall& call, std::string_view column) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::string id = QM_TRY(call.arg<std::string>("id"));
    const bool value = QM_TRY(call.arg<bool>(column));
    auto changed = set_notice_flag(*database, id, column, value);
    if (!changed) return CommandAnswer::failure(changed.error().text());
    // The store succeeded but no notice had this id; that is told apart from a database error
    // above.
    if (!*changed) return CommandAnswer::failure(std::string(kNoticeNotFound));
    return CommandAnswer::null();
}

// The filter may come as an array of its values in key order; missing
// trailing values take their defaults, so a short array is read as the
// object of the keys it gives.
std::expected<BidNoticeQuery, commands::CommandError> filter_arg(CommandCall& call) {
    Json raw = QM_TRY(call.arg<Json>("filter"));
    const auto& fields = core::JsonRecord<BidNoticeQuery>::fields;
    // An array longer than the known keys is left as it is, since its extra values have no key to
    // go to. A shorter one is rebuilt by position: `[true]` becomes an object holding only the
    // first key. The order of `fields` is thus part of the command's contract, and moving a key
    // changes what callers' arrays mean.
    if (raw.is_array() && raw.size() <= std::size(fields)) {
        Json object = Json::object();
        for (size_t i = 0; i < raw.size(); ++i) object[std::string(fields[i].key)] = raw[i];
        raw = std::move(object);
    }
    auto query = core::decode_json<BidNoticeQuery>(raw);
    if (!query)
        return std::unexpected(
            commands::CommandError(commands::invalid_args_text("filter", call.command(), query.error().message)));
    return std::move(*query);
}

// Serves both listing commands. With `paged` false the limit in the filter has no effect, so three
// notices come back even for a limit of 1.
CommandAnswer list(CommandCall& call, bool paged) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const BidNoticeQuery query = QM_TRY(filter_arg(call));
    return answer(list_notices(*database, query, core::system_clock_instance().now(), paged));
}

// The page's text shown with the notice, cut on a character boundary.
constexpr size_t kDetailTextLimit = 20000;

// One detail page of 中国招标投标公共服务平台, opened in the local browser
// while no run holds the lock; what it says is merged into the notice.
CommandAnswer open_cebpub_detail(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    BidRadarRunLock* lock = QM_TRY(call.state<BidRadarRunLock>("runLock"));
    const std::string id = QM_TRY(call.arg<std::string>("id"));
    // Taken before anything is looked up and held until the function returns, so the merge into
    // the notice is also done under the lock. Every early return below gives it back.
    auto permit = lock->try_acquire();
    if (!permit) return CommandAnswer::failure(BidRadarError::already_running().text());
    auto stored = notice_source(*database, id);
    if (!stored) return CommandAnswer::failure(stored.error().text());
    if (!*stored) return CommandAnswer::failure(std::string(kNoticeNotFound));
    const std::string site(kCebpubName);
    // The detail reader used below knows this one site's pages, so notices from other sources are
    // turned away before a browser is looked for.
    if ((*stored)->source_id != "cebpub") return CommandAnswer::failure("该公告不是" + site + "的公告");
    const std::string& url = (*stored)->source_url;
    // The address comes from stored data and is about to be opened in a browser, so only web
    // schemes go through.
    if (!(url.starts_with("https://") || url.starts_with("http://")))
        return CommandAnswer::failure("该公告的详情地址无效");
    std::optional<CcgpBrowserTools> tools;
    // The setup is optional state, and its lookup function may be empty or find nothing; all three
    // cases end in the same message.
    if (const auto* setup = call.managed_state().get<BidRadarRunSetup>(); setup && setup->ccgp_tools)
        tools = setup->ccgp_tools();
    if (!tools) return CommandAnswer::failure("未找到 Chrome 或 Edge，无法打开详情页");
    auto browser = start_ccgp_browser(*tools);
    if (!browser) return CommandAnswer::failure(BidRadarError::fetch(site, browser.error().message).text());
    auto page = ccgp_load_page(**browser, url, call.cancel_token(), site);
    // Closed before the page is checked, so a failed load doesn't leave the browser running.
    close_ccgp_browser(**browser);
    if (!page) return CommandAnswer::failure(page.error().text());
    const BidNoticeDetail detail = read_cebpub_detail(page->html);
    // One time stamp is both stored with the notice and returned, so the page shows exactly what
    // the listing will give later.
    const std::string checked =
        core::format_rfc3339_local(core::system_clock_instance().now(), core::Rfc3339Digits::Seconds);
    auto changed = update_notice_details(*database, id, checked, detail, page_announces_changed_deadline(page->html));
    if (!changed) return CommandAnswer::failure(changed.error().text());
    const std::string text = html_to_plain_text(page->html);
    Json out = Json::object();
    out["changed"] = *changed;
    out["checkedAt"] = checked;
    out["text"] = std::string(core::cut_at_char_boundary(text, kDetailTextLimit));
    return CommandAnswer(std::move(out));
}

}  // namespace

// Starts from a copy, so the setup itself is unchanged. The map function is asked on each call,
// and for an id found in both, its root wins.
std::map<std::string, std::string, std::less<>> BidRadarRunSetup::roots() const {
    auto out = site_roots;
    if (site_map)
        for (auto& [id, root] : site_map()) out[id] = root;
    return out;
}

// Walks the text pair by pair. A pair it can't use is skipped without an error, and when an id is
// given twice the later usable root replaces the earlier one.
std::map<std::string, std::string, std::less<>> parse_tender_site_map(std::string_view text) {
    std::map<std::string, std::string, std::less<>> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view pair = text.substr(0, comma);
        // Without a further comma the rest becomes empty, which ends the loop after this last
        // pair.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // Splits at the first "=", so a root may hold further ones, as in a query string.
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string id(core::trim_unicode_whitespace(pair.substr(0, eq)));
        std::string root(core::trim_unicode_whitespace(pair.substr(eq + 1)));
        while (root.ends_with("/")) root.pop_back();
        if (id.empty() || !(root.starts_with("http://") || root.starts_with("https://"))) continue;
        out[id] = root;
    }
    return out;
}

// The names given here are what callers use. The handlers find their objects by type in the
// managed state when called, so that state may be filled after registration.
void register_bid_radar_commands(CommandTable& table) {
    table.add_async("bid_radar_get_settings", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto settings = load_bid_radar_settings(*database);
        if (!settings) return CommandAnswer::failure(settings.error().text());
        return CommandAnswer(settings_to_json(*settings));
    });
    table.add_async("bid_radar_save_settings", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const BidRadarSettings requested = QM_TRY(call.arg<BidRadarSettings>("settings"));
        auto normalized = normalize_bid_radar_settings(requested);
        if (!normalized) return CommandAnswer::failure(std::move(normalized.error()));
        if (auto saved = save_bid_radar_settings(*database, *normalized); !saved)
            return CommandAnswer::failure(saved.error().text());
        // Read back instead of echoing the request, because the last run's time and result are not
        // taken from the page and only the store has them.
        auto stored = load_bid_radar_settings(*database);
        if (!stored) return CommandAnswer::failure(stored.error().text());
        return CommandAnswer(settings_to_json(*stored));
    });
    table.add_async("bid_radar_run_status", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        BidRadarRunState* state = QM_TRY(call.state<BidRadarRunState>("runState"));
        // Taken once, so that running, run id and progress belong to the same moment, and before
        // the settings are loaded. A run seen here as finished has therefore already had its
        // chance to store its last run time.
        const auto snapshot = state->snapshot();
        auto settings = load_bid_radar_settings(*database);
        if (!settings) return CommandAnswer::failure(settings.error().text());
        Json out = Json::object();
        out["running"] = snapshot.running;
        out["runId"] = snapshot.run_id ? Json(*snapshot.run_id) : Json(nullptr);
        out["progress"] = snapshot.progress ? *snapshot.progress : Json(nullptr);
        out["lastRunAt"] = settings->last_run_at ? Json(*settings->last_run_at) : Json(nullptr);
        out["lastRunResult"] = settings->last_run_result ? Json(*settings->last_run_result) : Json(nullptr);
        // The sites by id, in run order, for the page to name them.
        Json sources = Json::array();
        for (const auto& source : bid_radar_sources())
            sources.push_back(Json{{"id", std::string(source.id)}, {"name", std::string(source.name)}});
        out["sources"] = std::move(sources);
        return CommandAnswer(std::move(out));
    });
    table.add_async("bid_radar_refresh", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        BidRadarRunLock* lock = QM_TRY(call.state<BidRadarRunLock>("runLock"));
        BidRadarRunState* state = QM_TRY(call.state<BidRadarRunState>("runState"));
        // Refused at once when a run or a detail page holds the lock. The permit lives to the end
        // of this handler, covering the fetch and the storing of its result.
        auto permit = lock->try_acquire();
        if (!permit) return CommandAnswer::failure(BidRadarError::already_running().text());
        auto settings = load_bid_radar_settings(*database);
        if (!settings) return CommandAnswer::failure(settings.error().text());
        BidRadarRunSetup setup;
        // Copied, so replacing the managed setup doesn't alter a run under way. With none managed,
        // the defaults apply.
        if (const auto* given = call.managed_state().get<BidRadarRunSetup>()) setup = *given;
        BidRadarRunContext context;
        context.settings = std::move(*settings);
        // The start of the run. This same text goes to `after_run`, the summary and the stored
        // last run, so the three agree.
        context.reference_time =
            core::format_rfc3339_local(core::system_clock_instance().now(), core::Rfc3339Digits::Seconds);
        context.site_roots = setup.roots();
        if (setup.ccgp_tools) context.ccgp_tools = setup.ccgp_tools();
        // A program killed mid-run left its browser's work folder; the lock
        // held here means no fetcher of this program works there now.
        if (context.ccgp_tools) clear_leftover_ccgp_folders(context.ccgp_tools->work_base);
        const std::string run_id = core::new_uuid_v4();
        // The settings failure above returns before this point, so it can't leave the state
        // showing a run that never began.
        state->begin(run_id);
        const auto outcomes = run_bid_radar_fetch(
            *database, context, run_id,
            [state](const BidRadarProgress& p) {
                Json payload = progress_to_json(p);
                // Recorded before the event goes out, so a listener that asks for the status finds
                // this step or a later one. The payload is moved only on its second use.
                state->record(payload);
                commands::event_hub().emit("bid-radar-progress", std::move(payload));
            },
            setup.options, call.cancel_token());
        const std::string finished =
            core::format_rfc3339_local(core::system_clock_instance().now(), core::Rfc3339Digits::Seconds);
        if (setup.after_run) setup.after_run(context.reference_time);
        const BidRadarRunSummary summary = summarize_run(context.reference_time, finished, outcomes);
        // Stored before the state is finished, then checked after it: a failed write is still
        // reported, but the status doesn't stay on running.
        auto stored = store_last_run(*database, context.reference_time, run_result_text(outcomes));
        state->finish();
        if (!stored) return CommandAnswer::failure(stored.error().text());
        return CommandAnswer(run_summary_to_json(summary));
    });
    table.add_async("bid_radar_list", [](CommandCall& call) { return list(call, false); });
    table.add_async("bid_radar_list_page", [](CommandCall& call) { return list(call, true); });
    table.add_async("bid_radar_facets", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return answer(notice_facets(*database));
    });
    table.add_async("bid_radar_set_ignored", [](CommandCall& call) { return set_flag(call, "ignored"); });
    table.add_async("bid_radar_set_starred", [](CommandCall& call) { return set_flag(call, "starred"); });
    table.add_async("bid_radar_open_cebpub_detail", open_cebpub_detail);
}

}  // namespace qm::bid_radar
