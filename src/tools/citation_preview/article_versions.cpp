/*
 * Finds the text of a cited law article in a local folder of notes and decides which version fits
 * a judgment's date. The date and the identity of the law are checked first; then one walk
 * collects the versions for all citations, narrowed by file name before a file is opened. The
 * chooser takes the versions of one citation and goes by a stated version year, else by effective
 * dates, else by the years in version labels. Where notes disagree or their order in time cannot
 * be settled, the answer is a status without a text.
 */
#include "tools/citation_preview/article_versions.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "foundation/core/regex.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/kb_law_articles.h"
#include "law/local_kb/layout.h"
#include "law/local_kb/search.h"
#include "law/local_kb/validity.h"

namespace qm::citation_preview {

namespace fs = std::filesystem;
using citation_law_identity::identify_law_article_pair;
using citation_law_identity::to_chinese_numeral;

namespace {

// Accepts ASCII digits alone and refuses an empty string, so that std::stoi never meets a sign, a
// blank or nothing at all.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The month is checked before it is used as an index into days. Leap years follow the Gregorian
// rule: 2024-02-29 and 2000-02-29 pass, 1900-02-29 does not.
bool valid_date(int y, unsigned m, unsigned d) {
    if (y < 0 || m < 1 || m > 12 || d < 1) return false;
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= (m == 2 && leap ? 29u : days[m - 1]);
}

// Takes the first four digits in a row, so a key such as 2020修正 gives 2020. A key without four
// such digits counts as having no year.
std::optional<int> key_year(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    const auto m = QM_REGEX("[0-9]{4}", "static year regex").find(*key);
    if (!m) return std::nullopt;
    return std::stoi(std::string(m->str(0)));
}

// The year in the version key wins over the year of the effective date, because a version is cited
// by its label and may take effect in a later year.
std::optional<int> version_year_of(const LocalArticleVersion& v) {
    if (auto k = key_year(v.version_key)) return k;
    if (v.effective_date) return v.effective_date->year;
    return std::nullopt;
}

// Fills in what comes from the note itself. effective_date and version_year are left to the
// caller, since each branch of the chooser derives them differently.
CitedLawArticlePreview take_version(CitedLawArticlePreview record, const LocalArticleVersion& v) {
    record.status = CitedArticleStatus::applicable;
    record.body = v.body;
    record.version_label = v.version_key;
    record.non_current = v.historical;
    return record;
}

// ------------------------------------------------------------ the walk

struct FileNames {
    std::optional<std::string> cleaned_title, prefixed_name;
};

// Derives two names from one stem. For [元典法规] 民法典_1a2b3c4d.md the cleaned title is 民法典, without
// label and hash, while the prefixed name is 民法典_1a2b3c4d, because prefixed_name_may_hold still
// needs the id behind the underscore.
FileNames names_of(std::string_view file_name) {
    std::string_view stem = file_name;
    if (stem.ends_with(".md")) stem.remove_suffix(3);
    else if (stem.ends_with(".txt")) stem.remove_suffix(4);
    FileNames out;
    std::string cleaned = QM_REGEX("_[0-9a-fA-F]{8}$", "static hash suffix regex").replace_all(stem, "");
    // A leading label in square brackets is dropped if it has 1 to 6 characters and no brackets
    // inside; a longer one stays part of the title.
    cleaned = QM_REGEX("^\\[[^\\[\\]()（）【】]{1,6}\\][ \\t\\x{3000}]*", "static label regex").replace_all(cleaned, "");
    const std::string_view t = core::trim(cleaned);
    if (!t.empty()) out.cleaned_title = std::string(t);
    constexpr std::string_view kPrefix = "[元典法规] ";
    if (stem.starts_with(kPrefix)) out.prefixed_name = std::string(stem.substr(kPrefix.size()));
    return out;
}

// Compares the title only. The version read from the name plays no part, so notes of all versions
// of the law pass.
bool names_law(std::string_view name, const LawArticleIdentity& c) {
    const auto id = local_kb::law_identity_of_name(name, c.article);
    return id && id->title == c.title;
}

// Letters and digits are tested byte by byte, so under the default C locale any non-ASCII
// character disqualifies the piece. The cast is needed because std::isalnum is undefined for
// negative values.
bool is_id_piece(std::string_view piece) {
    const std::size_t n = core::count_scalars(piece);
    return n >= 1 && n <= 12 &&
           std::all_of(piece.begin(), piece.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); });
}

