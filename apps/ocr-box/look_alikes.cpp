/*
 * Looks for signs of misreading in recognised Chinese text and reports them without changing the
 * text. The line checks decode UTF-8 into code points first, so that neighbouring characters can
 * be compared by index. find_look_alike_word works from tables built once on first use and gives
 * the word as read and as meant, which look_alike_reason turns into a sentence; the other line
 * checks answer yes or no from marks, digits and units alone. lines_with_stray_marks takes a whole
 * page instead, because a bracket may close on a later line, and gives line numbers counted from
 * 1.
 */
#include "look_alikes.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/core/utf8.h"

namespace qm::ocr_box {
namespace {

// Characters the Chinese model takes for one another, each group written
// together: within a group any character may be read for any other.
constexpr std::u32string_view kLookAlikeGroups[] = {
    U"己已巳", U"未末",   U"土士",   U"人入八", U"天夭关", U"千干于", U"日曰",   U"目且",   U"田由甲申", U"王玉主",
    U"大太犬", U"贝见",   U"刀力",   U"候侯",   U"拨拔",   U"券卷",   U"戍戌戊", U"赁凭",   U"货贷",     U"签等答",
    U"收牧",   U"借惜措", U"价份",   U"仟什",   U"佰伯",   U"元无",   U"万方",   U"利科",   U"合台",     U"同司",
    U"诉沂拆",   U"裁栽载", U"决诀",   U"原厚",   U"被彼披", U"证征",   U"函画",   U"理埋",   U"责贵",     U"任仕",
    U"赔陪",   U"债倩",   U"金全",   U"按接",   U"规观",   U"则侧",   U"应庄",   U"支文",   U"逾遍",     U"违韦",
    U"律津",   U"师帅",   U"议仪",   U"记纪",   U"录绿",   U"本木",   U"部剖",   U"租祖",   U"转传",     U"住往",
    U"市币",   U"县具",   U"经径",   U"项顶",   U"清请情", U"担坦",   U"抵低",   U"息思",   U"限很",     U"约钓",
    U"民氏",   U"审宙",   U"庭廷",   U"财材",   U"权杈",   U"义又",   U"股殷",   U"第弟",   U"号亏",     U"页贞",
    U"件伴",   U"字宇",   U"盖羔",   U"用甩",   U"失矢",   U"准淮",   U"复夏",   U"壹壶",   U"贰武",     U"叁参",
    U"陆陵",   U"柒染",   U"玖玫",   U"拾捨",   U"额颇",   U"款欺",   U"办为",   U"汇江",   U"息急",
};

// Common words of legal and financial papers: parties, procedure, contracts,
// loans, money, property, evidence, enforcement, companies, and the words
// that join them. Where a look-alike of a word is itself a common word
// (金额 and 全额), both stand here, so neither is taken for the other.
constexpr std::u32string_view kFieldWords[] = {
    // parties and people
    U"原告", U"被告", U"第三人", U"上诉人", U"被上诉人", U"申请人", U"被申请人", U"申请执行人", U"被执行人",
    U"当事人", U"代理人", U"委托代理人", U"法定代表人", U"负责人", U"出借人", U"借款人", U"担保人", U"保证人",
    U"债权人", U"债务人", U"出租人", U"承租人", U"买受人", U"出卖人", U"收款人", U"付款人", U"经办人", U"证人",
    U"律师", U"法官", U"审判员", U"审判长", U"书记员", U"人民陪审员", U"业主", U"股东", U"董事", U"监事", U"经理",
    U"总经理", U"本人", U"自己", U"双方", U"甲方", U"乙方", U"丙方", U"对方", U"他人", U"亲属", U"配偶",
    // courts and procedure
    U"法院", U"人民法院", U"本院", U"贵院", U"仲裁", U"仲裁委员会", U"起诉", U"起诉状", U"诉讼", U"诉讼请求",
    U"诉讼费", U"诉讼费用", U"诉讼时效", U"上诉", U"答辩", U"答辩状", U"反诉", U"撤诉", U"立案", U"受理", U"审理",
    U"开庭", U"庭审", U"法庭", U"审判", U"判决", U"判决书", U"裁定", U"裁定书", U"调解", U"调解书", U"和解",
    U"执行", U"强制执行", U"申请", U"申请书", U"管辖", U"送达", U"传票", U"传唤", U"举证", U"质证", U"认证",
    U"证据", U"证据目录", U"证明", U"证言", U"笔录", U"记录", U"纪录", U"纪要", U"案件", U"案由", U"本案", U"一审",
    U"二审", U"再审", U"裁判", U"依法", U"依照", U"根据", U"按照", U"规定", U"之规定", U"法律", U"法规", U"民法典",
    U"中华人民共和国", U"事实", U"理由", U"事实与理由", U"请求", U"主张", U"认为", U"支持", U"驳回", U"承担",
    U"维护", U"合法", U"合法权益", U"权益", U"权利", U"义务", U"责任", U"违约", U"违约责任", U"违约金", U"赔偿",
    U"损失", U"赔偿损失", U"继续履行", U"履行", U"全面履行", U"约定", U"依约", U"未按", U"按约", U"期限",
    U"期间", U"届满", U"逾期", U"逾期付款", U"催告", U"催款", U"催款函", U"律师函", U"致函", U"函件", U"通知",
    U"通知书", U"告知", U"声明", U"承诺", U"确认", U"异议", U"无异议", U"同意", U"签收", U"签字", U"签名", U"签订",
    U"签署", U"盖章", U"公章", U"印章", U"原件", U"复印件", U"副本", U"正本", U"附件", U"文件", U"材料", U"清单",
    U"目录", U"邮寄", U"快递", U"凭证", U"单据", U"收据", U"收条", U"借条", U"欠条", U"发票", U"票据", U"送货单",
    U"对账单", U"流水", U"银行流水", U"转账", U"汇款", U"支付", U"付款", U"收款", U"还款", U"借款", U"贷款",
    U"欠款", U"货款", U"价款", U"租金", U"押金", U"定金", U"订金", U"保证金", U"本金", U"利息", U"利率", U"年利率",
    U"月利率", U"罚息", U"复利", U"金额", U"全额", U"数额", U"余额", U"总额", U"差额", U"全部", U"部分", U"人民币",
    U"大写", U"小写", U"万元", U"元整", U"现金", U"账户", U"账号", U"银行", U"开户行", U"户名", U"收入", U"支出",
    U"费用", U"服务费", U"物业费", U"收费", U"收费标准", U"标准", U"计算", U"合计", U"共计", U"累计", U"结算",
    U"清偿", U"偿还", U"归还", U"返还", U"退还", U"交付", U"收货", U"发货", U"供应", U"交货", U"货物", U"设备",
    // contracts and property
    U"合同", U"协议", U"协议书", U"合同书", U"买卖合同", U"借款合同", U"租赁合同", U"租赁", U"出租", U"承租",
    U"转让", U"转达", U"传达", U"受让", U"抵押", U"质押", U"担保", U"保证", U"连带", U"连带责任", U"一般保证",
    U"条款", U"约定", U"解除", U"终止", U"变更", U"生效", U"有效", U"无效", U"效力", U"签约", U"履约", U"守约",
    U"房屋", U"房产", U"不动产", U"土地", U"车辆", U"股权", U"股份", U"财产", U"财产线索", U"存款", U"查封",
    U"冻结", U"扣押", U"扣划", U"划拨", U"拍卖", U"变卖", U"评估", U"物业", U"物业服务", U"业主委员会",
    // companies and places
    U"公司", U"有限公司", U"有限责任公司", U"股份有限公司", U"商贸", U"企业", U"单位", U"经营", U"经营范围",
    U"住所", U"住所地", U"居住", U"住址", U"地址", U"户籍", U"身份证", U"身份证号", U"联系电话", U"电话",
    U"市场", U"途径", U"途经", U"往来", U"来往",
    // time
    U"日期", U"时间", U"年度", U"月份", U"上午", U"下午", U"上年", U"下年", U"中午", U"中年", U"当日", U"次日",
    U"之日", U"之日起", U"以前", U"以后", U"之前", U"之后", U"此后", U"至今", U"截至", U"期满", U"到期",
    // joining words
    U"用于", U"关于", U"由于", U"对于", U"至于", U"基于", U"属于", U"等于", U"位于", U"于法有据", U"以及", U"及其",
    U"已经", U"已于", U"尚未", U"未能", U"未经", U"并未", U"从未", U"应当", U"应该", U"可以", U"不得", U"必须",
    U"如下", U"判决如下", U"特此", U"为此", U"因此", U"据此", U"综上", U"鉴于", U"但是", U"如果", U"若干",
    U"关系", U"之间", U"其中", U"以上", U"以下", U"上述", U"前述", U"相关", U"有关", U"多次", U"曾经", U"拒绝",
    U"为由", U"资金", U"周转", 
    U"提起", U"予以", U"是否", U"什么", U"知道", U"情况", U"清楚", U"问题", U"回答", U"陈述",
    U"事务所", U"律师事务所", U"委托", U"受托", U"授权", U"授权委托书", U"代理", U"特别授权", U"一般授权",
    U"贵司", U"本所", U"我方", U"你方", U"他方",
    // words of their own over a look-alike of a word above
    U"拆除", U"拆迁", U"拆分", U"拆卸", U"拆解", U"拆借", U"拆开", U"拆封", U"拆毁", U"拆改",
};

// Turns UTF-8 into code points; positions in the result count characters, not bytes.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const core::Utf8Step step = core::decode_utf8_at(s, i);
        // Moves on by at least one byte, since a step of length 0 would keep the loop at the same
        // place for good.
        i += step.length == 0 ? 1 : step.length;
        out.push_back(step.scalar);
    }
    return out;
}

