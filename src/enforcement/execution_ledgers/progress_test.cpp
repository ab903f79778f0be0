// Progress entries, work records and the decoding of the commands' input.
#include <gtest/gtest.h>

#include "foundation/core/json_text.h"
#include "enforcement/execution_ledgers/ledger_inputs.h"
#include "enforcement/execution_ledgers/ledger_reads.h"
#include "enforcement/execution_ledgers/ledger_test_support.h"
#include "enforcement/execution_ledgers/progress.h"
#include "runs/workbench_messages/enforcement_gate.h"

namespace qm::execution_ledgers {
namespace {

using testing::LedgerDb;

// The tests compare these texts for equality, so a change in the code before the colon or in the
// wording after it fails them.
const std::string kInvalid = "execution_workspace_invalid_input: 执行进展输入无效";
const std::string kNotFound = "execution_workspace_scope_not_found: 执行案件、程序或进展记录不存在";

// Smallest entry that is accepted: every optional field stays unset and "manual" needs no
// reference. A test changes what it is about and leaves the rest, so a refusal has one cause.
CreateExecutionProgressInput entry(std::string label = "查控银行账户") {
    CreateExecutionProgressInput in;
    in.case_file_id = "case-1";
    in.label = std::move(label);
    in.summary = "法院已冻结被执行人账户";
    in.source_kind = "manual";
    return in;
}

// Each step adds one character of three UTF-8 bytes, so chars(500) is 1500 bytes long. A limit
// counted in bytes would refuse it, which is how the label cases tell characters from bytes.
std::string chars(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "进";
    return s;
}

TEST(Progress, InputChecks) {
    // One change to the accepted entry and the exact error it must bring.
    struct Case {
        const char* name;
        std::function<void(CreateExecutionProgressInput&)> change;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"label of 500 characters", [](auto& i) { i.label = " " + chars(500) + " "; }, ""},
        {"label of 501 characters", [](auto& i) { i.label = chars(501); }, kInvalid},
        {"blank label", [](auto& i) { i.label = " \u3000"; }, kInvalid},
        {"blank nextAction", [](auto& i) { i.next_action = ""; }, kInvalid},
        {"case id with a leading blank", [](auto& i) { i.case_file_id = " case-1"; }, kInvalid},
        {"sourceKind Manual", [](auto& i) { i.source_kind = "Manual"; }, kInvalid},
        {"30 February", [](auto& i) { i.occurred_on = "2026-02-30"; }, kInvalid},
        {"manual with free text", [](auto& i) { i.source_reference = "律师电话询问"; }, ""},
        {"material without reference", [](auto& i) { i.source_kind = "material"; }, kInvalid},
        {"report with a material reference",
         [](auto& i) {
             // The link dl-1 exists and is in use, so the refusal comes from pairing a report with
             // a material reference, not from a failed lookup.
             i.source_kind = "report";
             i.source_reference = "material:dl-1";
         },
         kInvalid},
        {"linked material", [](auto& i) {
             // The prefix "material:" is followed by the id of a document link, here one that is
             // still linked to case-1.
             i.source_kind = "material";
             i.source_reference = "material:dl-1";
         }, ""},
        {"unlinked material",
         [](auto& i) {
             // The reference is well formed and its row exists, so it passes the input checks and
             // fails at the lookup, hence the other error text.
             i.source_kind = "material";
             i.source_reference = "material:dl-gone";
         },
         kNotFound},
        {"a procedure that is not current", [](auto& i) { i.procedure_id = "proc-2"; }, kNotFound},
        {"the current procedure", [](auto& i) { i.procedure_id = "proc-1"; }, ""},
        {"correcting an entry of another case", [](auto& i) { i.supersedes_event_id = "ev-other"; }, kNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case: the counts below would otherwise include entries accepted
        // by earlier cases.
        LedgerDb l;
        l.current_procedure();
        // proc-2 exists in the case without being current. A missing procedure would be refused as
        // well and would not show that being current matters.
        l.add_procedure("proc-2");
        l.add_document_link("dl-1");
        l.add_document_link("dl-gone", true);
        l.add_case("case-2", "enforcement");
        // The entry to be corrected does exist, under case-2, so its refusal shows that the lookup
        // is bound to the case of the new entry.
        l.seed("execution_progress_events", {{"id", "ev-other"}, {"case_file_id", "case-2"}, {"source_kind", "manual"}});
        auto in = entry();
        c.change(in);
        auto done = append_execution_progress(l.db, l.space, in);
        if (c.error.empty()) {
            ASSERT_TRUE(done) << done.error();
            // Counting is limited to case-1 because the seeded ev-other already sits in the same
            // table.
            EXPECT_EQ(l.count("SELECT count(*) FROM execution_progress_events WHERE case_file_id = 'case-1'"), 1);
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.error);
            // A refusal must leave no row behind, whether it came from the input checks or from a
            // lookup in the database.
            EXPECT_EQ(l.count("SELECT count(*) FROM execution_progress_events WHERE case_file_id = 'case-1'"), 0);
        }
    }
}

TEST(Progress, StoredTrimmedWithEveryKey) {
    LedgerDb l;
    auto in = entry(" 查控 ");
    in.due_on = "2026-05-01";
    auto done = append_execution_progress(l.db, l.space, in);
    ASSERT_TRUE(done) << done.error();
    const auto j = execution_progress_event_json(*done);
    EXPECT_EQ(j["label"], "查控");
    // An unset optional field appears as null; its key is not dropped.
    EXPECT_EQ(j["nextAction"], nullptr);
    EXPECT_EQ(j["sourceKind"], "manual");
    // Collecting the keys in iteration order makes the comparison below cover their order as well
    // as their number, so a new or moved key must be entered here too.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "caseFileId", "procedureId", "occurredOn", "label", "summary",
                                              "nextAction", "dueOn", "sourceKind", "sourceReference",
                                              "supersedesEventId", "createdAt"}));
}

