/*
 * Checks the error sentences and codes, the UUID and time readers, and the conversion of workspace
 * and conversation rows. Most tests run a table of inputs through one function and compare the
 * result or the start of the error text. The conversion tests also put several faults in one row,
 * which pins the order of the checks: binding, ids, then times. No database is needed, since the
 * rows are built in memory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "workspace/workbench/records.h"

namespace qm::workbench {
namespace {

using K = WorkbenchRepositoryError::Kind;
using E = WorkbenchRepositoryError;

TEST(WorkbenchRepositoryError, EachKindRendersItsSentenceAndCode) {
    // The second revision conflict uses -1 and the largest 64-bit value, so a change to unsigned
    // or narrower numbers would show in the text.
    struct Case { E error; std::string text, code; };
    const std::vector<Case> cases = {
        {E{K::Database, "no such table: x"}, "workbench 数据库操作失败:no such table: x", "database"},
        {E::not_found(), "workbench 对象不存在", "not_found"},
        {E::cross_data_space(), "拒绝跨 DataSpace 访问 workbench 对象", "cross_data_space"},
        {E::revision_conflict(3, 5), "乐观并发冲突:expected_revision=3,当前 revision=5", "revision_conflict"},
        {E::revision_conflict(-1, 9223372036854775807), "乐观并发冲突:expected_revision=-1,当前 revision=9223372036854775807",
         "revision_conflict"},
        {E::archived(), "workbench 对象已归档,拒绝写入", "archived"},
        {E::restore_conflict("workspace 当前未归档"), "workbench 对象无法恢复:workspace 当前未归档", "restore_conflict"},
        {E::session_already_attached(), "该 session 已绑定到此 conversation", "session_already_attached"},
        {E::invalid("principal 不存在"), "workbench 非法输入:principal 不存在", "invalid_input"},
        {E::corrupt("文稿所属 workspace 缺失"), "workbench 数据损坏:文稿所属 workspace 缺失", "corrupt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.code(), c.code) << c.text;
        // The free function must give the same code as the method.
        EXPECT_EQ(repository_error_reason(c.error), c.code) << c.text;
    }
}

TEST(WorkbenchIds, ReadsTheUsualFormsAndRefusesOthers) {
    const std::string id = "6f1c2b1e-8a3d-4c5e-9f70-0123456789ab";
    // Five spellings of one id: as is, upper case, braced, URN and plain hex. Each must come back
    // as the lower-case hyphenated form.
    for (const std::string& form : {id, std::string("6F1C2B1E-8A3D-4C5E-9F70-0123456789AB"), "{" + id + "}",
                                   "urn:uuid:" + id, std::string("6f1c2b1e8a3d4c5e9f700123456789ab")}) {
        auto parsed = parse_uuid_text(form);
        ASSERT_TRUE(parsed) << form;
        EXPECT_EQ(*parsed, id);
    }
    // One character short, empty, a leading blank and a trailing extra character: the reader
    // neither trims nor ignores a tail.
    for (const std::string& bad : {id.substr(0, 35), std::string(""), " " + id, id + "x"}) {
        auto parsed = parse_uuid_text(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().kind, K::Corrupt);
        EXPECT_TRUE(parsed.error().text().starts_with("workbench 数据损坏:非法 UUID:")) << parsed.error().text();
        // Longer than the bare prefix, so some detail from the parser must follow it.
        EXPECT_GT(parsed.error().text().size(), std::string("workbench 数据损坏:非法 UUID:").size());
    }
}

TEST(WorkbenchTimes, ReadAnyOffsetAsTheSameUtcInstant) {
    using namespace std::chrono;
    // The texts below all name this instant. 08:00 at +08:00 is eight hours ahead, so it gives
    // 00:00 UTC; 19:00 on 28 February at -05:00 plus five hours gives 00:00 on 1 March, as 2026 is
    // not a leap year.
    const core::SystemTime midnight = sys_days{year{2026} / March / 1};
    for (const char* text : {"2026-03-01 08:00:00+08:00", "2026-03-01T00:00:00Z", "2026-03-01t00:00:00.000+00:00",
                             "2026-02-28T19:00:00-05:00"}) {
        auto t = parse_rfc3339_time(text);
        ASSERT_TRUE(t) << text << ": " << t.error().text();
        EXPECT_EQ(*t, midnight) << text;
    }
    // All nine fraction digits must survive, so a time type with ticks coarser than a nanosecond
    // would fail here.
    const auto fraction = parse_rfc3339_time("2026-03-01T00:00:00.123456789+00:00");
    ASSERT_TRUE(fraction);
    EXPECT_EQ(*fraction - midnight, nanoseconds(123456789));
    // A date alone, a time without an offset, a word and month 13. Without an offset the text does
    // not fix a UTC instant, so it is refused and no zone is assumed.
    for (const char* bad : {"2026-03-01", "2026-03-01T00:00:00", "yesterday", "2026-13-01T00:00:00Z"}) {
        auto t = parse_rfc3339_time(bad);
        ASSERT_FALSE(t) << bad;
        EXPECT_EQ(t.error().kind, K::Corrupt);
        EXPECT_TRUE(t.error().text().starts_with("workbench 数据损坏:非法时间戳:")) << t.error().text();
    }
}

// A row that converts as it stands, so each case changes only what it tests. The upper-case id and
// the +08:00 time must be normalised, while the blanks around the title must be kept.
WorkbenchWorkspaceRow good_row() {
    WorkbenchWorkspaceRow r;
    r.id = "6F1C2B1E-8A3D-4C5E-9F70-0123456789AB";
    r.data_space_id = "11111111-2222-4333-8444-555555555555";
    r.scope_kind = "standalone";
    r.title = " 标题 ";
    r.revision = 7;
    r.created_at = "2026-03-01 08:00:00+08:00";
    r.updated_at = "2026-03-01T00:00:01+00:00";
    return r;
}

TEST(WorkbenchWorkspaceRecord, ChecksTheBindingFirstThenIdsThenTimes) {
    const std::string case_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    const std::string binding = "workbench 数据损坏:workspace 绑定与 scope_kind 不一致";
    struct Case {
        std::string name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(WorkbenchWorkspaceRow&);
        std::string text_prefix;  // empty: the row converts
    };
    // The rows with a wrong binding cover a missing id, both ids, an id on a standalone workspace
    // and an unknown kind. One of them has a malformed id and time as well and must still report
    // the binding.
    const std::vector<Case> cases = {
        {"standalone", [](WorkbenchWorkspaceRow&) {}, ""},
        {"case", [](WorkbenchWorkspaceRow& r) { r.scope_kind = "case"; r.case_id = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"; }, ""},
        {"series", [](WorkbenchWorkspaceRow& r) { r.scope_kind = "case_series"; r.case_series_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"; }, ""},
        {"case without case id, bad id and time too",
         [](WorkbenchWorkspaceRow& r) { r.scope_kind = "case"; r.id = "x"; r.created_at = "y"; }, binding},
        {"case with both bindings",
         [](WorkbenchWorkspaceRow& r) {
             r.scope_kind = "case";
             r.case_id = r.case_series_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
         },
         binding},
        {"standalone with a case", [](WorkbenchWorkspaceRow& r) { r.case_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"; }, binding},
        {"series without its id", [](WorkbenchWorkspaceRow& r) { r.scope_kind = "case_series"; }, binding},
        {"unknown kind", [](WorkbenchWorkspaceRow& r) { r.scope_kind = "team"; }, binding},
        {"bad case id", [](WorkbenchWorkspaceRow& r) { r.scope_kind = "case"; r.case_id = "nope"; }, "workbench 数据损坏:非法 UUID:"},
        {"bad id before bad time", [](WorkbenchWorkspaceRow& r) { r.id = "nope"; r.created_at = "y"; }, "workbench 数据损坏:非法 UUID:"},
        {"bad data space", [](WorkbenchWorkspaceRow& r) { r.data_space_id = ""; }, "workbench 数据损坏:非法 UUID:"},
        {"bad archive time", [](WorkbenchWorkspaceRow& r) { r.archived_at = "2026-03-01"; }, "workbench 数据损坏:非法时间戳:"},
        {"bad updated_at", [](WorkbenchWorkspaceRow& r) { r.updated_at = "later"; }, "workbench 数据损坏:非法时间戳:"},
    };
    for (const auto& c : cases) {
        // A fresh row for each case, so one edit cannot leak into the next.
        WorkbenchWorkspaceRow row = good_row();
        c.edit(row);
        auto w = workspace_from_row(row);
        if (c.text_prefix.empty()) {
            ASSERT_TRUE(w) << c.name << ": " << w.error().text();
            // A converted row holds no error, so the checks below must not run for it.
            continue;
        }
        ASSERT_FALSE(w) << c.name;
        EXPECT_EQ(w.error().kind, K::Corrupt) << c.name;
        EXPECT_TRUE(w.error().text().starts_with(c.text_prefix)) << c.name << ": " << w.error().text();
        // The binding sentence is complete and can be compared whole. The other errors end in the
        // parser's own detail, so only their start is fixed.
        if (c.text_prefix == binding) {
            EXPECT_EQ(w.error().text(), binding) << c.name;
        }
    }

    // The table only shows that good rows convert; this row checks the values that come out.
    WorkbenchWorkspaceRow row = good_row();
    row.scope_kind = "case";
    row.case_id = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    row.archived_at = "2026-03-02T00:00:00Z";
    auto w = workspace_from_row(row);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->id, "6f1c2b1e-8a3d-4c5e-9f70-0123456789ab");
    // The row holds this id in upper case, so equality shows that the scope id is normalised too.
    // The comparison covers both kind and id.
    EXPECT_EQ(w->scope, WorkspaceScope::for_case(case_id));
    EXPECT_EQ(w->title, " 标题 ");
    EXPECT_EQ(w->revision, 7);
    using namespace std::chrono;
    EXPECT_EQ(w->created_at, core::SystemTime(sys_days{year{2026} / March / 1}));
    // created_at, 08:00 at +08:00, is 00:00:00 UTC and updated_at is 00:00:01 UTC, so one second
    // lies between them.
    EXPECT_EQ(w->updated_at - w->created_at, seconds(1));
    ASSERT_TRUE(w->archived_at);
    EXPECT_EQ(*w->archived_at, core::SystemTime(sys_days{year{2026} / March / 2}));
}

TEST(WorkbenchConversationRecord, ParsesIdsThenTimes) {
    // Filled by position, so the values follow the declaration order of the struct: three ids,
    // title, archived_at, created_at, updated_at. Most are strings, so swapped fields would still
    // compile.
    WorkbenchConversationRow row{"6f1c2b1e-8a3d-4c5e-9f70-0123456789ab", "11111111-2222-4333-8444-555555555555",
                                 "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "新对话 1", std::nullopt,
                                 "2026-03-01T00:00:00+00:00", "2026-03-01T00:00:00+00:00"};
    auto c = conversation_from_row(row);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->title, "新对话 1");
    EXPECT_FALSE(c->archived_at);

    // Both the workspace id and created_at are malformed; the UUID message shows that ids are read
    // first.
    auto bad_workspace = row;
    bad_workspace.workspace_id = "workspace";
    bad_workspace.created_at = "never";
    ASSERT_FALSE(conversation_from_row(bad_workspace));
    EXPECT_TRUE(conversation_from_row(bad_workspace).error().text().starts_with("workbench 数据损坏:非法 UUID:"));

    // A missing archived_at was accepted above, but one that is present and unreadable fails the
    // whole row and is not treated as missing.
    auto bad_archive = row;
    bad_archive.archived_at = "soon";
    ASSERT_FALSE(conversation_from_row(bad_archive));
    EXPECT_TRUE(conversation_from_row(bad_archive).error().text().starts_with("workbench 数据损坏:非法时间戳:"));
}

}  // namespace
}  // namespace qm::workbench