// A "[元典法规] name_id" note: the name/id boundaries decide.
bool prefixed_name_may_hold(std::string_view name, const LawArticleIdentity& c) {
    // A law name may itself hold an underscore, so each one is tried as the border between name
    // and id. In 民法典_ab12_history_3 the first gives the pieces ab12, history and 3, an accepted
    // tail, and the name 民法典.
    bool other = false, long_part = false, any_boundary = false;
    for (std::size_t p = name.find('_'); p != std::string_view::npos; p = name.find('_', p + 1)) {
        std::vector<std::string_view> pieces;
        std::string_view rest = name.substr(p + 1);
        for (;;) {
            const std::size_t u = rest.find('_');
            pieces.push_back(rest.substr(0, u));
            if (u == std::string_view::npos) break;
            rest.remove_prefix(u + 1);
        }
        if (!is_id_piece(pieces[0])) continue;
        const bool tail_ok = pieces.size() == 1 || (pieces.size() == 2 && pieces[1] == "history") ||
                             (pieces.size() == 3 && pieces[1] == "history" && !pieces[2].empty());
        if (!tail_ok) continue;
        any_boundary = true;
        const std::string_view part = name.substr(0, p);
        // A name part over 99 characters is not used to rule the file out. The file is read, and
        // the title inside it decides.
        if (core::count_scalars(part) > 99) {
            long_part = true;
            return true;
        }
        const auto id = local_kb::law_identity_of_name(part, c.article);
        if (!id) continue;
        if (id->title == c.title) return true;
        other = true;
    }
    // Doubt counts as yes: without a usable border the file is opened. It is ruled out only if
    // some border named another law and none named this one.
    if (!any_boundary) return true;
    return !(other && !long_part);
}

// The prefixed name takes precedence over the cleaned title. Cache files arrive with neither and
// are judged by the cache naming rule, where only a definite No excludes them.
bool file_may_hold(std::string_view file_name, const FileNames& names, const LawArticleIdentity& c) {
    if (names.prefixed_name) return prefixed_name_may_hold(*names.prefixed_name, c);
    if (names.cleaned_title) return names_law(*names.cleaned_title, c);
    return local_kb::cache_name_may_hold_article(file_name, c) != local_kb::CacheNameVerdict::No;
}

// Returns the first line that begins with a single # and a blank after trimming. Deeper headings
// do not match, because their second character is another #.
std::optional<std::string> note_title(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view line =
            core::trim(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (line.starts_with("# ")) return std::string(line.substr(2));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return std::nullopt;
}

// Whether a file name can name the law at all: a law title's key is made of
// the name's own characters (marks, version notes and blanks taken out),
// except for the few abbreviations the key spells out in full.
bool name_may_name_law(std::string_view name, const LawArticleIdentity& c) {
    // These titles pass unchecked because a file may use the short form: 民诉法 lacks two of the
    // characters in 民事诉讼法 and would fail the test below.
    for (std::string_view full : {"民事诉讼法", "刑事诉讼法", "行政诉讼法"})
        if (c.title.starts_with(full)) return true;
    // Asks only whether each character of the title occurs somewhere in the name, in any order.
    // That can let a wrong file through, which the later title checks sort out.
    std::size_t at = 0;
    while (at < c.title.size()) {
        const auto step = core::decode_utf8_at(c.title, at);
        // A byte that does not decode is stepped over singly; a step of 0 would never end the
        // loop.
        const std::size_t n = step.length == 0 ? 1 : step.length;
        if (name.find(std::string_view(c.title).substr(at, n)) == std::string_view::npos) return false;
        at += n;
    }
    return true;
}

}  // namespace

