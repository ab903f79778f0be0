// The trial-confrontation workbook of a 300-element analysis (30 parts of
// ten elements) as the export writes it — the sheet built from the analysis
// with its formats, rich runs, merges and notes, saved, then written beside
// the target and renamed over it after an fsync — against a bare
// libxlsxwriter program that writes the same rows, cells, formats, merges
// and notes straight into a temporary file in the target folder, fsyncs it
// and renames it. Loading the view from the database is left out of both.
// Rounds alternate which side goes first; the figures are medians after one
// warm-up round each.
// Goal: the export at most 1.3× the baseline.
// Usage: qm_trial_workbook_ratio [rounds]   (default 7)
#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "casework/trial_confrontation/trial_confrontation.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using core::Json;
// Both sides loop over these two constants, so they always lay out the same number of rows. A part
// takes 13 rows in the bare sheet (two bands, ten elements, one summary), 390 for the thirty.
constexpr int kParts = 30, kElements = 10;

// The text mixes scripts on purpose of the run splitting: for p=3, e=7 and "name" it breaks into
// nine runs, name | ：第 | 3 | 部分第 | 7 | 要件，依合同第 | 3 | 条约定 | Article 3, the space before Article
// staying with the CJK run.
std::string element_text(int p, int e, const char* what) {
    return std::string(what) + "：第" + std::to_string(p) + "部分第" + std::to_string(e) + "要件，依合同第3条约定 Article 3";
}

// Builds the input of the export. The bare side does not read it but recomputes the same texts
// through element_text, so a change of a key or literal here has to be repeated in row_texts or
// bare.
Json analysis() {
    Json parts = Json::array();
    for (int p = 0; p < kParts; ++p) {
        Json elements = Json::array();
        for (int e = 0; e < kElements; ++e) {
            Json el = Json::object();
            for (const char* key : {"id", "name", "court_standard", "layer", "kind", "burden", "standard", "dispute", "facts",
                                    "claim", "response", "response_class", "counter", "second", "second_class", "st_plaintiff",
                                    "st_defendant", "st_replik", "st_duplik", "gap", "self_defeat", "triage", "issue_kind",
                                    "evidence", "prospect", "direction", "conf_law", "conf_evid", "source", "todo",
                                    "figure_ref", "class_reason"}) {
                el[key] = element_text(p, e, key);
            }
            // Only elements 0 and 1 of part 0 are decisive. row_texts repeats this condition, and
            // the two must agree for the cells to match.
            el["decisive"] = p == 0 && e < 2 ? "是" : "否";
            elements.push_back(std::move(el));
        }
        parts.push_back(Json{{"label", "争点" + std::to_string(p)}, {"track", "主线"}, {"summary", "小结"},
                             {"claim_bases", Json::array({Json{{"basis", "民法典第五百九十五条"}, {"elements", std::move(elements)}}})}});
    }
    // The title, claim type and amount appear again as literals in the banner rows of bare.
    return Json{{"case", Json{{"title", "庭审对抗分析表 · 甲诉乙"}, {"stance", "原告向"}, {"triage", "研判"}}},
                {"claims", Json::array({Json{{"id", "C1"}, {"type", "给付钱款"}, {"fields", Json{{"金额或数量", "5万元"}}}}})},
                {"parts", std::move(parts)},
                {"scope", Json{{"maturity", "L2"}}}};
}

// The time covers building the workbook bytes and replacing the target. A failure ends the bench,
// so a broken round cannot enter the median.
double ours(const Json& doc, const fs::path& target) {
    const auto start = std::chrono::steady_clock::now();
    auto bytes = trial_confrontation::write_trial_confrontation_workbook(doc);
    if (!bytes) bench::die(bytes.error());
    if (!core::atomic_replace_file(target, *bytes, core::user_file_mode())) bench::die("write failed");
    return bench::ms_since(start);
}

