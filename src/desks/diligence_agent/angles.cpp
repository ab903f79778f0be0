/*
 * Stores, clears and lists the evaluation angle kept per report section of a diligence project,
 * and exposes this as page commands. The four database operations share one opening: resolve the
 * personal data space, then let one check decide whether the project may be used. Writes run that
 * check inside their own transaction, so the state they judged is the state they change. Failures
 * travel up as the finished sentence for the lawyer, already logged where they arose, and callers
 * pass them on untouched. The command handlers send the change event only once a write has been
 * committed.
 */
#include "desks/diligence_agent/angles.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "desks/diligence_agent/access.h"
#include "desks/diligence_agent/report.h"
#include "casework/independent_pi/store.h"
#include "agent/output_gates/diligence_gate.h"
#include "workspace/workbench/snapshot.h"

namespace qm::diligence_agent {

namespace {

// Technical failures share one general sentence; the label, which tells the failing step, goes
// only to the diagnostic log.
std::unexpected<std::string> operation_failed(std::string_view label) {
    base::append_diagnostic_log_line("[diligence-angles] operation failed: " + std::string(label));
    return std::unexpected(std::string("暂时无法读取或保存尽调项目，请稍后重试。"));
}
// For requests the lawyer can correct: the sentence reaches the caller, while the log gets a fixed
// line without it.
std::unexpected<std::string> refused(std::string sentence) {
    base::append_diagnostic_log_line("[diligence-angles] request refused");
    return std::unexpected(std::move(sentence));
}

std::expected<std::string, std::string> angle_data_space(const db::V5Database& database) {
    auto space = independent_pi::resolve_personal_data_space(database);
    if (!space) return operation_failed("personal_space_read");
    return *space;
}

// The checks run from project to section, so an archived project is reported as archived even when
// the section key is wrong too. Callers that concern no single section pass nullopt and skip the
// last check.
std::expected<void, std::string> check_angle_project(db::Connection& conn, std::string_view space,
                                                     std::string_view project_id,
                                                     std::optional<std::string_view> node_key) {
    // Filtering by data space in the query makes a project of another space look the same as a
    // missing one, and both get the same refusal.
    auto st = conn.query("SELECT matter_kind,archived_at FROM case_files WHERE id=? AND data_space_id=?", project_id,
                         space);
    if (!st) return operation_failed("project_read");
    auto row = st->step();
    // Two levels: an empty result of step() is a failed read, while a false value inside it means
    // no row was found.
    if (!row) return operation_failed("project_read");
    if (!*row) return refused("这个尽调项目不存在或不属于当前个人数据空间。");
    if (st->column_text(0) != "diligence") return refused("这个项目不是尽调项目。");
    if (!st->column_is_null(1)) return refused("这个尽调项目已归档，不能继续操作。");
    // A section counts as writable exactly when a report template loads for its key; the template
    // itself is not used here.
    if (node_key && !load_diligence_report_template(*node_key)) return refused("请选择报告里可写稿的章节。");
    return {};
}

}  // namespace

// Listing, setting and taking over all answer through this function, so the page gets one shape
// from the three.
core::Json section_angle_json(const SectionAngle& a) {
    return core::Json{{"nodeKey", a.node_key}, {"angleText", a.angle_text}, {"source", a.source}, {"givenAt", a.given_at}};
}

std::expected<SectionAngle, std::string> save_section_angle(const db::V5Database& database,
                                                            std::string_view project_id, std::string_view node_key,
                                                            const std::optional<std::string>& angle_text) {
    auto space = angle_data_space(database);
    if (!space) return std::unexpected(space.error());
    // The write transaction opens before the project is checked, so the project cannot be archived
    // by another writer between the check and the insert.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return operation_failed("angle_begin");
    if (auto ok = check_angle_project(txn->conn(), *space, project_id, node_key); !ok) return std::unexpected(ok.error());
    std::optional<std::string> text = angle_text;
    std::string source = "lawyer";
    // Only an absent text selects the review focus. An empty string is still a text and goes on to
    // the length check below.
    if (!text) {
        auto st = txn->conn().query("SELECT review_focus FROM diligence_profile WHERE case_id=? AND data_space_id=?",
                                    project_id, *space);
        if (!st) return operation_failed("review_focus_read");
        auto row = st->step();
        if (!row) return operation_failed("review_focus_read");
        // A missing profile row and a NULL column both end as nullopt, and together with a blank
        // text they lead to the same refusal.
        std::optional<std::string> focus = *row ? st->column_optional_text(0) : std::nullopt;
        if (!focus || core::is_blank(*focus))
            return refused("本项目还没有填写关注重点，请先填写或直接输入本节评价角度。");
        text = std::move(focus);
        source = "review_focus";
    }
    // Both sources pass through here, so a review focus that is too short is refused as well. What
    // gets stored is the returned text, not the raw input: "  重点判断历次出资是否到位  " is saved without its
    // outer spaces.
    auto angle = output_gates::extract_custom_angle(text);
    if (!angle) return refused("评价角度太短，请写清本节要重点判断什么");
    // The time is taken once and kept in the result, so the answer carries the same given_at as
    // the row.
    SectionAngle out{std::string(node_key), *angle, source, core::now_rfc3339()};
    // One row per project and section: saving again replaces text, source and time in place. The
    // conflict target relies on a unique key over case_id and node_key.
    if (!txn->conn().execute(
            "INSERT INTO diligence_section_angles(case_id,data_space_id,node_key,angle_text,source,given_at) "
            "VALUES(?,?,?,?,?,?) ON CONFLICT(case_id,node_key) DO UPDATE SET angle_text=excluded.angle_text,"
            "source=excluded.source,given_at=excluded.given_at",
            project_id, *space, node_key, out.angle_text, out.source, out.given_at))
        return operation_failed("angle_save");
    // The angle is returned only after the commit succeeds, which is what lets the handler
    // announce it as a fact.
    if (!txn->commit()) return operation_failed("angle_commit");
    return out;
}

std::expected<void, std::string> clear_section_angle(const db::V5Database& database, std::string_view project_id,
                                                     std::string_view node_key) {
    auto space = angle_data_space(database);
    if (!space) return std::unexpected(space.error());
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return operation_failed("clear_begin");
    if (auto ok = check_angle_project(txn->conn(), *space, project_id, node_key); !ok) return std::unexpected(ok.error());
    // Deleting no row still counts as success, so clearing a section that has no angle can be
    // repeated freely.
    if (!txn->conn().execute("DELETE FROM diligence_section_angles WHERE case_id=? AND data_space_id=? AND node_key=?",
                             project_id, *space, node_key))
        return operation_failed("angle_clear");
    if (!txn->commit()) return operation_failed("clear_commit");
    return {};
}

std::expected<std::vector<SectionAngle>, std::string> list_section_angles(const db::V5Database& database,
                                                                          std::string_view project_id) {
    auto space = angle_data_space(database);
    if (!space) return std::unexpected(space.error());
    auto conn = database.acquire();
    if (!conn) return operation_failed("list_acquire");
    // The first star opens the expected, the second the connection handle inside it.
    if (auto ok = check_angle_project(**conn, *space, project_id, std::nullopt); !ok) return std::unexpected(ok.error());
    // The order is that of the key as text, for example "debts.s06" before "incorporation.s04".
    auto st = (*conn)->query("SELECT node_key,angle_text,source,given_at FROM diligence_section_angles WHERE case_id=? "
                             "AND data_space_id=? ORDER BY node_key",
                             project_id, *space);
    if (!st) return operation_failed("angle_list");
    std::vector<SectionAngle> out;
    while (true) {
        auto row = st->step();
        // A failure partway drops the rows read so far, so the caller never mistakes a partial
        // list for the whole one.
        if (!row) return operation_failed("angle_list");
        if (!*row) break;
        out.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
    }
    return out;
}

std::expected<core::Json, std::string> list_diligence_project_items(const db::V5Database& database,
                                                                    std::string_view project_id) {
    auto space = angle_data_space(database);
    if (!space) return std::unexpected(space.error());
    {
        // The block gives the connection back before the workbench calls below, which are handed
        // the pool, so this function does not hold one connection while they work.
        auto conn = database.acquire();
        if (!conn) return operation_failed("items_acquire");
        if (auto ok = check_angle_project(**conn, *space, project_id, std::nullopt); !ok)
            return std::unexpected(ok.error());
    }
    // This comes after the project check, so an unknown id gets the refusal about a missing
    // project, whatever its form.
    if (!core::is_uuid(project_id)) return operation_failed("workspace_resolve");
    // A project with two live case workspaces cannot be resolved to one, and that ends here as a
    // general failure.
    auto workspace = workbench::resolve_workbench_workspace(database.pool(), *space, "case", project_id);
    if (!workspace) return operation_failed("workspace_resolve");
    auto snapshot = workbench::load_default_shell_snapshot(database.pool(), *space, workspace->workspace_id);
    if (!snapshot) return operation_failed("items_read");
    // Starting from an array makes a project without items answer [] and not null.
    core::Json out = core::Json::array();
    for (const auto& item : snapshot->items)
        out.push_back(core::Json{{"id", item.id}, {"kind", item.kind}, {"title", item.title}});
    return out;
}

namespace {

// The change stands when a page cannot be told of it; the log says so.
void emit_angle_changed(std::string_view project_id, std::string_view node_key) {
    // The result of emit tests true when delivery failed, the reverse of the expected values
    // elsewhere in this code.
    if (commands::event_hub().emit("diligence-project-changed",
                                   core::Json{{"caseId", project_id}, {"kind", "section_angle"}, {"nodeKey", node_key}}))
        base::append_diagnostic_log_line("[diligence-angles] project change notification failed");
}

}  // namespace

// The handlers differ only in arguments and operation; a failure's sentence becomes the command's
// answer unchanged. The two list commands send no event.
void register_diligence_angle_commands(commands::CommandTable& table) {
    using commands::CommandAnswer;
    using commands::CommandCall;
    table.add_async("list_diligence_project_items_v5", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto items = list_diligence_project_items(*database, case_id);
        if (!items) return CommandAnswer::failure(items.error());
        return CommandAnswer(std::move(*items));
    });
    table.add_async("list_diligence_section_angles_v5", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto angles = list_section_angles(*database, case_id);
        if (!angles) return CommandAnswer::failure(angles.error());
        core::Json out = core::Json::array();
        for (const auto& a : *angles) out.push_back(section_angle_json(a));
        return CommandAnswer(std::move(out));
    });
    table.add_async("set_diligence_section_angle_v5", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const auto node_key = QM_TRY(call.arg<std::string>("nodeKey"));
        const auto text = QM_TRY(call.arg<std::string>("angleText"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The text is a plain string here, so the optional is always filled and this command never
        // falls back to the review focus.
        auto saved = save_section_angle(*database, case_id, node_key, text);
        if (!saved) return CommandAnswer::failure(saved.error());
        emit_angle_changed(case_id, node_key);
        return CommandAnswer(section_angle_json(*saved));
    });
    table.add_async("use_review_focus_as_section_angle_v5", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const auto node_key = QM_TRY(call.arg<std::string>("nodeKey"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // nullopt is what asks for the review focus to be taken over.
        auto saved = save_section_angle(*database, case_id, node_key, std::nullopt);
        if (!saved) return CommandAnswer::failure(saved.error());
        emit_angle_changed(case_id, node_key);
        return CommandAnswer(section_angle_json(*saved));
    });
    table.add_async("clear_diligence_section_angle_v5", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const auto node_key = QM_TRY(call.arg<std::string>("nodeKey"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto cleared = clear_section_angle(*database, case_id, node_key);
        if (!cleared) return CommandAnswer::failure(cleared.error());
        // Sent even when there was no angle to delete, since the operation does not report whether
        // a row went away.
        emit_angle_changed(case_id, node_key);
        return CommandAnswer(core::Json(nullptr));
    });
}

}  // namespace qm::diligence_agent
