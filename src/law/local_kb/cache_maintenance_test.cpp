// Pruning stale legal-data searches: what is selected, which files go, what
// a damaged index or a killed writer leaves, and the command's answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/core/time.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/cache_maintenance.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;

// cached_at as the writers put it: the wall clock of China Standard Time.
std::string cst_text(core::SystemTime now, std::int64_t seconds_ago) {
    // Shifting by eight hours and printing as UTC yields the China Standard Time wall clock, the
    // same shift the pruner applies to its own clock.
    return core::to_utc_civil(core::from_unix_seconds(core::unix_seconds(now) + 8 * 3600 - seconds_ago)).seconds_text();
}

// A cache in a temporary folder. Tests fill an index in memory through search() and must write it
// themselves, since the fixture puts only the files on disk.
struct CacheFixture {
    qm::testing::TempDir home;
    fs::path root = home.path() / "kb";
    KbLayout layout = cache_layout_for_root(root);

    void search(const std::string& key, const std::string& type, const std::string& cached_at, CacheIndex& index,
                bool with_raw = true) {
        const std::string name = "SEARCH-" + key + ".md";
        qm::testing::write_file(layout.cache_dir / name,
                                "---\ncached_at: " + cached_at + "\nquery_type: " + type +
                                    "\nquery_params: {\"q\":\"违约金\"}\nsummary: 违约金\nresult_count: 1\n---\n\n# 元典检索缓存: " +
                                    type + "\n");
        // Leaving the side file out lets a test have an entry for which a prune finds fewer than
        // two files to delete.
        if (with_raw) qm::testing::write_file(layout.cache_dir / raw_side_file_name(key), "{\"data\":[]}");
        index[key] = {name, type, "违约金", cached_at};
    }
};

// One index mixes every outcome: stale, just young enough, undated, files already gone, detail
// kinds, and two entries whose path or key must not reach the disk. The counts and the keys left
// then show that dropping an entry and deleting a file are decided separately.
TEST(CachePruneTest, OldSearchesLeaveWithTheirFilesDetailsAndUndatedStay) {
    CacheFixture f;
    const auto now = core::system_clock_instance().now();
    CacheIndex index;
    // 31 days and 60 seconds is 31 whole days, over the limit of 30; the next entry, at 30 days
    // and 60 seconds, counts as 30 and stays.
    f.search("rh_ft_search-old", "rh_ft_search", cst_text(now, 31 * 86400 + 60), index);
    f.search("rh_fg_search-edge", "rh_fg_search", cst_text(now, 30 * 86400 + 60), index);
    // This text is no timestamp, so the entry has no age and is kept.
    f.search("law_vector_search-words", "law_vector_search", "昨天", index);
    // With no side file and the note removed below, this entry adds one to removed_entries and
    // nothing to removed_files.
    f.search("rh_qwal_search-gone", "rh_qwal_search", cst_text(now, 40 * 86400), index, false);
    fs::remove(f.layout.cache_dir / "SEARCH-rh_qwal_search-gone.md");  // deleted by hand
    // Five years old, yet kept, because the kind is not among the prunable searches.
    index["rh_ft_detail-old"] = {"法条-1_民法典第五条.md", "rh_ft_detail", "民法典第五条", cst_text(now, 5 * 365 * 86400)};
    index["rh_fg_detail-old"] = {"法规-1_民法典.md", "rh_fg_detail", "民法典", cst_text(now, 5 * 365 * 86400)};
    qm::testing::write_file(f.layout.cache_dir / "法条-1_民法典第五条.md", "第五条");
    // A path climbing out of the folder, and a key no side file can have.
    qm::testing::write_file(f.root / "raw/outside.md", "keep me");
    // The path is not a plain file name, so the unlink is skipped while the entry is still
    // dropped; outside.md must survive.
    index["rh_ft_search-climb"] = {"../outside.md", "rh_ft_search", "s", cst_text(now, 90 * 86400)};
    // The slash makes the key invalid, so no side file name is built from it. The note it names
    // does not exist either.
    index["rh_ft_search/slash"] = {"SEARCH-x.md", "rh_ft_search", "s", cst_text(now, 90 * 86400)};
    ASSERT_TRUE(write_cache_index_json(f.layout, index).has_value());

    const auto pruned = prune_yuandian_cache_entries(f.layout, 30);
    ASSERT_TRUE(pruned.has_value()) << pruned.error().text();
    // The four are old, gone, climb and slash.
    EXPECT_EQ(pruned->removed_entries, 4u);
    EXPECT_EQ(pruned->removed_files, 2u);  // the old search's file and side file only
    const auto after = load_yuandian_cache_index(f.layout);
    ASSERT_TRUE(after.has_value());
    std::vector<std::string> keys;
    for (const auto& [k, e] : *after) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"law_vector_search-words", "rh_fg_detail-old", "rh_fg_search-edge",
                                              "rh_ft_detail-old"}));
    EXPECT_FALSE(fs::exists(f.layout.cache_dir / "SEARCH-rh_ft_search-old.md"));
    EXPECT_FALSE(fs::exists(f.layout.cache_dir / "SEARCH-rh_ft_search-old.raw.json"));
    EXPECT_TRUE(fs::exists(f.layout.cache_dir / "SEARCH-rh_fg_search-edge.md"));
    EXPECT_TRUE(fs::exists(f.layout.cache_dir / "法条-1_民法典第五条.md"));
    EXPECT_EQ(testing::read_all(f.root / "raw/outside.md"), "keep me");
}

