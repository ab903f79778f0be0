/*
 * Exercises the cache store on a real temporary folder: names, record checks, size limits, links,
 * an interrupted write and capped reads. Most cases sit exactly on a limit and one step past it,
 * and compare the returned text to show which check answered. Because the checks run in a fixed
 * order, the records and paths are built so that the intended check is the first to fail.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "casework/archive_sorting/archive_sorting.h"
#include "fs_test_support.h"

namespace qm::archive_sorting {
namespace {

namespace fs = std::filesystem;
using core::Json;

const std::string kKey(64, 'a');

// Pads the number with zeros to the 64 digits a key needs, so 99 becomes 62 zeros and "99".
// Different numbers give different keys; a negative one would bring in a "-", which is no hex
// digit.
std::string key_n(int n) {
    std::string k = std::to_string(n);
    return std::string(64 - k.size(), '0') + k;
}

// A record whose compact JSON is exactly `bytes` long.
Json record_of(std::size_t bytes, const std::string& case_id = "case-1") {
    Json r{{"ruleVersion", kPreprocessCacheRuleVersion}, {"caseId", case_id}, {"pad", ""}};
    // Measures the record with an empty pad, then fills the rest, since each "x" adds one byte to
    // the JSON. For "case-1" the base is 71 bytes, so 100 leaves a pad of 29. Asking for less than
    // the base would wrap the subtraction.
    const std::size_t base = r.dump().size();
    r["pad"] = std::string(bytes - base, 'x');
    return r;
}

class PreprocessCacheStore : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    // Not created by the fixture, so the first accepted write also has to make the parent folders.
    fs::path v5() const { return dir.path() / "v5"; }
};

TEST_F(PreprocessCacheStore, CaseIdsAndKeys) {
    // The longest id allowed; the loop below starts with one byte more.
    EXPECT_TRUE(preprocess_cache_case_dir(v5(), std::string(64, 'A')));
    for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("  "), std::string(" c1"),
                                   std::string("c.1"), std::string("a/b"), std::string("案件")}) {
        auto r = preprocess_cache_case_dir(v5(), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "案件标识无效，无法使用建议缓存。");
    }
    struct Case {
        std::string key;
        CacheEntryKind kind;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {std::string(64, 'F'), CacheEntryKind::Checkpoint, ""},
        {std::string(63, 'a'), CacheEntryKind::Checkpoint, "检查点键无效。"},
        {std::string(65, 'a'), CacheEntryKind::ImageGroups, "图片分组缓存键无效。"},
        {std::string(63, 'a') + "g", CacheEntryKind::Suggestions, "建议缓存键无效。"},
    };
    for (const Case& c : cases) {
        // The case id is bad on purpose. A valid key therefore fails with the case text, and a bad
        // key with its own text, which proves the order of the checks.
        auto r = preprocess_cache_entry_path(v5(), "bad id", c.key, c.kind);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error.empty() ? "案件标识无效，无法使用建议缓存。" : c.error) << "the key is checked first";
    }
    EXPECT_EQ(*preprocess_cache_entry_path(v5(), "c1", kKey, CacheEntryKind::ImageGroups),
              v5() / "archive-preprocess-cache" / "c1" / (kKey + ".image-groups.json"));
    EXPECT_EQ(preprocess_cache_entry_path(v5(), "c1", kKey, CacheEntryKind::Suggestions)->filename(), kKey + ".json");
}

TEST_F(PreprocessCacheStore, TheEntryBoundIsInclusive) {
    // Confirms the helper first, since the limit test means nothing if the record is a byte off.
    ASSERT_EQ(record_of(kMaxCacheEntryBytes).dump().size(), kMaxCacheEntryBytes);
    ASSERT_TRUE(write_preprocess_cache_entry(v5(), "case-1", kKey, CacheEntryKind::ImageGroups,
                                             record_of(kMaxCacheEntryBytes)));
    auto big = write_preprocess_cache_entry(v5(), "case-1", key_n(1), CacheEntryKind::ImageGroups,
                                            record_of(kMaxCacheEntryBytes + 1));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "图片分组条目超限，未写入。");
    auto read = read_preprocess_cache_file(*preprocess_cache_entry_path(v5(), "case-1", kKey, CacheEntryKind::ImageGroups));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(Json::parse(**read), record_of(kMaxCacheEntryBytes));
}

TEST_F(PreprocessCacheStore, RecordChecksComeBeforeAnyFile) {
    struct Case {
        CacheEntryKind kind;
        Json record;
        std::string error;
    };
    // The refused records start from one that would pass and change a single property, so the
    // expected text can come only from that change.
    Json wrong_version = record_of(100);
    wrong_version["ruleVersion"] = "archive-preprocess-cache/8";
    Json sources_201 = record_of(100);
    sources_201["sources"] = Json::array();
    // 201 empty sources is one over the limit of 200.
    for (int i = 0; i < 201; ++i) sources_201["sources"].push_back(Json::object());
    Json spans_65 = record_of(100);
    spans_65["sources"] = Json::array({Json{{"spans", Json::array()}}});
    // One source with 65 spans, one over the limit of 64.
    for (int i = 0; i < 65; ++i) spans_65["sources"][0]["spans"].push_back(i);
    const Case cases[] = {
        {CacheEntryKind::Checkpoint, wrong_version, "检查点规则版本不一致，未写入。"},
        {CacheEntryKind::Suggestions, sources_201, "建议缓存来源数超限，未写入。"},
        {CacheEntryKind::Suggestions, spans_65, "建议缓存页段数超限，未写入。"},
        {CacheEntryKind::Checkpoint, record_of(100, "case-2"), "检查点案件不一致，未写入。"},
        {CacheEntryKind::Suggestions, record_of(100, "case-2"), "建议缓存案件不一致，未写入。"},
    };
    for (const Case& c : cases) {
        auto r = write_preprocess_cache_entry(v5(), "case-1", kKey, c.kind, c.record);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // Not even the root folder exists, so the refusals came before any directory was made.
    EXPECT_FALSE(fs::exists(v5() / "archive-preprocess-cache"));

    Json full = record_of(100);
    full["sources"] = Json::array();
    // Both limits at once, 200 sources with 64 spans each, are still accepted. At about 140 bytes
    // per source the record is near 28 KB, far below the entry limit.
    for (int i = 0; i < 200; ++i) full["sources"].push_back(Json{{"spans", Json(std::vector<int>(64, 1))}});
    EXPECT_TRUE(write_preprocess_cache_entry(v5(), "case-1", kKey, CacheEntryKind::Suggestions, full));
}

TEST_F(PreprocessCacheStore, AFullCaseFolderTakesOnlyRewrites) {
    // 16 entries of 512 KiB fill the case folder's 8 MiB exactly.
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(write_preprocess_cache_entry(v5(), "case-1", key_n(i), CacheEntryKind::ImageGroups,
                                                 record_of(kMaxCacheEntryBytes)));
    }
    ASSERT_EQ(case_cache_bytes(*preprocess_cache_case_dir(v5(), "case-1")), kMaxCaseCacheBytes);
    // The old 524,288 bytes are taken off first: 7,864,320 + 500,000 = 8,364,320, under the
    // 8,388,608 allowed.
    EXPECT_TRUE(write_preprocess_cache_entry(v5(), "case-1", key_n(3), CacheEntryKind::ImageGroups,
                                             record_of(500'000)))
        << "a rewrite is charged only for its growth";
    // The rewrite freed 24,288 bytes, too few for another 524,288-byte entry under a new key.
    auto refused = write_preprocess_cache_entry(v5(), "case-1", key_n(99), CacheEntryKind::ImageGroups,
                                                record_of(kMaxCacheEntryBytes));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "本案缓存已满，图片分组未写入。");
    // Checkpoints and image groups share the case folder's total; only the refusal text differs by
    // kind.
    auto checkpoint = write_preprocess_cache_entry(v5(), "case-1", key_n(99), CacheEntryKind::Checkpoint,
                                                   record_of(kMaxCacheEntryBytes));
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(checkpoint.error(), "本案检查点已满，本次未写入。");
    EXPECT_TRUE(write_preprocess_cache_entry(v5(), "case-2", key_n(1), CacheEntryKind::Checkpoint, record_of(100, "case-2")))
        << "another case has its own bound";
}

TEST_F(PreprocessCacheStore, LinksRefuseWrites) {
    // Creates the root and a real folder for case-1 before the link is placed beside it.
    ASSERT_TRUE(write_preprocess_cache_entry(v5(), "case-1", kKey, CacheEntryKind::Checkpoint, record_of(100)));
    const fs::path root = v5() / "archive-preprocess-cache";
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "case-9");
    // Here the case folder itself is the link, so the folder check answers before the root is
    // counted.
    auto in_case_link = write_preprocess_cache_entry(v5(), "case-9", kKey, CacheEntryKind::ImageGroups, record_of(100, "case-9"));
    ASSERT_FALSE(in_case_link);
    EXPECT_EQ(in_case_link.error(), "图片分组目录不是普通目录，未写入。");
    // The link belongs to case-9, yet writes for case-1 fail too, because the count of the root
    // stops at it.
    for (CacheEntryKind kind : {CacheEntryKind::Checkpoint, CacheEntryKind::ImageGroups, CacheEntryKind::Suggestions}) {
        auto r = write_preprocess_cache_entry(v5(), "case-1", kKey, kind, record_of(100));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "缓存目录里有符号链接，未写入。");
    }
    fs::remove(root / "case-9");
    // A link inside a case folder is not counted and does not block.
    fs::create_symlink(dir.path() / "elsewhere", root / "case-1" / "link");
    EXPECT_TRUE(write_preprocess_cache_entry(v5(), "case-1", kKey, CacheEntryKind::Checkpoint, record_of(100)));
    // The entry's own 100 bytes are the whole total: the link adds nothing, and the rewrite
    // replaced the file instead of adding one.
    EXPECT_EQ(case_cache_bytes(root / "case-1"), 100u);
}

TEST_F(PreprocessCacheStore, AWriterKilledBeforeTheRenameLeavesTheOldEntry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Json old_record = record_of(2'000);
    ASSERT_TRUE(write_preprocess_cache_entry(v5(), "case-1", kKey, CacheEntryKind::Checkpoint, old_record));
    // SIGKILL cannot be caught, so the child runs no cleanup between preparing the new bytes and
    // the rename.
    EXPECT_EXIT(
        {
            (void)write_preprocess_cache_entry(v5(), "case-1", kKey, CacheEntryKind::Checkpoint, record_of(300'000),
                                               [] { std::raise(SIGKILL); });
        },
        ::testing::KilledBySignal(SIGKILL), "");
    auto read = read_preprocess_cache_file(*preprocess_cache_entry_path(v5(), "case-1", kKey, CacheEntryKind::Checkpoint));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(Json::parse(**read), old_record) << "the old checkpoint, whole";
    // The killed writer's finished temporary file is what it left; the next
    // write replaces the entry whole.
    ASSERT_TRUE(write_preprocess_cache_entry(v5(), "case-1", kKey, CacheEntryKind::Checkpoint, record_of(3'000)));
    read = read_preprocess_cache_file(*preprocess_cache_entry_path(v5(), "case-1", kKey, CacheEntryKind::Checkpoint));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(Json::parse(**read), record_of(3'000));
}

TEST_F(PreprocessCacheStore, ReadsAreCapped) {
    fs::create_directories(dir.path() / "r");
    const fs::path f = dir.path() / "r" / "e.json";
    // The outer value is a success and the inner one is empty; a missing file is not an error.
    EXPECT_EQ(*read_preprocess_cache_file(f), std::nullopt) << "no file, no entry";
    qm::testing::write_file(f, std::string(kMaxCacheEntryBytes, 'x'));
    auto at_limit = read_preprocess_cache_file(f);
    ASSERT_TRUE(at_limit && *at_limit);
    EXPECT_EQ((*at_limit)->size(), kMaxCacheEntryBytes);
    // One byte past the limit turns the same file from readable into refused.
    qm::testing::write_file(f, std::string(kMaxCacheEntryBytes + 1, 'x'));
    EXPECT_EQ(read_preprocess_cache_file(f).error(), "建议缓存条目超限，已忽略。");
    fs::create_symlink(dir.path() / "r" / "e.json", dir.path() / "r" / "l.json");
    // The link's target is still too large, but the text is the one for links, as the type is
    // checked before the size.
    EXPECT_EQ(read_preprocess_cache_file(dir.path() / "r" / "l.json").error(), "建议缓存条目不是普通文件，已忽略。");
    EXPECT_EQ(read_preprocess_cache_file(dir.path() / "r").error(), "建议缓存条目不是普通文件，已忽略。");
}

}  // namespace
}  // namespace qm::archive_sorting