std::string_view cited_article_status_text(CitedArticleStatus status) {
    // There is no default label, so a compiler can warn when a new status is not handled here.
    switch (status) {
        case CitedArticleStatus::applicable: return "applicable";
        case CitedArticleStatus::later_than_judgment: return "later_than_judgment";
        case CitedArticleStatus::unknown_version: return "unknown_version";
        case CitedArticleStatus::version_mismatch: return "version_mismatch";
        case CitedArticleStatus::not_found: break;
    }
    return "not_found";
}

std::string format_civil_date(const CivilDate& d) { return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day); }

// Absent values are written as null and not left out, so a reader finds the same keys for each
// status.
core::Json CitedLawArticlePreview::to_json() const {
    core::Json j = core::Json::object();
    j["title"] = title;
    j["body"] = body;
    j["status"] = cited_article_status_text(status);
    j["nonCurrent"] = non_current;
    j["effectiveDate"] = effective_date ? core::Json(format_civil_date(*effective_date)) : core::Json(nullptr);
    j["versionYear"] = version_year ? core::Json(*version_year) : core::Json(nullptr);
    j["versionLabel"] = version_label ? core::Json(*version_label) : core::Json(nullptr);
    j["localVersionYears"] = local_version_years;
    return j;
}

// No text is a valid answer without a date, while a text that is present but blank or malformed is
// an error. Month and day may have one digit: 2024-1-5 is accepted.
std::expected<std::optional<CivilDate>, std::string> parse_judgment_date(const std::optional<std::string>& text) {
    if (!text) return std::optional<CivilDate>();
    const std::string_view t = core::trim(*text);
    const auto bad = [] { return std::unexpected(std::string(kBadJudgmentDate)); };
    const std::size_t a = t.find('-'), b = a == std::string_view::npos ? a : t.find('-', a + 1);
    if (b == std::string_view::npos) return bad();
    const std::string_view y = t.substr(0, a), m = t.substr(a + 1, b - a - 1), d = t.substr(b + 1);
    // The length limits come before std::stoi, which would throw on a number too large for int;
    // six digits stay well within it.
    if (!is_digits(y) || y.size() > 6 || !is_digits(m) || m.size() > 2 || !is_digits(d) || d.size() > 2) return bad();
    CivilDate date{std::stoi(std::string(y)), static_cast<unsigned>(std::stoi(std::string(m))),
                   static_cast<unsigned>(std::stoi(std::string(d)))};
    if (!valid_date(date.year, date.month, date.day)) return bad();
    return std::optional<CivilDate>(date);
}

// A missing or broken configuration is not reported as an error. It gives no root, and the
// previews then go on without any local version.
std::optional<fs::path> configured_citation_kb_root() {
    auto layout = local_kb::resolve_configured_kb_layout();
    if (!layout) return std::nullopt;
    return layout->root;
}

std::string cited_article_title(const LawArticleIdentity& identity) {
    return fmt::format("{} 第{}条", identity.title, to_chinese_numeral(identity.article));
}

