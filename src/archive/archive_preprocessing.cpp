#include "archive/archive_preprocessing.h"

#include <map>

#include <fmt/format.h>

namespace qm::archive {

namespace {

using Registry = core::PoisonableMutex<std::map<std::string, LivePreprocessJobHandle, std::less<>>>;

Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

}  // namespace

void LivePreprocessJob::mark_finished() {
    auto state = state_.lock_ignoring_poison();
    if (!state->finished_at) state->finished_at = clock_.steady_now();
}

std::optional<core::SteadyTime> LivePreprocessJob::finished_at() const {
    return state_.lock_ignoring_poison()->finished_at;
}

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
    key.push_back('\x1f');
    key.append(job_id);
    return key;
}

std::expected<void, core::TextError> register_live_preprocess_job(std::string_view case_id, std::string_view job_id,
                                                                  LivePreprocessJobHandle job) {
    auto jobs = registry().lock_ignoring_poison();
    if (jobs->size() > kMaxLivePreprocessJobs - 1) {
        auto finished = jobs->begin();
        while (finished != jobs->end() && !finished->second->finished_at()) ++finished;
        if (finished == jobs->end()) {
            return std::unexpected(core::TextError{fmt::format(
                "同时最多运行 {} 个整理作业，请先取消或等已有作业结束后再开始。", kMaxLivePreprocessJobs)});
        }
        jobs->erase(finished);
    }
    (*jobs)[live_preprocess_job_key(case_id, job_id)] = std::move(job);
    return {};
}

LivePreprocessJobHandle find_live_preprocess_job(std::string_view case_id, std::string_view job_id) {
    auto jobs = registry().lock();
    if (!jobs) return nullptr;
    const auto it = (*jobs)->find(live_preprocess_job_key(case_id, job_id));
    if (it == (*jobs)->end() || preprocess_job_expired(*it->second)) return nullptr;
    return it->second;
}

void clear_live_preprocess_jobs() {
    auto jobs = registry().lock_ignoring_poison();
    jobs->clear();
}

std::optional<std::string> checkpoint_source_check_message(const SourceCheckOutcome& outcome) {
    switch (outcome.kind) {
        case SourceCheckOutcome::Kind::Current: return std::nullopt;
        case SourceCheckOutcome::Kind::Changed: return outcome.text;
        case SourceCheckOutcome::Kind::NotCheckable: return "暂时无法核对来源是否换版：" + outcome.text;
    }
    return std::nullopt;
}

}  // namespace qm::archive
