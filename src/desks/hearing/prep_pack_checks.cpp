/*
 * Turns a model's raw answer into a prep pack and checks its headings and its length. Normalising
 * unwraps the text, splits off the account of the lawyer's edits, cleans the heading lines and
 * then tests the headings; the length is tested afterwards on the resulting pack alone. The
 * account is scanned line by line for item numbers, and items it does not mention get a line of
 * their own. The functions share constants but no mutable state, and failures come back as code
 * strings.
 */
#include "desks/hearing/prep_pack_checks.h"

#include <array>
#include <limits>
#include <vector>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::hearing {

namespace {

// The order here is the order required in the pack. The first entry also marks where the pack
// begins, so text before it is dropped.
constexpr std::array<std::string_view, 6> kHeadings{"## 证据目录",  "## 我方诉请与事实理由要点", "## 对方答辩要点",
                                                    "## 预判争议焦点", "## 时间线与金额",          "## 我方风险点"};
// Required when earlier hearings were given, but its position among the other headings is not
// checked.
constexpr std::string_view kReview = "## 上次庭审回顾与本次重点";
constexpr std::string_view kDisposition = "## 律师修订处理";
constexpr std::string_view kMissing = "prep_pack_missing_heading";

// A trailing "（约 1500-2000 字）" style hint taken off a heading line.
std::string strip_length_hint(std::string_view line) {
    const std::string_view t = core::trim_end_unicode_whitespace(line);
    for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"（", "）"}, {"(", ")"}}) {
        if (!t.ends_with(close)) continue;
        const std::string_view body = t.substr(0, t.size() - close.size());
        // The last opening bracket is taken, so brackets earlier in the title stay in place.
        const auto at = body.rfind(open);
        if (at == std::string_view::npos) continue;
        std::string_view inner = core::trim(body.substr(at + open.size()));
        if (inner.size() <= 2 || !inner.starts_with("约") || !inner.ends_with("字")) continue;
        while (inner.starts_with("约")) inner.remove_prefix(std::string_view("约").size());
        while (inner.ends_with("字")) inner.remove_suffix(std::string_view("字").size());
        inner = core::trim(inner);
        // What is left between 约 and 字 may hold ASCII digits, commas, hyphens, en dashes and
        // whitespace. "## 证据目录（约 1500-2000 字）" leaves "1500-2000" and becomes "## 证据目录"; a bracket
        // with other words in it is kept.
        bool numeric = true;
        for (std::size_t i = 0; i < inner.size() && numeric;) {
            const char c = inner[i];
            if ((c >= '0' && c <= '9') || c == ',' || c == '-' || c == ' ' || c == '\t') {
                ++i;
            } else if (inner.substr(i).starts_with("–")) {
                i += std::string_view("–").size();
            } else {
                const auto step = core::decode_utf8_at(inner, i);
                numeric = core::is_unicode_whitespace(step.scalar);
                // A step of zero length still moves on by one byte, or the loop would not end.
                i += step.length == 0 ? 1 : step.length;
            }
        }
        if (numeric) return std::string(core::trim_end_unicode_whitespace(body.substr(0, at)));
    }
    return std::string(line);
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Gives at least one line, and an empty last one after a final line break, so joining with
    // line breaks restores the text: "a\r\nb\n" gives "a", "b" and "".
    while (true) {
        const auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Which revision item a disposition line handles, if any.
std::optional<std::uint64_t> item_number(std::string_view raw) {
    std::string_view line = core::trim(raw);
    // List marks and emphasis can be nested, so they are peeled off until a pass removes nothing.
    // "- **3. 已改**" loses "- " in the first pass and "**" in the second, and then reads as item 3.
    for (bool changed = true; changed;) {
        changed = false;
        const auto before = line.size();
        line = core::trim_start_unicode_whitespace(line);
        while (!line.empty() && (line[0] == '*' || line[0] == '_' || line[0] == '`')) line.remove_prefix(1);
        for (std::string_view mark : {"- ", "+ ", "* "})
            if (line.starts_with(mark)) line = core::trim_start_unicode_whitespace(line.substr(mark.size()));
        changed = line.size() != before;
    }
    while (!line.empty() && (line[0] == '*' || line[0] == '_' || line[0] == '`')) line.remove_prefix(1);
    line = core::trim(line);
    if (line.starts_with("第")) {
        auto n = parse_leading_number(core::trim_start_unicode_whitespace(line.substr(std::string_view("第").size())));
        if (!n) return std::nullopt;
        const auto rest = core::trim_start_unicode_whitespace(n->second);
        if (rest.empty() || rest.starts_with("条") || rest.starts_with(".") || rest.starts_with("、") ||
            rest.starts_with("【"))
            return n->first;
        return std::nullopt;
    }
    // The digits must follow the bracket directly; the closing bracket may be of either width.
    for (std::string_view open : {"（", "("}) {
        if (!line.starts_with(open)) continue;
        auto n = parse_leading_number(line.substr(open.size()));
        if (n && (n->second.starts_with("）") || n->second.starts_with(")"))) return n->first;
        return std::nullopt;
    }
    // A bare number counts only with a list mark after it, so a line starting "2024 年" is not
    // taken for an item.
    auto n = parse_leading_number(line);
    if (!n) return std::nullopt;
    const auto rest = core::trim_start_unicode_whitespace(n->second);
    for (std::string_view mark : {".", "、", "．", ")", "）"})
        if (rest.starts_with(mark)) return n->first;
    return std::nullopt;
}

bool headings_in_order(std::string_view pack, bool review_present) {
    // Each search starts after the previous match, so a heading that stands too early does not
    // count.
    std::size_t from = 0;
    for (std::string_view h : kHeadings) {
        const auto at = pack.find(h, from);
        if (at == std::string_view::npos) return false;
        from = at + h.size();
    }
    return !review_present || pack.find(kReview) != std::string_view::npos;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::string_view>> parse_leading_number(std::string_view text) {
    std::uint64_t value = 0;
    std::size_t pos = 0;
    bool any = false;
    while (pos < text.size()) {
        int digit = -1;
        std::size_t len = 1;
        if (text[pos] >= '0' && text[pos] <= '9') {
            digit = text[pos] - '0';
        } else {
            const auto step = core::decode_utf8_at(text, pos);
            if (step.scalar >= 0xFF10 && step.scalar <= 0xFF19) {
                digit = static_cast<int>(step.scalar - 0xFF10);
                len = step.length;
            }
        }
        if (digit < 0) break;
        any = true;
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        // Saturates instead of wrapping, so a huge number cannot come round to a small item
        // number; the caller's range check then drops it.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
        pos += len;
    }
    if (!any || value == 0) return std::nullopt;
    // The rest is a view into `text` and lives no longer than it: "12、x" gives 12 and "、x".
    return std::make_pair(value, text.substr(pos));
}

std::expected<NormalizedPrepPack, std::string> normalize_prep_pack_markdown(std::string_view answer,
                                                                            std::size_t revision_items,
                                                                            bool review_present) {
    std::string_view text = core::trim(answer);
    if (text.size() > 2 && text.starts_with("```")) {
        // The whole opening fence line goes, with any language tag on it; without a line break
        // just the three backticks go.
        const auto nl = text.find('\n');
        text = nl == std::string_view::npos ? text.substr(3) : text.substr(nl + 1);
        text = core::trim_end_unicode_whitespace(text);
        if (text.ends_with("```")) text.remove_suffix(3);
        text = core::trim(text);
    }
    if (const auto at = text.find(kHeadings[0]); at != std::string_view::npos) text = text.substr(at);
    std::string_view pack = text;
    std::optional<std::string_view> disposition_source;
    // Cut before the heading check and the length count, so the account of the edits counts
    // towards neither.
    if (const auto at = text.find(kDisposition); at != std::string_view::npos) {
        pack = text.substr(0, at);
        disposition_source = core::trim(text.substr(at + kDisposition.size()));
    }
    std::string content;
    const auto lines = lines_of(pack);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) content += '\n';
        content += lines[i].starts_with("## ") ? strip_length_hint(lines[i]) : std::string(lines[i]);
    }
    NormalizedPrepPack out;
    // With no revision items the section is still cut from the pack, but its text is not returned.
    if (revision_items >= 1) {
        std::vector<bool> handled(revision_items + 1, false);
        std::string source = disposition_source ? std::string(*disposition_source) : std::string();
        for (const auto line : lines_of(source))
            if (auto n = item_number(line); n && *n >= 1 && *n <= revision_items) handled[*n] = true;
        std::string disposition = source;
        // With three items and an account naming 1 and 3, a line for item 2 is appended that asks
        // for a manual check.
        for (std::size_t n = 1; n <= revision_items; ++n) {
            if (handled[n]) continue;
            if (!disposition.empty()) disposition += '\n';
            disposition += std::to_string(n) + ". 模型未说明，请人工核对";
        }
        // The note is 12 characters with its line break, so 7988 + 12 gives exactly 8000.
        if (core::count_scalars(disposition) > 8000)
            disposition = std::string(core::prefix_scalars(disposition, 7988)) + "\n（处理说明过长已截断）";
        out.edit_disposition_md = std::move(disposition);
    }
    if (!headings_in_order(content, review_present)) return std::unexpected(std::string(kMissing));
    out.content_md = std::move(content);
    return out;
}

