// The case memory document against a golden file, and its write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/base/diagnostic_log.h"
#include "desks/case_memory/case_memory_export.h"
#include "desks/case_memory/commands.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "fs_test_support.h"

namespace qm::case_memory {
namespace {

using core::Json;

// Reads the bytes exactly as stored, so a change in line endings also counts as a difference. A
// file that cannot be opened gives an empty string, so a missing golden file shows up as a failed
// comparison rather than as an error of its own.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Three cases of the board: one fully registered with a confirmed hearing and
// a renewal, one only identified by the analysis, one mediated (left out).
CaseMemoryInputs three_cases() {
    CaseMemoryInputs in;
    in.export_date = "2026-03-01";
    // The zone decides the creation month: case-a below was created at 17:00 UTC on 31 December
    // 2025, which in Shanghai is already 01:00 on 1 January 2026.
    in.local_zone = "Asia/Shanghai";
    // The sparse case: its title mixes a double space with an ideographic one, its hearing is only
    // a date found by the analysis (20 March, 19 days after the export date), and its renewals are
    // partial. It gets no entry in `parties` or `overviews`, so the renderer must cope with both
    // lookups missing.
    in.cards.push_back(Json::parse(R"({
      "projectProcedureStage": null, "caseId": "case-b", "title": "王五  与赵六\u3000买卖合同纠纷",
      "classification": "civil-arbitration", "eligibility": "unknown", "courtLabel": "上海市浦东新区人民法院",
      "caseNumber": "(2026)沪0115民初88号", "stage": "unknown", "stageSource": "unknown",
      "currentProcedureLabel": "待核对",
      "nextHearing": {"state": "ai_upcoming", "candidateId": "c1", "procedureId": "p1",
                      "schedule": {"temporalPrecision": "date_only", "localDate": "2026-03-20", "timezone": "Asia/Shanghai"},
                      "businessSortMillis": 1, "daysUntil": 19},
      "preservationRenewals": {"state": "partial", "items": [], "reasonCodes": ["preservation_payload_invalid"]},
      "createdAt": "2026-02-10T02:00:00+00:00"})"));
    // The full case: 01:30 UTC on 11 March is 09:30 in Shanghai, 10 days after the export date,
    // and the freeze expires on 31 March, 30 days after it. Court and case number are null on the
    // card, while the overview set below has values for both.
    in.cards.push_back(Json::parse(R"({
      "projectProcedureStage": null, "caseId": "case-a", "title": "张三诉李四借款合同纠纷",
      "classification": "civil-arbitration", "eligibility": "active", "courtLabel": null, "caseNumber": null,
      "stage": "hearing_trial", "stageSource": "confirmed_schedule", "currentProcedureLabel": "一审",
      "nextHearing": {"state": "confirmed_upcoming", "eventId": "e1", "procedureId": "p1",
                      "schedule": {"temporalPrecision": "date_time", "dueAtUtc": "2026-03-11T01:30:00+00:00", "timezone": "Asia/Shanghai"},
                      "businessSortMillis": 1, "sourceRevision": 3, "traceEvidenceCount": 0, "daysUntil": 10},
      "preservationRenewals": {"state": "ready", "items": [{"measureId": "m1", "assetKind": "bank_account",
                      "measureKind": "freeze", "assetLabel": "工行账户", "startedOn": "2025-04-01", "expiresOn": "2026-03-31",
                      "durationYears": 1, "ruleVersion": "prc_cpl_preservation_duration_v1", "renewalStatus": "not_renewed",
                      "daysRemaining": 30, "sourceRevision": 4, "traceEvidenceCount": 0}]},
      "createdAt": "2025-12-31T17:00:00+00:00"})"));
    // The ended case stays among the cards, because the renderer and the summary are expected to
    // leave it out and count it themselves.
    in.cards.push_back(Json::parse(R"({
      "projectProcedureStage": null, "caseId": "case-c", "title": "已调解的案件", "classification": "civil-arbitration",
      "eligibility": "ended_mediated", "courtLabel": null, "caseNumber": null, "stage": "unknown",
      "stageSource": "unknown", "currentProcedureLabel": "待核对", "nextHearing": {"state": "none", "reason": "past_only"},
      "preservationRenewals": {"state": "ready", "items": []}, "createdAt": "2025-01-01T00:00:00+00:00"})"));
    // The second party on our side has an empty legal role, so the golden file also covers a party
    // without one.
    in.parties["case-a"] = {{"张三", "原告", true}, {"张三的公司", "", true}, {"李四", "被告", false}};
    // The overview is stale and its client value is a manual override.
    in.overviews["case-a"] = Json::parse(R"({
      "reportVersion": 4, "status": "stale", "staleWarning": "案件材料已变化；这些候选来自旧材料状态。",
      "rows": [{"tableName": "case_elements", "logicalKey": "case_elements:overview", "status": "stale",
                "sourceReportVersion": 3,
                "values": {"trial_case_number": "(2026)京0105民初123号", "authority": "北京市朝阳区人民法院",
                           "procedure_stage": "一审开庭审理", "case_status": "审理中", "client": "张三",
                           "case_type": "民间借贷纠纷"},
                "valueOverrides": [{"fieldName": "client", "value": "张三", "valueSource": "manual"}]}]})");
    // The fields are case id, date, hearing and stale. The stale hearing of 15 March differs from
    // the confirmed one of 11 March on the card of case-a; the entry of case-b is an expiry, 40
    // days after the export date.
    in.upcoming = {{"case-a", "2026-03-15", true, true}, {"case-b", "2026-04-10", false, false}};
    in.timeline_incomplete = true;
    return in;
}

TEST(CaseMemoryDocument, ThreeCasesMatchTheGoldenFile) {
    const std::string golden = read_file(std::filesystem::path(QM_CASE_MEMORY_TESTDATA) / "case_memory_three_cases.md");
    // The golden file has been read by now, so a run that rewrites it through QM_WRITE_GOLDEN
    // still compares with the old content: it fails if the document changed, and the next run
    // passes.
    const std::string rendered = render_case_memory_document(three_cases());
    if (std::getenv("QM_WRITE_GOLDEN")) {
        std::ofstream(std::filesystem::path(QM_CASE_MEMORY_TESTDATA) / "case_memory_three_cases.md", std::ios::binary)
            << rendered;
    }
    EXPECT_EQ(rendered, golden);
}

TEST(CaseMemoryDocument, NoCaseGivesNoneAndTheShortSkippedList) {
    CaseMemoryInputs in;
    in.export_date = "2026-03-01";
    // Set on purpose: even when timeline rows could not be read, an export without cases must
    // still say 无 in section 10.
    in.timeline_incomplete = true;
    const std::string doc = render_case_memory_document(in);
    EXPECT_NE(doc.find("## 2. 正在做的事\n无\n"), std::string::npos);
    EXPECT_NE(doc.find("## 10. 近期在关注和打算做的事\n无\n"), std::string::npos);
    EXPECT_NE(doc.find("（共 0 件）"), std::string::npos);
    // Checked up to the last byte, so with no ended or unsupported case nothing may be added to
    // this list or follow it.
    EXPECT_TRUE(doc.ends_with("- 跳过了哪几类：尽调项目、接谈、案情正文、证据与材料、证件号。\n"));
    EXPECT_EQ(case_short_code("case-a"), case_short_code("case-a"));
    // Three characters of "QM-" and six hex digits for three bytes make nine.
    EXPECT_EQ(case_short_code("case-a").size(), 9u);
    // The ideographic space, the ASCII space next to it and the tab all count as white space; the
    // first two form one run and give one space.
    EXPECT_EQ(normalize_inline_text(" 甲\u3000 乙\t丙 "), "甲 乙 丙");
}

TEST(CaseMemoryFile, IsReplacedWholeAndNeverLeftHalfWritten) {
    qm::testing::TempDir dir;
    const auto target = dir.path() / "记忆.md";
    // An older file is already there, so the write has to replace it rather than create it.
    std::ofstream(target) << "旧的记忆文件";
    const auto in = three_cases();
    // The spaces around the path must be trimmed before use; the returned path is compared with
    // the bare one.
    auto done = write_case_memory_file("  " + target.string() + " ", in);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->path, target.string());
    // Three cards less the mediated one.
    EXPECT_EQ(done->case_count, 2);
    EXPECT_EQ(done->skipped_ended, 1);
    EXPECT_EQ(read_file(target), render_case_memory_document(in));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left beside it

