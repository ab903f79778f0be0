/*
 * Finds single-article cache notes that a whole regulation in the knowledge base already covers,
 * and moves the chosen ones into a trash batch. Planning checks that the index reads, gathers the
 * whole regulations, turns each article entry into facts and asks for a reason to retain it;
 * without one, the note is removable. Moving plans again, compares the ticked keys with that fresh
 * plan, then renames files and rewrites the index under the cache lock, putting files back when a
 * step fails. Planning takes the cache lock briefly for each listing, so its result can be out of
 * date by the time of the move.
 */
#include "law/local_kb/cache_tidy.h"
#include "law/local_kb/kb_law_articles.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/json_member.h"
#include "foundation/core/regex.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "law/law_source/name_forms.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/cache_maintenance.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/search.h"
#include "law/local_kb/validity.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using citation_law_identity::parse_article_number_value;
using citation_law_identity::parse_law_article_citation;
using core::Json;

namespace {

constexpr std::string_view kOutsideKb = "引用原文路径超出知识库边界";
constexpr std::string_view kCacheFolder = "raw/yuandian-cache/";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Stored paths may use backslashes; comparisons here are made on the forward-slash form.
std::string slashed(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string_view file_name_of(std::string_view rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

using core::split_lines;

// Returns the first level-one heading. A "## " line does not match, because its second byte is "#"
// and not a space.
std::optional<std::string> first_heading(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        const std::string_view t = core::trim(line);
        if (!t.starts_with("# ")) continue;
        const std::string_view rest = core::trim(t.substr(2));
        if (rest.empty()) return std::nullopt;
        return std::string(rest);
    }
    return std::nullopt;
}

// A file examined without following links: not a folder or link, at most 5 MiB, UTF-8.
std::optional<std::string> small_text_file(const fs::path& path) {
    struct stat st {};
    // lstat looks at the link itself, so a link to a regular file is refused too. The size is
    // checked before the read, which keeps an oversized file out of memory.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kKbMaxFileBytes) return std::nullopt;
    auto text = core::read_file(path);
    if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// When normalizing leaves nothing, the name itself serves as the key, so laws with different
// unusual names are not thrown together under an empty key.
std::string law_key_of(std::string_view law_name) {
    std::string key = law_source::normalize_law_name(law_name);
    return key.empty() ? std::string(law_name) : key;
}

// ---------------------------------------------------------------- locating

bool excluded_by_rule(const KbSearchExclusion& rule, std::string_view relative_path) {
    switch (rule.kind) {
        case KbSearchExclusion::Kind::None: return false;
        case KbSearchExclusion::Kind::Path: return slashed(rule.path) == relative_path;
        case KbSearchExclusion::Kind::SingleArticleCaches: {
            // 19 is the byte length of the cache folder prefix. The rule hides files there whose
            // names begin with "法条-"; whole regulations in the same folder stay visible.
            if (relative_path.size() < 19 || !relative_path.starts_with(kCacheFolder)) return false;
            const std::string_view name = file_name_of(relative_path);
            return name.size() > 6 && name.starts_with("法条-");
        }
    }
    return false;
}

// Chooses which form of an article agrees with the receipt. Without a receipt the article text is
// taken unchecked. Otherwise the full text is tried, then the excerpt, then the excerpt with
// trailing lines dropped one at a time, up to six and never down to nothing: nine lines are tried
// as eight down to three, and three lines as two and then one. No agreement gives nullopt.
std::optional<std::string> best_matching_text(const DetailCitation* receipt, std::string_view article_text,
                                              const std::optional<std::string>& excerpt) {
    if (!receipt) return std::string(article_text);
    if (content_matches(*receipt, article_text)) return std::string(article_text);
    if (!excerpt) return std::nullopt;
    if (content_matches(*receipt, *excerpt)) return *excerpt;
    auto lines = split_lines(*excerpt);
    for (int cut = 1; cut <= 6 && lines.size() > 1; ++cut) {
        lines.pop_back();
        std::string shorter;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) shorter += '\n';
            shorter += lines[i];
        }
        if (content_matches(*receipt, shorter)) return std::string(core::trim(shorter));
    }
    return std::nullopt;
}

namespace {

struct Hit {
    std::string text;
    bool superseded = false;
};

// Cache hits first; one distinct text is the answer, several are none.
std::optional<ArticleMatch> choose(const std::vector<Hit>& hits) {
    // Equal texts merge, and one superseded copy marks the merged text as superseded. Hits A and A
    // (superseded) give A, superseded; hits A and B disagree and give no answer.
    std::map<std::string, bool> merged;
    for (const auto& h : hits) merged[h.text] = merged[h.text] || h.superseded;
    if (merged.size() != 1) return std::nullopt;
    return ArticleMatch{merged.begin()->first, merged.begin()->second};
}

// Outside is kept apart from Skip because a path that escapes the root ends the whole search with
// an error, whereas an unreadable file is merely passed over.
enum class ReadOutcome { Ok, Skip, Outside };

ReadOutcome read_entry(const fs::path& root, std::string_view relative, std::string& out) {
    auto read = read_kb_entry_excerpt(root, relative, 0, kKbMaxFileBytes);
    if (read) {
        out = std::move(*read);
        return ReadOutcome::Ok;
    }
    return read.error().kind == LocalKbError::Kind::PathEscape ? ReadOutcome::Outside : ReadOutcome::Skip;
}

// Superseded text counts only when old law was asked for, through a version in the target or a
// receipt marked historical.
bool keeps_hit(bool superseded, const LawArticleIdentity& target, const DetailCitation* receipt) {
    return !superseded || target.version.has_value() || (receipt && receipt->historical);
}

// Compares titles alone, as a cheap filter on file names. The full identity is compared later
// against the heading.
bool same_law(const std::optional<LawArticleIdentity>& id, const LawArticleIdentity& target) {
    return id && id->title == target.title;
}

}  // namespace

// Searches the knowledge base for the text of one article. An error means that a path led outside
// the root. An empty optional means nothing was found, or that the hits disagree. With a receipt,
// a text must agree with it to count; without one, any article under a matching heading does.
std::expected<std::optional<ArticleMatch>, std::string> locate_article_in_kb(const fs::path& root,
                                                                             const LawArticleIdentity& target,
                                                                             const DetailCitation* receipt,
                                                                             const KbSearchExclusion& exclusion) {
    std::vector<Hit> cache_hits, other_hits;
    // Each candidate passes here, so the rules on superseded notes and on agreement with the
    // receipt hold for the receipt's own source file and for the files found by walking.
    auto add_hit = [&](std::vector<Hit>& list, const std::string& text, const std::string& article) {
        const bool superseded = is_superseded_kb_note(text);
        if (!keeps_hit(superseded, target, receipt)) return;
        const auto matching = best_matching_text(receipt, article, strip_article_marker(article));
        if (matching) list.push_back({*matching, superseded});
    };

    // The file named by the receipt is tried first, but its hit joins other_hits, so a hit from
    // the cache folder still takes precedence at the end. The exclusion rule applies to it as
    // well.
    if (receipt && receipt->local_source) {
        const std::string relative = slashed(*receipt->local_source);
        if (!excluded_by_rule(exclusion, relative)) {
            std::string text;
            const auto outcome = read_entry(root, relative, text);
            if (outcome == ReadOutcome::Outside) return std::unexpected(std::string(kOutsideKb));
            if (outcome == ReadOutcome::Ok) {
                if (auto article = article_text_in(text, target.article)) {
                    // Finding the article's number is not enough, since many laws have an article
                    // with that number. Some line of the file must also name exactly the target
                    // law.
                    bool names_target = false;
                    for (std::string_view line : split_lines(text)) {
                        const auto id = law_identity_of_name(core::trim(line), target.article);
                        if (id && *id == target) {
                            names_target = true;
                            break;
                        }
                    }
                    if (names_target) add_hit(other_hits, text, *article);
                }
            }
        }
    }

    std::error_code ec;
    const auto options = fs::directory_options::skip_permission_denied;
    // An iteration error ends the walk quietly and the hits so far are used. Directory links are
    // not entered, as the options do not ask for that, and folders without permission are skipped.
    for (fs::recursive_directory_iterator it(root, options, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // symlink_status reports a link as a link, so linked files fail the regular-file test.
        const auto status = it->symlink_status(sec);
        if (sec || !fs::is_regular_file(status)) continue;
        const auto ext = it->path().extension();
        if (ext != ".md" && ext != ".txt") continue;
        const std::string raw_rel = it->path().lexically_relative(root).generic_string();
        if (raw_rel.empty() || !core::is_valid_utf8(raw_rel)) continue;
        const std::string relative = slashed(raw_rel);
        if (excluded_by_rule(exclusion, relative) || relative.starts_with("wiki/") || relative.starts_with("_inbox/") ||
            contains(relative, "_deprecated") || contains(relative, "00_ARCHIVE"))
            continue;
        const std::string_view name = file_name_of(relative);
        const bool cache_file = relative.starts_with(kCacheFolder);
        // Names are filtered before any file is opened. In the cache folder only article and
        // regulation notes pass, which leaves out the search notes; elsewhere the file name itself
        // must parse to the target's title.
        if (cache_file) {
            if (!(name.starts_with("法条-") || name.starts_with("法规-"))) continue;
            if (cache_name_may_hold_article(name, target) == CacheNameVerdict::No) continue;
        } else if (!same_law(law_identity_of_name(name, target.article), target)) {
            continue;
        }
        std::string text;
        const auto outcome = read_entry(root, relative, text);
        if (outcome == ReadOutcome::Outside) return std::unexpected(std::string(kOutsideKb));
        if (outcome != ReadOutcome::Ok) continue;
        // A cache note must carry the receipt's source id, or that id without a trailing "_" and
        // digits. For the wanted id "abc_12", notes with id "abc_12" or "abc" pass; for "abc_x1"
        // just the exact id does. A note without an id is passed over.
        if (cache_file && receipt && receipt->source_id) {
            const auto fm = split_front_matter(text);
            const auto id = fm ? front_matter_value(fm->block, "id") : std::nullopt;
            const std::string_view wanted = *receipt->source_id;
            std::string_view prefix;
            if (const size_t us = wanted.rfind('_'); us != std::string_view::npos && us + 1 < wanted.size() &&
                                                     std::all_of(wanted.begin() + us + 1, wanted.end(),
                                                                 [](char c) { return c >= '0' && c <= '9'; }))
                prefix = wanted.substr(0, us);
            const std::string_view have = id ? core::trim(*id) : std::string_view();
            if (have.empty() || (have != wanted && (prefix.empty() || have != prefix))) continue;
        }
        const auto heading = first_heading(text);
        if (!heading) continue;
        // The heading is compared as a full identity, so a note that shares the title but differs
        // from the target elsewhere is dropped here.
        const auto heading_id = law_identity_of_name(*heading, target.article);
        if (!heading_id || *heading_id != target) continue;
        auto article = article_text_in(text, target.article);
        // A single-article note may not present its text in the form article_text_in looks for, so
        // cache files get a second way to be read. Other files do not.
        if (!article && cache_file) article = single_article_body(text, target);
        if (!article) continue;
        add_hit(cache_file ? cache_hits : other_hits, text, *article);
    }
    // Cache hits decide alone. If they disagree, the answer is none, even when the other hits
    // would agree on one text.
    if (!cache_hits.empty()) return choose(cache_hits);
    if (!other_hits.empty()) return choose(other_hits);
    return std::optional<ArticleMatch>{};
}

// ---------------------------------------------------------------- plan

std::string chinese_article_label(std::uint32_t number) { return "第" + kb_chinese_numeral(number) + "条"; }

namespace {

std::optional<std::string> law_part_of(std::string_view text) {
    if (auto split = split_single_article_title(text)) return std::move(split->first);
    return std::nullopt;
}

}  // namespace

// Reads an article number from a note. The first line that begins with an article marker decides,
// after blanks, "#" or "*": "## 第585条" gives 585. If that marker has a "之" suffix or its number
// does not parse, no later line is tried.
std::optional<std::uint32_t> article_number_in_text(std::string_view text) {
    static const core::Regex& marker =
        QM_REGEX("^[\\t \\x{3000}#*]*第([0-9]+|[零〇一二三四五六七八九十百千万两]+)条(之[0-9一二三四五六七八九十])?", "article line regex");
    for (std::string_view line : split_lines(text)) {
        if (auto m = marker.find(line)) {
            if (m->matched(2)) break;
            if (auto n = parse_article_number_value(m->str(1))) return n;
            break;
        }
    }
    // Fallback: the first line is read as a single-article title, and a "之" suffix is cut from its
    // article part, so "十之一" is parsed as "十".
    const std::string_view trimmed = core::trim(text);
    const std::string_view first = trimmed.substr(0, trimmed.find('\n'));
    if (auto split = split_single_article_title(first)) {
        std::string_view part = split->second;
        if (const size_t zhi = part.find("之"); zhi != std::string_view::npos) part = part.substr(0, zhi);
        return parse_article_number_value(part);
    }
    return std::nullopt;
}

// The flags are independent: a file name can mark a note as historical while its validity marks it
// as not current. Any validity kind other than a historical version counts as not current, and a
// note with no mark at all has both flags false.
NoteHistoryFlags note_history_flags(std::string_view file_name, std::string_view text) {
    NoteHistoryFlags flags;
    flags.historical = contains(file_name, "_history") || contains(file_name, "_历史-") ||
                       contains(text, "validity_scope: historical_research_only");
    if (const auto v = kb_entry_validity(text)) {
        if (v->kind == KbEntryValidity::Kind::HistoricalVersion) flags.historical = true;
        else flags.not_current = true;
    }
    return flags;
}

// An unknown code comes back as it is, so a new reason still shows something. The result may view
// the argument, which must then outlive it.
std::string_view tidy_retain_reason_label(std::string_view code) {
    static const std::pair<std::string_view, std::string_view> kLabels[] = {
        {"no_whole", "没有整部"},
        {"whole_inactive", "整部非现行"},
        {"whole_mismatch", "整部不对应"},
        {"content_mismatch", "整部里这一条与单条不同"},
        {"historical", "历史版本"},
        {"whole_without_effective_date", "整部没写施行日期"},
        {"unreadable", "读不出"},
    };
    for (const auto& [c, label] : kLabels)
        if (c == code) return label;
    return code;
}

Json CacheTidyPreview::to_json() const {
    Json out = Json::object();
    // Lists start as arrays, so an empty plan gives [] for its members and not null.
    Json groups = Json::array();
    for (const auto& g : removable) {
        Json entries = Json::array();
        for (const auto& e : g.entries)
            entries.push_back(Json{{"key", e.key}, {"path", e.path}, {"title", e.title}, {"article", e.article}});
        groups.push_back(Json{{"lawName", g.law_name}, {"lawKey", g.law_key}, {"count", g.count}, {"entries", std::move(entries)}});
    }
    Json kept = Json::array();
    for (const auto& r : retained)
        kept.push_back(Json{{"key", r.key}, {"path", r.path}, {"title", r.title}, {"lawName", r.law_name},
                            {"article", r.article}, {"reason", r.reason}});
    Json extra = Json::array();
    for (const auto& s : supplements)
        extra.push_back(Json{{"lawName", s.law_name}, {"lawKey", s.law_key}, {"singleCount", s.single_count},
                             {"estimatedCredits", s.estimated_credits}});
    out["removable"] = std::move(groups);
    out["retained"] = std::move(kept);
    out["supplements"] = std::move(extra);
    return out;
}

namespace {

// One whole regulation, from a note or from the cache. The verdict matches it by id or title; the
// two flags and the date then decide whether it can stand in for a single article.
struct WholeRegulationRecord {
    std::optional<std::string> id, title;
    std::optional<CivilDate> effective_date;
    bool historical = false, not_current = false;
};

// Looks for a labelled id in the first 40 lines. The value may stand in backticks or run to a
// space, tab or table bar: "法规 ID：`abc123` |" and "法规 ID: abc123 |" both give abc123. A label
// without a colon or value is passed over and the search goes on.
std::optional<std::string> id_from_lines(std::string_view text) {
    const auto lines = split_lines(text);
    for (size_t i = 0; i < lines.size() && i < 40; ++i) {
        std::string_view line = lines[i];
        const size_t at = line.find("法规 ID");
        if (at == std::string_view::npos) continue;
        std::string_view from = line.substr(at);
        size_t colon = from.find("：");
        // The full-width colon takes three bytes in UTF-8 and the ASCII one takes one; skipping
        // the wrong number would leave part of a character in the id.
        size_t width = 3;
        if (colon == std::string_view::npos) {
            colon = from.find(':');
            width = 1;
        }
        if (colon == std::string_view::npos) continue;
        std::string_view value = core::trim(from.substr(colon + width));
        if (value.empty()) continue;
        std::string_view id;
        if (value.starts_with('`')) {
            value.remove_prefix(1);
            id = value.substr(0, value.find('`'));
        } else {
            id = value.substr(0, value.find_first_of("| \t"));
        }
        if (!id.empty()) return std::string(id);
    }
    return std::nullopt;
}

// Checks the shape alone, ten bytes with dashes at the fifth and eighth; the other bytes are not
// tested for digits.
bool is_date_piece(std::string_view p) { return p.size() == 10 && p[4] == '-' && p[7] == '-'; }

// Takes the id from the name's underscore-separated parts: "X_abc123.md", "X_abc123_history.md"
// and "X_abc123_history_2020-01-01.md" after the prefix all give abc123. A final date without
// "history" before it gives none. The candidate must be 1 to 12 ASCII letters or digits, so a name
// that ends in the Chinese title yields nothing.
std::optional<std::string> id_from_file_name(std::string_view name) {
    constexpr std::string_view kPrefix = "[元典法规] ";
    // The prefix is 15 bytes and ".md" is 3, so a length of at least 18 keeps the subtraction
    // below from wrapping around.
    if (!name.ends_with(".md") || name.size() < 18 || !name.starts_with(kPrefix)) return std::nullopt;
    std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 3);
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t at = middle.find('_'); ; at = middle.find('_', start)) {
        pieces.push_back(middle.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    std::optional<std::string_view> candidate;
    // The loop pushes a piece before it can stop, so n is at least 1 and pieces[n - 1] exists even
    // for an empty middle.
    const size_t n = pieces.size();
    if (is_date_piece(pieces[n - 1])) {
        if (n >= 3 && pieces[n - 2] == "history") candidate = pieces[n - 3];
    } else if (pieces[n - 1] == "history") {
        if (n >= 2) candidate = pieces[n - 2];
    } else {
        candidate = pieces[n - 1];
    }
    if (!candidate || candidate->empty() || candidate->size() > 12) return std::nullopt;
    for (char c : *candidate)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return std::string(*candidate);
}

// Collects the whole regulations from the notes folder, not its subfolders, and from the cached
// regulation details. Unreadable, oversized or non-UTF-8 files are left out, so to the verdict
// they look like regulations the knowledge base does not have.
std::vector<WholeRegulationRecord> whole_regulations(const fs::path& root, const KbLayout& layout) {
    std::vector<WholeRegulationRecord> out;
    std::error_code ec;
    std::vector<fs::path> notes;
    for (fs::directory_iterator it(root / "raw" / "notes", ec), end; !ec && it != end; it.increment(ec)) notes.push_back(it->path());
    // Directory order is unspecified; sorting makes the records come out in the same order on each
    // run.
    std::sort(notes.begin(), notes.end());
    for (const auto& path : notes) {
        const std::string name = path.filename().string();
        if (!core::is_valid_utf8(name) || name.size() < 15 || !name.starts_with("[元典法规] ")) continue;
        const auto text = small_text_file(path);
        if (!text) continue;
        WholeRegulationRecord r;
        r.id = id_from_lines(*text);
        if (!r.id) r.id = id_from_file_name(name);
        r.title = first_heading(*text);
        r.effective_date = effective_date_in_text(*text);
        const auto flags = note_history_flags(name, *text);
        r.historical = flags.historical;
        r.not_current = flags.not_current;
        out.push_back(std::move(r));
    }
    std::set<std::string> seen;
    for (const auto& [key, entry] : list_cache_entries_by_kind(layout, "rh_fg_detail")) {
        if (!entry.path.starts_with("法规-") || !is_plain_cache_file_name(entry.path)) continue;
        // Several keys may point at one file, which needs to be read just once.
        if (!seen.insert(entry.path).second) continue;
        const auto text = small_text_file(layout.cache_dir / entry.path);
        if (!text) continue;
        WholeRegulationRecord r;
        if (const auto fm = split_front_matter(*text)) {
            if (auto id = front_matter_value(fm->block, "id"); id && !core::trim(*id).empty())
                r.id = std::string(core::trim(*id));
            // A name in the front matter wins over the heading; the heading fills in when the name
            // is missing or blank, or when there is no front matter.
            if (auto title = front_matter_value(fm->block, "name"); title && !core::trim(*title).empty())
                r.title = std::string(core::trim(*title));
            else
                r.title = first_heading(*text);
        } else {
            r.title = first_heading(*text);
        }
        r.effective_date = effective_date_in_text(*text);
        const auto flags = note_history_flags(entry.path, *text);
        r.historical = flags.historical;
        r.not_current = flags.not_current;
        out.push_back(std::move(r));
    }
    return out;
}

// What is known about one article entry. When `unreadable` is false, receipt and identity are both
// set, and the verdict dereferences them on that ground. When it is true, the fields filled so far
// still label the row shown to the user.
struct Facts {
    std::string key, path, title, law_name, article_label;
    std::uint32_t article = 0;
    std::optional<std::string> regulation_id, id_prefix;
    Json response;
    std::optional<DetailCitation> receipt;
    std::optional<LawArticleIdentity> identity;
    bool unreadable = false;
};

Facts facts_of(const fs::path& root, const KbLayout& layout, const std::string& key, const CacheIndexEntry& entry) {
    Facts f;
    f.key = key;
    f.path = entry.path;
    std::optional<std::string> text;
    if (is_plain_cache_file_name(entry.path)) text = small_text_file(layout.cache_dir / entry.path);
    const auto fm = text ? split_front_matter(*text) : std::nullopt;
    const auto fm_name = fm ? front_matter_value(fm->block, "name") : std::nullopt;
    // The title is settled before the checks that can give up, so an unreadable entry still has a
    // name: the front matter's, else the heading, else the file name without ".md".
    if (fm_name && !core::trim(*fm_name).empty()) f.title = std::string(core::trim(*fm_name));
    else if (auto h = text ? first_heading(*text) : std::nullopt) f.title = *h;
    else f.title = entry.path.ends_with(".md") ? entry.path.substr(0, entry.path.size() - 3) : entry.path;
    auto unreadable = [&] {
        f.unreadable = true;
        return f;
    };
    // The raw answer is required even when the note reads well, because the receipt that the
    // article is compared by is built from it.
    const auto raw = read_cache_raw_json_by_key(layout, key);
    if (!raw) return unreadable();
    auto parsed = core::parse_json(*raw);
    if (!parsed || !parsed->is_object() || !parsed->contains("data") || !parsed->at("data").is_object()) return unreadable();
    f.response = std::move(*parsed);
    const Json& data = f.response.at("data");
    const auto content = core::json_trimmed_text_member(data, "content");
    if (!content) return unreadable();
    // The law's name comes from the answer if it has one, else from the law part of the note's
    // name or title. It may stay empty, and the entry is still judged, by its id if it has one.
    if (auto law = core::json_first_trimmed_text_member(data, {"fgmc", "name", "title"})) f.law_name = *law;
    else if (auto part = fm_name ? law_part_of(core::trim(*fm_name)) : std::nullopt) f.law_name = *part;
    else if (auto part2 = law_part_of(f.title)) f.law_name = *part2;
    std::optional<std::uint32_t> number;
    // Sources are tried from the most to the least direct: the answer's number members, the note's
    // text, its title, then the answer's content. Zero is refused as an article number.
    if (auto n = core::json_first_trimmed_text_member(data, {"ftnum", "ft_num", "tid"}))
        number = parse_article_number_value(*n);
    if (!number && text) number = article_number_in_text(*text);
    if (!number) number = article_number_in_text(f.title);
    if (!number) number = article_number_in_text(*content);
    if (!number || *number == 0) return unreadable();
    f.article = *number;
    f.article_label = chinese_article_label(*number);
    f.regulation_id = core::json_trimmed_text_member(data, "fgid");
    if (auto id = core::json_trimmed_text_member(data, "id")) {
        // The part before the last underscore is kept as a possible regulation id: "abc_585" gives
        // "abc". An id without an underscore, or with its only one in front, gives no prefix.
        const size_t us = id->rfind('_');
        if (us != std::string::npos && us > 0) f.id_prefix = id->substr(0, us);
    }
    f.receipt = build_citation_receipt("get_law_article", f.response);
    if (!f.receipt) return unreadable();
    f.identity = parse_law_article_citation(f.receipt->citation);
    if (!f.identity) return unreadable();
    (void)root;
    return f;
}

// The retain reason, or none when the cache is removable.
std::optional<std::string> verdict(const fs::path& root, const Facts& f, const std::vector<WholeRegulationRecord>& wholes) {
    // `mode` points into f.response and stays null unless the context is an object that has the
    // member, so the string test below is made on an existing value.
    const Json* mode = nullptr;
    if (f.response.contains("_quillmark_validity_context") && f.response.at("_quillmark_validity_context").is_object() &&
        f.response.at("_quillmark_validity_context").contains("mode"))
        mode = &f.response.at("_quillmark_validity_context").at("mode");
    if (contains(f.path, "_历史-") || (mode && mode->is_string() && mode->get_ref<const std::string&>() == "historical_research_only") ||
        f.receipt->historical)
        return "historical";
    const std::string law_norm = f.law_name.empty() ? std::string() : law_source::normalize_law_name(f.law_name);
    std::vector<const WholeRegulationRecord*> candidates;
    bool by_id = false;
    // An id decides when there is one, and the name is not tried after it. If the id finds nothing
    // but a regulation of the same name exists, the result is "whole_mismatch" rather than
    // "no_whole", which also keeps that law out of the supplements.
    if (f.regulation_id || f.id_prefix) {
        by_id = true;
        const std::string& wanted = f.regulation_id ? *f.regulation_id : *f.id_prefix;
        for (const auto& w : wholes)
            if (w.id == wanted) candidates.push_back(&w);
    } else if (!law_norm.empty()) {
        for (const auto& w : wholes)
            if (w.title && law_source::normalize_law_name(*w.title) == law_norm) candidates.push_back(&w);
    }
    if (candidates.empty()) {
        if (by_id && !law_norm.empty())
            for (const auto& w : wholes)
                if (w.title && law_source::normalize_law_name(*w.title) == law_norm) return "whole_mismatch";
        return "no_whole";
    }
    // One candidate marked as not current and not historical is enough to retain the note, even
    // when another candidate is current.
    for (const auto* c : candidates)
        if (!c->historical && c->not_current) return "whole_inactive";
    std::vector<const WholeRegulationRecord*> current;
    for (const auto* c : candidates)
        if (!c->historical && !c->not_current) current.push_back(c);
    // Reached when every candidate is historical.
    if (current.empty()) return "whole_inactive";
    // One current candidate with an effective date is enough; the others may lack it.
    if (std::none_of(current.begin(), current.end(), [](const auto* c) { return c->effective_date.has_value(); }))
        return "whole_without_effective_date";
    // The single-article caches are hidden from this search. Otherwise the note would find itself
    // and be declared covered by its own text.
    const auto found = locate_article_in_kb(root, *f.identity, &*f.receipt,
                                            KbSearchExclusion{KbSearchExclusion::Kind::SingleArticleCaches, {}});
    if (!found) return "unreadable";
    // Nothing found here covers both an article missing from the whole regulation and one whose
    // text differs from the receipt, as well as hits that disagree with each other.
    if (!*found) return "content_mismatch";
    if ((*found)->superseded) return "whole_inactive";
    if (core::is_blank((*found)->text)) return "content_mismatch";
    return std::nullopt;
}

}  // namespace

namespace {

// The index must read before anything is judged or written by it.
std::expected<CacheIndex, std::string> readable_index(const KbLayout& layout) {
    auto index = load_yuandian_cache_index(layout);
    if (!index) return std::unexpected("元典缓存登记（index.json）读不出来：" + index.error().text());
    return std::move(*index);
}

}  // namespace

// Judges each cached article file and changes nothing on disk. The sorted maps and stable sorts
// keep the order of the plan the same for the same files.
std::expected<CacheTidyPreview, std::string> plan_yuandian_cache_tidy(const fs::path& root) {
    const KbLayout layout = cache_layout_for_root(root);
    // The listing below treats a damaged index as having no entries, so without this check a
    // broken index would look like a cache with nothing to tidy.
    if (auto readable = readable_index(layout); !readable) return std::unexpected(readable.error());
    const auto wholes = whole_regulations(root, layout);
    // Grouping is by file because several keys can share one, and the file must move or stay as a
    // whole.
    std::map<std::string, std::vector<std::pair<std::string, CacheIndexEntry>>> groups;  // by file name, byte order
    for (auto& [key, entry] : list_cache_entries_by_kind(layout, "rh_ft_detail")) {
        if (!entry.path.starts_with("法条-")) continue;
        groups[entry.path].emplace_back(key, entry);
    }
    struct Removable {
        Facts facts;
    };
    std::vector<Facts> removable;
    CacheTidyPreview plan;
    for (const auto& [path, keys] : groups) {
        // A retain reason from any key decides for the file, then an unreadable key, and the file
        // is removable only when all its keys pass. One key that passes and one unreadable give
        // "unreadable"; an unreadable key followed by one with "no_whole" gives "no_whole".
        std::optional<std::pair<Facts, std::string>> decided;
        std::optional<Facts> first_unreadable, first_ok;
        for (const auto& [key, entry] : keys) {
            Facts f = facts_of(root, layout, key, entry);
            if (f.unreadable) {
                if (!first_unreadable) first_unreadable = std::move(f);
                continue;
            }
            if (auto reason = verdict(root, f, wholes)) {
                decided.emplace(std::move(f), *reason);
                break;
            }
            if (!first_ok) first_ok = std::move(f);
        }
        // Gives one row for the file, under the key that decided it.
        auto retain = [&](const Facts& f, std::string reason) {
            plan.retained.push_back({f.key, f.path, f.title, f.law_name, f.article_label, std::move(reason)});
        };
        if (decided) retain(decided->first, decided->second);
        else if (first_unreadable) retain(*first_unreadable, "unreadable");
        else if (first_ok) removable.push_back(std::move(*first_ok));
    }
    // Removable files grouped by law, entries by article number then file.
    std::map<std::string, std::vector<Facts*>> by_law;
    // The pointers refer into `removable`, which must not grow from here on.
    for (auto& f : removable) by_law[law_key_of(f.law_name)].push_back(&f);
    for (auto& [law_key, list] : by_law) {
        TidyRemovableGroup g;
        g.law_key = law_key;
        // Taken before the sort, so the group shows the spelling found in the first file by name,
        // not in the lowest article.
        g.law_name = list.front()->law_name;
        std::stable_sort(list.begin(), list.end(), [](const Facts* a, const Facts* b) {
            return std::tie(a->article, a->path) < std::tie(b->article, b->path);
        });
        for (const Facts* f : list) g.entries.push_back({f->key, f->path, f->title, f->article_label});
        g.count = g.entries.size();
        plan.removable.push_back(std::move(g));
    }
    std::stable_sort(plan.retained.begin(), plan.retained.end(), [](const auto& a, const auto& b) {
        // Normalized names bring different spellings of one law together in the list.
        const std::string na = law_source::normalize_law_name(a.law_name), nb = law_source::normalize_law_name(b.law_name);
        return std::tie(na, a.article, a.path) < std::tie(nb, b.article, b.path);
    });
    std::map<std::string, TidySupplement> supplements;
    for (const auto& r : plan.retained) {
        // Only a law that has no whole regulation at all is offered as a supplement, and a row
        // without a law name has nothing to offer it under.
        if (r.reason != "no_whole" || core::is_blank(r.law_name)) continue;
        const std::string key = law_key_of(r.law_name);
        // The entry is made once per law and then counted up: three retained articles of one law
        // give a single_count of 3, while estimated_credits stays at 5.
        auto [it, fresh] = supplements.try_emplace(key, TidySupplement{r.law_name, key, 0, 5});
        ++it->second.single_count;
    }
    for (auto& [key, s] : supplements) plan.supplements.push_back(std::move(s));
    return plan;
}

// ---------------------------------------------------------------- move

Json CacheTidyMoveReport::to_json() const {
    Json m = Json::array(), s = Json::array(), f = Json::array();
    for (const auto& e : moved) m.push_back(Json{{"key", e.key}, {"path", e.path}, {"lawName", e.law_name}, {"article", e.article}});
    for (const auto& n : skipped) s.push_back(Json{{"key", n.key}, {"reason", n.reason}});
    for (const auto& n : failed) f.push_back(Json{{"key", n.key}, {"reason", n.reason}});
    return Json{{"moved", std::move(m)}, {"skipped", std::move(s)}, {"failed", std::move(f)}};
}

namespace {

// Returns 0 or an errno value. A supplied rename must follow the same rule, since its result is
// turned into an error text.
int rename_with(const CacheMoveOptions& options, const fs::path& from, const fs::path& to) {
    if (options.rename) return options.rename(from, to);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string errno_text(int e) { return core::IoError::from_errno(e).text(); }

}  // namespace

// Moves files from the batch back to their places, last moved first. A failure is logged and the
// rest are still tried; true means that all are back, which also holds for an empty list. The
// caller uses the answer to decide whether the batch folder may be deleted.
bool restore_moved_cache_files(const fs::path& root, const fs::path& batch_folder,
                               const std::vector<std::string>& relative_paths, const CacheMoveOptions& options) {
    bool all = true;
    for (auto it = relative_paths.rbegin(); it != relative_paths.rend(); ++it) {
        const fs::path from = batch_folder / *it;
        const fs::path to = root / *it;
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        int e = ec ? ec.value() : rename_with(options, from, to);
        if (e != 0) {
            base::append_diagnostic_log_line(fmt::format("[local_kb] 整理元典缓存回滚未能放回 {}：{}", *it, errno_text(e)));
            all = false;
        }
    }
    return all;
}

// Moves cache files with their side files into one trash batch and drops their entries from the
// index. Keys that cannot be moved are reported in `failed` while the others go on; an error
// return means that no index change was written. It checks kinds and files but not whether a whole
// regulation covers the article, which is the plan's part.
std::expected<SingleCacheMoveOutcome, LocalKbError> move_single_article_caches_to_trash(
    const fs::path& root, const KbLayout& layout, const std::vector<std::string>& keys, const CacheMoveOptions& options) {
    if (auto checked = resolve_kb_path_canonical(root, "raw/yuandian-cache"); !checked) return std::unexpected(checked.error());
    // Held from the load to the index write, so an entry added by another thread in between cannot
    // be lost by writing back the older copy.
    auto guard = yuandian_cache_lock().lock_ignoring_poison();
    auto loaded = load_yuandian_cache_index(layout);
    // Writing back an index that was not read would drop every entry.
    if (!loaded) return std::unexpected(loaded.error());
    CacheIndex index = std::move(*loaded);
    SingleCacheMoveOutcome outcome;
    // All that belongs to one cache file: the keys the user ticked, the index entries that name
    // it, and the paths to move. `tainted` marks a file that was also ticked through an entry of
    // another kind.
    struct Group {
        std::string file;
        std::vector<std::string> ticked;
        bool tainted = false;
        std::vector<std::pair<std::string, CacheIndexEntry>> entries;
        std::vector<std::string> files;  // relative to the root
    };
    std::vector<Group> groups;
    // The reference is valid until the next group is added, because growing the vector may move
    // its elements; it is used at once and not kept.
    auto group_of = [&](const std::string& file) -> Group& {
        for (auto& g : groups)
            if (g.file == file) return g;
        groups.push_back(Group{file, {}, false, {}, {}});
        return groups.back();
    };
    std::set<std::string> seen;
    for (const auto& key : keys) {
        // A repeated key is dropped silently, so it appears once in the outcome.
        if (!seen.insert(key).second) continue;
        auto fail = [&](std::string reason) { outcome.failed.push_back({key, std::move(reason)}); };
        if (!is_valid_cache_key(key)) { fail(fmt::format("缓存登记键不合法：{}", key)); continue; }
        const auto it = index.find(key);
        if (it == index.end()) { fail("缓存登记已经不在了"); continue; }
        if (it->second.query_type != "rh_ft_detail") {
            fail(fmt::format("不是单条法条缓存（query_type={}）", it->second.query_type));
            // The file is marked even though this key is refused, so valid keys ticked on the same
            // file are refused with it, whichever came first.
            if (is_plain_cache_file_name(it->second.path)) group_of(it->second.path).tainted = true;
            continue;
        }
        if (!is_plain_cache_file_name(it->second.path)) { fail(fmt::format("缓存文件名不合法：{}", it->second.path)); continue; }
        group_of(it->second.path).ticked.push_back(key);
    }
    // Pointers into `groups` are taken only now that no more groups are added.
    std::vector<Group*> accepted;
    for (auto& g : groups) {
        // A group that exists just because of its mark has no valid key to report on.
        if (g.ticked.empty()) continue;
        auto fail_all = [&](const std::string& reason) {
            for (const auto& k : g.ticked) outcome.failed.push_back({k, reason});
        };
        if (g.tainted) { fail_all("同一份缓存文件上还有不合法的登记，整组未移走"); continue; }
        // Takes in the entries the user did not tick as well. Once the file is gone they would
        // name nothing, so they leave with it.
        for (const auto& [k, e] : index)
            if (e.path == g.file) g.entries.emplace_back(k, e);
        // Side file names are built from keys, so one invalid key leaves the group's file list
        // incomplete and the whole group is refused.
        if (std::any_of(g.entries.begin(), g.entries.end(), [](const auto& e) { return !is_valid_cache_key(e.first); })) {
            fail_all("同一份缓存文件上还有不合法的登记，整组未移走");
            continue;
        }
        // Checks one file and, when it may move, adds it to the group's list. It returns the
        // reason for a refusal, or nullopt; an absent file is a refusal only when it is required.
        auto examine = [&](const std::string& name, bool required) -> std::optional<std::string> {
            struct stat st {};
            if (::lstat((layout.cache_dir / name).c_str(), &st) != 0) {
                if (errno == ENOENT) return required ? std::optional<std::string>(fmt::format("缓存文件已不存在：{}", name)) : std::nullopt;
                return fmt::format("读 {} 失败：{}", name, errno_text(errno));
            }
            if (!S_ISREG(st.st_mode)) return fmt::format("{} 不是普通文件，未移走", name);
            g.files.push_back(std::string(kCacheFolder) + name);
            return std::nullopt;
        };
        if (auto refused = examine(g.file, true)) { fail_all(*refused); continue; }
        std::optional<std::string> side_refusal;
        for (const auto& [k, e] : g.entries) {
            const std::string side = raw_side_file_name(k);
            struct stat st {};
            // Not having a side file is normal. Any other lstat error falls through to examine(),
            // which turns it into a refusal.
            if (::lstat((layout.cache_dir / side).c_str(), &st) != 0 && errno == ENOENT) continue;
            if ((side_refusal = examine(side, false))) break;
        }
        if (side_refusal) { fail_all(*side_refusal); continue; }
        accepted.push_back(&g);
    }
    // Leaving here avoids making an empty trash batch.
    if (accepted.empty()) return outcome;
    const core::Clock& clock = options.clock ? *options.clock : core::system_clock_instance();
    std::vector<TrashItemEntry> items;
    std::vector<TrashIndexEntry> registrations;
    // The batch is described in full, with the old index entries needed for a restore, before the
    // first file moves. If creating it fails, nothing has been touched.
    for (const Group* g : accepted) {
        for (const auto& f : g->files) items.push_back({f, false});
        for (const auto& [k, e] : g->entries)
            registrations.push_back({k, std::string(kCacheFolder) + e.path, e.path, e.query_type, e.summary, e.cached_at});
    }
    auto batch = create_trash_batch(root, core::format_rfc3339_local(clock.now(), core::Rfc3339Digits::Seconds), "user",
                                    "deleted", items, registrations);
    if (!batch) return std::unexpected(batch.error());
    bool all_back = true;
    std::vector<Group*> moved;
    // A group moves completely or not at all. If the note moves and its side file fails, the note
    // is renamed back and the group's ticked keys are reported as failed; the other groups carry
    // on.
    for (Group* g : accepted) {
        std::vector<std::string> done;
        std::optional<std::string> failure;
        for (const auto& rel : g->files) {
            const fs::path to = batch->folder / rel;
            std::error_code ec;
            fs::create_directories(to.parent_path(), ec);
            const int e = ec ? ec.value() : rename_with(options, root / rel, to);
            if (e != 0) {
                failure = fmt::format("移走 {} 失败：{}", file_name_of(rel), errno_text(e));
                break;
            }
            done.push_back(rel);
        }
        if (failure) {
            // The restore stands on the left of && so that it runs even when an earlier one has
            // failed; the other way round it would be skipped.
            all_back = restore_moved_cache_files(root, batch->folder, done, options) && all_back;
            for (const auto& k : g->ticked) outcome.failed.push_back({k, *failure});
            continue;
        }
        moved.push_back(g);
    }
    std::error_code ec;
    if (moved.empty()) {
        // The folder is deleted only when all files are back, since otherwise it holds the only
        // copy of what could not be returned.
        if (all_back) fs::remove_all(batch->folder, ec);
        return outcome;
    }
    CacheIndex next = index;
    std::vector<std::string> moved_files;
    for (const Group* g : moved) {
        for (const auto& [k, e] : g->entries) next.erase(k);
        // Reports the ticked keys alone, though the loop above may have dropped more entries that
        // shared the file.
        for (const auto& k : g->ticked) outcome.moved.push_back(k);
        moved_files.insert(moved_files.end(), g->files.begin(), g->files.end());
    }
    // With the old index still in place, the files must return to where it says they are. The lock
    // is still held, so other users of it do not see the state in between. The index error is
    // returned even when the restore worked.
    if (auto written = write_cache_index_json(layout, next); !written) {
        all_back = restore_moved_cache_files(root, batch->folder, moved_files, options) && all_back;
        if (all_back) fs::remove_all(batch->folder, ec);
        else base::append_diagnostic_log_line("[local_kb] 整理元典缓存回滚未能全部放回，保留批次与元数据待人工处理");
        return std::unexpected(written.error());
    }
    return outcome;
}

// Adds one line to log.md, creating it with a heading when absent. Failures go to the diagnostic
// log and are not returned, because the move they describe has already been done.
void append_tidy_log_line(const fs::path& root, std::string_view line) {
    std::lock_guard lock(kb_write_lock());
    const fs::path log = root / "log.md";
    std::string text = "# log\n";
    std::error_code ec;
    // symlink_status makes a dangling link count as existing; its read then fails and it is left
    // alone instead of being replaced.
    if (fs::exists(fs::symlink_status(log, ec))) {
        // A log that exists but cannot be read is left alone: rewriting it would lose its lines.
        auto read = core::read_file(log);
        if (!read) {
            base::append_diagnostic_log_line(fmt::format("[local_kb] 整理元典缓存写 log.md 失败：{}", read.error().text()));
            return;
        }
        text = std::move(*read);
    }
    // Closes a last line that lacks its newline, so the new line does not run on from it.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += line;
    if (!line.ends_with('\n')) text += '\n';
    // Written whole through a temporary file, so a crash never leaves half a log.
    if (auto w = core::atomic_replace_file(log, text, 0644); !w)
        base::append_diagnostic_log_line(fmt::format("[local_kb] 整理元典缓存写 log.md 失败：{}", w.error().text()));
}

// Moves the ticked keys that a fresh plan still calls removable. The plan shown to the user may be
// old, so keys that no longer qualify are skipped with a reason. Skipped keys were ruled out by
// the plan, failed ones by the mover.
std::expected<CacheTidyMoveReport, std::string> move_yuandian_cache_tidy(const fs::path& root,
                                                                         const std::vector<std::string>& keys,
                                                                         const CacheMoveOptions& options) {
    if (keys.empty()) return std::unexpected(std::string("没有勾选要移走的单条缓存"));
    const auto planned = plan_yuandian_cache_tidy(root);
    if (!planned) return std::unexpected(planned.error());
    const CacheTidyPreview& plan = *planned;
    const KbLayout layout = cache_layout_for_root(root);
    std::map<std::string, TidyMovedEntry> by_file, removable;
    for (const auto& g : plan.removable)
        for (const auto& e : g.entries) by_file.try_emplace(e.path, TidyMovedEntry{e.key, e.path, g.law_name, e.article});
    // The plan shows one key per file, but a caller may tick another key of that file. Each key
    // listed for a removable file is therefore accepted, with the same law and article under its
    // own key.
    for (const auto& [key, entry] : list_cache_entries_by_kind(layout, "rh_ft_detail"))
        if (auto it = by_file.find(entry.path); it != by_file.end()) {
            TidyMovedEntry m = it->second;
            m.key = key;
            removable.try_emplace(key, std::move(m));
        }
    // Covers a key that was planned but has left the index since; the mover then reports it as
    // gone.
    for (const auto& [path, m] : by_file) removable.try_emplace(m.key, m);
    std::map<std::string, std::string> retained;
    for (const auto& r : plan.retained) retained.try_emplace(r.key, r.reason);
    CacheTidyMoveReport report;
    std::vector<std::string> to_move;
    std::set<std::string> seen;
    for (const auto& key : keys) {
        if (!seen.insert(key).second) continue;
        if (removable.contains(key)) to_move.push_back(key);
        else if (auto it = retained.find(key); it != retained.end())
            report.skipped.push_back({key, fmt::format("重新预览后仍要保留：{}", tidy_retain_reason_label(it->second))});
        else
            report.skipped.push_back({key, "预览之后这一条已变化，或已经被移走，未处理"});
    }
    if (to_move.empty()) return report;
    // The plan's lock has been released by now, so the mover loads the index again and checks each
    // key under its own lock.
    auto outcome = move_single_article_caches_to_trash(root, layout, to_move, options);
    if (!outcome) return std::unexpected(outcome.error().text());
    // at() finds each key: only keys in `removable` were passed on, and the mover reports as moved
    // only keys it was given.
    for (const auto& key : outcome->moved) report.moved.push_back(removable.at(key));
    report.failed = std::move(outcome->failed);
    // The log line and the change notice are for real changes, so a run in which every key failed
    // leaves both out.
    if (!report.moved.empty()) {
        const core::Clock& clock = options.clock ? *options.clock : core::system_clock_instance();
        append_tidy_log_line(root, fmt::format("- {} 整理元典缓存：移走 {} 条单条缓存（在最近删除里，可恢复）。",
                                               core::format_local_date(clock.now()), report.moved.size()));
        notify_kb_changed();
    }
    return report;
}

}  // namespace qm::local_kb
