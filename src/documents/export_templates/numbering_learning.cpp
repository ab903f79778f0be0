// Heading numbering: typed prefixes counted from the paragraph texts (three
// agreeing paragraphs), and Word's list definitions of numbered paragraphs.
#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "documents/export_templates/learners_internal.h"

namespace qm::export_templates {
namespace {

using Fail = std::unexpected<std::string>;

// Whole UTF-8 strings, not single chars: each numeral takes three bytes. None is a prefix of
// another, so the order of the list does not affect matching.
constexpr std::string_view kCjkNumerals[] = {"〇", "零", "一", "二", "三", "四", "五", "六", "七", "八",
                                             "九", "十", "百", "千", "万", "两", "壹", "贰", "叁", "肆",
                                             "伍", "陆", "柒", "捌", "玖", "拾", "佰", "仟"};

// The text after a leading run of Chinese numerals, or none.
std::optional<std::string_view> strip_cjk_numerals(std::string_view t) {
    // Counts bytes and advances by the matched numeral's full length, so the remainder always
    // starts on a character boundary. "十二、总则" takes two rounds, used reaches 6, and "、总则" is
    // returned.
    std::size_t used = 0;
    while (true) {
        bool matched = false;
        for (std::string_view n : kCjkNumerals)
            if (t.substr(used).starts_with(n)) {
                used += n.size();
                matched = true;
                break;
            }
        if (!matched) break;
    }
    // None means no numeral at the front; a text made up of numerals alone gives an empty
    // remainder instead. Callers test both the optional and what follows.
    if (used == 0) return std::nullopt;
    return t.substr(used);
}

// Counterpart of strip_cjk_numerals for the digits 0 to 9: "12.3" leaves ".3". Full-width digits
// do not count.
std::optional<std::string_view> strip_ascii_digits(std::string_view t) {
    std::size_t used = 0;
    while (used < t.size() && t[used] >= '0' && t[used] <= '9') ++used;
    if (used == 0) return std::nullopt;
    return t.substr(used);
}

// The level and template a typed prefix stands for.
std::optional<std::pair<int, std::string>> text_pattern(std::string_view t) {
    // The kind of numeral inside the brackets decides the level: "（三）" is level 1 and "（3）" is
    // level 3. Levels count from 0 and placeholders from 1, so level 1 is written {2:cjk}.
    if (t.starts_with("（")) {
        const std::string_view inner = t.substr(std::string_view("（").size());
        if (auto rest = strip_cjk_numerals(inner); rest && rest->starts_with("）")) return std::pair{1, "（{2:cjk}）"};
        if (auto rest = strip_ascii_digits(inner); rest && rest->starts_with("）")) return std::pair{3, "（{4:decimal}）"};
    }
    // Both the opening 第 and the closing 条 are required; "第三章" matches nothing here or further
    // down and ends as no pattern.
    if (t.starts_with("第"))
        if (auto rest = strip_cjk_numerals(t.substr(std::string_view("第").size())); rest && rest->starts_with("条"))
            return std::pair{0, "第{1:cjk}条"};
    if (auto rest = strip_cjk_numerals(t); rest && rest->starts_with("、")) return std::pair{0, "{1:cjk}、"};
    // The byte after the point separates the two forms: "1.2 范围" has a digit there and is level 1,
    // "3. 范围" has none and is level 2. The emptiness test comes first so that a text of just "3."
    // does not read past its end.
    if (auto rest = strip_ascii_digits(t); rest && rest->starts_with('.')) {
        const std::string_view after = rest->substr(1);
        if (!after.empty() && after.front() >= '0' && after.front() <= '9') return std::pair{1, "{1:decimal}.{2:decimal}"};
        return std::pair{2, "{3:decimal}."};
    }
    return std::nullopt;
}

// A lower rank is preferred; none means the template is not on the list for that level. The
// strings must stay identical to those text_pattern returns, since they are compared as a whole.
std::optional<std::size_t> template_preference_rank(int level, std::string_view t) {
    static const std::vector<std::vector<std::string_view>> preferred = {
        {"{1:cjk}、", "第{1:cjk}条"}, {"（{2:cjk}）", "{1:decimal}.{2:decimal}"}, {"{3:decimal}."}, {"（{4:decimal}）"}};
    // List levels come from the document and can exceed 3, so this check guards the index below.
    if (level < 0 || level > 3) return std::nullopt;
    const auto& list = preferred[std::size_t(level)];
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == t) return i;
    return std::nullopt;
}

// Reduces Word's number formats to the two kinds a placeholder can name. Any other format, letters
// or bullets for example, gives none, and the caller then drops the whole template.
std::optional<std::string_view> placeholder_format(std::string_view num_fmt) {
    if (num_fmt == "decimal" || num_fmt == "decimalZero") return "decimal";
    if (num_fmt == "chineseCounting" || num_fmt == "chineseCountingThousand" || num_fmt == "chineseLegalSimplified" ||
        num_fmt == "ideographDigital")
        return "cjk";
    return std::nullopt;
}

// The part's own tag balance, with this pass's messages.
std::optional<std::string> depth_failure(const XmlPassResult& pass, std::string_view prefix) {
    // A failed pass is reported before the balance is looked at. A pass that succeeds but leaves
    // elements open is still an error, so truncated XML is not learned from.
    if (!pass.ok) {
        if (pass.end_at_top) return fmt::format("{}XML 结束标签不匹配", prefix);
        return fmt::format("{}{}", prefix, pass.error);
    }
    if (pass.open_at_end != 0) return fmt::format("{}XML 内容不完整", prefix);
    return std::nullopt;
}

// What numFmt and lvlText say for one level; either may be missing.
struct ListLevel {
    std::optional<std::string> format, text;
};

}  // namespace

