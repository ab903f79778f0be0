/*
 * Runs validate_map on small maps and compares its findings with the full Chinese messages, so
 * changing the wording of a tested message breaks a test. A test usually takes clean_map, which
 * passes all rules, changes one part and looks at the errors or warnings. Comparing with a Texts
 * list demands exactly those findings in that order, while has() only demands that one message is
 * among them, whatever else the change set off. The last test covers literal_form, which decides
 * how values look inside such messages.
 */
#include "documents/timeline_chart/map_check.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm::timeline_chart {
namespace {

using core::Json;
using Texts = std::vector<std::string>;

// Shared by the tests that expect this warning. It is a warning and not an error, so a map without
// a checkpoint is still accepted.
constexpr const char* kCheckpointWarning = "checkpoint 未全部确认，产物应命名为 *-draft.*";

// The same text serves as date and raw, so a date that cannot be read still leaves the required
// raw in place and only the date rules react.
Json event(const std::string& id, const std::string& date) {
    return Json{{"id", id},
                {"head", "签订合同"},
                {"body", "双方签订买卖合同"},
                {"time", {{"certainty", "exact"}, {"date", date}, {"raw", date}}}};
}

// A version-2 map that passes every rule.
Json clean_map() {
    // Kept minimal on purpose: it has no groups, conflicts, spans, scope or frame, so a test that
    // adds one of them brings in only its own rules. The two dates ascend, which the date order
    // rule needs.
    return Json{{"schema_version", 2},
                {"title_text", "买卖合同纠纷时间轴"},
                {"layout", "numbered_point_timeline"},
                {"events", Json::array({event("e1", "2021/3/5"), event("e2", "2021/4/1")})},
                {"checkpoint", {{"confirmed", true}, {"extraction_confirmed", true}}}};
}

// Compares whole messages, not parts of them.
bool has(const Texts& list, const std::string& text) { return std::find(list.begin(), list.end(), text) != list.end(); }

TEST(MapCheck, ACleanMapHasNoFindings) {
    const MapCheckReport report = validate_map(clean_map());
    EXPECT_EQ(report.errors, Texts{});
    EXPECT_EQ(report.warnings, Texts{});
    // Without the checkpoint block the map counts as not confirmed, the same as if the flags were
    // not true.
    Json unconfirmed = clean_map();
    unconfirmed.erase("checkpoint");
    EXPECT_EQ(validate_map(unconfirmed).warnings, Texts{kCheckpointWarning});
}

TEST(MapCheck, VersionOneGetsOnlyTheFirstThreeChecks) {
    // An array has no members, so every lookup comes back empty: the version shows as None and the
    // title is missing. Exactly two errors are expected, so the absent events must not be reported
    // as well.
    EXPECT_EQ(validate_map(Json::array()).errors, (Texts{"schema_version 应为 1 或 2，实为 None", "缺少 title_text"}));
    // The only event has no id, head or time and uses the key note, which version 2 refuses.
    // Version 1 must let all of that pass.
    Json v1 = Json{{"schema_version", 1}, {"title_text", "t"}, {"events", Json::array({Json{{"note", "x"}}})}};
    const MapCheckReport report = validate_map(v1);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_TRUE(report.warnings.empty());
    v1["schema_version"] = true;  // counts as 1
    EXPECT_TRUE(validate_map(v1).errors.empty());
    // The message shows the version as true, the compact JSON form; literal_form would have
    // written True.
    v1["layout"] = "vertical_single_column";
    EXPECT_EQ(validate_map(v1).errors, Texts{"布局 vertical_single_column 是 v2 的，但 schema_version 为 true"});
    // The text "2" is not the number 2, and the quotes in the message let the reader see the
    // difference.
    EXPECT_EQ(validate_map(Json{{"schema_version", "2"}, {"title_text", "t"}}).errors,
              Texts{"schema_version 应为 1 或 2，实为 '2'"});
}

TEST(MapCheck, EventRulesNameTheEventAndTheFault) {
    // Each row changes the first event, e1, and names one error that must follow.
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string error;
    };
    // Some rows depend on details. The head is 签订合同, so in 合同签订 nothing is left to match 签 once 合同
    // is used up. The long head_short equals its head, so it is a proper subsequence and only its
    // 12 characters are at fault. The item {"k":1} is not a text; the straight quote found in it
    // comes from its JSON form.
    const std::vector<Case> cases = {
        {"an audit key", [](Json& e) { e["note"] = nullptr; }, "事件 e1: 审计说明只能写在 index_note，不得用 note"},
        {"relative without anchor", [](Json& e) { e["time"] = {{"certainty", "relative"}, {"raw", "此后"}}; },
         "事件 e1: certainty=relative 必须给出 anchor"},
        {"anchor to nowhere", [](Json& e) { e["time"] = {{"certainty", "order"}, {"raw", "此后"}, {"anchor", "zz"}}; },
         "事件 e1: anchor 指向不存在的事件 'zz'"},
        {"head_short not a subsequence", [](Json& e) { e["head_short"] = "合同签订"; },
         "事件 e1: head_short '合同签订' 不是 head 的子序列，要么被改写，要么挂错了事件"},
        {"head_short too long", [](Json& e) { e["head"] = "一二三四五六七八九十十一"; e["head_short"] = "一二三四五六七八九十十一"; },
         "事件 e1: head_short 超过 10 字（12 字）"},
        {"body and items", [](Json& e) { e["items"] = Json::array({"a"}); }, "事件 e1: body 与 items 不得并存"},
        {"a straight quote in an item", [](Json& e) { e.erase("body"); e["items"] = Json::array({Json{{"k", 1}}}); },
         "事件 e1.items[0]: 含'\"' 直双引号"},
        {"an apostrophe", [](Json& e) { e["head"] = "it's"; }, "事件 e1.head: 含\"'\" 直单引号"},
        {"a dash", [](Json& e) { e["body"] = "甲—乙"; }, "事件 e1.body: 含'—' 破折号"},
        {"computed", [](Json& e) { e["time"]["origin"] = "computed"; }, "事件 e1: v2 不存在 computed，法律期间计算属于另一个 skill"},
        {"no raw", [](Json& e) { e["time"].erase("raw"); }, "事件 e1: time.raw 必填，须为材料中的时间表述原文"},
        {"no time", [](Json& e) { e.erase("time"); }, "事件 e1: v2 要求 time 块"},
        {"bad certainty", [](Json& e) { e["time"]["certainty"] = 3; }, "事件 e1: certainty 非法 3"},
        {"quote depth", [](Json& e) { e["quote_depth"] = 3; }, "事件 e1: quote_depth 应为 0 到 2，实为 3"},
        {"stipulated", [](Json& e) { e["unit_type"] = "stipulated"; }, "事件 e1: unit_type=stipulated 不进 events，另列 stipulated"},
        {"unreadable date", [](Json& e) { e["time"]["date"] = "2021年3月5日"; }, "事件 e1: 日期 '2021年3月5日' 无法解析"},
    };
    // A fresh map for each row keeps one change from leaking into the next. Further errors caused
    // by the same change are allowed.
    for (const Case& c : cases) {
        Json map = clean_map();
        c.change(map["events"][0]);
        const MapCheckReport report = validate_map(map);
        EXPECT_TRUE(has(report.errors, c.error)) << c.name << ": " << testing::PrintToString(report.errors);
    }
}

