// The share package end to end: a cache exported and imported into a
// second knowledge base under each conflict policy; packages that try to
// write outside the cache (a climbing path, an absolute one, a link planted
// in the cache); a failed export that keeps the old package; the commands'
// refusals; a writer killed while the merged index is being renamed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <map>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/kb_share.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes a package through libzip directly, so a test can pack names and indexes the export would
// not produce. A failing ASSERT here leaves only this helper, not the test that called it.
void write_zip(const fs::path& path, const Entries& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, body] : entries) {
        // The source borrows the body (the last argument 0 leaves it with the caller) and
        // zip_close reads it, so `entries` must stay alive until then.
        zip_source_t* s = zip_source_buffer(z, body.data(), body.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// Returns entry name to content. An archive that cannot be opened gives an empty map, so a
// following at() throws and fails the test.
std::map<std::string, std::string> read_zip(const fs::path& path) {
    std::map<std::string, std::string> out;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (z == nullptr) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        std::string body(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, i, 0);
        zip_fread(f, body.data(), body.size());
        zip_fclose(f);
        out[st.name] = body;
    }
    zip_discard(z);
    return out;
}

std::size_t log_lines_with(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& line : base::recent_log_lines()) n += line.find(needle) != std::string::npos;
    return n;
}

// A knowledge base with a cache of its own.
struct Kb {
    qm::testing::TempDir dir;
    KbLayout layout;
    Kb() {
        layout = cache_layout_for_root(dir.path() / "kb");
        fs::create_directories(layout.cache_dir);
    }
    // Puts the file on disk but the entry only into the caller's `index`. Until save() is called
    // the knowledge base does not list it, and the caller keeps a copy to compare with later.
    void cache(const std::string& key, const std::string& path, const std::string& body, const std::string& cached_at,
               CacheIndex& index) {
        qm::testing::write_file(layout.cache_dir / path, body);
        index[key] = CacheIndexEntry{path, "rh_ft_search", "摘要 " + key, cached_at};
    }
    void save(const CacheIndex& index) { ASSERT_TRUE(write_cache_index_json(layout, index).has_value()); }
    CacheIndex index() const { return load_yuandian_cache_index(layout).value(); }
};

// Builds the index text straight from the entries, so climbing, absolute and empty paths reach the
// import just as given.
std::string index_text(const std::map<std::string, CacheIndexEntry>& entries) {
    Json j = Json::object();
    for (const auto& [k, e] : entries)
        j[k] = Json{{"path", e.path}, {"query_type", e.query_type}, {"summary", e.summary}, {"cached_at", e.cached_at}};
    return core::to_json_text_pretty(j);
}

// Holds the six members the import demands. Its zero totals and empty list fit any index, since
// the import counts the entries of index.json and not these.
const std::string kManifest =
    R"({"exported_at":"2026-01-01T00:00:00+08:00","exporter_version":"1","yuandian_cache_only":true,)"
    R"("total_items":0,"total_size_bytes":0,"items":[]})";

TEST(KbShareExport, PackageHoldsTheIndexTheFilesTheManifestAndTheReadme) {
    Kb a;
    CacheIndex index;
    a.cache("k1", "SEARCH-k1.md", "一号答复", "2026-01-01 10:00:00", index);
    a.cache("k2", "sub/SEARCH-k2.md", "二号答复正文", "2026-01-02 10:00:00", index);
    a.cache("k3", "SEARCH-k3.md", "三号", "2026-01-03 10:00:00", index);
    a.save(index);
    fs::remove(a.layout.cache_dir / "SEARCH-k3.md");  // listed, gone
    const std::size_t before = log_lines_with("[kb-share] stage=export reason=missing_cache_entry action=skip");

    // The parent folder does not exist, so the export has to make it.
    const fs::path out = a.dir.path() / "new-folder" / "share.zip";
    KbZipExportOptions options{out, true, true, "9.9.9"};
    const auto done = export_kb_share_package(a.layout, options);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    // The Chinese characters here take three bytes each in UTF-8: four make 12 and six make 18.
    // The removed k3 adds nothing to either total.
    EXPECT_EQ(done->to_json(), (Json{{"output_path", out.string()}, {"total_items", 2}, {"total_size_bytes", 12 + 18}}));
    EXPECT_EQ(log_lines_with("[kb-share] stage=export reason=missing_cache_entry action=skip"), before + 1);

    const auto files = read_zip(out);
    // Byte for byte the local index, so it still names k3 although its file was not packed.
    EXPECT_EQ(files.at("yuandian-cache/index.json"), testing::read_all(a.layout.index_path));
    EXPECT_EQ(files.at("yuandian-cache/SEARCH-k1.md"), "一号答复");
    EXPECT_EQ(files.at("yuandian-cache/sub/SEARCH-k2.md"), "二号答复正文");
    EXPECT_FALSE(files.contains("yuandian-cache/SEARCH-k3.md"));
    const Json manifest = core::parse_json(files.at("manifest.json")).value();
    EXPECT_EQ(manifest["exporter_version"], "9.9.9");
    EXPECT_EQ(manifest["total_items"], 2);
    EXPECT_EQ(manifest["items"][1], (Json{{"path", "yuandian-cache/sub/SEARCH-k2.md"}, {"cached_at", "2026-01-02 10:00:00"},
                                          {"size_bytes", 18}, {"query_type", "rh_ft_search"}, {"summary", "摘要 k2"}}));
    const std::string readme = files.at("README.md");
    EXPECT_TRUE(readme.starts_with("# QuillMark 法律知识库共享包\n\n- 导出时间:" + manifest["exported_at"].get<std::string>() +
                                   "\n- 导出版本:QuillMark 9.9.9\n- 条目数量:2\n- 总大小:30 字节\n"));
    EXPECT_TRUE(readme.ends_with("在 QuillMark 工具页打开「导入共享包」，选择本 zip。\n"));
}

