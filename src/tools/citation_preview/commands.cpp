/*
 * Registers four commands that show a cited law article or pay for fetching one. The two previews
 * read what is held locally, the quote reports estimated cost against the month's usage, and the
 * fetch may call the legal-data connector. Apart from the article preview, the commands first
 * compare the caller's data space with the host's, and a mismatch ends them. The fetch runs in a
 * fixed order: checks, in-flight mark, local lookup, run identity, connector calls, run
 * settlement. Failures of the work itself go through preview_failure or fetch_failure, which write
 * a diagnostic line and return the same text to the caller.
 */
#include "tools/citation_preview/commands.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "tools/citation_preview/article_versions.h"
#include "tools/citation_preview/cited_law_fetch.h"
#include "tools/citation_preview/legal_data_run.h"
#include "tools/citation_preview/legal_data_usage.h"
#include "tools/citation_preview/workbench_preview.h"
#include "tools/connector_road/assembly.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "law/law_source/config.h"
#include "foundation/settings/v5_settings.h"

namespace qm::citation_preview {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// The log line is built before the return moves the text away, so the two statements cannot change
// places.
CommandAnswer preview_failure(std::string text) {
    base::append_diagnostic_log_line("[citation-preview] " + text);
    return CommandAnswer::failure(std::move(text));
}

CommandAnswer fetch_failure(std::string_view command, std::string text) {
    base::append_diagnostic_log_line(fmt::format("[cited-law-fetch] command={} error={}", command, text));
    return CommandAnswer::failure(std::move(text));
}

// Succeeds only when the host's own data space equals the one asked for. The refusal wording comes
// from the caller, while a failure to resolve the space returns its own error.
std::expected<void, std::string> check_space(const db::V5Database& database, std::string_view asked,
                                             std::string_view refusal) {
    auto space = db::resolve_host_data_space(database.pool());
    if (!space) return std::unexpected(space.error());
    if (*space != asked) return std::unexpected(std::string(refusal));
    return {};
}

// The detailed error goes to the diagnostic log only; the caller gets a fixed message asking to
// retry later.
std::expected<settings::TypedV5Settings, std::string> load_fetch_settings() {
    auto typed = settings::load_typed_v5_settings();
    if (!typed) {
        base::append_diagnostic_log_line("[cited-law-fetch] settings_unreadable error=" + typed.error());
        return std::unexpected(std::string("读取软件设置失败，请稍后重试"));
    }
    return typed;
}

// Without migrated settings there is no limit to report, so the quote carries nullopt rather than
// zero.
std::optional<std::uint32_t> monthly_limit_of(const settings::V5Settings& s) {
    return s.migrated ? s.migrated->knowledge.yuandian_monthly_credit_limit : std::nullopt;
}

// Takes the in-flight mark and gives it back on every way out.
class FetchMark {
public:
    explicit FetchMark(std::string key) : key_(std::move(key)) {}
    // A copy would end the same key a second time when it is destroyed.
    FetchMark(const FetchMark&) = delete;
    FetchMark& operator=(const FetchMark&) = delete;
    std::expected<void, std::string> take() {
        QM_TRY(begin_cited_law_fetch(key_));
        // Set only after begin_cited_law_fetch succeeds. A refused take leaves it false, so the
        // destructor does not end a mark this object does not hold.
        held_ = true;
        return {};
    }
    ~FetchMark() {
        if (held_) end_cited_law_fetch(key_);
    }

private:
    std::string key_;
    bool held_ = false;
};

// fetch_command unpacks these fields by position. Swapping space and law_name would still compile,
// since both are strings, but would exchange their meaning there.
struct FetchArgs {
    std::string space, law_name;
    std::uint32_t article = 0;
    std::optional<std::string> refer_date;
    std::optional<std::int32_t> version_year;
};

// Each early return before the run identity exists leaves no run behind. Once it exists, the
// result of fetch_cited_law decides the state the run is settled with, and only then is the answer
// or error returned.
std::expected<core::Json, std::string> fetch_command(const CommandCall& call, const db::V5Database& database,
                                                     const FetchArgs& a) {
    const auto& [space, law_name, article, refer_date, version_year] = a;
    QM_TRY(check_space(database, space, "拒绝跨数据空间取回法条"));
    // The settings themselves are not used here; unreadable settings stop the fetch before the
    // mark is taken.
    QM_TRY(load_fetch_settings());
    // The optional date is settled against today's date in China. From here on the formatted
    // result is used, for the mark, the local lookup and the request alike.
    const CivilDate judgment = QM_TRY(require_past_judgment_date(refer_date, today_in_china()));
    const CitedLawLookup lookup = QM_TRY(cited_law_lookup(law_name, article));
    const std::string date = format_civil_date(judgment);

    // The article number and version year are not in the key. Articles 5 and 9 of one title, for
    // the same date and space, therefore share one mark and are not fetched side by side.
    FetchMark mark(space + "\n" + lookup.title + "\n" + date);
    QM_TRY(mark.take());

    const auto kb_root = configured_citation_kb_root();
    // The last argument is the one the article preview command fills from "former"; a fetch passes
    // false. When the local result already settles the matter, the command answers here, with no
    // run opened and no connector called.
    auto local = QM_TRY(preview_cited_law_article(kb_root, law_name, article, date, version_year, false));
    if (auto answered = local_fetch_outcome(lookup.title, local)) return answered->to_json();

    // Held in a local until the function returns, because road takes its families and services
    // from it.
    auto road_host = call.managed_state().shared<connector_road::ConnectorRoadHost>();
    if (!road_host) return std::unexpected(std::string("元典通道尚未就绪，请稍后重试"));
    const LegalDataRoad road{road_host->families, road_host->services};
    const std::string fetch_id = core::new_uuid_v4();
    // The session id is fixed for a data space and carries the "web-recheck:" prefix this run kind
    // demands, so repeated fetches share one session row. The fresh fetch_id becomes the run id
    // and tells the fetches apart.
    const auto run = QM_TRY(establish_yuandian_run_identity(database, YuandianRunKind::web_recheck, space,
                                                            "web-recheck:cited-law-fetch:" + space, fetch_id,
                                                            std::nullopt, legal_data_only_model()));
    CitedLawFetchRequest request;
    request.version_year = version_year;
    request.title = lookup.title;
    request.law_name = lookup.query_name;
    request.refer_date = date;
    request.fetch_id = fetch_id;
    request.article = article;
    CitedLawFetchContext context;
    context.kb_root = kb_root;
    // run_yuandian_tool_call takes the tool name and maps it to the connector's id itself, so the
    // connector id is turned back first. An id with no counterpart is passed on unchanged. The
    // step id becomes the call id and must meet that function's character and length rule. The
    // captures are references to locals, so context must not outlive this call.
    context.call = [&](std::string_view tool, const core::Json& args, std::string_view step_id) {
        const auto name = yuandian_tool_of_connector(tool);
        return run_yuandian_tool_call(road, run, name ? *name : tool, step_id, args);
    };
    auto outcome = fetch_cited_law(request, context);
    // Settled before the outcome is examined, so success and failure both close the run. A problem
    // in closing it is only logged and does not change the answer.
    settle_yuandian_run(database, run, outcome ? "completed" : "failed");
    if (!outcome) return std::unexpected(outcome.error());
    return outcome->to_json();
}

}  // namespace