// The case has a current report with case elements, even a procedure stage, but its projection is
// still unconfirmed. That must not be enough to take entries.
TEST(Progress, UnconfirmedCaseAnswersTheRegistrationNote) {
    LedgerDb l;
    l.add_case("case-open", std::nullopt);
    // Head and projection have to agree on version 1, catalog "cat" and hash "sha", so that the
    // missing confirmation is what sets this case apart and not a stale report.
    l.seed("case_overview_report_heads", {{"id", "h"},
                                          {"case_file_id", "case-open"},
                                          {"current_report_version", 1},
                                          {"current_catalog_id", "cat"},
                                          {"current_catalog_manifest_sha256", "sha"},
                                          {"freshness_state", "current"}});
    l.seed("case_overview_host_projections", {{"id", "pr"},
                                              {"case_file_id", "case-open"},
                                              {"report_head_id", "h"},
                                              {"report_version", 1},
                                              {"catalog_id", "cat"},
                                              {"catalog_manifest_sha256", "sha"},
                                              {"status", "generated_unconfirmed"}});
    l.seed("case_overview_host_projection_contracts", {{"projection_id", "pr"},
                                                       {"case_file_id", "case-open"},
                                                       {"contract_state", "case_elements_present"},
                                                       {"case_elements_json", R"({"procedure_stage":"恢复执行"})"}});
    auto in = entry();
    in.case_file_id = "case-open";
    in.source_kind = "material";
    // No such link exists, which alone would give kNotFound. Getting the note instead shows that
    // the state of the case decides the answer before the reference does.
    in.source_reference = "material:nothing";
    auto done = append_execution_progress(l.db, l.space, in);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), std::string(workbench_messages::kNotConfirmedNote));

    // Work records go through another command with other error texts, yet the same case must give
    // the same note.
    CreateExecutionWorkRecordInput work{"case-open", "2026-03-01", "电话催告"};
    auto record = create_execution_work_record(l.db, l.scope(), work);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), std::string(workbench_messages::kNotConfirmedNote));
}

