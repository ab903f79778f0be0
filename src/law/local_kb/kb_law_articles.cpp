/*
 * Finds the text of a law article among the notes of a local folder. build_kb_law_index walks the
 * folder and keeps for each note its path and possible titles; a lookup matches law names against
 * these titles, reads the matching files afresh and cuts the article out. The best-ranked source
 * wins, and differing texts of equal rank are reported as ambiguous. KbHandle builds its index
 * once and shared_kb_handle keeps one handle per root, so a note added later is not found through
 * it, while an edited body is. find_article_in_kb_laws turns the result into the answer for
 * callers.
 */
#include "law/local_kb/kb_law_articles.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include "law/citation_law_identity/law_identity.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "law/law_db/parsers.h"
#include "law/law_source/name_forms.h"
#include "law/local_kb/layout.h"
#include "law/local_kb/validity.h"

namespace qm::local_kb {

namespace fs = std::filesystem;

namespace {

// Counted in characters, not bytes. Longer text is left out altogether and not cut short, so a
// caller never gets part of an article.
constexpr std::size_t kMaxArticleChars = 8000;
constexpr std::size_t kTitleScanLines = 40;

// Matches at the start of a line only, so a 第十条 in the middle of a sentence does not begin an
// article. Quote, bold and heading marks may come first, and the match starts at them, not at 第.
// Group 1 is the number, group 2 the suffix such as 之一.
const core::Regex& article_start_regex() {
    return QM_REGEX(
        "(?m)^[ \\t\\x{3000}>*#]*第[ \\t]*([0-9一二三四五六七八九十百千零〇两]+)[ \\t]*条(之[0-9一二三四五六七八九十]{1,3})?",
        "kb article start");
}
// Splits a title that ends in an article: 某法_第十条之一 gives 某法 and 第十条之一, with blanks or underscores
// between them dropped. A title with words after the article does not match.
const core::Regex& single_article_title_regex() {
    return QM_REGEX(
        "^(.+?)[\\s_]*(第[0-9一二三四五六七八九十百千零〇两]+条(?:之[0-9一二三四五六七八九十]{1,3})?)$",
        "kb single-article title");
}
// Group 1 is unset for a bare 第二章. A title needs a blank before it, so 第二章的规定 is not taken for a
// heading.
const core::Regex& structure_heading_regex() {
    return QM_REGEX(
        "^第[ \\t\\x{3000}]*[0-9一二三四五六七八九十百千零〇两]+[ \\t\\x{3000}]*(?:分编|编|章|节)"
        "(?:[ \\t\\x{3000}]+([^ \\t\\x{3000}].*))?$",
        "law structure heading");
}
const core::Regex& ordinal_section_regex() {
    return QM_REGEX("^[一二三四五六七八九十百]+、[ \\t\\x{3000}]*(.*)$", "law ordinal section");
}

// The full-width comma is deliberately not here: a short section title may
// list two things with it.
bool has_sentence_punctuation(std::string_view text) {
    // Tells a heading from a sentence. Searching for the bytes of the full-width marks is correct
    // in UTF-8, where one character's sequence cannot begin inside another.
    for (std::string_view p : {"!", ",", ".", ":", ";", "?", "！", "：", "；", "？", "。"})
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

// Goes by characters and not bytes, so that the full-width space U+3000 is dropped too.
std::string without_whitespace(std::string_view text) {
    std::string out;
    for (const core::Utf8Step& step : core::Utf8Scalars(text))
        if (!core::is_unicode_whitespace(step.scalar)) core::append_utf8(out, step.scalar);
    return out;
}

using core::split_lines;

std::string file_name_of(std::string_view relative_path) {
    const std::size_t slash = relative_path.rfind('/');
    return std::string(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
}

constexpr std::size_t kLawScanHeadBytes = 8192;

// A file that cannot be opened or is not valid UTF-8 gives nothing, and the lookup passes over it
// as if it held no article.
std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !core::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// FullTextOnly leaves out the wiki notes and the cached single articles under
// raw/yuandian-cache/法条-.
enum class LookupVariant { All, FullTextOnly };

// Both public lookups run through here. It gathers a hit from each matching note, filters by
// variant, keeps the best rank and then checks that the remaining texts agree.
KbLawLookup find_article(const KbLawIndex& index, const std::vector<std::string>& raw_names,
                         std::string_view reference, LookupVariant variant) {
    const auto target = parse_article_target(reference);
    if (!target) return KbLawNotFound{};
    std::vector<std::string> names;
    for (const auto& n : raw_names)
        if (auto t = core::trim_copy(n); !t.empty()) names.push_back(std::move(t));
    if (names.empty()) return KbLawNotFound{};

    std::vector<KbLawArticleHit> hits;
    for (const auto& entry : index.entries) {
        // The two title tests are kept apart: single_name means a title names the law together
        // with exactly this article, whole_title that it names the law itself. The fallback below
        // depends on the difference.
        std::optional<std::string> single_name;
        for (const auto& title : entry.titles) {
            auto split = split_single_article_title(title);
            if (!split || !kb_law_name_matches(split->first, names)) continue;
            if (parse_article_target(split->second) == target) {
                single_name = split->first;
                break;
            }
        }
        std::optional<std::string> whole_title;
        for (const auto& title : entry.titles) {
            if (kb_law_name_matches(title, names)) {
                whole_title = title;
                break;
            }
        }
        // The titles decide before the disk is touched, so only notes that may hold the law are
        // read.
        if (!single_name && !whole_title) continue;
        auto text = read_text_file(index.root / entry.relative_path);
        if (!text || is_superseded_kb_note(*text)) continue;
        auto [header, body] = split_front_matter_and_body(*text);
        const std::uint8_t rank = kb_source_rank(entry.relative_path, header);

        std::optional<std::string> article = extract_article_text(body, reference);
        // A note titled 某法第十条 may hold the bare text without a line that starts with 第十条, and then
        // the whole body is the article. This is allowed only for ranks 0 and 1; in a wiki note
        // the body could be commentary, and under a whole law's title it would be the wrong text.
        if (!article && !whole_title && rank <= 1) {
            std::string joined;
            const auto lines = split_lines(body);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i) joined += '\n';
                joined += lines[i];
            }
            joined = core::trim_copy(joined);
            if (!joined.empty() && core::count_scalars(joined) <= kMaxArticleChars) article = std::move(joined);
        }
        if (!article) continue;
        hits.push_back({std::move(*article), entry.relative_path, whole_title ? *whole_title : *single_name,
                        kb_entry_validity_label(*text), rank});
    }
    // This has to run before the best rank is chosen. With a cached article of rank 1 and another
    // text of rank 3, filtering first finds the latter; filtering afterwards would leave nothing.
    if (variant == LookupVariant::FullTextOnly) {
        std::erase_if(hits, [](const KbLawArticleHit& h) {
            return h.source_rank == 2 || h.relative_path.starts_with("raw/yuandian-cache/法条-");
        });
    }
    if (hits.empty()) return KbLawNotFound{};
    // Starts at 3, the highest rank kb_source_rank gives, so the minimum is right even when all
    // hits have that rank.
    std::uint8_t best = 3;
    for (const auto& h : hits) best = std::min(best, h.source_rank);
    std::erase_if(hits, [&](const KbLawArticleHit& h) { return h.source_rank != best; });
    // Where several notes hold the same text, the one with the lowest path is returned, so the
    // same question gets the same source each time.
    std::sort(hits.begin(), hits.end(),
              [](const KbLawArticleHit& a, const KbLawArticleHit& b) { return a.relative_path < b.relative_path; });
    // The pointers refer into hits, which must not change until the count is done. Texts that
    // differ only in blanks or line breaks count as one; if a single word differs, the answer is
    // ambiguous with a count of 2.
    std::vector<const std::string*> distinct;
    for (const auto& h : hits) {
        bool seen = false;
        for (const auto* d : distinct) seen = seen || same_text_ignoring_whitespace(*d, h.article_text);
        if (!seen) distinct.push_back(&h.article_text);
    }
    if (distinct.size() > 1) return KbLawAmbiguous{distinct.size()};
    return KbLawFound{std::move(hits.front())};
}

}  // namespace

// ---------------------------------------------------------------- text rules

std::string normalize_article_suffix(std::string_view text) {
    // Brings both ways of writing a suffix to one form, so that 之1 and 之一 compare equal. Text that
    // does not begin with 之 gives an empty suffix.
    if (!text.starts_with("之")) return "";
    const std::string_view rest = text.substr(std::string_view("之").size());
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Nine digits are at most 999999999, which fits 32 bits. A longer run is returned as
        // written, which keeps the conversion below from overflowing.
        if (rest.size() > 9) return std::string(text);
        return "之" + citation_law_identity::to_chinese_numeral(static_cast<std::uint32_t>(std::stoul(std::string(rest))));
    }
    return std::string(text);
}

