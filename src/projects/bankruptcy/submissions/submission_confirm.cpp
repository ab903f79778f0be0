/*
 * Carries a prepared submission into the shared Feishu table and proves that it arrived.
 * confirm_submission checks the local operation, moves it to running, seals private copies of the
 * chosen files, creates one remote record and appends the copies one by one. read_back_submission
 * then judges the record by what Feishu returns, hashes the downloaded attachments and writes a
 * verification receipt into the record. A write whose outcome is not known ends as unknown or
 * partial and is not repeated, since a second try could leave a second record or attachment. The
 * commands at the end expose preparation and confirmation.
 */
#include "projects/bankruptcy/submissions/submission_confirm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <utility>

#include "projects/bankruptcy/collab_tables/collab_records.h"
#include "foundation/feishu_base/cli_install.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/core/setup.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/commands/event_hub.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/submissions/submission_prepare.h"
#include "projects/bankruptcy/submissions/submission_views.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::bankruptcy {

namespace fs = std::filesystem;
using core::Json;

namespace {

using Fail = std::unexpected<std::string>;

void log(const std::string& line) { base::append_diagnostic_log_line(line); }

// The text form of a SHA-256 digest. Capital letters are refused, so two digests can be compared
// as plain text.
bool is_lower_hex_64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Guards the probe slot. A local static is built on first use, so it does not depend on the
// initialisation order of other files.
std::mutex& probe_mu() {
    static std::mutex mu;
    return mu;
}
// One probe for the whole process, empty until set_submission_confirm_probe fills it.
std::function<void(std::string_view, std::size_t)>& probe_slot() {
    static std::function<void(std::string_view, std::size_t)> probe;
    return probe;
}
// Calls a copy of the probe after the lock is released, so that a probe may replace itself or
// block without holding up others at the lock.
void reached(std::string_view stage, std::size_t file) {
    std::function<void(std::string_view, std::size_t)> probe;
    {
        std::lock_guard held(probe_mu());
        probe = probe_slot();
    }
    if (probe) probe(stage, file);
}

// Owns one descriptor, with -1 for none. It must not be copied, since both copies would close the
// same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The step at which a copy stopped, so that the sealing and the upload can each give their own
// message for it.
enum class CopyFailure { None, Create, Open, Copy, TooLarge };

// `from` into a new file `to` (never an existing one), at most `limit` + 1
// bytes read so that a grown source is noticed.
CopyFailure copy_bounded(const fs::path& from, const fs::path& to, std::uint64_t limit) {
    // O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link; mode 0600 keeps
    // the copy to its owner.
    Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (out.fd < 0) return CopyFailure::Create;
    // O_NONBLOCK keeps the open from waiting for a writer should the path have become a pipe.
    Fd in{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (in.fd < 0) return CopyFailure::Open;
    std::vector<char> buffer(kSubmissionReadChunk);
    std::uint64_t total = 0;
    // With a limit of 10, a source of 12 bytes is read up to 11 and ends as TooLarge. One of
    // exactly 10 asks for one byte more, gets 0 and ends as a complete copy.
    while (total <= limit) {
        const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), limit + 1 - total);
        const ssize_t n = ::read(in.fd, buffer.data(), static_cast<std::size_t>(want));
        if (n < 0) {
            // A read broken off by a signal moved no bytes and is simply repeated.
            if (errno == EINTR) continue;
            return CopyFailure::Copy;
        }
        if (n == 0) break;
        // A write may take fewer bytes than offered, so the rest of the chunk is offered again
        // from where it stopped.
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out.fd, buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0) {
                if (errno == EINTR) continue;
                return CopyFailure::Copy;
            }
            written += w;
        }
        total += static_cast<std::uint64_t>(n);
    }
    // Comes before the close: an oversized copy is reported as such, and the destructor closes the
    // file.
    if (total > limit) return CopyFailure::TooLarge;
    // A private working copy, hashed again at once and removed with its
    // folder when the confirmation ends: it is never flushed to disk.
    if (::close(std::exchange(out.fd, -1)) != 0) return CopyFailure::Copy;
    // The exchange above left -1 in `out`, so the destructor does not close the descriptor a
    // second time, and an error reported only at the close has failed the copy.
    return CopyFailure::None;
}

}  // namespace

// ---- sealed copies -----------------------------------------------------------------------------

SealedFiles::~SealedFiles() { release(); }

// Makes the copies writable again, as sealing left them read-only, and then lets the folder go.
// Errors are ignored because nothing further could be done about them. It may run twice, by hand
// and from the destructor; the second time there are no copies left.
void SealedFiles::release() {
    for (const fs::path& copy : copies_) {
        std::error_code ec;
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    }
    copies_.clear();
    // The folder goes with its owner.
    ProtectedReadDir gone(std::move(folder_));
}

void release_sealed_files(SealedFiles& sealed) { sealed.release(); }

// Copies each confirmed file into a new private folder and proves it against the confirmed size
// and hash, once at the source and once in the copy. The copies come out in the order of the
// payload's files, which the upload relies on. An early return destroys `sealed`, which releases
// the copies made so far.
std::expected<SealedFiles, std::string> seal_confirmed_files(const PrivatePayload& priv, const fs::path& case_folder) {
    // Each refusal passes through the log on its way out.
    const auto fail = [](std::string message) { return Fail(log_bankruptcy_remote_error(std::move(message))); };
    const std::vector<PreparedFile>& files = priv.payload.files;
    if (auto ok = validate_prepared_files(files); !ok) return fail(ok.error());
    // The two lists are paired by position below, so a shorter selection would be read past its
    // end.
    if (priv.selected.size() != files.size()) return fail("本机文件清单不完整，请重新准备。");
    std::error_code ec;
    // Links in the case folder are resolved first, so that each file's location is compared with
    // the real folder. A folder that does not exist fails here too.
    const fs::path root = fs::canonical(case_folder, ec);
    if (ec || case_folder.empty()) return fail("案件目录不可用。");
    auto folder = create_protected_read_dir();
    if (!folder) return fail(folder.error());
    SealedFiles sealed(std::move(*folder));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const PreparedFile& confirmed = files[i];
        const SelectedFile& chosen = priv.selected[i];
        // The local selection must describe the same file as the confirmed payload at this
        // position, not merely one found somewhere in the list.
        if (!(chosen.file == confirmed)) return fail("本机文件清单与确认不一致。");
        auto canonical = check_selected_file_location(root, chosen.canonical_path);
        if (!canonical) return fail(canonical.error());
        auto hashed = hash_selected_file(*canonical);
        if (!hashed) return fail(hashed.error());
        // The user confirmed particular bytes, so an edit since the preparation stops the
        // submission even when the size stayed the same.
        if (hashed->first != confirmed.size || hashed->second != confirmed.sha256)
            return fail("所选文件已变化，请重新准备并确认。");
        const fs::path copy = sealed.folder() / confirmed.name;
        switch (copy_bounded(*canonical, copy, kMaxSubmissionFileBytes)) {
            case CopyFailure::None: break;
            case CopyFailure::Create: return fail("无法创建受保护的提交副本。");
            case CopyFailure::Open: return fail("所选文件不可读。");
            case CopyFailure::Copy: return fail("无法封存确认文件。");
            case CopyFailure::TooLarge: return fail("封存期间文件发生变化，请重新确认。");
        }
        sealed.add(copy);  // from here on released with the others
        // The source may change between its own hash and the copying, so only the hash of the copy
        // proves the bytes that will be uploaded.
        auto copied = hash_selected_file(copy);
        if (!copied) return fail(copied.error());
        if (copied->first != confirmed.size || copied->second != confirmed.sha256)
            return fail("封存期间文件发生变化，请重新确认。");
        struct stat st{};
        if (::lstat(copy.c_str(), &st) != 0) return fail("确认副本不可读。");
        // Read-only from here on, for the owner as well; release() gives the write permission
        // back.
        if (::chmod(copy.c_str(), 0400) != 0) return fail("无法保护确认副本。");
    }
    return sealed;
}

