/*
 * Runs the court delivery inspection tool end to end against a fake court platform and a real test
 * database. The fixture's set-up inserts a case with a running run and points the network at the
 * fake; a test then scripts a listing, builds the tool and calls it with an SMS. Results are
 * checked from four sides: the JSON answer, the database rows, the files under the case's material
 * folder, and the events collected by the fixture's subscriber. The tool borrows the fixture's
 * database and rescan counter, so it must not outlive the test that built it. Rows have to be in
 * place before the call, because the tests vary the outcome by changing them.
 */
#include "enforcement/court_sms/inspect_tool.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "foundation/credentials/master_key.h"
#include "fakes/fake_court_platform.h"
#include "enforcement/execution_ledgers/execution_test_rows.h"

namespace qm::court_sms {
namespace {

namespace fs = std::filesystem;
using testing::FakeCourtPlatform;
using execution_ledgers::testing::ExecutionRows;
using execution_ledgers::testing::q;

// The full-width brackets and the space after 民初 are deliberate input. Tests expect them to become
// (2024)京0105民初12345号 in the normalized number, while the registered number keeps the brackets and
// loses only the space.
const std::string kSms = "【北京市朝阳区人民法院】（2024）京0105民初 12345号 https://zxfw.court.test/zxfw/?qdbh=Q1&sdbh=S1&sdsin=X1";

FakeCourtPlatform::Answer pdf(std::string body) {
    FakeCourtPlatform::Answer a;
    a.body = std::move(body);
    a.content_type = "application/pdf";
    return a;
}

// The name fills both c_wsmc and c_wsbh, so two entries of one listing need different names to
// have different c_wsbh values. Both arguments are pasted into the JSON unescaped: keep quotes and
// backslashes out of them, and start the path with a slash because it directly follows the host.
std::string entry(const std::string& name, const std::string& path) {
    return R"({"c_wsmc":")" + name + R"(","c_wjgs":"pdf","wjlj":"https://files.court.test)" + path +
           R"(","c_wsbh":")" + name + R"("})";
}

