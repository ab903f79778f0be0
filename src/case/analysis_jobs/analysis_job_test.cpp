/*
 * Exercises the vocabulary, the insert, the phase step and the row decoder of analysis jobs
 * against the shared business database. The fixture stores the rows a job refers to, snapshot()
 * adds a skill set, and new_job() builds a request that fits both, which a test may then spoil in
 * one place before insert() tries to store it. Refusals are mostly compared by their exact text,
 * so a reworded message fails here. New jobs are queued, so the phase test first makes its job
 * running with direct SQL.
 */
#include "case/analysis_jobs/analysis_job.h"

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::analysis_jobs {
namespace {

// A case with its material root, an agent task, a sealed skill set and a
// capability snapshot: everything a new job row must point at.
class AnalysisJobTest : public ::testing::Test {
protected:
    // Runs before each test, so the ids are fresh and tests can share one database without their
    // rows colliding. Rows go in from parent to child: the space first, then the principal, the
    // case that names both, and the root that names the case.
    void SetUp() override {
        space = core::new_uuid_v4();
        const std::string principal = core::new_uuid_v4();
        case_id = "case-" + core::new_uuid_v4();
        root = "root-" + core::new_uuid_v4();
        task = "task-" + core::new_uuid_v4();
        capability = "cap-" + core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // The model JSON in the last row has to agree with what new_job() sets: same provider and
        // model id, tools on, images off, a window of 64000. A different model id or image support
        // is already enough for the insert to refuse the job, so change both sides together.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '测试案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', " + t + ", " + t + ");" +
             "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + root + "', '" + space + "', 'case', '" + case_id +
             "', '/m', '/m', 'linux:1:2', " + t + ", " + t + ");" +
             "INSERT INTO agent_tasks (id, data_space_id, title, state, created_at, updated_at) VALUES ('" + task +
             "', '" + space + "', '案件分析', 'pending', " + t + ", " + t + ");" +
             "INSERT INTO capability_snapshots (id, data_space_id, schema_version, capabilities_json, "
             "model_capability_json, content_hash, created_at) VALUES ('" + capability + "', '" + space +
             "', 1, '{}', '{\"provider_id\":\"deepseek\",\"model_id\":\"deepseek-chat\",\"supports_text\":true,"
             "\"supports_images\":false,\"supports_tools\":true,\"supports_strict_schema\":false,"
             "\"context_window_tokens\":64000}', '" + std::string(64, 'c') + "', " + t + ")");
    }

    // A sealed snapshot pinning skills with the given names (ids carry them).
    std::string snapshot(const std::vector<std::string>& skill_names, std::optional<int> entry_count = std::nullopt,
                         bool seal = true) {
        const std::string id = "snap-" + core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // The declared count can be made to disagree with the entries: one name with a count of 2
        // stores a header saying 2 above a single entry row, which the insert test expects to be
        // reported as corrupt data.
        const int count = entry_count.value_or(static_cast<int>(skill_names.size()));
        std::string sql = "INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) "
                          "VALUES ('" + id + "', '" + space + "', " + std::to_string(count) + ", '" +
                          std::string(64, 'd') + "', " + t + ");";
        int position = 1;
        for (const auto& name : skill_names) {
            // The name becomes part of the id, which is how quotes, backslashes and tabs end up in
            // the pins text. It is spliced into SQL unescaped, so a name with a single quote would
            // end the literal early.
            const std::string skill = "skill-" + name + "-" + core::new_uuid_v4();
            const std::string rev = "rev-" + core::new_uuid_v4();
            sql += "INSERT INTO skills (id, data_space_id, name, source_kind, removable, lifecycle_state, enabled, "
                   "created_at, updated_at) VALUES ('" + skill + "', '" + space + "', '" + skill +
                   "', 'built_in', 0, 'installed', 1, " + t + ", " + t + ");"
                   "INSERT INTO skill_revisions (id, skill_id, data_space_id, source_kind, immutable_revision, "
                   "content_kind, content_sha256, content_root, installed_at) VALUES ('" + rev + "', '" + skill +
                   "', '" + space + "', 'built_in', 'r1', 'instruction', '" + std::string(64, 'e') + "', 'root', " +
                   t + ");"
                   "INSERT INTO skill_set_snapshot_entries (snapshot_id, data_space_id, position, skill_id, "
                   "revision_id, content_kind, content_sha256) VALUES ('" + id + "', '" + space + "', " +
                   std::to_string(position++) + ", '" + skill + "', '" + rev + "', 'instruction', '" +
                   std::string(64, 'e') + "');";
        }
        // Sealing is the last statement, once the entries are in. With seal false the snapshot
        // stays open, and a job may not pin it.
        if (seal) sql += "UPDATE skill_set_snapshots SET sealed_at = " + t + " WHERE id = '" + id + "'";
        exec(sql);
        return id;
    }

    // The baseline that insert_analysis_job accepts when the snapshot is sealed and its count is
    // right. Tests change one field of it, so a refusal can be put down to that field.
    NewAnalysisJob new_job(const std::string& snapshot_id) {
        NewAnalysisJob j;
        j.id = "job-" + core::new_uuid_v4();
        j.data_space_id = space;
        j.agent_task_id = task;
        j.owner_kind = "case_file";
        j.owner_id = case_id;
        j.material_root_id = root;
        j.goal = "initial_case_analysis";
        j.skill_set_snapshot_id = snapshot_id;
        j.scan_generation = 1;
        j.capability_snapshot_id = capability;
        j.model.provider_id = "deepseek";
        j.model.model_id = "deepseek-chat";
        j.model.model_name = "DeepSeek Chat";
        j.model.model_api = "openai-completions";
        j.model.supports_tool_calls = true;
        j.model.context_window_tokens = 64000;
        j.model.max_tokens = 8192;
        j.model.catalog_revision = "catalog-r1";
        return j;
    }

    std::expected<void, AnalysisJobManagerError> insert(const NewAnalysisJob& j) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        return insert_analysis_job(conn->get(), j);
    }

    // On a failed read the test is marked failed and a default record comes back. That record is
    // itself queued at revision 0, so the EXPECT here, not the caller's state check, is what tells
    // a miss from a new job.
    AnalysisJob fetch(const std::string& id) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto job = fetch_analysis_job(conn->get(), id, space);
        EXPECT_TRUE(job) << job.error().text();
        return job.value_or(AnalysisJob{});
    }

    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    std::string space, case_id, root, task, capability;
};

