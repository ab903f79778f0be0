// `archive_preprocess_start`: checks the request, picks the sources from the
// case's current material list, registers the job and hands it to the run
// on the shared worker pool; the answer never waits for the run.
#include <algorithm>

#include <fmt/format.h>

#include "casework/archive_sorting/archive_sorting.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/material_access/material_access.h"
#include "case/materials/source_page_count.h"
#include "foundation/settings/settings_store.h"

namespace qm::archive_sorting {

namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

// Joins the three parts into one map key. The control character 0x1f between them keeps
// differently split parts apart: "ab" with "c" and "a" with "bc" would otherwise give the same
// key. The key under which start() stores a record and the one it looks up must both come from
// here.
std::string identity_of(std::string_view inventory_ref, std::string_view link, std::string_view content_key) {
    return std::string(inventory_ref) + '\x1f' + std::string(link) + '\x1f' + std::string(content_key);
}

// Everything the run needs of one case, gathered before the answer.
struct StartedRun {
    // Held through a shared_ptr by the worker's task and by ports that read it, so it lives until
    // the last of them is gone. start() fills it before the job is registered.
    PreprocessRunInput input;
    std::map<std::string, material_access::MaterialAccessRecord> records;  // by identity
    std::map<std::string, std::string> identity_of_path;                   // path → identity
    std::map<std::string, std::string> key_of_path;                        // path → source key
    std::string case_id, material_root, data_space;
};

// Goes from path to identity to record and loads the derived text, in the data space fixed at the
// start. A PDF also gets its page count and, where the text can be split, its single pages.
std::expected<SourceText, std::string> read_source(db::Pool& pool, const base::V5Paths& paths, const StartedRun& run,
                                                   const RunSource& source) {
    const auto id = run.identity_of_path.find(source.rel_path);
    // Only paths with a record are entered in identity_of_path, so a source without one stops here
    // and the at() below finds its key.
    if (id == run.identity_of_path.end()) return std::unexpected(std::string("材料不在本案库存里"));
    const material_access::MaterialAccessRecord& r = run.records.at(id->second);
    auto text = material_access::read_case_material_text(
        pool, paths, run.data_space,
        material_access::MaterialReference{run.case_id, r.inventory_ref, r.document_link_id, r.content_key},
        material_access::CaseMaterialTextKind::derived);
    if (!text || core::is_blank(*text)) return std::unexpected(std::string("识别稿读不到"));
    SourceText out;
    out.text = std::move(*text);
    out.content_sha256 = r.source_sha256;
    out.pdf = core::ascii_lower(source.rel_path).ends_with(".pdf");
    if (out.pdf) {
        // A failed count ends the read with its error, while a file whose pages cannot be read
        // gives 0 and goes on. With 0 pages, or when the split gives nothing, `pages` stays empty
        // and only the whole text is handed on.
        auto count = materials::archive_source_page_count(run.material_root, source.rel_path, r.source_sha256);
        if (!count) return std::unexpected(count.error());
        out.physical_pages = count->readable ? count->page_count : 0;
        if (out.physical_pages > 0) {
            if (auto pages = archive::split_recognized_pages(out.text, out.physical_pages, false)) out.pages = *pages;
        }
    }
    return out;
}

std::vector<archive::PreprocessMaterialEntry> material_entries(
    const std::vector<material_access::AccessibleCaseMaterial>& listed) {
    std::vector<archive::PreprocessMaterialEntry> entries;
    for (const material_access::AccessibleCaseMaterial& m : listed) {
        // Filled by position, so the order must follow the fields of PreprocessMaterialEntry. An
        // exclusion that exists but is not active does not count as one.
        entries.push_back({m.inventory_ref, m.document_link_id, m.display_relative_path, m.content_key,
                           m.source_view_id, m.source_view_revision, m.exclusion && m.exclusion->is_active});
    }
    return entries;
}

// The model a job asks: the composition's (or a test's), else the saved settings.
PreprocessModelAccess model_access(CommandCall& call) {
    // A registered access is used whole, with no saved settings mixed in. Otherwise the settings
    // are loaded whenever the function is called, while the service bases are taken now, and
    // start() falls back to its own context window.
    if (const PreprocessModelAccess* model = call.managed_state().get<PreprocessModelAccess>()) return *model;
    PreprocessModelAccess access;
    access.settings = [] { return settings::load_settings(); };
    access.bases = llm_gateway::current_llm_service_bases();
    return access;
}

// Checks the request, loads the case and chooses its sources, then registers the job and spawns
// the run. After a successful registration there is no early return, so the job is handed to the
// pool. A new check belongs above the registration, or it could leave a job that no run takes up.
CommandAnswer start(CommandCall& call, const ContextWindowOf& context_window) {
    const Json raw = QM_TRY(call.arg<Json>("request"));
    auto request = archive::decode_start_preprocess_request(raw);
    if (!request) return CommandAnswer::failure(request.error());
    if (auto refused = archive::check_start_preprocess_request(*request)) return CommandAnswer::failure(*refused);
    const std::string case_id(core::trim_unicode_whitespace(request->case_id));
    const std::string plan_revision(core::trim_unicode_whitespace(request->plan_revision));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    db::Pool& pool = database->pool();
    const archive::ArchiveContextSources* sources = call.managed_state().get<archive::ArchiveContextSources>();
    auto context = archive::load_archive_case_context(pool, case_id, sources ? *sources : archive::ArchiveContextSources{});
    if (!context) return CommandAnswer::failure(context.error());
    auto space = db::resolve_host_data_space(pool);
    if (!space) return CommandAnswer::failure(space.error());
    auto listed = material_access::list_accessible_case_materials(pool, *space, case_id);
    if (!listed) return CommandAnswer::failure(listed.error());
    auto records = material_access::query_case_material_access_records(pool, *space, case_id, std::nullopt, std::nullopt);
    if (!records) return CommandAnswer::failure(records.error());

    auto run = std::make_shared<StartedRun>();
    run->case_id = case_id;
    run->material_root = context->material_root;
    run->data_space = *space;
    run->input.kind = archive::archive_kind_of_case_type(context->classification);
    for (material_access::MaterialAccessRecord& r : *records) {
        // The key is built as a separate string before emplace() moves the record, since std::move
        // alone moves nothing; that is why `r` can still be read in the same call. If two records
        // share an identity, the first one stays.
        run->records.emplace(identity_of(r.inventory_ref, r.document_link_id, r.content_key), std::move(r));
    }
    const std::vector<archive::PreprocessMaterialEntry> entries = material_entries(*listed);
    std::map<std::string, bool> has_text;
    for (const material_access::AccessibleCaseMaterial& m : *listed) {
        has_text[m.display_relative_path] = m.has_derived_text;
    }
    // Looked for among all listed materials of the case, not just the chosen ones, because the
    // choice below depends on the result.
    run->input.ambiguous = archive::find_ambiguous_source_paths(entries);
    auto chosen = archive::resolve_selected_sources(entries, run->input.ambiguous, request->selected_sources);
    if (!chosen) return CommandAnswer::failure(chosen.error());
    auto hashes = archive::collect_expected_content_hashes(request->selected_sources);
    if (!hashes) return CommandAnswer::failure(hashes.error());
    run->input.expected_hashes = *hashes;
    run->input.restore_only = request->restore_only;
    run->input.retry_unfinished = request->retry_unfinished;
    run->input.v5_dir = paths->v5_dir;
    run->input.case_id = case_id;
    // recovery() builds its key from the same two values. If one side changes alone, saved batches
    // are no longer found.
    run->input.revision_key = preprocess_revision_key(plan_revision, request->input_identity);
    run->input.stance = context->our_side;
    run->input.case_kind = context->classification;
    run->input.firms = context->confirmed_law_firms;
    // A chosen material without an access record still becomes a source, with an empty key and
    // marked as having no text. It counts in the job's total but gets no entry in
    // identity_of_path.
    for (const archive::PreprocessMaterialEntry& e : *chosen) {
        const std::string id = identity_of(e.inventory_ref, e.document_link_id, e.content_key);
        const auto r = run->records.find(id);
        std::string key;
        if (r != run->records.end()) {
            key = material_access::archive_source_key(e.rel_path, r->second.source_sha256, e.source_view_id,
                                                      e.source_view_revision, e.content_key, e.inventory_ref);
            run->identity_of_path[e.rel_path] = id;
        }
        run->input.sources.push_back({e.rel_path, key, r != run->records.end() && has_text[e.rel_path]});
    }

    auto job = archive::register_preprocess_job(case_id, plan_revision, run->input.sources.size());
    if (!job) return CommandAnswer::failure(job.error().text());
    // The run may outlive this call: it keeps its own share of the hub.
    std::shared_ptr<commands::EventHub> hub = call.managed_state().shared<commands::EventHub>();
    PreprocessRunPorts ports;
    ports.sink = [hub](std::string_view event, Json payload) {
        if (hub) hub->emit(event, std::move(payload));
    };
    const PreprocessModelAccess model = model_access(call);
    ports.settings = model.settings;
    ports.bases = model.bases;
    ports.call = model.call;
    ports.context_window = model.context_window ? model.context_window : context_window;
    // Missing settings are passed on as an error value, so a fingerprint is computed either way.
    // recovery() does the same, so that equal settings lead both to the same value.
    run->input.model_fingerprint = compute_model_fingerprint(
        ports.settings ? ports.settings() : std::unexpected(std::string()), ports.bases);
    // The run may outlast this call, so the ports hold copies and not the pointers got from it.
    // They are `mutable` because each calls pool() on its own captured copy.
    const base::V5Paths paths_copy = *paths;
    db::V5Database db_copy = *database;
    ports.data_space = [db_copy]() mutable { return db::resolve_host_data_space(db_copy.pool()); };
    ports.read_text = [db_copy, paths_copy, run](const RunSource& s) mutable {
        return read_source(db_copy.pool(), paths_copy, *run, s);
    };
    // Rechecks only the listed paths, each with the source key worked out at the start. The result
    // has two layers: an error means the check itself failed, a value holding a text means a
    // source has changed, and an empty value means the sources are current.
    ports.check_sources = [db_copy, run](const std::vector<std::string>& rel_paths) mutable -> archive::SourceCheckOutcome {
        std::vector<material_access::ArchiveResultItem> items;
        for (const RunSource& s : run->input.sources) {
            if (std::find(rel_paths.begin(), rel_paths.end(), s.rel_path) != rel_paths.end())
                items.push_back({s.rel_path, s.source_key});
        }
        auto checked = material_access::recheck_archive_result_sources(db_copy.pool(), run->case_id, items);
        using Kind = archive::SourceCheckOutcome::Kind;
        if (!checked) return {Kind::NotCheckable, checked.error()};
        if (*checked) return {Kind::Changed, **checked};
        return {Kind::Current, {}};
    };
    archive::LivePreprocessJobHandle handle = *job;
    // Captured by value, so the handle, the run data and the ports live as long as the task. The
    // answer below does not depend on whether the task has begun.
    core::WorkerPool::shared().spawn([handle, run, ports] { run_archive_preprocess(*handle, run->input, ports); });
    return CommandAnswer(Json{{"jobId", handle->job_id()},
                              {"caseId", handle->case_id()},
                              {"planRevision", handle->plan_revision()},
                              {"total", handle->total()}});
}

// `archive_preprocess_recovery`: whether saved batches of the same request
// survive. It reads only: no job, no write, no event.
CommandAnswer recovery(CommandCall& call) {
    // Loads the case as start() does, but treats blank ids, and a selection that is empty or
    // cannot be resolved, as nothing to recover and not as a failure. Failed case lookups and
    // unusable expected hashes are still failures.
    const Json raw = QM_TRY(call.arg<Json>("request"));
    auto request = archive::decode_start_preprocess_request(raw);
    if (!request) return CommandAnswer::failure(request.error());
    const std::string case_id(core::trim_unicode_whitespace(request->case_id));
    const std::string plan_revision(core::trim_unicode_whitespace(request->plan_revision));
    const Json not_available = recovery_answer_json({});
    if (case_id.empty() || plan_revision.empty()) return CommandAnswer(not_available);
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    db::Pool& pool = database->pool();
    const archive::ArchiveContextSources* sources = call.managed_state().get<archive::ArchiveContextSources>();
    auto context = archive::load_archive_case_context(pool, case_id, sources ? *sources : archive::ArchiveContextSources{});
    if (!context) return CommandAnswer::failure(context.error());
    const archive::ArchiveKind kind = archive::archive_kind_of_case_type(context->classification);
    auto space = db::resolve_host_data_space(pool);
    if (!space) return CommandAnswer::failure(space.error());
    auto listed = material_access::list_accessible_case_materials(pool, *space, case_id);
    if (!listed) return CommandAnswer::failure(listed.error());
    const std::vector<archive::PreprocessMaterialEntry> entries = material_entries(*listed);
    const std::set<std::string> ambiguous = archive::find_ambiguous_source_paths(entries);
    auto chosen = archive::resolve_selected_sources(entries, ambiguous, request->selected_sources);
    if (!chosen || chosen->empty()) return CommandAnswer(not_available);
    auto hashes = archive::collect_expected_content_hashes(request->selected_sources);
    if (!hashes) return CommandAnswer::failure(hashes.error());
    std::set<std::string> selection_keys;
    for (const archive::PreprocessMaterialEntry& e : *chosen) {
        if (const auto h = hashes->find(e.rel_path); h != hashes->end()) selection_keys.insert(e.rel_path + "|" + h->second);
    }
    // An empty set must not reach the search: a checkpoint without items would pass its all-items
    // test even then.
    if (selection_keys.empty()) return CommandAnswer(not_available);
    const PreprocessModelAccess model = model_access(call);
    // The digest of this context must equal the one saved with the batches, so the values have to
    // be derived here as they are for the run, from the same case context and revision key.
    SortContext sort{.case_id = case_id,
                     .plan = preprocess_revision_key(plan_revision, request->input_identity),
                     .kind = kind,
                     .stance = context->our_side,
                     .firms = context->confirmed_law_firms,
                     .model_fingerprint = compute_model_fingerprint(
                         model.settings ? model.settings() : std::unexpected(std::string()), model.bases)};
    return CommandAnswer(recovery_answer_json(find_recovery_checkpoint(
        paths->v5_dir, case_id, sort.plan, sort.model_fingerprint, context_digest(sort), selection_keys)));
}

}  // namespace

