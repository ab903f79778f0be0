/*
 * Finds paragraphs in extracted document text and prepares other texts for the local reader. A
 * search goes in stages: the text is cut into paragraphs, each is tested against the terms, the
 * hits are widened into windows that merge where they meet, and the windows are printed until the
 * character budget is spent. A paragraph's number is its index in that cut, so hits, windows and
 * printed labels all speak of the same thing. Nothing is kept between calls except two compiled
 * regexes.
 */
#include "casework/office_tools/document_reading.h"

#include <fmt/format.h>

#include <regex>

#include "case/case_reads/material_tools.h"
#include "foundation/core/utf8.h"

namespace qm::office_tools {

namespace {

// `open` says that a paragraph is under way, so a run of blank lines closes it once and yields no
// empty paragraphs. "甲,1\n乙,2\n\n丙,3" gives three paragraphs in one-line mode and two otherwise.
std::vector<std::string> split_paragraphs(std::string_view text, bool one_line) {
    std::vector<std::string> out;
    std::string current;
    bool open = false;
    for (std::string_view line : core::split_lines(text)) {
        if (core::is_blank(line)) {
            // The string was moved from, so it is cleared before the next paragraph is built in
            // it.
            if (open) out.push_back(std::move(current)), current.clear(), open = false;
            continue;
        }
        if (one_line) {
            out.emplace_back(line);
            continue;
        }
        if (open) current += '\n';
        current += line;
        open = true;
    }
    // Text that does not end in a blank line still has its last paragraph open here.
    if (open) out.push_back(std::move(current));
    return out;
}

// ASCII letters folded; Chinese text has no case.
std::string lower(std::string_view s) { return core::ascii_lower(s); }

}  // namespace

std::vector<std::string> split_query_terms(std::string_view query) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // With no further bar, the piece runs to the end and start becomes size + 1, which ends the
    // loop. For "a|" start lands exactly on size, where substr is still valid and gives an empty
    // piece that is dropped.
    while (start <= query.size()) {
        const std::size_t bar = std::min(query.find('|', start), query.size());
        const std::string term = lower(core::trim_unicode_whitespace(query.substr(start, bar - start)));
        if (!term.empty()) out.push_back(term);
        start = bar + 1;
    }
    return out;
}

// `query` is only quoted in the answer and `terms` does the matching, so callers pass the split
// form of the same query. With no terms the answer is the one for no hit.
std::string find_in_document_text(std::string_view text, std::string_view query, const std::vector<std::string>& terms,
                                  std::size_t context, std::size_t max_chars, bool one_line_per_paragraph) {
    const std::vector<std::string> paragraphs = split_paragraphs(text, one_line_per_paragraph);
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        // The case's material search rule: letters folded, and the white space a
        // drawn PDF puts between CJK characters or digits looked past.
        for (const auto& term : terms)
            if (case_reads::find_text_matches(paragraphs[i], term, 1).total > 0) {
                // One matching term is enough. Leaving here keeps a paragraph from being counted
                // twice and the hits in rising order, which the merging needs.
                hits.push_back(i);
                break;
            }
    }
    // Also catches a text without paragraphs, so paragraphs.size() - 1 below cannot wrap round.
    if (hits.empty())
        return fmt::format(
            "【本机读取 · 找内容「{}」】未命中：全文 {} 段里没有「{}」。这就是结论，不要再用别的工具（grep / python 等）去找；"
            "可以换个说法再查，或不带 query 读全文。",
            query, paragraphs.size(), query);
    std::vector<std::pair<std::size_t, std::size_t>> windows;  // inclusive
    for (std::size_t hit : hits) {
        // Unsigned, so a hit closer to the start than `context` is clamped to 0 instead of
        // wrapping.
        const std::size_t from = hit > context ? hit - context : 0;
        const std::size_t to = std::min(hit + context, paragraphs.size() - 1);
        // Windows that overlap or touch become one. With context 1, hits 3 and 5 give 2–4 and 4–6,
        // printed as 2–6; hits 3 and 9 give 2–4 and 8–9, which stay apart.
        if (!windows.empty() && from <= windows.back().second + 1) windows.back().second = std::max(windows.back().second, to);
        else windows.emplace_back(from, to);
    }
    std::string body;
    std::size_t used = 0;
    bool cut = false;
    for (std::size_t w = 0; w < windows.size() && !cut; ++w) {
        if (w) body += "\n\n……\n\n";
        for (std::size_t i = windows[w].first; i <= windows[w].second; ++i) {
            const bool first = i == windows[w].first;
            // The two newlines between paragraphs count against the budget. The [#n] labels and
            // the …… between windows do not.
            if (!first) used += 2;
            const std::string line = fmt::format("[#{}] {}", i, paragraphs[i]);
            const std::size_t chars = core::count_scalars(paragraphs[i]);
            if (used + chars > max_chars) {
                // The separator alone can use up the budget: with max_chars 6, four characters
                // plus two newlines leave room 0, and the next paragraph shows only its label.
                const std::size_t room = used < max_chars ? max_chars - used : 0;
                body += (first ? "" : "\n\n") + fmt::format("[#{}] {}", i, core::prefix_scalars(paragraphs[i], room));
                body += fmt::format("\n\n（输出已达 max_chars={} 字上限，已截断，后面还有内容；可把 query 写得更具体、减小 context，或调大 max_chars，上限 {}）",
                                    max_chars, kFindMaxCharsLimit);
                // The break leaves only the inner loop; `cut` stops the windows after it.
                cut = true;
                break;
            }
            body += (first ? "" : "\n\n") + line;
            used += chars;
        }
    }
    return fmt::format("【本机读取 · 找内容「{}」 · 命中 {} 段 / 共 {} 段】\n（段号是本工具按空行切的段号，从 0 起，与 docx_read 的 [#n] 不同；"
                       "命中段前后各带 {} 段上下文，区间之间用 …… 分隔。）\n\n{}",
                       query, hits.size(), paragraphs.size(), context, body);
}

std::string strip_word_field_noise(std::string_view text) {
    // At least one quoted target or switch must follow, so the bare word HYPERLINK in a sentence
    // stays. One white space on either side goes too: 详见 HYPERLINK "…" \h 链接 becomes 详见链接.
    static const std::regex hyperlink(R"(\s?HYPERLINK(?:\s+(?:"[^"]*"|\\[A-Za-z]))+\s?)");
    // The neighbours of the word are captured and put back by $1$2, so "目录 PAGE 3" keeps both
    // spaces. Requiring them leaves PAGEANT alone.
    static const std::regex page(R"((^|\s)(?:NUMPAGES|PAGE)(\s|$))");
    const std::string without_links = std::regex_replace(std::string(text), hyperlink, "");
    return std::regex_replace(without_links, page, "$1$2");
}

std::string scan_file_note(std::string_view extension) {
    const std::string ext = core::ascii_lower(extension);
    std::string out = fmt::format(
        "【本机读取 · 格式：{}】这是扫描件或需要识别的文件，本工具不上传。需要识别请用 ocr_extract（走软件设置里的 OCR 通道，本地或云端，回执首行写明）。",
        ext);
    // Picture formats return here with the hint about the read tool. Other extensions go on, and
    // only PowerPoint gets a further sentence.
    for (std::string_view image : {"png", "jpg", "jpeg", "gif", "tif", "tiff", "bmp", "webp", "heic", "heif", "jp2"})
        if (ext == image) return out + "图片也可以直接用 read 工具查看（视觉模型下你能看到内容）。";
    if (ext == "ppt" || ext == "pptx") out += "PowerPoint 本机暂不能直接读文字。";
    return out;
}

}  // namespace qm::office_tools
