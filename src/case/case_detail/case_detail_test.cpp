#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "case/case_detail/case_detail.h"
#include "case/case_detail/legacy_projection_test_support.h"
#include "case/case_domain/gateway_test_support.h"
#include "case/case_domain/projection.h"
#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "foundation/core/json_text.h"
#include "case/materials/inventory_scan.h"
#include "case/recognition/recognition.h"
#include "fs_test_support.h"

namespace qm::case_detail {
namespace {

using core::Json;

std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(QM_CASE_DETAIL_TESTDATA) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

TEST(UnreadableFolders, EachNamedFolderSaysWhyItStaysUnread) {
    if (!qm::testing::drop_permission_override()) GTEST_SKIP() << "cannot give up the permission override";
    qm::testing::TempDir root;
    std::filesystem::create_directories(root.path() / "锁定的文件夹");
    std::filesystem::create_directories(root.path() / "证据" / "已打开");
    std::filesystem::permissions(root.path() / "锁定的文件夹", std::filesystem::perms::none);
    const std::vector<std::string> codes{"legacy_projection_deferred", "source_scan_partial",
                                         "unreadable_directory:锁定的文件夹", "unreadable_directory:证据/已打开",
                                         "unreadable_directory:已删除"};
    const Json got = unreadable_folders(codes, root.path().string());
    std::filesystem::permissions(root.path() / "锁定的文件夹", std::filesystem::perms::owner_all);
    EXPECT_EQ(got, Json::parse(R"([{"relativePath":"锁定的文件夹","reason":"permission_denied"},)"
                               R"({"relativePath":"证据/已打开","reason":"readable"},)"
                               R"({"relativePath":"已删除","reason":"missing"}])"));
    // Without the folder's place nothing is looked at.
    EXPECT_EQ(unreadable_folders(codes, "")[0]["reason"], "read_failed");
    EXPECT_EQ(unreadable_folders({"source_scan_partial"}, root.path().string()), Json::array());
}

// One litigation case with a current procedure, its active projection, a
// deadline, a work item and a visible overview report projection with one
// contact row and the case elements.
class CaseDetailTest : public case_domain::testing::GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        procedure_id = uid("proc");
        auto p = procedure(procedure_id);
        p.case_number_raw = "（2026）京0105民初100号";
        commit_ok(patch({p, case_domain::SetFocus{procedure_id}}));
        {
            auto txn = begin();
            auto built = case_domain::refresh_active_case_projection(txn->conn(), case_id, revision());
            ASSERT_TRUE(built) << built.error().text();
            ASSERT_TRUE(txn->commit());
        }
        const std::string t = "'2026-03-01T08:00:00+00:00'";
        exec("INSERT INTO deadlines (id, data_space_id, case_file_id, procedure_id, title, status, source_revision, "
             "created_at) VALUES ('dl-" + space + "', '" + space + "', '" + case_id + "', '" + procedure_id +
             "', '举证期限', 'candidate', 1, " + t + ")");
        exec("INSERT INTO work_items (id, data_space_id, case_file_id, deadline_id, title, status, source_revision, "
             "created_at, updated_at) VALUES ('wi-" + space + "', '" + space + "', '" + case_id +
             "', 'dl-" + space + "', '准备证据目录', 'open', 1, " + t + ", " + t + ")");
        seed_report_projection();
        seed_reports_and_sources();
    }

    // The report document and a workbench draft of the case's workspace, and
    // one read document of the case.
    void seed_reports_and_sources() {
        const std::string t = "'2026-03-04T08:00:00+00:00'", ws = "ws-" + space;
        exec_unguarded("workbench_workspaces",
                       "INSERT OR IGNORE INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, "
                       "created_at, updated_at) VALUES ('" + ws + "', '" + space + "', 'case', '" + case_id +
                           "', '案件台', 1, " + t + ", " + t + ")");
        exec_unguarded("workbench_documents",
                       "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, current_body, "
                       "created_at, updated_at) VALUES ('docr-" + space + "', '" + space + "', '" + ws + "', '案件总览', 3, "
                       "'# 总览', " + t + ", '2026-03-05T08:00:00+00:00'), ('draft-" + space + "', '" + space + "', '" + ws +
                           "', '代理词', 2, '代理词正文', " + t + ", " + t + ")");
        exec_unguarded("workbench_document_versions",
                       "INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, created_at) "
                       "VALUES ('draft-" + space + "', 1, '初稿', '" + principal + "', " + t + "), ('draft-" + space +
                           "', 2, '代理词正文', '" + principal + "', " + t + ")");
        exec_unguarded("case_overview_report_versions",
                       "INSERT INTO case_overview_report_versions (id, data_space_id, case_file_id, report_head_id, "
                       "report_version, origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id, "
                       "workbench_document_version, body_sha256, analysis_job_id, writer_run_id, writer_session_id, created_at) "
                       "VALUES ('rv1-" + space + "', '" + space + "', '" +
                           case_id + "', '" + head + "', 1, 'generated', 'cat-1', '" + std::string(64, 'b') + "', 'docr-" +
                           space + "', 2, '" + std::string(64, 'b') + "', 'job-1', 'run-w', 'ses-w', " + t + "), ('rv-" + space + "', '" + space + "', '" +
                           case_id + "', '" + head + "', 2, 'generated', 'cat-1', '" + std::string(64, 'b') + "', 'docr-" +
                           space + "', 3, '" + std::string(64, 'b') + "', 'job-1', 'run-w', 'ses-w', " + t + ")");
        source_doc = add_document();
        exec_unguarded("source_views",
                       "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, "
                       "markdown_ref, quality_state, revision, created_at, activated_at) SELECT 'sv-" + space + "', '" + space +
                           "', id, 'cv-1', 'active', 'derived/1.md', 'verified', 1, " + t + ", " + t +
                           " FROM document_links WHERE document_id = '" + source_doc + "'");
    }

    // Inserts into a guarded table as the projector would have left it.
    void exec_unguarded(const std::string& table, const std::string& sql) {
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        std::vector<std::pair<std::string, std::string>> triggers;
        {
            auto t = conn->get().prepare_uncached("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1");
            ASSERT_TRUE(t);
            ASSERT_TRUE(t->bind(1, table));
            while (*t->step()) triggers.emplace_back(t->column_text(0), t->column_text(1));
        }
        for (const auto& tr : triggers) ASSERT_TRUE(conn->get().exec("DROP TRIGGER " + tr.first));
        ASSERT_TRUE(conn->get().exec("PRAGMA foreign_keys = OFF"));
        auto done = conn->get().exec(sql);
        ASSERT_TRUE(conn->get().exec("PRAGMA foreign_keys = ON"));
        for (const auto& tr : triggers) ASSERT_TRUE(conn->get().exec(tr.second));
        ASSERT_TRUE(done) << done.error().text();
    }

