/*
 * Pulls facts out of Chinese court and case papers by matching fixed legal words: docket numbers,
 * instance level, decision results, pleading requests, courts, parties, representatives and dates.
 * Markdown input is first turned into plain text and then read line by line. For a top-instance
 * decision, the header is isolated, its docket and level are compared with the case's own, and
 * only then is the result section found and its signature block trimmed. Party lookups take a
 * short paragraph after the party's name and search it for labelled names. Calls share nothing but
 * a constant list of section headings, so they can run in any order.
 */
#include "casework/archive/archive_summary_text.h"

#include <algorithm>
#include <cstdio>

#include "casework/archive/archive_case_context.h"
#include "casework/archive/archive_classify.h"
#include "casework/archive/archive_text.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::archive {
namespace {

using SV = std::string_view;

bool has(SV text, SV needle) { return text.find(needle) != SV::npos; }
bool has_any(SV text, std::initializer_list<SV> needles) {
    for (SV n : needles)
        if (has(text, n)) return true;
    return false;
}
bool starts_any(SV text, std::initializer_list<SV> prefixes) {
    for (SV p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}
std::size_t chars(SV text) { return core::count_scalars(text); }

std::string no_ws(SV text) { return without_white_space(text); }

// Covers U+4E00 to U+9FFF only, so a name containing a rarer ideograph from an extension block is
// refused by is_plausible_lawyer_name.
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// The earliest position of any of the needles, or npos.
std::size_t earliest(SV text, std::initializer_list<SV> needles) {
    std::size_t best = SV::npos;
    // A missing needle yields npos, the largest size_t, so it can never replace a real position.
    for (SV n : needles) best = std::min(best, text.find(n));
    return best;
}


}  // namespace

// Offsets and lengths count bytes while the vector index counts characters. Callers can therefore
// step by character and still cut the original text with substr.
std::vector<TextChar> text_chars(SV text) {
    std::vector<TextChar> out;
    for (auto it = core::Utf8Scalars(text).begin(), end = core::Utf8Scalars(text).end(); it != end; ++it)
        out.push_back({it.offset(), it->length, it->scalar});
    return out;
}

std::string without_white_space(SV text) {
    std::string out;
    for (const TextChar& c : text_chars(text))
        if (!core::is_unicode_whitespace(c.scalar)) out.append(text.substr(c.offset, c.length));
    return out;
}

// The highest instance is tested first, so a text that mentions both a retrial and a second
// instance gives 3. Text with none of the words counts as first instance, including empty text.
int summary_instance_level(SV text) {
    if (has_any(text, {"民再", "刑再", "行再", "再审"})) return 3;
    if (has_any(text, {"民终", "刑终", "行终", "二审"})) return 2;
    return 1;
}

// Brings dockets to one spelling so that they can be compared byte for byte: "(2023) 京01民终5号"
// becomes "（2023）京01民终5号".
std::string normalize_docket(SV docket) {
    std::string out = no_ws(docket);
    out = core::replace_every(out, "(", "（");
    return core::replace_every(out, ")", "）");
}

DocketsAndLevel case_dockets_and_top_level(const ArchiveCaseContext& context) {
    // A rank or a docket already held by the context wins, and both are handed on as they stand,
    // even if one of them is unset. The case number is parsed only when neither is there.
    if (context.top_instance_rank != 0 || !context.top_instance_dockets.empty())
        return {context.top_instance_rank, context.top_instance_dockets};
    DocketsAndLevel out;
    for (const std::string& piece : split_trimmed(context.case_number, {"；", ";", "、", ",", "，"})) {
        std::string d = normalize_docket(piece);
        if (d.empty()) continue;
        // The level is the highest among the pieces, while the list keeps dockets of lower
        // instances too, in their written order and with repeats.
        out.level = std::max(out.level, summary_instance_level(d));
        out.dockets.push_back(std::move(d));
    }
    return out;
}

// Looks for an opening bracket of either width, four digits and a later "号", and returns the first
// such stretch in normalized form. A bracket that leads nowhere is passed over and the search goes
// on from the next one.
std::optional<std::string> extract_docket_from_text(SV text) {
    const std::vector<TextChar> cs = text_chars(text);
    for (std::size_t b = 0; b < cs.size(); ++b) {
        if (cs[b].scalar != U'(' && cs[b].scalar != U'（') continue;
        std::size_t j = b + 1;
        while (j < cs.size() && core::is_unicode_whitespace(cs[j].scalar)) ++j;
        // The strict comparison demands at least one character after the four digits, which also
        // keeps the digit loop inside the vector.
        bool digits = j + 4 < cs.size();
        for (std::size_t k = 0; digits && k < 4; ++k) digits = cs[j + k].scalar >= U'0' && cs[j + k].scalar <= U'9';
        if (!digits) continue;
        for (std::size_t k = j + 4; k < cs.size(); ++k) {
            if (cs[k].scalar == U'号') {
                const std::size_t end = cs[k].offset + cs[k].length;
                return normalize_docket(text.substr(cs[b].offset, end - cs[b].offset));
            }
            // Tested after the "号" check, so a "号" up to 48 characters past the bracket still
            // counts. The limit stops a bracketed year in running prose from being joined to a
            // distant "号".
            if (k - b > 47) break;
        }
    }
    return std::nullopt;
}

// One filing title anywhere overrules all decision titles, because pleadings often name the
// judgment they concern. The 16-character limit separates a title line from a sentence that merely
// mentions such a paper.
bool is_court_decision_document(SV text) {
    bool filing = false, decision = false;
    for (SV raw : core::split_lines(text)) {
        const std::string line = no_ws(raw);
        if (line.empty()) continue;
        const std::size_t n = chars(line);
        for (SV kind : {"起诉状", "上诉状", "答辩状", "申请书"}) {
            if (line.starts_with(kind) || (n <= 16 && has(line, kind))) filing = true;
        }
        // Drops lines such as "判决书送达回证", which start with a decision's name but title a different
        // paper. It must follow the filing test, since "状" would otherwise skip "起诉状" before it
        // could set the flag.
        if (has_any(line, {"申请书", "送达回证", "回证", "证明", "通知", "状"})) continue;
        for (SV kind : {"判决书", "裁定书", "调解书", "裁决书"}) {
            // A court's name followed by the title may run to 80 characters, but "不服" or "提交"
            // marks a party speaking about a decision. In "民事判决书" the first two characters take
            // three bytes each in UTF-8, hence the cut at 6 to reach "判决书".
            const bool ok =
                line.starts_with(kind) ||
                (line.ends_with(kind) && has(line, "人民法院") && n <= 80 && !has(line, "不服") && !has(line, "提交")) ||
                ((line.starts_with("民事") || line.starts_with("刑事") || line.starts_with("行政")) &&
                 SV(line).substr(6).starts_with(kind)) ||
                (n <= 16 && has(line, kind));
            if (ok) {
                decision = true;
                break;
            }
        }
    }
    return decision && !filing;
}

// Stops at the earliest phrase that opens the narrative or the ruling, so dockets and courts cited
// later stay out of the header. Without such a phrase the first 4000 characters stand in.
std::string judgment_header_part(SV text) {
    const std::size_t at = earliest(text, {"审理终结", "诉称", "辩称", "本院认为", "本院查明", "经审理查明", "本院判决如下",
                                           "本院裁定如下", "本院调解如下"});
    if (at != SV::npos) return std::string(text.substr(0, at));
    return std::string(core::prefix_scalars(text, 4000));
}

// Cuts off the date and signatures in two steps: find the first line that looks like a signature
// or date, then move the cut up over short lines just above it, such as the court's name.
std::string trim_decision_tail(SV text) {
    const std::vector<SV> lines = core::split_lines(text);
    std::size_t boundary = 0;
    // Starts at 1 because the first line is kept in any case, which leaves 0 free to mean that no
    // boundary was found.
    for (std::size_t i = 1; i < lines.size() && boundary == 0; ++i) {
        const std::string l = no_ws(lines[i]);
        // The length limit and the leading digit or "二", as in "二〇二三年", separate a standalone date
        // line from a sentence that contains a date.
        const bool date = chars(l) < 25 && has(l, "年") && has(l, "月") && has(l, "日") &&
                          (l.starts_with("二") || (!l.empty() && l[0] >= '0' && l[0] <= '9'));
        if (date || starts_any(l, {"审判长", "审判员", "人民陪审员", "书记员", "本件与原本核对无异", "本件与原件核对无异"}))
            boundary = i;
    }
    auto before = [&](std::size_t cut) {
        // The text up to the start of line `cut`, where that line begins in
        // `text` (a line's own length leaves out the "\r" before its "\n").
        const auto offset = static_cast<std::size_t>(lines[cut].data() - text.data());
        return core::trim_copy(text.substr(0, offset));
    };
    if (boundary == 0) return core::trim_copy(text);
    if (boundary == 1) return core::trim_copy(lines[0]);
    std::size_t cut = boundary;
    while (cut > 1) {
        const std::string prev = no_ws(lines[cut - 1]);
        const std::size_t n = chars(prev);
        std::string second;
        if (n >= 2) {
            const std::size_t a = core::byte_offset_of_scalar(prev, 1), b = core::byte_offset_of_scalar(prev, 2);
            second = prev.substr(a, b - a);
        }
        // Signs that a line belongs to the ruling: sentence punctuation, a leading digit,
        // numbering such as "一、", words about fees or performance, or more than 20 characters. Any
        // one of them keeps the line and ends the walk.
        const bool stays = has_any(prev, {"。", "；", "：", ":"}) || (!prev.empty() && prev[0] >= '0' && prev[0] <= '9') ||
                           second == "." || second == "、" ||
                           has_any(prev, {"受理费", "诉讼", "判决", "裁定", "支付", "履行", "上诉", "利息", "请求", "生效"}) ||
                           n > 20;
        if (stays) break;
        --cut;
    }
    return before(cut);
}

std::string tidy_decision_text(SV text) {
    std::string out;
    for (SV raw : core::split_lines(text)) {
        const std::string line = no_ws(raw);
        if (line.empty()) continue;
        if (starts_any(line, {"审判长", "审判员", "委托诉讼代理人", "委托代理人", "辩护人", "代理审判员", "人民陪审员", "书记员"}))
            break;
        // Statements of finality are left out, but reading continues after them, unlike the
        // signature and agent lines above, which end the text.
        if (starts_any(line, {"本判决为终审", "本裁定为终审", "本调解书为终审", "本判决为终审判决", "本裁定为终审裁定"})) continue;
        if (!out.empty()) out += "\n";
        out += line;
    }
    return out;
}

namespace {

// Headings that start another part of a pleading or an overview.
const std::vector<SV> kSectionHeadings = {
    "诉讼请求", "仲裁请求", "上诉请求", "申请请求", "答辩请求", "答辩意见", "事实与理由", "事实和理由",
    "上诉理由", "申请理由", "答辩理由", "争议焦点", "争点分析", "争点评价"};

// The result of a decision that has no marker of its own: its result
// section, or the sentences that name a result.
std::string fallback_decision_text(SV plain) { return extract_result_text(plain); }

}  // namespace

// The order of headings is a priority: the first one is sought through the whole text before the
// second is tried, so it wins even when it stands further down. The result includes the heading
// line itself.
std::optional<std::string> markdown_section_after_heading(SV markdown, const std::vector<SV>& headings) {
    const std::string plain = markdown_to_plain_text(markdown);
    const std::vector<SV> lines = core::split_lines(plain);
    for (SV heading : headings) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!lines[i].starts_with(heading)) continue;
            std::string collected(lines[i]);
            // The size is checked before a line is added, so the last line may carry the text past
            // 1400 characters.
            for (std::size_t j = i + 1; j < lines.size() && chars(collected) <= 1400; ++j) {
                bool other = false;
                for (SV h : kSectionHeadings)
                    if (lines[j].starts_with(h) && !lines[j].starts_with(heading)) other = true;
                if (other) break;
                collected += "\n";
                collected.append(lines[j]);
            }
            return tidy_decision_text(collected);
        }
    }
    return std::nullopt;
}

