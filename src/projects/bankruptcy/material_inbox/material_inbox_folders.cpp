/*
 * Names, creates, fills and reads the receiving folders under a case's material root.
 * allocate_inbox_directory claims a new folder, receive_inbox_file copies verified downloads into
 * it, and write_inbox_receipt records the outcome; the last two pass through
 * ensure_inbox_directory again, which re-examines the path at each use. received_inbox_ids goes
 * the other way and collects the ids of received files from the receipts on disk. Folders and
 * files are created exclusively, so an existing entry is not overwritten, and entries are examined
 * without following links. Failures come back as values: sentences when writing, short stage names
 * when reading receipts.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/transfer/transfer_files.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "documents/export_names/export_names.h"

namespace qm::bankruptcy {

namespace fs = std::filesystem;

namespace {

// Leaves room for a number after the name: is_safe_inbox_name allows 200 bytes, and the longest
// suffix, " (10000)", takes 8, which gives 188.
constexpr std::size_t kBaseNameBytes = 180;
constexpr int kMaxCandidates = 10'000;

void log_stage(std::string_view stage) {
    base::append_diagnostic_log_line(fmt::format("[bankruptcy] material_inbox_failed stage={}", stage));
}

void log_skipped(std::string_view stage) {
    base::append_diagnostic_log_line(fmt::format("[bankruptcy] inbox_receipt_skipped stage={}", stage));
}

// Control characters: below 32, and 127 to 159 (the latter two bytes long).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, since a plain char may be negative for bytes from 0x80 on and would then count
        // as below 32.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) return true;
        // In UTF-8 the characters 128 to 159 are C2 80 to C2 9F. So C2 85 is refused, while C2 A0,
        // the no-break space, passes.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Empty text answers true, so callers check the length as well, 8 for a folder key and 64 for a
// hash.
bool is_hex(std::string_view text) {
    for (unsigned char c : text)
        if (!std::isxdigit(c)) return false;
    return true;
}

// Missing means that lstat reported ENOENT; other lstat failures, such as a denied folder on the
// way, are Unreadable.
enum class EntryKind { Missing, Directory, Link, Other, Unreadable };

// What the entry is, links not followed.
EntryKind entry_kind(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? EntryKind::Missing : EntryKind::Unreadable;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    return EntryKind::Other;
}

// The root must be a plain folder and its own resolved form.
// Why a case's material root may not be written under: it cannot be
// resolved, or it resolves elsewhere or is no plain folder.
enum class RootFault { Unavailable, Changed };

std::string root_fault_text(RootFault fault) {
    return fault == RootFault::Unavailable ? "材料目录不可用。" : "关联材料目录已变化或变为链接，已停止写入。";
}

// Resolving requires the root to exist. A root /a/link/x that resolves to /a/real/x is Changed,
// even though the last part is a plain folder.
std::expected<void, RootFault> check_root(const fs::path& root) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(root, ec);
    if (ec) return std::unexpected(RootFault::Unavailable);
    if (resolved.lexically_normal() != root.lexically_normal() || entry_kind(root) != EntryKind::Directory)
        return std::unexpected(RootFault::Changed);
    return {};
}

// Slashes at the end are dropped but empty parts inside are kept: "a/b/" gives two parts, "a//b"
// three. The callers' checks on the parts then refuse the empty one.
std::vector<std::string> split_relative(std::string_view relative) {
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = relative.find('/', start);
        parts.emplace_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                   : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The date takes 10 characters and a closing zero, so it fits.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// Reads at most `limit` bytes; more answers none.
std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is no failure and is tried again.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk, so a file that grows while it is read is given up at most one
        // buffer past the limit. Exactly the limit is still accepted.
        if (out.size() > limit) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

// A write may take fewer bytes than offered, so it goes on from where the last one stopped until
// the whole text is out.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string inbox_directory_base_name(std::string_view text) {
    const std::string safe = export_names::safe_export_file_name(text);
    // Applied again after the cut, because shortening changes how the name ends and
    // is_safe_inbox_name accepts only names that this rule leaves as they are.
    return export_names::safe_export_file_name(export_names::truncate_utf8_bytes(safe, kBaseNameBytes));
}

// Accepts text usable as a single path part. The last test refuses a name that the export rule
// would alter, so the name checked is exactly the one on disk.
bool is_safe_inbox_name(std::string_view name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    if (name.find_first_of("/\\:") != std::string_view::npos || has_control_character(name)) return false;
    return export_names::safe_export_file_name(name) == name;
}

std::string legacy_inbox_project_key(std::string_view project_id) {
    // The first 8 hex digits of the hash of a compact JSON array such as ["project","lp1"]. Any
    // change to this text, even a space, would no longer match existing folders.
    return core::sha256_hex(nlohmann::json::array({"project", std::string(project_id)}).dump()).substr(0, 8);
}

// With create_last the last folder must be new; without it the last folder must already exist. The
// receiving area above it is made when missing in both cases.
std::expected<fs::path, std::string> ensure_inbox_directory(const fs::path& root, std::string_view relative,
                                                            bool create_last) {
    if (auto ok = check_root(root); !ok) return std::unexpected(root_fault_text(ok.error()));
    const auto parts = split_relative(relative);
    // Two shapes are allowed: the receiving area with one name, or the receiving area with an
    // 8-digit hex key and a UUID below it.
    const bool current = parts.size() == 2 && parts[0] == kInboxFolderName && is_safe_inbox_name(parts[1]);
    const bool legacy = parts.size() == 3 && parts[0] == kInboxFolderName && parts[1].size() == 8 &&
                        is_hex(parts[1]) && core::is_uuid(parts[2]);
    // Refused before the first mkdir, so a path with ".." or of another depth does not touch the
    // disk.
    if (!current && !legacy) return std::unexpected(std::string("收件目录范围无效。"));
    fs::path at = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        at /= parts[i];
        const bool last = i + 1 == parts.size();
        if (!last || create_last) {
            // An existing folder is accepted on the way down but not as the last part. mkdir
            // either creates the name or fails, so two runs cannot both claim it.
            if (::mkdir(at.c_str(), 0755) != 0 && !(errno == EEXIST && !last))
                return std::unexpected(std::string("无法新建本次收件目录，未覆盖已有收件。"));
        }
        // mkdir also reports EEXIST for a file or a link, so what is really there is looked at on
        // each level, just created or not.
        switch (entry_kind(at)) {
        case EntryKind::Directory:
            break;
        case EntryKind::Missing:
        case EntryKind::Unreadable:
            return std::unexpected(std::string("无法核对收件目录。"));
        default:
            return std::unexpected(std::string("收件路径不是普通文件夹或包含符号链接，已停止写入。"));
        }
    }
    return at;
}

std::expected<std::string, std::string> allocate_inbox_directory(const fs::path& root, const InboxFolder& folder) {
    if (auto ok = check_root(root); !ok) {
        // Only a changed root is logged; an unavailable one is just returned.
        if (ok.error() == RootFault::Changed) log_stage("allocate_root");
        return std::unexpected(root_fault_text(ok.error()));
    }
    const fs::path parent = root / kInboxFolderName;
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        log_stage("allocate_parent");
        return std::unexpected(std::string("无法新建收件目录，已有收件保留。"));
    }
    if (entry_kind(parent) != EntryKind::Directory) {
        log_stage("allocate_parent");
        return std::unexpected(std::string("收件目录不是普通文件夹或包含符号链接，已停止写入。"));
    }
    // Without a confirmed date the local date of today is used. With one, the base name looks like
    // "2026-05-01 张三 债权审查".
    const std::string base =
        inbox_directory_base_name(folder.confirmed_date.value_or(local_today()) + " " + folder.directory_name);
    for (int n = 1; n <= kMaxCandidates; ++n) {
        // The first try is the bare name and the second ends in " (2)"; there is no " (1)".
        const std::string candidate = n == 1 ? base : fmt::format("{} ({})", base, n);
        const std::string relative = std::string(kInboxFolderName) + "/" + candidate + "/";
        auto made = ensure_inbox_directory(root, relative, true);
        if (made) return relative;
        // The error does not say why creation failed, so the entry itself decides. A folder or
        // file there means the name is taken and the next number is tried. A link, or no entry at
        // all, ends the search, since then a taken name is not the plain cause.
        const EntryKind kind = entry_kind(parent / candidate);
        if (kind != EntryKind::Directory && kind != EntryKind::Other) {
            log_stage("allocate_directory");
            return std::unexpected(made.error());
        }
    }
    log_stage("directory_name_exhausted");
    return std::unexpected(std::string("同名收件目录过多，请整理收件后重试。"));
}

std::string inbox_receipt_text(std::string_view project_id, const InboxFolder& folder,
                               const std::vector<InboxFileResult>& files, bool registered,
                               const std::optional<std::string>& register_error) {
    // nlohmann::json keeps object members in byte order of their keys.
    using SortedJson = nlohmann::json;
    // Absent values are written as null, so the keys are there in each receipt.
    const auto text_or_null = [](const std::optional<std::string>& v) { return v ? SortedJson(*v) : SortedJson(); };
    SortedJson list = SortedJson::array();
    for (const InboxFileResult& f : files) {
        list.push_back({{"error", text_or_null(f.error)},
                        {"id", f.id},
                        {"name", f.name},
                        {"relativePath", text_or_null(f.relative_path)},
                        {"sha256", text_or_null(f.sha256)},
                        {"size", f.size ? SortedJson(*f.size) : SortedJson()},
                        {"status", f.received ? "downloaded" : "failed"}});
    }
    const SortedJson receipt = {{"files", std::move(list)},
                                {"formatVersion", 3},
                                {"projectId", std::string(project_id)},
                                {"recordId", folder.record_id},
                                {"registerError", text_or_null(register_error)},
                                {"registered", registered},
                                {"registration", registered ? "已登记" : "登记未完成"},
                                {"taskIds", folder.task_ids}};
    // Invalid UTF-8 is replaced in the output; the default handler would throw.
    return receipt.dump(2, ' ', false, SortedJson::error_handler_t::replace);
}

std::expected<std::string, std::string> write_inbox_receipt(const fs::path& root, std::string_view relative_directory,
                                                            std::string_view project_id, const InboxFolder& folder,
                                                            const std::vector<InboxFileResult>& files,
                                                            bool registered,
                                                            const std::optional<std::string>& register_error) {
    // The folder must still exist from the allocation; it is not made again here.
    auto directory = ensure_inbox_directory(root, relative_directory, false);
    if (!directory) return std::unexpected(directory.error());
    std::string text;
    try {
        text = inbox_receipt_text(project_id, folder, files, registered, register_error);
    } catch (const std::exception&) {
        return std::unexpected(std::string("无法准备收件校验回执。"));
    }
    // The same limit as in read_inbox_receipt, so a receipt that was written is not too large to
    // be read.
    if (text.size() > kInboxReceiptLimit) {
        log_stage("receipt_size");
        return std::unexpected(std::string("收件校验回执超过1 MiB，未写入回执。"));
    }
    const fs::path path = *directory / kInboxReceiptName;
    // O_EXCL makes this fail when a receipt is already there, so a folder's first receipt is kept.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(std::string("校验回执未保存，同名文件不会覆盖。"));
    // fsync reports disk errors that write alone may not show. It is skipped after a failed write,
    // but the close below runs either way.
    const bool written = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) return std::unexpected(std::string("校验回执保存失败。"));
    std::string relative(relative_directory);
    // The directory may come with or without its closing slash; the answer has exactly one before
    // the file name.
    if (!relative.ends_with('/')) relative += '/';
    return relative + std::string(kInboxReceiptName);
}

// Answers the ids of the files marked as downloaded. No receipt, or one of another project, is an
// empty list and not an error. The error texts are short names of the failed check.
std::expected<std::vector<std::string>, std::string> read_inbox_receipt(const fs::path& path,
                                                                        std::string_view project_id, bool legacy) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::vector<std::string>{};
        return std::unexpected(std::string("receipt"));
    }
    // lstat does not follow links, so a link is refused here along with folders and other special
    // entries.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kInboxReceiptLimit)
        return std::unexpected(std::string("receipt"));
    // Bounded again while reading, since the file may have grown after its size was taken.
    auto text = read_bounded(path, kInboxReceiptLimit);
    if (!text) return std::unexpected(std::string("receipt"));
    // With exceptions turned off, broken text gives a discarded value, which the next line
    // catches.
    const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected(std::string("json"));
    const auto version = doc.find("formatVersion");
    if (version == doc.end() || !version->is_number_integer() || version->get<std::int64_t>() < 0)
        return std::unexpected(std::string("version"));
    const std::int64_t v = version->get<std::int64_t>();
    // Version 1 contributes no ids, and is accepted only under a legacy folder.
    if (v == 1) {
        if (legacy) return std::vector<std::string>{};
        return std::unexpected(std::string("version"));
    }
    // Version 2 is read only in legacy folders, while version 3 is read in both places.
    if (v == 2 && !legacy) return std::unexpected(std::string("version"));
    if (v != 2 && v != 3) return std::unexpected(std::string("version"));
    // Only version 3 is checked for its project here. For version 2 the caller has already chosen
    // the folder by the project's key.
    if (v == 3) {
        const auto project = doc.find("projectId");
        if (project == doc.end() || !project->is_string() || project->get<std::string>() != project_id)
            return std::vector<std::string>{};
        const auto record = doc.find("recordId");
        // Past the project check the receipt is this project's own, so a malformed record or task
        // id rejects it as a whole.
        if (record == doc.end() || !record->is_string() || !is_valid_feishu_id(record->get<std::string>()))
            return std::unexpected(std::string("scope"));
        const auto tasks = doc.find("taskIds");
        if (tasks == doc.end() || !tasks->is_array()) return std::unexpected(std::string("scope"));
        for (const auto& t : *tasks)
            if (!t.is_string() || !is_valid_feishu_id(t.get<std::string>())) return std::unexpected(std::string("scope"));
    }
    const auto files = doc.find("files");
    if (files == doc.end() || !files->is_array()) return std::unexpected(std::string("files"));
    std::vector<std::string> ids;
    for (const auto& f : *files) {
        // From here on a malformed entry is skipped on its own and the other files still count.
        if (!f.is_object()) continue;
        const auto status = f.find("status");
        const auto id = f.find("id");
        // Failed files are listed in receipts too, but do not count as received.
        if (status == f.end() || !status->is_string() || *status != "downloaded") continue;
        if (id == f.end() || !id->is_string()) continue;
        const std::string text_id = id->get<std::string>();
        // An id must have the form of a SHA-256 in hex, 64 digits; others are left out without an
        // error.
        if (text_id.size() == 64 && is_hex(text_id)) ids.push_back(text_id);
    }
    return ids;
}

// Collects what it can: an unreadable folder or receipt is logged and passed over, so the set can
// hold fewer ids than were received.
std::set<std::string> received_inbox_ids(const fs::path& root, std::string_view project_id) {
    std::set<std::string> ids;
    if (!check_root(root)) {
        log_skipped("directory");
        return ids;
    }
    const fs::path parent = root / kInboxFolderName;
    const EntryKind kind = entry_kind(parent);
    // No receiving area yet is the normal state before the first receipt, so nothing is logged.
    if (kind == EntryKind::Missing) return ids;
    if (kind != EntryKind::Directory) {
        log_skipped("directory");
        return ids;
    }
    std::error_code ec;
    fs::directory_iterator it(parent, ec), end;
    if (ec) {
        log_skipped("directory");
        return ids;
    }
    const std::string own_key = legacy_inbox_project_key(project_id);
    const auto add = [&](const std::vector<std::string>& found) { ids.insert(found.begin(), found.end()); };
    for (; it != end; it.increment(ec)) {
        if (ec) {
            log_skipped("batch");
            break;
        }
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        // The name is checked as UTF-8 before the text functions below work on it. Loose files and
        // links in the receiving area are logged and skipped.
        if (!core::is_valid_utf8(name) || entry_kind(entry) != EntryKind::Directory) {
            log_skipped("receipt");
            continue;
        }
        // A name of 8 hex digits is taken as a legacy project folder, whose receipts lie one level
        // deeper in UUID folders.
        if (name.size() == 8 && is_hex(name)) {
            // The key is computed in lower case, so a folder written in upper case still matches.
            // Folders of other projects are passed over without a log line.
            if (core::ascii_lower(name) != own_key) continue;
            std::error_code sub_ec;
            fs::directory_iterator sub(entry, sub_ec);
            if (sub_ec) {
                log_skipped("receipt");
                continue;
            }
            for (; sub != end; sub.increment(sub_ec)) {
                if (sub_ec) {
                    log_skipped("legacy_receipt");
                    break;
                }
                // Other names inside a legacy folder are ignored silently; only a UUID name that
                // is no plain folder is logged.
                if (!core::is_uuid(sub->path().filename().string())) continue;
                if (entry_kind(sub->path()) != EntryKind::Directory) {
                    log_skipped("legacy_receipt");
                    continue;
                }
                auto found = read_inbox_receipt(sub->path() / kInboxReceiptName, project_id, true);
                if (found) add(*found);
                else log_skipped("legacy_receipt");
            }
            continue;
        }
        // Applies the same rule as ensure_inbox_directory, so receipts are read only from folders
        // that it would accept.
        if (!is_safe_inbox_name(name)) {
            log_skipped("receipt");
            continue;
        }
        // Another project's receipt gives an empty list, so it adds nothing and is not logged.
        auto found = read_inbox_receipt(entry / kInboxReceiptName, project_id, false);
        if (found) add(*found);
        else log_skipped("receipt");
    }
    return ids;
}

std::expected<InboxFileDigest, std::string> hash_inbox_file(const fs::path& path) {
    auto hash = hash_transfer_file(path);
    if (!hash) return std::unexpected(hash.error());
    return InboxFileDigest{hash->size, std::move(hash->sha256)};
}

// Three digits are a minimum, not a limit: position 7 gives "007-" and position 1000 gives
// "1000-".
std::string received_file_name(std::size_t position, std::string_view attachment_name) {
    return export_names::safe_export_file_name(fmt::format("{:03}-{}", position, attachment_name));
}

std::expected<ReceivedFile, std::string> receive_inbox_file(const fs::path& root, std::string_view relative_directory,
                                                            std::size_t position, std::string_view attachment_name,
                                                            const fs::path& downloaded,
                                                            const InboxFileDigest& previewed,
                                                            std::uint64_t recorded_size) {
    // Hashed here too, although the confirmation has just done so, because a folder may have been
    // made in between. This digest is also what the finished copy is compared with.
    auto before = hash_inbox_file(downloaded);
    if (!before) return std::unexpected(before.error());
    if (*before != previewed) return std::unexpected(std::string("临时附件已变化，请重新预览。"));
    const std::string name = received_file_name(position, attachment_name);
    // The name becomes the last part of the path, so a separator would move the file to another
    // folder.
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos || has_control_character(name))
        return std::unexpected(std::string("收件文件名无效。"));
    // The size must match the attachment's own record, not just the preview, and stay within the
    // limit for attachments.
    if (before->size != recorded_size || before->size > kInboxAttachmentLimit)
        return std::unexpected(std::string("下载文件大小与附件记录不一致，未存入案件。"));
    // Examined again for each file, so a folder replaced by a link after its allocation is
    // noticed.
    auto directory = ensure_inbox_directory(root, relative_directory, false);
    if (!directory) return std::unexpected(directory.error());
    const fs::path target = *directory / name;
    // O_EXCL refuses an existing name, so a file already in the folder is not opened for writing.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) return std::unexpected(std::string("无法新增收件文件；同名文件不会覆盖。"));
    const int in = ::open(downloaded.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        ::close(out);
        return std::unexpected(std::string("下载临时文件不可读。"));
    }
    std::uint64_t copied = 0;
    bool failed = false;
    std::string buffer(1 << 20, '\0');
    // Stops once the limit is passed, in case the source grows during the copy. The count then
    // differs from the recorded size and the check at the end fails.
    while (copied <= kInboxAttachmentLimit) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
            failed = true;
            break;
        }
        copied += static_cast<std::uint64_t>(n);
    }
    ::close(in);
    // Both results matter, since a delayed write error may appear only at the fsync or the close.
    if (::fsync(out) != 0) failed = true;
    if (::close(out) != 0) failed = true;
    if (failed) return std::unexpected(std::string("新增收件写入失败，请核对本次收件目录；已有下载保留。"));
    // Reads the target back by its path, so the check covers what was stored and not just what was
    // sent.
    auto after = hash_inbox_file(target);
    if (!after) return std::unexpected(after.error());
    // The count catches a source that grew or shrank; the digest also catches one changed at equal
    // length while it was copied.
    if (copied != recorded_size || *after != *before)
        return std::unexpected(std::string("收件内容核验失败，请核对本次目录；已有下载保留。"));
    std::string relative(relative_directory);
    if (!relative.ends_with('/')) relative += '/';
    return ReceivedFile{relative + name, *after};
}

// Registration counts as done only when the rescan was not throttled and the inventory is
// complete. "unchanged" with "complete" passes, since the status is tested for nothing but
// throttling.
std::expected<void, std::string> check_registration_outcome(std::string_view status, std::string_view completeness) {
    // Tested first, because a throttled answer may still carry "complete" and would otherwise
    // pass.
    if (status == "throttled") {
        log_stage("registration_throttled");
        return std::unexpected(std::string("材料补扫仍在节流，请稍后到案件页重新扫描。"));
    }
    if (completeness != "complete") {
        log_stage("registration_incomplete");
        return std::unexpected(std::string("材料补扫未形成完整库存，请到案件页查看登记状态。"));
    }
    return {};
}

}  // namespace qm::bankruptcy
