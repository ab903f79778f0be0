/*
 * Runs both collaboration reads against a Base held as JSON and a local database, and checks what
 * they return, what they refuse and whether a result lands in the read cache. with_items fills the
 * remote tables, while tie_project and mirror write the local rows that bind a project to that
 * Base. Cases in a loop share one database, so their order matters, and so do the deletes that end
 * a pass.
 */
#include "projects/bankruptcy/collab_reads.h"

#include <gtest/gtest.h>

#include "projects/bankruptcy/collab_tables/collab_test_base.h"
#include "projects/bankruptcy/core/collaboration_settings.h"

namespace qm::bankruptcy {
namespace {

struct CollabReads : CollabBase {
    const std::string project = "lp" + suffix;

    // A second project with a task of its own, and management items of
    // every scope.
    void with_items() {
        base["records"]["tblP"].push_back(Json::parse(R"({"record_id":"recP2","项目名称":"乙公司破产"})"));
        base["records"]["tblT"].push_back(
            Json::parse(R"({"record_id":"recT3","任务名称":"职工债权","所属项目":[{"id":"recP2"}],"是否已完成":"未开始"})"));
        // recM1 sits in recP1 and recM4 in recP2, recM2 names no project, and recM3 names recP1
        // together with recP9. recM3 is expected to stay out even when recP1 is the chosen
        // project, so one matching link is not enough to show an item.
        base["records"]["tblM"] = Json::parse(R"([
            {"record_id":"recM1","标题":"甲事项","所属项目":[{"id":"recP1"}],"状态":"待处理"},
            {"record_id":"recM2","标题":"无项目"},
            {"record_id":"recM3","标题":"越界","所属项目":[{"id":"recP1"},{"id":"recP9"}]},
            {"record_id":"recM4","标题":"乙事项","所属项目":[{"id":"recP2"}]}])");
        // recS1 hangs on recT1 and is expected in the joined read; recS2 points to recT9 and is
        // expected to be dropped.
        base["records"]["tblS"] = Json::parse(R"([
            {"record_id":"recS1","操作标识":"op-1","所属任务":[{"id":"recT1"}],"审查结果":"退回"},
            {"record_id":"recS2","操作标识":"op-2","所属任务":[{"id":"recT9"}]}])");
        save_base();
    }
    std::vector<std::string> item_ids(const CollaborationSnapshot& s) const {
        std::vector<std::string> ids;
        for (const auto& i : s.management_items) ids.push_back(i.id);
        return ids;
    }
    // A failed query or step leaves the count at 0, so a check for 1 also proves that the query
    // ran.
    std::size_t cached(const std::string& kind) {
        std::size_t rows = 0;
        auto conn = database.pool().acquire();
        auto q = conn->get().query("SELECT count(*) FROM bankruptcy_read_cache WHERE installation_id=? AND kind=?",
                                   inst, kind);
        if (q && q->step().value_or(false)) rows = static_cast<std::size_t>(q->column_int64(0));
        return rows;
    }
    // The local project tied to this Base, with one live and one deleted task.
    void tie_project(const std::string& remote_project_id = "") {
        // The first flag is the one the project Base read needs: the refusal test saves the same
        // settings with just that flag false.
        ASSERT_TRUE(save_bankruptcy_collaboration_settings(database.pool(), inst, {true, true, true, false}));
        exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at) VALUES ('" + inst +
             "','" + project + "','甲公司破产','x','x')");
        exec("INSERT INTO bankruptcy_local_tasks(installation_id,id,project_id,name,created_at,updated_at,deleted_at) "
             "VALUES ('" + inst + "','lt1" + suffix + "','" + project + "','债权审查','x','x',NULL),('" + inst +
             "','lt2" + suffix + "','" + project + "','财产清查','x','x','x')");
        // An empty argument is stored as NULL, so the read has no remote project on record and
        // must look to the mirrors.
        exec("INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,"
             "stage,table_ids_json,config_json,remote_project_id,created_at,updated_at) VALUES ('" + inst + "','" +
             project + "','" + alice + "','" + token + "','" + link() +
             "','ready','{\"projects\":\"tblP\",\"tasks\":\"tblT\"}','" + connection_to_json(connection()) + "'," +
             (remote_project_id.empty() ? "NULL" : "'" + remote_project_id + "'") + ",'x','x')");
    }
    // Links a local id to a remote record under the same account, Base and project as the row from
    // tie_project.
    void mirror(const std::string& entity, const std::string& local, const std::string& table,
                const std::string& record) {
        exec("INSERT INTO bankruptcy_project_sync_links(installation_id,account_fingerprint,base_token,project_id,"
             "entity,local_id,table_id,record_id,created_at,updated_at) VALUES ('" + inst + "','" + alice + "','" +
             token + "','" + project + "','" + entity + "','" + local + "','" + table + "','" + record + "','x','x')");
    }
};

