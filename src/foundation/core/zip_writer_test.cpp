/*
 * Checks the in-memory ZIP writer by reading its output back through libzip. Each archive goes
 * through open, then its adds, then finish, and entries_of turns the finished bytes into a map
 * from name to content for comparison. The last test also opens the archive by hand, because it
 * looks at the timestamp and compression method, which the map does not carry.
 */
#include "foundation/core/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <string>

namespace qm::core {
namespace {

// Every entry of an archive in memory, by name; empty when it does not open.
std::map<std::string, std::string> entries_of(const std::string& archive) {
    std::map<std::string, std::string> out;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads straight from archive, so that string
    // must outlive z.
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!z) {
        // A failed open does not take over the source, so it is freed here; after a successful
        // open, zip_discard releases it.
        if (src) zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        std::string bytes(static_cast<std::size_t>(st.size), '\0');
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        if (!f) continue;
        const zip_int64_t n = zip_fread(f, bytes.data(), bytes.size());
        zip_fclose(f);
        // A read error gives -1, which becomes an empty entry instead of a huge size.
        bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        out[st.name] = bytes;
    }
    zip_discard(z);
    return out;
}

TEST(MemoryZipWriter, PartsComeBackByTheirUtf8NamesAfterTheirSourceStringsAreGone) {
    MemoryZipWriter zip;
    ASSERT_TRUE(zip.open());
    {
        std::string big(200'000, 'x');
        ASSERT_TRUE(zip.add("目录/说明.md", "# 说明\n"));
        // big is moved in and its scope ends before finish, so the test passes only if the writer
        // itself keeps the bytes until libzip reads them.
        ASSERT_TRUE(zip.add("big.txt", std::move(big)));
    }
    const auto archive = zip.finish();
    ASSERT_TRUE(archive) << archive.error();
    const auto entries = entries_of(*archive);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("目录/说明.md"), "# 说明\n");
    EXPECT_EQ(entries.at("big.txt"), std::string(200'000, 'x'));
}

TEST(MemoryZipWriter, ANameGivenTwiceFailsOrKeepsTheLaterBytesAsAsked) {
    MemoryZipWriter strict;
    ASSERT_TRUE(strict.open());
    ASSERT_TRUE(strict.add("a.txt", "first"));
    const auto twice = strict.add("a.txt", "second");
    ASSERT_FALSE(twice);
    EXPECT_FALSE(twice.error().empty());

    MemoryZipWriter replacing(MemoryZipWriter::SameName::Replace);
    ASSERT_TRUE(replacing.open());
    ASSERT_TRUE(replacing.add("a.txt", "first"));
    ASSERT_TRUE(replacing.add("a.txt", "second"));
    const auto archive = replacing.finish();
    ASSERT_TRUE(archive) << archive.error();
    const auto entries = entries_of(*archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at("a.txt"), "second");
}

}  // namespace
}  // namespace qm::core

namespace qm::core {
namespace {

TEST(MemoryZipWriter, PartsStampedAt1980GiveTheSameBytesEveryTime) {
    auto build = [] {
        MemoryZipWriter zip;
        EXPECT_TRUE(zip.open());
        EXPECT_TRUE(zip.add_at_1980("SKILL.md", "---\nname: a\n---\n"));
        // A failed finish becomes an empty string, which the assertion on first catches.
        return zip.finish().value_or("");
    };
    const std::string first = build();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(build(), first);
    EXPECT_EQ(entries_of(first).at("SKILL.md"), "---\nname: a\n---\n");

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(first.data(), first.size(), 0, &error);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    ASSERT_NE(z, nullptr);
    zip_stat_t st;
    zip_stat_init(&st);
    ASSERT_EQ(zip_stat_index(z, 0, 0, &st), 0);
    std::tm local{};
    // ZIP times carry no time zone and libzip converts them as local time, so they are read back
    // as local time too. tm_year counts from 1900 and tm_mon from 0: 80, 0, 1 is 1 January 1980.
    localtime_r(&st.mtime, &local);
    EXPECT_EQ(local.tm_year, 80);
    EXPECT_EQ(local.tm_mon, 0);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    zip_discard(z);
}

}  // namespace
}  // namespace qm::core
