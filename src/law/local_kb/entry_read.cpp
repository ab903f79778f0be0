/*
 * Two read paths over a folder of Markdown and plain text files share the front matter model of
 * entry_header.h. Opening an entry resolves its path, checks its type, reads the full text and
 * builds title, header, cut body and hash from those same bytes. Listing takes decoded options,
 * walks four fixed folders, classifies files from their heads, filters, sorts by modification time
 * and cuts to the limit. Opening answers a failure with a short code, while listing passes over a
 * file it cannot read. No state is kept here between calls.
 */
#include "law/local_kb/entry_read.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/kb_paths.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The walk follows this order and the later stable sort keeps it for equal times, so a card in
// wiki/sources stands before a note in raw/notes changed in the same second.
constexpr std::string_view kRecentFolders[] = {"wiki/topics", "wiki/sources", "raw/cases-experience", "raw/notes"};
constexpr std::string_view kKinds[] = {"topic", "source", "experience", "research_note", "article", "other"};

// "md" or "txt" in any letter case.
bool readable_extension(const fs::path& path) {
    // The extension carries its dot, which substr(1) drops. A file named just ".md" has no
    // extension and is refused, while "a.TXT" becomes "txt" and passes.
    const std::string ext = path.extension().string();
    if (ext.empty() || !core::is_valid_utf8(ext)) return false;
    const std::string lower = core::ascii_lower(std::string_view(ext).substr(1));
    return lower == "md" || lower == "txt";
}

// Needs valid UTF-8. text[cut] is the first byte left out, and while it is a continuation byte the
// cut moves back. With "a合合" (1 + 3 + 3 bytes) and a limit of 5, byte 5 lies inside the second 合,
// so the cut falls to 4 and "a合" remains.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Plain files below `dir`, depth first, never through a link.
void walk_plain_files(const fs::path& dir, std::vector<fs::path>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // Children are gathered and the directory closed before the recursion, so a deep tree does not
    // hold one open descriptor per level.
    std::vector<std::pair<fs::path, bool>> children;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path child = dir / e->d_name;
        struct stat st {};
        // lstat describes the link itself. With stat, a link to a folder would pass as a folder
        // and could lead out of the base or round in a circle.
        if (::lstat(child.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) children.emplace_back(child, true);
        else if (S_ISREG(st.st_mode)) children.emplace_back(child, false);
    }
    ::closedir(d);
    for (const auto& [path, is_dir] : children) {
        if (is_dir) walk_plain_files(path, out);
        else out.push_back(path);
    }
}

}  // namespace

Json KbEntryView::to_json() const {
    Json j = Json::object();
    j["title"] = title;
    j["body"] = body;
    j["header"] = header.to_json();
    j["truncated"] = truncated;
    j["actions"] = actions.to_json();
    j["fileSha256"] = file_sha256;
    return j;
}

std::expected<KbEntryView, std::string> read_kb_entry_view(const fs::path& root, std::string_view relative_path) {
    const std::string rel(core::trim_unicode_whitespace(relative_path));
    const auto resolved = resolve_kb_relative_path(root, rel);
    if (!resolved) return std::unexpected("kb_path_unsafe");
    const auto found = stat_kb_entry(*resolved);
    if (!found) return std::unexpected(found.error());
    const struct stat st = *found;
    if (!S_ISREG(st.st_mode) || !readable_extension(*resolved)) return std::unexpected("unsupported");
    auto bytes = core::read_file(*resolved);
    // Text that is not UTF-8 answers the same code as a failed read; the body cut below depends on
    // this check.
    if (!bytes || !core::is_valid_utf8(*bytes)) return std::unexpected("io_error");
    const std::string& text = *bytes;

    // Both halves are views into `bytes`, so the body is copied into the result. The lenient
    // parser gets the strictly split header here: a block the splitter refuses stays in the body
    // and adds no fields to `fm`.
    const KbEntrySplit split = split_kb_entry_text(text);
    const KbFrontMatter fm = parse_kb_front_matter(split.header);
    const KbIssueSummary issues = read_kb_issue_summary(fm);
    const KbEntryFacts facts = classify_kb_entry_text(rel, text, kb_file_mtime_secs(*resolved));
    const KbHitMeta card = build_kb_hit_meta(rel, text);

    KbEntryView view;
    view.title = kb_entry_header_title(rel, text);
    const std::string_view body = cut_at_boundary(split.body, kKbEntryViewBodyBytes);
    view.truncated = body.size() < split.body.size();
    view.body = std::string(body);
    std::optional<WikiSourceMap> cards;
    view.actions = kb_entry_actions(root, rel, facts.kind, facts.pending, facts.skipped, facts.has_front_matter, cards);
    view.header = kb_entry_header_of(fm, facts, issues, card);
    // Taken over the whole file, front matter included, and not over the cut body, so it still
    // identifies the file when `truncated` is true.
    view.file_sha256 = core::sha256_hex(text);
    return view;
}

