/*
 * Turns a list of layout elements into Markdown split by page headings, and judges how far the
 * text can be relied on. Rendering first measures the whole list: big picture cards and the share
 * of foreign script decide whether strict mode refuses it. Elements that pass become blocks, short
 * lines repeated on one page are dropped, and the rest is grouped by page. Notes written into
 * degraded output are found again by the coverage check, so both sides use the same constants. The
 * code keeps no state between calls apart from two compiled patterns.
 */
#include <fmt/format.h>

#include <map>
#include <set>

#include "foundation/core/regex.h"
#include "foundation/core/trim.h"
#include "case/ocr_engines/text_util.h"
#include "case/ocr_engines/textin.h"

namespace qm::ocr_engines {

namespace {

// This note and the next are both written and searched for: has_textin_quality_note finds them by
// exact text, so stored documents with an older wording would no longer match.
constexpr std::string_view kWholePageNote = "〔这一页被识别成整张图片，表格结构可能不准，建议核对原件〕";
constexpr std::string_view kGarbageNote = "〔已删除无法识别的乱码〕";
constexpr std::string_view kSmallPictureLabel = "[版面识别为整块图片，结构不可信]\n";

// Compares without regard to ASCII case, so "CARD" equals "card"; other bytes must match exactly.
bool kind_is(std::string_view value, std::string_view kind) {
    if (value.size() != kind.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char a = value[i], b = kind[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

template <class F>
void for_each_char(std::string_view text, F f) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A zero-length step would leave pos where it is and loop forever, so the walk ends there.
        if (step.length == 0) break;
        f(step.scalar, text.substr(pos, step.length));
        pos += step.length;
    }
}

bool has_script(std::string_view text) { return first_non_cjk_script(text).has_value(); }

bool is_card(const ParseElement& e) { return e.sub_type && kind_is(*e.sub_type, "card"); }
// Counts characters, not bytes, after trimming: 100 make a big card, 99 do not.
bool is_big_card(const ParseElement& e) { return is_card(e) && core::count_scalars(core::trim(e.text)) >= 100; }

std::int32_t page_of(const ParseElement& e, std::int32_t offset) {
    // Adds in 64 bits so that a large page number cannot overflow. A missing number counts as 1:
    // offset 50 gives page 51, while offset 0 with page -3 is raised to 1.
    const std::int64_t p = static_cast<std::int64_t>(offset) + e.page_number.value_or(1);
    const std::int64_t clamped = std::clamp<std::int64_t>(p, INT32_MIN, INT32_MAX);
    return static_cast<std::int32_t>(std::max<std::int64_t>(clamped, 1));
}

std::string remove_all(std::string s, std::string_view what) {
    // The search restarts from the front after each erase. The text to remove must not be empty,
    // or it would be found at 0 forever.
    for (std::size_t p; (p = s.find(what)) != std::string::npos;) s.erase(p, what.size());
    return s;
}

std::string render_stamp(std::string_view t) {
    std::string_view rest = t;
    for (std::string_view prefix : {"椭圆章", "圆章", "方章"}) {
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            // Separators may come in any order, so passes repeat until one strips nothing.
            // "椭圆章：■某某■" loses the shape word, then "：" and "■"; the last "■" goes in remove_all
            // below.
            for (bool again = true; again;) {
                again = false;
                for (std::string_view lead : {"\n", "\r", " ", ":", "：", "■"}) {
                    if (rest.starts_with(lead)) {
                        rest.remove_prefix(lead.size());
                        again = true;
                    }
                }
            }
            break;
        }
    }
    const std::string cleaned = remove_all(std::string(rest), "■");
    return fmt::format("[印章：{}]", clean_formula_fragments(core::trim(cleaned)));
}

// Replaces each unbroken run of foreign characters with one note: "金额가나다合计" keeps both ends around
// a single note. A space ends a run, so "가 나" yields two notes.
std::string drop_garbage(std::string_view c) {
    std::string out;
    bool in_run = false;
    for_each_char(c, [&](char32_t ch, std::string_view bytes) {
        if (non_cjk_script_name(ch)) {
            if (!in_run) out += kGarbageNote;
            in_run = true;
        } else {
            in_run = false;
            out += bytes;
        }
    });
    return out;
}

struct Block {
    std::string text;
    // Set for short narrative lines only; blocks without a key are never dropped as repeats.
    std::optional<std::string> repeat_key;
    std::int32_t page = 1;
};

}  // namespace

std::optional<std::string_view> non_cjk_script_name(char32_t c) {
    if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0x1100 && c <= 0x11FF)) return "韩文";
    if (c >= 0x0E00 && c <= 0x0EFF) return "泰文";
    if (c >= 0x0980 && c <= 0x09FF) return "孟加拉文";
    if (c >= 0x0900 && c <= 0x097F) return "天城文";
    return std::nullopt;
}