std::optional<ArticleTarget> parse_article_target(std::string_view text) {
    auto ref = law_db::parse_article_ref(text);
    // The range check makes the narrowing to 32 bits exact; without it a huge number could wrap
    // round to a real article.
    if (!ref || ref->number < 1 || ref->number > 0xFFFFFFFFll) return std::nullopt;
    return ArticleTarget{static_cast<std::uint32_t>(ref->number), normalize_article_suffix(ref->suffix)};
}

// The two levels of optional mean different things: an empty outer one says the line is no
// heading, an empty inner one says it is a heading without a title.
std::optional<std::optional<std::string>> match_structure_heading(std::string_view line) {
    auto m = structure_heading_regex().find(line);
    if (!m) return std::nullopt;
    if (auto title = m->group(1)) return std::optional<std::string>(std::string(*title));
    return std::optional<std::string>();
}

std::optional<std::string> match_ordinal_section(std::string_view line) {
    auto m = ordinal_section_regex().find(line);
    if (!m) return std::nullopt;
    return std::string(m->group(1).value_or(""));
}

// extract_article_text ends an article at such a line. A wrong yes would cut off the rest of an
// article, hence the limits on length and punctuation.
bool is_structure_heading_line(std::string_view raw) {
    std::string_view line = core::trim_unicode_whitespace(raw);
    line = core::trim_chars_start(line, {">", "#", " ", "*", "\t", "\u3000"});
    line = core::trim_chars_end(line, {"*", " ", "\t", "\u3000"});
    line = core::trim_unicode_whitespace(line);
    if (line.empty()) return false;
    const std::string compact = without_whitespace(line);
    if (compact == "总则" || compact == "分则" || compact == "附则") return true;
    // Once the pattern matches, the answer is final. 第二章 合同的订立 is a heading, while 第二章 本章规定如下： is
    // not, because of its colon. Here the 30 characters apply to the title alone, but in the
    // ordinal case below to the whole line.
    if (auto heading = match_structure_heading(line)) {
        if (!*heading) return true;
        return core::count_scalars(**heading) <= 30 && !has_sentence_punctuation(**heading);
    }
    if (auto title = match_ordinal_section(line))
        return core::count_scalars(line) <= 30 && !has_sentence_punctuation(*title);
    return false;
}