// A litigation case with its material folder, its user conversation and a
// running run of that conversation's session; the court platform on the
// loopback fake.
class InspectCourtDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake_.ok());
        // Resolved before the folder name is appended, so that the path stored below as
        // canonical_path holds no symbolic link even where the temporary directory is reached
        // through one.
        root_ = fs::canonical(rows_.dir->path()) / "案件材料";
        fs::create_directories(root_);
        // The 2 is the case's scope revision. The first test finds it again as case_scope_revision
        // in the confirmation row, so changing it here changes that expectation too.
        rows_.exec("case_domain_revisions", "INSERT INTO case_domain_revisions VALUES (" + q(rows_.case_id) + ", " +
                                                q(rows_.space) + ", 2, 'a')");
        rows_.exec("material_roots", fmt::format("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, "
                                                 "display_path, canonical_path, file_identity, confirmed_at, "
                                                 "updated_at) VALUES ('root-1', {}, 'case', {}, {}, {}, 'id', 'a', 'a')",
                                                 q(rows_.space), q(rows_.case_id), q(root_.string()), q(root_.string())));
        rows_.exec("workbench_workspaces", "UPDATE workbench_workspaces SET workspace_purpose = 'user' WHERE id = " +
                                               q(rows_.workspace));
        // Conversation, session and run form one chain, and tool() binds to its last link. The run
        // has to be running: once the state is completed, the tool refuses with a scope error.
        rows_.conversation("conv-1", "a");
        rows_.session("conv-1", "sess-1", 0);
        rows_.run("sess-1", 1, "running");
        paths_.master_key_path = rows_.dir->path() / "credentials" / "master-key.v1";
        fs::create_directories(paths_.master_key_path.parent_path());
        ASSERT_TRUE(credentials::ensure_master_key(paths_.master_key_path));

        court_.network.platform_host = FakeCourtPlatform::kPlatformHost;
        court_.network.storage_host = FakeCourtPlatform::kStorageHost;
        auto& o = court_.network.overrides;
        o.resolve_map = {{FakeCourtPlatform::kPlatformHost, "198.18.0.5"}, {FakeCourtPlatform::kStorageHost, "198.18.0.6"}};
        for (const char* a : {"198.18.0.5", "198.18.0.6"})
            o.connect_map.emplace_back(std::string(a) + ":443", "127.0.0.1:" + std::to_string(fake_.port()));
        o.ca_file = fake_.ca_file();
        court_.log = [](std::string) {};

        // Stores each payload under the lock that the tests also take before they read events_.
        // The event's first argument is ignored, so tests tell events apart by members of the
        // payload.
        hub_->subscribe([this](const std::string&, const core::Json& payload) {
            std::lock_guard lock(mu_);
            events_.push_back(payload);
        });
        // The tool receives state_ through its call context and never the hub itself. Managing the
        // hub here is what connects the tool's events to the subscriber above.
        state_.manage(hub_);
    }

    // Builds a tool bound to the run that SetUp inserted. With rescan_ok false the rescan callback
    // reports an error, which lets a test reach the state where files are stored but not yet
    // scanned.
    std::unique_ptr<host_tools::HostTool> tool(bool rescan_ok = true) {
        CourtInspectionBinding b;
        b.scope = {rows_.space, rows_.workspace, rows_.case_id, "sess-1", "sess-1-run-1", "p"};
        // The deleter does nothing because rows_ owns the database; an ordinary shared pointer
        // would delete a member of the fixture.
        b.database = std::shared_ptr<const db::V5Database>(&rows_.db, [](const db::V5Database*) {});
        b.paths = paths_;
        b.court = court_;
        b.rescan = [this, rescan_ok](std::string_view, std::string_view) -> std::expected<void, std::string> {
            // Counted before the outcome is chosen, so rescans_ is the number of attempts, failed
            // ones included.
            ++rescans_;
            if (!rescan_ok) return std::unexpected(std::string("扫描失败"));
            return {};
        };
        return inspect_court_delivery_tool(std::move(b));
    }
    // By default the context names the same case as the binding. Passing another case id produces
    // the disagreement that the tool must refuse.
    host_tools::ToolCallContext context(std::optional<std::string> case_id = std::nullopt) {
        host_tools::ToolCallContext c;
        c.case_id = case_id.value_or(rows_.case_id);
        c.workspace_id = rows_.workspace;
        c.managed_state = &state_;
        return c;
    }
    // Two documents listed and served.
    void two_documents() {
        // The paths in the listing and those served below must agree, since a listed link is the
        // only way the tool learns where a document lies. The bodies differ, so the two documents
        // are distinct in content as well as in name.
        fake_.script_list_json(R"({"code":200,"data":[)" + entry("民事判决书", "/d/1.pdf") + "," +
                               entry("送达回证", "/d/2.pdf") + "]}");
        fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/1.pdf", pdf("%PDF-1.7 judgment"));
        fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/2.pdf", pdf("%PDF-1.7 receipt"));
    }
    // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. A
    // failed call is recorded with its error text and gives a null value. It suits only calls that
    // answer in JSON; an SMS without a link is answered with a plain sentence.
    core::Json answer(const host_tools::HostTool& t, const std::string& sms = kSms) {
        auto out = t.call(core::Json{{"smsText", sms}}, context());
        EXPECT_TRUE(out) << (out ? "" : out.error().text());
        return out ? core::Json::parse(out->content) : core::Json();
    }
    // The row id is fixed at proc-1, so a test that registers a second number deletes the first
    // row beforehand. The number is stored exactly as given, which lets a test pass full-width
    // brackets or spaces.
    void procedure_number(const std::string& number) {
        rows_.exec("procedures",
                   fmt::format("INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, "
                               "sequence, case_number_raw, legacy_is_current, lifecycle_state, work_attribution, "
                               "assertion_status, origin, user_locked, created_operation_id, created_at, updated_at) "
                               "VALUES ('proc-1', {}, {}, 'civil_first', 'civil', 1, {}, 1, 'in_progress', "
                               "'firm_handled', 'confirmed', 'user', 0, 'op', 'a', 'a')",
                               q(rows_.space), q(rows_.case_id), q(number)));
    }
    // Reads the first column of the first row as text. No row and an empty value both give an
    // empty string, so queries that must prove a row exists select a count or compare with a
    // non-empty value.
    std::string text(const std::string& sql) {
        auto conn = rows_.db.acquire();
        auto st = conn->get().query(sql);
        EXPECT_TRUE(st);
        auto row = st->step();
        return row && *row ? st->column_text(0) : std::string();
    }
    // A current overview report of the case whose elements name no case
    // number yet: what the agent's analysis leaves on the case board.
    void current_overview() {
        // Both strings already carry their SQL quotes and are concatenated as they are; passing
        // them through q would quote them twice. The rows below repeat the same ids and numbers,
        // such as rv-1 at version 2 and docr-1 at version 3, and must be changed together.
        const std::string t = "'2026-03-02T08:00:00+00:00'", h = "'" + std::string(64, 'b') + "'";
        const std::string sp = q(rows_.space), cs = q(rows_.case_id), ws = q(rows_.workspace);
        const std::string payload = R"({"party_contacts":[],"fee_records":[],"case_timeline":[]})";
        const std::string elements = R"({"cause":"民间借贷纠纷","procedure_stage":"一审"})";
        // Computed from the exact payload text and written to both the projection and its receipt,
        // so an edit of the payload keeps the two rows in agreement.
        const std::string sha = q(core::sha256_hex(payload));
        rows_.exec("workbench_documents",
                   "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, current_body, "
                   "created_at, updated_at) VALUES ('docr-1', " + sp + ", " + ws + ", '案件总览', 3, '# 总览', " + t + ", " + t + ")");
        // Version and head refer to each other: this row names head-1, which the next insert
        // creates, and that head points back to rv-1 as its projected version.
        rows_.exec("case_overview_report_versions",
                   "INSERT INTO case_overview_report_versions (id, data_space_id, case_file_id, report_head_id, "
                   "report_version, origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id, "
                   "workbench_document_version, body_sha256, analysis_job_id, writer_run_id, writer_session_id, created_at) "
                   "VALUES ('rv-1', " + sp + ", " + cs + ", 'head-1', 2, 'generated', 'cat-1', " + h + ", 'docr-1', 3, " + h +
                       ", 'job-1', 'run-w', 'ses-w', " + t + ")");
        rows_.exec("case_overview_report_heads",
                   "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
                   "current_report_version, freshness_state, current_catalog_id, current_catalog_manifest_sha256, "
                   "projection_state, projected_report_version_id, revision, created_at, updated_at) VALUES ('head-1', " +
                       sp + ", " + cs + ", " + ws + ", 'docr-1', 2, 'current', 'cat-1', " + h + ", 'current', 'rv-1', 1, " + t +
                       ", " + t + ")");
        // The counts follow the lists: one deep item gives deep_count 1, and the three empty lists
        // give 0.
        rows_.exec("case_overview_report_read_coverages",
                   "INSERT INTO case_overview_report_read_coverages (report_version_id, data_space_id, case_file_id, "
                   "catalog_id, catalog_manifest_sha256, deep_item_refs_json, summary_item_refs_json, "
                   "unread_item_refs_json, failed_item_refs_json, deep_count, summary_count, unread_count, "
                   "failed_count, cumulative_input_tokens, created_at) VALUES ('rv-1', " + sp + ", " + cs + ", 'cat-1', " + h +
                       ", '[\"item-1\"]', '[]', '[]', '[]', 1, 0, 0, 0, 100, " + t + ")");
        // The payload's three lists are empty, which is why row_count is 0.
        rows_.exec("case_overview_host_projections",
                   "INSERT INTO case_overview_host_projections (id, data_space_id, case_file_id, report_head_id, "
                   "head_revision, report_version_id, report_version, origin_kind, catalog_id, catalog_manifest_sha256, "
                   "workbench_document_id, workbench_document_version, body_sha256, provenance_kind, rule_version, "
                   "status, payload_json, payload_sha256, row_count, zero_reason, created_at, updated_at) VALUES ('hp-1', " +
                       sp + ", " + cs + ", 'head-1', 1, 'rv-1', 2, 'generated', 'cat-1', " + h + ", 'docr-1', 3, " + h +
                       ", 'host_rule', 'case_overview_section_seven_v1', 'generated_unconfirmed', '" + payload + "', " + sha +
                       ", 0, NULL, " + t + ", " + t + ")");
        // The hash is taken over the same elements string that is inserted. To give the overview a
        // different set of elements, change that string and the hash follows.
        rows_.exec("case_overview_host_projection_contracts",
                   "INSERT INTO case_overview_host_projection_contracts (projection_id, data_space_id, case_file_id, "
                   "report_version_id, report_version, workbench_document_id, workbench_document_version, body_sha256, "
                   "contract_state, case_elements_json, case_elements_sha256, ignored_key_count, rule_version, "
                   "created_at) VALUES ('hp-1', " + sp + ", " + cs + ", 'rv-1', 2, 'docr-1', 3, " + h +
                       ", 'case_elements_present', '" + elements + "', " + q(core::sha256_hex(elements)) +
                       ", 0, 'case_overview_case_elements_v1', " + t + ")");
        // Repeats the projection's ids, head revision and payload hash; these must stay equal to
        // the values inserted for hp-1.
        rows_.exec("case_overview_host_projection_receipts",
                   "INSERT INTO case_overview_host_projection_receipts (receipt_id, data_space_id, case_file_id, "
                   "projection_id, report_head_id, head_revision, report_version_id, report_version, "
                   "workbench_document_id, workbench_document_version, body_sha256, projection_payload_sha256, "
                   "provenance_kind, rule_version, created_at) VALUES ('rc-1', " + sp + ", " + cs +
                       ", 'hp-1', 'head-1', 1, 'rv-1', 2, 'docr-1', 3, " + h + ", " + sha +
                       ", 'host_rule', 'case_overview_section_seven_v1', " + t + ")");
    }
    // Sorted because directory iteration has no defined order. The iterator throws when the folder
    // does not exist, so tests that expect nothing stored ask fs::exists instead.
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root_ / "法院送达")) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    FakeCourtPlatform fake_;
    ExecutionRows rows_;
    fs::path root_;
    base::V5Paths paths_;
    CourtSmsServices court_;
    commands::ManagedState state_;
    std::shared_ptr<commands::EventHub> hub_ = std::make_shared<commands::EventHub>();
    std::mutex mu_;
    std::vector<core::Json> events_;
    int rescans_ = 0;
};

