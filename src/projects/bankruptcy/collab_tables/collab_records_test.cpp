/*
 * Tests the paged record reads, the creation and opening of one record, and the management items
 * built on them, against a fake Feishu command line. A test edits the in-memory `base`, stores it
 * with save_base() and calls the code under test; what that code wrote is read through
 * stored_base(). Faults set on `fake` make a call refuse, answer oddly or hang. The fixtures build
 * on each other: CollabRecords adds the collaboration tables, ManagementItems a ready input and a
 * look at the operation journal. The cell tests near the end work on plain JSON and need no
 * fixture.
 */
#include "projects/bankruptcy/collab_tables/collab_records.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "projects/bankruptcy/collab_tables/collab_test_base.h"
#include "projects/bankruptcy/collab_tables/management_items.h"

namespace qm::bankruptcy {
namespace {

// The base fixture has to be ready before the collaboration tables are added to it, and the tables
// have to exist before remote() can bind to them.
struct CollabRecords : CollabBase {
    void SetUp() override {
        CollabBase::SetUp();
        with_collaboration_tables();
    }
    // Binds to the Base as it stands at the call. Tests that need an outdated binding call this
    // first and alter the Base afterwards.
    RemoteProjectContext remote() {
        auto r = require_remote_project_context(database.pool(), locate, inst, alice, token);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return std::move(*r);
    }
    // Reads the stored Base and not the member `base`, because records created by the code under
    // test appear only in the stored one.
    Json management_records() { return stored_base()["records"]["tblM"]; }
};

// Each case with an empty `refusal` must return every record; each other case must fail with
// exactly that text, so a partial list is never handed out.
TEST_F(CollabRecords, APagedReadIsCompleteAndConsistentOrNothing) {
    struct Case {
        const char* what;
        std::size_t records, pad = 0;
        // Null leaves the setting out of the Base, so the fake answers in its default way.
        Json page_size, revs, patch;
        std::string refusal;
        bool one_more = false;  // the last record one byte longer
    };
    // Two pages of one record each: together exactly the cap (or one byte more).
    const std::size_t half_pad = kCollabReadCap / 2 - std::string(R"({"record_id":"rec1","p":""})").size() - 1;
    // The skeleton measured above has 27 bytes, so half_pad is 16,777,216 - 27 - 1 = 16,777,188.
    // Two such records come to 33,554,432 bytes, which is exactly kCollabReadCap and still
    // allowed; `one_more` adds the single byte that must be refused. The page case works the same
    // way at its limit: 51 records at one per page need 51 pages, and kCollabPageLimit is 50.
    const std::vector<Case> cases = {
        {"2000 records in one page", 2000, 0, nullptr, nullptr, nullptr, ""},
        {"another rev on page 2", 3, 0, 2, Json::array({"r1", "r2"}), nullptr,
         "分页期间来源版本或读取范围变化，请重新读取。"},
        {"a next offset that does not advance", 3, 0, 2, nullptr, Json{{"0", {{"next_offset", 0}}}},
         "飞书分页缺少有效下一页。"},
        {"a 51st page", 51, 0, 1, nullptr, nullptr, "协作记录尚未完整读取，不能确认提交结果。"},
        {"exactly 32 MiB", 2, half_pad, 1, nullptr, nullptr, ""},
        {"32 MiB and one byte", 2, half_pad, 1, nullptr, nullptr, "协作记录超过本次安全读取上限。", true},
        {"a column on another field id", 1, 0, nullptr, nullptr,
         Json{{"0", {{"columns", {{"标题", {{"field_id", "fOther"}}}}}}}}, "飞书记录字段映射变化，请重新绑定。"},
        {"a page without its count", 1, 0, nullptr, nullptr, Json{{"0", {{"records_count", "1"}}}},
         "飞书读取缺少记录数。"},
    };
    const RemoteProjectContext r = remote();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json records = Json::array();
        for (std::size_t i = 0; i < c.records; ++i) {
            Json rec = {{"record_id", "rec" + std::to_string(i + 1)}};
            // Only the last record gets the extra byte, so the first page is the same in both size
            // cases and the cap is passed on the second page.
            if (c.pad) rec["__pad"] = c.pad + (c.one_more && i + 1 == c.records ? 1 : 0);
            records.push_back(rec);
        }
        base["records"]["tblM"] = records;
        // The settings of the previous case are removed first; a leftover page size or patch would
        // otherwise decide the next case.
        base.erase("page_size");
        base.erase("revs");
        base.erase("summary_patch");
        if (!c.page_size.is_null()) base["page_size"] = c.page_size;
        if (!c.revs.is_null()) base["revs"] = {{"tblM", c.revs}};
        if (!c.patch.is_null()) base["summary_patch"] = {{"tblM", c.patch}};
        save_base();
        // The binding `r` was taken once before the loop. It stays valid because the cases change
        // records and paging but not the stored fields of the table.
        auto read = read_collaboration_records(r.feishu, r.tables, r.tables.management);
        if (c.refusal.empty()) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->size(), c.records);
            // The id of the last record shows that the final page was appended, and appended at
            // the end; the count alone would not show the order.
            EXPECT_EQ(read->back()["record_id"], "rec" + std::to_string(c.records));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.refusal);
        }
    }
}

