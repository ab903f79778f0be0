/*
 * Runs literal field-list answers through the reader and compares the resulting layout, or the
 * refusal, with fixed values. The first test covers the accepted shapes and the faults, the second
 * the places a link target can stand in, and the third the texts of the compatibility check. The
 * expected texts are written out in full, so rewording a message in the code breaks these tests.
 */
#include "foundation/feishu_base/write_fields.h"

#include <gtest/gtest.h>

namespace qm::feishu_base {
namespace {

using core::Json;

// The accepted answers describe the same single field in different shapes, so one block of
// expectations at the end of the loop serves them all. Refused answers go through both readers,
// which must agree on the text.
TEST(WriteFields, ReadsTheToolsFieldListsAndRefusesAmbiguousOnes) {
    struct Case {
        const char* what;
        // Null marks the one case whose answer the loop builds itself.
        const char* answer;
        std::optional<std::string> refusal;
        std::optional<FeishuFieldsFault> fault = std::nullopt;  // with a refusal
    };
    // Several rows fix the order of the checks: an element with neither name nor id counts as
    // nameless, and so does the bare number 7. The two repetition rows differ in what repeats, a
    // name under two ids or an id under two names, and share one fault.
    const std::vector<Case> cases = {
        {"an object with fields",
         R"({"fields":[{"field_id":"f1","name":"审查结果","type":"select","multiple":false,"options":[{"name":"通过"},"退回",3]}]})",
         std::nullopt},
        {"an array, id and field_type", R"([{"id":"f1","name":"审查结果","field_type":"select","multiple":false,"options":["通过","退回"]}])",
         std::nullopt},
        {"items", R"({"items":[{"field_id":"f1","name":"审查结果","type":"select","multiple":false,"options":["通过","退回"]}]})",
         std::nullopt},
        {"no list", R"({"data":[]})", "飞书 CLI 的表或字段结构无法识别。", FeishuFieldsFault::ListUnrecognised},
        {"a bad id", R"([{"field_id":"f 1","name":"a","type":"text"}])", "飞书字段标识无效。", FeishuFieldsFault::IdInvalid},
        {"an id of 257 bytes", nullptr, "飞书字段标识无效。", FeishuFieldsFault::IdInvalid},
        {"no name", R"([{"field_id":"f1","name":"","type":"text"}])", "飞书字段名称缺失。", FeishuFieldsFault::NameMissing},
        {"neither name nor id", R"([{"type":"text"}])", "飞书字段名称缺失。", FeishuFieldsFault::NameMissing},
        {"a name but no id", R"([{"name":"a","type":"text"}])", "飞书字段标识无效。", FeishuFieldsFault::IdInvalid},
        {"not an object", R"([7])", "飞书字段名称缺失。", FeishuFieldsFault::NameMissing},
        {"a numeric type", R"([{"field_id":"f1","name":"a","type":1}])", "飞书字段类型无法识别。", FeishuFieldsFault::TypeUnrecognised},
        {"a repeated name", R"([{"field_id":"f1","name":"a","type":"text"},{"field_id":"f2","name":"a","type":"text"}])",
         "飞书表存在重名字段或重复字段标识，无法安全写入。", FeishuFieldsFault::Repeated},
        {"a repeated id", R"([{"field_id":"f1","name":"a","type":"text"},{"field_id":"f1","name":"b","type":"text"}])",
         "飞书表存在重名字段或重复字段标识，无法安全写入。", FeishuFieldsFault::Repeated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The long id is made of plain letters, so its length is the one thing left to refuse.
        const Json answer = c.answer ? Json::parse(c.answer)
                                     : Json::array({{{"field_id", std::string(257, 'a')}, {"name", "a"}, {"type", "text"}}});
        auto table = parse_feishu_write_fields("tblS", "办理提交记录", answer);
        if (c.refusal) {
            ASSERT_FALSE(table);
            EXPECT_EQ(table.error(), *c.refusal);
            // The reading that tells what was wrong gives the same text.
            auto typed = read_feishu_write_fields("tblS", "办理提交记录", answer);
            ASSERT_FALSE(typed);
            EXPECT_EQ(typed.error().message, *c.refusal);
            // Guards the dereference below: a row with a refusal must also name its fault.
            ASSERT_TRUE(c.fault);
            EXPECT_EQ(typed.error().fault, *c.fault);
            // A refused table holds no value, so the checks below must not run for it.
            continue;
        }
        ASSERT_TRUE(table) << table.error();
        EXPECT_EQ(table->table_id, "tblS");
        const FeishuWriteField& f = table->fields.at("审查结果");
        EXPECT_EQ(f.id, "f1");
        EXPECT_EQ(f.field_type, "select");
        // For the first row this also shows that the number 3 among its options was passed over.
        EXPECT_EQ(f.options, (std::vector<std::string>{"通过", "退回"}));
        // Compares an optional with false, so a `multiple` that was never set would fail here; the
        // reader must have taken the value from the answer.
        EXPECT_EQ(f.multiple, false);
    }
}

// One row for each form, with tblX marking an id that must not be taken. In row e the numeric
// "table_id" shuts out the "id" beside it, and with no "link_table_id" to fall back on the target
// stays empty. Row i gives both forms, and "link_table" wins.
TEST(WriteFields, LinkTargetsComeFromAnyOfTheToolsForms) {
    const Json answer = Json::parse(R"([
        {"field_id":"f1","name":"a","type":"link","link_table":"tblA"},
        {"field_id":"f2","name":"b","type":"link","link_table":{"table_id":"tblB"}},
        {"field_id":"f3","name":"c","type":"link","link_table":{"id":"tblC"}},
        {"field_id":"f4","name":"d","type":"link","link_table_id":"tblD"},
        {"field_id":"f5","name":"e","type":"link","link_table":{"table_id":5,"id":"tblX"}},
        {"field_id":"f6","name":"f","type":"link","link_table":{"table_id":7},"link_table_id":"tblF"},
        {"field_id":"f7","name":"g","type":"link","link_table":{},"link_table_id":"tblG"},
        {"field_id":"f8","name":"h","type":"link","link_table":{"id":9},"link_table_id":"tblH"},
        {"field_id":"f9","name":"i","type":"link","link_table":{"table_id":"tblI"},"link_table_id":"tblX"}])");
    auto table = parse_feishu_write_fields("t", "T", answer);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->fields.at("a").link_table, "tblA");
    EXPECT_EQ(table->fields.at("b").link_table, "tblB");
    EXPECT_EQ(table->fields.at("c").link_table, "tblC");
    EXPECT_EQ(table->fields.at("d").link_table, "tblD");
    EXPECT_EQ(table->fields.at("e").link_table, std::nullopt);
    EXPECT_EQ(table->fields.at("f").link_table, "tblF");
    EXPECT_EQ(table->fields.at("g").link_table, "tblG");
    EXPECT_EQ(table->fields.at("h").link_table, "tblH");
    EXPECT_EQ(table->fields.at("i").link_table, "tblI");
}

// The table is wrong in a different way for each specification: too few options and single choice,
// an old link target, a number where text is needed, and a field that is absent. 多余 appears in no
// specification and must produce no text.
TEST(WriteFields, CompatibilityNamesEveryMissingPieceInOrder) {
    auto table = parse_feishu_write_fields("t", "办理提交记录", Json::parse(R"([
        {"field_id":"f1","name":"审查结果","type":"select","options":["通过"]},
        {"field_id":"f2","name":"所属任务","type":"link","link_table":"tblOld"},
        {"field_id":"f3","name":"审查意见","type":"number"},
        {"field_id":"f4","name":"多余","type":"text"}])"));
    ASSERT_TRUE(table) << table.error();
    const std::vector<FeishuFieldSpec> specs = {
        {"审查结果", "select", std::nullopt, true, {"通过", "退回"}},
        {"所属任务", "link", "tblT", std::nullopt, {}},
        {"审查意见", "text", std::nullopt, std::nullopt, {}},
        {"确认时间", "datetime", std::nullopt, std::nullopt, {}},
    };
    // Four specifications give five texts, because 审查结果 fails twice: its absent "multiple" counts
    // as false against the required true, and 退回 is not among its options. Within one field the
    // order is type, link, choice, then options.
    EXPECT_EQ(check_table_compatibility(*table, specs),
              (std::vector<std::string>{"办理提交记录的「审查结果」单选/多选设置不兼容。",
                                        "办理提交记录的「审查结果」缺少选项「退回」。",
                                        "办理提交记录的「所属任务」关联目标不一致。",
                                        "办理提交记录的「审查意见」字段类型不兼容。",
                                        "办理提交记录缺少字段「确认时间」。"}));
    // Extra fields and options are fine; an absent "multiple" is single.
    EXPECT_TRUE(check_table_compatibility(*table, {{"审查结果", "select", std::nullopt, false, {"通过"}}}).empty());
}

}  // namespace
}  // namespace qm::feishu_base
