// The view of a lead research run, its Markdown report, the report's save
// with its receipt, and the outcome of a workbench-started run.
#include <cstdio>
#include <set>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "enforcement/execution_leads/award_hits.h"
#include "enforcement/execution_leads/case_debtors.h"
#include "enforcement/execution_leads/lead_research.h"
#include "workspace/workbench/documents.h"
#include "foundation/workbench_events/change_events.h"
#include "runs/workbench_messages/enforcement_gate.h"

namespace qm::execution_leads {

namespace {

using core::Json;
using Kind = ExecutionLeadError::Kind;
// The result converts to LeadResult<T> for whatever T the caller returns, so the functions here
// share one way to report an error kind.
std::unexpected<ExecutionLeadError> fail(Kind kind) { return std::unexpected(ExecutionLeadError{kind}); }
// Writes an absent value as an explicit JSON null, so the key is present in the view either way.
// The renderer and the save tell the two cases apart with is_string().
Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Coverage limits carried in the riskNote of award findings: the search covers about one year of
// notices on one public procurement site, matched by exact company name, so an empty result does
// not prove that no receivable exists.
constexpr std::string_view kCoverageNote =
    "只查了中国政府采购网近一年的中标 / 成交公告，企业自行招标和各省交易中心的项目查不到；查不到不等于没有中标应收。"
    "按企业名称精确比对，不含简称和分支机构。";

// Turns award hits into findings with the same twelve keys as the stored ones, so the renderer and
// the row builder can treat both alike. They are rebuilt on each load of the view and are not
// written to the findings table here.
std::vector<Json> award_hits_to_lead_findings(const std::vector<ExecutionAwardHit>& hits, const Json& subjects) {
    std::vector<Json> out;
    for (const auto& h : hits) {
        // Only a depth 0 subject can own an award hit. Without a matching identityKey the id stays
        // empty: the finding still enters the view and the Markdown report, but
        // execution_lead_report_rows drops it because an empty id is not among the confirmed
        // subjects.
        std::string subject_id;
        for (const auto& s : subjects)
            if (s["depth"] == 0 && s["identityKey"] == h.identity_key) {
                subject_id = s["subjectId"].get<std::string>();
                break;
            }
        // The basis decides the wording and the strength together: a credit_code match is rated
        // high, while any other basis counts as a bare name match, is rated medium and gets an
        // extra warning about companies of the same name.
        const bool by_code = h.match_basis == "credit_code";
        std::string amount = "公告未解析到金额";
        // The test is for presence, not for a positive value. 12345678 cents become "金额 123456.78
        // 元" and zero becomes "金额 0.00 元"; an absent amount keeps the text saying that none was
        // parsed.
        if (h.award_amount_cents) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(*h.award_amount_cents) / 100.0);
            amount = std::string("金额 ") + buf + " 元";
        }
        Json f = Json::object();
        // execution_lead_report_rows recognises award findings by this prefix and picks their
        // source label from it, so the two places must change together.
        f["id"] = "award-hit:" + h.id;
        f["subjectId"] = subject_id;
        f["channel"] = "receivable";
        f["factText"] = h.debtor_name + " 于 " + h.award_date.value_or("日期未知") + " 在" +
                        (h.purchaser_name ? *h.purchaser_name + "的" : std::string()) + "「" + h.title +
                        "」中标 / 成交，" + amount;
        f["sourceReference"] = h.source_url;
        f["observedAt"] = h.first_seen_at;
        f["identityMatch"] = by_code ? "企业名称与统一社会信用代码一致" : "企业名称精确一致（未核验统一社会信用代码）";
        f["evidenceStrength"] = by_code ? "high" : "medium";
        f["executabilityRisk"] = "应收款是否已支付、合同是否限制转让或保全、是否已被他案冻结，均待核实";
        f["competitionRisk"] = "同一应收可能已被其他债权人申请冻结或执行，需先核查";
        f["suggestedAction"] = "核对合同履行与付款节点，评估向采购人申请冻结 / 协助执行到期债权";
        f["riskNote"] = by_code ? std::string(kCoverageNote)
                                : "仅企业名称一致，未核验统一社会信用代码，可能同名，请对照公告核对单位全称与代码。" +
                                      std::string(kCoverageNote);
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace

// Builds the whole view in stages: run, subjects, stored findings, award hits, observations, then
// the lists derived from them. A database failure gives Persistence, stored content that does not
// parse gives Corrupt, and no partial view is returned.
LeadResult<Json> load_execution_lead_research_view(const db::V5Database& database, std::string_view run_id,
                                                   std::string_view data_space_id, std::string_view case_file_id) {
    auto first = database.acquire();
    if (!first) return fail(Kind::Persistence);
    // Held in an optional so that the connection can be given back before the award hit loader
    // runs and a new one put in its place afterwards.
    std::optional<db::PooledConnection> pooled(std::move(*first));
    db::Connection& c = pooled->get();
    Json view = Json::object();
    std::string state, created, updated;
    std::optional<std::string> report;
    {
    // The inner block ends the statement's life before the connection is released further down.
    // The later query blocks follow the same pattern.
    auto run = c.query(
        "SELECT id, case_file_id, state, root_subject_id, report_document_id, created_at, updated_at "
        "FROM execution_lead_research_runs WHERE id = ? AND data_space_id = ? AND case_file_id = ?",
        run_id, data_space_id, case_file_id);
    if (!run) return fail(Kind::Persistence);
    auto has_run = run->step();
    if (!has_run) return fail(Kind::Persistence);
    // A run that exists under another case or data space looks the same to the caller as one that
    // does not exist.
    if (!*has_run) return fail(Kind::OutOfScope);
    state = run->column_text(2);
    view["id"] = run->column_text(0);
    view["caseFileId"] = run->column_text(1);
    view["state"] = state;
    view["rootSubjectId"] = opt(run->column_optional_text(3));
    report = run->column_optional_text(4);
    created = run->column_text(5);
    updated = run->column_text(6);
    }

    Json subjects = Json::array();
    // Identity keys of the subjects in this run. They are used at the end to leave out skipped
    // debtors who are already listed as candidates.
    std::set<std::string> keys;
    {
        // Sorting by depth puts roots before the subjects found through them; created_at and then
        // id make the order stable when times are equal.
        auto st = c.query(
            "SELECT id, parent_subject_id, identity_key, display_name, subject_kind, external_entity_id, depth, "
            "identity_state, identity_candidates_json, value_band, value_signals_json, expansion_state, "
            "source_reference FROM execution_lead_research_subjects WHERE run_id = ? ORDER BY depth, created_at, id",
            run_id);
        if (!st) return fail(Kind::Persistence);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(Kind::Persistence);
            if (!*row) break;
            auto candidates = core::parse_json(st->column_text(8));
            auto signals = core::parse_json(st->column_text(10));
            // Both columns must hold JSON arrays. One bad row fails the whole view, so a damaged
            // subject is not silently dropped from the candidates.
            if (!candidates || !candidates->is_array() || !signals || !signals->is_array()) return fail(Kind::Corrupt);
            // Each candidate is parsed into its typed form and written out again, so the view
            // carries what identity_match_json produces rather than the raw stored object.
            Json cands = Json::array();
            for (const auto& e : *candidates) {
                auto m = identity_match_from_json(e);
                if (!m) return fail(Kind::Corrupt);
                cands.push_back(identity_match_json(*m));
            }
            // The report renderer reads each signal as a string, so other JSON types are refused
            // here instead of failing there.
            for (const auto& s : *signals)
                if (!s.is_string()) return fail(Kind::Corrupt);
            Json s = Json::object();
            s["subjectId"] = st->column_text(0);
            s["parentSubjectId"] = opt(st->column_optional_text(1));
            s["identityKey"] = st->column_text(2);
            s["displayName"] = st->column_text(3);
            s["subjectKind"] = st->column_text(4);
            s["externalEntityId"] = opt(st->column_optional_text(5));
            s["depth"] = st->column_int64(6);
            s["identityState"] = st->column_text(7);
            s["identityCandidates"] = std::move(cands);
            s["valueBand"] = st->column_text(9);
            s["valueSignals"] = *signals;
            s["expansionState"] = st->column_text(11);
            s["sourceReference"] = opt(st->column_optional_text(12));
            keys.insert(st->column_text(2));
            subjects.push_back(std::move(s));
        }
    }
    Json findings = Json::array();
    {
        auto st = c.query(
            "SELECT id, subject_id, channel, fact_text, source_reference, observed_at, identity_match, "
            "evidence_strength, executability_risk, competition_risk, suggested_action, risk_note "
            "FROM execution_lead_research_findings WHERE run_id = ? ORDER BY created_at, id",
            run_id);
        if (!st) return fail(Kind::Persistence);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(Kind::Persistence);
            if (!*row) break;
            Json f = Json::object();
            // The position in this array is the column index in the SELECT above: index 3, for
            // instance, is fact_text and becomes factText. A change to the column order must be
            // made in both places. The two nullable columns, 10 and 11, are handled separately
            // below the loop.
            const char* names[] = {"id", "subjectId", "channel", "factText", "sourceReference", "observedAt",
                                   "identityMatch", "evidenceStrength", "executabilityRisk", "competitionRisk"};
            for (int i = 0; i < 10; ++i) f[names[i]] = st->column_text(i);
            f["suggestedAction"] = opt(st->column_optional_text(10));
            f["riskNote"] = opt(st->column_optional_text(11));
            findings.push_back(std::move(f));
        }
    }
    // The award hit loader gets the database, not this connection. Releasing first means this
    // function does not occupy a pooled connection while the loader works.
    pooled.reset();
    auto hits = load_execution_award_hits(database, data_space_id, case_file_id);
    if (!hits) return fail(Kind::Persistence);
    // Award findings come after all stored ones and keep the loader's order. The subjects must
    // already be loaded, because the conversion looks up the owner of each hit among them.
    for (auto& f : award_hits_to_lead_findings(*hits, subjects)) findings.push_back(std::move(f));

