/*
 * Turns Markdown into trimmed plain lines and picks results, claim amounts, party names,
 * procedural stages and dates out of case texts by fixed Chinese phrases. The section, result,
 * labelled-value and claim routines first go through markdown_to_plain_text, and section and
 * result texts then pass clean_result_text, which cuts off the signature block. A party name loses
 * its role suffix before it is searched for. The calls share no state beyond a one-time
 * registration of Markdown extensions, so they may come in any order. A text that holds no answer
 * gives an empty value, nullopt or false rather than an error.
 */
#include "casework/archive/archive_text.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "foundation/core/utf8.h"

namespace qm::archive {

namespace {

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes) {
        if (text.starts_with(p)) return true;
    }
    return false;
}

// Steps by decoded scalar, because white space outside ASCII takes several bytes. The result
// serves for comparisons: 审 判 长 becomes 审判长 and can then be matched as one word.
std::string without_whitespace(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, i);
        if (!core::is_unicode_whitespace(step.scalar)) out.append(text.substr(i, step.length));
        i += step.length;
    }
    return out;
}

// Every run of white space made one ASCII space.
std::string single_spaced(std::string_view text) {
    std::string out;
    bool in_space = false;
    for (size_t i = 0; i < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, i);
        if (core::is_unicode_whitespace(step.scalar)) {
            // A run at the start of the text also leaves one space, so clean_result_text passes in
            // lines that are already trimmed.
            if (!in_space) out.push_back(' ');
            in_space = true;
        } else {
            out.append(text.substr(i, step.length));
            in_space = false;
        }
        i += step.length;
    }
    return out;
}

// Covers U+4E00 to U+9FFF only. Punctuation such as ； falls outside, which is how
// labelled_value_present tells ；被告, a label of its own, from 原被告, the end of a longer word.
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

constexpr std::string_view kRoleWords[] = {
    "附带民事诉讼原告人", "附带民事诉讼被告人", "再审被申请人", "原审被上诉人", "原审被申请人", "再审申请人",
    "原审上诉人", "原审申请人", "申请执行人", "原审第三人", "原审原告", "原审被告", "被上诉人", "被申请人",
    "被执行人", "被异议人", "被申诉人", "反诉原告", "反诉被告", "第三人", "上诉人", "申请人", "被告人",
    "答辩人", "案外人", "异议人", "申诉人", "原告", "被告"};

// Compares the whole piece, so a longer phrase that merely contains a role word is no role, and
// the order of kRoleWords has no effect.
bool is_role_word(std::string_view piece) {
    for (std::string_view w : kRoleWords) {
        if (piece == w) return true;
    }
    return false;
}

}  // namespace

bool contains_any(std::string_view text, const std::vector<std::string_view>& needles) {
    for (std::string_view n : needles) {
        if (text.find(n) != std::string_view::npos) return true;
    }
    return false;
}