    void seed_report_projection() {
        const std::string t = "'2026-03-02T08:00:00+00:00'", h = "'" + std::string(64, 'b') + "'";
        head = "head-" + space;
        projection = "hp-" + space;
        const std::string contact = R"({"name":"张三","role":"原告"})";
        const std::string payload = R"({"party_contacts":[)" + contact + R"(],"fee_records":[],"case_timeline":[]})";
        const std::string elements = R"({"cause":"民间借贷纠纷","procedure_stage":"一审","our_side":null})";
        const std::string sha = "'" + core::sha256_hex(payload) + "'";
        exec_unguarded("case_overview_report_heads",
                       "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
                       "current_report_version, freshness_state, current_catalog_id, current_catalog_manifest_sha256, "
                       "projection_state, projected_report_version_id, revision, created_at, updated_at) VALUES ('" +
                           head + "', '" + space + "', '" + case_id + "', 'ws-" + space + "', 'docr-" + space + "', 2, 'current', 'cat-1', " + h +
                           ", 'current', 'rv-" + space + "', 1, " + t + ", " + t + ")");
        exec_unguarded("case_overview_report_read_coverages",
                       "INSERT INTO case_overview_report_read_coverages (report_version_id, data_space_id, case_file_id, "
                       "catalog_id, catalog_manifest_sha256, deep_item_refs_json, summary_item_refs_json, "
                       "unread_item_refs_json, failed_item_refs_json, deep_count, summary_count, unread_count, "
                       "failed_count, cumulative_input_tokens, created_at) VALUES ('rv-" + space + "', '" + space + "', '" + case_id +
                           "', 'cat-1', " + h + ", '[\"item-1\"]', '[]', '[]', '[]', 1, 0, 0, 0, 100, " + t + ")");
        exec_unguarded("case_overview_host_projections",
                       "INSERT INTO case_overview_host_projections (id, data_space_id, case_file_id, report_head_id, "
                       "head_revision, report_version_id, report_version, origin_kind, catalog_id, catalog_manifest_sha256, "
                       "workbench_document_id, workbench_document_version, body_sha256, provenance_kind, rule_version, "
                       "status, payload_json, payload_sha256, row_count, zero_reason, created_at, updated_at) VALUES ('" +
                           projection + "', '" + space + "', '" + case_id + "', '" + head +
                           "', 1, 'rv-" + space + "', 2, 'generated', 'cat-1', " + h + ", 'docr-" + space + "', 3, " + h +
                           ", 'host_rule', 'case_overview_section_seven_v1', 'generated_unconfirmed', '" + payload +
                           "', " + sha + ", 1, NULL, " + t + ", " + t + ")");
        exec_unguarded("case_overview_host_projection_rows",
                       "INSERT INTO case_overview_host_projection_rows (projection_id, data_space_id, row_id, table_name, "
                       "logical_key, ordinal, payload_json, payload_sha256, status, created_at, updated_at) VALUES ('" +
                           projection + "', '" + space + "', 'row-1', 'party_contacts', 'party_contacts:k1', 0, '" +
                           contact + "', '" + core::sha256_hex(contact) + "', 'generated_unconfirmed', " + t + ", " + t + ")");
        exec_unguarded("case_overview_host_projection_contracts",
                       "INSERT INTO case_overview_host_projection_contracts (projection_id, data_space_id, case_file_id, "
                       "report_version_id, report_version, workbench_document_id, workbench_document_version, body_sha256, "
                       "contract_state, case_elements_json, case_elements_sha256, ignored_key_count, rule_version, "
                       "created_at) VALUES ('" + projection + "', '" + space + "', '" + case_id + "', 'rv-" + space + "', 2, 'docr-" + space + "', 3, " +
                           h + ", 'case_elements_present', '" + elements + "', '" + core::sha256_hex(elements) +
                           "', 0, 'case_overview_case_elements_v1', " + t + ")");
        exec_unguarded("case_overview_host_projection_receipts",
                       "INSERT INTO case_overview_host_projection_receipts (receipt_id, data_space_id, case_file_id, "
                       "projection_id, report_head_id, head_revision, report_version_id, report_version, "
                       "workbench_document_id, workbench_document_version, body_sha256, projection_payload_sha256, "
                       "provenance_kind, rule_version, created_at) VALUES ('rc-" + space + "', '" + space + "', '" +
                           case_id + "', '" + projection + "', '" + head + "', 1, 'rv-" + space + "', 2, 'docr-" + space + "', 3, " + h + ", " + sha +
                           ", 'host_rule', 'case_overview_section_seven_v1', " + t + ")");
    }

    // The record's text with this test's ids replaced by fixed names.
    std::string normalised(const Json& value) {
        std::string text = value.dump(2);
        replace_all(text, projection, "<projection>");
        replace_all(text, source_doc, "<document>");
        replace_all(text, head, "<head>");
        replace_all(text, procedure_id, "<procedure>");
        replace_all(text, case_id, "<case>");
        replace_all(text, space, "<space>");
        return text;
    }

    UpdateCaseOverviewValueRequest elements_request(std::string field, Json value, int64_t expected = 0) {
        return {case_id, "case_elements", "case_elements:overview", std::move(field), std::move(value), expected};
    }

    std::expected<Json, std::string> write(const UpdateCaseOverviewValueRequest& r,
                                           OverviewWriter writer = OverviewWriter::manual) {
        return write_case_overview_value(database().pool(), space, r, writer, std::nullopt);
    }

    std::string procedure_id, head, projection, source_doc;
};

TEST_F(CaseDetailTest, DetailAndOverviewMatchTheirGoldenRecords) {
    auto detail = load_case_detail_answer(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    std::vector<std::string> keys;
    for (auto it = detail->begin(); it != detail->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"projectProcedureStage", "caseId", "title", "primaryClassification",
                                              "currentProcedure", "procedures", "overview", "materials", "timeline",
                                              "tasks", "reports", "lawyerStance"}));
    const std::string detail_text = normalised(*detail);
    if (std::getenv("QM_WRITE_GOLDEN")) std::ofstream(std::string(QM_CASE_DETAIL_TESTDATA) + "/case_detail.json") << detail_text;
    EXPECT_EQ(detail_text, read_golden("case_detail.json"));

    auto overview = load_case_overview_answer(database().pool(), space, case_id);
    ASSERT_TRUE(overview) << overview.error();
    const std::string overview_text = normalised(*overview);
    if (std::getenv("QM_WRITE_GOLDEN")) std::ofstream(std::string(QM_CASE_DETAIL_TESTDATA) + "/case_overview.json") << overview_text;
    EXPECT_EQ(overview_text, read_golden("case_overview.json"));
}

// A case projected only by the older, agent-written family still shows its
// board, as long as that projection is intact; a trusted host projection
// always comes first.
TEST_F(CaseDetailTest, TheOlderProjectionFamilyIsShownOnlyWithoutAHostProjectionAndWhenIntact) {
    const std::string contact = R"({"name":"李四","role":"被告"})";
    testing::LegacyProjection legacy_projection;
    legacy_projection.id = "lp-" + space;
    legacy_projection.data_space_id = space;
    legacy_projection.case_file_id = case_id;
    legacy_projection.report_head_id = head;
    legacy_projection.report_version_id = "rv-" + space;
    legacy_projection.report_version = 2;
    legacy_projection.catalog_id = "cat-1";
    legacy_projection.catalog_manifest_sha256 = std::string(64, 'b');
    legacy_projection.workbench_document_id = "docr-" + space;
    legacy_projection.workbench_document_version = 3;
    legacy_projection.body_sha256 = std::string(64, 'b');
    legacy_projection.contacts = {contact};
    const std::string legacy = legacy_projection.id;
    auto seed_legacy = [&](const std::string& row_sha, const std::string& receipt_run) {
        auto p = legacy_projection;
        p.row_sha256 = row_sha;
        p.receipt_writer_run_id = receipt_run;
        for (const auto& [table, sql] : testing::legacy_projection_inserts(p)) exec_unguarded(table, sql);
    };
    auto board = [&]() {
        auto conn = database().pool().acquire();
        EXPECT_TRUE(conn);
        auto read = load_case_elements_projection(conn->get(), space, case_id, nullptr);
        EXPECT_TRUE(read) << (read ? "" : read.error());
        return read.value_or(Json());
    };
    auto clear_legacy = [&]() {
        for (const auto& [table, sql] : testing::legacy_projection_deletes(legacy_projection)) exec_unguarded(table, sql);
    };

    seed_legacy(core::sha256_hex(contact), "run-1");
    EXPECT_EQ(board()["projectionId"], projection);  // the host projection comes first

    exec_unguarded("case_overview_host_projection_receipts",
                   "DELETE FROM case_overview_host_projection_receipts WHERE projection_id = '" + projection + "'");
    const Json shown = board();
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["projectionId"], legacy);
    ASSERT_EQ(shown["rows"].size(), 1u);  // no case elements without a contract
    EXPECT_EQ(shown["rows"][0]["values"]["name"], "李四");
    EXPECT_EQ(shown["rows"][0]["status"], "generated_unconfirmed");

    const struct {
        const char* name;
        std::string row_sha, receipt_run;
    } broken[] = {
        {"a row whose digest disagrees with its payload", std::string(64, 'c'), "run-1"},
        {"a receipt of another writer run", core::sha256_hex(contact), "run-2"},
    };
    for (const auto& b : broken) {
        clear_legacy();
        seed_legacy(b.row_sha, b.receipt_run);
        EXPECT_TRUE(board().is_null()) << b.name;
    }
}

