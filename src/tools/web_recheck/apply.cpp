/*
 * Applies chosen recheck results to the local knowledge base: a cache item replaces a cached
 * answer with one already fetched, while a file item replaces a local file with a note holding the
 * whole regulation. In both paths old content is copied into a dated archive folder first, the new
 * content is written and read back from disk, and old files are removed only once that check
 * passes. Cache items are applied directly; file items share one run and may call the data
 * service. Successes are then recorded in the batch state and the receipt, and each item's outcome
 * goes into the JSON reply.
 */
#include "tools/web_recheck/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "tools/connector_road/legal_data_family.h"
#include "foundation/core/fs.h"
#include "foundation/core/panic.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/kb_paths.h"
#include "tools/web_recheck/plan.h"
#include "law/yuandian/yuandian.h"

namespace qm::web_recheck {

namespace fs = std::filesystem;
using local_kb::LocalKbError;

namespace {

// Accepts only ASCII letters, digits, underscore and hyphen. With no dot or slash possible, an
// accepted name is a single path component and cannot climb out of the folder it is joined to.
// Empty names fail.
bool is_archive_name(std::string_view name, std::size_t max) {
    if (name.empty() || name.size() > max) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

LocalKbError escape(std::string_view what) { return LocalKbError::of(LocalKbError::Kind::PathEscape, std::string(what)); }
LocalKbError io(const core::IoError& e) { return LocalKbError::of(LocalKbError::Kind::Io, e.text()); }

// Uses lstat, so a symbolic link counts as not regular and is never followed. The caller's struct
// is filled only when the answer is true.
bool is_regular(const fs::path& p, struct stat* out = nullptr) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (out) *out = st;
    return true;
}

// Both sides of a text comparison must go through this same form, otherwise a difference the form
// irons out would count as a mismatch.
std::string normalized(std::string_view text) { return compare_normal_form(text); }

// Copies the files behind a cache entry into the archive and leaves the originals in place;
// removal is a later, separate step. An empty optional means the key has no entry and nothing was
// copied. An entry whose files are gone from disk is still returned, so the caller can take it off
// the index.
std::expected<std::optional<local_kb::CacheIndexEntry>, LocalKbError> archive_cache_entry_files(
    const local_kb::KbLayout& layout, const std::string& key, std::string_view archive_name) {
    if (!is_archive_name(key, 96) || !is_archive_name(archive_name, 64)) return std::unexpected(escape(key));
    auto entry = find_cache_entry(layout, key);
    if (!entry) return std::optional<local_kb::CacheIndexEntry>();
    // The path was read from the index, not built here, so it is checked before being joined to
    // the cache folder.
    if (!is_safe_file_name(entry->path)) return std::unexpected(escape(entry->path));
    std::optional<fs::path> folder;
    // One entry can have two files: the one the index names and the raw answer, whose name is
    // built from the key. Either may be absent and is then skipped.
    for (const std::string& name : {entry->path, "SEARCH-" + key + ".raw.json"}) {
        const fs::path p = layout.cache_dir / name;
        if (!is_regular(p)) continue;
        // The folder is created when the first existing file turns up, so an entry without files
        // leaves no empty archive folder behind.
        if (!folder) {
            auto f = ensure_archive_folder(layout.root, archive_name);
            if (!f) return std::unexpected(f.error());
            folder = *f;
        }
        if (auto c = copy_into_archive(*folder, p, name); !c) return std::unexpected(c.error());
    }
    return entry;
}

// Takes a key off the cache index and hands back the removed entry. Files on disk are not touched;
// remove_cache_file does that afterwards.
std::expected<std::optional<local_kb::CacheIndexEntry>, LocalKbError> deregister_cache_key(const local_kb::KbLayout& layout,
                                                                                           const std::string& key) {
    if (!is_archive_name(key, 96)) return std::unexpected(escape(key));
    // Held until return, so that loading, erasing and writing the index form one step. Without it,
    // an entry added by another holder of this lock between the load and the write would be lost.
    auto guard = local_kb::yuandian_cache_lock().lock_ignoring_poison();
    auto index = local_kb::load_yuandian_cache_index(layout);
    // An index that cannot be read is never written over: nothing to take off.
    if (!index) return std::optional<local_kb::CacheIndexEntry>();
    auto it = index->find(key);
    if (it == index->end()) return std::optional<local_kb::CacheIndexEntry>();
    // Copied out first, because erasing invalidates the iterator.
    auto removed = it->second;
    index->erase(it);
    if (auto w = local_kb::write_cache_index_json(layout, *index); !w) return std::unexpected(w.error());
    return std::optional(removed);
}

// False means there was no regular file to delete, which callers accept as success; only a bad
// name or a failed unlink is an error.
std::expected<bool, LocalKbError> remove_cache_file(const local_kb::KbLayout& layout, const std::string& name) {
    if (!is_safe_file_name(name)) return std::unexpected(escape(name));
    const fs::path p = layout.cache_dir / name;
    if (!is_regular(p)) return false;
    if (::unlink(p.c_str()) != 0) return std::unexpected(io(core::IoError::last_os_error()));
    return true;
}

// The read-back check after a write. The callers here take no result from the write-back call, so
// this comparison is what decides whether the new answer really reached the cache.
bool cache_entry_matches(const local_kb::KbLayout& layout, const std::string& key, const Json& value) {
    auto response = read_cached_response(layout, key);
    // Equal as JSON: the order of an object's members does not count.
    return response && core::canonical_json_text(*response) == core::canonical_json_text(value);
}

// Tells which files the given keys still point to, so that a file shared with a live entry is not
// deleted. Keys without an entry add nothing.
std::set<std::string> cache_entry_file_names(const local_kb::KbLayout& layout, const std::vector<std::string>& keys) {
    std::set<std::string> out;
    for (const auto& k : keys)
        if (auto e = find_cache_entry(layout, k)) out.insert(e->path);
    return out;
}

// Gives the text as a JSON string literal, quotes and escapes included: ab"c becomes "ab\"c". Used
// to build the line searched for in case notes. Text that cannot be serialised yields an empty
// literal instead of an exception.
std::string json_quoted(std::string_view text) {
    try {
        return core::to_json_text(Json(std::string(text)));
    } catch (...) {
        return "\"\"";
    }
}

// Moves a local file into the archive in the order copy, compare, unlink, so each failure return
// leaves the original where it was, as the shared error text promises.
std::expected<void, std::string> archive_and_remove_original(const ApplyServices& services, const fs::path& root,
                                                             const fs::path& local, const fs::path& replacement,
                                                             std::string_view archive_name) {
    std::error_code e1, e2;
    const auto a = fs::canonical(local, e1), b = fs::canonical(replacement, e2);
    // If both paths resolve to one file, that file already holds the new text, and removing it
    // would destroy the replacement. This is success with nothing archived. When either path
    // cannot be resolved the test is skipped and the copy step goes ahead.
    if (!e1 && !e2 && a == b) return {};
    auto fail = [](const LocalKbError& e) {
        return std::unexpected("新法规已写入，但原文件归档失败（原文件仍在原处，可重试）:" + e.text());
    };
    auto folder = ensure_archive_folder(root, archive_name);
    if (!folder) return fail(folder.error());
    const std::string name = local.filename().string();
    if (!core::is_valid_utf8(name)) return fail(escape(local.string()));
    auto copy = copy_into_archive(*folder, local, name);
    if (!copy) return fail(copy.error());
    // Both files are read again from disk and compared byte for byte; a read failure on either
    // side counts as a mismatch and keeps the original.
    auto original = core::read_file(local);
    auto copied = core::read_file(*copy);
    if (!original || !copied || *original != *copied)
        return fail(LocalKbError::of(LocalKbError::Kind::Io, "归档副本与原文件不一致，原文件已保留"));
    // An optional hook that runs after the comparison and just before the unlink, the last point
    // at which the original still exists.
    if (services.before_remove_original) services.before_remove_original();
    if (::unlink(local.c_str()) != 0) return fail(io(core::IoError::last_os_error()));
    (void)core::fsync_dir(local.parent_path());
    return {};
}

}  // namespace

// ---------------------------------------------------------------- archive

std::expected<fs::path, LocalKbError> ensure_archive_folder(const fs::path& root, std::string_view name) {
    // SIZE_MAX switches off the length limit here, but the empty and character checks still apply.
    // A folder that already exists is fine, so items handled on one date share it.
    if (!is_archive_name(name, SIZE_MAX)) return std::unexpected(escape(name));
    const fs::path folder = root / "00_ARCHIVE" / std::string(name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(io(core::IoError::from_errno(ec.value())));
    return folder;
}

// Copies a file under a free name and returns the path really used, which may differ from the
// requested name. An archived file is never overwritten: a second "law.v1.md" becomes
// "law.v1-2.md", a third "law.v1-3.md".
std::expected<fs::path, LocalKbError> copy_into_archive(const fs::path& folder, const fs::path& source,
                                                        std::string_view name) {
    auto bytes = core::read_file(source);
    if (!bytes) return std::unexpected(io(bytes.error()));
    const std::string n(name);
    const auto dot = n.rfind('.');
    // A leading dot does not start an extension, so ".md" has the stem ".md" and its second copy
    // is ".md-2". A name without a dot also takes the number at its end.
    const bool has_ext = dot != std::string::npos && dot != 0;
    const std::string stem = has_ext ? n.substr(0, dot) : n;
    const std::string ext = has_ext ? n.substr(dot) : "";
    // Attempt 1 is the plain name, and attempts 2 to 200 carry their number. The bound stops an
    // endless search in a crowded folder.
    for (int attempt = 1; attempt <= 200; ++attempt) {
        const fs::path candidate = folder / (attempt == 1 ? n : fmt::format("{}-{}{}", stem, attempt, ext));
        // O_EXCL makes the existence test and the creation one atomic step, so two writers cannot
        // both get the same name. A taken name gives EEXIST and moves on to the next number; any
        // other error ends the copy.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(io(core::IoError::last_os_error()));
        }
        auto w = core::write_all_fd(fd, *bytes);
        const bool synced = w && ::fsync(fd) == 0;
        // Taken before close, which may change errno. It is used only when the write succeeded and
        // fsync failed.
        const auto err = core::IoError::last_os_error();
        ::close(fd);
        if (!w) return std::unexpected(io(w.error()));
        if (!synced) return std::unexpected(io(err));
        (void)core::fsync_dir(folder);
        return candidate;
    }
    return std::unexpected(LocalKbError::of(LocalKbError::Kind::Io, "归档目录里撞名太多，已停止"));
}

// Copies the notes that carry the marker into the archive and returns how many. The notes stay in
// place. A notes folder that cannot be opened counts as zero matches, not as an error, so a
// knowledge base without notes can still be updated.
std::expected<std::size_t, LocalKbError> archive_matching_notes(const fs::path& root, std::string_view prefix,
                                                                std::string_view marker, std::string_view archive_name) {
    std::error_code ec;
    fs::directory_iterator it(root / "raw" / "notes", ec), end;
    if (ec) return 0;
    std::size_t copied = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!core::is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(".md") || name.size() <= 2) continue;
        struct stat st {};
        // The size is checked before reading, so an oversized note is skipped without being loaded
        // into memory.
        if (!is_regular(it->path(), &st) || static_cast<std::uint64_t>(st.st_size) > local_kb::kKbMaxFileBytes) continue;
        auto text = core::read_file(it->path());
        if (!text || !core::is_valid_utf8(*text)) continue;
        // Only the first 2000 characters are searched, so a marker quoted deep in a note's body
        // does not make it a match. find_regulation_note uses the same limit.
        if (std::string_view(core::prefix_scalars(*text, 2000)).find(marker) == std::string_view::npos) continue;
        auto folder = ensure_archive_folder(root, archive_name);
        if (!folder) return std::unexpected(folder.error());
        if (auto c = copy_into_archive(*folder, it->path(), name); !c) return std::unexpected(c.error());
        ++copied;
    }
    return copied;
}