Json recovery_answer_json(const RecoveryAnswer& answer) {
    return Json{{"available", answer.available},
                {"doneBatches", answer.done_batches},
                {"plannedBatches", answer.planned_batches},
                {"failedNotes", answer.failed_notes}};
}

RecoveryAnswer find_recovery_checkpoint(const std::filesystem::path& v5_dir, std::string_view case_id,
                                        std::string_view revision_key, std::string_view model_fingerprint,
                                        std::string_view context_digest, const std::set<std::string>& selection_keys) {
    // A key matches if it is the path itself or the path followed by the bar. The test for the bar
    // keeps a.pdf from matching a.pdfx|h1, which merely starts alike.
    const auto selected = [&](const Json& item) {
        if (!item.is_object() || !item.contains("relPath") || !item["relPath"].is_string()) return false;
        const std::string path = item["relPath"];
        return std::any_of(selection_keys.begin(), selection_keys.end(), [&](const std::string& key) {
            return key == path || (key.starts_with(path) && key.size() > path.size() && key[path.size()] == '|');
        });
    };
    const BatchCheckpoint* best = nullptr;
    const std::vector<BatchCheckpoint> listed = list_case_checkpoints(v5_dir, case_id, revision_key);
    for (const BatchCheckpoint& c : listed) {
        if (c.model_fingerprint != model_fingerprint || c.context_fingerprint != context_digest) continue;
        // Each saved item must be in the present selection. A wider selection than the saved one
        // is accepted, a narrower one is not.
        if (!std::all_of(c.items.begin(), c.items.end(), [&](const CheckpointItem& i) { return selected(i.item); })) {
            continue;
        }
        // The strict comparison keeps the earlier of two equals: with 2, 3 and 3 done batches the
        // second checkpoint is taken.
        if (!best || c.done_batches.size() > best->done_batches.size()) best = &c;
    }
    RecoveryAnswer answer;
    if (!best) return answer;
    answer.available = true;
    answer.done_batches = best->done_batches.size();
    // The saved plan may be smaller than the batches now known: planned 4, done 3 and pending 2
    // give 5. Taking the larger value keeps done and pending batches within the total.
    answer.planned_batches = std::max<std::uint64_t>(best->planned_batches,
                                                     answer.done_batches + pending_batches(*best).size());
    for (const FailedBatch& f : best->failed_batches) answer.failed_notes.push_back(fmt::format("#{}: {}", f.ordinal, f.reason));
    return answer;
}

// The context window is captured by value, because the handler can run after this function has
// returned.
void register_archive_sorting_commands(commands::CommandTable& table, ContextWindowOf context_window) {
    table.add_async("archive_preprocess_start",
                    [context_window](CommandCall& call) { return start(call, context_window); });
    table.add_async("archive_preprocess_recovery", recovery);
}

}  // namespace qm::archive_sorting