    // The parent folder does not exist, and the write must report that instead of creating it.
    const auto missing = dir.path() / "没有的文件夹" / "记忆.md";
    auto failed = write_case_memory_file(missing.string(), in);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("写入文件失败：")) << failed.error();
    bool logged = false;
    for (const auto& l : base::recent_log_lines())
        logged = logged || l.find("[case-memory-export] operation=write failed kind=NotFound") != std::string::npos;
    EXPECT_TRUE(logged);
    // The ideographic space is trimmed as well, which leaves nothing of this path.
    EXPECT_EQ(write_case_memory_file(" \u3000", in).error(), "保存路径为空");
}

TEST(CaseMemoryFile, TheExportDateIsTheSystemZonesDate) {
    const char* before = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid after setenv. The
    // checks below are EXPECTs, which do not leave the test on failure, so the restore at the end
    // still runs.
    const std::string saved = before ? before : "";
    ::setenv("TZ", "PRC", 1);
    // The link name comes back as given, not resolved to the zone it points to.
    EXPECT_EQ(local_time_zone_name(), "PRC");
    // One instant on two dates: 16:30 UTC is 00:30 on 1 March in the PRC zone, eight hours ahead,
    // but 11:30 on 28 February in New York, five hours behind.
    const auto t = *core::parse_rfc3339("2026-02-28T16:30:00Z");
    EXPECT_EQ(local_date_text(t, local_time_zone_name()), "2026-03-01");
    ::setenv("TZ", ":America/New_York", 1);
    // POSIX allows the leading colon in TZ, so the zone after it has to be recognised.
    EXPECT_EQ(local_date_text(t, local_time_zone_name()), "2026-02-28");
    if (before)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
}