TEST_F(InspectCourtDelivery, DocumentsComeIntoTheCaseFolderWithOneCompletedRecord) {
    two_documents();
    const core::Json a = answer(*tool());
    EXPECT_EQ(a["status"], "ingested");
    EXPECT_EQ(a["nextStep"], "reanalysis_required");
    // （2024）京0105民初 12345号 becomes (2024)京0105民初12345号: the brackets turn to ASCII and the space
    // goes.
    EXPECT_EQ(a["normalizedCaseNumber"], "(2024)京0105民初12345号");
    // The case has neither a procedure number nor an overview, so there is nothing to compare
    // with.
    EXPECT_EQ(a["caseMatch"], "unknown");
    // Without a current overview the SMS number cannot be written: a notice, no failure.
    EXPECT_EQ(a["caseNumberRegistered"], false);
    EXPECT_EQ(a["noticeCode"], "case_number_registration_failed");
    EXPECT_EQ(a["reasonCode"], nullptr);
    // Pins the number of members in the answer, so one that is added or dropped fails here even if
    // no other line looks at it.
    EXPECT_EQ(a.size(), 13u);
    ASSERT_EQ(a["items"].size(), 2u);
    EXPECT_EQ(a["items"][0]["status"], "ingested");
    EXPECT_EQ(a["items"][0]["displayName"], "民事判决书");
    EXPECT_EQ(stored().size(), 2u);
    // One rescan covers both documents, and likewise one event is published for the whole delivery
    // rather than one per file.
    EXPECT_EQ(rescans_, 1);
    {
        std::lock_guard lock(mu_);
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0]["kind"], "case-data-changed");
        EXPECT_EQ(events_[0]["scope"], "materials");
        EXPECT_EQ(events_[0]["caseFileId"], rows_.case_id);
    }
    // The columns are joined so that one query checks them all. The leading count of 1 shows that
    // the other values can only come from that single row; the closing 2 is the revision inserted
    // in SetUp.
    EXPECT_EQ(text("SELECT count(*) || '|' || state || '|' || result_status || '|' || surface_window_label || '|' || "
                   "case_scope_revision FROM court_delivery_confirmations"),
              "1|completed|succeeded|host-auto-ingest|2");
    EXPECT_EQ(text("SELECT count(*) FROM court_delivery_approved_documents"), "2");

    // Again: the files are there already, no document is fetched again.
    two_documents();
    const core::Json again = answer(*tool());
    EXPECT_EQ(again["status"], "already_ingested");
    EXPECT_EQ(again["items"][1]["status"], "already_ingested");
    EXPECT_EQ(stored().size(), 2u);
    // The repeated call adds a confirmation of its own, so the count goes from 1 to 2 while the
    // folder still holds two files.
    EXPECT_EQ(text("SELECT count(*) FROM court_delivery_confirmations"), "2");
}