// Takes the last result marker that does not belong to a quoted lower-instance decision, since a
// judgment recounts earlier rulings before giving its own.
std::string decision_section_of_judgment(SV text) {
    std::optional<std::size_t> furthest;
    for (SV marker : {"本院判决如下", "本院裁定如下", "本院调解如下", "二审裁判结果", "再审裁判结果", "判决如下", "裁定如下",
                      "调解如下"}) {
        // Shorter markers also match inside longer ones. In "本院判决如下" the long form starts at byte
        // 0 and "判决如下" at byte 6, so the later position wins and the section opens with "判决如下".
        for (std::size_t at = text.find(marker); at != SV::npos; at = text.find(marker, at + 1)) {
            // The up to eight characters before the marker, without trailing
            // separators, tell a quoted lower-instance decision.
            SV head = text.substr(0, at);
            std::size_t n = chars(head);
            // Eight characters are enough for the longest phrase tested below, which has six. The
            // window is cut at a character boundary, not at a byte count.
            SV before = head.substr(core::byte_offset_of_scalar(head, n > 8 ? n - 8 : 0));
            bool stripped = true;
            while (stripped) {
                stripped = false;
                for (SV t : {" ", "：", ":", "“"})
                    if (before.ends_with(t)) {
                        before.remove_suffix(t.size());
                        stripped = true;
                    }
            }
            bool quoted = false;
            for (SV q : {"一审", "原审", "原判决", "原裁定", "一审法院", "原审法院", "一审法院作出", "原审法院作出"})
                if (before.ends_with(q)) quoted = true;
            if (!quoted && (!furthest || at > *furthest)) furthest = at;
        }
    }
    if (furthest) return trim_decision_tail(text.substr(*furthest));
    // With no marker of its own, a text that mentions an earlier ruling gives an empty result, so
    // that the lower court's outcome is not reported as this one's.
    if (has_any(text, {"一审判决", "原审判决", "一审裁定", "原审裁定"})) return "";
    return trim_decision_tail(fallback_decision_text(text));
}

