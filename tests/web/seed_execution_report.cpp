// Saves a version of a case's execution work report as a report run leaves
// it, for page tests of the execution tab: the version written by a run,
// its receipt in the workbench audit trail (promising a board or not), and,
// when asked, the board projected from it; or, "handmade", a run's version
// of a document that only bears the report's title, with no receipt or
// board to prove it is the report.
//
//   seed_execution_report <data root> <workspace id> <case id> <body> promised|unpromised|handmade [projected]
//
// Prints the report document's id and the new version.
#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "seed_support.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/documents.h"

using namespace qm;

namespace {

[[noreturn]] void die(const std::string& message) { seed::die("seed_execution_report", message); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr,
                     "usage: seed_execution_report <data root> <workspace id> <case id> <body> promised|unpromised|handmade "
                     "[projected]\n");
        return 2;
    }
    const std::string workspace = argv[2], case_id = argv[3], body = argv[4], promise = argv[5];
    if (promise != "promised" && promise != "unpromised" && promise != "handmade")
        die("neither promised, unpromised nor handmade: " + promise);
    const bool projected = argc == 7;
    if (projected && std::string(argv[6]) != "projected") die("unknown: " + std::string(argv[6]));
    if (projected && promise == "handmade") die("a handmade report has no board");
    auto home = seed::open_seed_home("seed_execution_report", std::filesystem::path(argv[1]));

    auto txn = db::begin_immediate_transaction(home.database.pool());
    if (!txn) die(txn.error().text());
    auto& conn = txn->conn();
    // The workspace's one report document, made on the first save.
    std::string document_id;
    int64_t revision = 0;
    {
        auto st = conn.query("SELECT id, revision FROM workbench_documents WHERE data_space_id = ?1 AND workspace_id = ?2 "
                             "AND title = '执行工作报告' AND archived_at IS NULL",
                             home.space, workspace);
        if (!st) die(st.error().text());
        auto row = st->step();
        if (!row) die(row.error().text());
        if (*row) {
            document_id = st->column_text(0);
            revision = st->column_int64(1);
        }
    }
    if (document_id.empty()) {
        auto created = workbench::create_workbench_document(conn, {home.space, workspace, "执行工作报告", home.principal});
        if (!created) die(created.error().text());
        document_id = created->id;
        revision = created->revision;
    }
    const std::string run_id = core::new_uuid_v4(), session_id = core::new_uuid_v4();
    workbench::SaveWorkbenchDocumentVersionInput input;
    input.data_space_id = home.space;
    input.document_id = document_id;
    input.expected_revision = revision;
    input.body = body;
    input.author_principal_id = home.principal;
    input.source_run_id = run_id;
    input.source_session_id = session_id;
    auto version = workbench::save_workbench_document_version(conn, input);
    if (!version) die(version.error().text());

    const bool handmade = promise == "handmade";
    workbench::WorkbenchAuditEvent receipt;
    receipt.data_space_id = home.space;
    receipt.workspace_id = workspace;
    receipt.subject_id = document_id;
    receipt.principal_id = home.principal;
    receipt.subject_kind = "document";
    receipt.action = "execution_report_receipt";
    receipt.detail = core::Json{{"schema", "execution_report_receipt/v1"},
                                {"kind", "execution_report"},
                                {"caseFileId", case_id},
                                {"runId", run_id},
                                {"sessionId", session_id},
                                {"documentId", document_id},
                                {"documentVersion", version->version},
                                {"documentRevision", revision + 1},
                                {"title", "执行工作报告"},
                                {"sourceReferences", core::Json::array({"case-overview:seed"})},
                                {"sourceAppendixValid", true},
                                {"boardProjectionExpected", promise == "promised"},
                                {"correctionProjectionStatus", nullptr},
                                {"baselineDocumentId", nullptr},
                                {"baselineDocumentVersion", nullptr},
                                {"baselineLeadLimit", nullptr}};
    if (!handmade)
        if (auto r = workbench::record_workbench_audit_event(conn, receipt); !r) die(r.error().text());
    if (projected) {
        const core::Json board = {{"enforcementCaseNumber", "（2025）沪0101执123号"}, {"enforcementAuthority", "上海市黄浦区人民法院"},
                                  {"applicant", "赵一"}, {"respondent", "钱二"}, {"outstandingAmount", "50000元"}};
        auto row = conn.execute("INSERT INTO execution_board_projections (id, data_space_id, case_file_id, document_id, "
                                "document_version, payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                core::new_uuid_v4(), home.space, case_id, document_id, version->version,
                                core::to_json_text(board), core::now_rfc3339());
        if (!row) die(row.error().text());
    }
    if (auto done = txn->commit(); !done) die(done.error().text());
    std::printf("%s %lld\n", document_id.c_str(), static_cast<long long>(version->version));
    return 0;
}
