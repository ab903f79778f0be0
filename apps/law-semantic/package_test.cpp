// The service package: what the build makes (the exact entries, the
// manifest's digests, the signature under the build's key) and the
// package writer on a folder of the test's own, signed with its own key.
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "fs_test_support.h"
#include "package.h"

namespace qm::law_semantic_service {
namespace {

namespace fs = std::filesystem;
using core::Json;

struct ZipEntry {
    std::string bytes;
    zip_uint32_t mode = 0;
};

// Reads an archive into a map from entry name to contents and mode. Folder entries, whose names
// end in a slash, keep empty bytes. An archive that does not open fails the test and gives an
// empty map.
std::map<std::string, ZipEntry> read_zip(const fs::path& file) {
    std::map<std::string, ZipEntry> out;
    int error = 0;
    zip_t* zip = zip_open(file.c_str(), ZIP_RDONLY, &error);
    EXPECT_NE(zip, nullptr) << file;
    if (!zip) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
        ZipEntry e;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
        // The Unix mode sits in the upper 16 bits, so S_IFREG | 0755 comes back as 0100755.
        e.mode = attributes >> 16;
        if (!name.ends_with("/")) {
            zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
            char buf[65536];
            for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) e.bytes.append(buf, static_cast<std::size_t>(n));
            zip_fclose(f);
        }
        out.emplace(name, std::move(e));
    }
    zip_close(zip);
    return out;
}

// Gives the exit code of a shell command with its output thrown away, or -1 when the shell did not
// exit normally, for example when a signal killed it.
int run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps spaces and shell characters in a path literal; the path itself must hold no single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The manifest lists every other file of the package with its digest.
void expect_manifest_matches(const std::map<std::string, ZipEntry>& entries) {
    // A missing manifest entry makes at() throw, which fails the test. The ASSERT checks return
    // only from this helper, so the calling test goes on after them.
    auto manifest = core::parse_json(entries.at("law-semantic/law-semantic-package.json").bytes);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ((*manifest)["schema"], 1);
    EXPECT_EQ((*manifest)["name"], "law-semantic");
    EXPECT_EQ((*manifest)["version"], "0.2.0");
    EXPECT_EQ((*manifest)["platform"], "linux-x64");
    const Json& files = (*manifest)["files"];
    std::size_t listed = 0;
    for (const auto& [name, entry] : entries) {
        if (name.ends_with("/")) continue;
        // Manifest keys are relative to the service folder: law-semantic/data/semantic-lsa-zh.db
        // is listed as data/semantic-lsa-zh.db.
        const std::string rel = name.substr(std::string("law-semantic/").size());
        if (rel == "law-semantic-package.json") {
            EXPECT_FALSE(files.contains(rel));
            continue;
        }
        ASSERT_TRUE(files.contains(rel)) << rel;
        EXPECT_EQ(files[rel], core::sha256_hex(entry.bytes)) << rel;
        ++listed;
    }
    // The loop shows that each packed file is listed; equal counts show that the manifest lists
    // nothing else.
    EXPECT_EQ(files.size(), listed);
}

// Works on the ZIP, the public key and the minisign path that the build passes in as macros, and
// is skipped when the key or the tool is absent.
TEST(Package, TheBuildMakesExactlyThePackageFilesSignedWithItsKey) {
    const fs::path zip_file = QM_LAW_SEMANTIC_ZIP;
    if (std::string(QM_LAW_SEMANTIC_PUBLIC_KEY).empty() || std::string(QM_MINISIGN).ends_with("NOTFOUND"))
        GTEST_SKIP() << "the build has no package signing key";
    const auto entries = read_zip(zip_file);
    std::set<std::string> names;
    for (const auto& [name, e] : entries) names.insert(name);
    // Comparing whole sets catches an extra entry as well as a missing one, folder entries
    // included.
    EXPECT_EQ(names, (std::set<std::string>{"law-semantic/", "law-semantic/LICENSES/", "law-semantic/LICENSES/GPL-3.0.txt",
                                            "law-semantic/LICENSES/MPL-2.0.txt", "law-semantic/data/",
                                            "law-semantic/data/semantic-lsa-zh.db", "law-semantic/law-semantic",
                                            "law-semantic/law-semantic-package.json", "law-semantic/models/",
                                            "law-semantic/models/lsa-zh/", "law-semantic/models/lsa-zh/config.json",
                                            "law-semantic/models/lsa-zh/stopwords.txt"}));
    EXPECT_EQ(entries.at("law-semantic/law-semantic").mode, static_cast<zip_uint32_t>(S_IFREG | 0755));
    EXPECT_EQ(entries.at("law-semantic/data/semantic-lsa-zh.db").mode, static_cast<zip_uint32_t>(S_IFREG | 0644));
    EXPECT_EQ(entries.at("law-semantic/data/").mode, static_cast<zip_uint32_t>(S_IFDIR | 0755));
    expect_manifest_matches(entries);
    auto manifest = core::parse_json(entries.at("law-semantic/law-semantic-package.json").bytes);
    EXPECT_EQ((*manifest)["law_index"], (Json{{"corpus_version", "sample-2026.1"}}));

    // The signature: the build's key, the hashed form, the file's own name.
    EXPECT_EQ(run(std::string(QM_MINISIGN) + " -V -H -P " + QM_LAW_SEMANTIC_PUBLIC_KEY + " -m " + quoted(zip_file)), 0);
    // minisign writes its signature beside the file, with .minisig added to the name. The trusted
    // comment in it is covered by the signature too, unlike the untrusted one.
    std::ifstream sig(zip_file.string() + ".minisig");
    std::string line, trusted;
    while (std::getline(sig, line))
        if (line.starts_with("trusted comment: ")) trusted = line;
    EXPECT_NE(trusted.find("\tfile:law-semantic-linux-x64.zip"), std::string::npos) << trusted;
}