// The result has one list per citation, in the order of the citations. primary holds articles cut
// out of a note by number; secondary holds the bodies of single-article cache files, which come
// without a date.
std::expected<std::vector<std::vector<LocalArticleVersion>>, std::string> find_local_article_versions(
    const fs::path& root, const std::vector<LawArticleIdentity>& citations) {
    std::vector<std::vector<LocalArticleVersion>> primary(citations.size()), secondary(citations.size());
    std::error_code ec;
    const auto options = fs::directory_options::skip_permission_denied;
    // A directory that may not be read is passed over. Any other iteration error ends the walk,
    // and what was found up to then is still returned.
    for (fs::recursive_directory_iterator it(root, options, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // symlink_status looks at the link and not its target, so linked files are skipped and the
        // walk stays with regular files.
        const auto status = it->symlink_status(sec);
        if (sec || !fs::is_regular_file(status)) continue;
        const auto ext = it->path().extension();
        if (ext != ".md" && ext != ".txt") continue;
        std::string rel = it->path().lexically_relative(root).generic_string();
        if (rel.empty() || !core::is_valid_utf8(rel)) continue;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        // The first two tests apply at the top of the folder only, the other two anywhere in the
        // path.
        if (rel.starts_with("wiki/") || rel.starts_with("_inbox/") || rel.find("_deprecated") != std::string::npos ||
            rel.find("00_ARCHIVE") != std::string::npos)
            continue;
        // For a file directly in the root rfind gives npos, and npos + 1 wraps to 0, so the whole
        // string is taken as the name.
        const std::string_view name = std::string_view(rel).substr(rel.rfind('/') + 1);
        const bool cache = rel.starts_with("raw/yuandian-cache/");
        if (cache && !(name.starts_with("法条-") || name.starts_with("法规-"))) continue;
        // Most notes name no cited law: they cost the listing and no more.
        if (!cache && !name.starts_with("[元典法规] ") &&
            std::none_of(citations.begin(), citations.end(),
                         [&](const LawArticleIdentity& c) { return name_may_name_law(name, c); }))
            continue;
        // Cache files get no names, so they depend on a heading in their text: without one they
        // have no title and are dropped below.
        const FileNames names = cache ? FileNames{} : names_of(name);
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < citations.size(); ++i)
            if (file_may_hold(name, names, citations[i])) candidates.push_back(i);
        if (candidates.empty()) continue;
        // One unreadable or refused file costs only itself. A path that leaves the folder fails
        // the whole request instead.
        auto read = local_kb::read_kb_entry_excerpt(root, rel, 0, local_kb::kKbMaxFileBytes);
        if (!read) {
            if (read.error().kind == local_kb::LocalKbError::Kind::PathEscape)
                return std::unexpected(std::string(kOutsideKb));
            continue;
        }
        const std::string& text = *read;
        // The heading inside the note outranks its file name. The name only admitted the file;
        // this title must match the citation again before any text is taken.
        std::optional<std::string> title = note_title(text);
        if (!title) title = names.cleaned_title;
        if (!title) continue;
        const bool historical = local_kb::is_superseded_kb_note(text);
        std::optional<CivilDate> effective;
        // The date is looked for once per file and only after an article was found. The flag is
        // separate from the value because finding no date is a result too and must not start the
        // search again.
        bool effective_read = false;
        for (std::size_t i : candidates) {
            const auto& c = citations[i];
            const auto id = local_kb::law_identity_of_name(*title, c.article);
            if (!id || id->title != c.title) continue;
            if (auto cut = local_kb::article_text_in(text, c.article)) {
                if (!effective_read) {
                    effective = local_kb::effective_date_in_text(text);
                    effective_read = true;
                }
                primary[i].push_back({std::move(*cut), id->version, effective, historical});
            } else if (cache) {
                // Reached only when no article could be cut out by number. The date is left empty,
                // which marks the version as one to be placed by its label.
                if (auto body = local_kb::single_article_body(text, c))
                    secondary[i].push_back({std::move(*body), id->version, std::nullopt, historical});
            }
        }
    }
    // Single-article bodies join only when no cut version has a date. Beside dated versions, an
    // undated text with a label in the wrong span would turn a clear choice into unknown_version.
    for (std::size_t i = 0; i < citations.size(); ++i) {
        const bool dated = std::any_of(primary[i].begin(), primary[i].end(),
                                       [](const LocalArticleVersion& v) { return v.effective_date.has_value(); });
        if (!dated)
            for (auto& v : secondary[i]) primary[i].push_back(std::move(v));
    }
    return primary;
}

// The set sorts the years and removes duplicates; versions with neither a labelled year nor a date
// add nothing.
std::vector<int> local_version_years(const std::vector<LocalArticleVersion>& versions) {
    std::set<int> years;
    for (const auto& v : versions)
        if (auto y = version_year_of(v)) years.insert(*y);
    return {years.begin(), years.end()};
}

// Treats several notes as one version if their texts are identical, byte for byte. The first label
// found is kept, and one historical note makes the result historical. The callers here pass lists
// that are not empty, so no result means that the texts conflict.
std::optional<LocalArticleVersion> merge_same_text_versions(const std::vector<LocalArticleVersion>& versions) {
    if (versions.empty()) return std::nullopt;
    LocalArticleVersion merged = versions.front();
    for (const auto& v : versions) {
        if (v.body != merged.body) return std::nullopt;
        if (!merged.version_key && v.version_key) merged.version_key = v.version_key;
        merged.historical = merged.historical || v.historical;
    }
    return merged;
}

