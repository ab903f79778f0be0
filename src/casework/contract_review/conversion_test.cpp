#include "casework/contract_review/conversion.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "contract_fixture_test_support.h"
#include "casework/contract_review/document.h"
#include "foundation/core/encoding.h"

namespace qm::contract_review {
namespace {

namespace fs = std::filesystem;
using testing::soffice_available;

// Repeats the converter's message up to its first full stop, so a change of wording there has to
// be made here too.
constexpr std::string_view kNoConverterStart = "本机未找到可用的转换工具(LibreOffice / soffice),无法把旧 .doc 自动转 .docx。";

bool process_gone_now(pid_t pid) {
    // Signal 0 delivers nothing and just probes. Any other errno, such as EPERM, means that the
    // process still exists, hence ESRCH alone counts as gone.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // Reparented children may linger as zombies until their reaper runs.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in brackets and may hold one itself, so the last ')' is sought; the
    // state letter comes two bytes on. In "812 (sh) Z 1" the ')' is at 7 and the 'Z' at 9.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A killed process leaves once the kernel has delivered the signal, which on
// a loaded machine is not at once: wait up to five seconds for it.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (process_gone_now(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::vector<std::string> paragraph_texts(const ContractDocument& doc) {
    std::vector<std::string> out;
    for (const auto& p : doc.paragraphs) out.push_back(p.text());
    return out;
}

TEST(DocConversion, ADocMadeByLibreOfficeComesBackWithItsParagraphs) {
    if (!soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const auto doc = testing::soffice_convert(
        dir, [&] {
            const auto fodt = dir / "旧合同.fodt";
            testing::write_fodt(fodt, testing::odf_paragraph("设备买卖合同") + testing::odf_paragraph("甲方：某公司") +
                                          testing::odf_paragraph("合同总价为人民币100,000.00元（大写：壹拾万元整）"));
            return fodt;
        }(),
        "doc:MS Word 97", "doc");
    ASSERT_TRUE(fs::exists(doc));

    ConversionOptions options;
    options.temp_root = dir / "tmp";
    auto converted = convert_doc_to_docx(doc, options);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->filename(), "旧合同.docx");
    EXPECT_TRUE(converted->string().starts_with((dir / "tmp" / "quillmark_contract_convert").string()));
    auto read = read_contract_docx(*converted);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(paragraph_texts(*read),
              (std::vector<std::string>{"设备买卖合同", "甲方：某公司", "合同总价为人民币100,000.00元（大写：壹拾万元整）"}));
    // The result lies at call-XXXXXX/out/旧合同.docx, so two steps up from it is the call's own
    // folder, where the profile was.
    EXPECT_FALSE(fs::exists(converted->parent_path().parent_path() / "profile")) << "the profile goes after the call";

    auto again = convert_doc_to_docx(doc, options);
    ASSERT_TRUE(again);
    EXPECT_NE(again->parent_path(), converted->parent_path()) << "each call has its own output folder";
    EXPECT_TRUE(fs::exists(*converted));

    auto bytes = convert_doc_to_docx_bytes(doc, options);
    ASSERT_TRUE(bytes) << bytes.error();
    auto decoded = core::base64_decode(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->starts_with("PK"));
}

TEST(DocConversion, AHangingConverterIsStoppedWithItsProcessGroup) {
    qm::testing::TempDir dir;
    const auto bin = dir / "bin";
    fs::create_directories(bin);
    fs::copy_file(fs::path(QM_TEST_FAKES_DIR) / "hanging_soffice.sh", bin / "soffice");
    fs::permissions(bin / "soffice", fs::perms::owner_all);
    const auto doc = dir / "a.doc";
    std::ofstream(doc) << "old";

    ConversionOptions options;
    options.temp_root = dir / "tmp";
    options.search_path = bin.string() + ":/usr/bin:/bin";
    options.timeout = std::chrono::milliseconds(1500);
    for (bool as_bytes : {false, true}) {
        std::string error = as_bytes ? convert_doc_to_docx_bytes(doc, options).error()
                                     : convert_doc_to_docx(doc, options).error().c_str();
        EXPECT_TRUE(error.starts_with(kNoConverterStart)) << error;
        EXPECT_TRUE(error.ends_with("详情:转换超时")) << error;
        const fs::path folder = dir / "tmp" / (as_bytes ? "quillmark_doc_preview" : "quillmark_contract_convert");
        std::optional<fs::path> pids;
        // Each variant runs once under a fresh temp_root, so its folder holds a single call folder
        // and the order of iteration does not matter.
        for (const auto& call : fs::directory_iterator(folder)) pids = call.path() / "out" / "pids";
        ASSERT_TRUE(pids && fs::exists(*pids)) << "the stand-in ran";
        std::ifstream in(*pids);
        // Zero makes a failed read fail the test: kill(0, 0) probes the test's own process group
        // and succeeds, /proc/0/stat does not exist, and so process_gone answers false.
        pid_t shell = 0, child = 0;
        in >> shell >> child;
        EXPECT_TRUE(process_gone(shell));
        EXPECT_TRUE(process_gone(child)) << "the converter's own children are stopped too";
    }
}

TEST(DocConversion, RefusalsOfThePathVariant) {
    qm::testing::TempDir dir;
    ConversionOptions options;
    options.temp_root = dir / "tmp";
    EXPECT_EQ(convert_doc_to_docx(dir / "none.doc", options).error(), "文件不存在:" + (dir / "none.doc").string());
    const auto doc = dir / "a.doc";
    std::ofstream(doc) << "old";
    fs::create_directories(dir / "empty-bin");
    // With an empty folder as the whole search path soffice is not found even on a machine that
    // has it, so the outcome does not depend on the installation.
    options.search_path = (dir / "empty-bin").string();
    auto missing = convert_doc_to_docx(doc, options);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with(kNoConverterStart)) << missing.error();
    EXPECT_NE(missing.error().find("详情:failed to start soffice"), std::string::npos) << missing.error();
    EXPECT_EQ(convert_doc_to_docx_bytes(doc, options).error(), missing.error())
        << "the bytes variant has no other road and gives the same text";
}

}  // namespace
}  // namespace qm::contract_review