// Looser than is_archive_name: dots and non-ASCII characters pass, since real file names contain
// them. Refusing both slashes and the two dot names keeps the name to one path component;
// "a..b.md" is accepted.
bool is_safe_file_name(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name != "." && name != "..";
}

bool file_contains_normalized(const fs::path& file, std::string_view needle) {
    const std::string n = normalized(needle);
    // An empty search text would be found in every file, so a needle that normalises to nothing
    // must count as not contained.
    if (n.empty()) return false;
    auto text = core::read_file(file);
    if (!text || !core::is_valid_utf8(*text)) return false;
    return normalized(*text).find(n) != std::string::npos;
}

// Builds the identifying line of a regulation note, trying "fgid" before "id" and skipping blank
// or non-string values. With "fgid" blank and "id" set to "12", the number in the marker is 12.
// The backticks on both sides stop 12 from matching a note for 123.
std::optional<std::string> regulation_note_marker(const Json& response) {
    if (!response.is_object()) return std::nullopt;
    auto d = response.find("data");
    if (d == response.end() || !d->is_object()) return std::nullopt;
    for (const char* k : {"fgid", "id"})
        if (auto v = d->find(k); v != d->end() && v->is_string()) {
            const auto t = core::trim_unicode_whitespace(v->get_ref<const std::string&>());
            if (!t.empty()) return "法规 ID：`" + std::string(t) + "`";
        }
    return std::nullopt;
}

