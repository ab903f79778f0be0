/*
 * Tests the forms from two ends: the shipped schema texts are looked up, parsed, checked for
 * structure and compared with what the layout rules build, while a small hand-made form is filled
 * from raw rows and turned into a prompt. The shipped texts are the common reference, so a changed
 * rule, a changed file or a changed writer shows up as a difference between them. The assembly
 * tests share one tiny form whose four rows each stand for a different case. No test depends on
 * another or on state left behind.
 */
#include "casework/pleadings/pleadings.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace qm::pleadings {
namespace {

std::size_t count_rows(const ElementTemplateSchema& s) {
    std::size_t n = 0;
    for (const auto& sec : s.sections) n += sec.rows.size();
    return n;
}
std::size_t count_keys(const ElementTemplateSchema& s) {
    std::size_t n = 0;
    for (const auto& sec : s.sections)
        for (const auto& r : sec.rows) n += r.keys.size();
    return n;
}

TEST(ElementSchemas, ThePrivateLendingComplaint) {
    auto s = find_element_template_schema("complaint_private_lending");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "民间借贷起诉状");
    EXPECT_EQ(s->category, "起诉状");
    EXPECT_EQ(s->sections.size(), 5u);
    // The 38 rows are 7 party rows, 8 claims, 2 on jurisdiction, 18 facts and 3 on mediation, so
    // one line added to or dropped from the rules shows here.
    EXPECT_EQ(count_rows(*s), 38u);
    // By section the keys are 66 for the parties, 15 claims, 6 jurisdiction, 40 facts and 4
    // mediation.
    EXPECT_EQ(count_keys(*s), 131u);
    const ElementRow& first = s->sections[0].rows[0];
    EXPECT_EQ(first.row_id, "plaintiff_natural");
    EXPECT_TRUE(first.repeatable);
    EXPECT_EQ(first.keys[0].key, "姓名");
    EXPECT_TRUE(first.keys[0].required);
    // claim_3 offers three choices, none of them blank, through reading and
    // writing.
    const ElementRow& claim3 = s->sections[1].rows[2];
    // The id is asserted before the options are read, so a shift in the numbering is reported as
    // such and not as a wrong option list.
    ASSERT_EQ(claim3.row_id, "claim_3");
    EXPECT_EQ(claim3.keys[0].options, (std::vector<std::string>{"是", "解除合同", "否"}));
    // Writing and reading again must lose nothing, since the shipped files are made by the same
    // writer.
    auto again = parse_element_schema(element_schema_file_text(*s));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sections[1].rows[2].keys[0].options, claim3.keys[0].options);
}

TEST(ElementSchemas, TheLookupIsExact) {
    // Each id is a near miss: wrong case, one space before or after, or empty. The lookup must not
    // trim or fold case, and the message must repeat the id with its spaces.
    for (const char* id : {"COMPLAINT_PRIVATE_LENDING", " complaint_private_lending", "", "complaint_private_lending "}) {
        EXPECT_FALSE(find_element_template_schema(id)) << id;
        EXPECT_EQ(unknown_template_text(id), std::string("未知要素式模板: ") + id);
    }
}

TEST(ElementSchemas, TheEnforcementApplicationAsPrinted) {
    auto s = find_element_template_schema("application_enforcement");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->sections.size(), 3u);
    EXPECT_EQ(count_rows(*s), 14u);
    // The applicant's two rows carry three bank keys each, giving 14 and 12 keys; with the agent's
    // 6 and the debtor's 11 and 9 the parties have 52. The basis adds 9 and the claims 5.
    EXPECT_EQ(count_keys(*s), 66u);
    const ElementRow& legal = s->sections[0].rows[1];
    EXPECT_EQ(legal.row_id, "enforcement_applicant_legal");
    EXPECT_EQ(legal.keys[2].key, "注册地/登记地");
    // The ownership key is appended after the optional code, bank and type keys, so it is last
    // even on a row with bank keys.
    EXPECT_EQ(legal.keys.back().options, (std::vector<std::string>{"国有", "控股", "参股", "民营"}));
    const ElementRow& basis = s->sections[1].rows[0];
    EXPECT_EQ(basis.keys[3].key, "仲裁、公证类");  // one label, never split
    EXPECT_EQ(s->sections[2].rows[1].title, "是否有诉前/诉讼保全");
}