std::optional<std::string> stage_docket_mismatch_note(SV stage_in, SV docket_in) {
    const std::string stage = core::trim_copy(stage_in), docket = core::trim_copy(docket_in);
    if (stage.empty() || docket.empty()) return std::nullopt;
    enum { none, retrial, second, first } cls = none;
    // Retrial words are tested before appeal words and those before first-instance words, so a
    // stage naming several takes the first match in that order. A stage with none of them never
    // produces a note.
    if (has_any(stage, {"再审", "申诉"})) cls = retrial;
    else if (has_any(stage, {"二审", "上诉"})) cls = second;
    else if (has_any(stage, {"一审", "初审"})) cls = first;
    const bool r = has_any(docket, {"民再", "刑再", "行再"});
    const bool s = has_any(docket, {"民终", "刑终", "行终"});
    const bool f = has_any(docket, {"民初", "刑初", "行初"});
    // Several dockets may share the field, so a second-instance stage accepts a first-instance
    // number if an appeal number is also there. A retrial stage conflicts only when first-instance
    // numbers stand alone; an appeal number passes.
    const bool due = (cls == first && (r || s)) || (cls == second && (r || (f && !s))) ||
                     (cls == retrial && f && !r && !s);
    if (!due) return std::nullopt;
    return "审级与案号不一致：案号「" + docket + "」与阶段「" + stage + "」冲突，请核对。";
}

