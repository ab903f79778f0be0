// The round's look at case materials: what is frozen, how often a page may
// be looked at, and what happens when the original changes after the freeze.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "foundation/core/hash.h"
#include "case/extraction/extraction.h"
#include "fs_test_support.h"
#include "case/material_access/material_access_test_support.h"
#include "documents/pdf/pdf_test_support.h"
#include "desks/visual_tools/frozen_pages.h"
#include "desks/visual_tools/page_images.h"
#include "desks/visual_tools/tools.h"
#include "png_test_support.h"

namespace qm::visual_tools {
namespace {

namespace fs = std::filesystem;
using Json = core::Json;

// A small grey PNG.
std::string png_bytes(int width = 40, int height = 30) { return qm::testing::test_png(width, height, 0.5, 0.5, 0.5); }

std::string pdf_bytes(const fs::path& scratch, int pages) {
    std::vector<pdf::testing::TestPdfPage> list(static_cast<std::size_t>(pages));
    EXPECT_TRUE(pdf::testing::write_test_pdf(scratch, list));
    std::ifstream in(scratch, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Json args(const std::string& source, const std::string& page, const std::string& question = "这页有没有盖章？") {
    return Json{{"source_ref", source}, {"page_ref", page}, {"question", question}};
}

// Answers every question, or fails as told.
class FakeObserver final : public VisualPageObserver {
public:
    std::expected<vision_connector::VisionObservation, VisualObservationFailure> observe_visual_page(
        const VisualPageImage& page, std::string_view question) const override {
        ++calls;
        if (fail) return std::unexpected(VisualObservationFailure{host_tools::HostToolError::internal("识图服务暂时不可用"), spent});
        vision_connector::VisionObservation o;
        o.provider = "deepseek";
        o.model = "deepseek-flash";
        o.observations = {std::string(question) + "：右下角有红色印章"};
        o.recommended_review = page.media_type;
        return o;
    }
    mutable std::atomic<int> calls{0};
    bool fail = false, spent = false;
};

class VisualTools : public material_access::MaterialAccessTest {
protected:
    host_tools::ToolCallContext context() {
        host_tools::ToolCallContext c;
        c.database = std::shared_ptr<const db::V5Database>(std::shared_ptr<void>(), &database());
        return c;
    }
    std::shared_ptr<const FrozenVisualSet> freeze(const std::vector<std::string>& targets,
                                                  std::vector<std::string>* notes = nullptr) {
        auto set = freeze_visual_pages(database(), space, case_id, targets, paths, notes);
        EXPECT_TRUE(set) << (set ? "" : set.error());
        return set ? std::make_shared<const FrozenVisualSet>(std::move(*set)) : nullptr;
    }
    static std::string text_of(const host_tools::ToolResult<host_tools::ToolOutput>& r) {
        return r ? r->content : r.error().text();
    }
};

TEST_F(VisualTools, AFreezeTakesTheViewsPagesAndThePdfsOwnPages) {
    const auto photo = place("photos/photo.PNG", png_bytes());
    const auto scan = place("scan.pdf", pdf_bytes(outside.path() / "five.pdf", 5));
    seal(1);
    std::vector<std::string> notes;
    auto set = freeze({"", "no-such-link", photo.link_id, scan.link_id}, &notes);
    ASSERT_TRUE(set);

    ASSERT_EQ(set->candidates.size(), 2u);
    EXPECT_EQ(set->candidates[0].label, "材料 " + photo.link_id);
    EXPECT_EQ(set->candidates[0].page_count, 1);
    EXPECT_EQ(set->candidates[1].page_count, 5);
    EXPECT_EQ(set->total_pages, 6);
    const std::string scan_source = set->link_sources.at(scan.link_id);
    ASSERT_TRUE(scan_source.starts_with("source:"));
    const std::string view = scan_source.substr(7);
    std::vector<std::string> refs;
    for (const auto& [ref, page] : set->materials->at(scan_source).pages) {
        refs.push_back(ref);
        EXPECT_FALSE(page.image_ref);
    }
    // Ordered by the reference text; page 1 from the view, 2 to 5 from the PDF.
    EXPECT_EQ(refs, (std::vector<std::string>{"page:" + view + ":1", "page:" + view + ":2", "page:" + view + ":3",
                                              "page:" + view + ":4", "page:" + view + ":5"}));
    // Each refused target is noted and the next one still frozen.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "材料 ：视觉目标绑定不完整");
    EXPECT_TRUE(notes[1].starts_with("材料 no-such-link：case_material_access_")) << notes[1];

    EXPECT_EQ(freeze_visual_pages(database(), " ", case_id, {photo.link_id}, paths).error(), "视觉目标绑定不完整");
    EXPECT_EQ(freeze_visual_pages(database(), space, case_id, {"no-such-link"}, paths).error().substr(0, 21),
              "case_material_access_");
}

TEST_F(VisualTools, TheRoundTakesEightMaterialsAndSixtyPages) {
    auto candidate = [](int n, std::int64_t pages) {
        VisualCandidate c;
        c.label = "材料 " + std::to_string(n);
        c.source_ref = "source:v" + std::to_string(n);
        c.page_prefix = "page:v" + std::to_string(n) + ":";
        c.page_count = pages;
        return c;
    };
    struct Case {
        std::vector<std::int64_t> pages;
        std::size_t taken;
        std::size_t notes;
    };
    for (const Case& c : std::vector<Case>{{{1, 1, 1, 1, 1, 1, 1, 1, 1}, 8, 1}, {{120, 1}, 1, 1}, {{30, 25, 10}, 2, 1}}) {
        std::vector<VisualCandidate> list;
        for (std::size_t i = 0; i < c.pages.size(); ++i) list.push_back(candidate(int(i), c.pages[i]));
        std::vector<std::string> notes;
        auto set = select_visual_candidates(std::move(list), notes, std::nullopt, paths);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->candidates.size(), c.taken);
        ASSERT_EQ(notes.size(), c.notes);
        EXPECT_EQ(notes.back(), "材料 " + std::to_string(c.pages.size() - 1) +
                                    "：本轮视觉材料已达上限（最多 8 份 / 60 页），未纳入");
    }
    std::vector<std::string> notes;
    EXPECT_EQ(select_visual_candidates({}, notes, std::nullopt, paths).error(), "本轮没有可用于视觉复核的材料");
    EXPECT_EQ(select_visual_candidates({}, notes, "原因", paths).error(), "原因");
}

TEST_F(VisualTools, APageIsShownOnceAsAGovernedImage) {
    const auto scan = place("scan.pdf", pdf_bytes(outside.path() / "two.pdf", 2));
    seal(1);
    auto set = freeze({scan.link_id});
    ASSERT_TRUE(set);
    const VisualPageReadTool tool(set);
    const std::string source = set->link_sources.at(scan.link_id), view = source.substr(7);
    EXPECT_EQ(tool.input_schema()["properties"]["page_ref"]["enum"],
              Json::array({"page:" + view + ":1", "page:" + view + ":2"}));

    EXPECT_EQ(text_of(tool.call(args(source, "page:" + view + ":2", "   "), context())), "参数错误:缺少有效视觉复核问题");
    EXPECT_EQ(text_of(tool.call(args(source, "page:" + view + ":2 "), context())), "参数错误:page_ref 不属于该 source_ref");
    auto shown = tool.call(args(source, "page:" + view + ":2"), context());
    ASSERT_TRUE(shown) << shown.error().text();
    ASSERT_EQ(shown->effects.size(), 1u);
    const auto& image = std::get<host_tools::ImageBlock>(shown->effects[0]);
    EXPECT_EQ(image.mime_type, "image/png");
    EXPECT_TRUE(image.bytes.starts_with("\x89PNG"));
    EXPECT_EQ(image.sha256, core::sha256_hex(image.bytes));
    EXPECT_EQ(core::parse_json(shown->content).value(),
              (Json{{"source_ref", source}, {"page_ref", "page:" + view + ":2"}, {"content_sha256", image.sha256}}));

    EXPECT_EQ(text_of(tool.call(args(source, "page:" + view + ":2", "另一个问题"), context())),
              "参数错误:page_ref 在本轮已经读取或正在读取，拒绝重复增加视觉消耗");
    EXPECT_TRUE(tool.call(args(source, "page:" + view + ":1"), context()));
}

TEST_F(VisualTools, TwoDifferentQuestionsPerPage) {
    const auto photo = place("photo.png", png_bytes());
    const auto scan = place("scan.pdf", pdf_bytes(outside.path() / "two.pdf", 2));
    seal(1);
    auto set = freeze({photo.link_id, scan.link_id});
    ASSERT_TRUE(set);
    auto observer = std::make_shared<FakeObserver>();
    const VisualQuestionTool tool(set, VisualServiceConfig{observer});
    const std::string source = set->link_sources.at(photo.link_id), page = "page:" + source.substr(7) + ":1";

    auto first = tool.call(args(source, page, "  有没有  印章？ "), context());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->effects.empty());
    const Json answer = core::parse_json(first->content).value();
    EXPECT_EQ(answer["observation"]["observations"], Json::array({"有没有  印章？：右下角有红色印章"}));
    EXPECT_EQ(answer["observation"]["provider"], "deepseek");

    // The same question whatever its runs of white space and letter case.
    EXPECT_EQ(text_of(tool.call(args(source, page, "有没有 印章？"), context())),
              "参数错误:同一页的同一视觉问题在本轮已经请求，拒绝重复消耗");
    EXPECT_TRUE(tool.call(args(source, page, "有没有印章？"), context()));  // no space between: another question
    EXPECT_EQ(text_of(tool.call(args(source, page, "签名是谁？"), context())),
              "参数错误:同一页本轮最多允许两个不同的视觉问题");
    // Another page of the set takes the same question again.
    const std::string other = set->link_sources.at(scan.link_id);
    EXPECT_TRUE(tool.call(args(other, "page:" + other.substr(7) + ":2", "有没有  印章？"), context()));
    EXPECT_EQ(observer->calls, 3);

    // A failure that did not spend the question frees it; one that did keeps it.
    const std::string second = "page:" + other.substr(7) + ":1";
    observer->fail = true;
    EXPECT_EQ(text_of(tool.call(args(other, second, "Q"), context())), "内部错误:识图服务暂时不可用");
    observer->spent = true;
    EXPECT_EQ(text_of(tool.call(args(other, second, "q"), context())), "内部错误:识图服务暂时不可用");
    observer->fail = false;
    EXPECT_EQ(text_of(tool.call(args(other, second, " Q "), context())),
              "参数错误:同一页的同一视觉问题在本轮已经请求，拒绝重复消耗");
}

TEST_F(VisualTools, AnOriginalReplacedAfterTheFreezeIsNotShown) {
    const auto photo = place("photo.png", png_bytes());
    seal(1);
    auto set = freeze({photo.link_id});
    ASSERT_TRUE(set);
    const VisualPageReadTool tool(set);
    const std::string source = set->link_sources.at(photo.link_id), page = "page:" + source.substr(7) + ":1";
    qm::testing::write_file(root / "photo.png", png_bytes(41, 30));
    EXPECT_EQ(text_of(tool.call(args(source, page), context())),
              "内部错误:这份材料的原件已经和导入时不一致（被移动、替换或改动过），为避免拿错文件识图已经停下。"
              "请重新扫描材料后再试。");
    // The failed read left the page free: the original put back is shown.
    qm::testing::write_file(root / "photo.png", photo.bytes);
    EXPECT_TRUE(tool.call(args(source, page), context()));
}

TEST_F(VisualTools, TheCaseFormFreezesFurtherMaterialsUpToEight) {
    std::vector<Placed> materials;
    for (int i = 0; i < 9; ++i) materials.push_back(place("m" + std::to_string(i) + ".png", png_bytes(20 + i, 20)));
    const auto scan = place("scan.pdf", pdf_bytes(outside.path() / "five.pdf", 5));
    seal(1);
    auto initial = freeze({materials[0].link_id});
    ASSERT_TRUE(initial);
    const CaseMaterialVisualTool tool(database(), paths, space, case_id, initial, std::nullopt);

    // Of the initial set by its doc id and a plain page number.
    auto first = tool.call(Json{{"source_ref", materials[0].link_id}, {"page_ref", 1}, {"question", "看图"}}, context());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->effects.size(), 1u);
    EXPECT_EQ(text_of(tool.call(Json{{"source_ref", " "}, {"page_ref", "1"}}, context())),
              "参数错误:缺少 source_ref：请填 list_case_docs 返回的 doc_id");
    EXPECT_EQ(text_of(tool.call(Json{{"source_ref", "x"}, {"page_ref", ""}}, context())),
              "参数错误:缺少 page_ref：请填页码（从 1 开始）");

