// Pages drawn from known text come back as that text: clean, noisy, askew,
// blurred, compressed, turned, photographed, and as pages of a scanned PDF.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include "box_post.h"
#include "box_test_support.h"
#include "page_text.h"
#include "documents/pdf/pdf.h"
#include "test_pages.h"

namespace qm::ocr_box {
namespace {

// OpenMP takes its thread limit from the environment as it loads, before
// any of our code runs; like the box, the tests start themselves again with
// one OpenMP thread per Tesseract instance.
[[maybe_unused]] const bool kOneOpenMpThread = [] {
    const char* limit = std::getenv("OMP_THREAD_LIMIT");
    if (limit && std::string_view(limit) == "1") return true;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> args;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execv("/proc/self/exe", argv.data());
    return false;
}();

using namespace testing;
using Json = nlohmann::json;

constexpr double kMinAccuracy = 0.90;

// The page blocks of an answer's text, keyed by page number.
std::map<int, std::string> page_blocks(const std::string& text) {
    std::map<int, std::string> blocks;
    const std::string open = "--- 第 ";
    std::size_t at = text.find(open);
    while (at != std::string::npos) {
        const std::size_t num_end = text.find(" 页 ---", at);
        const int page = std::stoi(text.substr(at + open.size(), num_end - at - open.size()));
        const std::size_t body = text.find('\n', num_end);
        const std::size_t next = text.find(open, num_end);
        blocks[page] = body == std::string::npos ? "" : text.substr(body, next == std::string::npos ? std::string::npos : next - body);
        at = next;
    }
    return blocks;
}

struct PictureCase {
    const char* name;
    int passage;
    ScanLook look;
    std::string (*encode)(const Scan&);
    // Pages the box itself turned upright; the photo is turned by its EXIF tag.
    int turned_pages = 0;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

std::string as_png(const Scan& s) { return encode_png(s); }
std::string as_tiff(const Scan& s) { return encode_tiff(s); }
std::string as_webp(const Scan& s) { return encode_webp(s); }
std::string as_jpeg_lossy(const Scan& s) { return encode_jpeg(s, 35); }

// A phone photo stored sideways whose EXIF tag says it must be turned 90
// degrees clockwise to be viewed.
std::string as_sideways_photo(const Scan& s) { return encode_jpeg(turn(s, 270), 85, 6); }

class Recognition : public ::testing::TestWithParam<PictureCase> {};

TEST_P(Recognition, PageTextComesBack) {
    static RunningBox box({});
    const PictureCase& c = GetParam();
    const std::string& reference = reference_passages()[static_cast<std::size_t>(c.passage)];
    const std::string bytes = c.encode(draw_page(reference, c.look));
    auto answer = post_through_program_client(box.port(), "/v1/ocr", bytes, std::string(c.name) + ".img");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json j = Json::parse(answer.body);
    EXPECT_EQ(j["pages"], 1);
    EXPECT_TRUE(j["failed_pages"].empty());
    const auto blocks = page_blocks(j["text"].get<std::string>());
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_TRUE(blocks.count(1));
    // Lines read with little confidence come beside the text, each naming
    // a line of its page as it stands there; the text carries no mark.
    const std::string& read = blocks.at(1);
    ASSERT_TRUE(j["doubtful_lines"].is_array());
    for (const auto& d : j["doubtful_lines"]) {
        EXPECT_EQ(d["page"], 1);
        EXPECT_FALSE(d["reason"].get<std::string>().empty());
        EXPECT_NE(read.find(d["text"].get<std::string>()), std::string::npos) << d.dump();
    }
    EXPECT_EQ(read.find("【待核对】"), std::string::npos);
    RecordProperty("doubtful_lines", std::to_string(j["doubtful_lines"].size()));
    const double accuracy = character_accuracy(reference, read);
    EXPECT_GE(accuracy, kMinAccuracy) << c.name << "\n" << blocks.at(1);
    RecordProperty("accuracy", std::to_string(accuracy));
    const auto log = box.log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(fmt::format("turned_pages={} ", c.turned_pages)), std::string::npos) << log.back();
    // The log has sizes and timings, never what the page says.
    for (const auto& line : log) {
        EXPECT_EQ(line.find(c.name), std::string::npos) << line;
        EXPECT_EQ(line.find("原告"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Recognition,
    ::testing::Values(PictureCase{"clean_png", 0, {}, as_png},
                      PictureCase{"noise_jpeg_loss", 1, {.noise = 28}, as_jpeg_lossy},
                      PictureCase{"skew_blur_tiff", 2, {.skew_degrees = 2.0, .blur_sigma = 1.3}, as_tiff},
                      PictureCase{"small_print_webp", 3, {.font_points = 10.5}, as_webp},
                      PictureCase{"upside_down_scan", 1, {.noise = 12, .turn_clockwise = 180}, as_png, 1},
                      PictureCase{"page_turned_90", 2, {.turn_clockwise = 90}, as_png, 1},
                      PictureCase{"exif_rotated_photo", 0, {.noise = 8}, as_sideways_photo}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecognitionPdf, EveryPageOfAScannedPdfIsCovered) {
    RunningBox box({});
    const auto& passages = reference_passages();
    std::vector<Scan> pages;
    pages.push_back(draw_page(passages[0]));
    pages.push_back(draw_page(passages[1], {.skew_degrees = -1.5, .noise = 15}));
    pages.push_back(draw_page(passages[2], {.turn_clockwise = 180}));
    pages.push_back(draw_page(passages[3], {.blur_sigma = 1.0}));
    auto answer = post_through_program_client(box.port(), "/ocr", scanned_pdf(pages), "卷宗.pdf");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json j = Json::parse(answer.body);
    EXPECT_EQ(j["pages"], 4);
    EXPECT_TRUE(j["failed_pages"].empty());
    const std::string text = j["text"];
    EXPECT_TRUE(text.starts_with("--- 第 1 页 ---\n\n"));
    const auto blocks = page_blocks(text);
    ASSERT_EQ(blocks.size(), 4u);
    for (int k = 1; k <= 4; ++k) {
        ASSERT_TRUE(blocks.count(k)) << k;
        const double accuracy = character_accuracy(passages[static_cast<std::size_t>(k - 1)], blocks.at(k));
        EXPECT_GE(accuracy, kMinAccuracy) << "page " << k << "\n" << blocks.at(k);
        RecordProperty("accuracy_page_" + std::to_string(k), std::to_string(accuracy));
    }
    // Only the upside-down page needed turning.
    EXPECT_NE(box.log().back().find("turned_pages=1 "), std::string::npos) << box.log().back();
    EXPECT_TRUE(std::filesystem::is_empty(box.temp_dir()));
}

// Poppler's first drawing sets up state of the whole process without a lock
// of its own, so the workers open and draw pages only under the PDF library
// lock: while another thread holds it, a started PDF gets no page done. The
// pages carry one short line each, so that without the lock they would be
// done well within the wait.
TEST(RecognitionPdf, PagesAreDrawnOnlyUnderThePdfLibraryLock) {
    Recognizer& recognizer = shared_recognizer();
    const std::vector<std::string> lines = {"原告：北京市朝阳区某某商贸有限公司，住所地北京市朝阳区建国路八十八号。",
                                            "证据一：买卖合同原件一份，证明双方之间存在买卖合同关系及付款期限的约定。"};
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-box-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    const std::filesystem::path file = dir / "两页.pdf";
    {
        std::ofstream out(file, std::ios::binary);
        out << scanned_pdf({draw_page(lines[0]), draw_page(lines[1])});
    }
    std::unique_lock library(qm::pdf::pdf_library_lock());
    auto job = recognizer.submit(file, FileKind::Pdf, 2);
    ASSERT_TRUE(recognizer.wait_started(job, std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    auto done = std::async(std::launch::async, [&] { return recognizer.wait_done(job); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::timeout) << "a page was drawn without the lock";
    library.unlock();
    const auto pages = done.get();
    ASSERT_EQ(pages.size(), 2u);
    for (std::size_t k = 0; k < pages.size(); ++k) {
        ASSERT_TRUE(pages[k].ok) << k << ": " << pages[k].error;
        EXPECT_GE(character_accuracy(lines[k], pages[k].text), kMinAccuracy) << "page " << k + 1 << "\n" << pages[k].text;
    }
    std::filesystem::remove_all(dir);
}

// A PDF page whose text is drawn as text is answered with that text, as it
// is; a page that is a picture is recognised, also when a scanner laid an
// invisible text layer over it (that layer is not what the page shows).
TEST(RecognitionPdf, PagesDrawnAsTextAnswerWithTheirOwnText) {
    RunningBox box({});
    const auto& mixed = mixed_passages();
    const std::string pdf =
        pdf_of_pages({{mixed[0], std::nullopt}, {"", draw_page(mixed[1])}, {mixed[2], std::nullopt}});
    auto answer = post_through_program_client(box.port(), "/ocr", pdf, "合同.pdf");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json j = Json::parse(answer.body);
    EXPECT_EQ(j["pages"], 3);
    const auto blocks = page_blocks(j["text"].get<std::string>());
    ASSERT_EQ(blocks.size(), 3u);
    for (int k : {1, 3}) {
        const auto errors = character_errors(mixed[static_cast<std::size_t>(k - 1)], blocks.at(k), Compare::exact);
        EXPECT_EQ(errors.errors, 0u) << "page " << k << "\n" << blocks.at(k);
    }
    EXPECT_GE(character_accuracy(mixed[1], blocks.at(2)), kMinAccuracy) << blocks.at(2);
    EXPECT_NE(box.log().back().find("text_layer_pages=2 "), std::string::npos) << box.log().back();

    const std::string layered = scanned_pdf_with_hidden_text(draw_page(mixed[3]), "OLD SCANNER LAYER 12345");
    auto scanned = post_through_program_client(box.port(), "/ocr", layered, "笔录.pdf");
    ASSERT_EQ(scanned.status, 200) << scanned.body;
    const std::string text = Json::parse(scanned.body)["text"];
    EXPECT_EQ(text.find("SCANNER"), std::string::npos) << text;
    EXPECT_GE(character_accuracy(mixed[3], page_blocks(text).at(1)), kMinAccuracy) << text;
    EXPECT_NE(box.log().back().find("text_layer_pages=0 "), std::string::npos) << box.log().back();
}

// Screenshots: small text on a desktop is enlarged before it is read, the
// avatars beside a phone chat's bubbles do not garble the lines next to
// them, a dark screen reads like a light one, and Chinese marks come back
// full-width.
TEST(RecognitionScreens, ScreenshotsComeBackWithTheirMarks) {
    RunningBox box({});
    const auto& chat = chat_messages();
    const std::vector<std::string> some(chat.begin(), chat.begin() + 4);
    struct Case {
        const char* name;
        Screenshot shot;
    };
    const std::vector<Case> cases = {
        {"desktop, 14 px text", draw_screenshot("张律师", chat, {.width = 1280, .scale = 1, .font_px = 14})},
        {"phone, a shared smaller copy", draw_screenshot("张律师", some, {.jpeg_quality = 80, .shrink_to = 720})},
        // Light text in dark bubbles and dark text in green ones on one screen.
        {"phone in dark mode", draw_screenshot("张律师", some, {.dark = true})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = post_through_program_client(box.port(), "/v1/ocr", c.shot.bytes, "截图.png");
        ASSERT_EQ(answer.status, 200) << answer.body;
        const std::string text = page_blocks(Json::parse(answer.body)["text"].get<std::string>()).at(1);
        const auto errors = character_errors(c.shot.reference, text, Compare::exact);
        EXPECT_LE(errors.errors * 20, errors.length) << text;
        EXPECT_NE(text.find("？"), std::string::npos) << text;
        EXPECT_EQ(text.find("?"), std::string::npos) << text;
    }
}

// The text of `read` without its spaces and line breaks.
std::string without_spaces_and_marks(const std::string& read) {
    std::string bare;
    for (const char ch : read)
        if (ch != ' ' && ch != '\n') bare += ch;
    return bare;
}

// Papers with money on them: the amount in words comes back as written,
// though the model reads no 叁柒捌仟 and no ¥, and so does the amount in
// digits with its sign; a sign the paper does not have is not added.
TEST(RecognitionMoney, AmountsOnScannedPapersComeBackAsWritten) {
    RunningBox box({});
    struct Case {
        std::string text;
        std::vector<std::string> amounts;
    };
    std::vector<Case> cases = {
        {"借条\n今借到张三人民币贰拾万元整（¥200000.00），用于资金周转，借款期限自2024年1月1日起至2024年12月31日止。\n"
         "借款人：李四\n2024年1月1日",
         {"人民币贰拾万元整（¥200000.00）"}},
        {"收条\n今收到王丽归还的借款人民币叁拾万零伍佰元整（300500.00）。\n收款人：李四\n2023年6月13日",
         {"人民币叁拾万零伍佰元整", "300500.00"}},
        {"转账凭证\n付款人户名：王丽\n金额（小写）：300,500.00\n金额（大写）：人民币叁拾万零伍佰元整\n用途：还款",
         {"人民币叁拾万零伍佰元整", "：300,500.00"}},
        // A word before the digits is no sign, and no digit the words confirm.
        {"收条\n今收到王丽归还的借款人民币壹万贰仟元整，其中利息：计12,000.00元，本金（约800000.00）另付。\n"
         "收款人：李四\n2023年6月13日",
         {"人民币壹万贰仟元整", "：计12,000.00元", "（约800000.00）"}},
    };
    for (const auto& paper : financial_papers(11)) {
        if (cases.size() == 6) break;
        cases.push_back({paper.text, paper.amounts_in_words});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string bytes = encode_png(draw_page(c.text, {.skew_degrees = 0.3, .noise = 6}));
        auto answer = post_through_program_client(box.port(), "/v1/ocr", bytes, "借条.png");
        ASSERT_EQ(answer.status, 200) << answer.body;
        const Json j = Json::parse(answer.body);
        const std::string read = page_blocks(j["text"].get<std::string>()).at(1);
        const std::string bare = without_spaces_and_marks(read);
        for (const auto& amount : c.amounts) EXPECT_NE(bare.find(amount), std::string::npos) << read;
        if (c.text.find("¥") == std::string::npos) {
            EXPECT_EQ(read.find("¥"), std::string::npos) << read;
        }
        const auto errors = character_errors(c.text, read, Compare::exact);
        EXPECT_LE(errors.errors * 20, errors.length) << read;
    }
}

// The line of `read` where `wanted` stands, without its spaces.
// Whether the answer `j` names the line `line` (without its spaces) for checking.
bool marked(const Json& j, const std::string& line) {
    for (const auto& d : j["doubtful_lines"]) {
        std::string bare;
        for (const char ch : d["text"].get<std::string>())
            if (ch != ' ') bare += ch;
        if (!line.empty() && bare == line) return true;
    }
    return false;
}

std::string line_holding(const std::string& read, const std::string& wanted) {
    std::size_t from = 0;
    while (from <= read.size()) {
        const std::size_t end = std::min(read.find('\n', from), read.size());
        std::string line = read.substr(from, end - from), bare;
        for (const char ch : line)
            if (ch != ' ') bare += ch;
        if (bare.find(wanted) != std::string::npos) return bare;
        from = end + 1;
    }
    return {};
}

// The generator's paper `name` of `seed` and its first page as the box reads it.
struct ReadScan {
    MoneyScan scan;
    std::string read;
    Json answer;
};
std::optional<ReadScan> read_money_scan(RunningBox& box, unsigned seed, const std::string& name) {
    auto scans = money_scans(seed);
    const auto scan = std::find_if(scans.begin(), scans.end(), [&](const MoneyScan& m) { return m.name == name; });
    if (scan == scans.end()) {
        ADD_FAILURE() << "no paper " << name << " of seed " << seed;
        return std::nullopt;
    }
    auto answer = post_through_program_client(box.port(), "/v1/ocr", scan->bytes, scan->file_name);
    if (answer.status != 200) {
        ADD_FAILURE() << answer.body;
        return std::nullopt;
    }
    Json j = Json::parse(answer.body);
    return ReadScan{std::move(*scan), page_blocks(j["text"].get<std::string>()).at(1), std::move(j)};
}

// The amount line of a clean IOU read right comes back without a mark,
// though the reader's first look at its numerals was unsure; an amount in
// words its digits do not confirm keeps the line marked.
TEST(RecognitionMoney, AnAmountLineReadRightIsNotMarkedAndOneTheDigitsDoNotConfirmIs) {
    RunningBox box({});
    struct Case {
        std::string text;
        std::string amount_line;
        bool marked;
    };
    const std::vector<Case> cases = {
        {"借条\n今借到王五人民币贰拾万元整（¥200000.00），\n借款人：李四\n2024年1月1日",
         "今借到王五人民币贰拾万元整（¥200000.00），", false},
        {"借条\n今借到王五人民币贰拾万元整（¥300000.00），\n借款人：李四\n2024年1月1日",
         "（¥300000.00），", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string bytes = encode_png(draw_page(c.text, {}));
        auto answer = post_through_program_client(box.port(), "/v1/ocr", bytes, "借条.png");
        ASSERT_EQ(answer.status, 200) << answer.body;
        const Json j = Json::parse(answer.body);
        const std::string read = j["text"].get<std::string>();
        const std::string line = line_holding(read, c.amount_line);
        ASSERT_FALSE(line.empty()) << read;
        EXPECT_EQ(marked(j, line), c.marked) << j.dump();
        if (!c.marked) EXPECT_EQ(line, c.amount_line) << read;
    }
}

// Transfer slips photographed at 200 dpi, where the first reading of a line
// takes 款 for 丈, 磊 for 乔, the yuan sign (and a digit) for another
// character or one capital numeral for another: each comes back exactly as written, and a line that was read
// poorly at first is still marked for checking; a line whose lost digit
// came back from the amount in words is itself marked.
TEST(RecognitionMoney, LinesReadPoorlyAtFirstComeBackAsWrittenAndStayMarked) {
    RunningBox box({});
    struct Case {
        unsigned seed;
        std::string name;
        std::string restored;  // the amount whose first digit was read with the sign
    };
    const std::vector<Case> cases = {{1, "transfer5_200dpi_png", ""},
                                     {8, "transfer5_200dpi_png", ""},
                                     {2, "transfer5_200dpi_png", "¥22,509.00"},
                                     {4, "transfer5_200dpi_png", "¥38,182.00"},
                                     // The first reading takes 柒 in words for 壹; the
                                     // reading restricted to numerals has it right.
                                     {17, "transfer2_300dpi_png", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("seed {} {}", c.seed, c.name));
        const auto got = read_money_scan(box, c.seed, c.name);
        if (!got) continue;
        const MoneyScan& scan = got->scan;
        const std::string& read = got->read;
        EXPECT_FALSE(got->answer["doubtful_lines"].empty()) << read;
        if (!c.restored.empty()) {
            const std::string line = line_holding(read, c.restored);
            EXPECT_TRUE(marked(got->answer, line)) << line << "\n" << got->answer.dump();
        }
        const std::string bare = without_spaces_and_marks(read);
        for (const auto& amount : scan.amounts) EXPECT_NE(bare.find(amount), std::string::npos) << read;
        EXPECT_EQ(character_errors(scan.reference, bare, Compare::exact).errors, 0u) << read;
    }
}

// Papers whose amounts the first reading lost: the sign and the first digit
// read as one character before the thousands separator (and, on seed 20,
// a numeral in words misread too), the sign read as two Latin marks, the
// last unit of an amount in words at a line's end left out. Each comes
// back as written from the readings restricted to the characters of
// amounts; a line whose digits came back is marked for checking.
TEST(RecognitionMoney, AmountsTheFirstReadingLostComeBackFromReadingsOfAmountCharacters) {
    RunningBox box({});
    struct Case {
        unsigned seed;
        std::string name;
        std::string restored;  // the amount whose first digit was read with the sign
    };
    const std::vector<Case> cases = {{20, "transfer5_200dpi_png", "¥2,072,852.56"},
                                     {26, "transfer5_200dpi_png", "¥3,607,994.37"},
                                     {21, "iou0_300dpi_pdf", ""},
                                     {29, "receipt4_300dpi_jpeg", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("seed {} {}", c.seed, c.name));
        const auto got = read_money_scan(box, c.seed, c.name);
        if (!got) continue;
        const MoneyScan& scan = got->scan;
        const std::string& read = got->read;
        if (!c.restored.empty()) {
            const std::string line = line_holding(read, c.restored);
            EXPECT_TRUE(marked(got->answer, line)) << line << "\n" << got->answer.dump();
        }
        const std::string bare = without_spaces_and_marks(read);
        for (const auto& amount : scan.amounts) EXPECT_NE(bare.find(amount), std::string::npos) << read;
    }
}

// Papers whose first reading took a date's digit for a mark ("2021年3月：日",
// "2021年？月19日"), 款 in 收款人 for 丈, or the 止 that ends a term for 上
// (on the line of the term's last day, or the line after):
// each comes back exactly as written. A second reading is taken only where
// it gives a date that exists, and a word only where its look-alike is no
// word, so the line put right is not named for checking for that alone.
TEST(RecognitionMoney, DatesAndWordsReadAsLookAlikesComeBackAsWritten) {
    RunningBox box({});
    struct Case {
        unsigned seed;
        std::string name;
        std::string wanted;  // as written, on the line put right
    };
    const std::vector<Case> cases = {{3, "receipt4_300dpi_jpeg", "2021年3月1日"},
                                     {14, "receipt1_200dpi_jpeg", "2024年2月1日"},
                                     {19, "iou0_300dpi_pdf", "起至2021年2月19日止，"},
                                     {2, "receipt4_300dpi_jpeg", "收款人：郑国平"},
                                     {3, "transfer5_200dpi_png", "收款人户名：王丽"},
                                     {1, "iou0_300dpi_pdf", "起至2020年5月6日止，"},
                                     // The term's last day begins on the line before.
                                     {3, "iou3_200dpi_pdf", "11月10日止，到期"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("seed {} {}", c.seed, c.name));
        const auto got = read_money_scan(box, c.seed, c.name);
        if (!got) continue;
        const MoneyScan& scan = got->scan;
        const std::string& read = got->read;
        const std::string line = line_holding(read, c.wanted);
        EXPECT_FALSE(line.empty()) << read;
        for (const auto& d : got->answer["doubtful_lines"])
            EXPECT_NE(d["reason"], "日期或字词经再次识别改正") << d.dump();
        const std::string bare = without_spaces_and_marks(read);
        EXPECT_EQ(character_errors(scan.reference, bare, Compare::exact).errors, 0u) << read;
    }
}

// A paper whose words stand with a look-alike of one of their characters
// (as the reader gives them when it misreads them, and is sure of it): the
// box reads them as they stand, names each such line beside the text with
// the word it may be, and leaves the lines that read as written unnamed;
// the text itself holds no mark.
TEST(RecognitionChecking, WordsReadAsLookAlikesAreNamedAndLinesReadRightAreNot) {
    static RunningBox box({});
    const std::string paper =
        "事实与理由：原告已按约定交付全部货物，被告等收无异议。\n"
        "此后原告多次催告，被告均以资金紧张为由拒绝付款。\n"
        "证据三：催款函及邮寄赁证，证明原告曾多次催要货款。\n"
        "原告为维护自己的合法权益，特向贵院提起诉讼。";
    const std::string bytes = encode_png(draw_page(paper, {.skew_degrees = 0.3, .noise = 6}));
    auto answer = post_through_program_client(box.port(), "/v1/ocr", bytes, "起诉状.png");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json j = Json::parse(answer.body);
    const std::string read = page_blocks(j["text"].get<std::string>()).at(1);
    EXPECT_EQ(read.find("【"), std::string::npos) << read;
    std::map<std::string, std::string> named;  // line, without spaces -> why
    for (const auto& d : j["doubtful_lines"]) {
        std::string bare;
        for (const char ch : d["text"].get<std::string>())
            if (ch != ' ') bare += ch;
        named[bare] = d["reason"];
    }
    const std::string first = line_holding(read, "等收无异议"), third = line_holding(read, "邮寄赁证");
    ASSERT_FALSE(first.empty()) << read;
    ASSERT_FALSE(third.empty()) << read;
    EXPECT_NE(named[first].find("签收"), std::string::npos) << j.dump();
    EXPECT_NE(named[third].find("凭证"), std::string::npos) << j.dump();
    for (const std::string_view written : {"此后原告多次催告，被告均以资金紧张为由拒绝付款。", "原告为维护自己的合法权益，特向贵院提起诉讼。"}) {
        const std::string line = line_holding(read, std::string(written));
        if (line == written) {
            EXPECT_FALSE(named.contains(line)) << line << "\n" << j.dump();
        }
    }
}

// Court papers date everything in Chinese numerals, which the reader may
// take for look-alikes or marks ("二@〇二四年", "二O@O二四年"): each date of a
// scanned court paper comes back exactly as written, at 300 and at 200 dpi,
// the marks on lines put right aside, and nothing else on the page is lost.
TEST(RecognitionDates, CourtPapersDatedInChineseNumeralsComeBackAsWritten) {
    RunningBox box({});
    const auto& papers = court_papers();
    for (const ScanLook look : {ScanLook{.dpi = 300, .skew_degrees = 0.3, .noise = 6},
                                ScanLook{.dpi = 200, .skew_degrees = -0.3, .noise = 6}}) {
        SCOPED_TRACE(look.dpi);
        std::vector<Scan> pages;
        for (const auto& paper : papers) pages.push_back(draw_page(paper.text, look));
        auto answer = post_through_program_client(box.port(), "/ocr", scanned_pdf(pages, look.dpi), "判决书.pdf");
        ASSERT_EQ(answer.status, 200) << answer.body;
        const auto blocks = page_blocks(Json::parse(answer.body)["text"].get<std::string>());
        ASSERT_EQ(blocks.size(), papers.size());
        for (std::size_t k = 0; k < papers.size(); ++k) {
            const std::string& read = blocks.at(static_cast<int>(k) + 1);
            const std::string bare = without_spaces_and_marks(read);
            for (const auto& date : papers[k].dates) EXPECT_NE(bare.find(date), std::string::npos) << date << "\n" << read;
            EXPECT_GE(character_accuracy(papers[k].text, read), 0.95) << read;
        }
    }
}

// A worker releases its Tesseract once it has been idle for the set time
// (here at once) and loads it again for the next page that needs it; the
// warm one stays.
TEST(RecognitionEngines, IdleWorkersReleaseTheirEnginesAndReloadForWork) {
    RecognizerOptions o;
    o.workers = 3;
    o.warm_engines = 1;
    o.idle_release = std::chrono::milliseconds(0);
    auto started = Recognizer::start(o);
    ASSERT_TRUE(started) << started.error();
    Recognizer& r = **started;
    EXPECT_EQ(r.engines_loaded(), 1);
    const auto& passages = reference_passages();
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-box-idle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    std::vector<std::filesystem::path> files;
    for (int k = 0; k < 3; ++k) {
        files.push_back(dir / fmt::format("扫描{}.pdf", k));
        std::ofstream(files.back(), std::ios::binary) << scanned_pdf({draw_page(passages[static_cast<std::size_t>(k)])});
    }
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(120); };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Every worker is back waiting, its last file closed: a worker still
        // closing one would wait for the library lock taken below.
        ASSERT_TRUE(r.wait_workers_waiting(3, deadline()));
        // While pages cannot be drawn, each worker holds one of the files;
        // none has loaded a Tesseract for a page it has not seen yet.
        std::unique_lock library(qm::pdf::pdf_library_lock());
        std::vector<std::shared_ptr<RecognitionJob>> jobs;
        for (const auto& f : files) jobs.push_back(r.submit(f, FileKind::Pdf, 1));
        for (const auto& job : jobs) ASSERT_TRUE(r.wait_started(job, deadline()));
        EXPECT_EQ(r.engines_loaded(), 1);
        library.unlock();
        // Every worker recognised its scan, so each loaded a Tesseract for it.
        for (std::size_t k = 0; k < 3; ++k) {
            const auto pages = r.wait_done(jobs[k]);
            ASSERT_EQ(pages.size(), 1u);
            ASSERT_TRUE(pages[0].ok) << pages[0].error;
            EXPECT_FALSE(pages[0].text_layer);
            EXPECT_GE(character_accuracy(passages[k], pages[0].text), kMinAccuracy) << pages[0].text;
        }
        EXPECT_TRUE(r.wait_engines_loaded(1, deadline()));
        EXPECT_EQ(r.engines_loaded(), 1);
    }
    r.stop();
    std::filesystem::remove_all(dir);
}

// A PDF drawn as text needs no recognition: the worker without a Tesseract
// answers its page without loading one, and the box's health still counts
// only the warm worker's.
TEST(RecognitionEngines, PagesDrawnAsTextLoadNoEngine) {
    RecognizerOptions o;
    o.workers = 2;
    o.warm_engines = 1;
    o.idle_release = std::chrono::hours(1);  // an engine loaded stays counted
    auto started = Recognizer::start(o);
    ASSERT_TRUE(started) << started.error();
    Recognizer& r = **started;
    RunningBox box({}, r);
    auto health_engines = [&] {
        httplib::Client client("127.0.0.1", box.port());
        auto health = client.Get("/health");
        return health && health->status == 200 ? Json::parse(health->body)["ocr"]["engines_loaded"].get<int>() : -1;
    };
    EXPECT_EQ(health_engines(), 1);
    const auto& mixed = mixed_passages();
    const std::filesystem::path file = box.temp_dir() / "合同.pdf";
    std::ofstream(file, std::ios::binary) << pdf_of_pages({{mixed[0], std::nullopt}});
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(120); };
    // While the PDF cannot be read, each of the two workers holds one of
    // the two jobs: one of them is the worker without an engine.
    std::unique_lock library(qm::pdf::pdf_library_lock());
    const auto first = r.submit(file, FileKind::Pdf, 1);
    const auto second = r.submit(file, FileKind::Pdf, 1);
    ASSERT_TRUE(r.wait_started(first, deadline()));
    ASSERT_TRUE(r.wait_started(second, deadline()));
    library.unlock();
    for (const auto& job : {first, second}) {
        const auto pages = r.wait_done(job);
        ASSERT_EQ(pages.size(), 1u);
        ASSERT_TRUE(pages[0].ok) << pages[0].error;
        EXPECT_TRUE(pages[0].text_layer);
        EXPECT_EQ(character_errors(mixed[0], pages[0].text, Compare::exact).errors, 0u) << pages[0].text;
    }
    EXPECT_EQ(r.engines_loaded(), 1);
    EXPECT_EQ(health_engines(), 1);
    r.stop();
}

// Pages larger than a worker's share take their part of the large pages'
// pool before their pixels are decoded or drawn; with room for one such
// part, two large pages never hold it at once, whatever their kind, and a
// page of A4 at 300 dpi takes none.
TEST(RecognitionMemory, LargePagesTakeTheirPartOfThePoolInTurn) {
    const auto& passages = reference_passages();
    const Scan large = draw_page(passages[0], {.dpi = 600});
    const std::uint64_t large_pixels = static_cast<std::uint64_t>(large.width) * large.height;
    ASSERT_GT(large_pixels, kWorkerPagePixels);
    const std::uint64_t part = page_need_bytes(large_pixels) - kWorkerPageBytes;
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-box-pool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    const std::string large_png = encode_png(large);
    std::ofstream(dir / "大页1.png", std::ios::binary) << large_png;
    std::ofstream(dir / "大页2.png", std::ios::binary) << large_png;
    // A 300 dpi scan laid out at 150 dpi: its page is drawn at 300 dpi,
    // four times the pixels of A4.
    std::ofstream(dir / "大页.pdf", std::ios::binary) << scanned_pdf({draw_page(passages[1])}, 150);
    std::ofstream(dir / "普通.png", std::ios::binary) << encode_png(draw_page(passages[2]));

    RecognizerOptions o;
    o.workers = 4;
    o.large_page_pool_bytes = part;
    auto started = Recognizer::start(o);
    ASSERT_TRUE(started) << started.error();
    Recognizer& r = **started;
    const std::vector<std::pair<std::string, FileKind>> files = {
        {"大页1.png", FileKind::Png}, {"大页2.png", FileKind::Png}, {"大页.pdf", FileKind::Pdf}, {"普通.png", FileKind::Png}};
    std::vector<std::shared_ptr<RecognitionJob>> jobs;
    for (const auto& [name, kind] : files) jobs.push_back(r.submit(dir / name, kind, 1));
    const std::size_t passage_of[] = {0, 0, 1, 2};
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        SCOPED_TRACE(files[k].first);
        const auto pages = r.wait_done(jobs[k]);
        ASSERT_EQ(pages.size(), 1u);
        ASSERT_TRUE(pages[0].ok) << pages[0].error;
        EXPECT_GE(character_accuracy(passages[passage_of[k]], pages[0].text), kMinAccuracy) << pages[0].text;
    }
    EXPECT_EQ(r.large_page_pool_peak(), part);
    r.stop();
    std::filesystem::remove_all(dir);
}

// The part a page takes follows its pixels; a page of up to A4 at 300 dpi
// takes nothing beyond its worker's share.
TEST(RecognitionMemory, APagesNeedFollowsItsPixels) {
    constexpr std::uint64_t MB = 1024 * 1024;
    EXPECT_EQ(page_need_bytes(2481ull * 3508), kWorkerPageBytes);  // A4 at 300 dpi
    // A4 at 600 dpi, and the largest page taken: over what one worker
    // measured on them (195 MB and 309 MB besides the box's own memory).
    EXPECT_GT(page_need_bytes(4962ull * 7015), 195 * MB);
    EXPECT_GT(page_need_bytes(kLargestPagePixels), 309 * MB);
}

TEST(CharacterAccuracy, NormalisedEditDistance) {
    EXPECT_DOUBLE_EQ(character_accuracy("原告 王建国", "原告王建国"), 1.0);
    EXPECT_DOUBLE_EQ(character_accuracy("第１２页", "第12页"), 1.0);  // NFKC
    EXPECT_DOUBLE_EQ(character_accuracy("民事起诉", "民事起"), 0.75);
    EXPECT_DOUBLE_EQ(character_accuracy("民事", "刑事诉讼"), -0.5);
    // Compared exactly, a half-width mark where the page has a full-width one is an error.
    EXPECT_EQ(character_errors("原告：王建国，", "原告:王建国,", Compare::exact).errors, 2u);
    EXPECT_EQ(character_errors("原告：王建国，", "原告:王建国,").errors, 0u);
}

}  // namespace
}  // namespace qm::ocr_box
