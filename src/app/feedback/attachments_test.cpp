/*
 * Pins three things with exact expected texts: how screenshot inputs are checked and named before
 * upload, which attachment lists a message may carry, and how such a list survives the trip to
 * JSON text and back. Most checks are tables of cases run by one loop, where an empty failure text
 * means the input must be accepted. The messages are compared in full, so rewording one in the
 * implementation breaks a case here.
 */
#include "app/feedback/attachments.h"

#include <gtest/gtest.h>

#include "app/feedback/feedback_test_support.h"

namespace qm::feedback {
namespace {

using testing::jpeg_bytes;
using testing::png_bytes;
using testing::shot;

// The canonical form of the upload id: lower case, hyphens, no braces. The naming test passes the
// same id in another spelling and expects this one in the storage paths.
constexpr std::string_view kId = "0f8fafc1-0000-4000-8000-00000000000a";

// Each failure about a single input carries its 1-based position, so a valid first image followed
// by a wrong second one must be reported as number 2.
TEST(FeedbackScreenshots, ChecksEachInputInOrder) {
    struct Case {
        const char* name;
        std::vector<FeedbackScreenshotInput> inputs;
        std::string failure;  // empty: accepted
    };
    // The length is given because the literal holds four NUL bytes; without it the string would
    // end after "RIFF". 4 + 4 + 8 bytes make the 16.
    const std::string webp = std::string("RIFF\0\0\0\0WEBPVP8 ", 16);
    // The size cases sit on the limits: 5,242,880 bytes pass and one more fails. Three images of
    // 4,000,000 are each small enough, but their sum of 12,000,000 exceeds 10,485,760. The case
    // with missing padding has 11 base64 characters, which is not a multiple of four.
    const Case cases[] = {
        {"upper-case type with blanks", {shot(" IMAGE/PNG ", png_bytes())}, ""},
        {"webp", {shot("image/webp", webp)}, ""},
        {"gif", {shot("image/gif", png_bytes())}, "第 1 张截图格式不支持,仅支持 PNG、JPEG、WebP"},
        {"jpg alias", {shot("image/jpg", jpeg_bytes())}, "第 1 张截图格式不支持,仅支持 PNG、JPEG、WebP"},
        {"type with parameters", {shot("image/png; q=1", png_bytes())}, "第 1 张截图格式不支持,仅支持 PNG、JPEG、WebP"},
        {"data URL prefix",
         {{"a", "image/png", "data:image/png;base64," + core::base64_encode(png_bytes())}},
         "第 1 张截图数据损坏"},
        {"missing padding", {{"a", "image/png", "iVBORw0KGgo"}}, "第 1 张截图数据损坏"},
        {"empty", {{"a", "image/png", ""}}, "第 1 张截图为空"},
        {"exactly 5 MiB", {shot("image/png", png_bytes(5'242'880))}, ""},
        {"one byte over", {shot("image/png", png_bytes(5'242'881))}, "单张截图不能超过 5 MB(第 1 张超限)"},
        {"three of 4,000,000",
         {shot("image/png", png_bytes(4'000'000)), shot("image/png", png_bytes(4'000'000)),
          shot("image/png", png_bytes(4'000'000))},
         "截图总大小不能超过 10 MB"},
        {"JPEG declared as PNG", {shot("image/png", jpeg_bytes())}, "第 1 张图片内容与格式不一致"},
        {"second one wrong", {shot("image/png", png_bytes()), shot("image/jpeg", png_bytes())}, "第 2 张图片内容与格式不一致"},
        {"a fourth",
         {shot("image/png", png_bytes()), shot("image/png", png_bytes()), shot("image/png", png_bytes()),
          shot("image/png", png_bytes())},
         "最多上传 3 张截图"},
    };
    for (const auto& c : cases) {
        auto got = prepare_feedback_screenshots(kId, c.inputs);
        if (c.failure.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
        } else {
            // Must stop the test rather than merely record a failure, because the next line reads
            // error(), which an expected holding a value doesn't have.
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.failure) << c.name;
        }
    }
}

TEST(FeedbackScreenshots, NamesComeFromPositionAndType) {
    // The id comes in braces and upper case to show that it is normalised, and the file names
    // "x.gif" and "b.jpg" to show that neither reaches the result.
    auto got = prepare_feedback_screenshots("{0F8FAFC1-0000-4000-8000-00000000000A}",
                                            {shot("image/png", png_bytes(), "x.gif"), shot("image/jpeg", jpeg_bytes(), "b.jpg")});
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].filename, "反馈截图 1.png");
    EXPECT_EQ((*got)[0].storage_path, std::string(kId) + "/1.png");
    EXPECT_EQ((*got)[1].filename, "反馈截图 2.jpg");
    EXPECT_EQ((*got)[1].storage_path, std::string(kId) + "/2.jpg");
    EXPECT_EQ((*got)[1].size_bytes, 64u);
    // The list is empty, so this failure can only come from the id: it is checked even when there
    // is nothing to prepare.
    EXPECT_EQ(prepare_feedback_screenshots("not-a-uuid", {}).error(), "反馈编号格式无效");
}

