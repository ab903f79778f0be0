/*
 * Pins the outward form of import errors and results: codes, redacted details, the log line and
 * the exact JSON. The JSON checks compare whole dumped strings, so a changed key order, a new key
 * or another default breaks them. The errors are built directly, except in the log test, which
 * goes through the reporting function because that is where the line is written.
 */
#include <gtest/gtest.h>

#include "foundation/base/log_test_support.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/ids.h"

namespace qm::case_import {
namespace {

using Kind = CaseImportError::Kind;

TEST(CaseImportErrorCode, EveryVariantHasItsCodeAndNoDetailButPersistence) {
    // persistence_failed is left out of this table since its code comes with a technical detail;
    // the next test covers it.
    const std::pair<Kind, const char*> cases[] = {
        {Kind::scope_invalid, "case_import_scope_invalid"},
        {Kind::directory_invalid, "case_import_directory_invalid"},
        {Kind::not_directory, "case_import_not_directory"},
        {Kind::classification_invalid, "case_import_classification_invalid"},
        {Kind::material_root_conflict, "case_import_material_root_conflict"},
        {Kind::analysis_authority_unavailable, "case_import_analysis_authority_unavailable"},
        {Kind::analysis_inventory_unavailable, "case_import_analysis_inventory_unavailable"},
    };
    for (const auto& [kind, code] : cases) {
        const auto out = case_import_error_code(CaseImportError::of(kind));
        EXPECT_EQ(out.code, code);
        EXPECT_FALSE(out.technical_detail) << code;
        EXPECT_FALSE(out.retryable);
        // The whole object is compared, which also shows that technicalDetail and message are left
        // out when unset.
        EXPECT_EQ(case_import_error_code_json(out).dump(), std::string(R"({"code":")") + code + R"(","retryable":false})");
    }
    EXPECT_EQ(CaseImportError::of(Kind::not_directory).text(), "案件材料根必须是文件夹");
    EXPECT_EQ(CaseImportError::of(Kind::persistence_failed).text(), "案件导入持久化失败");
}

TEST(CaseImportErrorCode, PersistenceDetailIsRedactedOnOneLineAndCut) {
    // One text holds each redacted form: a drive path, a network share, a bearer token, two kinds
    // of key and a home path. The carriage return and line feed sit between the first two.
    const CaseImportError e{Kind::persistence_failed, "import_create_case",
                            "open C:\\Users\\律师\\案件\\a.pdf failed\r\nshare \\\\fileserver\\cases\\x.docx; "
                            "Authorization: Bearer abcdef123456 key sk-ABCDEFGH123 api_key = zzzzzz99 home "
                            "/home/lawyer/secret/案卷.pdf end"};
    const auto out = case_import_error_code(e);
    ASSERT_TRUE(out.technical_detail);
    const std::string& d = *out.technical_detail;
    // The two spaces after "failed" are the replaced "\r\n". The semicolon survives because a path
    // match ends before it.
    EXPECT_TRUE(d.starts_with("import_create_case: open [本机路径已隐藏] failed  share [本机路径已隐藏]; ")) << d;
    EXPECT_EQ(d.find('\n'), std::string::npos);
    EXPECT_EQ(d.find('\r'), std::string::npos);
    for (const char* leaked : {"abcdef123456", "sk-ABCDEFGH", "zzzzzz99", "lawyer", "fileserver", "律师"})
        EXPECT_EQ(d.find(leaked), std::string::npos) << leaked << " in " << d;
    // The words Bearer and api_key vanish with their values, as the prefix belongs to the match,
    // while "Authorization:" and the bare word "key" stay.
    EXPECT_NE(d.find("Authorization: [敏感信息已隐藏] key [敏感信息已隐藏] [敏感信息已隐藏] home [本机路径已隐藏] end"),
              std::string::npos)
        << d;
    EXPECT_FALSE(out.retryable);

    // At most 1,000 characters (not bytes) after the label.
    std::string long_text;
    // Each of these characters takes three bytes in UTF-8, so the text has 4,500 bytes and the
    // expected cut keeps 3,000. A limit counted in bytes would fail here.
    for (int i = 0; i < 1500; ++i) long_text += "案";
    const auto cut = case_import_error_code(CaseImportError{Kind::persistence_failed, "outbox_claim", long_text});
    // The label is added after the cut, so it does not use up part of the 1,000 characters.
    std::string expected = "outbox_claim: ";
    for (int i = 0; i < 1000; ++i) expected += "案";
    EXPECT_EQ(*cut.technical_detail, expected);
}

TEST(CaseImportPersistenceFailure, IsLoggedOnceWhenBuilt) {
    const std::string marker = "disk I/O error marker-7f3a";
    // Taken before the call, so that the line written by it falls into the range searched below.
    const base::testing::LogMark log;
    const auto e = report_case_import_persistence_failure("outbox_seal_inventory", marker);
    EXPECT_EQ(e.kind, Kind::persistence_failed);
    EXPECT_EQ(e.operation, "outbox_seal_inventory");
    EXPECT_EQ(e.detail, marker);
    // Passing the error on writes nothing more.
    const CaseImportError copy = e;
    (void)case_import_error_code(copy);
    EXPECT_EQ(log.lines_with("[case-import] operation=outbox_seal_inventory status=failed reason_code=persistence_failed "
                             "error=" + marker)
                  .size(),
              1u);
}

TEST(CaseImportResultJson, KeysInOrderCountsClampedCodesSortedOnce) {
    CaseImportResult r;
    r.case_id = "case-1";
    r.material_root_id = "root-1";
    r.inventory_scan_id = "scan-1";
    r.scan_completeness = "partial";
    r.observed_count = 3;
    // A negative count must come out as 0 in the JSON.
    r.processable_count = -2;
    r.analysis_handoff_status = "queued";
    // Out of order and with one code twice: the expected list is sorted and names walk_partial
    // once.
    r.warning_codes = {"walk_partial", "legacy_projection_failed", "walk_partial"};
    // registrationStatus, existing and the three counts not set above show the defaults of a fresh
    // result.
    EXPECT_EQ(case_import_result_json(r).dump(),
              R"({"caseId":"case-1","materialRootId":"root-1","existing":false,"registrationStatus":"registered",)"
              R"("inventoryScanId":"scan-1","scanCompleteness":"partial","observedCount":3,"processableCount":0,)"
              R"("excludedCount":0,"unsupportedCount":0,"failedCount":0,"analysisHandoffStatus":"queued",)"
              R"("warningCodes":["legacy_projection_failed","walk_partial"]})");
}

}  // namespace
}  // namespace qm::case_import
