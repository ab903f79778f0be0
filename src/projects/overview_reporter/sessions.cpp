// Reporter sessions: one headless agent session per job and frozen catalog,
// the reporter's own immutable authorization on that catalog.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "agent/agent_store/tasks.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "projects/overview_reporter/catalog.h"
#include "projects/overview_reporter/overview_reporter.h"
#include "projects/overview_reporter/round_decision.h"
#include "projects/overview_reporter/sessions.h"
#include "projects/overview_reporter/run_rows.h"

namespace qm::overview_reporter {

using Err = AnalysisJobManagerError;

// True for the two report-round assistants only. The projection refill assistant is not one of
// them, so authorize_reporter_request tests for it separately.
bool is_case_overview_reporter_assistant(std::string_view assistant_id) {
    return assistant_id == kReporterAssistant || assistant_id == kCriminalReporterAssistant;
}

// Gives the interrupted-job answer only when the job ended as failed or cancelled and its recorded
// reason is worker_restart_interrupted. A failed job without a reason code, or a running job that
// has this code, gives nullopt, and authorize_reporter_request then goes on to its general
// refusal.
std::optional<std::string> interrupted_job_answer(std::string_view job_state,
                                                  const std::optional<std::string>& failure_reason_code) {
    if ((job_state == "failed" || job_state == "cancelled") && failure_reason_code &&
        *failure_reason_code == "worker_restart_interrupted")
        return std::string(overview_report::kInterruptedJobAnswer);
    return std::nullopt;
}

// Refuses only a model whose capability record says outright that supports_tools is false.
// Unparsable text, a non-object, a missing key or a non-boolean such as 0 passes as "not known to
// be incapable". In authorize_reporter_request this only picks the error text after the query
// found no row, so the leniency authorizes nothing there: the query itself demands supports_tools
// = 1.
ManagerResult<void> require_tool_capable_model(std::string_view model_capability_json) {
    nlohmann::json v;
    try {
        v = nlohmann::json::parse(model_capability_json);
    } catch (const std::exception&) {
        return {};
    }
    // The order of the tests matters: contains runs before the subscript because operator[] on a
    // non-const json object inserts a null for a missing key, and get<bool> further down would
    // throw on a value that is not a boolean.
    if (!v.is_object() || !v.contains("supports_tools") || !v["supports_tools"].is_boolean()) return {};
    if (v["supports_tools"].get<bool>()) return {};
    const std::string model = v.contains("model_id") && v["model_id"].is_string() ? v["model_id"].get<std::string>() : "";
    return std::unexpected(Err::message("当前模型 " + model +
                                        " 未确认支持工具调用，案件分析需要该能力。请到「设置 → AI」重新验证该模型；"
                                        "若验证后仍不支持，请改用云端模型做案件分析。"));
}

// Returns the existing session of this space, job and catalog, or creates it, so a repeated call
// gets the same session_id. The catalog is loaded first in either case, so even an existing row is
// handed back only while its catalog still loads and names this job.
ManagerResult<ReporterSession> ensure_reporter_session(db::Pool& pool, std::string_view data_space_id,
                                                       std::string_view analysis_job_id, std::string_view catalog_id) {
    const auto catalog = QM_TRY(load_case_overview_material_catalog(pool, data_space_id, catalog_id));
    // A catalog that was not found and one that belongs to another job get the same answer.
    if (!catalog || catalog->analysis_job_id != analysis_job_id)
        return std::unexpected(Err::invalid_input("Reporter session 目录不属于当前 Job"));
    // Positional initialisation: the order must follow the fields of ReporterSession. The empty
    // first value is session_id, filled in below from the stored row or with a new id. The case,
    // root and both manifest hashes are taken from the catalog because authorize_reporter_request
    // joins the stored row to the catalog on exactly these values; a row with different ones would
    // never authorize.
    ReporterSession s{{},
                      std::string(data_space_id),
                      std::string(analysis_job_id),
                      std::string(catalog_id),
                      catalog->case_id,
                      catalog->material_root_id,
                      catalog->source_manifest_sha256,
                      catalog->catalog_manifest_sha256};
    {
        // The inner scope ends the statement and the connection of this look-up before the write
        // transaction below asks the same pool for one, so a call does not hold two connections at
        // once.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(Err::database(conn.error().text()));
        auto st = (*conn)->prepare(
            "SELECT session_id FROM case_overview_reporter_sessions WHERE data_space_id = ?1 AND analysis_job_id = ?2 "
            "AND catalog_id = ?3");
        if (!st) return std::unexpected(Err::database(st.error().text()));
        if (auto bound = st->bind_all(data_space_id, analysis_job_id, catalog_id); !bound)
            return std::unexpected(Err::database(bound.error().text()));
        auto step = st->step();
        if (!step) return std::unexpected(Err::database(step.error().text()));
        if (*step) {
            // Only the id is read from the row; the other fields keep the values the catalog gave
            // them.
            s.session_id = st->column_text(0);
            return s;
        }
    }
    s.session_id = core::new_uuid_v4();
    const std::string created_at = core::now_rfc3339();
    // An immediate transaction takes the write lock at its start, so a competing writer shows up
    // here, before anything has been inserted.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(Err::database(txn.error().text()));
    // The agent session and the reporter row that refers to it are written in one transaction, so
    // neither is committed without the other. No conversation is given: the authorization query
    // accepts only a session whose conversation_id is NULL.
    if (auto created = agent_store::create_agent_session(
            txn->conn(), agent_store::NewAgentSession{s.session_id, s.data_space_id, std::nullopt});
        !created)
        return std::unexpected(Err::runtime(created.error().text()));
    auto inserted = txn->conn().execute(
        "INSERT INTO case_overview_reporter_sessions (session_id, data_space_id, analysis_job_id, catalog_id, "
        "case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        s.session_id, s.data_space_id, s.analysis_job_id, s.catalog_id, s.case_file_id, s.material_root_id,
        s.source_manifest_sha256, s.catalog_manifest_sha256, created_at);
    if (!inserted) return std::unexpected(Err::database(inserted.error().text()));
    // The session is returned only after the commit succeeded; until then its id names nothing
    // that another connection could find.
    if (auto c = txn->commit(); !c) return std::unexpected(Err::database(c.error().text()));
    return s;
}

namespace {

bool blank(std::string_view s) { return core::is_blank(s); }

// A scalar subquery gives NULL both when no row matched and when the column is NULL, so "missing"
// in the log covers both cases.
std::string or_missing(const std::optional<std::string>& v) { return v.value_or("missing"); }

// Takes the authorization join apart into separate counts, so that one log line shows which link
// broke. For example, reporter_rows_for_session=1 with reporter_rows_exact=0 means the session
// exists but belongs to another job or catalog; reporter_rows_exact=1 with catalog_rows=0 means
// the catalog no longer agrees with the values copied into the row. The capability snapshot's row
// and its support flags are not counted, so look there when every value in the line fits.
void log_mismatch_diagnosis(db::Connection& c, std::string_view space, const ReporterRuntimeBinding& b,
                            std::string_view catalog_id) {
    auto st = c.prepare(
        "SELECT "
        "(SELECT count(*) FROM case_overview_reporter_sessions WHERE session_id = ?1 AND data_space_id = ?2), "
        "(SELECT count(*) FROM case_overview_reporter_sessions WHERE session_id = ?1 AND data_space_id = ?2 "
        "  AND analysis_job_id = ?3 AND catalog_id = ?4), "
        "(SELECT count(*) FROM case_overview_reporter_sessions r JOIN case_overview_material_catalogs c ON "
        "  c.id = r.catalog_id AND c.data_space_id = r.data_space_id AND c.analysis_job_id = r.analysis_job_id AND "
        "  c.case_file_id = r.case_file_id AND c.material_root_id = r.material_root_id AND c.source_manifest_sha256 = "
        "  r.source_manifest_sha256 AND c.catalog_manifest_sha256 = r.catalog_manifest_sha256 "
        "  WHERE r.session_id = ?1 AND r.data_space_id = ?2 AND r.analysis_job_id = ?3 AND r.catalog_id = ?4), "
        "(SELECT state FROM analysis_jobs WHERE id = ?3 AND data_space_id = ?2), "
        "(SELECT publication_fence_state FROM analysis_jobs WHERE id = ?3 AND data_space_id = ?2), "
        "(SELECT count(*) FROM analysis_job_cancel_requests WHERE analysis_job_id = ?3 AND data_space_id = ?2), "
        "(SELECT count(*) FROM analysis_jobs WHERE id = ?3 AND data_space_id = ?2 AND capability_snapshot_id = ?5 "
        "  AND provider_id = ?6 AND model_id = ?7), "
        "(SELECT state FROM agent_sessions WHERE id = ?1 AND data_space_id = ?2), "
        "(SELECT count(*) FROM agent_sessions WHERE id = ?1 AND data_space_id = ?2 AND conversation_id IS NULL), "
        "(SELECT count(*) FROM workbench_workspaces w JOIN analysis_jobs j ON j.id = ?3 AND j.data_space_id = ?2 "
        "  WHERE w.data_space_id = j.data_space_id AND w.scope_kind = 'case' AND w.case_id = j.owner_id AND "
        "  w.archived_at IS NULL), "
        "(SELECT count(*) FROM case_overview_reporter_sessions r JOIN analysis_jobs j ON j.id = r.analysis_job_id AND "
        "  j.data_space_id = r.data_space_id AND j.owner_id = r.case_file_id AND j.material_root_id = "
        "  r.material_root_id WHERE r.session_id = ?1 AND r.data_space_id = ?2 AND r.analysis_job_id = ?3 AND "
        "  r.catalog_id = ?4)");
    // Gathers a failed prepare, bind or step into one result, so the caller has a single error to
    // log. The prepare above is checked here for that reason.
    auto run = [&]() -> db::DbResult<std::string> {
        if (!st) return std::unexpected(st.error());
        const std::string cat(catalog_id);
        // The numbers are the ?1 to ?7 of the query, several of which are used in more than one
        // subquery; a changed placeholder must be changed here too.
        for (auto [i, v] : {std::pair<int, std::string_view>{1, b.session_id}, {2, space}, {3, b.material_job_id},
                            {4, cat}, {5, b.capability_snapshot_id}, {6, b.provider_id}, {7, b.model_id}})
            if (auto r = st->bind(i, v); !r) return std::unexpected(r.error());
        // The outer SELECT has no FROM, so it yields exactly one row even when nothing matches,
        // and the counts are then 0.
        if (auto r = st->step_row(); !r) return std::unexpected(r.error());
        return fmt::format(
            "[analysis-job] reporter_authorization_mismatch reporter_rows_for_session={} reporter_rows_exact={} "
            "catalog_rows={} job_state={} fence_state={} cancel_requests={} job_model_match={} session_state={} "
            "session_headless={} live_case_workspaces={} job_reporter_link={}",
            st->column_int64(0), st->column_int64(1), st->column_int64(2), or_missing(st->column_optional_text(3)),
            or_missing(st->column_optional_text(4)), st->column_int64(5), st->column_int64(6),
            or_missing(st->column_optional_text(7)), st->column_int64(8), st->column_int64(9), st->column_int64(10));
    };
    auto line = run();
    // A diagnosis that fails is logged as such and goes no further: the caller's refusal stays the
    // same either way.
    base::append_diagnostic_log_line(line ? *line
                                          : "[analysis-job] reporter_authorization_mismatch diagnosis_failed error=" +
                                                line.error().text());
}

}  // namespace

// Borrows a connection for the length of the check. The work is in the overload that takes a
// connection, so that a caller already holding one, as in reporter_authorizer, checks on that same
// connection.
ManagerResult<JobSourceSetAuthorization> authorize_reporter_request(db::Pool& pool, std::string_view data_space_id,
                                                                    const ReporterRuntimeBinding& b) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(Err::database(conn.error().text()));
    return authorize_reporter_request(**conn, data_space_id, b);
}

