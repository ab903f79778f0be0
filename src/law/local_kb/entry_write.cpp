/*
 * Keeps earlier versions and deleted items of a file-based knowledge base, and edits the curation
 * and verification values in a card's header. Before a change, the entry is copied under
 * 00_ARCHIVE/改前, in a folder that mirrors its own; listing, reading and pruning later recognise
 * these copies purely by file name. Each deletion gets a batch folder under the trash root with a
 * .trash.json index, which the trash listing reads back, falling back to a directory walk. A
 * second-resolution time stamp starts batch names and follows the stem in backup names, so sorting
 * by stamp is sorting by time. The two header edits hold the shared write lock from read to
 * rewrite, while the backup and trash functions do not take it themselves.
 */
#include "law/local_kb/entry_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

// Allocated once and never freed, so the mutex stays usable by threads or static destructors still
// running at process exit. It is not recursive: a caller already holding it must not call
// set_entry_wiki_skipped or set_research_note_verified, which lock it themselves.
std::mutex& kb_write_lock() {
    static auto* lock = new std::mutex();
    return *lock;
}

namespace {

// Guards only the stored callback and is separate from kb_write_lock, so replacing or firing the
// notifier does not wait for a library write.
std::mutex& notifier_lock() {
    static auto* lock = new std::mutex();
    return *lock;
}
std::function<void()>& notifier() {
    static auto* fn = new std::function<void()>();
    return *fn;
}

// Logs the label and the kind of the error, not the path. Callers that pass errno must do so
// before another system call can overwrite it.
void log_write_failure(std::string_view label, int err) {
    base::append_diagnostic_log_line("[local_kb] 库页写入失败（" + std::string(label) + "）：" +
                                     std::string(core::IoError::from_errno(err).kind_name()));
}

// Keeps empty parts: "a//b" gives "a", "", "b", "a/" gives "a", "", and empty text gives one empty
// part. Callers must decide what an empty part means.
std::vector<std::string> split_slash(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound is inclusive so that text ending in a slash still yields its last, empty part.
    while (start <= text.size()) {
        const size_t at = text.find('/', start);
        parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// The flags come from lstat, so a link is reported as a link even when it points to a directory or
// a file. At most one flag is set; sockets, devices and the like have none.
struct DirEntry {
    std::string name;
    bool is_dir = false, is_link = false, is_file = false;
};

// Returns nullopt only when the directory can't be opened, which callers keep apart from an empty
// directory. The order is whatever readdir gives, so callers that need an order sort the result.
std::optional<std::vector<DirEntry>> list_dir(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::vector<DirEntry> out;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry that can't be examined, for instance because it vanished after readdir returned
        // it, is left out instead of failing the whole listing.
        if (::lstat((dir / e->d_name).c_str(), &st) != 0) continue;
        out.push_back({std::string(name), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), S_ISREG(st.st_mode)});
    }
    ::closedir(d);
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts exactly eight digits, a hyphen and six digits, as in 20240315-093005. Only the shape is
// checked, so month 13 still passes here.
bool is_stamp(std::string_view t) {
    return t.size() == 15 && all_digits(t.substr(0, 8)) && t[8] == '-' && all_digits(t.substr(9));
}

// Reads the stamp as local wall time: 20240315-093005 splits into 2024, 03, 15, 09, 30 and 05. A
// malformed stamp, or values from_local can't turn into a time, give an empty string. The shape
// check comes first because std::stoul throws on text without digits.
std::string local_rfc3339_of_stamp(std::string_view stamp) {
    if (!is_stamp(stamp)) return {};
    auto num = [&](size_t at, size_t n) { return static_cast<unsigned>(std::stoul(std::string(stamp.substr(at, n)))); };
    const auto t = core::from_local(static_cast<int>(num(0, 4)), num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2));
    if (!t) return {};
    return core::format_rfc3339_local(*t, core::Rfc3339Digits::Seconds);
}

}  // namespace

// Copies the callback under the lock and calls it after release, so the callback may itself
// replace the notifier without deadlocking. A callback taken just before a replacement can
// therefore still run after it. With no callback set, nothing happens.
void notify_kb_changed() {
    std::function<void()> fn;
    {
        std::lock_guard lock(notifier_lock());
        fn = notifier();
    }
    if (fn) fn();
}

void set_kb_changed_notifier(std::function<void()> fn) {
    std::lock_guard lock(notifier_lock());
    notifier() = std::move(fn);
}

