/*
 * Breaks a valid analysis in small ways and checks the exact findings the validation returns, then
 * checks the value readers and rounding helpers on their own. Validation cases start from
 * valid_analysis(), apply a change and compare codes, messages and order, so a reworded or
 * reordered finding fails here. One test passes a document through the chart normalisation first
 * and shows that its role words and alternative spellings are accepted only afterwards. The value
 * tests give the helpers literal inputs, with emphasis on null, blank, signed and half-way values.
 */
#include "casework/trial_confrontation/validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "documents/charts/charts.h"
#include "casework/trial_confrontation/test_analysis_internal.h"
#include "casework/trial_confrontation/values.h"

namespace qm::trial_confrontation {
namespace {

using testing::valid_analysis;

// Returns a reference into `doc`, so assigning through it edits the document under test. It relies
// on the nesting that valid_analysis() provides and must be called before a case replaces that
// structure.
Json& first_element(Json& doc) { return doc["parts"][0]["claim_bases"][0]["elements"][0]; }

// Joins code and message into one string per finding, so a single vector comparison covers both
// texts, their order and the absence of extra findings.
std::vector<std::string> codes_and_messages(const Json& doc) {
    std::vector<std::string> out;
    for (const CheckIssue& i : validate_trial_confrontation_analysis(doc)) out.push_back(i.code + " " + i.message);
    return out;
}

TEST(AnalysisValidation, AValidAnalysisHasNoFindings) {
    EXPECT_EQ(codes_and_messages(valid_analysis()), std::vector<std::string>{});
}

TEST(AnalysisValidation, EachRuleNamesWhatIsWrong) {
    // `change` edits a valid document in place. `findings` is the complete expected result, so an
    // empty list asserts that the change is tolerated.
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::vector<std::string> findings;
    };
    // Expected texts follow the rules' order, not the order of the edits. The breakdown cases fix
    // the tolerance: against 50000, a sum of 49999.995 is off by 0.005 and passes, while 49999.99
    // is off by 0.01 and gives J3b. That second amount is given as text, which shows that numeric
    // strings are summed too. A lone ideographic space counts as blank, for a basis as an ordinary
    // space does for a particular.
    const std::vector<Case> cases = {
        {"the empty document", [](Json& d) { d = Json::object(); },
         {"P1 程序站三项均已审查（缺 [\"管辖\", \"主体\", \"重复起诉\"]）", "M1 材料成熟度在 L0–L3 内（实为 None）",
          "T2 全案标明了立场（实为 None）"}},
        {"not an object either", [](Json& d) { d = Json::array({1}); },
         {"P1 程序站三项均已审查（缺 [\"管辖\", \"主体\", \"重复起诉\"]）", "M1 材料成熟度在 L0–L3 内（实为 None）",
          "T2 全案标明了立场（实为 None）"}},
        {"a type outside the table and no id",
         [](Json& d) { d["claims"] = Json::array({Json{{"type", "给付金钱"}}}); },
         {"J1 ? 诉请类型在封闭表内（实为 '给付金钱'）"}},
        {"missing particulars, in table order",
         [](Json& d) { d["claims"][0]["fields"] = Json{{"金额或数量", "5万元"}, {"标的种类", " "}}; },
         {"J2 C1 给付钱款 必填项齐全（缺 [\"给付主体\", \"标的种类\", \"构成及计算方法\"]）"}},
        {"a breakdown that sums within a cent",
         [](Json& d) { d["claims"][0]["breakdown"][0]["amount"] = 49999.995; }, {}},
        {"a breakdown a cent short",
         [](Json& d) { d["claims"][0]["breakdown"][0]["amount"] = "49999.99"; },
         {"J3b C1 明细合计 49999.99 与主张额 50000 相符"}},
        {"the currency sign and grouping",
         [](Json& d) {
             // The sign and the grouping comma are dropped and the trailing zero goes, so
             // "￥1,234.50" is reported as 1234.5. Emptying the breakdown is what makes J3 fire.
             d["claims"][0]["fields"]["金额或数量"] = "￥1,234.50";
             d["claims"][0]["breakdown"] = Json::array();
         },
         {"J3 C1 主张 1234.5 元，附构成明细（breakdown）"}},
        {"a bare number is not an amount",
         [](Json& d) {
             // With neither currency sign nor unit, "1000" is not taken as a money claim, so the
             // empty breakdown below brings no J3.
             d["claims"][0]["fields"]["金额或数量"] = "1000";
             d["claims"][0]["breakdown"] = Json::array();
         },
         {}},
        {"an item without basis",
         [](Json& d) { d["claims"][0]["breakdown"][0]["basis"] = "　"; },
         {"J3c C1 每项明细都注明依据（缺 [\"本金\"]）"}},
        {"a single procedural text", [](Json& d) { d["case"]["procedural"] = " "; },
         {"P1 程序事项已填（建议改为 管辖／主体／重复起诉 三项分列）"}},
        {"maturity as a number", [](Json& d) { d["scope"]["maturity"] = 1; }, {"M1 材料成熟度在 L0–L3 内（实为 1）"}},
        {"low maturity asks for weak evidence marks", [](Json& d) { d["scope"]["maturity"] = "L1"; },
         {"M2 L1 材料下的决定性要件均标了证据置信「低」并列明待补材料（不合 [\"E1\"]）"}},
        {"no direction and no consequence",
         [](Json& d) {
             // Erasing the member, rather than blanking it, makes the message show None. The new
             // conclusion names a bearer and still gives D1, so naming a party is not enough by
             // itself.
             first_element(d).erase("direction");
             first_element(d)["burden_conclusion"] = "由原告承担";
         },
         {"T1 E1 带立场方向标（实为 None）", "D1 E1 决定性要件在「真伪不明的后果」栏写明由谁承担"}},
        {"a confirmation claim without boundary",
         [](Json& d) {
             // The whole claim is replaced, so no amount or breakdown remains for the money rules.
             // A 确认 claim requires only 对象, which is present, and so J2 stays silent while the
             // missing boundary gives E1.
             d["claims"][0] = Json{{"id", "C1"}, {"type", "确认"}, {"fields", Json{{"对象", "合同无效"}}}};
         },
         {"E1 C1 属确认之诉，已标出边界与转派去向", "E2 C1 对应的对抗部分标了按法律关系分析法处理（未标 [\"付款义务\"]）"}},
        {"an offensive defence among the classes",
         [](Json& d) { first_element(d)["second_class"] = "抵销【待核验】及反诉"; },
         {"G1 E1 再回应归类混入攻击性防御（[\"反诉\", \"抵销\"]），应移入 case.counterattacks",
          "K1 E1 再回应归类在封闭表内（实为 '抵销及反诉'）"}},
        {"counterattacks outside the table and without handling",
         [](Json& d) { d["case"]["counterattacks"] = Json::array({Json{{"kind", "反击"}}}); },
         {"G2 攻击性防御「反击」在封闭表内（反诉／抵销／违约金酌减／另案主张）",
          "G3 反击 写明了处理路径（反诉／另案／本案抗辩，及费用与期限）"}},
        {"a document obtained and not obtained",
         [](Json& d) {
             // 答辩状 appears twice here, yet the overlap with the next list is reported once. The
             // other default sources stay listed.
             d["scope"]["obtained"] = Json::array({"起诉状", "答辩状", "答辩状", "代理意见", "质证意见"});
             d["scope"]["not_obtained"] = Json::array({"答辩状"});
         },
         {"S2 同一文书不得既称已获取又称未获取（重复 [\"答辩状\"]）"}},
        {"blank sections whose source is unstated, the first three named",
         [](Json& d) {
             // With nothing obtained, each blank section's source lacks a stated position, unless
             // not_obtained names it.
             d["scope"]["obtained"] = Json::array();
             Json& e = first_element(d);
             // All four sections are blanked together; leaving `second` filled beside a blank
             // `counter` would add B2 to the expected findings.
             for (const char* k : {"claim", "response", "counter", "second"}) e[k] = "（无书面记载）";
             // An explicit source replaces the default for that section only: `claim` is reported
             // with 庭审笔录, while the others fall back to their defaults. The fourth section,
             // `second`, is cut by the limit of three.
             e["src"] = Json{{"claim", "庭审笔录"}};
         },
         {"S1 每处空段的来源都在材料范围里表了态（未表态 [(\"E1\", \"claim\", \"庭审笔录\"), (\"E1\", \"response\", "
          "\"答辩状\"), (\"E1\", \"counter\", \"代理意见\")]）"}},
        {"a burden that the class does not give",
         [](Json& d) {
             // The marker is removed before the class is looked up, so this still yields "defend".
             // The burden 被告 is compared as written, because role words are not translated without
             // normalisation.
             first_element(d)["response_class"] = "权利消灭【待核验】";
             first_element(d)["response_burden"] = "被告";
             first_element(d)["id"] = "E3";
         },
         {"K2 E3 回应的举证责任由归类决定：权利消灭 → defend（实为 被告）"}},
        {"a dash class is skipped by the class rules",
         [](Json& d) { first_element(d)["response_class"] = "—"; }, {}},
        {"a second answer without a counter, and no three-question path",
         [](Json& d) {
             // Only the counter is blank, so the second answer that remains has nothing to reply
             // to and B2 fires. The quotes in the reason below test escaping inside the K3
             // message.
             first_element(d)["counter"] = "（无书面记载）";
             first_element(d)["class_reason"] = "直接\"否认\"";
         },
         {"B2 E1 抗辩方再回应以请求方反制为前提（反制为空而再回应有内容）", "K3 E1 归类附三问路径（实为 \"直接\\\"否认\\\"\"）"}},
        {"a class reason with control characters",
         [](Json& d) { first_element(d)["class_reason"] = "一\r"; },
         {"K3 E1 归类附三问路径（实为 \"一\\u{d}\"）"}},
        {"a claim type that is an array",
         [](Json& d) { d["claims"][0]["type"] = Json::array({1, "a"}); },
         {"J1 C1 诉请类型在封闭表内（实为 [1, 'a']）"}},
    };
    // The document is rebuilt for each case, so edits cannot leak from one to the next; `what`
    // identifies the failing case.
    for (const Case& c : cases) {
        Json doc = valid_analysis();
        c.change(doc);
        EXPECT_EQ(codes_and_messages(doc), c.findings) << c.what;
    }
}

TEST(AnalysisValidation, SixUnstatedSectionsNameOnlyTheFirstThree) {
    Json doc = valid_analysis();
    doc["scope"]["obtained"] = Json::array();
    Json& elements = doc["parts"][0]["claim_bases"][0]["elements"];
    // Mixes the empty text and the dash to show that both count as blank. Clearing `second` along
    // with `counter` keeps B2 out of the result.
    for (Json& e : elements) {
        e["claim"] = "";
        e["response"] = "—";
        e["counter"] = "";
        e["second"] = "";
    }
    const auto issues = validate_trial_confrontation_analysis(doc);
    // ASSERT stops the test on a wrong count, so the index below is not applied to an empty list.
    // One finding covers all blank sections, however many elements have them.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].message,
              "每处空段的来源都在材料范围里表了态（未表态 [(\"E1\", \"claim\", \"起诉状\"), (\"E1\", \"response\", \"答辩状\"), "
              "(\"E1\", \"counter\", \"代理意见\")]）");
}