std::optional<std::string> document_request_section(SV material) {
    return markdown_section_after_heading(material, {"诉讼请求", "仲裁请求", "上诉请求", "申请请求"});
}

std::optional<std::string> defending_request_section(SV material, SV client) {
    const std::string plain = markdown_to_plain_text(material);
    // The client check keeps the other side's defence from being taken for the client's own. The
    // original material is passed on below because the section search does its own conversion to
    // plain text.
    if (client.empty() || !has(plain, client) || !has(plain, "答辩")) return std::nullopt;
    return markdown_section_after_heading(material, {"答辩请求", "答辩意见"});
}

namespace {

// The header of the case's own top-instance decision, or none.
std::optional<std::string> top_instance_header(SV plain, int level, const std::vector<std::string>& dockets) {
    // Only the header's first docket is considered, so a lower-instance number cited after it
    // cannot qualify the document.
    std::string header = judgment_header_part(plain);
    if (!is_court_decision_document(header)) return std::nullopt;
    const auto docket = extract_docket_from_text(header);
    if (!docket) return std::nullopt;
    if (summary_instance_level(*docket) != level) return std::nullopt;
    // An exact comparison with a normalized docket, so the entries in dockets must be in
    // normalize_docket form to match.
    if (std::find(dockets.begin(), dockets.end(), *docket) == dockets.end()) return std::nullopt;
    return header;
}

}  // namespace

