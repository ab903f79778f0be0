/*
 * Turns a material root's folder into one observation: an item for each file the walk lists,
 * groups of what was excluded beforehand, warnings, and the changes since the previous revision.
 * Files are hashed on a team of threads while the walk is still running, and the results come back
 * by walk index. Each file is then classified, and the hashed processable ones go through the
 * change set, whose matching may replace an item's source ref. The candidates for linking are
 * therefore picked last, from the items as matching left them.
 */
#include "case/materials/root_observation.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "case/materials/file_digest.h"
#include "case/materials/inventory_revision.h"
#include "foundation/core/utf8.h"

namespace qm::materials {

// The parse functions below search these names, so a text is spelled in one place for both
// directions. A new state needs a case here and an entry in the list of its parse function, or its
// name will not be read back.
std::string_view handling_state_name(HandlingState s) {
    switch (s) {
        case HandlingState::processable: return "processable";
        case HandlingState::rule_excluded: return "rule_excluded";
        case HandlingState::unsupported: return "unsupported";
        case HandlingState::observation_failed: return "observation_failed";
    }
    return {};
}

std::string_view access_state_name(AccessState s) {
    switch (s) {
        case AccessState::accessible: return "accessible";
        case AccessState::missing: return "missing";
        case AccessState::permission_denied: return "permission_denied";
        case AccessState::read_failed: return "read_failed";
        case AccessState::unstable: return "unstable";
    }
    return {};
}

// The match is exact, case included. An unknown or empty text gives nullopt, never a default
// state.
std::optional<HandlingState> parse_handling_state(std::string_view t) {
    for (auto s : {HandlingState::processable, HandlingState::rule_excluded, HandlingState::unsupported,
                   HandlingState::observation_failed})
        if (handling_state_name(s) == t) return s;
    return std::nullopt;
}

std::optional<AccessState> parse_access_state(std::string_view t) {
    for (auto s : {AccessState::accessible, AccessState::missing, AccessState::permission_denied,
                   AccessState::read_failed, AccessState::unstable})
        if (access_state_name(s) == t) return s;
    return std::nullopt;
}

namespace {

// The length goes in front as eight bytes, highest first, so that the borders between fields
// count: "ab" then "c" hashes differently from "a" then "bc".
void hash_length_prefixed(detail::FileDigest& h, std::string_view bytes) {
    uint8_t len[8];
    uint64_t n = bytes.size();
    // Filled from the end: a length of 258 puts 2 in len[7] and 1 in len[6].
    for (int i = 7; i >= 0; --i) {
        len[i] = static_cast<uint8_t>(n & 0xff);
        n >>= 8;
    }
    h.update(len, sizeof len);
    h.update(bytes);
}

// Keeps a folder full of failures from flooding the log. With 25 failures of one code, 20 lines
// are written and the summary then gives the count 25; a code with 20 or fewer gets no summary.
struct ObserverLog {
    std::map<std::string, uint64_t> counts;
    void log(std::string_view code, std::string_view relative) {
        uint64_t& n = counts[std::string(code)];
        if (++n <= 20) base::append_diagnostic_log_line(fmt::format("[observer] reason_code={} relative={}", code, relative));
    }
    void summary() {
        for (const auto& [code, n] : counts)
            if (n > 20) base::append_diagnostic_log_line(fmt::format("[observer] summary reason_code={} count={}", code, n));
    }
};

std::string_view failure_message(StableHashFailureKind k) { return source_file_error_message(k); }

AccessState access_of(StableHashFailureKind k) {
    switch (k) {
        case StableHashFailureKind::Missing: return AccessState::missing;
        case StableHashFailureKind::PermissionDenied: return AccessState::permission_denied;
        case StableHashFailureKind::ReadFailed: return AccessState::read_failed;
        case StableHashFailureKind::Unstable: return AccessState::unstable;
    }
    // Reached only by a value outside the enumeration, which is treated as a failed read.
    return AccessState::read_failed;
}

// Hashes files on up to `limit` threads while they are still being added:
// reading and hashing dominate a large folder, and they start with the first
// file the walk lists instead of after the last. A thread is started only
// when there is a file for it. What no thread took (a limit of 0, or
// threads the system would not give) is hashed by `finish` on the caller's
// thread, in the order added.
// The caller hands files over in batches and never waits for the lock to
// do so: on a busy machine a hashing thread descheduled while holding it
// would otherwise stall the walk. The files stay where they were added until
// `finish`, so the hashing threads free nothing of the caller's.
class HashTeam {
public:
    using Result = std::expected<StableFileHash, StableHashFailure>;
    using Done = std::vector<std::pair<size_t, Result>>;