    auto second = database.acquire();
    if (!second) return fail(Kind::Persistence);
    pooled.emplace(std::move(*second));
    Json failures = Json::array();
    int64_t no_result = 0;
    {
        db::Connection& c2 = pooled->get();
        // Partial results are listed as failures too, since part of the answer may be absent.
        // Observations with status no_result are not failures and are only counted below.
        auto st = c2.query(
            "SELECT subject_id, capability, error_code, error_message, observed_at "
            "FROM execution_lead_research_observations WHERE run_id = ? AND status IN ('partial', 'error') "
            "ORDER BY observed_at, id",
            run_id);
        if (!st) return fail(Kind::Persistence);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(Kind::Persistence);
            if (!*row) break;
            Json f = Json::object();
            f["subjectId"] = st->column_text(0);
            f["capability"] = st->column_text(1);
            // NULL becomes an empty string rather than JSON null, because the renderer reads code
            // and message as plain strings.
            f["code"] = st->column_optional_text(2).value_or("");
            f["message"] = st->column_optional_text(3).value_or("");
            f["observedAt"] = st->column_text(4);
            failures.push_back(std::move(f));
        }
        auto count = c2.query(
            "SELECT COUNT(*) FROM execution_lead_research_observations WHERE run_id = ? AND status = 'no_result'",
            run_id);
        if (!count) return fail(Kind::Persistence);
        // A COUNT query yields one row even when nothing matches, so a step without a row is
        // treated as a database failure and not as zero.
        auto row = count->step();
        if (!row || !*row) return fail(Kind::Persistence);
        no_result = count->column_int64(0);
    }
    pooled.reset();
    // The deferred queue holds full copies of the subjects, since the report prints their details,
    // while the expanded list holds ids only. The loop has to run before the subjects are moved
    // into the view.
    Json deferred = Json::array(), expanded = Json::array();
    for (const auto& s : subjects) {
        if (s["expansionState"] == "deferred") deferred.push_back(s);
        if (s["expansionState"] == "expanded") expanded.push_back(s["subjectId"]);
    }
    Json markers = Json::array();
    // The wording limits an empty answer to the source and time of the query; it does not say that
    // the debtor has no assets.
    if (no_result > 0) markers.push_back("截至对应来源与查询时间，未发现可核验公开记录");
    // At most one such marker is added, however many connector failures there are. A failure coded
    // run_failed concerns the run and does not trigger it: with codes run_failed and an empty
    // string, the second one adds the marker.
    for (const auto& f : failures)
        if (f["code"] != "run_failed") {
            markers.push_back("部分 Connector 查询失败；失败不等于没有财产或没有线索");
            break;
        }
    Json skipped = Json::array();
    // Load errors from this helper and from the debtor loader are passed on with their own kind
    // instead of being turned into Persistence.
    auto decisions = load_lead_subject_identity_overrides(database, data_space_id, case_file_id);
    if (!decisions) return std::unexpected(decisions.error());
    // The debtors are loaded only if at least one skip decision exists, which saves a database
    // read in the other cases.
    bool any_skip = false;
    for (const auto& [k, d] : *decisions)
        if (d.decision == "skip") any_skip = true;
    if (any_skip) {
        auto debtors = load_case_debtors(database, data_space_id, case_file_id);
        if (!debtors) return std::unexpected(debtors.error());
        for (const auto& d : *debtors) {
            auto it = decisions->find(d.identity_key);
            // A debtor is listed as skipped when the current decision is skip and this run has no
            // subject with that identity. If the skip was decided after the debtor became a
            // subject here, it stays among the candidates and is not listed twice.
            if (it == decisions->end() || it->second.decision != "skip" || keys.contains(d.identity_key)) continue;
            Json s = Json::object();
            s["identityKey"] = d.identity_key;
            s["displayName"] = d.display_name;
            skipped.push_back(std::move(s));
        }
    }
    // An unknown state text makes the view Corrupt, so a view that leaves this function has a
    // state the renderer can name.
    if (!run_state_from_text(state)) return fail(Kind::Corrupt);
    view["candidates"] = std::move(subjects);
    view["findings"] = std::move(findings);
    view["failures"] = std::move(failures);
    view["deferredQueue"] = std::move(deferred);
    view["expandedSubjectIds"] = std::move(expanded);
    view["reportDocumentId"] = opt(report);
    view["markers"] = std::move(markers);
    view["skippedSubjects"] = std::move(skipped);
    view["createdAt"] = created;
    view["updatedAt"] = updated;
    return view;
}

