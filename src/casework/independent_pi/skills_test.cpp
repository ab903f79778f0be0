// The built-in skills a session's turn hands the runtime.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/process.h"
#include "documents/export/export.h"
#include "casework/independent_pi/bankruptcy_templates.h"
#include "casework/independent_pi/skills.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::independent_pi {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps each CR LF pair as it lies on disk, which the line-ending checks depend on. A
// file that cannot be opened gives an empty string instead of an error, so a missing file shows up
// as a failed content check in the calling test.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pairs a resource tree on disk with the options that point at it. sources() describes a turn with
// nothing missing; a test then takes away one thing, such as a tool, the data folders or a
// resource file, and log_has() looks for the reason the skipped skill left in the log.
class SkillsTest : public testing::IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        // The shipped resources, copied so that a test may change them.
        fs::create_directories(resources);
        // The recursive option is needed because the skill keeps its scripts in subfolders;
        // without it only the files at the top level would arrive.
        fs::copy(QM_FACT_CHRONOLOGY_SOURCE, resources / "fact-chronology", fs::copy_options::recursive);
    }
    // A turn that offers every tool a built-in skill works through.
    SkillSources sources() {
        // Returned by value, so a test can erase a tool or clear the paths in its own copy without
        // touching the next call.
        return SkillSources{paths, resources,
                            {"enforcement_person_lookup", "render_antu_diagram", "export_case_doc_texts",
                             "adversarial_review"}};
    }
    // Searches the whole list of recent lines, not just those of the last call, so the needle has
    // to be specific to the skip it is meant to show. A test that must tie a line to one call
    // counts the lines beforehand instead.
    bool log_has(const std::string& needle) {
        for (const auto& line : base::recent_log_lines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }
    // Computed while the fixture object is constructed, after the base class and before SetUp, so
    // base must already hold its path by then.
    fs::path resources = base / "resources";
};