TEST_F(CaseDetailTest, AConfirmedMaterialRootWithoutInventoryListsNoItems) {
    exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
         "file_identity, confirmed_at, updated_at) VALUES ('root-" + space + "', '" + space + "', 'case', '" + case_id +
         "', '/案件/材料', '/案件/材料', 'linux:1:" + space + "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    auto detail = load_case_detail(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    const Json& materials = (*detail)["materials"];
    EXPECT_EQ(materials["materialRootConfirmed"], true);
    EXPECT_EQ(materials["inventory"], nullptr);
    EXPECT_TRUE(materials["items"].empty());
    EXPECT_EQ(materials["coverage"]["snapshotState"], "preliminary");
}

// A sealed inventory whose materials carry awkward stored values: quotes,
// backslashes, control characters, invalid UTF-8, a character beyond U+FFFF,
// integers past 2^53, two revisions of one source and a match found only by
// its path.
class CaseDetailMaterialsTest : public CaseDetailTest {
protected:
    void SetUp() override {
        CaseDetailTest::SetUp();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        root = "root-" + space;
        exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + root + "', '" + space + "', 'case', '" + case_id +
             "', '/案件/材料', '/案件/材料', 'linux:1:" + space + "', " + t + ", " + t + ")");
        materials::InventoryRevisionInput in;
        in.revision_id = "inv-" + space;
        in.data_space_id = space;
        in.case_file_id = case_id;
        in.material_root_id = root;
        in.warning_codes = {"walk_partial"};
        in.items = {item("证据/\"借条\" 原件\\扫描.pdf", "借条"), item("一审/起诉状.docx", "起诉状"),
                    item("证据/转账\t记录.txt", "转账"), item("录音/通话.m4a", "", materials::HandlingState::unsupported,
                                                          "audio_transcription_pending"),
                    item(".git/config", "", materials::HandlingState::rule_excluded, "configured_ignored_directory")};
        {
            auto txn = begin();
            auto sealed = materials::seal_inventory_revision(txn->conn(), in);
            ASSERT_TRUE(sealed) << sealed.error().text();
            ASSERT_TRUE(txn->commit());
        }
        // The receipt: two revisions of one source, the newer one named by its source reference.
        material(in.items[0], *in.items[0].source_ref, "sv-old", 1, "verified", "receipt-old");
        material(in.items[0], *in.items[0].source_ref, "sv-new", 2, "partial", "receipt");
        metadata("receipt", "'借条\"原件\"' || char(1) || char(9) || char(10) || CAST(X'E4B8' AS TEXT) || '\\'", "'high'",
                 "'证据材料\xF0\x9F\x93\x8E'", "9007199254740993");
        exec_raw("case_material_party_sides", "INSERT INTO case_material_party_sides (data_space_id, document_link_id, party_side, created_at) VALUES "
                 "('" + space + "', 'dl-receipt-" + space + "', '原告', " + t + "), ('" + space + "', 'dl-receipt-" + space +
                 "', '第三人', " + t + ")");
        // The complaint: its binding's source reference is stale, its path still matches.
        material(in.items[1], "source:stale", "sv-docx", 1, "verified", "complaint");
        metadata("complaint", "NULL", "NULL", "NULL", "1");
        exec_raw("source_view_provenance", "INSERT INTO source_view_provenance (source_view_id, data_space_id, origin, extraction_backend, "
                 "ocr_artifact_id, text_sha256, created_at) VALUES ('sv-docx-" + space + "', '" + space + "', 'new_ocr', 'ocr_box', "
                 "'ocr-1', '" + std::string(64, 'b') + "', " + t + ")");
        exec_raw("material_exclusions", "INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, relative_path, "
                 "recursive, source, state, reason_code, revision, created_at, updated_at) VALUES ('ex-" + space + "', '" +
                 space + "', '" + root + "', 'folder', '.git', 1, 'user', 'active', 'user_excluded', 1, " + t + ", " + t + ")");
    }

    materials::ObservedInventoryItem item(std::string path, std::string content,
                                          materials::HandlingState h = materials::HandlingState::processable,
                                          std::optional<std::string> reason = std::nullopt) {
        materials::ObservedInventoryItem i;
        i.native_path = materials::NativeRelativePath{path, path, path.substr(path.rfind('/') + 1),
                                                      materials::NativePathCodec::unix_bytes};
        i.byte_size = content.size();
        i.handling_state = h;
        i.reason_code = std::move(reason);
        if (h == materials::HandlingState::processable) {
            i.source_sha256 = core::sha256_hex(content);
            i.file_identity = "linux:1:" + std::to_string(content.size());
            i.source_ref = "source:" + core::sha256_hex(path).substr(0, 32);
            i.modified_at = "1700000000000000000";
        }
        return i;
    }

    // Writes with the database's checks and guards off, as stored values may
    // be older than them.
    void exec_raw(const std::string& table, const std::string& sql) {
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->get().exec("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON"));
        std::vector<std::pair<std::string, std::string>> triggers;
        {
            auto t = conn->get().prepare_uncached("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1");
            ASSERT_TRUE(t);
            ASSERT_TRUE(t->bind(1, table));
            while (*t->step()) triggers.emplace_back(t->column_text(0), t->column_text(1));
        }
        for (const auto& tr : triggers) ASSERT_TRUE(conn->get().exec("DROP TRIGGER " + tr.first));
        auto done = conn->get().exec(sql);
        for (const auto& tr : triggers) ASSERT_TRUE(conn->get().exec(tr.second));
        ASSERT_TRUE(conn->get().exec("PRAGMA foreign_keys = ON; PRAGMA ignore_check_constraints = OFF"));
        ASSERT_TRUE(done) << done.error().text();
    }

    // One active source view of its own document and link, bound to the root.
    void material(const materials::ObservedInventoryItem& of, const std::string& source_ref, const std::string& sv,
                  int64_t revision, const std::string& quality, const std::string& link) {
        const std::string t = "'2026-01-02T00:00:00+00:00'", dl = "dl-" + link + "-" + space,
                          doc = "doc-" + link + "-" + space, view = sv + "-" + space;
        exec_raw("documents", "INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" +
                 doc + "', '" + space + "', '" + *of.source_sha256 + "', '" + core::sha256_hex(link) + "', " + t + ")");
        exec_raw("document_links", "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
                 "file_identity, linked_at) VALUES ('" + dl + "', '" + space + "', '" + doc + "', '" + case_id + "', 'p', "
                 "'/p/" + link + "', 'linux:9:" + link + "', " + t + ")");
        exec_raw("source_views", "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
                 "quality_state, revision, created_at, activated_at) VALUES ('" + view + "', '" + space + "', '" + dl +
                 "', 'cv-" + view + "', 'active', 'derived/" + sv + ".md', '" + quality + "', " +
                 std::to_string(revision) + ", " + t + ", " + t + ")");
        std::string path = of.native_path.display_relative_path;
        replace_all(path, "'", "''");
        exec_raw("source_view_source_bindings", "INSERT INTO source_view_source_bindings (source_view_id, data_space_id, material_root_id, "
                 "material_observation_id, source_ref, relative_path, created_at) VALUES ('" + view + "', '" + space +
                 "', '" + root + "', 'obs-" + view + "', '" + source_ref + "', '" + path + "', " + t + ")");
    }

    void metadata(const std::string& link, const std::string& display_name, const std::string& importance,
                  const std::string& category, const std::string& revision) {
        exec_raw("case_material_metadata", "INSERT INTO case_material_metadata (data_space_id, case_file_id, document_link_id, display_name, "
                 "importance, category, evidence_attitude, submission_stage, revision, created_at, updated_at) VALUES ('" +
                 space + "', '" + case_id + "', 'dl-" + link + "-" + space + "', " + display_name + ", " + importance + ", " + category +
                 ", '有利', NULL, " + revision + ", '2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00')");
    }

    std::string root;
};

