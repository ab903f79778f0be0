#include "page_text.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "look_alikes.h"

namespace qm::ocr_box {
namespace {

TEST(ChinesePunctuation, MarksWithinChineseTextBecomeFullWidth) {
    struct Case {
        const char* read;
        const char* answered;
    };
    const std::vector<Case> cases = {
        {"甲方(出借人):陈晓东,身份证号码:110105198203154512", "甲方（出借人）：陈晓东，身份证号码：110105198203154512"},
        {"借款金额为人民币500,000.00元 (大写: 伍拾万元整) ,借款期限",
         "借款金额为人民币500,000.00元（大写：伍拾万元整），借款期限"},
        {"请问具体是什么情况?", "请问具体是什么情况？"},
        {"收到,谢谢! 需要带身份证吗?", "收到，谢谢！需要带身份证吗？"},
        {"逾期金额每日万分之五;逾期超过30日的", "逾期金额每日万分之五；逾期超过30日的"},
        {"自双方签字之日起生效.", "自双方签字之日起生效。"},
        {"生效.本合同一式两份", "生效。本合同一式两份"},
        // A bracket Tesseract read as an angle bracket, closed by a round one.
        {"二倍工资差额〈最长11个月) 。", "二倍工资差额（最长11个月）。"},
        {"二倍工资差额《最长11个月)", "二倍工资差额（最长11个月）"},
        // Titles keep their marks.
        {"依照《中华人民共和国民法典》第五百七十七条", "依照《中华人民共和国民法典》第五百七十七条"},
        {"《合同法(试行)》", "《合同法（试行）》"},
        // A case number: the year in brackets before Chinese text.
        {"(2022)京0105民初1234号", "（2022）京0105民初1234号"},
        // A bracket closed on the next line of the same paragraph.
        {"(大写:伍拾\n万元整)", "（大写：伍拾\n万元整）"},
        // Marks between Latin letters and digits stay.
        {"14:30 下午", "14:30 下午"},
        {"年利率为8.5%,按月付息", "年利率为8.5%，按月付息"},
        {"第3.2条", "第3.2条"},
        {"每平方米2.80元", "每平方米2.80元"},
        {"Co., Ltd. (a) see (1)", "Co., Ltd. (a) see (1)"},
        {"Email: office@example.cn", "Email: office@example.cn"},
        {"36,000", "36,000"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_page_text(c.read), c.answered) << c.read;
}

TEST(ChinesePunctuation, LinesAndParagraphsKeepTheirBreaks) {
    EXPECT_EQ(clean_page_text("问:你与被告是什么关系?\n答:我们是大学同学.\n\n(一)"),
              "问：你与被告是什么关系？\n答：我们是大学同学。\n\n（一）");
    // A bracket left open at a paragraph's end is judged on its own.
    EXPECT_EQ(clean_page_text("附件(一\n\n) see"), "附件（一\n\n) see");
    EXPECT_EQ(clean_page_text(""), "");
}

TEST(CurrencySign, TheYuanSignReadAsYIsRestoredBeforeAnAmount) {
    struct Case {
        std::string read, answered;
    };
    const std::vector<Case> cases = {
        {"人民币贰拾万元整（Y200000.00）", "人民币贰拾万元整（¥200000.00）"},
        {"金额：Y 1,500.00元", "金额：¥1,500.00元"},
        {"Y300\n", "¥300\n"},
        {"型号 Y2K 设备", "型号 Y2K 设备"},
        {"Model Y300 car", "Model Y300 car"},
        {"YES 100", "YES 100"},
        {"编号Y12AB", "编号Y12AB"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_page_text(c.read), c.answered) << c.read;
}

TEST(DoubtfulLines, LinesBelowTheThresholdComeBesideTheTextWhichStaysClean) {
    const std::string raw = "借条\n今借到张三人民币于拾万元整（Y200000.00）\n\n借款人：李四\n借款人:李四\n";
    const std::string clean = clean_page_text(raw);
    const auto doubtful = find_doubtful_lines(raw, clean,
                                              {{"借条\n", 95},
                                               {"今借到张三人民币于拾万元整（Y200000.00）\n", 61},
                                               {"借款人：李四\n", 92},
                                               {"借款人:李四\n", 40},
                                               {"   \n", 0},
                                               {"不在页面里的行", 10}},
                                              80);
    ASSERT_EQ(doubtful.size(), 2u);
    EXPECT_EQ(doubtful[0].line, 2);
    EXPECT_EQ(doubtful[0].text, "今借到张三人民币于拾万元整（¥200000.00）");
    EXPECT_EQ(doubtful[0].reason, kLowConfidenceReason);
    // The second of two equal lines, as it stands after the clean-up.
    EXPECT_EQ(doubtful[1].line, 5);
    EXPECT_EQ(doubtful[1].text, "借款人：李四");
    EXPECT_EQ(clean.find("【"), std::string::npos);
    // A line sure of itself that carries a reason is checked too.
    const auto reasoned = find_doubtful_lines("金额：壹万元整\n", "金额：壹万元整\n", {{"金额：壹万元整\n", 99, "金额按小写补全"}}, 80);
    ASSERT_EQ(reasoned.size(), 1u);
    EXPECT_EQ(reasoned[0].reason, "金额按小写补全");
    EXPECT_TRUE(find_doubtful_lines("一切清楚\n", "一切清楚\n", {{"一切清楚\n", 80}}, 80).empty());
}

// A line the reader was unsure of is checked only where reading it again
// gave other characters (or it was not read again): an unsure line that
// every reading gives alike is not. A word read as a look-alike of one of
// its characters, a colon read as a semicolon and a stray mark are checked
// however sure the reader was; the text stays as it is.
TEST(DoubtfulLines, DisagreeingReadingsAndLanguageChecksNameLinesAndAgreedOnesAreLeft) {
    using enum SecondReading;
    const std::string raw =
        "证据三：催款函及邮寄赁证，证明原告曾多次催要货款。\n"  // 凭证 read as 赁证, surely
        "借款合同\n"                                            // unsure, every reading agrees
        "原告已按约定交付全部货物，被告等收无异议。\n"          // 签收 read as 等收
        "出借人：陈晓东\n"                                      // unsure, the readings disagree
        "问；你与被告是什么关系？\n"                            // ： read as ；
        "之日起十五日内提交答辩状；）二、你方应当\n"                              // a ） where the page has none
        "被告已经归还了一部分，对借条的真实性没有异议。\n"      // sure and right
        "乙方（借款人）：赵磊\n";                               // unsure, not read again
    const std::string clean = clean_page_text(raw);
    const auto doubtful = find_doubtful_lines(raw, clean,
                                              {{"证据三：催款函及邮寄赁证，证明原告曾多次催要货款。\n", 96},
                                               {"借款合同\n", 55, "", 40, agrees},
                                               {"原告已按约定交付全部货物，被告等收无异议。\n", 95},
                                               {"出借人：陈晓东\n", 86, "", 70, disagrees},
                                               {"问；你与被告是什么关系？\n", 93},
                                               {"之日起十五日内提交答辩状；）二、你方应当\n", 94},
                                               {"被告已经归还了一部分，对借条的真实性没有异议。\n", 97},
                                               {"乙方（借款人）：赵磊\n", 70}},
                                              90);
    std::map<int, std::string> named;
    for (const auto& d : doubtful) named[d.line] = d.reason;
    const std::map<int, std::string> wanted = {{1, "“赁证”疑为“凭证”（形近字）"},
                                               {3, "“等收”疑为“签收”（形近字）"},
                                               {4, std::string(kReadingsDisagreeReason)},
                                               {5, std::string(kSemicolonForColonReason)},
                                               {6, std::string(kStrayMarkReason)},
                                               {8, std::string(kLowConfidenceReason)}};
    EXPECT_EQ(named, wanted);
    EXPECT_EQ(clean, clean_page_text(raw));
    EXPECT_NE(clean.find("等收"), std::string::npos);
}

// The language checks leave right text alone: words whose look-alike is a
// word too (全额 beside 金额), a look-alike inside a word of its own, a
// semicolon after a whole clause, and marks as Chinese text pairs them.
TEST(DoubtfulLines, LanguageChecksLeaveRightTextAlone) {
    for (const std::string_view line : {"被告应全额返还定金，已经逾期未付。", "自己签收的凭证由本人保管。",
                                        "截至二〇二四年末未付清。", "原告已交付货物；被告未付款。",
                                        "（见附件一。）双方约定“按月付息”。", "你与被告是什么关系？"}) {
        EXPECT_FALSE(find_look_alike_word(line)) << line;
        EXPECT_FALSE(semicolon_for_colon(line)) << line;
        EXPECT_TRUE(lines_with_stray_marks(line).empty()) << line;
    }
    EXPECT_EQ(find_look_alike_word("问：你与被告是什么天系？")->word, "关系");
    EXPECT_EQ(find_look_alike_word("借款用千经营周转")->word, "用于");
    EXPECT_TRUE(semicolon_for_colon("交易时间；2020-10-14"));
    EXPECT_TRUE(semicolon_for_colon("身份证号码；：110105"));
    // The end of a clause begun on the line before.
    EXPECT_FALSE(semicolon_for_colon("违约金；逾期超过30日的", true));
    // A bracket the page opens on one line and closes on the next is no stray mark.
    EXPECT_TRUE(lines_with_stray_marks("借款期限（自二〇二〇年\n起）届满").empty());
    EXPECT_EQ(lines_with_stray_marks("出租人“（甲方）：某公司\n第二行"), std::vector<int>{1});
}

// A number holding a letter for a digit, a day whose 日 was misread and a
// character added after a list's "、" are checked however sure the reader
// was of the line; right numbers, codes, dates and lists are not.
TEST(DoubtfulLines, BrokenNumbersDatesAndListsAreChecked) {
    struct Case {
        std::string_view line;
        bool letter = false, day = false, list = false;
    };
    const std::vector<Case> cases = {
        // A letter among digits or Chinese numerals.
        {"自二O二二年一月一日起", true},
        {"借款本金1O0,000元", true},
        {"（2024）京O105执6789号", true},
        {"转账于2O24-03-15完成", true},
        {"账号 6222 72l1 2602", true},
        // A day that its 日 does not close.
        {"自二〇二二年一月一是起至二〇二四年十二月三十一日止", false, true},
        {"于2022年3月15目前付清", false, true},
        {"自二O二二年一月一是起", true, true},
        // A conjunction after a list's "、".
        {"保证范围包括本金、和利息、违约金", false, false, true},
        {"房屋、及其附属设施", false, false, true},
        {"甲方、与乙方", false, false, true},
        // Right text.
        {"自二〇二二年一月一日起至二〇二四年十二月三十一日止"},
        {"（2024）京0105执6789号，借款100,000元"},
        {"排放CO2的设备，iPhone 15一部，身份证号11010519780512001X"},
        {"| 代理费 | 30000 | 2025-02-20 |"},
        {"立案 | 2025-03-01 | 第 I 页"},
        {"2024年3月15号开庭，2024年3月前付清"},
        {"于2024年3月1、2日分两次付款，二〇二四年三月"},
        {"本金、利息和违约金由被告承担"},
        {"双方经调解、和解未果，应当按时、及时履行"},
        {"喀什地区、和田地区；校验位不对、或已过期"},
        {"第l页"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(letter_in_number(c.line), c.letter) << c.line;
        EXPECT_EQ(day_without_its_unit(c.line), c.day) << c.line;
        EXPECT_EQ(conjunction_after_list_comma(c.line), c.list) << c.line;
    }
    // Named beside the text, each with its reason, on lines the reader was sure of.
    const std::string raw =
        "自二O二二年一月一日起\n"
        "于2022年3月15目前付清\n"
        "保证范围包括本金、和利息\n"
        "本金、利息和违约金由被告承担\n";
    const std::string clean = clean_page_text(raw);
    const auto doubtful = find_doubtful_lines(raw, clean,
                                              {{"自二O二二年一月一日起\n", 97, "", 95},
                                               {"于2022年3月15目前付清\n", 96, "", 94},
                                               {"保证范围包括本金、和利息\n", 98, "", 96},
                                               {"本金、利息和违约金由被告承担\n", 98, "", 96}},
                                              90);
    std::map<int, std::string> named;
    for (const auto& d : doubtful) named[d.line] = d.reason;
    const std::map<int, std::string> wanted = {{1, std::string(kLetterInNumberReason)},
                                               {2, std::string(kDayWithoutUnitReason)},
                                               {3, std::string(kConjunctionAfterListCommaReason)}};
    EXPECT_EQ(named, wanted);
    EXPECT_EQ(clean, clean_page_text(raw));
}

TEST(DoubtfulLines, AmountWordsPartiesPlatesAndMarksInNumbersAreChecked) {
    // An amount's words in brackets beside its figures: the lines named, or none.
    struct AmountCase {
        std::string_view page;
        std::vector<int> lines;
    };
    const std::vector<AmountCase> amounts = {
        // A character that is no numeral, after the figures or before them.
        {"借款人民币150,000元（喜拾伍万元整），约定", {1}},
        {"尚欠货款¥47,800.00 （在万业什制佰元整），应于", {1}},
        {"人民币壹拾陆万叁佐贰佰元整（¥163,200.00），系", {1}},
        // Numerals that spell another amount.
        {"共计100,700元（壹拾万零捌佰元）；", {1}},
        {"代理费38,000元（叁万陆仟元整）", {1}},
        // Words broken over lines: the line of the misread character.
        {"存款人民币360,000元\n（参拾陆万元整）。", {2}},
        {"存款人民币386,500元（叁拾捌万陆\n什伍佰元整），或查封", {2}},
        // Right amounts, as papers write them.
        {"借款人民币150,000元（壹拾伍万元整），约定", {}},
        {"共计100,700元（壹拾万零柒佰元）；", {}},
        {"存款人民币386,500元（叁拾捌万陆\n仟伍佰元整），或查封", {}},
        {"人民币壹拾陆万叁仟贰佰元整（¥163,200.00），系", {}},
        {"金额：人民币280,000元（大写：贰拾捌万元整）", {}},
        {"借款10万元（拾万元整）", {}},
        {"借款1.5万元（壹万伍仟元正），另付578.50元（伍佰柒拾捌元伍角）", {}},
        {"房款300,000元（叁拾万圆整）", {}},
        // Brackets beside figures that hold no amount in words.
        {"价款100元（含税），第0035712号（原件），湘（2021）长沙县", {}},
        {"利息（以420,000元为基数，自2023年5月20日起）", {}},
        {"20,000元（贰万元整），余款33,600元（叁万叁仟陆佰元整）", {}},
    };
    for (const AmountCase& c : amounts) EXPECT_EQ(lines_with_unmatched_amount_words(c.page), c.lines) << c.page;

    struct Case {
        std::string_view line;
        bool parties = false;  // the page names 甲方 and 乙方
        bool third = false, plate = false, number = false, sentence = false;
    };
    const std::vector<Case> cases = {
        // 丙 read as 两.
        {"一式三份，甲、乙、两三方各执一份。", false, true},
        {"本合同项下的借款由两方长沙县星沙镇福源建材经营部提供连带责任保证", true, true},
        // A plate number's dot read as a mark.
        {"驾驶浙C。7M2X5号小型轿车", false, false, true},
        {"车牌号为豫A.56Q8R的大众轿车", false, false, true},
        {"车牌号为豫A，56Q8R的大众轿车", false, false, true},
        {"新能源车粤B.D12345", false, false, true},
        {"车牌是不是贵C。 8N5Q1？", false, false, true},
        {"以其所有的川F， 3K7P2号长城哈弗", false, false, true},
        // Two marks together inside a number.
        {"又给了现金40,.000元", false, false, false, true},
        {"共计1,,000元", false, false, false, true},
        {"折价款36，。000元", false, false, false, true},
        // A clause that opens with 和.
        {"支付至委托人账户。和逾期未付的，委托人将", false, false, false, false, true},
        {"已交付；和被告签订补充协议", false, false, false, false, true},
        // Right text.
        {"一式三份，甲、乙、丙三方各执一份；甲乙两方各执一份"},
        {"甲、乙两方协商一致；任何两方之间的争议；其中两方；对立两方", true},
        {"由丙方提供担保，两方当事人均已到庭"},
        {"驾驶浙C·7M2X5号小型轿车，浙C7M2X5，浙C 7M2X5"},
        {"附件A，共3页；京A。"},
        {"京A，12345678号"},
        {"京A， 12345678号；粤B。  D12345"},
        {"40,000元，1.5万元，第1.2条，1、2、3项，1..10"},
        {"逾期未付。和解协议已签署；和田地区"},
        {"本金、利息和违约金；与此同时"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(third_party_misread(c.line, c.parties), c.third) << c.line;
        EXPECT_EQ(plate_number_mark(c.line), c.plate) << c.line;
        EXPECT_EQ(stray_mark_in_number(c.line), c.number) << c.line;
        EXPECT_EQ(conjunction_after_sentence_end(c.line), c.sentence) << c.line;
    }
    // 诉 read as 拆 in the words of procedure, where 拆 makes no word of its own.
    for (const std::string_view line : {"代为起拆、应诉", "代为提起上拆", "原告申请撤拆"})
        EXPECT_TRUE(find_look_alike_word(line).has_value()) << line;
    for (const std::string_view line : {"违法建筑限期拆除，马上拆除", "同业拆借中心公布的利率", "房屋拆迁补偿"})
        EXPECT_FALSE(find_look_alike_word(line).has_value()) << line;

    // Named beside the text with their reasons on lines the reader was sure
    // of; the two parties' "两方" is named only on a page of 甲方 and 乙方.
    const std::string raw =
        "甲方：陈晓东 乙方：李明华\n"
        "借款人民币150,000元（喜拾伍万元整）\n"
        "借款由两方提供担保\n"
        "驾驶浙C。7M2X5号小型轿车\n"
        "现金40,.000元\n"
        "交付。和逾期未付的\n"
        "借款人民币150,000元（壹拾伍万元整）\n";
    const std::string clean = clean_page_text(raw);
    std::vector<LineConfidence> lines;
    for (std::size_t from = 0, end; (end = raw.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back({raw.substr(from, end + 1 - from), 97, "", 95});
    const auto doubtful = find_doubtful_lines(raw, clean, lines, 90);
    std::map<int, std::string> named;
    for (const auto& d : doubtful) named[d.line] = d.reason;
    const std::map<int, std::string> wanted = {{2, std::string(kAmountWordsDisagreeReason)},
                                               {3, std::string(kThirdPartyReason)},
                                               {4, std::string(kPlateNumberMarkReason)},
                                               {5, std::string(kStrayMarkInNumberReason)},
                                               {6, std::string(kConjunctionAfterSentenceEndReason)}};
    EXPECT_EQ(named, wanted);
    EXPECT_EQ(clean, clean_page_text(raw));
    const std::string other = "出借人：陈晓东\n借款由两方提供担保\n";
    EXPECT_TRUE(find_doubtful_lines(other, clean_page_text(other), {}, 90).empty());
}

TEST(DoubtfulLines, APageNumberReadWithALookAlikeIsPutRightOrChecked) {
    struct Case {
        std::string line;
        int page;
        std::optional<std::string> answered;  // none: no page number line to settle
        bool settled = true;
    };
    const std::vector<Case> cases = {
        {"第]页", 1, "第1页"},
        {"第 ] 页 共 3 页", 1, "第1页 共3页"},
        {"第l页共3页", 1, "第1页 共3页"},
        {"第Z页", 2, "第2页"},
        {"第 1 页", 1, std::nullopt},
        {"第1页 共3页", 1, std::nullopt},
        // The look-alike stands for another number than the page's: checked, not changed.
        {"第]页", 3, "第]页", false},
        {"第 1 页 共 ] 页", 1, "第1页 共]页", false},
        {"第三页", 3, std::nullopt},
        {"第]条约定", 1, std::nullopt},
        {"第一审法院", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = settle_page_number_line(c.line, c.page);
        ASSERT_EQ(got.has_value(), c.answered.has_value()) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->text, *c.answered) << c.line;
        EXPECT_EQ(got->settled, c.settled) << c.line;
    }
    std::string page = "借条\n今借到现金\n第]页\n";
    std::vector<DoubtfulLine> doubtful = {{2, "今借到现金", "识别把握不足"}};
    settle_page_numbers(page, 1, doubtful);
    EXPECT_EQ(page, "借条\n今借到现金\n第1页\n");
    ASSERT_EQ(doubtful.size(), 1u);
    std::string third = "正文\n第]页";
    doubtful.clear();
    settle_page_numbers(third, 3, doubtful);
    EXPECT_EQ(third, "正文\n第]页");
    ASSERT_EQ(doubtful.size(), 1u);
    EXPECT_EQ(doubtful[0].line, 2);
    EXPECT_EQ(doubtful[0].reason, "页码识别有误");
}

}  // namespace
}  // namespace qm::ocr_box

namespace qm::ocr_box {
namespace {

// A line as Tesseract's symbols: one character each, no spaces.
std::vector<std::string> symbols_of(std::string_view line) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (c != ' ') out.emplace_back(line.substr(i, n));
        i += n;
    }
    return out;
}

std::string joined(const std::vector<std::string>& symbols, const AmountSpan& span) {
    std::string out;
    for (std::size_t k = span.first; k <= span.last; ++k) out += symbols[k];
    return out;
}

TEST(AmountInWords, CapitalNumeralsAsFinancialTextWritesThem) {
    struct Case {
        long long fen;
        const char* words;
    };
    const std::vector<Case> cases = {
        {20000000, "贰拾万元整"},
        {10050005, "壹拾万零伍佰元零伍分"},
        {123456789, "壹佰贰拾叁万肆仟伍佰陆拾柒元捌角玖分"},
        {100, "壹元整"},
        {50, "伍角"},
        {5, "伍分"},
        {101000, "壹仟零壹拾元整"},
        {100000100, "壹佰万零壹元整"},
        {1000050000, "壹仟万零伍佰元整"},
        {10000050000, "壹亿零伍佰元整"},
        {1234500000000, "壹佰贰拾叁亿肆仟伍佰万元整"},
        {300000000000000, "叁万亿元整"},
        {41801, "肆佰壹拾捌元零壹分"},
    };
    for (const auto& c : cases) EXPECT_EQ(amount_in_words(c.fen), c.words) << c.fen;
}

TEST(AmountInWords, DigitsAreReadAsAnAmountOnlyWithTwoDecimals) {
    EXPECT_EQ(amount_in_fen("99721.00"), 9972100);
    EXPECT_EQ(amount_in_fen("¥9,148,224.42"), 914822442);
    EXPECT_EQ(amount_in_fen("0.05"), 5);
    for (const char* not_one : {"", "12.5", "12.345", ",500.00", "500", "Y500.00", "1.2.00", "1234567890123456.00"})
        EXPECT_FALSE(amount_in_fen(not_one)) << not_one;
}

// The digit lost with a misread sign comes back only where the page's
// amount in words settles it; the digits as read stay where they already
// are that amount, where no amount in words stands, or where it is unclear.
TEST(AmountInWords, ADigitLostWithTheSignIsTakenFromTheAmountInWords) {
    struct Case {
        const char* digits;
        const char* page;
        std::optional<std::string> restored;
    };
    const std::vector<Case> cases = {
        {"2,509.00", "金额（小写）：泊2,509.00\n金额（大写）：人民币贰万贰仟伍佰零玖元整", "22,509.00"},
        {"8,182.00", "金额（大写）：人民币叁万捌仟壹佰捌拾贰元整\n金额（小写）：泽8,182.00", "38,182.00"},
        {"509.30", "人民币 柒 仟 伍佰零玖元叁角", "7509.30"},
        // The digits as read are the amount: 贰仟… inside 贰万贰仟… is not.
        {"2,509.00", "金额：泊2,509.00 人民币贰仟伍佰零玖元整", std::nullopt},
        // Words and digits that disagree by more than a leading digit stay apart.
        {"2,509.00", "金额：泊2,509.00 人民币叁万元整", std::nullopt},
        {"2,509.00", "金额：泊2,509.00", std::nullopt},
        // Two amounts in words that each take a digit: no choice is made.
        {"2,509.00", "人民币贰万贰仟伍佰零玖元整 人民币叁万贰仟伍佰零玖元整", std::nullopt},
        {"2,509", "人民币贰万贰仟伍佰零玖元整", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(digit_under_sign(c.digits, c.page), c.restored) << c.digits << " " << c.page;
}

// An amount in digits counts as written in words only where the page
// writes it whole, across a line break too; the head or the tail of a
// longer amount in words is not it.
TEST(AmountInWords, AnAmountInDigitsIsConfirmedOnlyByTheWholeAmountInWords) {
    struct Case {
        const char* digits;
        const char* page;
        bool written;
    };
    const std::vector<Case> cases = {
        {"2,072,852.56", "金额（小写）：疗,072,852.56\n金额（大写）：人民币贰佰零柒万贰仟捌佰伍拾贰元伍角陆分", true},
        {"¥800000.00", "人民币捌拾\n万元整（G#800000.00）", true},
        {"72,852.56", "人民币贰佰零柒万贰仟捌佰伍拾贰元伍角陆分", false},
        {"2,072,852.56", "人民币贰佰零柒万贰仟捌佰伍拾贰元伍角", false},
        {"2,072,852.56", "金额（小写）：2,072,852.56", false},
        {"2,072,852", "人民币贰佰零柒万贰仟捌佰伍拾贰元整", false},
    };
    for (const auto& c : cases) EXPECT_EQ(written_in_words(c.digits, c.page), c.written) << c.digits << " " << c.page;
}

// A character read before the digits holds a sign and a lost digit only
// when its ink starts two digit advances before the next digit's; a sign
// read alone, however wide the reader drew its box, does not.
TEST(AmountInWords, ASignHoldsALostDigitOnlyWhereItsInkSpansTwoAdvances) {
    struct Case {
        const char* what;
        const char* ink;  // '#' a column with ink
        ColumnSpan merged;
        std::vector<ColumnSpan> digits;
        bool holds;
    };
    // Digits four columns wide, one every six columns.
    const std::vector<ColumnSpan> after_sign = {{12, 16, false}, {18, 22, true}, {24, 28, true}};
    const std::vector<Case> cases = {
        {"a sign alone", "......####..####..####..####", {6, 10}, {{12, 16, false}, {18, 22, true}, {24, 28, true}}, false},
        {"a sign alone in a box two digits wide", "......####..####..####..####", {0, 11}, {{12, 16, false}, {18, 22, true}, {24, 28, true}}, false},
        {"a sign and a digit apart", "####..####..####..####..####", {0, 10}, after_sign, true},
        {"a sign and a digit touching", "##########..####..####..####", {0, 10}, after_sign, true},
        {"a sign and a narrow 1", "####...#....####..####..####", {0, 9}, after_sign, true},
        // The step over a comma is no advance.
        {"a sign alone before a comma", "......####..####.#....####..####", {6, 10}, {{12, 16, false}, {22, 26, false}, {28, 32, true}}, false},
        {"no two digits side by side", "####..####..####.#....####", {0, 10}, {{12, 16, false}, {22, 26, false}}, false},
        {"no ink under the character", "..........####..####..####", {0, 10}, {{10, 14, false}, {16, 20, true}, {22, 26, true}}, false},
    };
    for (const auto& c : cases) {
        std::vector<bool> ink;
        for (const char* p = c.ink; *p; ++p) ink.push_back(*p == '#');
        EXPECT_EQ(holds_sign_and_digit(ink, c.merged, c.digits), c.holds) << c.what;
    }
}

TEST(AmountSpans, AmountsInWordsAndDigitsAreFoundOnTheirLines) {
    struct Case {
        const char* line;
        bool continued;
        std::vector<std::pair<std::string, AmountSpan::Portion>> spans;  // as read
    };
    using P = AmountSpan::Portion;
    const std::vector<Case> cases = {
        {"今借到张三人民币融拾万元整（Y200000.00）", false, {{"融拾万元整", P::whole}, {"Y200000.00", P::whole}}},
        {"金额（大写）：人民币玖佰喜拾肆万制什贰佰贰拾肆元肆角需分", false, {{"玖佰喜拾肆万制什贰佰贰拾肆元肆角需分", P::whole}}},
        {"人民币（大写）：伍拾万元整", false, {{"伍拾万元整", P::whole}}},
        {"金额（小写）：f¥62.08", false, {{"f¥62.08", P::whole}}},
        {"金额（小写）：300,500.00", false, {{"300,500.00", P::whole}}},
        // Running on to the next line, and the next line's part of it.
        {"今收到李四归还的借款人民币陆佰喜拾过万贰任陆佰沫", false, {{"陆佰喜拾过万贰任陆佰沫", P::head}}},
        {"拾玖元贰角肆分（¥6112679.24）", true, {{"拾玖元贰角肆分", P::tail}, {"¥6112679.24", P::whole}}},
        // Not amounts in capital numerals, not money in digits.
        {"借款金额为人民币三十六万五千元", false, {}},
        {"借款金额为人民币500,000.00元", false, {}},
        {"中华人民共和国民法典", false, {}},
        {"身份证号码：110158199704128463", false, {}},
        {"年利率为8.5%，每平方米2.80元", false, {}},
        {"Model Y300.00 car", false, {}},
        {"拾玖元贰角肆分", false, {}},
    };
    for (const auto& c : cases) {
        const auto symbols = symbols_of(c.line);
        const auto spans = find_amount_spans(symbols, c.continued);
        ASSERT_EQ(spans.size(), c.spans.size()) << c.line;
        for (std::size_t k = 0; k < spans.size(); ++k) {
            EXPECT_EQ(joined(symbols, spans[k]), c.spans[k].first) << c.line;
            EXPECT_EQ(spans[k].portion, c.spans[k].second) << c.line;
        }
    }
}

TEST(AmountSpans, MisreadNumeralsArePutRightAndDisagreementsKept) {
    struct Case {
        const char* read;
        std::vector<std::string> amounts;
        AmountSpan::Portion portion;
        const char* settled;
        int inferred;
    };
    using P = AmountSpan::Portion;
    const std::vector<Case> cases = {
        // Look-alikes of numerals the model lacks or confuses: with no digits
        // on the page to confirm them, each one is a guess and counted.
        {"融拾万元整", {}, P::whole, "贰拾万元整", 1},
        {"参拾万零伍佰元整", {}, P::whole, "叁拾万零伍佰元整", 1},
        {"伍佰贰拾玖万参什零乱拾陆元贰角喜分", {}, P::whole, "伍佰贰拾玖万叁仟零贰拾陆元贰角壹分", 4},
        {"人参拾万零伍佰元整", {"叁拾万零伍佰元整"}, P::whole, "叁拾万零伍佰元整", 0},
        {"伍佰贰拾叁元伍角人参分", {}, P::whole, "伍佰贰拾叁元伍角叁分", 1},
        // The page's digits choose between the numerals a look-alike may be.
        {"起拾万元整", {"壹拾万元整"}, P::whole, "壹拾万元整", 0},
        {"起拾万元整", {}, P::whole, "贰拾万元整", 1},
        // A character like no numeral takes the digits' numeral, and is counted.
        {"捌佰肆拾陆万陆仟肆佰贰拾捌元灶角伍分", {"捌佰肆拾陆万陆仟肆佰贰拾捌元柒角伍分"}, P::whole,
         "捌佰肆拾陆万陆仟肆佰贰拾捌元柒角伍分", 1},
        {"灶万元整", {}, P::whole, "灶万元整", 0},
        {"灶万元整", {"柒万元整", "玖万元整"}, P::whole, "灶万元整", 0},
        // What the paper writes stays, also where it disagrees with the
        // digits; a look-alike the digits do not confirm is counted.
        {"叁拾万元整", {"贰拾万元整"}, P::whole, "叁拾万元整", 0},
        {"参拾万元整", {"贰拾万元整"}, P::whole, "叁拾万元整", 1},
        // Parts of an amount broken over two lines.
        {"陆佰喜拾过万贰任陆佰沫", {"陆佰壹拾壹万贰仟陆佰柒拾玖元贰角肆分"}, P::head, "陆佰壹拾壹万贰仟陆佰柒", 0},
        {"拾灶元贰角肆分", {"陆佰壹拾壹万贰仟陆佰柒拾玖元贰角肆分"}, P::tail, "拾玖元贰角肆分", 1},
        {"拾 玖元", {}, P::whole, "拾玖元", 0},
    };
    for (const auto& c : cases) {
        const SettledAmount s = settle_amount_words(c.read, c.amounts, c.portion);
        EXPECT_EQ(s.text, c.settled) << c.read;
        EXPECT_EQ(s.inferred, c.inferred) << c.read;
        // Agreeing means coming out as one of the page's amounts where it stands.
        const bool agrees = !c.amounts.empty() && (c.portion == P::whole ? c.amounts.front() == c.settled
                                                   : c.portion == P::head ? c.amounts.front().starts_with(c.settled)
                                                                          : c.amounts.front().ends_with(c.settled));
        EXPECT_EQ(s.agrees, agrees) << c.read;
    }
}

// 款 read as 丈 in 收款人, and the 止 that ends a term read as 上, are put
// right; readings that are words, or that stand elsewhere, stay.
TEST(FinancialWords, LookAlikesThatMakeNoWordArePutRight) {
    struct Case {
        const char* read;
        const char* answered;
        std::size_t put_right;
        const char* before = "";  // the line before
        const char* after = "";   // the line after
    };
    const std::vector<Case> cases = {
        {"收丈人：张伟", "收款人：张伟", 1},
        // A term whose last day begins on the line before.
        {"11月10日上，到期一次性归还本金。", "11月10日止，到期一次性归还本金。", 1, "借款期限自2021年3月1日起至2022年"},
        {"日上，到期一次性归还本金。", "日止，到期一次性归还本金。", 1, "借款期限自2021年3月1日起至2022年1月10"},
        {"11月10日上，到期", "11月10日上，到期", 0, "借款期限自2021年3月1日起于2022年"},
        {"收丈入：陈晓东", "收款人：陈晓东", 2},
        {"收丈人户名：王丽", "收款人户名：王丽", 1},
        {"借款期限自2019年9月10日起至2020年5月6日上，到", "借款期限自2019年9月10日起至2020年5月6日止，到", 1},
        {"起至2025年12月31日上", "起至2025年12月31日止", 1},
        // Words as they stand, and 上 where it may be meant.
        {"收款人：张伟", "收款人：张伟", 0},
        {"丈人：张伟", "丈人：张伟", 0},
        {"起至2020年5月6日上午九时", "起至2020年5月6日上午九时", 0},
        {"于2020年5月6日上，双方", "于2020年5月6日上，双方", 0},
        {"起至二〇二〇年五月六日上，", "起至二〇二〇年五月六日上，", 0},
        {"每日上，", "每日上，", 0},
        // 上 at the line's end: 止 unless the next line goes on with 午.
        {"起至2020年5月6日上", "起至2020年5月6日止", 1, "", "到期一次性归还本金。"},
        {"起至2020年5月6日上", "起至2020年5月6日上", 0, "", "午十二时止。"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> symbols = symbols_of(c.read);
        const auto places = settle_financial_words(symbols, symbols_of(c.before), symbols_of(c.after));
        std::string answered;
        for (const auto& s : symbols) answered += s;
        EXPECT_EQ(answered, c.answered) << c.read;
        EXPECT_EQ(places.size(), c.put_right) << c.read;
    }
}

// A date in Chinese numerals read again is taken only where it is a date
// that exists with the first reading's units, adds no place, and keeps
// every numeral and unit of the first reading in its order.
TEST(NumeralDates, ASecondReadingIsTakenOnlyWhereItIsTheDateAsReadPutRight) {
    auto split = [](std::string_view text) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            out.emplace_back(text.substr(i, n));
            i += n;
        }
        return out;
    };
    struct Case {
        const char* first;
        const char* again;
        bool fits;
    };
    const std::vector<Case> cases = {
        // A mark or a look-alike put right; a mark that stood for no place left out.
        {"二雾二四年三月", "二零二四年三月", true},
        {"二@〇二四年三月十五日", "二〇二四年三月十五日", true},
        {"二O@O二四年三月二十五日", "二〇二四年三月二十五日", true},
        {"二@二四年", "二〇二四年", true},
        {"二@〇二四年十二月三十一日", "二〇二四年十二月三十一日", true},
        // Never a place more than the first reading had.
        {"二〇二四年三月", "二〇二四年三月一日", false},
        {"二@二四年三月", "二〇二〇四年三月", false},
        // A numeral read the first time stays as read.
        {"二@二四年三月", "二〇二五年三月", false},
        {"二雾二四年三月", "二零二四年二月", false},
        // No date that exists: the first reading stands.
        {"二@二四年十三月", "二〇二四年十三月", false},
        {"二@二四年二月三十二日", "二〇二四年二月三十二日", false},
        {"二@二四年三月", "二〇二年三月", false},
        {"二@二四年〇月", "二〇二四年〇月", false},
        {"二@二四年三月十十日", "二〇二四年三月十十日", false},
        // Other units than the first reading's.
        {"二@二四年三月", "二〇二四年三日", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(numeral_date_reading_fits(split(c.first), split(c.again)), c.fits) << c.first << " -> " << c.again;
    for (const auto& [places, value] : std::vector<std::pair<const char*, int>>{
             {"三", 3}, {"十", 10}, {"十二", 12}, {"二十", 20}, {"三十一", 31}, {"二十九", 29}, {"一十", 0}, {"十十", 0}, {"〇", 0}})
        EXPECT_EQ(numeral_number(split(places)), value) << places;
}

}  // namespace
}  // namespace qm::ocr_box
