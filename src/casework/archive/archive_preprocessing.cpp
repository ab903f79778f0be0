/*
 * Keeps the preprocessing jobs of this process in memory and reports their progress. Registering
 * mints an id, creates the job and stores it in one shared registry; the work then updates the job
 * until close gives it a final stage, after which updates are refused. Cancelling, failing and
 * finishing compete through close, and the first to arrive decides the outcome. The registry lock
 * is held while job locks are taken, so code holding a job's lock must not enter the registry. The
 * remaining functions build JSON and user notes.
 */
#include "casework/archive/archive_preprocessing.h"

#include <array>
#include <map>

#include <fmt/format.h>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"

namespace qm::archive {

namespace {

using Registry = core::PoisonableMutex<std::map<std::string, LivePreprocessJobHandle, std::less<>>>;

// The registry is allocated once and deliberately not destroyed, so threads still running at
// process exit do not meet a destroyed map or mutex.
Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

}  // namespace

std::string_view preprocess_stage_name(PreprocessStage stage) {
    switch (stage) {
        case PreprocessStage::Queued: return "queued";
        case PreprocessStage::Reading: return "reading";
        case PreprocessStage::AskingModel: return "asking_model";
        case PreprocessStage::Validating: return "validating";
        case PreprocessStage::Partial: return "partial";
        case PreprocessStage::Done: return "done";
        case PreprocessStage::Cancelled: return "cancelled";
        case PreprocessStage::Failed: return "failed";
    }
    // Reached only by a value outside the listed stages. The switch has no default, which lets the
    // compiler warn about a newly added stage.
    return "failed";
}

// An imageGroups value that is not an array is sent as an empty array, so readers can rely on its
// type.
core::Json preprocess_progress_json(const PreprocessProgress& p) {
    return core::Json{{"jobId", p.job_id},
                      {"caseId", p.case_id},
                      {"planRevision", p.plan_revision},
                      {"stage", preprocess_stage_name(p.stage)},
                      {"read", p.read},
                      {"total", p.total},
                      {"skipped", p.skipped},
                      {"plannedBatches", p.planned_batches},
                      {"completedBatches", p.completed_batches},
                      {"failedBatches", p.failed_batches},
                      {"pendingBatches", p.pending_batches},
                      {"windowsSent", p.windows_sent},
                      {"fromCache", p.from_cache},
                      {"modelUsed", p.model_used},
                      {"notes", p.notes},
                      {"finished", p.finished},
                      {"imageGroups", p.image_groups.is_array() ? p.image_groups : core::Json::array()}};
}

// The identity and total are kept both as members and inside the progress. The member copies are
// what update_progress restores from, so an update cannot alter them.
LivePreprocessJob::LivePreprocessJob(std::string job_id, std::string case_id, std::string plan_revision,
                                     std::uint64_t total, const core::Clock& clock)
    : job_id_(std::move(job_id)),
      case_id_(std::move(case_id)),
      plan_revision_(std::move(plan_revision)),
      total_(total),
      clock_(clock) {
    auto state = state_.lock_ignoring_poison();
    state->progress.job_id = job_id_;
    state->progress.case_id = case_id_;
    state->progress.plan_revision = plan_revision_;
    state->progress.total = total_;
}

// A broken job lock is not an error: the state is used as it stands.
PreprocessStage LivePreprocessJob::stage() const { return state_.lock_ignoring_poison()->progress.stage; }

// Returns true when the job was already final, meaning this call changed nothing, and false when
// this call closed it. Test and change happen under one lock, so of two racing callers exactly one
// gets false and may announce the end.
bool LivePreprocessJob::close(PreprocessStage stage, std::optional<core::Json> suggestions) {
    auto state = state_.lock_ignoring_poison();
    if (preprocess_stage_final(state->progress.stage)) return true;
    // A caller passing a stage that is not final still ends the job, as failed, so close cannot
    // leave it running.
    if (!preprocess_stage_final(stage)) stage = PreprocessStage::Failed;
    state->progress.stage = stage;
    state->progress.finished = true;
    // Partial and done jobs get a suggestions value even if none was passed, namely an empty
    // array. The other outcomes drop suggestions and image groups, so a cancelled or failed job
    // exposes no results.
    if (stage == PreprocessStage::Partial || stage == PreprocessStage::Done) {
        state->suggestions = suggestions ? std::move(suggestions) : core::Json::array();
    } else {
        state->suggestions.reset();
        state->progress.image_groups = core::Json::array();
    }
    // Retention is measured from here. The steady clock keeps it independent of changes to the
    // system time.
    state->finished_at = clock_.steady_now();
    return false;
}

std::optional<core::SteadyTime> LivePreprocessJob::finished_at() const {
    return state_.lock_ignoring_poison()->finished_at;
}

// The callback runs with the job's lock held, so it must not call methods of this job that take
// the lock. It edits a copy, so an exception thrown by it leaves the stored progress as it was.
// Returns true when the job is already final and the callback was not run.
bool LivePreprocessJob::update_progress(const std::function<void(PreprocessProgress&)>& change) {
    auto state = state_.lock_ignoring_poison();
    if (preprocess_stage_final(state->progress.stage)) return true;
    PreprocessProgress next = state->progress;
    change(next);
    // The identity, the total and the stage are not the setters' to change.
    next.job_id = job_id_;
    next.case_id = case_id_;
    next.plan_revision = plan_revision_;
    next.total = total_;
    next.stage = state->progress.stage;
    next.finished = false;
    state->progress = std::move(next);
    return false;
}

// Entering a final stage is reserved for close, which also sets the finish time and the results. A
// final stage passed here is ignored and still returns false, so false means the job is open, not
// that the stage changed.
bool LivePreprocessJob::set_stage(PreprocessStage stage) {
    auto state = state_.lock_ignoring_poison();
    if (preprocess_stage_final(state->progress.stage)) return true;
    if (!preprocess_stage_final(stage)) state->progress.stage = stage;
    return false;
}

// Writes the notes and counts in a single update, so a snapshot cannot show some of them new and
// others old.
bool LivePreprocessJob::set_final_counts(const PreprocessFinalCounts& c) {
    return update_progress([&](PreprocessProgress& p) {
        p.notes = c.notes;
        p.from_cache = c.from_cache;
        p.skipped = c.skipped;
        p.windows_sent = c.windows_sent;
        p.planned_batches = c.planned;
        p.completed_batches = c.completed;
        p.failed_batches = c.failed;
        p.pending_batches = c.pending;
    });
}

bool LivePreprocessJob::set_notes(std::vector<std::string> notes) {
    return update_progress([&](PreprocessProgress& p) { p.notes = std::move(notes); });
}

// Progress and suggestions are copied under one lock and therefore belong together. Suggestions
// are copied only for a partial or done job, and only if they form an array.
PreprocessSnapshot LivePreprocessJob::snapshot() const {
    auto state = state_.lock_ignoring_poison();
    PreprocessSnapshot out;
    out.progress = state->progress;
    const auto stage = state->progress.stage;
    if ((stage == PreprocessStage::Partial || stage == PreprocessStage::Done) && state->suggestions &&
        state->suggestions->is_array()) {
        out.suggestions = *state->suggestions;
    }
    return out;
}

// A running job has no finish time and so does not expire. Elapsed time is cut to whole seconds
// before the comparison, and a job expires on reaching the retention time, not after it.
bool preprocess_job_expired(const LivePreprocessJob& job) {
    const std::optional<core::SteadyTime> finished = job.finished_at();
    if (!finished) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(job.clock().steady_now() - *finished);
    return elapsed >= kPreprocessJobRetention;
}

std::string live_preprocess_job_key(std::string_view case_id, std::string_view job_id) {
    std::string key;
    key.reserve(case_id.size() + 1 + job_id.size());
    key.append(case_id);
    // The separator keeps pairs apart that would otherwise join to the same text: "ab" with "c"
    // and "a" with "bc" differ by where it stands.
    key.push_back('\x1f');
    key.append(job_id);
    return key;
}

// Makes room in two steps, first dropping expired jobs and then finished ones that are still
// retained. Unfinished jobs are not evicted, so a registry full of them refuses the new one.
std::expected<void, core::TextError> register_live_preprocess_job(std::string_view case_id, std::string_view job_id,
                                                                  LivePreprocessJobHandle job) {
    auto locked = registry().lock();
    if (!locked) return std::unexpected(core::TextError{"整理作业登记表暂时不可用，请稍后重试。"});
    auto& jobs = **locked;
    std::erase_if(jobs, [](const auto& entry) { return preprocess_job_expired(*entry.second); });
    while (jobs.size() >= kMaxLivePreprocessJobs) {
        // Takes the first finished job in key order, not the oldest. Its results can no longer be
        // found by id, but holders of its handle keep the object.
        auto final_job = jobs.begin();
        while (final_job != jobs.end() && !preprocess_stage_final(final_job->second->stage())) ++final_job;
        if (final_job == jobs.end()) {
            return std::unexpected(core::TextError{fmt::format(
                "同时最多运行 {} 个整理作业，请先取消或等已有作业结束后再开始。", kMaxLivePreprocessJobs)});
        }
        jobs.erase(final_job);
    }
    // An existing entry with the same key is replaced. The ids are used as given, while
    // cancel_registered_job trims its arguments, so ids must be registered without surrounding
    // whitespace to be found there.
    jobs[live_preprocess_job_key(case_id, job_id)] = std::move(job);
    return {};
}

// The id depends only on the case, the plan revision and the time: the same three values give the
// same id. The zero bytes keep the two texts from running into each other.
std::string mint_preprocess_job_id(std::string_view case_id, std::string_view plan_revision, core::SystemTime now) {
    std::string input;
    input.append(case_id);
    input.push_back('\0');
    input.append(plan_revision);
    input.push_back('\0');
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // A time before the epoch is treated as zero instead of wrapping to a huge unsigned value.
    unsigned __int128 nanos = since_epoch > 0 ? static_cast<unsigned __int128>(since_epoch) : 0;
    // Writes the nanoseconds as 16 bytes, lowest first: 258, which is 0x102, becomes 02, 01 and
    // fourteen zero bytes. The fixed order makes the hashed input independent of the machine.
    for (int i = 0; i < 16; ++i) {
        input.push_back(static_cast<char>(static_cast<std::uint8_t>(nanos & 0xff)));
        nanos >>= 8;
    }
    const auto digest = core::sha256(input);
    std::string id = "ap_";
    static constexpr char kHex[] = "0123456789abcdef";
    // Eight digest bytes give 16 hexadecimal digits, so an id has 19 characters with its prefix. A
    // byte 0xaf is written as "af".
    for (int i = 0; i < 8; ++i) {
        id.push_back(kHex[digest[i] >> 4]);
        id.push_back(kHex[digest[i] & 0xf]);
    }
    return id;
}

std::expected<LivePreprocessJobHandle, core::TextError> register_preprocess_job(std::string_view case_id,
                                                                                std::string_view plan_revision,
                                                                                std::uint64_t total,
                                                                                const core::Clock& clock) {
    auto id = mint_preprocess_job_id(case_id, plan_revision, clock.now());
    // The registry and the caller share ownership, so the job outlives its removal from the
    // registry for as long as the caller holds it. If registration is refused, the new job is
    // simply dropped.
    auto job = std::make_shared<LivePreprocessJob>(id, std::string(case_id), std::string(plan_revision), total, clock);
    auto registered = register_live_preprocess_job(case_id, id, job);
    if (!registered) return std::unexpected(registered.error());
    return job;
}

// A null result covers a poisoned registry lock, an unknown id and an expired job alike. Expired
// jobs are hidden here but not removed; the next registration does that.
LivePreprocessJobHandle find_live_preprocess_job(std::string_view case_id, std::string_view job_id) {
    auto jobs = registry().lock();
    if (!jobs) return nullptr;
    const auto it = (*jobs)->find(live_preprocess_job_key(case_id, job_id));
    if (it == (*jobs)->end() || preprocess_job_expired(*it->second)) return nullptr;
    return it->second;
}

namespace {

constexpr std::string_view kCancelledNote = "已丢弃本机正在等待的请求。远端服务是否已经停止这次调用无法确认，可能仍会计费。";

std::string_view final_stage_label(PreprocessStage stage) {
    switch (stage) {
        case PreprocessStage::Failed: return "失败";
        case PreprocessStage::Cancelled: return "取消";
        case PreprocessStage::Done: return "完成";
        // Partial is the final stage that lands here, with the neutral word for ended.
        default: return "结束";
    }
}

}  // namespace

// remoteRevoked is fixed to false because cancelling drops only the local wait; whether the remote
// call stopped is not known, as the note says.
core::Json preprocess_cancel_json(const PreprocessCancelResult& r) {
    return core::Json{{"cancelled", r.cancelled},
                      {"stage", preprocess_stage_name(r.stage)},
                      {"remoteRevoked", false},
                      {"note", r.note}};
}

PreprocessCancelResult cancel_registered_job(std::string_view case_id, std::string_view job_id) {
    const auto job = find_live_preprocess_job(core::trim_unicode_whitespace(case_id), core::trim_unicode_whitespace(job_id));
    if (!job) return {false, PreprocessStage::Failed, "找不到这个整理作业，可能已经结束或已过期清除。"};
    // close settles the race with a job that is just finishing. If the job ended first, its
    // existing outcome is reported, for example as done, and nothing is cancelled. A final stage
    // no longer changes, so reading it afterwards is consistent.
    if (job->close(PreprocessStage::Cancelled)) {
        const PreprocessStage stage = job->stage();
        return {false, stage,
                fmt::format("这个整理作业已经{}（{}），本次取消没有生效。", final_stage_label(stage),
                            preprocess_stage_name(stage))};
    }
    // The token is signalled after closing, so work that wakes up and tries to finish or fail the
    // job finds it final and emits nothing. This function emits no event of its own.
    job->cancel_token().cancel();
    return {true, PreprocessStage::Cancelled, std::string(kCancelledNote)};
}

// A smaller set of fields than preprocess_progress_json; notes, batch counts and image groups are
// left to that fuller form. The message key is omitted when there is no message.
core::Json preprocess_progress_event(const PreprocessProgress& p, const std::optional<std::string>& message) {
    core::Json out{{"jobId", p.job_id},
                   {"caseId", p.case_id},
                   {"stage", preprocess_stage_name(p.stage)},
                   {"read", p.read},
                   {"total", p.total},
                   {"windowsSent", p.windows_sent}};
    if (message) out["message"] = *message;
    return out;
}

void emit_preprocess_progress(const LivePreprocessJob& job, const std::optional<std::string>& message,
                              const PreprocessEventSink& sink) {
    if (!sink) return;
    // The snapshot releases the job's lock before the sink runs, so a sink may query the job
    // without deadlocking. The event shows the state at this moment, which can be later than the
    // change that prompted it.
    const PreprocessSnapshot snap = job.snapshot();
    sink("archive_preprocess_progress", preprocess_progress_event(snap.progress, message));
}

// Emits only if this call closed the job, which avoids a second final event. It does not signal
// the cancel token.
void cancel_preprocess_job(LivePreprocessJob& job, const PreprocessEventSink& sink) {
    if (!job.close(PreprocessStage::Cancelled)) emit_preprocess_progress(job, std::string(kCancelledNote), sink);
}

void fail_preprocess_job(LivePreprocessJob& job, std::vector<std::string> notes, const PreprocessEventSink& sink) {
    // The notes must be set before closing, because update_progress refuses changes to a final
    // job.
    job.set_notes(std::move(notes));
    if (!job.close(PreprocessStage::Failed)) emit_preprocess_progress(job, std::nullopt, sink);
}

void finish_preprocess_job(LivePreprocessJob& job, const PreprocessFinalCounts& counts, PreprocessStage stage,
                           core::Json suggestions, const PreprocessEventSink& sink) {
    // Whatever stage is passed, a finished job ends as done or partial, the two stages that keep
    // suggestions.
    if (stage != PreprocessStage::Done) stage = PreprocessStage::Partial;
    // Counts go in before close for the same reason as the notes of a failure. If the job was
    // cancelled meanwhile, both calls change nothing and no event follows.
    job.set_final_counts(counts);
    if (job.close(stage, std::move(suggestions))) return;
    emit_preprocess_progress(job,
                             std::string(stage == PreprocessStage::Done
                                             ? "整理建议已生成，等待人工确认"
                                             : "整理建议已生成，但还有未完成的材料，可只重试这些范围"),
                             sink);
}

// Edits the caller's snapshot only. The job itself keeps its stage and results, so a later
// snapshot shows them again and has to be withdrawn anew. Earlier notes are kept, with the new one
// at the end.
void withdraw_preprocess_results(PreprocessSnapshot& snapshot, std::string note) {
    snapshot.suggestions = core::Json::array();
    snapshot.progress.image_groups = core::Json::array();
    snapshot.progress.notes.push_back(std::move(note));
    snapshot.progress.finished = true;
    snapshot.progress.stage = PreprocessStage::Failed;
}

// Removes unfinished jobs as well, without closing them or signalling their tokens; holders of a
// handle can go on using them. A poisoned lock does not prevent the clearing.
void clear_live_preprocess_jobs() {
    auto jobs = registry().lock_ignoring_poison();
    jobs->clear();
}

// No message means the sources are current. A failed check is worded differently from a detected
// change, so the user can tell the two apart.
std::optional<std::string> checkpoint_source_check_message(const SourceCheckOutcome& outcome) {
    switch (outcome.kind) {
        case SourceCheckOutcome::Kind::Current: return std::nullopt;
        case SourceCheckOutcome::Kind::Changed: return outcome.text;
        case SourceCheckOutcome::Kind::NotCheckable: return "暂时无法核对来源是否换版：" + outcome.text;
    }
    return std::nullopt;
}

// Sources that could not be checked also block publishing, not just changed ones. The message is
// then the prefix here, followed by the notice that checking failed and the outcome's text.
std::optional<std::string> stale_result_message(const SourceCheckOutcome& outcome) {
    auto detail = checkpoint_source_check_message(outcome);
    if (!detail) return std::nullopt;
    return "来源或识别稿已经换版，本次整理结果不再发布，请重新整理：" + *detail;
}

// The first matching condition gives the note, so the order ranks them: nothing cached, a failed
// merge, groups that no longer match, and then mere incompleteness. No note is returned for a
// complete restore or when there is nothing to group.
std::optional<std::string> image_group_restore_note(bool has_screenshots, const std::optional<CachedImageGrouping>& cached,
                                                    std::size_t mismatched_groups) {
    if (!cached) {
        if (!has_screenshots) return std::nullopt;
        return "图片分组：本机没有与当前来源一致的已保存结果，图片整理未完成。";
    }
    // Comes before the mismatch count because its advice is narrower: the batches are restored and
    // only the merge needs another try.
    if (cached->merge_status == "failed") {
        return "图片分组：已恢复已完成特征批的候选，但跨批汇总上次失败，图片整理未完成；可只重试汇总。";
    }
    // Checked ahead of the complete flag, so a cached result marked complete still gets a note
    // when, say, 2 of its groups cannot be restored.
    if (mismatched_groups > 0) {
        return fmt::format("图片分组：有 {} 组与当前来源不再一致无法恢复，图片整理未完成；可重试未完成范围。",
                           mismatched_groups);
    }
    if (cached->complete) return std::nullopt;
    return "图片分组：已恢复已保存部分，但图片整理未全部完成；可重试未完成范围。";
}

// Zero does not mean full coverage here: it selects the general text about batches that missed
// some images. With 3 ungrouped images the note gives that number instead.
std::string image_group_coverage_note(std::size_t ungrouped) {
    if (ungrouped > 0) return fmt::format("图片分组：{} 张未参与分组，需要人工复核。", ungrouped);
    return "图片分组：部分批次未覆盖全部图片，需要人工复核未覆盖范围。";
}

}  // namespace qm::archive
