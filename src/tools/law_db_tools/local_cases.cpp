/*
 * Finds cached judgments by case number, reading files under the knowledge base root. Both public
 * functions list the candidate files, read the head of each and compare the normalized keys found
 * there; find_local_cases stops at that, while read_local_case goes on to load the matching files
 * in full. Files that can't be used are skipped and counted in the diagnostic log, so one bad file
 * doesn't fail the lookup. Callers must pass numbers in the form normalize_case_number gives,
 * since keys are compared as exact strings.
 */
#include "tools/law_db_tools/local_cases.h"

#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/article_text.h"
#include "law/local_kb/cache_maintenance.h"
#include "law/local_kb/kb_law_articles.h"
#include "law/local_kb/layout.h"
#include "law/local_kb/search.h"

namespace qm::law_db_tools {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view kCacheDir = "raw/yuandian-cache";

// The cache index decides when it names at least one usable file; the folder is walked only
// otherwise. Both ways return paths relative to root, with forward slashes and in sorted order.
std::vector<std::string> list_cached_case_files(const fs::path& root) {
    local_kb::KbLayout layout{root, root / kCacheDir, root / kCacheDir / "index.json"};
    std::set<std::string> from_index;
    for (const auto& [key, entry] : local_kb::list_cache_entries_by_kind(layout, "rh_case_details")) {
        const std::string& p = entry.path;
        // An index entry must be a bare file name, because it is joined to the cache folder;
        // separators and dot names could lead elsewhere.
        if (p.empty() || p.find('/') != std::string::npos || p.find('\\') != std::string::npos || p == "." ||
            p == ".." || fs::path(p).is_absolute())
            continue;
        from_index.insert(std::string(kCacheDir) + "/" + p);
    }
    if (!from_index.empty()) return {from_index.begin(), from_index.end()};
    std::vector<std::string> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(layout.cache_dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // is_regular_file follows links, so a link to a regular file has to be turned away
        // separately.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string name = it->path().filename().string();
        if (!core::is_valid_utf8(name) || !name.starts_with("案例-") || !name.ends_with(".md")) continue;
        std::string rel = it->path().lexically_relative(root).generic_string();
        if (!core::is_valid_utf8(rel)) continue;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        out.push_back(std::move(rel));
    }
    // Directory order is unspecified. Sorting makes the outcome repeatable where the first file
    // wins, as with the title in read_local_case.
    std::sort(out.begin(), out.end());
    return out;
}

std::string strip_title_marks(std::string_view line) {
    std::string_view t = line;
    while (t.starts_with("# ")) t.remove_prefix(2);
    return std::string(core::trim_unicode_whitespace(t));
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// No newline means there is nothing below the title, which is reported as none rather than as an
// empty text.
std::optional<std::string_view> body_after_title_line(std::string_view body) {
    const auto nl = body.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    return body.substr(nl + 1);
}

// The title is a key too, since a file may have the number as its heading. After it come up to
// twelve lines, blank ones included, each normalized whole once its 案号 label, with a full-width or
// an ASCII colon, is removed.
std::vector<std::string> case_keys_from_head(std::string_view title, std::optional<std::string_view> below) {
    std::vector<std::string> keys{citation_receipts::normalize_case_number(title)};
    if (!below) return keys;
    std::string_view rest = *below;
    for (int i = 0; i < 12 && !rest.empty(); ++i) {
        const auto nl = rest.find('\n');
        std::string_view line = core::trim_unicode_whitespace(rest.substr(0, nl));
        while (line.starts_with("案号：")) line.remove_prefix(std::string_view("案号：").size());
        while (line.starts_with("案号:")) line.remove_prefix(std::string_view("案号:").size());
        keys.push_back(citation_receipts::normalize_case_number(line));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return keys;
}

// Both paths are resolved through links before comparing, so a file reached through a linked
// folder counts by its real place. A path that can't be resolved is treated as outside.
bool inside_root(const fs::path& root, const fs::path& file) {
    std::error_code ec;
    const auto r = fs::canonical(root, ec);
    if (ec) return false;
    const auto f = fs::canonical(file, ec);
    if (ec) return false;
    auto rel = f.lexically_relative(r);
    return !rel.empty() && *rel.begin() != "..";
}

// symlink_status looks at the link itself, not at its target, which is what lets links be refused.
bool plain_file(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st) && !fs::is_symlink(st);
}

struct CaseHead {
    std::string title;
    std::vector<std::string> keys;
};

// Reads at most 8192 bytes, enough for the front matter and the first lines without loading long
// judgments. None means the file can't be used, and both callers count it as skipped.
std::optional<CaseHead> read_case_file_keys(const fs::path& root, const std::string& rel) {
    const fs::path path = root / rel;
    if (!plain_file(path) || !inside_root(root, path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string head(8192, '\0');
    in.read(head.data(), 8192);
    head.resize(static_cast<std::size_t>(in.gcount()));
    // A full buffer probably ends inside a line, and half a case number would make a wrong key, so
    // the partial line is dropped. A shorter read reached the end of the file and keeps its last
    // line.
    if (head.size() == 8192)
        if (auto nl = head.rfind('\n'); nl != std::string::npos) head.resize(nl + 1);
    // Keeps the text up to the first invalid byte instead of rejecting the whole file.
    std::size_t valid = 0;
    for (core::Utf8Step s : core::Utf8Scalars(head)) {
        if (!s.valid) break;
        valid += s.length;
    }
    head.resize(valid);
    auto fm = local_kb::split_front_matter(head);
    if (!fm || local_kb::front_matter_value(fm->block, "query_type") != "rh_case_details") return std::nullopt;
    CaseHead out;
    out.title = strip_title_marks(first_line(fm->body));
    out.keys = case_keys_from_head(out.title, body_after_title_line(fm->body));
    return out;
}

}  // namespace

// Matching goes by normal form, but the answer gives the numbers as they were sent, in the order
// asked and without repeats. Two spellings of one number are both returned when it is found.
std::vector<std::string> find_local_cases(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& asked) {
    std::set<std::string> wanted, found;
    for (const auto& [sent, normal] : asked) wanted.insert(normal);
    std::size_t skipped = 0;
    for (const auto& rel : list_cached_case_files(root)) {
        auto head = read_case_file_keys(root, rel);
        if (!head) {
            ++skipped;
            continue;
        }
        for (const auto& k : head->keys)
            if (wanted.contains(k)) found.insert(k);
    }
    if (skipped) base::append_diagnostic_log_line("[local-case-lookup] find skipped count=" + std::to_string(skipped));
    std::vector<std::string> out;
    for (const auto& [sent, normal] : asked)
        if (found.contains(normal) && std::find(out.begin(), out.end(), sent) == out.end()) out.push_back(sent);
    return out;
}

// Only an unambiguous text is returned. Files are grouped by trimmed body: three files with two
// distinct bodies give bodyKind none and a notice that says 2, while three equal copies give the
// one body as full. No match gives none without a notice.
Json read_local_case(const fs::path& root, std::string_view normal_form, std::string_view as_sent) {
    std::map<std::string, std::string> bodies;  // body -> first title
    std::vector<std::string> order;
    std::size_t skipped = 0;
    for (const auto& rel : list_cached_case_files(root)) {
        auto head = read_case_file_keys(root, rel);
        if (!head) {
            ++skipped;
            continue;
        }
        if (std::find(head->keys.begin(), head->keys.end(), normal_form) == head->keys.end()) continue;
        // Checked again because the file may have been replaced since its head was read.
        if (!plain_file(root / rel)) {
            ++skipped;
            continue;
        }
        auto text = local_kb::read_kb_entry_excerpt(root, rel, 0, local_kb::kKbMaxFileBytes);
        if (!text) {
            ++skipped;
            continue;
        }
        auto fm = local_kb::split_front_matter(*text);
        // This view points into the text held by fm, so it must be used before fm goes out of
        // scope at the end of the pass.
        std::optional<std::string_view> below;
        if (fm && local_kb::front_matter_value(fm->block, "query_type") == "rh_case_details") below = body_after_title_line(fm->body);
        if (!below) {
            ++skipped;
            continue;
        }
        const std::string body(core::trim_unicode_whitespace(*below));
        // An empty body is no record, and it isn't counted as skipped either.
        if (body.empty()) continue;
        // emplace leaves an existing entry alone, so equal bodies keep the title of the first file
        // in sorted order.
        if (bodies.emplace(body, strip_title_marks(first_line(fm->body))).second) order.push_back(body);
    }
    if (skipped) base::append_diagnostic_log_line("[local-case-lookup] read skipped count=" + std::to_string(skipped));
    Json out = Json::object();
    if (bodies.size() == 1) {
        const auto& [body, title] = *bodies.begin();
        out["title"] = title.empty() ? std::string(as_sent) : title;
        out["body"] = body;
        out["bodyKind"] = "full";
        return out;
    }
    out["title"] = std::string(as_sent);
    out["body"] = "";
    out["bodyKind"] = "none";
    if (bodies.size() > 1) {
        base::append_diagnostic_log_line("[local-case-lookup] ambiguous count=" + std::to_string(bodies.size()));
        out["notice"] = "本机有 " + std::to_string(bodies.size()) + " 份不同的取回记录，无法确定是哪一份";
    }
    return out;
}

}  // namespace qm::law_db_tools