// Two different empty outcomes are kept apart here: no record is a success holding nullopt, while
// several records or changed fields are a failure. A caller may read the first as "not there", but
// not the second.
TEST_F(CollabRecords, ASingleSubmissionReadGivesNothingOneOrRefusesMore) {
    struct Case {
        const char* what;
        Json records;
        bool rename = false;  // a field of the table renamed since it was bound
        std::optional<std::string> found;
        std::string refusal;
    };
    // Both records carry the same operation mark, which is how two rows of one submission would
    // look.
    const Json one = {{"record_id", "recS1"}, {"操作标识", "op-1"}};
    const Json two = {{"record_id", "recS2"}, {"操作标识", "op-1"}};
    const std::vector<Case> cases = {
        {"no record", Json::array(), false, std::nullopt, ""},
        {"one record", Json::array({one}), false, "recS1", ""},
        {"two records", Json::array({one, two}), false, std::nullopt, "指定提交返回多条记录，结果待核对。"},
        {"a renamed field", Json::array({one}), true, std::nullopt, "协作表字段或选项已变化，请重新绑定并确认。"},
    };
    const RemoteProjectContext r = remote();
    // Kept so that each case starts from the field names the binding knows; a rename made by one
    // case must not reach the next.
    const Json bound_fields = base["fields"]["tblS"];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        base["records"]["tblS"] = c.records;
        base["fields"]["tblS"] = bound_fields;
        // The rename happens after remote() has bound the table, so the binding still holds the
        // old name. The one record is there, yet the read must refuse, because its columns can no
        // longer be matched to the bound fields.
        if (c.rename) base["fields"]["tblS"][0]["name"] = "另一个名字";
        save_base();
        auto read = read_single_submission_record(r.feishu, r.tables, r.tables.submissions);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.refusal);
        } else if (!c.found) {
            // The outer check is for the read itself, the inner one for whether a record was
            // found.
            ASSERT_TRUE(read) << read.error();
            EXPECT_FALSE(read->has_value());
        } else {
            ASSERT_TRUE(read) << read.error();
            ASSERT_TRUE(read->has_value());
            EXPECT_EQ((**read)["record_id"], *c.found);
        }
    }
}

