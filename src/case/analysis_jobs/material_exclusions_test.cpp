/*
 * Exercises inserting, confirming and pre-linking material exclusions against the shared business
 * database. SetUp gives each test its own data space, principal, case and material root under
 * fresh ids, so rows left by one test do not meet those of another. The helpers build an input,
 * insert it and confirm it, and the tests compare the returned rows and the error texts, which
 * pins the wording as well as the order in which the checks run.
 */
#include "case/analysis_jobs/material_exclusions.h"

#include <gtest/gtest.h>

#include <tuple>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::analysis_jobs {
namespace {

class MaterialExclusionTest : public ::testing::Test {
protected:
    // Each row carries the ids of rows inserted before it: the principal names the space, the case
    // names both, and the root names the case as its owner. Keep this order when adding rows.
    void SetUp() override {
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        case_id = "case-" + core::new_uuid_v4();
        root = "root-" + core::new_uuid_v4();
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '测试案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', " + t + ", " + t + ");" +
             "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + root + "', '" + space + "', 'case', '" + case_id +
             "', '/m', '/m', 'linux:1:2', " + t + ", " + t + ")");
    }

    // Returns the link id, not the document id, because a DocumentTarget holds the link. The
    // source hash comes from the fresh document id and the file identity from the fresh link id,
    // so two documents differ in both even under the same name.
    std::string add_document(const std::string& name) {
        const std::string doc = core::new_uuid_v4(), link = core::new_uuid_v4();
        exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" +
             doc + "', '" + space + "', '" + core::sha256_hex(doc) + "', '" + core::sha256_hex(name) + "', " + t + ");" +
             "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES ('" + link + "', '" + space + "', '" + doc + "', '" + case_id +
             "', '/m/" + name + "', '/m/" + name + "', 'linux:file:" + link + "', " + t + ")");
        return link;
    }

    std::expected<MaterialExclusion, PipelineError> insert(const NewMaterialExclusion& e) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        return insert_material_exclusion(conn->get(), e);
    }

    // The reason is padded with blanks on purpose: a stored "user_excluded" shows that the insert
    // trims it. A principal is set for the user source alone, so an AI suggestion goes in without
    // a creator.
    NewMaterialExclusion new_exclusion(MaterialExclusionTarget target,
                                       MaterialExclusionSource source = MaterialExclusionSource::user) {
        NewMaterialExclusion e;
        e.id = core::new_uuid_v4();
        e.data_space_id = space;
        e.material_root_id = root;
        e.reason_code = "  user_excluded ";
        e.target = std::move(target);
        e.source = source;
        if (source == MaterialExclusionSource::user) e.created_by_principal_id = principal;
        return e;
    }

    // The resolver here always yields the fixture's principal. A test that needs another answer
    // from it calls confirm_material_exclusion_suggestion directly.
    std::expected<MaterialExclusion, std::string> confirm(const std::string& id, int64_t revision) {
        return confirm_material_exclusion_suggestion(
            database().pool(), space, [this]() -> std::expected<std::string, std::string> { return principal; }, id,
            revision);
    }

    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    // The single quotes are part of the value, so it can be joined into SQL as a finished literal.
    const std::string t = "'2026-01-01T00:00:00+00:00'";
    std::string space, principal, case_id, root;
};

TEST_F(MaterialExclusionTest, InsertStoresTrimmedReasonAndStateBySource) {
    auto user = insert(new_exclusion(DocumentTarget{add_document("a.pdf")}));
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ(user->reason_code, "user_excluded");
    EXPECT_EQ(user->state, MaterialExclusionState::active);
    // The same helper input with another source ends in another state: the source alone decides
    // between active and suggested.
    auto ai = insert(new_exclusion(FolderTarget{"证据/附件", true}, MaterialExclusionSource::ai_suggest));
    ASSERT_TRUE(ai) << ai.error().text();
    EXPECT_EQ(ai->state, MaterialExclusionState::suggested);
    // The whole string is compared, so the order of the keys counts too. A folder target still
    // carries documentLinkId, as null, and a fresh row has revision 0.
    EXPECT_EQ(material_exclusion_view_json(*ai),
              R"({"id":")" + ai->id + R"(","materialRootId":")" + root +
                  R"(","targetKind":"folder","documentLinkId":null,"relativePath":"证据/附件","recursive":true,)"
                  R"("source":"ai_suggest","state":"suggested","reasonCode":"user_excluded","revision":0,)"
                  R"("createdAt":")" + ai->created_at + R"(","updatedAt":")" + ai->updated_at + R"("})");
}

