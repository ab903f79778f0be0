/*
 * Checks the review of a submission from its JSON input to the task context that later shows it.
 * The Review tests run review_submission against the fake Feishu tool, on a submission the fixture
 * has already confirmed, and judge it by the refusal text, the stored record, the progress steps
 * and the number of update calls. They also play out a write whose answer never comes and a record
 * that vanishes midway. The ReviewRules tests call the deciding functions directly on hand-made
 * data, without the tool. Tests that change the Base or read it again call later() before the next
 * read.
 */
#include "projects/bankruptcy/submissions/submission_review.h"
#include "projects/bankruptcy/submissions/review_attachments.h"

#include <gtest/gtest.h>

#include <future>

#include "projects/bankruptcy/collab_reads.h"
#include "projects/bankruptcy/submissions/submission_confirm.h"
#include "projects/bankruptcy/workbench/task_review_snapshot.h"
#include "projects/bankruptcy/submissions/submission_review_fixture.h"

namespace qm::bankruptcy {
namespace {

using namespace submission_test;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
struct Review : ReviewFixture {};

// The review's and the attachment preview's "origin" is read as a task's
// origin: its two words or their index, nothing else.
TEST(ReviewInputs, OriginIsReadAsATasksOrigin) {
    struct Case {
        Json origin;
        const char* read;  // nullptr: refused
    };
    // An index counts the two words from zero, so 2 is already out of range. Words must match
    // exactly: a capital letter, a leading space or an empty text is refused.
    const std::vector<Case> cases = {
        {"local", "local"}, {"feishu", "feishu"}, {0, "local"}, {1, "feishu"},
        {"Feishu", nullptr}, {" local", nullptr}, {"", nullptr}, {2, nullptr},
    };
    for (const auto& c : cases) {
        // Leaves out baseToken on purpose: the review input falls back to its default there, so a
        // refusal can only come from the origin.
        const Json review{{"projectId", "recP1"}, {"origin", c.origin}, {"recordId", "rec1"}, {"result", "通过"},
                          {"comment", ""}, {"expectedAccountFingerprint", "fp"}};
        const Json preview{{"baseToken", "tok"}, {"projectId", "recP1"}, {"origin", c.origin}, {"recordId", "rec1"}};
        auto in = core::decode_json<ReviewSubmissionInput>(review);
        auto attachments = core::decode_json<ReviewAttachmentsInput>(preview);
        if (!c.read) {
            EXPECT_FALSE(in) << c.origin.dump();
            EXPECT_FALSE(attachments) << c.origin.dump();
            continue;
        }
        ASSERT_TRUE(in) << c.origin.dump() << " " << in.error().text();
        ASSERT_TRUE(attachments) << c.origin.dump() << " " << attachments.error().text();
        // Encoding gives the word back even when the index came in: 1 is read and written out as
        // "feishu".
        EXPECT_EQ(core::encode_json(*in)["origin"], c.read) << c.origin.dump();
        EXPECT_EQ(core::encode_json(*attachments)["origin"], c.read) << c.origin.dump();
    }
}

TEST_F(Review, TheInputIsCheckedBeforeAnyRead) {
    struct Case {
        const char* what;
        std::function<void(ReviewSubmissionInput&)> change;
        std::string refusal;
    };
    // Some cases break two rules at once to pin the order of the checks: ids come before the
    // result, and the length of the comment before its being blank.
    const std::vector<Case> cases = {
        {"a bad record id with a bad result",
         [](ReviewSubmissionInput& in) {
             in.record_id = "rec/1";
             in.result = "好";
         },
         "项目或提交记录标识无效。"},
        {"a bad project id", [](ReviewSubmissionInput& in) { in.project_id = std::string(257, 'p'); },
         "项目或提交记录标识无效。"},
        {"another result", [](ReviewSubmissionInput& in) { in.result = "驳回"; }, "审查结果只能为通过或退回。"},
        {"2,001 characters", [](ReviewSubmissionInput& in) { in.comment = repeated("意", 2001); },
         "审查意见不能超过2000字。"},
        {"退回 with 2,001 spaces",
         [](ReviewSubmissionInput& in) {
             // The spaces are counted before any trimming; otherwise this comment would be refused
             // as blank and not as too long.
             in.result = "退回";
             in.comment = std::string(2001, ' ');
         },
         "审查意见不能超过2000字。"},
        {"退回 with a blank comment",
         [](ReviewSubmissionInput& in) {
             // Spaces and tabs do not count as a comment. Only 退回 needs one: 通过 is accepted with
             // an empty comment in the next test.
             in.result = "退回";
             in.comment = " \t ";
         },
         "退回时请填写审查意见。"},
        {"no account shown", [](ReviewSubmissionInput& in) { in.expected_account_fingerprint.clear(); },
         "请先刷新核对当前飞书账号，再提交审查。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh valid input for each case, so the refusal comes from that case's change alone.
        ReviewSubmissionInput in = review_input("通过", "");
        c.change(in);
        const std::size_t before = fake.invocations().size();
        auto r = review(in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.refusal);
        // An unchanged number of calls shows that the refusal came before the tool was asked
        // anything.
        EXPECT_EQ(fake.invocations().size(), before);
    }
}

TEST_F(Review, AnOwnerWritesTheReviewAndReadsItBack) {
    struct Case {
        const char* what;
        std::string result, comment;
    };
    // Both cases review the same record, so the second also shows that a reviewed record can be
    // given another result, at the cost of one more write. Its 2,000 characters take 6,000 bytes
    // and still pass: the limit counts characters.
    const std::vector<Case> cases = {
        {"通过 with an empty comment", "通过", ""},
        {"退回 with 2,000 characters", "退回", repeated("意", 2000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = writes();
        auto r = review(review_input(c.result, c.comment));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->verified);
        EXPECT_EQ(r->review_comment, c.comment);
        EXPECT_EQ(writes(), before + 1);
        const Json record = submissions()[0];
        EXPECT_EQ(record["审查结果"], Json::array({c.result}));
        EXPECT_EQ(record["审查意见"], c.comment);
        // A review that writes goes through all four steps; done reaches 1 only after the
        // read-back has matched.
        EXPECT_EQ(steps, (std::vector<std::string>{"核对账号与负责人 0/1", "写入记录 0/1", "回读核验 0/1",
                                                   "回读核验 1/1"}));
        // The same review again writes nothing.
        later();
        auto again = review(review_input(c.result, c.comment));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(writes(), before + 1);
        // When the record already holds this result and comment, the write step is skipped and the
        // review goes straight to verified.
        EXPECT_EQ(steps, (std::vector<std::string>{"核对账号与负责人 0/1", "回读核验 1/1"}));
        later();
    }
}

TEST_F(Review, OnlyAnOwnerReviewsAVerifiedRecord) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"another owner",
         [](Json& b) { b["records"]["tblP"][0]["项目负责人"] = Json::array({{{"id", "ou_bob"}}}); },
         "只有此项目的项目负责人可以审查提交记录。"},
        {"no owner field",
         [](Json& b) {
             // Takes away the column but leaves alice in the record's value: without the field she
             // does not count as owner.
             b["fields"]["tblP"].erase(1);
         },
         "只有此项目的项目负责人可以审查提交记录。"},
        {"an unverified record",
         [](Json& b) { b["records"]["tblS"][0]["核验状态"] = Json::array({"待核验"}); },
         "仅可审查核验状态为完整且有操作标识的提交记录。"},
        {"a record without an operation id", [](Json& b) { b["records"]["tblS"][0]["操作标识"] = "  "; },
         "仅可审查核验状态为完整且有操作标识的提交记录。"},
        {"a multiple-select 审查结果",
         [](Json& b) {
             // With several choices allowed the column could hold 通过 and 退回 together, so it is
             // refused before anything is written.
             for (Json& f : b["fields"]["tblS"])
                 if (f["name"] == "审查结果") f["multiple"] = true;
         },
         "审查列尚未完整配置，或不是通过／退回单选和文本意见。"},
        {"审查结果 without the option 退回",
         [](Json& b) {
             // The column must offer both results: this review asks for 通过, which is still there,
             // and is refused all the same.
             for (Json& f : b["fields"]["tblS"])
                 if (f["name"] == "审查结果") f["options"].erase(1);
         },
         "审查列尚未完整配置，或不是通过／退回单选和文本意见。"},
        {"a record of two tasks",
         [](Json& b) { b["records"]["tblS"][0]["所属任务"] = Json::parse(R"([{"id":"recT1"},{"id":"recT2"}])"); },
         "提交记录没有唯一可核对的所属任务。"},
    };
    const Json original = stored_base();
    // Taken once before the loop, so the check in each case also covers the writes of the cases
    // before it.
    const std::size_t before = writes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the untouched Base back before each change; otherwise the changes would add up and
        // an earlier one could cause the refusal.
        fake.base(token, original);
        edit(c.change);
        auto r = review(review_input("通过", "好"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.refusal);
        EXPECT_EQ(writes(), before);
    }
}

TEST_F(Review, AWriteThatTimesOutIsNeverRepeated) {
    const std::size_t before = writes();
    // The first update hangs but still lands: the caller sees a timeout while the record has in
    // fact changed. With times 1 later updates are answered normally.
    fake.faults(Json::array(
        {{{"match", Json::array({"base", "+record-batch-update"})}, {"hang", true}, {"land", true}, {"times", 1}}}));
    // Shortens the second that the timeouts are measured in, so the hang is given up quickly; it
    // is set back before the next review.
    ctx.second = std::chrono::milliseconds(40);
    auto r = review(review_input("退回", "请补充材料。"));
    ctx.second = std::chrono::milliseconds(1000);
    ASSERT_FALSE(r);
    // The answer is neither success nor plain failure: the outcome is unknown, so the user is told
    // to refresh and look at the record before trying again.
    EXPECT_EQ(r.error(), "审查保存结果待核实，请刷新核对原提交，不要直接重复写入。");
    // It landed: after a refresh the same review is found and not written again.
    later();
    auto again = review(review_input("退回", "请补充材料。"));
    ASSERT_TRUE(again) << again.error();
    // One update over both calls: the one that timed out. The second review found its values in
    // the record and sent none.
    EXPECT_EQ(writes(), before + 1);
}

TEST_F(Review, ARecordDeletedBeforeTheWriteIsNotWritten) {
    const std::size_t before = writes();
    const std::size_t reads = fake.count({"base", "+record-get"});
    // The scope reads the record once; the read before the write is held
    // until the record is gone.
    fake.faults(Json::array({{{"match", Json::array({"base", "+record-get"})},
                              {"after", 1},
                              {"times", 1},
                              {"wait_for", "deleted"},
                              {"land", true}}}));
    // Runs on another thread because the held read blocks the review until this thread releases
    // it.
    auto running = std::async(std::launch::async, [&] { return review(review_input("通过", "好")); });
    // Waits until the second read has been sent. The look at the future serves as a 10 ms pause
    // and also ends the loop if the review returns early, which would otherwise spin for ever.
    while (fake.count({"base", "+record-get"}) < reads + 2 &&
           running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    Json base = stored_base();
    base["records"]["tblS"] = Json::array();
    // The Base without the record must be in place before the file is written, or the released
    // read could still find the record.
    fake.base(token, base);
    fake.write("deleted", "");
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "提交记录已不存在，未写入审查。");
    EXPECT_EQ(writes(), before);
}

TEST_F(Review, TheTaskContextShowsTheReviewLastReadForTheTask) {
    // Uses EXPECT and an empty overview as fallback because a fatal assertion cannot be used in a
    // lambda that returns a value.
    const auto context = [&]() -> TaskContextOverview {
        auto v = validate_task_session(database(), locate, installation, session_id);
        EXPECT_TRUE(v && *v && (*v)->context) << (v ? "" : v.error());
        return v && *v && (*v)->context ? *(*v)->context : TaskContextOverview{};
    };
    // Nothing read yet: the context says so rather than guessing.
    EXPECT_EQ(context().review_status, std::nullopt);
    ASSERT_TRUE(review(review_input("退回", "请补充材料。")));
    later();
    // The context is built from what was last read, so the review shows up only after this read of
    // the Base.
    auto read = get_collaboration(database().pool(), locate, installation, token);
    ASSERT_TRUE(read) << read.error();
    const TaskContextOverview o = context();
    EXPECT_EQ(o.review_status, "submitted");
    EXPECT_EQ(o.review_result, "退回");
    EXPECT_EQ(o.review_opinion, "请补充材料。");
    // The time comes from the confirm in SetUp and differs from run to run, so only its presence
    // is checked.
    EXPECT_TRUE(o.submitted_time && !o.submitted_time->empty());
}

TEST(ReviewRules, TheLatestVerifiedSubmissionOfTheTaskIsShown) {
    const auto item = [](const char* state, const char* task, const char* at, const char* result) {
        Json s = {{"verificationState", state}, {"projectIds", {"recP1"}}, {"taskIds", {task}}, {"confirmedAt", at}};
        if (result != nullptr) s["reviewResult"] = result;
        // One character over what is shown, so each submitted case also checks that the opinion is
        // cut to 1,000.
        s["reviewNote"] = std::string(1001, 'x');
        return s;
    };
    struct Case {
        const char* what;
        Json submissions;
        std::optional<std::string> status, result, time;
    };
    // The latest submission stands first in its list, so the time decides and not the position. An
    // unknown result such as 待定 leaves the status at submitted and drops only the result, while a
    // time that cannot be read removes the submission altogether, verified or not.
    const std::vector<Case> cases = {
        {"none", Json::array(), "notSubmitted", std::nullopt, std::nullopt},
        {"only unverified or of another task",
         Json::array({item("conflict", "recT1", "2027-01-02T00:00:00Z", "通过"),
                      item("succeeded", "recT2", "2027-01-02T00:00:00Z", "通过")}),
         "notSubmitted", std::nullopt, std::nullopt},
        {"the latest wins",
         Json::array({item("succeeded", "recT1", "2027-01-03T00:00:00Z", "通过"),
                      item("succeeded", "recT1", "2027-01-02T00:00:00Z", "退回")}),
         "submitted", "通过", "2027-01-03T00:00:00Z"},
        {"an unknown result is left out",
         Json::array({item("succeeded", "recT1", "2027-01-02T00:00:00Z", "待定")}), "submitted", std::nullopt,
         "2027-01-02T00:00:00Z"},
        {"an unreadable time is skipped",
         Json::array({item("succeeded", "recT1", "昨天", "通过")}), "notSubmitted", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TaskContextOverview o;
        choose_task_review(Json{{"submissions", c.submissions}}, "recP1", "recT1", o);
        EXPECT_EQ(o.review_status, c.status);
        EXPECT_EQ(o.review_result, c.result);
        EXPECT_EQ(o.submitted_time, c.time);
        // With no submission chosen there is no opinion to compare.
        if (o.review_status == "submitted") {
            EXPECT_EQ(o.review_opinion, std::string(1000, 'x'));
        }
    }
}

TEST(ReviewRules, ProjectIdsOfALocalProject) {
    // The key is a table id with a record id, the value the local project tied to it. For local1
    // in tblP this gives recP1 and recP2; recP3 lies in another table and recP4 belongs to local2.
    const std::map<std::pair<std::string, std::string>, std::string> mirrors = {
        {{"tblP", "recP1"}, "local1"}, {{"tblP", "recP2"}, "local1"}, {{"tblQ", "recP3"}, "local1"},
        {{"tblP", "recP4"}, "local2"}};
    struct Case {
        std::optional<std::string> stored;
        std::string local;
        std::expected<std::set<std::string>, std::string> ids;
    };
    // A stored project wins even though no mirror names recX. Without one, a project that has no
    // mirror gets a refusal and not an empty set.
    const std::vector<Case> cases = {
        {"recX", "local1", std::set<std::string>{"recX"}},
        {std::nullopt, "local1", std::set<std::string>{"recP1", "recP2"}},
        {std::nullopt, "local3", std::unexpected(std::string("尚未核对明确的飞书项目关联，不能审查整个项目库。"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        EXPECT_EQ(require_review_project_ids(c.stored, mirrors, "tblP", c.local), c.ids);
    }
}

TEST(ReviewRules, TheSourceTableIsTheFirstOfItsKindReadableAndAlone) {
    const auto table = [](TableKind kind, ReadStatus status, const char* id) {
        SourceTableRead t;
        t.kind = kind;
        t.status = status;
        t.table_id = id;
        return t;
    };
    const std::string unreadable = "项目或任务来源不可读，请刷新后重试。";
    const std::string twice = "项目或任务来源不唯一，请重新连接。";
    struct Case {
        const char* what;
        std::vector<SourceTableRead> tables;
        std::expected<std::string, std::string> found;  // the table id, or the refusal
    };
    // The first table of the kind is tested for being readable, and only then is a second one
    // looked for. So Failed before Ready gives the unreadable refusal, while Ready before Failed
    // gives the not-unique one: a second table counts even if it cannot be read. A table that was
    // read and is empty is accepted.
    const std::vector<Case> cases = {
        {"one ready", {table(TableKind::Projects, ReadStatus::Ready, "tblP"), table(TableKind::Tasks, ReadStatus::Ready, "tblT")}, "tblT"},
        {"one empty", {table(TableKind::Tasks, ReadStatus::Empty, "tblT")}, "tblT"},
        {"none of the kind", {table(TableKind::Projects, ReadStatus::Ready, "tblP")}, std::unexpected(unreadable)},
        {"forbidden", {table(TableKind::Tasks, ReadStatus::Forbidden, "tblT")}, std::unexpected(unreadable)},
        {"two", {table(TableKind::Tasks, ReadStatus::Ready, "tblT"), table(TableKind::Tasks, ReadStatus::Ready, "tblU")},
         std::unexpected(twice)},
        {"the first of two unreadable",
         {table(TableKind::Tasks, ReadStatus::Failed, "tblT"), table(TableKind::Tasks, ReadStatus::Ready, "tblU")},
         std::unexpected(unreadable)},
        {"the second of two unreadable",
         {table(TableKind::Tasks, ReadStatus::Ready, "tblT"), table(TableKind::Tasks, ReadStatus::Failed, "tblU")},
         std::unexpected(twice)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BaseSourceRead source;
        source.tables = c.tables;
        auto found = find_unique_review_table(source, TableKind::Tasks);
        if (c.found) {
            ASSERT_TRUE(found.has_value()) << found.error();
            EXPECT_EQ((*found)->table_id, *c.found);
        } else {
            ASSERT_FALSE(found.has_value());
            EXPECT_EQ(found.error(), c.found.error());
        }
    }
}

TEST(ReviewRules, OwnershipNeedsEveryProjectLed) {
    BaseSourceRead source;
    SourceTableRead projects;
    projects.kind = TableKind::Projects;
    projects.status = ReadStatus::Ready;
    projects.fields = {{"f1", "项目负责人", "user", std::nullopt, false}};
    // recP3 is there twice, with the same owner both times, to show that a doubled id is refused
    // whoever leads it.
    projects.records = {Json::parse(R"({"record_id":"recP1","项目负责人":[{"id":"ou_a"}]})"),
                        Json::parse(R"({"record_id":"recP2","项目负责人":[{"id":"ou_b"}]})"),
                        Json::parse(R"({"record_id":"recP3","项目负责人":[{"id":"ou_a"}]})"),
                        Json::parse(R"({"record_id":"recP3","项目负责人":[{"id":"ou_a"}]})")};
    source.tables = {projects};
    const CurrentFeishuUser a{"fp", "ou_a", "甲"};
    struct Case {
        std::vector<std::string> ids;
        bool owner;
    };
    // An empty list is not ownership, though "every one of none" would hold by logic alone. For
    // recP1 with recP2 the second, led by ou_b, spoils the whole list.
    const std::vector<Case> cases = {
        {{"recP1"}, true}, {{"recP2"}, false}, {{"recP1", "recP2"}, false}, {{}, false},
        {{"recP3"}, false},  // two records of one id
        {{"recPX"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        EXPECT_EQ(is_owner_of_projects(c.ids, source, a), c.owner);
    }
    // The records still name ou_a, but without the owner field in the table that value is not
    // used.
    source.tables[0].fields.clear();
    EXPECT_FALSE(is_owner_of_projects({"recP1"}, source, a));
    // Restores the fields first, so that the unreadable status is the only reason left for the
    // refusal below.
    source.tables[0].fields = projects.fields;
    source.tables[0].status = ReadStatus::Forbidden;
    EXPECT_FALSE(is_owner_of_projects({"recP1"}, source, a));
}

}  // namespace
}  // namespace qm::bankruptcy