// Runs the writer first without the law index, expecting a refusal, then with a real one to see
// what gets packed, and at last signs the result and changes a byte of it.
TEST(Package, TheWriterTakesOnlyPackageFilesAndNeedsTheIndex) {
    qm::testing::TempDir dir;
    const fs::path folder = dir / "law-semantic";
    auto put = [&](const std::string& rel, const std::string& text) {
        fs::create_directories((folder / rel).parent_path());
        std::ofstream(folder / rel, std::ios::binary) << text;
    };
    // write_package neither runs the program nor copies its permission bits, since the mode
    // follows from the entry's name; a plain script is enough here.
    put("law-semantic", "#!/bin/sh\n");
    put("models/lsa-zh/config.json", "{}");
    put("models/lsa-zh/stopwords.txt", "的\n");
    put("LICENSES/MIT.txt", "licence");
    // This file and the next two must stay out of the ZIP, even the database that lies in data/
    // beside the law index.
    put("serve.lock", "");
    put("data/kb-semantic-0123456789abcdef.db", "kb");
    put("notes.md", "not part of a package");
    const fs::path zip_file = dir / "law-semantic-linux-x64.zip";
    // The program is there and the manifest is skipped, so the index, next in the required order,
    // is the first file found missing. The return comes before any ZIP is opened.
    auto missing = write_package(folder, zip_file);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("服务目录里缺少 data/semantic-lsa-zh.db")) << missing.error();
    EXPECT_FALSE(fs::exists(zip_file));

    // A real (tiny) index, made by the program itself from the sample file.
    fs::copy(QM_LSA_METHOD_DIR, folder / "models/lsa-zh", fs::copy_options::overwrite_existing);
    // The build command saves the index below --home, which is where the writer looks for it.
    ASSERT_EQ(run(std::string("'") + QM_LAW_SEMANTIC_PROGRAM + "' build --law-db '" + QM_LAW_SAMPLE_DB + "' --home " + quoted(folder)), 0);
    ASSERT_TRUE(write_package(folder, zip_file).has_value());
    const auto entries = read_zip(zip_file);
    for (const char* left_out : {"law-semantic/serve.lock", "law-semantic/notes.md", "law-semantic/data/kb-semantic-0123456789abcdef.db"})
        EXPECT_FALSE(entries.contains(left_out)) << left_out;
    EXPECT_TRUE(entries.contains("law-semantic/LICENSES/MIT.txt"));
    expect_manifest_matches(entries);

    // Signed with a key of the test's own, the package verifies with that
    // key only, and not once a byte has changed.
    const std::string minisign = QM_MINISIGN;
    if (minisign.ends_with("NOTFOUND")) GTEST_SKIP() << "minisign is not installed";
    // -W leaves the secret key without a password, so neither this step nor the signing waits for
    // input.
    ASSERT_EQ(run(minisign + " -G -W -p " + quoted(dir / "test.pub") + " -s " + quoted(dir / "test.key")), 0);
    ASSERT_EQ(run(minisign + " -S -s " + quoted(dir / "test.key") + " -m " + quoted(zip_file)), 0);
    EXPECT_EQ(run(minisign + " -V -H -p " + quoted(dir / "test.pub") + " -m " + quoted(zip_file)), 0);
    if (!std::string(QM_LAW_SEMANTIC_PUBLIC_KEY).empty())
        EXPECT_NE(run(minisign + " -V -H -P " + QM_LAW_SEMANTIC_PUBLIC_KEY + " -m " + quoted(zip_file)), 0);
    {
        // Opening for both reading and writing keeps the contents: one byte at offset 100 is
        // overwritten, the length stays the same, and the signature beside the file is still the
        // one made before.
        std::fstream f(zip_file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x5a');
    }
    EXPECT_NE(run(minisign + " -V -H -p " + quoted(dir / "test.pub") + " -m " + quoted(zip_file)), 0);
}

}  // namespace
}  // namespace qm::law_semantic_service