// Moves on byte by byte, which is sound for UTF-8 because a whole character used as separator
// cannot match inside another one. At each place the first matching separator in list order wins,
// so a separator that begins with another must be listed before it.
std::vector<std::string> split_trimmed(std::string_view text, const std::vector<std::string_view>& separators) {
    std::vector<std::string> out;
    size_t start = 0;
    auto push = [&](size_t end) {
        const std::string_view piece = core::trim_unicode_whitespace(text.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
    };
    for (size_t i = 0; i < text.size();) {
        size_t matched = 0;
        for (std::string_view sep : separators) {
            // An empty separator would match everywhere with length 0 and keep those after it from
            // being tried.
            if (!sep.empty() && text.substr(i).starts_with(sep)) {
                matched = sep.size();
                break;
            }
        }
        if (matched) {
            push(i);
            i += matched;
            start = i;
        } else {
            ++i;
        }
    }
    push(text.size());
    return out;
}

std::string markdown_to_plain_text(std::string_view markdown) {
    static std::once_flag registered;
    // The extensions go into a table shared by the whole process, so registration runs once even
    // when several threads convert at the same time. It must come before the lookup below, which
    // finds only registered names.
    std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                        cmark_parser_free);
    // Attached before any text is fed in, since the parser must know the table syntax while it
    // reads the blocks.
    for (const char* name : {"table", "strikethrough"}) {
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser.get(), ext);
        }
    }
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> root(cmark_parser_finish(parser.get()), cmark_node_free);
    std::string raw;
    if (root) {
        std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(root.get()), cmark_iter_free);
        for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
            cmark_node* node = cmark_iter_get_node(iter.get());
            const cmark_node_type type = cmark_node_get_type(node);
            const char* type_name = cmark_node_get_type_string(node);
            const std::string_view kind = type_name ? type_name : "";
            if (ev == CMARK_EVENT_ENTER) {
                // Only these node types give text. Raw HTML has node types of its own and a link's
                // target is an attribute, so neither reaches the output: 正文<br>一行 becomes 正文一行.
                if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE || type == CMARK_NODE_CODE_BLOCK) {
                    if (const char* lit = cmark_node_get_literal(node)) raw += lit;
                } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
                    // A soft break stays a line feed instead of a space, because the section and
                    // signature searches work line by line.
                    raw += '\n';
                }
            } else if (ev == CMARK_EVENT_EXIT) {
                // These nodes end a line when they are left, after their children have added their
                // text. A paragraph inside a list item gives two line feeds; the empty line
                // between them is dropped below.
                if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING || type == CMARK_NODE_ITEM ||
                    kind == "table_row" || kind == "table_header") {
                    raw += '\n';
                } else if (kind == "table_cell") {
                    raw += ' ';
                }
            }
        }
    }
    // Marks that the parser could not pair remain as literal text. They are removed before the
    // lines are trimmed, so that a line holding nothing but ** becomes empty and disappears.
    raw = core::replace_every(core::replace_every(raw, "**", ""), "__", "");
    std::string out;
    for (std::string_view line : core::split_lines(raw)) {
        const std::string_view t = core::trim_unicode_whitespace(line);
        if (t.empty()) continue;
        if (!out.empty()) out += '\n';
        out += t;
    }
    return out;
}

// A signature line ends the text, while a notice line is only left out and reading goes on after
// it. Both are recognised on the line without white space, but the line that is kept retains
// single spaces.
std::string clean_result_text(std::string_view text) {
    std::string out;
    for (std::string_view line : core::split_lines(text)) {
        const std::string_view t = core::trim_unicode_whitespace(line);
        if (t.empty()) continue;
        const std::string compact = without_whitespace(t);
        if (starts_with_any(compact, {"审判长", "代理审判员", "人民陪审员", "审判员", "书记员"})) break;
        if (starts_with_any(compact, {"如不服", "本判决为终审", "本裁定为终审"})) continue;
        if (!out.empty()) out += '\n';
        out += single_spaced(t);
    }
    return out;
}

namespace {

// Headings at which a section ends.
constexpr std::string_view kSectionStops[] = {
    "诉讼请求", "仲裁请求", "上诉请求", "申请请求", "答辩请求", "答辩意见", "辩护请求",
    "辩护意见", "事实与理由", "事实和理由", "此致", "最终处理结果", "二审结果", "处理结果",
    "裁判结果", "争议焦点", "办案经过", "经验教训", "律师办案体会", "归档声明"};

// The line without its leading numbering: ASCII digits and 一 to 十, 、,
// brackets, dots and spaces.
std::string_view section_key(std::string_view line) {
    constexpr std::string_view kNumbering[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十",
                                               "、", "（", "）", "(",  ")",  ".",  " "};
    // Takes off one digit or mark per pass until none is left: "(2) 裁判结果" loses "(", "2", ")" and
    // the space, and 裁判结果 remains.
    for (bool again = true; again && !line.empty();) {
        again = false;
        if (line[0] >= '0' && line[0] <= '9') {
            line.remove_prefix(1);
            again = true;
            continue;
        }
        for (std::string_view n : kNumbering) {
            if (line.starts_with(n)) {
                line.remove_prefix(n.size());
                again = true;
                break;
            }
        }
    }
    return line;
}

}  // namespace

