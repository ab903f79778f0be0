/*
 * Exposes contract drafts, drafting preferences, the credits ledger and the lawyer insights as
 * commands. A handler takes the managed database, reads its arguments, calls a database function
 * and converts the result to JSON. For drafts, preferences and credits the conversion runs through
 * the to_json overloads with answer, or through done for writes that return nothing; both put a
 * prefix before the driver's text. The insights commands work on the pool directly and pass their
 * errors on without a prefix.
 */
#include "foundation/db/commands.h"

#include <string>
#include <utility>
#include <vector>

#include "foundation/commands/feature_usage.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/db/contract_drafts.h"
#include "foundation/db/credits_ledger.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/lawyer_insights.h"

namespace qm::db {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;
using core::Json;

namespace {

// The keys are what callers of the commands read, in snake case, although the arguments arrive in
// camel case. Renaming a key here changes the answer of every command that returns a draft.
Json to_json(const db::ContractDraft& d) {
    return Json{{"id", d.id},
                {"contract_name", d.contract_name},
                {"contract_type", d.contract_type},
                {"stance", d.stance},
                {"requirement", d.requirement},
                {"status", d.status},
                {"latest_version", d.latest_version},
                {"created_at", d.created_at},
                {"updated_at", d.updated_at}};
}

// A version that was not based on an earlier one still has the based_on_version key, with null as
// its value, so callers need not test whether the key is there.
Json to_json(const db::ContractDraftVersion& v) {
    return Json{{"id", v.id},
                {"draft_id", v.draft_id},
                {"version_no", v.version_no},
                {"source", v.source},
                {"based_on_version", v.based_on_version ? Json(*v.based_on_version) : Json(nullptr)},
                {"purpose", v.purpose},
                {"draft_md", v.draft_md},
                {"change_summary", v.change_summary},
                {"is_final", v.is_final},
                {"created_at", v.created_at}};
}

Json to_json(const db::ContractPreference& p) {
    return Json{{"id", p.id},
                {"contract_type", p.contract_type},
                {"topic", p.topic},
                {"preference", p.preference},
                {"source", p.source},
                {"created_at", p.created_at}};
}

Json to_json(const db::YuandianCreditsMonth& m) {
    return Json{{"year_month", m.year_month},
                {"credits_used", m.credits_used},
                {"api_calls", m.api_calls},
                {"kb_hits", m.kb_hits},
                {"updated_at", m.updated_at}};
}

// Nests the month objects through the overload above. Without a previous month prev_month is null,
// which is not the same as a month whose counts are zero.
Json to_json(const db::YuandianCreditsOverview& o) {
    return Json{{"current", to_json(o.current)},
                {"prev_month", o.prev_month ? to_json(*o.prev_month) : Json(nullptr)},
                {"total_credits", o.total_credits},
                {"total_api_calls", o.total_api_calls},
                {"total_kb_hits", o.total_kb_hits},
                {"ledger_has_records", o.ledger_has_records}};
}

template <class T>
Json to_json_array(const std::vector<T>& items) {
    // Starting from an array, not a default value, makes an empty list come out as [] and not as
    // null.
    Json out = Json::array();
    for (const T& item : items) out.push_back(to_json(item));
    return out;
}

// A database failure as one string: the command's prefix, then the driver's text.
template <class T>
CommandAnswer answer(const db::DbResult<T>& result, std::string_view prefix) {
    // With the prefix "读取版本列表失败:" the caller sees that text followed directly by the driver's
    // message, so any space between them has to be part of the prefix.
    if (!result) return CommandAnswer::failure(std::string(prefix) + result.error().text());
    // Chosen at compile time: a result with a to_json overload of its own, such as a draft,
    // becomes one object, and anything else is taken as a vector and becomes an array. A new
    // struct therefore needs an overload declared above, or it lands in the array branch and fails
    // to compile.
    if constexpr (requires { to_json(*result); }) {
        return CommandAnswer(to_json(*result));
    } else {
        return CommandAnswer(to_json_array(*result));
    }
}

// A write without a value: null, or the prefix and the driver's text.
CommandAnswer done(const db::DbResult<void>& result, std::string_view prefix) {
    // Separate from answer because a void result has no value to convert.
    if (!result) return CommandAnswer::failure(std::string(prefix) + result.error().text());
    return CommandAnswer::null();
}

}  // namespace

// Arguments are read one by one before the database function is called, so a missing one ends the
// command before anything is written.
void register_contract_draft_commands(CommandTable& table) {
    table.add_async("save_contract_draft", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        db::NewContractDraft draft;
        draft.contract_name = QM_TRY(call.arg<std::string>("contractName"));
        draft.contract_type = QM_TRY(call.arg<std::string>("contractType"));
        draft.stance = QM_TRY(call.arg<std::string>("stance"));
        draft.requirement = QM_TRY(call.arg<std::string>("requirement"));
        draft.draft_md = QM_TRY(call.arg<std::string>("draftMd"));
        return answer(db::save_contract_draft(*database, draft), "保存合同草案失败:");
    });
    table.add_async("add_contract_draft_version", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        db::NewContractDraftVersion v;
        v.draft_id = QM_TRY(call.arg<std::string>("draftId"));
        v.source = QM_TRY(call.arg<std::string>("source"));
        // The one optional argument here: a version may be added without naming the version it
        // came from.
        v.based_on_version = QM_TRY(call.opt_arg<int64_t>("basedOnVersion"));
        v.purpose = QM_TRY(call.arg<std::string>("purpose"));
        v.draft_md = QM_TRY(call.arg<std::string>("draftMd"));
        v.change_summary = QM_TRY(call.arg<std::string>("changeSummary"));
        return answer(db::add_contract_draft_version(*database, v), "保存新版本失败:");
    });
    table.add_async("list_contract_draft_versions", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string draft_id = QM_TRY(call.arg<std::string>("draftId"));
        return answer(db::list_contract_draft_versions(*database, draft_id), "读取版本列表失败:");
    });
    table.add_async("add_contract_preference", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string contract_type = QM_TRY(call.arg<std::string>("contractType"));
        const std::string topic = QM_TRY(call.arg<std::string>("topic"));
        const std::string preference = QM_TRY(call.arg<std::string>("preference"));
        // Trimming serves only this test. A preference made up of blanks is refused, while one
        // with blanks around real text is passed on unchanged, blanks included.
        if (core::trim_unicode_whitespace(preference).empty()) return CommandAnswer::failure("偏好内容不能为空");
        // The source is fixed to "user" and is not read from the call, so a caller cannot record a
        // preference under another source.
        return answer(db::add_contract_preference(*database, contract_type, topic, preference, "user"),
                      "保存起草偏好失败:");
    });
    table.add_async("list_contract_preferences", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return answer(db::list_contract_preferences(*database), "读取起草偏好失败:");
    });
    // Ids are used exactly as received.
    table.add_async("list_contract_drafts", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return answer(db::list_contract_drafts(*database), "读取合同草案列表失败:");
    });
    table.add_async("delete_contract_draft", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        // The id goes to the database function untrimmed, so an id with a stray space is a
        // different id.
        return done(db::delete_contract_draft(*database, id), "删除合同草案失败:");
    });
    table.add_async("delete_contract_preference", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        return done(db::delete_contract_preference(*database, id), "删除起草偏好失败:");
    });
    table.add_async("mark_contract_draft_final", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string draft_id = QM_TRY(call.arg<std::string>("draftId"));
        const std::string version_id = QM_TRY(call.arg<std::string>("versionId"));
        // Takes the draft as well as the version, so the database function knows which draft the
        // mark belongs to.
        return done(db::mark_contract_draft_final(*database, draft_id, version_id), "标记最终版失败:");
    });
}