TEST_F(CaseDetailMaterialsTest, TheAnswerTextIsTheDetailWrittenAsJson) {
    auto detail = load_case_detail(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    auto text = load_case_detail_text(database().pool(), space, case_id);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, core::to_json_text(*detail));

    // The awkward values did reach the items, as the page reads them.
    auto parsed = core::parse_json(*text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    const Json& items = (*parsed)["materials"]["items"];
    ASSERT_EQ(items.size(), 5u);
    std::map<std::string, Json> by_path;
    for (const auto& i : items) by_path[i["relativePath"].get<std::string>()] = i;
    const Json& receipt = by_path.at("证据/\"借条\" 原件\\扫描.pdf");
    EXPECT_EQ(receipt["documentLinkId"], "dl-receipt-" + space);
    EXPECT_TRUE(receipt["contentKey"].get<std::string>().ends_with(":sv-new-" + space + ":2"));
    EXPECT_EQ(receipt["qualityState"], "partial");
    EXPECT_EQ(receipt["displayName"], "借条\"原件\"\x01\t\n\xEF\xBF\xBD\\");
    EXPECT_EQ(receipt["metadataRevision"], int64_t{9007199254740993});
    EXPECT_EQ(receipt["partySides"].size(), 2u);
    EXPECT_EQ(receipt["category"], "证据材料\xF0\x9F\x93\x8E");
    const Json& complaint = by_path.at("一审/起诉状.docx");
    EXPECT_EQ(complaint["documentLinkId"], "dl-complaint-" + space);
    EXPECT_EQ(complaint["displayName"], nullptr);
    EXPECT_EQ(complaint["imageOnlyDocx"], true);
    EXPECT_EQ(by_path.at("证据/转账\t记录.txt")["contentKey"], nullptr);
    EXPECT_EQ(by_path.at("录音/通话.m4a")["processingState"], "pending");
    EXPECT_EQ((*parsed)["materials"]["exclusions"].size(), 1u);

    // The answer the command sends is the same text, in ASCII, on the first
    // read of the inventory as on those after it.
    auto answer = load_case_detail_answer_text(database().pool(), space, case_id);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json_text_in_ascii(*text));
    EXPECT_TRUE(std::all_of(answer->begin(), answer->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    auto sent = core::parse_json(*answer);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(*sent == *parsed);
}

// Each material's summary and type come from the newest catalog holding a
// read entry of its source view at its revision; older catalogs, failed
// entries and entries of another revision are passed over.
TEST_F(CaseDetailMaterialsTest, AMaterialsSummaryIsTheNewestReadCatalogEntryOfItsView) {
    const std::string h = std::string(64, 'a');
    auto manifest = [](const std::string& id) { return core::sha256_hex("catalog:" + id); };
    auto catalog = [&](const std::string& id, int revision, const std::string& at) {
        exec_raw("case_overview_material_catalogs",
                 "INSERT INTO case_overview_material_catalogs (id, data_space_id, analysis_job_id, case_file_id, "
                 "material_root_id, catalog_revision, source_manifest_sha256, catalog_manifest_sha256, entry_count, "
                 "created_at) VALUES ('" + id + "-" + space + "', '" + space + "', 'job-c', '" + case_id + "', '" + root +
                     "', " + std::to_string(revision) + ", '" + h + "', '" + manifest(id) + "', 1, '" + at + "')");
    };
    auto entry = [&](const std::string& catalog_id, const std::string& view, int view_revision, const std::string& status,
                     const std::string& summary, const std::string& type) {
        exec_raw("case_overview_material_catalog_entries",
                 "INSERT INTO case_overview_material_catalog_entries (catalog_id, data_space_id, analysis_job_id, "
                 "case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256, ordinal, "
                 "catalog_item_ref, source_ref, source_view_id, source_view_revision, content_version_id, file_name, "
                 "material_type, controlled_summary, processing_status, page_count, token_estimate, created_at) VALUES ('" +
                     catalog_id + "-" + space + "', '" + space + "', 'job-c', '" + case_id + "', '" + root + "', '" + h +
                     "', '" + manifest(catalog_id) + "', 0, 'case-material:" + catalog_id + "', 'case-source:" + catalog_id + "', '" + view +
                     "-" + space + "', " + std::to_string(view_revision) + ", 'cv', 'f.pdf', '" + type + "', '" + summary +
                     "', '" + status + "', 1, 0, '2026-01-02T00:00:00+00:00')");
    };
    catalog("older", 1, "2026-02-01T00:00:00+00:00");
    entry("older", "sv-new", 2, "ready", "旧目录的摘要", "contract");
    catalog("newer", 2, "2026-02-02T00:00:00+00:00");
    entry("newer", "sv-new", 2, "partial", "新目录的摘要", "evidence");
    catalog("failed", 3, "2026-02-03T00:00:00+00:00");
    entry("failed", "sv-new", 2, "failed", "失败条目", "unknown");
    catalog("stale", 4, "2026-02-04T00:00:00+00:00");
    entry("stale", "sv-new", 1, "ready", "旧修订的摘要", "notice");
    entry("stale-docx", "sv-docx", 1, "ready", "起诉状摘要", "pleading");  // a catalog row that is not there

    auto detail = load_case_detail(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    std::map<std::string, Json> by_path;
    for (const auto& i : (*detail)["materials"]["items"]) by_path[i["relativePath"].get<std::string>()] = i;
    const Json& receipt = by_path.at("证据/\"借条\" 原件\\扫描.pdf");
    EXPECT_EQ(receipt["summary"], "新目录的摘要");
    EXPECT_EQ(receipt["materialType"], "evidence");
    const Json& complaint = by_path.at("一审/起诉状.docx");
    EXPECT_EQ(complaint["summary"], nullptr);
    EXPECT_EQ(complaint["materialType"], nullptr);
}

TEST(CaseReadErrors, TwoTextsAreAnsweredByTheirWordsAndTheRestAsFailedReads) {
    const struct {
        std::string error, answer;
    } cases[] = {
        {"当前案件没有满足消费契约的总览报告版本",
         "case_overview_report_unavailable: 当前案件没有满足消费契约的总览报告版本"},
        {"初次分析真实执行失败：当前案件没有满足消费契约的总览报告版本",
         "case_overview_report_unavailable: 初次分析真实执行失败：当前案件没有满足消费契约的总览报告版本"},
        {"refill_case_overview_projection_v5 failed", "case_overview_projection_pending: refill_case_overview_projection_v5 failed"},
        // Near the words is not the words.
        {"当前案件没有总览报告版本", "case_read_failed_load_case_detail: 当前案件没有总览报告版本"},
        {"refill_case_overview_projection failed", "case_read_failed_load_case_detail: refill_case_overview_projection failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(map_case_read_error("load_case_detail", c.error, false), c.answer) << c.error;
}

TEST(CaseDetailText, CharactersBeyondAsciiBecomeEscapes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {R"({"a":[1,null,"x\"y"]})", R"({"a":[1,null,"x\"y"]})"},
        {"\"借条\"", R"("\u501f\u6761")"},
        {"\"\xF0\x9F\x98\x80 é\"", R"("\ud83d\ude00 \u00e9")"},
        {"\"\xEF\xBF\xBD\x7F\"", "\"\\ufffd\x7F\""},
        {"\"\xE4\xB8\"", R"("\ufffd")"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text_in_ascii(c.in), c.out) << c.in;
}

TEST_F(CaseDetailMaterialsTest, ANewlySealedInventoryReplacesTheOneReadBefore) {
    auto first = load_case_detail(database().pool(), space, case_id);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ((*first)["materials"]["items"].size(), 5u);
    materials::InventoryRevisionInput next;
    next.revision_id = "inv2-" + space;
    next.data_space_id = space;
    next.case_file_id = case_id;
    next.material_root_id = root;
    next.scan_generation = 2;
    next.baseline_generation = 1;
    next.completeness = materials::InventoryCompleteness::partial;
    next.items = {item("二审/上诉状.pdf", "上诉状")};
    {
        auto txn = begin();
        auto sealed = materials::seal_inventory_revision(txn->conn(), next);
        ASSERT_TRUE(sealed) << sealed.error().text();
        ASSERT_TRUE(txn->commit());
    }
    auto again = load_case_detail_text(database().pool(), space, case_id);
    ASSERT_TRUE(again) << again.error();
    auto parsed = core::parse_json(*again);
    ASSERT_TRUE(parsed) << parsed.error().text();
    const Json& materials = (*parsed)["materials"];
    EXPECT_EQ(materials["inventory"]["revisionId"], "inv2-" + space);
    EXPECT_EQ(materials["inventory"]["scanCompleteness"], "partial");
    ASSERT_EQ(materials["items"].size(), 1u);
    EXPECT_EQ(materials["items"][0]["relativePath"], "二审/上诉状.pdf");
    // The answer the command sends is written from the new inventory's items.
    auto answer = load_case_detail_answer_text(database().pool(), space, case_id);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json_text_in_ascii(*again));
}

TEST_F(CaseDetailTest, AFailedJobShowsItsLastFailureAndBatchActions) {
    const std::string t = "'2026-03-06T08:00:00+00:00'", job = "job-" + space;
    exec_unguarded("agent_tasks", "INSERT INTO agent_tasks (id, data_space_id, title, state, revision, created_at, "
                                  "updated_at) VALUES ('task-" + space + "', '" + space + "', '案件分析', 'failed', 3, " +
                                      t + ", " + t + ")");
    exec_unguarded("analysis_jobs",
                   "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
                   "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, phase, revision, created_at, "
                   "updated_at, terminal_at, publication_fence_state) VALUES ('" + job + "', '" + space + "', 'task-" + space +
                       "', 'case_file', '" + case_id + "', 'root-x', 1, 'initial_case_analysis', 'skills-1', '{}', 'failed', NULL, 4, " + t + ", " + t + ", " + t + ", 'open')");
    exec_unguarded("analysis_job_failures",
                   "INSERT INTO analysis_job_failures (id, data_space_id, analysis_job_id, job_revision, phase, reason_code, "
                   "message, created_at) VALUES ('fail-" + space + "', '" + space + "', '" + job +
                       "', 4, 'analyzing', 'provider_unavailable', '分析服务不可用', " + t + ")");
    auto detail = load_case_detail(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    const Json& analysis = (*detail)["materials"]["analysis"];
    EXPECT_EQ(analysis["state"], "failed");
    EXPECT_EQ(analysis["taskRevision"], 3);
    EXPECT_EQ(analysis["stopState"], "unavailable");
    EXPECT_EQ(analysis["failureBatchActions"], (Json{"retry_failures", "exclude_failures"}));
    EXPECT_EQ(analysis["queuePosition"], nullptr);
    EXPECT_EQ(analysis["lastFailure"], (Json{{"reasonCode", "provider_unavailable"}, {"message", "分析服务不可用"},
                                             {"occurredAt", "2026-03-06T08:00:00+00:00"}, {"phase", "analyzing"}}));
    EXPECT_EQ((*detail)["overview"]["schemaProjection"]["blocks"][4]["fields"][1]["value"], "材料分析失败");
}

TEST_F(CaseDetailTest, AnObservingJobShowsTheEarliestFileInPreparation) {
    const std::string t = "'2026-03-06T08:00:00+00:00'", job = "job-" + space;
    exec_unguarded("agent_tasks", "INSERT INTO agent_tasks (id, data_space_id, title, state, revision, created_at, "
                                  "updated_at) VALUES ('task-" + space + "', '" + space + "', '案件分析', 'running', 1, " +
                                      t + ", " + t + ")");
    exec_unguarded("analysis_jobs",
                   "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
                   "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, phase, revision, created_at, "
                   "updated_at, publication_fence_state, active_worker_id) VALUES ('" + job + "', '" + space + "', 'task-" +
                       space + "', 'case_file', '" + case_id + "', 'root-x', 1, 'initial_case_analysis', 'skills-1', "
                       "'{}', 'running', 'observing', 2, " + t + ", " + t + ", 'open', 'worker-1')");
    auto first = recognition::register_material_progress(job, "unit:prelink:1", "证据/借条扫描.pdf");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto second = recognition::register_material_progress(job, "unit:prelink:2", "起诉状.pdf");
    auto third = recognition::register_material_progress(job, "unit:prelink:3", "转账截图.jpg");
    recognition::set_material_progress_backend(job, "unit:prelink:1", "本地识别服务");
    recognition::set_material_progress_phase(job, "unit:prelink:1", "", "processing");
    auto live = recognition::read_live_source_preparation(job);
    ASSERT_TRUE(first && second && third && live);

    auto detail = load_case_detail(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    const Json& preparation = (*detail)["materials"]["analysis"]["currentSourcePreparation"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : preparation.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"fileName", "backendLabel", "phase", "startedAt", "phaseStartedAt",
                                              "additionalCount"}));
    EXPECT_EQ(preparation["fileName"], "借条扫描.pdf");
    EXPECT_EQ(preparation["backendLabel"], "本地识别服务");
    EXPECT_EQ(preparation["phase"], "processing");
    EXPECT_EQ(preparation["startedAt"], core::format_rfc3339(live->started_at));
    EXPECT_TRUE(preparation["startedAt"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(preparation["additionalCount"], 2);

    // In any other phase the line is not shown, live preparations or not.
    exec_unguarded("analysis_jobs", "UPDATE analysis_jobs SET phase = 'analyzing' WHERE id = '" + job + "'");
    detail = load_case_detail(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ((*detail)["materials"]["analysis"]["currentSourcePreparation"], nullptr);
}

TEST_F(CaseDetailTest, ScopeRefusalsAnswerTheMappedText) {
    const std::string refusal =
        "case_read_failed_load_case_detail: case_read_scope_not_found: 当前 DataSpace 不存在该活动 CaseFile";
    EXPECT_EQ(load_case_detail_answer(database().pool(), space, "no-such-case").error(), refusal);
    EXPECT_EQ(load_case_detail_answer(database().pool(), core::new_uuid_v4(), case_id).error(), refusal);
    EXPECT_EQ(load_case_overview_answer(database().pool(), space, "no-such-case").error(),
              "case_overview_scope_not_found: 当前 DataSpace 不存在该活动案件");
    exec("UPDATE case_files SET archived_at = '2026-04-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    EXPECT_EQ(load_case_detail_answer(database().pool(), space, case_id).error(), refusal);
}

TEST_F(CaseDetailTest, ALaggingProjectionIsHealedOnceAndARegressionIsRefused) {
    const int64_t before = revision();
    exec("UPDATE case_domain_revisions SET current_revision = current_revision + 1 WHERE case_file_id = '" + case_id + "'");
    auto stale = resolve_case_overview_scope(database().pool(), space, case_id);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().starts_with("case_projection_stale:")) << stale.error();
    auto healed = load_case_overview_answer(database().pool(), space, case_id);
    ASSERT_TRUE(healed) << healed.error();
    EXPECT_EQ((*healed)["projection"]["domainRevision"], before + 1);
    auto detail = load_case_detail_answer(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ((*detail)["overview"]["schemaProjection"]["domainRevision"], before + 1);

    exec("UPDATE case_domain_revisions SET current_revision = current_revision - 1 WHERE case_file_id = '" + case_id + "'");
    EXPECT_EQ(heal_case_projection(database().pool(), space, case_id).error(), "case_projection_heal_revision_regressed");
    EXPECT_EQ(load_case_detail_answer(database().pool(), space, case_id).error(),
              "case_read_failed_load_case_detail: case_projection_heal_revision_regressed");
    EXPECT_EQ(heal_case_projection(database().pool(), space, "no-such-case").error(),
              "case_projection_heal_revision_missing");
}

TEST_F(CaseDetailTest, OverviewValueWritesCompareAndSetTheirRevision) {
    struct Case {
        std::string name;
        UpdateCaseOverviewValueRequest request;
        std::string expected_error;  // empty: succeeds
        Json expected_value;
        int64_t expected_revision = 0;
    };
    const std::vector<Case> cases = {
        {"first write", elements_request("cause", "  买卖合同纠纷 "), "", "买卖合同纠纷", 1},
        {"same request again", elements_request("cause", "买卖合同纠纷"), "概览值已变化，请刷新后重试"},
        {"next revision", elements_request("cause", "   ", 1), "", nullptr, 2},
        {"expected revision without override", elements_request("filed_at", "2026-01-02", 1), "概览值已变化，请刷新后重试"},
        {"number", elements_request("client", 12), "概览值只能是文本或留空"},
        {"4001 characters", elements_request("note", std::string(4001, 'x')), "概览值只能是文本或留空"},
        {"4000 characters", elements_request("note", std::string(4000, 'x')), "", std::string(4000, 'x'), 1},
        {"case domain is not overridable", elements_request("case_domain", "x"), "概览值字段无效"},
        {"negative revision", elements_request("client", "李四", -1), "概览值 expected_revision 无效"},
        {"blank logical key", {case_id, "party_contacts", " ", "name", "李四", 0}, "概览值身份无效"},
        {"is_our_side text", {case_id, "party_contacts", "party_contacts:k1", "is_our_side", "是", 0}, "我方标记只能是是、否或留空"},
        {"contact row", {case_id, "party_contacts", "party_contacts:k1", "is_our_side", true, 0}, "", true, 1},
        {"missing row", {case_id, "fee_records", "fee_records:none", "item", "律师费", 0},
         "当前案件总览表中找不到要修改的记录，请刷新后重试"},
    };
    for (const auto& c : cases) {
        auto written = write(c.request);
        if (c.expected_error.empty()) {
            ASSERT_TRUE(written) << c.name << ": " << written.error();
            EXPECT_EQ((*written)["value"], c.expected_value) << c.name;
            EXPECT_EQ((*written)["revision"], c.expected_revision) << c.name;
            EXPECT_EQ((*written)["sourceReportVersion"], 2) << c.name;
        } else {
            ASSERT_FALSE(written) << c.name;
            EXPECT_EQ(written.error(), c.expected_error) << c.name;
        }
    }
    // A manual override cannot be replaced by the assistant.
    EXPECT_EQ(write(elements_request("cause", "x", 2), OverviewWriter::assistant).error(), "该概览值已由人工修改，助手不得覆盖");

    // The overrides are laid over the report projection the case page shows.
    auto detail = load_case_detail(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    const Json& rows = (*detail)["overview"]["reportProjection"]["rows"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["values"]["is_our_side"], true);
    EXPECT_EQ(rows[1]["tableName"], "case_elements");
    EXPECT_EQ(rows[1]["values"]["cause"], nullptr);
    EXPECT_EQ(rows[1]["valueOverrides"][0],
              (Json{{"fieldName", "cause"}, {"value", nullptr}, {"reportValue", "民间借贷纠纷"}, {"valueSource", "manual"},
                    {"revision", 2}, {"differsFromReport", true}}));
}

TEST_F(CaseDetailTest, OurSideRecordsOrClearsTheLawyersStance) {
    auto stance = [&] {
        return scalar("SELECT COUNT(*) FROM case_lawyer_stance WHERE case_file_id = '" + case_id + "'");
    };
    auto recorded = write(elements_request("our_side", "原告"));
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ((*recorded)["stanceRecorded"], true);
    EXPECT_EQ(text("SELECT our_side || '/' || source FROM case_lawyer_stance WHERE case_file_id = '" + case_id + "'"),
              "原告方/overview_edit");
    auto unrecognised = write(elements_request("our_side", "路人", 1));
    ASSERT_TRUE(unrecognised) << unrecognised.error();
    EXPECT_EQ((*unrecognised)["stanceRecorded"], false);
    EXPECT_EQ(stance(), 0);
    auto blank = write(elements_request("our_side", nullptr, 2));
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ((*blank)["stanceRecorded"], nullptr);
}

TEST_F(CaseDetailTest, TheDetailNamesTheSideTheLawyerDeclared) {
    auto detail = load_case_detail(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ((*detail)["lawyerStance"], nullptr);
    ASSERT_TRUE(write(elements_request("our_side", "被告（反诉原告）")));
    ASSERT_TRUE(write(elements_request("client", "  赵六  ")));
    detail = load_case_detail(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ((*detail)["lawyerStance"], (Json{{"ourSide", "被告方"}, {"client", "赵六"}}));
}

TEST_F(CaseDetailTest, ABankruptcyLinkedCaseOnlyTakesTheBankruptcyStage) {
    // A project of this installation's workbench (the data space's local user).
    exec("INSERT INTO bankruptcy_local_projects (id, installation_id, name, case_id, created_at, updated_at) SELECT 'bp-" +
         space + "', installation_id, '破产项目', '" + case_id +
         "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM execution_principals WHERE id = '" +
         principal + "'");
    const std::string refusal = "这个案件已关联破产项目，当前程序为破产。解除项目关联后才能改为其他程序或状态。";
    EXPECT_EQ(write(elements_request("procedure_stage", "一审")).error(), refusal);
    EXPECT_EQ(write(elements_request("procedure_stage", "破产 ")).error(), refusal);
    EXPECT_EQ(write(elements_request("case_status", nullptr)).error(), refusal);
    EXPECT_TRUE(write(elements_request("procedure_stage", "破产")));
    EXPECT_TRUE(write(elements_request("case_status", "已结案")));
    auto detail = load_case_detail(database().pool(), space, case_id);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ((*detail)["projectProcedureStage"], "破产");
}

TEST_F(CaseDetailTest, ClassificationChangesAreGovernedWrites) {
    struct Case {
        std::string case_id, requested, expected;
    };
    const std::vector<Case> refusals = {
        {case_id, "civil_commercial", "case_classification_unchanged"},
        {" " + case_id, "criminal", "case_classification_invalid_input"},
        {"", "criminal", "case_classification_invalid_input"},
        {case_id, "Criminal", "case_classification_invalid_input"},
        {"no-such-case", "criminal", "case_classification_scope_not_found"},
    };
    const int64_t before = revision();
    for (const auto& c : refusals)
        EXPECT_EQ(change_case_classification_for(database().pool(), space, principal, c.case_id, c.requested).error(),
                  c.expected)
            << c.case_id << " " << c.requested;
    EXPECT_EQ(revision(), before);
    auto changed = change_case_classification_for(database().pool(), space, principal, case_id, "enforcement");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ((*changed)["from"], "civil_commercial");
    EXPECT_EQ((*changed)["to"], "enforcement");
    EXPECT_EQ((*changed)["baseRevision"], before);
    EXPECT_EQ((*changed)["resultRevision"], before + 1);
    EXPECT_EQ(text("SELECT scenario FROM case_files WHERE id = '" + case_id + "'"), "enforcement");
    // The projection followed in the same write, so the page reads at once.
    auto overview = load_case_overview_answer(database().pool(), space, case_id);
    ASSERT_TRUE(overview) << overview.error();
    EXPECT_EQ((*overview)["projection"]["primaryClassification"], "enforcement");
}


// The question of a run proposing 一审 for procedure_stage, as the agent store
// records it when the question is asked, and answered by the lawyer.
class OverviewConfirmationTest : public CaseDetailTest {
protected:
    std::string ask_and_answer(const std::string& request_id) {
        const std::string t = "'2026-03-03T08:00:00+00:00'";
        const std::string question = "本案的程序阶段是一审吗?";
        const std::string questions =
            R"([{"question":")" + question + R"(","options":["一审","二审"],"trusted_confirmation":{"field_name":"procedure_stage","candidate_option":"一审"}}])";
        exec_unguarded("workbench_workspaces",
                       "INSERT OR IGNORE INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, "
                       "created_at, updated_at) VALUES ('ws-" + space + "', '" + space + "', 'case', '" + case_id +
                           "', '案件台', 1, " + t + ", " + t + ")");
        exec_unguarded("workbench_user_input_requests",
                       "INSERT INTO workbench_user_input_requests (request_id, data_space_id, workspace_id, session_id, "
                       "run_id, run_epoch, questions_json, questions_sha256, state, revision, answer_operation_request_id, "
                       "created_at, updated_at, answered_at) VALUES ('" + request_id + "', '" + space + "', 'ws-" + space +
                           "', 'ses-1', 'run-" + request_id + "', 1, '" + questions + "', '" + core::sha256_hex(questions) +
                           "', 'answered', 2, 'op-" + request_id + "', " + t + ", " + t + ", " + t + ")");
        auto expected = load_overview_confirmation_expectations(database().pool(), space, case_id, "procedure_stage");
        EXPECT_TRUE(expected && *expected);
        const std::string candidate = R"("一审")";
        exec_unguarded("workbench_case_overview_confirmations",
                       "INSERT INTO workbench_case_overview_confirmations (id, data_space_id, case_file_id, workspace_id, "
                       "session_id, run_id, run_epoch, user_input_request_id, user_input_request_revision, field_name, "
                       "candidate_value_json, candidate_value_sha256, question_sha256, selected_answer_sha256, "
                       "expected_report_version, expected_override_revision, state, created_at, updated_at) VALUES ('cf-" +
                           request_id + "', '" + space + "', '" + case_id + "', 'ws-" + space + "', 'ses-1', 'run-" + request_id + "', 1, '" +
                           request_id + "', 1, 'procedure_stage', '" + candidate + "', '" + core::sha256_hex(candidate) +
                           "', '" + core::sha256_hex(questions) + "', '" + core::sha256_hex(question + " → 一审") + "', " +
                           std::to_string((*expected)->first) + ", " + std::to_string((*expected)->second) +
                           ", 'pending', " + t + ", " + t + ")");
        return "op-" + request_id;
    }
    std::string state_of(const std::string& request_id) {
        return text("SELECT state FROM workbench_case_overview_confirmations WHERE user_input_request_id = '" + request_id + "'");
    }
};

TEST_F(OverviewConfirmationTest, PickingTheProposedStageWritesItAsTheLawyersOverride) {
    const std::string request = uid("ask");
    const std::string op = ask_and_answer(request);
    auto pending = load_pending_overview_confirmation(database().pool(), space, request, op);
    ASSERT_TRUE(pending && *pending);
    auto outcome = accept_overview_confirmation(database().pool(), space, **pending, "  本案的程序阶段是一审吗? → 一审 ", op);
    ASSERT_TRUE(outcome.confirmed);
    EXPECT_EQ(outcome.response["value"], "一审");
    EXPECT_EQ(outcome.response["valueSource"], "manual");
    EXPECT_EQ(state_of(request), "confirmed");
    EXPECT_EQ(text("SELECT value_json FROM case_overview_case_element_value_overrides WHERE case_file_id = '" + case_id +
                   "' AND field_name = 'procedure_stage'"),
              R"("一审")");
    // Answering the same request again finds nothing pending.
    auto again = load_pending_overview_confirmation(database().pool(), space, request, op);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// Readers of the board tell the stale cases apart by the warning's words;
// the warnings the board writes keep those words.
TEST(StaleWarning, EachReasonsWarningSaysItsCause) {
    using C = StaleWarningCause;
    const std::pair<std::optional<std::string>, C> cases[] = {
        {"report_version_changed", C::newer_report},
        {"report_materials_stale", C::materials_changed},
        {std::nullopt, C::other},
        {"head_missing", C::other},
    };
    for (const auto& [reason, cause] : cases)
        EXPECT_EQ(stale_warning_cause(stale_warning(reason)), cause) << reason.value_or("(none)");
}

TEST_F(OverviewConfirmationTest, AnotherAnswerOrAMovedOverrideInvalidatesTheConfirmation) {
    const std::string mismatch = uid("ask");
    const std::string op1 = ask_and_answer(mismatch);
    auto pending = load_pending_overview_confirmation(database().pool(), space, mismatch, op1);
    ASSERT_TRUE(pending && *pending);
    EXPECT_FALSE(accept_overview_confirmation(database().pool(), space, **pending, "二审", op1).confirmed);
    EXPECT_EQ(state_of(mismatch), "invalidated");

    const std::string moved = uid("ask");
    const std::string op2 = ask_and_answer(moved);
    ASSERT_TRUE(write(elements_request("procedure_stage", "二审")));  // the lawyer edits the card meanwhile
    pending = load_pending_overview_confirmation(database().pool(), space, moved, op2);
    ASSERT_TRUE(pending && *pending);
    EXPECT_FALSE(accept_overview_confirmation(database().pool(), space, **pending, "本案的程序阶段是一审吗? → 一审", op2).confirmed);
    EXPECT_EQ(state_of(moved), "invalidated");
    EXPECT_EQ(text("SELECT value_json FROM case_overview_case_element_value_overrides WHERE case_file_id = '" + case_id +
                   "' AND field_name = 'procedure_stage'"),
              R"("二审")");
    // The invalidation's reason is the write's code.
    auto stale = write_case_overview_value_coded(database().pool(), space, elements_request("procedure_stage", "一审"),
                                                 OverviewWriter::manual, std::nullopt);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "override_revision_changed");
    EXPECT_EQ(stale.error().message, "概览值已变化，请刷新后重试");
    stale = write_case_overview_value_coded(database().pool(), space, elements_request("procedure_stage", "一审", 1),
                                            OverviewWriter::manual, OverviewWriteContext{-1, std::nullopt});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "report_version_changed");
    EXPECT_EQ(stale.error().message, "案件总览已变化，请重新确认后再试");
    EXPECT_FALSE(is_allowed_overview_candidate("procedure_stage", "一审程序"));
    EXPECT_FALSE(is_allowed_overview_candidate("cause", "一审"));
    EXPECT_EQ(overview_field_log_label("cause"), "other");
}

// A case whose cause is a confirmed fact read from one page of a document.
class FieldReviewTest : public case_domain::testing::GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        {
            auto txn = begin();
            ASSERT_TRUE(case_domain::refresh_active_case_projection(txn->conn(), case_id, revision()));
            ASSERT_TRUE(txn->commit());
        }
        doc = add_document();
        fact_id = uid("fact");
        commit_ok(patch({fact(fact_id, "case.cause", "民间借贷纠纷")}, case_domain::ChangeOrigin::user,
                        case_domain::AuthorityGrant::User, {anchor(doc)}));
    }

    case_domain::FieldReadSet read_set() {
        auto overview = resolve_case_overview_scope(database().pool(), space, case_id);
        EXPECT_TRUE(overview) << overview.error();
        const auto& prov = *overview->projection.scalar_fields.at("case.cause").provenance;
        return {overview->projection.domain_revision, prov.source_revision, {fact_id},
                {doc + ":1"}, prov.user_locked ? std::optional<int64_t>(prov.source_revision) : std::nullopt};
    }

    FieldReviewRequest confirm(std::string request_id) {
        FieldReviewRequest r;
        r.request_id = std::move(request_id);
        r.case_file_id = case_id;
        r.target = case_domain::FieldTarget::scalar("case.cause");
        r.read_set = read_set();
        r.expected_domain_revision = r.read_set.domain_revision;
        return r;
    }

    FieldReviewRequest correct(std::string request_id, Json value, std::string reason = "判决书写明案由") {
        auto r = confirm(std::move(request_id));
        r.correct = true;
        r.value = std::move(value);
        r.reason = std::move(reason);
        return r;
    }

    std::string doc, fact_id;
};

TEST_F(FieldReviewTest, AConfirmationIsOneGovernedWriteAndItsReplayAnswersTheSameReceipt) {
    const int64_t before = revision();
    const auto request = confirm(uid("req"));
    auto receipt = review_case_field(database().pool(), space, request);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ((*receipt)["action"], "confirm");
    EXPECT_EQ((*receipt)["targetKey"], "v1|scalar|10:case.cause");
    EXPECT_EQ((*receipt)["baseRevision"], before);
    EXPECT_EQ((*receipt)["resultRevision"], before + 1);
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(text("SELECT state || '/' || (consumed_at = committed_at) || '/' || (new_value_sha256 = '" +
                   canonical_json_sha256("民间借贷纠纷") + "') FROM field_review_operations WHERE request_id = '" +
                   request.request_id + "'"),
              "committed/1/1");
    auto replay = review_case_field(database().pool(), space, request);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(*replay, *receipt);
    EXPECT_EQ(revision(), before + 1);
    auto other = request;
    other.correct = true;
    other.value = "x";
    other.reason = "另一理由";
    EXPECT_EQ(review_case_field(database().pool(), space, other).error(),
              "RequestConflict: request id 已绑定到不同的字段处置载荷");
    // The field is now confirmed and locked by the lawyer.
    auto overview = resolve_case_overview_scope(database().pool(), space, case_id);
    ASSERT_TRUE(overview) << overview.error();
    const auto& field = overview->projection.scalar_fields.at("case.cause");
    EXPECT_EQ(field.state, case_domain::ProjectedFieldState::confirmed);
    EXPECT_TRUE(field.provenance->user_locked);
}

TEST_F(FieldReviewTest, ACorrectionWritesTheNewValue) {
    auto receipt = review_case_field(database().pool(), space, correct(uid("req"), "买卖合同纠纷"));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ((*receipt)["action"], "correct");
    auto overview = resolve_case_overview_scope(database().pool(), space, case_id);
    ASSERT_TRUE(overview) << overview.error();
    EXPECT_EQ(overview->projection.scalar_fields.at("case.cause").value, "买卖合同纠纷");
}

TEST_F(FieldReviewTest, RefusalsNameTheirKind) {
    struct Case {
        std::string name;
        std::function<void(FieldReviewRequest&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"request id with a slash", [](auto& r) { r.request_id = "a/b"; },
         "InvalidRequest: request id、CaseFile 或 expected revision 无效"},
        {"request id of 129 bytes", [](auto& r) { r.request_id = std::string(129, 'x'); },
         "InvalidRequest: request id、CaseFile 或 expected revision 无效"},
        {"array addressing", [](auto& r) { r.target = case_domain::FieldTarget::scalar("a.0.b"); },
         "InvalidRequest: 禁止用数组下标寻址案件字段"},
        {"our side", [](auto& r) { r.target = case_domain::FieldTarget::scalar("case.our_side"); },
         "ProtectedField: 我方代理立场与精确委托当事人必须走专用确认操作"},
        {"reason with a blank", [](auto& r) { r.correct = true; r.value = "x"; r.reason = "理由 "; },
         "InvalidRequest: 纠正 reason 必须是无首尾空白的非空文本"},
        {"older revision", [](auto& r) { r.expected_domain_revision -= 1; },
         "StaleProjection: 案件 projection/domain revision 已变化"},
        {"field revision moved", [](auto& r) { r.read_set.field_revision += 1; },
         "StaleReadSet: 字段 revision、Fact、SourceView 或用户锁已变化"},
        {"lock not seen", [](auto& r) { r.read_set.user_lock_revision = r.read_set.field_revision; },
         "StaleReadSet: 字段 revision、Fact、SourceView 或用户锁已变化"},
        {"text to number", [](auto& r) { r.correct = true; r.value = 12; r.reason = "理由"; },
         "InvalidRequest: 纠正值必须保持当前正式投影字段的 JSON 类型；空值须走专用补录入口"},
        {"field without provenance", [](auto& r) { r.target = case_domain::FieldTarget::scalar("case.stage"); },
         "EvidenceUnavailable: 当前字段没有可核验 provenance"},
    };
    const int64_t before = revision();
    for (const auto& c : cases) {
        auto request = confirm(uid("req"));
        c.change(request);
        auto answer = review_case_field(database().pool(), space, request);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.expected) << c.name;
    }
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM field_review_operations WHERE case_file_id = '" + case_id + "'"), 0);
}

TEST_F(FieldReviewTest, AnAnchorOfAnOlderContentGenerationIsStale) {
    exec("INSERT INTO source_view_revisions (data_space_id, case_file_id, document_id, source_view_revision, "
         "source_sha256, extracted_text_sha256, activated_at) SELECT data_space_id, case_file_id, document_id, 2, "
         "source_sha256, extracted_text_sha256, '2026-05-01T00:00:00+00:00' FROM source_view_revisions WHERE "
         "document_id = '" + doc + "'");
    EXPECT_EQ(review_case_field(database().pool(), space, confirm(uid("req"))).error(),
              "StaleEvidence: EvidenceAnchor 已被新内容代际替换或不再活动");
}

TEST(CurrentRound, OnlyOneClearStageNamesTheRound) {
    using Rows = std::vector<LiveStageRow>;
    auto analysis = [](std::optional<std::string> link, int64_t done = 1, int64_t total = 3) {
        return LiveStageRow{"material_analysis", std::move(link), done, total};
    };
    struct Case {
        std::string name;
        Rows rows;
        Json round;
    };
    const std::vector<Case> cases = {
        {"inventory", {{"material_map", std::nullopt, 0, 0}}, "清点"},
        {"summary", {{"case_steward", std::nullopt, 0, 0}}, "汇总"},
        {"two stages", {{"material_map", std::nullopt, 0, 0}, analysis("l1")}, nullptr},
        {"four readers", {analysis("l1"), analysis("l2"), analysis("l3"), analysis("l4")}, "精读"},
        {"five readers", {analysis("l1"), analysis("l2"), analysis("l3"), analysis("l4"), analysis("l5")}, nullptr},
        {"same link twice", {analysis("l1"), analysis("l1")}, nullptr},
        {"reader without link", {analysis(std::nullopt)}, nullptr},
        {"link with a blank", {analysis(" l1")}, nullptr},
        {"counts differ", {analysis("l1", 1), analysis("l2", 2)}, nullptr},
        {"no total", {analysis("l1", 0, 0)}, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(current_round_and_reading(c.rows).first, c.round) << c.name;
    EXPECT_EQ(current_round_and_reading({analysis("l1"), analysis("l2")}).second,
              (Json{{"activeDocumentLinkIds", {"l1", "l2"}}, {"completedMaterials", 1}, {"totalMaterials", 3}}));
}

TEST(SchemaProjection, WithoutProjectionEverySlotIsEmptyAndKeysAreSorted) {
    SchemaProjectionInput in;
    in.case_id = "c1";
    in.domain_revision = 3;
    in.title = "标题";
    in.case_type = "labour";
    in.case_number = "（2026）案号";
    in.coverage_status = coverage_state_label("preliminary");
    const Json out = build_case_schema_projection(in);
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"blocks", "caseId", "caseType", "domainRevision", "schemaVersion"}));
    ASSERT_EQ(out["blocks"].size(), 5u);
    const Json& identity = out["blocks"][0]["fields"];
    EXPECT_EQ(identity[1]["value"], "类型待核对");
    EXPECT_EQ(identity[2]["editability"], "read_only");
    EXPECT_EQ(identity[2]["value"], "（2026）案号");
    EXPECT_EQ(identity[3]["availability"], "not_analyzed");
    EXPECT_EQ(identity[3]["assertionState"], "unknown");
    std::vector<std::string> slot_keys;
    for (auto it = identity[0].begin(); it != identity[0].end(); ++it) slot_keys.push_back(it.key());
    EXPECT_EQ(slot_keys, (std::vector<std::string>{"assertionState", "availability", "editability", "error", "fieldId",
                                                   "kind", "label", "order", "provenance", "value"}));
    const Json& parties = out["blocks"][2]["fields"];
    EXPECT_EQ(parties[3]["order"], 40);
    EXPECT_EQ(parties[4]["order"], 40);
    EXPECT_EQ(out["blocks"][1]["fields"][0]["editability"], "representation_review");
}

TEST(SchemaProjection, ProjectedTablesKeepColumnOrderAndSortCells) {
    case_domain::CaseProjection p;
    p.case_id = "c1";
    p.row_tables["fee_records"] = {};
    p.row_tables["party_contacts"] = {case_domain::ProjectedRow{
        "r1", {{"name", case_domain::ProjectedField{"王五", case_domain::ProjectedFieldState::candidate, {}}}}}};
    p.scalar_fields["case.case_number"] = case_domain::ProjectedField{"  ", case_domain::ProjectedFieldState::candidate, {}};
    SchemaProjectionInput in;
    in.case_id = "c1";
    in.case_type = "civil_commercial";
    in.projection = &p;
    in.case_number = "程序案号";
    const Json out = build_case_schema_projection(in);
    EXPECT_EQ(out["blocks"][0]["fields"][1]["value"], "民商事");
    EXPECT_EQ(out["blocks"][0]["fields"][2]["value"], "程序案号");  // a blank projected number gives way
    const Json& records = out["blocks"][3]["fields"];
    EXPECT_EQ(records[1]["availability"], "available");
    EXPECT_TRUE(records[1]["rows"].empty());
    const Json& cells = records[0]["rows"][0]["cells"];
    std::vector<std::string> cell_keys;
    for (auto it = cells.begin(); it != cells.end(); ++it) cell_keys.push_back(it.key());
    EXPECT_EQ(cell_keys, (std::vector<std::string>{"aliases", "email", "name", "phone", "role"}));
    EXPECT_EQ(cells["name"]["fieldId"], "party_contacts.r1.name");
    EXPECT_EQ(cells["name"]["assertionState"], "candidate");
    EXPECT_EQ(cells["phone"]["availability"], "not_analyzed");
    EXPECT_EQ(cells["phone"]["editability"], "field_review");
    EXPECT_EQ(records[0]["columns"][4]["columnId"], "email");
    EXPECT_EQ(records[0]["columns"][4]["order"], 50);
}

}  // namespace
}  // namespace qm::case_detail