// Wraps authorize_reporter_request for the report module, which has its own error type. Six kinds
// are carried over with their detail; any other kind becomes a plain message.
overview_report::ReporterAuthorizer reporter_authorizer() {
    return [](db::Connection& conn, std::string_view data_space_id, const ReporterRuntimeBinding& binding)
               -> overview_report::ReportResult<JobSourceSetAuthorization> {
        auto a = authorize_reporter_request(conn, data_space_id, binding);
        if (a) return *a;
        using K = overview_report::ReportError::Kind;
        K kind = K::Message;
        switch (a.error().kind) {
            case Err::Kind::Database: kind = K::Database; break;
            case Err::Kind::MissingCatalogProvenance: kind = K::MissingCatalogProvenance; break;
            case Err::Kind::InvalidInput: kind = K::InvalidInput; break;
            case Err::Kind::InvalidState: kind = K::InvalidState; break;
            case Err::Kind::PublicationFenceClosed: kind = K::PublicationFenceClosed; break;
            case Err::Kind::JobInterrupted: kind = K::JobInterrupted; break;
            default: kind = K::Message; break;
        }
        // A plain message has lost its original kind, so it takes the full text(); the mapped
        // kinds still say what happened and need only the detail.
        if (kind == K::Message) return std::unexpected(overview_report::ReportError::plain(a.error().text()));
        return std::unexpected(overview_report::ReportError{kind, a.error().detail});
    };
}