// The outer loop runs over the headings, so an earlier heading wins even if a later one stands
// higher up in the text. The section includes the heading line itself, whose value often follows
// on the same line. A heading that is found settles the answer, even when cleaning leaves an empty
// string; nullopt means that no heading matched.
std::optional<std::string> extract_section(std::string_view text, const std::vector<std::string_view>& headings) {
    const std::string plain = markdown_to_plain_text(text);
    const std::vector<std::string_view> lines = core::split_lines(plain);
    for (std::string_view heading : headings) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!section_key(lines[i]).starts_with(heading)) continue;
            std::string collected;
            std::size_t chars = 0;
            for (std::size_t j = i; j < lines.size(); ++j) {
                // The heading line is not tested against the stops, because a heading such as 处理结果
                // is itself one of them and would end its own section at once.
                if (j > i) {
                    const std::string_view key = section_key(lines[j]);
                    bool stop = false;
                    for (std::string_view h : kSectionStops) stop = stop || key.starts_with(h);
                    if (stop) break;
                    collected += '\n';
                }
                collected.append(lines[j]);
                chars += core::count_scalars(lines[j]);
                // Counted in characters without line feeds, and tested after the line is added, so
                // the line that reaches the limit is kept whole.
                if (chars >= 1401) break;
            }
            return clean_result_text(collected);
        }
    }
    return std::nullopt;
}

std::string extract_result_text(std::string_view text) {
    const std::string plain = markdown_to_plain_text(text);
    // The order ranks the headings: 最终处理结果 is taken before a plain 处理结果 that stands higher up.
    if (auto section = extract_section(plain, {"最终处理结果", "二审裁判结果", "二审结果", "裁判结果", "处理结果", "审理结果",
                                               "判决结果", "案件结果"}))
        return clean_result_text(*section);

    std::optional<std::size_t> start;
    // Compares the first place of each marker and keeps the one furthest on. With 一审法院判决如下 quoted
    // early and 裁定如下 later, the result starts at 裁定如下, so the quoted lower decision is left out.
    for (std::string_view marker : {"判决如下", "裁定如下", "裁决如下", "调解如下"}) {
        const std::size_t at = plain.find(marker);
        if (at != std::string::npos && (!start || at > *start)) start = at;
    }
    if (start) {
        const std::string cleaned = clean_result_text(std::string_view(plain).substr(*start));
        std::string out;
        for (std::string_view line : core::split_lines(cleaned)) {
            const std::string_view t = core::trim_unicode_whitespace(line);
            if (starts_with_any(t, {"如不服", "本判决为终审", "本裁定为终审"})) break;
            if (!out.empty()) out += '\n';
            out += t;
        }
        return out;
    }

    // Sentences end with (and keep) 。, ； or a line feed; the last may have none.
    std::vector<std::string_view> sentences;
    // Byte offset at which the current sentence starts. Both 。 and ； take three bytes in UTF-8,
    // hence the step of 3 below.
    std::size_t begin = 0;
    for (std::size_t i = 0; i < plain.size();) {
        std::size_t end = 0;
        if (plain[i] == '\n') end = i + 1;
        else if (std::string_view(plain).substr(i).starts_with("。") || std::string_view(plain).substr(i).starts_with("；"))
            end = i + 3;
        if (end) {
            sentences.push_back(std::string_view(plain).substr(begin, end - begin));
            begin = i = end;
        } else {
            ++i;
        }
    }
    if (begin < plain.size()) sentences.push_back(std::string_view(plain).substr(begin));
    const std::vector<std::string_view> keywords = {"驳回上诉", "维持原判", "本院判决如下", "本院裁定如下", "判决如下",
                                                    "调解协议", "准许撤诉", "撤销原判", "终止委托"};
    // Searches from the end, so that the outcome of this case is preferred to an earlier one the
    // text recounts. In 前案驳回上诉。本案经调解，准许撤诉 the second sentence is chosen. The condition compares
    // before it decrements, which ends the loop at 0 without wrapping the unsigned index.
    for (std::size_t k = sentences.size(); k-- > 0;) {
        if (!contains_any(sentences[k], keywords)) continue;
        std::string joined;
        for (std::size_t m = k; m < sentences.size() && m <= k + 4; ++m) joined += sentences[m];
        return clean_result_text(core::trim_unicode_whitespace(joined));
    }
    return {};
}