TEST_F(InspectCourtDelivery, ACaseWithoutANumberTakesTheSmsNumberIntoItsOverview) {
    current_overview();
    two_documents();
    const core::Json a = answer(*tool());
    EXPECT_EQ(a["status"], "ingested");
    // The match describes the case as it was before this call registered the number, so it stays
    // unknown although the next member reports a registration.
    EXPECT_EQ(a["caseMatch"], "unknown");
    EXPECT_EQ(a["caseNumberRegistered"], true);
    // Written as the SMS has it, only the white space dropped.
    EXPECT_EQ(a["registeredCaseNumber"], "（2024）京0105民初12345号");
    EXPECT_EQ(a["noticeCode"], nullptr);
    // The override is stored as JSON, so the quotation marks belong to the expected value.
    EXPECT_EQ(text("SELECT value_json FROM case_overview_case_element_value_overrides WHERE case_file_id = " +
                   q(rows_.case_id) + " AND field_name = 'trial_case_number'"),
              "\"（2024）京0105民初12345号\"");
    // The next delivery of the case is compared with the number it now has.
    two_documents();
    // The stored number has full-width brackets and still matches, so the comparison does not
    // depend on the bracket form.
    EXPECT_EQ(answer(*tool())["caseMatch"], "exact");
}

// Each round registers a procedure number first, then checks that the comparison affects only the
// reported match, the listed numbers and the notice. An empty notice in the table stands for null,
// and listed is how many registered numbers the answer must show.
TEST_F(InspectCourtDelivery, CaseNumbersAreComparedNotGates) {
    struct Case {
        std::string known, match, notice;
        std::size_t listed;
    };
    // The first number equals the SMS number once normalized, so it is exact and nothing is
    // listed. The second differs in year and serial, so it is a mismatch and is listed as
    // (2023)京0105民初1号.
    for (const Case& c : std::vector<Case>{{"(2024)京0105民初12345号", "exact", "", 0},
                                           {"（2023）京0105民初 1号", "mismatch", "case_number_conflict_notice", 1}}) {
        SCOPED_TRACE(c.match);
        rows_.exec("procedures", "DELETE FROM procedures");
        // Clears what the previous round stored, otherwise the second round would answer
        // already_ingested. In the first round the folder does not exist and the call does
        // nothing.
        fs::remove_all(root_ / "法院送达");
        procedure_number(c.known);
        two_documents();
        const core::Json a = answer(*tool());
        EXPECT_EQ(a["status"], "ingested");  // files come in either way
        EXPECT_EQ(a["caseMatch"], c.match);
        EXPECT_EQ(a["registeredCaseNumbers"].size(), c.listed);
        if (c.listed) EXPECT_EQ(a["registeredCaseNumbers"][0], "(2023)京0105民初1号");
        EXPECT_EQ(a["noticeCode"], c.notice.empty() ? core::Json(nullptr) : core::Json(c.notice));
        // False in both rounds: a case that already has a number does not take the one from the
        // SMS, even when they differ.
        EXPECT_EQ(a["caseNumberRegistered"], false);
    }
}