std::expected<void, std::string> check_prep_pack_markdown(std::string_view pack, bool review_present) {
    const std::size_t n = core::count_scalars(pack);
    // Both ends are allowed, and the count is in Unicode scalars, not bytes.
    if (n < 3000 || n > 20000) return std::unexpected(std::string("prep_pack_content_length"));
    if (!headings_in_order(pack, review_present)) return std::unexpected(std::string(kMissing));
    return {};
}

std::expected<NormalizedPrepPack, std::string> normalize_and_check_prep_pack(std::string_view answer,
                                                                             std::size_t revision_items,
                                                                             bool review_present) {
    auto normalized = normalize_prep_pack_markdown(answer, revision_items, review_present);
    if (!normalized) return normalized;
    // The normalised content is measured, so fences, preamble and length hints do not use up the
    // limit.
    if (auto checked = check_prep_pack_markdown(normalized->content_md, review_present); !checked)
        return std::unexpected(checked.error());
    return normalized;
}

std::string prep_pack_compaction_request(std::string_view pack) {
    // Asks for 16000 characters, which leaves 4000 of room under the limit if the model
    // overshoots.
    return "上一稿 " + std::to_string(core::count_scalars(pack)) +
           " 字超过 20000 字上限，请在不删掉律师补充要点、不改事实的前提下压缩到 16000 字以内，完整重写输出。\n\n" +
           std::string(pack);
}

}  // namespace qm::hearing