TEST(AnalysisValidation, TheRenderValidatesTheNormalisedDocument) {
    // Role words, an undecided prospect and the object's other spelling are
    // read as the rules expect once normalised.
    Json doc = valid_analysis();
    Json& e = first_element(doc);
    // The padding around the role word checks that normalisation trims before it maps the word to
    // "claim".
    e["response_burden"] = " 提出请求的一方 ";
    e["second_burden"] = "抗辩的一方";
    e["prospect"] = "待定";
    e["src"] = Json{{"claim", "　"}, {"counter", nullptr}, {"second", "质证意见"}};
    // 对象 is present but empty, so the value has to come from 具体对象. The boundary is filled in to
    // satisfy the rule for confirmation claims.
    doc["claims"].push_back(Json{{"id", "C2"}, {"type", "确认"}, {"fields", Json{{"对象", ""}, {"具体对象", "合同有效"}}},
                                 {"boundary", "仅及本合同"}});
    // The raw document must fail first; otherwise the clean result below would not show that
    // normalisation made the difference.
    EXPECT_FALSE(validate_trial_confrontation_analysis(doc).empty());
    const Json normalized = charts::normalize_trial_confrontation_map(doc);
    EXPECT_EQ(codes_and_messages(normalized), std::vector<std::string>{});
    const Json& n = normalized["parts"][0]["claim_bases"][0]["elements"][0];
    EXPECT_EQ(n["response_burden"], "claim");
    EXPECT_EQ(n["second_burden"], "defend");
    EXPECT_EQ(n["prospect"], "存疑");
    // Every cell is filled, so its sources stay, blank or not, and the
    // figure's checks, which read a source only beside a blank cell, accept them.
    EXPECT_EQ(n["src"], (Json{{"claim", "　"}, {"counter", nullptr}, {"second", "质证意见"}}));
    EXPECT_EQ(normalized["claims"][1]["fields"]["对象"], "合同有效");
    EXPECT_EQ(doc["claims"][1]["fields"]["对象"], "") << "the document itself is left as it was";
}