std::string encode(std::u32string_view cps) {
    std::string out;
    for (const char32_t c : cps) core::append_utf8(out, c);
    return out;
}

// Lookup tables derived from the two lists above. They are not changed after they are built, so
// callers share one copy.
struct Tables {
    std::unordered_map<char32_t, std::u32string> alikes;  // a character -> the others of its group
    std::unordered_set<std::u32string> words;
    // A word with one character put to a look-alike -> the word.
    std::unordered_map<std::u32string, std::u32string> misread;
    // Length in characters of the longest word, 7 for 中华人民共和国. It bounds the windows tried at each
    // place of a line, so a longer word in the list makes each search do more work.
    std::size_t longest = 0;
};

const Tables& tables() {
    // Built by the first call; the language makes other threads wait until it is done. The word
    // set has to be complete before the misreadings are made, because each one is checked against
    // it.
    static const Tables t = [] {
        Tables t;
        // A character in two groups collects the others of both: 息 gets 思 from one and 急 from the
        // other. 思 and 急 do not become look-alikes of each other through it.
        for (const std::u32string_view group : kLookAlikeGroups)
            for (const char32_t c : group)
                for (const char32_t other : group)
                    if (other != c) t.alikes[c] += other;
        for (const std::u32string_view w : kFieldWords)
            if (w.size() >= 2) {
                t.words.emplace(w);
                t.longest = std::max(t.longest, w.size());
            }
        // Changes one character at a time, so 原告 gives 厚告. A word with two characters misread is
        // not in the table and will not be found.
        for (const std::u32string& w : t.words)
            for (std::size_t k = 0; k < w.size(); ++k) {
                const auto found = t.alikes.find(w[k]);
                if (found == t.alikes.end()) continue;
                for (const char32_t other : found->second) {
                    std::u32string v = w;
                    // The copy starts from the whole word each time, so changes do not add up.
                    // When two words lead to the same misreading, emplace keeps the one that came
                    // first, and the set promises no order.
                    v[k] = other;
                    // A look-alike that is a word of its own is no misreading.
                    if (!t.words.contains(v)) t.misread.emplace(std::move(v), w);
                }
            }
        return t;
    }();
    return t;
}

}  // namespace