std::optional<std::string_view> first_non_cjk_script(std::string_view text) {
    std::optional<std::string_view> found;
    for_each_char(text, [&](char32_t c, std::string_view) {
        if (!found) found = non_cjk_script_name(c);
    });
    return found;
}

std::string clean_formula_fragments(std::string_view text) {
    static const core::Regex mathrm = core::Regex::must(R"(\$\s*\\mathrm\s*\{([^}]*)\}\s*\$)", "formula mathrm");
    static const core::Regex simple = core::Regex::must(R"(\$\s*([0-9A-Za-z%.,\s\\{}]+?)\s*\$)", "formula run");
    // The \mathrm form must go first. The second pattern also accepts letters, backslashes and
    // braces, and would turn "$\mathrm{kg}$" into "mathrmkg" instead of "kg".
    const std::string first = mathrm.replace_all(text, "$1");
    return simple.replace_all(first, [](const core::RegexMatch& m) {
        std::string run(m.str(1));
        // Braces are removed only alongside a backslash: "$10\%$" becomes "10%", but "${a}$" keeps
        // its braces. "$m^{2}$" never gets here, because "^" is outside the pattern.
        if (run.find('\\') != std::string::npos) {
            run = remove_all(std::move(run), "\\");
            run = remove_all(std::move(run), "{");
            run = remove_all(std::move(run), "}");
        }
        return run;
    });
}

bool has_textin_quality_note(std::string_view text) {
    return contains(text, kWholePageNote) || contains(text, kGarbageNote);
}

std::string_view ocr_text_coverage_state(std::string_view text) {
    // Our box marks each line it read with too little confidence.
    return has_textin_quality_note(text) || contains(text, "【家里 OCR 缺页】") || contains(text, "【待核对】")
               ? "partial"
               : "verified";
}