// For "---\ntitle: A\n---\nB" the header is "title: A\n" and the body "B". Without an opening
// line, or if no closing line follows, the header is empty and the whole text is the body. A byte
// order mark is dropped in every case.
std::pair<std::string, std::string> split_front_matter_and_body(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t first_end = 0;
    if (text.starts_with("---\n")) first_end = 4;
    else if (text.starts_with("---\r\n")) first_end = 5;
    else return {"", std::string(text)};
    std::size_t pos = first_end;
    while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Trimming lets a closing line with CRLF or trailing blanks count, while the opening line
        // must match exactly.
        if (core::trim_unicode_whitespace(line) == "---") {
            std::string header(text.substr(first_end, pos - first_end));
            std::string body = nl == std::string_view::npos ? std::string() : std::string(text.substr(nl + 1));
            return {std::move(header), std::move(body)};
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return {"", std::string(text)};
}

std::optional<std::string> front_matter_value(std::string_view header, std::string_view key) {
    for (std::string_view line : split_lines(header)) {
        // Indented lines belong to a nested value or a list, so a title key inside one is not
        // mistaken for the note's own. This test also ensures that the line is not empty when its
        // first character is decoded below.
        if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
        if (core::is_unicode_whitespace(core::decode_utf8_at(line, 0).scalar)) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (core::trim_unicode_whitespace(line.substr(0, colon)) != key) continue;
        std::string_view value = core::trim_unicode_whitespace(line.substr(colon + 1));
        while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
        value = core::trim_unicode_whitespace(value);
        // An empty value does not end the search: a later line with the same key can still supply
        // one. Quotes were stripped from the ends, but escapes inside the value stay as they are.
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

// The titles by which a note can be found: up to three from the header and the first level-one
// heading near the top. The file name is used only if there are none, so the list always has at
// least one element.
std::vector<std::string> kb_entry_law_titles(std::string_view header, std::string_view body,
                                             std::string_view file_name) {
    std::vector<std::string> titles;
    for (std::string_view key : {"title", "name", "law_name"})
        if (auto v = front_matter_value(header, key)) titles.push_back(std::move(*v));
    const auto lines = split_lines(body);
    for (std::size_t i = 0; i < lines.size() && i < kTitleScanLines; ++i) {
        const std::string_view t = core::trim_unicode_whitespace(lines[i]);
        if (!t.starts_with("# ")) continue;
        const std::string_view rest = core::trim_unicode_whitespace(t.substr(2));
        if (rest.empty()) continue;
        titles.emplace_back(rest);
        break;
    }
    if (!titles.empty()) return titles;
    std::string_view name = file_name;
    // For a file named [国法] 某法.md the title becomes 某法, as the ending goes first and then the
    // source mark with the blanks behind it.
    if (name.ends_with(".md")) name.remove_suffix(3);
    else if (name.ends_with(".txt")) name.remove_suffix(4);
    for (std::string_view prefix : {"[元典法规]", "[元典法条]", "[国法]", "[参考文章]"}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
            name = core::trim_start_unicode_whitespace(name);
        }
    }
    titles.emplace_back(name);
    return titles;
}

bool kb_law_name_matches(std::string_view candidate, const std::vector<std::string>& law_names) {
    if (law_names.empty()) return false;
    // A single name with a different year rejects the candidate, even if another name in the list
    // has no year and would match. A name without a year never conflicts.
    if (auto year = law_source::extract_year(candidate)) {
        for (const auto& name : law_names) {
            auto other = law_source::extract_year(name);
            if (other && *other != *year) return false;
        }
    }
    // Each name is tried with and without its bracketed part against the candidate in both forms,
    // so a bracketed addition on one side only does not prevent a match.
    const std::string bare = citation_law_identity::strip_parenthesized_text(candidate);
    for (const auto& name : law_names) {
        const std::string variant = citation_law_identity::strip_parenthesized_text(name);
        for (std::string_view c : {std::string_view(candidate), std::string_view(bare)})
            for (std::string_view n : {std::string_view(name), std::string_view(variant)})
                if (law_source::same_law_name(c, n)) return true;
    }
    return false;
}

std::optional<std::pair<std::string, std::string>> split_single_article_title(std::string_view title) {
    auto m = single_article_title_regex().find(core::trim_unicode_whitespace(title));
    if (!m) return std::nullopt;
    std::string law = core::trim_copy(m->group(1).value_or(""));
    if (law.empty()) return std::nullopt;
    return std::pair{std::move(law), std::string(m->group(2).value_or(""))};
}

// Lower is better. The folder is tested before the name, so a file marked [国法] under wiki/ still
// has rank 2. find_article_in_kb_laws casts this number to KbTextKind, so the values must stay in
// step with the labels in kb_text_kind_label.
std::uint8_t kb_source_rank(std::string_view relative_path, std::string_view header) {
    if (relative_path.starts_with("raw/yuandian-cache/")) return 1;
    if (relative_path.starts_with("wiki/")) return 2;
    const std::string name = file_name_of(relative_path);
    if (name.starts_with("[元典法规]") || name.starts_with("[国法]")) return 0;
    if (front_matter_value(header, "ingest_source") == "yuandian") return 0;
    return 3;
}

std::optional<std::string> kb_entry_validity_label(std::string_view text) {
    std::optional<std::string> value;
    if (auto header = split_front_matter_lines(text)) {
        // The order of the keys is their priority: validity_status is looked at only if sxx is
        // absent or blank. A label in the text counts only if neither gives a value.
        for (std::string_view key : {"sxx", "validity_status"}) {
            auto v = read_header_value(*header, key);
            if (v && !core::is_blank(*v)) {
                value = core::trim_copy(*v);
                break;
            }
        }
    }
    if (!value) {
        for (std::string_view raw : split_lines(text)) {
            const std::string_view line = core::trim_unicode_whitespace(raw);
            // The first line of a warning box is passed over, so a mention of 时效性 there is not
            // taken for the note's own label.
            if (line.starts_with("> [!WARNING]")) continue;
            std::size_t at = line.find("时效性：");
            std::size_t skip = std::string_view("时效性：").size();
            if (at == std::string_view::npos) {
                at = line.find("时效性:");
                skip = std::string_view("时效性:").size();
            }
            if (at == std::string_view::npos) continue;
            std::string_view rest = line.substr(at + skip);
            // The label may be one cell of a line: 时效性：`现行有效` | 来源 gives 现行有效 once the rest and
            // the backticks are gone. Without a bar, find gives npos and substr keeps everything.
            rest = rest.substr(0, rest.find('|'));
            rest = core::trim_unicode_whitespace(rest);
            while (rest.starts_with('`')) rest.remove_prefix(1);
            while (rest.ends_with('`')) rest.remove_suffix(1);
            rest = core::trim_unicode_whitespace(rest);
            if (!rest.empty()) {
                value = std::string(rest);
                break;
            }
        }
    }
    // The first value found decides. If it says the status is unmarked or still to be checked,
    // there is no label, and later lines are not tried.
    if (!value || value->starts_with("未标注") || value->starts_with("待核")) return std::nullopt;
    // A bracket directly after the word may limit it, so 现行有效（部分修订） is returned with its bracket,
    // up to 40 characters. Any other addition is dropped and the plain word returned.
    auto bracket_after = [&](std::string_view word) {
        const std::string_view rest = std::string_view(*value).substr(word.size());
        return rest.starts_with("（") || rest.starts_with("(");
    };
    if (value->starts_with("现行有效") && !bracket_after("现行有效")) return "现行有效";
    if (value->starts_with("有效") && !bracket_after("有效")) return "有效";
    return std::string(core::prefix_scalars(*value, 40));
}

bool same_text_ignoring_whitespace(std::string_view a, std::string_view b) {
    return without_whitespace(a) == without_whitespace(b);
}

// Finds all article starts first, then takes the stretch from each wanted start to the next one.
// Number and suffix must both agree, so asking for 第十条 does not return 第十条之一.
std::optional<std::string> extract_article_text(std::string_view body, std::string_view reference) {
    const auto target = parse_article_target(reference);
    if (!target) return std::nullopt;
    struct Start {
        std::size_t at;
        std::optional<ArticleTarget> target;
    };
    std::vector<Start> starts;
    for (const auto& m : article_start_regex().find_all(body)) {
        auto number = citation_law_identity::parse_article_number_value(m.group(1).value_or(""));
        // A start whose number cannot be read is not recorded, so its lines stay with the article
        // before it.
        if (!number) continue;
        starts.push_back({m.start, ArticleTarget{*number, normalize_article_suffix(m.group(2).value_or(""))}});
    }
    std::vector<std::string> taken;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (starts[i].target != target) continue;
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1].at : body.size();
        const auto lines = split_lines(body.substr(starts[i].at, end - starts[i].at));
        std::string article;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            // The first line is exempt, because it may itself begin with a heading mark, as in ##
            // 第十条, and would otherwise end the article before it began.
            if (k > 0) {
                const std::string_view t = core::trim_unicode_whitespace(lines[k]);
                if (t.starts_with("#") || t == "---" || is_structure_heading_line(t)) break;
                article += '\n';
            }
            article += lines[k];
        }
        std::string text = core::trim_copy(core::trim_chars_start(article, {">", "*", "#", " ", "\t", "\u3000"}));
        // Only this occurrence is passed over; another one in the same note may still give the
        // text.
        if (text.empty() || core::count_scalars(text) > kMaxArticleChars) continue;
        bool seen = false;
        for (const auto& t : taken) seen = seen || same_text_ignoring_whitespace(t, text);
        if (!seen) taken.push_back(std::move(text));
    }
    // The same article repeated word for word is fine, but two different texts, for example one in
    // a table of contents and one in the law, give nothing, as there is no ground for choosing.
    if (taken.size() != 1) return std::nullopt;
    return std::move(taken.front());
}