// Gives the first listed word that the line seems to hold with one character misread, or nothing.
// One pass marks what the line already reads as proper words, and a second looks for misreadings
// outside those marks.
std::optional<LookAlikeWord> find_look_alike_word(std::string_view line) {
    const Tables& t = tables();
    const std::vector<char32_t> text = decode(line);
    const std::size_t n = text.size();
    // The places a word of the list covers, as the line is read.
    std::vector<bool> in_word(n, false);
    // All words are marked before any misreading is judged, because the word that explains a
    // character may start after the suspect one. In 亲自已经到场, 自已 looks like a misread 自己, but 已
    // belongs to 已经.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t len = 2; len <= t.longest && i + len <= n; ++len)
            if (t.words.contains(std::u32string(text.begin() + static_cast<std::ptrdiff_t>(i),
                                                text.begin() + static_cast<std::ptrdiff_t>(i + len))))
                std::fill(in_word.begin() + static_cast<std::ptrdiff_t>(i),
                          in_word.begin() + static_cast<std::ptrdiff_t>(i + len), true);
    // Longer windows go first, so 拆讼请求 is reported as 诉讼请求 and not just as 诉讼. The leftmost start
    // with a hit wins.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t len = t.longest; len >= 2; --len) {
            // Near the line's end the long windows do not fit, but a shorter one still may.
            if (i + len > n) continue;
            const std::u32string read(text.begin() + static_cast<std::ptrdiff_t>(i),
                                      text.begin() + static_cast<std::ptrdiff_t>(i + len));
            const auto found = t.misread.find(read);
            if (found == t.misread.end()) continue;
            const std::u32string& word = found->second;
            // A misreading differs from its word in exactly one place, so the first difference is
            // the suspect character.
            std::size_t changed = 0;
            while (changed < len && read[changed] == word[changed]) ++changed;
            // The character as read belongs to a word of its own there.
            if (in_word[i + changed]) continue;
            return LookAlikeWord{encode(read), encode(word)};
        }
    return std::nullopt;
}