void register_citation_preview_commands(commands::CommandTable& table) {
    table.add_async("preview_workbench_citation_v5", [](CommandCall& call) -> CommandAnswer {
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        WorkbenchCitationRequest request;
        request.data_space_id = QM_TRY(call.arg<std::string>("dataSpaceId"));
        request.session_id = QM_TRY(call.arg<std::string>("sessionId"));
        request.run_id = QM_TRY(call.arg<std::string>("runId"));
        request.citation_id = QM_TRY(call.opt_arg<std::string>("citationId"));
        request.kind = QM_TRY(call.opt_arg<std::string>("kind"));
        request.target_id = QM_TRY(call.opt_arg<std::string>("targetId"));
        // Checked before the knowledge base or law choice is read, so a foreign space gets no
        // preview work done.
        if (auto ok = check_space(*database, request.data_space_id, "拒绝跨数据空间预览引用"); !ok)
            return preview_failure(ok.error());
        CitationPreviewContext context;
        context.kb_root = configured_citation_kb_root();
        context.law_choice = law_source::read_law_source_choice(*paths);
        auto preview = preview_workbench_citation(*database, request, context);
        if (!preview) return preview_failure(preview.error());
        return preview->to_json();
    });
    table.add_async("preview_cited_law_article_v5", [](CommandCall& call) -> CommandAnswer {
        (void)QM_TRY(call.state<base::V5Paths>("paths"));
        const auto law_name = QM_TRY(call.arg<std::string>("lawName"));
        const auto article = QM_TRY(call.arg<std::uint32_t>("articleNumber"));
        const auto refer_date = QM_TRY(call.opt_arg<std::string>("referDate"));
        const auto version_year = QM_TRY(call.opt_arg<std::int32_t>("versionYear"));
        const auto former = QM_TRY(call.opt_arg<bool>("former"));
        std::expected<CitedLawArticlePreview, std::string> preview = std::unexpected(std::string());
        // An exception from reading the article is turned into the same kind of failure as a
        // returned error. The empty error above is only a starting value that one of the two paths
        // replaces.
        try {
            preview = preview_cited_law_article(configured_citation_kb_root(), law_name, article, refer_date,
                                                version_year, former.value_or(false));
        } catch (const std::exception& e) {
            preview = std::unexpected(std::string("读取法条失败:") + e.what());
        }
        if (!preview) return preview_failure(preview.error());
        return preview->to_json();
    });
    // Takes no mark and opens no run; it only reads the month's usage and pairs it with the
    // estimate.
    table.add_async("quote_cited_law_fetch_v5", [](CommandCall& call) -> CommandAnswer {
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto space = QM_TRY(call.arg<std::string>("dataSpaceId"));
        if (auto ok = check_space(*database, space, "拒绝跨数据空间取回法条"); !ok)
            return fetch_failure("quote", ok.error());
        auto typed = load_fetch_settings();
        if (!typed) return fetch_failure("quote", typed.error());
        auto usage = legal_data_month_usage(*database, monthly_limit_of(typed->settings));
        if (!usage) return fetch_failure("quote", usage.error());
        return CitedLawFetchQuote{cited_law_fetch_estimate(), usage->used, usage->limit}.to_json();
    });
    table.add_async("fetch_cited_law_article_v5", [](CommandCall& call) -> CommandAnswer {
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        FetchArgs args;
        args.space = QM_TRY(call.arg<std::string>("dataSpaceId"));
        args.law_name = QM_TRY(call.arg<std::string>("lawName"));
        args.article = QM_TRY(call.arg<std::uint32_t>("articleNumber"));
        args.refer_date = QM_TRY(call.opt_arg<std::string>("referDate"));
        args.version_year = QM_TRY(call.opt_arg<std::int32_t>("versionYear"));
        // The steps inside fetch_command return plain errors, which are logged here once under
        // "fetch". Argument errors above leave earlier and do not pass through fetch_failure.
        auto answer = fetch_command(call, *database, args);
        if (!answer) return fetch_failure("fetch", answer.error());
        return std::move(*answer);
    });
}

}  // namespace qm::citation_preview
