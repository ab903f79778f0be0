// What the import tests share: a data space with its principal in the test
// database, a stand-in agent runtime (catalog, model choice, credential) and
// a case folder made the way a lawyer's folder looks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "workspace/case_import/case_import.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "fs_test_support.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::case_import::testing {

inline analysis_jobs::FrozenPiCatalogModel catalog_model(std::string provider = "deepseek",
                                                         std::string model = "deepseek-chat") {
    analysis_jobs::FrozenPiCatalogModel m;
    m.provider_id = std::move(provider);
    m.model_id = std::move(model);
    // Only the two ids follow the arguments: a model made for another provider still carries this
    // name, API and these limits.
    m.model_name = "DeepSeek Chat";
    m.model_api = "openai-completions";
    m.supports_tool_calls = true;
    m.context_window_tokens = 64'000;
    m.max_tokens = 8'000;
    m.catalog_revision = "catalog-r1";
    return m;
}

// The runtime the tests stand in for the launcher's.
class StandInRuntime : public AnalysisRuntimeAccess {
public:
    // Names the same provider and model as the default catalog entry below; a test that changes
    // one without the other gets a choice the catalog does not list.
    AgentModelChoice choice{"deepseek", std::string("deepseek-chat"), std::nullopt, std::nullopt, std::nullopt};
    std::vector<analysis_jobs::FrozenPiCatalogModel> catalog{catalog_model()};
    bool installed = true;
    bool credential_ready = true;
    // Reported by resolve_run_credential only; the broker's status does not carry it.
    std::optional<core::SystemTime> credential_expires;
    // Made once per instance, so repeated resolves return the same handle while two runtimes
    // differ.
    std::string credential_handle = core::new_uuid_v4();

    std::expected<AgentModelChoice, std::string> read_model_choice() override { return choice; }
    bool runtime_installed() override { return installed; }
    std::expected<std::vector<analysis_jobs::FrozenPiCatalogModel>, std::string> fetch_catalog() override {
        return catalog;
    }
    std::expected<std::string, std::string> runtime_provenance() override { return std::string("0.5.43-quillmark.1"); }
    std::expected<RunCredentialAnswer, std::string> resolve_run_credential(
        std::string_view, const std::optional<std::string>&) override {
        // Both arguments are ignored: whichever provider is asked for, the answer is built from
        // the fields above. Clearing credential_ready still yields an answer, only with verified
        // false, not an error.
        RunCredentialRecord r;
        r.handle = credential_handle;
        r.revision = 1;
        r.verified = credential_ready;
        r.expires_at = credential_expires;
        r.authority = {"vault", std::nullopt};
        r.authority_ref = "vault:deepseek";
        return RunCredentialAnswer{r, false};
    }
    analysis_jobs::CredentialLookup credential_broker() override {
        // The lookup captures this and reads credential_ready when it is called, so a test can
        // flip the flag after handing the broker out. The runtime must outlive every copy of the
        // lookup.
        return [this](std::string_view) -> std::expected<std::optional<analysis_jobs::CredentialStatus>, std::string> {
            analysis_jobs::CredentialStatus s;
            // Revision and authority repeat what resolve_run_credential returns, so both paths
            // describe one credential.
            s.revision = 1;
            s.ready = credential_ready;
            s.available = true;
            s.authority = {"vault", std::nullopt};
            s.authority_ref = "vault:deepseek";
            return std::optional<analysis_jobs::CredentialStatus>(s);
        };
    }
};

using qm::testing::drop_permission_override;

// A stored ZIP (no compression) of the given entries: enough of an Office file.
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto crc32 = [](const std::string& s) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : s) {
            c ^= b;
            // One bit per round: 0u - (c & 1u) is all ones when the low bit is set and zero
            // otherwise, so the polynomial is applied only for a set bit.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    // ZIP fields are little-endian, so the low byte goes first whatever the host's byte order: 20
    // becomes 0x14 0x00.
    auto le16 = [](std::string& o, uint16_t v) { o.push_back(char(v & 0xFF)), o.push_back(char(v >> 8)); };
    auto le32 = [&](std::string& o, uint32_t v) { le16(o, uint16_t(v & 0xFFFF)), le16(o, uint16_t(v >> 16)); };
    // Local headers and data go straight to out, while the directory records gather in central,
    // because the directory has to follow the last entry.
    std::string out, central;
    for (const auto& [name, data] : entries) {
        // The offset is taken before this entry's header is written, since the directory must
        // point at that header. With "[Content_Types].xml" (19 bytes) holding "<Types/>" (8 bytes)
        // first, the second entry starts at 30 + 19 + 8 = 57.
        const uint32_t offset = uint32_t(out.size()), crc = crc32(data), size = uint32_t(data.size());
        le32(out, 0x04034b50), le16(out, 20), le16(out, 0), le16(out, 0), le16(out, 0), le16(out, 0);
        // The size is written twice, as compressed and uncompressed length, which are equal
        // because the data is stored as it is.
        le32(out, crc), le32(out, size), le32(out, size), le16(out, uint16_t(name.size())), le16(out, 0);
        out += name + data;
        le32(central, 0x02014b50), le16(central, 20), le16(central, 20), le16(central, 0), le16(central, 0);
        le16(central, 0), le16(central, 0), le32(central, crc), le32(central, size), le32(central, size);
        le16(central, uint16_t(name.size())), le16(central, 0), le16(central, 0), le16(central, 0), le16(central, 0);
        le32(central, 0), le32(central, offset);
        central += name;
    }
    // Must be read before central is appended; afterwards out.size() would give the directory's
    // end instead of its start.
    const uint32_t central_offset = uint32_t(out.size());
    out += central;
    le32(out, 0x06054b50), le16(out, 0), le16(out, 0), le16(out, uint16_t(entries.size()));
    le16(out, uint16_t(entries.size())), le32(out, uint32_t(central.size())), le32(out, central_offset), le16(out, 0);
    return out;
}