// The line between the outcomes is whether a record may exist. A clear refusal means nothing was
// created and a new attempt is allowed. An answer that reports success but has no id, two ids or
// ignored fields leaves that open, just as a missing answer does, and must come back as
// RecordUnknown.
TEST_F(CollabRecords, ACreationHasOneOfThreeOutcomes) {
    struct Case {
        const char* what;
        Json fault;
        int outcome;  // index of the variant
        std::string text;
    };
    // Wraps the data in the envelope of a successful answer, so these cases fail on their content
    // and not on their form.
    const auto answer = [](const Json& data) { return Json{{"ok", true}, {"identity", "user"}, {"data", data}}.dump(); };
    // The leading words of the command a fault applies to; other commands of the same creation,
    // such as the reads that prove the table, still answer normally.
    const Json create = {"base", "+record-batch-create"};
    const std::vector<Case> cases = {
        {"created", Json::array(), 0, ""},
        {"fields ignored",
         Json::array({{{"match", create}, {"stdout", answer({{"record_id_list", {"recZ"}}, {"ignored_fields", {"x"}}})}}}),
         2, "飞书忽略了部分提交字段，请回查原操作。"},
        {"two records",
         Json::array({{{"match", create}, {"stdout", answer({{"record_id_list", {"recA", "recB"}}})}}}), 2,
         "创建回执记录数量异常，请按原操作标识回查。"},
        {"no record list", Json::array({{{"match", create}, {"stdout", answer(Json::object())}}}), 2,
         "创建回执缺少记录标识，请按原操作标识回查。"},
        {"refused",
         Json::array({{{"match", create},
                       {"exit", 1},
                       {"stderr", R"({"ok":false,"error":{"type":"permission","message":"no"}})"}}}),
         1, "创建请求没有发出或被飞书拒绝，记录未创建；可检查后重试。"},
        {"an answer that never comes", Json::array({{{"match", create}, {"hang", true}, {"land", true}}}), 2,
         "创建记录结果尚未核实，请先回查原操作；不要直接再次创建。"},
    };
    const RemoteProjectContext r = remote();
    const Json fields = {{"fM1", "标题甲"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the faults of the previous case; the empty array of the first case leaves the
        // creation undisturbed.
        fake.faults(c.fault);
        ctx.second = std::chrono::milliseconds(40);
        // `r` carries its own copy of the Feishu context, so shortening ctx.second alone would not
        // reach the creation. With 40 ms for a second, the case whose answer never comes ends
        // quickly.
        RemoteProjectContext fast = r;
        fast.feishu.second = ctx.second;
        const CreateOutcome outcome = create_collaboration_record(fast, "tblM", fields);
        // Set back before the assertions, since a failing ASSERT leaves the test at once.
        ctx.second = std::chrono::milliseconds(1000);
        ASSERT_EQ(static_cast<int>(outcome.index()), c.outcome);
        if (const auto* made = std::get_if<CreatedRecord>(&outcome)) {
            // The reported id must be that of the newest stored record, and the value sent under
            // the field id fM1 must be found under the column name 标题.
            EXPECT_EQ(management_records().back()["record_id"], made->record_id);
            EXPECT_EQ(management_records().back()["标题"], "标题甲");
        }
        if (const auto* no = std::get_if<RecordNotSent>(&outcome)) EXPECT_EQ(no->message, c.text);
        if (const auto* unsure = std::get_if<RecordUnknown>(&outcome)) EXPECT_EQ(unsure->message, c.text);
    }
}

// The context is taken before the rename, so the creation works from an outdated binding and must
// notice it before sending. RecordNotSent is the right outcome only because nothing was written,
// which the empty table confirms.
TEST_F(CollabRecords, ATableWhoseFieldsChangedIsNeverWritten) {
    const RemoteProjectContext r = remote();
    base["fields"]["tblM"][0]["name"] = "事项标题";
    save_base();
    const CreateOutcome outcome = create_collaboration_record(r, "tblM", Json{{"fM1", "x"}});
    ASSERT_TRUE(std::holds_alternative<RecordNotSent>(outcome));
    EXPECT_EQ(std::get<RecordNotSent>(outcome).message, "协作表字段或选项已变化，请重新绑定并确认。");
    EXPECT_TRUE(management_records().empty());
}

// The opener only records the links it is given. One case of five succeeds, so a single entry in
// `opened` at the end proves that none of the refused cases reached it.
TEST_F(CollabRecords, ARecordOpensOnlyWhenTheUserJustReadIt) {
    base["records"]["tblM"] = Json::array({{{"record_id", "recM1"}}});
    save_base();
    std::vector<std::string> opened;
    const UrlOpener open = [&](std::string_view url) -> std::expected<void, std::string> {
        opened.emplace_back(url);
        return {};
    };
    struct Case {
        const char* kind;
        const char* record;
        std::string refusal;
    };
    // RECM1 differs from the stored recM1 in case alone and must not match. rec/1 is refused for
    // its form, with another text than a record that cannot be read. recS9 is well formed but
    // absent from its table.
    const std::vector<Case> cases = {
        {"record", "recM1", "不支持的协作来源。"},
        {"management", "RECM1", "当前用户无法读取该记录。"},
        {"management", "rec/1", "记录标识无效。"},
        {"submission", "recS9", "当前用户无法读取该记录。"},
        {"management", "recM1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.record);
        auto done = open_collaboration_record(database.pool(), locate, open, inst, token, c.kind, c.record);
        if (c.refusal.empty()) {
            ASSERT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.refusal);
        }
    }
    // Compared after the loop, so an opening during any earlier case would show up as an extra
    // entry.
    EXPECT_EQ(opened, std::vector<std::string>{link() + "?table=tblM&record=recM1"});
}

// ---- management items ----------------------------------------------------------------------------

struct ManagementItems : CollabRecords {
    // A valid input that the tests change one field at a time. The blanks around the note are
    // deliberate: the stored value is expected without them. The title can be given, because items
    // of different content count as different operations.
    CreateManagementItemInput item(std::string title = "债权人会议场地协调") {
        CreateManagementItemInput in;
        in.base_token = token;
        in.project_id = "recP1";
        in.task_id = "recT1";
        in.title = std::move(title);
        in.item_type = "协调";
        in.owner_ids = {"ou_alice"};
        in.note = " 需法院确认 ";
        in.next_step = "";
        in.followup_at = "2026-03-01T09:30:00+08:00";
        return in;
    }
    // Returns one value from the operation journal of this installation, or an empty string when
    // there is none. `what` is pasted into the statement as SQL, so it can be an expression such
    // as state||'/'||remote_record_id and has to come from the test itself.
    std::string journal(const std::string& what) {
        return db::testing::scalar_text_on(database, "SELECT " + what +
                                                         " FROM bankruptcy_management_operations WHERE installation_id='" +
                                                         inst + "'")
            .value_or("");
    }
};

// The first call must leave matching traces in three places: the returned id, the stored record
// and the journal row. The operation id stored in the record ties the two sides together, and is
// what a later read back searches for. A second call with equal content then returns the same id
// without adding a record.
TEST_F(ManagementItems, ACreateAnswersItsRecordAndTheSameContentCreatesNothingMore) {
    auto id = create_management_item(database.pool(), locate, inst, item());
    ASSERT_TRUE(id) << id.error();
    const Json records = management_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["record_id"], *id);
    EXPECT_EQ(records[0]["事项说明"], "需法院确认");
    EXPECT_EQ(records[0]["跟进时间"], 1772328600000);  // 01:30 UTC
    EXPECT_EQ(records[0]["操作标识"], journal("operation_id"));
    EXPECT_EQ(journal("state||'/'||remote_record_id"), "succeeded/" + *id);

    auto again = create_management_item(database.pool(), locate, inst, item());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(management_records().size(), 1u);
}

