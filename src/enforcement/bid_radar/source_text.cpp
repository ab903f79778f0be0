/*
 * Turns raw text from tender sites into forms that can be stored and compared, and shortens
 * failure messages. Page text goes through html_to_plain_text or strip_tags_and_entities and ends
 * in collapse_whitespace, while numbers and names go through normalize_for_match, on which
 * notice_dedupe_key builds. compact_failure_summary splits a summary into parts,
 * group_failure_parts joins those that differ in their addresses, and describe_failure_group words
 * the joined ones, with find_first_url_span locating the addresses for both. All of it works on
 * UTF-8 bytes, and results depend on the arguments alone.
 */
#include "enforcement/bid_radar/source_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "enforcement/bid_radar/text.h"
#include "foundation/core/http.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

namespace {

// Appends to out and leaves what is already there. Malformed bytes skip the white space test but
// still go through keep.
template <typename Keep>
void append_kept(std::string_view text, std::string& out, Keep keep) {
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A decoded length of 0 counts as one byte, or the loop would stay at the same place.
        const size_t len = step.length == 0 ? 1 : step.length;
        if (!(step.valid && core::is_unicode_whitespace(step.scalar)) && keep(step.scalar)) out.append(text.substr(pos, len));
        pos += len;
    }
}

bool in_set(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// The bytes of a multi-byte UTF-8 character all lie above 'z', so Chinese text passes through
// unchanged.
std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

// A plain byte search over the whole page, so the phrase counts wherever it stands, in markup too.
bool page_is_rate_limited(std::string_view page) {
    return page.find("您的访问过于频繁") != std::string_view::npos || page.find("频繁访问") != std::string_view::npos;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        const size_t len = step.length == 0 ? 1 : step.length;
        if (step.valid && core::is_unicode_whitespace(step.scalar)) {
            // A space is only noted here and written before the next visible character. Leading
            // white space is dropped because out is still empty, trailing because nothing follows
            // it.
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

std::string strip_tags_and_entities(std::string_view html) {
    std::string text;
    for (size_t pos = 0; pos < html.size();) {
        const size_t lt = html.find('<', pos);
        if (lt == std::string_view::npos) {
            text.append(html.substr(pos));
            break;
        }
        text.append(html.substr(pos, lt - pos));
        const size_t gt = html.find('>', lt);
        // A '<' without a '>' cuts off the rest: "A <br" gives "A".
        if (gt == std::string_view::npos) break;
        pos = gt + 1;
    }
    // Entities are decoded after the tags are gone, so an escaped "&lt;b&gt;" survives as the text
    // "<b>". The table is worked through in order: "&amp;lt;" first becomes "&lt;" and then "<".
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&nbsp;", " "}, {"&amp;", "&"},   {"&lt;", "<"},      {"&gt;", ">"},
        {"&quot;", "\""}, {"&#39;", "'"}, {"&ldquo;", "“"}, {"&rdquo;", "”"},
    };
    for (const auto& [from, to] : kEntities) text = core::replace_every(text, from, to);
    // Collapsing comes last because each "&nbsp;" has just become a plain space.
    return collapse_whitespace(text);
}

// Scripts and styles go first, together with their content; dropping just their tags would leave
// the code behind as text. The word boundary after the block names keeps "<thead>" from counting
// as "<th>". "<td>A</td><td>B</td>" comes out as "A B".
std::string html_to_plain_text(std::string_view html) {
    std::string text = QM_REGEX("(?is)<script[^>]*>.*?</script>", "plain text script").replace_all(html, " ");
    text = QM_REGEX("(?is)<style[^>]*>.*?</style>", "plain text style").replace_all(text, " ");
    // Block boundaries become a space so neighbouring cells stay apart.
    text = QM_REGEX("(?i)<(?:br|/?p|/?div|/?tr|/?td|/?th|/?li|/?h[1-6]|/?table)\\b[^>]*>", "plain text blocks")
               .replace_all(text, " ");
    return strip_tags_and_entities(text);
}

// Full-width round brackets are not in this set; normalize_for_match folds them to ASCII before it
// calls here.
void strip_spaces_and_brackets(std::string_view text, std::string& out) {
    append_kept(text, out, [](char32_t c) { return !in_set(c, U"()[]{}【】《》"); });
}

// Lists both widths of the round brackets, colon and comma, so the text needs no folding first.
// Hyphens and slashes go too, which makes "A-1" and "A1" equal.
void strip_spaces_and_punctuation(std::string_view text, std::string& out) {
    append_kept(text, out, [](char32_t c) { return !in_set(c, U"（）()【】《》[]、，,。.-—_/：:“”\"'"); });
}

std::string normalize_for_match(std::string_view text) {
    std::string out;
    // Folding must come before the stripping and the upper-casing, as both test for half-width
    // characters: "（２０２４）ａｂ" ends as "2024AB".
    strip_spaces_and_brackets(fold_half_width(text), out);
    return ascii_upper(std::move(out));
}

// The hash keeps apart records that share one primary text. A primary made up of just spaces and
// brackets has an empty form and takes the fallback, like a missing one.
std::string notice_dedupe_key(std::string_view source_id, const std::optional<std::string>& primary,
                              std::string_view hashed, std::string_view fallback) {
    if (primary) {
        const std::string form = normalize_for_match(*primary);
        if (!form.empty()) return fmt::format("{}:{}:{}", source_id, form, short_text_hash(hashed));
    }
    return fmt::format("{}:{}", source_id, fallback);
}

std::optional<std::string> format_millis_beijing(std::int64_t millis) {
    std::int64_t seconds = millis / 1000;
    std::int64_t rest = millis % 1000;
    // C++ division rounds towards zero, so times before 1970 are moved down to the floor: -1 gives
    // second -1 and 999 milliseconds, shown as 07:59:59.999.
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    const std::int64_t local = seconds + 8 * 3600;
    std::int64_t days = local / 86'400;
    std::int64_t in_day = local % 86'400;
    // The same floor for the day: a local second of -1 is second 86399 of day -1.
    if (in_day < 0) {
        in_day += 86'400;
        days -= 1;
    }
    // Years 0000 to 9999 only: RFC 3339 has four year digits.
    if (days < -719'528 || days > 2'932'896) return std::nullopt;
    std::string out = fmt::format("{}T{:02}:{:02}:{:02}", date_of_day_number(days), in_day / 3600, in_day / 60 % 60,
                                  in_day % 60);
    if (rest != 0) out += fmt::format(".{:03}", rest);
    return out + "+08:00";
}

std::optional<std::string> find_project_number(std::string_view text) {
    // Needs a colon of either width or a space after the label, then at least four characters:
    // "项目编号：ABC" finds nothing.
    const auto& re = QM_REGEX("项目编号[：: ]\\s*([0-9A-Za-z\\-_/]{4,64})", "project number");
    const auto m = re.find(text);
    if (!m || m->str(1).empty()) return std::nullopt;
    return clean_award_value(m->str(1));
}

std::optional<std::pair<size_t, size_t>> find_first_url_span(std::string_view text) {
    const size_t https = text.find("https://");
    const size_t http = text.find("http://");
    // npos is the largest size_t, so min picks the earlier scheme that was found, and gives npos
    // when neither was.
    const size_t start = std::min(https, http);
    if (start == std::string_view::npos) return std::nullopt;
    size_t end = start;
    for (size_t pos = start; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        const size_t len = step.length == 0 ? 1 : step.length;
        if (step.valid && (core::is_unicode_whitespace(step.scalar) ||
                           in_set(step.scalar, U"\"),<>、。〈〉《》「」『』【】！（），：；？‘’“”")))
            break;
        pos += len;
        // The end moves by whole characters, so the span never splits one. It holds at least the
        // scheme, which lets without_addresses rely on progress.
        end = pos;
    }
    return std::make_pair(start, end);
}

std::optional<std::string> resolve_link(std::string_view page_url, std::string_view raw) {
    const std::string_view target = core::trim_unicode_whitespace(raw);
    if (target.empty() || target.starts_with("#") || target.starts_with("javascript:")) return std::nullopt;
    if (target.starts_with("http://") || target.starts_with("https://")) {
        // 中国政府采购网 serves its pages over https only.
        if (target.starts_with("http://")) {
            // The host must be equal or end in the name with its leading dot; a host that merely
            // ends in the same letters keeps http.
            const auto shape = core::parse_url_shape(target);
            if (shape && (shape->host == "ccgp.gov.cn" || shape->host.ends_with(".ccgp.gov.cn")))
                return "https://" + std::string(target.substr(7));
        }
        return std::string(target);
    }
    const size_t scheme_end = page_url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = page_url.substr(0, scheme_end);
    if (target.starts_with("//")) return std::string(scheme) + ":" + std::string(target);
    const size_t host_end = page_url.find_first_of("/?#", scheme_end + 3);
    const std::string_view origin = page_url.substr(0, host_end);
    if (target.starts_with("/")) return std::string(origin) + std::string(target);
    // Relative to the page's folder.
    std::string_view path = host_end == std::string_view::npos ? std::string_view("/") : page_url.substr(host_end);
    path = path.substr(0, path.find_first_of("?#"));
    const size_t last_slash = path.rfind('/');
    // The path is empty when a query follows the host directly; the folder is then the root.
    const std::string_view folder = last_slash == std::string_view::npos ? "/" : path.substr(0, last_slash + 1);
    return std::string(origin) + std::string(folder) + std::string(target);
}

namespace {

// Parts with one key: first is the earliest part in full, and address is the one found in it, if
// there is one.
struct FailureGroup {
    std::string key;
    std::string first;
    std::optional<std::string> address;
    std::uint64_t count = 1;
};

std::string without_addresses(std::string_view text) {
    std::string out;
    std::string_view rest = text;
    while (const auto span = find_first_url_span(rest)) {
        out.append(rest.substr(0, span->first));
        rest = rest.substr(span->second);
    }
    out.append(rest);
    return collapse_whitespace(out);
}

}  // namespace

std::vector<std::string> group_failure_parts(const std::vector<std::string>& parts) {
    std::vector<FailureGroup> groups;
    for (const std::string& part : parts) {
        std::optional<std::string> address;
        if (const auto span = find_first_url_span(part)) address = part.substr(span->first, span->second - span->first);
        std::string key = without_addresses(part);
        // A linear search keeps the groups in order of first appearance, which is the order of the
        // output.
        const auto it = std::find_if(groups.begin(), groups.end(), [&](const FailureGroup& g) { return g.key == key; });
        if (it != groups.end()) {
            ++it->count;
        } else {
            groups.push_back(FailureGroup{std::move(key), part, std::move(address), 1});
        }
    }
    std::vector<std::string> out;
    for (const FailureGroup& g : groups)
        out.push_back(g.count == 1 ? g.first : describe_failure_group(g.first, g.address, g.count));
    return out;
}

std::string describe_failure_group(std::string_view text, const std::optional<std::string>& address,
                                   std::uint64_t count) {
    const auto span = find_first_url_span(text);
    // Without an address the repeats are counted as times, as in "超时（2 次）", not as pages.
    if (!address || !span) return fmt::format("{}（{} 次）", text, count);
    const std::string_view prefix = core::trim_end_unicode_whitespace(text.substr(0, span->first));
    const std::string_view suffix = core::trim_start_unicode_whitespace(text.substr(span->second));
    const std::string_view url = text.substr(span->first, span->second - span->first);
    const size_t scheme = url.find("://");
    const std::string_view after = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    std::string_view path;
    if (const size_t slash = after.find('/'); slash != std::string_view::npos) {
        path = after.substr(slash);
        path = path.substr(0, path.find_first_of("?#"));
    }
    const std::string_view host = after.substr(0, after.find_first_of("/?#"));
    // Shows the path without its query, or the host when the path is empty or just "/".
    const std::string display = !path.empty() && path != "/" ? "…" + std::string(path) : "…" + std::string(host);
    return fmt::format("{}{} 个页面{}（首个：{}）", prefix, count, suffix, display);
}

std::string compact_failure_summary(std::string_view line) {
    constexpr std::string_view kHint = " · 提示：";
    // The hint is split off first and put back untouched. The text before its first occurrence
    // holds no further hint, so this recurses once.
    if (const size_t at = line.find(kHint); at != std::string_view::npos)
        return compact_failure_summary(line.substr(0, at)) + std::string(line.substr(at));
    const size_t open = line.find("（");
    // The last closing bracket is taken, so brackets inside the list stay within it.
    const size_t close = line.rfind("）");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string(line);
    // Full-width brackets and the semicolon "；" take three bytes each in UTF-8, hence the steps of
    // 3.
    const std::string_view inner = line.substr(open + 3, close - open - 3);
    std::vector<std::string> parts;
    for (size_t pos = 0;;) {
        const size_t sep = inner.find("；", pos);
        parts.emplace_back(inner.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos));
        if (sep == std::string_view::npos) break;
        pos = sep + 3;
    }
    if (parts.size() < 2) return std::string(line);
    std::string joined;
    for (const std::string& p : group_failure_parts(parts)) {
        if (!joined.empty()) joined += "；";
        joined += p;
    }
    return fmt::format("{}（{}）{}", line.substr(0, open), joined, line.substr(close + 3));
}

}  // namespace qm::bid_radar