TEST(Progress, CorrectionsStayAndAreListedNewestFirst) {
    LedgerDb l;
    auto first = entry("第一次");
    first.occurred_on = "2026-01-01";
    auto a = append_execution_progress(l.db, l.space, first);
    ASSERT_TRUE(a) << a.error();
    auto fix = entry("更正");
    fix.occurred_on = "2026-01-02";
    // The correction names the first entry; that entry is neither changed nor hidden, as the count
    // of three below shows.
    fix.supersedes_event_id = a->id;
    auto b = append_execution_progress(l.db, l.space, fix);
    ASSERT_TRUE(b) << b.error();
    auto again = append_execution_progress(l.db, l.space, fix);  // corrected twice: both stay
    ASSERT_TRUE(again) << again.error();
    auto conn = l.db.acquire();
    ASSERT_TRUE(conn);
    auto listed = list_execution_progress_events(conn->get(), l.space, "case-1");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    // The first entry has the earliest date, 2026-01-01, so it comes last.
    EXPECT_EQ(listed->back().id, a->id);
    // Both corrections carry the same date, and either may be in front. Since both name the first
    // entry, the check holds in any order.
    EXPECT_EQ(listed->front().supersedes_event_id, a->id);

    // Plain SQL goes around the commands, so this shows that the database itself refuses to change
    // an entry.
    auto update = l.run("UPDATE execution_progress_events SET label = 'x'");
    ASSERT_FALSE(update);
    EXPECT_NE(update.error().text().find("execution progress events are append-only"), std::string::npos);
}

TEST(WorkRecords, ContentLimitAndOrder) {
    LedgerDb l;
    struct Case {
        std::string content, occurred_at;
        bool accepted;
    };
    // The loop puts a blank on either side, so the first content arrives with 10002 characters and
    // passes because it is trimmed before it is measured. Both a bare date and a date-time with
    // offset are accepted, but not slashes.
    const std::vector<Case> cases = {
        {std::string(10000, 'a'), "2026-03-01", true},
        {std::string(10001, 'a'), "2026-03-01", false},
        {"   ", "2026-03-01", false},
        {"约谈", "2026-03-01T09:00:00+08:00", true},
        {"约谈", "2026/03/01", false},
    };
    for (const auto& c : cases) {
        auto done = create_execution_work_record(l.db, l.scope(), {"case-1", c.occurred_at, " " + c.content + " "});
        EXPECT_EQ(done.has_value(), c.accepted) << c.occurred_at << " " << c.content.size();
        if (done) EXPECT_EQ(done->content, c.content);
        // Among the refused rows this picks the one with the bad date. Work records answer invalid
        // input with the text of the repayments.
        if (!done && c.content == "约谈")
            EXPECT_EQ(done.error(), "execution_repayment_invalid_input: 还款输入无效");
    }
    auto conn = l.db.acquire();
    ASSERT_TRUE(conn);
    auto listed = list_execution_work_records(conn->get(), l.space, "case-1");
    ASSERT_TRUE(listed);
    // Two of the five inputs were accepted; a larger number would mean that a refused one was
    // stored.
    ASSERT_EQ(listed->size(), 2u);
    // Text order: the date-time of a day comes before the bare date.
    EXPECT_EQ(listed->front().occurred_at, "2026-03-01T09:00:00+08:00");
    // Work records cannot be deleted by plain SQL either.
    auto removed = l.run("DELETE FROM execution_work_records");
    ASSERT_FALSE(removed);
}

TEST(WorkRecords, RefusalsAreExplainedWhereTheCaseIsTheReason) {
    LedgerDb l;
    // The case belongs to enforcement and the principal is the usual one, so being archived is
    // what causes the refusal.
    l.add_case("case-archived", "enforcement", true);
    auto archived = create_execution_work_record(l.db, l.scope(), {"case-archived", "2026-03-01", "x"});
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error(), std::string(workbench_messages::kNotConfirmedNote));
    // The case is confirmed: the principal is the reason, answered with the coded text.
    auto stranger = create_execution_work_record(l.db, LedgerScope{l.space, "someone"}, {"case-1", "2026-03-01", "x"});
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error(), "execution_repayment_scope_not_found: 执行案件或还款记录不存在");
    // The same input twice makes two records.
    auto a = create_execution_work_record(l.db, l.scope(), {"case-1", "2026-03-01", "x"});
    auto b = create_execution_work_record(l.db, l.scope(), {"case-1", "2026-03-01", "x"});
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
}