    // Not a doc id of this case: nothing read, only the id's length logged.
    const Json unknown = core::parse_json(text_of(tool.call(args("not-a-doc", "1"), context()))).value();
    EXPECT_EQ(unknown["visual_read"], false);
    EXPECT_EQ(unknown["source_ref"], "not-a-doc");

    // Page 12 of a five-page material frozen on demand.
    EXPECT_EQ(text_of(tool.call(args(scan.link_id, "第12页"), context())),
              "参数错误:这份材料本轮可识图的共 5 页，page_ref 请填其中的页码（从 1 开始）");
    // The question is checked before the page, on demand as well.
    EXPECT_EQ(text_of(tool.call(Json{{"source_ref", scan.link_id}, {"page_ref", "第12页"}}, context())),
              "参数错误:缺少有效视觉复核问题");
    EXPECT_TRUE(tool.call(args(scan.link_id, "p. 3"), context()));
    // Without a question the material still takes its place.
    EXPECT_EQ(text_of(tool.call(Json{{"source_ref", materials[1].link_id}, {"page_ref", "1"}}, context())),
              "参数错误:缺少有效视觉复核问题");
    for (int i = 2; i < 7; ++i)
        EXPECT_TRUE(tool.call(args(materials[i].link_id, "1"), context())) << i;
    // Eight materials in the round: the ninth is refused, the first ones still read.
    const Json ninth = core::parse_json(text_of(tool.call(args(materials[7].link_id, "1"), context()))).value();
    EXPECT_EQ(ninth["visual_read"], false);
    EXPECT_EQ(ninth["message"],
              "本轮识图材料已达上限（最多 8 份），这份没有读取。请如实告诉用户，或让用户在下一轮再点名这份材料。");
    EXPECT_TRUE(tool.call(args(materials[1].link_id, "1"), context()));
    EXPECT_TRUE(tool.call(args(scan.link_id, "4"), context()));
}

TEST_F(VisualTools, GovernedPageImagesAreCheckedBeforeTheyAreRead) {
    FrozenVisualSet set;
    set.paths = paths;
    const fs::path dir = paths.source_views_dir / "images";
    fs::create_directories(dir);
    const std::string png = png_bytes();
    qm::testing::write_file(dir / "p1.png", png);
    std::string big = "\x89PNG\r\n\x1a\n";
    big.resize(8 * 1024 * 1024, '\0');
    qm::testing::write_file(dir / "big.png", big);
    qm::testing::write_file(dir / "bigger.png", big + "x");
    qm::testing::write_file(dir / "photo.jpg", "\xff\xd8\xff\xe0 jpeg");
    fs::create_directory_symlink(dir, paths.source_views_dir / "linked");
    const std::string sha = core::sha256_hex(png);
    std::string upper = sha;
    for (char& c : upper) c = char(std::toupper(c));
    struct Case {
        std::string ref, digest, error;
    };
    for (const Case& c : std::vector<Case>{
             {"images/../images/p1.png", sha, "受管 SourceView 图像引用无效"},
             {"/images/p1.png", sha, "受管 SourceView 图像引用无效"},
             {"images/p1.png", upper, "受管 SourceView 图像摘要无效"},
             {"linked/p1.png", sha, "受管 SourceView 图像路径不得含符号链接"},
             {"images/missing.png", sha, "受管 SourceView 图像不可读"},
             {"images", sha, "受管 SourceView 图像不是普通文件或超过 8 MiB"},
             {"images/bigger.png", core::sha256_hex(big + "x"), "受管 SourceView 图像不是普通文件或超过 8 MiB"},
             {"images/photo.jpg", core::sha256_hex("\xff\xd8\xff\xe0 jpeg"), "受管 SourceView 图像格式或哈希不匹配"},
             {"images/p1.png", core::sha256_hex("other"), "受管 SourceView 图像格式或哈希不匹配"},
         }) {
        auto read = validate_governed_page_image(set, c.ref, c.digest);
        ASSERT_FALSE(read) << c.ref;
        EXPECT_EQ(read.error().text(), "内部错误:" + c.error) << c.ref;
    }
    EXPECT_EQ(validate_governed_page_image(set, "images/p1.png", sha).value(), png);
    EXPECT_TRUE(validate_governed_page_image(set, "images/big.png", core::sha256_hex(big)));
}

TEST_F(VisualTools, OnePageOfAMaterialFile) {
    const fs::path picture = outside.path() / "photo.jpeg", doc = outside.path() / "three.pdf";
    const std::string png = png_bytes();
    qm::testing::write_file(picture, png);
    const std::string pdf = pdf_bytes(doc, 3);
    struct Case {
        fs::path path;
        std::string digest;
        std::int64_t page;
        std::string error;  // empty: a PNG page comes back
    };
    for (const Case& c : std::vector<Case>{{picture, core::sha256_hex(png), 0, "视觉页码无效"},
                                           {picture, core::sha256_hex("other"), 1, "当前材料原件内容身份已变化，请刷新后重试"},
                                           {picture, core::sha256_hex(png), 2, "单页图片没有该页码"},
                                           {outside.path() / "gone.png", core::sha256_hex(png), 1, "当前材料原件不可读"},
                                           {doc, core::sha256_hex(pdf), 3, ""},
                                           {picture, core::sha256_hex(png), 1, ""}}) {
        auto page = extraction::read_visual_page_source(c.path, c.digest, c.page);
        if (c.error.empty()) {
            ASSERT_TRUE(page) << page.error();
            EXPECT_TRUE(page->starts_with("\x89PNG"));
        } else {
            ASSERT_FALSE(page) << c.path;
            EXPECT_EQ(page.error(), c.error) << c.path << " " << c.page;
        }
    }
    auto loaded = load_visual_page(doc, core::sha256_hex(pdf), 4);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with("内部错误:")) << loaded.error().text();
    auto governed = load_visual_page(picture, core::sha256_hex(png), 1);
    ASSERT_TRUE(governed) << governed.error().text();
    EXPECT_EQ(governed->media_type, "image/png");
}