// Returns the first matching note in directory order, which is unspecified, so callers that need
// certain text in it must check with file_contains_normalized. Nothing is returned when the folder
// cannot be opened or no note carries the marker.
std::optional<fs::path> find_regulation_note(const fs::path& root, std::string_view marker) {
    std::error_code ec;
    fs::directory_iterator it(root / "raw" / "notes", ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!core::is_valid_utf8(name) || name.size() <= 13 || !name.starts_with("[元典法规]") || !name.ends_with(".md"))
            continue;
        if (!is_regular(it->path())) continue;
        auto text = core::read_file(it->path());
        if (!text || !core::is_valid_utf8(*text)) continue;
        if (std::string_view(core::prefix_scalars(*text, 2000)).find(marker) != std::string_view::npos) return it->path();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- cache items

std::expected<std::uint32_t, std::string> apply_cache_item(const ApplyServices& services, const RecheckApplyItem& item,
                                                           std::string_view date) {
    // The layout is dereferenced without a test, so the caller must have checked it, as
    // apply_web_recheck_items does. Success always reports 0 credits, because the answer was
    // fetched during the recheck and no call is made here.
    const auto& layout = *services.layout;
    const CachedBaseline* old = item.target ? std::get_if<CachedBaseline>(&item.target->baseline) : nullptr;
    if (!old || old->cache_key.empty()) return std::unexpected(std::string("这一条不是元典缓存条目"));
    const std::string& tool = item.fetch.tool;
    auto args = connector_road::normalize_yuandian_input(tool, item.fetch.arguments);
    if (!args) return std::unexpected("无法还原新条目的缓存 key:" + args.error());
    auto service = yuandian::yuandian_cache_key(tool, *args);
    if (!service) return std::unexpected("无法还原新条目的缓存 key:" + service.error().display());
    // The derived key pair serves only for this service check; the key the new answer is looked up
    // under comes from request_cache_key below.
    if (service->first != "rh_case_details" && service->first != "rh_ft_detail")
        return std::unexpected(std::string("这类条目不支持更新缓存"));
    const auto filed_key = connector_road::request_cache_key(tool, *args);
    if (!filed_key) return std::unexpected(std::string("无法还原新条目的缓存 key:yuandian_cache_key_invalid"));
    const std::string& new_key = *filed_key;
    const std::string archive = fmt::format("recheck-{}", date);
    // Must come before any write: the new answer may land on the same entry and replace its file,
    // after which the old version could no longer be copied.
    auto old_entry = archive_cache_entry_files(layout, old->cache_key, archive);
    if (!old_entry) return std::unexpected("归档旧版失败，已停止更新:" + old_entry.error().text());
    // Case notes are found by the old source id, not by the cache key. Having no matching note is
    // fine; only a failed copy stops the update.
    if (item.target->kind == RecheckItemKind::case_ && !old->source_id.empty())
        if (auto a = archive_matching_notes(layout.root, "[元典案例]", "yuandian_id: " + json_quoted(old->source_id), archive); !a)
            return std::unexpected("归档旧笔记失败，已停止更新:" + a.error().text());
    // Stored as the connector stores an answer: without this call's own summary.
    Json response = item.fetch.response;
    if (response.is_object()) response.erase("_quillmark_execution_summary");
    connector_road::write_back_legal_data_answer(layout.root, tool, *args, response);
    if (!cache_entry_matches(layout, new_key, response))
        return std::unexpected(std::string("新内容没能写进本机知识库，旧版保持原样，可以重新更新"));
    // The old request's answer is written back under that request's key; an
    // entry an earlier version filed under its legacy key then gives way to it.
    std::optional<std::string> written_old_key;
    if (old->request_args && old->cache_key != new_key) {
        auto old_args = connector_road::normalize_yuandian_input(tool, *old->request_args);
        auto old_key = old_args ? connector_road::request_cache_key(tool, *old_args) : std::nullopt;
        // Guards against writing under an unrelated key. The old request must lead back to the old
        // entry's key, either directly or through its legacy form; otherwise nothing is written
        // back and the old entry is simply retired below.
        if (old_key && (*old_key == old->cache_key || connector_road::legacy_response_key(tool, *old_args) == old->cache_key)) {
            connector_road::write_back_legal_data_answer(layout.root, tool, *old_args, response);
            if (!cache_entry_matches(layout, *old_key, response))
                return std::unexpected(std::string("新内容已写入，但没能回写原来的缓存条目，旧版保持原样，可以重新更新"));
            written_old_key = std::move(*old_key);
        }
    }
    // True only if the old key itself was rewritten. If the entry sat under legacy key A and its
    // request now gives B, B is written, this is false, and A is retired. An empty optional never
    // equals the key, so no write-back also gives false.
    const bool wrote_back = written_old_key == old->cache_key;
    // Each affected key is marked as changed in the response store. Without a written-back key,
    // the new key fills the third place and is marked again. A failed mark is only logged, since
    // the cache already holds the new answer.
    if (services.response_store)
        for (const std::string* key : {&old->cache_key, &new_key, written_old_key ? &*written_old_key : &new_key})
            if (auto m = connector_road::mark_response_key_changed(*services.response_store, *key); !m)
                base::append_diagnostic_log_line(fmt::format("[web-recheck] mark_changed_failed key={} error={}", *key, m.error()));
    if (!*old_entry) return 0u;
    // The index entry goes before the files, so a failure in between leaves an unregistered file,
    // not an index entry pointing at nothing.
    if (!wrote_back && old->cache_key != new_key)
        if (auto d = deregister_cache_key(layout, old->cache_key); !d)
            return std::unexpected("新内容已写入，但摘旧缓存登记失败:" + d.error().text());
    std::vector<std::string> kept_keys{new_key};
    if (written_old_key) kept_keys.push_back(*written_old_key);
    // The old entry's path was captured before the writes. If a kept key now points to that same
    // file, it holds the new answer and must stay; if the answer moved to another file name, the
    // old one is deleted even when the key is unchanged.
    if (!cache_entry_file_names(layout, kept_keys).contains((*old_entry)->path))
        if (auto r = remove_cache_file(layout, (*old_entry)->path); !r)
            return std::unexpected("清理旧版文件失败:" + r.error().text());
    // This file's name contains the old key, so it is removed only when that key has been given
    // up.
    if (!wrote_back && old->cache_key != new_key)
        if (auto r = remove_cache_file(layout, "SEARCH-" + old->cache_key + ".raw.json"); !r)
            return std::unexpected("清理旧版文件失败:" + r.error().text());
    return 0u;
}

// ---------------------------------------------------------------- file items

std::vector<std::pair<std::string, std::expected<std::uint32_t, std::string>>> run_file_apply_task(
    const ApplyServices& services, RecheckLegalDataPort& port, const std::vector<RecheckApplyItem>& items,
    const std::string& batch_id, std::string_view date) {
    // Holds one outcome per item, in item order; an item's error does not stop the ones after it.
    // Without a layout there is a single error under an empty key.
    std::vector<std::pair<std::string, std::expected<std::uint32_t, std::string>>> out;
    if (!services.layout) {
        out.push_back({"", std::unexpected(std::string("本机知识库不可用，无法更新"))});
        return out;
    }
    const auto& layout = *services.layout;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        auto one = [&]() -> std::expected<std::uint32_t, std::string> {
            const auto* local = item.target ? std::get_if<LocalBaseline>(&item.target->baseline) : nullptr;
            if (!local) return std::unexpected(std::string("这一条不是本机文件"));
            // This path would remove the file without taking its entry off the cache index, so
            // files in the cache folder are left to apply_cache_item.
            if (local->local_path.starts_with("raw/yuandian-cache/"))
                return std::unexpected(std::string("缓存目录里的文件按缓存条目更新，不走「更新此文件」，本机文件未改动"));
            auto path = local_kb::resolve_kb_relative_path(layout.root, local->local_path);
            if (!path) return std::unexpected("本机文件不可用，未更新:" + path.error().text());
            if (auto st = local_kb::stat_kb_entry(*path); !st || !S_ISREG(st->st_mode))
                return std::unexpected("本机文件不可用，未更新:" +
                                       LocalKbError::of(LocalKbError::Kind::FileNotFound, local->local_path).text());
            const std::string archive = fmt::format("recheck-{}", date);
            const auto& fetch = item.fetch;
            std::optional<std::string> article;
            // The pointer is tested before at(), which throws on a missing path. A response of
            // another shape just leaves the article empty and rules out the shortcut below.
            if (fetch.response.contains(Json::json_pointer("/data/content")) &&
                fetch.response.at(Json::json_pointer("/data/content")).is_string()) {
                const auto t = core::trim_unicode_whitespace(fetch.response.at(Json::json_pointer("/data/content")).get_ref<const std::string&>());
                if (!t.empty()) article = std::string(t);
            }
            // Shortcut without a paid call: if a note for this regulation already contains the
            // freshly fetched article, that note serves as the replacement and the item costs 0
            // credits.
            if (fetch.fgid && article)
                if (auto note = find_regulation_note(layout.root, "法规 ID：`" + *fetch.fgid + "`");
                    note && file_contains_normalized(*note, *article)) {
                    if (auto a = archive_and_remove_original(services, layout.root, *path, *note, archive); !a)
                        return std::unexpected(a.error());
                    return 0u;
                }
            // The name from the fetch wins over the one recorded with the item's law; with
            // neither, only the id is left to build the request from.
            const std::optional<std::string> name = fetch.fgmc ? fetch.fgmc
                                                    : item.target->law ? std::optional(item.target->law->law_name)
                                                                       : std::nullopt;
            auto args = regulation_detail_args(fetch.fgid, name);
            if (!args) return std::unexpected(std::string("缺少法规名，无法取整部法规"));
            // The item's position among the file items keeps call ids distinct within a batch:
            // batch b1 gives "recheck-b1-0-apply", then "recheck-b1-1-apply".
            auto answer = port.call_recheck_tool("get_regulation_detail", *args, fmt::format("recheck-{}-{}-apply", batch_id, i));
            auto r = classify_recheck_result(answer.text, answer.is_error);
            if (r.kind == RecheckStepResult::Kind::failed) return std::unexpected(r.message);
            if (r.kind == RecheckStepResult::Kind::stop)
                return std::unexpected(std::string(r.stop == RecheckStopSignal::monthly_cap ? kMonthlyCapStop : kUnavailableStop));
            // Read before the content checks, so that the later failure messages can tell the user
            // what the call has already cost.
            const std::uint32_t credits = read_recheck_credits(r.value);
            const Json::json_pointer fgmc_at("/data/fgmc"), content_at("/data/content");
            auto nonblank = [&](const Json::json_pointer& at) -> std::optional<std::string> {
                if (!r.value.contains(at) || !r.value.at(at).is_string()) return std::nullopt;
                const auto t = core::trim_unicode_whitespace(r.value.at(at).get_ref<const std::string&>());
                return t.empty() ? std::nullopt : std::optional(std::string(t));
            };
            const auto marker = regulation_note_marker(r.value);
            const auto content = nonblank(content_at);
            // All three are needed: the marker is how the new note is found after the write, and
            // the content is what proves it complete. If one is missing the item ends here, before
            // any file is changed.
            if (!nonblank(fgmc_at) || !content || !marker)
                return std::unexpected(fmt::format(
                    "元典没有返回整部法规现行版（可能已失效或查不到），本机文件未改动（本次已花 {} 积分）", credits));
            auto normalized_args = connector_road::normalize_yuandian_input("get_regulation_detail", *args);
            if (!normalized_args) return std::unexpected("无法还原缓存 key:" + normalized_args.error());
            // Older notes for this regulation are copied before the write-back, which may replace
            // them.
            if (auto a = archive_matching_notes(layout.root, "[元典法规]", *marker, archive); !a)
                return std::unexpected("归档旧笔记失败，本机文件未改动:" + a.error().text());
            if (services.response_store)
                if (auto key = compute_response_key("get_regulation_detail", *args); key)
                    if (auto m = connector_road::mark_response_key_changed(*services.response_store, *key); !m)
                        base::append_diagnostic_log_line(
                            fmt::format("[web-recheck] mark_changed_failed key={} error={}", *key, m.error()));
            Json stored = r.value;
            stored.erase("_quillmark_execution_summary");
            connector_road::write_back_legal_data_answer(layout.root, "get_regulation_detail", *normalized_args, stored);
            // The write-back gives no result here, so success is judged by finding the note again
            // and checking that it contains the full text. Until this passes, the user's file has
            // not been touched.
            auto note = find_regulation_note(layout.root, *marker);
            if (!note || !file_contains_normalized(*note, *content) || !file_contains_normalized(*note, *marker))
                return std::unexpected(
                    fmt::format("整部法规没能写进本机知识库，本机文件未改动（本次已花 {} 积分）", credits));
            if (auto a = archive_and_remove_original(services, layout.root, *path, *note, archive); !a)
                return std::unexpected(a.error());
            return credits;
        };
        out.push_back({item.item_key, one()});
    }
    return out;
}