// Returns the view of the newest run of the case, or JSON null when the case has no run yet. The
// null is a success, distinct from OutOfScope for a case that is not an enforcement case.
LeadResult<Json> list_execution_lead_research(const db::V5Database& database, std::string_view data_space_id,
                                              std::string_view case_file_id) {
    if (!core::is_uuid(case_file_id)) return fail(Kind::InvalidInput);
    auto open = workbench_messages::is_enforcement_case(database, data_space_id, case_file_id);
    if (!open) return fail(Kind::Persistence);
    if (!*open) return fail(Kind::OutOfScope);
    // The block gives its connection back before the view loader acquires its own. The statement
    // is declared after the connection and is therefore destroyed first.
    std::string run_id;
    {
        auto pooled = database.acquire();
        if (!pooled) return fail(Kind::Persistence);
        auto st = pooled->get().query(
            "SELECT id FROM execution_lead_research_runs WHERE data_space_id = ? AND case_file_id = ? "
            "ORDER BY created_at DESC, id DESC LIMIT 1",
            data_space_id, case_file_id);
        if (!st) return fail(Kind::Persistence);
        auto row = st->step();
        if (!row) return fail(Kind::Persistence);
        if (!*row) return Json(nullptr);
        run_id = st->column_text(0);
    }
    return load_execution_lead_research_view(database, run_id, data_space_id, case_file_id);
}

