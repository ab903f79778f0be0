// Law citations of a draft: the mentions of articles, lists split into
// single articles, the shapes that are not checked one by one, duplicates
// removed, at most 60 entries.
#include "foundation/base/diagnostic_log.h"
#include "law/citation_law_identity/law_key.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "tools/drafting_check/drafting_check_internal.h"

namespace qm::drafting_check {

namespace cli = citation_law_identity;

namespace {

// Turns the free text of a draft into a bounded list of citations that can be looked up by law
// title and article number. extract_law_mentions runs the title-and-article regex over the text
// and sorts each match into a plain mention, a mention with a note, or a list whose later articles
// inherit the title; it works with byte offsets into the UTF-8 input. collect_law_citations then
// parses the text of the unnoted mentions again to get their identity, so the text built for a
// split article must itself read as a full citation. A note marks a mention that is not looked up.
constexpr std::size_t kMaxEntries = 60;
// The articles of a list beyond this number share one noted mention, so a single long list cannot
// use up the entry limit.
constexpr std::size_t kListItems = 6;

constexpr std::string_view kNoteInserted = "「之一」分条不在核验范围";
constexpr std::string_view kNoteVersion = "写明了版本，不核验版本对应";
constexpr std::string_view kNoteRun = "连续引用多条，不逐条核验";
constexpr std::string_view kNoteUnsplit = "并列写法无法逐条拆分，未核验";
constexpr std::string_view kNoteTooMany = "并列条文过多，其余未逐条核验";

// Group 1 is the title, which may hold one level of nested title marks; group 2 is an optional
// bracketed remark of up to 20 characters; group 3 is the bare numeral. extract_law_mentions reads
// them by number, so an added capturing group would shift them.
const core::Regex& law_mention_regex() {
    return QM_REGEX(
        "《([^《》]*(?:《[^《》]*》[^《》]*)*)》[ \\t\\x{3000}]*(?:[（(]([^）)]{0,20})[）)])?[ \\t\\x{3000}]*"
        "第\\s*([〇零一二三四五六七八九十百千0-9]{1,9})\\s*条",
        "law mention regex");
}

// Anchored at the start and without a title, so it recognises an article that directly continues a
// citation, not one further on.
const core::Regex& next_article_regex() {
    return QM_REGEX("^第\\s*[〇零一二三四五六七八九十百千0-9]{1,9}\\s*条", "next article regex");
}

constexpr std::u32string_view kNumerals = U"〇零一二三四五六七八九十百千";
bool numeral(char32_t c) { return (c >= '0' && c <= '9') || kNumerals.find(c) != std::u32string_view::npos; }

// Bytes of leading numeral characters.
std::size_t numeral_run(std::string_view s) {
    // Advances by whole characters, because a Chinese numeral takes three bytes and a digit one:
    // 五百8 gives 7.
    std::size_t n = 0;
    while (n < s.size()) {
        auto step = core::decode_utf8_at(s, n);
        if (!numeral(step.scalar)) break;
        n += step.length;
    }
    return n;
}

// Bytes consumed by one clause or item reference (leading white space
// included), or 0.
std::size_t skip_clause_or_item(std::string_view text) {
    std::string_view t = core::trim_start(text);
    const std::size_t lead = text.size() - t.size();
    if (!t.starts_with("第")) return 0;
    // 第, 款 and 项 take three bytes each in UTF-8, which explains the 3s here and in the returned
    // sums.
    std::string_view r = t.substr(3);
    if (std::size_t n = numeral_run(r); n > 0) {
        std::string_view after = r.substr(n);
        // 第二款 gives 0 + 3 + 3 + 3 = 9. An article such as 第六条 fits neither form and yields 0,
        // which leaves it for the list handling.
        if (after.starts_with("款") || after.starts_with("项")) return lead + 3 + n + 3;
    }
    // Full-width and ASCII brackets are both accepted, but the pair must be of one kind: 第（三）项
    // gives 3 + 3 + 3 + 3 + 3 = 15.
    for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"（", "）"}, {"(", ")"}}) {
        if (!r.starts_with(open)) continue;
        std::string_view in = r.substr(open.size());
        std::size_t n = numeral_run(in);
        if (n == 0) continue;
        std::string_view after = in.substr(n);
        if (after.starts_with(close) && after.substr(close.size()).starts_with("项"))
            return lead + 3 + open.size() + n + close.size() + 3;
    }
    return 0;
}

// Chains references until one yields 0, so 第一款第（二）项 uses 9 + 15 = 24 bytes.
std::size_t skip_clauses(std::string_view text) {
    std::size_t used = 0;
    while (std::size_t n = skip_clause_or_item(text.substr(used))) used += n;
    return used;
}