std::optional<std::string> decision_result_of_top_instance(SV material, int level, const std::vector<std::string>& dockets) {
    const std::string plain = markdown_to_plain_text(material);
    if (!top_instance_header(plain, level, dockets)) return std::nullopt;
    // The header serves only as a check here. The result is read from the whole text, because the
    // header ends before the ruling begins.
    return decision_section_of_judgment(plain);
}

std::optional<std::string> decision_court_of_top_instance(SV material, int level, const std::vector<std::string>& dockets) {
    const std::string plain = markdown_to_plain_text(material);
    const auto header = top_instance_header(plain, level, dockets);
    if (!header) return std::nullopt;
    // Searching the header rather than the full text keeps courts named in the narrative from
    // being returned.
    return court_name_line(*header);
}

std::optional<std::string> court_name_line(SV text) {
    for (SV line : core::split_lines(text)) {
        const std::string t = core::trim_copy(line);
        if (t.ends_with("人民法院") && chars(t) <= 60) return t;
    }
    return std::nullopt;
}

// Returns what follows the label on its line plus up to twelve more lines, ended by the next party
// role or semicolon. The result may be an empty string when such a word comes straight after the
// label.
std::optional<std::string> party_paragraph(SV label, const std::vector<SV>& lines, std::size_t index) {
    if (index >= lines.size()) return std::nullopt;
    const std::size_t at = lines[index].find(label);
    // Searching for an empty label succeeds at position 0, so emptiness has to be tested
    // separately.
    if (label.empty() || at == SV::npos) return std::nullopt;
    std::string out(lines[index].substr(at + label.size()));
    for (std::size_t j = index + 1; j < lines.size() && j <= index + 12; ++j) {
        out += "\n";
        out.append(lines[j]);
    }
    // Listing "被上诉人" beside "上诉人" makes the cut fall before "被" rather than inside the longer
    // word.
    std::size_t cut = std::min(earliest(out, {"原告", "被告", "上诉人", "被上诉人", "申请人", "被申请人", "第三人"}), earliest(out, {"；", ";"}));
    if (cut != std::string::npos) out.resize(cut);
    return out;
}

std::string strip_party_role_suffix(SV name) { return normalize_party_name(name); }

// Judges form, not identity: 2 to 20 characters made of common ideographs, Latin letters, dots and
// spaces, with no word typical of firms, offices or contract clauses. The word list matters
// because phrases such as "负责办理" pass the character test.
bool is_plausible_lawyer_name(SV text) {
    const std::string name = core::trim_copy(strip_party_role_suffix(core::trim_copy(text)));
    const std::size_t n = chars(name);
    if (n < 2 || n > 20) return false;
    std::size_t solid = 0;
    for (core::Utf8Step s : core::Utf8Scalars(name)) {
        const char32_t c = s.scalar;
        if (core::is_unicode_whitespace(c)) continue;
        // Dots and spaces count towards the length but not as letters, so "张." has length 2 yet
        // only one solid character and is refused.
        if (c != U'·' && c != U'.') ++solid;
        const bool ok = c == U'.' || c == U'·' || is_cjk(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
        if (!ok) return false;
    }
    if (solid < 2) return false;
    return !has_any(name, {"律师事务所", "事务所", "律师", "公司", "单位", "法院", "检察院", "委员会", "中心", "部门", "员工",
                           "董事长", "总经理", "主任", "法官", "书记员", "地址", "电话", "身份证", "统一社会", "工作单位",
                           "完成", "相关", "工作", "无权", "有权", "私自", "私下", "收费", "交费", "收案", "禁止", "不得",
                           "应当", "必须", "负责", "协助", "配合", "办理", "承办", "代理", "委托", "约定", "承诺", "保证",
                           "费用", "报酬", "差旅", "材料", "文件", "签字", "盖章", "见证", "调查", "出庭", "阅卷"});
}

// Implausible pieces are dropped one by one without rejecting the rest. Names stay in written
// order, and a repeat is left out.
std::vector<std::string> split_lawyer_names(SV text) {
    std::vector<std::string> out;
    for (const std::string& piece : split_trimmed(text, {"、", "，", ","})) {
        const std::string name = core::trim_copy(strip_party_role_suffix(piece));
        if (!is_plausible_lawyer_name(name)) continue;
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
}

// Gives one paragraph for each line that names the party, starting after the name, so paragraphs
// of nearby lines can overlap.
std::vector<std::string> party_lines_with_name(SV text, SV party) {
    std::vector<std::string> out;
    if (core::is_blank(party)) return out;
    const std::vector<SV> lines = core::split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!has(lines[i], party)) continue;
        if (auto p = party_paragraph(party, lines, i)) out.push_back(std::move(*p));
    }
    return out;
}

