// The readers and file helpers every host tool shares.
#include <gtest/gtest.h>

#include <unistd.h>

#include "foundation/core/utf8.h"
#include "fs_test_support.h"
#include "casework/independent_pi/host_dispatch.h"
#include "casework/independent_pi/tool_args.h"

namespace qm::independent_pi {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Blank is meant in the Unicode sense: the ideographic space U+3000 is trimmed like an ASCII one.
// A number, null, or an array in place of the argument object gets the same message as an empty
// text.
TEST(ToolArgs, RequiredTextAndTheBoundCase) {
    struct Case {
        Json args;
        std::optional<std::string> linked;
        std::string want;  // the value, or the message
        bool ok;
    };
    const Case cases[] = {
        {{{"path", 3}}, std::nullopt, "path 必填", false},
        {{{"path", ""}}, std::nullopt, "path 必填", false},
        {{{"path", " \u3000 "}}, std::nullopt, "path 必填", false},
        {{{"path", nullptr}}, std::nullopt, "path 必填", false},
        {Json::array({"path"}), std::nullopt, "path 必填", false},
        {{{"path", " 报告.docx\u3000"}}, std::nullopt, "报告.docx", true},
    };
    for (const auto& c : cases) {
        auto got = read_required_text(c.args, "path");
        EXPECT_EQ(got.has_value(), c.ok) << c.args.dump();
        EXPECT_EQ(got ? *got : got.error(), c.want) << c.args.dump();
    }
    // A case id in the call wins over the linked one and is trimmed. A blank or non-string
    // argument falls back to the linked id, which is trimmed as well; when that is blank or absent
    // too, the reader refuses.
    const Case case_ids[] = {
        {{{"case_id", "   "}}, "  bound  ", "bound", true},
        {{{"case_id", " given "}}, "bound", "given", true},
        {{{"case_id", 7}}, "bound", "bound", true},
        {Json::object(), "  ", "case_id 必填", false},
        {Json::object(), std::nullopt, "case_id 必填", false},
    };
    for (const auto& c : case_ids) {
        IndependentToolContext context;
        context.linked_case_id = c.linked;
        auto got = read_case_id_argument(c.args, context);
        EXPECT_EQ(got.has_value(), c.ok) << c.args.dump();
        EXPECT_EQ(got ? *got : got.error(), c.want) << c.args.dump();
    }
}

// All three readers get the same value and the limit 4, so each row shows where they differ: null
// and 12 count as absent for the bounded reader but are refused by the other two, while blank text
// is refused only where the field is required.
TEST(ToolArgs, OptionalTextsCountCharactersAndTellNullApart) {
    struct Case {
        Json value;  // under "subject"; discarded: the key is absent
        std::optional<std::string> bounded, optional, required;  // "!" + message for a refusal
    };
    // Four characters take 12 bytes in UTF-8, so they pass a limit of 4 only if characters are
    // counted; five are one too many.
    const std::string four = "甲乙丙丁", five = "甲乙丙丁戊";
    const Case cases[] = {
        {Json::value_t::discarded, std::nullopt, std::nullopt, "!subject 必须是非空字符串"},
        {nullptr, std::nullopt, "!subject 必须是字符串", "!subject 必须是字符串"},
        {12, std::nullopt, "!subject 必须是字符串", "!subject 必须是字符串"},
        {"  ", std::nullopt, std::nullopt, "!subject 必须是非空字符串"},
        {" " + four + " ", four, four, four},
        {five, "!subject 最长 4 字", "!subject 最长 4 字", "!subject 最长 4 字"},
    };
    // Folds the readers' result types into one optional string, so that an absent value, a text
    // and a refusal stay distinct in a single comparison.
    const auto shown = [](const auto& got) -> std::optional<std::string> {
        if (!got) return "!" + got.error();
        if constexpr (std::is_same_v<std::decay_t<decltype(*got)>, std::string>) return *got;
        else return *got;
    };
    for (const auto& c : cases) {
        Json args = Json::object();
        // Leaving the key out keeps the missing field apart from an explicit null, which has its
        // own row.
        if (!c.value.is_discarded()) args["subject"] = c.value;
        EXPECT_EQ(shown(read_optional_bounded_text(args, "subject", 4)), c.bounded) << args.dump();
        EXPECT_EQ(shown(read_optional_text(args, "subject", 4)), c.optional) << args.dump();
        EXPECT_EQ(shown(read_required_bounded_text(args, "subject", 4)), c.required) << args.dump();
    }
    // An absolute path is kept although it lies outside the working directory; only a relative one
    // is joined to it.
    EXPECT_EQ(resolve_tool_path("/srv/a.md", "/home/u/work"), fs::path("/srv/a.md"));
    EXPECT_EQ(resolve_tool_path("产出/a.md", "/home/u/work"), fs::path("/home/u/work/产出/a.md"));
}

TEST(ToolArgs, FileStemsAndNumberingGroups) {
    // Dots and spaces go from both ends, and a stem with nothing left becomes 文档. Each forbidden
    // character turns into one underscore, also U+0085, which takes two bytes in UTF-8.
    const std::pair<std::string, std::string> stems[] = {
        {" . . . ", "文档"},
        {"", "文档"},
        {"案情:为何?", "案情_为何_"},
        {"a/b\\c|d\"e*f<g>h", "a_b_c_d_e_f_g_h"},
        {std::string("x\x01y\u0085z"), "x_y_z"},
        {"..报告.. ", "报告"},
        {std::string(100, 'a'), std::string(80, 'a')},
    };
    for (const auto& [in, want] : stems) EXPECT_EQ(sanitize_file_stem(in), want) << in;
    // A stem of 100 Chinese characters keeps 80 characters, not 80 bytes.
    std::string long_title;
    for (int i = 0; i < 100; ++i) long_title += "案";
    EXPECT_EQ(core::count_scalars(sanitize_file_stem(long_title)), 80u);

    struct Case {
        std::string name, label, want;
    };
    // Groups are taken off the end one after another, so 报告（2）（3） loses both. A label makes its
    // own groups removable too, in either bracket width. Stripping stops at the first group of
    // another kind, as with （初稿）, and a name that is nothing but a group stays whole.
    const Case groups[] = {
        {"报告（2）（3）", "", "报告"},
        {"报告 (副本) （副本 2） ", "副本", "报告"},
        {"（2）", "", "（2）"},
        {"报告（第2版）", "", "报告（第2版）"},
        {"报告（副本 二）", "副本", "报告（副本 二）"},
        {"报告（初稿）（2）", "", "报告（初稿）"},
        {"报告", "副本", "报告"},
    };
    for (const auto& c : groups) EXPECT_EQ(strip_numbering_suffix(c.name, c.label), c.want) << c.name;
}

// The file written first takes the plain name, so the calls below get （2） and then （3） to （200）.
// That uses up all 200 names, and the next call has to refuse.
TEST(ToolArgs, MarkdownFilesAreNeverReplacedAndGiveUpAfterTwoHundred) {
    testing::TempDir dir;
    testing::write_file(dir / "听记.md", "旧的");
    auto second = create_unique_markdown_file(dir.path(), "听记");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->path, dir / "听记（2）.md");
    EXPECT_TRUE(second->file.valid());
    std::ifstream old(dir / "听记.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "旧的");
    for (int n = 3; n <= 200; ++n) ASSERT_TRUE(create_unique_markdown_file(dir.path(), "听记")) << n;
    auto refused = create_unique_markdown_file(dir.path(), "听记");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "无法分配不冲突的文件名");
    // A missing folder is not a name clash, so the first attempt already fails. Only the prefix is
    // compared because the rest is the system's own error text.
    auto missing = create_unique_markdown_file(dir / "没有", "听记");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("无法写入转写稿：")) << missing.error();
}