bool is_plain_kb_segment(std::string_view s) { return is_safe_kb_path_component(s); }

// Reduces the resolver's errors to two codes: an Io failure is logged and becomes io_error, every
// other kind becomes kb_path_unsafe. Used where the folder is about to be written to or pruned;
// the reading functions use find_kb_folder instead.
std::expected<fs::path, std::string> ensure_kb_folder(const fs::path& root, std::string_view relative_folder) {
    auto folder = resolve_kb_path_canonical(root, relative_folder);
    if (folder) return std::move(*folder);
    if (folder.error().kind != LocalKbError::Kind::Io) return std::unexpected("kb_path_unsafe");
    base::append_diagnostic_log_line("[local_kb] 库页写入失败（建目录）：" + folder.error().detail);
    return std::unexpected("io_error");
}

// Looks a folder up without creating anything. The root may itself be reached through a link,
// since it is made canonical first, but below it each segment must be a real directory: lstat sees
// a link as a link and the lookup ends with nullopt.
std::optional<fs::path> find_kb_folder(const fs::path& root, std::string_view relative_folder) {
    std::error_code ec;
    fs::path current = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    for (const auto& seg : split_slash(relative_folder)) {
        // Doubled, leading and trailing slashes are ignored, so "a//b/" finds the same folder as
        // "a/b", and an empty path gives the root itself.
        if (seg.empty()) continue;
        if (!is_plain_kb_segment(seg)) return std::nullopt;
        current /= seg;
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    }
    return current;
}

// Works out the permitted actions from the path and the header in the given text, so the text must
// be the entry's current content. Missing header values count as empty for classification, and a
// missing wiki_status is neither pending nor skipped.
KbEntryActions kb_entry_actions_for(const fs::path& root, std::string_view relative_path, std::string_view text) {
    const std::string_view header = card_header_text(text);
    const bool has_header = find_card_header(text).has_value();
    const auto material_kind = read_card_header_value(header, "material_kind").value_or("");
    const auto source_label = read_card_header_value(header, "source_label").value_or("");
    const auto status = read_card_header_value(header, "wiki_status");
    const auto cls = classify_kb_entry(relative_path, material_kind, source_label);
    // No map and an empty map are different inputs: an article passes nullopt, any other kind
    // passes a map that is present but empty.
    std::optional<WikiSourceMap> cache;
    if (cls.kind != "article") cache = WikiSourceMap{};
    return kb_entry_actions(root, relative_path, cls.kind, status == "pending_review", status == "skipped", has_header,
                            cache);
}

// ---------------------------------------------------------------- backups

EntryBackupLocation entry_backup_location(std::string_view relative_path) {
    // Backslashes are unified first so both spellings share one backup folder. For
    // "laws/tax/vat.md" the result is folder 00_ARCHIVE/改前/laws/tax and stem "vat"; an entry at
    // the top level uses 00_ARCHIVE/改前 itself.
    std::string rel(relative_path);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const size_t slash = rel.rfind('/');
    EntryBackupLocation loc;
    loc.folder = slash == std::string::npos ? "00_ARCHIVE/改前" : "00_ARCHIVE/改前/" + rel.substr(0, slash);
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name.ends_with(".md")) name.resize(name.size() - 3);
    loc.stem = std::move(name);
    return loc;
}

// Recognises "stem.STAMP.md" and "stem.STAMP-N.md". With stem "vat", "vat.20240315-093005.md" has
// sequence 1 and "vat.20240315-093005-2.md" has sequence 2. The stamp must directly follow the
// stem and its dot, so "vat.old.20240315-093005.md" belongs to the stem "vat.old" and is refused
// for "vat".
std::optional<BackupName> parse_entry_backup_name(std::string_view file_name, std::string_view stem) {
    if (!file_name.starts_with(stem) || !file_name.ends_with(".md")) return std::nullopt;
    std::string_view rest = file_name.substr(stem.size());
    // At least four characters are needed for the dot and ".md" not to overlap; otherwise the
    // subtraction of 4 on the next step would wrap around for a name such as "vat.md".
    if (!rest.starts_with('.') || rest.size() < 4) return std::nullopt;
    rest = rest.substr(1, rest.size() - 4);
    if (rest.size() < 15 || !is_stamp(rest.substr(0, 15))) return std::nullopt;
    if (rest.size() == 15) return BackupName{std::string(rest), 1};
    // Ten digits are enough for any 32-bit number and can't overflow the 64-bit parse, so
    // std::stoull does not throw; the range check afterwards refuses what doesn't fit in 32 bits.
    if (rest[15] != '-' || !all_digits(rest.substr(16)) || rest.size() - 16 > 10) return std::nullopt;
    const std::uint64_t seq = std::stoull(std::string(rest.substr(16)));
    if (seq > 0xFFFFFFFFull) return std::nullopt;
    return BackupName{std::string(rest.substr(0, 15)), static_cast<std::uint32_t>(seq)};
}

