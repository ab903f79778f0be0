/*
 * Holds what an agent wants to send to colleagues until the owner confirms or cancels it, and
 * carries it out on confirmation. An entry enters through add_pending_item, waits in a store in
 * memory, and is removed by take_pending_item before any work starts. Confirmation then checks
 * account, binding and file digests, runs the collaboration tool, and compares the server's
 * version with what was confirmed. Outcomes are left as notes for the agent's session to collect.
 * The store's lock is never held while the tool runs or an event is emitted.
 */
#include "channels/firm_collab/pending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/firm_collab_signin.h"
#include "channels/firm_collab/paths.h"

namespace qm::firm_collab {

namespace fs = std::filesystem;

namespace {

// mu guards both containers. Items are keyed by their id; notes wait here until their session
// takes them.
struct Store {
    std::mutex mu;
    std::map<std::string, FirmPendingEntry> items;
    std::deque<std::pair<std::string, std::string>> notes;  // (session, text)
};
// Allocated once and never freed, so the store can still be used while other static objects are
// being destroyed.
Store& store() {
    static auto* s = new Store();
    return *s;
}

// Shown times are cut to seconds; expiry is judged on the entry's own time value, not on this
// text.
std::string seconds_text(core::SystemTime t) { return core::format_rfc3339(t, core::Rfc3339Digits::Seconds, true); }

std::string names_of(const std::vector<FirmUser>& users) {
    std::string out;
    for (const auto& u : users) {
        if (!out.empty()) out += "、";
        out += u.display.empty() ? u.login : u.display;
    }
    return out;
}

// Under the store's lock.
void note_locked(Store& s, const FirmPendingEntry& entry, std::string_view outcome) {
    // An item submitted without a session has nobody to report to, so no note is made.
    if (!entry.item.session_id) return;
    std::string subject;
    if (entry.item.kind == "send") {
        std::string displays;
        for (const auto& u : entry.item.recipients) {
            if (!displays.empty()) displays += "、";
            displays += u.display;
        }
        subject = "你提交的给 " + displays + " 的留言";
    } else {
        subject = "你提交的「" + (entry.item.revision ? entry.item.revision->target_rel : std::string()) + "」回传修订稿";
    }
    // The limit of 32 is for all sessions together: the 33rd note pushes out the oldest, whoever
    // it was for.
    if (s.notes.size() >= 32) s.notes.pop_front();
    s.notes.emplace_back(*entry.item.session_id, subject + "：" + std::string(outcome));
}

// There is no timer. Expired items go when the store is next added to, listed, taken from or asked
// for notes, and their sessions are told then. The caller holds the lock. An item whose expiry
// equals now is already expired.
void sweep_locked(Store& s, core::SystemTime now) {
    for (auto it = s.items.begin(); it != s.items.end();) {
        if (it->second.expires <= now) {
            note_locked(s, it->second, "主人在有效期内没有点发送，已过期作废，没有发出");
            it = s.items.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

// Absent optional values are written as null, but "revision" is left out when there is none, and
// so are its "warnings" when empty.
Json pending_item_json(const FirmPendingItem& item) {
    Json out = Json::object();
    out["id"] = item.id;
    out["sessionId"] = item.session_id ? Json(*item.session_id) : Json(nullptr);
    out["caseId"] = item.case_id;
    out["projectName"] = item.project_name;
    out["createdAt"] = item.created_at;
    out["expiresAt"] = item.expires_at;
    out["kind"] = item.kind;
    Json recipients = Json::array();
    for (const auto& u : item.recipients) recipients.push_back(user_json(u));
    out["recipients"] = recipients;
    out["want"] = item.want ? Json(*item.want) : Json(nullptr);
    out["body"] = item.body;
    Json attachments = Json::array();
    for (const auto& a : item.attachments) {
        attachments.push_back(Json{{"sourcePath", a.source_path},
                                   {"targetRel", a.target_rel},
                                   {"size", a.size},
                                   {"sha256", a.sha256},
                                   {"copiedIn", a.copied_in}});
    }
    out["attachments"] = attachments;
    if (item.revision) {
        const auto& r = *item.revision;
        Json rev = Json::object();
        rev["revisedPath"] = r.revised_path;
        rev["targetRel"] = r.target_rel;
        rev["note"] = r.note;
        rev["size"] = r.size;
        rev["sha256"] = r.sha256;
        if (!r.warnings.empty()) rev["warnings"] = r.warnings;
        out["revision"] = rev;
    }
    return out;
}

// Id and times are set here, overwriting whatever the caller filled in. Returns the stored item
// and the number of earlier drafts it replaced.
Result<std::pair<FirmPendingItem, std::size_t>> add_pending_item(FirmPendingEntry entry) {
    // One reading of the clock serves the creation time, the expiry and the sweep, so they agree
    // with each other.
    const core::SystemTime now = firm_collab_clock().now();
    entry.item.id = core::new_uuid_v4();
    entry.item.created_at = seconds_text(now);
    entry.expires = now + kPendingLifetime;
    entry.item.expires_at = seconds_text(entry.expires);
    std::size_t replaced = 0;
    {
        Store& s = store();
        std::lock_guard guard(s.mu);
        sweep_locked(s, now);
        std::vector<std::string> superseded;
        // A newer draft for the same file in the same project replaces the waiting one, so the
        // owner cannot confirm an outdated draft after it. Messages never replace each other.
        if (entry.item.revision) {
            for (const auto& [id, e] : s.items) {
                if (e.item.revision && e.project_id == entry.project_id &&
                    e.item.revision->target_rel == entry.item.revision->target_rel) {
                    superseded.push_back(id);
                }
            }
        }
        // Items about to be replaced do not count. With a full store, a draft replacing one entry
        // compares limit minus one with the limit and is accepted. The check precedes the erasing,
        // so a refused draft leaves the earlier one waiting.
        if (s.items.size() - superseded.size() >= kPendingLimit) {
            return coded("firm_collab_pending_full", "待确认的条目太多了，请先处理掉一些再让 Agent 提交");
        }
        for (const auto& id : superseded) s.items.erase(id);
        replaced = superseded.size();
        s.items.emplace(entry.item.id, entry);
    }
    // Must stay outside the block above: it lists the items, which takes the same non-recursive
    // mutex.
    emit_pending_changed();
    return std::make_pair(entry.item, replaced);
}

// Finding and removing happen under one lock, so of two simultaneous confirmations one gets the
// entry and the other gets "not found".
Result<FirmPendingEntry> take_pending_item(std::string_view id) {
    Store& s = store();
    std::lock_guard guard(s.mu);
    // Sweeping first keeps an expired item from being taken, even if nothing has touched the store
    // since it ran out.
    sweep_locked(s, firm_collab_clock().now());
    auto it = s.items.find(std::string(id));
    if (it == s.items.end()) {
        return coded("firm_collab_pending_not_found", "这条待确认已经处理过或已过期，请让 Agent 重新提交");
    }
    FirmPendingEntry entry = std::move(it->second);
    s.items.erase(it);
    return entry;
}

// Returns copies, so callers work without the lock. Without a session everything is listed; with
// one, items that have no session are left out.
std::vector<FirmPendingItem> list_pending_items(const std::optional<std::string>& session) {
    std::vector<FirmPendingItem> out;
    {
        Store& s = store();
        std::lock_guard guard(s.mu);
        sweep_locked(s, firm_collab_clock().now());
        for (const auto& [id, e] : s.items) {
            if (session && e.item.session_id != session) continue;
            out.push_back(e.item);
        }
    }
    // The map is ordered by random id, so the list is sorted by creation. Items of the same second
    // keep their id order, which stays the same from call to call.
    std::stable_sort(out.begin(), out.end(),
                     [](const FirmPendingItem& a, const FirmPendingItem& b) { return a.created_at < b.created_at; });
    return out;
}

// Notes are handed over once: those of this session are moved out, the others stay in their order.
// The sweep comes first, so an expiry found just now is reported in the same call.
std::vector<std::string> take_pending_notes(std::string_view session) {
    Store& s = store();
    std::lock_guard guard(s.mu);
    sweep_locked(s, firm_collab_clock().now());
    std::vector<std::string> out;
    std::deque<std::pair<std::string, std::string>> kept;
    for (auto& n : s.notes) {
        if (n.first == session) out.push_back(std::move(n.second));
        else kept.push_back(std::move(n));
    }
    s.notes = std::move(kept);
    return out;
}

// Works from the caller's copy of the entry, since the item itself has already left the store.
void record_pending_outcome(const FirmPendingEntry& entry, std::string_view outcome) {
    Store& s = store();
    std::lock_guard guard(s.mu);
    note_locked(s, entry, outcome);
}

// Drops items and notes without telling any session.
void clear_pending_store() {
    {
        Store& s = store();
        std::lock_guard guard(s.mu);
        s.items.clear();
        s.notes.clear();
    }
    emit_pending_changed();
}

// Sends the whole list each time, so a listener that missed an event is right again after the
// next. Call it without the store's lock. A failed emit is only logged, because the change itself
// has already happened.
void emit_pending_changed() {
    Json list = Json::array();
    for (const auto& item : list_pending_items(std::nullopt)) list.push_back(pending_item_json(item));
    if (auto failed = commands::event_hub().emit("firm-collab://pending", Json{{"pending", list}})) {
        base::append_diagnostic_log_line("[firm-collab] emit pending failed: " + *failed);
    }
}

// One code serves every kind of change found at confirmation; the subject says whether it was an
// attachment, the draft, the login or the binding.
CodedError pending_changed_error(std::string_view subject) {
    return base::new_coded_error_owned("firm_collab_pending_changed",
                                       std::string(subject) + "在你确认之前被改动了，为安全起见没有发出。请让 Agent 重新提交");
}

Json confirm_result_json(const FirmConfirmResult& r) {
    Json out = Json::object();
    out["ok"] = true;
    out["summary"] = r.summary;
    out["warnings"] = r.warnings;
    return out;
}

// ---------------------------------------------------------------- carrying an item out

namespace {

// symlink_status does not follow links, so a link is refused even when it points to a regular
// file.
bool regular_not_link(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::is_regular_file(st);
}

// A file that is missing, unreadable or a link counts as changed, so the caller stops.
bool file_unchanged(const fs::path& p, std::uint64_t size, const std::string& sha) {
    if (!regular_not_link(p)) return false;
    auto d = file_sha256_and_size(p);
    return d && d->size == size && d->sha256 == sha;
}

std::string io_kind(int err) { return std::error_code(err, std::generic_category()).message(); }

// Copies `from` into the new file `fd`, hashing in one pass.
std::expected<FileDigest, int> copy_file_with_digest(const fs::path& from, int fd) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(errno);
    core::Sha256Hasher hasher;
    std::vector<char> buf(262144);
    while (true) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(in);
            return std::unexpected(err);
        }
        if (n == 0) break;
        std::size_t done = 0;
        // write() may take fewer bytes than asked. If 100000 of 262144 are written, the next round
        // starts at offset 100000.
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                const int err = errno;
                ::close(in);
                return std::unexpected(err);
            }
            done += static_cast<std::size_t>(w);
        }
        // Hashes the very buffer that was written, so the digest describes the copy and not a
        // separate, later read of the source.
        hasher.update(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(in);
    // Puts the data on disk before the caller renames or sends the copy. The descriptor stays
    // open; the caller closes it.
    if (::fsync(fd) != 0) return std::unexpected(errno);
    const std::uint64_t size = hasher.bytes_hashed();
    return FileDigest{hasher.finish_hex(), size};
}

std::string hex8() {
    std::string id = core::new_uuid_v4();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id.substr(0, 8);
}

// Returns the file name actually used, which may differ from the requested one. A finished copy is
// added to made so that the caller can undo it; a failed one is removed here.
Result<std::string> copy_attachment_into_shared_folder(const fs::path& shared, const FirmPendingAttachment& a,
                                                       std::vector<fs::path>& made) {
    if (!regular_not_link(a.source_path)) return std::unexpected(pending_changed_error("附件"));
    auto [stem, ext] = split_extension(a.target_rel);
    int fd = -1;
    fs::path target;
    int err = EEXIST;
    // The first try uses the wanted name, later ones add eight random hex digits before the
    // extension, as in "合同_1a2b3c4d.docx".
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name =
            attempt == 0 ? a.target_rel : (ext.empty() ? stem + "_" + hex8() : stem + "_" + hex8() + "." + ext);
        target = shared / name;
        // O_EXCL makes the check and the creation one step, so a colleague's file that is already
        // there is never overwritten.
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) break;
        err = errno;
        // Only a taken name is worth another try; a full disk or missing permission would fail
        // again.
        if (err != EEXIST) break;
    }
    if (fd < 0) return coded("firm_collab_copy_failed", "无法把附件复制进协同子目录：" + io_kind(err));
    auto digest = copy_file_with_digest(a.source_path, fd);
    ::close(fd);
    if (!digest) {
        ::unlink(target.c_str());
        return coded("firm_collab_copy_failed", "复制附件时出错：" + io_kind(digest.error()));
    }
    // Compares the bytes really copied with those the owner saw, which also catches a change made
    // while copying.
    if (digest->sha256 != a.sha256 || digest->size != a.size) {
        ::unlink(target.c_str());
        return std::unexpected(pending_changed_error("附件"));
    }
    made.push_back(target);
    return target.filename().string();
}

// Joined with plain commas for the tool's --to option, unlike names_of, which is for people to
// read.
std::string logins_of(const std::vector<FirmUser>& users) {
    std::string out;
    for (const auto& u : users) {
        if (!out.empty()) out += ",";
        out += u.login;
    }
    return out;
}

// Written before the upload is attempted, so a line records what was about to go out, not that it
// arrived.
void audit(std::string_view action, std::int64_t project, std::string_view path, std::uint64_t size,
           std::string_view sha, const std::vector<FirmUser>& to) {
    base::append_diagnostic_log_line("[firm-collab] audit action=" + std::string(action) + " project=" +
                                     std::to_string(project) + " path=" + std::string(path) + " size=" +
                                     std::to_string(size) + " sha256=" + std::string(sha) + " to=[" + logins_of(to) + "]");
}

Result<Json> run_collab_send(const FirmCollabContext& context, const FirmPendingEntry& e,
                             const std::vector<std::string>& files, const std::string& body) {
    std::vector<std::string> options{"--dir", e.shared_folder, "--to", logins_of(e.item.recipients)};
    if (e.item.want) {
        options.push_back("--want");
        options.push_back(*e.item.want);
    }
    // Each file gets its own --file option, relative to the shared folder given by --dir.
    for (const auto& f : files) {
        options.push_back("--file");
        options.push_back(f);
    }
    auto reply = run_collab_checked(context, std::chrono::seconds(600), options, {"send", body}, e.shared_folder);
    if (!reply) return std::unexpected(credentials::log_firm_collab_failure("confirm_send", reply.error()));
    return reply;
}

// Asks the server for the file's history and compares digests. The upload has already happened, so
// every problem becomes a warning and never an error.
void verify_uploaded_version(const FirmCollabContext& context, const std::string& shared, const std::string& path,
                             std::optional<std::int64_t> version, const std::string& expected,
                             std::vector<std::string>& warnings) {
    auto ran = run_collab_json(context, std::chrono::seconds(60), {"--dir", shared}, {"history", path}, shared);
    if (!ran) {
        warnings.push_back("发出后没能核对「" + path + "」在服务器上的内容：" + ran.error().message);
        return;
    }
    if (!envelope_ok(ran->reply, ran->exit_code)) {
        warnings.push_back("发出后没能核对「" + path + "」在服务器上的内容：" +
                           envelope_error(ran->reply, ran->exit_code).message);
        return;
    }
    const Json* pick = nullptr;
    std::int64_t best = 0;
    if (auto v = ran->reply->find("versions"); v != ran->reply->end() && v->is_array()) {
        for (const auto& entry : *v) {
            if (!entry.is_object()) continue;
            const std::int64_t n = reply_int(entry, "version").value_or(0);
            // A known version must match exactly. Without one the highest number wins: of 3, 5 and
            // 4, entry 5 is picked.
            if (version) {
                if (n == *version && !pick) pick = &entry;
            } else if (!pick || n >= best) {
                pick = &entry;
                best = n;
            }
        }
    }
    // A missing version or digest means the content could not be checked, which is worded
    // differently from a mismatch.
    if (!pick || !pick->contains("sha256") || !(*pick)["sha256"].is_string()) {
        warnings.push_back("发出后没能核对「" + path + "」在服务器上的内容");
        return;
    }
    if ((*pick)["sha256"].get<std::string>() != expected) {
        warnings.push_back("注意：服务器上「" + path + "」的内容和你确认的不一致，请重新核对后再通知对方");
    }
}

// Sends a message with its attachments. files keeps the order of the attachments, one name for
// each, and the later loops rely on that to pair a name with its size and digest by index.
Result<FirmConfirmResult> carry_out_send(const FirmCollabContext& context, const FirmPendingEntry& e) {
    // Files already in the shared folder are checked before anything is copied, so a change there
    // stops the send with nothing to undo. Those still to be copied are checked during the copy.
    for (const auto& a : e.item.attachments) {
        if (!a.copied_in && !file_unchanged(a.source_path, a.size, a.sha256)) {
            return std::unexpected(pending_changed_error("附件"));
        }
    }
    std::vector<fs::path> made;
    std::vector<std::string> files;
    for (const auto& a : e.item.attachments) {
        if (!a.copied_in) {
            files.push_back(a.target_rel);
            continue;
        }
        auto copied = copy_attachment_into_shared_folder(e.shared_folder, a, made);
        if (!copied) {
            // All attachments go or none: earlier copies are removed when a later one fails.
            for (const auto& p : made) ::unlink(p.c_str());
            return std::unexpected(copied.error());
        }
        files.push_back(*copied);
    }
    if (files.empty()) {
        base::append_diagnostic_log_line("[firm-collab] audit action=send project=" + std::to_string(e.project_id) +
                                         " files=0 to=[" + logins_of(e.item.recipients) + "]");
    }
    // The name logged is the one used in the shared folder, which may carry a random suffix; size
    // and digest are the confirmed ones.
    for (std::size_t i = 0; i < files.size(); ++i) {
        audit("send", e.project_id, files[i], e.item.attachments[i].size, e.item.attachments[i].sha256, e.item.recipients);
    }
    const Json reply = QM_TRY(run_collab_send(context, e, files, e.item.body));
    FirmConfirmResult result;
    result.warnings = envelope_warnings(reply);
    std::optional<std::int64_t> message_id;
    if (auto m = reply.find("message"); m != reply.end()) message_id = reply_int(*m, "id");
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string checked = files[i];
        std::optional<std::int64_t> version;
        if (auto u = reply.find("uploads"); u != reply.end() && u->is_array()) {
            for (const auto& entry : *u) {
                if (!entry.is_object() || reply_text(entry, "path") != files[i]) continue;
                version = reply_int(entry, "version");
                if (reply_text(entry, "result") == "conflict") {
                    const std::string cp = reply_text(entry, "conflict_path");
                    if (!cp.empty()) checked = cp;
                    // Put in front of the other warnings so that it is read first.
                    result.warnings.insert(result.warnings.begin(), "对方收到的是冲突副本：" + checked);
                    // In a conflict the server keeps the upload under another path with its own
                    // numbering, so path and version must both change for the check below.
                    version = reply_int(entry, "conflict_version");
                }
                break;
            }
        }
        // Without an upload entry the newest server version is checked.
        verify_uploaded_version(context, e.shared_folder, checked, version, e.item.attachments[i].sha256, result.warnings);
    }
    // Message 12 with two files ends in "（留言 #12，附 2 个文件）"; without an id or files those parts are
    // left out.
    result.summary = "已发给 " + names_of(e.item.recipients) + "（" +
                     (message_id ? "留言 #" + std::to_string(*message_id) : std::string("留言")) +
                     (files.empty() ? std::string() : "，附 " + std::to_string(files.size()) + " 个文件") + "）";
    return result;
}