// ---- the shared record -------------------------------------------------------------------------

std::expected<Json, std::string> build_submission_fields(const SubmissionPayload& p, const std::string& digest,
                                                         const std::string& confirmed_at) {
    // Everything that can fail is settled before the first cell is built, so a bad payload gives
    // an error and never a record with gaps.
    auto files = prepared_files_json(p.files);
    auto source = source_version_json(p.source_revision);
    if (!files || !source || !is_task_status_text(p.reported_status)) return Fail("invalid payload");
    // Link, status and person cells are lists of one element. The checks before the creation
    // compare them in exactly this shape, and the record starts as not yet verified.
    return Json{{"操作标识", p.operation_id},
                {"所属任务", Json::array({Json{{"id", p.task_id}}})},
                {"办理说明", p.note},
                {"本次申报状态", Json::array({p.reported_status})},
                {"实际提交人", Json::array({Json{{"id", p.actor_id}}})},
                {"确认时间", confirmed_at},
                {"确认载荷摘要", digest},
                {"文件指纹", *files},
                {"来源版本", *source},
                {"提交账号指纹", p.account_fingerprint},
                {"核验状态", Json::array({"待核验"})}};
}

namespace {

// Missing, null, an empty text and an empty list count as empty. A zero, a false or a text of
// spaces does not.
bool is_empty_cell(const Json* v) {
    return v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty()) ||
           (v->is_array() && v->empty());
}

const Json* cell(const Json& record, const char* name) { return core::json_member(record, name); }

// The attachments of a record's "本次成果文件" cell (missing: none).
Json attachment_cell(const Json& record) {
    // A missing cell becomes a JSON null, so two reads that both lack it compare as equal, while a
    // missing cell and an empty list count as a change.
    const Json* c = cell(record, "本次成果文件");
    return c == nullptr ? Json() : *c;
}

// Entries without a text name are skipped. The upload uses the names to notice a file that is
// already there.
std::vector<std::string> attachment_names(const Json& record) {
    std::vector<std::string> out;
    const Json c = attachment_cell(record);
    if (!c.is_array()) return out;
    for (const Json& e : c)
        if (e.is_object() && e.contains("name") && e["name"].is_string()) out.push_back(e["name"].get<std::string>());
    return out;
}

// The cell must hold this person and nobody else: a missing cell, or a list of two that includes
// them, is refused.
bool is_one_person(const Json* c, const std::string& open_id) {
    return c != nullptr && c->is_array() && c->size() == 1 && (*c)[0].is_object() && (*c)[0].contains("id") &&
           (*c)[0]["id"] == open_id;
}

}  // namespace

// ---- attachment read-back ----------------------------------------------------------------------

AttachmentCheck verify_uploaded_attachment(db::Pool& pool, const std::string& installation_id,
                                           const ExpectedAttachment& entry, const std::string& record_id,
                                           const RemoteProjectContext& remote, const SubmissionProgress* progress,
                                           std::atomic<unsigned>& counter, unsigned total) {
    const CollaborationBinding& b = remote.tables;
    // `verified` has three states. Empty means the check could not be completed, false that the
    // attachment was shown to differ, true that size and hash were proven. The read-back answers
    // the first as unknown or partial and the second as a conflict.
    AttachmentCheck out{entry, std::nullopt, {}, false};
    // A changed connection is marked apart and is not counted as progress, because the read-back
    // answers it with an error and not with a receipt.
    if (auto same = require_current_project_table(pool, installation_id, b.user.account_fingerprint, b.base_token,
                                                  remote.connection, remote.config);
        !same) {
        out.message = same.error();
        out.connection_changed = true;
        return out;
    }
    const auto finished = [&](AttachmentCheck result) {
        // Counted and sent in one step, so the events rise one by one.
        static std::mutex sending;
        // The callback runs while the lock is held, so it must not start an attachment check
        // itself.
        std::lock_guard held(sending);
        // fetch_add gives the value before the addition: the first check of three to finish
        // reports 1 of 3.
        const unsigned done = counter.fetch_add(1) + 1;
        if (progress != nullptr && *progress) (*progress)("核验附件内容", done, total);
        return result;
    };
    // Leaves `verified` empty but still counts the check, so the progress moves on when a download
    // fails.
    const auto incomplete = [&](std::string message) {
        out.message = std::move(message);
        return finished(out);
    };
    if (!is_valid_feishu_id(entry.file_token) || !is_valid_feishu_id(record_id) || entry.size > kMaxSubmissionFileBytes ||
        !is_lower_hex_64(entry.sha256))
        return incomplete(log_bankruptcy_remote_error("附件核验参数无效。"));
    // The record is read here and again after the download. Only when both reads show the same
    // attachment cell does the hash speak for the list that was checked.
    auto first = read_submission_record(remote.feishu, b, record_id);
    if (!first) return incomplete(first.error());
    if (!*first) return incomplete(log_bankruptcy_remote_error("提交记录暂不可读。"));
    const Json cells = attachment_cell(**first);
    // The token must occur exactly once and with the confirmed size. Listed twice, it gives a
    // count of 2 and fails; a size that is not an unsigned whole number does not count as a match.
    std::size_t same_token = 0;
    bool size_matches = false;
    if (cells.is_array())
        for (const Json& e : cells)
            if (e.is_object() && e.value("file_token", "") == entry.file_token) {
                ++same_token;
                size_matches = e.contains("size") && e["size"].is_number_unsigned() &&
                               e["size"].get<std::uint64_t>() == entry.size;
            }
    // This is a finding and not a failed check, so it is reported as false and not left empty.
    if (same_token != 1 || !size_matches) {
        out.verified = false;
        return finished(out);
    }
    auto folder = create_protected_read_dir();
    if (!folder) return incomplete(folder.error());
    // The signed-in user is checked on both sides of the download, so a change of account in
    // between does not count as a proof.
    if (auto same = require_confirming_feishu_user(remote.feishu, b.user); !same) return incomplete(same.error());
    FeishuOperation op;
    op.kind = FeishuOperation::Kind::DownloadAttachment;
    op.base_token = b.base_token;
    op.table_id = b.submissions.table_id;
    op.record_id = record_id;
    op.file_token = entry.file_token;
    // A fixed local name: the name the remote record gives the file plays no part in the path.
    op.output = "verified-attachment.bin";
    // The confirmed size is also the limit, since a longer file could not match anyway.
    op.size_limit = entry.size;
    bool launched = false;
    // `launched` is not looked at: a download writes nothing to Feishu, so it makes no difference
    // to the result whether a failed one had started.
    auto downloaded = run_bankruptcy_feishu_operation(folder->path(), op, remote.feishu, launched);
    if (!downloaded) return incomplete(downloaded.error().text());
    if (auto same = require_confirming_feishu_user(remote.feishu, b.user); !same) return incomplete(same.error());
    auto hashed = hash_file_within_limit(folder->path() / op.output, entry.size);
    if (!hashed) return incomplete(hashed.error());
    auto second = read_submission_record(remote.feishu, b, record_id);
    if (!second) return incomplete(second.error());
    if (!*second) return incomplete(log_bankruptcy_remote_error("下载后无法核实提交记录。"));
    // Any change in the cell counts, also one to another file in it, and leaves the check open
    // instead of calling it a mismatch.
    if (attachment_cell(**second) != cells)
        return incomplete(log_bankruptcy_remote_error("附件核验期间关联发生变化，结果待核对。"));
    out.verified = hashed->first == entry.size && hashed->second == entry.sha256;
    return finished(out);
}