TEST(KbShareExport, WithoutAnIndexThePackageIsEmptyAndAFailedExportKeepsTheOldPackage) {
    Kb a;
    const fs::path out = a.dir.path() / "share.zip";
    // No save() came before, so there is no index.json and the export packs an empty one.
    ASSERT_TRUE(export_kb_share_package(a.layout, {out, true, true, "1"}).has_value());
    const auto files = read_zip(out);
    EXPECT_EQ(files.at("yuandian-cache/index.json"), "{}");
    EXPECT_EQ(core::parse_json(files.at("manifest.json")).value()["items"], Json::array());

    // A damaged index fails the export; the package already there stays whole.
    const std::string old_package = testing::read_all(out);
    // Cut off after the key, so parsing fails long before the step that replaces the package.
    qm::testing::write_file(a.layout.index_path, "{\"k\":");
    const auto failed = export_kb_share_package(a.layout, {out, true, true, "1"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text().starts_with("JSON 错误:")) << failed.error().text();
    EXPECT_EQ(testing::read_all(out), old_package);
    // The damaged index is still there, yet the option is what gets reported: it is checked before
    // the index is read.
    EXPECT_EQ(export_kb_share_package(a.layout, {out, false, true, "1"}).error().text(),
              "IO 错误:第一版只支持 yuandian_cache_only=true");
}

TEST(KbShareImport, EachPolicyWithItsCounts) {
    Kb a;
    CacheIndex index;
    a.cache("k1", "SEARCH-k1.md", "新一", "2026-02-01 00:00:00", index);
    a.cache("k2", "SEARCH-k2.md", "新二", "2026-02-01 00:00:00", index);
    a.cache("k3", "deep/SEARCH-k3.md", "新三", "2026-02-01 00:00:00", index);
    a.save(index);
    const fs::path package = a.dir.path() / "share.zip";
    ASSERT_TRUE(export_kb_share_package(a.layout, {package, true, true, "1"}).has_value());

    // Against a local k1 that is older, a k2 of the same time and no k3: Skip keeps both,
    // OverwriteOlder takes k1 only because an equal stamp is not newer, and AlwaysOverwrite takes
    // both. k3 is added in each row, so the three counts of a row sum to 3.
    struct Case {
        KbZipConflictPolicy policy;
        std::uint64_t added, skipped, overwritten;
        std::string k1_text, k2_text;
        std::vector<std::string> actions;  // of k1, k2 (none for added)
    } cases[] = {
        {KbZipConflictPolicy::Skip, 1, 2, 0, "旧一", "同二", {"skip:已存在(Skip 策略)", "skip:已存在(Skip 策略)"}},
        {KbZipConflictPolicy::OverwriteOlder, 1, 1, 1, "新一", "同二", {"overwrite:incoming 更新", "skip:现有更新或相同(OverwriteOlder)"}},
        {KbZipConflictPolicy::AlwaysOverwrite, 1, 0, 2, "新一", "新二", {"overwrite:AlwaysOverwrite", "overwrite:AlwaysOverwrite"}},
    };
    for (const auto& c : cases) {
        Kb b;
        CacheIndex local;
        b.cache("k1", "SEARCH-k1.md", "旧一", "2026-01-01 00:00:00", local);  // older
        b.cache("k2", "SEARCH-k2.md", "同二", "2026-02-01 00:00:00", local);  // same time
        b.save(local);
        const auto done = import_kb_share_package(b.layout, package, c.policy);
        ASSERT_TRUE(done.has_value()) << done.error().text();
        EXPECT_EQ(done->total_in_zip, 3u);
        EXPECT_EQ(done->added, c.added);
        EXPECT_EQ(done->skipped, c.skipped);
        EXPECT_EQ(done->overwritten, c.overwritten);
        EXPECT_EQ(done->failed, 0u);
        std::vector<std::string> actions;
        for (const auto& r : done->conflicts) actions.push_back(r.action + ":" + r.reason);
        EXPECT_EQ(actions, c.actions);
        EXPECT_EQ(testing::read_all(b.layout.cache_dir / "SEARCH-k1.md"), c.k1_text);
        EXPECT_EQ(testing::read_all(b.layout.cache_dir / "SEARCH-k2.md"), c.k2_text);
        EXPECT_EQ(testing::read_all(b.layout.cache_dir / "deep/SEARCH-k3.md"), "新三");
        EXPECT_EQ(b.index().at("k3"), index.at("k3"));
        // The stamp in the index has to match whichever text is on disk; a new text with the old
        // stamp would look outdated to the next OverwriteOlder import.
        EXPECT_EQ(b.index().at("k1").cached_at, c.k1_text == "新一" ? "2026-02-01 00:00:00" : "2026-01-01 00:00:00");

        // The same package again with skip: nothing added, one record per entry.
        const auto again = import_kb_share_package(b.layout, package, KbZipConflictPolicy::Skip);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->added, 0u);
        EXPECT_EQ(again->skipped, 3u);
        EXPECT_EQ(again->conflicts.size(), 3u);
    }
}