// Every form keeps the invariants the Word templates rely on.
TEST(ElementSchemas, EveryFormKeepsTheInvariants) {
    const auto texts = element_schema_texts();
    ASSERT_EQ(texts.size(), 50u);
    std::set<std::string> ids;
    for (const SchemaText& t : texts) {
        SCOPED_TRACE(std::string(t.template_id));
        // The set insert reports false for an id seen before, so this line is the uniqueness
        // check; the same device serves rows and keys below.
        EXPECT_TRUE(ids.insert(std::string(t.template_id)).second);
        auto s = parse_element_schema(t.json);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->template_id, t.template_id);
        std::set<std::string> rows;
        bool has_parties = false;
        for (std::size_t i = 0; i < s->sections.size(); ++i) {
            const auto& sec = s->sections[i];
            if (sec.header == "当事人信息") {
                has_parties = true;
                // A defence opens with its case numbers, so its parties may be the second section;
                // in the other forms they must come first.
                EXPECT_LE(i, t.template_id.starts_with("defense_") ? 1u : 0u);
            }
            for (const auto& r : sec.rows) {
                // Row ids must be unique across the whole form, not just within a section, because
                // raw answers are matched to rows by id alone.
                EXPECT_TRUE(rows.insert(r.row_id).second) << r.row_id;
                std::set<std::string> keys;
                std::size_t required = 0;
                for (const auto& k : r.keys) {
                    EXPECT_TRUE(keys.insert(k.key).second) << r.row_id << "." << k.key;
                    required += k.required;
                    // Options and kind must agree both ways: a text key has no options, and a key
                    // of another kind has at least one.
                    EXPECT_EQ(k.kind == ElementKind::Text, k.options.empty()) << r.row_id << "." << k.key;
                }
                // Only a repeatable party row has a required key, its identifying one.
                EXPECT_EQ(required, r.repeatable ? 1u : 0u) << r.row_id;
                if (r.repeatable) EXPECT_EQ(sec.header, "当事人信息") << r.row_id;
                // The id suffix and the printed title have to say the same thing about a row for
                // natural persons.
                if (r.row_id.ends_with("_natural")) EXPECT_NE(r.title.find("自然人"), std::string::npos);
            }
        }
        EXPECT_TRUE(has_parties);
    }
}

// The committed files are what the layout rules give.
TEST(ElementSchemas, TheRulesReproduceTheShippedFiles) {
    const auto built = build_element_schemas();
    const auto texts = element_schema_texts();
    // Asserted, not expected, because the loop indexes both lists with one counter.
    ASSERT_EQ(built.size(), texts.size());
    for (std::size_t i = 0; i < built.size(); ++i) {
        EXPECT_EQ(built[i].template_id, texts[i].template_id);
        // Compares bytes, so member order, indentation and the final newline count as well as the
        // content.
        EXPECT_EQ(element_schema_file_text(built[i]), texts[i].json)
            << texts[i].template_id << ": run element-schema-files src/casework/pleadings/schemas";
    }
}