bool labelled_value_present(std::string_view text, std::string_view label, std::string_view value) {
    const std::string plain = markdown_to_plain_text(text);
    const std::string v = normalize_party_name(value);
    // An empty value would count as present after any label. A value that is nothing but a role
    // suffix, such as （原告）, also ends here, since normalising leaves nothing of it.
    if (v.empty() || label.empty()) return false;
    const std::string_view p = plain;
    for (std::size_t at = p.find(label); at != std::string_view::npos; at = p.find(label, at + 1)) {
        if (at > 0) {
            // Walks back over UTF-8 continuation bytes to the start of the character before the
            // label. If that is a CJK character, the label is the tail of a longer word and the
            // search moves on to the next place.
            std::size_t lead = at - 1;
            while (lead > 0 && (static_cast<unsigned char>(p[lead]) & 0xC0) == 0x80) --lead;
            if (is_cjk(core::decode_utf8_at(p, lead).scalar)) continue;
        }
        std::string_view rest = p.substr(at + label.size());
        for (bool again = true; again;) {
            again = false;
            for (std::string_view s : {"：", ":", " ", "\n", "\r", "\t", "|"}) {
                if (rest.starts_with(s)) {
                    rest.remove_prefix(s.size());
                    again = true;
                }
            }
        }
        if (!rest.starts_with(v)) continue;
        rest.remove_prefix(v.size());
        // The value must end here too: 张三 is not present in 被告：张三丰, but it is in 被告：张三，男.
        if (rest.empty() || core::is_unicode_whitespace(core::decode_utf8_at(rest, 0).scalar)) return true;
        for (std::string_view s : {"(", ",", ".", ":", ";", "|", "（", "，", "：", "；", "、", "。"})
            if (rest.starts_with(s)) return true;
    }
    return false;
}

