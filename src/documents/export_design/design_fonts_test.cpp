/*
 * Checks how font file names turn into families, how family names compare, and which files a
 * design ends up with. The first tests are tables over name rules and need no files on disk. The
 * FontFolder fixture gives the others a temporary folder of text files named like fonts, which is
 * enough because the catalogue goes by file name and file type. Real faces are read in one test,
 * over installed Noto files, and it skips itself where they are missing. Lookups get their
 * catalogue as an argument, so the machine's other fonts don't change the results.
 */
#include "documents/export_design/design_fonts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qm::export_design {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The paths needn't exist, since the rules look at the name alone. georgian.ttf fits no rule: it
// contains georgia, but the Georgia rule excludes georgian.
TEST(DesignFonts, FamilyFromTheFileName) {
    const struct {
        const char* file;
        std::optional<std::string> family;
    } cases[] = {
        {"/f/georgia.ttf", "Georgia"},
        {"/f/georgian.ttf", std::nullopt},
        {"/f/deng.ttf", "DengXian"},
        {"/f/dengb.ttf", "DengXian"},
        {"/f/NotoSerifCJKsc-Regular.otf", "Noto Serif CJK SC"},
        {"/f/SourceHanSerifSC-Bold.otf", "Noto Serif CJK SC"},
        {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "Noto Sans CJK SC"},
        {"/f/方正小标宋简体.ttf", "方正小标宋简体"},  // before the 宋 rule
        {"/f/STZhongsong.ttf", "华文中宋"},
        {"/f/simfang.ttf", "FangSong"},
        {"/f/华文楷体.ttf", "KaiTi"},
        {"/f/msyhbd.ttc", "Microsoft YaHei"},
        {"/f/黑体.ttf", "SimHei"},
        {"/f/simsunb.ttf", "SimSun"},
        {"/f/Songti.ttc", "Songti SC"},
        {"/f/timesbd.ttf", "Times New Roman"},
        {"/simsun/DejaVuSans.ttf", std::nullopt},  // only the file's own name counts
    };
    for (const auto& c : cases) EXPECT_EQ(family_from_font_file_name(c.file), c.family) << c.file;
}

TEST(DesignFonts, StylePenalty) {
    const struct {
        const char* file;
        int penalty;
    } cases[] = {
        {"simsunb.ttf", 0},          {"/f/a_bd_x.ttf", 10},       {"timesbd.ttf", 10},
        {"ArialNarrowBlack.ttf", 52}, {"Georgia Bold Italic.ttf", 20}, {"msyhl.ttc", 0},
        {"DengXian Light.ttf", 8},   {"/bold/simsun.ttc", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(font_file_style_penalty(c.file), c.penalty) << c.file;
}

// simsun and SONGTI SC differ as text and match through their alias group, with case ignored. The
// blank name trims to empty and so matches nothing.
TEST(DesignFonts, FamilyComparisonAndChineseTest) {
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"宋体", "SimSun", true},        {"simsun", "SONGTI SC", true}, {"Times", "times new roman", true},
        {"Noto Serif CJK SC", "Source Han Serif SC", true},         {"Foo", " foo ", true},
        {"KaiTi", "FangSong", false},    {" ", "SimSun", false},        {"Arial", "Calibri", false},
    };
    for (const auto& c : cases) EXPECT_EQ(font_family_matches(c.a, c.b), c.same) << c.a << " / " << c.b;
    for (const char* yes : {"Source Han Sans SC", "华文行楷", "仿宋", "Noto Serif CJK SC"}) EXPECT_TRUE(is_cjk_family(yes)) << yes;
    for (const char* no : {"Times", "times new roman", "DejaVu Sans", ""}) EXPECT_FALSE(is_cjk_family(no)) << no;
    // These names are settled by the alias groups: Heiti SC through SimHei, Source Han Sans SC
    // through Noto Sans CJK SC.
    for (const char* sans : {"黑体", "Microsoft YaHei UI", "等线", "Heiti SC", "Noto Sans CJK SC", "Source Han Sans SC"})
        EXPECT_TRUE(is_sans_cjk_family(sans)) << sans;
    // DejaVu Sans contains "sans" but is no Chinese family, so the name test alone must not let it
    // in.
    for (const char* serif : {"宋体", "FangSong", "楷体", "Noto Serif CJK SC", "方正小标宋简体", "DejaVu Sans"})
        EXPECT_FALSE(is_sans_cjk_family(serif)) << serif;
}

