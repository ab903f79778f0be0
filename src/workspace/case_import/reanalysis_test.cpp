/*
 * Runs the re-analysis of an imported case against a real folder and database, and checks when a
 * new analysis job is queued and when the old one stands. Each database test first imports a
 * folder through import_case, then calls reanalyze, which rescans that folder and answers with a
 * status, a job id and the rescan's outcome. The order matters: a file written between two calls
 * is what turns the next answer from already_running to queued. The last test needs no database
 * and walks a table of job and settings pairs through resume_redirect_reason.
 */
#include "workspace/case_import/reanalysis.h"

#include <gtest/gtest.h>

#include "workspace/case_import/import_test_support.h"

namespace qm::case_import {
namespace {

namespace fs = std::filesystem;
using testing::ImportFixture;

constexpr const char* kComplaint = "原告诉称被告拖欠借款十万元，请求判令归还本金及利息。";

class ReanalysisTest : public ImportFixture {
protected:
    // Returns an empty string when the import fails. EXPECT is used since ASSERT returns without a
    // value and so cannot stand in a function that returns a string; a test that goes on then
    // works with an empty id. The null or error side of r is read behind r ? in both places.
    std::string import_case(std::shared_ptr<const AnalysisAuthority> authority) {
        qm::testing::write_file(home.path() / "案件" / "起诉状.txt", kComplaint);
        auto r = import(home.path() / "案件", std::move(authority));
        EXPECT_TRUE(r) << (r ? "" : std::string(r.error().code()));
        return r ? r->case_id : "";
    }
    // Hands back the error unchanged so that the refusal tests can look at its kind. The database,
    // space and principal are the fixture's, so a test varies just the case id and the authority.
    std::expected<CaseReanalysisResult, CaseImportError> reanalyze(const std::string& case_id,
                                                                   const AnalysisAuthority& authority) {
        return reanalyze_case_after_rescan(*database, runtime->credential_broker(), space, principal, case_id, authority);
    }
    // Jobs waiting for a provider and paused jobs count as active here along with queued and
    // running ones.
    int64_t active_jobs(const std::string& case_id) {
        return count("SELECT count(*) FROM analysis_jobs WHERE owner_id = '" + case_id +
                     "' AND state IN ('queued', 'running', 'awaiting_provider', 'paused')");
    }
    // The import and the later rescans look at the same folder below this directory, so a file
    // written here between two calls is new material for the next one.
    qm::testing::TempDir home;
};

TEST_F(ReanalysisTest, AnActiveJobStandsUntilTheMaterialsChangeThenANewOneIsQueued) {
    const std::string case_id = import_case(freeze());
    // The query has no ORDER BY, which is enough while the import's job is the case's single one.
    const std::string first_job = text("SELECT id FROM analysis_jobs WHERE owner_id = '" + case_id + "'");
    ASSERT_FALSE(first_job.empty());

    // The rescan before the decision finds nothing new: the import's job stands.
    auto same = reanalyze(case_id, *freeze());
    ASSERT_TRUE(same) << same.error().code();
    EXPECT_EQ(same->status, "already_running");
    EXPECT_EQ(same->analysis_job_id, first_job);
    // The optional must hold a rescan before the lines below look into it.
    ASSERT_TRUE(same->rescan);
    EXPECT_EQ(same->rescan->status, "unchanged");
    // The import registered its scan as generation 1, so a rescan that finds nothing new still
    // takes generation 2.
    EXPECT_EQ(same->rescan->scan_generation, std::optional<int64_t>(2));
    const auto json = case_reanalysis_result_json(*same);
    // json is const, so this lookup cannot add the key: errorCode has to be present with a null
    // value. The next check also fixes status as the first key of the object.
    EXPECT_EQ(json["rescan"]["errorCode"], nullptr);
    EXPECT_EQ(json.begin().key(), "status");

    // A new file: a new job for the new inventory; the old one stays.
    qm::testing::write_file(home.path() / "案件" / "答辩状.txt", "被告辩称借款已经归还，请求驳回原告的全部诉讼请求。");
    auto changed = reanalyze(case_id, *freeze());
    ASSERT_TRUE(changed) << changed.error().code();
    EXPECT_EQ(changed->status, "queued");
    EXPECT_NE(changed->analysis_job_id, first_job);
    EXPECT_EQ(changed->rescan->added_count, 1u);
    // The import's job and the new one are both active: queueing the second does not cancel the
    // first.
    EXPECT_EQ(active_jobs(case_id), 2);
    EXPECT_EQ(text("SELECT t.title FROM analysis_jobs j JOIN agent_tasks t ON t.id = j.agent_task_id WHERE j.id = '" +
                   changed->analysis_job_id + "'"),
              "重新分析：案件");

    // With no file written since the last call, the job that now stands is the second one, not the
    // import's.
    auto again = reanalyze(case_id, *freeze());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, "already_running");
    EXPECT_EQ(again->analysis_job_id, changed->analysis_job_id);
}

TEST_F(ReanalysisTest, TheImportsOwedFirstAnalysisIsCreatedUnderItsDerivedId) {
    const std::string case_id = import_case(no_runtime());
    // An import without a runtime succeeds but leaves no job, which is the state the rest of this
    // test starts from.
    ASSERT_EQ(count("SELECT count(*) FROM analysis_jobs WHERE owner_id = '" + case_id + "'"), 0);

    // No authority and no active job: refused with the settings' sentence.
    auto refused = reanalyze(case_id, *no_runtime());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CaseImportError::Kind::analysis_authority_unavailable);
    // The sentence carries the settings code in its first brackets and the re-analysis error code
    // in the last ones.
    EXPECT_EQ(reanalysis_authority_error(std::string("settings_unreadable")),
              "读取 AI 设置失败，请重启软件后再试（settings_unreadable）（case_reanalysis_analysis_authority_unavailable）");