void register_credits_commands(CommandTable& table) {
    table.add_async("get_yuandian_credits_overview", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // Worked out on each call, so a program left running over the end of a month asks for the
        // new month without a restart.
        const std::string month = db::current_year_month();
        const CapabilityDataSpaceResolver* resolver = QM_TRY(call.state<CapabilityDataSpaceResolver>());
        // The resolver can be managed while its function is still empty. That gets its own
        // message, and calling the empty function would throw.
        if (!resolver->resolve) return CommandAnswer::failure("数据空间解析未就绪");
        auto data_space = resolver->resolve();
        // The resolver's error is already a finished text and goes out without the database
        // prefix.
        if (!data_space) return CommandAnswer::failure(std::move(data_space.error()));
        return answer(db::load_yuandian_credits_overview(*database, *data_space, month), "数据库错误: ");
    });
}

void register_lawyer_insights_commands(CommandTable& table) {
    table.add_async("get_lawyer_insights", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The data space comes from the database itself and not from the caller, so the page
        // cannot ask for the insights of another one.
        const std::string data_space = QM_TRY(db::resolve_host_data_space(database->pool()));
        auto insights = db::load_lawyer_insights(database->pool(), data_space);
        if (!insights) return CommandAnswer::failure(std::move(insights.error()));
        // Counted only once the insights have loaded; a failed query does not add to the usage.
        commands::count_feature_usage(call.managed_state(), "action:lawyer_insights_query");
        return CommandAnswer(db::lawyer_insights_to_json(*insights));
    });
    table.add_async("export_lawyer_insights_markdown", [](CommandCall& call) -> CommandAnswer {
        const std::string save_path = QM_TRY(call.arg<std::string>("savePath"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string data_space = QM_TRY(db::resolve_host_data_space(database->pool()));
        // Loaded again for the export, so the file holds the figures of this moment, which may
        // differ from those last shown on the page. This also comes before the grant is looked at,
        // so a failed load does not use it up.
        auto insights = db::load_lawyer_insights(database->pool(), data_space);
        if (!insights) return CommandAnswer::failure(std::move(insights.error()));
        // Only where the user chose to save: a page cannot name any other file.
        commands::PathGrants& grants = commands::path_grants();
        // Has to stay ahead of the write: this check is what ties the path sent by the page to a
        // place the user picked.
        if (!grants.may_write(save_path)) return CommandAnswer::failure(commands::save_not_granted_text(save_path));
        auto written = db::write_lawyer_insights_markdown(save_path, insights->markdown);
        // Returning here leaves the grant unspent, so after a failed write the same path can be
        // tried again without asking the user anew.
        if (!written) return CommandAnswer::failure(std::move(written.error()));
        // Spent only after a successful write, and with the same path string that was checked
        // above.
        grants.consume_write(save_path);
        // Answers with the path as it was received, so the caller can show where the file went.
        return CommandAnswer(Json(save_path));
    });
}

// The single entry point for this group; a new set of database commands has to be added here to
// reach a table filled through it.
void register_db_commands(CommandTable& table) {
    register_contract_draft_commands(table);
    register_credits_commands(table);
    register_lawyer_insights_commands(table);
}

}  // namespace qm::db
