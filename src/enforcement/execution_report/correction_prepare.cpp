/*
 * Decides whether the execution report a user is reading may be corrected, and registers the
 * commands for that check and for the case list. The check walks from the newest report version to
 * the document's identity, its live database row and finally the version on screen, and stops at
 * the first mismatch with a message for the user. It writes nothing to the database itself; on
 * success it announces a change and returns the target's document id, revision, version and update
 * time.
 */
#include "enforcement/execution_report/correction_prepare.h"

#include "foundation/commands/event_hub.h"
#include "foundation/db/host_scope.h"
#include "enforcement/execution_report/case_catalog.h"
#include "enforcement/execution_report/execution_context.h"
#include "enforcement/execution_ledgers/execution_reads.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::execution_report {

using core::Json;

Json correction_target_json(const CorrectionTargetRecord& target) {
    return Json{{"documentId", target.document_id},
                {"revision", target.revision},
                {"documentVersion", target.document_version},
                {"updatedAt", target.updated_at}};
}

std::expected<CorrectionTargetRecord, std::string> prepare_execution_report_correction(
    const db::V5Database& database, std::string_view space, std::string_view case_id,
    std::string_view visible_document_id, std::int64_t visible_document_version, commands::EventHub* app) {
    auto latest = execution_ledgers::latest_execution_report_version(database, space, case_id);
    if (!latest) return std::unexpected("读取执行工作报告失败");
    // A failed read and a case without a report are told apart, because only the second can be
    // answered by running the analysis first.
    if (!*latest) return std::unexpected("本案还没有已保存的执行工作报告，请先分析执行案情。");
    const execution_ledgers::ExecutionReportVersion report = **latest;
    auto conn = database.acquire();
    if (!conn) return std::unexpected("核验执行报告身份失败");
    // Checked by document id before the row is read. A failed check and a negative answer both
    // stop the correction, so an unverified document never becomes a target.
    auto trusted = execution_report_identity_is_trusted(conn->get(), space, case_id, report.document_id);
    if (!trusted) return std::unexpected("核验执行报告身份失败");
    if (!*trusted) return std::unexpected("当前同名文稿缺少可信执行报告身份，无法安全修改。");
    // The joins require the document, its workspace and its case to be unarchived, in the same
    // data space and bound to the given case. If one of these does not hold, no row comes back and
    // the report counts as no longer valid.
    auto st = conn->get().query(
        "SELECT d.revision, d.current_version, d.updated_at FROM workbench_documents d "
        "JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
        "AND w.archived_at IS NULL AND w.case_id = ?3 "
        "JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id AND c.archived_at IS NULL "
        "WHERE d.id = ?1 AND d.data_space_id = ?2 AND d.archived_at IS NULL",
        report.document_id, space, case_id);
    if (!st) return std::unexpected("读取执行报告版本失败");
    auto row = st->step();
    if (!row) return std::unexpected("读取执行报告版本失败");
    if (!*row) return std::unexpected("执行报告已失效，请刷新后重试。");
    CorrectionTargetRecord target{report.document_id, st->column_int64(0), st->column_int64(1), st->column_text(2)};
    // Revision 1 is refused; revision 2 with document version 1 and a non-empty update time
    // passes.
    if (target.revision < 2 || target.document_version <= 0 || target.updated_at.empty())
        return std::unexpected("执行报告已失效，请刷新后重试。");
    // Compares the document's current version with the version found by the first read. If the
    // document is at 4 and that read gave 3, the text has moved on without the projection, and the
    // correction is refused.
    if (target.document_version != report.version)
        return std::unexpected("报告正文已更新，但执行工作台投影仍对应旧版本；请先核对报告和投影，暂不能安全纠错。");
    // Both id and version must match what the user sees. This comes after the check above, so a
    // stale projection is reported as such rather than as a stale page.
    if (visible_document_id != report.document_id || visible_document_version != report.version)
        return std::unexpected("当前阅读的报告不是本案最新版本，请刷新并重新打开后再修改。");
    // Reached only when all checks have passed, so a refused request announces nothing.
    workbench_events::emit_workbench_event(app, std::string(case_id), std::nullopt, "execution");
    return target;
}

void register_execution_report_commands(commands::CommandTable& table) {
    table.add_async("prepare_execution_report_correction_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const std::string visible = QM_TRY(call.arg<std::string>("visibleDocumentId"));
        const std::int64_t version = QM_TRY(call.arg<std::int64_t>("visibleDocumentVersion"));
        // The data space is resolved from the database, not taken from the call's arguments, so a
        // page cannot name another one.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        commands::EventHub* app = call.managed_state().get<commands::EventHub>();
        // The hub managed by the application is preferred; without one, the event goes to the
        // shared hub instead of being dropped.
        auto target = prepare_execution_report_correction(*database, *space, case_id, visible, version,
                                                          app != nullptr ? app : &commands::event_hub());
        if (!target) return commands::CommandAnswer::failure(std::move(target.error()));
        return commands::CommandAnswer(correction_target_json(*target));
    });
    // Takes no arguments: the list covers the whole resolved data space.
    table.add_async("list_case_catalog_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        auto catalog = list_case_catalog(*database, *space);
        if (!catalog) return commands::CommandAnswer::failure(std::move(catalog.error()));
        return commands::CommandAnswer(std::move(*catalog));
    });
}

}  // namespace qm::execution_report