// The files have to exist, because scan_font_files drops whatever isn't a regular file.
class FontFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // folder.
        dir_ = fs::temp_directory_path() / ("qm-design-fonts-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run may have left under the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string file(const std::string& name) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(dir_ / name) << "not a font";
        return (dir_ / name).string();
    }
    fs::path dir_;
};

TEST_F(FontFolder, CatalogueFromFileNamesOnly) {
    const std::string simsun = file("simsun.ttc"), songti_bold = file("Songti-Bold.ttc"), stsong = file("STSong.TTF"),
                      simsunb = file("simsunb.ttf"), kai = file("simkai.otc");
    const std::string dejavu = file("DejaVuSans.ttf"), text = file("simsun.txt");
    // Name and extension would both pass, so only the regular-file check can drop it.
    fs::create_directories(dir_ / "simhei.ttf");  // a folder, not a font
    // Out of order on purpose, with simsun given twice and one path that doesn't exist.
    const Names files = {songti_bold, dejavu, simsun, text, stsong, (dir_ / "simhei.ttf").string(), simsunb, kai,
                         simsun, (dir_ / "missing-simhei.ttf").string()};
    // Regular faces first, then by path; each file once.
    EXPECT_EQ(scan_font_files(files), (Names{stsong, kai, simsun, simsunb, songti_bold}));
    const auto catalogue = build_font_catalogue(files);
    ASSERT_EQ(catalogue.size(), 5u);
    EXPECT_EQ(catalogue[0], (CatalogueFont{"STSong", stsong}));
    EXPECT_EQ(catalogue[1], (CatalogueFont{"KaiTi", kai}));

    // 宋体 brings every file of its alias group, each once, in catalogue order.
    const auto song = resolve_font_role("body", FontSpec{"宋体", "simsun", "'Times New Roman', serif, 宋体"}, catalogue);
    EXPECT_EQ(song.role, "body");
    // Times New Roman has no file here and serif is generic, so neither leaves a trace.
    EXPECT_EQ(song.families, (Names{"STSong", "SimSun", "Songti SC"}));
    // Four paths for three families, since simsun.ttc and simsunb.ttf are both SimSun.
    EXPECT_EQ(song.paths, (Names{stsong, simsun, simsunb, songti_bold}));
    EXPECT_TRUE(resolve_font_role("h", FontSpec{"Georgia", "", ""}, catalogue).paths.empty());
}

TEST_F(FontFolder, ChineseFallbackFamilies) {
    const auto catalogue = build_font_catalogue({file("arial.ttf"), file("simhei.ttf")});
    // Arial is found but isn't Chinese, so the Chinese name from the last argument joins it and
    // DejaVu Sans stays out.
    EXPECT_EQ(select_cjk_fallback_families({"Arial"}, catalogue, {"Noto Serif CJK SC", "DejaVu Sans"}),
              (Names{"Arial", "Noto Serif CJK SC"}));
    // The result follows the request, although arial.ttf sorts before simhei.ttf in the catalogue.
    EXPECT_EQ(select_cjk_fallback_families({"黑体", "Arial"}, catalogue, {"Noto Serif CJK SC"}),
              (Names{"SimHei", "Arial"}));
    // SimHei is in the catalogue but wasn't requested, so it isn't used.
    EXPECT_EQ(select_cjk_fallback_families({}, catalogue, {"DejaVu Sans", "Noto Sans CJK SC"}), Names{"Noto Sans CJK SC"});
    auto none = select_cjk_fallback_families({"Arial"}, catalogue, {"DejaVu Sans"});
    // Must stop the test here, because reading error() is undefined when there is a value.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), export_pdf::kNoChineseFontText);
}