TEST_F(MaterialExclusionTest, InsertRefusesIncompleteInput) {
    struct Case {
        NewMaterialExclusion in;
        const char* text;
    };
    // The link "x" belongs to no document. The expected texts are input errors and not database
    // failures, so these refusals must come before the row is written.
    auto blank_reason = new_exclusion(DocumentTarget{"x"});
    blank_reason.reason_code = " ";
    auto no_principal = new_exclusion(DocumentTarget{"x"});
    no_principal.created_by_principal_id.reset();
    // The blank link and the non-recursive folder share one text, since one rule covers the shape
    // of both targets. The path "a/../b" is refused although it would resolve to "b" inside the
    // root.
    const std::vector<Case> cases = {
        {blank_reason, "材料管道输入无效：material exclusion 缺少身份、根或 reason"},
        {new_exclusion(DocumentTarget{"  "}), "材料管道输入无效：document exclusion 需要 link；folder exclusion 必须递归"},
        {new_exclusion(FolderTarget{"a", false}), "材料管道输入无效：document exclusion 需要 link；folder exclusion 必须递归"},
        {new_exclusion(FolderTarget{"a/../b", true}), "材料管道输入无效：排除路径必须是无逃逸的相对路径"},
        {no_principal, "材料管道输入无效：用户排除必须记录 principal"},
    };
    for (const auto& c : cases) {
        auto r = insert(c.in);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST_F(MaterialExclusionTest, ConfirmTurnsSuggestionActiveOnceAtItsRevision) {
    auto s = insert(new_exclusion(DocumentTarget{add_document("b.pdf")}, MaterialExclusionSource::ai_suggest));
    ASSERT_TRUE(s) << s.error().text();

    // The row is at revision 0, so 5 does not match. The confirmation at 0 just below succeeds,
    // which shows that the refused call left state and revision alone.
    auto stale = confirm(s->id, 5);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "确认 AI 排除建议失败:AnalysisJob CAS 冲突：expected=5, actual=0");

    auto done = confirm(s->id, 0);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->state, MaterialExclusionState::active);
    EXPECT_EQ(done->revision, 1);
    EXPECT_EQ(done->confirmed_by_principal_id, principal);

    // Revision 1 is the current one, so the revision check passes and the state refuses the call:
    // an active exclusion cannot be confirmed a second time.
    auto again = confirm(s->id, 1);  // a replay at the current revision
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "确认 AI 排除建议失败:AnalysisJob 状态转换非法");
}

TEST_F(MaterialExclusionTest, ConfirmRefusalsBeforeTheUpdate) {
    auto folder = insert(new_exclusion(FolderTarget{"f", true}, MaterialExclusionSource::ai_suggest));
    ASSERT_TRUE(folder);
    // The revision given is the right one, so the folder target itself is the reason for the
    // refusal.
    EXPECT_EQ(confirm(folder->id, 0).error(), "文件夹排除建议不能从展示路径确认；请逐份排除材料，或恢复后重新扫描");
    EXPECT_EQ(confirm("no-such-id", 0).error(), "材料排除不属于当前 DataSpace 的活动案件");

    const std::string link = add_document("c.pdf");
    ASSERT_TRUE(insert(new_exclusion(DocumentTarget{link})));
    // A suggestion may be stored beside an active exclusion of the same document. The clash
    // appears when the confirmation tries to make it active as well.
    auto s = insert(new_exclusion(DocumentTarget{link}, MaterialExclusionSource::ai_suggest));
    ASSERT_TRUE(s);
    auto dup = confirm(s->id, 0);  // the document already has an active exclusion
    ASSERT_FALSE(dup);
    // Only the start of the text is compared, because the rest is the database's own message.
    EXPECT_TRUE(dup.error().starts_with("确认 AI 排除建议失败:材料管道数据库失败：")) << dup.error();
    // The suggestion is still at revision 0 after the failed confirmation. The active duplicate is
    // still there too, so getting the principal's text instead of the database's shows that a
    // blank principal is refused before the update.
    EXPECT_EQ(confirm_material_exclusion_suggestion(
                  database().pool(), space, []() -> std::expected<std::string, std::string> { return " "; }, s->id, 0)
                  .error(),
              "确认 AI 排除建议失败:材料管道输入无效：确认排除必须记录 principal");

    // Archiving the case gives the same text as an unknown id, even though the suggestion itself
    // has not changed.
    exec("UPDATE case_files SET archived_at = " + t + " WHERE id = '" + case_id + "'");
    EXPECT_EQ(confirm(s->id, 0).error(), "材料排除不属于当前 DataSpace 的活动案件");
}