// ---------------------------------------------------------------- the report

std::string render_execution_lead_report(const Json& view) {
    // The text depends on the view alone, with no clock or database read. The same view therefore
    // gives the same bytes, which matters because the save compares the SHA-256 of the body when a
    // request is repeated.
    std::string out = "# 执行线索报告\n\n> 状态：";
    const auto state = run_state_from_text(view["state"].get<std::string>());
    out += state ? run_state_name(*state) : "";
    out += "。公开数据不等于法院已查控；失败或未返回不得解释为没有财产。\n\n";
    // The order here is the order of the chapters. A finding whose channel is not one of these
    // four keys appears in no chapter, so a new channel needs an entry.
    const std::pair<std::string_view, std::string_view> sections[] = {{"direct_lock", "一、直接锁定"},
                                                                       {"investigation", "二、调查追踪"},
                                                                       {"receivable", "三、债权拦截"},
                                                                       {"association", "四、关联穿透"}};
    // Requires the value to be a string. Nullable fields such as suggestedAction and
    // sourceReference are checked with is_string() before they reach it.
    auto text = [](const Json& j, const char* k) { return j[k].get<std::string>(); };
    for (const auto& [channel, title] : sections) {
        out += "## " + std::string(title) + "\n\n";
        bool any = false;
        for (const auto& f : view["findings"]) {
            if (f["channel"] != channel) continue;
            any = true;
            out += "- " + text(f, "factText") + "\n";
            out += "  - 来源/时间：" + text(f, "sourceReference") + "；" + text(f, "observedAt") + "\n";
            out += "  - 身份匹配：" + text(f, "identityMatch") + "；证据强度：" + text(f, "evidenceStrength") + "\n";
            out += "  - 可执行性风险：" + text(f, "executabilityRisk") + "\n";
            out += "  - 竞合风险：" + text(f, "competitionRisk") + "\n";
            out += "  - 建议动作：" +
                   (f["suggestedAction"].is_string() ? text(f, "suggestedAction") : std::string("待律师决定")) + "\n";
        }
        // An empty chapter says so explicitly instead of disappearing, so the reader can see that
        // the channel has no recorded finding.
        if (!any) out += "- 本通道暂无已持久化、可核验的发现。\n";
        out += "\n";
    }
    out += "## Connector 状态与失败\n\n";
    for (const auto& m : view["markers"]) out += "- " + m.get<std::string>() + "\n";
    // All failures are printed here, including run_failed, which the markers above leave out.
    for (const auto& f : view["failures"])
        out += "- [" + text(f, "code") + "] " + text(f, "capability") + "：" + text(f, "message") + "（" +
               text(f, "observedAt") + "）\n";
    out += "\n## 待决定深查队列\n\n";
    if (view["deferredQueue"].empty()) out += "- 当前无待决定候选。\n";
    for (const auto& s : view["deferredQueue"]) {
        // Signals are joined with commas and no space: two signals a and b give "a,b", and an
        // empty array gives an empty text after "signals=".
        std::string signals;
        for (const auto& v : s["valueSignals"]) {
            if (!signals.empty()) signals += ",";
            signals += v.get<std::string>();
        }
        out += "- " + text(s, "displayName") + "（subject_id=" + text(s, "subjectId") +
               "；depth=" + std::to_string(s["depth"].get<int64_t>()) + "；value=" + text(s, "valueBand") +
               "；signals=" + signals + "；来源=" +
               (s["sourceReference"].is_string() ? text(s, "sourceReference") : std::string("待补来源")) + "）\n";
    }
    return out;
}