// ---- read-back ---------------------------------------------------------------------------------

namespace {

// Whether a local confirmation time names another instant than the
// record's normalised one (no local time: never).
bool confirmed_time_differs(const std::optional<std::string>& local, const std::string& shared) {
    // Without a local time there is nothing to contradict. A local text that cannot be normalised
    // counts as different, while "2024-02-03T08:00:00+08:00" agrees with a shared
    // "2024-02-03T00:00:00.000Z".
    if (!local) return false;
    const Json text = *local;
    const std::optional<std::string> normalized = normalize_cell_time(&text);
    return !normalized || *normalized != shared;
}

// The record proves the same submission as the first read did: the same
// digest and confirmation time.
bool same_submission(const SharedSubmission& a, const SharedSubmission& b) {
    return a.payload_digest == b.payload_digest && a.confirmed_at == b.confirmed_at;
}

// The record's payload names the account, user, Base, tables, project,
// task and task revision the session reads now.
bool matches_session_source(const SubmissionPayload& p, const SubmissionSession& session) {
    const FeishuTaskRead& t = session.task;
    return p.account_fingerprint == t.user.account_fingerprint && p.actor_id == t.user.open_id &&
           p.base_url == t.base_url && p.base_token == t.base_token && p.tasks_table_id == t.tasks_table_id &&
           p.project_id == t.project_record_id && p.task_id == t.task_record_id &&
           p.source_revision.task_revision == t.task_revision;
}

// A cell read back holds the value written: an instant field the same
// instant in either form, any other field the same JSON.
bool same_written_cell(std::string_view name, const Json& written, const Json& read) {
    // The time is written as a number of milliseconds and may be read back as a text, so the
    // instants are compared: 1706918400000 equals "2024-02-03T00:00:00.000Z". An unreadable
    // written time matches nothing, not even another unreadable one.
    if (name == "核验时间") {
        const auto a = cell_instant_millis(written);
        return a && a == cell_instant_millis(read);
    }
    return read == written;
}

// At most two checks at once, results in list order.
std::vector<AttachmentCheck> run_checks(db::Pool& pool, const std::string& installation_id,
                                        const std::vector<ExpectedAttachment>& list, const std::string& record_id,
                                        const RemoteProjectContext& remote, const SubmissionProgress* progress,
                                        unsigned total) {
    // One slot for each entry. A worker fills only the slots whose index it drew, so the results
    // need no lock and keep the list's order.
    std::vector<std::optional<AttachmentCheck>> results(list.size());
    std::atomic<unsigned> counter{0};
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        // Drawing an index and moving the counter on is one atomic step, so no entry is checked
        // twice. With three entries the workers draw 0, 1 and 2, then 3 and 4, and stop.
        for (std::size_t i = next.fetch_add(1); i < list.size(); i = next.fetch_add(1))
            results[i] = verify_uploaded_attachment(pool, installation_id, list[i], record_id, remote, progress,
                                                    counter, total);
    };
    std::vector<std::thread> workers;
    // An empty list starts no thread and gives an empty result.
    for (std::size_t w = 0; w < std::min<std::size_t>(2, list.size()); ++w) workers.emplace_back(worker);
    // The workers use this function's locals by reference, and the loop below needs every slot
    // filled, so both have to end first.
    for (std::thread& t : workers) t.join();
    std::vector<AttachmentCheck> out;
    for (auto& r : results) out.push_back(std::move(*r));
    return out;
}