TEST(Inputs, DecodingRefusals) {
    struct Case {
        const char* name;
        const char* text;
        std::string message;  // empty: decodes
    };
    // An unknown key is reported before a missing one: the third text lacks caseFileId and
    // content, yet the message names zz. Keys are compared with their case, and their order in the
    // text is free.
    const std::vector<Case> cases = {
        {"foreign key note", R"({"caseFileId":"c","occurredAt":"d","content":"x","note":"n"})", "unknown field `note`"},
        {"key in another case", R"({"CaseFileId":"c","occurredAt":"d","content":"x"})", "unknown field `CaseFileId`"},
        {"foreign key before a missing one", R"({"occurredAt":"d","zz":1})", "unknown field `zz`"},
        {"missing content", R"({"caseFileId":"c","occurredAt":"d"})", "missing field `content`"},
        {"complete", R"({"content":" x ","caseFileId":"c","occurredAt":"d"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = core::parse_json(c.text);
        ASSERT_TRUE(parsed);
        auto decoded = decode_execution_input<CreateExecutionWorkRecordInput>(*parsed);
        if (c.message.empty()) {
            ASSERT_TRUE(decoded) << decoded.error();
            // Decoding keeps the blanks; trimming is left to the command that stores the record.
            EXPECT_EQ(decoded->content, " x ");
        } else {
            ASSERT_FALSE(decoded);
            // The decoder may put more text around the message, so a search is used instead of
            // equality.
            EXPECT_NE(decoded.error().find(c.message), std::string::npos) << decoded.error();
        }
    }
}

TEST(Inputs, RepaymentRecordsDiffer) {
    // Has no braces and no procedureId, so the first two cases can differ in that key alone.
    const std::string base =
        R"("caseFileId":"c","paidOn":"2026-01-01","amountMinor":5,"channel":"other","performanceKind":"other","evidence":[],"allocations":[])";
    struct Case {
        std::string text;
        std::string message;  // empty: decodes
    };
    // A null procedureId decodes, while leaving the key out is an error. In the third text
    // amountMinor, channel and paidOn are all of the wrong type, and the one that stands first is
    // reported. An amount of -4 decodes because its sign is checked later, when the repayment is
    // created.
    const std::vector<Case> cases = {
        {"{" + base + R"(,"procedureId":null})", ""},
        {"{" + base + "}", "missing field `procedureId`"},
        {R"({"amountMinor":1.5,"channel":3,"paidOn":4,"caseFileId":"c","procedureId":null,"performanceKind":"o","evidence":[],"allocations":[]})",
         "expected i64"},
        {R"({"caseFileId":"c","procedureId":null,"paidOn":"d","amountMinor":-4,"channel":"o","performanceKind":"o","evidence":[],"allocations":[]})",
         ""},
        {R"({"caseFileId":"c","procedureId":null,"paidOn":"d","amountMinor":"4","channel":"o","performanceKind":"o","evidence":[],"allocations":[]})",
         "invalid type"},
        {R"({"caseFileId":"c","procedureId":null,"paidOn":"d","amountMinor":4,"channel":"o","performanceKind":"o","evidence":[]})",
         "missing field `allocations`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = core::parse_json(c.text);
        ASSERT_TRUE(parsed);
        auto decoded = decode_execution_input<CreateExecutionRepaymentInput>(*parsed);
        if (c.message.empty()) {
            EXPECT_TRUE(decoded) << decoded.error();
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_NE(decoded.error().find(c.message), std::string::npos) << decoded.error();
        }
    }
    // A review has to name a procedure, so the null that a new repayment may carry is a type error
    // here.
    auto review = core::parse_json(
        R"({"caseFileId":"c","repaymentId":"r","expectedRevision":1,"procedureId":null,"channel":"o","performanceKind":"o","evidence":[],"allocations":[]})");
    ASSERT_TRUE(review);
    auto refused = decode_execution_input<ReviewLegacyExecutionRepaymentInput>(*review);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("invalid type: null"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace qm::execution_ledgers