// The record is stored but its answer hangs, so the creation ends as unknown. Sending again at
// that point would make a duplicate; the id has to come from reading the record back.
TEST_F(ManagementItems, ALostAnswerIsReadBackNeverCreatedTwice) {
    // `times` limits the fault to one call. Had the code wrongly created again, that second
    // creation would go through and the count of one record below would fail.
    fake.faults(Json::array({{{"match", {"base", "+record-batch-create"}}, {"hang", true}, {"land", true}, {"times", 1}}}));
    ctx.second = std::chrono::milliseconds(40);
    auto first = create_management_item(database.pool(), locate, inst, item());
    ctx.second = std::chrono::milliseconds(1000);
    // The record landed: the read back settles it at once.
    ASSERT_TRUE(first) << first.error();
    auto again = create_management_item(database.pool(), locate, inst, item());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(management_records().size(), 1u);
}

// A refusal is certain, so the journal may say failed and the user may submit again. The second
// attempt must reuse the operation id of the first, so that one piece of content keeps one id
// however often it is submitted.
TEST_F(ManagementItems, ARefusalIsMarkedFailedAndTheResubmissionKeepsItsOperationId) {
    fake.faults(Json::array({{{"match", {"base", "+record-batch-create"}},
                              {"exit", 1},
                              {"times", 1},
                              {"stderr", R"({"ok":false,"error":{"type":"permission","message":"no"}})"}}}));
    auto refused = create_management_item(database.pool(), locate, inst, item());
    ASSERT_FALSE(refused);
    // Read before the second attempt, to be compared with the id stored in the record afterwards.
    const std::string op = journal("operation_id");
    EXPECT_EQ(refused.error(), "事项没有写入飞书：创建请求没有发出或被飞书拒绝，记录未创建；可检查后重试。（操作编号 " + op +
                                   "，可修正后重新提交）");
    EXPECT_EQ(journal("state"), "failed");
    EXPECT_TRUE(management_records().empty());

    auto created = create_management_item(database.pool(), locate, inst, item());
    ASSERT_TRUE(created) << created.error();
    ASSERT_EQ(management_records().size(), 1u);
    EXPECT_EQ(management_records()[0]["操作标识"], op);
    EXPECT_EQ(journal("state"), "succeeded");
}

