// The ask-user event of a live run: the question recorded as a durable
// request, and a trusted confirmation tied to it so that the answer can be
// applied later only if nothing changed meanwhile.
#include <fmt/format.h>

#include <algorithm>

#include "agent/agent_store/ask_user.h"
#include "agent/agent_store/store_internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::agent_store {

namespace {

using core::trim_unicode_whitespace;

// Turns a run's questions into a durable request, ties a trusted confirmation to it and returns
// the event for the front end. handle_ask_user_event begins the request first, because both
// binders store its id and revision in a pending row of their own. Beside these they put hashes of
// the question and the expected answer, and the versions of the data the answer concerns. A
// question that misses a binder's fixed form, or whose records are not found, is still asked, but
// without that binding. The lists below limit what an overview question may confirm; an unknown
// field gets an empty one.
const std::vector<std::string_view>& allowed_values(std::string_view field) {
    static const std::vector<std::string_view> stage = {"破产",     "终本恢复", "恢复执行", "首次执行", "执行异议",
                                                        "执行复议", "执行监督", "再审审查", "再审",     "二审",
                                                        "一审",     "仲裁",     "立案",     "执行",     "审查监督"};
    static const std::vector<std::string_view> status = {"破产中", "立案中", "仲裁中", "待开庭", "审理中", "已调解",
                                                         "上诉期", "二审中", "再审中", "执行中", "已结案", "接案"};
    static const std::vector<std::string_view> side = {"申请执行人", "被申请人", "被执行人", "被上诉人",
                                                       "公诉机关",   "原告方",   "被告方",   "申请人",
                                                       "上诉人",     "被告人",   "第三人"};
    static const std::vector<std::string_view> none;
    if (field == "procedure_stage") return stage;
    if (field == "case_status") return status;
    if (field == "our_side") return side;
    return none;
}

// Why a trusted case-overview question cannot confirm its candidate.
std::optional<std::string_view> overview_refusal(const std::vector<AskQuestion>& qs) {
    // This test must come first: callers guarantee a trusted confirmation on the front question
    // just when it is the sole one, and the code below dereferences it.
    if (qs.size() != 1) return "not_single_question";
    const AskQuestion& q = qs.front();
    // Typed input or several choices could give an answer other than the single option whose hash
    // is stored with the binding.
    if (q.allow_input) return "allow_input";
    if (q.multiple) return "multiple";
    if (q.options.size() < 2) return "too_few_options";
    // The proposal's texts are trimmed but the options are not. A candidate with stray spaces
    // still matches a plain option, while an option with a leading space matches no candidate.
    const std::string_view field = trim_unicode_whitespace(q.trusted_confirmation->field_name);
    const std::string_view candidate = trim_unicode_whitespace(q.trusted_confirmation->candidate_option);
    if (std::find(q.options.begin(), q.options.end(), candidate) == q.options.end()) return "candidate_not_in_options";
    const auto& allowed = allowed_values(field);
    // An unknown field name ends here too, because its list of allowed values is empty.
    if (std::find(allowed.begin(), allowed.end(), candidate) == allowed.end()) return "candidate_not_allowed";
    return std::nullopt;
}

// Writes a log line and changes nothing: the ask goes on without a binding. The refusal concerns
// the whole list, so the first question with a trusted confirmation settles it and the loop stops
// there.
void validate_overview_confirmation_question(const std::vector<AskQuestion>& qs) {
    for (const auto& q : qs) {
        if (!q.trusted_confirmation) continue;
        if (auto reason = overview_refusal(qs))
            base::append_diagnostic_log_line(fmt::format("[case-overview] case_overview_confirmation_rejected reason={} field={}",
                                                         *reason, trim_unicode_whitespace(q.trusted_confirmation->field_name)));
        return;
    }
}

std::string selected_answer_hash(const AskQuestion& q, std::string_view candidate) {
    // For question Q and option 一审 the hashed text is "Q → 一审". The arrow and its spaces are part
    // of the hash, so whoever compares an answer with it must build the text in exactly this way.
    return core::sha256_hex(q.question + " → " + std::string(candidate));
}

std::expected<void, std::string> bind_overview_confirmation(db::Pool& pool, const UserInputRequestScope& scope,
                                                            const std::vector<AskQuestion>& qs,
                                                            const UserInputRequest& request) {
    // An empty proposal covers both a plain question, which logs nothing, and a refused one, whose
    // reason is logged by the call below.
    const auto proposal = extract_overview_confirmation_proposal(qs);
    if (!proposal) {
        validate_overview_confirmation_question(qs);
        return {};
    }
    const auto& [field, candidate] = *proposal;
    auto dberr = [](const db::DbError& e) { return e.text(); };
    auto conn = QM_TRY_MAP(pool.acquire(), dberr);
    std::string case_id;
    {
        auto s = QM_TRY_MAP(conn->prepare("SELECT case_id FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 "
                                          "AND scope_kind = 'case' AND case_id IS NOT NULL AND archived_at IS NULL"),
                            dberr);
        QM_TRY_MAP(s.bind(1, scope.workspace_id), dberr);
        QM_TRY_MAP(s.bind(2, scope.data_space_id), dberr);
        // A workspace that is archived or has no case gives nothing to confirm against, so the
        // question stays unbound without an error.
        if (!QM_TRY_MAP(s.step(), dberr)) return {};
        case_id = s.column_text(0);
    }
    int64_t report_version = 0;
    {
        // Picks the newest projection that matches the report head's current version and catalog
        // and whose elements still hash to the stored value. It must be unconfirmed under a
        // current head, or stale for the one reason report_materials_stale with a matching receipt
        // and a complete structure. quillmark_sha256_hex is not built into SQLite, so the
        // connection has to provide it.
        auto s = QM_TRY_MAP(
            conn->prepare(
                "SELECT p.report_version FROM case_overview_host_projections p "
                "JOIN case_overview_host_projection_contracts c ON c.projection_id = p.id AND c.data_space_id = p.data_space_id "
                "JOIN case_overview_report_heads h ON h.id = p.report_head_id AND h.data_space_id = p.data_space_id "
                "AND h.case_file_id = p.case_file_id "
                "WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 AND c.contract_state = 'case_elements_present' "
                "AND c.case_elements_sha256 = quillmark_sha256_hex(c.case_elements_json) "
                "AND h.current_report_version = p.report_version AND h.current_catalog_id = p.catalog_id "
                "AND h.current_catalog_manifest_sha256 = p.catalog_manifest_sha256 "
                "AND ((h.freshness_state = 'current' AND p.status = 'generated_unconfirmed') "
                "  OR (p.status = 'stale' AND p.stale_reason = 'report_materials_stale' "
                "      AND EXISTS (SELECT 1 FROM case_overview_host_projection_receipts r WHERE r.projection_id = p.id "
                "        AND r.data_space_id = p.data_space_id AND r.case_file_id = p.case_file_id "
                "        AND r.report_head_id = p.report_head_id AND r.head_revision = p.head_revision "
                "        AND r.report_version_id = p.report_version_id AND r.report_version = p.report_version "
                "        AND r.workbench_document_id = p.workbench_document_id "
                "        AND r.workbench_document_version = p.workbench_document_version "
                "        AND r.body_sha256 = p.body_sha256 AND r.projection_payload_sha256 = p.payload_sha256 "
                "        AND r.provenance_kind = p.provenance_kind AND r.rule_version = p.rule_version) "
                "      AND EXISTS (SELECT 1 FROM case_overview_structurally_complete_host_projections x "
                "        WHERE x.projection_id = p.id AND x.data_space_id = p.data_space_id))) "
                "ORDER BY p.report_version DESC, p.created_at DESC LIMIT 1"),
            dberr);
        QM_TRY_MAP(s.bind(1, scope.data_space_id), dberr);
        QM_TRY_MAP(s.bind(2, case_id), dberr);
        if (!QM_TRY_MAP(s.step(), dberr)) {
            base::append_diagnostic_log_line(
                "[case-overview] case_overview_confirmation_unbound reason=no_writable_projection field=" + field);
            return {};
        }
        report_version = s.column_int64(0);
    }
    // Stays 0 when the field has no override row. With a row at revision 4 the binding expects 4,
    // so a later override can be told from the state at the time of asking.
    int64_t override_revision = 0;
    {
        auto s = QM_TRY_MAP(conn->prepare("SELECT revision FROM case_overview_case_element_value_overrides "
                                          "WHERE data_space_id = ?1 AND case_file_id = ?2 AND table_name = 'case_elements' "
                                          "AND logical_key = 'case_elements:overview' AND field_name = ?3"),
                            dberr);
        QM_TRY_MAP(s.bind(1, scope.data_space_id), dberr);
        QM_TRY_MAP(s.bind(2, case_id), dberr);
        QM_TRY_MAP(s.bind(3, field), dberr);
        if (QM_TRY_MAP(s.step(), dberr)) override_revision = s.column_int64(0);
    }
    // The value is stored and hashed as JSON text, so the surrounding quotation marks count
    // towards the hash.
    const std::string candidate_json = QM_TRY(detail::json_string_strict(candidate));
    // The hash covers the whole question as JSON, not just its wording.
    const std::string question_json = QM_TRY(detail::dump_strict(ask_question_to_json(qs.front())));
    const std::string now = detail::now();
    // If the request already has a binding, DO NOTHING keeps the first one, together with the
    // report version and override revision it expected.
    QM_TRY_MAP(conn->execute(
                   "INSERT INTO workbench_case_overview_confirmations (id, data_space_id, case_file_id, workspace_id, "
                   "session_id, run_id, run_epoch, user_input_request_id, user_input_request_revision, field_name, "
                   "candidate_value_json, candidate_value_sha256, question_sha256, selected_answer_sha256, "
                   "expected_report_version, expected_override_revision, state, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 'pending', ?17, ?17) "
                   "ON CONFLICT(user_input_request_id) DO NOTHING",
                   core::new_uuid_v4(), scope.data_space_id, case_id, scope.workspace_id, scope.session_id, scope.run_id,
                   scope.run_epoch, request.request_id, request.revision, field, candidate_json,
                   core::sha256_hex(candidate_json), core::sha256_hex(question_json),
                   selected_answer_hash(qs.front(), candidate), report_version, override_revision, now),
               dberr);
    return {};
}

std::expected<void, std::string> bind_execution_lead_confirmation(db::Pool& pool, const UserInputRequestScope& scope,
                                                                  const std::vector<AskQuestion>& qs,
                                                                  const UserInputRequest& request) {
    if (qs.size() != 1 || !qs.front().trusted_execution_lead_confirmation) return {};
    const AskQuestion& q = qs.front();
    const auto& proposal = *q.trusted_execution_lead_confirmation;
    const std::string_view candidate_id = trim_unicode_whitespace(proposal.candidate_id);
    // The form is fixed: two options in exactly this order, with the first as the candidate. A
    // question that differs is asked without a binding, and so is one whose candidate id is not a
    // UUID.
    if (q.allow_input || q.multiple || q.options.size() != 2 || q.options[0] != "继续核验" || q.options[1] != "暂不核验" ||
        trim_unicode_whitespace(proposal.candidate_option) != "继续核验" || !core::is_uuid(candidate_id))
        return {};
    // One text serves the failures to connect, prepare, bind and step, so the caller does not
    // learn which of them occurred.
    const std::string read_failed = "读取执行线索候选确认范围失败";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(read_failed);
    // The candidate must belong to a research run started from this very session and agent run,
    // under the same principal and in a case workspace that is not archived. It must also be
    // deferred, with a confirmed identity, a depth of 1 or 2 and an external entity id.
    auto s = (*conn)->prepare(
        "SELECT r.id, r.case_file_id, r.workspace_id, r.revision, r.principal_id FROM execution_lead_research_runs r "
        "JOIN execution_lead_research_subjects s ON s.run_id = r.id AND s.data_space_id = r.data_space_id "
        "AND s.case_file_id = r.case_file_id "
        "JOIN workbench_workspaces w ON w.id = r.workspace_id AND w.data_space_id = r.data_space_id "
        "AND w.scope_kind = 'case' AND w.case_id = r.case_file_id AND w.archived_at IS NULL "
        "JOIN agent_runs a ON a.id = r.source_agent_run_id AND a.data_space_id = r.data_space_id "
        "AND a.session_id = r.source_session_id AND a.principal_id = r.principal_id "
        "WHERE r.data_space_id = ?1 AND r.workspace_id = ?2 AND r.source_session_id = ?3 AND r.source_agent_run_id = ?4 "
        "AND r.principal_id IS NOT NULL AND s.id = ?5 AND s.expansion_state = 'deferred' "
        "AND s.identity_state = 'confirmed' AND s.depth IN (1, 2) AND s.external_entity_id IS NOT NULL LIMIT 1");
    if (!s || !s->bind(1, scope.data_space_id) || !s->bind(2, scope.workspace_id) || !s->bind(3, scope.session_id) ||
        !s->bind(4, scope.run_id) || !s->bind(5, candidate_id))
        return std::unexpected(read_failed);
    auto row = s->step();
    if (!row) return std::unexpected(read_failed);
    if (!*row) return {};
    // The columns are copied out before the reset, because they can be read only while the
    // statement stands on its row. Index 3, the revision, is an integer and is read separately.
    const std::string lead_run = s->column_text(0), case_id = s->column_text(1), workspace = s->column_text(2),
                      principal = s->column_text(4);
    const int64_t lead_revision = s->column_int64(3);
    // Ends the read before the insert runs on the same connection.
    s->reset();
    auto question_json = detail::dump_strict(ask_question_to_json(q));
    if (!question_json) return std::unexpected(std::string("执行线索确认问题序列化失败"));
    const std::string now = detail::now();
    // The conflict is on data space and request together, so a repeated ask keeps the first
    // binding and the lead run revision stored with it.
    auto inserted = (*conn)->execute(
        "INSERT INTO execution_lead_candidate_confirmations (id, data_space_id, case_file_id, workspace_id, "
        "source_session_id, source_agent_run_id, lead_run_id, candidate_id, lead_run_revision, principal_id, "
        "user_input_request_id, user_input_request_revision, question_sha256, selected_answer_sha256, state, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'pending', ?15, ?15) "
        "ON CONFLICT(data_space_id, user_input_request_id) DO NOTHING",
        core::new_uuid_v4(), scope.data_space_id, case_id, workspace, scope.session_id, scope.run_id, lead_run,
        std::string(candidate_id), lead_revision, principal, request.request_id, request.revision,
        core::sha256_hex(*question_json), selected_answer_hash(q, "继续核验"), now);
    if (!inserted) return std::unexpected(std::string("写入执行线索候选确认失败"));
    return {};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> extract_overview_confirmation_proposal(
    const std::vector<AskQuestion>& qs) {
    // The order matters: overview_refusal dereferences the confirmation of a single question, so
    // its presence is tested before the call. The pair returned below holds copies and does not
    // depend on the questions staying alive.
    if (qs.size() != 1 || !qs.front().trusted_confirmation || overview_refusal(qs)) return std::nullopt;
    const auto& p = *qs.front().trusted_confirmation;
    return std::pair{std::string(trim_unicode_whitespace(p.field_name)),
                     std::string(trim_unicode_whitespace(p.candidate_option))};
}

std::expected<std::optional<Json>, std::string> handle_ask_user_event(const db::V5Database& database,
                                                                      const UserInputRequestScope& scope,
                                                                      const std::vector<AskQuestion>& questions,
                                                                      std::string_view runtime_request_id) {
    Json array = Json::array();
    for (const auto& q : questions) array.push_back(ask_question_to_json(q));
    // The text is thrown away; the call is a test made before the request is begun, so questions
    // that cannot be serialised leave no request behind.
    if (!detail::dump_strict(array)) return std::unexpected(std::string("ask_user 问题序列化失败"));
    auto begun = QM_TRY(begin_user_input_request(database, scope, array));
    // Returning here keeps the ignored question from being bound to the request that is already
    // open.
    if (begun.second_ask_ignored) return std::optional<Json>{};
    // Both binders run, and each passes over questions without its own kind of confirmation. An
    // error from either is returned in place of the event.
    QM_TRY(bind_overview_confirmation(database.pool(), scope, questions, begun.request));
    QM_TRY(bind_execution_lead_confirmation(database.pool(), scope, questions, begun.request));
    // The event carries the questions as the begun request holds them, not the array built above.
    // runtime_request_id and the durable request id are separate values, and both are passed on.
    Json event = workbench_events::workbench_event_json(workbench_events::UserInputRequiredEvent{
        scope.run_id, scope.session_id, scope.run_epoch, std::string(runtime_request_id), begun.request.request_id,
        begun.request.revision, begun.request.questions});
    return std::optional<Json>(std::move(event));
}

}  // namespace qm::agent_store
