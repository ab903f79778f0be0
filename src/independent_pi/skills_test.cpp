// The built-in skills a free session's turn hands the runtime.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/diagnostic_log.h"
#include "independent_pi/skills.h"
#include "independent_pi/test_fixture.h"

namespace qm::independent_pi {
namespace {

namespace fs = std::filesystem;

class SkillsTest : public testing::IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        // The shipped resources, copied so that a test may change them.
        fs::create_directories(resources);
        fs::copy(QM_FACT_CHRONOLOGY_SOURCE, resources / "fact-chronology", fs::copy_options::recursive);
    }
    SkillSources sources() { return SkillSources{paths, resources}; }
    bool log_has(const std::string& needle) {
        for (const auto& line : base::recent_log_lines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }
    fs::path resources = base / "resources";
};

TEST_F(SkillsTest, AFreeSessionGetsTenFoldersInOrder) {
    const auto dirs = assemble_skill_dirs(sources(), SessionScopeKind::None);
    const fs::path root = paths.runtime_dir / "independent-pi-skills";
    const std::vector<std::string> expected = {
        (root / "antu-diagram").string(),
        (resources / "fact-chronology" / "case-fact-chronology").string(),
        (root / "fact-chronology-quillmark").string(),
        (root / "adversarial-review").string(),
        (root / "enterprise" / "counterparty-asset-clues").string(),
        (root / "enterprise" / "business-substance-clues").string(),
        (root / "enterprise" / "research-overseas-law").string(),
        (root / "documents" / "legal-document-production").string(),
        (root / "documents" / "visual-briefing").string(),
        (root / "documents" / "word-template-fill").string(),
    };
    EXPECT_EQ(dirs, expected);
    for (const auto& d : dirs) EXPECT_TRUE(fs::is_regular_file(fs::path(d) / "SKILL.md")) << d;
    EXPECT_TRUE(fs::is_regular_file(root / "documents" / "visual-briefing" / "template.html"));
    // Each front matter names its folder.
    std::ifstream in(root / "antu-diagram" / "SKILL.md", std::ios::binary);
    std::string head(40, '\0');
    in.read(head.data(), 40);
    EXPECT_TRUE(head.starts_with("---\r\nname: antu-diagram\r\n")) << head;
}

TEST_F(SkillsTest, OnlyFilesWhoseBytesDifferAreWritten) {
    ASSERT_FALSE(assemble_skill_dirs(sources(), SessionScopeKind::None).empty());
    const fs::path skill = paths.runtime_dir / "independent-pi-skills" / "adversarial-review" / "SKILL.md";
    std::ifstream in(skill, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(write_skill_file_if_changed(skill, bytes).value(), SkillWrite::Unchanged);
    std::string changed = bytes;
    changed.back() = changed.back() == 'x' ? 'y' : 'x';
    std::ofstream(skill, std::ios::binary) << changed;
    EXPECT_EQ(write_skill_file_if_changed(skill, bytes).value(), SkillWrite::Written);
    std::ifstream again(skill, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), bytes);

    // A deleted folder comes back at the next start.
    fs::remove_all(paths.runtime_dir / "independent-pi-skills");
    EXPECT_EQ(assemble_skill_dirs(sources(), SessionScopeKind::None).size(), 10u);
}

TEST_F(SkillsTest, AChangedFactChronologyFileLeavesBothOut) {
    std::ofstream(resources / "fact-chronology" / "case-fact-chronology" / "scripts" / "make.py", std::ios::app) << "# 改动\n";
    const auto dirs = assemble_skill_dirs(sources(), SessionScopeKind::None);
    EXPECT_EQ(dirs.size(), 8u);
    for (const auto& d : dirs) EXPECT_EQ(d.find("fact-chronology"), std::string::npos) << d;
    EXPECT_TRUE(log_has("[independent-fact-chronology] upstream skill skipped: scripts/make.py: 与钉死的版本不一致（文件被改动或损坏）"));

    fs::remove_all(resources / "fact-chronology");
    EXPECT_EQ(assemble_skill_dirs(sources(), SessionScopeKind::None).size(), 8u);
    EXPECT_TRUE(log_has("[independent-fact-chronology] skill skipped: bundled resources missing"));
}

TEST_F(SkillsTest, WithoutTheDataFoldersNoSkillIsReady) {
    EXPECT_TRUE(assemble_skill_dirs(SkillSources{std::nullopt, resources}, SessionScopeKind::None).empty());
    EXPECT_TRUE(log_has("[independent-documents] skill skipped: v5 paths unavailable"));
    EXPECT_TRUE(log_has("[independent-antu] skill dir skipped: v5 paths unavailable"));
}

}  // namespace
}  // namespace qm::independent_pi