// A written export counts one use for the usage reports; a refused one
// counts nothing.
TEST(CaseMemoryCommand, AWrittenExportCountsOneUse) {
    // The command takes no data space and looks it up in this shared database, so rows left by
    // other tests are cleared first. Principals carry a data_space_id and therefore go before the
    // spaces.
    auto& database = db::testing::shared_business_database();
    const std::string t = "'2026-01-01T00:00:00+00:00'", space = core::new_uuid_v4();
    db::testing::exec_on(database, "DELETE FROM execution_principals; DELETE FROM data_spaces;");
    db::testing::exec_on(database, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space +
                                       "', 'personal', " + t + ")");
    db::testing::exec_on(database, "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                                   "created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'local_user', '" +
                                       core::new_uuid_v4() + "', " + t + ")");
    static commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    register_case_memory_commands(table);
    commands::ManagedState state;
    // The deleter does nothing because the shared database outlives this test and `state` must not
    // free it.
    state.manage(std::shared_ptr<db::V5Database>(&database, [](db::V5Database*) {}));
    std::vector<std::string> counted;
    state.manage(std::make_shared<commands::FeatureUsageCounter>(
        commands::FeatureUsageCounter{[&](std::string_view key) { counted.emplace_back(key); }}));
    qm::testing::TempDir dir;
    auto exported = [&](const std::string& path) {
        return commands::call_command(
            table, state,
            commands::CommandRequest{"export_case_memory_v5", commands::CommandPayload::json(core::Json{{"savePath", path}}),
                                     {}});
    };
    // The new space has no cases, and no clock is registered, so this writes a document without
    // cases dated by the system clock. Such an export still counts as a use.
    const auto written = exported((dir.path() / "案件记忆.md").string());
    EXPECT_TRUE(written.ok()) << written.body();
    // Refused for its blank path; the single entry expected in `counted` shows that it added
    // nothing.
    EXPECT_FALSE(exported(" ").ok());
    EXPECT_EQ(counted, std::vector<std::string>{"action:case_memory_export"});
}

}  // namespace
}  // namespace qm::case_memory
