// Reading what the user's recognition box answers: the payload, its reason
// code, and the page markers and coverage of one chunk. Pure functions of
// the answer (outside input), kept apart so that they can be fuzzed alone.
#include <algorithm>
#include <climits>

#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "case/ocr/gateway.h"
#include "case/ocr/ocr_internal.h"

namespace qm::ocr {

using core::Json;

// A body that does not parse as JSON is taken as the recognised text itself, while valid JSON
// other than an object is refused. Malformed optional fields are dropped without failing the
// answer. The all-pages-failed case is tested before the text, so a payload with both troubles
// gives that message.
std::expected<GatewayPayload, std::string> parse_gateway_payload(std::string_view body) {
    auto missing = [&] {
        return std::unexpected("家里 OCR 响应缺 text/markdown: " + excerpt(body, 200));
    };
    auto parsed = core::parse_json(body);
    if (!parsed) {
        const std::string_view t = core::trim(body);
        if (t.empty()) return std::unexpected(std::string("家里 OCR 返回空正文"));
        return GatewayPayload{std::nullopt, core::to_valid_utf8_lossy(t), {}};
    }
    const Json& j = *parsed;
    if (!j.is_object()) return missing();
    GatewayPayload out;
    const Json* text = nullptr;
    // The first key present decides, whatever its value: a blank text beside a good markdown is
    // refused and does not fall back.
    if (j.contains("text")) text = &j["text"];
    else if (j.contains("markdown")) text = &j["markdown"];
    // The sign is checked as a signed value before the unsigned read, so -1 leaves pages unset
    // instead of turning into a huge count.
    if (j.contains("pages") && j["pages"].is_number_integer() && j["pages"].get<std::int64_t>() >= 0)
        out.pages = j["pages"].get<std::uint64_t>();
    bool failed_array = false;
    std::size_t failed_len = 0;
    if (j.contains("failed_pages") && j["failed_pages"].is_array()) {
        failed_array = true;
        failed_len = j["failed_pages"].size();
        // One bad entry discards the whole list: [1,"x"] leaves failed_pages empty. failed_len
        // still holds the raw array length, which the check below uses.
        bool all = true;
        std::vector<std::uint64_t> pages;
        for (const auto& v : j["failed_pages"]) {
            if (!v.is_number_integer() || v.get<std::int64_t>() < 0) {
                all = false;
                break;
            }
            pages.push_back(v.get<std::uint64_t>());
        }
        if (all) out.failed_pages = std::move(pages);
    }
    // With pages 3 and three failed entries the answer is an error even if it carries text. A
    // missing or zero pages skips this test.
    if (out.pages && *out.pages >= 1 && failed_array && failed_len >= *out.pages)
        return std::unexpected("家里 OCR 全部 " + std::to_string(*out.pages) + " 页识别失败，请稍后重试");
    if (!text || !text->is_string()) return missing();
    out.text = std::string(core::trim(text->get_ref<const std::string&>()));
    if (out.text.empty()) return missing();
    // Our box names its doubtful lines beside the text; an older one gave
    // only their count, which says nothing of where they stand.
    if (j.contains("doubtful_lines") && j["doubtful_lines"].is_array())
        for (const auto& d : j["doubtful_lines"]) {
            // Here a bad entry is skipped alone and the ones after it are still read.
            if (!d.is_object() || !d.contains("text") || !d["text"].is_string()) continue;
            materials::DoubtfulLine line;
            if (d.contains("page") && d["page"].is_number_integer()) line.page = d["page"].get<std::int64_t>();
            line.text = core::to_valid_utf8_lossy(d["text"].get_ref<const std::string&>());
            if (d.contains("reason") && d["reason"].is_string())
                line.reason = core::to_valid_utf8_lossy(d["reason"].get_ref<const std::string&>());
            if (line.reason.empty()) line.reason = "识别把握不足";
            if (!core::trim(line.text).empty()) out.doubtful.push_back(std::move(line));
        }
    return out;
}

// A top-level reason hides the one under error, even when it is not a string. Only 1 to 32
// characters of a-z, 0-9 and underscore pass, so free text from the answer never comes out as a
// code.
std::optional<std::string> gateway_reason(std::string_view body) {
    auto parsed = core::parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    const Json* r = nullptr;
    if (j.contains("reason")) r = &j["reason"];
    else if (j.contains("error") && j["error"].is_object() && j["error"].contains("reason")) r = &j["error"]["reason"];
    if (!r || !r->is_string()) return std::nullopt;
    const std::string& s = r->get_ref<const std::string&>();
    if (s.empty() || s.size() > 32) return std::nullopt;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
    return s;
}

// ---------------------------------------------------------------- page markers

namespace {

std::optional<std::int64_t> marker_page(std::string_view line) {
    const std::string_view t = core::trim_unicode_whitespace(line);
    constexpr std::string_view head = "--- 第 ", tail = " 页 ---";
    // In "--- 第 页 ---" head and tail both match by sharing one space, one byte short of their
    // joint length. Without the size test the subtraction below would wrap.
    if (!t.starts_with(head) || !t.ends_with(tail) || t.size() < head.size() + tail.size() + 1) return std::nullopt;
    std::string_view num = t.substr(head.size(), t.size() - head.size() - tail.size());
    if (num.starts_with('+')) num.remove_prefix(1);
    // Nine digits at most keep k below 1,000,000,000, so it cannot overflow and also fits an
    // int32.
    if (num.empty() || num.size() > 9) return std::nullopt;
    std::int64_t k = 0;
    for (char c : num) {
        if (c < '0' || c > '9') return std::nullopt;
        k = k * 10 + (c - '0');
    }
    if (k < 1) return std::nullopt;
    return k;
}

// The views point into text, which must outlive them. Empty text gives one empty line and a final
// newline gives a last empty line, so joining with newlines restores the input exactly.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

// Turns the box's page numbers, counted from 1 within the chunk, into page numbers of the whole
// document: page 2 of a chunk starting at 33 becomes 34.
CachedChunk mark_chunk_pages(std::string_view text, std::int32_t first, std::int32_t last,
                             const std::vector<std::uint64_t>& gateway_failed_pages) {
    CachedChunk c;
    bool found = false;
    std::string out;
    const auto lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        if (auto k = marker_page(lines[i])) {
            found = true;
            out += page_marker(std::max<std::int64_t>(1, *k + first - 1));
        } else {
            out.append(lines[i]);
        }
    }
    // Without any marker the text cannot be assigned to single pages, so it gets one marker for
    // the first page and counts as covering the whole chunk.
    if (!found) {
        c.text = page_marker(first) + "\n\n" + out;
        c.covers_whole = true;
    } else {
        c.text = std::move(out);
    }
    for (std::uint64_t p : gateway_failed_pages) {
        // Huge numbers are dropped before the signed cast and the addition. In chunk 33-64, page
        // 40 becomes 72 and page 0 becomes 32, and both fall outside the range.
        if (p > static_cast<std::uint64_t>(INT32_MAX)) continue;
        const std::int64_t abs = static_cast<std::int64_t>(p) + first - 1;
        if (abs >= first && abs <= last) c.failed_pages.push_back(static_cast<std::int32_t>(abs));
    }
    return c;
}

// Expects text already renumbered by mark_chunk_pages, since markers are compared with document
// pages. Failed pages are added in either case, so a page can stand in both sets.
void record_chunk_coverage(std::set<std::int32_t>& covered, std::set<std::int32_t>& failed, const CachedChunk& chunk,
                           std::int32_t first, std::int32_t last) {
    if (chunk.covers_whole) {
        for (std::int32_t p = first; p <= last; ++p) covered.insert(p);
    } else {
        for (auto line : lines_of(chunk.text))
            if (auto k = marker_page(line); k && *k >= first && *k <= last) covered.insert(static_cast<std::int32_t>(*k));
    }
    failed.insert(chunk.failed_pages.begin(), chunk.failed_pages.end());
}

std::string missing_pages_placeholder(std::int32_t first, std::int32_t last) {
    std::string out;
    for (std::int32_t k = first; k <= last; ++k) {
        if (k > first) out += "\n\n";
        out += page_marker(k) + "\n\n[本页识别失败]";
    }
    return out;
}

std::string failed_pages_notice(const std::set<std::int32_t>& failed) {
    std::string runs;
    auto it = failed.begin();
    while (it != failed.end()) {
        // The set is sorted and free of duplicates, so a run ends at the first gap: {3,4,5,9}
        // gives 3-5 and 9, with a count of 4.
        const std::int32_t start = *it;
        std::int32_t end = start;
        ++it;
        while (it != failed.end() && *it == end + 1) end = *it++;
        if (!runs.empty()) runs += "、";
        runs += start == end ? std::to_string(start) : std::to_string(start) + "-" + std::to_string(end);
    }
    return "【家里 OCR 缺页】以下页没有识别出来：第 " + runs + " 页（共 " + std::to_string(failed.size()) +
           " 页）。可稍后在材料里重新识别。";
}

}  // namespace qm::ocr