// A tiny JPEG whose EXIF block says "rotate 90° clockwise" (orientation 6).
inline std::string exif_jpeg(uint8_t seed) {
    std::string j = "\xFF\xD8";
    // The explicit lengths are needed because the bytes contain zeros; built from the bare
    // literal, each string would stop at its first zero.
    const std::string tiff = std::string("MM\x00\x2A\x00\x00\x00\x08", 8) + std::string("\x00\x01", 2) +
                             std::string("\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00", 12) +
                             std::string("\x00\x00\x00\x00", 4);
    const std::string app1 = std::string("Exif\x00\x00", 6) + tiff;
    j += "\xFF\xE1";
    // The segment length is big-endian and counts its own two bytes: 6 + 26 bytes of content give
    // 34, written as 0x00 0x22.
    j.push_back(char((app1.size() + 2) >> 8));
    j.push_back(char((app1.size() + 2) & 0xFF));
    j += app1;
    // The seed sets the fill byte so that photos differ in content: seed 1 gives 2 and seed 2
    // gives 3. Seeds that are 7 apart give identical files.
    j += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, char(1 + seed % 7));
    j += "\xFF\xD9";
    return j;
}

struct MaterialsFolder {
    int processable = 0;  // files the walk keeps as materials
};

// The lawyer's folder: nested Chinese folders, text and scanned PDFs, photos,
// Office files, a legacy .doc, an encrypted and a truncated PDF, and the
// noise the walk leaves out.
inline MaterialsFolder build_case_folder(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    using qm::testing::write_file;
    // The count is raised by hand beside each group, so a file added here needs its group's number
    // changed too.
    MaterialsFolder f;
    fs::create_directories(root / "一审" / "证据");
    fs::create_directories(root / "照片");
    pdf::testing::write_test_pdf(root / "一审" / "起诉状.pdf", {{595, 842, "Complaint"}, {595, 842, "Page 2"}});
    // A page with empty text stands in for a scan: there is no text to extract.
    pdf::testing::write_test_pdf(root / "一审" / "证据" / "扫描件_借条.pdf", {{595, 842, ""}});
    f.processable += 2;
    write_file(root / "照片" / "现场1.jpg", exif_jpeg(1));
    // The upper-case extension is deliberate: this file counts as a material just like the
    // lower-case one.
    write_file(root / "照片" / "现场2.JPG", exif_jpeg(2));
    f.processable += 2;
    write_file(root / "一审" / "代理词.docx",
               stored_zip({{"[Content_Types].xml", "<Types/>"},
                           {"word/document.xml", "<w:document><w:body><w:p><w:r><w:t>代理词</w:t></w:r></w:p></w:body></w:document>"}}));
    write_file(root / "一审" / "证据" / "流水.xlsx",
               stored_zip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}}));
    write_file(root / "证据清单.csv", "序号,名称,页码\n1,借条,1\n2,银行流水,3\n");
    write_file(root / "案情摘要.txt", "原告诉称被告拖欠借款十万元。");
    // Only the leading signature is real; the zeros pad the file to 512 bytes, so no document text
    // can be read from it.
    write_file(root / "旧文书.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'));
    f.processable += 5;
    // The trailer's /Encrypt entry is what marks the file as encrypted; the object it refers to is
    // not in the file.
    write_file(root / "加密合同.pdf",
               "%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R /Encrypt 2 0 R >>\n%%EOF\n");
    {
        std::string whole;
        pdf::testing::write_test_pdf(root / "截断.pdf", {{595, 842, "Truncated"}});
        std::ifstream in(root / "截断.pdf", std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
        // Overwrites the complete PDF with its first half, so the beginning still looks like a PDF
        // while the tail, where a reader looks for the trailer, is gone.
        write_file(root / "截断.pdf", whole.substr(0, whole.size() / 2));
    }
    // Encrypted and damaged files still count: the walk keeps them as materials even though their
    // content cannot be read normally.
    f.processable += 2;
    // A name that is not UTF-8 (GBK bytes of "笔录").
    write_file(root / std::string("\xB1\xCA\xC2\xBC.txt"), "询问笔录：被询问人陈述借款经过及还款约定。");
    f.processable += 1;
    // Noise.
    write_file(root / ".DS_Store", "x");
    write_file(root / "照片" / "Thumbs.db", "x");
    write_file(root / "desktop.ini", "[.ShellClassInfo]");
    // Has a material's extension, so only the "~$" prefix tells this lock file from a real
    // document.
    write_file(root / "一审" / "~$代理词.docx", "lock");
    fs::create_directories(root / ".git");
    write_file(root / ".git" / "config", "[core]");
    fs::create_directories(root / "node_modules" / "x");
    write_file(root / "node_modules" / "x" / "index.js", "1");
    // Points at a text file already counted above; following the link would take in the same
    // content twice.
    fs::create_symlink(root / "案情摘要.txt", root / "摘要链接.txt");
    // Left out for having no content, although its extension is one the walk keeps.
    write_file(root / "空文件.txt", "");
    // The groups add up to 2 + 2 + 5 + 2 + 1 = 12.
    return f;
}

// A folder registered as a new civil case under the runtime's frozen
// authority: the case, its queued analysis job and the inventory scan (all
// empty, the refusal reported as a test failure, when the import fails).
struct ImportedCaseFolder {
    std::string case_id, job_id, scan_id;
};
inline ImportedCaseFolder import_case_folder(const std::shared_ptr<db::V5Database>& database,
                                             AnalysisRuntimeAccess& runtime, const std::string& space,
                                             const std::string& principal, const std::filesystem::path& folder) {
    auto authority =
        std::make_shared<const AnalysisAuthority>(freeze_analysis_authority(&runtime, *database, space));
    // The wake-up callback does nothing here, so callers of this helper get no signal that a job
    // was queued.
    auto imported = register_case_import(database, {runtime.credential_broker(), [] {}}, space, principal,
                                         {folder.string(), "civil_commercial"}, std::nullopt, authority);
    // EXPECT lets the function carry on, hence the separate return below. The message is evaluated
    // only on failure, so error() is not touched after a successful import.
    EXPECT_TRUE(imported) << imported.error().detail;
    if (!imported) return {};
    // The import result is not asked for the job id; it is derived again from the space, case and
    // scan ids.
    return {imported->case_id, derive_case_import_ids(space, imported->case_id, imported->inventory_scan_id).job_id,
            imported->inventory_scan_id};
}

class ImportFixture : public ::testing::Test {
protected:
    // The test's own business database, holding only the data space made
    // here: the host's commands find it as the one data space of a real
    // home, and draining the whole outbox reaches only this test's events.
    void SetUp() override {
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        database = std::make_shared<db::V5Database>(db::testing::shared_business_database());
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // The space is inserted before the principal, whose row carries the space's id. Values are
        // spliced into the SQL unescaped, which works because the ids and the timestamp contain no
        // quotes.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")");
        runtime = std::make_shared<StandInRuntime>();
    }

    void exec(const std::string& sql) { db::testing::exec_on(*database, sql); }
    // Needs a query that yields a row, such as SELECT COUNT(*): no row and a failed step both fail
    // the test.
    int64_t count(const std::string& sql) {
        auto conn = database->acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st->column_int64(0);
    }
    std::string text(const std::string& sql) {
        auto conn = database->acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st) << sql;
        auto step = st->step();
        // A missing row or a failed step gives "" without failing the test, so an empty result
        // does not prove that the row exists.
        return step && *step ? st->column_text(0) : "";
    }

    std::shared_ptr<const AnalysisAuthority> freeze() {
        return std::make_shared<const AnalysisAuthority>(freeze_analysis_authority(runtime.get(), *database, space));
    }
    std::shared_ptr<const AnalysisAuthority> no_runtime() {
        return std::make_shared<const AnalysisAuthority>(freeze_analysis_authority(nullptr, *database, space));
    }
    // The callback counts into this fixture and the broker points at its runtime, so the handles
    // must not be used after the test ends.
    AnalysisPipelineHandles handles() { return {runtime->credential_broker(), [this] { ++wakeups; }}; }

    // Returns the refusal instead of reporting it, so tests can check for expected errors. The
    // authority is a parameter so that a test can pass freeze(), no_runtime() or one frozen
    // earlier.
    std::expected<CaseImportResult, CaseImportError> import(const std::filesystem::path& folder,
                                                            std::shared_ptr<const AnalysisAuthority> authority,
                                                            std::optional<std::string> side = std::nullopt,
                                                            std::string classification = "civil_commercial") {
        return register_case_import(database, handles(), space, principal, {folder.string(), classification}, side,
                                    std::move(authority), options);
    }

    std::string space, principal;
    std::shared_ptr<db::V5Database> database;
    std::shared_ptr<StandInRuntime> runtime;
    // Passed to every import() call; a test changes it before importing.
    CaseImportRegistrationOptions options;
    int wakeups = 0;
};

}  // namespace qm::case_import::testing
