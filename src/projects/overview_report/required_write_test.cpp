/*
 * Runs the reporter's gate against a host whose signals, outcome and receipt are set by hand, so
 * no model or database is needed. Each case starts from a run that would be accepted and changes
 * one thing, then compares the exact error text, which shows which check refused it. A wrapper
 * around the host tells whether the run was started at all. The last test covers the opening
 * brief: how its preview is shortened and what its JSON holds for a failed and a changed file.
 */
#include <gtest/gtest.h>

#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {
namespace {

// Its defaults describe a good run, with both signals, completion and a single write, but no
// receipt. A test has to set one, or the gate refuses at the reading back.
class ScriptedHost : public RequiredWriteHost {
public:
    std::vector<SupervisionSignal> signals{SupervisionSignal::Started, SupervisionSignal::Progress};
    ReporterRunOutcome outcome{true, {"read_case_doc", "write_case_overview_report"}};
    std::optional<ReceiptAnswer> receipt;

    std::expected<ReporterRunOutcome, std::string> run(const ReporterRuntimeBinding&,
                                                       const std::function<void(SupervisionSignal)>& signal) override {
        // Replays the signals before returning, as the gate looks at its flags right after the
        // run.
        for (auto s : signals) signal(s);
        return outcome;
    }
    std::expected<std::optional<ReceiptAnswer>, std::string> request_receipt(const ReporterRuntimeBinding&) override {
        // Gives back the optional as a successful answer even when it is empty, so the tests reach
        // the "no row" refusal and not the failed request.
        return receipt;
    }
};

// The run of the tests and the receipt of its own write.
ReporterRuntimeBinding run_of(const std::string& assistant) {
    // These three ids must stay equal to the ones in receipt_of_run, or the accepted cases fail on
    // the identity check.
    ReporterRuntimeBinding request;
    request.run_id = "run-1";
    request.session_id = "session-1";
    request.material_job_id = "job-1";
    request.assistant_id = assistant;
    return request;
}
VerifiedReportReceipt receipt_of_run() {
    VerifiedReportReceipt own;
    own.receipt_id = "receipt-1";
    own.writer_run_id = "run-1";
    own.writer_session_id = "session-1";
    own.analysis_job_id = "job-1";
    own.report_version = 1;
    own.workbench_document_version = 1;
    // Any 64 characters will do, since the gate checks only the length of the hashes.
    own.body_sha256 = own.coverage_sha256 = own.catalog_manifest_sha256 = std::string(64, 'a');
    return own;
}

TEST(RequiredWrite, AcceptsOnlyACompletedRunWithItsOwnSingleDurableWrite) {
    ReporterRuntimeBinding request = run_of("quillmark.case-overview-reporter.v1");
    VerifiedReportReceipt own = receipt_of_run();
    // The change gets both the host and the request, because a case may spoil either side.
    struct Case {
        std::string name;
        std::function<void(ScriptedHost&, ReporterRuntimeBinding&)> change;
        std::string error;  // empty: accepted
    };
    // "wrote twice" counts two writes and "write refused" none, yet both expect the same message,
    // as the gate asks for exactly one.
    const std::vector<Case> cases{
        {"accepted", [](ScriptedHost&, ReporterRuntimeBinding&) {}, ""},
        {"projector identity", [](ScriptedHost&, ReporterRuntimeBinding& r) { r.assistant_id = "quillmark.case-overview-projector.v1"; },
         "Reporter durable gate 收到错误 assistant identity"},
        {"not completed", [](ScriptedHost& h, ReporterRuntimeBinding&) { h.outcome.completed = false; },
         "E=false：Pi 未以 completed terminal state 结束"},
        {"wrote twice", [](ScriptedHost& h, ReporterRuntimeBinding&) { h.outcome.successful_tool_calls.push_back("write_case_overview_report"); },
         "T=false：required write tool write_case_overview_report 必须恰好一次成功"},
        {"write refused", [](ScriptedHost& h, ReporterRuntimeBinding&) { h.outcome.successful_tool_calls = {"read_case_doc"}; },
         "T=false：required write tool write_case_overview_report 必须恰好一次成功"},
        {"no receipt", [](ScriptedHost& h, ReporterRuntimeBinding&) { h.receipt.reset(); },
         "W=false：required write tool 成功后未按本次完整身份读回 durable row"},
        {"reused", [](ScriptedHost& h, ReporterRuntimeBinding&) { h.receipt->reused = true; },
         "R=false：案件总览 Reporter 不允许历史或碰撞复用满足本次 W"},
        {"another session's receipt", [](ScriptedHost& h, ReporterRuntimeBinding&) { h.receipt->receipt.writer_session_id = "s2"; },
         "W=false：Reporter receipt 与本次 run/session/job/document version 不一致"},
    };
    for (const auto& c : cases) {
        ScriptedHost host;
        // Set before the change is applied: "reused" and "another session's receipt" modify this
        // value, and would otherwise reach into an empty optional.
        host.receipt = ReceiptAnswer{own, false};
        // A copy for each case, so the projector identity set by one does not leak into the next.
        ReporterRuntimeBinding r = request;
        c.change(host, r);
        // Passes no lookup of its own, so the required tool comes from the system's built-in
        // agents.
        auto out = verify_reporter_required_write(host, r);
        if (c.error.empty()) {
            // Stops at a failure, because the next line reads the value and there would be none.
            ASSERT_TRUE(out) << c.name << ": " << out.error();
            EXPECT_EQ(out->receipt_id, "receipt-1");
        } else {
            ASSERT_FALSE(out) << c.name;
            EXPECT_EQ(out.error(), c.error) << c.name;
        }
    }
}

// The write a run must have made is the one its built-in assistant names;
// an assistant the built-in agents do not know is refused before any run.
TEST(RequiredWrite, TheRequiredToolIsTheOneTheBuiltInAssistantNames) {
    ReporterRuntimeBinding request = run_of("quillmark.case-overview-criminal-reporter.v1");
    VerifiedReportReceipt own = receipt_of_run();
    const struct {
        const char* name;
        BuiltinRequiredTool builtin;
        std::string error;  // empty: accepted
        // Whether the host's run must have been reached; a refusal alone would not show that it
        // came early enough.
        bool runs;
    } cases[] = {
        {"the system's own agents", {}, "", true},
        {"not a built-in agent", [](std::string_view) { return std::optional<std::string>(); },
         "未知 MaterialBackground assistant", false},
        {"a definition without a final tool", [](std::string_view) { return std::optional<std::string>(" "); },
         "未知 MaterialBackground assistant", false},
        {"a definition naming another write", [](std::string_view) { return std::optional<std::string>("submit_case_overview_projection"); },
         "T=false：required write tool submit_case_overview_projection 必须恰好一次成功", true},
    };
    for (const auto& c : cases) {
        ScriptedHost host;
        host.receipt = ReceiptAnswer{own, false};
        bool ran = false;
        // Notes that run was called and otherwise forwards to the scripted host. It holds
        // references, so the host and the flag must outlive it, as they do within one pass of the
        // loop.
        struct Watch : RequiredWriteHost {
            ScriptedHost& inner;
            bool& ran;
            Watch(ScriptedHost& i, bool& r) : inner(i), ran(r) {}
            std::expected<ReporterRunOutcome, std::string> run(const ReporterRuntimeBinding& b,
                                                               const std::function<void(SupervisionSignal)>& s) override {
                ran = true;
                return inner.run(b, s);
            }
            std::expected<std::optional<ReceiptAnswer>, std::string> request_receipt(const ReporterRuntimeBinding& b) override {
                return inner.request_receipt(b);
            }
        } watched(host, ran);
        auto out = verify_reporter_required_write(watched, request, c.builtin);
        // For the lookup without an agent and the blank tool name this must be false. The case
        // naming another write does run, because its mismatch shows only once the successful calls
        // are counted.
        EXPECT_EQ(ran, c.runs) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(out) << c.name << ": " << out.error();
        } else {
            ASSERT_FALSE(out) << c.name;
            EXPECT_EQ(out.error(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace qm::overview_report

namespace qm::overview_report {
namespace {

TEST(OpeningBrief, SummaryShortensItsPreviewUntilItFits) {
    auto plain = summarize_reporter_opening_brief(3, std::string(20000, 'x'));
    ASSERT_TRUE(plain);
    auto parsed = core::parse_json(*plain);
    ASSERT_TRUE(parsed);
    // 20000 plain characters are cut to the first size tried, 6000, which fits since none of them
    // needs escaping.
    EXPECT_EQ((*parsed)["preview"].get<std::string>().size(), 6000u);
    EXPECT_EQ((*parsed)["preview_truncated"], true);
    // Escaped quotation marks push the first try over the limit.
    auto escaped = summarize_reporter_opening_brief(3, std::string(2000, '"') + std::string(18000, 'x'));
    ASSERT_TRUE(escaped);
    // Each quotation mark takes two characters once escaped, so a preview of 6000 with 2000 marks
    // would take up 8000. At 5488, which is 512 less, it takes 7488 and is accepted. The size is
    // measured after parsing, when the escapes are gone again.
    EXPECT_EQ((*core::parse_json(*escaped))["preview"].get<std::string>().size(), 5488u);
    auto small = summarize_reporter_opening_brief(1, "{}");
    // A text that fits whole must not be flagged as cut.
    EXPECT_EQ((*core::parse_json(*small))["preview_truncated"], false);

    CaseOverviewFrontDoor::Setup s;
    JobSourceSetEntry failed;
    failed.catalog_item_ref = "case-material:" + std::string(32, 'z');
    failed.file_name = "坏.pdf";
    failed.material_type = "pdf";
    failed.controlled_summary = "无法读取";
    failed.processing_status = "failed";
    // The catalogue holds only the failed file; the changed one reaches the brief through the
    // separate list of names below.
    s.catalog.entries = {failed};
    CaseOverviewFrontDoor door(std::move(s));
    const std::string brief = compose_opening_brief(door, {"新合同.DOCX"}, LawyerRepresentation{"原告", std::nullopt});
    // Compares raw text, so the order of the keys and the absence of spaces are part of what is
    // tested.
    EXPECT_TRUE(brief.starts_with("{\"coverage_requirement\":{\"classes\":[\"total\""));
    // The name ends in upper-case "DOCX" but the type must come out as "docx", so the extension is
    // expected in lower case.
    EXPECT_NE(brief.find("\"material_type\":\"docx\",\"processing_status\":\"original_changed\""), std::string::npos);
    // An unset client must be written as null and not left out.
    EXPECT_NE(brief.find("\"lawyer_confirmed_representation\":{\"client\":null,\"our_side\":\"原告\""), std::string::npos);
    // The setup was given nothing but catalogue entries, so the brief must not speak of an
    // incremental round.
    EXPECT_EQ(brief.find("incremental_round"), std::string::npos);
}

}  // namespace
}  // namespace qm::overview_report
