/*
 * Moves knowledge base files into trash batches, restores whole batches, and opens trashed or live
 * files in a file manager. Trashing reads an entry, gathers the cards that go with it, creates a
 * batch and renames each file to the same relative path inside it. Restoring checks and plans
 * every unit first, moves afterwards, and undoes its moves when a later step fails. Trash and
 * restore calls hold the write lock throughout, and once files have moved they adjust the wiki
 * status of the source articles and announce the change.
 */
#include "law/local_kb/kb_trash.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/card_header.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/kb_paths.h"
#include "law/local_kb/search.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

Json KbTrashResult::to_json() const { return Json{{"trashId", trash_id}, {"alsoTrashed", also_trashed}}; }

// The trash id is written only when a batch was created, and the companion list only when it is
// not empty, so a caller must accept both being absent. A batch in which no path could be trashed
// gives just the action and the per-path results.
Json KbBatchResult::to_json() const {
    Json list = Json::array();
    for (const auto& r : results)
        list.push_back(Json{{"relativePath", r.relative_path}, {"ok", r.ok}, {"code", r.code}});
    Json j = Json::object();
    j["action"] = action;
    j["results"] = std::move(list);
    if (trash_id) j["trashId"] = *trash_id;
    if (!also_trashed.empty()) j["alsoTrashed"] = also_trashed;
    return j;
}

Json KbRestoreResult::to_json() const { return Json{{"restored", restored}, {"skipped", skipped}}; }