TEST(MapCheck, ACardWithoutBodyOrItemsIsOnlyAWarning) {
    Json map = clean_map();
    map["events"][0].erase("body");
    const MapCheckReport report = validate_map(map);
    EXPECT_TRUE(report.errors.empty()) << testing::PrintToString(report.errors);
    EXPECT_EQ(report.warnings, Texts{"事件 e1: 无正文块，卡片只有标题行"});
}

// Event c is compared with a, the last event whose date could be read, and not with its neighbour
// b. Without that, an unreadable date between two events would hide that they are out of order.
TEST(MapCheck, DateOrderSkipsUnreadableDates) {
    Json map = clean_map();
    map["events"] = Json::array({event("a", "2021/5/1"), event("b", "2021年"), event("c", "2021/4/1")});
    const MapCheckReport report = validate_map(map);
    EXPECT_TRUE(has(report.errors, "事件 c (2021/4/1) 排在事件 a 之后，但日期更早。地图须按日期排列；若材料本身时序矛盾，请照日期排列并在 index_note 中说明"));
    // Dashes and leading zeros are read like the plain form: 5 March followed by 4 March gives
    // exactly one error, the order.
    map["events"] = Json::array({event("a", "2021-3-5"), event("b", "2021/03/04")});
    EXPECT_EQ(validate_map(map).errors.size(), 1u);
    // Dates are not held against the calendar here: a fourth part and month 13 with day 40 raise
    // no error, and the pair counts as ascending.
    map["events"] = Json::array({event("a", "2021/3/5/9"), event("b", "2021/13/40")});
    EXPECT_TRUE(validate_map(map).errors.empty());
}