// Returns the whole plain text unless request words, award words and a formula all occur in it. In
// such a mixed text only clauses that name a request, without award or formula, are read, and each
// must hold exactly one amount, the same in all of them. Anything else gives an empty amount with
// the note, so that a person decides.
ClaimAmount split_claim_amount(std::string_view text) {
    const std::string plain = markdown_to_plain_text(text);
    const std::string compact = without_whitespace(plain);
    if (compact.empty()) return {};
    const std::vector<std::string_view> request = {"诉讼请求", "仲裁请求", "上诉请求", "请求金额",
                                                   "诉讼标的", "标的额",   "申请金额", "诉请"};
    const std::vector<std::string_view> award = {"判赔", "判决赔偿", "判令", "判处"};
    // 按 and 计算 need not be adjacent, so 按年利率4%计算 counts by these words as well as by its percent
    // sign.
    auto has_formula = [](std::string_view s) {
        return contains_any(s, {"%", "％", "比例", "分之"}) ||
               (s.find("按") != std::string_view::npos && s.find("计算") != std::string_view::npos);
    };
    if (!(contains_any(compact, request) && contains_any(compact, award) && has_formula(compact))) {
        return {plain, std::nullopt};
    }
    const ClaimAmount refused{"", "诉讼标的同时含请求、判赔和比例公式，无法安全分拆，已留空，请核对。"};
    std::optional<std::string> found;
    for (const std::string& clause : split_trimmed(plain, {"。", "；", ";", "\n"})) {
        const std::string c = without_whitespace(clause);
        if (c.empty() || !contains_any(c, request) || contains_any(c, award) || has_formula(c)) continue;
        std::vector<std::string> amounts;
        for (size_t i = 0; i < clause.size();) {
            if (clause[i] < '0' || clause[i] > '9') {
                // Steps by whole characters, and by at least one byte so that the loop moves on
                // whatever length the decoder reports.
                i += std::max<size_t>(1, core::decode_utf8_at(clause, i).length);
                continue;
            }
            size_t j = i;
            while (j < clause.size()) {
                const std::string_view rest = std::string_view(clause).substr(j);
                if ((clause[j] >= '0' && clause[j] <= '9') || clause[j] == ',' || clause[j] == '.') {
                    ++j;
                } else if (rest.starts_with("，") || rest.starts_with("．")) {
                    j += 3;
                } else {
                    break;
                }
            }
            const std::string_view after = std::string_view(clause).substr(j);
            size_t unit = 0;
            // 万元 is tested before 万, its own beginning; otherwise 10万元 would be cut to 10万.
            if (after.starts_with("万元")) {
                unit = std::string_view("万元").size();
            } else if (after.starts_with("万") || after.starts_with("元")) {
                unit = 3;
            }
            // A number without a unit, such as a year or a count, is no amount.
            if (unit) amounts.push_back(clause.substr(i, j - i + unit));
            i = j + unit;
        }
        if (amounts.size() != 1) return refused;
        // Amounts are compared as written, so 10万元 and 100000元 count as different and are refused.
        if (found && *found != amounts.front()) return refused;
        found = amounts.front();
    }
    if (!found) return refused;
    return {*found, std::nullopt};
}

// Only a last bracket that closes the name is looked at, and its opening bracket must have the
// same width. The suffix goes only if every piece between / ／ 、 is a role word: 某公司（被告/反诉原告） gives
// 被告 and 反诉原告 and becomes 某公司, while 张三（男） stays.
std::string normalize_party_name(std::string_view name) {
    const std::string_view t = core::trim_unicode_whitespace(name);
    if (t.empty()) return {};
    std::string_view open, close;
    if (t.ends_with("）")) {
        open = "（";
        close = "）";
    } else if (t.ends_with(")")) {
        open = "(";
        close = ")";
    } else {
        return std::string(t);
    }
    const size_t at = t.rfind(open);
    if (at == std::string_view::npos) return std::string(t);
    const std::string_view inner = t.substr(at + open.size(), t.size() - close.size() - at - open.size());
    if (inner.empty()) return std::string(t);
    size_t start = 0;
    std::vector<std::string_view> pieces;
    for (size_t i = 0; i <= inner.size();) {
        std::string_view rest = inner.substr(i);
        size_t sep = 0;
        if (i == inner.size()) {
            // The end of the bracket acts as a separator, so that the last piece is collected too;
            // this is why the loop runs up to and including the size.
            sep = 1;
        } else if (rest.starts_with("/")) {
            sep = 1;
        } else if (rest.starts_with("／") || rest.starts_with("、")) {
            sep = 3;
        }
        if (sep) {
            pieces.push_back(inner.substr(start, i - start));
            i += sep;
            start = i;
        } else {
            ++i;
        }
    }
    for (std::string_view p : pieces) {
        if (!is_role_word(p)) return std::string(t);
    }
    return std::string(core::trim_unicode_whitespace(t.substr(0, at)));
}

std::string case_type_label(std::string_view code) {
    if (code == "civil_commercial") return "民商事诉讼";
    if (code == "criminal") return "刑事";
    if (code == "administrative") return "行政诉讼";
    if (code == "enforcement" || code == "execution") return "执行";
    if (code == "arbitration") return "仲裁";
    if (code == "legal_counsel" || code == "legal_consultant") return "法律顾问";
    if (code == "non_litigation" || code == "nonlitigation") return "非诉法律事务";
    return std::string(code);
}

