/*
 * Tests the push field rules on one made-up task table, without network or database. Each test
 * runs a table of cases: values against column types, read-back records against one sent set, and
 * write answers against the ids and names read from them. The expected error texts are compared
 * literally, so rewording them in push_fields.cpp means changing them here too.
 */
#include "projects/bankruptcy/transfer/push_fields.h"

#include <gtest/gtest.h>

namespace qm::bankruptcy {
namespace {

using core::Json;

// One column for each type the cases need. The owner column alone sets multiple, which
// build_write_fields demands of it, and "attachment" stands for a type that takes no value.
PushFieldMap task_table() {
    PushFieldMap map;
    const auto add = [&](const char* name, const char* id, const char* type, std::vector<std::string> options = {},
                         std::optional<bool> multiple = std::nullopt) {
        map[name] = FeishuWriteField{id, name, type, std::nullopt, multiple, std::move(options)};
    };
    add("任务名称", "fName", "text");
    add("任务开始日期", "fStart", "datetime");
    add("是否已完成", "fDone", "select", {"未开始", "办理中", "已完成", "挂起"});
    add("所属项目", "fProject", "link");
    add("受阻", "fBlocked", "checkbox");
    add("附件", "fFile", "attachment");
    add("项目负责人", "fOwners", "user", {}, true);
    return map;
}

TEST(PushFields, EachColumnTakesOnlyValuesOfItsType) {
    struct Case {
        const char* name;
        Json value;
        bool fits;
    };
    // Limits are tried from both sides: 100,000 bytes of text pass and 100,001 fail. The largest
    // unsigned 64-bit number is an integer but does not fit the signed type that dates use.
    const Case cases[] = {
        {"任务名称", std::string(100'000, 'x'), true},
        {"任务名称", std::string(100'001, 'x'), false},
        {"任务名称", 7, false},
        {"任务开始日期", 1709568000000, true},
        {"任务开始日期", 1.5, false},
        {"任务开始日期", Json(std::numeric_limits<std::uint64_t>::max()), false},
        {"是否已完成", Json::array({"办理中"}), true},
        {"是否已完成", Json::array({"没开始"}), false},
        {"是否已完成", Json::array({"未开始", "办理中"}), false},
        {"所属项目", Json::parse(R"([{"id":"recP1"}])"), true},
        {"所属项目", Json::parse(R"([{"id":"rec P1"}])"), false},
        {"受阻", true, true},
        {"受阻", 1, false},
        {"附件", Json::array(), false},
        {"项目负责人", Json::parse(R"([{"id":"ou_alice"}])"), true},
        {"项目负责人", Json::parse(R"([{"id":"alice"}])"), false},
    };
    const PushFieldMap map = task_table();
    for (const Case& c : cases) {
        // Names the failing case; the dump is cut to 40 bytes because two values are about 100,000
        // long.
        SCOPED_TRACE(std::string(c.name) + " " + c.value.dump().substr(0, 40));
        auto payload = build_write_fields({{c.name, c.value}}, map);
        // An ASSERT, because the branches below read the payload or the error according to this
        // result.
        ASSERT_EQ(payload.has_value(), c.fits);
        if (payload) {
            EXPECT_EQ(payload->at(map.at(c.name).id), c.value);
        } else {
            EXPECT_EQ(payload.error(), "推送内容与团队表字段类型不匹配，请核对模板。");
        }
    }
    // The map visits "任务名称" before "备注", so a good field is already in the payload when the
    // unknown one refuses the whole.
    auto missing = build_write_fields({{"任务名称", "甲"}, {"备注", "乙"}}, map);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "团队表缺少推送字段，请先核对模板。");
}

TEST(PushFields, AReadBackMatchesWhatWasSentInNormalForm) {
    const PushFieldMap map = task_table();
    // The links are sent as recB, recA and come back as recA, recB, which shows that order does
    // not count.
    const std::map<std::string, Json> sent = {{"任务名称", "债权审查"},
                                              {"任务开始日期", 1709568000000},
                                              {"是否已完成", Json::array({"办理中"})},
                                              {"所属项目", Json::parse(R"([{"id":"recB"},{"id":"recA"}])")}};
    struct Case {
        const char* what;
        Json record;
        bool matches;
    };
    // The first record holds the same values in other shapes: text in two runs, a time string, an
    // option object. In the third the missing link column becomes [] and differs from the two ids
    // sent.
    const Case cases[] = {
        {"as stored by Feishu",
         Json::parse(R"({"record_id":"rec1","任务名称":[{"text":"债权"},{"text":"审查"}],"任务开始日期":"2024-03-05T00:00:00+08:00",
                         "是否已完成":[{"name":"办理中"}],"所属项目":[{"id":"recA"},{"id":"recB"}]})"),
         true},
        {"another option",
         Json::parse(R"({"任务名称":"债权审查","任务开始日期":1709568000000,"是否已完成":["挂起"],"所属项目":[{"id":"recA"},{"id":"recB"}]})"),
         false},
        {"a column missing",
         Json::parse(R"({"任务名称":"债权审查","任务开始日期":1709568000000,"是否已完成":["办理中"]})"), false},
        {"not a record", Json::array(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(record_matches_fields(c.record, sent, map), c.matches) << c.what;
    // A name the map lacks cannot match, whatever the record holds.
    EXPECT_FALSE(record_matches_fields(cases[0].record, {{"备注", "x"}}, map));
}

TEST(PushFields, TheWriteAnswerNamesIgnoredFieldsAndTheOneCreatedRecord) {
    const PushFieldMap map = task_table();
    struct Case {
        const char* answer;
        std::vector<std::string> ignored;
        std::optional<std::string> record;
    };
    // The first answer mixes an id, a name, an unknown id and a number; only the first two
    // resolve, and they come out sorted. In the fifth, the empty list hides the usable "record_id"
    // beside it.
    const Case cases[] = {
        {R"({"ignored_fields":["fStart",{"name":"任务名称"},{"field_id":"nope"},3],"record_id_list":["recN1"]})",
         {"任务名称", "任务开始日期"}, "recN1"},
        {R"({"ignored_fields":["nope"],"record_id_list":["recN1","recN2"]})", {}, std::nullopt},
        {R"({"record_id_list":["-rec"]})", {}, std::nullopt},
        {R"({"record_id":"recN3"})", {}, "recN3"},
        {R"({"record_id_list":[],"record_id":"recN3"})", {}, std::nullopt},
        {R"([])", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const Json answer = Json::parse(c.answer);
        EXPECT_EQ(ignored_field_names(answer, map), c.ignored) << c.answer;
        EXPECT_EQ(created_record_id(answer), c.record) << c.answer;
    }
}

}  // namespace
}  // namespace qm::bankruptcy