CodedError target_changed_error(const std::string& rel) {
    return base::new_coded_error_owned("firm_collab_target_changed",
                                       "本机的「" + rel + "」在上次同步之后被改过，直接覆盖会丢掉你的改动，已取消。请先把改动上传或另存，再让 Agent 重新提交");
}

// Puts the draft in the place of the shared file, but only while that file still equals its last
// synced state; otherwise the owner's own edits would be lost. The old file stays untouched until
// the final rename.
Result<void> replace_with_revised_draft(const std::string& shared, const FirmPendingRevision& r,
                                        const std::optional<std::string>& synced) {
    auto target = resolve_shared_file(shared, r.target_rel);
    // Answers false when the target cannot be resolved or read, or no synced digest is known, so
    // doubt leads to a refusal.
    auto matches_synced = [&]() {
        if (!target || !synced) return false;
        auto d = file_sha256_and_size(*target);
        return d && d->sha256 == *synced;
    };
    if (!matches_synced()) return std::unexpected(target_changed_error(r.target_rel));
    if (!regular_not_link(r.revised_path)) return std::unexpected(pending_changed_error("修订稿"));
    // Created in the target's own folder because rename() cannot cross file systems.
    const fs::path tmp = target->parent_path() / (".collab-tmp-" + [] {
        std::string id = core::new_uuid_v4();
        id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
        return id;
    }());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return coded("firm_collab_copy_failed", "无法写出临时文件：" + io_kind(errno));
    auto digest = copy_file_with_digest(r.revised_path, fd);
    ::close(fd);
    if (!digest) {
        ::unlink(tmp.c_str());
        return coded("firm_collab_copy_failed", "写出修订稿时出错：" + io_kind(digest.error()));
    }
    if (digest->sha256 != r.sha256 || digest->size != r.size) {
        ::unlink(tmp.c_str());
        return std::unexpected(pending_changed_error("修订稿"));
    }
    // Checked again because the owner may have saved the file while the draft was being copied.
    if (!matches_synced()) {
        ::unlink(tmp.c_str());
        return std::unexpected(target_changed_error(r.target_rel));
    }
    // rename() swaps the file in one step, so a reader sees the old content or the new, never half
    // of each.
    if (::rename(tmp.c_str(), target->c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return coded("firm_collab_copy_failed", "无法把修订稿放到位：" + io_kind(err));
    }
    return {};
}

// Replaces the local file first, then has the tool push it, since the push takes its content from
// the shared folder. Later steps only add warnings once the upload has succeeded.
Result<FirmConfirmResult> carry_out_push(const FirmCollabContext& context, const FirmPendingEntry& e,
                                         const BindingLookup& binding) {
    if (!e.item.revision) return std::unexpected(pending_changed_error("修订稿"));
    const FirmPendingRevision& r = *e.item.revision;
    // Checked before the local file is touched, so a changed draft leaves everything as it was.
    if (!file_unchanged(r.revised_path, r.size, r.sha256)) return std::unexpected(pending_changed_error("修订稿"));
    const auto& tracked = binding.record.files;
    // A draft can only go back to a file the project already shares; new files go out as
    // attachments.
    if (std::find(tracked.begin(), tracked.end(), r.target_rel) == tracked.end()) {
        return coded("firm_collab_target_untracked", "「" + r.target_rel + "」不是协同项目里已共享的文件，没法回传修订稿");
    }
    auto log = [](std::string_view op, CodedError err) { return std::unexpected(credentials::log_firm_collab_failure(op, std::move(err))); };
    if (auto replaced = replace_with_revised_draft(e.shared_folder, r, synced_file_sha256(context.home, e.shared_folder, r.target_rel));
        !replaced) {
        return log("confirm_push_revision", replaced.error());
    }
    audit("push_revision", e.project_id, r.target_rel, r.size, r.sha256, e.item.recipients);
    auto ran = run_collab_json(context, std::chrono::seconds(600), {"--dir", e.shared_folder, "--note", r.note},
                               {"push", r.target_rel}, e.shared_folder);
    if (!ran) return log("confirm_push_revision", ran.error());
    // Added to errors from here on, because the local file is already the draft although the
    // server still has the old version.
    constexpr std::string_view kLocalSwapped = "本机文件已换成修订稿，服务器上仍是原版本；网络恢复后可再让 Agent 提交一次";
    FirmConfirmResult result;
    result.warnings = envelope_warnings(ran->reply);
    const Json* entry = nullptr;
    if (ran->reply && ran->reply->is_object()) {
        if (auto list = ran->reply->find("results"); list != ran->reply->end() && list->is_array()) {
            for (const auto& x : *list) {
                if (x.is_object() && reply_text(x, "path") == r.target_rel) {
                    entry = &x;
                    break;
                }
            }
        }
    }
    // The tool may report a failure for the whole command without a result for this path; the
    // error then comes from the reply's envelope.
    if (!entry) {
        CodedError err = envelope_error(ran->reply, ran->exit_code);
        err.message = err.message + "（" + std::string(kLocalSwapped) + "）";
        return log("confirm_push_revision", std::move(err));
    }
    const std::string outcome = reply_text(*entry, "result");
    std::string uploaded = r.target_rel;
    std::optional<std::int64_t> version = reply_int(*entry, "version");
    // A new version is the normal case and needs no warning.
    if (outcome == "created") {
    } else if (outcome == "unchanged" || outcome == "no_change") {
        result.warnings.push_back("服务器上已经是这个内容，没有生成新版本");
    } else if (outcome == "conflict") {
        const std::string cp = reply_text(*entry, "conflict_path");
        // From here on the conflict copy is the file that is verified, named in the summary and
        // attached to the message.
        if (!cp.empty()) uploaded = cp;
        result.warnings.insert(result.warnings.begin(), "对方收到的是冲突副本：" + uploaded);
        version = reply_int(*entry, "conflict_version");
    } else {
        std::string reason;
        if (auto er = entry->find("error"); er != entry->end()) reason = reply_text(*er, "message");
        if (reason.empty()) reason = "上传没有成功";
        return log("confirm_push_revision", base::new_coded_error_owned("firm_collab_push_failed",
                                                                        reason + "（" + std::string(kLocalSwapped) + "）"));
    }
    verify_uploaded_version(context, e.shared_folder, uploaded, version, r.sha256, result.warnings);
    result.summary = "修订稿已上传为「" + uploaded + "」" + (version ? "第 " + std::to_string(*version) + " 版" : "");
    // The draft's working copy is put away only after the upload. Failing to move it is logged and
    // reported as a warning.
    auto tucked = tuck_revised_copy(e.shared_folder, r.revised_path, binding.record);
    if (!tucked) {
        base::append_diagnostic_log_line("[firm-collab] operation=tuck_revised_copy failed: " + tucked.error());
        result.warnings.push_back("修订稿副本没能收进过程稿，仍在协同目录里：" + tucked.error());
    } else if (*tucked) {
        result.summary += "；修订稿副本已收进「" + **tucked + "」";
    }
    // The message is optional: it needs a recipient and a body that is more than whitespace.
    if (!e.item.recipients.empty() && !core::trim_unicode_whitespace(e.item.body).empty()) {
        std::vector<std::string> options{"--dir", e.shared_folder, "--to", logins_of(e.item.recipients)};
        if (e.item.want) {
            options.push_back("--want");
            options.push_back(*e.item.want);
        }
        options.push_back("--file");
        options.push_back(uploaded);
        auto sent = run_collab_checked(context, std::chrono::seconds(600), options, {"send", e.item.body}, e.shared_folder);
        // The revision is already on the server, so a failed message must not turn the result into
        // an error.
        if (!sent) {
            credentials::log_firm_collab_failure("confirm_push_revision_notify", sent.error());
            result.warnings.push_back("修订稿已上传，但留言没有发出：" + sent.error().message);
        } else {
            for (auto& w : envelope_warnings(*sent)) result.warnings.push_back(std::move(w));
            result.summary += "，已通知 " + names_of(e.item.recipients);
        }
    }
    return result;
}

}  // namespace