namespace {

const std::vector<std::string> kWikiStatusOnly = {"wiki_status"};

// Returns 0 on success and an errno value otherwise, which callers log. The hook in the options
// replaces the system call completely and must follow the same convention.
int rename_with(const KbTrashOptions& options, const fs::path& from, const fs::path& to) {
    if (options.rename) return options.rename(from, to);
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Stamps the batch that a restore creates for the files it displaces; the trash calls take their
// time text from the caller instead.
std::string now_text(const KbTrashOptions& options) {
    const core::Clock& clock = options.clock ? *options.clock : core::system_clock_instance();
    return core::format_rfc3339_local(clock.now(), core::Rfc3339Digits::Seconds);
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. A failed lstat of
// whatever cause reads as absent, and the out structure is then zeroed where the call did not fill
// it.
bool exists_no_follow(const fs::path& path, struct stat* out = nullptr) {
    struct stat st {};
    const bool there = ::lstat(path.c_str(), &st) == 0;
    if (out) *out = st;
    return there;
}

// For "a/b/c.md" this gives "a/b"; a bare "c.md" gives an empty string, which place_with_folders
// treats as lying directly in the root.
std::string folder_part(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

std::string name_part(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    return std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

// The file's place below the root with its folders made (never through a
// link); the place itself is not looked at.
std::expected<fs::path, std::string> place_with_folders(const fs::path& root, std::string_view relative) {
    const std::string folder = folder_part(relative);
    if (folder.empty()) {
        auto place = resolve_kb_relative_path(root, relative);
        if (!place) return std::unexpected("kb_path_unsafe");
        return std::move(*place);
    }
    const fs::path made = QM_TRY(ensure_kb_folder(root, folder));
    return made / name_part(relative);
}

// Moves files from a batch back to their places, newest first; a place that
// is taken keeps its occupant and the file stays in the batch. When every
// file is back the batch folder goes; otherwise `kept_line` is logged.
bool put_back_from_batch(const fs::path& root, const TrashBatch& batch, const std::vector<std::string>& relatives,
                         const KbTrashOptions& options, std::string_view kept_line) {
    // An empty list leaves this true, so a batch whose very first move failed is removed here as
    // well.
    bool all = true;
    for (auto it = relatives.rbegin(); it != relatives.rend(); ++it) {
        auto current = resolve_kb_relative_path(root, *it);
        // The place is tested before the rename because a POSIX rename silently replaces an
        // existing file, which would destroy whatever has taken the place since.
        if (!current || exists_no_follow(*current)) {
            all = false;
            continue;
        }
        auto place = place_with_folders(root, *it);
        if (!place || rename_with(options, batch.folder / *it, *place) != 0) all = false;
    }
    // Deleting the batch folder is allowed only when nothing was left behind, since it may
    // otherwise hold the sole copy of a file. One file that could not go back keeps the whole
    // folder.
    if (all) {
        std::error_code ignored;
        fs::remove_all(batch.folder, ignored);
    } else {
        base::append_diagnostic_log_line(std::string(kept_line));
    }
    return all;
}

constexpr std::string_view kTrashKeptLine = "[local_kb] 删除回滚未能全部放回，保留批次与元数据待人工处理";

void rollback_trash_moves(const fs::path& root, const TrashBatch& batch, const std::vector<std::string>& moved,
                          const KbTrashOptions& options) {
    (void)put_back_from_batch(root, batch, moved, options, kTrashKeptLine);
}

struct Moving {
    std::string relative;
    std::string text;
};

// Each file into the batch at its relative path; on a failure the files
// already moved go back and the batch is removed.
std::expected<void, std::string> move_group_to_trash(const fs::path& root, const TrashBatch& batch,
                                                     const std::vector<Moving>& list, const KbTrashOptions& options) {
    // Holds only files whose rename succeeded, so a rollback never tries to return the file that
    // failed. If the third of three files fails, the first two go back, second one first.
    std::vector<std::string> moved;
    auto fail = [&](std::string code) -> std::expected<void, std::string> {
        rollback_trash_moves(root, batch, moved, options);
        return std::unexpected(std::move(code));
    };
    for (const auto& m : list) {
        auto from = resolve_kb_relative_path(root, m.relative);
        if (!from) return fail("kb_path_unsafe");
        const fs::path to = batch.folder / m.relative;
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        if (ec) {
            log_kb_write_failure("建删除子目录", ec.value());
            return fail("io_error");
        }
        if (const int e = rename_with(options, *from, to); e != 0) {
            log_kb_write_failure("移到最近删除", e);
            return fail("io_error");
        }
        moved.push_back(m.relative);
    }
    return {};
}

// Gives the article a card was made from. Text without a header and a blank source_path both count
// as having no source, so ordinary files drop out of the status updates.
std::optional<std::string> source_path_of(std::string_view text) {
    if (!find_card_header(text)) return std::nullopt;
    auto source = read_card_header_value(card_header_text(text), "source_path");
    if (!source || core::is_blank(*source)) return std::nullopt;
    return source;
}

// An article whose last source card left the wiki goes back to the queue.
void return_sources_to_pending(const fs::path& root, const std::vector<Moving>& moved) {
    // Uses the text captured before the move, because the cards are no longer at their old paths
    // when this runs.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& m : moved)
        if (auto source = source_path_of(m.text)) pairs.emplace_back(m.relative, *source);
    if (pairs.empty()) return;
    // Listed after the files have moved, so the map shows the cards that remain. If two cards
    // share an article and one is trashed, the other is still listed and the article keeps its
    // status; if both go, it returns to the queue.
    const WikiSourceMap map = list_wiki_source_cards(root);
    for (const auto& [card, source] : pairs) {
        if (auto it = map.find(source); it != map.end() &&
            std::any_of(it->second.begin(), it->second.end(), [&](const KbEntryRef& c) { return c.relative_path != card; }))
            continue;
        auto article = read_kb_text_file(root, source);
        if (!article || !find_card_header(article->text)) continue;
        // Only "carded" is changed, so an article with another status keeps it. This also makes a
        // second trashed card of the same article harmless: the article is read again and is
        // already pending.
        if (read_card_header_value(card_header_text(article->text), "wiki_status") != "carded") continue;
        auto edited = edit_card_header(article->path, article->text, {CardHeaderEdit::set("wiki_status", "pending_review")},
                                       kWikiStatusOnly);
        // The files are already in the trash at this point, so a failed status edit is logged and
        // does not turn the call into an error.
        if (!edited) base::append_diagnostic_log_line("[local_kb] 原文退回待整理失败：code=" + card_edit_code(edited.error()));
    }
}

// The reverse of return_sources_to_pending. Cards are read from their restored places, and only an
// article that is "pending_review" becomes "carded", so other statuses stay as they are. A card or
// article that cannot be read is passed over.
void return_sources_to_carded(const fs::path& root, const std::vector<std::string>& restored) {
    for (const auto& rel : restored) {
        auto card = read_kb_text_file(root, rel);
        if (!card) continue;
        const auto source = source_path_of(card->text);
        if (!source) continue;
        auto article = read_kb_text_file(root, *source);
        if (!article || !find_card_header(article->text)) continue;
        if (read_card_header_value(card_header_text(article->text), "wiki_status") != "pending_review") continue;
        auto edited = edit_card_header(article->path, article->text, {CardHeaderEdit::set("wiki_status", "carded")},
                                       kWikiStatusOnly);
        if (!edited) base::append_diagnostic_log_line("[local_kb] 恢复后原文标回已整理失败：code=" + card_edit_code(edited.error()));
    }
}

std::vector<TrashItemEntry> items_of(const std::vector<Moving>& list) {
    std::vector<TrashItemEntry> items;
    for (const auto& m : list) items.push_back({m.relative, false});
    return items;
}

bool contains(const std::vector<Moving>& list, std::string_view relative) {
    return std::any_of(list.begin(), list.end(), [&](const Moving& m) { return m.relative == relative; });
}

// The entry, then the cards that go with it, none twice and none already
// in `claimed`; a companion that cannot be read fails the group.
std::expected<std::vector<Moving>, std::string> trash_group(const fs::path& root, const KbFileText& entry,
                                                            const KbEntryActions& actions,
                                                            const std::vector<Moving>& claimed) {
    // With nothing claimed, the entry is the first element. When an earlier group already took the
    // entry as a companion, the result may be empty, which is still a success.
    std::vector<Moving> group;
    const std::string own = kb_relative_path_of(root, entry.path);
    if (!contains(claimed, own)) group.push_back({own, entry.text});
    for (const auto& companion : actions.trash_with) {
        const std::string normalized = normalize_kb_relative_path(companion.relative_path);
        // Checked before reading to spare a needless read, then again on the path that the read
        // resolved, since two spellings can lead to one file. Listing a file twice would make its
        // second move fail and roll back the batch.
        if (normalized == own || contains(group, normalized) || contains(claimed, normalized)) continue;
        const auto read = QM_TRY(read_kb_text_file(root, normalized));
        const std::string rel = kb_relative_path_of(root, read.path);
        if (rel == own || contains(group, rel) || contains(claimed, rel)) continue;
        group.push_back({rel, read.text});
    }
    return group;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> normalize_kb_path_list(const std::vector<std::string>& paths) {
    // The limit of 100 applies before duplicates are dropped, so 101 copies of one path are
    // refused. Afterwards the first occurrence of each path keeps its position.
    if (paths.empty() || paths.size() > 100) return std::unexpected("invalid_input");
    std::vector<std::string> out;
    for (const auto& p : paths) {
        std::string path(core::trim_unicode_whitespace(p));
        std::replace(path.begin(), path.end(), '\\', '/');
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    }
    return out;
}

std::expected<KbTrashResult, std::string> trash_kb_entry(const fs::path& root, std::string_view relative_path,
                                                         std::string_view request_time, const KbTrashOptions& options) {
    // Held from the first read to the status updates, so the text that decided the group still
    // belongs to the files being moved, as far as other holders of this lock are concerned.
    std::lock_guard lock(kb_write_lock());
    const auto entry = QM_TRY(read_kb_text_file(root, relative_path));
    const auto actions = kb_entry_actions_for(root, entry.relative_path, entry.text);
    if (!actions.trash) return std::unexpected("not_trashable");
    const auto group = QM_TRY(trash_group(root, entry, actions, {}));
    // The batch gets its complete item list before any file moves.
    auto batch = create_trash_batch(root, request_time, "user", "deleted", items_of(group), {});
    if (!batch) return std::unexpected(std::string(kb_error_code(batch.error())));
    QM_TRY(move_group_to_trash(root, *batch, group, options));
    return_sources_to_pending(root, group);
    notify_kb_changed();
    KbTrashResult out{batch->trash_id, {}};
    // Starts at 1 because nothing was claimed beforehand, which makes element 0 the requested
    // entry and the rest its companions.
    for (size_t i = 1; i < group.size(); ++i) out.also_trashed.push_back(group[i].relative);
    return out;
}

std::expected<KbBatchResult, std::string> trash_kb_entries(const fs::path& root, const std::vector<std::string>& paths,
                                                           std::string_view request_time,
                                                           const KbTrashOptions& options) {
    const auto normalized = QM_TRY(normalize_kb_path_list(paths));
    std::lock_guard lock(kb_write_lock());
    KbBatchResult out;
    out.action = "trash";
    std::vector<Moving> list;
    // Resolved paths of the entries the caller asked for, used at the end to tell them from
    // companions.
    std::set<std::string> own_paths;
    for (const auto& path : normalized) {
        // A path that fails gets its code here and the loop goes on. Later failures, in creating
        // the batch or moving files, fail the whole call and drop these results.
        KbBatchItemResult& item = out.results.emplace_back(KbBatchItemResult{path, false, ""});
        auto entry = read_kb_text_file(root, path);
        if (!entry) {
            item.code = entry.error();
            continue;
        }
        const auto actions = kb_entry_actions_for(root, entry->relative_path, entry->text);
        if (!actions.trash) {
            item.code = "not_trashable";
            continue;
        }
        // Passing the list so far keeps a file from being planned twice. If A brings B along and B
        // is requested too, B's own group omits B, yet B still reports "ok".
        auto group = trash_group(root, *entry, actions, list);
        if (!group) {
            item.code = group.error();
            continue;
        }
        own_paths.insert(kb_relative_path_of(root, entry->path));
        list.insert(list.end(), std::make_move_iterator(group->begin()), std::make_move_iterator(group->end()));
        item.ok = true;
        item.code = "ok";
    }
    if (list.empty()) return out;
    auto batch = create_trash_batch(root, request_time, "user", "deleted", items_of(list), {});
    if (!batch) return std::unexpected(std::string(kb_error_code(batch.error())));
    QM_TRY(move_group_to_trash(root, *batch, list, options));
    return_sources_to_pending(root, list);
    notify_kb_changed();
    out.trash_id = batch->trash_id;
    // Every moved file that was not requested itself. With A and B requested and C a companion of
    // A, only C is listed, even if B was also a companion of A.
    for (const auto& m : list)
        if (!own_paths.contains(m.relative)) out.also_trashed.push_back(m.relative);
    return out;
}

std::expected<KbBatchResult, std::string> set_kb_entries_skipped(const fs::path& root,
                                                                 const std::vector<std::string>& paths, bool skip) {
    const auto normalized = QM_TRY(normalize_kb_path_list(paths));
    KbBatchResult out;
    out.action = skip ? "skip" : "unskip";
    bool changed = false;
    // Each path stands on its own: one failure does not stop the others, nothing is rolled back,
    // and a single notification follows if at least one path succeeded.
    for (const auto& path : normalized) {
        auto done = set_entry_wiki_skipped(root, path, skip);
        out.results.push_back({path, done.has_value(), done ? std::string("ok") : done.error()});
        changed = changed || done.has_value();
    }
    if (changed) notify_kb_changed();
    return out;
}

// ---------------------------------------------------------------- restore

namespace {

// Decides what happens when a file's old place is occupied: Plain refuses the restore, Cache
// leaves the file in the trash and counts it as skipped, Replaced swaps the two files.
enum class BatchKind { Plain, Cache, Replaced };

// The unit in which cached responses are restored and counted. Files lists only what the batch
// holds, so it may lack the path in relative, while keys stays empty for a file outside every
// response.
struct RestoreGroup {
    std::string relative;
    std::vector<std::string> keys;
    std::vector<std::string> files;
};

// The id becomes a folder name below the trash root, so only ASCII letters, digits and hyphens
// pass. Dots and slashes are refused, and with them an id such as "../x" that would lead
// elsewhere.
bool is_trash_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool plain_segments(std::string_view relative) {
    size_t start = 0;
    // The "<=" lets the empty segment after a trailing slash be tested: for "a/" the second pass
    // starts at 2, equal to the size, and checks an empty string.
    while (start <= relative.size()) {
        const size_t at = relative.find('/', start);
        const auto seg = relative.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (!is_plain_kb_segment(seg)) return false;
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return true;
}

// One cached response with all its files (its Markdown file and the raw
// side file of each key); units outside every response stand alone.
std::vector<RestoreGroup> build_restore_groups(const TrashIndex& index, const std::vector<TrashItemEntry>& units) {
    std::vector<RestoreGroup> groups;
    for (const auto& e : index.index_entries) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const RestoreGroup& g) { return g.relative == e.relative; });
        if (it == groups.end()) it = groups.insert(groups.end(), RestoreGroup{e.relative, {}, {}});
        if (std::find(it->keys.begin(), it->keys.end(), e.key) == it->keys.end()) it->keys.push_back(e.key);
    }
    std::set<std::string> claimed;
    for (auto& g : groups) {
        const size_t slash = g.relative.rfind('/');
        // For "raw/x.md" with key "k1" this holds "raw/x.md" and "raw/SEARCH-k1.raw.json". A key
        // containing a slash names no side file, as it would point into another folder.
        std::set<std::string> wanted{g.relative};
        if (slash != std::string::npos)
            for (const auto& k : g.keys)
                if (k.find('/') == std::string::npos)
                    wanted.insert(fmt::format("{}/SEARCH-{}.raw.json", g.relative.substr(0, slash), k));
        // The claimed set gives each unit to one group, the first that wants it, so no file is
        // planned or counted under two responses.
        for (const auto& u : units)
            if (wanted.contains(u.relative) && claimed.insert(u.relative).second) g.files.push_back(u.relative);
    }
    std::erase_if(groups, [](const RestoreGroup& g) { return g.files.empty(); });
    for (const auto& u : units)
        if (!claimed.contains(u.relative)) groups.push_back({u.relative, {}, {u.relative}});
    return groups;
}

// Every segment of the unit inside the batch, without following links.
std::expected<void, std::string> walk_in_batch(const fs::path& batch, std::string_view relative) {
    fs::path current = batch;
    size_t start = 0;
    while (start <= relative.size()) {
        const size_t at = relative.find('/', start);
        current /= std::string(relative.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) return std::unexpected("not_found");
        if (S_ISLNK(st.st_mode)) return std::unexpected("kb_path_unsafe");
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return {};
}

void undo_restore_moves(const fs::path& batch_folder, const std::vector<std::pair<std::string, fs::path>>& moved,
                        const KbTrashOptions& options) {
    // Best effort: a file that cannot return to the batch stays at its restored place, and the
    // caller is not told.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const fs::path back = batch_folder / it->first;
        std::error_code ec;
        fs::create_directories(back.parent_path(), ec);
        if (!ec) (void)rename_with(options, it->second, back);
    }
}

constexpr std::string_view kSwapKeptLine = "[local_kb] 恢复失败后互换的现行件未能全部放回，保留批次待人工处理";

}  // namespace

std::expected<KbRestoreResult, std::string> restore_kb_trash_entry(const fs::path& root, std::string_view trash_id,
                                                                   std::string_view original_relative,
                                                                   const KbTrashOptions& options) {
    if (!is_trash_id(trash_id)) return std::unexpected("kb_path_unsafe");
    const std::string item = normalize_kb_relative_path(original_relative);
    // An embedded NUL must be refused because c_str() calls such as lstat stop at it and would
    // examine a shorter path than the one checked here.
    if (item.empty() || item.find('\0') != std::string::npos || !plain_segments(item) || kb_path_names_archive(item))
        return std::unexpected("kb_path_unsafe");

    std::lock_guard lock(kb_write_lock());
    const auto trash = find_kb_folder(root, kTrashRoot);
    if (!trash) return std::unexpected("not_found");
    const TrashBatch batch{std::string(trash_id), *trash / std::string(trash_id)};
    struct stat st {};
    if (::lstat(batch.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected("not_found");
    const auto index = read_trash_index(batch.folder);
    const auto units = trash_batch_units(batch.folder, index ? index->items : std::vector<TrashItemEntry>{});
    // The item only has to belong to the batch. It does not narrow the restore, because the plan
    // below runs over all the units.
    if (std::none_of(units.begin(), units.end(), [&](const TrashItemEntry& u) { return u.relative == item; }))
        return std::unexpected("not_found");
    // The "overwritten" reason wins over cache registrations, so such a batch is swapped in even
    // if it has index entries. Without a readable index the batch is Plain.
    const BatchKind kind = index && index->reason == "overwritten" ? BatchKind::Replaced
                           : index && !index->index_entries.empty() ? BatchKind::Cache
                                                                    : BatchKind::Plain;
    KbRestoreResult result;

    // A cached response that is registered or on disk again stays in the
    // trash as a whole.
    std::vector<RestoreGroup> groups;
    std::set<std::string> left_out;
    // Indexes of groups that do not come back in full; they are subtracted from the restored count
    // at the end.
    std::set<size_t> partial_groups;
    const KbLayout cache_layout = cache_layout_for_root(root);
    if (kind == BatchKind::Cache) {
        groups = build_restore_groups(*index, units);
        std::set<std::string> registered;
        if (exists_no_follow(cache_layout.index_path)) {
            auto guard = yuandian_cache_lock().lock_ignoring_poison();
            auto loaded = load_yuandian_cache_index(cache_layout);
            if (!loaded) return std::unexpected(std::string(kb_error_code(loaded.error())));
            for (const auto& g : groups)
                for (const auto& k : g.keys)
                    if (loaded->contains(k)) registered.insert(k);
        }
        for (size_t i = 0; i < groups.size(); ++i) {
            const auto& g = groups[i];
            // One registered key is enough to leave out the whole response. So is a missing main
            // file, since side files alone would come back without the response they belong to.
            bool skip = std::any_of(g.keys.begin(), g.keys.end(), [&](const std::string& k) { return registered.contains(k); }) ||
                        std::find(g.files.begin(), g.files.end(), g.relative) == g.files.end();
            for (const auto& f : g.files) {
                if (skip) break;
                auto current = resolve_kb_relative_path(root, f);
                if (!current) return std::unexpected("kb_path_unsafe");
                skip = exists_no_follow(*current);
            }
            if (!skip) continue;
            ++result.skipped;
            partial_groups.insert(i);
            left_out.insert(g.files.begin(), g.files.end());
        }
    }

    struct Planned {
        std::string relative;
        fs::path place;
    };
    std::vector<Planned> plan;
    std::vector<std::string> swap_paths;
    for (const auto& u : units) {
        // Runs even for units that are left out, so a missing file or a link anywhere in the batch
        // stops the restore before the first move.
        QM_TRY(walk_in_batch(batch.folder, u.relative));
        if (left_out.contains(u.relative)) continue;
        auto place = resolve_kb_relative_path(root, u.relative);
        if (!place) return std::unexpected("kb_path_unsafe");
        struct stat there {};
        if (exists_no_follow(*place, &there)) {
            // The groups were already checked against the disk, so this catches a file that
            // appeared since. Only that file is left out, and its group no longer counts as
            // restored.
            if (kind == BatchKind::Cache) {
                ++result.skipped;
                left_out.insert(u.relative);
                for (size_t i = 0; i < groups.size(); ++i)
                    if (std::find(groups[i].files.begin(), groups[i].files.end(), u.relative) != groups[i].files.end())
                        partial_groups.insert(i);
                continue;
            }
            // Nothing has moved yet, so refusing needs no undo. Even in a swap only a regular file
            // may be displaced; a folder or link in the place is a conflict.
            if (kind == BatchKind::Plain || !S_ISREG(there.st_mode)) return std::unexpected("restore_conflict");
            swap_paths.push_back(u.relative);
        }
        plan.push_back({u.relative, *place});
    }

    // A replaced version takes its place back; the current file goes into
    // a batch of its own, so the swap can itself be undone.
    std::optional<TrashBatch> swap;
    std::vector<std::string> swapped;
    if (!swap_paths.empty()) {
        std::vector<TrashItemEntry> items;
        for (const auto& p : swap_paths) items.push_back({p, false});
        // Recording the reason as "overwritten" is what makes a later restore of this new batch
        // choose Replaced and swap the files again.
        auto made = create_trash_batch(root, now_text(options), "user", "overwritten", items, {});
        if (!made) return std::unexpected(std::string(kb_error_code(made.error())));
        swap = *made;
        for (const auto& p : swap_paths) {
            auto planned = std::find_if(plan.begin(), plan.end(), [&](const Planned& e) { return e.relative == p; });
            // Each swap path was added to the plan in the same pass, so this is a guard only. The
            // rollback returns whatever was already displaced.
            if (planned == plan.end()) {
                rollback_trash_moves(root, *swap, swapped, options);
                return std::unexpected("internal");
            }
            const fs::path to = swap->folder / p;
            std::error_code ec;
            fs::create_directories(to.parent_path(), ec);
            if (ec) {
                log_kb_write_failure("建互换批次子目录", ec.value());
                rollback_trash_moves(root, *swap, swapped, options);
                return std::unexpected("io_error");
            }
            if (const int e = rename_with(options, planned->place, to); e != 0) {
                log_kb_write_failure("换下原位现行文件", e);
                rollback_trash_moves(root, *swap, swapped, options);
                return std::unexpected("io_error");
            }
            swapped.push_back(p);
        }
    }

    std::vector<std::pair<std::string, fs::path>> moved;
    auto undo = [&](std::string code) -> std::expected<KbRestoreResult, std::string> {
        // The order matters: restored files must leave first, because put_back_from_batch will not
        // move a displaced file into an occupied place.
        undo_restore_moves(batch.folder, moved, options);
        if (swap) (void)put_back_from_batch(root, *swap, swapped, options, kSwapKeptLine);
        return std::unexpected(std::move(code));
    };
    for (const auto& p : plan) {
        auto place = place_with_folders(root, p.relative);
        if (!place) return undo(place.error());
        if (const int e = rename_with(options, batch.folder / p.relative, *place); e != 0) {
            log_kb_write_failure("恢复", e);
            return undo("io_error");
        }
        moved.emplace_back(p.relative, *place);
    }

    // The registrations of the responses that came back, re-added to the
    // cache index; an index that cannot be read is never overwritten.
    if (index && !index->index_entries.empty()) {
        std::set<std::string> back;
        for (const auto& [rel, place] : moved) back.insert(rel);
        std::vector<const TrashIndexEntry*> taken;
        // Registrations follow the response's main file: a response left in the trash is not
        // registered again, even when the rest of its batch returned.
        for (const auto& e : index->index_entries)
            if (back.contains(e.relative)) taken.push_back(&e);
        if (!taken.empty()) {
            std::string failure;
            if (auto folder = resolve_kb_path_canonical(root, "raw/yuandian-cache"); !folder) {
                failure = std::string(kb_error_code(folder.error()));
            } else {
                // The index is loaded again under the lock and written before release, so
                // registrations made since the earlier check are kept. An entry already under a
                // returning key is replaced.
                auto guard = yuandian_cache_lock().lock_ignoring_poison();
                auto loaded = load_yuandian_cache_index(cache_layout);
                if (!loaded) {
                    failure = std::string(kb_error_code(loaded.error()));
                } else {
                    for (const TrashIndexEntry* e : taken)
                        (*loaded)[e->key] = CacheIndexEntry{e->path, e->query_type, e->summary, e->cached_at};
                    if (auto written = write_cache_index_json(cache_layout, *loaded); !written)
                        failure = std::string(kb_error_code(written.error()));
                }
            }
            if (!failure.empty()) {
                base::append_diagnostic_log_line("[local_kb] 恢复缓存登记失败：" + failure);
                // Files without their registration would be a half-finished restore, so they go
                // back to the trash. The caller sees "io_error"; the underlying code is only in
                // the log.
                return undo("io_error");
            }
        }
    }

    // Units still in the batch, such as skipped cache files, keep the folder so they can be
    // restored later.
    if (trash_batch_units(batch.folder, {}).empty()) {
        std::error_code ignored;
        fs::remove_all(batch.folder, ignored);
    }
    std::vector<std::string> restored;
    for (const auto& [rel, place] : moved) restored.push_back(rel);
    // Runs after all moves, so a card and its article restored from the same batch are both in
    // place when the article is looked up.
    return_sources_to_carded(root, restored);
    notify_kb_changed();
    // Cache batches count responses, the others count files. Three groups with one left out give
    // 2, however many side files came along.
    result.restored = kind == BatchKind::Cache ? groups.size() - partial_groups.size() : moved.size();
    return result;
}

// ---------------------------------------------------------------- reveal

std::expected<void, std::string> reveal_kb_trash_folder(const fs::path& root, const KbFileManager* file_manager) {
    // Creates the trash folder if needed, so it can be opened before anything was ever trashed; a
    // restore, by contrast, reports "not_found" when it is missing.
    const fs::path folder = QM_TRY(ensure_kb_folder(root, kTrashRoot));
    if (!file_manager || !file_manager->open_folder || !file_manager->open_folder(folder)) {
        base::append_diagnostic_log_line("[kb_manage] reveal_trash_failed code=opener");
        return std::unexpected("io_error");
    }
    return {};
}

std::expected<void, std::string> reveal_kb_entry_file(const fs::path& root, std::string_view relative_path,
                                                      const KbFileManager* file_manager) {
    std::string relative(core::trim_unicode_whitespace(relative_path));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // Excluded paths are refused before the disk is touched, so the answer does not reveal whether
    // such a file exists.
    if (relative.empty() || kb_path_is_excluded(relative)) return std::unexpected("kb_path_unsafe");
    auto path = resolve_kb_relative_path(root, relative);
    if (!path) return std::unexpected(std::string(kb_error_code(path.error())));
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return std::unexpected("not_found");
    // The lstat above does not follow links, so a link is recognised as one here and refused along
    // with folders.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::unexpected("kb_path_unsafe");
    if (!file_manager || !file_manager->show_file || !file_manager->show_file(*path)) {
        base::append_diagnostic_log_line("[kb_manage] reveal_failed code=opener");
        return std::unexpected("io_error");
    }
    return {};
}

}  // namespace qm::local_kb