TEST(AnalysisJobVocabulary, ParsersAreExactAndNameTheUnknownText) {
    // The cast relies on the seven goals being numbered 0 to 6 by default. A goal added at the end
    // of the enum is not covered until the bound is raised.
    for (int i = 0; i < 7; ++i) {
        const auto g = static_cast<AnalysisJobGoal>(i);
        EXPECT_EQ(parse_analysis_job_goal(to_text(g)), g);
    }
    EXPECT_EQ(parse_analysis_job_goal("Case_Overview").error(), "unknown analysis job goal: Case_Overview");
    EXPECT_EQ(parse_analysis_job_goal(" case_overview").error(), "unknown analysis job goal:  case_overview");
    EXPECT_EQ(parse_analysis_job_state("done").error(), "unknown analysis job state: done");
    EXPECT_EQ(parse_analysis_phase("writing").error(), "unknown analysis phase: writing");
    EXPECT_TRUE(is_terminal(AnalysisJobState::partial));
    EXPECT_FALSE(is_terminal(AnalysisJobState::awaiting_provider));
}

TEST(AnalysisJobVocabulary, PinsUseSqliteJsonForm) {
    EXPECT_EQ(skill_pins_json({}), "[]");
    EXPECT_EQ(skill_pins_json({{1, "a\"b\\c\n\x01", "r", "h"}, {2, "技能", "r2", "h2"}}),
              R"([{"position":1,"skill_id":"a\"b\\c\n\u0001","revision_id":"r","content_sha256":"h"},)"
              R"({"position":2,"skill_id":"技能","revision_id":"r2","content_sha256":"h2"}])");
}

TEST_F(AnalysisJobTest, InsertedJobIsQueuedAndPinsMatchTheTableGuard) {
    // Names that need escaping: the guard compares the pins text byte for byte.
    for (const std::vector<std::string>& names : std::vector<std::vector<std::string>>{{}, {"a\"b", "c\\d", "e\tf"}}) {
        // Each round gets its own snapshot and job. The successful insert is the main check: had
        // the pins text differed from what the table guard expects, the row would have been
        // refused.
        const auto j = new_job(snapshot(names));
        auto r = insert(j);
        ASSERT_TRUE(r) << r.error().text();
        const AnalysisJob job = fetch(j.id);
        EXPECT_EQ(job.state, AnalysisJobState::queued);
        EXPECT_EQ(job.revision, 0);
        EXPECT_FALSE(job.phase);
        EXPECT_EQ(job.created_at, job.updated_at);
        if (names.empty()) {
            EXPECT_EQ(job.skill_revisions_json, "[]");
        }
    }
}