// The documents are written before the rescan, so its failure cannot undo them. The answer is
// still a successful call with status partial, and each file waits as downloaded_pending_rescan.
TEST_F(InspectCourtDelivery, AFailedRescanLeavesTheFilesAndAsksForARetry) {
    two_documents();
    const core::Json a = answer(*tool(false));
    EXPECT_EQ(a["status"], "partial");
    EXPECT_EQ(a["nextStep"], "retry_rescan");
    EXPECT_EQ(a["reasonCode"], "court_delivery_rescan_failed");
    // The same case without an overview gets a registration notice in the first test. Here the
    // rescan failure is reported through reasonCode alone.
    EXPECT_EQ(a["noticeCode"], nullptr);
    EXPECT_EQ(a["items"][0]["status"], "downloaded_pending_rescan");
    EXPECT_EQ(stored().size(), 2u);
    std::lock_guard lock(mu_);
    // No change event goes out, so listeners are not told of new materials before a rescan has
    // succeeded.
    EXPECT_TRUE(events_.empty());
}

TEST_F(InspectCourtDelivery, TheModelSeesItsSchemaAndThatItWrites) {
    // An unbound tool can still describe itself; only calling it is refused.
    const auto t = inspect_court_delivery_tool(std::nullopt);
    EXPECT_TRUE(t->mutates());
    const core::Json params = t->definition()["function"]["parameters"];
    EXPECT_EQ(params["required"], core::Json::array({"smsText"}));
    EXPECT_EQ(params["additionalProperties"], false);
    // The declared limits agree with what a call enforces: 20,000 characters are accepted and
    // 20,001 refused in the tests below.
    EXPECT_EQ(params["properties"]["smsText"]["maxLength"], 20000);
    EXPECT_EQ(params["properties"]["smsText"]["minLength"], 1);
}

