/*
 * Checks that a write into a folder first clears away the hidden files crashed writes left there,
 * and touches nothing else. One test plants the same table of leftovers and lookalikes in a
 * separate folder for each writer, runs the writer, and compares the names then in the folder with
 * the expected set. The other writes a document into the working folder and expects an old
 * leftover in a subfolder to survive. The writers take no clock from the tests, so ages are made
 * by setting file times on disk.
 */
#include "casework/office_tools/output_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "fs_test_support.h"
#include "casework/independent_pi/test_fixture.h"
#include "casework/office_tools/antu_diagram.h"
#include "casework/office_tools/docx_write.h"
#include "casework/office_tools/xlsx_write.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUuid = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

class StaleHiddenSiblingTest : public independent_pi::testing::IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        // `fs::canonical` throws for a path that does not exist, so the base `SetUp` has to run
        // first.
        work = fs::canonical(base / "work");
        context.cwd = work;
        context.application = &state;
        antu.resource_dir = base / "res";
        fs::create_directories(base / "res" / "antu");
        fs::copy_file(QM_ANTU_VIEWER_SOURCE, base / "res" / "antu" / "viewer.html");
    }
    fs::path work;
    independent_pi::IndependentToolContext context;
    AntuDiagramOptions antu;
};

// Sets the file's (or the link's own) modification time `age` before now.
void age_by(const fs::path& path, std::chrono::seconds age) {
    // `to_time_t` works in whole seconds; the ages planted here lie minutes away from the limit,
    // so the lost fraction cannot change an outcome.
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    // Without AT_SYMLINK_NOFOLLOW the time would land on the link's target and the link itself
    // would stay fresh, so its survival would prove nothing about links.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Lists hidden files, links and folders alike, one level deep; the set makes the directory's own
// order irrelevant.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// What a crashed write may have left, and what only looks like it: only an
// old regular file under a name the writers make is taken away.
TEST_F(StaleHiddenSiblingTest, TheNextWriteIntoAFolderRemovesOnlyOldLeftoversOfOurs) {
    // 3600 s plus 300 s gives 3900 s, past the limit, while `recent` is 600 s, well inside it.
    const auto old = kStaleHiddenFileAge + std::chrono::minutes(5);
    const auto recent = std::chrono::minutes(10);
    struct Planted {
        std::string name;
        enum { File, Link, Folder } kind;
        std::chrono::seconds age;
        bool removed;
    };
    const std::string id = kUuid;
    // Each UUID-like row that must stay differs from a real leftover in one respect: its age,
    // being a link or a folder, upper-case digits, no leading dot, or another ending. A new row
    // needs a name of its own, since all of them share one folder.
    const std::vector<Planted> planted = {
        {"." + id + ".part", Planted::File, old, true},
        {".1f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b.xlsx.part", Planted::File, old, true},
        {".2f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b.part", Planted::File, recent, false},  // a write still under way
        {".3f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b.part", Planted::Link, old, false},
        {".4f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b.part", Planted::Folder, old, false},
        {".5F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B.part", Planted::File, old, false},
        {"6f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b.part", Planted::File, old, false},
        {".7f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b.tmp", Planted::File, old, false},
        {".7f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b.part.docx", Planted::File, old, false},
        {".草稿.part", Planted::File, old, false},
        {"起诉状.docx", Planted::File, old, false},
    };
    const auto plant = [&](const fs::path& folder) {
        fs::create_directories(folder);
        qm::testing::write_file(base / "link-target.docx", "律师的文件");
        for (const auto& p : planted) {
            const fs::path at = folder / p.name;
            if (p.kind == Planted::File) qm::testing::write_file(at, "半截");
            else if (p.kind == Planted::Folder) fs::create_directory(at);
            else fs::create_symlink(base / "link-target.docx", at);
            // The age is set last because creating or writing the entry would stamp it with the
            // current time again.
            age_by(at, p.age);
        }
    };
    const auto left_after = [&](const fs::path& folder, std::set<std::string> produced) {
        for (const auto& p : planted)
            if (!p.removed) produced.insert(p.name);
        // Exact equality also catches a hidden file that the write under test failed to clear up
        // after itself.
        EXPECT_EQ(names_in(folder), produced) << folder;
        EXPECT_TRUE(fs::exists(base / "link-target.docx"));
    };

    struct Writer {
        std::string label;
        fs::path folder;
        std::function<independent_pi::IndependentToolOutcome()> write;
        std::set<std::string> produced;
    };
    // The first two writers are told their path; the diagram writer gets only a file name, so the
    // folder planted for it must match the one it picks itself.
    const std::vector<Writer> writers = {
        {"docx_write", work / "函件",
         [&] { return docx_write({{"path", (work / "函件" / "函.docx").string()}, {"markdown", "正文"}}, context); },
         {"函.docx"}},
        {"xlsx_write", work / "台账",
         [&] {
             return xlsx_write({{"path", (work / "台账" / "表.xlsx").string()},
                                {"sheets", {{{"name", "一"}, {"columns", {"项目"}}, {"rows", {{"甲"}}}}}}},
                               context);
         },
         {"表.xlsx"}},
        {"render_antu_diagram", work / "产出" / "案情图",
         [&] {
             return render_antu_diagram({{"spec", {{"type", "fact"}, {"events", core::Json::array()}}}, {"file_name", "图"}},
                                        context, antu);
         },
         {"图.html", "图.json"}},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.label);
        plant(w.folder);
        const auto done = w.write();
        ASSERT_FALSE(done.is_error) << done.text;
        left_after(w.folder, w.produced);
    }
}

// The leftover has a removable name and age, and its folder lies directly below the one written
// to, so this also shows that the cleanup does not descend.
TEST_F(StaleHiddenSiblingTest, AnotherFolderIsLeftAlone) {
    const fs::path other = work / "别处";
    fs::create_directories(other);
    const std::string leftover = std::string(".") + kUuid + ".part";
    qm::testing::write_file(other / leftover, "半截");
    age_by(other / leftover, kStaleHiddenFileAge + std::chrono::minutes(5));
    ASSERT_FALSE(docx_write({{"path", (work / "函.docx").string()}, {"markdown", "正文"}}, context).is_error);
    EXPECT_TRUE(fs::exists(other / leftover));
}

}  // namespace
}  // namespace qm::office_tools
