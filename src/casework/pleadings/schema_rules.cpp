// The 50 court forms, built by the rules of their printed layouts: the party
// rows of each role, then the numbered rows of each section. A row is given
// by one line:
//   "标题"                     one free answer ("内容")
//   "标题:键1|键2"             the printed labels, each a free answer
//   "标题?选项1|选项2"         a question: the boxes of "选项"
//   "标题?选项1|选项2>键1|键2"  the boxes, then the details printed after them
// Labels are kept exactly as printed, so a line may carry an empty option.
#include <stdexcept>

#include "casework/pleadings/pleadings.h"

namespace qm::pleadings {
namespace {

// Cuts at each separator and keeps empty pieces: "是|否" gives two strings, "a||b" gives three with
// an empty one in the middle, and an empty text gives one empty string, not an empty list. Callers
// that want nothing for an empty text must test for it first.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(sep, start);
        // When no separator is left the count has to be npos itself; npos - start happens to work
        // for substr too, but the explicit case says that the rest of the text is meant.
        out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Makes the one kind of key that has no options. The tests hold a key to be text exactly when its
// option list is empty, so choices must go through the two helpers below.
ElementKey text_key(std::string key, bool required = false) {
    return ElementKey{std::move(key), ElementKind::Text, {}, required};
}
// A choice key is never required; the required key of a party row is its name, which is free text.
ElementKey select_key(std::string key, std::vector<std::string> options) {
    return ElementKey{std::move(key), ElementKind::Select, std::move(options), false};
}
// Differs from select_key only in the kind. Line notation always makes this kind for its "选项" key,
// so a Select needs a row built in code.
ElementKey box_key(std::string key, std::vector<std::string> options) {
    return ElementKey{std::move(key), ElementKind::Checkbox, std::move(options), false};
}

// Turns one line of the notation into a row that is neither repeatable nor has a required key. For
// example "借款期限?有约定|无约定>期限" gives the title 借款期限, a checkbox key 选项 with the options 有约定 and 无约定,
// and a text key 期限. Only the ASCII marks have a meaning; full-width punctuation and "、" stay part
// of a label.
ElementRow line_row(std::string row_id, std::string_view line) {
    ElementRow row;
    row.row_id = std::move(row_id);
    const auto ask = line.find('?');
    const auto colon = line.find(':');
    // The question mark is tested before the colon, so in a line with both marks the colon is
    // ordinary text of the title, an option or a detail.
    if (ask != std::string_view::npos) {
        row.title = std::string(line.substr(0, ask));
        std::string_view rest = line.substr(ask + 1);
        std::string_view details;
        // The '>' is looked for only behind the question mark. The details must be cut off before
        // the options are split, or the last option would swallow the first detail label.
        if (const auto gt = rest.find('>'); gt != std::string_view::npos) {
            details = rest.substr(gt + 1);
            rest = rest.substr(0, gt);
        }
        row.keys.push_back(box_key("选项", split(rest, '|')));
        // Without this test a line ending in '>' would get a detail key with an empty label,
        // because splitting an empty text gives one empty piece.
        if (!details.empty())
            for (auto& k : split(details, '|')) row.keys.push_back(text_key(std::move(k)));
    } else if (colon != std::string_view::npos) {
        row.title = std::string(line.substr(0, colon));
        // A single label after the colon still replaces the default one: "医疗费:金额" has the key 金额,
        // not 内容.
        for (auto& k : split(line.substr(colon + 1), '|')) row.keys.push_back(text_key(std::move(k)));
    } else {
        row.title = std::string(line);
        row.keys.push_back(text_key("内容"));
    }
    return row;
}

// A section of numbered rows: `prefix` followed by the running number.
ElementSection numbered(std::string header, std::string_view prefix, std::initializer_list<std::string_view> lines) {
    // Header and prefix are independent: several sections may share a printed header style, but
    // two sections of one form must not share a prefix, since both would start again at 1 and
    // repeat row ids.
    ElementSection s{std::move(header), {}};
    int n = 0;
    // The counter is raised before use, so the first row gets 1. A row id follows from the
    // position of its line: inserting a line in the middle renumbers the rows after it, and
    // answers stored under the old ids then belong to other rows.
    for (auto line : lines) s.rows.push_back(line_row(std::string(prefix) + std::to_string(++n), line));
    return s;
}

// Returns one of two lists that live as long as the program. The callers hand the result to
// select_key by value, so each form owns a copy and the shared lists stay unchanged.
const std::vector<std::string>& organisation_types(bool listed) {
    static const std::vector<std::string> plain = {
        "有限责任公司", "股份有限公司", "其他企业法人", "事业单位", "社会团体", "基金会", "社会服务机构", "机关法人",
        "农村集体经济组织法人", "城镇农村的合作经济组织法人", "基层群众性自治组织法人", "个人独资企业", "合伙企业",
        "不具有法人资格的专业服务机构"};
    static const std::vector<std::string> with_listed = [] {
        auto v = plain;
        // Index 2 puts 上市公司 between 股份有限公司 and 其他企业法人, turning 14 types into 15. It works on a
        // copy, which leaves the plain list as it is, and needs that list to be initialised first,
        // as it is above.
        v.insert(v.begin() + 2, "上市公司");
        return v;
    }();
    return listed ? with_listed : plain;
}

// How a form prints its organisation rows.
struct Print {
    // Affects the two labels with a slash in legal_row. authority_row takes no Print and always
    // has the spaced form.
    bool spaced_slash = true;     // "注册地 / 登记地" or "注册地/登记地"
    bool credit_code = true;      // 统一社会信用代码
    // Affects only the option list of the type key; the number of keys on the row stays the same.
    bool listed = false;          // 上市公司 among the types
    bool ascii_brackets = false;  // "(法人、非法人组织)"
    bool bank = false;            // 银行账号, 开户名, 开户行 of an applicant
};

// The row for a party who is a natural person: "plaintiff" and "原告" give the id plaintiff_natural
// and the title 原告（自然人）. Only the name is required. It has 11 keys, or 14 with the bank details.
ElementRow natural_row(std::string role_id, std::string_view role, const Print& p, bool bank = false) {
    // The last member makes the row repeatable, so several plaintiffs become several instances of
    // one row instead of several rows.
    ElementRow row{role_id + "_natural", std::string(role) + (p.ascii_brackets ? "(自然人)" : "（自然人）"), {}, true};
    row.keys = {text_key("姓名", true),  select_key("性别", {"男", "女"}),
                text_key("出生日期"),    text_key("民族"),
                text_key("工作单位"),    text_key("职务"),
                text_key("联系电话"),    text_key("住所地（户籍所在地）"),
                text_key("经常居住地"),  text_key("证件类型"),
                text_key("证件号码")};
    if (bank)
        for (const char* k : {"银行账号", "开户名", "开户行"}) row.keys.push_back(text_key(k));
    return row;
}

// The counterpart for organisations, with the suffix _legal and the name as its one required key.
// With the usual settings it has 9 keys, or 12 with the bank details.
ElementRow legal_row(std::string role_id, std::string_view role, const Print& p, bool bank = false) {
    ElementRow row{role_id + "_legal",
                   std::string(role) + (p.ascii_brackets ? "(法人、非法人组织)" : "（法人、非法人组织）"), {}, true};
    row.keys = {text_key("名称", true), text_key("住所地（主要办事机构所在地）"),
                text_key(p.spaced_slash ? "注册地 / 登记地" : "注册地/登记地"),
                text_key(p.spaced_slash ? "法定代表人 / 负责人" : "法定代表人/负责人"), text_key("职务"),
                text_key("联系电话")};
    // From here the order of the pushes is the printed order: code, bank details, type, ownership.
    // Since the middle parts are optional, a key after them has no fixed index and is better found
    // by its label or from the end.
    if (p.credit_code) row.keys.push_back(text_key("统一社会信用代码"));
    if (bank)
        for (const char* k : {"银行账号", "开户名", "开户行"}) row.keys.push_back(text_key(k));
    // The list is copied into the key here.
    row.keys.push_back(select_key("类型", organisation_types(p.listed)));
    row.keys.push_back(select_key("所有制性质", {"国有", "控股", "参股", "民营"}));
    return row;
}

// The defaults serve a form with one agent row. A second one in the same form must pass its own
// id, as row ids may not repeat. The first key is a single box, 有, and the name is required only
// within an instance that is actually given.
ElementRow agent_row(std::string row_id = "agent", std::string title = "委托诉讼代理人") {
    ElementRow row{std::move(row_id), std::move(title), {}, true};
    row.keys = {box_key("选项", {"有"}), text_key("姓名", true), text_key("单位"), text_key("职务"),
                text_key("联系电话"), select_key("代理权限", {"一般授权", "特别授权", "无"})};
    return row;
}

// A party printed on one row whatever its kind, such as an authority.
ElementRow authority_row(std::string row_id, std::string title) {
    ElementRow row{std::move(row_id), std::move(title), {}, true};
    // Six keys, with neither type nor ownership, and a label set that does not follow a form's
    // Print settings.
    row.keys = {text_key("名称", true), text_key("住所地"), text_key("法定代表人 / 负责人"), text_key("职务"),
                text_key("联系电话"), text_key("统一社会信用代码")};
    return row;
}

// The person row of the criminal forms. Unlike natural_row it uses id and title exactly as given,
// without adding a suffix or 自然人, and it asks for education and occupation instead of employer and
// post.
ElementRow person_row(std::string row_id, std::string title) {
    ElementRow row{std::move(row_id), std::move(title), {}, true};
    row.keys = {text_key("姓名", true), select_key("性别", {"男", "女"}), text_key("出生日期"), text_key("民族"),
                text_key("文化程度"), text_key("职业或工作单位及职务"), text_key("住址"), text_key("联系电话"),
                text_key("证件类型"), text_key("证件号码")};
    return row;
}

// Adds the natural person first and the organisation second, an order that readers of the form see
// and tests index by. Calling it twice in one section needs two different role ids. The bank flag
// applies to both rows.
void both_kinds(ElementSection& s, const char* role_id, const char* role, const Print& p, bool bank = false) {
    s.rows.push_back(natural_row(role_id, role, p, bank));
    s.rows.push_back(legal_row(role_id, role, p, bank));
}

// Gives 7 rows by default: two for the plaintiff, the agent, two for the defendant and two for the
// third party. A second agent makes 8.
ElementSection civil_parties(const Print& p = {}, bool third_party = true, bool second_agent = false) {
    ElementSection s{"当事人信息", {}};
    both_kinds(s, "plaintiff", "原告", p);
    // The agent stands directly behind the plaintiff because the printed form gives an agent to
    // the filing side; the defendant gets no such row.
    s.rows.push_back(agent_row());
    if (second_agent) s.rows.push_back(agent_row("agent_2", "委托诉讼代理人（其他）"));
    both_kinds(s, "defendant", "被告", p);
    if (third_party) both_kinds(s, "third_party", "第三人", p);
    return s;
}

// The side that files is now the respondent, so the agent follows 答辩人. The opponent keeps the id
// plaintiff although it is printed as 被答辩人, so the same role has the same row id in complaint and
// defence. There is no third party.
ElementSection defence_parties(const Print& p = {}) {
    ElementSection s{"当事人信息", {}};
    both_kinds(s, "respondent", "答辩人", p);
    s.rows.push_back(agent_row());
    both_kinds(s, "plaintiff", "被答辩人", p);
    return s;
}

// The defendant here is an authority and takes one row with the bare id defendant, without
// _natural or _legal; code that looks for those suffixes will not find it. The section has 6 rows.
ElementSection admin_parties(std::string authority_title, const Print& p = {}) {
    ElementSection s{"当事人信息", {}};
    both_kinds(s, "plaintiff", "原告", p);
    s.rows.push_back(agent_row());
    s.rows.push_back(authority_row("defendant", std::move(authority_title)));
    both_kinds(s, "third_party", "第三人", p);
    return s;
}

// Three rows, mediation_r1 to mediation_r3; only the second has a detail key after its boxes. The
// criminal forms use the same prefix for a section of their own, so the two cannot stand in one
// form.
ElementSection mediation() {
    return numbered("对纠纷解决方式的意愿", "mediation_r",
                    {"是否了解调解作为非诉讼纠纷解决方式?了解|不了解",
                     "是否考虑先行调解?是|否|暂不确定>具体意见", "是否愿意接受在线调解?是|否"});
}

// Only the printed header varies. Both rows come along under either header, so a form that needs
// the second row alone has to write its own section, as the divorce complaint does.
ElementSection preservation(std::string header = "约定管辖和诉前保全") {
    return numbered(std::move(header), "jurisdiction_",
                    {"有无仲裁、法院管辖约定?有|无>合同条款及内容",
                     "是否已经申请诉前保全?是|否>保全法院|保全时间|保全案号"});
}

// The first three arguments are all strings, so the compiler will not notice a swapped name and
// category; the order is id, name, category.
ElementTemplateSchema schema(std::string id, std::string name, std::string category,
                             std::vector<ElementSection> sections) {
    return ElementTemplateSchema{std::move(id), std::move(name), std::move(category), std::move(sections)};
}

// A civil complaint: parties, claims, jurisdiction, facts, mediation.
ElementTemplateSchema complaint(std::string id, std::string name, ElementSection claims, ElementSection facts,
                                const Print& p = {}, std::string preservation_header = "约定管辖和诉前保全") {
    // The caller supplies claims and facts as finished sections, which lets it choose between
    // numbered lines and the shared contract lines. The other three sections and the category are
    // fixed. A form with anything in between, such as a section on foreign elements, has to call
    // schema directly.
    return schema(std::move(id), std::move(name), "起诉状",
                  {civil_parties(p), std::move(claims), preservation(std::move(preservation_header)),
                   std::move(facts), mediation()});
}

// Stands before the parties in a defence, which is why the parties are the second section there.
ElementSection case_numbers() {
    return numbered("案号信息", "case_no_r", {"案号", "案由"});
}

// The reply to the claims is always defense_item_1; the form's own lines follow from
// defense_item_2. Three extra lines, as for the divorce defence, therefore end at defense_item_4.
ElementSection defence_items(std::initializer_list<std::string_view> extra) {
    ElementSection s = numbered("答辩事项", "defense_item_",
                                {"对诉讼请求的确认?全部确认|部分确认|全部不确认>不确认的请求及理由"});
    // Starts at 1 because that number is already taken by the fixed row.
    int n = 1;
    for (auto line : extra) s.rows.push_back(line_row("defense_item_" + std::to_string(++n), line));
    return s;
}

ElementTemplateSchema defence(std::string id, std::string name, std::initializer_list<std::string_view> items,
                              std::initializer_list<std::string_view> facts) {
    std::vector<ElementSection> sections{case_numbers(), defence_parties(), defence_items(items)};
    // A form without fact lines gets no facts section at all instead of an empty one, so it has
    // four sections where the others have five.
    if (facts.size() > 0) sections.push_back(numbered("事实与理由", "fact_r", facts));
    sections.push_back(mediation());
    return schema(std::move(id), std::move(name), "答辩状", std::move(sections));
}

// One question with three details, giving four keys; the prefix must stay free in the forms that
// include it.
ElementSection related_cases() {
    return numbered("关联案件信息", "related_case_r",
                    {"是否存在关联案件?是|否>关联案件案号|关联案件审理法院|关联案件状态"});
}
// Uses the prefix foreign_related_, as do the sections 涉外因素 written out for the maritime forms, so
// a form can take one or the other but not both.
ElementSection foreign_related() {
    return numbered("涉外及涉港澳台", "foreign_related_",
                    {"是否涉外或涉港澳台?是|否>涉及国家或地区|当事人身份", "是否需要公证认证手续?是|否>办理情况"});
}
// Its ids, liability_1 to liability_5, stay clear of the evidence rows, whose prefix is
// liability_evidence_r, and both are used together in the civil IP forms.
ElementSection liability() {
    return numbered("责任承担", "liability_",
                    {"停止侵害?是|否>具体行为", "赔偿损失:赔偿数额|计算方式", "合理开支:数额|构成",
                     "是否主张惩罚性赔偿?是|否>倍数及依据", "其他责任承担方式"});
}
// The numbers 1 to 4 are part of the printed headers, not computed. The order must therefore stay
// as it is, and a form that takes fewer sections has to take them from the front.
std::vector<ElementSection> ip_evidence() {
    return {numbered("1.权利基础证据", "rights_evidence_r", {"权利证书或登记文件", "权利状态及有效期", "权利人及授权情况"}),
            numbered("2.被诉侵权行为证据", "infringement_evidence_r",
                     {"侵权行为的发现时间与方式", "取证方式?公证|时间戳|区块链|其他>取证说明", "被诉侵权产品或服务"}),
            numbered("3.责任承担证据", "liability_evidence_r", {"损失或获利的证据", "合理开支票据"}),
            numbered("4.其他证据", "other_evidence_r", {"其他证据"})};
}

// An IP civil complaint: the facts rows follow the right at stake.
ElementTemplateSchema ip_civil(std::string id, std::string name, ElementSection claims, ElementSection facts,
                               std::vector<ElementSection> extra = {}) {
    // The parties come with listed companies among the types, a third party and a second agent.
    // Without extra sections a form has 10: these six and four of evidence.
    std::vector<ElementSection> sections{civil_parties(Print{.listed = true}, true, true), std::move(claims),
                                         related_cases(), foreign_related(), std::move(facts), liability()};
    // The form's own sections go between liability and evidence. Their row prefixes must differ
    // from the shared ones above, since row ids are unique over the whole form.
    for (auto& s : extra) sections.push_back(std::move(s));
    // The temporary vector lives until the loop ends, so moving its sections out one by one is
    // valid.
    for (auto& s : ip_evidence()) sections.push_back(std::move(s));
    return schema(std::move(id), std::move(name), "知识产权", std::move(sections));
}

// An IP administrative complaint against a review decision.
ElementTemplateSchema ip_admin(std::string id, std::string name, std::initializer_list<std::string_view> claims,
                               std::initializer_list<std::string_view> facts, std::size_t evidence_sections = 4) {
    // Unlike the civil form this one has an authority as defendant and no liability section. With
    // all the evidence it has 9 sections.
    std::vector<ElementSection> sections{admin_parties("被告（行政机关）", Print{.listed = true}),
                                         numbered("诉讼请求", "claim_", claims), related_cases(), foreign_related(),
                                         numbered("事实与理由", "fact_r", facts)};
    auto ev = ip_evidence();
    // Takes sections from the front, so the printed numbers stay consecutive; 0 leaves the
    // evidence out, and a number above four has no further effect.
    for (std::size_t i = 0; i < ev.size() && i < evidence_sections; ++i) sections.push_back(std::move(ev[i]));
    return schema(std::move(id), std::move(name), "知识产权", std::move(sections));
}

ElementTemplateSchema private_prosecution(std::string id, std::string name, std::initializer_list<std::string_view> facts,
                                          bool split_accused, bool mediation_section) {
    ElementSection parties{"当事人信息", {}};
    // All party rows here are repeatable with one required name, as in the civil forms, although
    // the labels differ.
    parties.rows.push_back(person_row("private_prosecutor", "自诉人"));
    // Either the accused share one row, or natural persons and entities get a row each. An id
    // ending in _natural obliges the title to contain 自然人, which person_row does not add, so the
    // title passed in must have it.
    if (split_accused) {
        parties.rows.push_back(person_row("accused_natural", "被告人（自然人）"));
        // The authority row is reused for an accused entity because its keys are the same: name,
        // seat, head, post, telephone and credit code.
        ElementRow entity = authority_row("accused_entity", "被告人（单位）");
        parties.rows.push_back(std::move(entity));
    } else {
        parties.rows.push_back(person_row("accused", "被告人"));
    }
    ElementRow representative{"legal_representative", "法定代理人或代为告诉人", {}, true};
    representative.keys = {text_key("姓名", true), text_key("与自诉人关系"), text_key("住址"), text_key("联系电话")};
    parties.rows.push_back(std::move(representative));
    // Built by hand, as agent_row would add the box, the post and the scope of authority; this
    // form prints three keys only.
    ElementRow agent{"litigation_agent", "诉讼代理人", {}, true};
    agent.keys = {text_key("姓名", true), text_key("单位"), text_key("联系电话")};
    parties.rows.push_back(std::move(agent));
    std::vector<ElementSection> sections{
        std::move(parties),
        numbered("诉讼请求", "claim_",
                 {"请求追究被告人刑事责任:罪名|法律依据", "是否提起附带民事诉讼?是|否>赔偿请求|赔偿数额"}),
        numbered("事实与理由", "fact_r", facts),
        numbered("证据清单", "evidence_r", {"证据名称及来源", "证人姓名及住址"})};
    // A single row with its own header replaces the usual three questions about mediation.
    if (mediation_section)
        sections.push_back(numbered("是否同意调解", "mediation_r", {"是否同意调解?同意|不同意>调解意见"}));
    return schema(std::move(id), std::move(name), "刑事自诉状", std::move(sections));
}

ElementTemplateSchema admin_complaint(std::string id, std::string name, std::initializer_list<std::string_view> claims,
                                      std::initializer_list<std::string_view> facts) {
    // Three sections only, without jurisdiction or mediation. The default Print applies, so 上市公司
    // is not among the types of the organisation rows.
    return schema(std::move(id), std::move(name), "行政起诉状",
                  {admin_parties("被告（行政机关或者法律、法规、规章授权的组织）"),
                   numbered("诉讼请求", "claim_", claims), numbered("事实与理由", "fact_r", facts)});
}

// For applications with two sides, in 5 rows. The two ids must differ. The bank flag reaches only
// the applicant's two rows.
ElementSection application_parties(const char* applicant_id, const char* applicant, const char* other_id,
                                   const char* other, const Print& p, bool bank) {
    ElementSection s{"当事人信息", {}};
    both_kinds(s, applicant_id, applicant, p, bank);
    s.rows.push_back(agent_row());
    both_kinds(s, other_id, other, p);
    return s;
}

// Claims and facts shared by the contract complaints; the form's own lines
// come first.
ElementSection contract_claims(std::initializer_list<std::string_view> own) {
    // The five shared lines continue the numbering of the form's own. Two own lines put the shared
    // ones at claim_3 to claim_7, five put them at claim_6 to claim_10, so 标的总额 has no fixed row
    // id across forms.
    ElementSection s = numbered("诉讼请求", "claim_", own);
    // Counting the rows already present, instead of passing a number in, keeps ids gapless when a
    // form gains or loses a line.
    int n = static_cast<int>(s.rows.size());
    for (std::string_view line : {"是否主张担保权利?是|否>内容", "是否主张实现债权的费用?是|否>费用明细",
                                  "是否主张诉讼费用?是|否>费用明细", "其他请求", "标的总额"})
        s.rows.push_back(line_row("claim_" + std::to_string(++n), line));
    return s;
}
// Works like contract_claims. The prefix is fact_, while the IP, administrative and defence forms
// use fact_r; code that searches by prefix must expect both.
ElementSection contract_facts(std::initializer_list<std::string_view> own) {
    ElementSection s = numbered("事实与理由", "fact_", own);
    int n = static_cast<int>(s.rows.size());
    for (std::string_view line : {"是否签订物的担保合同?是|否>签订时间|担保人、担保物", "是否签订保证合同?是|否>签订时间|保证人",
                                  "其他需要说明的内容", "请求承担责任的依据", "证据清单"})
        s.rows.push_back(line_row("fact_" + std::to_string(++n), line));
    return s;
}

// Written out in full because its questions on guarantees are finer than the shared fact lines and
// stand in the middle of the list. The claims end with the same five lines that contract_claims
// appends, here claim_4 to claim_8.
ElementTemplateSchema private_lending_complaint() {
    return complaint(
        "complaint_private_lending", "民间借贷起诉状",
        numbered("诉讼请求", "claim_",
                 {"本金:截至日期|尚欠本金", "利息:截至日期|欠利息|计算方式",
                  "是否要求提前还款或解除合同?是|解除合同|否>具体情况", "是否主张担保权利?是|否>内容",
                  "是否主张实现债权的费用?是|否>费用明细", "是否主张诉讼费用?是|否>费用明细", "其他请求", "标的总额"}),
        numbered("事实与理由", "fact_",
                 {"合同签订情况:名称|编号|签订时间|签订地点", "签订主体:贷款人|借款人", "借款金额:约定|实际提供",
                  "借款期限?有约定|无约定>期限", "借款利率?有约定|无约定>约定利率", "借款提供时间:时间|方式|金额",
                  "还款方式?等额本息|等额本金|先息后本|一次性还本付息|其他>具体说明", "还款情况:已还本金|已还利息|还款时间",
                  "是否存在逾期还款?是|否>逾期时间|逾期金额",
                  "是否签订物的担保（抵押、质押）合同?是|否>签订时间|担保人、担保物",
                  "担保类型?一般抵押|最高额抵押|动产质押|权利质押", "是否签订保证合同?是|否>签订时间|保证人",
                  "保证方式?一般保证|连带责任保证", "其他担保方式?是|否>形式|签订时间", "其他需要说明的内容",
                  "请求承担责任的依据", "是否已催收?是|否>催收时间|催收方式", "证据清单"}));
}

ElementTemplateSchema enforcement_application() {
    // This form prints 注册地/登记地 without spaces, and the same for the head of an organisation.
    Print p{.spaced_slash = false};
    ElementSection parties{"当事人信息", {}};
    // Only the applicant is asked for bank details; the call for the debtor leaves the flag at its
    // default.
    both_kinds(parties, "enforcement_applicant", "申请执行人", p, true);
    parties.rows.push_back(agent_row());
    both_kinds(parties, "judgment_debtor", "被执行人", p);
    ElementSection basis{"执行依据信息", {}};
    // Built in code because the notation allows one list of options per row, always under 选项,
    // while this row needs four lists with labels of their own.
    ElementRow kinds{"enforcement_basis_r1",
                     "文书类型（注：1.行政处罚决定、行政处理决定，需先经人民法院裁定准予执行；2. 申请执行债权文书的，需一并提交执行证书）",
                     {},
                     false};
    kinds.keys = {select_key("民事类", {"判决书", "裁定书", "调解书", "制裁决定", "支付令"}),
                  select_key("刑事类", {"刑事附带民事判决书", "刑事附带民事裁定书", "刑事附带民事调解书"}),
                  select_key("行政类", {"判决书", "裁定书", "调解书", "行政处罚决定", "行政处理决定"}),
                  select_key("仲裁、公证类",
                             {"裁决书", "调解书", "财产保全裁定", "证据保全裁定", "赋予强制执行效力的债权文书", "其他"})};
    basis.rows.push_back(std::move(kinds));
    // Row r1 is the one built above, so the five titles become r2 to r6. They carry none of the
    // notation's marks, so each has the single key 内容.
    int n = 1;
    for (const char* title : {"执行依据作出机构", "案由", "文书号", "生效日期", "执行依据判项主文"})
        basis.rows.push_back(line_row("enforcement_basis_r" + std::to_string(++n), title));
    ElementSection claims = numbered(
        "申请执行事项", "enforcement_claim_r",
        {"申请执行事项1?金钱给付|本金|一般债务利息|迟延履行利息|其他费用|行为执行|交付特定物|其他"});
    // This row mixes a box, a text and a select, which no line can express. The ids r2 and r3 are
    // written by hand and must continue from the one numbered row above.
    ElementRow preserved{"enforcement_claim_r2", "是否有诉前/诉讼保全", {}, false};
    preserved.keys = {box_key("选项", {"有"}), text_key("保全案号"), select_key("保全措施最早到期时间", {"无"})};
    claims.rows.push_back(std::move(preserved));
    claims.rows.push_back(line_row("enforcement_claim_r3", "其他财产线索"));
    return schema("application_enforcement", "强制执行申请书", "申请书",
                  {std::move(parties), std::move(basis), std::move(claims)});
}

}  // namespace

// Position matters: the n-th form built here is compared with the n-th entry of the catalogue
// order and with its file. After changing a line, the schema files have to be produced again, or
// the comparison of texts fails.
std::vector<ElementTemplateSchema> build_element_schemas() {
    std::vector<ElementTemplateSchema> out;
    out.push_back(private_lending_complaint());
    out.push_back(schema(
        "complaint_divorce", "离婚纠纷起诉状", "起诉状",
        {[] {
             // Marriage is between natural persons, so natural_row is called directly and the
             // organisation rows of both_kinds and the third party are left out.
             ElementSection s{"当事人信息", {}};
             Print p;
             s.rows.push_back(natural_row("plaintiff", "原告", p));
             s.rows.push_back(agent_row());
             s.rows.push_back(natural_row("defendant", "被告", p));
             return s;
         }(),
         numbered("诉讼请求", "claim_",
                  {"解除婚姻关系?是|否", "夫妻共同财产分割?是|否>财产情况及分割意见", "夫妻共同债务承担?是|否>债务情况及承担意见",
                   "子女直接抚养?是|否>子女姓名|抚养意见", "子女抚养费:数额|支付方式", "探望权?是|否>探望方式",
                   "是否主张损害赔偿?是|否>数额及理由", "是否主张诉讼费用?是|否>费用明细", "其他请求"}),
         numbered("诉前保全", "jurisdiction_", {"是否已经申请诉前保全?是|否>保全法院|保全时间|保全案号"}),
         numbered("事实与理由", "fact_",
                  {"结婚时间:登记时间|登记机关", "生育子女情况:姓名|出生日期|现随何方生活", "双方生活情况",
                   "是否曾经起诉离婚?是|否>案号|判决结果", "夫妻共同财产情况", "夫妻共同债务情况",
                   "子女抚养情况", "其他需要说明的内容", "证据清单"}),
         mediation()}));
    // The form's 5 claims and 15 facts come first, so the shared lines start at claim_6 and
    // fact_16. The line on delivery joins its many points with "、" and therefore stays one free
    // answer. In the line on defects, the boxes 是 and 否 are followed by three text keys, the first
    // of them 修理、重作、更换.
    out.push_back(complaint(
        "complaint_sales", "买卖合同起诉状",
        contract_claims({"给付价款:币种|金额|明细", "迟延给付价款的利息（违约金）:截至日期|金额|计算方式",
                         "赔偿因卖方违约所受的损失:金额|计算方式", "是否对标的物的瑕疵承担责任?是|否>修理、重作、更换|退货|减少价款",
                         "要求继续履行或是解除合同?继续履行|解除合同>具体请求"}),
        contract_facts({"合同的签订情况:名称|编号|签订时间|签订地点", "签订主体:出卖人|买受人",
                        "买卖标的物情况:名称|规格|质量|数量", "合同约定的价格及支付方式:单价|总价|支付方式",
                        "合同约定的交货时间、地点、方式、风险承担、安装、调试、验收", "合同约定的质量标准及检验方式、质量异议期限",
                        "合同约定的违约金（定金）?有|无>违约金或定金数额", "价款支付及标的物交付情况", "是否存在迟延履行?是|否>迟延时间",
                        "是否催促过履行?是|否>催促时间|催促方式", "买卖合同标的物有无质量争议?有|无>具体情况",
                        "标的物质量规格或履行方式是否存在不符合约定的情况?是|否>具体情况", "是否曾就标的物质量问题进行协商?是|否>协商情况",
                        "被告应当支付的利息、违约金、赔偿金:金额|计算方式", "是否通知解除合同?是|否>通知时间|通知方式"}),
        Print{.listed = true}));
    // The last arguments are left out, so this form has neither 上市公司 among the types nor a special
    // header for jurisdiction.
    out.push_back(complaint(
        "complaint_property_service", "物业服务起诉状",
        contract_claims({"物业费:截至日期|欠付金额|计算方式", "违约金:截至日期|金额|计算方式"}),
        contract_facts({"物业服务合同签订情况:名称|签订时间|签订主体", "物业服务范围与期限", "物业费收费标准:标准|计费面积",
                        "欠费期间及金额:起止时间|金额", "是否催缴?是|否>催缴时间|催缴方式", "被告是否提出服务质量异议?是|否>具体情况"})));
    // The claims are numbered directly, because the shared contract lines would add questions
    // about security that this form does not print.
    out.push_back(complaint(
        "complaint_labor", "劳动争议起诉状",
        numbered("诉讼请求", "claim_",
                 {"确认劳动关系?是|否>起止时间", "支付工资:期间|金额", "支付经济补偿或赔偿金:金额|计算方式",
                  "未签书面劳动合同二倍工资差额:期间|金额", "加班费:期间|金额", "是否主张诉讼费用?是|否", "其他请求",
                  "标的总额"}),
        numbered("事实与理由", "fact_",
                 {"入职时间与岗位:入职时间|岗位|工作地点", "劳动合同签订情况?已签订|未签订>期限", "工资标准及支付方式",
                  "社会保险缴纳情况", "劳动关系解除或终止情况:时间|原因|方式", "劳动仲裁情况:仲裁机构|案号|裁决结果|收到裁决时间",
                  "其他需要说明的内容", "证据清单"}),
        Print{}, "诉前保全"));
    // Most claims name a single label after the colon, so their key is 金额 and not the default 内容.
    out.push_back(complaint(
        "complaint_traffic", "机动车交通事故起诉状",
        numbered("诉讼请求", "claim_",
                 {"医疗费:金额", "误工费:金额|计算方式", "护理费:金额|计算方式", "交通费:金额", "住院伙食补助费:金额",
                  "营养费:金额", "残疾赔偿金:金额|计算方式", "死亡赔偿金及丧葬费:金额", "精神损害抚慰金:金额",
                  "财产损失:金额|明细", "是否主张诉讼费用?是|否", "标的总额"}),
        numbered("事实与理由", "fact_",
                 {"交通事故发生情况:时间|地点|经过", "交通事故责任认定:认定机关|文书号|责任划分", "机动车投保情况:交强险|商业三者险|保险公司",
                  "车辆所有人及驾驶人", "伤情及治疗情况", "伤残鉴定情况?已鉴定|未鉴定>鉴定机构|伤残等级", "被告已支付费用",
                  "其他需要说明的内容", "证据清单"}),
        Print{}, "诉前保全"));
    // Six own items follow the fixed one and become defense_item_2 to defense_item_7.
    out.push_back(defence("defense_private_lending", "民间借贷答辩状",
                          {"对借款事实有无异议?有|无>异议内容", "对借款本金有无异议?有|无>异议内容", "对利息有无异议?有|无>异议内容",
                           "对已还款情况有无异议?有|无>异议内容", "对担保责任有无异议?有|无>异议内容", "是否主张诉讼时效抗辩?是|否>理由"},
                          {"借款合同签订情况", "借款交付情况", "还款情况", "其他需要说明的内容", "证据清单"}));
    // The empty second list drops the facts section; the same holds for the labour and traffic
    // defences below.
    out.push_back(defence("defense_divorce", "离婚纠纷答辩状",
                          {"是否同意离婚?同意|不同意>理由", "对财产分割的意见", "对子女抚养的意见"}, {}));
    out.push_back(defence("defense_sales", "买卖合同答辩状",
                          {"对合同签订情况有无异议?有|无>异议内容", "对价款有无异议?有|无>异议内容", "对标的物交付有无异议?有|无>异议内容",
                           "对质量有无异议?有|无>异议内容", "对违约责任有无异议?有|无>异议内容"},
                          {"合同签订及履行情况", "标的物质量情况", "付款情况", "其他需要说明的内容", "证据清单"}));
    out.push_back(defence("defense_labor", "劳动争议答辩状",
                          {"对劳动关系有无异议?有|无>异议内容", "对工资数额有无异议?有|无>异议内容",
                           "对解除劳动关系有无异议?有|无>异议内容"},
                          {}));
    out.push_back(defence("defense_traffic", "机动车交通事故答辩状",
                          {"对事故责任认定有无异议?有|无>异议内容", "对赔偿项目及金额有无异议?有|无>异议内容",
                           "对保险责任有无异议?有|无>异议内容"},
                          {}));
    // No extra sections are passed, so the evidence follows directly on liability.
    out.push_back(ip_civil(
        "complaint_ip_trade_secret", "侵害商业秘密纠纷起诉状",
        numbered("诉讼请求", "claim_", {"停止侵害商业秘密?是|否>具体行为", "赔偿经济损失:数额", "合理开支:数额", "其他请求"}),
        numbered("事实与理由", "fact_r",
                 {"商业秘密的内容:技术信息|经营信息", "秘密性说明", "保密措施:措施|实施时间", "商业价值说明",
                  "被告接触商业秘密的途径", "被诉侵权信息与商业秘密的比对"})));
    // Four extra sections bring this form to 14. Each has its own variety_ prefix, so that their
    // rows do not collide with the shared evidence rows.
    out.push_back(ip_civil(
        "complaint_ip_plant_variety", "侵害植物新品种权纠纷起诉状",
        numbered("诉讼请求", "claim_", {"停止侵害品种权?是|否>具体行为", "赔偿经济损失:数额", "合理开支:数额", "其他请求"}),
        numbered("事实与理由", "fact_r",
                 {"品种权情况:品种名称|品种权号|授权日|品种权人", "品种权是否在有效期内?是|否",
                  "被诉侵权行为?生产|繁殖|销售|其他>具体情况", "被诉侵权繁殖材料", "品种同一性鉴定或检测?已鉴定|未鉴定>鉴定结论"}),
        {numbered("品种权权利基础", "variety_right_r", {"品种审定情况", "实施许可情况:许可方式|被许可人"}),
         numbered("被诉侵权行为", "variety_act_r", {"侵权行为地", "侵权规模"}),
         numbered("损害赔偿计算", "variety_damage_r", {"权利人损失", "侵权人获利", "许可使用费", "法定赔偿意见"}),
         numbered("鉴定与检测", "variety_test_r", {"鉴定机构", "检测方法?DNA指纹|田间测试|其他"})}));
    // The administrative IP forms that leave out the last argument get all four evidence sections.
    out.push_back(ip_admin("complaint_ip_trademark_revocation_review", "商标撤销复审行政纠纷起诉状",
                           {"撤销被诉决定?全部|部分>撤销范围", "判令被告重新作出决定?是|否", "其他请求"},
                           {"诉争商标情况:商标|注册号|核定商品或服务", "被诉决定:文号|作出日期|收到日期",
                            "使用证据情况", "不服被诉决定的理由"}));
    out.push_back(ip_admin("complaint_ip_trademark_invalidation", "商标无效行政纠纷起诉状",
                           {"撤销被诉决定?全部|部分>撤销范围", "判令被告重新作出决定?是|否", "其他请求"},
                           {"诉争商标情况:商标|注册号|核定商品或服务", "引证商标情况:商标|注册号", "被诉决定:文号|作出日期|收到日期",
                            "无效宣告理由?在先权利|恶意注册|近似商标|其他>具体说明", "不服被诉决定的理由"}));
    out.push_back(ip_admin("complaint_ip_patent_rejection_review", "专利申请驳回复审行政纠纷起诉状",
                           {"撤销被诉复审决定?是|否", "判令被告重新作出决定?是|否", "其他请求"},
                           {"专利申请情况:名称|申请号|申请日", "驳回决定:文号|驳回理由", "复审决定:文号|作出日期",
                            "对创造性的意见", "对新颖性的意见", "不服被诉决定的理由"}));
    out.push_back(ip_admin("complaint_ip_patent_invalidation", "专利无效行政纠纷起诉状",
                           {"撤销被诉无效决定?全部|部分>撤销范围", "判令被告重新作出决定?是|否", "其他请求"},
                           {"涉案专利情况:名称|专利号|授权公告日", "无效宣告请求理由", "被诉决定:文号|作出日期",
                            "对比文件", "不服被诉决定的理由"}));
    // The three extra sections use the prefixes exactly as the shipped ids have them: novelty_
    // gives novelty_1, while the next gives inventiveness_r1. Making them uniform would change row
    // ids.
    out.push_back(ip_civil(
        "complaint_ip_invention_patent", "侵害发明专利权纠纷民事起诉状",
        numbered("诉讼请求", "claim_", {"停止侵害专利权?是|否>具体行为", "赔偿经济损失:数额", "合理开支:数额", "其他请求"}),
        numbered("事实与理由", "fact_r",
                 {"专利情况:名称|专利号|申请日|授权公告日", "专利权是否有效?是|否>年费缴纳情况",
                  "主张保护的权利要求", "被诉侵权技术方案", "技术特征比对", "被诉侵权行为?制造|使用|许诺销售|销售|进口"}),
        {numbered("新颖性", "novelty_", {"现有技术抗辩意见"}), numbered("创造性", "inventiveness_r", {"创造性意见"}),
         numbered("专利评价报告或无效程序", "patent_status_r", {"是否存在无效宣告程序?是|否>程序情况"})}));
    out.push_back(ip_civil(
        "complaint_ip_unfair_competition", "不正当竞争纠纷民事起诉状",
        numbered("诉讼请求", "claim_", {"停止不正当竞争行为?是|否>具体行为", "消除影响?是|否>方式", "赔偿经济损失:数额",
                                       "合理开支:数额", "其他请求"}),
        numbered("事实与理由", "fact_r",
                 {"原告经营情况", "被诉行为类型?混淆|虚假宣传|商业诋毁|网络不正当竞争|其他>具体情况",
                  "竞争关系说明", "损害后果"})));
    // The final 0 removes the evidence sections, which leaves five sections.
    out.push_back(ip_admin("complaint_ip_trademark_rejection_review", "商标申请驳回复审纠纷行政起诉状",
                           {"撤销被诉决定?是|否", "判令被告重新作出决定?是|否"},
                           {"申请商标情况:商标|申请号|指定商品或服务", "引证商标情况:商标|注册号", "被诉决定:文号|作出日期",
                            "不服被诉决定的理由"},
                           0));
    // Two extra sections follow liability. The section 相关市场界定 comes in addition to the fact row
    // 相关市场, under a prefix of its own.
    out.push_back(ip_civil(
        "complaint_ip_monopoly_civil", "垄断纠纷民事起诉状",
        numbered("诉讼请求", "claim_", {"停止垄断行为?是|否>具体行为", "赔偿经济损失:数额", "合理开支:数额", "确认合同条款无效?是|否>条款",
                                       "其他请求"}),
        numbered("事实与理由", "fact_r",
                 {"相关市场:商品市场|地域市场", "被诉垄断行为类型?垄断协议|滥用市场支配地位|经营者集中|其他>具体情况",
                  "市场支配地位", "排除、限制竞争效果", "损害后果"}),
        {numbered("相关市场界定", "market_r", {"替代分析", "市场份额"}),
         numbered("行政执法情况", "enforcement_r", {"是否经过反垄断执法机构调查?是|否>调查结论"})}));
    out.push_back(ip_admin("complaint_ip_monopoly_admin", "垄断纠纷行政起诉状",
                           {"撤销被诉行政行为?是|否", "确认被诉行政行为违法?是|否", "其他请求"},
                           {"被诉行政行为:名称|文号|作出日期", "行政行为排除、限制竞争的表现", "不服被诉行政行为的理由"}));
    out.push_back(ip_civil(
        "complaint_ip_copyright", "侵害著作权及邻接权纠纷起诉状",
        numbered("诉讼请求", "claim_", {"停止侵害?是|否>具体行为", "赔礼道歉、消除影响?是|否>方式", "赔偿经济损失:数额",
                                       "合理开支:数额", "其他请求"}),
        numbered("事实与理由", "fact_r",
                 {"作品情况:名称|类型|创作完成时间|首次发表时间", "权利来源?原始取得|继受取得|许可使用>具体情况",
                  "被诉侵权行为?复制|发行|信息网络传播|改编|表演|其他>具体情况", "被诉侵权内容与作品的比对"})));
    out.push_back(ip_civil(
        "complaint_ip_trademark_infringement", "侵害商标权纠纷起诉状",
        numbered("诉讼请求", "claim_", {"停止侵害商标权?是|否>具体行为", "消除影响?是|否>方式", "赔偿经济损失:数额",
                                       "合理开支:数额", "其他请求"}),
        numbered("事实与理由", "fact_r",
                 {"注册商标情况:商标|注册号|核定商品|有效期", "商标知名度", "被诉侵权标识及使用方式",
                  "混淆可能性", "被诉侵权行为?生产|销售|其他>具体情况"})));
    // The two flags mean one common row for the accused, and a mediation section at the end.
    out.push_back(private_prosecution("private_prosecution_defamation", "诽谤案刑事（附带民事）自诉状",
                                      {"诽谤行为:时间|地点|方式|内容", "传播范围与后果", "是否属于告诉才处理的情形?是|否>说明"},
                                      false, true));
    out.push_back(private_prosecution("private_prosecution_insult", "侮辱案刑事（附带民事）自诉状",
                                      {"侮辱行为:时间|地点|方式|内容", "损害后果", "是否属于告诉才处理的情形?是|否>说明"},
                                      false, true));
    out.push_back(private_prosecution("private_prosecution_bigamy", "重婚案刑事（附带民事）自诉状",
                                      {"婚姻登记情况:登记时间|登记机关", "重婚行为:时间|方式|对方", "损害后果"}, false, true));
    // Here the flags are reversed: persons and entities among the accused get separate rows, and
    // there is no question about mediation.
    out.push_back(private_prosecution("private_prosecution_refusal_to_execute",
                                      "拒不执行判决、裁定案刑事（附带民事）自诉状",
                                      {"执行依据:法院|文书号|生效时间", "执行案件情况:执行法院|案号",
                                       "被告人拒不执行的行为", "公安机关或检察院不予追究的情况:机关|文书|时间"},
                                      true, false));
    out.push_back(admin_complaint("admin_complaint_work_injury", "工伤保险资格或者待遇认定行政起诉状",
                                  {"撤销被诉工伤认定?是|否", "判令被告重新作出认定?是|否", "其他请求"},
                                  {"被诉行政行为:名称|文号|作出日期|收到日期", "受伤经过:时间|地点|原因",
                                   "劳动关系情况", "是否经过行政复议?是|否>复议机关|复议结果", "不服的理由"}));
    out.push_back(admin_complaint("admin_complaint_reconsideration", "行政复议起诉状",
                                  {"撤销复议决定?是|否", "撤销原行政行为?是|否", "其他请求"},
                                  {"原行政行为:名称|文号|作出日期", "复议决定:复议机关|文号|作出日期|收到日期", "不服的理由"}));
    out.push_back(admin_complaint("admin_complaint_penalty", "行政处罚起诉状",
                                  {"撤销行政处罚决定?全部|部分>撤销范围", "确认行政处罚违法?是|否", "其他请求"},
                                  {"行政处罚决定:名称|文号|作出日期|收到日期", "处罚内容?警告|罚款|没收违法所得|责令停产停业|吊销许可证件|行政拘留|其他>具体内容",
                                   "处罚程序情况", "是否经过行政复议?是|否>复议机关|复议结果", "不服的理由"}));
    // Assembled with schema because 涉外因素 stands between jurisdiction and facts, a place that
    // complaint does not offer. Its claims and facts still use the shared contract lines.
    out.push_back(schema(
        "complaint_maritime_freight_forwarding", "海上、通海水域货运代理合同纠纷民事起诉状", "起诉状",
        {civil_parties(Print{.listed = true}),
         contract_claims({"支付代理费用及垫付费用:币种|金额|明细", "赔偿损失:金额|计算方式"}), preservation(),
         numbered("涉外因素", "foreign_related_", {"是否涉外?是|否>涉及国家或地区"}),
         contract_facts({"货运代理合同签订情况:名称|签订时间|委托事项", "货物情况:品名|数量|装运港|目的港",
                         "代理事项完成情况", "费用垫付情况", "损失发生情况"}),
         mediation()}));
    out.push_back(complaint(
        "complaint_liability_insurance", "责任保险合同纠纷民事起诉状",
        contract_claims({"支付保险金:金额", "迟延支付保险金的利息:截至日期|金额"}),
        contract_facts({"保险合同签订情况:保单号|投保人|被保险人|保险期间", "保险责任范围", "保险事故发生情况",
                        "被保险人对第三者应负的赔偿责任", "理赔情况?已申请|未申请>申请时间|拒赔理由"}),
        Print{.listed = true}));
    out.push_back(complaint(
        "complaint_personal_insurance", "人身保险合同纠纷民事起诉状",
        contract_claims({"支付保险金:金额", "迟延支付保险金的利息:截至日期|金额", "退还保险费?是|否>金额"}),
        contract_facts({"保险合同签订情况:保单号|投保人|被保险人|受益人", "保险险种?人寿保险|健康保险|意外伤害保险|其他",
                        "保险事故发生情况", "如实告知情况", "理赔情况?已申请|未申请>申请时间|拒赔理由"}),
        Print{.listed = true}));
    // Takes the related-case and foreign sections of the IP forms but keeps the category 起诉状 and
    // the contract lines. The separate evidence section uses evidence_r, so it stands beside the
    // shared fact row 证据清单 without a clash of ids.
    out.push_back(schema(
        "complaint_technology", "技术合同纠纷起诉状", "起诉状",
        {civil_parties(Print{.listed = true}, true, true),
         contract_claims({"支付价款、报酬或使用费:金额", "违约金或赔偿损失:金额|计算方式"}), preservation(), related_cases(),
         foreign_related(),
         numbered("技术合同情况", "tech_contract_r",
                  {"合同类型?技术开发|技术转让|技术许可|技术咨询|技术服务", "合同标的技术"}),
         contract_facts({"合同签订情况:名称|签订时间|签订地点", "履行情况", "违约情况"}),
         numbered("技术成果归属", "tech_result_r", {"成果归属约定", "后续改进成果"}),
         numbered("证据目录", "evidence_r", {"证据目录"}), mediation()}));
    out.push_back(complaint(
        "complaint_house_sale", "房屋买卖合同纠纷起诉状",
        contract_claims({"继续履行或解除合同?继续履行|解除合同>具体请求", "办理过户登记?是|否", "支付购房款:金额",
                         "违约金或赔偿损失:金额|计算方式"}),
        contract_facts({"房屋买卖合同签订情况:名称|签订时间|签订主体", "房屋情况:坐落|面积|产权证号", "房屋价款及支付方式",
                        "交房及过户约定", "履行情况", "违约情况", "是否存在抵押、查封?是|否>具体情况"})));
    // The third claim offers three boxes, 是, 解除合同 and 否, and one detail, so it has two keys.
    out.push_back(complaint(
        "complaint_financial_loan", "金融借款合同纠纷起诉状",
        contract_claims({"本金:截至日期|尚欠本金", "利息、罚息、复利:截至日期|金额|计算方式",
                         "是否要求提前还款或解除合同?是|解除合同|否>具体情况"}),
        contract_facts({"合同签订情况:名称|编号|签订时间", "签订主体:贷款人|借款人", "借款金额", "借款期限", "借款利率:利率|罚息利率",
                        "借款发放时间", "还款方式", "还款情况", "是否存在逾期还款?是|否>逾期时间"}),
        Print{.listed = true}));
    out.push_back(complaint(
        "complaint_credit_card", "信用卡纠纷起诉状",
        contract_claims({"透支本金:截至日期|金额", "利息、违约金:截至日期|金额|计算方式", "其他费用:金额"}),
        contract_facts({"信用卡申领情况:卡号|申领时间", "领用合约主要条款", "透支消费及还款情况", "逾期情况",
                        "催收情况?已催收|未催收>催收时间|催收方式"}),
        Print{.listed = true}));
    out.push_back(complaint(
        "complaint_house_lease", "房屋租赁合同纠纷起诉状",
        contract_claims({"解除租赁合同?是|否", "支付租金:期间|金额", "腾退房屋?是|否", "房屋占有使用费:期间|金额",
                         "违约金或赔偿损失:金额|计算方式"}),
        contract_facts({"租赁合同签订情况:名称|签订时间|签订主体", "租赁房屋情况:坐落|面积|用途", "租期及租金:租期|租金|支付方式",
                        "押金情况", "履行情况", "违约情况", "是否通知解除合同?是|否>通知时间|通知方式"})));
    out.push_back(complaint(
        "complaint_finance_lease", "融资租赁合同纠纷起诉状",
        contract_claims({"支付全部未付租金:金额", "逾期利息或违约金:截至日期|金额|计算方式", "解除合同并返还租赁物?是|否",
                         "留购价款:金额"}),
        contract_facts({"融资租赁合同签订情况:名称|编号|签订时间", "租赁物情况:名称|数量|价值", "租金及支付方式",
                        "租赁物交付情况", "租金支付情况", "逾期情况", "租赁物所有权登记?已登记|未登记>登记机构"}),
        Print{.listed = true}));
    out.push_back(complaint(
        "complaint_construction", "建设工程合同纠纷起诉状",
        contract_claims({"支付工程款:金额", "工程款利息:截至日期|金额|计算方式", "确认建设工程价款优先受偿权?是|否",
                         "违约金或赔偿损失:金额|计算方式"}),
        contract_facts({"施工合同签订情况:名称|签订时间|发包人|承包人", "工程情况:名称|地点|范围", "合同价款及结算方式",
                        "招投标情况?公开招标|邀请招标|未招标", "施工及竣工验收情况", "结算及付款情况", "是否存在转包、分包?是|否>具体情况"})));
    // The closing lines are written out because the shared ones would bring in guarantee
    // contracts; 是否主张诉讼费用 has no detail key here, unlike in the shared version.
    out.push_back(complaint(
        "complaint_securities_misstatement", "证券虚假陈述责任纠纷起诉状",
        numbered("诉讼请求", "claim_", {"赔偿投资差额损失:金额", "赔偿佣金和印花税损失:金额", "赔偿利息损失:金额",
                                       "是否主张诉讼费用?是|否", "标的总额"}),
        numbered("事实与理由", "fact_",
                 {"虚假陈述行为:内容|实施日", "揭露日或更正日", "基准日及基准价", "原告交易情况:证券代码|买入|卖出|持有",
                  "行政处罚或刑事裁判情况?有|无>文书名称及文号", "损失计算方式", "证据清单"}),
        Print{.listed = true}));
    out.push_back(complaint(
        "complaint_property_loss_insurance", "财产损失保险合同纠纷起诉状",
        contract_claims({"支付保险金:金额", "迟延支付保险金的利息:截至日期|金额"}),
        contract_facts({"保险合同签订情况:保单号|投保人|被保险人|保险期间", "保险标的及保险金额", "保险事故发生情况",
                        "损失情况及评估", "理赔情况?已申请|未申请>申请时间|拒赔理由"}),
        Print{.listed = true}));
    out.push_back(complaint(
        "complaint_guarantee_insurance", "保证保险合同纠纷起诉状",
        contract_claims({"支付保险赔款或追偿款:金额", "利息或违约金:截至日期|金额|计算方式"}),
        contract_facts({"保证保险合同签订情况:保单号|投保人|被保险人", "主合同情况:名称|金额|期限", "保险事故发生情况",
                        "理赔及代偿情况:代偿时间|代偿金额", "追偿情况"}),
        Print{.listed = true}));
    out.push_back(enforcement_application());
    out.push_back(schema(
        "application_enforcement_objection", "执行异议申请书", "申请书",
        {[] {
             // Built in place because there are three roles of two rows each, while
             // application_parties handles two. The ids enforcement_applicant and judgment_debtor
             // are the same as in the enforcement application.
             ElementSection s{"当事人信息", {}};
             Print p;
             both_kinds(s, "objection_applicant", "异议申请人", p);
             s.rows.push_back(agent_row());
             both_kinds(s, "enforcement_applicant", "申请执行人", p);
             both_kinds(s, "judgment_debtor", "被执行人", p);
             return s;
         }(),
         numbered("执行案件信息", "case_no_r", {"执行法院", "执行案号"}),
         numbered("异议事项", "objection_item_r",
                  {"异议类型?对执行行为的异议|案外人对执行标的的异议>具体内容", "请求事项"}),
         numbered("事实与理由", "fact_r", {"被异议的执行行为或执行标的", "异议理由", "权利依据"}),
         numbered("证据清单", "evidence_r", {"证据名称及证明目的"})}));
    // Stands apart from the other IP forms because the catalogue lists it here; moving it would
    // break the pairing by index.
    out.push_back(ip_civil(
        "complaint_ip_design_patent", "侵害外观设计专利权纠纷民事起诉状",
        numbered("诉讼请求", "claim_", {"停止侵害外观设计专利权?是|否>具体行为", "赔偿经济损失:数额", "合理开支:数额", "其他请求"}),
        numbered("事实与理由", "fact_r",
                 {"专利情况:名称|专利号|申请日|授权公告日", "专利权是否有效?是|否>年费缴纳情况", "外观设计要点",
                  "被诉侵权产品", "设计特征比对", "被诉侵权行为?制造|许诺销售|销售|进口"})));
    // Assembled directly for the same reason as freight forwarding. The claims and facts are
    // numbered without the shared contract lines.
    out.push_back(schema(
        "complaint_maritime_personal_injury", "海上、通海水域人身损害责任纠纷民事起诉状", "起诉状",
        {civil_parties(Print{.listed = true}),
         numbered("诉讼请求", "claim_", {"医疗费:金额", "误工费:金额|计算方式", "护理费:金额", "残疾赔偿金或死亡赔偿金:金额",
                                       "丧葬费:金额", "精神损害抚慰金:金额", "是否主张诉讼费用?是|否", "标的总额"}),
         preservation("诉前保全"), numbered("涉外因素", "foreign_related_", {"是否涉外?是|否>涉及国家或地区"}),
         numbered("事实与理由", "fact_",
                  {"事故发生情况:时间|水域|船舶|经过", "受害人身份?船员|旅客|其他>具体情况", "责任认定", "伤情及治疗情况",
                   "赔偿情况", "证据清单"}),
         mediation()}));
    // The two sides take the neutral ids applicant and other_party, and no bank details are asked
    // for.
    out.push_back(schema(
        "application_non_enforcement", "不予执行仲裁裁决、调解书或公证债权文书申请书", "申请书",
        {application_parties("applicant", "申请人", "other_party", "其他当事人", Print{}, false),
         numbered("申请执行的文书", "non_enforcement_doc_r",
                  {"文书类型?仲裁裁决|仲裁调解书|公证债权文书", "作出机构:机构|文号|作出日期"}),
         numbered("执行案件信息", "case_no_r", {"执行法院", "执行案号"}),
         numbered("申请事项", "application_item_r", {"请求不予执行的范围?全部|部分>具体范围"}),
         numbered("事实与理由", "fact_r", {"不予执行的法定事由", "申请人知道或应当知道该事由的时间"})}));
    // The case section has a third row here, case_no_r3 for 执行依据, which the two other applications
    // with this prefix do not have.
    out.push_back(schema(
        "application_enforcement_supervision", "执行监督申请书", "申请书",
        {application_parties("applicant", "申请人", "other_party", "其他当事人", Print{}, false),
         numbered("执行案件信息", "case_no_r", {"执行法院", "执行案号", "执行依据"}),
         numbered("监督事项", "supervision_item_r",
                  {"申请监督的事项?执行行为违法|消极执行|执行裁定错误|其他>具体内容", "请求事项"}),
         numbered("事实与理由", "fact_r", {"执行经过", "监督理由", "已采取的救济途径"}),
         numbered("证据清单", "evidence_r", {"证据名称及证明目的"})}));
    return out;
}

}  // namespace qm::pleadings
