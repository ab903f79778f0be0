/*
 * Writes index files into a temporary knowledge base and asks which paths they register. The cases
 * run from a good index, through absent and blank ones, to unreadable ones that must fail with a
 * code.
 */
#include "law/yuandian/legal_data_cache.h"

#include <gtest/gtest.h>

#include "fs_test_support.h"

namespace qm::yuandian {
namespace {

using qm::testing::TempDir;
using qm::testing::write_file;

// The path is pasted in unescaped, so it must hold no quote or backslash.
std::string entry(const std::string& path) {
    return R"({"path":")" + path + R"(","query_type":"rh_ft_detail","summary":"民法典第585条","cached_at":"2026-01-02 03:04:05"})";
}

TEST(LegalDataCache, AnswersTheAskedPathsThatTheIndexRegisters) {
    TempDir kb;
    write_file(kb / "raw/yuandian-cache/index.json",
               R"({"rh_ft_detail-1":)" + entry("a.md") + R"(,"rh_ft_detail-2":)" + entry("b.md") + "}");
    // "b.md" is asked twice and answered once, "c.md" is not indexed, and "a.md" is indexed but
    // not asked for. None of these files is created: the index alone decides.
    const auto found = registered_yuandian_cache_entries(kb.path(), {"b.md", "c.md", "b.md"});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::set<std::string>{"b.md"}));
}

TEST(LegalDataCache, NothingIsRegisteredWithoutAnIndexOrAList) {
    TempDir kb;
    EXPECT_EQ(*registered_yuandian_cache_entries(kb / "does-not-exist", {}), std::set<std::string>());
    EXPECT_EQ(*registered_yuandian_cache_entries(kb.path(), {"a.md"}), std::set<std::string>());
    write_file(kb / "raw/yuandian-cache/index.json", "  \n");
    EXPECT_EQ(*registered_yuandian_cache_entries(kb.path(), {"a.md"}), std::set<std::string>()) << "blank index";
}

TEST(LegalDataCache, AnUnreadableIndexAnswersItsCode) {
    TempDir kb;
    // In order: broken JSON, a list at the top level, an entry without cached_at, and a path that
    // is a number.
    const std::vector<std::string> bad = {
        "{not json",
        "[1, 2]",
        R"({"k":{"path":"a.md","query_type":"x","summary":"y"}})",
        R"({"k":{"path":7,"query_type":"x","summary":"y","cached_at":"z"}})",
    };
    for (const std::string& text : bad) {
        write_file(kb / "raw/yuandian-cache/index.json", text);
        const auto found = registered_yuandian_cache_entries(kb.path(), {"a.md"});
        ASSERT_FALSE(found) << text;
        EXPECT_EQ(found.error(), "io_error") << text;
    }
    // The index still holds the loop's last text, the numeric path, which is what this detailed
    // message describes.
    const auto detail = registered_cache_paths(local_kb::cache_layout_for_root(kb.path()), {"a.md"});
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().text(), "JSON 错误:invalid type: field `path`, expected a string");

    // A folder can be examined like a file, so the early empty answer does not apply and the read
    // itself must fail.
    std::filesystem::remove(kb / "raw/yuandian-cache/index.json");
    std::filesystem::create_directories(kb / "raw/yuandian-cache/index.json");
    EXPECT_EQ(registered_yuandian_cache_entries(kb.path(), {"a.md"}).error(), "io_error") << "a folder in its place";
}

}  // namespace
}  // namespace qm::yuandian