// Authorizes in three steps: the binding must be complete, its run id must be unused or belong to
// this same scope, and one query must find session, catalog, job, snapshot and workspace in
// agreement. Only reads are made. When the query finds nothing, the later look-ups choose a more
// precise error but cannot turn the refusal into a grant.
ManagerResult<JobSourceSetAuthorization> authorize_reporter_request(db::Connection& c, std::string_view data_space_id,
                                                                    const ReporterRuntimeBinding& b) {
    // The refill assistant passes the same checks as a report round; the one thing it gains is
    // that a partial job is accepted too.
    const bool refill = b.assistant_id == kProjectionRefillAssistant;
    // Exactly one source set is required because it is the catalog id, and this test must precede
    // the front() below, which is undefined on an empty vector. A binding that names a target
    // document is refused on this path.
    if (!(is_case_overview_reporter_assistant(b.assistant_id) || refill) || !b.target_document_id.empty() ||
        b.source_set_ids.size() != 1 || blank(b.run_id) || blank(b.session_id) || blank(b.material_job_id) ||
        blank(b.capability_snapshot_id) || blank(b.provider_id) || blank(b.model_id))
        return std::unexpected(Err::invalid_input("Case Overview Reporter runtime binding 不完整"));
    const std::string& catalog_id = b.source_set_ids.front();
    const auto dbe = [](const db::DbError& e) { return Err::database(e.text()); };

    {
        // Counts the runs with this id, then those among them that also match the space, session,
        // snapshot and job and are running or completed. Two counts are needed to tell an unused
        // id from one taken elsewhere.
        auto st = c.prepare(
            "SELECT (SELECT count(*) FROM agent_runs WHERE id = ?1), (SELECT count(*) FROM agent_runs WHERE id = ?1 "
            "AND data_space_id = ?2 AND session_id = ?3 AND capability_snapshot_id = ?4 AND state IN ('running', "
            "'completed') AND json_extract(envelope_json, '$.invocation.kind') = 'material_background' AND "
            "json_extract(envelope_json, '$.invocation.material_job_id') = ?5)");
        if (!st) return std::unexpected(dbe(st.error()));
        if (auto bound = st->bind_all(b.run_id, data_space_id, b.session_id, b.capability_snapshot_id,
                                      b.material_job_id); !bound)
            return std::unexpected(dbe(bound.error()));
        if (auto r = st->step_row(); !r) return std::unexpected(dbe(r.error()));
        // Counts of 0 and 0 pass, as the run has not been recorded yet; 1 and 1 pass, as it is
        // this very run; 1 and 0 are refused. The last case includes a run of the same scope in
        // any state other than running or completed.
        if (st->column_int64(0) != 0 && st->column_int64(1) != 1)
            return std::unexpected(Err::invalid_input("Reporter run_id 已被其他 scope 消费"));
    }

    // All joins are inner, so a single missing or differing part leaves no row. The column order
    // is a contract: columns 0 to 4 are read below, and 5 to 23 by read_authorization_tail, which
    // counts from the source manifest. A column added or moved here must be matched there. If a
    // case has several live workspaces, the most recently updated one is taken, and equal times
    // are settled by id so that the choice is repeatable.
    auto st = c.prepare(
        "SELECT job.id, job.owner_id, workspace.id, job.material_root_id, catalog.id, catalog.source_manifest_sha256, "
        "catalog.catalog_manifest_sha256, job.capability_snapshot_id, job.provider_id, job.model_id, "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_text') AS INTEGER), "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_images') AS INTEGER), "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_tools') AS INTEGER), "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_strict_schema') AS INTEGER), "
        "job.skill_set_snapshot_id, job.revision, job.context_window_tokens, job.max_output_tokens, "
        "job.capability_catalog_revision, job.capability_catalog_entry_sha256, "
        "json_extract(job.capability_catalog_entry_json, '$.input_tokenizer_id'), "
        "json_extract(job.capability_catalog_entry_json, '$.input_tokenizer_version'), "
        "json_extract(job.capability_catalog_entry_json, '$.input_tokenizer_sha256'), "
        "json_extract(job.capability_catalog_entry_json, '$.input_token_safety_strategy') "
        "FROM case_overview_reporter_sessions reporter "
        "JOIN case_overview_material_catalogs catalog ON catalog.id = reporter.catalog_id AND catalog.data_space_id = "
        "reporter.data_space_id AND catalog.analysis_job_id = reporter.analysis_job_id AND catalog.case_file_id = "
        "reporter.case_file_id AND catalog.material_root_id = reporter.material_root_id AND "
        "catalog.source_manifest_sha256 = reporter.source_manifest_sha256 AND catalog.catalog_manifest_sha256 = "
        "reporter.catalog_manifest_sha256 "
        "JOIN analysis_jobs job ON job.id = reporter.analysis_job_id AND job.data_space_id = reporter.data_space_id "
        "AND job.owner_id = reporter.case_file_id AND job.material_root_id = reporter.material_root_id "
        "JOIN agent_sessions session ON session.id = reporter.session_id AND session.data_space_id = "
        "reporter.data_space_id AND session.conversation_id IS NULL AND session.state = 'active' "
        "JOIN capability_snapshots snapshot ON snapshot.id = job.capability_snapshot_id AND snapshot.data_space_id = "
        "job.data_space_id "
        "JOIN workbench_workspaces workspace ON workspace.data_space_id = job.data_space_id AND "
        "workspace.scope_kind = 'case' AND workspace.case_id = job.owner_id AND workspace.archived_at IS NULL "
        "WHERE reporter.session_id = ?1 AND reporter.data_space_id = ?2 AND reporter.analysis_job_id = ?3 AND "
        "reporter.catalog_id = ?4 AND ((job.state = 'running' AND job.publication_fence_state = 'open' AND NOT EXISTS "
        "(SELECT 1 FROM analysis_job_cancel_requests q WHERE q.analysis_job_id = job.id AND q.data_space_id = "
        "job.data_space_id)) OR (?5 = 1 AND job.state = 'partial')) AND job.capability_snapshot_id = ?6 AND "
        "job.provider_id = ?7 AND job.model_id = ?8 AND "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_text') AS INTEGER) = 1 AND "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_tools') AS INTEGER) = 1 "
        "ORDER BY workspace.updated_at DESC, workspace.id LIMIT 1");
    if (!st) return std::unexpected(dbe(st.error()));
    // The refill flag is bound as ?5. At 0 the job must be running with an open publication fence
    // and no cancel request. At 1 a partial job is accepted as well, and for it neither the fence
    // nor cancel requests are looked at; a refill on a running job still has to meet them.
    if (auto bound = st->bind_all(b.session_id, data_space_id, b.material_job_id, catalog_id, refill ? 1 : 0,
                                  b.capability_snapshot_id, b.provider_id, b.model_id); !bound)
        return std::unexpected(dbe(bound.error()));
    auto found = st->step();
    if (!found) return std::unexpected(dbe(found.error()));
    if (*found) {
        // The message counts columns from 1, so a NULL workspace id at index 2 is reported as
        // column 3.
        for (int i : {0, 1, 2, 3, 4})
            if (st->column_is_null(i))
                return std::unexpected(Err::database(fmt::format("授权记录第 {} 列为空", i + 1)));
        JobSourceSetAuthorization a;
        a.analysis_job_id = st->column_text(0);
        a.case_id = st->column_text(1);
        a.workspace_id = st->column_text(2);
        a.material_root_id = st->column_text(3);
        a.source_set_id = st->column_text(4);
        // The 5 is the index of catalog.source_manifest_sha256, where the shared tail begins.
        if (auto tail = detail::read_authorization_tail(*st, 5, data_space_id, b.session_id, a); !tail)
            return std::unexpected(std::move(tail).error());
        return a;
    }

    // No row: a precise reason where there is one. Look-up errors are ignored.
    if (auto snap = c.prepare("SELECT model_capability_json FROM capability_snapshots WHERE id = ?1 AND "
                              "data_space_id = ?2")) {
        (void)snap->bind(1, b.capability_snapshot_id);
        (void)snap->bind(2, data_space_id);
        // The snapshot is the one the binding names, whether or not the job uses it. A missing
        // row, NULL JSON or a model not marked as incapable falls through to the next reason.
        if (auto step = snap->step(); step && *step)
            if (auto json = snap->column_optional_text(0))
                if (auto tools = require_tool_capable_model(*json); !tools) return std::unexpected(tools.error());
    }
    // The left join keeps a job that has no failure row, with a NULL reason code. Matching
    // job_revision leaves out failures recorded under another revision of the job, and the newest
    // of the remaining ones decides.
    if (auto job = c.prepare(
            "SELECT job.state, failure.reason_code FROM analysis_jobs job LEFT JOIN analysis_job_failures failure ON "
            "failure.analysis_job_id = job.id AND failure.data_space_id = job.data_space_id AND failure.job_revision "
            "= job.revision WHERE job.id = ?1 AND job.data_space_id = ?2 ORDER BY failure.created_at DESC LIMIT 1")) {
        (void)job->bind(1, b.material_job_id);
        (void)job->bind(2, data_space_id);
        if (auto step = job->step(); step && *step)
            if (auto answer = interrupted_job_answer(job->column_text(0), job->column_optional_text(1)))
                return std::unexpected(Err::job_interrupted(*answer));
    }
    // Reached only when neither specific reason applied. The caller gets the general refusal,
    // while the separate counts go to the diagnostic log.
    log_mismatch_diagnosis(c, data_space_id, b, catalog_id);
    return std::unexpected(Err::invalid_input("Reporter request 与 JobSourceSet/session/capability 不一致"));
}