// Each case spoils one field of a valid input, so the refusal can be traced to that field. The
// first two need facts from the ledger, the others only the input itself.
TEST_F(ManagementItems, WhatCannotBeProvenIsRefused) {
    struct Case {
        const char* what;
        std::function<void(CreateManagementItemInput&)> change;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"an owner outside the ledger", [](auto& in) { in.owner_ids = {"ou_zed"}; }, "请选择当前台账中已确认的责任人。"},
        {"a task of no readable project", [](auto& in) { in.project_id = "recP9"; }, "当前用户无法核实项目与任务的关联。"},
        {"a title of 201 characters", [](auto& in) { in.title = std::string(201, 'a'); },
         "请核对事项标题、类型、责任人和受阻原因。"},
        {"blocked without a reason", [](auto& in) { in.blocked = true; }, "请核对事项标题、类型、责任人和受阻原因。"},
        {"a follow-up without an offset", [](auto& in) { in.followup_at = "2026-03-01T09:30:00"; },
         "跟进时间须是明确的日期时刻。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CreateManagementItemInput in = item();
        c.change(in);
        auto done = create_management_item(database.pool(), locate, inst, in);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.refusal);
    }
    // No row at all, not even a failed one: the input is refused before an operation is noted in
    // the journal.
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_management_operations WHERE "
                                                   "installation_id='" + inst + "'"),
              0);
}

// With two records under one operation id it cannot be decided which one is the item, so the call
// must fail and leave the choice to a person, although its journal already names the first record.
TEST_F(ManagementItems, TwoRecordsOfOneOperationAreNotTouched) {
    auto id = create_management_item(database.pool(), locate, inst, item());
    ASSERT_TRUE(id) << id.error();
    Json twin = stored_base()["records"]["tblM"][0];
    twin["record_id"] = "recTwin";
    // The created record exists only in the stored Base. Saving the older `base` without this
    // reload would wipe it out and leave just the twin.
    base = stored_base();
    base["records"]["tblM"].push_back(twin);
    save_base();
    auto again = create_management_item(database.pool(), locate, inst, item());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "操作编号 " + journal("operation_id") + " 对应多条管理事项，请在飞书核对。");
}