// Saves the verification cells and reads the record back to prove that they hold what was written.
// The caller must not take an error to mean that nothing was written, as it may also follow a
// write that did happen.
std::expected<void, std::string> write_verification(const RemoteProjectContext& remote, const std::string& record_id,
                                                    const Json& values) {
    const CollaborationBinding& b = remote.tables;
    const FeishuCliContext context = with_feishu_scope(
        remote.feishu, FeishuPrincipal{b.user.account_fingerprint, b.user.open_id, b.user.user_name});
    if (!is_valid_feishu_id(record_id)) return Fail(log_bankruptcy_remote_error("提交记录标识无效。"));
    // Only the three verification cells are named, so the business cells the user confirmed stay
    // out of this write.
    auto fields = validate_write_fields(b.submissions, values, {"核验状态", "核验回执", "核验时间"});
    if (!fields) return Fail(fields.error());
    auto folder = create_protected_read_dir();
    if (!folder) return Fail(folder.error());
    // Table and user are checked again right before the write, after the slower preparations.
    if (auto same = require_unchanged_write_table(context, b.user, b.submissions); !same) return Fail(same.error());
    auto payload = write_payload_file(folder->path(), Json{{"update_records", Json{{record_id, *fields}}}});
    if (!payload) return Fail(payload.error());
    FeishuOperation op;
    op.kind = FeishuOperation::Kind::UpdateCollabRecords;
    op.base_token = b.base_token;
    op.table_id = b.submissions.table_id;
    op.json = *payload;
    auto run = execute_feishu_write(context, folder->path(), op);
    // A command that was never started has written nothing and gives its own error. One that
    // started and brought no result may have written, so its message calls the outcome unknown.
    if (!run.result) {
        if (!run.launched) return Fail(run.result.error().text());
        return Fail(log_bankruptcy_remote_error("核验回执保存结果未知，请回读原记录。"));
    }
    if (auto same = require_confirming_feishu_user(context, b.user); !same) return Fail(same.error());
    auto read = read_submission_record(context, b, record_id);
    if (!read) return Fail(read.error());
    if (!*read) return Fail(log_bankruptcy_remote_error("暂未读回核验记录。"));
    // Each cell must be there with the written value; one missing or differing cell makes the
    // whole save count as not proven.
    for (const auto& [name, value] : values.items()) {
        const Json* got = cell(**read, name.c_str());
        if (got == nullptr || !same_written_cell(name, value, *got)) return Fail(log_bankruptcy_remote_error("核验回执尚未完整回读，请稍后核对原提交。"));
    }
    return {};
}

}  // namespace