// Flattens the findings into table rows, each with its subject's name. A null view gives an empty
// array, so callers without a run need no special case.
Json execution_lead_report_rows(const Json* view) {
    Json rows = Json::array();
    if (!view) return rows;
    // Collected first so that the findings can be filtered in one pass. A finding on a subject in
    // any other identity state yields no row, although the Markdown report still prints it.
    std::set<std::string> confirmed;
    for (const auto& s : (*view)["candidates"])
        if (s["identityState"] == "confirmed") confirmed.insert(s["subjectId"].get<std::string>());
    for (const auto& f : (*view)["findings"]) {
        const std::string subject = f["subjectId"].get<std::string>();
        if (!confirmed.contains(subject)) continue;
        // The lookup finds a name because the subject id was taken from this same candidates array
        // a moment ago.
        std::string name;
        for (const auto& s : (*view)["candidates"])
            if (s["subjectId"] == subject) {
                name = s["displayName"].get<std::string>();
                break;
            }
        Json r = Json::object();
        r["id"] = f["id"];
        r["subjectId"] = subject;
        r["displayName"] = name;
        for (const char* k : {"channel", "factText", "evidenceStrength", "executabilityRisk", "competitionRisk",
                              "suggestedAction"})
            r[k] = f[k];
        // The label follows from the id prefix set in award_hits_to_lead_findings; findings
        // without it come from the stored research and get the other label.
        r["sourceLabel"] = f["id"].get<std::string>().starts_with("award-hit:") ? "中国政府采购网" : "元典外查";
        rows.push_back(std::move(r));
    }
    return rows;
}

// ---------------------------------------------------------------- the save