// Missing collaboration tables are no error for a joined Base: the read succeeds with two empty
// arrays. The project Base read refuses in the same state.
TEST_F(CollabReads, AJoinedBaseWithoutCollaborationTablesIsShownUnconfiguredAndCached) {
    auto got = get_collaboration(database.pool(), locate, inst, token);
    ASSERT_TRUE(got) << got.error();
    const Json shown = core::encode_json(*got);
    EXPECT_EQ(shown["configured"], false);
    EXPECT_EQ(shown["accountFingerprint"], alice);
    EXPECT_EQ(shown["currentOpenId"], "ou_alice");
    EXPECT_EQ(shown["managementItems"], Json::array());
    EXPECT_EQ(shown["submissions"], Json::array());
    EXPECT_TRUE(core::parse_rfc3339(got->read_at));
    EXPECT_EQ(cached("collaboration"), 1u);
}

TEST_F(CollabReads, AJoinedBaseShowsItemsOfItsProjectsAndSubmissionsOfItsTasks) {
    with_collaboration_tables();
    with_items();
    auto got = get_collaboration(database.pool(), locate, inst, token);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->configured);
    EXPECT_EQ(item_ids(*got), (std::vector<std::string>{"recM1", "recM4"}));
    ASSERT_EQ(got->submissions.size(), 1u);
    const SubmissionView& s = got->submissions[0];
    EXPECT_EQ(s.record_id, "recS1");
    EXPECT_EQ(s.verification_state, "conflict");
    EXPECT_EQ(s.review_result, std::optional<std::string>("退回"));
    // Alice leads the submission's project.
    EXPECT_EQ(s.project_ids, std::vector<std::string>{"recP1"});
    EXPECT_TRUE(s.can_review);
    EXPECT_EQ(cached("collaboration"), 1u);
}

TEST_F(CollabReads, AJoinedBaseMustBeJoinedAndReadable) {
    struct Case {
        const char* what;
        std::string sql;
        std::string refusal;
    };
    // The pause has to come first: once the joined row is deleted, the update would find nothing
    // to change.
    const std::vector<Case> cases = {
        {"paused", "UPDATE bankruptcy_joined_bases SET paused=1 WHERE installation_id='" + inst + "'",
         "此飞书项目表已暂停读取。"},
        {"left", "DELETE FROM bankruptcy_joined_bases WHERE installation_id='" + inst + "'",
         "此飞书项目表尚未加入或已退出。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec(c.sql);
        auto got = get_collaboration(database.pool(), locate, inst, token);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.refusal);
    }
    // Neither refusal may leave a display copy behind.
    EXPECT_EQ(cached("collaboration"), 0u);
}