TEST(VisualOriginals, AnOriginalAccessFailureIsExplainedByItsCode) {
    const std::string missing = explain_original_access_error("case_material_access_root_unavailable");
    const std::string changed = explain_original_access_error("case_material_access_stale:文件身份或根边界已变化（借条.pdf）");
    EXPECT_TRUE(missing.starts_with("这台设备上没有这份材料的原件")) << missing;
    EXPECT_EQ(explain_original_access_error("case_material_access_source_unavailable:原件不存在"), missing);
    EXPECT_TRUE(changed.starts_with("这份材料的原件已经和导入时不一致")) << changed;
    // Another code, even one that begins with the same words, is shown as it stands.
    for (std::string_view other : {"case_material_access_stale_digest:x", "case_material_access_denied:无权读取", ""})
        EXPECT_EQ(explain_original_access_error(other), other);
}

TEST(VisualPageRefs, PageNumbersInAnyForm) {
    struct Case {
        std::string text, ref;
    };
    for (const Case& c : std::vector<Case>{{"3", "page:v:3"},
                                           {"第3页", "page:v:3"},
                                           {"p. 3", "page:v:3"},
                                           {"003", "page:v:3"},
                                           {"1-2", "page:v:2"},
                                           {"page:v:7", "page:v:7"},
                                           {"0", ""},
                                           {"首页", ""},
                                           {"99999999999999999999", ""}}) {
        auto ref = normalize_visual_page_ref("page:v:", c.text);
        if (c.ref.empty())
            EXPECT_EQ(ref.error().text(), "参数错误:page_ref 请填页码（从 1 开始），如 1") << c.text;
        else
            EXPECT_EQ(ref.value(), c.ref) << c.text;
    }
    // Questions: 1200 characters pass, 1201 do not.
    EXPECT_TRUE(check_visual_question(Json{{"question", std::string(1200 * 3, 'x').substr(0, 1200)}}));
    std::string long_question;
    for (int i = 0; i < 1201; ++i) long_question += "问";
    EXPECT_EQ(check_visual_question(Json{{"question", long_question}}).error().text(), "参数错误:缺少有效视觉复核问题");
    auto unavailable = build_unavailable_visual_tool("visual_no_candidate", "当前工作台没有可识图的材料");
    EXPECT_EQ(unavailable->call(Json::object(), {}).error().text(), "当前工作台没有可识图的材料");
}

}  // namespace
}  // namespace qm::visual_tools