// Calls the selection rule directly with a fixed time. Both the entry and `now` are read as the
// same plain clock, so no eight-hour shift appears here.
TEST(CachePruneTest, SelectionByWholeDays) {
    const auto now = core::from_unix_seconds(1'800'000'000);
    auto entry = [&](std::string type, std::int64_t ago) {
        return CacheIndexEntry{"SEARCH-k.md", std::move(type), "",
                               core::to_utc_civil(core::from_unix_seconds(1'800'000'000 - ago)).seconds_text()};
    };
    // With a limit of 0, an age of 86400 seconds is one whole day and goes, while 86399 divides to
    // 0 and stays. With 30, one second short of 31 days still counts as 30. A negative age is an
    // entry dated in the future, and the two kinds outside the search list stay at 900 days.
    struct Case {
        CacheIndexEntry entry;
        std::uint32_t days;
        bool pruned;
    } cases[] = {
        {entry("rh_ft_search", 86400), 0, true},        {entry("rh_ft_search", 86399), 0, false},
        {entry("case_vector_search", -86400 * 3), 0, false}, {entry("rh_ptal_search", 31 * 86400), 30, true},
        {entry("rh_ptal_search", 31 * 86400 - 1), 30, false}, {entry("rh_case_details", 900 * 86400), 30, false},
        {entry("hall_detect", 900 * 86400), 30, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_prunable_search_entry(c.entry, now, c.days), c.pruned) << c.entry.query_type << " " << c.entry.cached_at;
}

// The limit of 0 is the strictest, so the first text survives only because its date lies in the
// future, and the second because a cut-off index selects nothing. Comparing bytes rather than
// parsed entries would also reveal a rewrite that kept the same content.
TEST(CachePruneTest, NothingSelectedOrADamagedIndexLeavesTheFileByteForByte) {
    CacheFixture f;
    const std::string kept = "{\n  \"k\": {\"path\": \"SEARCH-k.md\", \"query_type\": \"rh_ft_search\", \"summary\": \"\", "
                             "\"cached_at\": \"2200-01-01 00:00:00\"}\n}";
    const std::string damaged = "{\"k\": {\"path\": \"SEARCH-k.md\"";
    for (const std::string& text : {kept, damaged}) {
        qm::testing::write_file(f.layout.index_path, text);
        const auto pruned = prune_yuandian_cache_entries(f.layout, 0);
        ASSERT_TRUE(pruned.has_value());
        EXPECT_EQ(pruned->removed_entries, 0u);
        EXPECT_EQ(pruned->removed_files, 0u);
        EXPECT_EQ(testing::read_all(f.layout.index_path), text);
    }
}

// A writer killed while the new index is being written leaves the old index
// or the new one, whole, never a torn file.
TEST(CachePruneTest, AWriterKilledMidWriteLeavesAWholeIndex) {
    CacheFixture f;
    const auto now = core::system_clock_instance().now();
    CacheIndex index;
    // Odd numbers are 60 days old and even ones a day old, so a limit of 30 selects exactly 100 of
    // the 200.
    for (int i = 0; i < 200; ++i) f.search(fmt::format("rh_ft_search-{:03}", i), "rh_ft_search", cst_text(now, 86400 * (i % 2 ? 60 : 1)), index);
    ASSERT_TRUE(write_cache_index_json(f.layout, index).has_value());
    const std::string before = testing::read_all(f.layout.index_path);

    // The prune runs in a forked child so that the kill ends that process alone; the parent keeps
    // its own copy of the memory, the lock included.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PruneOptions options;
        // The hook runs when the temporary file is whole but not yet renamed. SIGKILL cannot be
        // caught, so no destructor or cleanup runs in the child.
        options.before_rename = [] { ::raise(SIGKILL); };
        (void)prune_yuandian_cache_entries(f.layout, 30, options);
        ::_exit(0);
    }
    // Had the hook not been called, the child would have reached _exit(0) and the signal check
    // would fail, so the test cannot pass without the interruption.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(testing::read_all(f.layout.index_path), before);  // the old index, whole
    const auto loaded = load_yuandian_cache_index(f.layout);
    ASSERT_TRUE(loaded.has_value());

    // Run again to the end: the new index, whole, with the young half.
    const auto pruned = prune_yuandian_cache_entries(f.layout, 30);
    // The killed run had already deleted the files of the 100 old entries, yet the old index still
    // lists them. This run selects them again, tolerates the missing files and drops the entries.
    ASSERT_TRUE(pruned.has_value());
    const auto after = load_yuandian_cache_index(f.layout);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), 100u);
}

// Goes through the command rather than the function: without a configured root it answers with a
// refusal, and with one it returns the two counts.
TEST(CachePruneCommandTest, CountsRefusalsAndTheUnconfiguredBase) {
    CacheFixture f;
    testing::KbCommands commands;
    testing::configure_kb_root(std::nullopt);
    EXPECT_EQ(commands.code("prune_yuandian_cache", Json{{"maxAgeDays", 30}}), "本地知识库未启用,无法清理");

    fs::create_directories(f.layout.cache_dir);
    testing::configure_kb_root(f.root.string());
    const auto now = core::system_clock_instance().now();
    CacheIndex index;
    f.search("rh_ft_search-old", "rh_ft_search", cst_text(now, 31 * 86400 + 60), index);
    // At 30 days and 60 seconds this one is kept, so the answer below counts one entry and two
    // files, the old note and its side file.
    f.search("rh_ft_search-new", "rh_ft_search", cst_text(now, 30 * 86400 + 60), index);
    ASSERT_TRUE(write_cache_index_json(f.layout, index).has_value());
    const auto answer = commands.call("prune_yuandian_cache", Json{{"maxAgeDays", 30}});
    ASSERT_TRUE(answer.ok()) << answer.error()->text();
    EXPECT_EQ(*answer.json(), (Json{{"removed_entries", 1}, {"removed_files", 2}}));
    // A limit given as words and a missing limit must both be refused instead of falling back to a
    // default.
    EXPECT_NE(commands.code("prune_yuandian_cache", Json{{"maxAgeDays", "三十"}}), "<ok>");
    EXPECT_NE(commands.code("prune_yuandian_cache", Json::object()), "<ok>");
}

TEST(CacheEntriesTest, ListingByKindAndRawSideFilesByKey) {
    CacheFixture f;
    CacheIndex index;
    // "b" goes in before "a", while the listing must come back in key order.
    index["b"] = {"法条-b.md", "rh_ft_detail", "", "2025-01-01 00:00:00"};
    index["a"] = {"法条-a.md", "rh_ft_detail", "", "2025-01-01 00:00:00"};
    index["c"] = {"法规-c.md", "rh_fg_detail", "", "2025-01-01 00:00:00"};
    ASSERT_TRUE(write_cache_index_json(f.layout, index).has_value());
    const auto listed = list_cache_entries_by_kind(f.layout, "rh_ft_detail");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].first, "a");
    EXPECT_EQ(listed[1].first, "b");
    qm::testing::write_file(f.layout.cache_dir / "SEARCH-a.raw.json", "{}");
    // This is the exact name the key "." would build, so the refusal below comes from the key
    // check and not from a missing file. The 97-byte key is one over the limit.
    qm::testing::write_file(f.layout.cache_dir / "SEARCH-..raw.json", "{}");
    EXPECT_EQ(read_cache_raw_json_by_key(f.layout, "a"), "{}");
    EXPECT_FALSE(read_cache_raw_json_by_key(f.layout, ".").has_value());
    EXPECT_FALSE(read_cache_raw_json_by_key(f.layout, std::string(97, 'a')).has_value());
    qm::testing::write_file(f.layout.index_path, "{broken");
    EXPECT_TRUE(list_cache_entries_by_kind(f.layout, "rh_ft_detail").empty());
}

}  // namespace
}  // namespace qm::local_kb
