// The recognition stage of one job run: list the generation's materials,
// seed their coverage items, drop what needs no recognition, re-link moved
// content, then recognise the rest several at once and record each outcome
// in path order.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "case/materials/coverage_units.h"
#include "case/materials/material_classification.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/production.h"
#include "case/ocr/reocr.h"
#include "case/ocr/route.h"
#include "case/ocr_engines/ocr_engines.h"
#include "foundation/settings/settings_store.h"
#include "case/recognition/recognition_internal.h"

namespace qm::recognition {

namespace fs = std::filesystem;
using analysis_jobs::AnalysisJob;

// Four materials at once when the provider is "local" and its endpoint has text in it, eight
// otherwise. An endpoint of nothing but blanks counts as none, and settings that failed to load
// also give eight, since `s` is tested before it is read.
std::size_t recognition_concurrency_limit(const std::expected<settings::Settings, std::string>& s) {
    if (s && s->ocr_provider && *s->ocr_provider == "local" && s->local_ocr_endpoint) {
        const std::string& e = *s->local_ocr_endpoint;
        if (!core::is_blank(e, core::is_space_tab_or_newline)) return 4;
    }
    return 8;
}

// The calling thread coordinates: it submits work to the shared pool, sleeps until something
// finishes or releases, and itself calls `deliver` and `settle`, so those two need no locking
// between them. `work` runs on pool threads in whatever order they take it. Positions are
// delivered strictly from 0 upwards, and the call returns only once all started work has ended.
void run_ordered_bounded(std::size_t count, std::size_t limit, std::size_t window, const ReleasingWork& work,
                         const std::function<bool(std::size_t)>& deliver, std::atomic<bool>& stop,
                         const std::function<bool()>& settle) {
    // With a limit of 0 nothing would start, `outstanding` would stay 0 and the loop would end at
    // once with nothing done. A window below the limit would leave places that could never be
    // filled, so it is raised to it.
    limit = std::max<std::size_t>(limit, 1);
    window = std::max(window, limit);
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::size_t> finished;
        std::size_t released = 0;  // work that released its place or ended
    };
    // Held by shared pointer because the last task may still be unlocking the mutex when the
    // coordinator wakes and returns; the task's own copy keeps the mutex and condition alive until
    // then.
    auto shared = std::make_shared<Shared>();
    // `released_seen` is the coordinator's copy of `released`, taken under the lock, so
    // `next_start - released_seen` is the number of places in use. `outstanding` differs from it:
    // work that released early still counts there until it ends.
    std::size_t next_start = 0, next_deliver = 0, outstanding = 0, released_seen = 0;
    std::set<std::size_t> buffered;
    bool delivering = true;
    while (true) {
        // A place is taken from a start until the work releases it or ends;
        // the window bounds what was started and not yet delivered.
        while (delivering && next_start - released_seen < limit && next_start - next_deliver < window &&
               next_start < count) {
            // With limit 4 and window 16, ten started and seven released leave three places taken,
            // so an eleventh may start. If position 0 is slow, positions 1 to 15 may finish
            // meanwhile, but 16 waits until 0 has been delivered.
            const std::size_t position = next_start++;
            ++outstanding;
            // `work` and `stop` are captured by reference, which holds because this function does
            // not return while a task is outstanding. `release` refers to the task's own stack, so
            // `work` must not keep it beyond its own return.
            core::WorkerPool::shared().submit([shared, position, &work, &stop] {
                bool released = false;
                const std::function<void()> release = [&] {
                    std::lock_guard g(shared->mu);
                    // A second call to `release` changes nothing; counting it twice would let more
                    // work start than the limit allows.
                    if (std::exchange(released, true)) return;
                    ++shared->released;
                    shared->cv.notify_all();
                };
                work(position, stop, release);
                std::lock_guard g(shared->mu);
                // Work that never called `release` gives its place back here. Either way a task
                // raises `released` exactly once, which the count of places in use depends on.
                if (!released) ++shared->released;
                shared->finished.push_back(position);
                shared->cv.notify_all();
            });
        }
        // Nothing running after the start loop means that either all positions were started and
        // delivered, or delivery was broken off and the work already started has drained.
        if (outstanding == 0) break;
        std::vector<std::size_t> done;
        {
            std::unique_lock lk(shared->mu);
            // A release without a finish also wakes the coordinator: `done` is then empty, nothing
            // is delivered, and the loop goes round to fill the freed place.
            shared->cv.wait(lk, [&] { return !shared->finished.empty() || shared->released != released_seen; });
            // Taking the whole list in one swap lets delivery run without the lock, so workers can
            // go on reporting while `deliver` is busy.
            done.swap(shared->finished);
            released_seen = shared->released;
        }
        outstanding -= done.size();
        for (auto p : done) buffered.insert(p);
        bool delivered = false;
        // Finished positions wait here for their predecessors. If 0 and 2 are done, 0 is delivered
        // and 2 is held; once 1 finishes, 1 and 2 are delivered in the same pass.
        while (delivering && buffered.count(next_deliver)) {
            buffered.erase(next_deliver);
            delivered = true;
            // A refusal closes both the start loop and this one and raises `stop` for the work
            // still running. The outer loop then goes on only to wait for that work to end.
            if (!deliver(next_deliver++)) {
                delivering = false;
                stop.store(true);
            }
        }
        // Called once after a run of deliveries, not once per position, so that what became ready
        // together can be handled together. It also runs when the last `deliver` refused, so the
        // positions accepted before the refusal are still settled.
        if (delivered && settle && !settle() && delivering) {
            delivering = false;
            stop.store(true);
        }
    }
}

