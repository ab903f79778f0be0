// The legal-data cache key, the index reader and writer, the lookup, and
// the law title key.
#include <gtest/gtest.h>

#include "foundation/core/time.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;

TEST(KbCacheKeyTest, CanonicalTextAndKey) {
    EXPECT_EQ(kb_cache_key("rh_ft_detail", Json{{"ftnum", "585"}, {"fgmc", "民法典"}}), "rh_ft_detail-7990e8d27faf");
    EXPECT_EQ(kb_cache_key("rh_ft_detail", Json{{"fgmc", "民法典"}, {"ftnum", "585"}}), "rh_ft_detail-7990e8d27faf");
    EXPECT_EQ(canonical_cache_json(Json{{"q", "a\"b\nc\x1f民"}, {"n", Json::array({1, true, nullptr})}}),
              R"({"n": [1, true, null], "q": "a\"b\nc\u001f民"})");
}

// Walks through the index's life on one folder: missing, blank, incomplete, over the cap, and then
// used for lookups. Each stage overwrites the index of the one before, so the order matters.
TEST(KbCacheIndexTest, ReadWriteCapAndLookup) {
    qm::testing::TempDir home;
    const KbLayout layout = cache_layout_for_root(home.path() / "kb");
    EXPECT_TRUE(load_yuandian_cache_index(layout)->empty());
    qm::testing::write_file(layout.index_path, "  \n ");
    EXPECT_TRUE(load_yuandian_cache_index(layout)->empty());
    // An entry without cached_at fails the whole read instead of being skipped or filled with a
    // blank.
    qm::testing::write_file(layout.index_path, R"({"k": {"path": "a.md", "query_type": "x", "summary": "s"}})");
    EXPECT_EQ(load_yuandian_cache_index(layout).error().text(), "JSON 错误:missing field `cached_at`");

    // 2001 entries, one second apart, are one over the 2000 that trigger the cut. Keeping the 1500
    // newest drops the 501 oldest, k0000 to k0500, so k0501 is the oldest left.
    CacheIndex big;
    for (int i = 0; i < 2001; ++i) {
        const std::string at = fmt::format("2025-01-01 00:{:02}:{:02}", i / 60, i % 60);
        big[fmt::format("k{:04}", i)] = {"f.md", "rh_ft_search", "s", at};
    }
    ASSERT_TRUE(write_cache_index_json(layout, big).has_value());
    const auto back = load_yuandian_cache_index(layout);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), 1500u);
    EXPECT_FALSE(back->contains("k0500"));
    EXPECT_TRUE(back->contains("k0501"));
    // Once the rename is done, the index must be the folder's only file.
    for (const auto& e : fs::directory_iterator(layout.cache_dir))
        EXPECT_EQ(e.path().filename(), "index.json") << "temporary left: " << e.path();

    // A permanent tool answers from a year-old file; others expire at 31 days.
    const Json args{{"q", "违约金"}};
    core::ManualClock clock(core::from_unix_seconds(1'735'689'600));  // 2025-01-01T00:00:00Z = 08:00 CST
    CacheIndex idx;
    idx[kb_cache_key("rh_fg_detail", args)] = {"法规-1_民法典.md", "rh_fg_detail", "民法典", "2024-01-01 08:00:00"};
    // From this time to the clock's 08:00:00 on 1 January is 31 days less one second, 2678399
    // seconds, so the entry still answers. Advancing the clock by one second reaches 2678400,
    // exactly 31 days, and it expires.
    idx[kb_cache_key("other_tool", args)] = {"SEARCH-o.md", "other_tool", "s", "2024-12-01 08:00:01"};
    ASSERT_TRUE(write_cache_index_json(layout, idx).has_value());
    qm::testing::write_file(layout.cache_dir / "法规-1_民法典.md", "全文");
    qm::testing::write_file(layout.cache_dir / "SEARCH-o.md", "结果");
    EXPECT_TRUE(lookup_yuandian_cache(layout, "rh_fg_detail", args, clock).has_value());
    EXPECT_TRUE(lookup_yuandian_cache(layout, "other_tool", args, clock).has_value());  // 2678399 s old
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(lookup_yuandian_cache(layout, "other_tool", args, clock).has_value());
    // A bare date reads as midnight; a date written with Chinese characters is no timestamp.
    EXPECT_EQ(parse_cache_timestamp("2024-03-01"), parse_cache_timestamp("2024-03-01 00:00:00"));
    EXPECT_FALSE(parse_cache_timestamp("2024年03月01日").has_value());
}

TEST(KbCacheIndexTest, TimesWrittenByOlderBuildsAreReadByTheirWallClock) {
    // The offset and the fraction are dropped without moving the clock: the text ending in Z and
    // the one ending in +08:00 both read as 17:05:09.
    EXPECT_EQ(parse_cache_timestamp("2026-03-10T17:05:09+08:00"), parse_cache_timestamp("2026-03-10 17:05:09"));
    EXPECT_EQ(parse_cache_timestamp("2026-03-10T17:05:09.123Z"), parse_cache_timestamp("2026-03-10 17:05:09"));
    EXPECT_EQ(cache_time_sort_text("2026-03-10T17:05:09+08:00"), "2026-03-10 17:05:09");

    // The cap keeps the newest by their time, whichever form it was written in.
    qm::testing::TempDir home;
    const KbLayout layout = cache_layout_for_root(home.path() / "kb");
    CacheIndex big;
    for (int i = 0; i < 2001; ++i) {
        // Even entries use the T form and odd ones the plain form. Compared as raw bytes, "T"
        // sorts after a space, so the 501 dropped would be the odd k0001 to k1001, and k0501 would
        // be lost while k0500 stayed. The checks below fail on such a sort.
        const bool old_form = i % 2 == 0;
        const std::string at = old_form ? fmt::format("2025-01-01T{:02}:{:02}:00+08:00", i / 60, i % 60)
                                        : fmt::format("2025-01-01 {:02}:{:02}:00", i / 60, i % 60);
        big[fmt::format("k{:04}", i)] = {"f.md", "rh_ft_search", "s", at};
    }
    ASSERT_TRUE(write_cache_index_json(layout, big).has_value());
    const auto back = load_yuandian_cache_index(layout);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), 1500u);
    EXPECT_FALSE(back->contains("k0500"));
    EXPECT_TRUE(back->contains("k0501"));
    EXPECT_TRUE(back->contains("k0502"));
}

