/*
 * Checks an analysis document against a fixed set of rules and gathers every breach as a code with
 * a message, instead of stopping at the first. The entry point looks up the case, scope, claims
 * and elements once and hands them to small rule functions that append to one shared Findings.
 * Rules run group by group, so the findings of one rule group for all claims or elements come
 * before the next group's. Within a function, an early return spares follow-on findings that would
 * make no sense. An empty result means no rule was broken.
 */
#include "casework/trial_confrontation/validation.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "casework/trial_confrontation/values.h"

namespace qm::trial_confrontation {

namespace {

constexpr std::string_view kSections[] = {"claim", "response", "counter", "second"};

struct Findings {
    std::vector<CheckIssue> list;
    void add(std::string code, std::string message) { list.push_back({std::move(code), std::move(message)}); }
};

std::string id_of(const Json& item) { return json_text_field(item, "id"); }

// The claimed amount in yuan, when the particulars name one.
std::optional<double> claimed_amount(const Json& claim) {
    // The first alternative needs a unit after the number, with the currency sign optional; the
    // second takes a number that has only the sign. Groups 1 and 2 belong to the first and group 3
    // to the second, which is why the code below asks which group matched.
    static const core::Regex pattern = core::Regex::must(
        R"re((?:[¥￥]\s*)?([0-9][0-9,]*(?:\.[0-9]+)?)\s*(万元|元)|[¥￥]\s*([0-9][0-9,]*(?:\.[0-9]+)?))re", "claim amount");
    const Json* fields = json_member(claim, "fields");
    const Json* raw = fields ? json_member(*fields, "金额或数量") : nullptr;
    const std::string text = raw ? json_value_display_text(*raw) : std::string();
    const auto m = pattern.find(text);
    if (!m) return std::nullopt;
    std::string digits(m->matched(1) ? m->str(1) : m->str(3));
    // Grouping commas must go before parsing, since from_chars would stop at the first one:
    // 12,500元 gives 12500.
    std::erase(digits, ',');
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole digit string has to be consumed; a partial or out-of-range parse counts as no
    // amount, and the amount rules are then skipped.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // 5万元 gives 5 and then 50000. A match through the sign alone has no group 2 and stays in yuan.
    if (m->matched(2) && m->str(2) == "万元") value *= 10000;
    return value;
}

void claim_type_rules(Findings& f, const Json& claim) {
    const std::string type = json_text_field(claim, "type");
    const auto required = required_claim_fields(type);
    // An unknown type has no list of required fields to compare with, so J1 is the only finding
    // this function gives for it.
    if (!required) {
        f.add("J1", json_text_field(claim, "id", "?") + " 诉请类型在封闭表内（实为 " + json_member_repr(claim, "type") + "）");
        return;
    }
    const Json* fields = json_member(claim, "fields");
    std::vector<std::string> missing;
    for (std::string_view label : *required) {
        // A field that is absent and one that trims to nothing are treated alike, and a claim
        // without any fields object misses every required label.
        if (json_trimmed_text(fields ? json_member(*fields, label) : nullptr).empty()) missing.emplace_back(label);
    }
    if (!missing.empty()) f.add("J2", id_of(claim) + " " + type + " 必填项齐全（缺 " + quoted_list(missing) + "）");
}

// Applies only to claims for money or goods whose particulars yield an amount. Without a breakdown
// J3 ends the check, as there is nothing to add up; otherwise the total and the bases are checked
// independently, so one claim can get both J3b and J3c.
void amount_rules(Findings& f, const Json& claim) {
    const std::string type = json_text_field(claim, "type");
    if (type != "给付钱款" && type != "给付实物") return;
    const auto amount = claimed_amount(claim);
    if (!amount) return;
    const auto& items = json_array_field(claim, "breakdown");
    if (items.empty()) {
        f.add("J3", id_of(claim) + " 主张 " + plain_number_text(*amount) + " 元，附构成明细（breakdown）");
        return;
    }
    double sum = 0;
    std::vector<std::string> without_basis;
    for (const Json& item : items) {
        // An amount that is absent or cannot be read as a number adds zero, so it shows up as a
        // J3b mismatch unless the other items already reach the claimed sum.
        if (const Json* a = json_member(item, "amount")) sum += json_value_number(*a).value_or(0.0);
        if (has_empty_basis(item)) {
            const Json* name = json_member(item, "item");
            without_basis.push_back(name ? json_value_display_text(*name) : "None");
        }
    }
    // The tolerance absorbs floating-point residue below one hundredth of a yuan. The negated form
    // also reports a NaN, for which every comparison is false.
    if (!(std::fabs(sum - *amount) < 0.01)) {
        f.add("J3b", id_of(claim) + " 明细合计 " + plain_number_text(sum) + " 与主张额 " + plain_number_text(*amount) + " 相符");
    }
    if (!without_basis.empty()) f.add("J3c", id_of(claim) + " 每项明细都注明依据（缺 " + quoted_list(without_basis) + "）");
}

// Accepts two shapes. A plain string only has to be non-blank; anything else is searched for the
// three keys, and a missing procedural entry reports all three labels in one P1.
void procedural_rule(Findings& f, const Json& c) {
    const Json* procedural = json_member(c, "procedural");
    if (procedural && procedural->is_string()) {
        if (core::is_blank(procedural->get_ref<const std::string&>())) {
            f.add("P1", "程序事项已填（建议改为 管辖／主体／重复起诉 三项分列）");
        }
        return;
    }
    static const std::pair<std::string_view, std::string_view> items[] = {
        {"jurisdiction", "管辖"}, {"parties", "主体"}, {"res_judicata", "重复起诉"}};
    std::vector<std::string> missing;
    for (const auto& [key, label] : items) {
        if (json_trimmed_text(procedural ? json_member(*procedural, key) : nullptr).empty()) missing.emplace_back(label);
    }
    if (!missing.empty()) f.add("P1", "程序站三项均已审查（缺 " + quoted_list(missing) + "）");
}

// M1 demands a known level, and M2 adds a demand for thin material: at L0 or L1 each decisive
// element must admit low evidence confidence and name what is still to be obtained. An unknown
// level gets M1 and skips M2.
void maturity_rules(Findings& f, const Json& scope, const std::vector<const Json*>& elements) {
    const Json* maturity = json_member(scope, "maturity");
    const std::string m = maturity && maturity->is_string() ? maturity->get<std::string>() : std::string();
    const bool known = maturity && maturity->is_string() && (m == "L0" || m == "L1" || m == "L2" || m == "L3");
    if (!known) f.add("M1", "材料成熟度在 L0–L3 内（实为 " + json_member_repr(scope, "maturity") + "）");
    if (!(maturity && maturity->is_string() && (m == "L0" || m == "L1"))) return;
    std::vector<std::string> failing;
    for (const Json* e : elements) {
        if (json_text_field(*e, "decisive") != "是") continue;
        const std::string todo = json_trimmed_text(json_member(*e, "todo"));
        if (json_text_field(*e, "conf_evid") != "低" || todo.empty() || todo == "—") failing.push_back(id_of(*e));
    }
    if (!failing.empty()) {
        f.add("M2", m + " 材料下的决定性要件均标了证据置信「低」并列明待补材料（不合 " + quoted_list(failing) + "）");
    }
}

// Every element needs one of the three directions; the D1 test on the burden conclusion follows
// only for decisive ones, and an element can break both.
void direction_rules(Findings& f, const Json& e) {
    const std::string direction = json_text_field(e, "direction");
    if (direction != "请求方有利" && direction != "抗辩方有利" && direction != "中立") {
        f.add("T1", id_of(e) + " 带立场方向标（实为 " + json_member_repr(e, "direction") + "）");
    }
    if (json_text_field(e, "decisive") != "是") return;
    const Json* conclusion = json_member(e, "burden_conclusion");
    // A missing conclusion is read as the text "None", which contains neither required phrase and
    // therefore fails D1.
    const std::string text = conclusion ? json_value_display_text(*conclusion) : "None";
    if (text.find("真伪不明") == std::string::npos || text.find("不利后果") == std::string::npos) {
        f.add("D1", id_of(e) + " 决定性要件在「真伪不明的后果」栏写明由谁承担");
    }
}

// Confirmation and formation claims need a boundary note of their own (E1), and each part that
// refers to the claim has to carry the matching method (E2). The parts are searched by claim id,
// so a claim no part refers to cannot raise E2.
void boundary_rules(Findings& f, const Json& claim, const Json& document) {
    const std::string type = json_text_field(claim, "type");
    if (type != "确认" && type != "形成") return;
    const std::string id = id_of(claim);
    if (json_trimmed_text(json_member(claim, "boundary")).empty()) {
        f.add("E1", id + " 属" + type + "之诉，已标出边界与转派去向");
    }
    std::vector<std::string> failing;
    for (const Json& part : json_array_field(document, "parts")) {
        if (claim_ref_matches(part, id) && method_differs_from_relation_analysis(part)) {
            failing.push_back(json_text_field(part, "label"));
        }
    }
    if (!failing.empty()) {
        f.add("E2", id + " 对应的对抗部分标了按法律关系分析法处理（未标 " + quoted_list(failing) + "）");
    }
}

void offensive_class_rule(Findings& f, const Json& e, std::string_view label, std::string_view key) {
    const Json* value = json_member(e, key);
    const std::string cleaned = clean_answer_class(value ? json_value_display_text(*value) : "None");
    std::vector<std::string> words;
    // The search is by substring, so an offensive means mixed into a longer answer is still found:
    // a class of 否认及反诉 reports 反诉. Several hits are listed in the order of this table.
    for (std::string_view w : {"反诉", "抵销", "违约金酌减", "另案主张"}) {
        if (cleaned.find(w) != std::string::npos) words.emplace_back(w);
    }
    if (!words.empty()) {
        f.add("G1", id_of(e) + " " + std::string(label) + "归类混入攻击性防御（" + quoted_list(words) +
                        "），应移入 case.counterattacks");
    }
}

void counterattack_rules(Findings& f, const Json& item) {
    const std::string kind = json_text_field(item, "kind");
    if (kind != "反诉" && kind != "抵销" && kind != "违约金酌减" && kind != "另案主张") {
        f.add("G2", "攻击性防御「" + kind + "」在封闭表内（反诉／抵销／违约金酌减／另案主张）");
    }
    // Checked whatever the kind is, so an entry with an unknown kind and no handling gives both G2
    // and G3.
    if (json_trimmed_text(json_member(item, "handling")).empty()) {
        f.add("G3", kind + " 写明了处理路径（反诉／另案／本案抗辩，及费用与期限）");
    }
}

std::vector<std::string> display_texts(const std::vector<Json>& items) {
    std::vector<std::string> out;
    for (const Json& item : items) out.push_back(json_value_display_text(item));
    return out;
}

// S2 rejects a document named in both scope lists. S1 then walks the blank answer sections of each
// element and requires the document they would come from to appear in one of the lists, so that an
// empty section is explained by material either held or not held.
void material_base_rules(Findings& f, const Json& scope, const std::vector<const Json*>& elements) {
    const auto obtained = display_texts(json_array_field(scope, "obtained"));
    const auto not_obtained = display_texts(json_array_field(scope, "not_obtained"));
    auto listed = [](const std::vector<std::string>& list, const std::string& doc) {
        return std::find(list.begin(), list.end(), doc) != list.end();
    };
    std::vector<std::string> doubled;
    for (const std::string& doc : obtained) {
        if (listed(not_obtained, doc)) doubled.push_back(doc);
    }
    // unique removes only adjacent repeats, so the sort has to come first; it also makes the order
    // in the message independent of the input order.
    std::sort(doubled.begin(), doubled.end());
    doubled.erase(std::unique(doubled.begin(), doubled.end()), doubled.end());
    if (!doubled.empty()) f.add("S2", "同一文书不得既称已获取又称未获取（重复 " + quoted_list(doubled) + "）");

    std::vector<std::string> triples;
    for (const Json* e : elements) {
        const Json* src = json_member(*e, "src");
        for (std::string_view section : kSections) {
            if (!is_blank_section_text(json_trimmed_text(json_member(*e, section)))) continue;
            // The section's usual source applies unless the element's src names another with a
            // non-empty string. Values of other types are ignored.
            std::string doc(default_section_source(section));
            if (src) {
                if (const Json* named = json_member(*src, section); named && named->is_string() && !named->get_ref<const std::string&>().empty()) {
                    doc = named->get<std::string>();
                }
            }
            // Names are compared exactly, so a source written differently from its scope entry
            // counts as undeclared.
            if (listed(obtained, doc) || listed(not_obtained, doc)) continue;
            triples.push_back("(" + quoted_text(id_of(*e)) + ", " + quoted_text(section) + ", " + quoted_text(doc) + ")");
        }
    }
    if (!triples.empty()) {
        std::string list = "[";
        // Only the first three undeclared sources are spelled out, yet they stand for the whole
        // list in a single S1 finding.
        for (size_t i = 0; i < triples.size() && i < 3; ++i) list += (i ? ", " : "") + triples[i];
        f.add("S1", "每处空段的来源都在材料范围里表了态（未表态 " + list + "]）");
    }
}

void class_burden_rules(Findings& f, const Json& e, std::string_view label, std::string_view class_key,
                        std::string_view burden_key) {
    const Json* value = json_member(e, class_key);
    if (!value) return;
    const std::string shown = json_value_display_text(*value);
    // An absent, empty or dashed class means no answer was classified, so neither the class nor
    // its burden is checked.
    if (shown.empty() || shown == "—") return;
    const std::string cleaned = clean_answer_class(shown);
    // The burden side is derived from the cleaned class, never taken from the element. K1 returns
    // at once because an unknown class gives no side to compare with.
    const auto side = burden_side_of_class(cleaned);
    if (!side) {
        f.add("K1", id_of(e) + " " + std::string(label) + "归类在封闭表内（实为 " + json_value_repr(Json(cleaned)) + "）");
        return;
    }
    const std::string burden = json_str_field(e, burden_key);
    // In the test analysis 否认 goes with claim and 权利消灭 with defend; swapping either burden gives
    // K2.
    if (burden != *side) {
        f.add("K2", id_of(e) + " " + std::string(label) + "的举证责任由归类决定：" + cleaned + " → " +
                        std::string(*side) + "（实为 " + burden + "）");
    }
}

void element_answer_rules(Findings& f, const Json& e) {
    class_burden_rules(f, e, "回应", "response_class", "response_burden");
    class_burden_rules(f, e, "再回应", "second_class", "second_burden");
    // The exchange runs claim, response, counter, second, so a second answer with content needs a
    // counter with content before it.
    if (!is_blank_section_text(json_trimmed_text(json_member(e, "second"))) &&
        is_blank_section_text(json_trimmed_text(json_member(e, "counter")))) {
        f.add("B2", id_of(e) + " 抗辩方再回应以请求方反制为前提（反制为空而再回应有内容）");
    }
    // The path is asked for only when the response class is found in the table as written; naming
    // any one of the three questions is enough.
    if (burden_side_of_class(json_text_field(e, "response_class"))) {
        const std::string reason = json_text_field(e, "class_reason");
        if (reason.find("一问") == std::string::npos && reason.find("二问") == std::string::npos &&
            reason.find("三问") == std::string::npos) {
            f.add("K3", id_of(e) + " 归类附三问路径（实为 " + quoted_text(reason) + "）");
        }
    }
}

}  // namespace

std::vector<CheckIssue> validate_trial_confrontation_analysis(const Json& document) {
    Findings f;
    const Json null_value;
    const Json* case_ptr = json_member(document, "case");
    // A document without a case or scope falls back to null_value, so the rules can take
    // references. It must outlive them, which is why it is declared in this function.
    const Json& c = case_ptr ? *case_ptr : null_value;
    const Json* scope_ptr = json_member(document, "scope");
    const Json& scope = scope_ptr ? *scope_ptr : null_value;
    const auto& claims = json_array_field(document, "claims");
    // These are pointers to elements, not copies, so the document must stay unchanged while the
    // rules run.
    const auto elements = collect_analysis_elements(document);

    for (const Json& claim : claims) claim_type_rules(f, claim);
    for (const Json& claim : claims) amount_rules(f, claim);
    procedural_rule(f, c);
    maturity_rules(f, scope, elements);
    for (const Json* e : elements) direction_rules(f, *e);
    const std::string stance = json_text_field(c, "stance");
    if (stance != "原告向" && stance != "被告向") f.add("T2", "全案标明了立场（实为 " + json_member_repr(c, "stance") + "）");
    for (const Json& claim : claims) boundary_rules(f, claim, document);
    // Both answers of one element are checked before the next element, keeping its G1 findings
    // together.
    for (const Json* e : elements) {
        offensive_class_rule(f, *e, "回应", "response_class");
        offensive_class_rule(f, *e, "再回应", "second_class");
    }
    for (const Json& item : json_array_field(c, "counterattacks")) counterattack_rules(f, item);
    material_base_rules(f, scope, elements);
    for (const Json* e : elements) element_answer_rules(f, *e);
    return std::move(f.list);
}

// Puts the separator between messages only, so one issue gives its bare message and an empty list
// an empty string. The codes are left out.
std::string join_issue_messages(const std::vector<CheckIssue>& issues) {
    std::string out;
    for (size_t i = 0; i < issues.size(); ++i) {
        if (i) out += "；";
        out += issues[i].message;
    }
    return out;
}

}  // namespace qm::trial_confrontation