TEST_F(MaterialExclusionTest, PrelinkInsertTakesRootAndSourceFromTheObservation) {
    const std::string observation = core::new_uuid_v4();
    exec("INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, scan_generation, "
         "relative_path, file_name, file_identity, source_sha256, byte_size, access_state, observed_at) VALUES ('" +
         observation + "', '" + space + "', '" + root + "', 'source:abc', 1, 'a/b.pdf', 'b.pdf', 'linux:1:3', '" +
         std::string(64, 'a') + "', 1, 'accessible', " + t + ")");
    auto pool = [&]() -> db::Pool& { return database().pool(); };

    auto made = insert_prelink_material_exclusion(pool(), space, observation, MaterialExclusionSource::user,
                                                  "user_excluded", principal);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->state, MaterialExclusionState::active);
    auto conn = database().acquire();
    // Joins the stored values into one string, so a single comparison covers the root and
    // source_ref taken from the observation as well as the state and the revision. The call above
    // passed neither root nor source_ref.
    auto st = conn.value()->prepare_uncached(
        "SELECT material_root_id || '|' || source_ref || '|' || state || '|' || revision FROM "
        "prelink_material_exclusions WHERE id = '" + made->id + "'");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), root + "|source:abc|active|0");

    // This suggestion is accepted although the same observation already has an active exclusion,
    // and it needs no principal.
    auto suggested = insert_prelink_material_exclusion(pool(), space, observation, MaterialExclusionSource::ai_suggest,
                                                       "duplicate", std::nullopt);
    ASSERT_TRUE(suggested) << suggested.error().text();
    EXPECT_EQ(suggested->state, MaterialExclusionState::suggested);

    // Each entry holds the observation, the reason, the principal and the expected text. All run
    // with the user source, so the missing principal is refused here though the suggestion above
    // went without one. The last entry is complete and fails only because the first insert already
    // made an active row for this source_ref; 2067 is SQLite's code for a broken UNIQUE
    // constraint.
    const std::tuple<std::string, std::string, std::optional<std::string>, std::string> refusals[] = {
        {observation, "  ", principal, "SourceView candidate 无效: pre-link 排除输入不完整"},
        {observation, "user_excluded", std::string(" "), "SourceView candidate 无效: pre-link 排除输入不完整"},
        {observation, "user_excluded", std::nullopt, "SourceView candidate 无效: pre-link 排除输入不完整"},
        {"no-such-observation", "user_excluded", principal, "pre-link root binding 无效"},
        {observation, "user_excluded", principal,
         "SourceView 数据库失败: error returned from database: (code: 2067) UNIQUE constraint failed: "
         "prelink_material_exclusions.data_space_id, prelink_material_exclusions.material_root_id, "
         "prelink_material_exclusions.source_ref"},
    };
    for (const auto& [obs, reason, by, text] : refusals) {
        auto r = insert_prelink_material_exclusion(pool(), space, obs, MaterialExclusionSource::user, reason, by);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text(), text);
    }
}

}  // namespace
}  // namespace qm::analysis_jobs