// Entries that would land outside the cache are refused one by one; nothing
// is written outside, and the rest of the package still comes in.
TEST(KbShareImport, PathsThatLeaveTheCacheAreFailRecordsAndWriteNothingOutside) {
    Kb b;
    const fs::path outside = b.dir.path() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, b.layout.cache_dir / "planted");
    // The link's target is never created, so a check that follows links would take linked.md for a
    // missing name. The import uses lstat and sees the link itself.
    fs::create_symlink(outside / "target.md", b.layout.cache_dir / "linked.md");
    const std::string abs = (outside / "abs.md").string();
    // Three different checks are exercised. a, b, e and f fail on the path text, c on resolving
    // its folder and d on the link at the last name. g, with its leading "./", is the one that
    // gets in.
    std::map<std::string, CacheIndexEntry> incoming = {
        {"a", {"../escape.md", "t", "", "1"}},        {"b", {abs, "t", "", "1"}},
        {"c", {"planted/evil.md", "t", "", "1"}},     {"d", {"linked.md", "t", "", "1"}},
        {"e", {"", "t", "", "1"}},                    {"f", {"sub\\..\\..\\up.md", "t", "", "1"}},
        {"g", {"./fine/ok.md", "t", "", "1"}},
    };
    Entries entries = {{"manifest.json", kManifest}, {"yuandian-cache/index.json", index_text(incoming)}};
    // Each payload is packed under its raw path, bad or not. Otherwise a refusal could come from a
    // missing entry rather than from the path.
    for (const auto& [k, e] : incoming) entries.push_back({"yuandian-cache/" + e.path, "payload " + k});
    const fs::path package = b.dir.path() / "bad.zip";
    write_zip(package, entries);

    const auto done = import_kb_share_package(b.layout, package, KbZipConflictPolicy::AlwaysOverwrite);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(done->total_in_zip, 7u);
    EXPECT_EQ(done->added, 1u);
    EXPECT_EQ(done->failed, 6u);
    for (const auto& r : done->conflicts) {
        EXPECT_EQ(r.action, "fail") << r.path;
        EXPECT_EQ(r.reason, "不安全的路径(绝对路径或含 ..),已拒绝导入") << r.path;
    }
    EXPECT_EQ(testing::read_all(b.layout.cache_dir / "fine/ok.md"), "payload g");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(b.layout.root / "raw" / "escape.md"));
    EXPECT_FALSE(fs::exists(b.dir.path() / "up.md"));
    // Still a link: it was neither written through nor replaced by a plain file.
    EXPECT_TRUE(fs::is_symlink(b.layout.cache_dir / "linked.md"));
    const CacheIndex merged = b.index();
    // Failed entries stay out of the merged index, so none of the six can be looked up later.
    EXPECT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged.contains("g"));
}