// The later stage is tested first, because texts of a later stage often name the earlier ones:
// 不服一审判决上诉 contains 一审 but is second.
StageClass stage_class_of_text(std::string_view text) {
    if (contains_any(text, {"再审", "民再", "刑再", "行再"})) return StageClass::retrial;
    if (contains_any(text, {"二审", "民终", "刑终", "行终", "上诉"})) return StageClass::second;
    if (contains_any(text, {"一审", "民初", "刑初", "行初", "初审"})) return StageClass::first;
    return StageClass::unknown;
}

bool same_procedure_stage(std::string_view a, std::string_view b) {
    a = core::trim_unicode_whitespace(a);
    b = core::trim_unicode_whitespace(b);
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    // Equal texts have matched already, so two different texts of unknown class, such as 执行 and
    // 仲裁, are not taken for the same stage.
    const StageClass ca = stage_class_of_text(a);
    return ca != StageClass::unknown && ca == stage_class_of_text(b);
}

std::optional<std::string> person_name_after_label(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        bool skipped = false;
        // Drops the rest of the label together with colons and blanks, so the text may start
        // inside the label: from 姓名：张三 the characters 姓, 名 and ： are skipped.
        for (std::string_view s : {"：", ":", " ", "\u3000", "\n", "\r", "\t", "姓", "名"}) {
            if (rest.starts_with(s)) {
                i += s.size();
                skipped = true;
                break;
            }
        }
        if (!skipped) break;
    }
    size_t end = i;
    size_t chars = 0;
    bool all_cjk = true;
    while (end < text.size()) {
        const std::string_view rest = text.substr(end);
        bool stop = false;
        for (std::string_view s : {" ", "\u3000", "，", ",", "；", ";", "（", "(", "）", ")", "：", ":", "。", "\t",
                                   "\n", "\r"}) {
            if (rest.starts_with(s)) {
                stop = true;
                break;
            }
        }
        if (stop) break;
        const core::Utf8Step step = core::decode_utf8_at(text, end);
        if (!is_cjk(step.scalar)) all_cjk = false;
        ++chars;
        end += std::max<size_t>(1, step.length);
    }
    const std::string_view name = text.substr(i, end - i);
    // Counts characters, not bytes. One foreign character refuses the whole text instead of
    // shortening the name, so Zhang三 gives nothing.
    if (chars < 2 || chars > 6 || !all_cjk) return std::nullopt;
    if (contains_any(name, {"身份证", "签名", "姓名", "证明", "律师"})) return std::nullopt;
    return std::string(name);
}

bool is_iso_calendar_date(std::string_view text) {
    // The length is checked first, which keeps the fixed positions below within the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t k = at; k < at + len; ++k) v = v * 10 + (text[k] - '0');
        return v;
    };
    const std::chrono::year_month_day d{std::chrono::year(num(0, 4)), std::chrono::month(unsigned(num(5, 2))),
                                        std::chrono::day(unsigned(num(8, 2)))};
    // The calendar decides on month lengths and leap years: 2024-02-29 passes, 2023-02-29 does
    // not.
    return d.ok();
}

std::vector<std::pair<std::string, std::string>> first_member_pairs(const std::vector<PageGroup>& groups) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(groups.size());
    for (const PageGroup& g : groups)
        if (!g.empty()) out.push_back(g.front());
    return out;
}

std::vector<std::string> digest_cells(const std::vector<std::string>& cells) {
    std::vector<std::string> out;
    for (const std::string& cell : cells) {
        const std::string_view t = core::trim_unicode_whitespace(cell);
        // Blank cells vanish, so a position in the digest does not tell the column.
        if (!t.empty()) out.emplace_back(core::prefix_scalars(t, 40));
    }
    return out;
}

}  // namespace qm::archive
