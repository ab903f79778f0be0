/*
 * Runs render_antu_diagram against real files and checks both its answer text and what lands under
 * 产出/案情图. The fixture gives it a working folder and a resource folder holding a copy of the viewer
 * page, and the tests call it through draw(). Refusals come first, for a changed or absent page
 * and for bad data, then the naming and embedding of a good diagram. The last test opens written
 * pages in headless Chromium and searches the resulting DOM. A test that damages the page touches
 * the fixture's copy, so the source page stays as it is.
 */
#include "casework/office_tools/antu_diagram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "foundation/core/process.h"
#include "fs_test_support.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {(std::istreambuf_iterator<char>(in)), {}};
}

class AntuDiagramTest : public independent_pi::testing::IndependentPiFixture {
protected:
    // The base fixture goes first: fs::canonical throws on a folder that is absent, so base /
    // "work" has to exist by the next line. copy_file likewise needs the antu folder made just
    // before it.
    void SetUp() override {
        IndependentPiFixture::SetUp();
        work = fs::canonical(base / "work");
        context.cwd = work;
        context.application = &state;
        options.resource_dir = base / "res";
        fs::create_directories(base / "res" / "antu");
        fs::copy_file(QM_ANTU_VIEWER_SOURCE, viewer());
    }
    fs::path viewer() const { return base / "res" / "antu" / "viewer.html"; }
    fs::path out(const std::string& name) const { return work / "产出" / "案情图" / name; }
    independent_pi::IndependentToolOutcome draw(core::Json args) { return render_antu_diagram(args, context, options); }
    fs::path work;
    independent_pi::IndependentToolContext context;
    AntuDiagramOptions options;
};

const core::Json kFact = {{"type", "fact"},
                          {"title", "借款经过"},
                          {"events", {{{"date", "2024-03-01"}, {"text", "签订借款合同"}}, {{"date", "2024-09-01"}, {"text", "到期未还"}}}}};

TEST_F(AntuDiagramTest, OnlyTheViewerThisProgramShipsIsUsed) {
    std::string page = read_all(viewer());
    // Flips one bit in the middle, so the page keeps its length and only a check of the content
    // can notice.
    page[page.size() / 2] ^= 1;
    qm::testing::write_file(viewer(), page);
    // There is no spec here either, yet the answer is about the page: the page is checked before
    // the data.
    EXPECT_EQ(draw(core::Json::object()).text, "render_antu_diagram 失败：案情图模板与钉死的版本不一致（文件被改动或损坏），已拒绝生成。");
    fs::remove(viewer());
    EXPECT_EQ(draw({{"spec", kFact}}).text, "render_antu_diagram 失败：安装包里缺少案情图模板（antu/viewer.html）");
    // The page is still missing at this point, so getting the application message shows that this
    // check comes before the one on the page.
    context.application = nullptr;
    EXPECT_EQ(draw({{"spec", kFact}}).text, "render_antu_diagram 失败：案情图工具需要在应用运行时调用");
    EXPECT_FALSE(fs::exists(work / "产出"));
}

TEST_F(AntuDiagramTest, TheDataIsCheckedBeforeAnythingIsWritten) {
    // Compact JSON of exactly the limit: {"type":"fact","x":"…"} is 22 bytes around the padding.
    const auto sized = [](std::size_t bytes) { return core::Json{{"type", "fact"}, {"x", std::string(bytes - 22, 'a')}}; };
    // Guards the helper's arithmetic. If the fixed part of the JSON were not 22 bytes, the cases
    // at the limit would test some other size.
    ASSERT_EQ(sized(kMaxDiagramJsonBytes).dump().size(), kMaxDiagramJsonBytes);
    struct Case {
        core::Json args;
        std::string text;
    };
    // A spec may come as an object or as a string holding JSON, so the string "[1]" parses and
    // then gets the same answer as the number 3. The type message tells an unknown type,
    // Some("timeline"), from an absent one, None.
    const std::vector<Case> cases = {
        {core::Json::object(), "spec 必填（Antu 图数据的 JSON 对象）"},
        {{{"spec", 3}}, "spec 必须是 JSON 对象"},
        {{{"spec", "[1]"}}, "spec 必须是 JSON 对象"},
        {{{"spec", {{"type", "timeline"}}}}, "spec.type 必须是 fact / procedure / relationship / justification 之一，当前是 Some(\"timeline\")"},
        {{{"spec", {{"title", "无类型"}}}}, "spec.type 必须是 fact / procedure / relationship / justification 之一，当前是 None"},
        {{{"spec", sized(kMaxDiagramJsonBytes + 1)}},
         "图数据过大（2097153 字节，上限 2097152）。请按争点或阶段拆成几张图。"},
    };
    for (const auto& c : cases) EXPECT_EQ(draw(c.args).text, "render_antu_diagram 失败：" + c.text) << c.args.dump().substr(0, 100);
    // Only the beginning is compared, which leaves the wording of the parse error free.
    EXPECT_TRUE(draw({{"spec", "{oops"}}).text.starts_with("render_antu_diagram 失败：spec 是字符串但不是合法 JSON："));
    // The folder may have been made as long as nothing is in it. The exists test comes first
    // because is_empty throws on a missing path.
    EXPECT_FALSE(fs::exists(work / "产出" / "案情图") && !fs::is_empty(work / "产出" / "案情图"));
    // Exactly 2097152 bytes pass, while the table's 2097153 are refused: the limit is inclusive.
    EXPECT_FALSE(draw({{"spec", sized(kMaxDiagramJsonBytes)}}).is_error);
}

