// What is done to Tesseract's text of a page before it is answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::ocr_box {

// Removes the spaces Tesseract puts between Chinese characters and
// punctuation, keeping those between Latin words and digits.
std::string join_cjk_spaces(std::string_view text);

// Tesseract's Chinese model often gives ASCII marks where the page has
// full-width ones. Within Chinese text , : ; ? ! become ，：；？！, a "."
// after a Chinese character that ends a sentence becomes 。, and a pair of
// brackets becomes （） when it holds or touches Chinese text; a 〈 or 《
// that a ) closes was a （ misread. Marks between Latin letters or digits
// (36,000  14:30  8.5  (a)) stay as they are.
std::string restore_chinese_punctuation(std::string_view text);

// Tesseract's Chinese model reads the yuan sign as "Y": a "Y" at the start of
// a line or after Chinese text, followed by an amount in digits, becomes ¥
// ("（Y200000.00）" gives "（¥200000.00）"); "Y2K" and Latin text stay.
std::string restore_currency_sign(std::string_view text);

// All of the above, the marks first: the whole clean-up of a page.
std::string clean_page_text(std::string_view text);

// What reading a line again on its own (at other scales) gave: nothing was
// read again, every reading gave the same characters, or they differ.
enum class SecondReading { none, agrees, disagrees };

// One recognised line and Tesseract's confidence in it (0 to 100), with
// why it is to be checked whatever its confidence when something on it was
// not read but inferred (empty: nothing was).
struct LineConfidence {
    std::string text;
    float confidence = 0;
    std::string reason = {};
    // The confidence of the line's least sure character: one misread
    // character in a long line leaves the line's own confidence high.
    float least_character = 100;
    SecondReading second_reading = SecondReading::none;
};

// A line of a page's answered text that the lawyer should check against
// the original: its number in the page's text (from 1), the line as it
// stands there and why. The text itself carries no mark.
struct DoubtfulLine {
    int line = 0;
    std::string text;
    std::string reason;
};

// Why a line read with too little confidence is to be checked.
inline constexpr std::string_view kLowConfidenceReason = "识别把握不足";
// Why a line whose readings at different scales differ is to be checked.
inline constexpr std::string_view kReadingsDisagreeReason = "几次识别结果不一致";

// The lines of `lines` (in page order, as read) that stand in `raw_text`
// (the page's text as read) and are to be checked, each with its number and
// its text in `clean_text`, the same page after the clean-up (which keeps
// every line where it was). A line is to be checked when it carries a
// reason of its own; when it was read with a confidence below `threshold`
// (or a character below `character_threshold`) and was not read again, or
// read again with other characters (a line whose second readings all agree
// with it is not: the reader's confidence alone says little); and, whatever
// its confidence, when a character of it put back to a look-alike makes a
// word of the field the line lacks there (find_look_alike_word), when its
// marks do not stand as Chinese text writes them (semicolon_for_colon,
// lines_with_stray_marks), when a number holds a letter for a digit
// (letter_in_number), a day lacks its 日 (day_without_its_unit) or a list's
// "、" is followed by a conjunction (conjunction_after_list_comma), when an
// amount's words do not spell its figures (lines_with_unmatched_amount_words),
// when 丙 was read as 两 (third_party_misread), a plate number's dot as a
// full stop (plate_number_mark), a number holds two marks together
// (stray_mark_in_number) or a clause opens with 和
// (conjunction_after_sentence_end). Lines
// of `clean_text` that no line of `lines` stands for are looked at for
// such faults too.
std::vector<DoubtfulLine> find_doubtful_lines(std::string_view raw_text, std::string_view clean_text,
                                              const std::vector<LineConfidence>& lines, float threshold,
                                              float character_threshold = 0);

// The lines of a page's text (numbered from 1) where an amount in figures
// and its amount in words in brackets beside it ("150,000元（壹拾伍万元整）",
// "壹拾陆万叁仟贰佰元整（¥163,200.00）") do not say the same: the words hold
// a character that is no numeral or unit, or spell another amount. Line
// breaks within them do not count; the line named is that of the first
// character that is no numeral or unit, else every line the words stand on.
std::vector<int> lines_with_unmatched_amount_words(std::string_view page_text);

// Why such a line is to be checked.
inline constexpr std::string_view kAmountWordsDisagreeReason = "大写金额与小写金额不符";

// A page number line ("第 1 页", "第1页 共3页", "- 2 -") whose number holds
// a mark the reader gives for a digit (第]页, 第l页, 第 I 页 共 3 页): with
// `page` (the page's place in its file, from 1) it is put right when every
// such mark stands for the digit the page's number has there; answers the
// line put right, or nothing when it is no such line or cannot be settled.
struct PageNumberLine {
    std::string text;
    bool settled = false;  // false: the number is still not digits, and the line is to be checked
};
std::optional<PageNumberLine> settle_page_number_line(std::string_view line, int page);

// Every line of `page_text` that is a page number line with a misread
// number is put right (or, when it cannot be, answered in `doubtful` with
// its reason); `page` as above.
void settle_page_numbers(std::string& page_text, int page, std::vector<DoubtfulLine>& doubtful);