// For work that has no use for an early release: the callback is dropped, so a place stays taken
// until the work ends.
void run_ordered_bounded(std::size_t count, std::size_t limit, std::size_t window,
                         const std::function<void(std::size_t, const std::atomic<bool>&)>& work,
                         const std::function<bool(std::size_t)>& deliver, std::atomic<bool>& stop,
                         const std::function<bool()>& settle) {
    // Capturing `work` by reference is enough, as the call below returns only after the last task
    // has ended.
    const ReleasingWork plain = [&work](std::size_t position, const std::atomic<bool>& stopping,
                                        const std::function<void()>&) { work(position, stopping); };
    run_ordered_bounded(count, limit, window, plain, deliver, stop, settle);
}

// What marks a transcript as made from this content by this service: the content hash, the
// provider with an "asr:" prefix, the model, and a hash over provider and endpoint. Without a
// configured transcription endpoint there is no identity.
std::optional<materials::OcrExecutionIdentity> transcript_artifact_identity(const settings::Settings& settings,
                                                                            std::string_view source_sha256) {
    auto target = ocr_engines::transcription_endpoint_config(settings);
    if (!target) return std::nullopt;
    const std::string provider = ocr_engines::effective_transcription_provider(settings);
    // The newlines keep provider and endpoint apart in the hashed text. A change of endpoint alone
    // therefore gives another identity for the same recording, and a change of model shows in its
    // own field.
    return materials::OcrExecutionIdentity{std::string(source_sha256), "asr:" + provider, target->model,
                                           core::sha256_hex("asr-v1\n" + provider + "\n" + target->endpoint), 1};
}

// Wires the stage to the real engines. Settings and key states are looked up whenever a function
// here is called, not captured once, and the vision port is left unset when no model is given.
RecognitionServices production_recognition_services(materials::MaterialPipelineManager* manager,
                                                    std::shared_ptr<materials::VisionObserver> vision_model) {
    RecognitionServices s;
    s.manager = manager;
    if (vision_model) s.vision = std::make_shared<ObserverRecognitionPort>(std::move(vision_model));
    s.ocr = std::make_shared<ocr::ProductionOcrPort>(ocr::default_ocr_engine_calls());
    s.load_settings = [] { return settings::load_settings(); };
    // The lookup has two layers: whether it succeeded, and whether it found a stamp. Both must
    // hold, so a failed lookup reads as "not ready"; `ocr_activation` passes on the full result
    // for callers that must tell the two apart.
    s.engine_key_ready = [](std::string_view provider_id) {
        auto stamp = ocr::ready_ocr_key_stamp(provider_id);
        return stamp && stamp->has_value();
    };
    s.ocr_activation = [](std::string_view provider_id) { return ocr::ready_ocr_key_stamp(provider_id); };
    // The hotwords travel as the prompt of the transcription, and the display name is the bare
    // file name without its folders.
    s.transcribe = [](const fs::path& path, std::int64_t recorded_size, const std::optional<std::string>& hotwords,
                      const core::CancelToken& cancel) -> std::expected<std::string, std::string> {
        ocr_engines::RecordingTranscription r;
        r.path = path;
        r.prompt = hotwords;
        r.display_name = path.filename().string();
        r.recorded_size = recorded_size;
        return ocr_engines::transcribe_recording(ocr_engines::default_engine_context(), r, cancel);
    };
    return s;
}