// Two signs of a semicolon that stands for a colon: a colon right beside it, or a short label of
// Chinese characters before it at the start of the line, as in 案由；买卖合同纠纷. `goes_on` switches off
// the second sign only.
bool semicolon_for_colon(std::string_view line, bool goes_on) {
    const std::vector<char32_t> text = decode(line);
    auto han = [](char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF); };
    auto colon = [](char32_t c) { return c == U'：' || c == U':'; };
    std::size_t start = 0;
    while (start < text.size() && text[start] == U' ') ++start;
    for (std::size_t k = start; k < text.size(); ++k) {
        if (text[k] != U'；' && text[k] != U';') continue;
        if ((k > 0 && colon(text[k - 1])) || (k + 1 < text.size() && colon(text[k + 1]))) return true;
        // Counts from the first character that is not a space. One to six are taken as a label; a
        // semicolon that opens the line has 0 and is passed over, and a longer run is more likely
        // a clause.
        const std::size_t label = k - start;
        if (!goes_on && label >= 1 && label <= 6 && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start),
                                                    text.begin() + static_cast<std::ptrdiff_t>(k), han))
            return true;
    }
    return false;
}

// Gives the lines with marks that cannot stand together or brackets and quotes without a partner,
// each line once and in rising order.
std::vector<int> lines_with_stray_marks(std::string_view page_text) {
    constexpr std::u32string_view pauses = U"，、；：。";
    constexpr std::u32string_view opening = U"（“《【";
    constexpr std::u32string_view closing = U"）”》】";
    auto in = [](std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; };
    std::vector<int> out;
    // One line can break several rules, so a number that is already there is not added again.
    auto add = [&](int line) {
        if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
    };
    // Brackets and quotes open on the page, each with its line.
    std::vector<std::pair<char32_t, int>> open;
    int line = 1;
    char32_t before = 0;  // the character before this one on its line, spaces aside
    for (const char32_t c : decode(page_text)) {
        // The neighbour is forgotten at a line break, so a mark that ends one line is not judged
        // against one that starts the next. The open brackets are kept.
        if (c == U'\n') {
            ++line;
            before = 0;
            continue;
        }
        if (c == U' ' || c == U'\t') continue;
        if (before != 0) {
            // Stray pairs are two pauses in a row, an opening mark followed by a pause or a
            // closing mark, “ followed by （, and a pause before a closing bracket. The last rule
            // leaves out 。 before a bracket and any pause before ”, so 。） and ，” are let through.
            const bool stray = (in(pauses, before) && in(pauses, c)) ||
                               (in(opening, before) && (in(pauses, c) || in(closing, c))) ||
                               (before == U'“' && c == U'（') ||
                               (in(std::u32string_view(U"，、；："), before) && in(std::u32string_view(U"）》】"), c));
            if (stray) add(line);
        }
        if (c == U'（' || c == U'《' || c == U'【') open.emplace_back(c, line);
        if (c == U'“') open.emplace_back(c, line);
        if (c == U'）' || c == U'》' || c == U'】' || c == U'”') {
            const char32_t pair = c == U'）' ? U'（' : c == U'》' ? U'《' : c == U'】' ? U'【' : U'“';
            if (!open.empty() && open.back().first == pair) open.pop_back();
            else add(line);
        }
        before = c;
    }
    for (const auto& [c, at] : open) add(at);
    // Marks left open are added last though they may stand on early lines, so the list has to be
    // sorted here.
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

bool is_digit(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'０' && c <= U'９'); }
// 〇 lies outside both ranges and is named on its own, so that years such as 二〇二五 count as Chinese
// characters throughout.
bool is_han(char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || c == U'〇'; }
bool is_latin(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
// Digits and ten only: 百, 千 and 两 do not count as numerals here.
bool is_numeral(char32_t c) { return std::u32string_view(U"〇零一二三四五六七八九十").find(c) != std::u32string_view::npos; }

}  // namespace