// Judges a submission by the remote record alone: finds it, validates it, proves its files, writes
// the receipt and reads it once more. It creates no record and uploads nothing, so it can be run
// again for the same operation. An error means that no judgement was possible, which
// confirm_submission turns into an unknown receipt.
std::expected<SubmissionReceipt, std::string> read_back_submission(const db::V5Database& database,
                                                                   const CliLocator& locate,
                                                                   const ReadBackInput& in) {
    db::Pool& pool = database.pool();
    const RemoteProjectContext& remote = *in.remote;
    const CollaborationBinding& b = remote.tables;
    const std::string& id = in.operation_id;
    // Both the pointer and the function behind it may be empty.
    const auto emit = [&](std::string_view step, unsigned done, unsigned total) {
        if (in.progress != nullptr && *in.progress) (*in.progress)(step, done, total);
    };
    const auto receipt = [&](const char* state, std::optional<std::string> record, std::string message,
                             std::uint64_t v, std::uint64_t n) {
        return new_submission_receipt(id, state, std::move(record), std::move(message), v, n);
    };
    emit("回读核验", 0, 1);
    auto found = find_submissions_by_operation(remote.feishu, b, id);
    if (!found) return Fail(found.error());
    if (found->empty())
        return receipt("unknown", std::nullopt,
                       "当前未读到原操作；可能尚未同步或不可见。不会新建或补传，请保留操作标识继续核对。", 0, 0);
    if (found->size() > 1)
        return receipt("conflict", std::nullopt, "远端同一操作标识对应多条记录，须人工核对；不会自动选择一条。", 0, 0);
    // This first read is the baseline: the attachment cells of the later reads are compared with
    // it.
    const Json record = found->front();
    if (!record.contains("record_id") || !record["record_id"].is_string() ||
        !is_valid_feishu_id(record["record_id"].get<std::string>()))
        return Fail("远端记录标识无效。");
    const std::string record_id = record["record_id"].get<std::string>();
    // The record exists but does not prove a valid submission, so the answer is a conflict that
    // names it and not an error.
    auto shared = validate_shared_submission(record, b);
    if (!shared) return receipt("conflict", record_id, shared.error(), 0, 0);
    // From here on the payload is the one the record proves, never a local copy.
    const SubmissionPayload& payload = shared->payload;
    // Counts the confirmed files, also those not attached yet, so a receipt can say 2 of 3.
    const std::uint64_t n = payload.files.size();
    emit("核验附件内容", 0, static_cast<unsigned>(n));
    // The expected digest and time are compared only when the caller has them. A mismatch ends
    // here, before the local row or the remote record is touched.
    if (!check_submission_identity(payload, remote, *in.session) ||
        (in.expected_digest && *in.expected_digest != shared->payload_digest) ||
        confirmed_time_differs(in.expected_confirmed_at, shared->confirmed_at))
        return receipt("conflict", record_id, "远端提交与当前真实用户、任务或原确认内容不一致，未改写任何业务字段。", 0, n);
    // A record confirmed on another device gets a row here first, so that
    // its outcome is journaled like any other.
    const PrivatePayload reconciled{payload, {}};
    // The list of selected files above is empty because a remote record names no paths on this
    // machine.
    const std::string now = operation_timestamp();
    if (auto kept = insert_reconciled_operation(
            pool, ReconciledOperation{id, in.installation_id, in.session_id, &payload, shared->payload_digest,
                                      &reconciled, record_id, now, shared->confirmed_at});
        !kept)
        return Fail(kept.error());
    // Extra, repeated or wrongly sized attachments give no match at all. Files that are merely
    // absent are counted in `missing` and lead to a partial result.
    auto matched = match_record_attachments(record, payload.files);
    if (!matched)
        return receipt("conflict", record_id, "远端附件出现额外、重复或大小不符的文件，须在原记录核对。", 0, n);
    std::vector<ExpectedAttachment> expected;
    for (const MatchedAttachment& a : matched->attachments)
        expected.push_back(ExpectedAttachment{a.file_token, a.name, a.size, a.sha256});
    // The total is the number of confirmed files: with one of three missing, the progress ends at
    // 2 of 3.
    const auto checks =
        run_checks(pool, in.installation_id, expected, record_id, remote, in.progress, static_cast<unsigned>(n));
    std::vector<ExpectedAttachment> verified;
    // The first entry that fails decides the answer, and the count given with it covers only those
    // before it. Passed, incomplete, passed is reported as 1 verified file of 3.
    for (const AttachmentCheck& c : checks) {
        if (c.connection_changed) return Fail(c.message);
        if (!c.verified)
            return receipt(matched->missing > 0 ? "partial" : "unknown", record_id,
                           "未能完成附件下载与内容核验，尚不能认定文件与进展已提交。", verified.size(), n);
        if (!*c.verified)
            return receipt("conflict", record_id, "下载附件的实际内容与确认文件指纹不一致，请人工核对。",
                           verified.size(), n);
        verified.push_back(c.entry);
    }
    const std::uint64_t v = verified.size();
    reached("verified", 0);
    // The downloads may have taken long, so the connection, the case link, the record and the task
    // are all asked for again before anything is written.
    if (auto same = require_current_project_table(pool, in.installation_id, b.user.account_fingerprint, b.base_token,
                                                  remote.connection, remote.config);
        !same)
        return Fail(same.error());
    if (auto local = verify_bankruptcy_session_case_link(database, in.installation_id, in.session->binding); !local)
        return Fail(local.error().text);
    auto again = read_submission_record(remote.feishu, b, record_id);
    if (!again) return Fail(again.error());
    if (!*again) return Fail("核验后原记录暂不可读。");
    // The record must still say the same as before the downloads. Otherwise the hashes would prove
    // files for a submission that has since changed.
    auto shared_again = validate_shared_submission(**again, b);
    if (!shared_again || !same_submission(*shared_again, *shared) ||
        attachment_cell(**again) != attachment_cell(record))
        return receipt("conflict", record_id, "下载核验期间业务内容、确认时间或附件发生变化，请重新核对。", v, n);
    // Resolved anew and not taken from the caller's session, so that an edit to the task in the
    // meantime shows in its revision.
    auto session = resolve_submission_session(database, locate, in.installation_id, in.session_id);
    if (!session)
        return receipt("conflict", record_id,
                       "附件核验后无法重新确认原任务会话与当前来源版本，未写入完整核验回执；请从任务页重新打开并核对。",
                       v, n);
    const SubmissionPayload& reread = shared_again->payload;
    if (!check_session_matches_context(*session, remote) || !matches_session_source(reread, *session))
        return receipt("conflict", record_id,
                       "任务来源已不同于原确认版本，未写入完整核验回执；原提交和历史业务内容均保留，须人工核对。", v, n);
    if (auto same = require_current_project_table(pool, in.installation_id, b.user.account_fingerprint, b.base_token,
                                                  remote.connection, remote.config);
        !same)
        return Fail(same.error());

    // Lists only what was downloaded and hashed in this run, not what the payload claims.
    Json attachments = Json::array();
    for (const ExpectedAttachment& a : verified)
        attachments.push_back(Json{{"fileToken", a.file_token}, {"name", a.name}, {"size", a.size}, {"sha256", a.sha256}});
    Json verification = Json::object();
    verification["actorId"] = payload.actor_id;
    verification["payloadDigest"] = shared->payload_digest;
    verification["confirmedAt"] = shared->confirmed_at;
    verification["attachments"] = std::move(attachments);
    std::string verification_text;
    // Writing JSON out throws on text that is not valid UTF-8; caught here, it ends the run before
    // the remote record is changed.
    try {
        verification_text = verification.dump();
    } catch (...) {
        return Fail("无法准备核验回执。");
    }
    // The status says complete only when no confirmed file is missing. The time is sent as
    // milliseconds, which the comparison after the write allows for.
    const Json values = {{"核验状态", Json::array({matched->missing == 0 ? "完整" : "部分成功"})},
                         {"核验回执", verification_text},
                         {"核验时间", core::unix_millis(core::system_clock_instance().now())}};
    // Dropped before and after the write: a read running at the same time could otherwise put the
    // old cells back into the cache and leave them there.
    invalidate_bankruptcy_read_cache(pool, in.installation_id, b.base_token);
    auto written = write_verification(remote, record_id, values);
    invalidate_bankruptcy_read_cache(pool, in.installation_id, b.base_token);
    // The files were proven, so their count stays in the receipt, but without a proven save the
    // state cannot be succeeded.
    if (!written)
        return receipt(matched->missing > 0 ? "partial" : "unknown", record_id,
                       "内容已核对，但技术回执尚未完整回读；请继续核对原操作，不会重复上传。", v, n);
    // The partial status has been saved in the record by now. The final read below is needed only
    // for a full success.
    if (matched->missing > 0)
        return receipt("partial", record_id,
                       "部分文件尚未关联。请在飞书原记录按确认清单补齐，再核对；本次没有补传文件。", v, n);
    // Success rests on this last read: the same submission, valid verification cells and the
    // attachment cell of the first read must all be seen together in it.
    auto last = read_submission_record(remote.feishu, b, record_id);
    if (!last) return Fail(last.error());
    if (!*last) return Fail("最终核验回执暂不可读。");
    auto shared_last = validate_shared_submission(**last, b);
    if (!shared_last) return Fail(shared_last.error());
    if (!same_submission(*shared_last, *shared) ||
        !check_verification_fields(**last, *shared_last, shared->payload_digest, shared->confirmed_at) ||
        attachment_cell(**last) != attachment_cell(record))
        return receipt("conflict", record_id, "核验回执写入后内容或附件再次变化，结果待人工核对。", v, n);
    if (auto same = require_current_project_table(pool, in.installation_id, b.user.account_fingerprint, b.base_token,
                                                  remote.connection, remote.config);
        !same)
        return Fail(same.error());
    emit("回读核验", 1, 1);
    return receipt("succeeded", record_id,
                   "文件与进展已提交：说明、真实身份、附件关联与文件内容均已回读核验。原任务台账状态仍由原流程维护。",
                   v, n);
}

// ---- the command -------------------------------------------------------------------------------

void set_submission_confirm_probe(std::function<void(std::string_view, std::size_t)> probe) {
    // Replaces the earlier probe; an empty function switches it off.
    std::lock_guard held(probe_mu());
    probe_slot() = std::move(probe);
}

namespace {

struct Admitted {
    SubmissionOperationRow row;
    SubmissionSession session;
    RemoteProjectContext remote;
    PrivatePayload payload;
};

std::string with_redacted(const std::string& message) { return redact_org_message(message); }

}  // namespace