// The highest count wins and a tie goes to the better preference rank. With "{1:cjk}、" and
// "第{1:cjk}条" both at 3 on level 0, ranks 0 and 1 decide for the first. If neither has a rank, the
// one later in map order wins, which keeps the outcome repeatable. An empty map gives none.
std::optional<std::pair<std::string, std::uint32_t>> best_template(int level,
                                                                   const std::map<std::string, std::uint32_t>& counts) {
    std::optional<std::pair<std::string, std::uint32_t>> best;
    for (const auto& [t, count] : counts) {
        if (best) {
            if (best->second > count) continue;
            if (best->second == count) {
                const auto best_rank = template_preference_rank(level, best->first);
                const auto rank = template_preference_rank(level, t);
                const bool best_better = best_rank && (!rank || *best_rank < *rank);
                if (best_better) continue;
            }
        }
        best = std::pair{t, count};
    }
    return best;
}

// The handlers capture this, so they must run while the collector is alive and at the same
// address.
NumberingTextCollector::NumberingTextCollector() {
    handlers_.start = [this](std::string_view local, const XmlAttributes& a) {
        if (local == "p") {
            // Clears the previous paragraph's numbering as well as its text, so an unnumbered
            // paragraph cannot inherit a list id.
            paragraph_.emplace();
            num_id_.reset();
            ilvl_ = 0;
        } else if (local == "numPr") {
            if (paragraph_) in_numpr_ = true;
        } else if (local == "ilvl" && in_numpr_) {
            ilvl_ = read_attr_u8(a, "val").value_or(0);
        } else if (local == "numId" && in_numpr_) {
            if (auto id = read_attr_u32(a, "val")) num_id_ = id;
        } else if (local == "t") {
            if (paragraph_) in_t_ = true;
        }
    };
    handlers_.end = [this](std::string_view local) {
        if (local == "numPr") {
            in_numpr_ = false;
        } else if (local == "t") {
            in_t_ = false;
        } else if (local == "p" && paragraph_) {
            // Text is kept for each closed paragraph, numbered or not, because typed prefixes are
            // searched in all of them. In Word a numId of 0 switches numbering off, so it is not
            // recorded as a list.
            texts.push_back(std::move(*paragraph_));
            if (num_id_ && *num_id_ != 0) numbered.emplace_back(*num_id_, ilvl_);
            paragraph_.reset();
        }
    };
    handlers_.text = [this](std::string_view t) {
        // Appends, because a paragraph's text may be spread over several runs: "一" in one and "、"
        // in the next still form one prefix.
        if (in_t_ && paragraph_) paragraph_->append(t);
    };
}