// ---------------------------------------------------------------- lookup

KbLawIndex build_kb_law_index(const fs::path& root) {
    KbLawIndex index{root, {}};
    std::error_code ec;
    // Depth first, one listing per folder: a folder that cannot be listed
    // (or whose listing breaks off) is skipped and the walk goes on.
    std::vector<fs::directory_iterator> folders;
    folders.emplace_back(root, fs::directory_options::skip_permission_denied, ec);
    // Only a root that cannot be opened is reported as missing. Trouble in a subfolder later just
    // shortens the index.
    if (ec) {
        index.root_missing = true;
        return index;
    }
    while (!folders.empty()) {
        if (folders.back() == fs::directory_iterator()) {
            folders.pop_back();
            continue;
        }
        // A copy, because moving the iterator on invalidates the entry it refers to.
        const fs::directory_entry entry = *folders.back();
        std::error_code step;
        // The step must come before a subfolder is pushed: after push_back, back() is the
        // subfolder, and the parent would meet the same entry again later. The overload with an
        // error code keeps a failing listing from throwing.
        folders.back().increment(step);
        if (step) folders.back() = fs::directory_iterator();
        std::error_code sec;
        // Links are not followed, so the walk can neither run in circles nor leave the root
        // through one.
        if (entry.is_symlink(sec) || sec) continue;
        const std::string relative = kb_relative_path_of(root, entry.path());
        const std::string name = entry.path().filename().string();
        // Tested before the folder check, so an excluded or hidden folder is not entered at all.
        if (kb_path_is_excluded(relative) || name.starts_with(".")) continue;
        if (entry.is_directory(sec)) {
            fs::directory_iterator sub(entry.path(), fs::directory_options::skip_permission_denied, sec);
            if (!sec) folders.push_back(std::move(sub));
            continue;
        }
        if (!entry.is_regular_file(sec)) continue;
        // The extension as written: a capitalised one is not a note of ours.
        if (!core::is_valid_utf8(name) || !(name.ends_with(".md") || name.ends_with(".txt")) ||
            name.starts_with("SEARCH-"))
            continue;
        const auto size = entry.file_size(sec);
        if (sec || size > kKbMaxFileBytes) continue;
        // The titles sit at the top: the head is enough, and a NUL in it
        // marks a binary file under a note's name.
        std::string head(kLawScanHeadBytes, '\0');
        {
            std::ifstream in(entry.path(), std::ios::binary);
            if (!in) continue;
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            if (in.bad()) continue;
            // Cutting the buffer to what was read is needed for the next test: in a file shorter
            // than the buffer, the zero bytes it was filled with would make every short note look
            // binary.
            head.resize(static_cast<std::size_t>(in.gcount()));
        }
        if (head.find('\0') != std::string::npos) continue;
        // The cut after a fixed number of bytes can split a character, so the head is repaired and
        // not rejected. Whether the whole file is valid UTF-8 is checked when a lookup reads it.
        const std::string text = core::to_valid_utf8_lossy(head);
        auto [header, body] = split_front_matter_and_body(text);
        index.entries.push_back({relative, kb_entry_law_titles(header, body, name)});
    }
    // The order in which a folder lists its files is unspecified; sorting makes the index the same
    // on each build of an unchanged folder.
    std::sort(index.entries.begin(), index.entries.end(),
              [](const KbLawIndexEntry& a, const KbLawIndexEntry& b) { return a.relative_path < b.relative_path; });
    return index;
}