// Both views point into the text given to parse_article_heading, so that text must outlive the
// heading. The consumed part includes clause references, and rest begins right after them.
struct ArticleHeading {
    std::string_view consumed;
    std::uint32_t article = 0;
    std::string_view rest;
};

// Succeeds only when the text begins with an article numbered 1 to 9999; the caller must have
// trimmed leading white space.
std::optional<ArticleHeading> parse_article_heading(std::string_view text) {
    auto m = next_article_regex().find(text);
    if (!m || m->start != 0) return std::nullopt;
    // White space around the numeral is dropped, so 第 五 条 reaches the number parser as 第五条.
    std::string compact;
    for (auto s : core::Utf8Scalars(m->str()))
        if (!core::is_unicode_whitespace(s.scalar)) core::append_utf8(compact, s.scalar);
    auto n = cli::parse_article_number_value(compact);
    if (!n || *n < 1 || *n > 9999) return std::nullopt;
    const std::size_t used = m->end + skip_clauses(text.substr(m->end));
    return ArticleHeading{text.substr(0, used), *n, text.substr(used)};
}

// Keeps the list free of duplicates in first-seen order. Article 0 means the mention names no
// single article, so it is compared by text alone; the others are compared by canonical law key
// and number.
void push_law_mention(std::vector<LawMention>& list, LawMention mention) {
    if (mention.article == 0) {
        for (const auto& m : list)
            if (m.article == 0 && m.text == mention.text) return;
        list.push_back(std::move(mention));
        return;
    }
    const std::string key = cli::canonical_law_key(mention.lawTitle);
    for (auto& m : list) {
        if (m.article != mention.article || cli::canonical_law_key(m.lawTitle) != key) continue;
        // An unnoted mention takes the place of a noted one, so citing an article once in an
        // unclear shape does not prevent its check when it is cited plainly elsewhere.
        if (m.note && !mention.note) m = std::move(mention);
        return;
    }
    list.push_back(std::move(mention));
}

std::string book(std::string_view title) { return "《" + std::string(title) + "》"; }

// Up to the first white space, ",", ";", "、", "。", "，" or "；".
std::string_view tail_word(std::string_view t) {
    std::size_t pos = 0;
    while (pos < t.size()) {
        auto s = core::decode_utf8_at(t, pos);
        if (core::is_unicode_whitespace(s.scalar) || s.scalar == ',' || s.scalar == ';' || s.scalar == U'、' ||
            s.scalar == U'。' || s.scalar == U'，' || s.scalar == U'；')
            break;
        pos += s.length;
    }
    return t.substr(0, pos);
}

}  // namespace

