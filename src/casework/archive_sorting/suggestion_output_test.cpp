/*
 * Pins down which model replies validate_suggestion_output accepts, what it makes of them, and the
 * exact message for each kind of refusal. The replies are built as JSON text, mostly through
 * reply_with, and go through the public function only, so extraction, parsing, shape checks and
 * value checks are tested together. Since the first failed check decides the message, a refusal
 * case has to pass the checks that run before the one it aims at.
 */
#include <gtest/gtest.h>

#include "casework/archive_sorting/archive_sorting.h"

namespace qm::archive_sorting {
namespace {

using archive::ArchiveKind;

// The note carries blanks on both sides, so an accepted reply built here also shows that the note
// is trimmed.
std::string reply_with(const std::string& item) { return R"({"items":[)" + item + R"(],"note":" 备注 "})"; }

TEST(SuggestionOutput, AcceptedRepliesAndTheirValidatedForm) {
    // Most text values have blanks around them, so the expectations below prove trimming field by
    // field. The absent note is covered by its own case further down.
    const std::string plain = R"({"items":[{"relPath":" 证据\\合同.pdf ","code":" lt_3 ","confidence":0.75,"reason":" 合同 ",)"
                              R"("sourceRole":" our ","start":2,"end":3,"quote":" 甲方 ","candidateId":" s0w0c1 ","decision":"accept"}]})";
    // The same object must come out whether it stands bare, in a code fence, between sentences or
    // after a reasoning block. The block holds an object of its own, which must not be taken for
    // the reply.
    for (const std::string& reply : {plain, "```json\n" + plain + "\n```", "好的，结果如下：" + plain + " 以上。",
                                     "<think>先想一想 {\"x\":1}</think>\n" + plain}) {
        auto r = validate_suggestion_output(reply, ArchiveKind::litigation);
        ASSERT_TRUE(r) << r.error() << "\n" << reply;
        ASSERT_EQ(r->items.size(), 1u);
        const SuggestionItem& s = r->items[0];
        EXPECT_EQ(s.rel_path, "证据\\合同.pdf");  // "\\" is a name character: kept as the reply wrote it
        EXPECT_EQ(s.code, "lt_3");
        EXPECT_FLOAT_EQ(s.confidence, 0.75f);
        EXPECT_EQ(s.reason, "合同");
        EXPECT_EQ(s.source_role, "our");
        EXPECT_EQ(s.start, 2u);
        EXPECT_EQ(s.end, 3u);
        EXPECT_EQ(s.quote, "甲方");
        EXPECT_EQ(s.candidate_id, "s0w0c1");
        EXPECT_EQ(s.decision, "accept");
    }
    // An empty list is a valid answer and not a refusal, and a missing note gives empty text.
    auto empty = validate_suggestion_output(R"({"items":[]})", ArchiveKind::criminal);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_EQ(empty->note, "");
    // Null pages and an empty decision count as not given, and the missing confidence becomes 0.
    auto whole = validate_suggestion_output(
        reply_with(R"({"relPath":"a.pdf","code":"lt_1","sourceRole":"unknown","start":null,"end":null,"decision":""})"),
        ArchiveKind::litigation);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_FLOAT_EQ(whole->items[0].confidence, 0.0f);
    EXPECT_FALSE(whole->items[0].start);
    EXPECT_EQ(whole->note, "备注");
    // As in material paths, "\\" and a drive-like first name are ordinary
    // name characters here: no refusal and no conversion.
    for (const std::string path : {"C:\\a.pdf", "C:/a.pdf", "证据\\b.pdf"}) {
        // The path is written through dump so that its backslashes are escaped as JSON requires;
        // the parsed value must then equal the original path.
        auto drive = validate_suggestion_output(
            reply_with(R"({"relPath":)" + core::Json(path).dump() + R"(,"code":"lt_1","sourceRole":"our"})"),
            ArchiveKind::litigation);
        ASSERT_TRUE(drive) << drive.error();
        EXPECT_EQ(drive->items[0].rel_path, path);
    }
}

TEST(SuggestionOutput, RefusedReplies) {
    auto item = [](const std::string& fields) { return reply_with("{" + fields + "}"); };
    // The three members that an accepted item cannot do without. Cases add one bad member to them,
    // so that member alone causes the refusal.
    const std::string base = R"("relPath":"a.pdf","code":"lt_1","sourceRole":"our")";
    struct Case {
        std::string reply, message;
    };
    // The cases follow roughly the order of the checks. Some sit right at an edge: 4294967296 is
    // one more than a 32-bit page can hold, 601 characters is one over the field limit, and 2.0 is
    // refused for being written as a fraction. The "cr_1" case shows that a code outside the
    // litigation catalogue is refused for a litigation case.
    const Case cases[] = {
        {"  ", "模型没有返回内容"},
        {"```json\n```", "模型没有返回内容"},
        {R"({"items":[{"relPath":"a.pdf")", "模型输出被截断"},
        {R"({"items":[]} x })", "模型输出不是完整的 JSON 对象"},
        {R"({"items":[}])", "模型输出不是完整的 JSON 对象"},
        {R"([1, 2])", "模型输出不是 JSON 对象"},
        {R"([{"items":[]}])", "模型输出不是 JSON 对象"},
        {"<think>先想</think>\n```json\n[{\"items\":[]}]\n```", "模型输出不是 JSON 对象"},
        {R"("items")", "模型输出不是 JSON 对象"},
        {R"({"items":[],"extra":1})", "模型顶层含未约定字段"},
        {R"({"note":"x"})", "模型 items 字段缺失或不是列表"},
        {R"({"items":[],"note":null})", "模型 note 字段不是文本"},
        {R"({"items":[1]})", "模型 items 含非对象条目"},
        {item(base + R"(,"page":1)"), "模型条目含未约定字段"},
        {item(R"("relPath":"a.pdf","decision":"reject")"), "模型 reject 条目缺失 code 字段"},
        {item(R"("relPath":"a.pdf","decision":" reject")"), "模型分类条目缺失 code 字段"},
        {item(R"("relPath":1,"code":"lt_1")"), "模型 relPath 字段缺失或不是文本"},
        {item(R"("relPath":"a.pdf","code":3)"), "模型 code 字段缺失或不是文本"},
        {item(base + R"(,"quote":null)"), "模型 quote 字段不是文本"},
        {item(base + R"(,"confidence":null)"), "模型 confidence 字段不是数值"},
        {item(base + R"(,"start":2.0,"end":3)"), "模型 start/end 字段不是有效页码"},
        {item(base + R"(,"start":-1,"end":3)"), "模型 start/end 字段不是有效页码"},
        {item(base + R"(,"start":1,"end":4294967296)"), "模型 start/end 字段不是有效页码"},
        {item(R"("relPath":"../a.pdf","code":"lt_1","sourceRole":"our")"), "模型给出的来源路径不合法"},
        {item(R"("relPath":"/a.pdf","code":"lt_1","sourceRole":"our")"), "模型给出的来源路径不合法"},
        {item(R"("relPath":"a.pdf","code":"cr_1","sourceRole":"our")"), "模型给出的类别不在本案清单内"},
        {item(R"("relPath":"a.pdf","code":"unclassified","sourceRole":"our")"), "模型给出的类别不在本案清单内"},
        {item(R"("relPath":"a.pdf","code":"lt_1")"), "模型没有给出来源角色"},
        {item(R"("relPath":"a.pdf","code":"lt_1","sourceRole":"  ")"), "模型没有给出来源角色"},
        {item(R"("relPath":"a.pdf","code":"lt_1","sourceRole":"Our")"), "模型给出的来源角色不合法"},
        {item(base + R"(,"confidence":1.5)"), "模型给出的置信度越界"},
        {item(base + R"(,"reason":")" + std::string(601, 'x') + "\""), "模型给出的说明或摘录过长"},
        {item(base + R"(,"decision":"Accept")"), "模型给出的候选决定不合法"},
        {item(base + R"(,"candidateId":")" + std::string(601, 'c') + "\""), "模型给出的候选编号过长"},
        {item(base + R"(,"start":3)"), "模型给出的页段不完整"},
        {item(base + R"(,"start":0,"end":2)"), "模型给出的页段不合法"},
        {item(base + R"(,"start":5,"end":4)"), "模型给出的页段不合法"},
    };
    for (const Case& c : cases) {
        auto r = validate_suggestion_output(c.reply, ArchiveKind::litigation);
        // ASSERT stops the test here, since calling error() on an accepted reply would be
        // undefined.
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error(), c.message) << c.reply;
    }
}