// The stamp shows the wall clock of the request's own offset, not UTC. For
// 2024-03-15T09:30:05+08:00 the UTC time is 01:30:05; adding 28800 seconds gives 20240315-093005.
// A request time that doesn't parse falls back to the clock's local time.
std::string kb_stamp_of(std::string_view request_time, const core::Clock& clock) {
    core::CivilDateTime c;
    if (auto parsed = core::parse_rfc3339_detailed(request_time)) {
        c = core::to_utc_civil(parsed->utc + std::chrono::seconds(parsed->offset_seconds));
    } else {
        c = core::to_local(clock.now());
    }
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Returns the path of the new copy, or an empty optional when an existing backup already holds the
// same bytes. The caller should keep this result: it is what discard_fresh_backup needs to undo
// the copy if the change itself fails. It does not prune; that is prune_entry_backups.
std::expected<std::optional<fs::path>, std::string> backup_entry_before_change(const fs::path& root,
                                                                               const fs::path& file_path,
                                                                               std::string_view relative_path,
                                                                               std::string_view request_time) {
    const auto loc = entry_backup_location(relative_path);
    const fs::path folder = QM_TRY(ensure_kb_folder(root, loc.folder));
    // A failed read isn't reported at once. It skips the duplicate search and surfaces below as
    // the copy's error, so it is logged like any other failed backup.
    auto current = core::read_file(file_path);
    if (current) {
        if (auto entries = list_dir(folder)) {
            for (const auto& e : *entries) {
                if (!e.is_file || !core::is_valid_utf8(e.name) || !parse_entry_backup_name(e.name, loc.stem)) continue;
                auto kept = core::read_file(folder / e.name);
                // Any earlier version counts, not just the newest, so changing an entry back and
                // forth between two texts doesn't push other versions out of the five that pruning
                // keeps.
                if (kept && *kept == *current) return std::optional<fs::path>();
            }
        }
    }
    const std::string stamp = kb_stamp_of(request_time);
    const auto entries = list_dir(folder);
    if (!entries) {
        log_write_failure("读备份目录", errno);
        return std::unexpected("io_error");
    }
    // Unlike the duplicate search, this pass also counts links and directories with a matching
    // name, because they occupy the name too. The first backup in a second has no suffix and
    // counts as 1, so the next becomes "-2", then "-3".
    std::optional<std::uint32_t> highest;
    for (const auto& e : *entries) {
        const auto name = parse_entry_backup_name(e.name, loc.stem);
        if (name && name->time == stamp) highest = std::max(highest.value_or(0), name->sequence);
    }
    std::string file_name;
    if (!highest) {
        file_name = loc.stem + "." + stamp + ".md";
    } else {
        // Once sequence 9999 is present for one second, the backup is refused and the call returns
        // io_error.
        if (*highest >= 9999) return std::unexpected("io_error");
        file_name = fmt::format("{}.{}-{}.md", loc.stem, stamp, *highest + 1);
    }
    const fs::path target = folder / file_name;
    struct stat st {};
    // lstat also notices a dangling link under this name. The name can still be taken after this
    // check, which is why the AlreadyExists case is handled separately below.
    if (::lstat(target.c_str(), &st) == 0) return std::unexpected("io_error");
    // The copy takes its name only once it is whole and flushed: a crash
    // mid-copy must not leave a truncated "earlier version" to restore.
    core::IoResult<void> copied = current ? core::IoResult<void>() : std::unexpected(current.error());
    if (copied) {
        struct stat source {};
        // The copy keeps the entry's permission bits, and falls back to the default user mode if
        // they can't be read.
        const mode_t mode = ::stat(file_path.c_str(), &source) == 0 ? (source.st_mode & 0777) : core::user_file_mode();
        copied = core::write_new_file(target, *current, mode);
    }
    if (!copied) {
        base::append_diagnostic_log_line("[local_kb] 改前备份失败：" + std::string(copied.error().kind_name()));
        // A name taken meanwhile is another writer's file, not our half copy.
        if (copied.error().kind != core::IoErrorKind::AlreadyExists && ::lstat(target.c_str(), &st) == 0 &&
            ::unlink(target.c_str()) != 0) {
            base::append_diagnostic_log_line("[local_kb] 清掉半截改前备份失败：" +
                                             std::string(core::IoError::last_os_error().kind_name()));
        }
        return std::unexpected("io_error");
    }
    return std::optional<fs::path>(target);
}

// Undoes a backup made for a change that then failed. An empty optional means the call created no
// file, so the older identical backup is left alone. A file that is already gone counts as
// success; other failures are only logged.
void discard_fresh_backup(const std::optional<fs::path>& backup) {
    if (!backup) return;
    if (::unlink(backup->c_str()) != 0 && errno != ENOENT) {
        base::append_diagnostic_log_line("[local_kb] 回滚本次改前备份失败：" +
                                         std::string(core::IoError::last_os_error().kind_name()));
    }
}

namespace {

struct Named {
    std::string name;
    BackupName parsed;
};

// Returns the regular files that are backups of this stem, oldest first. The optional listed flag
// tells an unreadable folder from one without backups, since both give an empty vector.
std::vector<Named> backups_in(const fs::path& folder, std::string_view stem, bool* listed) {
    std::vector<Named> out;
    const auto entries = list_dir(folder);
    if (listed) *listed = entries.has_value();
    if (!entries) return out;
    for (const auto& e : *entries) {
        if (!e.is_file || !core::is_valid_utf8(e.name)) continue;
        if (auto parsed = parse_entry_backup_name(e.name, stem)) out.push_back({e.name, *parsed});
    }
    // Stamps have a fixed width, so comparing them as text orders them by time. The sequence is
    // compared as a number; as text, "-10" would come before "-2".
    std::sort(out.begin(), out.end(), [](const Named& a, const Named& b) {
        if (a.parsed.time != b.parsed.time) return a.parsed.time < b.parsed.time;
        return a.parsed.sequence < b.parsed.sequence;
    });
    return out;
}

}  // namespace

// Keeps the five newest backups and deletes the rest as best it can: errors are ignored and a file
// that can't be removed is tried again by a later prune.
void prune_entry_backups(const fs::path& root, std::string_view relative_path) {
    const auto loc = entry_backup_location(relative_path);
    const auto folder = ensure_kb_folder(root, loc.folder);
    if (!folder) return;
    bool listed = false;
    const auto all = backups_in(*folder, loc.stem, &listed);
    if (!listed || all.size() <= 5) return;
    // The list runs oldest first, so with seven backups the indices 0 and 1 are deleted and 2 to 6
    // stay.
    for (size_t i = 0; i + 5 < all.size(); ++i) (void)::unlink((*folder / all[i].name).c_str());
}

// Returns at most five backups, newest first. The entry must be readable, otherwise its read error
// is returned. A missing backup folder means an empty list, whereas a folder that exists but can't
// be listed is io_error.
std::expected<std::vector<KbEntryBackup>, std::string> list_entry_backups(const fs::path& root,
                                                                          std::string_view relative_path) {
    const auto entry = QM_TRY(read_kb_text_file(root, relative_path));
    // Uses the path returned by the read rather than the caller's spelling, so the backup folder
    // is derived from the same form of the path.
    const auto loc = entry_backup_location(entry.relative_path);
    std::vector<KbEntryBackup> out;
    const auto folder = find_kb_folder(root, loc.folder);
    if (!folder) return out;
    bool listed = false;
    auto all = backups_in(*folder, loc.stem, &listed);
    if (!listed) {
        log_write_failure("读改前目录", errno);
        return std::unexpected("io_error");
    }
    std::reverse(all.begin(), all.end());
    for (size_t i = 0; i < all.size() && i < 5; ++i)
        out.push_back({all[i].name, local_rfc3339_of_stamp(all[i].parsed.time)});
    return out;
}

// Turns a backup id from the caller into a path. The id must be one plain segment and parse as a
// backup of this very entry, so it can't name another entry's backup or an unrelated file in the
// same folder.
std::expected<fs::path, std::string> locate_entry_backup(const fs::path& root, std::string_view relative_path,
                                                         std::string_view backup_id) {
    if (!is_plain_kb_segment(backup_id) || backup_id.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected("kb_path_unsafe");
    const auto loc = entry_backup_location(relative_path);
    if (!parse_entry_backup_name(backup_id, loc.stem)) return std::unexpected("kb_path_unsafe");
    const auto folder = find_kb_folder(root, loc.folder);
    if (!folder) return std::unexpected("not_found");
    const fs::path path = *folder / std::string(backup_id);
    struct stat st {};
    // lstat examines the name itself, so a link is refused instead of followed. The size is
    // checked before anything is read; a file of exactly kKbMaxFileBytes is still accepted.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected("not_found");
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return std::unexpected("kb_path_unsafe");
    if (static_cast<std::uint64_t>(st.st_size) > kKbMaxFileBytes) return std::unexpected("too_big");
    return path;
}

// The entry itself must still be readable before one of its backups is. A backup that isn't valid
// UTF-8 is reported as io_error, without a log line.
std::expected<std::string, std::string> read_entry_backup(const fs::path& root, std::string_view relative_path,
                                                          std::string_view backup_id) {
    const auto entry = QM_TRY(read_kb_text_file(root, relative_path));
    const fs::path path = QM_TRY(locate_entry_backup(root, entry.relative_path, backup_id));
    auto bytes = core::read_file(path);
    if (!bytes) {
        log_write_failure("读改前版本", bytes.error().os_code);
        return std::unexpected("io_error");
    }
    if (!core::is_valid_utf8(*bytes)) return std::unexpected("io_error");
    return std::move(*bytes);
}

// ---------------------------------------------------------------- trash

std::string trash_index_json(const TrashIndex& index) {
    // The key names must match those in read_trash_index, which discards the whole index if a
    // required one is missing. Index entries are written in the object form, though the reader
    // takes arrays as well.
    Json j = Json::object();
    j["source"] = index.source;
    j["reason"] = index.reason;
    Json items = Json::array();
    for (const auto& i : index.items) items.push_back(Json{{"relative", i.relative}, {"is_dir", i.is_dir}});
    j["items"] = std::move(items);
    Json entries = Json::array();
    for (const auto& e : index.index_entries) {
        entries.push_back(Json{{"key", e.key},
                               {"relative", e.relative},
                               {"path", e.path},
                               {"query_type", e.query_type},
                               {"summary", e.summary},
                               {"cached_at", e.cached_at}});
    }
    j["index_entries"] = std::move(entries);
    return core::to_json_text(j);
}

// Creates an empty batch folder containing only its index; moving the items in is left to the
// caller. The id is the stamp plus six hex digits, such as 20240315-093005-3fa9c1, which keeps
// deletions within the same second apart.
std::expected<TrashBatch, LocalKbError> create_trash_batch(const fs::path& root, std::string_view request_time,
                                                           std::string_view source, std::string_view reason,
                                                           const std::vector<TrashItemEntry>& items,
                                                           const std::vector<TrashIndexEntry>& index_entries) {
    const fs::path trash = QM_TRY(resolve_kb_path_canonical(root, kTrashRoot));
    const std::string stamp = kb_stamp_of(request_time);
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string hex = core::new_uuid_v4();
        hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
        const std::string id = stamp + "-" + hex.substr(0, 6);
        const fs::path folder = trash / id;
        // mkdir both tests and claims the name in one step, so two writers can't end up sharing a
        // batch. Only a name already taken leads to another of the five attempts; other errors end
        // the call.
        if (::mkdir(folder.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(LocalKbError::io(errno));
        }
        const TrashIndex index{std::string(source), std::string(reason), items, index_entries};
        if (auto w = core::write_new_file(folder / ".trash.json", trash_index_json(index), 0644); !w) {
            std::error_code ignored;
            // Without its index the batch would later be listed with default source and reason, so
            // the new folder is removed again.
            fs::remove_all(folder, ignored);
            return std::unexpected(LocalKbError::of(LocalKbError::Kind::Io, w.error().text()));
        }
        return TrashBatch{id, folder};
    }
    return std::unexpected(LocalKbError::of(LocalKbError::Kind::Other, "连续几次都没建出删除批次目录"));
}

// Returns nullopt if the file is missing or any part has the wrong type; a damaged index is never
// used in part. Source and reason are required, while the two lists may be absent or null and then
// stay empty.
std::optional<TrashIndex> read_trash_index(const fs::path& batch_folder) {
    auto text = core::read_file(batch_folder / ".trash.json");
    if (!text) return std::nullopt;
    auto parsed = core::parse_json(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    auto text_of = [&](const Json& o, const char* key) -> std::optional<std::string> {
        const auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    TrashIndex index;
    auto source = text_of(j, "source");
    auto reason = text_of(j, "reason");
    if (!source || !reason) return std::nullopt;
    index.source = *source;
    index.reason = *reason;
    if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& item : *it) {
            if (!item.is_object()) return std::nullopt;
            auto rel = text_of(item, "relative");
            if (!rel) return std::nullopt;
            bool is_dir = false;
            // A missing is_dir means false, but one that is present must be a boolean; even null
            // makes the index unreadable.
            if (auto d = item.find("is_dir"); d != item.end()) {
                if (!d->is_boolean()) return std::nullopt;
                is_dir = d->get<bool>();
            }
            index.items.push_back({*rel, is_dir});
        }
    }
    if (auto it = j.find("index_entries"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& e : *it) {
            TrashIndexEntry entry;
            // The two arrays run in parallel, and their order is also the order of the array form.
            // A new or moved field must change in both, along with the count of 6.
            std::string* fields[] = {&entry.key, &entry.relative, &entry.path, &entry.query_type, &entry.summary, &entry.cached_at};
            const char* names[] = {"key", "relative", "path", "query_type", "summary", "cached_at"};
            // An entry is an object of the six members or an array of exactly
            // the six texts in the same order.
            if (e.is_array()) {
                if (e.size() != 6) return std::nullopt;
                for (std::size_t i = 0; i < 6; ++i) {
                    if (!e[i].is_string()) return std::nullopt;
                    *fields[i] = e[i].get<std::string>();
                }
            } else if (e.is_object()) {
                for (int i = 0; i < 6; ++i) {
                    auto v = text_of(e, names[i]);
                    if (!v) return std::nullopt;
                    *fields[i] = *v;
                }
            } else {
                return std::nullopt;
            }
            index.index_entries.push_back(std::move(entry));
        }
    }
    return index;
}

namespace {

// Collects files at every depth with paths relative to the batch folder. Links are skipped and
// empty directories leave no trace, as only files are added. An unreadable subdirectory
// contributes nothing.
void walk_units(const fs::path& dir, const std::string& rel, std::vector<TrashItemEntry>& out) {
    const auto entries = list_dir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
        const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
        if (e.is_link) continue;
        if (e.is_dir) {
            walk_units(dir / e.name, child, out);
            continue;
        }
        // Only the index at the top of the batch is skipped; a deleted file of that name in a
        // subfolder is still an item.
        if (e.name == ".trash.json" && rel.empty()) continue;
        out.push_back({child, false});
    }
}

// Adds up file sizes without following links, and includes the .trash.json itself. Unreadable
// directories count as 0. Sums stop at UINT64_MAX: the comparison is made before the addition, so
// the total can't wrap to a small number.
std::uint64_t size_of_tree(const fs::path& dir) {
    std::uint64_t total = 0;
    const auto entries = list_dir(dir);
    if (!entries) return 0;
    for (const auto& e : *entries) {
        if (e.is_link) continue;
        if (e.is_dir) {
            const auto sub = size_of_tree(dir / e.name);
            total = total > UINT64_MAX - sub ? UINT64_MAX : total + sub;
            continue;
        }
        struct stat st {};
        if (::lstat((dir / e.name).c_str(), &st) == 0) {
            const auto s = static_cast<std::uint64_t>(st.st_size);
            total = total > UINT64_MAX - s ? UINT64_MAX : total + s;
        }
    }
    return total;
}

// Takes the title from the card header and falls back to the file name if the file is unreadable
// or the title is missing or blank. A title that opens with a quote is decoded as a JSON string so
// its escapes are resolved; if that fails, the file name is used, not the raw text.
std::string trash_item_title(const fs::path& file, std::string_view relative) {
    if (auto prefix = core::read_file_prefix(file, 16'384)) {
        // The 16384-byte limit can cut a multi-byte character in half, so bytes are dropped from
        // the end until the rest is valid UTF-8.
        std::string_view view = *prefix;
        while (!core::is_valid_utf8(view)) view.remove_suffix(1);
        const std::string_view header = card_header_text(view);
        if (auto raw = read_card_header_raw_value(header, "title"); raw && raw->starts_with('"')) {
            if (auto decoded = core::parse_json(*raw); decoded && decoded->is_string()) {
                const std::string t(core::trim_unicode_whitespace(decoded->get_ref<const std::string&>()));
                if (!t.empty()) return t;
            }
        } else if (auto v = read_card_header_value(header, "title")) {
            const std::string t(core::trim_unicode_whitespace(*v));
            if (!t.empty()) return t;
        }
    }
    return title_from_file_name(relative);
}

}  // namespace

// Prefers the items named in the index, because only they can tell a deleted folder from the files
// inside it. Once the index names items there is no fallback: if all of them are filtered out, the
// result is empty. Without items, every file found in the batch is its own unit, sorted by path in
// descending order.
std::vector<TrashItemEntry> trash_batch_units(const fs::path& batch_folder, const std::vector<TrashItemEntry>& index_items) {
    std::vector<TrashItemEntry> units;
    if (!index_items.empty()) {
        for (const auto& item : index_items) {
            const std::string rel = normalize_kb_relative_path(item.relative);
            // The index is file content, so its paths are checked before use: the index itself,
            // segments that aren't plain names and items no longer in the batch folder are passed
            // over.
            if (rel.empty() || rel == ".trash.json") continue;
            bool plain = true;
            for (const auto& seg : split_slash(rel)) plain = plain && is_plain_kb_segment(seg);
            if (!plain) continue;
            struct stat st {};
            if (::lstat((batch_folder / rel).c_str(), &st) != 0) continue;
            units.push_back({rel, item.is_dir});
        }
        return units;
    }
    walk_units(batch_folder, "", units);
    std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a.relative > b.relative; });
    return units;
}