TEST_F(AnalysisJobTest, InsertRefusesBadInputWithItsStepsMessage) {
    const std::string sealed = snapshot({});
    struct Case {
        const char* what;
        std::function<void(NewAnalysisJob&)> change;
        const char* text;
    };
    const char* missing = "AnalysisJob capability snapshot 缺少真实 Pi catalog provenance";
    // A whitespace-only owner counts as missing, and generation 0 is refused as well. The two
    // skill snapshot cases build their rows inside the lambda, thus when the loop reaches them and
    // not when the table is made.
    const std::vector<Case> cases = {
        {"blank owner", [](auto& j) { j.owner_id = "  "; }, "AnalysisJob manager 输入无效：缺少 Job identity/owner/material root/goal"},
        {"generation 0", [](auto& j) { j.scan_generation = 0; }, "AnalysisJob manager 输入无效：缺少 Job identity/owner/material root/goal"},
        {"unknown goal", [](auto& j) { j.goal = "summary"; }, "AnalysisJob manager 输入无效：unknown analysis job goal: summary"},
        {"max tokens 0", [](auto& j) { j.model.max_tokens = 0; }, missing},
        {"max tokens above window", [](auto& j) { j.model.max_tokens = 64001; }, missing},
        {"other model", [](auto& j) { j.model.model_id = "deepseek-reasoner"; }, missing},
        {"image support differs", [](auto& j) { j.model.supports_image_input = true; }, missing},
        {"unknown snapshot", [](auto& j) { j.capability_snapshot_id = "nope"; }, missing},
        {"unsealed skills", [this](auto& j) { j.skill_set_snapshot_id = snapshot({}, std::nullopt, false); },
         "材料管道输入无效：AnalysisJob 必须固定已 sealed 的 SkillSetSnapshot"},
        {"entry count off", [this](auto& j) { j.skill_set_snapshot_id = snapshot({"x"}, 2); },
         "材料管道持久化数据损坏：SkillSetSnapshot entry_count 与实际条目不一致"},
    };
    for (const auto& c : cases) {
        auto j = new_job(sealed);
        c.change(j);
        auto r = insert(j);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
    auto edge = new_job(sealed);
    edge.model.max_tokens = 64000;  // equal to the window is allowed
    EXPECT_TRUE(insert(edge));
}

TEST_F(AnalysisJobTest, OwnerGuardRefusalComesBackAsDatabaseError) {
    auto j = new_job(snapshot({}));
    // The id is not blank, so the input checks let it through and the database's guard is what
    // catches it. The guard's text may sit inside a longer message, hence the search instead of an
    // equal comparison.
    j.owner_id = "case-other";
    auto r = insert(j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AnalysisJobManagerError::Kind::database);
    EXPECT_NE(r.error().text().find("analysis job owner does not match material root"), std::string::npos);
}

TEST_F(AnalysisJobTest, PhaseAdvancesOneStepUnderItsWorker) {
    const auto j = new_job(snapshot({}));
    ASSERT_TRUE(insert(j));
    // A new job is queued without a phase, so state, phase and worker are set together in one
    // statement. Revision 1 lets the table below tell a stale caller (0) from a current one.
    exec("UPDATE analysis_jobs SET state = 'running', phase = 'observing', active_worker_id = 'worker:a', "
         "revision = 1 WHERE id = '" + j.id + "'");
    auto& pool = database().pool();

    struct Case {
        const char* worker;
        int64_t revision;
        AnalysisPhase target;
        const char* error;  // nullptr: succeeds
    };
    // The order matters because all rows act on the same job. The first four are refused and leave
    // it at revision 1, the two accepted steps take it to 2 and then 3, and the last shows that
    // analyzing cannot be entered twice. Skipping from observing to analyzing and stepping onto
    // the current phase are refused alike.
    const std::vector<Case> cases = {
        {"worker:a", 0, AnalysisPhase::extracting, "AnalysisJob CAS 冲突：expected=0, actual=1"},
        {"worker:b", 1, AnalysisPhase::extracting, "AnalysisJob 已有 active worker"},
        {"worker:a", 1, AnalysisPhase::analyzing, "AnalysisJob 状态转换非法"},
        {"worker:a", 1, AnalysisPhase::observing, "AnalysisJob 状态转换非法"},
        {"worker:a", 1, AnalysisPhase::extracting, nullptr},
        {"worker:a", 2, AnalysisPhase::analyzing, nullptr},
        {"worker:a", 3, AnalysisPhase::analyzing, "AnalysisJob 状态转换非法"},
    };
    for (const auto& c : cases) {
        auto r = advance_analysis_job_phase(pool, j.id, space, c.worker, c.revision, c.target);
        if (c.error) {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().text(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->phase, c.target);
            EXPECT_EQ(r->revision, c.revision + 1);
        }
    }
    auto absent = advance_analysis_job_phase(pool, "job-none", space, "worker:a", 0, AnalysisPhase::extracting);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().text(), "材料管道对象不存在");
}

TEST_F(AnalysisJobTest, InconsistentRowReadsAsCorrupt) {
    const auto j = new_job(snapshot({}));
    ASSERT_TRUE(insert(j));
    // Drop the CHECK's protection by reading a hand-made row through the decoder.
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    // The stored row is a valid queued job; the literals make it claim the phase observing while
    // still queued. The aliases are needed because the decoder looks columns up by name.
    auto stmt = conn->get().prepare("SELECT id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
                                    "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, "
                                    "'queued' AS state, 'observing' AS phase, NULL AS active_worker_id, revision, "
                                    "created_at, updated_at, terminal_at FROM analysis_jobs WHERE id = ?");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, j.id));
    ASSERT_TRUE(stmt->step().value_or(false));
    auto r = decode_analysis_job(*stmt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "材料管道持久化数据损坏：AnalysisJob state/phase/worker 不一致");
}

}  // namespace
}  // namespace qm::analysis_jobs