    HashTeam(size_t limit, uint8_t attempts, HashProbe* probe) : limit_(limit), attempts_(attempts), probe_(probe) {}
    // Covers a walk that throws before `finish`: destroying a thread that is still joinable would
    // end the process. Files already handed over are still hashed before the threads leave; those
    // in the batch are dropped.
    ~HashTeam() { stop(); }
    HashTeam(const HashTeam&) = delete;
    HashTeam& operator=(const HashTeam&) = delete;

    // From 16 files on, each call tries the lock and goes on collecting if it is taken. At 1024
    // the call does wait, which bounds the batch. `limit_` is read without the lock because only
    // the caller's thread changes it.
    void add(size_t index, const std::filesystem::path& path) {
        batch_.push_back({index, path});
        if (limit_ == 0) return;
        if (batch_.size() >= kBatch) {
            std::unique_lock lk(mu_, std::try_to_lock);
            if (lk.owns_lock() || batch_.size() >= kMaxBatch) {
                if (!lk.owns_lock()) lk.lock();
                publish_locked(lk);
            }
        }
    }

    // Every file added, with its result, in no particular order.
    Done finish() {
        // The last files rarely fill a batch, so they are handed over here for the threads to
        // share.
        if (limit_ > 0 && !batch_.empty()) {
            std::unique_lock lk(mu_);
            publish_locked(lk);
        }
        // Joining comes first: the results, `jobs_` and `next_` are read below without the lock,
        // which holds only once no thread is left.
        stop();
        Done all;
        for (auto& w : workers_) std::move(w->done.begin(), w->done.end(), std::back_inserter(all));
        workers_.clear();
        // Threads leave only when the queue is empty, so files remain here only if not one thread
        // could be started. Files added after that failure are still in the batch and come next,
        // which keeps the order added.
        for (size_t k = next_; k < jobs_.size(); ++k)
            all.emplace_back(jobs_[k].index, hash_file_stable(jobs_[k].path, attempts_, probe_));
        for (const auto& job : batch_) all.emplace_back(job.index, hash_file_stable(job.path, attempts_, probe_));
        // `next_` is not set back, so a team serves one walk and takes no files after `finish`.
        jobs_.clear();
        batch_.clear();
        return all;
    }

private:
    static constexpr size_t kBatch = 16, kMaxBatch = 1024;

    struct Job {
        size_t index;
        std::filesystem::path path;
    };
    struct Worker {
        std::thread thread;
        Done done;
    };

    // Entered with the lock held and left with it released. Idle threads count as takers first:
    // with 2 idle, 5 files waiting and room under the limit, 3 threads are started.
    void publish_locked(std::unique_lock<std::mutex>& lk) {
        for (auto& job : batch_) jobs_.push_back(std::move(job));
        batch_.clear();
        // The idle threads are woken for the new files; more are started
        // only for the files they cannot take.
        const size_t waiting = jobs_.size() - next_;
        const bool wake = idle_ > 0;
        for (size_t takers = idle_; takers < waiting && workers_.size() < limit_; ++takers)
            if (!start_worker_locked()) break;
        // Released before the wake-up, so that the woken threads do not run straight into a lock
        // still held here.
        lk.unlock();
        if (wake) cv_.notify_all();
    }

    bool start_worker_locked() {
        auto w = std::make_unique<Worker>();
        // The worker lives on the heap, so this pointer stays good when `workers_` grows and moves
        // its elements.
        Worker* self = w.get();
        try {
            w->thread = std::thread([this, self] { work(*self); });
        } catch (const std::system_error&) {
            // The limit drops to the threads already running, so later batches do not try again.
            // At 0, `add` stops handing files over altogether.
            limit_ = workers_.size();
            return false;
        }
        workers_.push_back(std::move(w));
        return true;
    }

    // The lock is held except while a file is hashed. `done` needs no lock: this thread alone
    // writes it, and `finish` reads it after the join.
    void work(Worker& self) {
        std::unique_lock lk(mu_);
        for (;;) {
            if (next_ == jobs_.size()) {
                // Checked only when the queue is empty, so closing the team does not abandon files
                // already queued.
                if (closed_) return;
                ++idle_;
                cv_.wait(lk, [this] { return next_ < jobs_.size() || closed_; });
                --idle_;
                // Goes back to the checks at the top, because the wake-up may mean a file or the
                // closing of the team.
                continue;
            }
            // A deque keeps its elements in place as it grows.
            const Job& job = jobs_[next_++];
            lk.unlock();
            self.done.emplace_back(job.index, hash_file_stable(job.path, attempts_, probe_));
            lk.lock();
        }
    }