TEST(FilledDocuments, JsonFormAndStrictReading) {
    // The NaN stands in an otherwise complete document, so the null below can come only from the
    // confidence rule.
    FilledDocument doc{"t", {FilledRow{"r", {{FilledKey{"k", "v", "e", std::nan("")}}}}}, {"甲·姓名"}};
    const Json j = filled_document_json(doc);
    EXPECT_TRUE(j["rows"][0]["instances"][0][0]["confidence"].is_null());
    // Members appear in the order in which the record lists its fields, not sorted.
    EXPECT_EQ(j.dump(), R"({"template_id":"t","rows":[{"row_id":"r","instances":[[{"key":"k","value":"v","evidence":"e","confidence":null}]]}],"missing_required":["甲·姓名"]})");

    auto extra = decode_filled_document_text(
        R"({"template_id":"t","extra":1,"rows":[{"row_id":"r","x":[],"instances":[[{"key":"k","value":"v","evidence":"","confidence":0.5,"y":2}]]}],"missing_required":[]})");
    // Unknown fields at the document, row and key levels are passed over without an error.
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(extra->rows[0].instances[0][0].confidence, 0.5);
    struct Case {
        const char* json;
        const char* error_start;
    };
    // The cases are a missing field at the top, a missing field deep inside, a field given twice,
    // and a number written as a string.
    const Case refused[] = {
        {R"({"rows":[],"missing_required":[]})", "missing field `template_id`"},
        {R"({"template_id":"t","rows":[{"row_id":"r","instances":[[{"key":"k","value":"v","evidence":""}]]}],"missing_required":[]})",
         "missing field `confidence`"},
        {R"({"template_id":"t","template_id":"u","rows":[],"missing_required":[]})", "duplicate field `template_id`"},
        {R"({"template_id":"t","rows":[{"row_id":"r","instances":[[{"key":"k","value":"v","evidence":"","confidence":"0.5"}]]}],"missing_required":[]})",
         "invalid type"},
    };
    for (const Case& c : refused) {
        auto r = decode_filled_document_text(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    }
}

// The rows cover a repeatable party with a required name, a plain free answer, a multiple choice,
// and a required key on a row that is not repeatable.
ElementTemplateSchema tiny_schema() {
    ElementTemplateSchema s{"tiny", "小表", "起诉状", {}};
    ElementSection parties{"当事人信息", {}};
    parties.rows.push_back(ElementRow{"plaintiff_natural", "原告（自然人）",
                                      {ElementKey{"姓名", ElementKind::Text, {}, true},
                                       ElementKey{"性别", ElementKind::Select, {"男", "女"}, false}},
                                      true});
    ElementSection claims{"诉讼请求", {}};
    claims.rows.push_back(ElementRow{"claim_1", "本金", {ElementKey{"内容", ElementKind::Text, {}, false}}, false});
    claims.rows.push_back(
        ElementRow{"claim_2", "选择", {ElementKey{"选项", ElementKind::Multiple, {"A", "C"}, false}}, false});
    claims.rows.push_back(ElementRow{"claim_3", "必填", {ElementKey{"名称", ElementKind::Text, {}, true}}, false});
    s.sections = {parties, claims};
    return s;
}

TEST(FilledAssembly, EmptyAnswerGivesTheEmptyForm) {
    const auto doc = build_filled_document(tiny_schema(), {});
    EXPECT_EQ(doc.template_id, "tiny");
    ASSERT_EQ(doc.rows.size(), 4u);
    // A repeatable row without an answer has no instance at all, while the other rows get one
    // blank instance. That is why the plaintiff's required name is not reported missing below, but
    // 必填·名称 is.
    EXPECT_TRUE(doc.rows[0].instances.empty());
    for (std::size_t r = 1; r < 4; ++r) {
        ASSERT_EQ(doc.rows[r].instances.size(), 1u);
        EXPECT_EQ(doc.rows[r].instances[0][0].value, "");
    }
    EXPECT_EQ(doc.missing_required, (std::vector<std::string>{"必填·名称"}));
}

TEST(FilledAssembly, ValuesAreKeptOnlyWhereTheKeyAllowsThem) {
    struct Case {
        ElementKey key;
        const char* value;
        const char* expected;
    };
    const ElementKey text{"k", ElementKind::Text, {}, false};
    const ElementKey select{"k", ElementKind::Select, {"男", "Yes"}, false};
    const ElementKey multi{"k", ElementKind::Multiple, {"A", "C"}, false};
    const ElementKey box{"k", ElementKind::Checkbox, {"有", "A"}, false};
    const ElementKey bare_select{"k", ElementKind::Select, {}, false};
    // Text is only trimmed. A choice must equal an option after trimming, case included, so "yes"
    // is dropped while " Yes " is kept. Multiple values are split at "@@", trimmed, filtered and
    // joined again: "A@@ B @@C" loses B and becomes "A@@C". Repeated values stay, and a select
    // without options accepts nothing.
    const Case cases[] = {
        {text, "  张三 ", "张三"},      {text, " \n ", ""},         {select, "男", "男"},
        {select, "yes", ""},           {select, " Yes ", "Yes"},   {bare_select, "x", ""},
        {multi, "A@@ B @@C", "A@@C"},  {multi, "B@@D", ""},        {box, "A@@ 有 @@A", "A@@有@@A"},
        {box, "@@", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_element_value(c.key, c.value), c.expected) << c.value;
}

TEST(FilledAssembly, RowsInstancesAndConfidence) {
    // The input mixes padded and doubled key names, confidences outside 0 to 1, an unknown row id,
    // a second instance where one is allowed, a value outside the options, and one row id given
    // twice.
    std::vector<RawFilledRow> raw = {
        {"plaintiff_natural", {{{" 姓名 ", "张三", " 原告张三 ", 1.7}, {"姓名", "李四", "", 0.5}, {"性别", "女", "女", -0.2}},
                               {{"性别", "男", "男", 0.8}}}},
        {"nobody", {{{"内容", "x", "", 1}}}},
        {"claim_1", {{{"内容", "1000元", "借款1000元", 0.9}}, {{"内容", "2000元", "", 0.9}}}},
        {"claim_2", {{{"选项", "B@@D", "证据", 0.9}}}},
        {"plaintiff_natural", {{{"性别", "男", "", 0.4}}}},
    };
    const auto doc = build_filled_document(tiny_schema(), raw);
    const auto& plaintiffs = doc.rows[0].instances;
    ASSERT_EQ(plaintiffs.size(), 3u) << "instances of both raw rows, in order";
    EXPECT_EQ(plaintiffs[0][0].value, "张三") << "the first of a key name counts";
    EXPECT_EQ(plaintiffs[0][0].evidence, "原告张三");
    // Confidence is clamped: 1.7 becomes 1 and -0.2 becomes 0.
    EXPECT_EQ(plaintiffs[0][0].confidence, 1.0);
    EXPECT_EQ(plaintiffs[0][1].confidence, 0.0);
    EXPECT_EQ(plaintiffs[1][1].value, "男");
    EXPECT_EQ(doc.rows[1].instances.size(), 1u) << "a row that is not repeatable keeps its first instance";
    EXPECT_EQ(doc.rows[1].instances[0][0].value, "1000元");
    // Neither B nor D is an option of claim_2, so the value ends up empty, and its evidence and
    // its 0.9 go with it.
    EXPECT_EQ(doc.rows[2].instances[0][0].value, "");
    EXPECT_EQ(doc.rows[2].instances[0][0].evidence, "") << "no evidence without a value";
    EXPECT_EQ(doc.rows[2].instances[0][0].confidence, 0.0);
    // Two plaintiffs without a name are listed once.
    EXPECT_EQ(doc.missing_required, (std::vector<std::string>{"原告（自然人）·姓名", "必填·名称"}));
}

TEST(FillPrompt, TheFormAsTheModelSeesIt) {
    const std::string projection = element_schema_projection(tiny_schema());
    // Members are in byte order, and an empty option list or a false flag is left out. Both sides
    // are cut at 140 bytes, which may split a character, but at the same place in each.
    EXPECT_EQ(projection.substr(0, 140),
              std::string(R"([{"header":"当事人信息","rows":[{"keys":[{"key":"姓名","kind":"Text","required":true},{"key":"性别","kind":"Select","options":["男","女"]}],"repeatable":true,)")
                  .substr(0, 140));
    EXPECT_EQ(projection.find(' '), std::string::npos);
    const std::string prompt = build_element_fill_user_prompt(tiny_schema(), "案情：借款");
    EXPECT_TRUE(prompt.starts_with("文书模板：小表（起诉状）\n要素结构 schema：\n[{")) << prompt;
    EXPECT_TRUE(prompt.ends_with("\n\n案情材料：\n案情：借款"));
    EXPECT_NE(prompt.find("\n- 非 repeatable 行只放一个 instance。\n"), std::string::npos);
}

}  // namespace
}  // namespace qm::pleadings
