// A reporter round's durable run and its tools: the run row the report's
// writer refers to, the report store's front door over the case's reading
// tools, the exit gate's view of that front door, the receipt of the commit
// and the run's close.
#include <set>
#include <fmt/format.h>

#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_store/runs.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/agent_records.h"
#include "case/case_reads/catalog_material_text.h"
#include "case/case_reads/lawyer_stance.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "case/material_access/material_access.h"
#include "projects/overview_reporter/activity.h"
#include "projects/overview_reporter/capabilities.h"
#include "projects/overview_reporter/catalog.h"
#include "projects/overview_reporter/refill_run.h"
#include "projects/overview_reporter/reporter.h"
#include "projects/overview_reporter/reporter_model.h"
#include "projects/overview_reporter/round_decision.h"
#include "projects/overview_reporter/round_tools.h"
#include "projects/overview_reporter/run_checks.h"
#include "projects/overview_reporter/run_request.h"
#include "projects/overview_reporter/runtime_runner.h"
#include "projects/overview_reporter/sessions.h"
#include "projects/overview_reporter/run_rows.h"
#include "foundation/settings/settings_store.h"

namespace qm::overview_reporter {

namespace or_ = overview_report;

namespace detail {

// Flattens a database error to plain text, because the helpers below report failure as a string in
// std::expected.
std::string db_text(const db::DbError& e) { return e.text(); }

// Looks the job up by id and data space together, so a job that belongs to another space reads as
// missing. The three values are what the run is later bound to: open_reporter_round_tools copies
// them into the runtime binding.
std::expected<JobModel, std::string> read_job_model(db::Connection& c, std::string_view space,
                                                    std::string_view job_id) {
    auto st = c.prepare(
        "SELECT capability_snapshot_id, provider_id, model_id FROM analysis_jobs WHERE id = ?1 AND data_space_id = ?2");
    if (!st) return std::unexpected(db_text(st.error()));
    if (auto bound = st->bind_all(job_id, space); !bound) return std::unexpected(db_text(bound.error()));
    auto step = st->step();
    if (!step) return std::unexpected(db_text(step.error()));
    // A missing row and a null in one of the three columns give the same error, since a job
    // without a complete frozen model can't start a run. The row test comes first, so no column is
    // touched when the query found nothing.
    if (!*step || st->column_is_null(0) || st->column_is_null(1) || st->column_is_null(2))
        return std::unexpected(std::string("分析任务没有冻结的模型，无法启动案件总览 Reporter"));
    return JobModel{st->column_text(0), st->column_text(1), st->column_text(2)};
}

// The round's principal: the data space's local execution principal.
std::expected<RuntimePrincipal, std::string> read_runtime_principal(db::Connection& c, std::string_view space) {
    // Ordering by created_at and then id makes the choice repeatable when a space has several
    // principals: the oldest is taken, and equal times are settled by id.
    auto st = c.query("SELECT id, data_space_id FROM execution_principals WHERE data_space_id = ?1 "
                      "ORDER BY created_at, id LIMIT 1",
                      space);
    if (!st) return std::unexpected(db_text(st.error()));
    auto step = st->step();
    if (!step) return std::unexpected(db_text(step.error()));
    // No principal is an error and not a default, because the run row and the run's envelope both
    // need one.
    if (!*step) return std::unexpected(std::string("DataSpace 没有本地 principal"));
    return RuntimePrincipal{st->column_text(0), st->column_text(1)};
}

// The run row of the round under the request's envelope, running from the
// start: the report version's writer refers to it and the commit's guards
// require it running.
std::expected<void, std::string> start_reporter_run(const db::V5Database& database, std::string_view space,
                                                    const MaterialBackgroundRunRequest& request) {
    // The insert has a transaction of its own, so the row is durable before the tools are handed
    // out. An error before commit returns with nothing committed.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(txn.error().text());
    const std::string now = core::now_rfc3339();
    // ?7 fills both created_at and updated_at, so a new run starts with the two equal. The id
    // comes from the request, and close_reporter_run later needs the same id to find the row.
    auto inserted = txn->conn().execute(
        "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, "
        "state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', ?7, ?7)",
        request.run_id, space, request.envelope.principal_id, request.session_id, request.capability_snapshot_id,
        case_domain::agent_run_envelope_to_text(request.envelope), now);
    if (!inserted) return std::unexpected(db_text(inserted.error()));
    if (auto done = txn->commit(); !done) return std::unexpected(done.error().text());
    return {};
}

// Compares the job's latest checkpoint capability with the provider, model and capability snapshot
// the run was just authorized on. The refill flag changes only the wording of the mismatch error,
// not what is checked.
std::expected<void, std::string> check_credential_activation(db::Connection& c, const analysis_worker::AnalysisJob& job,
                                                             const JobSourceSetAuthorization& a, bool refill) {
    auto activation = analysis_jobs::find_latest_checkpoint_capability(c, job);
    if (!activation) return std::unexpected(activation.error().text());
    // A job without an activation fails like a mismatched one. The test for it has to stay first,
    // since the comparisons after it dereference the optional.
    if (!*activation || (*activation)->provider_id != a.provider_id || (*activation)->model_id != a.model_id ||
        (*activation)->capability_snapshot_id != a.capability_snapshot_id)
        return std::unexpected(std::string(refill ? "补填 credential activation 与冻结 job 不一致"
                                                  : "Reporter credential activation 与冻结 job 不一致"));
    return {};
}

}  // namespace detail

// Turns the runtime registry into a lookup by credential handle. Without a registry the result is
// an empty lookup, so a caller has to be ready for one that can't be called.
analysis_jobs::CredentialLookup credential_store_of(std::shared_ptr<case_import::AnalysisRuntimeRegistry> registry) {
    if (!registry) return {};
    // The closure shares ownership of the registry and asks it for access and broker on each call.
    // A runtime that becomes ready after the lookup was built is therefore still found, and until
    // then each call returns the not-ready error.
    return [registry = std::move(registry)](std::string_view handle)
               -> std::expected<std::optional<analysis_jobs::CredentialStatus>, std::string> {
        auto access = registry->get();
        if (!access) return std::unexpected(std::string("凭据库尚未就绪"));
        auto lookup = access->credential_broker();
        if (!lookup) return std::unexpected(std::string("凭据库尚未就绪"));
        return lookup(handle);
    };
}

namespace detail {

// Gathers what the job was frozen with, namely the credential record passed in and the handle and
// revision of its latest activation, and has check_frozen_credential hold them against the store
// at the current time. The recheck closure of the tool box runs this just before the run goes out.
std::expected<void, std::string> check_job_frozen_credential(
    db::Pool& pool, const analysis_worker::AnalysisJob& job,
    const std::optional<case_import::RunCredentialRecord>& credential, const analysis_jobs::CredentialLookup& store,
    std::string_view provider_id, std::string_view custom_base_url) {
    FrozenCredentialAuthority frozen;
    frozen.record = credential;
    {
        // The connection lives only in this block, so it isn't held while the credential store is
        // asked.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto activation = analysis_jobs::find_latest_checkpoint_capability(**conn, job);
        if (!activation) return std::unexpected(activation.error().text());
        // A job without an activation isn't refused here: the handle and revision keep their
        // initial state, and check_frozen_credential judges what is there.
        if (*activation) {
            frozen.activation_handle = (*activation)->credential_handle;
            frozen.activation_revision = (*activation)->credential_revision;
        }
    }
    if (auto held = check_frozen_credential(frozen, store, provider_id, custom_base_url,
                                            core::system_clock_instance().now());
        !held) {
        // The log line carries only the job id and the reason code; the full error text goes to
        // the caller.
        base::append_diagnostic_log_line(fmt::format("[case-overview] frozen_credential_check_failed job={} "
                                                     "reason_code={}",
                                                     job.id, held.error().code));
        return std::unexpected(reporter_run_error_text(held.error()));
    }
    return {};
}

namespace {

// What the job's worker asks about a stored credential: the store it
// admitted the job against. None without a worker (nothing can be asked).
analysis_jobs::CredentialLookup job_credential_store(const analysis_worker::JobRunContext& run) {
    if (!run.worker) return {};
    return overview_reporter::credential_store_of(run.worker->services().runtime);
}

}  // namespace

// Replaces the error text for three material failures, a stale original, an unavailable source and
// an unavailable root, with advice to rescan on the materials page, and keeps the code in
// brackets. An error with a different code passes through unchanged.
std::string front_door_start_error(const std::string& error) {
    const std::string_view code = material_access::material_access_failure_code(error);
    for (std::string_view original : {material_access::kStaleCode, material_access::kSourceUnavailableCode,
                                      material_access::kRootUnavailableCode})
        if (code == original) return fmt::format("材料原件已变化或不在原位，请到材料页重新扫描后再分析（{}）", code);
    return error;
}

// Closes on a best-effort basis and returns nothing. The transition names "running" as the only
// state to leave, so a run that has already ended isn't meant to be moved again. Without a
// connection it returns silently and the row stays as it was; a refused transition is logged.
void close_reporter_run(const db::V5Database& database, std::string_view run_id, std::string_view to) {
    auto conn = database.pool().acquire();
    if (!conn) return;
    if (auto moved = agent_store::transition_agent_run(**conn, run_id, {"running"}, to); !moved)
        base::append_diagnostic_log_line(
            fmt::format("[case-overview-headless] run={} 无法结束为 {}：{}", run_id, to, moved.error().text()));
}

// The catalog as the case tools name its materials (their document ids),
// and which of them are readable now or changed since the scan.
std::expected<std::pair<JobSourceSet, or_::FrontDoorMaterials>, std::string> catalog_as_case_docs(
    db::Connection& c, const JobSourceSet& frozen) {
    // Works on a copy, so the round's frozen catalog keeps its own source refs while the copy gets
    // document ids. check_catalog_originals relies on this renaming and must run on the copy, not
    // on the frozen catalog.
    JobSourceSet door = frozen;
    or_::FrontDoorMaterials materials;
    // Prepared once and reused for each entry that has a source view, which is why the loop resets
    // it before binding again.
    auto st = c.prepare("SELECT document_link_id, state FROM source_views WHERE id = ?1 AND data_space_id = ?2");
    if (!st) return std::unexpected(db_text(st.error()));
    for (auto& e : door.entries) {
        std::optional<std::string> doc_id;
        bool active = false;
        if (e.source_view_id) {
            st->reset();
            (void)st->bind(1, *e.source_view_id);
            (void)st->bind(2, frozen.data_space_id);
            auto step = st->step();
            if (!step) return std::unexpected(db_text(step.error()));
            if (*step) {
                doc_id = st->column_text(0);
                active = st->column_text(1) == "active";
            }
        }
        // Overwrites the ref even when no document was found. Such an entry stays in the catalog
        // with an empty ref but enters neither material list, so the old ref can't be mistaken for
        // a document id.
        e.source_ref = doc_id;
        if (!doc_id) continue;
        // A source view in the state "active" makes the material readable for now; with another
        // state it is listed as changed. For example, three entries with one active view, one view
        // in another state and one without a view give one current and one changed material.
        if (active)
            materials.current.push_back(
                {*doc_id, e.file_name, e.material_type, e.controlled_summary, e.processing_status, false, {}, {}, {}});
        else
            materials.original_changed.push_back({*doc_id, e.file_name});
    }
    return std::pair{std::move(door), std::move(materials)};
}

// Narrows materials.current to what can still be read from the originals, and moves the rest to
// original_changed. It expects the catalog from catalog_as_case_docs, because entries are matched
// to materials by document id through source_ref. On an error return materials may already carry
// exclusion marks, so the caller should drop it.
std::expected<void, std::string> check_catalog_originals(const db::V5Database& database, const base::V5Paths& paths,
                                                         const JobSourceSet& frozen,
                                                         overview_report::FrontDoorMaterials& materials,
                                                         CatalogRound round) {
    // With nothing current there is nothing to read, and the materials already listed as changed
    // stay as they are.
    if (materials.current.empty()) return {};
    // The materials whose source view is still the active one, read through
    // the frozen catalog as every analysis run reads it: one whose original
    // changed or left its place since the scan is degraded, not read.
    std::set<std::string> current;
    for (const auto& m : materials.current) current.insert(m.doc_id);
    case_reads::FrozenCatalogInput input{frozen.data_space_id, frozen.case_id, frozen.analysis_job_id,
                                         frozen.material_root_id, {}};
    for (const auto& e : frozen.entries) {
        // Entries outside the current list are skipped before the identity checks, so an entry
        // without a source view causes an error only if its document is listed as current.
        if (!e.source_ref || !current.contains(*e.source_ref)) continue;
        // A current material must have a source view, a revision and a content version, since the
        // reading below identifies the original by them. A gap in one of these fails the whole
        // opening instead of quietly dropping the material.
        if (!e.source_view_id) return std::unexpected(std::string("案件总览冻结目录的可读条目缺少 SourceView identity"));
        if (!e.source_view_revision)
            return std::unexpected(std::string("案件总览冻结目录的可读条目缺少 SourceView revision"));
        if (!e.content_version_id) return std::unexpected(std::string("案件总览冻结目录的可读条目缺少 content version"));
        input.entries.push_back({e.processing_status, e.source_view_id, e.content_version_id, e.source_view_revision});
    }
    // Entries the catalog does not count as readable are not read here.
    auto readable = case_reads::collect_readable_catalog_identities(input.entries);
    if (!readable) return std::unexpected(readable.error().message);
    // When the catalog counts none of the entries as readable, no original is opened and the
    // material lists stay untouched.
    if (readable->empty()) return {};
    // The collectors take a shared pointer but the caller owns the database. The empty deleter
    // makes this a non-owning handle, so it must not be kept beyond this call.
    const std::shared_ptr<const db::V5Database> pool(&database, [](const db::V5Database*) {});
    std::set<std::string> degraded, too_large;
    // A refill round learns only which documents are degraded. It sets no exclusion marks and
    // fills no too_large set, so the materials it moves below carry false for that flag.
    if (round == CatalogRound::refill) {
        auto collected = case_reads::collect_refill_catalog_materials(pool, paths, frozen.data_space_id, frozen.case_id,
                                                                      input);
        if (!collected) return std::unexpected(collected.error().message);
        degraded.insert(collected->degraded_doc_ids.begin(), collected->degraded_doc_ids.end());
    } else {
        auto collected = case_reads::load_overview_catalog_materials(pool, paths, frozen.data_space_id, frozen.case_id,
                                                                     input);
        if (!collected) return std::unexpected(collected.error().message);
        for (const auto& d : collected->degraded) {
            degraded.insert(d.doc_id);
            // too_large is a subset of degraded: the document is moved either way, and the set
            // only remembers the reason.
            if (d.too_large) too_large.insert(d.doc_id);
        }
        // An excluded material stays listed as excluded; the front door
        // reads none of it.
        for (const auto& d : collected->read) {
            if (!d.exclusion) continue;
            // The inner loop goes on after a match, so if a document is listed more than once each
            // of its rows gets the exclusion.
            for (auto& m : materials.current) {
                if (m.doc_id != d.doc_id) continue;
                m.excluded = true;
                m.excluded_by = d.exclusion->excluded_by;
                m.exclude_reason = d.exclusion->exclude_reason;
                m.exclusion_confirmed_by_lawyer = d.exclusion->exclusion_confirmed_by_lawyer;
            }
        }
    }
    std::vector<overview_report::FrontDoorMaterial> kept;
    for (auto& m : materials.current) {
        // Degraded wins over excluded: a material that is both ends up in original_changed, where
        // its exclusion marks aren't carried along. Kept materials are moved in sequence, so the
        // order of the current list survives.
        if (degraded.contains(m.doc_id))
            materials.original_changed.push_back({m.doc_id, m.file_name, too_large.contains(m.doc_id)});
        else kept.push_back(std::move(m));
    }
    materials.current = std::move(kept);
    return {};
}

// Copies the store's verified receipt into the worker's form field by field. The one change of
// name is that the store's source_set_id becomes the worker's catalog_id.
analysis_worker::ReportWriteReceipt report_write_receipt_of(const or_::VerifiedReportReceipt& r) {
    analysis_worker::ReportWriteReceipt w;
    w.receipt_id = r.receipt_id;
    w.analysis_job_id = r.analysis_job_id;
    w.writer_run_id = r.writer_run_id;
    w.writer_session_id = r.writer_session_id;
    w.catalog_id = r.source_set_id;
    w.catalog_manifest_sha256 = r.catalog_manifest_sha256;
    w.report_head_id = r.report_head_id;
    w.report_version_id = r.report_version_id;
    w.report_version = r.report_version;
    w.workbench_document_id = r.workbench_document_id;
    w.workbench_document_version = r.workbench_document_version;
    w.body_sha256 = r.body_sha256;
    w.coverage_sha256 = r.coverage_sha256;
    return w;
}

}  // namespace detail

using namespace detail;

namespace {

// Maps the round decision's enum to the report store's enum of the same names. The switch has no
// default, so a compiler that warns about unhandled enumerators can point here when one is added.
or_::ItemDisposition disposition_of(Disposition d) {
    switch (d) {
        case Disposition::current_deep_read: return or_::ItemDisposition::current_deep_read;
        case Disposition::inherited_deep: return or_::ItemDisposition::inherited_deep;
        case Disposition::inherited_summary: return or_::ItemDisposition::inherited_summary;
        case Disposition::inherited_unread: return or_::ItemDisposition::inherited_unread;
        case Disposition::failed: return or_::ItemDisposition::failed;
    }
    // Reached only by a value outside the enumerators; it counts as failed, so it claims no
    // reading coverage.
    return or_::ItemDisposition::failed;
}

// Builds what the front door needs to know of an incremental round: the base report with its
// hashes and body, the change set, how each catalog item is covered, and the list of changes.
or_::IncrementalReportBasis basis_of(const IncrementalRoundPlan& plan) {
    or_::IncrementalReportBasis b;
    b.base.report_version_id = plan.base.report_version_id;
    b.base.report_version = plan.base.report_version;
    b.base.body_sha256 = plan.base.body_sha256;
    b.base.catalog_id = plan.base.catalog_id;
    b.base.catalog_manifest_sha256 = plan.base.catalog_manifest_sha256;
    b.base.markdown = plan.base.body;
    b.change_set_id = plan.change_set_id;
    b.change_set_manifest_sha256 = plan.change_set_manifest_sha256;
    for (const auto& d : plan.dispositions)
        b.items.push_back({d.catalog_item_ref, d.content_identity, d.base_catalog_item_ref, d.base_content_identity,
                           disposition_of(d.disposition)});
    // The display name comes from the current path, else from the previous one, else it is empty.
    // A change with no current path and the previous path "a/b.pdf" is shown as "b.pdf". Both
    // paths are also passed on as optionals, so the missing one stays recognizable, while a
    // missing source ref becomes an empty string.
    for (const auto& c : plan.change_items) {
        const std::string path = c.relative_path.value_or(c.previous_relative_path.value_or(""));
        b.changes.push_back({c.kind, c.source_ref.value_or(""), std::filesystem::path(path).filename().string(),
                             c.relative_path, c.previous_relative_path});
    }
    return b;
}


}  // namespace

// Takes 90 characters for each full 100 tokens of the window. 128000 gives 1280 * 90 = 115200; 199
// gives 90, and a window below 100 gives 0. Dividing first drops the remainder but also keeps the
// product from exceeding the input, so it can't overflow.
uint64_t reporter_read_budget_chars(uint64_t budget_window_tokens) { return budget_window_tokens / 100 * 90; }

// Picks the window the read budget is computed from, with a label for where it came from.
// Providers other than the user-defined endpoint use the catalog's context window as it is, and
// the settings argument isn't looked at for them.
ReporterBudgetWindow reporter_budget_window(std::string_view provider_id, uint64_t context_window_tokens,
                                            const settings::Settings& settings) {
    if (provider_id != "quillmark-custom") return {context_window_tokens, "catalog"};
    const auto budget = agent_runtime::input_token_budget(settings, context_window_tokens);
    std::string source = "fallback_unprobed";
    if (budget.source == agent_runtime::TokenBudgetSource::Profile) source = "box_profile";
    else if (budget.source == agent_runtime::TokenBudgetSource::Setting) source = "probed_margin";
    // The settings can lower the window but not raise it: with a context window of 200000, a
    // budget of 150000 gives 150000, and a budget of 300000 gives 200000.
    return {std::min(context_window_tokens, budget.tokens), source};
}

// Requires exact equality in both directions, so a model that has gained a capability since the
// job was frozen is refused just like one that has lost it. A frozen context window of zero fails
// even when the authorized one is zero too, because a read budget can't be derived from it.
std::expected<void, std::string> check_reporter_capability(const JobSourceSetAuthorization& authorized,
                                                           const analysis_worker::JobCapabilityBinding& frozen) {
    const bool same = authorized.provider_id == frozen.provider_id && authorized.model_id == frozen.model_id &&
                      frozen.supports_text_input == authorized.supports_text_input &&
                      frozen.supports_image_input == authorized.supports_image_input &&
                      frozen.supports_tool_calls == authorized.supports_tool_calls &&
                      frozen.supports_strict_tool_sampling == authorized.supports_strict_tool_sampling &&
                      frozen.context_window_tokens != 0 &&
                      authorized.context_window_tokens == frozen.context_window_tokens &&
                      authorized.catalog_revision == frozen.capability_catalog_revision;
    if (!same) return std::unexpected(std::string("Reporter capability 必须逐字段等于 AnalysisJob 冻结模型能力"));
    return {};
}

// Returns the loaded catalog and not just a verdict, because the caller takes the custom
// endpoint's address and settings from the very catalog that passed the check. A missing loader, a
// failed load and a mismatch each come back as error text; only the mismatch is logged here.
std::expected<LiveModelCatalog, std::string> check_live_run_model(const LiveModelCatalogLoader& live_catalog,
                                                     const JobSourceSetAuthorization& authorization,
                                                     const analysis_worker::JobRunContext& run) {
    // The model the installed runtime offers now must still be the frozen
    // one, record and exact hash alike.
    if (!live_catalog)
        return std::unexpected(reporter_run_error_text({503, "pi_catalog_unavailable", "当前 Pi catalog 不可用"}));
    auto live = live_catalog();
    if (!live) return std::unexpected(reporter_run_error_text(live.error()));
    if (auto checked = check_run_model(*live, authorization, run.frame.binding); !checked) {
        base::append_diagnostic_log_line(fmt::format("[case-overview] live_model_check_failed job={} reason_code={}",
                                                     run.job.id, checked.error().code));
        return std::unexpected(reporter_run_error_text(checked.error()));
    }
    return std::move(*live);
}

// Runs in a fixed order: read the frozen model and materials, build and authorize the request,
// check it against the job, the live catalog, the credential and the grant, open the front door,
// insert the run row, and only then fill the tool box. The box's closures hold copies of what they
// need, because they are called after this function has returned.
std::expected<ReporterToolBox, std::string> open_reporter_round_tools(std::shared_ptr<const db::V5Database> database,
                                                                      const base::V5Paths& paths,
                                                                      const analysis_worker::JobRunContext& run,
                                                                      const PreparedRound& round,
                                                                      const LiveModelCatalogLoader& live_catalog) {
    const std::string& space = round.catalog.data_space_id;
    JobModel model;
    std::pair<JobSourceSet, or_::FrontDoorMaterials> docs;
    {
        // Model and materials are read on one connection, whose scope ends before the originals
        // are opened, so it isn't held during that reading.
        auto conn = database->pool().acquire();
        if (!conn) return std::unexpected(conn.error().text());
        model = QM_TRY(read_job_model(**conn, space, run.job.id));
        docs = QM_TRY(catalog_as_case_docs(**conn, round.catalog));
    }
    // Changes docs.second in place, so it has to come before the materials are moved into the
    // opening; otherwise the front door would offer originals that can no longer be read.
    QM_TRY(check_catalog_originals(*database, paths, docs.first, docs.second));
    ReporterRuntimeBinding binding;
    // This one id links the run row, the binding the tools write under, the receipt lookup and the
    // final close.
    binding.run_id = core::new_uuid_v4();
    binding.session_id = round.session.session_id;
    binding.assistant_id = round.assistant_id;
    binding.material_job_id = run.job.id;
    binding.capability_snapshot_id = model.capability_snapshot_id;
    binding.provider_id = model.provider_id;
    binding.model_id = model.model_id;
    binding.source_set_ids = {round.catalog.source_set_id};
    // Tested here because the request below dereferences it.
    if (!round.runtime_provenance) return std::unexpected(std::string("Ru zezaduv provenance 无法编码"));

    // The request proves the binding and builds the run's envelope; nothing
    // is written until every start check has passed.
    RuntimePrincipal principal;
    {
        auto conn = database->pool().acquire();
        if (!conn) return std::unexpected(conn.error().text());
        principal = QM_TRY(read_runtime_principal(**conn, space));
    }
    auto request = build_reporter_runtime_request(reporter_opening_brief(round), reporter_system_prompt(round.assistant_id),
                                                  database->pool(), space, principal, binding,
                                                  *round.runtime_provenance);
    if (!request) return std::unexpected(request.error().text());
    // A reference into the request, which therefore has to outlive its uses below. Closures that
    // need the authorization later take a copy.
    const JobSourceSetAuthorization& authorization = request->authorization;
    // The run's model is exactly the job's frozen one, and its catalog is
    // still the durable one the coverage is audited against.
    QM_TRY(check_reporter_capability(authorization, run.frame.binding));
    // Kept for the rest of the function, as the box takes the endpoint address and the recheck
    // takes the configured one from it.
    const LiveModelCatalog live = QM_TRY(check_live_run_model(live_catalog, authorization, run));
    {
        auto conn = database->pool().acquire();
        if (!conn) return std::unexpected(conn.error().text());
        QM_TRY(check_credential_activation(**conn, run.job, authorization, false));
    }
    // The run's typed grant, derived from the prepared round, must still be
    // closed over the catalog the run was just authorized on, and the round
    // not have outlived its hour.
    const ReporterExecutionGrant grant = reporter_execution_grant(round, binding, authorization);
    QM_TRY(check_reporter_execution_grant(grant, binding, authorization, round.round_id,
                                          core::system_clock_instance().now()));
    // The same grant as the connector registry sees it: the workspace
    // connector's tools frozen for the job, and no tool of the round outside
    // them.
    auto frozen = freeze_reporter_capabilities(round, binding, authorization, principal.id);
    if (!frozen) return std::unexpected(frozen.error());
    QM_TRY(check_round_grant_against_view(round.tool_grant, *frozen));
    {
        // Only the presence of the stored catalog is tested here; its entries aren't compared with
        // the round's.
        auto stored = load_case_overview_material_catalog(database->pool(), space, round.catalog.source_set_id);
        if (!stored) return std::unexpected(stored.error().text());
        if (!*stored) return std::unexpected(std::string("Reporter 出口缺少 durable coverage audit catalog"));
    }
    // The user-defined endpoint's own input budget bounds what may be read;
    // its settings are read only for it.
    settings::Settings current;
    // For other providers the settings keep their defaults, which does no harm because
    // reporter_budget_window returns before it reads them.
    if (authorization.provider_id == "quillmark-custom") {
        auto loaded = settings::load_settings();
        if (!loaded) return std::unexpected(std::string("读取设置失败"));
        current = *loaded;
    }
    const ReporterBudgetWindow window =
        reporter_budget_window(authorization.provider_id, authorization.context_window_tokens, current);
    const uint64_t read_budget = reporter_read_budget_chars(window.tokens);
    base::append_diagnostic_log_line(fmt::format("[case-overview] context_window={} source={} budget_window={} "
                                                 "read_budget_chars={}",
                                                 authorization.context_window_tokens, window.source, window.tokens,
                                                 read_budget));

    const auto authorize = reporter_authorizer();
    or_::FrontDoorOpening opening;
    opening.read_budget = read_budget;
    opening.host_binding = or_::FrontDoorHostBinding{database, space, authorization, binding, authorize};
    // From here on docs.first is moved from, and docs.second follows a few lines below, so later
    // code has to ask the front door for catalog and materials.
    opening.catalog = std::move(docs.first);
    for (const auto& e : grant.entries) opening.granted.insert(e.tool);
    // Both the kind and the plan are required. A round without a plan is opened with no
    // incremental basis, whatever its kind says.
    if (round.decision.kind == OverviewRoundDecision::Kind::Incremental && round.decision.plan)
        opening.incremental = basis_of(*round.decision.plan);
    opening.materials = std::move(docs.second);
    opening.case_doc_tools = reporter_reading_tools({database, paths, space, round.catalog.case_id});
    // The lawyer's declared side; a failed read is logged by the opening and
    // the round goes on as undeclared.
    if (auto stance = case_reads::load_lawyer_stance(database->pool(), space, round.catalog.case_id); !stance)
        opening.representation = std::unexpected(stance.error());
    else if (*stance)
        opening.representation = std::optional<or_::LawyerRepresentation>(
            or_::LawyerRepresentation{(*stance)->our_side, (*stance)->client});
    // A failed opening returns before the run row exists, so there is nothing to close.
    auto opened = or_::open_case_overview_front_door(std::move(opening));
    if (!opened) return std::unexpected(front_door_start_error(opened.error()));
    // The last step that can return an error. Inserting the row only now means that a row always
    // comes with a box whose finish closes it; a new check that can fail belongs above this line,
    // or it would leave a run in the running state.
    QM_TRY(start_reporter_run(*database, space, *request));
    const std::string run_id = binding.run_id;

    auto door = opened->front_door;
    // Copied out of the front door so that the receipt lookup, the commit and the recheck all work
    // with the binding the tools write under.
    const or_::FrontDoorHostBinding host = *door->setup().host_binding;
    // The receipt as the run asks for it: by the run's own binding.
    auto find_receipt = [host, binding]() -> std::expected<std::optional<or_::VerifiedReportReceipt>, std::string> {
        // No receipt is an empty optional and not an error. Callers depend on the difference: the
        // exit gate passes an error on, while finish treats it like a missing receipt.
        auto r = request_case_overview_receipt(host, binding);
        if (!r) return std::unexpected(reporter_run_error_text(r.error()));
        return *r;
    };

    ReporterToolBox box;
    box.tools = std::move(opened->tools);
    box.frozen_capabilities = std::move(*frozen);
    if (live.custom_endpoint) box.custom_base_url = live.custom_endpoint->base_url;
    // Each call takes a fresh snapshot of the counts and flags, so the gate has to be asked again
    // after further tool calls. The functions inside the snapshot are different: they look up the
    // receipt and the staged report when they are called.
    box.exit_gate = [door, host, find_receipt] {
        ExitGateRound g;
        g.deep_read_count = door->deep_read_set().size();
        g.read_previous_report = door->previous_report_read();
        g.read_change_set = door->change_set_read();
        g.unread_must_read_items = door->unread_must_read_count();
        g.has_staged_projection = door->staged_projection().has_value();
        g.last_projection_rejection = door->last_projection_rejection();
        g.receipt_exists = [find_receipt]() -> std::expected<bool, std::string> {
            auto r = find_receipt();
            if (!r) return std::unexpected(r.error());
            return r->has_value();
        };
        g.take_staged_report = [door]() -> std::optional<std::string> {
            auto staged = door->staged_report();
            if (!staged) return std::nullopt;
            return staged->markdown;
        };
        // A report the write tool staged but could not commit: committed
        // now, with the authorization proved again in the transaction.
        g.commit = [door, host](const std::string&) -> std::expected<void, std::string> {
            // The text handed in is ignored. Body and coverage are both taken from the staged
            // report, so the two that are committed belong together.
            auto staged = door->staged_report();
            if (!staged) return std::unexpected(std::string("案件总览报告未暂存"));
            // An immediate transaction takes the write lock at once, so the authorization looked
            // up next can't be changed by another writer before the report is committed.
            auto txn = db::begin_immediate_transaction(*host.database);
            if (!txn) return std::unexpected(txn.error().text());
            auto current = host.authorize(txn->conn(), host.data_space_id, host.binding);
            if (!current) return std::unexpected(current.error().text());
            or_::ReportCommitRequest request;
            request.data_space_id = host.data_space_id;
            // The request carries the authorization from the opening as well as the one just
            // looked up, which goes into looked_up.
            request.authorization = host.authorization;
            request.binding = host.binding;
            request.markdown = staged->markdown;
            request.coverage = staged->coverage;
            request.incremental = door->setup().incremental;
            request.looked_up = *current;
            auto committed = or_::commit_case_overview_report(txn->conn(), request);
            if (!committed) return std::unexpected(committed.error().text());
            // The report counts as written only once this succeeds. Each earlier return leaves the
            // transaction uncommitted.
            if (auto done = txn->commit(); !done) return std::unexpected(done.error().text());
            return {};
        };
        return g;
    };
    box.receipt = find_receipt;
    box.binding = binding;
    // Computed once, here, unlike the counts in the activity door, which are read anew on each
    // call.
    box.pending_materials = reporter_pending_materials(*door);
    // Just before the run: the binding the tools write under is still the
    // run's own, and the database still grants it exactly what it granted
    // when the tools were built.
    // The credential the job was admitted under must still be the store's,
    // unchanged; the run goes out with exactly that one.
    if (run.frame.credential) box.credential = RunCredentialPin{run.frame.credential->handle, run.frame.credential->revision};
    // Checks from the cheapest to the widest: the two bindings against each other, a new
    // authorization from the database, its drift from the one at the opening, and last the
    // credential in the store. The first failure ends it. The endpoint address is copied now and
    // is empty when none is configured.
    box.recheck = [database, space, binding, authorization = authorization, host, job = run.job,
                   credential = run.frame.credential, store = job_credential_store(run),
                   base_url = live.settings.custom_llm_endpoint.value_or("")]() -> std::expected<void, std::string> {
        if (auto same = check_run_binding(host.binding, binding); !same)
            return std::unexpected(reporter_run_error_text(same.error()));
        auto now = authorize_reporter_request(database->pool(), space, binding);
        if (!now) return std::unexpected(reporter_run_error_text(map_manager_error(now.error())));
        if (auto same = check_authorization_drift(*now, authorization); !same)
            return std::unexpected(reporter_run_error_text(same.error()));
        // Uses the job and credential as they were when the box was built but the store as it is
        // now, so a credential changed in between is noticed.
        return check_job_frozen_credential(database->pool(), job, credential, store, binding.provider_id, base_url);
    };
    box.activity = ReporterActivityIdentity{space, run.job.id, round.catalog.case_id, run_id, binding.session_id};
    box.activity_door.recorded_reads = [door](const std::string& doc_id) { return door->recorded_reads_of(doc_id); };
    // The pair is the number of materials read in depth and the number in the catalog, for example
    // 3 and 10 when three of ten have been read.
    box.activity_door.counts = [door] { return std::pair{door->deep_read_set().size(), door->catalog_view().size()}; };
    // A run that committed its report counts as completed even when the
    // round failed afterwards: its receipt must stay provable.
    box.finish = [database, run_id, find_receipt](bool succeeded) {
        // A successful round skips the receipt lookup. After a failed one, a receipt turns the
        // outcome into completed; if the lookup itself fails, the run is closed as failed.
        bool committed = succeeded;
        if (!committed)
            if (auto r = find_receipt(); r && r->has_value()) committed = true;
        close_reporter_run(*database, run_id, committed ? "completed" : "failed");
    };
    return box;
}

}  // namespace qm::overview_reporter