// Each refusal has to leave no trace outside the tool, which the two zero counts at the end prove
// for all the calls together. An empty hint_start means that the hint is not checked for that
// case.
TEST_F(InspectCourtDelivery, RefusalsComeBeforeAnyRequest) {
    struct Case {
        std::string label;
        core::Json arguments;
        std::optional<std::string> case_id;
        std::string text, hint_start;
    };
    const std::string long_sms(20'001, 'x');
    const std::vector<Case> cases = {
        {"another case's run", {{"smsText", kSms}}, "case-2", "内部错误:法院送达检查案件与当前 Host run 不一致", ""},
        {"20,001 characters", {{"smsText", long_sms}}, std::nullopt, "参数错误:法院送达短信参数无效", ""},
        {"spaces only", {{"smsText", "   \u3000"}}, std::nullopt, "参数错误:法院送达短信参数无效", ""},
        {"a number", {{"smsText", 5}}, std::nullopt, "参数错误:法院送达短信参数无效", "："},
        {"an extra member", {{"smsText", kSms}, {"court", "x"}}, std::nullopt, "参数错误:法院送达短信参数无效", "："},
        {"no smsText", core::Json::object(), std::nullopt, "参数错误:法院送达短信参数无效", "："},
    };
    const auto t = tool();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto out = t->call(c.arguments, context(c.case_id));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), c.text);
        if (!c.hint_start.empty()) EXPECT_TRUE(out.error().hint.starts_with(c.hint_start)) << out.error().hint;
    }
    // The arguments and context are valid, so the absent binding is the only ground for this
    // refusal.
    auto unbound = inspect_court_delivery_tool(std::nullopt)->call(core::Json{{"smsText", kSms}}, context());
    ASSERT_FALSE(unbound);
    EXPECT_EQ(unbound.error().text(), "内部错误:法院送达检查尚未绑定当前 Host run，拒绝执行");
    EXPECT_EQ(fake_.list_requests(), 0);
    EXPECT_EQ(text("SELECT count(*) FROM court_delivery_confirmations"), "0");
}

TEST_F(InspectCourtDelivery, ListingFailuresAndNothingToTake) {
    // 20,000 characters without a link are accepted, take nothing in and
    // tell the agent why.
    auto none = tool()->call(core::Json{{"smsText", std::string(20'000, 'x')}}, context());
    ASSERT_TRUE(none) << none.error().text();
    // This answer is a successful call whose content is a plain sentence rather than JSON, so the
    // test calls the tool directly instead of going through answer().
    EXPECT_EQ(none->content, "没识别到人民法院在线服务一张网送达链接，目前仅支持一张网。");
    EXPECT_EQ(fake_.list_requests(), 0);
    EXPECT_FALSE(fs::exists(root_ / "法院送达"));
    // A listing failure answers by its code: a captcha demand with the
    // verification sentence, an unreadable answer with the general one.
    struct Listed {
        const char* answer;
        const char* text;
    };
    // Both listings carry code 500 and differ only in msg, so the wording about a captcha is what
    // selects the more specific sentence.
    for (const Listed& l : {Listed{R"({"code":500,"msg":"请输入验证码"})",
                                   "内部错误:这条送达要先输入验证码才能取文书，本次没有入库：请点开短信里的链接输入验证码查看，或稍后在本案再贴一次短信"},
                            Listed{R"({"code":500,"msg":"系统繁忙"})", "内部错误:法院送达处理失败，请核对短信内容或稍后重试"}}) {
        SCOPED_TRACE(l.answer);
        fake_.script_list_json(l.answer);
        auto failed = tool()->call(core::Json{{"smsText", kSms}}, context());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), l.text);
        EXPECT_FALSE(fs::exists(root_ / "法院送达"));
    }
    // A run no longer going refuses before the folder is touched.
    rows_.exec("agent_runs", "UPDATE agent_runs SET state = 'completed'");
    // A full delivery is made available again, so the completed run is the only thing left that
    // can stop the call.
    two_documents();
    auto stale = tool()->call(core::Json{{"smsText", kSms}}, context());
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "内部错误:当前案件运行作用域已失效，未入库");
    EXPECT_FALSE(fs::exists(root_ / "法院送达"));
    // Covers every call of this test: neither the missing link, the failed listings nor the ended
    // run leaves a confirmation row.
    EXPECT_EQ(text("SELECT count(*) FROM court_delivery_confirmations"), "0");
}

}  // namespace
}  // namespace qm::court_sms