TEST(KbShareImport, BrokenPackages) {
    Kb b;
    // Only the start of each message is compared, since what follows can be the ZIP or JSON
    // library's own wording. The third manifest has only exported_at, so the next name in the
    // required order is the one reported.
    struct Case {
        Entries entries;
        std::string prefix;
    } cases[] = {
        {{{"yuandian-cache/index.json", "{}"}}, "zip 缺 manifest.json: "},
        {{{"manifest.json", kManifest}}, "zip 缺 yuandian-cache/index.json: "},
        {{{"manifest.json", "{\"exported_at\":\"x\"}"}, {"yuandian-cache/index.json", "{}"}}, "JSON 错误:missing field `exporter_version`"},
        {{{"manifest.json", kManifest}, {"yuandian-cache/index.json", "[1"}}, "JSON 错误:"},
    };
    for (const auto& c : cases) {
        const fs::path package = b.dir.path() / "p.zip";
        write_zip(package, c.entries);
        const auto done = import_kb_share_package(b.layout, package, KbZipConflictPolicy::Skip);
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().text().starts_with(c.prefix)) << done.error().text();
    }
    // An empty package: every count 0.
    write_zip(b.dir.path() / "empty.zip", {{"manifest.json", kManifest}, {"yuandian-cache/index.json", "  "}});
    // The index of two spaces is read as an empty one, not as broken JSON.
    const auto empty = import_kb_share_package(b.layout, b.dir.path() / "empty.zip", KbZipConflictPolicy::Skip);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->to_json(), (Json{{"total_in_zip", 0}, {"added", 0}, {"skipped", 0}, {"overwritten", 0},
                                      {"failed", 0}, {"conflicts", Json::array()}}));
    EXPECT_FALSE(import_kb_share_package(b.layout, b.dir.path() / "none.zip", KbZipConflictPolicy::Skip).has_value());
}

// An importer killed while the merged index is on its way leaves an index
// that parses: the old one whole.
TEST(KbShareImport, AnImporterKilledMidIndexWriteLeavesAnIndexThatParses) {
    Kb a, b;
    CacheIndex index, local;
    for (int i = 0; i < 50; ++i) a.cache("k" + std::to_string(i), "F" + std::to_string(i) + ".md", "x", "2026", index);
    a.save(index);
    b.cache("mine", "MINE.md", "m", "2025", local);
    b.save(local);
    const fs::path package = a.dir.path() / "share.zip";
    ASSERT_TRUE(export_kb_share_package(a.layout, {package, true, true, "1"}).has_value());

    // The import runs in a child because SIGKILL ends the whole process that raises it, and the
    // parent has to survive to inspect the disk.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KbZipImportOptions options;
        // SIGKILL cannot be caught, so no destructor or cleanup runs after this point: the child
        // stops with its files written and the merged index not yet under its final name.
        options.before_index_rename = [] { ::raise(SIGKILL); };
        (void)import_kb_share_package(b.layout, package, KbZipConflictPolicy::Skip, options);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child reaches _exit(0) only if the hook did not stop it, and then this check fails;
    // without it the test could pass with no kill at all.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const auto after = load_yuandian_cache_index(b.layout);
    ASSERT_TRUE(after.has_value()) << after.error().text();
    // The 50 imported files are in the cache folder by now, but the index still lists "mine"
    // alone.
    EXPECT_EQ(*after, local);
    // A later import completes over what the killed one left.
    const auto done = import_kb_share_package(b.layout, package, KbZipConflictPolicy::Skip);
    ASSERT_TRUE(done.has_value());
    // All 50 count as added again, not skipped: the killed run never got its index in place, and a
    // clash is judged by index key. With "mine" that makes 51.
    EXPECT_EQ(done->added, 50u);
    EXPECT_EQ(b.index().size(), 51u);
}

TEST(KbShareCommands, RefusalsAndARoundTripThroughTheCommands) {
    testing::KbCommands kb;
    qm::testing::TempDir dir;
    const fs::path out = dir.path() / "share.zip";
    // Without a configured root both commands refuse before touching the path they were given.
    testing::configure_kb_root(std::nullopt);
    EXPECT_EQ(kb.code("export_kb_to_zip", {{"outputPath", out.string()}}), "本地知识库未启用,无法导出");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(kb.code("import_kb_from_zip", {{"zipPath", out.string()}, {"onConflict", "skip"}}), "本地知识库未启用,无法导入");

    const fs::path root = dir.path() / "kb";
    fs::create_directories(root);
    testing::configure_kb_root(root.string());
    // The capital letter matters, and share.zip does not exist at this point: the policy word is
    // checked before the file is opened.
    EXPECT_EQ(kb.code("import_kb_from_zip", {{"zipPath", out.string()}, {"onConflict", "Skip"}}), "未知冲突策略: Skip");
    const auto exported = kb.call("export_kb_to_zip", {{"outputPath", out.string()}});
    ASSERT_TRUE(exported.ok());
    EXPECT_EQ(*exported.json(), (Json{{"output_path", out.string()}, {"total_items", 0}, {"total_size_bytes", 0}}));
    // Made by the command itself before exporting; the test created only the root.
    EXPECT_TRUE(fs::is_directory(root / "raw" / "yuandian-cache"));
    const auto imported = kb.call("import_kb_from_zip", {{"zipPath", out.string()}, {"onConflict", "always_overwrite"}});
    ASSERT_TRUE(imported.ok());
    EXPECT_EQ((*imported.json())["total_in_zip"], 0);
}

}  // namespace
}  // namespace qm::local_kb