namespace {

RecognitionError dbe(const db::DbError& e) { return RecognitionError::database(e.text()); }

std::string now_text(const RecognitionServices& s) { return core::format_rfc3339(s.clock->now()); }

// Writes the item whether or not it was seeded. The unit reference comes from the relative path,
// so the same path in the same job meets the same row; that row keeps its id, and its former state
// is overwritten whatever it was. The new id is used only when a row is inserted.
std::expected<void, RecognitionError> upsert_item(db::Connection& conn, const AnalysisJob& job,
                                                  const MaterialRecord& m, std::string_view state, bool required,
                                                  const std::string& reason, const std::string& now) {
    auto r = conn.execute(
        "INSERT INTO coverage_items( id, data_space_id, analysis_job_id, source_view_id, unit_ref, coverage_kind, "
        "state, required, reason_code, updated_at ) VALUES(?1, ?2, ?3, NULL, ?4, 'source_view', ?5, ?6, ?7, ?8) "
        "ON CONFLICT(data_space_id, analysis_job_id, unit_ref, coverage_kind) DO UPDATE SET state = ?5, required = "
        "?6, rule_processed = 1, reason_code = excluded.reason_code, updated_at = excluded.updated_at",
        core::new_uuid_v4(), job.data_space_id, job.id, materials::prelink_unit_ref(m.relative_path),
        std::string(state), int64_t(required ? 1 : 0), reason, now);
    if (!r) return std::unexpected(dbe(r.error()));
    return {};
}

std::expected<void, RecognitionError> write_excluded_coverage(db::Connection& conn, const RecognitionServices& s,
                                                              const AnalysisJob& job, const MaterialRecord& m,
                                                              const materials::CoveringExclusion& e) {
    // The reason names who excluded it and by which exclusion: a user's exclusion with id "x1"
    // gives "excluded:user:x1". Any source other than an import rule is written as "user".
    const std::string word = e.source == materials::ExclusionSource::import_rule ? "import_rule" : "user";
    return upsert_item(conn, job, m, "excluded", false, "excluded:" + word + ":" + e.exclusion_id, now_text(s));
}

// The same write on a connection of its own, for the selection and the single-material path, which
// are not inside a shared transaction. A caller already in one must use `write_excluded_coverage`
// with its own connection.
std::expected<void, RecognitionError> record_excluded_coverage(const RecognitionServices& s, const AnalysisJob& job,
                                                               const MaterialRecord& m,
                                                               const materials::CoveringExclusion& e) {
    auto conn = s.manager->pool->acquire();
    if (!conn) return std::unexpected(dbe(conn.error()));
    return write_excluded_coverage(conn->get(), s, job, m, e);
}

// Closes the item of a material whose view is active. This is an update, not an upsert: the item
// must exist already, and one that became excluded while recognition ran stays excluded. An update
// that meets no row is not an error.
std::expected<void, RecognitionError> write_recognised_coverage(db::Connection& conn, const RecognitionServices& s,
                                                                const AnalysisJob& job, const MaterialRecord& m,
                                                                const std::string& view_id) {
    std::string state = "completed";
    std::optional<std::string> reason;
    // For this goal a finished view is not enough: its quality decides between "completed" and
    // "partial". Other goals do not look at the view.
    if (job.goal == "diligence_material_index_v1") {
        auto st = conn.prepare("SELECT quality_state FROM source_views WHERE id = ? AND data_space_id = ?");
        if (!st) return std::unexpected(dbe(st.error()));
        st->bind(1, view_id).value();
        st->bind(2, job.data_space_id).value();
        auto row = st->step();
        if (!row) return std::unexpected(dbe(row.error()));
        // A view that is not found and one whose quality is null both count as partial, just like
        // any value other than "verified".
        if (!*row || st->column_optional_text(0) != std::optional<std::string>("verified"))
            state = "partial", reason = "source_view_partial";
    }
    // For a completed item `reason` is null, which clears the code an earlier failure may have
    // left on it.
    auto r = conn.execute(
        "UPDATE coverage_items SET state = ?, rule_processed = 1, reason_code = ?, updated_at = ? WHERE data_space_id "
        "= ? AND analysis_job_id = ? AND unit_ref = ? AND coverage_kind = 'source_view' AND state != 'excluded'",
        state, reason, now_text(s), job.data_space_id, job.id, materials::prelink_unit_ref(m.relative_path));
    if (!r) return std::unexpected(dbe(r.error()));
    return {};
}

// Unlike the recognised write, this has no guard on the state, so it also replaces an excluded
// item. The item stops being required.
std::expected<void, RecognitionError> write_not_applicable_coverage(db::Connection& conn, const RecognitionServices& s,
                                                                    const AnalysisJob& job, const MaterialRecord& m,
                                                                    const std::string& reason) {
    auto r = conn.execute(
        "UPDATE coverage_items SET state = 'not_applicable', required = 0, rule_processed = 1, reason_code = ?, "
        "updated_at = ? WHERE data_space_id = ? AND analysis_job_id = ? AND unit_ref = ? AND coverage_kind = "
        "'source_view'",
        reason, now_text(s), job.data_space_id, job.id, materials::prelink_unit_ref(m.relative_path));
    if (!r) return std::unexpected(dbe(r.error()));
    return {};
}

// Takes its own connection for the single-material path; the batched recording calls the writer
// above inside its transaction.
std::expected<void, RecognitionError> record_not_applicable_coverage(const RecognitionServices& s,
                                                                     const AnalysisJob& job, const MaterialRecord& m,
                                                                     const std::string& reason) {
    auto conn = s.manager->pool->acquire();
    if (!conn) return std::unexpected(dbe(conn.error()));
    return write_not_applicable_coverage(conn->get(), s, job, m, reason);
}

// The failed item and the job's failure row, inside the caller's transaction.
std::expected<void, RecognitionError> write_failed_coverage(db::Connection& conn, const RecognitionServices& s,
                                                            const AnalysisJob& job, const MaterialRecord& m,
                                                            const RecognitionError& failure) {
    // One code and one time serve both rows, so the item and its failure row agree.
    const std::string code = material_failure_code(failure);
    const std::string now = now_text(s);
    // An upsert, because the single-material path comes here without having seeded an item. An
    // error returns before the failure row is tried, and undoing the rest is left to the caller's
    // transaction or savepoint.
    QM_TRY(upsert_item(conn, job, m, "failed", true, code, now));
    // The path leads the message so that the row can be read without its item; the whole is cut at
    // 2048 characters counted as Unicode scalars, not bytes, so a Chinese character is not split.
    std::string message = std::string(core::prefix_scalars(m.relative_path + "：" + failure.text(), 2048));
    if (core::is_blank(message, core::is_space_tab_or_newline)) message = "材料 SourceView 准备失败";
    std::optional<std::string> phase;
    if (job.phase) phase = std::string(analysis_jobs::to_text(*job.phase));
    auto r = conn.execute(
        "INSERT INTO analysis_job_failures (id, data_space_id, analysis_job_id, job_revision, phase, reason_code, "
        "message, provider_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        core::new_uuid_v4(), job.data_space_id, job.id, job.revision, phase, code, message,
        ocr_provider_in_error(failure.text()), now);
    if (!r) return std::unexpected(dbe(r.error()));
    return {};
}

// Two rows are written, so this opens a transaction where the other record functions need only a
// connection: the item must not turn failed without its failure row.
std::expected<void, RecognitionError> record_failed_coverage(const RecognitionServices& s, const AnalysisJob& job,
                                                             const MaterialRecord& m, const RecognitionError& failure) {
    auto txn = db::begin_immediate_transaction(*s.manager->pool);
    if (!txn) return std::unexpected(dbe(txn.error()));
    QM_TRY(write_failed_coverage(txn->conn(), s, job, m, failure));
    if (auto c = txn->commit(); !c) return std::unexpected(dbe(c.error()));
    return {};
}

// A content an engine refused for good (or that needs a password not yet
// stored) is not sent again; its item is failed with that code.
std::expected<bool, RecognitionError> skip_after_deterministic_ocr_reject(const RecognitionServices& s,
                                                                          const AnalysisJob& job,
                                                                          const MaterialRecord& m) {
    // Every empty file has the same content identity: one refused elsewhere
    // says nothing of this one, which its own step fails as empty.
    if (m.byte_size == 0) return false;
    auto conn = s.manager->pool->acquire();
    if (!conn) return std::unexpected(dbe(conn.error()));
    // The match is on the content hash within the data space, not on the path: a copy of a refused
    // file under another name is held back too. Where both codes occur, the newest attempt
    // decides.
    auto st = conn->get().prepare(
        "SELECT error_code FROM ocr_execution_attempts WHERE data_space_id = ? AND source_sha256 = ? AND error_code "
        "IN (?, ?) ORDER BY created_at DESC, id DESC LIMIT 1");
    if (!st) return std::unexpected(dbe(st.error()));
    st->bind(1, job.data_space_id).value();
    st->bind(2, m.source_sha256).value();
    st->bind(3, std::string_view("ocr_deterministic_reject")).value();
    st->bind(4, std::string_view("ocr_password_required")).value();
    auto row = st->step();
    if (!row) return std::unexpected(dbe(row.error()));
    if (!*row) return false;
    const std::string code = st->column_text(0);
    // Overwriting the statement ends its read before the connection is used for the queries below.
    // The error put in its place is not looked at again.
    st = std::unexpected(db::DbError::other("done"));
    // The lawyer asked for it to be recognised again (the route may have
    // changed since): it is sent once more.
    {
        // A request may be filed under the key made from root and path or under the document link.
        // For a material without a link the second comparison is with null and matches nothing.
        auto asked = conn->get().prepare(
            "SELECT 1 FROM material_reocr_requests WHERE data_space_id = ? AND material_root_id = ? AND state = "
            "'queued' AND (document_link_id = ? OR document_link_id = ?) LIMIT 1");
        if (!asked) return std::unexpected(dbe(asked.error()));
        asked->bind(1, job.data_space_id).value();
        asked->bind(2, job.material_root_id).value();
        asked->bind(3, ocr::source_reocr_key(job.material_root_id, m.relative_path)).value();
        asked->bind(4, m.document_link_id).value();
        auto waiting = asked->step();
        if (!waiting) return std::unexpected(dbe(waiting.error()));
        if (*waiting) return false;
    }
    // Only the password refusal can be lifted this way: with a password now ready for this content
    // it is tried again. A deterministic refusal stays, and so does a password refusal when no
    // lookup is set.
    if (code == "ocr_password_required" && s.ready_material_password &&
        s.ready_material_password(job.data_space_id, m.source_sha256))
        return false;
    // Only an item still pending or already failed is touched, so a finished or excluded one keeps
    // its state. No failure row is added for the job here; the item's code alone tells of the
    // refusal.
    auto r = conn->get().execute(
        "UPDATE coverage_items SET state = 'failed', required = 1, reason_code = ?, updated_at = ? WHERE "
        "data_space_id = ? AND analysis_job_id = ? AND unit_ref = ? AND coverage_kind = 'source_view' AND state IN "
        "('pending', 'failed')",
        code, now_text(s), job.data_space_id, job.id, materials::prelink_unit_ref(m.relative_path));
    if (!r) return std::unexpected(dbe(r.error()));
    base::append_diagnostic_log_line("[material-recognition] action=skip_deterministic_reject job=" + job.id +
                                     " source=" + m.relative_path);
    return true;
}

// The accessible materials of the job's own scan generation, by path. The document link is looked
// up separately, from the newest observation of the same path in that generation, and stays empty
// when there is none.
std::expected<std::vector<MaterialRecord>, RecognitionError> list_materials(db::Connection& conn,
                                                                            const AnalysisJob& job) {
    auto st = conn.prepare(
        "SELECT observation.id, observation.source_ref, (SELECT mo.document_link_id FROM material_observations mo "
        "WHERE mo.data_space_id = observation.data_space_id AND mo.material_root_id = observation.material_root_id "
        "AND mo.scan_generation = observation.scan_generation AND mo.relative_path = observation.relative_path "
        "ORDER BY mo.observed_at DESC, mo.id DESC LIMIT 1), observation.relative_path, observation.file_name, "
        "observation.source_sha256, observation.byte_size, observation.modified_at "
        "FROM prelink_material_observations observation WHERE observation.data_space_id = ? AND "
        "observation.material_root_id = ? AND observation.scan_generation = ? AND observation.access_state = "
        "'accessible' ORDER BY observation.relative_path, observation.id");
    if (!st) return std::unexpected(dbe(st.error()));
    st->bind(1, job.data_space_id).value();
    st->bind(2, job.material_root_id).value();
    st->bind(3, job.scan_generation).value();
    std::vector<MaterialRecord> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(dbe(row.error()));
        if (!*row) break;
        MaterialRecord m;
        m.observation_id = st->column_text(0);
        m.source_ref = st->column_text(1);
        m.document_link_id = st->column_optional_text(2);
        m.relative_path = st->column_text(3);
        m.file_name = st->column_text(4);
        m.source_sha256 = st->column_text(5);
        m.byte_size = st->column_int64(6);
        m.modified_at = st->column_optional_text(7);
        out.push_back(std::move(m));
    }
    return out;
}

