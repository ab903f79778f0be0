/*
 * Checks the name classifiers with tables of names and expected results. Many names fit more than
 * one rule, so the expected value shows which rule comes first; reordering a keyword table can
 * break these cases even if no keyword changes.
 */
#include "case/materials/material_classification.h"

#include <gtest/gtest.h>

namespace qm::materials {
namespace {

using Opt = std::optional<std::string>;

// "archive.tar.gz" and "README" cover an unlisted and an absent extension; both end as
// OtherFormat.
TEST(MaterialClassification, FormatClassByLowerCasedExtension) {
    const std::pair<const char*, MaterialFormatClass> cases[] = {
        {"Notes.MD", MaterialFormatClass::PlainText},       {"a.docx", MaterialFormatClass::WordDocument},
        {"archive.tar.gz", MaterialFormatClass::OtherFormat}, {"README", MaterialFormatClass::OtherFormat},
        {"page.HTML", MaterialFormatClass::PlainText},       {"book.xlsx", MaterialFormatClass::ExcelWorkbook},
        {"old.xls", MaterialFormatClass::LegacyExcelWorkbook}, {"scan.JPEG", MaterialFormatClass::ImageFile},
        {"call.m4a", MaterialFormatClass::AudioFile},        {"x.pdf", MaterialFormatClass::PdfDocument},
    };
    for (const auto& [name, cls] : cases) EXPECT_EQ(classify_text_file_extension(name), cls) << name;
}

// "证据/__MACOSX/a.pdf" has a supported extension but is skipped for its folder, so a path is judged
// by each segment.
TEST(MaterialClassification, SkipReasons) {
    const std::pair<const char*, Opt> cases[] = {
        {"~$起诉状.docx", "temporary_or_lock_file"},
        {"Thumbs.db", "system_metadata_file"},
        {"证据/__MACOSX/a.pdf", "system_metadata_file"},
        {".~lock.合同.docx#", "temporary_or_lock_file"},
        {"draft.docx.bak", "temporary_or_lock_file"},
        {"录音.m4a", "audio_transcription_pending"},
        {"材料.zip", "unsupported_material_format"},
        {"判决书.pdf", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(material_skip_reason(name), want) << name;
}

// Both conditions are needed: "总览.pdf" has the word but not the extension, "notes.md" the reverse.
TEST(MaterialClassification, ExternalAiArtifacts) {
    EXPECT_TRUE(is_external_ai_artifact_name("案件总览.md"));
    EXPECT_TRUE(is_external_ai_artifact_name("Summary.HTML"));
    EXPECT_FALSE(is_external_ai_artifact_name("总览.pdf"));
    EXPECT_FALSE(is_external_ai_artifact_name("notes.md"));
}

TEST(MaterialClassification, StageKeywordsAreTestedInOrder) {
    // The path holds both "二审" and "一审"; the table tests "二审" first.
    EXPECT_EQ(classify_procedural_stage("/案件/甲公司诉乙公司（二审）/一审判决书.pdf"), Opt("二审"));
    EXPECT_EQ(classify_procedural_stage("/案件/证据/身份证.jpg"), Opt("证据"));
    EXPECT_EQ(classify_procedural_stage("/案件/其他/a.pdf"), std::nullopt);
}

// "调解协议书" would also fit the "协议" row further down, and "授权委托书" the "授权委托" row; the earlier rows
// win.
TEST(MaterialClassification, DocumentKinds) {
    const std::pair<const char*, Opt> cases[] = {
        {"授权委托书.pdf", "委托合同"},       {"授权委托材料.pdf", "授权委托书"},
        {"仲裁开庭通知.pdf", "仲裁开庭通知"}, {"开庭通知.pdf", "开庭通知"},
        {"仲裁材料.pdf", "仲裁文书"},         {"邮寄记录.jpg", "邮寄证据"},
        {"邮寄单.jpg", std::nullopt},         {"民事判决书（二审）.pdf", "判决书"},
        {"调解协议书.pdf", "调解书"},         {"借款合同.pdf", "合同"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(classify_document_kind(name), want) << name;
}

}  // namespace
}  // namespace qm::materials