// The first shape test that applies decides: 《刑法（2020修正）》第五条、第六条 becomes one noted mention and is
// never split.
std::vector<LawMention> extract_law_mentions(std::string_view text) {
    std::vector<LawMention> out;
    for (const auto& m : law_mention_regex().find_all(text)) {
        const std::string title(m.str(1));
        auto article = cli::parse_article_number_value("第" + std::string(m.str(3)) + "条");
        if (!article) continue;
        const std::string matched(m.str());
        auto single = [&](std::optional<std::string_view> note) {
            push_law_mention(out, {matched, title, note ? std::optional<std::string>(std::string(*note)) : std::nullopt,
                                   *article});
        };
        const std::string_view after = text.substr(m.end);
        const std::string_view rest = core::trim_start(after);
        if (rest.starts_with("之一")) {
            single(kNoteInserted);
            continue;
        }
        if (m.matched(2) || title.find("（") != std::string::npos || title.find('(') != std::string::npos) {
            single(kNoteVersion);
            continue;
        }
        bool list = false;
        {
            // In 第五条第一款、第六条 the clause reference is skipped before the separator is looked for.
            std::string_view t = core::trim_start(after.substr(skip_clauses(after)));
            if (t.starts_with("、")) {
                std::string_view next = core::trim_start(t.substr(3));
                list = !next.starts_with("《") && next_article_regex().is_match(next);
            }
        }
        if (!list) {
            // 第五条第六条 gets the run note, while 第五条第二款 does not, since the pattern needs 条 after the
            // numeral.
            single(rest.starts_with("第") && next_article_regex().is_match(rest) ? std::optional(kNoteRun) : std::nullopt);
            continue;
        }
        // The article part of the match and the text that follows it.
        const std::size_t close = matched.rfind("》");
        const std::string_view from_article = core::trim_start(text.substr(m.start + close + 3));
        auto first = parse_article_heading(from_article);
        if (!first) {
            single(kNoteUnsplit);
            continue;
        }
        std::vector<ArticleHeading> items{*first};
        std::string tail;
        bool by_comma = false;
        // Ends with by_comma true when a separator was left without an article after it; the check
        // for 之一 or 至 after the last article is then skipped.
        for (;;) {
            std::string_view t = core::trim_start(items.back().rest);
            if (!t.starts_with("、")) break;
            by_comma = true;
            std::string_view next = core::trim_start(t.substr(3));
            if (next.starts_with("《")) break;
            if (auto item = parse_article_heading(next)) {
                items.push_back(*item);
                by_comma = false;
                continue;
            }
            if (next.starts_with("第") || next.starts_with("之")) tail = tail_word(next);
            break;
        }
        if (!by_comma) {
            std::string_view t = core::trim_start(items.back().rest);
            if (t.starts_with("之一")) tail = "之一";
            else if (t.starts_with("至")) {
                std::string_view n = core::trim_start(t.substr(3));
                if (auto a = next_article_regex().find(n)) tail = "至" + std::string(a->str());
            }
        }
        // The second heading can match the pattern and still fail the 1 to 9999 check, which
        // leaves one item.
        if (items.size() < 2) {
            single(kNoteUnsplit);
            continue;
        }
        // 之一 or 至 changes what the last item refers to, so that item moves into the tail mention:
        // 第五条、第六条至第九条 gives article 5 plus a noted 第六条至第九条. With at least two items, one remains
        // after the removal.
        std::optional<LawMention> tail_mention;
        if (tail == "之一") {
            tail_mention = LawMention{book(title) + std::string(items.back().consumed) + "之一", title,
                                      std::string(kNoteInserted), 0};
            items.pop_back();
        } else if (tail.starts_with("至")) {
            tail_mention = LawMention{book(title) + std::string(items.back().consumed) + tail, title,
                                      std::string(kNoteRun), 0};
            items.pop_back();
        } else if (!tail.empty()) {
            tail_mention = LawMention{tail, title, std::string(kNoteUnsplit), 0};
        }
        for (std::size_t i = 0; i < items.size() && i < kListItems; ++i)
            push_law_mention(out, {book(title) + std::string(items[i].consumed), title, std::nullopt, items[i].article});
        // Eight articles give six separate mentions and one joined mention for the last two.
        if (items.size() > kListItems) {
            std::string joined;
            for (std::size_t i = kListItems; i < items.size(); ++i) {
                if (!joined.empty()) joined += "、";
                joined += items[i].consumed;
            }
            push_law_mention(out, {book(title) + joined, title, std::string(kNoteTooMany), 0});
        }
        if (tail_mention) push_law_mention(out, std::move(*tail_mention));
    }
    return out;
}

LawCitations collect_law_citations(std::string_view text) {
    const auto mentions = extract_law_mentions(text);
    LawCitations result;
    // Measured before repeats are dropped below, so a truncated result can hold fewer than 60
    // entries.
    result.truncated = mentions.size() > kMaxEntries;
    std::vector<std::pair<std::string, std::uint32_t>> keys;
    for (std::size_t i = 0; i < mentions.size() && i < kMaxEntries; ++i) {
        const LawMention& m = mentions[i];
        if (m.note) {
            result.entries.push_back({m.text, m.note, std::nullopt, m.article});
            continue;
        }
        auto identity = cli::parse_law_article_citation(m.text);
        if (!identity) {
            base::append_diagnostic_log_line("[drafting-check] 有法条引用无法识别身份，已标未核验");
            result.entries.push_back({m.text, std::string("无法识别法条身份"), std::nullopt, m.article});
            continue;
        }
        // The title is measured in characters, not bytes, as a Chinese character takes three
        // bytes.
        if (core::count_scalars(identity->title) > 120 || identity->article < 1 || identity->article > 9999) {
            base::append_diagnostic_log_line("[drafting-check] 有法条引用超出核验范围，已标未核验");
            result.entries.push_back({m.text, std::string("条号或法名超出核验范围，未核验"), std::nullopt, m.article});
            continue;
        }
        // Compares the law and number the citation parser returned, not those the regex captured,
        // so mentions that differed earlier can still merge here. The first one keeps its text.
        std::pair<std::string, std::uint32_t> key{cli::canonical_law_key(identity->title), identity->article};
        if (std::ranges::find(keys, key) != keys.end()) continue;
        keys.push_back(key);
        result.entries.push_back({m.text, std::nullopt, identity->title, identity->article});
    }
    return result;
}

}  // namespace qm::drafting_check
