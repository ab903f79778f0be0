#include "case/material_actions/commands.h"

#include <algorithm>
#include <string>

#include "foundation/base/diagnostic_log.h"

#include "case/analysis_jobs/material_exclusions.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/material_actions/exclusion_commands.h"
#include "case/material_actions/exclusion_undo.h"
#include "case/material_actions/reocr_request.h"
#include "case/material_actions/password_unlock.h"
#include "case/ocr/reocr.h"
#include "case/material_actions/material_metadata.h"
#include "foundation/base/paths.h"
#include "case/material_actions/failure_batch.h"

namespace qm::material_actions {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;
using core::Json;

namespace {

CommandAnswer confirm_material_exclusion_suggestion_command(CommandCall& call) {
    const auto exclusion_id = QM_TRY(call.arg<std::string>("exclusionId"));
    const auto expected_revision = QM_TRY(call.arg<int64_t>("expectedRevision"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    db::Pool& pool = database->pool();
    auto confirmed = analysis_jobs::confirm_material_exclusion_suggestion(
        pool, space, [&] { return db::resolve_host_principal(pool, space); }, exclusion_id, expected_revision);
    if (!confirmed) return CommandAnswer::failure(std::move(confirmed.error()));
    return CommandAnswer(Json::parse(analysis_jobs::material_exclusion_view_json(*confirmed)));
}

CommandAnswer exclude_case_material_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
    const auto target = QM_TRY(call.arg<material_actions::MaterialExclusionTargetInput>("target"));
    const auto reason = QM_TRY(call.opt_arg<std::string>("reasonCode"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto excluded = material_actions::exclude_case_material(
        database->pool(), material_actions::host_scope_of(database->pool()), case_id, target, reason);
    if (!excluded) return CommandAnswer::failure(std::move(excluded.error()));
    return CommandAnswer(std::move(*excluded));
}

CommandAnswer exclude_prelink_case_material_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
    const auto inventory_ref = QM_TRY(call.arg<std::string>("inventoryRef"));
    const auto reason = QM_TRY(call.opt_arg<std::string>("reasonCode"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto excluded = material_actions::exclude_prelink_case_material(
        database->pool(), material_actions::host_scope_of(database->pool()), case_id, inventory_ref, reason);
    if (!excluded) return CommandAnswer::failure(std::move(excluded.error()));
    return CommandAnswer(std::move(*excluded));
}

CommandAnswer list_case_material_exclusions_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto listed = load_case_material_exclusions(database->pool(), space, case_id);
    if (!listed) return CommandAnswer::failure(std::move(listed.error()));
    return CommandAnswer(std::move(*listed));
}

CommandAnswer undo_material_exclusion_command(CommandCall& call) {
    const auto exclusion_id = QM_TRY(call.arg<std::string>("exclusionId"));
    const auto expected_revision = QM_TRY(call.arg<int64_t>("expectedRevision"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    db::Pool& pool = database->pool();
    auto undone = revoke_material_exclusion(
        pool, space, [&] { return db::resolve_host_principal(pool, space); }, exclusion_id, expected_revision);
    if (!undone) return CommandAnswer::failure(log_material_action_failure("undo_material_exclusion", undone.error()));
    return CommandAnswer(std::move(*undone));
}

CommandAnswer undo_prelink_material_exclusion_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
    const auto exclusion_id = QM_TRY(call.arg<std::string>("exclusionId"));
    const auto expected_revision = QM_TRY(call.arg<int64_t>("expectedRevision"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    db::Pool& pool = database->pool();
    auto space = db::resolve_host_data_space(pool);
    if (!space) return CommandAnswer::failure(log_material_action_failure("undo_prelink_material_exclusion", space.error()));
    auto undone = undo_prelink_material_exclusion(
        pool, *space, [&] { return db::resolve_host_principal(pool, *space); }, case_id, exclusion_id,
        expected_revision);
    if (!undone)
        return CommandAnswer::failure(log_material_action_failure("undo_prelink_material_exclusion", undone.error()));
    return CommandAnswer(std::move(*undone));
}

CommandAnswer request_case_material_reocr_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
    // A material with a document link is named by it; one whose
    // recognition failed before it got one, by its inventory item.
    const auto link = QM_TRY(call.opt_arg<std::string>("documentLinkId"));
    const auto item = QM_TRY(call.opt_arg<std::string>("inventoryRef"));
    if (link.has_value() == item.has_value())
        return CommandAnswer::failure(std::string("请指定一份材料：documentLinkId 或 inventoryRef"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto space = db::resolve_host_data_space(database->pool());
    if (!space) {
        base::append_diagnostic_log_line(
            "[material-recognition] action=force_reocr outcome=error reason_code=data_space_unresolved");
        return CommandAnswer::failure(std::move(space.error()));
    }
    if (item) {
        const ReocrRoundStarter* starter = nullptr;
        if (auto managed = call.state<ReocrRoundStarter>()) starter = *managed;
        auto outcome = request_case_material_reocr_for_item(database->pool(), starter, *space, case_id, *item);
        if (!outcome) return CommandAnswer::failure(std::move(outcome.error()));
        return CommandAnswer(std::move(*outcome));
    }
    auto outcome = request_case_material_reocr(database->pool(), *space, case_id, *link);
    if (!outcome) return CommandAnswer::failure(std::move(outcome.error()));
    return CommandAnswer(std::move(*outcome));
}

CommandAnswer unlock_password_protected_material_v5(CommandCall& call) {
    UnlockRequest request;
    request.case_id = QM_TRY(call.arg<std::string>("caseId"));
    request.relative_path = QM_TRY(call.arg<std::string>("relativePath"));
    // Decoded here so that a refusal never repeats the value typed.
    const auto password = QM_TRY(call.arg<core::Json>("password"));
    if (!password.is_string()) {
        return CommandAnswer::failure(
            commands::invalid_args_text("password", call.command(), "invalid type: expected a string"));
    }
    request.password = password.get<std::string>();
    request.try_others = QM_TRY(call.arg<bool>("tryOthers"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    AnalysisRoundStarter start_round;
    if (auto starter = call.state<ocr::CaseReanalysisStarter>(); starter && (*starter)->start)
        start_round = (*starter)->start;
    auto report = unlock_password_protected_material(database->pool(), *paths, space, request, start_round);
    // The password lives no longer than the call.
    std::fill(request.password.begin(), request.password.end(), '\0');
    if (!report) return CommandAnswer::failure(std::move(report.error()));
    return CommandAnswer(std::move(*report));
}

CommandAnswer update_case_material_metadata_v5(CommandCall& call) {
    const auto request = QM_TRY(call.arg<CaseMaterialMetadataUpdate>("request"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto view = update_case_material_metadata(database->pool(), space, request);
    if (!view) return CommandAnswer::failure(std::move(view.error()));
    return CommandAnswer(std::move(*view));
}

CommandAnswer control_material_failure_batch_v5(CommandCall& call) {
    const auto request = QM_TRY(call.arg<material_actions::MaterialFailureBatchRequest>("request"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto view = material_actions::control_material_failure_batch(
        database->pool(), material_actions::host_scope_of(database->pool()), request);
    if (!view) return CommandAnswer::failure(std::move(view.error()));
    return CommandAnswer(std::move(*view));
}

}  // namespace


void register_material_actions_commands(CommandTable& table) {
    table.add_all(commands::CommandMode::Async,
                  {
                      {"confirm_material_exclusion_suggestion", confirm_material_exclusion_suggestion_command},
                      {"exclude_case_material", exclude_case_material_command},
                      {"exclude_prelink_case_material", exclude_prelink_case_material_command},
                      {"list_case_material_exclusions", list_case_material_exclusions_command},
                      {"undo_material_exclusion", undo_material_exclusion_command},
                      {"undo_prelink_material_exclusion", undo_prelink_material_exclusion_command},
                      {"request_case_material_reocr", request_case_material_reocr_command},
                      {"unlock_password_protected_material_v5", unlock_password_protected_material_v5},
                      {"update_case_material_metadata_v5", update_case_material_metadata_v5},
                      {"control_material_failure_batch_v5", control_material_failure_batch_v5},
                  });
}

}  // namespace qm::material_actions
