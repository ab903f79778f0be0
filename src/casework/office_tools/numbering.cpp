/*
 * Reads a template's word/numbering.xml, renders sample labels for its list levels, and restarts a
 * list by adding a w:num that shares the old one's abstract definition. For a restart,
 * numbering_restart_state loads the text once, restart_paragraph_numbering queues new elements and
 * an id remap in that state without editing the text, and write_numbering_part splices the queued
 * elements in. Labels take a separate path, from parse_numbering through sample_numbering_label to
 * format_level_number.
 */
#include "casework/office_tools/numbering.h"

#include <fmt/format.h>

#include "foundation/core/utf8.h"

namespace qm::office_tools {

namespace {

std::string chinese_counting(std::uint32_t n) {
    static const char* digits[] = {"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    if (n <= 9) return digits[n];
    // 10 stands apart because the next line would turn it into 十〇. 12 gives 十二, 25 gives 二十五 and
    // 20 stops at 二十. From 100 on the number stays in Arabic digits.
    if (n == 10) return "十";
    if (n < 20) return std::string("十") + digits[n - 10];
    if (n < 100) return std::string(digits[n / 10]) + "十" + (n % 10 ? digits[n % 10] : "");
    return std::to_string(n);
}

std::string roman(std::uint32_t n) {
    static const std::pair<std::uint32_t, const char*> table[] = {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"},
                                                                  {100, "C"},  {90, "XC"},  {50, "L"},  {40, "XL"},
                                                                  {10, "X"},   {9, "IX"},   {5, "V"},   {4, "IV"},
                                                                  {1, "I"}};
    std::string out;
    // Takes the largest value that still fits until nothing is left, which relies on the table's
    // falling order with the subtractive pairs in it: 1994 gives M, CM, XC, IV. Zero gives an
    // empty string.
    for (const auto& [value, text] : table)
        while (n >= value) out += text, n -= value;
    return out;
}

}  // namespace

// A part that is present but empty gives an empty string, which callers must keep apart from the
// empty optional of a template without the part.
std::expected<std::optional<std::string>, std::string> read_numbering_part(const TemplatePackage& package) {
    for (const auto& part : package.parts) {
        if (part.name != "word/numbering.xml") continue;
        if (!core::is_valid_utf8(part.bytes)) return std::unexpected(std::string("word/numbering.xml 不是 UTF-8 文本"));
        return std::optional<std::string>(part.bytes);
    }
    return std::optional<std::string>();
}

std::expected<NumberingModel, std::string> parse_numbering(std::string_view text) {
    auto tree = parse_xml_tree(text);
    if (!tree) return std::unexpected(tree.error());
    const XmlTree& t = *tree;
    NumberingModel model;
    for (std::size_t c : t.children(0)) {
        if (t.nodes[c].name == "w:num") {
            auto id = t.attr_u32(c, "w:numId");
            if (!id) continue;
            // Counted before the link to an abstract definition is looked at, so a w:num without
            // one still reserves its id and a new instance can't collide with it.
            model.max_num_id = std::max(model.max_num_id, *id);
            if (auto a = t.child(c, "w:abstractNumId"))
                if (auto value = t.attr_u32(*a, "w:val")) model.nums[*id] = *value;
        } else if (t.nodes[c].name == "w:abstractNum") {
            auto abstract = t.attr_u32(c, "w:abstractNumId");
            if (!abstract) continue;
            for (std::size_t l : t.children(c)) {
                if (t.nodes[l].name != "w:lvl") continue;
                auto ilvl = t.attr_u32(l, "w:ilvl");
                if (!ilvl) continue;
                // Starts from decimal, no text and start 1, and the same values stand in when a
                // child lacks its w:val. If a level is defined twice, the later one wins.
                NumberingLevel level;
                if (auto f = t.child(l, "w:numFmt")) level.num_fmt = t.attr(*f, "w:val").value_or("decimal");
                if (auto lt = t.child(l, "w:lvlText")) level.lvl_text = t.attr(*lt, "w:val").value_or("");
                if (auto s = t.child(l, "w:start")) level.start = t.attr_u32(*s, "w:val").value_or(1);
                model.levels[{*abstract, *ilvl}] = std::move(level);
            }
        }
    }
    return model;
}

std::string format_level_number(std::string_view format, std::uint32_t n) {
    // Zero-based position for the letters and the circled digits; an n of 0 is held at 0 instead
    // of wrapping below zero. Letters repeat after 26, so 27 gives A again.
    const std::uint32_t m = n >= 1 ? n - 1 : 0;
    if (format == "decimal") return std::to_string(n);
    if (format == "decimalZero") return fmt::format("{:02}", n);
    if (format == "upperRoman") return roman(n);
    if (format == "lowerRoman") return core::ascii_lower(roman(n));
    if (format == "upperLetter") return std::string(1, static_cast<char>('A' + m % 26));
    if (format == "lowerLetter") return std::string(1, static_cast<char>('a' + m % 26));
    if (format == "decimalFullWidth") {
        std::string out;
        for (char c : std::to_string(n)) core::append_utf8(out, static_cast<char32_t>(0xFF10 + (c - '0')));
        return out;
    }
    if (format == "decimalEnclosedParen") return "(" + std::to_string(n) + ")";
    if (format == "decimalEnclosedCircle") {
        // The circled digits from 1 to 20 are consecutive code points, so 20 is 0x2460 + 19, which
        // is ⑳. Outside that range plain digits are used.
        if (n >= 1 && n <= 20) {
            std::string out;
            core::append_utf8(out, static_cast<char32_t>(0x2460 + m));
            return out;
        }
        return std::to_string(n);
    }
    if (format == "chineseCounting" || format == "chineseCountingThousand" || format == "ideographDigital" ||
        format == "ideographTraditional" || format == "japaneseCounting" || format == "taiwaneseCounting" ||
        format == "taiwaneseCountingThousand")
        return chinese_counting(n);
    if (format == "chineseLegalSimplified" || format == "ideographLegalTraditional") {
        static const char* digits[] = {"零", "壹", "贰", "叁", "肆", "伍", "陆", "柒", "捌", "玖"};
        return n <= 9 ? std::string(digits[n]) : std::to_string(n);
    }
    return "?" + std::string(format);
}

// Follows num_id to its abstract definition and then to the level; a gap at any step gives the
// same fallback text. The numbers come from the levels' start values, not from counting
// paragraphs, so the label is an example and not the paragraph's real number.
std::string sample_numbering_label(const std::optional<NumberingModel>& model, std::uint32_t num_id, std::uint32_t level) {
    const std::string unknown = "无法解析格式";
    if (!model) return unknown;
    auto abstract = model->nums.find(num_id);
    if (abstract == model->nums.end()) return unknown;
    auto found = model->levels.find({abstract->second, level});
    if (found == model->levels.end()) return unknown;
    const NumberingLevel& lvl = found->second;
    std::string inner;
    if (lvl.num_fmt == "bullet") {
        inner = "项目符号";
    } else if (lvl.num_fmt == "none") {
        inner = "无编号";
    } else {
        const std::string& p = lvl.lvl_text;
        for (std::size_t i = 0; i < p.size(); ++i) {
            // %1 to %9 name levels counted from 1, while the map counts from 0. With a level 0
            // that starts at 12 in chineseCounting, 第%1条 becomes 第十二条. A level that isn't defined
            // shows as 1, and any other % is copied as it is.
            if (p[i] == '%' && i + 1 < p.size() && p[i + 1] >= '1' && p[i + 1] <= '9') {
                const std::uint32_t d = static_cast<std::uint32_t>(p[i + 1] - '1');
                auto other = model->levels.find({abstract->second, d});
                inner += other == model->levels.end() ? "1" : format_level_number(other->second.num_fmt, other->second.start);
                ++i;
            } else {
                inner += p[i];
            }
        }
    }
    return "样例「" + inner + "」";
}

// A failure is kept in numbering_error rather than returned, so a template with unusable numbering
// only fails once a restart is asked for.
NumberingRestartState numbering_restart_state(const TemplatePackage& package) {
    NumberingRestartState state;
    auto text = read_numbering_part(package);
    if (!text) {
        state.numbering_error = "numbering.xml 无法解析：" + text.error();
        return state;
    }
    if (!*text) {
        state.numbering_error = "模板没有 numbering.xml，不能重启编号";
        return state;
    }
    auto model = parse_numbering(**text);
    if (!model) {
        state.numbering_error = "numbering.xml 无法解析：" + model.error();
        return state;
    }
    state.numbering_text = std::move(**text);
    state.next_num_id = model->max_num_id + 1;
    return state;
}

std::expected<void, std::string> restart_paragraph_numbering(
    NumberingRestartState& state, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& numbering,
    std::string_view label) {
    // In WordprocessingML a numId of 0 means the paragraph has no numbering, so there is no list
    // to restart.
    if (!numbering || numbering->first == 0)
        return std::unexpected(fmt::format(
            "{}：restart_numbering 只能用于自己带编号（numPr）的段落；这一段没有直接编号（样式带的编号不支持）。", label));
    if (!state.numbering_text)
        return std::unexpected(fmt::format("{}：{}", label,
                                           state.numbering_error.empty() ? "模板没有 numbering.xml，不能重启编号"
                                                                         : state.numbering_error));
    // The tree is built from the loaded text, where earlier restarts don't appear. num_id must
    // therefore be an id found in that text, and a second restart copies the same source instance
    // again.
    auto tree = parse_xml_tree(*state.numbering_text);
    if (!tree) return std::unexpected(fmt::format("{}：{}", label, tree.error()));
    const XmlTree& t = *tree;
    const auto [num_id, ilvl] = *numbering;
    std::optional<std::size_t> num;
    for (std::size_t c : t.children(0))
        if (t.nodes[c].name == "w:num" && t.attr_u32(c, "w:numId") == num_id) {
            num = c;
            break;
        }
    if (!num) return std::unexpected(fmt::format("{}：numbering.xml 里找不到 numId={}，不能重启编号", label, num_id));
    auto abstract = t.child(*num, "w:abstractNumId");
    if (!abstract) return std::unexpected(fmt::format("{}：numId={} 缺少 abstractNumId，不能重启编号", label, num_id));
    std::vector<std::pair<std::uint32_t, std::string>> overrides;
    std::vector<std::size_t> override_nodes;
    for (std::size_t c : t.children(*num))
        if (t.nodes[c].name == "w:lvlOverride") {
            overrides.emplace_back(t.attr_u32(c, "w:ilvl").value_or(0), std::string(t.outer(c)));
            override_nodes.push_back(c);
        }
    const std::string start_one = "<w:startOverride w:val=\"1\"/>";
    std::optional<std::size_t> same;
    for (std::size_t k = 0; k < overrides.size(); ++k)
        if (overrides[k].first == ilvl) {
            same = k;
            break;
        }
    // Without an override for this level, one is inserted before the first higher level to keep
    // them in order: 1 goes between 0 and 2.
    if (!same) {
        std::size_t at = overrides.size();
        for (std::size_t k = 0; k < overrides.size(); ++k)
            if (overrides[k].first > ilvl) {
                at = k;
                break;
            }
        overrides.insert(overrides.begin() + static_cast<long>(at),
                         {ilvl, fmt::format("<w:lvlOverride w:ilvl=\"{}\">{}</w:lvlOverride>", ilvl, start_one)});
    } else {
        const std::size_t node = override_nodes[*same];
        std::string rebuilt = t.open_tag(node);
        bool replaced = false;
        for (std::size_t c : t.children(node)) {
            if (t.nodes[c].name == "w:startOverride") {
                // The first w:startOverride becomes 1 and further ones are dropped, so start
                // values 4 and 6 end up as a single 1. Other children are copied unchanged.
                if (!replaced) rebuilt += start_one;
                replaced = true;
                continue;
            }
            rebuilt += t.outer(c);
        }
        // Goes right after the opening tag, since the schema wants w:startOverride ahead of w:lvl.
        if (!replaced) rebuilt.insert(t.open_tag(node).size(), start_one);
        rebuilt += "</" + t.nodes[node].name + ">";
        overrides[*same].second = std::move(rebuilt);
    }
    // Taken after the last check, so a refused restart uses up no id and leaves the state as it
    // was.
    const std::uint32_t new_id = state.next_num_id++;
    std::string element = fmt::format("<w:num w:numId=\"{}\">", new_id) + std::string(t.outer(*abstract));
    for (const auto& o : overrides) element += o.second;
    element += "</w:num>";
    state.new_num_elements.push_back(std::move(element));
    // Replaces the entry of an earlier restart, so a later lookup finds the newest instance.
    state.num_id_remap[num_id] = new_id;
    ++state.restarted;
    return {};
}

std::expected<std::optional<std::string>, std::string> write_numbering_part(std::string_view text,
                                                                            const std::vector<std::string>& new_num_elements) {
    if (new_num_elements.empty()) return std::optional<std::string>();
    auto tree = parse_xml_tree(text);
    if (!tree) return std::unexpected(tree.error());
    // The schema puts w:num before w:numIdMacAtCleanup, so the new elements go ahead of it if
    // present, and otherwise just inside the end of the root. The offsets point into text, so
    // everything around the splice stays byte for byte.
    std::size_t at = tree->nodes[0].inner_end;
    for (std::size_t c : tree->children(0))
        if (tree->nodes[c].name == "w:numIdMacAtCleanup") {
            at = tree->nodes[c].outer_start;
            break;
        }
    std::string out(text.substr(0, at));
    for (const auto& e : new_num_elements) out += e;
    out += text.substr(at);
    return std::optional<std::string>(std::move(out));
}

}  // namespace qm::office_tools