host_tools::ToolResult<Json> save_execution_lead_report(const ExecutionLeadDispatchContext& writer, const Json& view,
                                                        std::string_view action_request_id, std::string_view body,
                                                        const BeforeReportCommit& before_commit) {
    using host_tools::HostToolError;
    // The save runs in one transaction: check the run and workspace, find or create the document,
    // answer a repeated request from its receipt, otherwise write the version, the save operation,
    // the link on the run and the ledger entry. A failure returns before the commit, so these
    // writes are meant to stand or fall together.
    auto internal = [](std::string m) { return std::unexpected(HostToolError::internal(std::move(m))); };
    const std::string& space = writer.data_space_id;
    const std::string& workspace = writer.workspace_id;
    if (!core::is_uuid(space)) return internal("执行线索 DataSpace identity 损坏");
    if (!core::is_uuid(workspace)) return internal("执行线索 workspace identity 损坏");
    if (!core::is_uuid(writer.principal_id)) return internal("执行线索 principal identity 损坏");
    const std::string run_id = view["id"].get<std::string>();
    const std::string case_file_id = view["caseFileId"].get<std::string>();
    // The report the caller saw when it loaded the view. It is compared with the run's current one
    // inside the transaction.
    const std::optional<std::string> view_report =
        view["reportDocumentId"].is_string() ? std::optional<std::string>(view["reportDocumentId"].get<std::string>())
                                             : std::nullopt;
    // The idempotency key of the save. The same run, writing agent run and action request give the
    // same key, so a retry finds the earlier operation, while a new action request makes a new
    // version.
    const std::string save_request =
        "execution-lead-report:" + run_id + ":" + writer.source_agent_run_id + ":" + std::string(action_request_id);
    // The prefix takes 22 characters, and two 36-character UUIDs with their colons take 74. That
    // leaves 64 for the action request id; one character more is refused before the database is
    // touched.
    if (save_request.size() > 160) return internal("执行线索报告保存 identity 过长");
    const std::string digest = core::sha256_hex(body);
    // An immediate transaction takes the write lock at the start, so the revisions read below
    // cannot be changed by another writer before this one commits.
    auto txn = db::begin_immediate_transaction(*writer.database);
    if (!txn) return internal("开始执行线索报告事务失败:" + txn.error().text());
    db::Connection& c = txn->conn();
    std::optional<std::string> run_report, run_principal;
    int64_t run_revision = 0;
    std::string source_run, source_session;
    {
        auto st = c.query(
            "SELECT report_document_id, revision, source_agent_run_id, source_session_id, principal_id "
            "FROM execution_lead_research_runs WHERE id = ? AND data_space_id = ? AND case_file_id = ? "
            "AND workspace_id = ?",
            run_id, space, case_file_id, workspace);
        if (!st) return internal("读取执行线索根任务失败");
        auto row = st->step();
        if (!row) return internal("读取执行线索根任务失败");
        if (!*row) return internal("执行线索根任务已离开当前作用域");
        run_report = st->column_optional_text(0);
        run_revision = st->column_int64(1);
        source_run = st->column_text(2);
        source_session = st->column_text(3);
        run_principal = st->column_optional_text(4);
    }
    // The writer must share the session and principal of the run. Its agent run may be a later
    // one, as when research is resumed, which is why the ledger stores source and writer runs
    // separately. A run without a principal is refused.
    if (writer.source_session_id != source_session || !run_principal || *run_principal != writer.principal_id)
        return internal("执行线索报告 writer 与根任务 scope 不一致");
    // Refuses a save based on an outdated view. After a first save has linked a document, a retry
    // must bring a freshly loaded view; one that still has null as its report id stops here.
    if (run_report != view_report) return internal("执行线索报告引用已变化，请刷新后重试");
    int64_t workspace_revision = 0;
    {
        // The workspace must still be active and belong to this case. Its revision is recorded
        // with the save operation as the base the report was written on.
        auto st = c.query(
            "SELECT revision FROM workbench_workspaces WHERE id = ? AND data_space_id = ? AND scope_kind = 'case' "
            "AND case_id = ? AND archived_at IS NULL",
            workspace, space, case_file_id);
        if (!st) return internal("复核执行线索工作区失败");
        auto row = st->step();
        if (!row) return internal("复核执行线索工作区失败");
        if (!*row) return internal("执行线索工作区已失效");
        workspace_revision = st->column_int64(0);
    }
    // A run keeps one report document and adds versions to it. The first save creates it, titled
    // with the first eight characters of the run id. The creation uses the transaction's
    // connection and is thus part of it.
    std::string document_id;
    if (run_report) {
        document_id = *run_report;
    } else {
        auto made = workbench::create_workbench_document(
            c, {space, workspace, "执行线索报告 " + run_id.substr(0, 8), writer.principal_id});
        if (!made) return internal("创建执行线索报告失败:" + made.error().text());
        document_id = made->id;
    }
    // Read after the branch above, so a new and an existing document go through the same check. An
    // archived document, or one in another workspace, counts as not found.
    int64_t document_revision = 0;
    {
        auto st = c.query(
            "SELECT revision FROM workbench_documents WHERE id = ? AND data_space_id = ? AND workspace_id = ? "
            "AND archived_at IS NULL",
            document_id, space, workspace);
        if (!st) return std::unexpected(HostToolError::from_database(st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(HostToolError::from_database(row.error()));
        if (!*row) return std::unexpected(HostToolError::from_database(db::DbError::row_not_found()));
        document_revision = st->column_int64(0);
    }
    // Shared by the repeated and the new save, so both answer with the same keys. It takes
    // document_id by reference, which is settled before the first call.
    auto receipt_view = [&](std::string id, int64_t version, int64_t doc_rev, int64_t run_rev) {
        Json r = Json::object();
        r["receiptId"] = std::move(id);
        r["documentId"] = document_id;
        r["version"] = version;
        r["documentRevision"] = doc_rev;
        r["runRevision"] = run_rev;
        r["requestId"] = save_request;
        return r;
    };
    {
        // Looks for an earlier save under the same key. A match means the version already exists,
        // and the code below returns its receipt without writing another.
        auto st = c.query(
            "SELECT id, principal_id, payload_sha256, saved_version, saved_revision "
            "FROM workbench_document_save_operations WHERE data_space_id = ? AND workspace_id = ? "
            "AND document_id = ? AND request_id = ?",
            space, workspace, document_id, save_request);
        if (!st) return internal("读取执行线索报告保存 receipt 失败");
        auto row = st->step();
        if (!row) return internal("读取执行线索报告保存 receipt 失败");
        if (*row) {
            const std::string op_id = st->column_text(0);
            // A known key with a different body or principal is a conflict, not a repeat.
            // Answering with the old receipt would tell the caller that its new text had been
            // saved.
            if (st->column_text(1) != writer.principal_id || st->column_text(2) != digest)
                return internal("执行线索报告保存 receipt 指纹冲突");
            const int64_t version = st->column_int64(3), revision = st->column_int64(4);
            // The save operation alone is not enough: a ledger entry must agree on the scope, both
            // agent runs, the document version and the digest. This ties the returned receipt to
            // this exact save.
            auto rc = c.query(
                "SELECT id, lead_run_revision FROM execution_lead_report_receipts WHERE data_space_id = ? "
                "AND case_file_id = ? AND workspace_id = ? AND lead_run_id = ? AND source_agent_run_id = ? "
                "AND source_session_id = ? AND writer_agent_run_id = ? AND writer_session_id = ? AND principal_id = ? "
                "AND document_id = ? AND document_version = ? AND document_revision = ? AND action_request_id = ? "
                "AND save_operation_id = ? AND payload_sha256 = ?",
                space, case_file_id, workspace, run_id, source_run, source_session, writer.source_agent_run_id,
                writer.source_session_id, writer.principal_id, document_id, version, revision, action_request_id,
                op_id, digest);
            if (!rc) return internal("读取执行线索 receipt ledger 失败");
            auto found = rc->step();
            if (!found) return internal("读取执行线索 receipt ledger 失败");
            if (!*found) return internal("执行线索报告缺少不可伪造 receipt ledger");
            // The run revision comes from the ledger, not from the run as it is now. If the first
            // save moved the run from revision 3 to 4, a repeat still answers 4 after later
            // changes.
            Json answer = receipt_view(rc->column_text(0), version, revision, rc->column_int64(1));
            if (!txn->commit()) return internal("重放执行线索报告 receipt 失败");
            return answer;
        }
    }
    if (!core::is_uuid(document_id)) return internal("执行线索报告 identity 损坏");
    // Carries the document revision read above as well as the text, along with the principal,
    // agent run and session of the writer.
    workbench::SaveWorkbenchDocumentVersionInput save{space,
                                                      document_id,
                                                      document_revision,
                                                      std::string(body),
                                                      writer.principal_id,
                                                      writer.source_agent_run_id,
                                                      writer.source_session_id};
    auto saved = workbench::save_workbench_document_version(c, save);
    if (!saved) return internal("保存执行线索报告失败:" + saved.error().text());
    const std::string op_id = core::new_uuid_v4();
    // One timestamp is used for the save operation, the run update and the ledger entry, so the
    // three records of a save agree.
    const std::string now = core::now_rfc3339(*writer.clock);
    // Records the request key and digest that a later repeat is checked against. With a base
    // document revision of 5, the saved revision is recorded as 6.
    if (!c.execute("INSERT INTO workbench_document_save_operations (id, data_space_id, workspace_id, document_id, "
                   "principal_id, request_id, payload_sha256, base_workspace_revision, base_document_revision, "
                   "saved_version, saved_revision, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   op_id, space, workspace, document_id, writer.principal_id, save_request, digest, workspace_revision,
                   document_revision, saved->version, document_revision + 1, now))
        return internal("持久化执行线索报告 receipt 失败");
    // Links the document only if the run still has the report and revision read earlier. IS is
    // needed rather than = because the old report may be NULL, and = NULL would match no row on a
    // first save.
    auto bound = c.execute(
        "UPDATE execution_lead_research_runs SET report_document_id = ?, revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND data_space_id = ? AND case_file_id = ? AND workspace_id = ? AND report_document_id IS ? "
        "AND revision = ?",
        document_id, now, run_id, space, case_file_id, workspace, run_report, run_revision);
    if (!bound) return internal("绑定执行线索报告失败");
    // A successful statement may still have changed no row. That means the run no longer matches
    // what was read, so the save stops without a commit.
    if (*bound != 1) return internal("执行线索报告引用已变化，请刷新后重试");
    const std::string receipt_id = core::new_uuid_v4();
    // Stores the run revision after the update above, hence the plus one. This row is what a
    // repeated request and read_execution_lead_research_outcome look up.
    if (!c.execute("INSERT INTO execution_lead_report_receipts (id, data_space_id, case_file_id, workspace_id, "
                   "lead_run_id, source_agent_run_id, source_session_id, writer_agent_run_id, writer_session_id, "
                   "principal_id, document_id, document_version, document_revision, lead_run_revision, "
                   "action_request_id, save_operation_id, payload_sha256, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   receipt_id, space, case_file_id, workspace, run_id, source_run, source_session,
                   writer.source_agent_run_id, writer.source_session_id, writer.principal_id, document_id,
                   saved->version, document_revision + 1, run_revision + 1, action_request_id, op_id, digest, now))
        return internal("写入执行线索 receipt ledger 失败");
    // Runs when all writes are done but not yet committed, and is skipped when no callback was
    // given. It has no return value with which to refuse the save.
    if (before_commit) before_commit();
    if (!txn->commit()) return internal("提交执行线索报告事务失败");
    // Sent after the commit, so a listener that reads at once can find the new version. A repeated
    // request returns earlier and sends no event, since nothing changed.
    if (writer.events)
        workbench_events::emit_workbench_event(writer.events, case_file_id, workspace, "artifacts");
    return receipt_view(receipt_id, saved->version, document_revision + 1, run_revision + 1);
}

// ---------------------------------------------------------------- the outcome

LeadResult<Json> read_execution_lead_research_outcome(const db::V5Database& database, std::string_view data_space_id,
                                                      std::string_view principal_id, const OutcomeQuery& q) {
    // Reports what a given agent run started: the research run, its state and the newest report
    // receipt. All six ids are checked before a connection is taken.
    for (std::string_view id : {data_space_id, principal_id, std::string_view(q.case_file_id),
                                std::string_view(q.workspace_id), std::string_view(q.session_id),
                                std::string_view(q.source_agent_run_id)})
        if (!core::is_uuid(id)) return fail(Kind::InvalidInput);
    Json out = Json::object();
    // The three keys exist from the start with null, so callers get the same shape whether there
    // is no run, a run without a report, or a run with a receipt.
    out["runId"] = nullptr;
    out["state"] = nullptr;
    out["reportSaveReceipt"] = nullptr;
    auto pooled = database.acquire();
    if (!pooled) return fail(Kind::Persistence);
    db::Connection& c = pooled->get();
    // The joins recheck the whole chain around the run: workspace, case, agent run, session and
    // conversation must belong together, with workspace, case and conversation not archived. The
    // final count requires the case to have exactly one active workspace; with two, no row matches
    // and the outcome stays null.
    auto st = c.query(
        "SELECT r.id, r.state, r.report_document_id FROM execution_lead_research_runs r "
        "JOIN workbench_workspaces w ON w.id = r.workspace_id AND w.data_space_id = r.data_space_id "
        "AND w.scope_kind = 'case' AND w.case_id = r.case_file_id AND w.archived_at IS NULL "
        "JOIN case_files cf ON cf.id = r.case_file_id AND cf.data_space_id = r.data_space_id AND cf.archived_at IS NULL "
        "JOIN agent_runs ar ON ar.id = r.source_agent_run_id AND ar.data_space_id = r.data_space_id "
        "AND ar.session_id = r.source_session_id AND ar.principal_id = r.principal_id "
        "JOIN agent_sessions s ON s.id = ar.session_id AND s.data_space_id = r.data_space_id "
        "JOIN workbench_conversation_sessions cs ON cs.session_id = s.id "
        "JOIN workbench_conversations cv ON cv.id = cs.conversation_id AND cv.data_space_id = r.data_space_id "
        "AND cv.workspace_id = r.workspace_id AND cv.archived_at IS NULL "
        "WHERE r.data_space_id = ? AND r.case_file_id = ? AND r.workspace_id = ? AND r.source_session_id = ? "
        "AND r.source_agent_run_id = ? AND r.principal_id = ? "
        "AND (SELECT COUNT(*) FROM workbench_workspaces w2 JOIN case_files c2 ON c2.id = w2.case_id "
        "AND c2.data_space_id = w2.data_space_id AND c2.archived_at IS NULL WHERE w2.data_space_id = r.data_space_id "
        "AND w2.scope_kind = 'case' AND w2.case_id = r.case_file_id AND w2.archived_at IS NULL) = 1",
        data_space_id, q.case_file_id, q.workspace_id, q.session_id, q.source_agent_run_id, principal_id);
    if (!st) return fail(Kind::Persistence);
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> rows;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(Kind::Persistence);
        if (!*row) break;
        rows.emplace_back(st->column_text(0), st->column_text(1), st->column_optional_text(2));
    }
    // Anything but one row gives the null outcome rather than an error. Two rows can arise when a
    // session is linked to more than one conversation, and the code does not choose between them.
    if (rows.size() != 1) return out;
    const auto& [run_id, state, report] = rows[0];
    if (!run_state_from_text(state)) return fail(Kind::Corrupt);
    out["runId"] = run_id;
    out["state"] = state;
    // Research without a linked report is a normal outcome: id and state are set and the receipt
    // stays null.
    if (!report) return out;
    // Takes the newest receipt for the document currently linked to the run. The document must be
    // active, the saved version must exist and the writer's agent run must match its session and
    // principal. The writer may be a later run than the source run.
    auto rc = c.query(
        "SELECT k.id, k.document_id, k.document_version, k.document_revision, k.lead_run_revision, "
        "k.action_request_id FROM execution_lead_report_receipts k "
        "JOIN workbench_documents d ON d.id = k.document_id AND d.data_space_id = k.data_space_id "
        "AND d.workspace_id = k.workspace_id AND d.archived_at IS NULL "
        "JOIN workbench_document_versions v ON v.document_id = k.document_id AND v.version = k.document_version "
        "JOIN agent_runs w ON w.id = k.writer_agent_run_id AND w.data_space_id = k.data_space_id "
        "AND w.session_id = k.writer_session_id AND w.principal_id = k.principal_id "
        "WHERE k.data_space_id = ? AND k.workspace_id = ? AND k.case_file_id = ? AND k.lead_run_id = ? "
        "AND k.source_agent_run_id = ? AND k.source_session_id = ? AND k.principal_id = ? AND k.document_id = ? "
        "ORDER BY k.created_at DESC, k.id DESC LIMIT 1",
        data_space_id, q.workspace_id, q.case_file_id, run_id, q.source_agent_run_id, q.session_id, principal_id,
        *report);
    if (!rc) return fail(Kind::Persistence);
    auto row = rc->step();
    if (!row) return fail(Kind::Persistence);
    // Without a matching receipt the field stays null although a report is linked, so a caller
    // cannot take the link alone as proof of a recorded save.
    if (*row) {
        Json r = Json::object();
        r["receiptId"] = rc->column_text(0);
        r["documentId"] = rc->column_text(1);
        r["version"] = rc->column_int64(2);
        r["documentRevision"] = rc->column_int64(3);
        r["runRevision"] = rc->column_int64(4);
        r["requestId"] = rc->column_text(5);
        out["reportSaveReceipt"] = std::move(r);
    }
    return out;
}

// Finds the workspace, session and agent run a research run came from, which are ids that
// read_execution_lead_research_outcome needs as input.
LeadResult<Json> read_execution_lead_research_source(const db::V5Database& database, std::string_view data_space_id,
                                                     std::string_view case_file_id, std::string_view run_id) {
    for (std::string_view id : {data_space_id, case_file_id, run_id})
        if (!core::is_uuid(id)) return fail(Kind::InvalidInput);
    auto pooled = database.acquire();
    if (!pooled) return fail(Kind::Persistence);
    auto st = pooled->get().query(
        "SELECT workspace_id, source_session_id, source_agent_run_id FROM execution_lead_research_runs "
        "WHERE data_space_id = ? AND case_file_id = ? AND id = ?",
        data_space_id, case_file_id, run_id);
    if (!st) return fail(Kind::Persistence);
    auto row = st->step();
    if (!row) return fail(Kind::Persistence);
    // An unknown run, or one outside this case, gives JSON null as a success. The view loader
    // answers the same situation with OutOfScope.
    if (!*row) return Json(nullptr);
    Json out = Json::object();
    out["workspaceId"] = st->column_text(0);
    out["sessionId"] = st->column_text(1);
    out["sourceAgentRunId"] = st->column_text(2);
    return out;
}

}  // namespace qm::execution_leads
