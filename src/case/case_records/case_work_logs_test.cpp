/*
 * Tests the work log mostly through its named commands, passing JSON arguments and comparing whole
 * answers or refusal texts. The fixture supplies the database, the scope and the helpers; direct
 * SQL sets up rows the commands can't create and checks what was stored. The cases cover replay,
 * repeated deletes, refusals, the merged list and the input limits. Each new case starts at
 * revision 1, and a successful create raises it by one, which fixes the revision numbers passed
 * in.
 */
#include "case/case_records/case_work_logs.h"

#include <gtest/gtest.h>

#include <string>

#include "case/case_records/case_records_test_support.h"

namespace qm::case_records {
namespace {

using core::Json;

// Expected in three forms: bare from delete, after the error code from create and the newer list,
// and after the older list's own prefix.
constexpr const char* kScopeText = "案件不存在、已归档或不属于当前数据空间";

class CaseWorkLogTest : public testing::CaseRecordsFixture {
protected:
    // The create command takes its fields wrapped in an input object, unlike delete, whose two
    // keys sit at the top level.
    Json create_args(const std::string& request, const std::string& case_id, int64_t revision,
                     const std::string& occurred, const std::string& content) {
        return Json{{"input",
                     {{"requestId", request},
                      {"caseFileId", case_id},
                      {"expectedDomainRevision", revision},
                      {"occurredAt", occurred},
                      {"content", content}}}};
    }
    Json del(const std::string& case_id, const std::string& id) {
        return Json{{"caseFileId", case_id}, {"workLogId", id}};
    }
};

TEST_F(CaseWorkLogTest, AReplayAnswersTheFirstReceiptAfterDeleteAndArchive) {
    const std::string c = add_case("甲案");
    // The padded content is deliberate. The replays below send it without blanks and must still
    // match, which holds only if the fingerprint is taken after trimming.
    const Json first = ok("create_case_work_log_v5", create_args("w1", c, 1, "2026-03-02T09:30", "  阅卷  "));
    EXPECT_EQ(first["log"]["content"], "阅卷");
    EXPECT_EQ(first["log"]["source"], "manual");
    EXPECT_EQ(first["resultRevision"], 2);
    EXPECT_EQ(first["committedAt"], first["log"]["createdAt"]);
    EXPECT_EQ(revision(c), 2);
    EXPECT_EQ(count("SELECT count(*) FROM domain_audit_events WHERE event_kind = 'case_work_log_created' AND "
                    "case_file_id = '" + c + "'"),
              1);
    const std::string id = first["log"]["id"];

    // Comparing the full dump catches a difference in any field, including the generated id and
    // the timestamps. The request still names revision 1 although the case is now at 2, so the
    // ledger must be consulted before the revision check.
    EXPECT_EQ(ok("create_case_work_log_v5", create_args("w1", c, 1, "2026-03-02T09:30", "阅卷")).dump(), first.dump());
    EXPECT_TRUE(ok("delete_case_work_log_v5", del(c, id)).is_null());
    EXPECT_EQ(ok("create_case_work_log_v5", create_args("w1", c, 1, "2026-03-02T09:30", "阅卷")).dump(), first.dump());
    archive(c);
    EXPECT_EQ(ok("create_case_work_log_v5", create_args("w1", c, 1, "2026-03-02T09:30", "阅卷")).dump(), first.dump());
    // New content under a used request id changes the fingerprint. The case is archived by now, so
    // getting the conflict text also shows that the ledger is read before the scope check.
    EXPECT_EQ(refusal("create_case_work_log_v5", create_args("w1", c, 1, "2026-03-02T09:30", "会见")),
              "case_work_log_request_conflict: request id 已绑定到另一条工作记录");
    // Five creates were sent with the id w1, yet they left one revision step and one row.
    EXPECT_EQ(revision(c), 2);
    EXPECT_EQ(count("SELECT count(*) FROM case_work_logs WHERE case_file_id = '" + c + "'"), 1);
}

TEST_F(CaseWorkLogTest, ADoubleDeleteKeepsTheFirstMarker) {
    const std::string c = add_case("乙案");
    const std::string id = ok("create_case_work_log_v5", create_args("w1", c, 1, "2026-03-02T09:30", "阅卷"))["log"]["id"];
    ok("delete_case_work_log_v5", del(c, id));
    // A second principal makes an overwritten marker visible even if both deletes happen to get
    // the same timestamp.
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES "
         "('second', '" + scope.data_space_id + "', 'local_user', 'i2', '2026-02-01T00:00:00+00:00')");
    const std::string marker = "SELECT deleted_at || deleted_by_principal_id FROM case_work_log_deletions WHERE "
                               "work_log_id = '" + id + "'";
    const std::string before = text(marker);
    // Calls the function directly so that the second principal can be put into the scope.
    ASSERT_TRUE(delete_case_work_log(pool(), CaseTodoScope{scope.data_space_id, "second"}, c, id));
    EXPECT_EQ(text(marker), before);
    EXPECT_EQ(count("SELECT count(*) FROM case_work_log_deletions WHERE work_log_id = '" + id + "'"), 1);
    EXPECT_EQ(revision(c), 2);  // a delete leaves the revision alone
}

TEST_F(CaseWorkLogTest, ArchivedCasesAndUnknownIdsAnswerTheirTexts) {
    const std::string c = add_case("丙案");
    const std::string other = add_case("丁案");
    const std::string id = ok("create_case_work_log_v5", create_args("w1", c, 1, "2026-03-02T09:30", "阅卷"))["log"]["id"];
    // An id that doesn't exist and, on the next line, a real id named under another case get the
    // same answer, because the lookup matches id and case together. A blank id is refused earlier,
    // as invalid input.
    EXPECT_EQ(refusal("delete_case_work_log_v5", del(c, "no-such-entry")), kScopeText);
    EXPECT_EQ(refusal("delete_case_work_log_v5", del(other, id)), kScopeText);
    EXPECT_EQ(refusal("delete_case_work_log_v5", del(c, "  ")), "工作记录输入无效");
    archive(c);
    const std::string scoped = std::string("case_work_log_scope_not_found: ") + kScopeText;
    // The request id is new and revision 2 is current, so neither a replay nor a stale revision
    // can explain the refusal; only the archiving is left.
    EXPECT_EQ(refusal("create_case_work_log_v5", create_args("w2", c, 2, "2026-03-02T10:30", "会见")), scoped);
    EXPECT_EQ(refusal("list_case_work_logs_v5", Json{{"caseFileId", c}}), scoped);
    EXPECT_EQ(refusal("list_case_logs", Json{{"caseId", c}}), std::string("读取 v5 工作记录失败:") + kScopeText);
    // An entry of an archived case can still be deleted.
    EXPECT_TRUE(ok("delete_case_work_log_v5", del(c, id)).is_null());
}

TEST_F(CaseWorkLogTest, TheListMergesLegacyRecordsNewestFirst) {
    const std::string c = add_case("戊案");
    ok("create_case_work_log_v5", create_args("w1", c, 1, "2026-03-02T09:30", "阅卷"));
    ok("create_case_work_log_v5", create_args("w2", c, 2, "2026-03-05T14:00", "开庭"));
    // The {source} placeholder has no quotes around it, so callers pass a complete SQL literal:
    // 'auto' with its quotes, or a bare NULL.
    const std::string legacy = "INSERT INTO work_items (id, data_space_id, case_file_id, title, status, "
                               "source_revision, created_at, updated_at, legacy_occurred_at, legacy_source, origin) "
                               "VALUES ('{id}', '" + scope.data_space_id + "', '" + c +
                               "', '{title}', 'completed', 1, '2025-01-01T00:00:00+00:00', "
                               "'2025-01-01T00:00:00+00:00', '{at}', {source}, 'legacy_migration')";
    const auto add_legacy = [&](std::string id, std::string title, std::string at, std::string source) {
        std::string sql = legacy;
        // Each placeholder is replaced once and has to be present, since replace throws when find
        // returns npos.
        for (auto [k, v] : {std::pair{"{id}", id}, {"{title}", title}, {"{at}", at}, {"{source}", source}})
            sql.replace(sql.find(k), std::string(k).size(), v);
        exec(sql);
    };
    // The three rows each cover one rule: 'auto' is shown as ai, a NULL source as manual, and a
    // deleted legacy record disappears from the list. The second also shares its occurrence time
    // with w2 to test the tie.
    add_legacy("legacy-a", "自动记录", "2026-03-03T08:00", "'auto'");
    add_legacy("legacy-b", "旧手记", "2026-03-05T14:00", "NULL");
    add_legacy("legacy-c", "已删除的旧记录", "2026-03-04T08:00", "'ai'");
    ok("delete_case_work_log_v5", del(c, "legacy-c"));

    const Json logs = ok("list_case_work_logs_v5", Json{{"caseFileId", c}});
    std::vector<std::string> seen;
    for (const Json& l : logs) seen.push_back(std::string(l["content"]) + "/" + std::string(l["source"]));
    // Same occurrence time: the greater createdAt first.
    EXPECT_EQ(seen, (std::vector<std::string>{"开庭/manual", "旧手记/manual", "自动记录/ai", "阅卷/manual"}));
    const Json old = ok("list_case_logs", Json{{"caseId", c}});
    ASSERT_EQ(old.size(), 4u);
    EXPECT_EQ(old[0]["caseId"], c);
    // The older form has no revision field, so its absence is part of what callers rely on.
    EXPECT_FALSE(old[0].contains("sourceRevision"));
    EXPECT_TRUE(ok("list_case_work_logs_v5", Json{{"caseFileId", add_case("空案")}}).empty());
}

TEST_F(CaseWorkLogTest, CreateValidation) {
    const std::string c = add_case("己案");
    const std::string invalid = "case_work_log_invalid_input: 工作记录输入无效";
    // Exactly the limit: one more character is refused in the table below, and this length is
    // accepted at the end.
    std::string longest(10000, 'a');
    struct Case {
        const char* what;
        Json args;
        std::string text;
    };
    const Case cases[] = {
        {"seconds", create_args("v1", c, 1, "2026-03-02T09:30:00", "甲"), invalid},
        {"a zone", create_args("v2", c, 1, "2026-03-02T09:30Z", "甲"), invalid},
        {"a space", create_args("v3", c, 1, "2026-03-02 09:30", "甲"), invalid},
        {"30 February", create_args("v4", c, 1, "2026-02-30T09:30", "甲"), invalid},
        {"hour 24", create_args("v5", c, 1, "2026-02-03T24:00", "甲"), invalid},
        {"blank content", create_args("v6", c, 1, "2026-02-03T09:00", " \u3000 "), invalid},
        {"10001 characters", create_args("v7", c, 1, "2026-02-03T09:00", longest + "a"), invalid},
        {"a padded request id", create_args("v8 ", c, 1, "2026-02-03T09:00", "甲"), invalid},
        {"revision 0", create_args("v9", c, 0, "2026-02-03T09:00", "甲"), invalid},
        {"a stale revision", create_args("v10", c, 2, "2026-02-03T09:00", "甲"),
         "case_work_log_stale_revision: 案件 revision 已变化，请刷新后重试"},
    };
    for (const Case& k : cases) EXPECT_EQ(refusal("create_case_work_log_v5", k.args), k.text) << k.what;
    // Still 1 after ten refusals: a refused create leaves no trace on the case, and the accepted
    // one below can name revision 1.
    EXPECT_EQ(revision(c), 1);
    // With its two blanks the content has 10,002 characters, so it passes only because trimming
    // comes before counting.
    EXPECT_EQ(ok("create_case_work_log_v5", create_args("v11", c, 1, "2026-02-03T09:00", " " + longest + " "))["log"]
                  ["content"],
              longest);
}

}  // namespace
}  // namespace qm::case_records