// A child process is killed at a chosen point inside the creation, and the parent then plays the
// restarted program. SIGKILL cannot be caught, so no destructor or handler can tidy up, and only
// what reached the database and the stored Base is left.
TEST_F(ManagementItems, AKilledCreationIsSettledByReadingBackAfterTheRestart) {
    db::testing::TempDir dir;
    const base::V5Paths paths = db::testing::fresh_layout(dir);
    {
        auto own = db::testing::copy_business_database(paths);
        ASSERT_TRUE(own);
        // `own` closes at the end of this block, before the first fork; parent and child each open
        // the database themselves afterwards.
        db::testing::exec_unguarded(*own, "", join_sql());
    }
    // Picks the records of one stage. Both stages write to the same table, so a plain count would
    // mix them.
    const auto titled = [&](const std::string& title) {
        std::vector<Json> out;
        for (const Json& r : management_records())
            if (r.value("标题", "") == title) out.push_back(r);
        return out;
    };
    // The stage name doubles as the title of the item, which makes the content of the two rounds
    // different and gives each its own operation.
    for (const std::string stage : {"created", "journaled"}) {
        SCOPED_TRACE(stage);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The exit codes tell the ways of failing apart: 3 for a database that did not open, 4
            // for a probe that was never reached. _exit is used so that the child does not run the
            // test program's own exit handlers.
            auto own = db::open_v5_pool(paths);
            if (!own) ::_exit(3);
            set_management_create_probe([&](std::string_view at) {
                if (at == stage) ::raise(SIGKILL);
            });
            (void)create_management_item(own->pool(), locate, inst, item(stage));
            ::_exit(4);  // the probe was not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that ended through _exit fails here, so the rest of the round runs only after a
        // real kill.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        auto own = db::open_v5_pool(paths);
        ASSERT_TRUE(own);
        auto after = create_management_item(own->pool(), locate, inst, item(stage));
        if (stage == "created") {
            // The record was made before the kill: it is found, not made again.
            ASSERT_TRUE(after) << after.error();
            ASSERT_EQ(titled(stage).size(), 1u);
            EXPECT_EQ(titled(stage)[0]["record_id"], *after);
        } else {
            // Nothing was sent: the pending intent is settled as failed, then sent once.
            ASSERT_FALSE(after);
            EXPECT_TRUE(after.error().starts_with("飞书里没有读到这条事项（操作编号 ")) << after.error();
            EXPECT_TRUE(titled(stage).empty());
            auto sent = create_management_item(own->pool(), locate, inst, item(stage));
            ASSERT_TRUE(sent) << sent.error();
            EXPECT_EQ(titled(stage).size(), 1u);
        }
    }
}

// The business time is the moment of submission. If it counted, the same form sent a minute later
// (61000 against 1000) would look like new content and create a second item. A changed note, by
// contrast, must change the digest.
TEST(ManagementItemCells, TheDigestLeavesTheBusinessTimeOut) {
    CreateManagementItemInput in;
    in.project_id = "recP1";
    in.title = "甲";
    in.item_type = "协调";
    const Json early = management_item_payload(in, 1000), late = management_item_payload(in, 61000);
    EXPECT_EQ(management_payload_digest(early), management_payload_digest(late));
    in.note = "另";
    EXPECT_NE(management_payload_digest(management_item_payload(in, 1000)), management_payload_digest(early));
    // Fields left empty are still part of the payload, as an empty list or null.
    EXPECT_EQ(early["关联任务"], Json::array());
    EXPECT_EQ(early["跟进时间"], nullptr);
}

