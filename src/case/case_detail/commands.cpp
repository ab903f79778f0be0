/*
 * Registers the case-detail commands and translates between the command shell and this module's
 * functions. A handler fetches the database from the call's state, reads its arguments, resolves
 * the host data space where the called function does not do so itself, and turns the expected
 * result into an answer. The helpers check request members one by one, so a refusal names the
 * member and the type that was wanted. QM_TRY leaves a handler at the first error, so the module
 * functions run on fully read arguments.
 */
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "case/case_detail/case_detail.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace qm::case_detail {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using core::Json;

namespace {

// Takes the result by value and moves out of it, so a caller that still needs the error text has
// to read it beforehand.
CommandAnswer answer(std::expected<Json, std::string> result) {
    if (!result) return CommandAnswer::failure(std::move(result.error()));
    return CommandAnswer(std::move(*result));
}

// A member of an argument object, or the shell's refusal naming it.
template <class Check>
std::expected<Json, CommandError> member(const CommandCall& call, std::string_view key, const Json& object,
                                         std::string_view name, Check check, std::string_view expected) {
    // A member that is present but null is not missing: it goes on to the type check, and a string
    // member is then refused for its type.
    if (!object.contains(name))
        return std::unexpected(CommandError(
            commands::invalid_args_text(key, call.command(), "missing field `" + std::string(name) + "`")));
    const Json& v = object[std::string(name)];
    if (!check(v))
        return std::unexpected(CommandError(commands::invalid_args_text(
            key, call.command(), "invalid type: " + std::string(v.type_name()) + ", expected " + std::string(expected))));
    return v;
}

// The request object, or its array form of the six values in order.
std::expected<UpdateCaseOverviewValueRequest, CommandError> update_request(const CommandCall& call) {
    Json raw = QM_TRY(call.arg<Json>("request"));
    // The positions are part of the call format: element 0 becomes `caseFileId` and element 5
    // `expectedRevision`. Reordering the list would give array callers swapped values.
    static constexpr std::string_view names[] = {"caseFileId", "tableName", "logicalKey",
                                                 "fieldName",  "value",     "expectedRevision"};
    // An array of five or seven elements is not converted and falls to the type refusal below.
    if (raw.is_array() && raw.size() == 6) {
        Json obj = Json::object();
        for (size_t i = 0; i < 6; ++i) obj[std::string(names[i])] = raw[i];
        raw = std::move(obj);
    }
    if (!raw.is_object())
        return std::unexpected(CommandError(commands::invalid_args_text(
            "request", call.command(), "invalid type: " + std::string(raw.type_name()) + ", expected struct UpdateCaseOverviewValueRequest")));
    auto is_text = [](const Json& v) { return v.is_string(); };
    UpdateCaseOverviewValueRequest r;
    // Members are read in this order and the first fault ends the reading, so a request with a
    // missing table name and a bad revision reports the table name.
    r.case_file_id = QM_TRY(member(call, "request", raw, "caseFileId", is_text, "a string")).get<std::string>();
    r.table_name = QM_TRY(member(call, "request", raw, "tableName", is_text, "a string")).get<std::string>();
    r.logical_key = QM_TRY(member(call, "request", raw, "logicalKey", is_text, "a string")).get<std::string>();
    r.field_name = QM_TRY(member(call, "request", raw, "fieldName", is_text, "a string")).get<std::string>();
    // Any type passes, null included, but the key has to be there: leaving `value` out is refused,
    // while sending null is accepted here.
    r.value = QM_TRY(member(call, "request", raw, "value", [](const Json&) { return true; }, "any value"));
    // Asks for an integer, so a number held as floating point, such as 3.5, is refused and not
    // rounded.
    r.expected_revision = QM_TRY(member(call, "request", raw, "expectedRevision",
                                        [](const Json& v) { return v.is_number_integer(); }, "i64"))
                              .get<int64_t>();
    return r;
}

}  // namespace

// The handlers capture nothing and look the database up when they are called, so the table can be
// filled before a database is at hand.
void register_case_detail_commands(commands::CommandTable& table) {
    table.add_async("load_case_detail_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        // The detail may list thousands of materials, so it arrives as finished ASCII text and is
        // passed on as it is, without a JSON tree in between.
        auto text = load_case_detail_answer_text(database->pool(), *space, case_id);
        if (!text) return CommandAnswer::failure(std::move(text.error()));
        return CommandAnswer::json_text(std::move(*text));
    });
    table.add_async("load_case_overview_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        return answer(load_case_overview_answer(database->pool(), *space, case_id));
    });
    table.add_async("update_case_overview_projection_value_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto request = QM_TRY(update_request(call));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        // A manual edit carries no write context, unlike an accepted confirmation, which passes
        // its expected report version and its own id.
        auto written = write_case_overview_value(database->pool(), *space, request, OverviewWriter::manual, std::nullopt);
        // Logged before the return, because `written` is moved from there. The error is sanitized
        // for the log, while the answer keeps its text.
        if (!written)
            base::write_diagnostic_log_line_direct("[case_read] command=update_case_overview_value failed: " +
                                                   base::sanitize_log_message(written.error()));
        return answer(std::move(written));
    });
    table.add_async("review_case_field_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const Json raw = QM_TRY(call.arg<Json>("request"));
        // A parse error is wrapped in the same invalid-arguments text that the member checks give,
        // so the caller sees one form of refusal.
        auto request = field_review_request_from_json(raw);
        if (!request)
            return CommandAnswer::failure(commands::invalid_args_text("request", call.command(), request.error()));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        return answer(review_case_field(database->pool(), *space, *request));
    });
    table.add_async("change_case_classification_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const Json input = QM_TRY(call.arg<Json>("input"));
        auto is_text = [](const Json& v) { return v.is_string(); };
        const auto case_id = QM_TRY(member(call, "input", input, "caseFileId", is_text, "a string"));
        const auto requested = QM_TRY(member(call, "input", input, "primaryClassification", is_text, "a string"));
        // No data space is resolved here: the called function does it and reports a failure under
        // its own code.
        return answer(change_case_classification(database->pool(), case_id.get<std::string>(), requested.get<std::string>()));
    });
}

}  // namespace qm::case_detail