TEST(KbCacheIndexTest, TheSearchNoteOfAnAnswer) {
    // The first item holds one member of each sort that the note leaves out: content, zero, false,
    // an empty string and null. Just fgmc and tags remain, tags as compact JSON. The second item
    // is a bare string and is printed as it is.
    const Json body{{"keyword", "定金"}, {"sxx", "现行有效"}};
    const Json answer{{"code", 200},
                      {"data", Json::array({Json{{"fgmc", "民法典"}, {"content", "长文"}, {"n", 0}, {"hit", false},
                                                 {"tags", Json::array({"a"})}, {"empty", ""}, {"none", nullptr}},
                                            Json("纯文本")})}};
    EXPECT_EQ(render_search_note("rh_ft_search", body, "search_laws", answer, "2026-03-10 17:00:00"),
              "---\ncached_at: 2026-03-10 17:00:00\nquery_type: rh_ft_search\n"
              "query_params: {\"keyword\":\"定金\",\"sxx\":\"现行有效\"}\nsummary: search_laws\nresult_count: 2\n---\n\n"
              "# 元典检索缓存: rh_ft_search\n\n**查询时间:** 2026-03-10 17:00:00\n"
              "**查询参数:** `{\"keyword\":\"定金\",\"sxx\":\"现行有效\"}`\n**结果数量:** 2\n\n---\n\n"
              "### 结果 1\n- **fgmc**: 民法典\n- **tags**: [\"a\"]\n\n### 结果 2\n纯文本\n\n");
    // A data object is one result; no data, none.
    EXPECT_NE(render_search_note("x", body, "t", Json{{"data", {{"lst", Json::array()}}}}, "t0").find("result_count: 1\n"),
              std::string::npos);
    // A data object counts as one result even when the list inside it is empty; an answer without
    // data counts as none.
    EXPECT_NE(render_search_note("x", body, "t", Json{{"code", 200}}, "t0").find("result_count: 0\n"), std::string::npos);
}

TEST(KbErrorCodeTest, EveryKindHasItsCode) {
    using K = LocalKbError::Kind;
    // Several kinds share a code, for example an oversized file and a binary one, so a caller
    // reading the code alone cannot tell them apart.
    const std::pair<K, std::string_view> cases[] = {
        {K::RootNotFound, "not_found"},   {K::RootNotDirectory, "internal"}, {K::RootAccessDenied, "io_error"},
        {K::PathEscape, "kb_path_unsafe"}, {K::FileNotFound, "not_found"},   {K::FileTooLarge, "too_big"},
        {K::BinaryFile, "too_big"},        {K::Io, "io_error"},              {K::Json, "io_error"},
        {K::MigrationTargetInvalid, "internal"}, {K::MigrationVerifyFailed, "internal"}, {K::Other, "internal"},
    };
    for (const auto& [kind, code] : cases) EXPECT_EQ(kb_error_code(LocalKbError::of(kind, "x")), code);
}

}  // namespace
}  // namespace qm::local_kb