// Byte order puts e10 before e2, because '1' is less than '2'. The first group names e1 twice,
// which counts as covering it twice even within one group.
TEST(MapCheck, GroupsAndConflictsListIdsSortedByBytes) {
    Json map = clean_map();
    Json events = Json::array();
    for (const char* id : {"e1", "e2", "e10"}) events.push_back(event(id, "2021/3/5"));
    map["events"] = events;
    map["groups"] = Json::array({Json{{"event_ids", {"e1", "e1"}}}, Json{{"event_ids", {"x9"}}}});
    map["conflicts"] = Json::array({Json{{"id", "c1"}, {"kind", "date"}, {"members", {"e1"}}},
                                    Json{{"id", "c2"}, {"kind", "other"}, {"members", {"e1", "zz"}}}});
    const Texts errors = validate_map(map).errors;
    for (const char* e : {"分组重复覆盖事件 ['e1']", "分组未覆盖事件 ['e10', 'e2']，分组可以钝但不能漏", "分组引用了不存在的事件 ['x9']",
                          "冲突 c1: 至少两个成员，只有一个就不是冲突", "冲突 c2: kind 应为 date 或 characterization，实为 'other'",
                          "冲突 c2: 成员 ['zz'] 不在 events 中。冲突的任一方被删掉，等于替用户和解了争点"}) {
        EXPECT_TRUE(has(errors, e)) << e << " in " << testing::PrintToString(errors);
    }
}

// The limit counts characters, not bytes: 76 pass and 77 fail, although each 字 takes three bytes
// in UTF-8.
TEST(MapCheck, TitleMustFitTwoLinesAtTheSmallestSize) {
    std::string title;
    for (int i = 0; i < 76; ++i) title += "字";
    Json map = clean_map();
    map["title_text"] = title;
    EXPECT_TRUE(validate_map(map).errors.empty());
    map["title_text"] = title + "字";
    EXPECT_EQ(validate_map(map).errors, Texts{"图名 77 字，降到最小字号 17px 两行仍放不下（上限约 76 字）。请改短图名，不要指望截断"});
}

TEST(MapCheck, PeriodsLanesScopeAndFrame) {
    Json map = clean_map();
    map["layout"] = "proportional_gantt";
    map["events"] = Json::array();
    // The first span names a lane although the map has no lanes. The second is stipulated yet
    // emphasised, and it ends a month before it starts, so the two do not count as overlapping.
    map["spans"] = Json::array({Json{{"id", "s1"}, {"from", "2021/01/01"}, {"to", "2021/03/01"}, {"lane", "L9"}},
                                Json{{"id", "s2"}, {"from", "2021/03/01"}, {"to", "2021/02/01"}, {"unit_type", "stipulated"},
                                     {"emphasis", true}}});
    map["scope"] = Json{{"mode", "targeted"}, {"sentences_total", 0}};
    map["frame"] = Json{{"stage", "intake"}, {"audience", "court"}};
    const MapCheckReport report = validate_map(map);
    for (const char* e : {"期间 s1: lane 'L9' 不在 lanes 中", "期间 s2: 约定期间不得使用强调色。深红只标已发生的事实，约定的窗口不是事实",
                          "期间 s2: 起始晚于结束", "定向抽取必须记录 sentences_total 与 sentences_read，否则无法在交付时声明未读范围",
                          "阶段 intake 与受众 court 是空组合：该阶段不可能面向该受众"}) {
        EXPECT_TRUE(has(report.errors, e)) << e << " in " << testing::PrintToString(report.errors);
    }
    EXPECT_TRUE(has(report.warnings, "没有任何两段期间重叠或包含。期间型的价值在于重叠本身，若只是罗列时长，编号型更清楚"));

    // The pipeline's period chart is drawn from its spans; the period-chart rule does not apply to it.
    Json pipeline = clean_map();
    pipeline["layout"] = "period_gantt";
    pipeline["events"] = Json::array();
    EXPECT_TRUE(validate_map(pipeline).errors.empty()) << testing::PrintToString(validate_map(pipeline).errors);
    // Only the layout differs from the map above, which shows that the demand for spans hangs on
    // the layout name. Empty events are no error in either.
    pipeline["layout"] = "proportional_gantt";
    EXPECT_EQ(validate_map(pipeline).errors, Texts{"期间型必须有 spans；只有时点请改用编号型"});
}