// The whole vector is compared, so the order counts as much as the content. case-fact-chronology
// is the one folder handed out straight from the resources; the other ten are written under the
// runtime folder.
TEST_F(SkillsTest, AFreeSessionGetsElevenFoldersInOrder) {
    const auto dirs = assemble_skill_dirs(sources(), SessionScopeKind::None);
    const fs::path root = paths.runtime_dir / "independent-pi-skills";
    const std::vector<std::string> expected = {
        (root / "enforcement-person-lookup").string(),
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
    // The briefing skill consists of more than its instructions, so the SKILL.md check in the loop
    // would not notice that its page template is absent.
    EXPECT_TRUE(fs::is_regular_file(root / "documents" / "visual-briefing" / "template.html"));
    // Each front matter names its folder.
    std::ifstream in(root / "antu-diagram" / "SKILL.md", std::ios::binary);
    // The expected start is 25 bytes long, so 40 are enough. A shorter file would leave NUL bytes
    // in the rest of the buffer, and the comparison would fail as it should.
    std::string head(40, '\0');
    in.read(head.data(), 40);
    EXPECT_TRUE(head.starts_with("---\r\nname: antu-diagram\r\n")) << head;
}

// Takes away one tool at a time and compares the result with the full list, so each skill's tie to
// its tool is tested apart from the others.
TEST_F(SkillsTest, ASkillJoinsOnlyWithTheToolItWorksThrough) {
    struct Case {
        std::string tool;
        std::vector<std::string> left_out;
    };
    const fs::path root = paths.runtime_dir / "independent-pi-skills";
    // Three tools carry one folder each. export_case_doc_texts carries two, because the companion
    // skill leaves together with the fact-chronology skill it belongs to.
    const std::vector<Case> cases = {
        {"adversarial_review", {(root / "adversarial-review").string()}},
        {"render_antu_diagram", {(root / "antu-diagram").string()}},
        {"enforcement_person_lookup", {(root / "enforcement-person-lookup").string()}},
        {"export_case_doc_texts",
         {(resources / "fact-chronology" / "case-fact-chronology").string(),
          (root / "fact-chronology-quillmark").string()}},
    };
    const auto all = assemble_skill_dirs(sources(), SessionScopeKind::None);
    for (const auto& c : cases) {
        SkillSources without = sources();
        // Erases from a fresh copy in each round, so exactly one tool is missing and the earlier
        // rounds have no effect.
        std::erase(without.offered_tools, c.tool);
        const auto dirs = assemble_skill_dirs(without, SessionScopeKind::None);
        // With eleven folders in the full list, 10 must remain for a tool with one skill and 9 for
        // export_case_doc_texts. The size catches a further folder that got lost; the search below
        // catches a wrong one that was dropped in its place.
        EXPECT_EQ(dirs.size(), all.size() - c.left_out.size()) << c.tool;
        for (const auto& d : c.left_out)
            EXPECT_EQ(std::find(dirs.begin(), dirs.end(), d), dirs.end()) << c.tool << " " << d;
        EXPECT_TRUE(log_has("tool " + c.tool + " not offered")) << c.tool;
    }
    // Without the review tool the review skill is not even written.
    fs::remove_all(root / "adversarial-review");
    // The earlier calls had written the review folder, so it was removed first; otherwise its
    // presence at the end would say nothing about this call.
    SkillSources without = sources();
    std::erase(without.offered_tools, std::string("adversarial_review"));
    // Uses the diligence scope, which shows that the tool rule also holds outside a free session.
    // The returned list is ignored because only the effect on disk matters here.
    assemble_skill_dirs(without, SessionScopeKind::Diligence);
    EXPECT_FALSE(fs::exists(root / "adversarial-review"));
}

// Checks both results of the write on one real skill file: the same bytes give Unchanged, and
// different bytes give Written and are replaced.
TEST_F(SkillsTest, OnlyFilesWhoseBytesDifferAreWritten) {
    ASSERT_FALSE(assemble_skill_dirs(sources(), SessionScopeKind::None).empty());
    const fs::path skill = paths.runtime_dir / "independent-pi-skills" / "adversarial-review" / "SKILL.md";
    std::ifstream in(skill, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(write_skill_file_if_changed(skill, bytes).value(), SkillWrite::Unchanged);
    std::string changed = bytes;
    // The last byte becomes x, or y if it already was x, so the content surely differs while the
    // length stays the same. A comparison of file sizes alone would wrongly report Unchanged.
    changed.back() = changed.back() == 'x' ? 'y' : 'x';
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line compares it.
    std::ofstream(skill, std::ios::binary) << changed;
    EXPECT_EQ(write_skill_file_if_changed(skill, bytes).value(), SkillWrite::Written);
    std::ifstream again(skill, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), bytes);

    // A deleted folder comes back at the next start.
    fs::remove_all(paths.runtime_dir / "independent-pi-skills");
    // Ten of the eleven folders lived under the deleted root and had to be written anew; the
    // fact-chronology skill was still in the resources.
    EXPECT_EQ(assemble_skill_dirs(sources(), SessionScopeKind::None).size(), 11u);
}

// The person-lookup instructions: every line ended by CR LF, the five
// sections in order, and the rules the lookup's receipt needs told.
TEST_F(SkillsTest, ThePersonLookupSkillSpeaksOfEveryReceiptState) {
    // Stops here if nothing was assembled, because the read below would then give an empty string
    // and hide the real cause.
    ASSERT_FALSE(assemble_skill_dirs(sources(), SessionScopeKind::None).empty());
    const std::string built =
        read_all(paths.runtime_dir / "independent-pi-skills" / "enforcement-person-lookup" / "SKILL.md");
    ASSERT_TRUE(built.ends_with("\r\n"));
    // Looks at the byte before each line feed. The first bare one ends the test, and its offset is
    // printed so that the spot can be found.
    for (std::size_t at = built.find('\n'); at != std::string::npos; at = built.find('\n', at + 1))
        ASSERT_EQ(built[at - 1], '\r') << "a bare line feed at " << at;
    std::size_t last = 0;
    // The line breaks around each heading are part of the search text, so only a heading that
    // fills its own line matches, not the same words inside a sentence.
    for (const char* heading : {"\r\n## 何时用\r\n", "\r\n## 先问全，再查\r\n", "\r\n## 结果怎么说\r\n",
                                "\r\n## 产物\r\n", "\r\n## 边界\r\n"}) {
        const std::size_t at = built.find(heading);
        ASSERT_NE(at, std::string::npos) << heading;
        // Each heading must start after the one before it; the order is proved by rising offsets
        // rather than by comparing the whole text.
        EXPECT_GT(at, last) << heading;
        last = at;
    }
    // The backticks are part of the search text: a receipt state or field has to appear as code in
    // its exact spelling, and a paraphrase in prose does not count.
    for (const char* rule : {"yuandian_enterprise_search", "`blocked`", "`browser_missing`", "`verification-timeout`",
                             "`page-timeout`", "`cancelled`", "取到前 N 条", "`manualFallback`", "`outputDir`",
                             "`reportFiles`", "记忆、目标或新建的技能"})
        EXPECT_NE(built.find(rule), std::string::npos) << rule;
}

// The person-lookup instructions are put back at every start, even when
// the file on disk was touched after an edit that kept its length.
TEST_F(SkillsTest, ThePersonLookupSkillIsRewrittenAtEveryStart) {
    // The first call puts the built text on disk, which then serves as the reference for the text
    // restored after the edit.
    ASSERT_FALSE(assemble_skill_dirs(sources(), SessionScopeKind::None).empty());
    const fs::path skill = paths.runtime_dir / "independent-pi-skills" / "enforcement-person-lookup" / "SKILL.md";
    const std::string built = read_all(skill);
    EXPECT_TRUE(built.starts_with("---\r\nname: enforcement-person-lookup\r\ndescription: Use when")) << built;
    EXPECT_NE(built.find("enforcement_person_lookup"), std::string::npos);
    std::string edited = built;
    // The file ends with CR LF, so this is the last byte before the line end. In a file of 100
    // bytes the line end sits at 98 and 99 and the edit hits 97, which leaves length and line
    // ending as they were.
    edited[edited.size() - 3] = '#';
    std::ofstream(skill, std::ios::binary | std::ios::trunc) << edited;
    // Called for its effect on disk; the comparison that follows shows whether the edited file was
    // put back.
    assemble_skill_dirs(sources(), SessionScopeKind::None);
    EXPECT_EQ(read_all(skill), built);
    // A bankruptcy task does not get it.
    for (const auto& d : assemble_skill_dirs(sources(), SessionScopeKind::BankruptcyTask))
        EXPECT_EQ(d.find("enforcement"), std::string::npos) << d;
}

// Only the shipped skill is altered, yet both chronology folders must go: 11 - 2 = 9. The
// companion is of no use without the skill it accompanies, so they join or leave as a pair.
TEST_F(SkillsTest, AChangedFactChronologyFileLeavesBothOut) {
    // Appends a Python comment, which would not change what the script does. Its bytes no longer
    // match the digest, however, and that alone is enough to leave the skill out.
    std::ofstream(resources / "fact-chronology" / "case-fact-chronology" / "scripts" / "make.py", std::ios::app) << "# 改动\n";
    const auto dirs = assemble_skill_dirs(sources(), SessionScopeKind::None);
    EXPECT_EQ(dirs.size(), 9u);
    for (const auto& d : dirs) EXPECT_EQ(d.find("fact-chronology"), std::string::npos) << d;
    // The log names the changed file by its path inside the skill folder, so a damaged
    // installation can be traced to one file.
    EXPECT_TRUE(log_has("[independent-fact-chronology] upstream skill skipped: scripts/make.py: 与钉死的版本不一致（文件被改动或损坏）"));

    // A missing folder leads to the same nine folders but to a different log line, so damaged
    // resources can be told from absent ones.
    fs::remove_all(resources / "fact-chronology");
    EXPECT_EQ(assemble_skill_dirs(sources(), SessionScopeKind::None).size(), 9u);
    EXPECT_TRUE(log_has("[independent-fact-chronology] skill skipped: bundled resources missing"));
}

// The agent runs the fact-chronology scripts with the system's python3: a
// number that only looks like a date costs its sentence, not the whole page,
// and a material's text cannot end the page's data early.
TEST_F(SkillsTest, TheFactChronologyScriptsBuildThePageFromTheMaterials) {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    const fs::path materials = base / "材料", work = base / "事实";
    fs::create_directories(materials / "往来");
    // Only the first sentence may become an event. The second holds 2023.12.345, which merely
    // looks like a date, the third names 30 February, which does not exist, and the fourth has no
    // date at all.
    std::ofstream(materials / "借条.txt") << "2023年3月5日，张三向李四借款十万元。编号2023.12.345的附件。\n"
                                             "2023年2月30日另签补充协议。\n没有日期的一句。\n";
    // Lies in a subfolder, so the script has to descend into it and report the source as a
    // relative path. The closing script tag in the text is there to test the escaping in the
    // finished page.
    std::ofstream(materials / "往来" / "催款.md") << "2024-01-02 李四催款</script><b>还钱</b>。\n";
    // Holds a valid date as plain text under an image name. Since exactly two events are expected
    // below, it shows that the script does not read a file of this type.
    std::ofstream(materials / "照片.jpg") << "2024年1月1日";
    core::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    // The arguments are the script, the materials folder and the work folder. The work folder is
    // not created beforehand, so the script has to make it itself.
    spec.args = {(resources / "fact-chronology" / "case-fact-chronology" / "scripts" / "make.py").string(),
                 materials.string(), work.string()};
    spec.timeout = std::chrono::seconds(60);
    auto run = core::run_process(spec);
    // This check covers a process that could not be run. The next one covers a script that ran but
    // ended in failure, and prints both of its output streams.
    ASSERT_TRUE(run) << run.error().text();
    ASSERT_TRUE(run->success()) << run->stdout_data << run->stderr_data;

    const auto facts = core::Json::parse(read_all(work / "base.json"));
    // Has to be an ASSERT, because the lines below index the first two events and would be
    // meaningless with fewer.
    ASSERT_EQ(facts["events"].size(), 2u) << facts.dump();
    EXPECT_EQ(facts["events"][0]["date"], "2023-03-05");
    EXPECT_EQ(facts["events"][0]["source"], "借条.txt");
    EXPECT_EQ(facts["events"][1]["date"], "2024-01-02");
    EXPECT_EQ(facts["events"][1]["source"], "往来/催款.md");
    const std::string page = read_all(work / "事实梳理.html");
    std::size_t ends = 0;
    // The page has two script elements of its own. A third closing tag would mean that text from a
    // material had reached the page unescaped and ended the data early.
    for (auto at = page.find("</script>"); at != std::string::npos; at = page.find("</script>", at + 1)) ++ends;
    EXPECT_EQ(ends, 2u) << "only the page's own two script elements end";
    // The page must hold a backslash before the slash of each closing tag. In a script string the
    // pair stands for a plain slash, so the reader sees the original text while the HTML parser
    // finds no end tag.
    EXPECT_NE(page.find("李四催款<\\/script><b>还钱<\\/b>"), std::string::npos);
}

// The resources are still given here, yet the list must be empty: even the fact-chronology skill,
// which is used in place, is left out when there are no data folders. Two of the log lines are
// checked as samples.
TEST_F(SkillsTest, WithoutTheDataFoldersNoSkillIsReady) {
    SkillSources without_folders = sources();
    without_folders.paths = std::nullopt;
    EXPECT_TRUE(assemble_skill_dirs(without_folders, SessionScopeKind::None).empty());
    EXPECT_TRUE(log_has("[independent-documents] skill skipped: v5 paths unavailable"));
    EXPECT_TRUE(log_has("[independent-antu] skill dir skipped: v5 paths unavailable"));
}

// Kept in the order in which the folders are returned, because the test below builds its expected
// list directly from this one.
const std::vector<std::string> kBankruptcyIds = {
    "bankruptcy-casework",       "bankruptcy-deadlines",         "bankruptcy-takeover-investigation",
    "bankruptcy-asset-recovery", "bankruptcy-claims-review",     "bankruptcy-creditors-meeting",
    "bankruptcy-realization-distribution", "bankruptcy-termination", "bankruptcy-documents",
    "bankruptcy-shanghai-practice"};

// A bankruptcy task does not build on the free set. It gets three documents folders followed by
// its ten own ones, thirteen in all, in exactly this order.
TEST_F(SkillsTest, ABankruptcyTaskGetsTheDocumentsSetAndItsTenSkillsOnly) {
    const auto dirs = assemble_skill_dirs(sources(), SessionScopeKind::BankruptcyTask);
    const fs::path root = paths.runtime_dir / "independent-pi-skills";
    std::vector<std::string> expected = {(root / "documents" / "legal-document-production").string(),
                                         (root / "documents" / "visual-briefing").string(),
                                         (root / "documents" / "word-template-fill").string()};
    for (const auto& id : kBankruptcyIds) expected.push_back((root / "bankruptcy" / id).string());
    EXPECT_EQ(dirs, expected);
    // Checks the disk and not just the list: a skill that does not belong to the scope must not be
    // written either.
    for (const char* other : {"antu-diagram", "adversarial-review", "enterprise", "fact-chronology-quillmark"})
        EXPECT_FALSE(fs::exists(root / other)) << other;
    // Each front matter names its folder, says when to use it and carries the set's version.
    for (const auto& id : kBankruptcyIds) {
        const std::string skill = read_all(root / "bankruptcy" / id / "SKILL.md");
        EXPECT_TRUE(skill.starts_with("---\r\nname: " + id + "\r\ndescription: ")) << id;
        // The closing dashes follow the version directly, so this also requires the metadata to be
        // the last block of the front matter.
        EXPECT_NE(skill.find("\r\nmetadata:\r\n  version: \"0.1.0\"\r\n---\r\n"), std::string::npos) << id;
        std::size_t bare = 0;
        // Adds one for each line feed without a carriage return before it. The test for i == 0
        // comes first so that nothing is read before the start of the text; a text of "a\r\nb\n"
        // would give 1.
        for (std::size_t i = 0; i < skill.size(); ++i) bare += skill[i] == '\n' && (i == 0 || skill[i - 1] != '\r');
        EXPECT_EQ(bare, 0u) << id;
    }
    // A free session does not get the set.
    for (const auto& d : assemble_skill_dirs(sources(), SessionScopeKind::None))
        EXPECT_EQ(d.find("bankruptcy"), std::string::npos) << d;
}

// Expects the list of a free session unchanged, followed by the six folders of the scope: 11 + 6 =
// 17.
TEST_F(SkillsTest, ADiligenceSessionGetsTheFreeElevenThenItsSixSkills) {
    const auto free = assemble_skill_dirs(sources(), SessionScopeKind::None);
    ASSERT_EQ(free.size(), 11u);
    const auto dirs = assemble_skill_dirs(sources(), SessionScopeKind::Diligence);
    const fs::path root = paths.runtime_dir / "independent-pi-skills";
    // Each skill has its own version, unlike the bankruptcy set with its common one, so raising
    // the version of a skill means changing its entry here too.
    const std::pair<const char*, const char*> six[] = {
        {"diligence-casework", "1.0.0"},         {"diligence-checklist", "1.0.0"},
        {"diligence-section-facts", "1.1.0"},    {"diligence-public-compare", "1.1.0"},
        {"diligence-legal-evaluation", "1.1.0"}, {"diligence-layered-reading", "1.0.0"}};
    // Starts from the list just returned for a free session instead of a second written-out copy,
    // so this test only fixes what the diligence scope adds.
    std::vector<std::string> expected = free;
    for (const auto& [id, version] : six) expected.push_back((root / "diligence" / id).string());
    EXPECT_EQ(dirs, expected);
    for (const auto& [id, version] : six) {
        const std::string skill = read_all(root / "diligence" / id / "SKILL.md");
        EXPECT_TRUE(skill.starts_with("---\r\nname: " + std::string(id) + "\r\ndescription: Use ")) << id;
        EXPECT_NE(skill.find("\r\nmetadata:\r\n  version: \"" + std::string(version) + "\"\r\n---\r\n"),
                  std::string::npos)
            << id;
    }
    // The casework skill holds the tool table of the set.
    const std::string casework = read_all(root / "diligence" / "diligence-casework" / "SKILL.md");
    // Each tool must be named in backticks, in the exact spelling the agent has to call it by.
    for (const char* tool : {"read_diligence_playbook", "get_diligence_checklist_status",
                             "read_diligence_section_template", "save_diligence_section_draft", "search_case_docs",
                             "read_case_doc", "find_in_case_doc", "request_manual_lookup"})
        EXPECT_NE(casework.find(std::string("`") + tool + "`"), std::string::npos) << tool;
    // Without the data folders the set logs its own line.
    EXPECT_TRUE(ensure_diligence_skills(SkillSources{std::nullopt, resources}).empty());
    EXPECT_TRUE(log_has("[independent-diligence] skill dir skipped: v5 paths unavailable"));
}

// Follows the templates from the table in the program to the files on disk and checks that each is
// a usable Word package, then that a second call leaves them alone.
TEST_F(SkillsTest, TheDocumentsSkillCarriesItsTwentyFiveWordTemplates) {
    ASSERT_EQ(ensure_bankruptcy_skills(sources()).size(), 10u);
    const fs::path templates =
        paths.runtime_dir / "independent-pi-skills" / "bankruptcy" / "bankruptcy-documents" / "templates";
    std::vector<std::string> names;
    for (const auto& t : bankruptcy_templates()) names.push_back(t.file_name);
    // Seventeen s forms and four f forms, each of the latter with a -zpl variant: 17 + 4 * 2 = 25.
    // The order of the table is fixed here as well.
    const std::vector<std::string> expected = {
        "s01.docx", "s02.docx", "s03.docx", "s04.docx", "s05.docx", "s06.docx", "s07.docx", "s08.docx", "s09.docx",
        "s21.docx", "s22.docx", "s28.docx", "s29.docx", "s32.docx", "s47.docx", "s48.docx", "s49.docx", "f01.docx",
        "f01-zpl.docx", "f02.docx", "f02-zpl.docx", "f03.docx", "f03-zpl.docx", "f04.docx", "f04-zpl.docx"};
    EXPECT_EQ(names, expected);
    // The legal filing template supplies the page-number setting that each package is verified
    // against below.
    const auto filing = exports::find_word_template("legal_filing");
    ASSERT_TRUE(filing);
    for (const auto& t : bankruptcy_templates()) {
        const std::string bytes = read_all(templates / t.file_name);
        ASSERT_EQ(bytes, t.bytes) << t.file_name;
        // A whole Word package whose body holds the form's title; the
        // letterhead variants carry a running header, the others none.
        const bool letterhead = t.file_name.ends_with("-zpl.docx");
        // The file name decides whether a header is expected: f01-zpl.docx must have one and
        // f01.docx must not. The error text is read only after a failure, because a successful
        // result holds none.
        const auto verified = exports::verify_docx_package(bytes, t.file_name, letterhead, true, filing->page_number);
        EXPECT_TRUE(verified) << t.file_name << ": " << (verified ? "" : verified.error());
        auto document = exports::read_docx_part(bytes, "word/document.xml");
        ASSERT_TRUE(document) << t.file_name;
        EXPECT_NE(document->find(t.title), std::string::npos) << t.file_name;
        EXPECT_NE(document->find("【"), std::string::npos) << t.file_name;
    }
    // The same build writes the same bytes: an intact folder is left alone.
    const auto before = fs::last_write_time(templates / "s01.docx");
    ASSERT_EQ(ensure_bankruptcy_skills(sources()).size(), 10u);
    // Rewriting the same bytes would pass a content check, so the modification time is what shows
    // that the file was not touched.
    EXPECT_EQ(fs::last_write_time(templates / "s01.docx"), before);
}

// Makes one template fail and checks that the damage stays within its own skill: the other nine of
// the ten are still returned.
TEST_F(SkillsTest, ATemplateThatCannotBeWrittenLeavesOnlyTheDocumentsSkillOut) {
    const fs::path documents = paths.runtime_dir / "independent-pi-skills" / "bankruptcy" / "bankruptcy-documents";
    fs::create_directories(documents / "templates" / "s05.docx");  // a folder where the template goes
    const auto dirs = ensure_bankruptcy_skills(sources());
    EXPECT_EQ(dirs.size(), 9u);
    for (const auto& d : dirs) EXPECT_FALSE(d.ends_with("bankruptcy-documents")) << d;
    // The instructions are written only after the templates, so a failed template leaves no
    // SKILL.md that points to files which are not there.
    EXPECT_FALSE(fs::exists(documents / "SKILL.md"));
    EXPECT_FALSE(fs::exists(documents / "templates" / "s06.docx"));  // the first failure ends the loop
    EXPECT_TRUE(log_has("[independent-bankruptcy] template write failed"));

    fs::remove_all(documents / "templates" / "s05.docx");
    // With the obstacle gone the next call fills the gap by itself; an earlier failure is not
    // remembered.
    EXPECT_EQ(ensure_bankruptcy_skills(sources()).size(), 10u);
    EXPECT_TRUE(fs::is_regular_file(documents / "SKILL.md"));
}

// The step that failed decides the line: a folder that cannot be made reads
// "unavailable", a file that cannot be written "write failed", and the reason
// follows as the system gave it.
TEST_F(SkillsTest, TheFailedStepNamesTheLineAndTheReasonFollowsBare) {
    const fs::path root = paths.runtime_dir / "independent-pi-skills";
    // Names the step that is made to fail: creating the skill's folder or writing the file inside
    // it.
    enum class Block { Folder, File };
    // Each row gives the skill to block, the function that writes it, the log text expected and
    // the text of the opposite step, which must not appear. The function pointer lets one loop
    // drive sets with different entry points.
    const struct {
        std::string skill;
        Block block;
        std::vector<std::string> (*ensure)(const SkillSources&);
        std::string line;
        std::string other;
    } cases[] = {
        {"antu-diagram", Block::Folder, ensure_antu_skill, "[independent-antu] skill dir unavailable: ",
         "[independent-antu] skill write failed"},
        {"antu-diagram", Block::File, ensure_antu_skill, "[independent-antu] skill write failed: ",
         "[independent-antu] skill dir unavailable"},
        {"fact-chronology-quillmark", Block::Folder, ensure_fact_chronology_skills,
         "[independent-fact-chronology] companion skill skipped: 技能目录不可用：", "技能写入失败"},
        {"fact-chronology-quillmark", Block::File, ensure_fact_chronology_skills,
         "[independent-fact-chronology] companion skill skipped: 技能写入失败：", "技能目录不可用"},
        {"bankruptcy/bankruptcy-casework", Block::File, ensure_bankruptcy_skills,
         "[independent-bankruptcy] skill write failed", "[independent-bankruptcy] skill dir unavailable"},
    };
    for (const auto& c : cases) {
        const fs::path folder = root / c.skill;
        // Clears the obstacle of the round before. The first two rows block the same skill, first
        // with a file in place of the folder and then with a folder in place of the file.
        fs::remove_all(root);
        if (c.block == Block::Folder) {
            // The parent has to exist, or the stream below would fail without a word and nothing
            // would be blocked.
            fs::create_directories(folder.parent_path());
            std::ofstream(folder) << "x";  // a file where the folder goes
        } else {
            // Creates the skill folder as well, so the folder step succeeds and only the file
            // write can fail.
            fs::create_directories(folder / "SKILL.md");  // a folder where the file goes
        }
        // Marks where the log stood, so that the line of this round is not confused with one from
        // an earlier row.
        const std::size_t before = base::recent_log_lines().size();
        // The blocked folder must not be handed out. Others may be, as the bankruptcy set goes on
        // with its remaining skills.
        for (const auto& d : c.ensure(sources())) EXPECT_NE(d, folder.string()) << c.line;
        const auto lines = base::recent_log_lines();
        std::vector<std::string> added;
        // The lower of the two counts keeps the start index inside the list in case it has become
        // shorter in the meantime.
        for (std::size_t i = std::min(before, lines.size()); i < lines.size(); ++i) added.push_back(lines[i]);
        const auto hit = std::find_if(added.begin(), added.end(),
                                      [&](const std::string& l) { return l.find(c.line) != std::string::npos; });
        ASSERT_NE(hit, added.end()) << c.line;
        const std::string reason = hit->substr(hit->find(c.line) + c.line.size());
        // Only a text that ends in a colon, plain or full-width, promises a reason after it. The
        // bankruptcy row has none, so there the presence of the line is enough.
        if (c.line.ends_with(": ") || c.line.ends_with("：")) {
            EXPECT_FALSE(reason.empty()) << *hit;
            // The step tags serve to choose the line and must not show up in the reason
            // themselves.
            EXPECT_FALSE(reason.starts_with("dir:") || reason.starts_with("write:")) << *hit;
        }
        for (const auto& l : added) EXPECT_EQ(l.find(c.other), std::string::npos) << l;
    }
}

// Both parts of the task's list, the documents set and its own ten skills, need the data folders,
// so nothing at all may remain.
TEST_F(SkillsTest, WithoutTheDataFoldersABankruptcyTaskGetsNoSkill) {
    EXPECT_TRUE(assemble_skill_dirs(SkillSources{std::nullopt, resources}, SessionScopeKind::BankruptcyTask).empty());
    EXPECT_TRUE(log_has("[independent-bankruptcy] skill dir skipped: v5 paths unavailable"));
}

}  // namespace
}  // namespace qm::independent_pi