// Feishu may return a value in another form than it was written. Owners compare by id with the
// name ignored, times as instants (09:30 at +08:00 is 1772328600000), and a single choice equals a
// list of one. An extra owner or one millisecond more is a real difference.
TEST(ManagementItemCells, ReadBackComparesByKind) {
    const Json written = {{"责任人", {{{"id", "ou_a"}}}}, {"跟进时间", 1772328600000}, {"受阻", false}, {"类型", {"协调"}}};
    struct Case {
        const char* what;
        Json read;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"the same in other forms",
         {{"责任人", {{{"id", "ou_a"}, {"name", "甲"}}}}, {"跟进时间", "2026-03-01T09:30:00+08:00"}, {"类型", "协调"}}, true},
        {"an extra owner",
         {{"责任人", {{{"id", "ou_a"}}, {{"id", "ou_b"}}}}, {"跟进时间", 1772328600000}, {"类型", "协调"}}, false},
        {"another instant", {{"责任人", {{{"id", "ou_a"}}}}, {"跟进时间", 1772328600001}, {"类型", "协调"}}, false},
        {"blocked as text", {{"责任人", {{{"id", "ou_a"}}}}, {"跟进时间", 1772328600000}, {"受阻", "true"}, {"类型", "协调"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(management_item_matches(c.read, written), c.matches);
    }
    const Json links = Json::parse(R"([{"id":"B"},{"id":"A"},{"id":"A"},{"id":"a b"},"x"])");
    // The duplicate A counts once, the id with a blank and the bare string are dropped, and the
    // result is sorted.
    EXPECT_EQ(cell_link_ids(&links), (std::vector<std::string>{"A", "B"}));
}

// Unusable cells become neutral values and do not fail the row: a numeric record_id gives an empty
// id, 明天 is no date and gives null, and the text "true" is not a tick. A record that is no object
// reads like a blank row.
TEST(ManagementItemCells, ARowReadsIntoTheItemTheScreensShow) {
    struct Case {
        const char* what;
        Json record;
        std::string shown;  // compact JSON of the item
    };
    const std::vector<Case> cases = {
        {"a full row",
         Json::parse(R"({"record_id":"recM1","所属项目":[{"id":"recP1"}],"关联任务":[{"id":"recT1"}],"标题":"债权人会议",
                         "类型":["协调"],"状态":"跟进中","责任人":[{"id":"ou_a","name":"张三"}],"事项说明":"说明",
                         "下一步安排":"联系法院","跟进时间":1772328600000,"受阻":true,"受阻原因":"等待回复",
                         "业务更新时间":"2026-03-01T09:30:00+08:00","操作标识":"op-1"})"),
         R"({"id":"recM1","projectIds":["recP1"],"taskIds":["recT1"],"title":"债权人会议","itemType":"协调",)"
         R"("status":"跟进中","owners":[{"id":"ou_a","name":"张三"}],"note":"说明","nextStep":"联系法院",)"
         R"("followupAt":"2026-03-01T01:30:00+00:00","blocked":true,"blockedReason":"等待回复",)"
         R"("updatedAt":"2026-03-01T01:30:00+00:00"})"},
        {"a row of blanks",
         Json::parse(R"({"record_id":7,"标题":"","受阻":"true","跟进时间":"明天"})"),
         R"({"id":"","projectIds":[],"taskIds":[],"title":"未填写标题","itemType":null,"status":null,"owners":[],)"
         R"("note":null,"nextStep":null,"followupAt":null,"blocked":false,"blockedReason":null,"updatedAt":null})"},
        {"no object", Json::array({1}),
         R"({"id":"","projectIds":[],"taskIds":[],"title":"未填写标题","itemType":null,"status":null,"owners":[],)"
         R"("note":null,"nextStep":null,"followupAt":null,"blocked":false,"blockedReason":null,"updatedAt":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(core::encode_json(project_management_item(c.record)), Json::parse(c.shown));
        // The text is compared as well as the value, so the written form of the item is fixed too.
        EXPECT_EQ(core::encode_json(project_management_item(c.record)).dump(), Json::parse(c.shown).dump());
    }
}

// One unreadable project hides the whole item, even when another of its projects is readable. An
// item without projects is hidden as well, although "all readable" would hold trivially for an
// empty list.
TEST(ManagementItemCells, AnItemIsShownOnlyWithReadableProjects) {
    struct Case {
        std::vector<std::string> projects;
        bool shown;
    };
    const std::set<std::string> readable = {"recP1", "recP2"};
    const std::vector<Case> cases = {
        {{"recP1"}, true}, {{"recP1", "recP2"}, true}, {{}, false}, {{"recP1", "recP9"}, false}};
    for (const Case& c : cases) {
        ManagementItem item;
        item.project_ids = c.projects;
        EXPECT_EQ(item_projects_all_readable(item, readable), c.shown) << ::testing::PrintToString(c.projects);
    }
    // The mark arrives as a list here; it must still be found, and only for the exact operation
    // id.
    const Json row = {{"操作标识", {"op-1"}}};
    EXPECT_TRUE(record_has_operation_marker(row, "op-1"));
    EXPECT_FALSE(record_has_operation_marker(row, "op-2"));
    EXPECT_FALSE(record_has_operation_marker(Json::array(), "op-1"));
}

}  // namespace
}  // namespace qm::bankruptcy