TEST(SuggestionOutput, LimitsOnNoteItemsAndLength) {
    // The limit counts characters and not bytes: these 600 take 1800 bytes in UTF-8 and still
    // pass, while one more is refused.
    std::string note600;
    for (int i = 0; i < 600; ++i) note600 += "字";
    EXPECT_TRUE(validate_suggestion_output(R"({"items":[],"note":")" + note600 + "\"}", ArchiveKind::non_litigation));
    auto long_note = validate_suggestion_output(R"({"items":[],"note":")" + note600 + "字\"}", ArchiveKind::non_litigation);
    ASSERT_FALSE(long_note);
    EXPECT_EQ(long_note.error(), "模型说明过长");

    // One item with its comma is 53 characters, so 4001 of them make about 212,000. That stays
    // below the length limit, which is tested first and would otherwise hide the item count
    // message.
    auto items = [](int n) {
        std::string out = R"({"items":[)";
        for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"relPath":"a.pdf","code":"nl_1","sourceRole":"our"})";
        return out + "]}";
    };
    auto at_limit = validate_suggestion_output(items(4000), ArchiveKind::non_litigation);
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->items.size(), 4000u);
    auto too_many = validate_suggestion_output(items(4001), ArchiveKind::non_litigation);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "模型返回的条目数超出上限");
    // The note also breaks its own limit, but the length of the whole reply is tested before
    // parsing, so that message wins.
    auto huge = validate_suggestion_output(R"({"items":[],"note":")" + std::string(524'300, 'x') + "\"}",
                                           ArchiveKind::litigation);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "模型输出长度超出上限");
}

}  // namespace
}  // namespace qm::archive_sorting
