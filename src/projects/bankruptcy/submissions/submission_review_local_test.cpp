/*
 * Runs review_submission for a project of local origin, where the remote projects it may touch
 * come from database rows and not from the input. The fixture puts two led projects and their
 * submissions into the fake Feishu Base, then each test sets the two possible ties: a stored
 * remote project through tie() and a mirror row through mirror_project(). The review follows
 * submission to task to project and must end inside the tied set. Outcomes are checked three ways:
 * the answer, the record as the fake Base holds it, and the number of update calls sent.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "projects/bankruptcy/collab_tables/collab_test_base.h"
#include "projects/bankruptcy/core/collaboration_settings.h"
#include "projects/bankruptcy/submissions/submission_review.h"

namespace qm::bankruptcy {
namespace {

// A local project with a Base of its own (both collaboration tables) and a
// verified submission of each of the Base's two projects: recP1, led by
// alice, and recP2, led by bob.
struct LocalReview : CollabBase {
    // Serves as the local project's id in each row written below and as project_id of the input,
    // so the review can join them.
    const std::string project = "lp" + suffix;

    void SetUp() override {
        CollabBase::SetUp();
        with_collaboration_tables();
        base["records"]["tblP"].push_back(
            Json::parse(R"({"record_id":"recP2","项目名称":"乙公司破产","项目负责人":[{"id":"ou_bob"}]})"));
        base["records"]["tblT"].push_back(
            Json::parse(R"({"record_id":"recT3","任务名称":"职工债权","所属项目":[{"id":"recP2"}],"是否已完成":"进行中"})"));
        // Replaces the whole submissions table: recS1 leads over recT1 to recP1, recS2 over recT3
        // to recP2. Neither carries a review yet, which the refusal test relies on.
        base["records"]["tblS"] = Json::parse(R"([
            {"record_id":"recS1","操作标识":"op-1","所属任务":[{"id":"recT1"}],"核验状态":["完整"]},
            {"record_id":"recS2","操作标识":"op-2","所属任务":[{"id":"recT3"}],"核验状态":["完整"]}])");
        save_base();
        ASSERT_TRUE(save_bankruptcy_collaboration_settings(database.pool(), inst, {true, true, true, false}));
        exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at) VALUES ('" + inst +
             "','" + project + "','甲公司破产','x','x')");
    }
    // The project's own Base for alice, with its stored remote project, if any.
    void tie(const std::string& remote_project_id) {
        // Removes the earlier tie first, so the test that calls this once per case has one Base
        // row at a time.
        exec("DELETE FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'");
        // An empty id is stored as NULL, which sends the review to the mirror rows; "recP2" is
        // stored as text and then decides without them.
        exec("INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,"
             "stage,table_ids_json,config_json,remote_project_id,created_at,updated_at) VALUES ('" + inst + "','" +
             project + "','" + alice + "','" + token + "','" + link() +
             "','ready','{\"projects\":\"tblP\",\"tasks\":\"tblT\",\"management\":\"tblM\",\"submissions\":\"tblS\"}','" +
             connection_to_json(connection()) + "'," +
             (remote_project_id.empty() ? "NULL" : "'" + remote_project_id + "'") + ",'x','x')");
    }
    void mirror_project(bool mirrored) {
        // Deletes in both cases, so `false` leaves no mirror at all; `true` ties the local project
        // to recP1.
        exec("DELETE FROM bankruptcy_project_sync_links WHERE installation_id='" + inst + "'");
        if (mirrored)
            exec("INSERT INTO bankruptcy_project_sync_links(installation_id,account_fingerprint,base_token,project_id,"
                 "entity,local_id,table_id,record_id,created_at,updated_at) VALUES ('" + inst + "','" + alice + "','" +
                 token + "','" + project + "','project','" + project + "','tblP','recP1','x','x')");
    }
    std::expected<ReviewSubmissionResult, std::string> review(const std::string& record, const std::string& result,
                                                              const std::string& comment) {
        later();
        return review_submission(database.pool(), locate, inst,
                                 ReviewSubmissionInput{token, project, case_domain::Origin::Local, record, result, comment, alice},
                                 [](std::string_view, unsigned, unsigned) {});
    }
    // Gives null when no record has the id.
    Json record(const std::string& id) const {
        const Json stored = stored_base();
        for (const Json& r : stored["records"]["tblS"])
            if (r.value("record_id", "") == id) return r;
        return Json();
    }
    // Nothing in this fixture's own set-up reviews a record, so the tests compare with plain 0 and
    // 1.
    std::size_t writes() const { return fake.count({"base", "+record-batch-update"}); }
};

TEST_F(LocalReview, TheOwnerOfTheMirroredProjectReviewsThroughTheProjectsOwnBase) {
    // With no stored project the mirror alone allows recP1, which alice leads, and recS1 belongs
    // to it.
    tie("");
    mirror_project(true);
    auto r = review("recS1", "退回", "请补充债权申报材料。");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->verified);
    // A single select is held as a list of one option, the comment as plain text.
    EXPECT_EQ(record("recS1")["审查结果"], Json::array({"退回"}));
    EXPECT_EQ(record("recS1")["审查意见"], "请补充债权申报材料。");
    EXPECT_EQ(writes(), 1u);
    // Written to the project's own Base, and the same review again writes nothing.
    const auto sent = fake.invocations();
    const auto update = std::find_if(sent.begin(), sent.end(), [](const FakeLarkCli::Invocation& i) {
        // The size check covers args[3], which is read below as the Base the update went to.
        return i.args.size() > 3 && i.args[1] == "+record-batch-update";
    });
    ASSERT_NE(update, sent.end());
    EXPECT_EQ(update->args[3], token);
    auto again = review("recS1", "退回", "请补充债权申报材料。");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(writes(), 1u);
}

TEST_F(LocalReview, OnlyTheLocalProjectsOwnSubmissionsAreReviewed) {
    struct Case {
        const char* what;
        std::string stored_remote;
        bool mirrored;
        std::string record;
        std::string refusal;
    };
    // In the first case the mirror allows recP1 while recS2 leads to recP2. In the second the
    // stored recP2 overrides the mirror, so the record fits but bob is the owner. In the third
    // recS1 would be alice's, yet without a tie the review stops instead of opening the whole
    // Base.
    const std::vector<Case> cases = {
        {"a submission of another project of the Base", "", true, "recS2", "此提交记录不属于所选项目，已停止审查。"},
        {"a stored project alice does not lead", "recP2", true, "recS2", "只有此项目的项目负责人可以审查提交记录。"},
        {"neither a stored project nor a mirror", "", false, "recS1",
         "尚未核对明确的飞书项目关联，不能审查整个项目库。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tie(c.stored_remote);
        mirror_project(c.mirrored);
        auto r = review(c.record, "通过", "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.refusal);
        // The count is never reset between cases, so zero here covers the cases before it too.
        EXPECT_EQ(writes(), 0u);
        EXPECT_FALSE(record(c.record).contains("审查结果"));
    }
}

}  // namespace
}  // namespace qm::bankruptcy