    void stop() {
        {
            // Set under the lock, so that a thread which has just found nothing to do cannot fall
            // asleep after the notification and miss it.
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
        for (auto& w : workers_)
            if (w->thread.joinable()) w->thread.join();
    }

    size_t limit_;
    const uint8_t attempts_;
    HashProbe* const probe_;
    std::vector<Job> batch_;  // the caller's, not yet handed over
    std::mutex mu_;
    std::condition_variable cv_;
    // Grows until `finish` and is not trimmed on the way: entries before `next_` are taken, those
    // from `next_` on are waiting.
    std::deque<Job> jobs_;
    size_t next_ = 0;
    size_t idle_ = 0;
    bool closed_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace

// The ref names a file at a place, not its content: an edit that keeps identity and path keeps the
// ref, while a rename changes it. For a file that moved, the change set may later supply another
// ref.
std::string derive_source_ref(std::string_view root_id, std::string_view file_identity, NativePathCodec codec,
                              std::string_view native_bytes) {
    detail::FileDigest h;
    hash_length_prefixed(h, root_id);
    hash_length_prefixed(h, file_identity);
    hash_length_prefixed(h, native_path_codec_text(codec));
    hash_length_prefixed(h, native_bytes);
    return "source:" + h.finish_hex().substr(0, 32);
}

// These entries are not hashed here, so the ref rests on root and key alone. The marker between
// zero bytes gives the text a form of its own: root, zero, "pre_excluded", zero, key.
std::string derive_pre_excluded_source_ref(std::string_view root_id, std::string_view key) {
    std::string text(root_id);
    text.push_back('\0');
    text += "pre_excluded";
    text.push_back('\0');
    text += key;
    return "source:" + core::sha256_hex(text).substr(0, 32);
}

PreExclusionGroup build_pre_exclusion_group(std::string_view root_id, std::string_view key, uint8_t file_level,
                                            const std::vector<PreExcludedEntry>& entries) {
    PreExclusionGroup g;
    g.key = std::string(key);
    g.file_level = file_level;
    for (const auto& e : entries) g.members.push_back({derive_pre_excluded_source_ref(root_id, e.key), e.key, e.reason_code});
    // Sorted before hashing, so the group id does not depend on the order in which the walk met
    // the entries. It does change when a member or its reason changes; `file_level` has no part in
    // it.
    std::stable_sort(g.members.begin(), g.members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    g.member_count = g.members.size();
    core::Sha256Hasher h;
    h.update(root_id);
    h.update(key);
    for (const auto& m : g.members) {
        h.update(m.key);
        h.update(m.reason_code);
    }
    g.group_id = h.finish_hex().substr(0, 24);
    return g;
}

// Gives nullopt when the name has no exact text: an odd number of bytes or an unpaired surrogate
// in UTF-16, or bytes that are not UTF-8. Backslashes become slashes only for Windows names; in a
// Unix name they are ordinary characters and stay.
std::optional<std::string> native_path_display_text(const NativeRelativePath& p) {
    if (p.codec == NativePathCodec::windows_utf16le) {
        const std::string& b = p.native_bytes;
        if (b.size() % 2 != 0) return std::nullopt;
        std::string out;
        for (size_t i = 0; i < b.size(); i += 2) {
            char32_t u = static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8);
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 3 >= b.size()) return std::nullopt;
                const char32_t lo = static_cast<uint8_t>(b[i + 2]) | (static_cast<uint8_t>(b[i + 3]) << 8);
                if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                // step of 2 below skips the low half.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return std::nullopt;
            }
            core::append_utf8(out, u == U'\\' ? U'/' : u);
        }
        return out;
    }
    if (!core::is_valid_utf8(p.native_bytes)) return std::nullopt;
    return p.native_bytes;
}

bool is_safe_relative_path(std::string_view text) { return !relative_path_violation(text).has_value(); }

MaterialRootObservation observe_material_root(const MaterialRootObservationRequest& request,
                                              const PreviousInventoryRevision& previous,
                                              const MaterialWalkOptions& options) {
    MaterialRootObservation out;
    out.material_root_id = request.material_root_id;
    out.carried = request.carried;
    const MaterialWalkOptions walk_options = options;
    // Only processable files and audio awaiting transcription are read.
    auto needs_hash = [](const WalkFileEntry& f) {
        if (f.metadata_failed || f.exclusion_reason) return false;
        const std::string skip = f.skip_reason.value_or("");
        if (skip == "unsupported_material_symlink" || skip == "unsupported_material_format") return false;
        return skip == "audio_transcription_pending" || !f.skip_reason;
    };
    // A test probe sees the reads one after another, after the walk.
    HashTeam team(options.hash_probe ? 0 : std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 16),
                  options.hash_attempts, options.hash_probe);
    // The callback runs during the walk, and its index is the file's position in `walk.files`. The
    // team's limit is at least 1, as the reported processor count may be 0, and at most 16.
    MaterialFolderWalk walk = walk_material_folder(request.root_path, walk_options,
                                                   [&](size_t index, const WalkFileEntry& f) {
                                                       if (needs_hash(f)) team.add(index, f.absolute_path);
                                                   });
    // Results arrive in no fixed order, and the index puts each back beside its file. A slot stays
    // empty for a file that was not to be read.
    std::vector<std::optional<HashTeam::Result>> hashes(walk.files.size());
    for (auto& [index, result] : team.finish()) hashes[index] = std::move(result);
    out.partial = walk.partial;
    out.unnamed_gaps = walk.unnamed_gaps;