Json KbTrashList::to_json() const {
    Json list = Json::array();
    for (const auto& i : items) {
        list.push_back(Json{{"trashId", i.trash_id},
                            {"originalRelative", i.original_relative},
                            {"title", i.title},
                            {"deletedAt", i.deleted_at},
                            {"source", i.source},
                            {"reason", i.reason},
                            {"batchTotal", i.batch_total}});
    }
    return Json{{"items", std::move(list)}, {"sizeBytes", size_bytes}, {"total", total}, {"truncated", truncated}};
}

// Lists newest batches first and stops adding rows at 200, while total and size_bytes go on
// counting. With 250 units the result has 200 items, a total of 250 and truncated set. A missing
// or unreadable trash folder gives an empty list, not an error.
KbTrashList list_kb_trash(const fs::path& root) {
    KbTrashList out;
    const auto trash = find_kb_folder(root, kTrashRoot);
    if (!trash) return out;
    const auto entries = list_dir(*trash);
    if (!entries) return out;
    std::vector<std::string> batches;
    for (const auto& e : *entries)
        if (e.is_dir && !e.is_link && core::is_valid_utf8(e.name)) batches.push_back(e.name);
    // Batch names begin with the stamp, so descending text order puts the latest deletion first.
    std::sort(batches.begin(), batches.end(), std::greater<>());
    for (const auto& id : batches) {
        const fs::path folder = *trash / id;
        const auto size = size_of_tree(folder);
        out.size_bytes = out.size_bytes > UINT64_MAX - size ? UINT64_MAX : out.size_bytes + size;
        const auto parts = split_slash(std::string_view(id));  // no '/' in a name: one part
        std::string stamp;
        // Cuts at the second hyphen: 20240315-093005-3fa9c1 yields 20240315-093005. A folder name
        // without a hyphen leaves the stamp empty, and deleted_at is then empty too.
        if (const size_t first = id.find('-'); first != std::string::npos) {
            const size_t second = id.find('-', first + 1);
            stamp = id.substr(0, second == std::string::npos ? std::string::npos : second);
        }
        const std::string deleted_at = local_rfc3339_of_stamp(stamp);
        const auto index = read_trash_index(folder);
        const std::string source = index ? index->source : "user";
        const std::string reason = index ? index->reason : "deleted";
        const auto units = trash_batch_units(folder, index ? index->items : std::vector<TrashItemEntry>{});
        // A batch that carries index entries is shown as a single row and adds 1 to the total,
        // however many files it holds. The row points to its first .md file, or to its first unit
        // if there is none, and its count of .md files is raised to at least 1.
        if (index && !index->index_entries.empty()) {
            if (units.empty()) continue;
            std::uint64_t md = 0;
            const TrashItemEntry* first_md = nullptr;
            for (const auto& u : units) {
                if (u.relative.ends_with(".md")) {
                    ++md;
                    if (!first_md) first_md = &u;
                }
            }
            md = std::max<std::uint64_t>(md, 1);
            ++out.total;
            if (out.items.size() < 200) {
                out.items.push_back({id, (first_md ? first_md : &units.front())->relative,
                                     fmt::format("整理元典缓存 {} 条", md), deleted_at, source, reason, md});
            }
            continue;
        }
        out.total += units.size();
        for (const auto& u : units) {
            // The total was already raised by the whole batch, so leaving the loop early loses no
            // count and avoids opening files just for titles that won't be shown.
            if (out.items.size() >= 200) break;
            std::string title;
            if (u.is_dir) {
                const size_t slash = u.relative.rfind('/');
                title = slash == std::string::npos ? u.relative : u.relative.substr(slash + 1);
            } else {
                title = trash_item_title(folder / u.relative, u.relative);
            }
            out.items.push_back({id, u.relative, title, deleted_at, source, reason, units.size()});
        }
        (void)parts;
    }
    out.truncated = out.total > out.items.size();
    return out;
}