TEST_F(CollabReads, AProjectBaseIsNarrowedToTheLocalProject) {
    struct Case {
        const char* what;
        std::string stored_remote;
        bool mirrored;
        std::vector<std::string> items;
        std::vector<std::string> remote_projects;
        std::vector<std::string> mirrored_tasks;
    };
    // With recP1 from the mirror, recM1 and the recT1 task mirror remain. A stored recP2 selects
    // recM4 and drops that task mirror, although a project mirror still names recP1. With neither,
    // no project is reported, and both items and recT1 stay.
    const std::vector<Case> cases = {
        {"mirrors name the project", "", true, {"recM1"}, {"recP1"}, {"recT1"}},
        {"a stored project wins over the mirrors", "recP2", true, {"recM4"}, {"recP2"}, {}},
        {"neither: the whole Base", "", false, {"recM1", "recM4"}, {}, {"recT1"}},
    };
    with_collaboration_tables();
    with_items();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tie_project(c.stored_remote);
        if (c.mirrored) mirror("project", project, "tblP", "recP1");
        mirror("task", "lt1" + suffix, "tblT", "recT1");
        mirror("task", "lt2" + suffix, "tblT", "recT2");  // deleted locally
        auto got = project_base_collaboration(database.pool(), locate, inst, project);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(item_ids(got->snapshot), c.items);
        std::vector<std::string> refs, tasks;
        for (const auto& r : got->remote_projects) {
            EXPECT_EQ(r.base_token, token);
            refs.push_back(r.project_id);
        }
        for (const auto& m : got->task_mirrors) {
            // lt2 is mirrored as well, but a task deleted locally must not appear, so lt1 is the
            // one id allowed.
            EXPECT_EQ(m.local_task_id, "lt1" + suffix);
            EXPECT_EQ(m.owner_ids, std::vector<std::string>{"ou_alice"});
            tasks.push_back(m.remote_task_id);
        }
        EXPECT_EQ(refs, c.remote_projects);
        EXPECT_EQ(tasks, c.mirrored_tasks);
        const Json shown = project_base_collaboration_json(*got);
        // Without a known project, as in the third case, the key must be absent and not an empty
        // array.
        EXPECT_EQ(shown.contains("remoteProjects"), !c.remote_projects.empty());
        EXPECT_EQ(shown["snapshot"]["configured"], true);
        // The deletes below leave the cache table alone, so in later passes this also checks that
        // a new result does not add a second row.
        EXPECT_EQ(cached("project_collaboration"), 1u);
        // The next pass inserts the same local ids again. The links must go too, or the second
        // case's mirror to recP1 would narrow the third, which expects the whole Base.
        exec("DELETE FROM bankruptcy_project_sync_links WHERE installation_id='" + inst + "'");
        exec("DELETE FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'");
        exec("DELETE FROM bankruptcy_local_tasks WHERE installation_id='" + inst + "'");
        exec("DELETE FROM bankruptcy_local_projects WHERE installation_id='" + inst + "'");
    }
}

TEST_F(CollabReads, AProjectBaseNeedsTheFeatureAndItsCollaborationTables) {
    struct Case {
        const char* what;
        bool tables, enabled;
        std::string refusal;
    };
    // The case without collaboration tables has to run first, since the second adds them to the
    // shared Base and the loop does not remove them.
    const std::vector<Case> cases = {
        {"no collaboration tables", false, true, "项目协作表尚未就绪，请先完成配置。"},
        {"the feature off", true, false, "项目库协作功能未开启，请先在设置中开启。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.tables) with_collaboration_tables();
        tie_project();
        // tie_project switches the feature on, so switching it off has to follow that call.
        if (!c.enabled)
            ASSERT_TRUE(save_bankruptcy_collaboration_settings(database.pool(), inst, {false, true, true, false}));
        auto got = project_base_collaboration(database.pool(), locate, inst, project);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.refusal);
        exec("DELETE FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'");
        exec("DELETE FROM bankruptcy_local_tasks WHERE installation_id='" + inst + "'");
        exec("DELETE FROM bankruptcy_local_projects WHERE installation_id='" + inst + "'");
    }
    EXPECT_EQ(cached("project_collaboration"), 0u);
}

}  // namespace
}  // namespace qm::bankruptcy