TEST(FeedbackAttachments, ValidatesMessageLists) {
    // Validation takes the ids as plain text; "T" and "M" are enough to form the prefix every path
    // must start with.
    const std::string p = "T/messages/M/";
    const FeedbackMessageAttachment diag{FeedbackAttachmentKind::Diagnostic, "反馈诊断.md", "text/markdown", p + "diagnostic.md", 10};
    // Builds the k-th screenshot with its number in both name and path: sc(2, "jpg", "image/jpeg")
    // is "反馈截图 2.jpg" stored at "T/messages/M/2.jpg".
    auto sc = [&](int k, std::string ext = "png", std::string mime = "image/png", std::uint64_t size = 10) {
        return FeedbackMessageAttachment{FeedbackAttachmentKind::Screenshot, "反馈截图 " + std::to_string(k) + "." + ext, mime,
                                         p + std::to_string(k) + "." + ext, size};
    };
    auto zero_diag = diag;
    zero_diag.size_bytes = 0;
    // Wrong in two ways at once. The expected message is the one about the path, which fixes that
    // the path is judged before the type.
    auto foreign = sc(1);
    foreign.storage_path = "T/messages/OTHER/1.png";
    foreign.mime_type = "bogus";
    struct Case {
        const char* name;
        FeedbackSender sender;
        std::vector<FeedbackMessageAttachment> list;
        std::string failure;
    };
    // Screenshot numbers count screenshots only, so number 1 may follow a diagnostic, while a list
    // starting at number 2 is refused. The longest list is one diagnostic and three screenshots.
    // In the last case each 5,000,000 is within the single limit, but the sum of 15,000,000 is
    // not.
    const Case cases[] = {
        {"diagnostic then two screenshots", FeedbackSender::User, {diag, sc(1), sc(2, "jpg", "image/jpeg")}, ""},
        {"two diagnostics", FeedbackSender::User, {diag, diag}, "反馈诊断附件引用无效"},
        {"empty diagnostic", FeedbackSender::User, {zero_diag}, "反馈诊断附件引用无效"},
        {"author with attachment", FeedbackSender::Author, {sc(1)}, "作者回复不允许带附件"},
        {"author without", FeedbackSender::Author, {}, ""},
        {"path of another message", FeedbackSender::User, {foreign}, "反馈消息附件 Storage 引用不属于当前工单"},
        {"misnumbered", FeedbackSender::User, {sc(2)}, "反馈截图附件引用无效"},
        {"type not exact", FeedbackSender::User, {sc(1, "png", "IMAGE/PNG")}, "反馈截图附件格式无效"},
        {"five", FeedbackSender::User, {diag, sc(1), sc(2), sc(3), sc(4)}, "反馈消息附件数量超限"},
        {"over total", FeedbackSender::User, {sc(1, "png", "image/png", 5'000'000), sc(2, "png", "image/png", 5'000'000),
                                               sc(3, "png", "image/png", 5'000'000)}, "截图总大小不能超过 10 MB"},
    };
    for (const auto& c : cases) {
        auto got = validate_message_attachments("T", "M", c.sender, c.list);
        if (c.failure.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.failure) << c.name;
        }
    }
    auto text = encode_message_attachments("T", "M", FeedbackSender::User, {diag});
    ASSERT_TRUE(text);
    // Compares the raw text, so key order and the absence of spaces are part of what is pinned,
    // not just the values.
    EXPECT_EQ(*text, R"([{"kind":"diagnostic","filename":"反馈诊断.md","mime_type":"text/markdown","storage_path":"T/messages/M/diagnostic.md","size_bytes":10}])");
    auto back = decode_message_attachments("T", "M", FeedbackSender::User, *text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<FeedbackMessageAttachment>{diag});
    EXPECT_TRUE(decode_message_attachments("T", "M", FeedbackSender::Author, "[]"));
    // Only the prefix is checked here; the test below covers the parser's own words.
    EXPECT_TRUE(decode_message_attachments("T", "M", FeedbackSender::User, "{").error().starts_with("解析本地反馈消息附件失败:"));
}

// Texts that cannot be written or read back fail with the reason, never
// with an exception or a changed path.
TEST(FeedbackAttachments, EncodingAndDecodingFailuresCarryTheReason) {
    // The byte 0xff never occurs in valid UTF-8. It is in both the ticket id and the path, so the
    // two still match and validation passes, leaving the JSON writer to refuse the text.
    const std::string t = "t\xff";
    const FeedbackMessageAttachment odd{FeedbackAttachmentKind::Diagnostic, "反馈诊断.md", "text/markdown",
                                        t + "/messages/m/diagnostic.md", 10};
    const auto encoded = encode_message_attachments(t, "m", FeedbackSender::User, {odd});
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), "序列化反馈消息附件失败:invalid UTF-8 in `storage_path`");

    struct Case {
        std::string text, failure;
    };
    // Columns count from 1 and point at the offending character: the bracket after the comma in
    // "[1,]" and the x in "[] x" are both the fourth. For "{" it is the last character read.
    const Case cases[] = {
        {"{", "解析本地反馈消息附件失败:EOF while parsing an object at line 1 column 1"},
        {"[1,]", "解析本地反馈消息附件失败:trailing comma at line 1 column 4"},
        {"[] x", "解析本地反馈消息附件失败:trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        const auto got = decode_message_attachments("T", "M", FeedbackSender::User, c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.failure) << c.text;
    }
}

}  // namespace
}  // namespace qm::feedback