// Confirms a prepared operation in four stages: admission, the remote record, the files and their
// read-back, and completion. An error before the move to running means that nothing was submitted.
// After that move the outcome is a receipt, and an error says only that the receipt could not be
// saved on this machine.
std::expected<SubmissionReceipt, std::string> confirm_submission(const db::V5Database& database,
                                                                 const CliLocator& tool,
                                                                 const std::string& installation_id,
                                                                 const std::string& operation_id,
                                                                 const std::string& payload_digest,
                                                                 const SubmissionProgress& progress) {
    db::Pool& pool = database.pool();
    // This confirmation's contexts share one memo: a check it repeats with
    // nothing written since is answered from there (see CheckMemo).
    const auto checks = std::make_shared<CheckMemo>();
    // Wraps the caller's locator so that each context it hands out carries the same memo. The
    // wrapper refers to `tool`, so it must not outlive this call.
    const CliLocator locate = [&tool, checks]() -> std::expected<FeishuCliContext, std::string> {
        auto context = tool();
        if (context) context->check_memo = checks;
        return context;
    };
    // Settles the form of both texts before any lookup; the digest is compared as plain text
    // further down.
    if (!is_operation_id_text(operation_id) || !is_lower_hex_64(payload_digest))
        return Fail("操作标识或确认摘要无效。");
    telemetry::count_feature_if_started(telemetry::FeatureKey::BankruptcySubmissionConfirm);
    const auto emit = [&](std::string_view step, unsigned done, unsigned total) {
        if (progress) progress(step, done, total);
    };
    emit("核对提交范围", 0, 1);

    // A. Admission: nothing is changed on any refusal.
    auto operation_key = claim_in_flight_key(operation_in_flight_key(operation_id));
    // The key stays claimed until this function returns, which keeps a second confirmation of the
    // same operation from running beside it.
    if (!operation_key) return Fail(operation_key.error());
    auto loaded = load_submission_operation(pool, installation_id, operation_id);
    if (!loaded) return Fail(loaded.error());
    if (!*loaded) return Fail("本机没有这个待确认操作，请使用原操作标识核对。");
    const SubmissionOperationRow row = **loaded;
    auto session = resolve_submission_session(database, locate, installation_id, row.native_session_id);
    if (!session) return Fail(session.error());
    auto token = session_project_table_scope(session->binding.base_url);
    if (!token) return Fail(token.error());
    auto remote = require_remote_project_context(pool, locate, installation_id, session->binding.account_fingerprint,
                                                 *token);
    if (!remote) return Fail(remote.error());
    // Refers into `remote`, which therefore must stay in place for the rest of the function.
    const CollaborationBinding& b = remote->tables;
    if (auto same = check_session_matches_context(*session, *remote); !same) return Fail(same.error());
    if (auto scope = check_operation_scope(row, *session, b); !scope) return Fail(scope.error());
    // The caller sends the digest of the preview the user saw. If it is not the stored one, the
    // user agreed to something else.
    if (row.payload_digest != payload_digest) return Fail("确认内容已变化，请重新查看预览。");
    if (row.state == "abandoned")
        return new_submission_receipt(operation_id, "abandoned", row.remote_record_id,
                                      "此操作已被放弃，不会再提交；需要提交请重新准备。", 0, 0);
    // A failed operation may be tried again because that state is given only where no record was
    // created. Any other state may already have a remote record, so the answer is a receipt
    // without a new write.
    if (row.state != "prepared" && row.state != "failed")
        return new_submission_receipt(operation_id, row.state, row.remote_record_id,
                                      "此操作已处理或结果待核对；不会重复创建或上传，请核对原操作。", 0, 0);
    auto priv = parse_private_payload(row.payload_json);
    if (!priv) return Fail("本机确认载荷无效。");
    const SubmissionPayload& p = priv->payload;
    if (auto identity = check_submission_identity(p, *remote, *session); !identity) return Fail(identity.error());
    // The payload and its source revision each carry the table and the schema fingerprint, and all
    // four values must match the tables configured now.
    if (p.submissions_table_id != b.submissions.table_id || p.schema_fingerprint != b.fingerprint ||
        p.source_revision.submissions_table_id != b.submissions.table_id ||
        p.source_revision.schema_fingerprint != b.fingerprint)
        return Fail("提交目标表或字段结构已变化，请恢复原协作表配置或重新准备预览。");
    // The digest is computed again from the stored payload, so a row whose payload and digest have
    // drifted apart is refused. The task revision must agree in the payload, the session and the
    // row.
    auto digest = submission_payload_digest(p);
    if (!digest || *digest != payload_digest || p.operation_id != operation_id ||
        p.source_revision.task_revision != session->task.task_revision ||
        p.source_revision.task_revision != row.task_revision)
        return Fail("任务来源或确认载荷变化，请重新准备。");
    // The first key covers one operation only; this one keeps two different operations for the
    // same task apart. It is claimed before the count below, or both could find nothing unresolved
    // and go ahead.
    auto task_key = claim_in_flight_key(task_in_flight_key(installation_id, p));
    if (!task_key) return Fail(task_key.error());
    auto unresolved = count_unresolved_submission_operations(pool, installation_id, p, operation_id);
    if (!unresolved) return Fail(unresolved.error());
    if (*unresolved) return Fail("这个任务还有其他结果未核实的操作，请先核对原操作。");
    // A retry keeps the time of the first confirmation, so the row and the shared record name the
    // same instant.
    const std::string confirmed_at = row.confirmed_at.value_or(operation_timestamp());
    // Stored before the first remote write. If the program stops halfway, a later confirmation
    // finds the operation already moved on and does not submit it again.
    if (auto moved = move_operation_to_running(pool, RunningMove{confirmed_at, operation_timestamp(), operation_id,
                                                                 installation_id, b.submissions.table_id, row.state,
                                                                 payload_digest});
        !moved)
        return Fail(moved.error());
    invalidate_bankruptcy_read_cache(pool, installation_id, b.base_token);

    // B, C: every outcome from here on is a receipt.
    const std::uint64_t n = p.files.size();
    // Lives outside the remote step so that the copies last through the uploads and are released
    // once that step has returned.
    std::optional<SealedFiles> sealed;
    const auto receipt = [&](const char* state, std::optional<std::string> record, std::string message,
                             std::uint64_t verified = 0) {
        return new_submission_receipt(operation_id, state, std::move(record), std::move(message), verified, n);
    };
    const RemoteProjectContext& r = *remote;
    const std::string session_id = row.native_session_id;
    // Asks again for the table, the session, the user and the task revision; it runs before each
    // upload, since the earlier ones may have taken a while. The caller looks only at whether it
    // failed and gives its own message.
    const auto fresh_scope = [&]() -> std::expected<void, std::string> {
        if (auto same = require_current_project_table(pool, installation_id, b.user.account_fingerprint, b.base_token,
                                                      r.connection, r.config);
            !same)
            return Fail(same.error());
        auto again = resolve_submission_session(database, locate, installation_id, session_id);
        if (!again) return Fail(again.error());
        if (!check_submission_identity(p, r, *again) ||
            again->task.task_revision != p.source_revision.task_revision)
            return Fail("确认后真实身份或任务范围变化，未执行远端写入。");
        return {};
    };

    // The whole remote part. Each way out returns a receipt, so the completion below has an
    // outcome to save whichever step stopped.
    const auto remote_write = [&]() -> SubmissionReceipt {
        emit("核对本机文件", 0, static_cast<unsigned>(n));
        // A failure up to the creation is reported as failed: no record exists yet, so the user
        // may confirm again.
        auto seal = seal_confirmed_files(*priv, session->case_check.cwd_path);
        if (!seal) return receipt("failed", std::nullopt, seal.error());
        sealed.emplace(std::move(*seal));
        // Sealing large files takes a while: the checks after it ask Feishu
        // again instead of reusing what admission asked.
        checks->forget();
        reached("sealed", 0);
        // Between the sealing and the creation the scope is checked once more, with the memo
        // emptied, so the answers are new ones.
        if (!require_current_project_table(pool, installation_id, b.user.account_fingerprint, b.base_token,
                                           r.connection, r.config))
            return receipt("failed", std::nullopt, "确认后权限或配置变化，未执行远端写入。");
        auto again = resolve_submission_session(database, locate, installation_id, session_id);
        if (!again) return receipt("failed", std::nullopt, "任务会话或来源版本变化，未执行远端写入。");
        if (!check_submission_identity(p, r, *again) ||
            again->task.task_revision != p.source_revision.task_revision)
            return receipt("failed", std::nullopt, "确认后真实身份或任务范围变化，未执行远端写入。");
        // Uses the confirmation time stored with the running row, which the read-back compares
        // with the record.
        auto fields = build_submission_fields(p, payload_digest, confirmed_at);
        if (!fields) return receipt("failed", std::nullopt, "无法准备共享载荷，未写入。");
        emit("写入记录", 0, 1);

        // A creation that was refused has written its class line already.
        const auto refused_creation = [&](std::string message) {
            log("[bankruptcy] submission_create_not_sent operation_id=" + operation_id +
                " error_class=not_sent message=" + with_redacted(message));
            return receipt("failed", std::nullopt, message + "未向飞书写入，可检查后重新确认。");
        };
        // For refusals found here, before the creation is called; it adds the class line that a
        // refused creation writes by itself.
        const auto not_sent = [&](std::string message) {
            log("[bankruptcy] create_failure class=not_sent");
            return refused_creation(std::move(message));
        };
        // Answers unknown and not failed, because a failed operation may be confirmed again and
        // that could create a second record.
        const auto unknown = [&](std::string message) {
            log("[bankruptcy] submission_create_unknown operation_id=" + operation_id +
                " error_class=unknown_outcome message=" + with_redacted(message));
            return receipt("unknown", std::nullopt, "创建结果未核实，请按原操作标识回查；不会自动再次创建。");
        };
        if (core::is_blank(b.user.open_id, core::is_ascii_whitespace))
            return not_sent("无法取得当前飞书用户标识，请重新登录飞书 CLI 后再试；本次未写入。");
        // All cells must be filled, so an empty note also ends the submission here.
        for (const auto& [name, value] : fields->items())
            if (is_empty_cell(&value)) return not_sent("办理提交的业务内容、真实身份与确认摘要须完整。");
        if (!is_valid_feishu_id((*fields)["操作标识"].get<std::string>())) return not_sent("操作标识无效。");
        // The built cells are held against the signed-in user once more, so the record cannot name
        // a different submitter or start out as verified.
        if (!is_one_person(cell(*fields, "实际提交人"), b.user.open_id) ||
            (*fields)["提交账号指纹"] != b.user.account_fingerprint || (*fields)["核验状态"] != Json::array({"待核验"}))
            return not_sent("提交身份或初始核验状态与确认不一致。");
        std::vector<std::string> names;
        for (const auto& [name, value] : fields->items()) names.push_back(name);
        auto by_id = validate_write_fields(b.submissions, *fields, names);
        if (!by_id) return not_sent(by_id.error());
        // Looks for a record left by an earlier attempt whose answer was lost. If the search
        // itself fails, nothing has been sent yet and the operation may be tried again.
        auto existing = find_submissions_by_operation(r.feishu, b, operation_id);
        if (!existing) return not_sent(existing.error());
        if (!existing->empty()) return unknown("该操作已有远端记录，须先回查；未新建重复提交。");

        // The outcome is one of three kinds. Refused and unknown return first, so the record id is
        // read only after a proven creation.
        const CreateOutcome outcome = create_collaboration_record(r, b.submissions.table_id, *by_id);
        if (const auto* no = std::get_if<RecordNotSent>(&outcome)) return refused_creation(no->message);
        if (const auto* unsure = std::get_if<RecordUnknown>(&outcome)) return unknown(unsure->message);
        const std::string record_id = std::get<CreatedRecord>(outcome).record_id;
        emit("写入记录", 1, 1);
        // The record id is stored before the first upload, so the operation can be traced to its
        // record if the uploads break off.
        if (auto saved = save_submission_receipt(
                pool, installation_id, receipt("running", record_id, "已取得共享记录，正在提交已确认文件。"));
            !saved)
            return receipt("unknown", record_id, "已创建共享记录，但本机状态保存失败；请按原操作标识回查。");

        // C. One file at a time, each appended once.
        const std::string stopped = "共享记录已保存，附件上传结果尚未全部核实；请先回查，不能重复上传。";
        // Copies and files share one order, so the same index names the same file in both; the
        // smaller count keeps the index inside both lists.
        const std::size_t count = std::min(sealed->copies().size(), p.files.size());
        for (std::size_t i = 0; i < count; ++i) {
            const PreparedFile& file = p.files[i];
            const fs::path& copy = sealed->copies()[i];
            emit("上传附件", static_cast<unsigned>(i), static_cast<unsigned>(n));
            if (!fresh_scope())
                return receipt("partial", record_id,
                               "共享记录已存在，但权限或会话变化，后续上传已停止；请核对原提交。");
            // The precise reason goes to the log, while the receipt carries the common text. The
            // state is partial because the record already exists.
            const auto stop = [&](std::string message) {
                log_bankruptcy_remote_error(std::move(message));
                return receipt("partial", record_id, stopped);
            };
            if (!is_operation_id_text(record_id) || !is_lower_hex_64(file.sha256))
                return stop("提交记录或文件摘要无效。");
            // Hashed again for each file, because the sealed copy may have waited through the
            // uploads before it.
            auto sealed_hash = hash_file_within_limit(copy, kMaxSubmissionFileBytes);
            if (!sealed_hash || sealed_hash->second != file.sha256) return stop("所选文件已变化，请重新确认后提交。");
            const std::string name = copy.filename().string();
            if (!is_valid_result_file_name(name)) return stop("成果文件名无效。");
            // A new folder for each file, gone again at the end of its turn, so the upload command
            // is given a folder with this file alone.
            auto folder = create_protected_read_dir();
            if (!folder) return stop(folder.error());
            if (auto same = require_unchanged_write_table(r.feishu, b.user, b.submissions); !same)
                return stop(same.error());
            auto current = read_submission_record(r.feishu, b, record_id);
            if (!current) return stop(current.error());
            if (!*current) return stop("提交记录暂不可读，未执行附件追加。");
            // The record must still belong to the confirming account and person before a file is
            // added to it.
            if ((**current).value("提交账号指纹", Json()) != b.user.account_fingerprint ||
                !is_one_person(cell(**current, "实际提交人"), b.user.open_id))
                return stop("只能向当前真实提交人的原操作追加已确认附件。");
            // A file of the same name may come from an upload whose answer was lost, so it is left
            // to the read-back and not added twice.
            const auto names_now = attachment_names(**current);
            if (std::find(names_now.begin(), names_now.end(), name) != names_now.end())
                return stop("原提交已有同名附件，请先下载核验，未重复追加。");
            const fs::path upload = folder->path() / name;
            // The command works on a second copy, so nothing it does to the file can touch the
            // sealed one.
            switch (copy_bounded(copy, upload, kMaxSubmissionFileBytes)) {
                case CopyFailure::None: break;
                case CopyFailure::Create: return stop("无法准备受保护的上传副本。");
                case CopyFailure::Open: return stop("所选文件无法读取。");
                case CopyFailure::Copy: return stop("无法准备上传副本。");
                case CopyFailure::TooLarge: return stop("文件复制期间超过安全大小。");
            }
            // The new copy must equal the sealed one in size and the confirmed file in hash before
            // it is sent.
            auto upload_hash = hash_file_within_limit(upload, kMaxSubmissionFileBytes);
            if (!upload_hash || upload_hash->first != sealed_hash->first || upload_hash->second != file.sha256)
                return stop("准备上传期间文件已变化，请重新确认。");
            const auto field = b.submissions.fields.find("本次成果文件");
            if (field == b.submissions.fields.end()) return stop("成果附件字段未配置。");
            FeishuOperation op;
            op.kind = FeishuOperation::Kind::UploadAttachment;
            op.base_token = b.base_token;
            op.table_id = b.submissions.table_id;
            op.record_id = record_id;
            op.field_id = field->second.id;
            // A bare name, relative to the folder handed over with the command.
            op.local_path = name;
            reached("uploading", i);
            auto sent = execute_feishu_write(r.feishu, folder->path(), op);
            // Not tried again: the file may have arrived even though no result came back, and a
            // second try could attach it twice.
            if (!sent.result) return stop("附件上传结果待核对，请先回读原提交，不能直接重复上传。");
            if (auto same = require_confirming_feishu_user(r.feishu, b.user); !same) return stop(same.error());
            // The same hash before and after the command shows that the file was not swapped while
            // it was being read.
            auto after = hash_file_within_limit(upload, kMaxSubmissionFileBytes);
            if (!after || after->second != file.sha256) return stop("上传副本发生变化，附件结果待核对。");
            emit("上传附件", static_cast<unsigned>(i + 1), static_cast<unsigned>(n));
        }
        // Holds pointers to the session, the context and the progress function, which all outlive
        // the call. The digest and time make the read-back compare the record with this very
        // confirmation.
        ReadBackInput in{installation_id, operation_id, &*session, session_id, &r, payload_digest,
                         confirmed_at, &progress};
        auto read = read_back_submission(database, locate, in);
        // The files have been sent by now, so an error in checking them cannot count as a failure;
        // the record id is kept for the next look.
        if (!read) return receipt("unknown", record_id, "文件提交后未能完整回读核验，请按原操作标识核对。");
        return *read;
    };

    SubmissionReceipt result = remote_write();
    // D. Completion.
    if (sealed) sealed->release();
    // The record and its attachments may have changed whatever the outcome says, so cached reads
    // are dropped in each case.
    invalidate_bankruptcy_read_cache(pool, installation_id, b.base_token);
    // Without a stored receipt the row would not show the outcome, so the caller gets an error
    // even if the remote part succeeded.
    if (auto saved = save_submission_receipt(pool, installation_id, result); !saved) return Fail(saved.error());
    emit("提交核对结束", static_cast<unsigned>(result.verified_files), static_cast<unsigned>(result.total_files));
    return result;
}