bool letter_in_number(std::string_view line) {
    // Only what touches the letter counts: "30000 | 2025" is a table's
    // border between two numbers.
    const std::vector<char32_t> t = decode(line);
    // Starts at the second character and stops before the last, so both neighbours exist. A letter
    // at either edge of the line is not judged.
    for (std::size_t k = 1; k + 1 < t.size(); ++k) {
        const char32_t c = t[k], before = t[k - 1], after = t[k + 1];
        const bool zero = c == U'O' || c == U'o';
        const bool one = c == U'l' || c == U'I';
        if (!zero && !one) continue;
        // A Latin neighbour means a word or a code, not a lone misread digit, so 2OO5 is passed
        // over as well.
        if (is_latin(before) || is_latin(after)) continue;
        // At least one neighbour has to be a digit and the other a digit or a Chinese character:
        // 2O25 and 1O月 count, 第l条 does not. The line after next adds O between Chinese numerals,
        // as in 二O二五.
        const bool digits = (is_digit(before) && (is_digit(after) || is_han(after))) ||
                            (is_digit(after) && is_han(before));
        if (digits || (zero && is_numeral(before) && is_numeral(after))) return true;
    }
    return false;
}

// Finds a full date whose day runs straight into the text, such as 2025年3月15原告, where 日 or 号 was
// lost.
bool day_without_its_unit(std::string_view line) {
    std::vector<char32_t> t = decode(line);
    // Spaces go first, so 3 月 15 日 is read like 3月15日 and the steps below can rely on direct
    // neighbours.
    std::erase_if(t, [](char32_t c) { return c == U' ' || c == U'\t'; });
    auto number = [](char32_t c) { return is_digit(c) || is_numeral(c); };
    for (std::size_t k = 0; k < t.size(); ++k) {
        if (t[k] != U'年') continue;
        // The year's numbers, then the month's and the month.
        if (k == 0 || !number(t[k - 1])) continue;
        std::size_t m = k + 1;
        while (m < t.size() && number(t[m])) ++m;
        // No number after 年, or no 月 after that number, means this is not a date; the search goes
        // on with the next 年.
        if (m == k + 1 || m >= t.size() || t[m] != U'月') continue;
        std::size_t d = m + 1;
        while (d < t.size() && number(t[d])) ++d;
        // A day number that ends the line is not reported, since its unit may stand on the next
        // line.
        if (d == m + 1 || d >= t.size()) continue;
        // In 2025年3月15原告 the day ends at 原, a Chinese character that is neither unit, so the line
        // is reported. A day followed by a comma or a bracket is let through.
        if (is_han(t[d]) && t[d] != U'日' && t[d] != U'号') return true;
    }
    return false;
}

namespace {

// Whether the character at `k` of `t` begins a word or a place that starts
// with a conjunction's character (和解, 及时, 和田).
bool starts_with_conjunction_word(const std::vector<char32_t>& t, std::size_t k) {
    // Only the first two characters of an entry are compared, so an entry has to have at least
    // two, and a longer one would match on its first two alone.
    constexpr std::u32string_view words[] = {U"和解", U"和平", U"和谐", U"和睦", U"和好", U"和约", U"和田", U"和县",
                                             U"和龙", U"和顺", U"和静", U"和硕", U"和政", U"和林", U"及时", U"及早",
                                             U"及格", U"与会"};
    return k + 1 < t.size() &&
           std::ranges::any_of(words, [&](std::u32string_view w) { return w[0] == t[k] && w[1] == t[k + 1]; });
}

}  // namespace

// Finds 和, 及 or 与 right after the list comma, where one of the two is too many: 原告、和被告 is
// reported, 调解、和解 is not.
bool conjunction_after_list_comma(std::string_view line) {
    const std::vector<char32_t> t = decode(line);
    for (std::size_t k = 0; k + 1 < t.size(); ++k) {
        if (t[k] != U'、') continue;
        const char32_t c = t[k + 1];
        if (c != U'和' && c != U'及' && c != U'与') continue;
        // An innocent word does not end the search, because a later comma on the line may still be
        // followed by a conjunction.
        if (!starts_with_conjunction_word(t, k + 1)) return true;
    }
    return false;
}