    if (walk.partial) {
        // The first warning sums up, with general wording if no folder is named; each named folder
        // then gets its own, with its path in the code as well.
        out.warnings.push_back({"source_scan_partial",
                                walk.unreadable_folders.empty()
                                    ? std::string("来源扫描不完整，有文件夹没读进去")
                                    : fmt::format("有 {} 个文件夹没读进去", walk.unreadable_folders.size()),
                                std::nullopt});
        for (const auto& f : walk.unreadable_folders)
            out.warnings.push_back({"unreadable_directory:" + f, "文件夹「" + f + "」没读进去", f});
    }
    for (const auto& issue : walk.issues) {
        if (issue.size() >= 30 && std::string_view(issue).starts_with("无法形成原生相对路径")) {
            out.warnings.push_back({"source_relative_path_invalid", "发现无法形成安全原生相对路径的材料，已保持部分观察状态",
                                    std::nullopt});
            // One warning stands for all such paths, however many there are.
            break;
        }
    }

    // Pre-exclusion groups: file-level entries at once, folder entries gathered.
    std::vector<PreExclusionGroup> groups;
    // Remembers the order in which folders were first met, which the unordered map does not keep.
    std::vector<std::string> folder_keys;
    std::unordered_map<std::string, std::vector<PreExcludedEntry>> gathered;
    for (const auto& e : walk.pre_excluded) {
        if (e.grouped) {
            auto [it, fresh] = gathered.try_emplace(e.key);
            if (fresh) folder_keys.push_back(e.key);
            it->second.push_back(e);
        } else {
            groups.push_back(build_pre_exclusion_group(request.material_root_id, e.key, 1, {e}));
        }
    }
    for (const auto& k : folder_keys) groups.push_back(build_pre_exclusion_group(request.material_root_id, k, 0, gathered[k]));
    // File-level groups were added first, so the stable sort leaves them ahead of a folder group
    // with the same key.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    out.pre_exclusion_groups = std::move(groups);