TEST(ToolArgs, OutputSubfolderStaysInTheWorkingDirectory) {
    testing::TempDir dir;
    const fs::path work = dir / "work", outside = dir / "outside";
    fs::create_directories(work);
    fs::create_directories(outside);

    auto made = ensure_output_subfolder(work, "执行信息核查");
    ASSERT_TRUE(made) << made.error();
    // The expected path starts from the canonical working directory, as the temporary folder may
    // itself be reached through a link.
    EXPECT_EQ(*made, fs::canonical(work) / "产出" / "执行信息核查");
    EXPECT_TRUE(fs::is_directory(*made));

    struct Case {
        std::string what;
        std::function<fs::path()> setup;  // the working directory to use
        std::string want;
    };
    const std::string out = "产出目录越出了当前工作目录，已拒绝写入。";
    const Case cases[] = {
        {"relative", [] { return fs::path("work"); }, "工作目录必须是绝对路径。"},
        {"missing", [&] { return dir / "没有"; }, "工作目录不存在或无法读取。"},
        {"output link out",
         [&] {
             const fs::path w = dir / "w1";
             fs::create_directories(w);
             fs::create_directory_symlink(outside, w / "产出");
             return w;
         },
         out},
        {"sub-folder link out",
         [&] {
             // Here the output folder is real and only the tool's own folder leads outside, so a
             // check of the first level alone would let it through.
             const fs::path w = dir / "w2";
             fs::create_directories(w / "产出");
             fs::create_directory_symlink(outside, w / "产出" / "案情图");
             return w;
         },
         out},
    };
    for (const auto& c : cases) {
        auto got = ensure_output_subfolder(c.setup(), "案情图");
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.want) << c.what;
    }
    // Nothing was created through a link.
    EXPECT_TRUE(fs::is_empty(outside));
    // A link that stays inside is followed.
    const fs::path w3 = dir / "w3";
    fs::create_directories(w3 / "放这里");
    fs::create_directory_symlink(w3 / "放这里", w3 / "产出");
    auto inside = ensure_output_subfolder(w3, "对抗审查");
    ASSERT_TRUE(inside) << inside.error();
    // The returned path names the link's target, not the link.
    EXPECT_EQ(*inside, fs::canonical(w3) / "放这里" / "对抗审查");
}

TEST(ToolArgs, RootsAndFailureTexts) {
    testing::TempDir dir;
    fs::create_directories(dir / "root" / "a");
    fs::create_directory_symlink(dir / "root", dir / "via-link");
    const fs::path inside = fs::canonical(dir / "root") / "a" / "b.md";
    // The first root does not exist and must be skipped rather than end the search; the second
    // matches only once its link is resolved.
    EXPECT_TRUE(path_under_any_root(inside, {dir / "没有", dir / "via-link"}));
    // rootx begins with the text root but is another path component, so a comparison by characters
    // would wrongly accept it.
    EXPECT_FALSE(path_under_any_root(fs::canonical(dir.path()) / "rootx" / "b.md", {dir / "root"}));
    EXPECT_FALSE(path_under_any_root(inside, {dir / "没有"}));
    EXPECT_EQ(tool_failure_text("ocr_extract", "文件不存在"), "ocr_extract 失败：文件不存在");
}

}  // namespace
}  // namespace qm::independent_pi