TEST(AnalysisValues, QuotedTextsEscapeControlsInBracesButLineFeedAndTab) {
    struct Case {
        std::string text, quoted;
    };
    const std::vector<Case> cases = {
        {"直接\"否认\"", "\"直接\\\"否认\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"一\n二\t三", "\"一\\n二\\t三\""},
        {"一\r", "\"一\\u{d}\""},
        {std::string("a\0b", 3), "\"a\\u{0}b\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\u0085\u00a0", "\"\\u{85}\u00a0\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.quoted;
    EXPECT_EQ(quoted_list({"一\r", "二"}), "[\"一\\u{d}\", \"二\"]");
}

TEST(AnalysisValues, DisplayTextsAndReaders) {
    struct Case {
        Json value;
        std::string display, repr;
        std::optional<double> number;
    };
    // The largest unsigned value does not fit int64_t and so needs its own integer branch. 1e-7
    // must appear without an exponent, and "1,000" must not be read as 1.
    const std::vector<Case> cases = {
        {nullptr, "None", "None", std::nullopt},
        {true, "True", "True", 1.0},
        {-7, "-7", "-7", -7.0},
        {Json(18446744073709551615ull), "18446744073709551615", "18446744073709551615", 18446744073709551615.0},
        {3.0, "3.0", "3.0", 3.0},
        {2.5, "2.5", "2.5", 2.5},
        {1e-7, "0.0000001", "0.0000001", 1e-7},
        {Json::array({1, "a", nullptr, 2.0}), "[1, 'a', None, 2.0]", "[1, 'a', None, 2.0]", std::nullopt},
        {Json::array({"it's \\", Json::array({"b"}), Json::object()}), "['it\\'s \\\\', ['b'], {...}]",
         "['it\\'s \\\\', ['b'], {...}]", std::nullopt},
        {Json::object(), "{...}", "{...}", std::nullopt},
        {"it's \\", "it's \\", "'it\\'s \\\\'", std::nullopt},
        {" 3.5 ", " 3.5 ", "' 3.5 '", 3.5},
        {"1e3", "1e3", "'1e3'", 1000.0},
        {"1,000", "1,000", "'1,000'", std::nullopt},
        {" +3.5 ", " +3.5 ", "' +3.5 '", 3.5},
        {"-2", "-2", "'-2'", -2.0},
        {"+", "+", "'+'", std::nullopt},
        {"+-3", "+-3", "'+-3'", std::nullopt},
        {"++3", "++3", "'++3'", std::nullopt},
        {"abc", "abc", "'abc'", std::nullopt},
    };
    // Each row also ties helpers together: a list item is written like a repr, and a value is
    // numeric exactly when a number can be read from it.
    for (const Case& c : cases) {
        EXPECT_EQ(json_value_display_text(c.value), c.display) << c.display;
        EXPECT_EQ(json_value_repr(c.value), c.repr) << c.display;
        EXPECT_EQ(json_list_item_text(c.value), c.repr) << c.display;
        EXPECT_EQ(json_value_number(c.value), c.number) << c.display;
        EXPECT_EQ(json_value_is_numeric(c.value), c.number.has_value()) << c.display;
        // Null is the one value here that takes the default instead of its display text "None".
        EXPECT_EQ(json_text_field(Json{{"id", c.value}}, "id", "d"), c.value.is_null() ? "d" : c.display) << c.display;
    }
    const Json ideographic = "\u3000x\u3000";
    EXPECT_EQ(json_trimmed_text(&ideographic), "x");
    EXPECT_EQ(json_trimmed_text(nullptr), "");
    // A default-constructed Json is null. A present null trims to "None", whereas a null pointer,
    // meaning an absent member, gives empty text.
    const Json null_value;
    EXPECT_EQ(json_trimmed_text(&null_value), "None");
    EXPECT_EQ(json_text_field(Json{{"id", 7}}, "id", "d"), "7");
    EXPECT_EQ(json_text_field(Json{{"id", nullptr}}, "id", "d"), "d");
    EXPECT_EQ(json_text_field(Json("id"), "id", "d"), "d");
    EXPECT_EQ(json_text_field(Json::array({1, "a"}), "id", "d"), "d");
    EXPECT_EQ(json_text_field(Json{{"id", Json::array({1, "a"})}}, "id", ""), "[1, 'a']");
    EXPECT_FALSE(json_value_is_numeric(Json("")));
    EXPECT_TRUE(json_value_is_numeric(Json(false)));
    EXPECT_EQ(burden_side_of_class("权利障碍【待核验】"), "defend");
    // Only the marker is stripped, so another suffix leaves the class outside the table and no
    // side is given.
    EXPECT_EQ(burden_side_of_class("权利障碍（部分）"), std::nullopt);
    EXPECT_EQ(required_claim_fields("给付金钱"), std::nullopt);
    EXPECT_TRUE(has_empty_basis(Json{{"basis", "   "}}));
    // A null basis displays as "None", which is not blank, so it does not count as empty.
    EXPECT_FALSE(has_empty_basis(Json{{"basis", nullptr}}));
    EXPECT_TRUE(method_differs_from_relation_analysis(Json::object()));
    // Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4. For -2.5 the floor is -3,
    // which is odd, so the result moves up to -2.
    EXPECT_TRUE(rounds_to_equal(2.5, 2));
    EXPECT_TRUE(rounds_to_equal(3.5, 4));
    EXPECT_TRUE(rounds_to_differ(2.5, 3));
    EXPECT_TRUE(rounds_to_equal(-2.5, -2));
    EXPECT_EQ(round_half_even_i64(std::nan("")), 0);
}

}  // namespace
}  // namespace qm::trial_confrontation