CitedLawArticlePreview choose_cited_article_version(const LawArticleIdentity& identity,
                                                    const std::optional<CivilDate>& judgment,
                                                    std::optional<int> version_year, bool former,
                                                    const std::vector<LocalArticleVersion>& versions) {
    CitedLawArticlePreview record;
    record.title = cited_article_title(identity);
    if (versions.empty()) return record;

    // A stated year settles the choice on its own: neither the judgment date nor former is looked
    // at in this branch. If no note has that year, the years that do exist are listed for the
    // reader.
    if (version_year) {
        std::vector<LocalArticleVersion> selected;
        for (const auto& v : versions)
            if (version_year_of(v) == version_year) selected.push_back(v);
        record.version_year = version_year;
        if (selected.empty()) {
            record.status = CitedArticleStatus::version_mismatch;
            record.local_version_years = local_version_years(versions);
            return record;
        }
        const auto merged = merge_same_text_versions(selected);
        if (!merged) {
            record.status = CitedArticleStatus::unknown_version;
            record.version_year.reset();
            return record;
        }
        record = take_version(std::move(record), *merged);
        // A date is given only if the selected notes agree on one; with two different dates the
        // text is still returned, without a date.
        std::set<CivilDate> dates;
        for (const auto& v : selected)
            if (v.effective_date) dates.insert(*v.effective_date);
        if (dates.size() == 1) record.effective_date = *dates.begin();
        return record;
    }

    std::vector<LocalArticleVersion> candidates;
    for (const auto& v : versions)
        if (!former || v.historical) candidates.push_back(v);
    // A citation of the former law accepts only historical notes. Having none is a mismatch, and
    // this is decided before the judgment date is asked for.
    if (former && candidates.empty()) {
        record.status = CitedArticleStatus::version_mismatch;
        record.local_version_years = local_version_years(versions);
        return record;
    }
    if (!judgment) {
        record.status = CitedArticleStatus::unknown_version;
        return record;
    }

    // Groups the dated notes by effective date; undated ones are held back for the check further
    // down. The map is in ascending order, which the search for the latest date relies on.
    std::map<CivilDate, std::vector<LocalArticleVersion>> by_date;
    for (const auto& v : candidates)
        if (v.effective_date) by_date[*v.effective_date].push_back(v);

    if (!by_date.empty()) {
        std::map<CivilDate, LocalArticleVersion> merged_by_date;
        std::vector<CivilDate> conflicts;
        for (const auto& [date, list] : by_date) {
            if (auto m = merge_same_text_versions(list)) merged_by_date.emplace(date, std::move(*m));
            else conflicts.push_back(date);
        }
        const LocalArticleVersion* chosen = nullptr;
        CivilDate chosen_date{};
        // Going up in date, the last entry not after the judgment wins. With versions of
        // 2013-01-01 and 2021-01-01, a judgment of 2020-05-01 gets the one of 2013.
        for (const auto& [date, v] : merged_by_date)
            if (date <= *judgment) {
                chosen = &v;
                chosen_date = date;
            }
        std::optional<CivilDate> conflict;
        for (const auto& c : conflicts)
            if (c <= *judgment) conflict = c;
        // A date whose notes contradict each other matters only if it is later than the chosen
        // one, since then it would have been the version in force. An older conflict is ignored.
        if (conflict && (!chosen || *conflict > chosen_date)) {
            record.status = CitedArticleStatus::unknown_version;
            return record;
        }
        if (!chosen) {
            record.status = CitedArticleStatus::later_than_judgment;
            // All dated versions are later than the judgment, so the earliest is named without its
            // text. Its label is added only if the notes of that date agree.
            const CivilDate earliest = by_date.begin()->first;
            record.effective_date = earliest;
            if (auto it = merged_by_date.find(earliest); it != merged_by_date.end()) {
                record.version_label = it->second.version_key;
                record.non_current = it->second.historical;
                record.version_year = key_year(it->second.version_key);
            }
            return record;
        }
        // An undated note with another text may have replaced the chosen version in between. With
        // a choice from 2013 and a judgment in 2021, a label of 2017 makes the answer unknown,
        // while one of 2022 does not.
        for (const auto& v : candidates) {
            if (v.effective_date || v.body == chosen->body) continue;
            const auto k = key_year(v.version_key);
            if (k && chosen_date.year <= *k && *k <= judgment->year) {
                record.status = CitedArticleStatus::unknown_version;
                return record;
            }
        }
        record = take_version(std::move(record), *chosen);
        record.effective_date = chosen_date;
        record.version_year = key_year(chosen->version_key);
        return record;
    }

    // Undated notes only: a version labelled with the judgment year or the
    // year before may not have taken effect yet, so it is never chosen.
    const int j = judgment->year;
    std::optional<int> best;
    // For a judgment in 2021 a label of 2019 qualifies and one of 2020 does not. Historical notes
    // are passed over, so with former set, where all candidates are historical, best stays empty.
    for (const auto& v : candidates)
        if (auto k = key_year(v.version_key); k && !v.historical && *k + 1 < j && (!best || *k > *best)) best = k;
    const auto same_year = [&](int y) {
        std::vector<LocalArticleVersion> of_year;
        for (const auto& v : candidates)
            if (key_year(v.version_key) == y) of_year.push_back(v);
        return of_year;
    };
    if (best) {
        const auto of_year = same_year(*best);
        if (!merge_same_text_versions(of_year)) {
            record.status = CitedArticleStatus::unknown_version;
            return record;
        }
        record = take_version(std::move(record), of_year.front());
        record.version_year = best;
        return record;
    }
    // Looks for the nearest label after the judgment year. If the only labels are those of the
    // judgment year or the year before, neither search finds one and the result is
    // unknown_version.
    std::optional<int> later;
    for (const auto& v : candidates)
        if (auto k = key_year(v.version_key); k && *k > j && (!later || *k < *later)) later = k;
    if (later) {
        const auto of_year = same_year(*later);
        if (!merge_same_text_versions(of_year)) {
            record.status = CitedArticleStatus::unknown_version;
            return record;
        }
        // As in the dated branch, a later version is named by label and year but its text is not
        // handed over.
        record.status = CitedArticleStatus::later_than_judgment;
        record.version_label = of_year.front().version_key;
        record.non_current = of_year.front().historical;
        record.version_year = later;
        return record;
    }
    record.status = CitedArticleStatus::unknown_version;
    return record;
}