std::vector<std::string> agent_names_for_party(SV text, SV party, const std::vector<SV>& labels) {
    for (const std::string& paragraph : party_lines_with_name(text, party)) {
        // The set removes repeats within a paragraph and returns the names in byte order, not in
        // the order of the text.
        std::set<std::string> names;
        for (SV label : labels) {
            for (std::size_t at = paragraph.find(label); at != std::string::npos; at = paragraph.find(label, at + 1)) {
                if (auto name = person_name_after_label(SV(paragraph).substr(at + label.size()))) names.insert(*name);
            }
        }
        // The first paragraph that yields a name decides; later ones are not merged in, so one
        // party's block is not mixed with another's.
        if (!names.empty()) return {names.begin(), names.end()};
    }
    return {};
}

// Results are grouped by label, then by position, and repeats are kept. A caller that needs a
// single answer must reduce them itself.
std::vector<std::string> names_after_labels(SV text, const std::vector<SV>& labels) {
    std::vector<std::string> out;
    for (SV label : labels)
        for (std::size_t at = text.find(label); at != SV::npos; at = text.find(label, at + 1))
            if (auto name = person_name_after_label(text.substr(at + label.size()))) out.push_back(*name);
    return out;
}

// Tries two routes. A sole name found close to the party is accepted at once; with none or
// several, the whole document is searched, but only under the stricter conditions that follow.
std::optional<std::string> party_representative(SV material, SV party, const std::vector<std::string>& side_names) {
    const std::string plain = markdown_to_plain_text(material);
    if (party.empty() || !has(plain, party) ||
        !has_any(plain, {"营业执照", "法定代表人身份证明", "授权委托书", "授权委托", "委托合同"}))
        return std::nullopt;
    const auto candidates = agent_names_for_party(plain, party, {"法定代表人", "法人代表"});
    if (candidates.size() == 1) return candidates.front();
    // A name found anywhere in the text can be tied to this party only if no other name from its
    // side appears there.
    for (const std::string& other : side_names)
        if (other != party && !other.empty() && has(plain, other)) return std::nullopt;
    if (!document_title_is(plain, "营业执照") && !document_title_is(plain, "法定代表人身份证明")) return std::nullopt;
    // A licence must state this party as its holder. With party "甲公司", the line "名称：甲公司" loses its
    // label and colon and then matches exactly; a longer or shorter name does not.
    if (has(plain, "营业执照")) {
        const std::string own = no_ws(party);
        bool named = false;
        for (SV line : core::split_lines(plain)) {
            std::string l = no_ws(line);
            for (SV label : {"名称", "单位名称", "企业名称"}) {
                if (!SV(l).starts_with(label)) continue;
                // The loop below removes one byte for an ASCII colon and three for the full-width
                // one, which is its UTF-8 length.
                SV rest = SV(l).substr(label.size());
                while (rest.starts_with(":") || rest.starts_with("：")) rest.remove_prefix(rest.starts_with(":") ? 1 : 3);
                if (rest == own) named = true;
            }
        }
        if (!named) return std::nullopt;
    }
    const auto names = names_after_labels(plain, {"法定代表人", "法人代表"});
    const std::set<std::string> distinct(names.begin(), names.end());
    // The same name repeated under both labels still counts as one; two different names give no
    // answer instead of a guess.
    if (distinct.size() == 1) return *distinct.begin();
    return std::nullopt;
}

// Replaces each line that starts with the key and a full-width colon. An ASCII colon does not
// match, nothing is added when the key is absent, and lines are rejoined with "\n".
std::string rewrite_labeled_line(SV text, SV key, SV value) {
    std::string out;
    const std::string head = std::string(key) + "：";
    bool first = true;
    for (SV line : core::split_lines(text)) {
        if (!first) out += "\n";
        first = false;
        if (line.starts_with(head)) out += head + std::string(value);
        else out.append(line);
    }
    return out;
}