// The skip reason of the selection; a recording with a waiting transcription
// request has none, so that the request is taken up by this run.
std::expected<std::optional<std::string>, RecognitionError> recognition_skip_reason(
    const RecognitionServices& s, db::Connection& conn, const AnalysisJob& job, const MaterialRecord& m,
    const std::set<std::string>& audio_keys) {
    // The file name is judged first. Only a name that gives no reason goes on to the folder rule,
    // and a name reason other than the pending transcription is final.
    std::optional<std::string> reason = materials::material_skip_reason(m.file_name);
    if (!reason) {
        reason = material_output_folder_reason(m.relative_path, s.firm_collab_in_use && s.firm_collab_in_use());
        if (reason) {
            // Read only for a material the folder rule would skip, which spares the query for the
            // rest. If the exclusion of its folder was revoked, the reason is dropped and the
            // material is recognised.
            auto folders = QM_TRY(revoked_preexcluded_folders(conn, job));
            if (is_under_revoked_preexcluded_folder(m.relative_path, folders)) reason.reset();
        }
        return reason;
    }
    // Two things lift this reason: a queued request for this very path, or a linked document that
    // already has an active Markdown view. A recording with neither stays out of recognition.
    if (*reason == "audio_transcription_pending") {
        if (is_audio_transcription_requested(audio_keys, job.material_root_id, m.relative_path)) return std::nullopt;
        if (m.document_link_id && QM_TRY(has_active_markdown_view(conn, job.data_space_id, *m.document_link_id)))
            return std::nullopt;
    }
    return reason;
}