// Runs its own pass over the document. A caller that already has a filled collector can go
// straight to learn_numbering_from.
std::expected<NumberingLearningResult, std::string> learn_numbering(std::string_view document,
                                                                    const std::optional<std::string>& numbering) {
    NumberingTextCollector collected;
    if (auto failed = depth_failure(run_xml_pass(document, collected.handlers()), "解析 word/document.xml 编号失败: "))
        return Fail(*failed);
    return learn_numbering_from(collected, numbering);
}

// Works in two stages: typed prefixes claim levels first, then list definitions fill the levels
// still free. An absent numbering part just skips the second stage.
std::expected<NumberingLearningResult, std::string> learn_numbering_from(const NumberingTextCollector& collected,
                                                                         const std::optional<std::string>& numbering) {
    const auto& texts = collected.texts;
    const auto& numbered = collected.numbered;
    NumberingLearningResult result;
    // Level, then template, then the number of paragraphs that start with it.
    std::map<int, std::map<std::string, std::uint32_t>> from_text;
    for (const std::string& t : texts)
        // Only the start of the text matters, so trimming both ends is the
        // same as removing the leading white space.
        if (const auto match = text_pattern(core::trim_unicode_whitespace(t)))
            ++from_text[match->first][match->second];
    std::map<int, std::pair<std::string, std::uint32_t>> chosen;
    // The threshold applies to the winning template alone, not to the level's total: two
    // paragraphs of one form and two of another choose nothing.
    for (const auto& [level, counts] : from_text)
        if (const auto best = best_template(level, counts); best && best->second >= 3) chosen[level] = *best;
    // The flag tells typed prefixes (true) from list definitions (false), next to the number of
    // paragraphs behind the choice.
    for (const auto& [level, best] : chosen) result.level_sources[std::uint8_t(level)] = {best.second, true};

    if (numbering) {
        // A paragraph's numId leads through nums to an abstract list, and from there to the level
        // definition, so both tables are filled before any paragraph is resolved.
        std::map<std::uint32_t, std::map<std::uint8_t, ListLevel>> abstracts;
        std::map<std::uint32_t, std::uint32_t> nums;
        std::optional<std::uint32_t> abstract_id, current_num, current_abstract_ref;
        std::optional<std::map<std::uint8_t, ListLevel>> levels;
        std::optional<std::pair<std::uint8_t, ListLevel>> open_level;
        bool in_num = false;
        XmlHandlers n;
        n.start = [&](std::string_view local, const XmlAttributes& a) {
            if (local == "abstractNum") {
                abstract_id = read_attr_u32(a, "abstractNumId");
                if (abstract_id) levels.emplace();
            } else if (local == "lvl" && levels) {
                // Levels count only inside an abstractNum with a readable id; a lvl under a num
                // element finds levels unset and is passed over.
                if (const auto l = read_attr_u8(a, "ilvl")) open_level = std::pair{*l, ListLevel{}};
            } else if ((local == "numFmt" || local == "lvlText") && open_level) {
                const auto v = a.get("val");
                auto& slot = local == "numFmt" ? open_level->second.format : open_level->second.text;
                slot = v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
            } else if (local == "num") {
                in_num = true;
                current_num = read_attr_u32(a, "numId");
                // Cleared so that a num without its own reference does not take over the one
                // before it.
                current_abstract_ref.reset();
            } else if (local == "abstractNumId" && in_num) {
                current_abstract_ref = read_attr_u32(a, "val");
            }
        };
        n.end = [&](std::string_view local) {
            if (local == "lvl" && open_level && levels) {
                (*levels)[open_level->first] = std::move(open_level->second);
                open_level.reset();
            } else if (local == "abstractNum") {
                // The move leaves the optional engaged, so the reset that follows is needed to
                // stop later lvl elements from being collected.
                if (abstract_id && levels) abstracts[*abstract_id] = std::move(*levels);
                levels.reset();
                abstract_id.reset();
            } else if (local == "num") {
                if (current_num && current_abstract_ref) nums[*current_num] = *current_abstract_ref;
                in_num = false;
            }
        };
        // A broken numbering part fails the whole call, even if typed prefixes were already chosen
        // above.
        if (auto failed = depth_failure(run_xml_pass(*numbering, n), "解析 word/numbering.xml 失败: ")) return Fail(*failed);

        std::map<int, std::map<std::string, std::uint32_t>> from_lists;
        // Counts paragraphs that use a list, not definitions, so an unused list has no weight. A
        // paragraph whose chain breaks at any link is skipped without an error.
        for (const auto& [id, level] : numbered) {
            const auto num = nums.find(id);
            if (num == nums.end()) continue;
            const auto list = abstracts.find(num->second);
            if (list == abstracts.end()) continue;
            const auto own = list->second.find(level);
            if (own == list->second.end() || !own->second.text || core::is_blank(*own->second.text)) continue;
            const std::string_view lvl_text = core::trim_unicode_whitespace(*own->second.text);
            std::string out;
            bool skip = false;
            // Rewrites Word's "%1.%2" as "{1:decimal}.{2:decimal}". Copying byte by byte is fine
            // for Chinese text, since '%' cannot occur inside a multi-byte UTF-8 character.
            for (std::size_t i = 0; i < lvl_text.size() && !skip; ++i) {
                if (lvl_text[i] != '%') {
                    out.push_back(lvl_text[i]);
                    continue;
                }
                // A '%' must be followed by 1 to 9, otherwise the template is dropped whole rather
                // than kept in part. The length is tested first to keep the index in range.
                if (i + 1 >= lvl_text.size() || lvl_text[i + 1] < '1' || lvl_text[i + 1] > '9') {
                    skip = true;
                    break;
                }
                const int d = lvl_text[i + 1] - '0';
                std::optional<std::string> format;
                // Each placeholder takes the format of the level it points to, %1 meaning level 0,
                // and falls back to the current level's format if that one has none. With
                // chineseCounting on level 0 and decimal on level 1, "%1.%2" becomes
                // "{1:cjk}.{2:decimal}".
                if (const auto ref = list->second.find(std::uint8_t(d - 1)); ref != list->second.end()) format = ref->second.format;
                if (!format) format = own->second.format;
                const auto mapped = format ? placeholder_format(*format) : std::nullopt;
                if (!mapped) {
                    skip = true;
                    break;
                }
                out += fmt::format("{{{}:{}}}", d, *mapped);
                // Steps over the digit; the loop's own increment steps over the '%'.
                ++i;
            }
            if (!skip) ++from_lists[level][out];
        }
        for (const auto& [level, counts] : from_lists) {
            // Typed prefixes keep their level. There is no threshold for lists: one paragraph is
            // enough, as its numbering is defined rather than guessed from text.
            if (chosen.contains(level)) continue;
            if (const auto best = best_template(level, counts)) {
                chosen[level] = *best;
                result.level_sources[std::uint8_t(level)] = {best->second, false};
            }
        }
    }
    // The map is ordered by level, so the result lists levels in ascending order, at most one
    // entry per level.
    for (const auto& [level, best] : chosen)
        result.levels.push_back(StoredPresentationNumberingLevel{std::uint8_t(level), best.first});
    return result;
}

}  // namespace qm::export_templates