KbLawLookup find_kb_law_article(const KbLawIndex& index, const std::vector<std::string>& law_names,
                                std::string_view reference) {
    return find_article(index, law_names, reference, LookupVariant::All);
}

KbLawLookup find_kb_law_article_full_text(const KbLawIndex& index, const std::vector<std::string>& law_names,
                                          std::string_view reference) {
    return find_article(index, law_names, reference, LookupVariant::FullTextOnly);
}

// Goes by titles alone and opens no file. A true answer therefore does not promise that an article
// can be found: the note may be superseded or lack it.
bool kb_law_index_holds_law(const KbLawIndex& index, const std::vector<std::string>& law_names) {
    std::vector<std::string> names;
    for (const auto& n : law_names)
        if (auto t = core::trim_copy(n); !t.empty()) names.push_back(std::move(t));
    for (const auto& entry : index.entries) {
        for (const auto& title : entry.titles) {
            if (kb_law_name_matches(title, names)) return true;
            if (auto split = split_single_article_title(title); split && kb_law_name_matches(split->first, names))
                return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- shared index

std::shared_ptr<const KbLawIndex> KbHandle::law_index() {
    // The lock is held during the whole build, so callers arriving together wait for one walk and
    // then share its result. The index is const, so it can be read without the lock afterwards.
    std::lock_guard lock(permit_);
    if (!initialised_) {
        if (root_) {
            try {
                index_ = std::make_shared<const KbLawIndex>(build_kb_law_index(*root_));
            } catch (...) {
                index_.reset();
            }
        }
        // Set after a failed build as well, so a null index is final for this handle and the walk
        // is not repeated on each call.
        initialised_ = true;
    }
    return index_;
}

std::shared_ptr<KbHandle> shared_kb_handle(const fs::path& root) {
    static std::mutex mutex;
    // Allocated once and never freed, so the map remains usable by code that runs while static
    // objects are being destroyed. Roots are compared as spelled: two spellings of one folder get
    // two handles and two indexes.
    static auto* handles = new std::map<fs::path, std::shared_ptr<KbHandle>>();
    std::lock_guard lock(mutex);
    auto& slot = (*handles)[root];
    if (!slot) slot = std::make_shared<KbHandle>(root);
    return slot;
}

std::shared_ptr<const KbLawIndex> shared_kb_law_index(KbHandle& handle) { return handle.law_index(); }

std::string kb_text_kind_label(KbTextKind kind) {
    static constexpr std::string_view kNames[] = {"法规全文", "元典缓存", "来源卡", "收录原文"};
    // The mask keeps the position within the four names, whatever number has been cast to the
    // kind.
    return "本机知识库（" + std::string(kNames[static_cast<std::size_t>(kind) & 3]) + "）";
}

KbArticleAnswer find_article_in_kb_laws(const std::vector<std::string>& law_names, std::string_view article_label,
                                        KbHandle& handle) {
    auto index = shared_kb_law_index(handle);
    // Null means that the handle has no root or that its build threw, which is told apart from an
    // article that was looked for and not found. An exception during the lookup itself counts as
    // not found.
    if (!index) return KbArticleUnavailable{};
    KbLawLookup found;
    try {
        found = find_kb_law_article(*index, law_names, article_label);
    } catch (...) {
        return KbArticleMissing{};
    }
    if (auto* several = std::get_if<KbLawAmbiguous>(&found)) return KbArticleSeveral{several->distinct_texts};
    auto* one = std::get_if<KbLawFound>(&found);
    if (!one) return KbArticleMissing{};
    // The hit belongs to the local result and not to the shared index, so its strings can be moved
    // out without affecting other callers.
    KbLawArticleHit& hit = one->hit;
    return KbArticleRecord{std::move(hit.law_name), std::move(hit.article_text), std::move(hit.relative_path),
                           static_cast<KbTextKind>(hit.source_rank), std::move(hit.validity)};
}

}  // namespace qm::local_kb