// Over the machine's Noto CJK files (fonts-noto-cjk): the faces are read and
// offered with their families.
TEST_F(FontFolder, DesignFontsResolveToLoadedFaces) {
    const std::string serif = "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
                      serif_bold = "/usr/share/fonts/opentype/noto/NotoSerifCJK-Bold.ttc",
                      sans = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                      sans_bold = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
    for (const auto& f : {serif, serif_bold, sans, sans_bold})
        if (!fs::exists(f)) GTEST_SKIP() << f << " is not installed";
    // The catalogue lists it as Times New Roman, but load_font_files finds no face in it, so no
    // expected list below contains it.
    const std::string times = file("times.ttf");  // named like a font, but none
    const auto catalogue = build_font_catalogue({sans_bold, times, serif_bold, sans, serif});
    export_pdf::FontLibrary lib;
    // The fallback follows these families, serif first, although the sans file sorts first in the
    // catalogue.
    lib.serif_families = {"Noto Serif CJK SC"};
    lib.sans_families = {"Noto Sans CJK SC"};
    const export_pdf::FontLibraryResult library = lib;
    const export_pdf::FontLibraryResult failed = std::unexpected(std::string(export_pdf::kNoChineseFontText));
    const auto paths = [](const std::vector<export_pdf::ExtraFont>& fonts) {
        Names out;
        for (const auto& f : fonts) {
            out.push_back(f.file.string());
            EXPECT_FALSE(f.families.empty()) << f.file;
        }
        return out;
    };
    const struct {
        std::string name;
        std::map<std::string, FontSpec> fonts;
        // A reference to one of the two libraries above, which outlive the table.
        const export_pdf::FontLibraryResult& library;
        Names expect;
    } cases[] = {
        {"a Chinese family found: its files only",
         {{"body", FontSpec{"Noto Sans CJK SC", "Times New Roman", ""}}}, library, {sans, sans_bold}},
        {"Latin families only: the first file of each Chinese family of the plain library",
         {{"body", FontSpec{"", "Times New Roman", "Arial"}}}, library, {serif, sans}},
        {"Chinese families the machine lacks fall back the same way",
         {{"body", FontSpec{"仿宋", "", ""}}, {"title", FontSpec{"楷体", "", ""}}}, library, {serif, sans}},
        {"no plain library: no fallback", {{"body", FontSpec{"楷体", "", ""}}}, failed, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths(resolve_design_fonts(c.fonts, catalogue, c.library)), c.expect) << c.name;
    // The faces name their families as fontconfig reads them.
    const auto loaded = load_font_files({serif, times, serif});
    // The serif file was asked for twice and comes back twice; the text file gives no face and is
    // left out.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_NE(std::find(loaded[0].families.begin(), loaded[0].families.end(), "Noto Serif CJK SC"),
              loaded[0].families.end());
}

// Name and extension must both fit: simsun.fon fails on the extension, LiberationSerif.ttf on the
// name.
TEST_F(FontFolder, KeptFontFilesByNameAndExtension) {
    const struct {
        std::string name;
        bool kept;
    } cases[] = {
        {"SimSun.TTC", true},      {"方正仿宋_GBK.TTF", true}, {"华文楷体.otf", true},  {"deng.ttf", true},
        {"Hiragino Sans GB.ttc", true}, {"NotoSerifCJK-Regular.ttc", true},
        {"LiberationSerif.ttf", false}, {"simsun.fon", false}, {"宋体.woff2", false},
    };
    for (const auto& c : cases) {
        const std::string path = file(c.name);
        // A refused file gives an empty list, which differs from the list of one path.
        EXPECT_EQ(scan_font_files({path}) == Names{path}, c.kept) << c.name;
    }
}

}  // namespace
}  // namespace qm::export_design