std::expected<CitedLawArticlePreview, std::string> preview_cited_law_article(
    const std::optional<fs::path>& kb_root, std::string_view law_name, std::uint32_t article_number,
    const std::optional<std::string>& refer_date, std::optional<int> version_year, bool former) {
    // The date and the law name are checked before the folder is walked, so a bad request fails
    // without that cost.
    const auto judgment = QM_TRY(parse_judgment_date(refer_date));
    const auto identity = QM_TRY(identify_law_article_pair(law_name, article_number));
    std::vector<LocalArticleVersion> versions;
    if (kb_root) {
        auto found = QM_TRY(find_local_article_versions(*kb_root, {identity}));
        versions = std::move(found.front());
    }
    return choose_cited_article_version(identity, judgment, version_year, former, versions);
}

std::expected<std::vector<CitedLawArticlePreview>, std::string> preview_cited_law_articles(
    const std::optional<fs::path>& kb_root, const std::vector<LawArticleIdentity>& citations,
    const std::optional<std::string>& refer_date) {
    // The date is parsed before the test for an empty list, so a malformed date is an error even
    // with nothing to look up.
    const auto judgment = QM_TRY(parse_judgment_date(refer_date));
    std::vector<CitedLawArticlePreview> out;
    if (citations.empty()) return out;
    // Sized in advance so that versions[i] exists without a folder too; each citation then gets an
    // answer with its title. One walk serves all citations, and the answers keep their order.
    std::vector<std::vector<LocalArticleVersion>> versions(citations.size());
    if (kb_root) versions = QM_TRY(find_local_article_versions(*kb_root, citations));
    for (std::size_t i = 0; i < citations.size(); ++i)
        out.push_back(choose_cited_article_version(citations[i], judgment, std::nullopt, false, versions[i]));
    return out;
}

}  // namespace qm::citation_preview