void log_kb_write_failure(std::string_view label, int os_error) { log_write_failure(label, os_error); }

// ---------------------------------------------------------------- curation

namespace {

// A note without a header was never put up for curation.
std::string not_pending_without_header(CardEditFailure failure) {
    return failure == CardEditFailure::NoHeader ? std::string("not_pending") : card_edit_code(failure);
}

}  // namespace

// Moves an entry between pending_review and skipped. The lock covers the read, the check and the
// rewrite, so another holder of the lock can't change the entry in between. Asking to skip what
// can't be skipped, or to unskip what can't be unskipped, gives not_pending and leaves the file as
// it was.
std::expected<void, std::string> set_entry_wiki_skipped(const fs::path& root, std::string_view relative_path,
                                                        bool skipped, const RewriteSeam& seam) {
    std::lock_guard lock(kb_write_lock());
    const auto entry = QM_TRY(read_kb_text_file(root, relative_path));
    const auto actions = kb_entry_actions_for(root, entry.relative_path, entry.text);
    if (skipped ? !actions.skip : !actions.unskip) return std::unexpected("not_pending");
    auto edited = edit_card_header(entry.path, entry.text,
                                   {CardHeaderEdit::set("wiki_status", skipped ? "skipped" : "pending_review")},
                                   kVerificationKeys, seam);
    if (!edited) return std::unexpected(not_pending_without_header(edited.error()));
    return {};
}

