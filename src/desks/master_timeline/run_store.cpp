/*
 * Keeps each run in its own folder under the base path, as one state.json plus up to two stage
 * checkpoint files, and builds loading, listing, cancelling and sweeping on top of them. Files are
 * written under a temporary name and renamed into place, so a reader sees the old content or the
 * new, not half of it. The load and save functions take no lock themselves: a change that reads,
 * edits and saves must hold lock_run throughout, as cancel_run and sweep_stale_runs do.
 * Checkpoints are written apart from the record, and they decide whether a failed run can be
 * resumed.
 */
#include "desks/master_timeline/run_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"

namespace qm::master_timeline {

namespace {

constexpr std::string_view kFolder = "master-timeline";

// Gives the system's text with its number, for example "No such file or directory (os error 2)".
std::string os_reason(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream need not set errno when opening fails, so zero is reported as ENOENT rather than as
    // success.
    if (!in) return std::unexpected(os_reason(errno ? errno : ENOENT));
    std::ostringstream buf;
    // An empty file sets the fail bit on buf, not on in, so it comes back as an empty string and
    // is left for the parser to refuse.
    buf << in.rdbuf();
    if (in.bad()) return std::unexpected(os_reason(EIO));
    return buf.str();
}

bool known_stage(std::string_view stage) { return stage == "classify" || stage == "extract"; }

std::expected<RunState, std::string> parse_record(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    return run_state_from_json(*parsed);
}

// The record of a run folder as listed: no resume-point progress applied.
std::optional<RunState> read_listed(const fs::path& folder) {
    std::error_code ec;
    const fs::path file = folder / "state.json";
    // symlink_status does not follow links, so a state.json that is a link is not listed. This and
    // the failures below give nullopt, so one damaged folder does not stop the listing of the
    // others.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
    auto text = read_whole(file);
    if (!text) return std::nullopt;
    auto run = parse_record(*text);
    if (!run) return std::nullopt;
    return std::move(*run);
}

std::optional<core::SystemTime> modified_at(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return core::SystemTime{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than offered, so the loop drops what was taken and goes on
        // with the rest. A call interrupted by a signal is repeated.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_reason(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Fresh means: the record was changed within the limit, or its stage has
// written a resume point within the limit.
bool is_fresh(const fs::path& base, const RunState& run, std::chrono::seconds limit, core::SystemTime now) {
    // The limit is inclusive. A time that cannot be parsed or lies in the future does not count as
    // fresh by itself; the checkpoint's file time then decides.
    if (const auto updated = core::parse_rfc3339(run.updated_at)) {
        const auto age = now - *updated;
        if (age >= std::chrono::nanoseconds::zero() && age <= limit) return true;
    }
    // While a model stage runs, its checkpoint can be rewritten without the record being saved.
    // With a limit of one hour, a record changed two hours ago is still fresh if its checkpoint is
    // five minutes old. Other phases have only the record's own time.
    const char* stage = run.phase == RunPhase::awaiting_model_classify  ? "classify"
                        : run.phase == RunPhase::awaiting_model_extract ? "extract"
                                                                        : nullptr;
    if (!stage) return false;
    auto path = stage_checkpoint_path(base, run.run_id, stage);
    if (!path) return false;
    const auto mtime = modified_at(*path);
    if (!mtime) return false;
    const auto age = now - *mtime;
    return age <= limit;
}

}  // namespace

fs::path run_dir(const fs::path& base, std::string_view run_id) { return base / kFolder / std::string(run_id); }

// Blocks until the run is free and returns the held lock. It works only between threads of this
// process, and the mutex is not recursive, so a thread holding a run's lock must not ask for it
// again.
std::unique_lock<std::mutex> lock_run(std::string_view run_id) {
    static std::mutex table_mu;
    // One mutex per run id seen by this process; never freed, so a lock
    // handed out stays valid.
    static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>();
    std::mutex* mu = nullptr;
    {
        // The table lock covers only the lookup. Holding it while waiting for a busy run would
        // block the callers of all other runs as well.
        std::lock_guard guard(table_mu);
        auto it = table->find(run_id);
        if (it == table->end()) it = table->emplace(std::string(run_id), std::make_unique<std::mutex>()).first;
        mu = it->second.get();
    }
    return std::unique_lock<std::mutex>(*mu);
}

std::expected<RunState, std::string> load_run(const fs::path& base, std::string_view run_id) {
    // The id becomes a folder name, so anything but a canonical UUID is refused before a path is
    // built, with the same message as for a run that doesn't exist.
    if (!core::is_canonical_uuid(run_id))
        return std::unexpected("读不到产线状态：" + os_reason(ENOENT));
    auto text = read_whole(run_dir(base, run_id) / "state.json");
    if (!text) return std::unexpected("读不到产线状态：" + text.error());
    auto run = parse_record(*text);
    if (!run) return std::unexpected("产线状态损坏：" + run.error());
    const char* stage = run->phase == RunPhase::awaiting_model_classify  ? "classify"
                        : run->phase == RunPhase::awaiting_model_extract ? "extract"
                                                                         : nullptr;
    // In the awaiting phases the checkpoint's progress text replaces the stored one, in the
    // returned record only. A missing or unreadable checkpoint is no error here; the stored text
    // stays.
    if (stage) {
        auto point = read_stage_checkpoint(base, run->run_id, stage);
        if (point && *point && (*point)->is_object()) {
            auto it = (*point)->find("progress");
            if (it != (*point)->end() && it->is_string()) run->progress = it->get<std::string>();
        }
    }
    return run;
}

std::expected<void, std::string> save_run(const fs::path& base, const RunState& run) {
    const fs::path dir = run_dir(base, run.run_id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("无法创建产线状态目录：" + ec.message());
    const std::string bytes = core::to_json_text_pretty(run_state_to_json(run));
    // The name is the same for each save of a run, so two saves of one run must not overlap. A
    // leftover from a broken save is truncated by the next one.
    const fs::path tmp = dir / "state.json.tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("无法写入产线状态：" + os_reason(errno));
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return std::unexpected("无法写入产线状态：" + written.error());
    }
    // The bytes must reach the disk before the rename; otherwise a crash could leave state.json
    // naming a file without its content.
    if (::fsync(fd) != 0) {
        // errno is copied first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        return std::unexpected("无法落盘产线状态：" + os_reason(err));
    }
    if (::rename(tmp.c_str(), (dir / "state.json").c_str()) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected("无法提交产线状态：" + os_reason(err));
    }
    ::close(fd);
    return {};
}

// Returns the text to show: the reason when the save worked, otherwise the save error. In both
// cases the record in memory is already marked failed.
std::string fail_run_and_save(const fs::path& base, RunState& run, std::string_view reason) {
    fail_run(run, reason);
    if (auto saved = save_run(base, run); !saved) return saved.error();
    return run.error ? *run.error : std::string("产线失败");
}

bool is_resumable_failure(const fs::path& base, const RunState& run) {
    if (run.phase != RunPhase::failed) return false;
    // Without parts the classify stage is unfinished, so its checkpoint, in the record or in its
    // file, is enough to go on. Once parts exist, only picked part ids together with an extract
    // checkpoint make the run resumable.
    if (!run.parts && (run.classify_checkpoint || has_stage_checkpoint(base, run.run_id, "classify"))) return true;
    return run.picked_part_ids && has_stage_checkpoint(base, run.run_id, "extract");
}

std::expected<std::vector<RunState>, std::string> list_open_runs(const fs::path& base, std::string_view case_id) {
    const fs::path folder = base / kFolder;
    std::error_code ec;
    // Before the first run is saved there is no folder, which means no runs, not an error.
    if (!fs::is_directory(folder, ec)) return std::vector<RunState>{};
    std::vector<RunState> out;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected("无法列出产线运行：" + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected("无法列出产线运行：" + ec.message());
        auto run = read_listed(it->path());
        if (!run || run->case_file_id != case_id) continue;
        if (!is_terminal(run->phase) || is_resumable_failure(base, *run)) out.push_back(std::move(*run));
    }
    // A failed increment can end the loop by itself, so the error is tested once more here to
    // avoid returning a short list as complete.
    if (ec) return std::unexpected("无法列出产线运行：" + ec.message());
    // Newest first. The times are compared as text, which follows real time only while they share
    // one RFC 3339 layout and offset.
    std::stable_sort(out.begin(), out.end(), [](const RunState& a, const RunState& b) { return a.updated_at > b.updated_at; });
    return out;
}

std::expected<std::size_t, std::string> sweep_stale_runs(const fs::path& base, std::string_view case_id,
                                                         std::chrono::seconds limit, const core::Clock& clock) {
    const auto listed = QM_TRY(list_open_runs(base, case_id));
    // Taken once, so all runs of a sweep are measured against the same moment.
    const core::SystemTime now = clock.now();
    // Whole hours, rounded down, for the message only: a limit of 5400 seconds reads as 1, while
    // the test still uses 5400.
    const std::string hours = std::to_string(std::chrono::duration_cast<std::chrono::hours>(limit).count());
    std::size_t count = 0;
    for (const RunState& seen : listed) {
        if (is_fresh(base, seen, limit, now)) continue;
        // Decided again under the run's lock on the record as it is now: a
        // command may have moved the run since the listing.
        auto lock = lock_run(seen.run_id);
        auto current = read_listed(run_dir(base, seen.run_id));
        if (!current || current->updated_at != seen.updated_at || current->phase != seen.phase) continue;
        RunState run = std::move(*current);
        // A failed run is listed only while resumable. Removing both checkpoint files and the copy
        // in the record ends that, so later listings leave it out. An unfinished run is marked
        // failed instead and, if it has a usable checkpoint, stays resumable for another full
        // limit.
        if (run.phase == RunPhase::failed) {
            QM_TRY(clear_stage_checkpoint(base, run.run_id, "classify"));
            QM_TRY(clear_stage_checkpoint(base, run.run_id, "extract"));
            run.classify_checkpoint.reset();
            touch_run(run);
            QM_TRY(save_run(base, run));
        } else if (!is_terminal(run.phase)) {
            (void)fail_run_and_save(base, run, "产线超过 " + hours + " 小时未终态，已按失败收殓");
        } else {
            continue;
        }
        ++count;
    }
    return count;
}

std::expected<RunState, std::string> cancel_run(const fs::path& base, std::string_view run_id) {
    // Taken before loading and held until return, so no other holder can change the run between
    // the read and the save.
    auto lock = lock_run(run_id);
    RunState run = QM_TRY(load_run(base, run_id));
    // Wider than is_resumable_failure: any checkpoint is enough, whatever the parts or picks.
    // Other terminal runs are returned unchanged, so cancelling twice is no error.
    const bool resumable = run.phase == RunPhase::failed &&
                           (run.classify_checkpoint || has_stage_checkpoint(base, run.run_id, "classify") ||
                            has_stage_checkpoint(base, run.run_id, "extract"));
    if (!is_terminal(run.phase) || resumable) {
        mark_run_cancelled(run);
        QM_TRY(save_run(base, run));
    }
    return run;
}

std::expected<fs::path, std::string> stage_checkpoint_path(const fs::path& base, std::string_view run_id,
                                                           std::string_view stage) {
    // The stage becomes part of a file name, so only the two known names are accepted.
    if (!known_stage(stage)) return std::unexpected(std::string("无效的恢复阶段"));
    return run_dir(base, run_id) / ("checkpoint-" + std::string(stage) + ".json");
}

std::expected<std::optional<Json>, std::string> read_stage_checkpoint(const fs::path& base, std::string_view run_id,
                                                                      std::string_view stage) {
    const fs::path path = QM_TRY(stage_checkpoint_path(base, run_id, stage));
    std::error_code ec;
    // A missing file is a normal answer, an empty optional, and not an error. A dangling link
    // counts as present and fails in the read below.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<Json>{};
    auto text = read_whole(path);
    if (!text) return std::unexpected("无法读取恢复点：" + text.error());
    auto parsed = core::parse_json(*text);
    if (!parsed) return std::unexpected("恢复点损坏：" + parsed.error().text());
    if (!parsed->is_object()) return std::unexpected(std::string("恢复点阶段不匹配"));
    auto s = parsed->find("stage");
    // The stage inside the file must agree with the one in its name, so a checkpoint copied to the
    // other stage's name is refused.
    if (s == parsed->end() || !s->is_string() || s->get<std::string>() != stage)
        return std::unexpected(std::string("恢复点阶段不匹配"));
    auto d = parsed->find("data");
    if (d == parsed->end()) return std::optional<Json>{};
    // "data": null still gives a set optional holding JSON null, so has_stage_checkpoint is true
    // for it; only a missing `data` key means no checkpoint.
    return std::optional<Json>{*d};
}

bool has_stage_checkpoint(const fs::path& base, std::string_view run_id, std::string_view stage) {
    auto point = read_stage_checkpoint(base, run_id, stage);
    // An unreadable or mismatched checkpoint counts as none, so such a file does not make a run
    // resumable.
    return point && point->has_value();
}

std::expected<void, std::string> write_stage_checkpoint(const fs::path& base, std::string_view run_id,
                                                        std::string_view stage, const Json& data) {
    const fs::path path = QM_TRY(stage_checkpoint_path(base, run_id, stage));
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("无法创建恢复点目录：" + ec.message());
    Json object = Json::object();
    object["data"] = core::with_sorted_keys(data);
    object["stage"] = std::string(stage);
    const std::string bytes = core::to_json_text(object);
    // The fresh UUID with O_EXCL gives each writer its own temporary file, so writers that overlap
    // don't mix their bytes; the last rename wins. Because the name is not reused, the failure
    // paths below delete the file.
    const fs::path tmp = path.parent_path() / (".checkpoint-" + std::string(stage) + "-" + core::new_uuid_v4() + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("无法写入恢复点：" + os_reason(errno));
    auto written = write_all(fd, bytes);
    ::close(fd);
    if (!written) {
        fs::remove(tmp, ec);
        return std::unexpected("无法写入恢复点：" + written.error());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        fs::remove(tmp, ec);
        return std::unexpected("无法提交恢复点：" + os_reason(err));
    }
    return {};
}

std::expected<void, std::string> clear_stage_checkpoint(const fs::path& base, std::string_view run_id,
                                                        std::string_view stage) {
    const fs::path path = QM_TRY(stage_checkpoint_path(base, run_id, stage));
    // A file that is already gone is success, so clearing can be repeated and the sweep need not
    // ask which checkpoints exist.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected("无法清除恢复点：" + os_reason(errno));
    return {};
}

}  // namespace qm::master_timeline