// Carries out one item and reports how it ended, both to the caller and as a note to the session
// that submitted it.
Result<FirmConfirmResult> confirm_pending_item(std::string_view id) {
    auto context = load_firm_collab_context(true);
    // A missing login is let through, so that the item is still taken and its session hears why
    // nothing was sent. Other errors return here and leave the item waiting.
    if (!context && context.error().code != "firm_collab_not_logged_in") return std::unexpected(context.error());
    // Taken before any work, so a second click cannot send it twice. The price is that a failed
    // item is not put back and has to be submitted again.
    auto taken = take_pending_item(id);
    if (!taken) return std::unexpected(taken.error());
    emit_pending_changed();
    const FirmPendingEntry entry = std::move(*taken);
    auto outcome = [&]() -> Result<FirmConfirmResult> {
        if (!context || !context->config) return coded("firm_collab_not_logged_in", "这台电脑还没有登录团队协同");
        // The item belongs to the account it was submitted under; after a change of user or server
        // it must not go out in another name.
        if (context->config->login != entry.login || context->config->server != entry.server) {
            return std::unexpected(pending_changed_error("登录身份"));
        }
        std::optional<BindingLookup> binding;
        const AccountIdentity identity{context->config->server, context->config->login};
        std::error_code ec;
        // Both folders are resolved before comparing, so a symlink or another spelling still
        // matches. If the shared folder is gone, ec is set, no record matches and the item is
        // refused.
        const fs::path shared = fs::canonical(entry.shared_folder, ec);
        for (const auto& r : list_firm_collab_folder_records(context->home)) {
            std::error_code rc;
            const fs::path folder = fs::canonical(r.folder, rc);
            if (rc || ec || folder != shared) continue;
            // The folder was found but now belongs to another project or account, so the search
            // ends without a binding.
            if (r.project_id != entry.project_id || r.login != identity.login || r.server != identity.server) break;
            binding = BindingLookup{CaseBinding{}, r, folder};
            break;
        }
        if (!binding) return std::unexpected(pending_changed_error("案件与协同项目的绑定"));
        return entry.item.kind == "send" ? carry_out_send(*context, entry) : carry_out_push(*context, entry, *binding);
    }();
    // The lambda above gathers every exit into one value, so success and failure alike leave
    // exactly one call to record the outcome.
    if (outcome) {
        std::string note = "主人已点发送。" + outcome->summary;
        // Warnings go into the note too, so the agent learns of a conflict copy or a failed check
        // and not just of the success.
        if (!outcome->warnings.empty()) {
            std::string joined;
            for (const auto& w : outcome->warnings) joined += (joined.empty() ? "" : "；") + w;
            note += "（注意：" + joined + "）";
        }
        record_pending_outcome(entry, note);
    } else {
        record_pending_outcome(entry, "主人点了发送，但没有发出：" + outcome.error().message);
    }
    return outcome;
}

Result<void> cancel_pending_item(std::string_view id) {
    // An item already handled or expired returns its error here, with no second note about it.
    auto taken = QM_TRY(take_pending_item(id));
    record_pending_outcome(taken, "主人在卷宗台里点了「取消」，没有发出");
    emit_pending_changed();
    return {};
}

}  // namespace qm::firm_collab