// Returns an error only in strict mode; degraded mode keeps the content and marks it with notes.
// If no element survives the filters, the result is an empty string, not an error.
std::expected<std::string, std::string> render_textin_elements(const std::vector<ParseElement>& elements,
                                                               std::int32_t page_offset, bool accept_degraded) {
    if (!accept_degraded) {
        for (const auto& e : elements) {
            if (is_big_card(e))
                return std::unexpected(fmt::format(
                    "TextIn 把这一页识别成整块图片（元素 sub_type=card，文字 {} 字），表格和水印会混在一起，本次结果不采用",
                    core::count_scalars(core::trim(e.text))));
        }
    }
    // Image text is left out of both counts, so script misread inside pictures cannot tip the
    // decision for the whole list.
    std::uint64_t seen = 0, foreign = 0;
    for (const auto& e : elements) {
        if (kind_is(e.type, "Image")) continue;
        for_each_char(e.text, [&](char32_t c, std::string_view) {
            if (core::is_unicode_whitespace(c)) return;
            ++seen;
            if (non_cjk_script_name(c)) ++foreign;
        });
    }
    // Under 20 percent, foreign script is taken as misreading; from there on it is the document's
    // own language and stays. 3 of 1007 gives 0, 11 of 13 gives 84. The division rounds down, so
    // 19.9 still counts as sparse, and the zero test guards the division.
    const bool sparse = seen == 0 || foreign * 100 / seen < 20;
    if (!accept_degraded && sparse) {
        for (const auto& e : elements) {
            if (kind_is(e.type, "Image")) continue;
            if (auto script = first_non_cjk_script(e.text))
                return std::unexpected(
                    fmt::format("TextIn 在表格或正文里识别出非中日英文字（{}），本次结果不采用", *script));
        }
    }
    std::set<std::int32_t> whole_pages;
    if (accept_degraded)
        for (const auto& e : elements)
            if (is_big_card(e)) whole_pages.insert(page_of(e, page_offset));
    const bool remove_garbage = accept_degraded && sparse;

    std::vector<Block> blocks;
    for (const auto& e : elements) {
        const std::string_view t = core::trim(e.text);
        if (t.empty()) continue;
        // Big cards skip the header, footer and image filters below, since one may hold the text
        // of a whole page.
        const bool big = is_big_card(e);
        if (!big) {
            if (kind_is(e.type, "Header")) continue;
            // Footers go unless they carry a verification code, verification address or number;
            // lowercasing lets "No. 2026-0012" match.
            if (kind_is(e.type, "Footer") && !contains(t, "验证码") && !contains(t, "验证地址") && !contains(t, "编号") &&
                !contains(ascii_lower(t), "no."))
                continue;
        }
        // A picture with any foreign script is dropped whole in both modes, without a note.
        if (sparse && kind_is(e.type, "Image") && !big && has_script(t)) continue;
        std::string rendered;
        const std::string_view sub = e.sub_type ? std::string_view(*e.sub_type) : std::string_view();
        if (kind_is(sub, "stamp")) {
            rendered = render_stamp(t);
        } else if (kind_is(sub, "qrcode")) {
            rendered = fmt::format("[二维码：{}]", clean_formula_fragments(t));
        } else if (is_card(e) && !big) {
            rendered = std::string(kSmallPictureLabel) + clean_formula_fragments(t);
        } else if (big) {
            // Foreign characters are not cut out here; the page gets the whole-page note instead.
            rendered = clean_formula_fragments(t);
        } else {
            rendered = clean_formula_fragments(t);
            if (remove_garbage && has_script(t)) rendered = drop_garbage(rendered);
        }
        Block b;
        // The key is the rendered text, so lines that differ only in formula markup count as the
        // same.
        if (kind_is(e.type, "NarrativeText") && core::count_scalars(rendered) <= 8) b.repeat_key = rendered;
        b.text = std::move(rendered);
        b.page = page_of(e, page_offset);
        blocks.push_back(std::move(b));
    }
    std::map<std::pair<std::string, std::int32_t>, int> repeats;
    for (const auto& b : blocks)
        if (b.repeat_key) ++repeats[{*b.repeat_key, b.page}];
    // An ordered map puts pages in ascending order whatever the input order; within a page,
    // elements keep theirs.
    std::map<std::int32_t, std::vector<std::string>> pages;
    for (auto& b : blocks) {
        // From three copies on one page, all of them go, not just the extras. The same line once
        // on each of three pages stays.
        if (b.repeat_key && repeats[{*b.repeat_key, b.page}] >= 3) continue;
        pages[b.page].push_back(std::move(b.text));
    }
    // Gives a marked page its heading even if no block is left on it; existing texts are
    // untouched.
    for (std::int32_t p : whole_pages) pages.try_emplace(p);
    std::string out;
    for (const auto& [page, texts] : pages) {
        if (!out.empty()) out += "\n\n";
        out += fmt::format("--- 第 {} 页 ---\n\n", page);
        if (whole_pages.contains(page)) {
            out += kWholePageNote;
            if (!texts.empty()) out += "\n\n";
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) out += "\n\n";
            out += texts[i];
        }
    }
    return out;
}

}  // namespace qm::ocr_engines