// Money amounts on a recognised line, found from its symbols (one character
// each, in reading order), to be put right where the reading is known to
// fail on them. An amount in words follows "人民币" or "大写" (with its
// brackets and colon) and runs over Chinese characters to its 整 or 分, or
// else its last 元 or 角; it counts only when its characters are mostly
// capital numerals and units, so "三十六万五千元" is left alone. An amount in
// digits has two decimals and stands after a bracket or a colon, or after
// one or two marks that may be the yuan sign misread (Y, y, f, #, $, 半);
// those marks belong to the amount.
// An amount in words that runs to the line's end unclosed is the head of
// one that may go on on the next line; given `continued`, the next line's
// first characters are its tail (or, running on again, its middle).
struct AmountSpan {
    enum class Kind { words, digits };
    enum class Portion { whole, head, middle, tail };
    Kind kind = Kind::words;
    std::size_t first = 0, last = 0;  // symbol indices, inclusive
    Portion portion = Portion::whole;
};
std::vector<AmountSpan> find_amount_spans(const std::vector<std::string>& symbols, bool continued = false);

// An amount in fen in the capital numerals of financial text: 20000000
// gives "贰拾万元整", 10050005 "壹拾万零伍佰元零伍分".
std::string amount_in_words(long long fen);
// An amount in digits ("99721.00", "¥9,148,224.42") in fen; nothing when it is not one.
std::optional<long long> amount_in_fen(std::string_view digits);

// Whether the page's text also writes the amount in digits ("2,072,852.56",
// "¥800000.00") in words, as a whole amount: line breaks and spaces within
// it do not count.
bool written_in_words(std::string_view digits, std::string_view page_text);

// The reader sometimes takes the yuan sign and the first digit after it for
// one other character ("泡2,509.00" where the paper has "¥22,509.00"). Given
// the digits read after that character and the page's text, answers the
// digits with the one leading digit that makes them the amount in words the
// page writes, when the digits as read are not that amount and exactly one
// digit makes them so; nothing otherwise.
std::optional<std::string> digit_under_sign(std::string_view digits, std::string_view page_text);

// Where the reader put one character of a line, in the line's columns
// ([x0, x1)), and whether the character before it was a digit.
struct ColumnSpan {
    int x0 = 0, x1 = 0;
    bool after_digit = false;
};
// Whether the character the reader put at `merged`, just before the digits
// of an amount (`digits`, in order), holds the yuan sign and a digit: from
// the left of its ink to the left of the first digit's ink stand about two
// digit advances, where a sign read alone stands one advance before the
// digits. `ink` tells for each column of the line whether it has ink. The
// advance is the median step from one digit's ink to the next digit's.
// Measured on the ink, so a box the reader drew wider than the sign does
// not count as a second mark.
bool holds_sign_and_digit(const std::vector<bool>& ink, ColumnSpan merged, const std::vector<ColumnSpan>& digits);

// Tesseract's Chinese model has no 叁, 柒, 捌 or 仟 and misreads other
// capital numerals as characters that look like them (参 for 叁, 什 for 仟,
// 喜 for 壹; 人参 for 叁). In an amount in words, such a look-alike is put right: to the
// numeral that `amounts` (the amounts the same page writes in digits, in
// words) has in its place when it is one the character looks like, else to
// the numeral it looks most like. A character that looks like no numeral
// takes what the amounts have in its place when they agree on it. Both
// that and a look-alike put right with no amount to confirm the numeral
// are counted, since they were not read, and the line is to be checked.
// Characters of an amount stay as read: a numeral that disagrees with the
// digits may be what the paper says. `portion` says where the read characters
// stand in the whole amount; `agrees` tells that the result is one of
// `amounts` (its part where it stands).
struct SettledAmount {
    std::string text;
    int inferred = 0;
    bool agrees = false;
};
SettledAmount settle_amount_words(std::string_view read, const std::vector<std::string>& amounts = {},
                                  AmountSpan::Portion portion = AmountSpan::Portion::whole);

// Words of financial papers that Tesseract's Chinese model reads with one
// character taken for a look-alike, where the reading is no word: 款 in
// 收款人 read as 丈 ("收丈人", "收丈入"), and the 止 that closes a term after
// its last day ("起至2020年5月6日止，") read as 上 ("日上，", never "日上午").
// On a line's symbols (one character each) the look-alikes are put right,
// the line before (`before`, its symbols) read with it, since a term's last
// day may begin there, and the line after (`after`), since a 上 at the
// line's end may be the first half of 上午 there; answers the places of
// `symbols` put right, which were not read as they now stand.
std::vector<std::size_t> settle_financial_words(std::vector<std::string>& symbols,
                                                const std::vector<std::string>& before = {},
                                                const std::vector<std::string>& after = {});

// What a second reading of an amount in words may give: the capital
// numerals and units, and the look-alikes that stand for one numeral only
// (the model has no 叁, 柒, 捌 or 仟 and gives those for them).
std::string amount_words_characters();

// The value of a Chinese numeral of a date: 〇 and 零 are 0, 一 to 九 1 to
// 9, 十 is 10; -1 for any other symbol.
int numeral_value(const std::string& s);
// A month or a day written in Chinese numerals (三, 十, 十五, 二十, 三十一);
// 0 when the places are no such number.
int numeral_number(const std::vector<std::string>& places);
// Whether the symbols `r` are a date in Chinese numerals that exists, with
// the units `units` (年, then 月 and 日 where the date goes on to them): four
// numerals of 〇 to 九 before 年, a month of 一 to 十二, a day of 一 to 三十一.
bool is_numeral_date(const std::vector<std::string>& r, const std::vector<std::string>& units);
// Whether a second reading `again` of a date in Chinese numerals may take
// the place of the first one, `first` (each the date's symbols from its
// year's first place to its last unit): it is a date that exists with the
// same units, has no more places than the first reading, and keeps every
// numeral and unit the first reading had, in their order.
bool numeral_date_reading_fits(const std::vector<std::string>& first, const std::vector<std::string>& again);

}  // namespace qm::ocr_box