TEST_F(AntuDiagramTest, ThePageEmbedsTheDataSafelyAndNamesNeverCollide) {
    core::Json spec = kFact;
    spec["events"][0]["text"] = "备注</script><script>alert(1)</script>";
    spec["sources"] = {{{"loc", {{"file", "D:\\案件\\证据\\合同.pdf"}}}}, {{"loc", "整卷"}}};
    // Here spec goes in as a JSON string, and in the calls further down as an object. The .HTML
    // ending of file_name is dropped whatever its case, then .html and .json are added to the same
    // stem.
    const auto done = draw({{"spec", spec.dump()}, {"file_name", "起诉前梳理.HTML"}});
    ASSERT_FALSE(done.is_error) << done.text;
    const auto answer = core::Json::parse(done.text);
    EXPECT_EQ(answer["file"], "产出/案情图/起诉前梳理.html");
    EXPECT_EQ(answer["spec_file"], "产出/案情图/起诉前梳理.json");
    EXPECT_EQ(answer["title"], "借款经过");
    EXPECT_EQ(answer["type"], "fact");
    const std::string page = read_all(out("起诉前梳理.html")), json = read_all(out("起诉前梳理.json"));
    EXPECT_NE(page.find("备注\\u003c/script>\\u003cscript>alert(1)\\u003c/script>"), std::string::npos);
    // The placeholder must be gone, since it is where the data is put into the page.
    EXPECT_EQ(page.find("/*ANTU_SPEC*/null"), std::string::npos);
    // The JSON copy is not read as HTML, so it keeps the plain "<".
    EXPECT_NE(json.find("备注</script>"), std::string::npos);
    const auto stored = core::Json::parse(json);
    // A loc.file path is cut to its last component, with the backslash taken as a separator. A loc
    // that is plain text stays whole.
    EXPECT_EQ(stored["sources"][0]["loc"]["file"], "合同.pdf");
    EXPECT_EQ(stored["sources"][1]["loc"], "整卷");

    EXPECT_EQ(core::Json::parse(draw({{"spec", spec}, {"file_name", "起诉前梳理"}}).text)["file"], "产出/案情图/起诉前梳理（2）.html");
    // Both the folder "a/" and the .json ending are dropped, so this is the third use of the same
    // stem and gets （3）.
    EXPECT_EQ(core::Json::parse(draw({{"spec", spec}, {"file_name", "a/起诉前梳理.json"}}).text)["file"], "产出/案情图/起诉前梳理（3）.html");
    // A stem whose JSON name is taken is given up whole.
    qm::testing::write_file(out("案情图.json"), "{}");
    // With neither file_name nor title the stem falls back to 案情图. Only its .json is taken, yet
    // page and data move to （2） together.
    const auto untitled = core::Json::parse(draw({{"spec", {{"type", "procedure"}}}}).text);
    EXPECT_EQ(untitled["file"], "产出/案情图/案情图（2）.html");
    EXPECT_TRUE(untitled["title"].is_null());
    EXPECT_FALSE(fs::exists(out("案情图.html")));
    // A name starting with a dot here would be a temporary file left behind.
    for (const auto& e : fs::directory_iterator(out("")))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// In the browser the page draws good data and lists the problems of bad data.
TEST_F(AntuDiagramTest, TheBrowserDrawsTheDiagramOrListsTheProblems) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this machine";
    // Draws the spec, opens the page and returns the DOM as it stands after the page's scripts
    // have run, or an empty string if the browser could not be run. The profile folder carries the
    // name, so the two runs share no browser state.
    const auto dom = [&](const core::Json& spec, const std::string& name) {
        const auto done = draw({{"spec", spec}, {"file_name", name}});
        EXPECT_FALSE(done.is_error) << done.text;
        core::ProcessSpec run{.program = "/usr/bin/chromium",
                              .args = {"--headless", "--disable-gpu", "--no-first-run",
                                       "--user-data-dir=" + (base / ("profile-" + name)).string(), "--dump-dom",
                                       "file://" + out(name + ".html").string()}};
        // Chromium does not start with its sandbox on when run as root, which is common in
        // containers.
        if (::geteuid() == 0) run.args.insert(run.args.begin(), "--no-sandbox");
        const auto ran = core::run_process(run);
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().text());
        return ran ? ran->stdout_data : std::string();
    };
    const std::string drawn = dom(kFact, "好");
    EXPECT_NE(drawn.find("<svg"), std::string::npos) << drawn.substr(0, 2000);
    EXPECT_NE(drawn.find("签订借款合同"), std::string::npos);
    EXPECT_NE(drawn.find("事实时间线"), std::string::npos);
    // The only edge points to "b", but "a" is the only node.
    const core::Json bad = {{"type", "relationship"}, {"nodes", {{{"id", "a"}, {"label", "甲"}}}}, {"edges", {{{"from", "a"}, {"to", "b"}}}}};
    const std::string listed = dom(bad, "坏");
    EXPECT_NE(listed.find("图数据有问题，未画图"), std::string::npos) << listed.substr(0, 2000);
    EXPECT_NE(listed.find("edges[0].to「b」不是已有节点的 id"), std::string::npos);
    // One bad edge is enough for no drawing at all, not a partial one.
    EXPECT_EQ(listed.find("<svg"), std::string::npos);
}

}  // namespace
}  // namespace qm::office_tools