// The root must belong to this job's case in its data space; a root id of another owner ends as
// "row not found" and no path is returned.
std::expected<fs::path, RecognitionError> material_root_path(db::Pool& pool, const AnalysisJob& job) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(dbe(conn.error()));
    auto st = conn->get().prepare(
        "SELECT canonical_path FROM material_roots WHERE id = ? AND data_space_id = ? AND owner_kind = 'case' AND "
        "owner_id = ?");
    if (!st) return std::unexpected(dbe(st.error()));
    st->bind(1, job.material_root_id).value();
    st->bind(2, job.data_space_id).value();
    st->bind(3, case_of(job)).value();
    auto row = st->step();
    if (!row) return std::unexpected(dbe(row.error()));
    if (!*row) return std::unexpected(dbe(db::DbError::row_not_found()));
    std::error_code ec;
    // Resolves symbolic links and needs the folder to exist, so a moved or unmounted folder ends
    // the run here as a source error and is not reported material by material as so many failures.
    fs::path root = fs::canonical(fs::path(st->column_text(0)), ec);
    if (ec) return std::unexpected(RecognitionError::source(ec.message() + " (os error " + std::to_string(ec.value()) +
                                                            ")"));
    return root;
}

}  // namespace

// Recognises one material outside the stage: no hooks, no batch and no items seeded beforehand.
// The outcome is written at once, each on its own connection or transaction. A content refused
// earlier is reported as failed without being sent.
std::expected<SingleMaterialOutcome, RecognitionError> recognise_single_material(const RecognitionServices& s,
                                                                                const AnalysisJob& job,
                                                                                const MaterialRecord& m) {
    if (!s.manager || !s.manager->pool) return std::unexpected(RecognitionError::database("材料管道不可用"));
    const fs::path root = QM_TRY(material_root_path(*s.manager->pool, job));
    if (QM_TRY(skip_after_deterministic_ocr_reject(s, job, m))) return SingleMaterialOutcome::Failed;
    std::atomic<bool> stop{false};
    MaterialOutcome outcome = recognise_material(s, job, root, m, stop);
    // Stopped work writes nothing, so the item keeps the state it had.
    if (std::holds_alternative<Skipped>(outcome)) return SingleMaterialOutcome::Stopped;
    if (std::holds_alternative<Activated>(outcome)) return SingleMaterialOutcome::Activated;
    if (auto* f = std::get_if<Failed>(&outcome)) {
        // An archived case says nothing about the material, so this is answered before the failure
        // is recorded and no failed item is left behind.
        if (f->error.kind == RecognitionError::Kind::OwnerCaseArchived) return SingleMaterialOutcome::CaseArchived;
        QM_TRY(record_failed_coverage(s, job, m, f->error));
        return SingleMaterialOutcome::Failed;
    }
    if (auto* n = std::get_if<NotApplicable>(&outcome)) {
        QM_TRY(record_not_applicable_coverage(s, job, m, n->reason));
        return SingleMaterialOutcome::NotApplicable;
    }
    // The other four outcomes have been answered above, so what is left must be an exclusion;
    // `std::get` would throw on anything else. A new kind of outcome needs its own branch before
    // this.
    QM_TRY(record_excluded_coverage(s, job, m, std::get<Excluded>(outcome).exclusion));
    return SingleMaterialOutcome::Excluded;
}