// The seventeen cell texts of an element row, as the sheet shows them.
std::vector<std::string> row_texts(int p, int e) {
    auto t = [&](const char* key) { return element_text(p, e, key); };
    // The order is the column order, and bare indexes positions 0 to 16 without a check, so an
    // entry may not be dropped. Position 7 is the response, the cell that carries the note.
    return {t("id"), t("name"), t("court_standard"),
            "层次：" + t("layer") + "\n类型：" + t("kind") + "\n证明责任：" + t("burden") + "\n证明标准：" + t("standard"),
            t("dispute"), t("facts"), t("claim"), t("response") + "\n\n抗辩性质：" + t("response_class"), t("counter"),
            t("second") + "\n\n抗辩性质：" + t("second_class"),
            "请求方主张：" + t("st_plaintiff") + "\n抗辩方抗辩：" + t("st_defendant") + "\n请求方反制：" + t("st_replik") +
                "\n抗辩方再回应：" + t("st_duplik"),
            "应主张而未主张：" + t("gap") + "\n自陈不利事实：" + t("self_defeat") + "\n研判：" + t("triage") + "\n是否真争点：" +
                t("issue_kind"),
            t("evidence"),
            "证明前景：" + t("prospect") + "\n决定性要件：" + std::string(p == 0 && e < 2 ? "是" : "否") + "\n立场方向：" +
                t("direction"),
            "法律上把握：" + t("conf_law") + "\n证据上把握：" + t("conf_evid") + "\n依据来源：" + t("source"), t("todo"),
            t("figure_ref")};
}

// Script runs the plain way: CJK from U+2E81, white space joins its run.
std::vector<std::pair<bool, std::string>> runs_of(const std::string& text) {
    // In each pair, true marks a CJK run and the string holds its bytes; joined in order, the
    // strings give back the input. Empty text gives no runs.
    std::vector<std::pair<bool, std::string>> runs;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = text[i];
        // The lead byte gives the sequence length, which presumes well-formed UTF-8. For 第 (E7 AC
        // AC) n is 3, the lead leaves 7, and the two continuation bytes bring cp to 0x1EC and then
        // 0x7B2C.
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        const std::string ch = text.substr(i, n);
        i += n;
        // Tested before the script, so that a space does not split a run; the ideographic space
        // would otherwise count as CJK. White space at the very start opens a CJK run.
        if (cp == ' ' || cp == '\n' || cp == 0x3000) {
            if (runs.empty()) runs.push_back({true, {}});
            runs.back().second += ch;
            continue;
        }
        const bool cjk = cp > 0x2E80;
        if (runs.empty() || runs.back().first != cjk) runs.push_back({cjk, {}});
        runs.back().second += ch;
    }
    return runs;
}