namespace detail {

// Every check comes before the first assignment, so a refused row leaves `a` as it was. The job,
// case, workspace, root and source set ids are not set here; the caller fills those from its own
// leading columns.
ManagerResult<void> read_authorization_tail(const db::Statement& st, int first, std::string_view data_space_id,
                                            std::string_view session_id, JobSourceSetAuthorization& a) {
    // These are the text columns, counted from `first`; the support flags (5 to 8), the revision
    // (10) and the token limits (11 and 12) are numbers and are not tested for NULL. json_extract
    // gives NULL for an absent key, so a catalog entry without a tokenizer id stops here: with
    // first = 5, offset 15 is reported as column 21.
    for (int i : {0, 1, 2, 3, 4, 9, 13, 14, 15, 16, 17, 18})
        if (st.column_is_null(first + i))
            return std::unexpected(Err::database(fmt::format("授权记录第 {} 列为空", first + i + 1)));
    // This must come before the casts to uint64_t below, where -1 would turn into
    // 18446744073709551615, an all but unlimited window. Zero passes.
    if (st.column_int64(first + 11) < 0 || st.column_int64(first + 12) < 0)
        return std::unexpected(Err::simple(Err::Kind::MissingCatalogProvenance));
    a.source_manifest_sha256 = st.column_text(first);
    a.catalog_manifest_sha256 = st.column_text(first + 1);
    a.capability_snapshot_id = st.column_text(first + 2);
    a.provider_id = st.column_text(first + 3);
    a.model_id = st.column_text(first + 4);
    // The reporter query has already required text and tool support to be 1. Image input and
    // strict tool sampling are not conditions there and are only passed on, so a caller must read
    // them before relying on either.
    a.supports_text_input = st.column_int64(first + 5) != 0;
    a.supports_image_input = st.column_int64(first + 6) != 0;
    a.supports_tool_calls = st.column_int64(first + 7) != 0;
    a.supports_strict_tool_sampling = st.column_int64(first + 8) != 0;
    a.skill_set_snapshot_id = st.column_text(first + 9);
    a.analysis_job_revision = st.column_int64(first + 10);
    a.context_window_tokens = static_cast<uint64_t>(st.column_int64(first + 11));
    a.max_output_tokens = static_cast<uint64_t>(st.column_int64(first + 12));
    a.catalog_revision = st.column_text(first + 13);
    a.catalog_entry_sha256 = st.column_text(first + 14);
    a.input_tokenizer_id = st.column_text(first + 15);
    a.input_tokenizer_version = st.column_text(first + 16);
    a.input_tokenizer_sha256 = st.column_text(first + 17);
    a.input_token_safety_strategy = st.column_text(first + 18);
    // The space and session come from the caller, not from the row, so they must be the same
    // values the query was bound with.
    a.data_space_id = std::string(data_space_id);
    a.session_id = std::string(session_id);
    return {};
}

}  // namespace detail

}  // namespace qm::overview_reporter