// Returns true when the run ends here, because nothing was analysable, the job was cancelled or
// paused, or its case was archived; false when the job may go on after recognition. An error means
// that the stage itself broke; a material that merely fails is recorded and does not end it.
std::expected<bool, RecognitionError> run_material_recognition_stage(const RecognitionServices& s,
                                                                     const AnalysisJob& job, StageHooks& hooks) {
    if (!s.manager || !s.manager->pool) return std::unexpected(RecognitionError::database("材料管道不可用"));
    db::Pool& pool = *s.manager->pool;
    // 1. The material root on disk.
    const fs::path root = QM_TRY(material_root_path(pool, job));
    // Declared outside the block so that its connection goes back to the pool before the later
    // steps take theirs.
    std::vector<MaterialRecord> materials_list;
    std::set<std::string> audio_keys;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(dbe(conn.error()));
        // 2. The generation's accessible materials.
        materials_list = QM_TRY(list_materials(conn->get(), job));
        // 3. An index round recognises only what its cards still need.
        if (job.goal == "diligence_material_index_v1")
            materials_list = QM_TRY(
                narrow_to_materials_needing_index_cards(conn->get(), job, std::move(materials_list), s.clock->now()));
        // Read once and used by both the seeding and the selection, so that the two judge a
        // recording by the same requests.
        audio_keys = QM_TRY(queued_audio_keys(conn->get(), job));
    }
    // Also reached when materials exist but the narrowing for index cards left none.
    if (materials_list.empty()) {
        QM_TRY(hooks.close_without_analysable_material());
        return true;
    }
    // 5. Today's MinerU pages, for the throttle of the engine.
    refresh_mineru_pages_used_today(pool, s.clock->now());
    // 6. Seed one item per material in one transaction.
    {
        // One transaction, so the job's items appear together or not at all and progress is not
        // counted against half a list.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return std::unexpected(dbe(txn.error()));
        const std::string now = now_text(s);
        for (const auto& m : materials_list) {
            auto reason = QM_TRY(recognition_skip_reason(s, txn->conn(), job, m, audio_keys));
            // A conflict leaves the row alone: when the same job runs again, items completed or
            // failed before keep their state and are not reset to pending. A skip reason makes a
            // new item "not_applicable" and not required; without one it is "pending" and
            // required.
            auto r = txn->conn().execute(
                "INSERT INTO coverage_items( id, data_space_id, analysis_job_id, source_view_id, unit_ref, "
                "coverage_kind, state, required, reason_code, updated_at ) VALUES(?, ?, ?, NULL, ?, 'source_view', ?, "
                "?, ?, ?) ON CONFLICT(data_space_id, analysis_job_id, unit_ref, coverage_kind) DO NOTHING",
                core::new_uuid_v4(), job.data_space_id, job.id, materials::prelink_unit_ref(m.relative_path),
                std::string(reason ? "not_applicable" : "pending"), int64_t(reason ? 0 : 1), reason, now);
            if (!r) return std::unexpected(dbe(r.error()));
        }
        if (auto c = txn->commit(); !c) return std::unexpected(dbe(c.error()));
    }
    // The units an earlier pass of this job already finished. Failed items are not among them, so
    // they are tried again unless their content was refused for good.
    std::set<std::string> covered;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(dbe(conn.error()));
        auto st = conn->get().prepare(
            "SELECT unit_ref FROM coverage_items WHERE data_space_id = ? AND analysis_job_id = ? AND coverage_kind = "
            "'source_view' AND state IN ('completed', 'partial')");
        if (!st) return std::unexpected(dbe(st.error()));
        st->bind(1, job.data_space_id).value();
        st->bind(2, job.id).value();
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(dbe(row.error()));
            if (!*row) break;
            covered.insert(st->column_text(0));
        }
    }
    // 8. Selection.
    std::vector<MaterialRecord> selected;
    // The order of the tests matters: exclusion comes before `covered`, so one made since the last
    // pass also takes effect on an item already completed.
    for (const auto& m : materials_list) {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(dbe(conn.error()));
        auto ex = materials::lookup_covering_exclusion(conn->get(), exclusion_scope(job, m));
        if (!ex) return std::unexpected(RecognitionError::database(ex.error().text()));
        if (*ex) {
            // An import rule blocks in every case. Any other exclusion lets the material through
            // only if it has a linked document with an active Markdown view; without a link there
            // can be none, so it blocks.
            bool blocks = (*ex)->source == materials::ExclusionSource::import_rule || !m.document_link_id;
            if (!blocks) blocks = !QM_TRY(has_active_markdown_view(conn->get(), job.data_space_id, *m.document_link_id));
            if (blocks) {
                // Given back before the next call, which acquires a connection of its own; holding
                // one while asking for a second could leave a small pool waiting on itself. The
                // release further down has the same reason.
                conn->release();
                QM_TRY(record_excluded_coverage(s, job, m, **ex));
                continue;
            }
        }
        // Nothing is written here, since a freshly seeded item already carries this reason.
        if (QM_TRY(recognition_skip_reason(s, conn->get(), job, m, audio_keys))) continue;
        conn->release();
        if (covered.count(materials::prelink_unit_ref(m.relative_path))) continue;
        if (QM_TRY(skip_after_deterministic_ocr_reject(s, job, m))) continue;
        selected.push_back(m);
    }
    // The last look before the costly work starts; seeded items simply stay as they are.
    if (QM_TRY(hooks.cancellation_check())) return true;
    // 11. Path order, by bytes.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const MaterialRecord& a, const MaterialRecord& b) { return a.relative_path < b.relative_path; });

    // 12. Bounded recognition, outcomes recorded in order.
    const std::size_t limit = recognition_concurrency_limit(
        s.load_settings ? s.load_settings()
                        : std::expected<settings::Settings, std::string>(std::unexpected(std::string())));
    // Sized once and never resized: each task writes only its own slot, and the coordinator reads
    // a slot after its position was reported under the runner's mutex, so the vector needs no lock
    // of its own.
    std::vector<MaterialOutcome> outcomes(selected.size());
    std::atomic<bool> stop{false};
    // Set from the write steps under `recording_mu`; it is read without the lock only after all of
    // them have answered. `archived`, in contrast, belongs to the coordinating thread alone.
    std::optional<RecognitionError> failure;
    bool archived = false;
    const ReleasingWork work = [&](std::size_t i, const std::atomic<bool>& stopping,
                                   const std::function<void()>& release) {
        // A skipped outcome is not recorded, so its item stays pending and a later run can take it
        // up.
        if (stopping.load()) return void(outcomes[i] = Skipped{});
        // Asked again before each material, so a cancellation takes effect between materials. If
        // the question itself fails, the work goes on as if not cancelled.
        auto cancelled = cancel_requested(pool, job);
        if (cancelled && *cancelled) {
            stop.store(true);
            return void(outcomes[i] = Skipped{});
        }
        {
            // The pause is read in the same spirit: without a connection or an answer the material
            // is recognised. The block returns the connection before the long recognition begins.
            auto conn = pool.acquire();
            if (conn) {
                auto st = conn->get().prepare(
                    "SELECT EXISTS( SELECT 1 FROM analysis_job_control_operations WHERE data_space_id = ? AND "
                    "analysis_job_id = ? AND action = 'pause' AND state = 'requested' )");
                if (st && st->bind(1, job.data_space_id) && st->bind(2, job.id)) {
                    auto row = st->step();
                    if (row && *row && st->column_int64(0)) {
                        stop.store(true);
                        return void(outcomes[i] = Skipped{});
                    }
                }
            }
        }
        // `release` and the start hook are handed down, not called here, because only
        // `recognise_material` knows when the place can be given up and when work on the file
        // really begins.
        outcomes[i] = recognise_material(s, job, root, selected[i], stopping, release,
                                         [&hooks, &m = selected[i]] { hooks.material_started(m); });
        // Raised at once and not at delivery: an earlier position may still be running, and until
        // it is delivered more materials would be started for an archived case.
        if (auto* f = std::get_if<Failed>(&outcomes[i]); f && f->error.kind == RecognitionError::Kind::OwnerCaseArchived)
            stop.store(true);
    };
    // The outcomes that are ready together are recorded in one write step of
    // the pipeline's shared transactions, each in a savepoint of its own: a
    // writer's failure keeps the outcomes recorded before it, and nothing
    // after it is written. The steps are queued in path order and the loop
    // goes on while they wait for their commit; the hooks hear of an
    // outcome once it is committed.
    std::vector<std::size_t> pending;
    // Only collects positions; the database work is left to `settle`. A skipped outcome returns
    // true so that finished ones behind it are still recorded, while an archived case ends the
    // delivery and drops what follows.
    auto deliver = [&](std::size_t i) -> bool {
        MaterialOutcome& o = outcomes[i];
        if (std::holds_alternative<Skipped>(o)) return true;
        if (auto* f = std::get_if<Failed>(&o); f && f->error.kind == RecognitionError::Kind::OwnerCaseArchived) {
            archived = true;
            return false;
        }
        pending.push_back(i);
        return true;
    };
    // One queued write step: the positions it is to write, those it wrote with their state, and
    // the error that broke it off. The states are string literals, so the views stay valid for as
    // long as needed.
    struct Recording {
        std::vector<std::size_t> positions;
        std::vector<std::pair<std::size_t, std::string_view>> recorded;
        std::optional<RecognitionError> broken;
    };
    // Guards `recordings` and `failure`, which the answers change while the stage goes on.
    // `recording_failed` is atomic instead, since the loop and the write steps look at it without
    // the lock.
    std::mutex recording_mu;
    std::condition_variable recording_cv;
    std::size_t recordings = 0;  // queued and not yet told their fate
    std::atomic<bool> recording_failed{false};
    auto record = [&](db::Connection& conn, Recording& batch) {
        if (recording_failed.load()) return;  // an earlier recording failed: nothing later is written
        for (std::size_t i : batch.positions) {
            const MaterialRecord& m = selected[i];
            MaterialOutcome& o = outcomes[i];
            if (auto sp = conn.exec("SAVEPOINT material_outcome"); !sp) {
                batch.broken = dbe(sp.error());
                break;
            }
            std::expected<void, RecognitionError> written;
            std::string_view state;
            if (auto* f = std::get_if<Failed>(&o)) {
                written = write_failed_coverage(conn, s, job, m, f->error), state = "failed";
            } else if (auto* a = std::get_if<Activated>(&o)) {
                written = write_recognised_coverage(conn, s, job, m, a->source_view_id), state = "completed";
                // Inside the same savepoint as the item, so if the hook's write fails, the item
                // does not stay completed without it.
                if (written) written = hooks.write_recognised_material(conn, m, a->source_view_id);
            } else if (auto* n = std::get_if<NotApplicable>(&o)) {
                written = write_not_applicable_coverage(conn, s, job, m, n->reason), state = "not_applicable";
            } else if (auto* e = std::get_if<Excluded>(&o)) {
                written = write_excluded_coverage(conn, s, job, m, e->exclusion), state = "excluded";
            }
            // Undoes what this one outcome had written, for instance a failed item whose failure
            // row could not be added. Rolling back to a savepoint leaves it open, hence the
            // release after it.
            if (!written) {
                (void)conn.exec("ROLLBACK TO material_outcome; RELEASE material_outcome");
                batch.broken = written.error();
                break;
            }
            if (auto released = conn.exec("RELEASE material_outcome"); !released) {
                batch.broken = dbe(released.error());
                break;
            }
            // Noted only after its savepoint was released, so the hooks are never told of an
            // outcome that was rolled back.
            batch.recorded.emplace_back(i, state);
        }
        // Set inside the write step, before the answer arrives, so that a step already queued
        // behind this one finds it and writes nothing.
        if (batch.broken) recording_failed.store(true);
    };
    auto told = [&](Recording& batch, const materials::MaterialWriteBatches::Answer& answer) {
        std::optional<RecognitionError> failed;
        // Without a commit nothing of the batch stands, so the hooks hear nothing. The batch's own
        // error is preferred, as it is nearer the cause than the answer's.
        if (answer.fate != materials::MaterialWriteBatches::Fate::Committed) {
            failed = batch.broken ? *batch.broken : RecognitionError::database(answer.error);
        } else {
            for (const auto& [i, state] : batch.recorded) hooks.material_recorded(selected[i], state);
            // A committed batch may still be broken. With positions 3, 4 and 5 and an error at 4,
            // outcome 3 is kept and told, 4 was rolled back, 5 was not tried, and the stage ends
            // with the error of 4.
            failed = batch.broken;
        }
        if (failed) {
            recording_failed.store(true);
            stop.store(true);
        }
        std::lock_guard g(recording_mu);
        // The first failure is kept. It is stored before the count goes down, under one lock, so
        // the waiter that sees zero also sees the failure.
        if (failed && !failure) failure = std::move(failed);
        --recordings;
        // Notified while the lock is held: the condition lives on the stage's stack, and after
        // unlocking the waiter could return and destroy it before this call.
        recording_cv.notify_all();
    };
    auto settle = [&]() -> bool {
        // Tells the runner to start nothing more once a write has failed.
        if (recording_failed.load()) return false;
        if (pending.empty()) return true;
        auto batch = std::make_shared<Recording>();
        // Emptying `pending` makes sure a position is queued only once, also when `settle` is
        // called again after the loop.
        batch->positions.swap(pending);
        {
            std::lock_guard g(recording_mu);
            // Counted before the submit, because the answer may come before the submit returns and
            // would then lower a count not yet raised.
            ++recordings;
        }
        // `record` and `told` are captured by reference and live on this stack, which is why the
        // stage must wait for all answers before it returns. The batch is shared by both callbacks
        // and outlives this call.
        s.manager->write_batches.submit(
            pool, s.manager->write_lock,
            [&record, batch](db::Connection& conn) {
                record(conn, *batch);
                return true;  // what was written before a failure is kept
            },
            [&told, batch](const materials::MaterialWriteBatches::Answer& answer) { told(*batch, answer); });
        return true;
    };
    // A window of four times the limit lets one slow material hold up the recording without idling
    // the rest: with limit 8, up to 32 may be started and not yet delivered.
    run_ordered_bounded(selected.size(), limit, 4 * limit, work, deliver, stop, settle);
    (void)settle();
    {
        std::unique_lock lk(recording_mu);
        // Waits for the steps still queued, whether they commit or fail. Until then the callbacks
        // use locals of this function, and `failure` could still change.
        recording_cv.wait(lk, [&] { return recordings == 0; });
    }
    // A write failure outranks the archived case, the cancellation and the pause, as outcomes may
    // then be unrecorded.
    if (failure) return std::unexpected(*failure);
    if (archived) {
        // The job is stopped first and gives up its slot only after that succeeded.
        QM_TRY(hooks.stop_archived_case_job());
        hooks.release_job_slot();
        return true;
    }
    // Work skipped by the stop flag is accounted for here: the workers only looked, and these
    // hooks decide. Cancellation is asked before pause, so a job with both requested ends as
    // cancelled.
    if (QM_TRY(hooks.cancellation_check())) return true;
    if (QM_TRY(hooks.apply_pause_at_safe_boundary())) return true;
    return false;
}

}  // namespace qm::recognition