// Sets or clears the verified mark on a research note. Entries without a header or with another
// material_kind are refused with not_research_note before any edit. The result is returned only
// after the header has been rewritten.
std::expected<NoteVerification, std::string> set_research_note_verified(const fs::path& root,
                                                                        std::string_view relative_path, bool verified,
                                                                        std::string_view now_text,
                                                                        const RewriteSeam& seam) {
    std::lock_guard lock(kb_write_lock());
    const auto entry = QM_TRY(read_kb_text_file(root, relative_path));
    const auto span = find_card_header(entry.text);
    const std::string_view header = card_header_text(entry.text);
    if (!span || read_card_header_value(header, "material_kind") != "research_note")
        return std::unexpected("not_research_note");
    NoteVerification out;
    std::vector<CardHeaderEdit> edits;
    if (verified) {
        const bool already = core::ascii_lower(read_card_header_value(header, "lawyer_verified").value_or("")) == "true";
        const auto earlier = read_card_header_value(header, "verified_at");
        // Verifying a note again keeps its first date: if lawyer_verified is already true, in any
        // letter case, and verified_at exists, that value is written back and returned. now_text
        // is used only for a new verification or when the date is missing.
        out.verified_at = already && earlier ? *earlier : std::string(now_text);
        edits = {CardHeaderEdit::set("lawyer_verified", "true"), CardHeaderEdit::set("verified_at", *out.verified_at)};
    } else {
        // The date is removed together with the mark; left behind, it would be taken for the
        // note's earlier date as soon as the flag read true again.
        edits = {CardHeaderEdit::set("lawyer_verified", "false"), CardHeaderEdit::remove("verified_at")};
    }
    out.verified = verified;
    auto edited = edit_card_header(entry.path, entry.text, edits, kVerificationKeys, seam);
    if (!edited) return std::unexpected(not_pending_without_header(edited.error()));
    return out;
}

}  // namespace qm::local_kb