// The bare writer: the same rows, texts, runs, merges and notes, with its
// formats made once up front.
double bare(const fs::path& target) {
    const auto start = std::chrono::steady_clock::now();
    // In the target's own folder, so that the rename stays within one file system and replaces the
    // target in one step.
    const fs::path tmp = target.parent_path() / ".bare.tmp";
    lxw_workbook* book = workbook_new(tmp.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(book, "庭审对抗分析");
    auto fmt = [&](const char* font, bool bold) {
        lxw_format* f = workbook_add_format(book);
        format_set_font_name(f, font);
        format_set_font_size(f, 10.5);
        if (bold) format_set_bold(f);
        format_set_align(f, LXW_ALIGN_LEFT);
        format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
        format_set_text_wrap(f);
        format_set_border(f, LXW_BORDER_THIN);
        format_set_border_color(f, 0xBFBFBF);
        return f;
    };
    lxw_format* cell = fmt("宋体", false);
    lxw_format* band = fmt("宋体", true);
    // The run formats carry only the font; borders, wrapping and alignment come from the cell
    // format passed along with the rich string.
    lxw_format* run_cjk = workbook_add_format(book);
    format_set_font_name(run_cjk, "宋体");
    format_set_font_size(run_cjk, 10.5);
    lxw_format* run_latin = workbook_add_format(book);
    format_set_font_name(run_latin, "Times New Roman");
    format_set_font_size(run_latin, 10.5);
    for (lxw_col_t c = 0; c < 17; ++c) worksheet_set_column(ws, c, c, 30, nullptr);
    lxw_row_t row = 0;
    // Writes one row merged over all 17 columns and moves row on, so the order of the calls is the
    // order in the sheet.
    auto merged = [&](const std::string& text, lxw_format* f, uint32_t pixels) {
        worksheet_merge_range(ws, row, 0, row, 16, text.c_str(), f);
        worksheet_set_row_pixels(ws, row, pixels, nullptr);
        ++row;
    };
    merged("庭审对抗分析表 · 甲诉乙", band, 56);
    merged("一、诉请固定", band, 32);
    merged("C1　【给付钱款】　金额或数量：5万元", cell, 67);
    merged("二、要件与攻防", band, 32);
    for (lxw_col_t c = 0; c < 17; ++c) worksheet_write_string(ws, row, c, "表头", band);
    // The four merged rows took 0 to 3, so header keeps 4 and the parts begin at row 5.
    const lxw_row_t header = row++;
    worksheet_freeze_panes(ws, header, 1);
    lxw_comment_options note{};
    char author[] = "zurevav";
    note.author = author;
    for (int p = 0; p < kParts; ++p) {
        merged("争点" + std::to_string(p) + "　·　主线", band, 32);
        merged("请求权基础：民法典第五百九十五条\n条文性质：　｜　　｜　与其他请求权的关系：\n法院另作定性的风险：", band, 77);
        for (int e = 0; e < kElements; ++e) {
            const auto texts = row_texts(p, e);
            for (lxw_col_t c = 0; c < 17; ++c) {
                const auto runs = runs_of(texts[c]);
                // A rich string needs at least two fragments; libxlsxwriter refuses fewer, so a
                // text of one script is written plainly.
                if (runs.size() < 2) {
                    worksheet_write_string(ws, row, c, texts[c].c_str(), cell);
                    continue;
                }
                // Sized up front because list holds pointers into it, and growth would move the
                // tuples. They also borrow the strings of runs, which must live until the write
                // returns.
                std::vector<lxw_rich_string_tuple> tuples(runs.size());
                std::vector<lxw_rich_string_tuple*> list;
                for (size_t i = 0; i < runs.size(); ++i) {
                    tuples[i] = {runs[i].first ? run_cjk : run_latin, const_cast<char*>(runs[i].second.c_str())};
                    list.push_back(&tuples[i]);
                }
                // The library finds the end of the list by this null.
                list.push_back(nullptr);
                worksheet_write_rich_string(ws, row, c, list.data(), cell);
            }
            worksheet_write_comment_opt(ws, row, 7, element_text(p, e, "class_reason").c_str(), &note);
            ++row;
        }
        merged("争点" + std::to_string(p) + "　小结：小结", cell, 61);
    }
    // Must come before the closing rows: here row - 1 is the last part's summary, row 394, and
    // later the filter would take in those rows too.
    worksheet_autofilter(ws, header, 0, row - 1, 16);
    for (const char* text : {"三、案件与程序", "程序事项审查：未填", "初步研判：研判", "读法"}) merged(text, cell, 43);
    // libxlsxwriter assembles and writes the file on close, so the sync and the rename can only
    // follow it.
    if (workbook_close(book) != LXW_NO_ERROR) bench::die("bare workbook failed");
    // The library has closed its own handle, so the file is opened again for the fsync. Syncing
    // before the rename keeps the target's name from pointing at contents not yet on disk.
    const int fd = ::open(tmp.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) bench::die("bare fsync failed");
    ::close(fd);
    fs::rename(tmp, target);
    (void)core::fsync_dir(target.parent_path());
    return bench::ms_since(start);
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const fs::path dir = bench::make_temp_dir("out");
    const Json doc = analysis();
    // Each side has its own target, so from its second run on it replaces its own earlier file.
    const auto samples = bench::alternate(
        rounds, [&] { return ours(doc, dir / "ours.xlsx"); }, [&] { return bare(dir / "bare.xlsx"); });
    // The ratio is taken between the two medians, not as a median of per-round ratios. It is only
    // printed; missing the goal does not change the exit code.
    const double ma = bench::median(samples.ours), mb = bench::median(samples.bare);
    std::printf("trial workbook, %d elements: export %.1f ms, bare libxlsxwriter %.1f ms, ratio %.2f (goal <= 1.3)\n",
                kParts * kElements, ma, mb, ma / mb);
    // With the error code, a failed cleanup does not throw after the result is printed.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