// Only the proportional forms ask every event for an exact date.
TEST(MapCheck, ExactDatesOnlyOnAProportionalAxis) {
    // Names e2 alone, since e1 keeps its exact date in each case.
    const std::string refused = "比例轴要求全部事件为精确日期，以下不是：['e2']。改用等距编号型，或补齐日期";
    struct Case {
        const char* layout;
        const char* axis_mode;
        bool refused;
    } cases[] = {
        {"dated_point_timeline", "", true},      {"proportional_gantt", "", true},
        {"numbered_point_timeline", "proportional_days", true}, {"period_gantt", "", false},
        {"numbered_point_timeline", "", false},
    };
    for (const Case& c : cases) {
        Json map = clean_map();
        map["layout"] = c.layout;
        // An empty mode leaves the axis block out altogether, so layout and axis mode are each
        // tried as the only reason for a proportional axis.
        if (*c.axis_mode) map["axis"] = Json{{"mode", c.axis_mode}};
        map["events"][1]["time"] = Json{{"certainty", "approx"}, {"raw", "2021年春"}};
        // Comparing with c.refused also proves that the error stays away for the equidistant
        // layouts.
        EXPECT_EQ(has(validate_map(map).errors, refused), c.refused) << c.layout << " " << c.axis_mode
                                                                    << testing::PrintToString(validate_map(map).errors);
    }
}

// One event comes from an image. Without a scope there is nowhere to declare it; with one, the
// declared count of 2 contradicts the actual 1, and the absent documents_unreadable is treated as
// empty. The quote only earns a warning.
TEST(MapCheck, ImageSourcedEventsNeedAScopeDeclaration) {
    Json map = clean_map();
    map["events"][0]["source"] = Json{{"medium", "image"}, {"quote", "引文"}};
    EXPECT_TRUE(has(validate_map(map).errors, "有 1 个事件出自图像识别，但没有 scope 块可供声明"));
    map["scope"] = Json{{"events_from_image", 2}};
    const MapCheckReport report = validate_map(map);
    EXPECT_TRUE(has(report.errors, "scope.events_from_image 记为 2，实际图像来源事件 1 个。交付时必须如实声明哪些事件未经逐字核验"));
    EXPECT_TRUE(has(report.errors, "有图像来源事件，但 scope.documents_unreadable 为空：哪几份材料没有文字层必须列出"));
    EXPECT_TRUE(has(report.warnings, "事件 e1: 图像来源却带 quote，该引文无法对磁盘文本逐字核验，只能作为转述"));
}

TEST(MapCheck, LiteralForm) {
    // The three texts cover the choice of quotes: a single quote alone switches to double quotes,
    // both kinds together keep single quotes and escape the inner one, and a newline appears as a
    // backslash and n.
    EXPECT_EQ(literal_form(Json::parse(R"([null, true, 1.5, "a'b", "a\"b'", "t\n", []])")),
              "[None, True, 1.5, \"a'b\", 'a\"b\\'', 't\\n', []]");
}

}  // namespace
}  // namespace qm::timeline_chart