std::expected<KbRecentOptions, std::string> decode_kb_recent_options(const Json& options) {
    KbRecentOptions out;
    // Null options mean the defaults: no filter and a limit of 50. A null value under a known key
    // likewise counts as absent.
    if (options.is_null()) return out;
    if (!options.is_object()) return std::unexpected("options 必须是对象");
    if (auto it = options.find("kind"); it != options.end() && !it->is_null()) {
        if (!it->is_string() || std::find(std::begin(kKinds), std::end(kKinds), it->get<std::string>()) == std::end(kKinds))
            return std::unexpected("kind 不是已知的条目类别");
        out.kind = it->get<std::string>();
    }
    if (auto it = options.find("pendingOnly"); it != options.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected("pendingOnly 必须是布尔值");
        out.pending_only = it->get<bool>();
    }
    if (auto it = options.find("topic"); it != options.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected("topic 必须是文本");
        const std::string t(core::trim_unicode_whitespace(it->get<std::string>()));
        // A blank topic leaves the filter off instead of matching nothing.
        if (!t.empty()) out.topic = t;
    }
    if (auto it = options.find("limit"); it != options.end() && !it->is_null()) {
        // A non-negative number may be held as a signed integer, so both forms are accepted; -1
        // and 1.5 are refused. The value is then clamped: 0 gives 1 and 5000 gives 1000.
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
            return std::unexpected("limit 必须是非负整数");
        const auto n = it->get<std::uint64_t>();
        out.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, 1000));
    }
    return out;
}

Json KbRecentResult::to_json() const {
    Json list = Json::array();
    for (const auto& i : items) list.push_back(i.to_json());
    Json facets = Json::array();
    for (const auto& t : topics) facets.push_back(Json{{"name", t.name}, {"count", t.count}});
    Json j = Json::object();
    j["configured"] = configured;
    j["items"] = std::move(list);
    j["total"] = total;
    j["topics"] = std::move(facets);
    return j;
}

KbRecentResult list_kb_recent_entries(const fs::path& root, const KbRecentOptions& options) {
    struct Found {
        KbListItem item;
        std::int64_t key = 0;
        bool has_front_matter = false;
    };
    std::vector<Found> found;
    std::map<std::string, std::uint64_t> facets;
    std::set<std::string> seen;
    for (std::string_view folder : kRecentFolders) {
        std::vector<fs::path> files;
        walk_plain_files(root / folder, files);
        for (const auto& path : files) {
            if (!readable_extension(path)) continue;
            const std::string rel = kb_relative_path_of(root, path);
            // A path already seen is dropped, so one entry cannot count twice in the items or the
            // facets.
            if (kb_path_is_excluded(rel) || !seen.insert(rel).second) continue;
            const auto head = read_kb_entry_head(path);
            if (!head) continue;
            const auto mtime = kb_file_mtime_secs(path);
            const KbEntryFacts facts = classify_kb_entry_text(rel, *head, mtime);
            if (facts.zone == "statute") continue;
            if (options.kind && facts.kind != *options.kind) continue;
            if (options.pending_only && !facts.pending) continue;
            // The set makes a topic repeated within one entry count once. Facets are counted after
            // the kind and pending filters but before the topic filter, so the other topics stay
            // on offer once one is chosen.
            std::set<std::string> distinct(facts.issue_topics.begin(), facts.issue_topics.end());
            for (const auto& t : distinct) ++facets[t];
            if (options.topic && !distinct.contains(*options.topic)) continue;
            KbListItem item = kb_list_item_of(rel, kb_entry_header_title(rel, *head), facts);
            KbHitMeta card = build_kb_hit_meta(rel, *head);
            // Must be set before the card facts are applied, since that step carries the flag to
            // the item.
            card.source_changed = kb_card_source_changed(root, card);
            apply_kb_card_facts(item, card);
            // An unreadable modification time becomes 0 and sorts behind later dates.
            found.push_back({std::move(item), mtime.value_or(0), facts.has_front_matter});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key > b.key; });
    KbRecentResult out;
    // Counted before the limit, so the page can tell that more entries match than it received.
    // `configured` stays false here and is left to the caller.
    out.total = found.size();
    std::optional<WikiSourceMap> cards;
    // Actions are worked out just for the items that fit the limit, not for everything found.
    for (std::size_t i = 0; i < found.size() && i < options.limit; ++i) {
        KbListItem& item = found[i].item;
        item.actions = kb_entry_actions(root, item.relative_path, item.kind, item.pending, item.skipped,
                                        found[i].has_front_matter, cards);
        out.items.push_back(std::move(item));
    }
    std::vector<KbTopicCount> topics;
    // The map yields names in byte order and the stable sort keeps that order among equal counts,
    // so the cut to 30 is repeatable.
    for (const auto& [name, count] : facets) topics.push_back({name, count});
    std::stable_sort(topics.begin(), topics.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    if (topics.size() > 30) topics.resize(30);
    out.topics = std::move(topics);
    return out;
}

std::string kb_quick_failure_code(std::string_view code) {
    base::append_diagnostic_log_line("[kb-quick] code=" + std::string(code));
    return std::string(code);
}

}  // namespace qm::local_kb