// ---- registration ------------------------------------------------------------------------------

commands::CommandAnswer submission_frame(commands::CommandCall& call, std::string_view operation,
                                         const std::function<std::expected<Json, std::string>(
                                             const db::V5Database&, const std::string&)>& body) {
    // Either lookup may give null. That is tested inside the wrapped call, so it is answered in
    // the same way as an error from the command itself.
    db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    auto result = run_bankruptcy_command(operation, false, [&]() -> std::expected<Json, std::string> {
        if (database == nullptr || setup == nullptr) return Fail("破产工作台尚未就绪，请稍后重试。");
        return body(*database, setup->installation_id);
    });
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return commands::CommandAnswer(std::move(*result));
}

void register_submission_commands(commands::CommandTable& table) {
    table.add_async("prepare_bankruptcy_submission_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = QM_TRY(call.arg<PrepareSubmissionInput>("input"));
        // The inner function refers to this call's locals. That holds because submission_frame
        // runs it to the end before it returns.
        return submission_frame(call, "prepare_submission",
                                [&](const db::V5Database& database,
                                    const std::string& installation) -> std::expected<Json, std::string> {
                                    auto preview = prepare_submission(database, default_cli_locator(), installation,
                                                                      input);
                                    if (!preview) return Fail(preview.error());
                                    return submission_preview_value(*preview);
                                });
    });
    table.add_async("confirm_bankruptcy_submission_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto operation = QM_TRY(call.arg<std::string>("operationId"));
        auto digest = QM_TRY(call.arg<std::string>("payloadDigest"));
        commands::EventHub* composed = call.managed_state().get<commands::EventHub>();
        // A hub from the managed state is preferred, with the process-wide one as the fallback.
        commands::EventHub* hub = composed != nullptr ? composed : &commands::event_hub();
        const std::string id = operation;
        // Copies the hub pointer and the operation id, and each event carries that id so a
        // listener can tell which submission it belongs to.
        const SubmissionProgress progress = [hub, id](std::string_view step, unsigned done, unsigned total) {
            emit_bankruptcy_progress(hub, "submit", id, step, done, total);
        };
        return submission_frame(call, "confirm_submission",
                                [&](const db::V5Database& database,
                                    const std::string& installation) -> std::expected<Json, std::string> {
                                    auto receipt = confirm_submission(database, default_cli_locator(), installation,
                                                                      operation, digest, progress);
                                    if (!receipt) return Fail(receipt.error());
                                    return submission_receipt_value(*receipt);
                                });
    });
}

}  // namespace qm::bankruptcy