    auto created = reanalyze(case_id, *freeze());
    ASSERT_TRUE(created) << created.error().code();
    EXPECT_EQ(created->status, "queued");
    // The id is derived from the newest scan, so it has to be read after the re-analysis has done
    // its own rescan.
    const std::string newest = text("SELECT id FROM material_inventory_scans WHERE case_file_id = '" + case_id +
                                    "' ORDER BY scan_generation DESC LIMIT 1");
    EXPECT_EQ(created->analysis_job_id, derive_case_import_ids(space, case_id, newest).job_id);
}

TEST_F(ReanalysisTest, ScopeRefusals) {
    const std::string case_id = import_case(freeze());
    // A real id with a leading space is refused too, so ids are not trimmed before the lookup.
    for (const std::string& id : {" " + case_id, std::string(), std::string("case-unknown")}) {
        auto r = reanalyze(id, *freeze());
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(reanalysis_error_code(*database, space, id, r.error()), "case_reanalysis_scope_invalid") << id;
    }
}

TEST(ResumeRedirect, RestartsOnlyWhenTheFrozenConfigurationNoLongerMatches) {
    material_actions::AnalysisJobResumeContext job;
    job.goal = "initial_case_analysis";
    job.state = "failed";
    job.provider_id = "deepseek";
    job.model_id = "deepseek-chat";
    job.capability_catalog_revision = "r1";
    job.capability_catalog_entry_sha256 = std::string(64, 'a');
    // Equal to the job's four frozen values, so each table row differs from a match by exactly
    // what its edit changes.
    const CurrentAuthoritySummary same{"deepseek", "deepseek-chat", "r1", std::string(64, 'a')};
    struct Case {
        const char* name;
        // An edit may change the job, the current settings or both; resetting the optional stands
        // for settings that cannot be read.
        std::function<void(material_actions::AnalysisJobResumeContext&, std::optional<CurrentAuthoritySummary>&)> edit;
        std::optional<std::string> reason;
    };
    // An empty reason means the job resumes as it is. The two digest rows differ by the frozen
    // mismatch code alone: without it a changed digest is no reason to restart, with it the answer
    // is catalog_entry_changed.
    const Case cases[] = {
        {"nothing changed", [](auto&, auto&) {}, std::nullopt},
        {"a paused job always resumes", [](auto& j, auto& c) { j.state = "paused"; c->model_id = "x"; }, std::nullopt},
        {"another goal always resumes", [](auto& j, auto& c) { j.goal = "timeline"; c->provider_id = "x"; }, std::nullopt},
        {"provider switched", [](auto&, auto& c) { c->provider_id = "kimi"; }, "model_changed"},
        {"catalog revision moved", [](auto& j, auto& c) { j.state = "partial"; c->capability_catalog_revision = "r2"; },
         "catalog_revision_changed"},
        {"entry digest differs without a frozen failure", [](auto&, auto& c) { c->capability_catalog_entry_sha256 = "b"; },
         std::nullopt},
        {"entry digest differs after a frozen mismatch",
         [](auto& j, auto& c) {
             j.frozen_mismatch_code = "frozen_catalog_entry_mismatch";
             c->capability_catalog_entry_sha256 = "b";
         },
         "catalog_entry_changed"},
        {"settings unreadable after a frozen mismatch",
         [](auto& j, auto& c) {
             j.frozen_mismatch_code = "frozen_model_selection_mismatch";
             c.reset();
         },
         "authority_unavailable"},
        {"settings unreadable otherwise", [](auto&, auto& c) { c.reset(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both values are copied afresh for each row, so one row's edit does not reach the next.
        auto j = job;
        std::optional<CurrentAuthoritySummary> current = same;
        c.edit(j, current);
        EXPECT_EQ(resume_redirect_reason(j, current), c.reason) << c.name;
    }
}

}  // namespace
}  // namespace qm::case_import