// An empty word is ignored. Without that test it would be found in any line and make the result
// false.
bool line_free_of(SV line, SV w1, SV w2) {
    return (w1.empty() || !has(line, w1)) && (w2.empty() || !has(line, w2));
}

void add_nonblank_parts(SV text, std::set<std::string>& set) {
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find("、", start);
        const SV piece = text.substr(start, at == SV::npos ? SV::npos : at - start);
        if (!core::is_blank(piece)) set.insert(std::string(piece));
        if (at == SV::npos) break;
        // Steps over the separator by its byte length, since "、" takes more than one byte in
        // UTF-8.
        start = at + std::string_view("、").size();
    }
}

std::vector<std::string> valid_iso_dates(const std::set<std::string>& set) {
    std::vector<std::string> out;
    for (const std::string& d : set)
        if (is_iso_calendar_date(d)) out.push_back(d);
    return out;
}

namespace {

// One or two ASCII digits after white space; none for none or three.
std::optional<int> read_one_or_two_digits(const std::vector<char32_t>& cs, std::size_t& pos) {
    while (pos < cs.size() && core::is_unicode_whitespace(cs[pos])) ++pos;
    // The entire run of digits is consumed before it is measured, so "123" is refused instead of
    // being read as 12. The position moves forward even on failure.
    std::size_t start = pos;
    while (pos < cs.size() && cs[pos] >= U'0' && cs[pos] <= U'9') ++pos;
    const std::size_t n = pos - start;
    if (n == 0 || n > 2) return std::nullopt;
    int v = 0;
    for (std::size_t i = start; i < pos; ++i) v = v * 10 + static_cast<int>(cs[i] - U'0');
    return v;
}

std::string two(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

}  // namespace

// Two passes collect dates into one set, so a date written both ways appears once. "2023年3月5日" and
// "2023/3/5" both become "2023-03-05".
std::set<std::string> dates_in_line_piece(SV piece_in) {
    const std::string piece = no_ws(piece_in);
    std::vector<char32_t> cs;
    for (core::Utf8Step s : core::Utf8Scalars(piece)) cs.push_back(s.scalar);
    std::set<std::string> out;
    // Begins at 4 because four digits must stand before "年"; the loop below can then look back
    // without passing the start.
    for (std::size_t i = 4; i < cs.size(); ++i) {
        if (cs[i] != U'年') continue;
        bool year = true;
        std::string y;
        for (std::size_t k = i - 4; k < i; ++k) {
            year = year && cs[k] >= U'0' && cs[k] <= U'9';
            y += static_cast<char>(cs[k]);
        }
        if (!year) continue;
        std::size_t pos = i + 1;
        auto month = read_one_or_two_digits(cs, pos);
        if (!month || pos >= cs.size() || cs[pos] != U'月' || *month < 1 || *month > 12) continue;
        ++pos;
        auto day = read_one_or_two_digits(cs, pos);
        // The day is compared with 1 to 31 whatever the month.
        if (!day || pos >= cs.size() || cs[pos] != U'日' || *day < 1 || *day > 31) continue;
        out.insert(y + "-" + two(*month) + "-" + two(*day));
    }
    // Numeric dates: maximal runs of digits, "-" and "/".
    for (std::size_t i = 0; i < piece.size();) {
        auto in_run = [&](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '/'; };
        if (!in_run(piece[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < piece.size() && in_run(piece[j])) ++j;
        std::string run = core::replace_every(SV(piece).substr(i, j - i), "/", "-");
        int y = 0, m = 0, d = 0;
        char tail = 0;
        // A count of exactly 3 means that nothing followed the day, so "2023-3-5-1" fails with 4.
        // The first hyphen at index 4 forces a four-character year, and a doubled hyphen reads as
        // a negative number that the range checks refuse.
        if (std::sscanf(run.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) == 3 && run.find('-') == 4 && y >= 1000 &&
            m >= 1 && m <= 12 && d >= 1 && d <= 31) {
            std::string iso = std::to_string(y) + "-" + two(m) + "-" + two(d);
            if (is_iso_calendar_date(iso)) out.insert(iso);
        }
        i = j;
    }
    return out;
}

}  // namespace qm::archive