    ObserverLog log;
    std::vector<MaterialFileObservation> observations;
    std::unordered_map<std::string, size_t> item_by_path;
    out.items.reserve(walk.files.size());
    for (size_t index = 0; index < walk.files.size(); ++index) {
        auto& f = walk.files[index];
        const std::string display = native_path_display_text(f.native_path).value_or(f.native_path.display_relative_path);
        // The path the change set tracks: on Linux a name's exact bytes, so
        // two names that differ only in bytes that are not UTF-8 stay apart.
        const std::string& tracked =
            f.native_path.codec == NativePathCodec::unix_bytes ? f.native_path.native_bytes : display;
        // A file whose path breaks the rules for relative paths still becomes an item, but stays
        // out of the change set and the linking candidates.
        std::optional<std::string> safe;
        if (is_safe_relative_path(tracked)) safe = tracked;
        ObservedInventoryItem item;
        item.native_path = f.native_path;
        item.byte_size = f.byte_size;
        item.modified_at = f.modified_at;
        auto set = [&](HandlingState h, AccessState a, std::optional<std::string> reason) {
            item.handling_state = h;
            item.access_state = a;
            item.reason_code = std::move(reason);
        };
        const std::string skip = f.skip_reason.value_or("");
        // The order decides when several marks apply: failed metadata comes before an exclusion,
        // and an exclusion before a skip reason.
        if (f.metadata_failed) {
            set(HandlingState::observation_failed, AccessState::read_failed, "source_read_failed");
            out.warnings.push_back({"source_read_failed", "来源文件元数据读取失败", display});
            log.log("source_read_failed", display);
        } else if (f.exclusion_reason) {
            set(HandlingState::rule_excluded, AccessState::accessible, f.exclusion_reason);
        } else if (skip == "unsupported_material_symlink" || skip == "unsupported_material_format") {
            set(HandlingState::unsupported, AccessState::accessible, skip);
        } else if (skip == "audio_transcription_pending") {
            set(HandlingState::unsupported, AccessState::accessible, skip);
            // A failed hash changes nothing in the item's state here and raises no warning; the
            // item just has no source ref or hash.
            if (auto& h = *hashes[index]) {
                item.source_ref = derive_source_ref(request.material_root_id, h->file_identity, f.native_path.codec,
                                                    f.native_path.native_bytes);
                item.file_identity = h->file_identity;
                item.source_sha256 = h->source_sha256;
                item.byte_size = h->byte_size;
                if (h->modified_at) item.modified_at = h->modified_at;
            }
        } else if (f.skip_reason) {
            set(HandlingState::rule_excluded, AccessState::accessible, f.skip_reason);
        } else if (auto& h = *hashes[index]; !h) {
            set(HandlingState::observation_failed, access_of(h.error().kind), std::string(h.error().code()));
            out.warnings.push_back({std::string(h.error().code()), std::string(failure_message(h.error().kind)), display});
            log.log(h.error().code(), display);
        } else {
            set(HandlingState::processable, AccessState::accessible, std::nullopt);
            item.source_ref = derive_source_ref(request.material_root_id, h->file_identity, f.native_path.codec,
                                                f.native_path.native_bytes);
            item.file_identity = h->file_identity;
            item.source_sha256 = h->source_sha256;
            // Size and time are taken from the hashing, not from the walk, so that they belong to
            // the bytes that were hashed.
            item.byte_size = h->byte_size;
            item.modified_at = h->modified_at;
            if (safe) {
                // The item is appended at the end of this round, so the current size is the
                // position it will have.
                item_by_path[*safe] = out.items.size();
                observations.push_back(MaterialFileObservation{*item.source_ref, *safe, f.file_name, h->file_identity,
                                                               *h, h->modified_at, h->byte_size});
            }
        }
        out.items.push_back(std::move(item));
    }
    log.summary();

    std::stable_sort(observations.begin(), observations.end(),
                     [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    PreviousInventoryRevision prev;
    prev.scan_generation = previous.scan_generation;
    // Held to the same path rule as the current files, so that both sides of the comparison cover
    // the same kind of path.
    for (const auto& o : previous.observations)
        if (is_safe_relative_path(o.relative_path)) prev.observations.push_back(o);
    MaterialChangeSet cs = compute_material_change_set(prev, std::move(observations));
    // Normally one more than before, 41 giving 42. At the largest value it stays, since adding 1
    // would overflow a signed integer.
    out.scan_generation = previous.scan_generation == std::numeric_limits<int64_t>::max()
                              ? previous.scan_generation
                              : previous.scan_generation + 1;
    // Overwrites the change set's own number, so the two generations in the result are equal.
    cs.generation = out.scan_generation;

    // Matching may have given a file another source ref than the one derived above; the items take
    // over what it settled on.
    for (const auto& o : cs.current_after_matching) {
        auto it = item_by_path.find(o.relative_path);
        if (it == item_by_path.end()) continue;
        auto& item = out.items[it->second];
        item.source_ref = o.source_ref;
        item.file_identity = o.file_identity;
        item.source_sha256 = o.content.source_sha256;
    }
    for (const auto& o : cs.current_after_matching) {
        auto it = item_by_path.find(o.relative_path);
        if (it == item_by_path.end()) continue;
        const auto& item = out.items[it->second];
        if (item.access_state != AccessState::accessible || item.handling_state != HandlingState::processable) continue;
        // A second loop, because the items must be final first. If two entries shared a path, the
        // later one has written the item, and an earlier one that differs in identity or hash is
        // dropped here.
        if (item.file_identity != o.file_identity || item.source_sha256 != o.content.source_sha256) continue;
        out.prelink_candidates.push_back({o.source_ref, o.relative_path, o.file_name, o.file_identity,
                                          o.content.source_sha256, o.content.hashed_at, o.modified_at, o.byte_size});
    }
    out.added = std::move(cs.added);
    out.modified = std::move(cs.modified);
    out.moved = std::move(cs.moved);
    out.missing = std::move(cs.missing);
    out.ambiguous = std::move(cs.ambiguous);
    out.revision_observations = std::move(cs.revision_observations);
    out.change_set_generation = cs.generation;
    return out;
}

}  // namespace qm::materials