// ---------------------------------------------------------------- the command

std::expected<Json, std::string> apply_web_recheck_items(WebRecheckState& state, const base::V5Paths& paths,
                                                         const ApplyServices& services, const std::string& space,
                                                         const std::string& session, const std::string& run,
                                                         const std::string& batch_id,
                                                         const std::vector<std::string>& keys) {
    if (keys.empty() || keys.size() > kMaxRecheckItems) return std::unexpected(std::string("请选择要更新的条目"));
    auto selection = state.load_apply_selection(batch_id, space, session, run, keys);
    if (!selection) return std::unexpected(selection.error());
    // Items refused while loading the selection open the result list, so the reply covers them
    // too. Cache results follow, then file results, so the order may differ from that of the keys.
    std::vector<RecheckApplyResult> results = selection->refusals;
    // Taken once, so all items of this call share one archive folder name even if midnight passes
    // while it runs.
    const std::string date = core::format_local_date(core::system_clock_instance().now());
    if (!services.layout) return std::unexpected(std::string("本机知识库不可用，无法更新"));
    std::vector<std::pair<std::string, std::uint32_t>> applied;
    std::vector<RecheckApplyItem> files;
    for (const auto& item : selection->items) {
        // File items are set aside so that one run serves them all; with cache items only, no run
        // is opened.
        if (item.mode != RecheckApplyMode::cache) {
            files.push_back(item);
            continue;
        }
        auto r = apply_cache_item(services, item, date);
        if (r) {
            applied.push_back({item.item_key, 0});
            results.push_back({item.item_key, true, std::nullopt, 0});
        } else {
            results.push_back({item.item_key, false, shorten_item_message(r.error()), 0});
        }
    }
    if (!files.empty()) {
        const std::string apply_run = core::new_uuid_v4();
        if (!services.open_run) return std::unexpected(std::string("元典通道尚未就绪，请稍后重试"));
        auto port = services.open_run(apply_run);
        if (!port) return std::unexpected(port.error());
        std::vector<std::pair<std::string, std::expected<std::uint32_t, std::string>>> outcomes;
        std::optional<std::string> failure;
        // An exception is caught here so that control still reaches close_run, and the run is
        // closed as "failed" instead of staying open.
        try {
            outcomes = run_file_apply_task(services, **port, files, batch_id, date);
        } catch (...) {
            failure = core::report_current_exception("web-recheck apply");
            base::append_diagnostic_log_line(
                fmt::format("[web-recheck] apply_task_aborted run={} error={}", apply_run, *failure));
        }
        if (services.close_run)
            if (auto c = services.close_run(apply_run, failure ? "failed" : "completed"); !c)
                base::append_diagnostic_log_line(
                    fmt::format("[web-recheck] close_run_failed run={} error={}", apply_run, c.error()));
        if (failure) return std::unexpected(std::string("更新任务异常中止"));
        for (auto& [key, outcome] : outcomes) {
            // Only successes enter the applied list with their credits. A failed item is reported
            // with 0, and any credits it spent appear only in its message text.
            if (outcome) {
                applied.push_back({key, *outcome});
                results.push_back({key, true, std::nullopt, *outcome});
            } else {
                results.push_back({key, false, shorten_item_message(outcome.error()), 0});
            }
        }
    }
    // The result is a pair: the first part goes into the receipt, the second becomes the batch in
    // the reply.
    auto marked = state.mark_items_applied(batch_id, applied);
    if (!marked) return std::unexpected(std::string("复核批次已过期"));
    // A receipt that cannot be written is only logged, because the updates are already on disk and
    // reporting an error would hide them.
    if (auto w = write_receipt(paths, marked->first); !w)
        base::append_diagnostic_log_line(
            fmt::format("[web-recheck] receipt_write_failed batch={} error={}", batch_id, w.error()));
    Json out = Json::object();
    Json list = Json::array();
    for (const auto& r : results) list.push_back(apply_result_json(r));
    out["results"] = std::move(list);
    out["batch"] = std::move(marked->second);
    return out;
}

}  // namespace qm::web_recheck
