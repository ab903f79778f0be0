// Words of legal and financial papers misread as a look-alike of one of
// their characters: 签收 read as 等收, 凭证 as 赁证, 关系 as 天系. The
// reader is often sure of such a character, so its confidence does not
// show the misreading; what shows it is that the line holds no word there
// while the look-alike would make one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::ocr_box {

// The first place of `line` where putting one character back to a look-alike
// of it makes a word of the field (a list of the common words of Chinese
// legal and financial papers) while the line as it stands has no such word
// over that character: the characters as read and the word they would be.
struct LookAlikeWord {
    std::string read;  // "等收"
    std::string word;  // "签收"
};
std::optional<LookAlikeWord> find_look_alike_word(std::string_view line);

// Why a line holding such a place is to be checked: "“等收”疑为“签收”（形近字）".
std::string look_alike_reason(const LookAlikeWord& found);

// Whether `line` holds a "；" that the paper most likely has as "："
// (the reader takes one for the other): one that closes a label at the
// line's start (one to six Chinese characters: "问；", "交易时间；"), where
// a semicolon, which parts two clauses, has no clause before it, or one
// that stands next to a colon ("号码；："). A "；" after a whole clause
// ("已交付；被告") is left alone, and so is a short one at the start of a
// line that goes on from the line before (`goes_on`: that line ends within
// a sentence), where the clause began there.
bool semicolon_for_colon(std::string_view line, bool goes_on = false);

// Why such a line is to be checked.
inline constexpr std::string_view kSemicolonForColonReason = "“；”疑为“：”";

// The lines of a page's text (numbered from 1) whose marks do not stand as
// Chinese text writes them, which the reader gives where a speck or the
// edge of a character was: two pauses together ("；：", "，。"), a pause or
// a closing mark just after an opening one ("（，", "“）"), a quote opening
// on a bracket ("“（"), a closing bracket just after a pause ("；）"), and a
// bracket or quote that closes what the page never opened, or opens what it
// never closes.
std::vector<int> lines_with_stray_marks(std::string_view page_text);

// Why such a line is to be checked.
inline constexpr std::string_view kStrayMarkReason = "标点疑有误认";

// Whether `line` holds a Latin letter the reader gives for a digit (O o
// for 0 or 〇, l I for 1) inside a number, touching on both sides: between
// two digits ("2O24", "1l0"), between a digit and a Chinese character
// ("京O105执"), or an O between two Chinese numerals ("二O二二年"). A
// letter beside another letter belongs to a Latin word or a code ("CO2",
// "iPhone 15") and is left alone, and so is a "|" between numbers, which
// is a table's border.
bool letter_in_number(std::string_view line);

// Why such a line is to be checked.
inline constexpr std::string_view kLetterInNumberReason = "数字中疑有误认的字母";

// Whether `line` holds a date whose day is followed by a Chinese character
// other than 日 or 号 ("二〇二二年一月一是起", "2022年3月15目"): the unit
// of the day was misread. A date that ends with its month, or whose day
// runs on to the next line or a mark ("3月1、2日"), is left alone.
bool day_without_its_unit(std::string_view line);

// Why such a line is to be checked.
inline constexpr std::string_view kDayWithoutUnitReason = "日期中的“日”疑有误认";

// Whether `line` holds a "、" followed at once by a conjunction (和 及
// 与): a list writes its last item after the conjunction alone ("本金、
// 利息和违约金"), so the reader has added a character there ("本金、和利
// 息"). A word or a place beginning with such a character ("调解、和解",
// "按时、及时", "喀什、和田") is left alone, and so is "、或", which
// everyday writing uses ("不对、或已过期").
bool conjunction_after_list_comma(std::string_view line);

// Why such a line is to be checked.
inline constexpr std::string_view kConjunctionAfterListCommaReason = "“、”后紧接连词，疑有多认的字";

// Whether `line` holds 丙 read as 两: after "乙、" ("甲、乙、两三方"), or,
// on a paper that names its parties 甲方 and 乙方 (`page_names_parties`),
// a "两方" after a Chinese character that does not count or pick the two
// of them ("甲乙两方", "任何两方", "其中两方" are left alone).
bool third_party_misread(std::string_view line, bool page_names_parties);

// Why such a line is to be checked.
inline constexpr std::string_view kThirdPartyReason = "“两”疑为“丙”（形近字）";

// Whether `line` holds a plate number whose middle dot was read as a
// full stop or a comma ("浙C。7M2X5", "豫A.56Q8R", "贵C。 8N5Q1"): a province's
// short name, a capital letter, the mark (a space may follow it), then five
// or six letters and digits.
bool plate_number_mark(std::string_view line);

// Why such a line is to be checked.
inline constexpr std::string_view kPlateNumberMarkReason = "车牌号中的“·”疑有误认";

// Whether `line` holds two marks together inside a number ("40,.000",
// "1,,000"), where a number has one separator at most; "1..10", a range,
// is left alone.
bool stray_mark_in_number(std::string_view line);

// Why such a line is to be checked.
inline constexpr std::string_view kStrayMarkInNumberReason = "数字中疑有多余的标点";

// Whether `line` holds a 和 that opens a sentence or a clause ("账户。和逾期
// 未付"), where a conjunction joins what stands on both sides of it; a word
// or a place beginning with it ("。和解协议") is left alone.
bool conjunction_after_sentence_end(std::string_view line);

// Why such a line is to be checked.
inline constexpr std::string_view kConjunctionAfterSentenceEndReason = "句首“和”疑为多认的字";

}  // namespace qm::ocr_box