// Finds 两 where 丙 was probably meant. The first rule rests on the line alone; the second applies
// only when the caller says that the page names its parties.
bool third_party_misread(std::string_view line, bool page_names_parties) {
    const std::vector<char32_t> t = decode(line);
    for (std::size_t k = 0; k + 1 < t.size(); ++k) {
        if (t[k] != U'两') continue;
        // 0 stands for the start of the line, where the second rule does not apply because there
        // is no word before 两方 to judge by.
        const char32_t before = k > 0 ? t[k - 1] : 0;
        // "甲、乙、两三方": the list of parties goes on with 丙.
        if (before == U'、' && k >= 2 && t[k - 2] == U'乙') return true;
        // "两方" on a paper that names its parties 甲方 and 乙方 stands for
        // 丙方, unless a word before it counts or picks them ("甲乙两方",
        // "甲、乙两方", "任何两方", "其中两方", "对立两方", "这两方").
        if (page_names_parties && t[k + 1] == U'方' && before != 0 && is_han(before) &&
            std::u32string_view(U"甲乙何中立这该此").find(before) == std::u32string_view::npos)
            return true;
    }
    return false;
}

namespace {

// The short names of the provinces that lead a plate number.
constexpr std::u32string_view kPlateProvinces = U"京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼";

bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }

}  // namespace

// Finds a plate number whose dot was read as a full stop or comma, such as 京A.12345. One with the
// proper · is not reported.
bool plate_number_mark(std::string_view line) {
    const std::vector<char32_t> t = decode(line);
    // The bound leaves room for province, letter, mark and at least one character after them.
    for (std::size_t k = 0; k + 3 < t.size(); ++k) {
        if (kPlateProvinces.find(t[k]) == std::u32string_view::npos || !is_upper(t[k + 1])) continue;
        const char32_t mark = t[k + 2];
        if (mark != U'.' && mark != U'。' && mark != U'，' && mark != U',') continue;
        // Five or six letters and digits, a digit among them, and nothing
        // of the kind after them; the reader may put a space after the mark.
        std::size_t start = k + 3;
        if (start < t.size() && t[start] == U' ') ++start;
        std::size_t end = start;
        bool digit = false;
        for (; end < t.size() && (is_upper(t[end]) || is_digit(t[end])); ++end)
            if (is_digit(t[end])) digit = true;
        const std::size_t length = end - start;
        // 京A.12345 has five characters with a digit and is reported, while seven in a row or
        // letters alone are not. The loop above stops at a small letter, so that case is turned
        // away here.
        if (digit && (length == 5 || length == 6) && (end == t.size() || !is_latin(t[end]))) return true;
    }
    return false;
}

// Finds two pause or decimal marks in a row between digits, as in 30,。000. A single mark is left
// alone, since it may be a proper separator.
bool stray_mark_in_number(std::string_view line) {
    const std::vector<char32_t> t = decode(line);
    auto mark = [](char32_t c) { return c == U',' || c == U'.' || c == U'，' || c == U'。' || c == U'、'; };
    // "1..10" is a range, as code and tables write one.
    for (std::size_t k = 1; k + 2 < t.size(); ++k)
        if (is_digit(t[k - 1]) && mark(t[k]) && mark(t[k + 1]) && is_digit(t[k + 2]) && !(t[k] == U'.' && t[k + 1] == U'.'))
            return true;
    return false;
}

// Finds 和 as a conjunction right after 。 or ；, where a sentence would hardly begin with it: 付款。和原告
// is reported, 付款。和解 is not. Unlike the check after a list comma, 及 and 与 are not looked at.
bool conjunction_after_sentence_end(std::string_view line) {
    const std::vector<char32_t> t = decode(line);
    // Asks for a character after 和 as well, so a line that breaks off right after it is not
    // judged.
    for (std::size_t k = 0; k + 2 < t.size(); ++k) {
        if (t[k] != U'。' && t[k] != U'；') continue;
        if (t[k + 1] != U'和') continue;
        if (!starts_with_conjunction_word(t, k + 1)) return true;
    }
    return false;
}


// Words the finding for the reader of the result; 厚告 found for 原告 gives “厚告”疑为“原告”（形近字）.
std::string look_alike_reason(const LookAlikeWord& found) {
    return "“" + found.read + "”疑为“" + found.word + "”（形近字）";
}

}  // namespace qm::ocr_box
