/*
 * Builds ZIP archives in memory and runs them through stage_skill_archive under the paths the
 * fixture provides. One test reads a staged package back from its result and from disk, one puts
 * archives right at the default limits, and one pairs bad archives with the words their refusal
 * must contain. That last test also counts what is left in the quarantine folder after every
 * refusal. Larger payloads that must not trip the compression ratio come from seeded noise, which
 * keeps runs repeatable.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "models/skills/intake.h"
#include "models/skills/skills_test_fixture.h"
#include "models/skills/skills_test_zip.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::make_zip;

// The text is 60 bytes long, CRLF line ends included; the size sums below use size() so that it
// can change without breaking them.
const std::string kSkillMd = "---\r\nname: sample-skill\r\ndescription: A sample.\r\n---\r\nBody\r\n";

// Random bytes barely compress, so a large file built from them meets the size limits without
// tripping the ratio limit first. The fixed seed gives the same bytes on every run.
std::string noise(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

class SkillIntake : public testing::SkillHome {
protected:
    // Opening the folder with an error code makes a missing quarantine folder count as 0 instead
    // of throwing.
    std::size_t quarantine_folders() {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(paths_->skill_quarantine_dir, ec)) {
            (void)e;
            ++n;
        }
        return n;
    }
};

TEST_F(SkillIntake, StagesANormalisedInventoryWithItsHashes) {
    // Four entries go in and three come out: the bare folder entry is not part of the inventory,
    // and the doubled slash in docs//guide.md collapses to one.
    const std::string archive = make_zip({{"docs/", ""},
                                          {"SKILL.md", kSkillMd},
                                          {"docs//guide.md", "guide"},
                                          {"run.sh", "echo hi", false, 0100755}});
    auto staged = stage_skill_archive(*paths_, archive);
    ASSERT_TRUE(staged) << staged.error().text();
    ASSERT_EQ(staged->inventory.size(), 3u);
    EXPECT_EQ(staged->inventory[0].relative_path, "SKILL.md");
    EXPECT_EQ(staged->inventory[1].relative_path, "docs/guide.md");
    EXPECT_EQ(staged->inventory[2].relative_path, "run.sh");
    // The archive marks run.sh as 0100755, yet neither the inventory nor the file on disk may keep
    // the execute bit.
    EXPECT_FALSE(staged->inventory[2].executable);
    EXPECT_EQ(staged->inventory[1].sha256, core::sha256_hex("guide"));
    EXPECT_EQ(staged->archive_sha256, core::sha256_hex(archive));
    EXPECT_EQ(staged->content_sha256, skill_inventory_content_hash(staged->inventory).hex());
    // The total counts unpacked bytes: 60 + 5 + 7 = 72.
    EXPECT_EQ(staged->total_bytes, kSkillMd.size() + 5 + 7);
    const fs::path root = paths_->skill_quarantine_dir / staged->staging_root;
    EXPECT_EQ(core::read_file(root / "docs" / "guide.md").value_or(""), "guide");
    EXPECT_EQ(fs::status(root / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(SkillIntake, LimitsAcceptTheirBoundaries) {
    // SKILL.md plus f1 to f199 makes exactly 200 files. The five folder entries bring the archive
    // to 205 entries and must not count against max_file_count.
    std::vector<Entry> many{{"SKILL.md", kSkillMd}};
    for (int i = 1; i < 200; ++i) many.push_back({"f" + std::to_string(i) + ".md", noise(16, i)});
    for (int i = 0; i < 5; ++i) many.push_back({"d" + std::to_string(i) + "/", ""});
    // 157 letters plus the three of ".md" give the 160 bytes allowed; the next path has seven
    // folders and a file name, which is the full depth of 8.
    const std::string name160 = std::string(157, 'a') + ".md";
    std::string deep = "a/b/c/d/e/f/g/h.md";
    // console.md is here because it merely begins with the reserved device name CON and has to
    // pass.
    const std::vector<std::vector<Entry>> cases{
        many,
        {{"SKILL.md", kSkillMd}, {"big.bin", noise(2 * 1024 * 1024)}},
        {{"SKILL.md", kSkillMd}, {name160, "x"}},
        {{"SKILL.md", kSkillMd}, {deep, "x"}},
        {{"SKILL.md", kSkillMd}, {"console.md", "x"}},
        {{"SKILL.md", kSkillMd}, {"a.md", "", true}, {"b.md", "", true}},
        {{"SKILL.md", kSkillMd}, {"link.md", "x"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto staged = stage_skill_archive(*paths_, make_zip(cases[i]));
        EXPECT_TRUE(staged) << i << ": " << staged.error().text();
    }
    // Exactly 8 MiB in all, in four files of 2 MiB.
    std::vector<Entry> full;
    // The first file gives up the 60 bytes that SKILL.md needs, so the five entries add up to 4 *
    // 2 MiB = 8388608 bytes.
    for (int i = 0; i < 4; ++i) full.push_back({"p" + std::to_string(i), noise(2 * 1024 * 1024 - (i == 0 ? kSkillMd.size() : 0), i)});
    full.push_back({"SKILL.md", kSkillMd});
    auto staged = stage_skill_archive(*paths_, make_zip(full));
    EXPECT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(staged->total_bytes, 8u * 1024 * 1024);
}

TEST_F(SkillIntake, RefusedArchivesLeaveNothingInQuarantine) {
    std::vector<Entry> many{{"SKILL.md", kSkillMd}};
    // SKILL.md plus f1 to f200 makes 201 files, one over the limit.
    for (int i = 1; i < 201; ++i) many.push_back({"f" + std::to_string(i) + ".md", "x"});
    const std::string name161 = std::string(158, 'a') + ".md";
    struct Case {
        std::string label;
        std::vector<Entry> entries;
        std::string text;
    };
    // Each archive is meant to break a single rule. The zeros file, for instance, is 1 MiB and so
    // within the 2 MiB file limit, which leaves its compression ratio as the ground for refusal.
    const std::vector<Case> cases{
        {"201 files", many, "limit_exceeded: 超出技能包限额：max_file_count"},
        {"2 MiB + 1", {{"SKILL.md", kSkillMd}, {"big.bin", noise(2 * 1024 * 1024 + 1)}},
         "limit_exceeded: 超出技能包限额：max_single_file_bytes"},
        {"ratio", {{"SKILL.md", kSkillMd}, {"zeros.txt", std::string(1024 * 1024, '0')}},
         "limit_exceeded: 超出技能包限额：max_compression_ratio"},
        {"161-byte name", {{"SKILL.md", kSkillMd}, {name161, "x"}}, "路径长度非法：" + name161},
        {"9 segments", {{"SKILL.md", kSkillMd}, {"a/b/c/d/e/f/g/h/i.md", "x"}},
         "路径层级非法：a/b/c/d/e/f/g/h/i.md"},
        {"climbing", {{"SKILL.md", kSkillMd}, {"../evil.md", "x"}}, "zip 判定为不安全路径：../evil.md"},
        {"inner ..", {{"SKILL.md", kSkillMd}, {"a/../b.md", "x"}}, "路径穿越：a/../b.md"},
        {"dot segment", {{"SKILL.md", kSkillMd}, {"./b.md", "x"}}, "路径穿越：./b.md"},
        {"hidden", {{"SKILL.md", kSkillMd}, {".git/config", "x"}}, "隐藏文件：.git/config"},
        {"trailing dot", {{"SKILL.md", kSkillMd}, {"notes./a.md", "x"}}, "Windows 非法结尾：notes./a.md"},
        {"CON", {{"SKILL.md", kSkillMd}, {"docs/Con.txt", "x"}}, "Windows 保留设备名：docs/Con.txt"},
        {"lpt9", {{"SKILL.md", kSkillMd}, {"LPT9", "x"}}, "Windows 保留设备名：LPT9"},
        {"backslash", {{"SKILL.md", kSkillMd}, {"a\\b.md", "x"}}, "绝对路径或反斜杠分隔：a\\b.md"},
        {"drive", {{"SKILL.md", kSkillMd}, {"c:x.md", "x"}}, "带盘符的路径：c:x.md"},
        {"control", {{"SKILL.md", kSkillMd}, {"a\tb.md", "x"}}, "路径含控制字符"},
        {"symlink", {{"SKILL.md", kSkillMd}, {"link.md", "/etc/passwd", false, 0120777}},
         "非普通文件条目：link.md"},
        {"no root SKILL.md", {{"pkg/SKILL.md", kSkillMd}}, "技能包根目录必须有 SKILL.md"},
        {"duplicate paths", {{"SKILL.md", kSkillMd}, {"a//b.md", "1"}, {"a/b.md", "2"}}, "重复的归档路径：a/b.md"},
    };
    // The cases share one quarantine folder, so a leftover is reported under the label of the case
    // that caused it. The expected text is matched as a substring, which lets the error carry a
    // prefix.
    for (const auto& c : cases) {
        auto staged = stage_skill_archive(*paths_, make_zip(c.entries));
        ASSERT_FALSE(staged) << c.label;
        EXPECT_NE(staged.error().text().find(c.text), std::string::npos) << c.label << ": " << staged.error().text();
        EXPECT_EQ(quarantine_folders(), 0u) << c.label;
    }
    auto garbage = stage_skill_archive(*paths_, "not a zip");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().code(), "invalid_archive");
    EXPECT_EQ(quarantine_folders(), 0u);
}

}  // namespace
}  // namespace qm::skills
