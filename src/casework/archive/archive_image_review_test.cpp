/*
 * Checks the text readers one by one, then the two reviews built on them. The first tests feed
 * single lines and short texts to the readers of stamps, dates, titles, labels and noise. The
 * later ones build ReviewItem lists by hand and compare the candidates and pair notes word for
 * word, so a changed sentence in a note fails here. No picture or file is opened: a picture is
 * only a hash number and a material only a path with a time.
 */
#include "casework/archive/archive_image_review.h"

#include <gtest/gtest.h>

#include "casework/archive/archive_scan.h"

namespace qm::archive {
namespace {

TEST(ArchiveImageReview, TimeStampsAndDates) {
    // A stamp must stand free of other digits: a digit before the year or after the minutes spoils
    // it. An impossible day is skipped and the search goes on, so 2024-02-30 gives way to
    // 2024-03-01 in the same line.
    const std::pair<const char*, std::optional<std::string>> stamps[] = {
        {"发于 2024-03-05 09:05 的消息", "2024-03-05 09:05"},
        {"12024-03-05 09:05", std::nullopt},
        {"2024-03-05 09:051", std::nullopt},
        {"2024-02-30 10:00 然后 2024-03-01 10:00", "2024-03-01 10:00"},
        {"1899-01-01 10:00", std::nullopt},
        {"2024年3月5日 9:05", "2024-03-05 09:05"},
        {"2024年3月5日9:05", "2024-03-05 09:05"},
        {"2024年3月5日 9:05:30", std::nullopt},
    };
    for (const auto& [line, stamp] : stamps) EXPECT_EQ(find_datetime(line), stamp) << line;
    // A weekday may follow the date, but other words may not, so 下午 turns the line down.
    EXPECT_EQ(parse_date_only_line("2024年3月5日 星期二"), "2024-03-05");
    EXPECT_EQ(parse_date_only_line("2024-03-05 周二"), "2024-03-05");
    EXPECT_EQ(parse_date_only_line("2024/03/05"), "2024-03-05");
    EXPECT_FALSE(parse_date_only_line("2024年3月5日下午"));
    EXPECT_TRUE(parse_time_only_line("9：05"));
    EXPECT_FALSE(parse_time_only_line("24:00"));
    EXPECT_FALSE(parse_time_only_line("9：60"));
    EXPECT_FALSE(parse_time_only_line("9:5"));
    EXPECT_FALSE(parse_time_only_line("09:05:30"));
    // A line holding only a date is carried to a following line holding only a time: 2024-03-05
    // and 9:05 join into one padded stamp. With 好的 behind the time the line is no longer a pure
    // time, and nothing is joined.
    EXPECT_EQ(extract_timestamps("2024-03-05\n9:05\n好的"), (std::vector<std::string>{"2024-03-05 09:05"}));
    EXPECT_TRUE(extract_timestamps("2024-03-05\n9:05 好的").empty());
    EXPECT_TRUE(is_timestamp_line(" 2024-03-05 09:05 "));
    // This check knows only the dashed form, although find_datetime also reads the Chinese one.
    EXPECT_FALSE(is_timestamp_line("2024年3月5日 9:05"));
    EXPECT_EQ(collect_text_dates("2024-03-05\n2024-03-06 10:00 你好"), (std::set<std::string>{"2024-03-05", "2024-03-06"}));
}

TEST(ArchiveImageReview, BodiesTitlesAndChats) {
    // The marker heading ends with a line break, so the cases append the bracketed notice and the
    // body to it. With a blank body the whole text comes back, marker included, instead of an
    // empty string.
    const std::string marker =
        "> AI 看图转写（OCR 未能完成，本段由视觉模型看图写出，未经 OCR 逐字识别；数字、证件号、金额请核对原件）\n";
    EXPECT_EQ(screenshot_body(marker + "（以下为 AI 看图转写正文，仅供参考）\n张三：你好"), "张三：你好");
    EXPECT_EQ(screenshot_body(marker + "（以下为 AI 看图转写正文）\n  "), marker + "（以下为 AI 看图转写正文）\n  ");
    EXPECT_EQ(screenshot_body("普通正文"), "普通正文");
    EXPECT_EQ(session_title("会话：项目群\n2024-03-05 10:00\n张三：你好"), "项目群");
    EXPECT_EQ(session_title("聊天:张三"), "张三");
    EXPECT_FALSE(session_title("会话：10:30"));
    EXPECT_EQ(session_title("## **某某项目群**\n2024-03-05 10:00\n张三：明天开庭吗"), "某某项目群");
    // A first line with a comma inside reads as a sentence, not as a title, even with a stamp and
    // a message below it.
    EXPECT_FALSE(session_title("张三，你好\n2024-03-05 10:00\n李四：在"));
    EXPECT_FALSE(session_title("收据\n金额：1000\n日期：2024-03-05"));
    EXPECT_FALSE(is_chat_text("聊天:张三"));
    // Three lines shaped like speaker and message are not enough: 原告 is a party's label, so the
    // text is no chat.
    EXPECT_FALSE(is_chat_text("原告：甲\n原告：乙\n原告：丙"));
    EXPECT_TRUE(is_chat_text("小王：在吗\n小李：在\n小王：明天见"));
    EXPECT_EQ(differing_labels("金额：1000元", "金额：1200元"), "金额");
    // A label found on one side only counts as a difference; a label found on neither side does
    // not.
    EXPECT_EQ(differing_labels("金额：1000元", "无"), "金额");
    EXPECT_FALSE(differing_labels("甲", "乙"));
    EXPECT_TRUE(is_noise_line("--- 第 2 页 ---"));
    EXPECT_TRUE(is_noise_line("[IMAGE]"));
    EXPECT_TRUE(is_noise_line("![图](a.png)"));
    EXPECT_TRUE(is_noise_line("— — —"));
}

std::string group(const char* from, const char* to, const char* previous, const char* own) {
    // Two screenshots join when the own line of one is the previous line of the next and their
    // times do not overlap.
    return std::string("会话：项目群\n2024-03-05 ") + from + "\n" + previous + "\n" + own + "\n2024-03-05 " + to;
}

TEST(ArchiveImageReview, ConversationCandidates) {
    // Listed out of order on purpose: the times 10:00, 10:05 and 10:10 must bring a.png to the
    // front. Each screenshot starts at the minute the one before it ends, which still counts as
    // joined.
    const std::vector<ReviewItem> three = {
        {"b.png", "", group("10:05", "10:10", "张三：第一条消息内容", "李四：第二条消息内容")},
        {"a.png", "", group("10:00", "10:05", "王五：开头的消息内容", "张三：第一条消息内容")},
        {"c.png", "", group("10:10", "10:20", "李四：第二条消息内容", "王五：最后的消息内容")},
    };
    auto candidates = review_screenshot_sessions(three);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].members, (std::vector<std::string>{"a.png", "b.png", "c.png"}));
    EXPECT_TRUE(candidates[0].confirmed);
    EXPECT_FALSE(candidates[0].review_required);
    EXPECT_EQ(candidates[0].note, "会话「项目群」有明确日期，且相邻消息可以连在一起");

    auto untimed = three;
    // Without any time in the third text the candidate keeps the order of the input, b, a, c, and
    // stays open for review.
    untimed[2].text = "会话：项目群\n李四：第二条消息内容";
    candidates = review_screenshot_sessions(untimed);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].members, (std::vector<std::string>{"b.png", "a.png", "c.png"}));
    EXPECT_EQ(candidates[0].note, "会话「项目群」标题相同，但时间未知或不完整，不自动成组");
    EXPECT_TRUE(candidates[0].review_required);

    // The message is shared, but 10:10 lies before the first screenshot's end at 10:30, so the
    // order is left unconfirmed.
    const std::vector<ReviewItem> overlapping = {
        {"a.png", "", group("10:00", "10:30", "王五：开头的消息内容", "张三：第一条消息内容")},
        {"b.png", "", group("10:10", "10:40", "张三：第一条消息内容", "李四：第二条消息内容")},
    };
    candidates = review_screenshot_sessions(overlapping);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].note, "会话「项目群」有明确时间，但相邻消息未衔接，顺序待确认");
    EXPECT_TRUE(review_screenshot_sessions({three[0]}).empty());

    // The last line of 1.png opens 2.png, which joins them. 3.png opens with a line from the
    // middle of 2.png, so it stays outside the run.
    const std::vector<ReviewItem> untitled = {
        {"1.png", "", "小王：明天几点开庭\n小李：上午九点半\n小王：材料带齐了吗"},
        {"2.png", "", "小王：材料带齐了吗\n小李：好的\n小王：那我们八点见"},
        {"3.png", "", "小李：好的\n小王：路上注意\n小李：知道了"},
    };
    candidates = review_screenshot_sessions(untitled);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].members, (std::vector<std::string>{"1.png", "2.png"}));
    EXPECT_EQ(candidates[0].note, "无会话标题，按相邻消息衔接形成的待确认候选；时间未知，顺序待人工确认");
    // Both repeat 收到款项了, but the amounts 1000元 and 1200元 differ, and no candidate is proposed.
    const std::vector<ReviewItem> amounts = {
        {"1.png", "", "小王：转账给你了\n小李：收到款项了\n金额：1000元"},
        {"2.png", "", "小李：收到款项了\n小王：请查收一下\n金额：1200元"},
    };
    EXPECT_TRUE(review_screenshot_sessions(amounts).empty());
}

}  // namespace
}  // namespace qm::archive

namespace qm::archive {
namespace {

TEST(ArchiveImageReview, EntriesOfTheListing) {
    const std::map<std::string, std::string> texts = {{"有.png", "  会话：项目群\n张三：你好 \n"}, {"空.png", " \n\t"}};
    const std::map<std::string, std::string> digests = {{"有.png", std::string(64, 'a')}};
    auto material = [](const char* rel) {
        ScannedMaterialFile f;
        f.rel_path = rel;
        // Given in seconds; the entry holds milliseconds, hence the three more zeros expected
        // below.
        f.modified = 1'700'000'000;
        return f;
    };
    EXPECT_FALSE(image_review_entry_of(texts, digests, material("无.png")));
    EXPECT_FALSE(image_review_entry_of(texts, digests, material("空.png")));
    auto entry = image_review_entry_of(texts, digests, material("有.png"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->text, "会话：项目群\n张三：你好");
    EXPECT_EQ(entry->digest, std::string(64, 'a'));
    EXPECT_EQ(entry->modified_ms, 1'700'000'000'000);
    EXPECT_EQ(entry->page, 1u);
    EXPECT_FALSE(entry->has_picture_hash || entry->text_withheld);
    // No digest for the path: an empty one.
    const std::map<std::string, std::string> none;
    EXPECT_EQ(image_review_entry_of(texts, none, material("有.png"))->digest, "");
}

TEST(ArchiveImageReview, DuplicatePairs) {
    auto item = [](const char* key, std::string text, std::optional<std::uint64_t> hash, std::uint32_t page = 1) {
        // The digest is made from the key, so items with different keys never count as the same
        // content by digest.
        ReviewItem i{key, std::string("sha-") + key, std::move(text)};
        i.has_picture_hash = hash.has_value();
        // Zero is also a real hash in the cases below, so only has_picture_hash tells a missing
        // one apart.
        i.picture_hash = hash.value_or(0);
        i.page = page;
        return i;
    };
    const std::string shot = "小王：明天几点开庭\n小李：上午九点半\n小王：材料带齐了吗";
    struct Case {
        const char* name;
        std::vector<ReviewItem> items;
        std::vector<std::string> notes;
    };
    const std::string partial = "聊天内容只局部重叠，不是整张图重复";
    const std::string alike = "画面哈希接近，且正文特征接近，仍需对照原图，不能自动排除";
    // 0x1FF has nine bits set, so against 0 it is nine bits away, too far to look alike. Pairs
    // without hashes can still be noted, but only through chat lines they partly share.
    const std::vector<Case> cases = {
        {"two copies", {item("a.png", shot, 0xF0F0), item("b.png", shot, 0xF0F0)}, {alike}},
        {"hashes nine bits apart", {item("a.png", shot, 0), item("b.png", shot, 0x1FF)}, {}},
        {"no picture hash", {item("a.png", shot, std::nullopt), item("b.png", shot, std::nullopt)}, {}},
        {"the same item twice", {item("a.pdf", shot, 0, 2), item("a.pdf", shot, 0, 2)}, {}},
        {"three of five lines shared with time stamps",
         {item("a.png", "2024-03-05 10:00\n甲：一\n乙：二\n甲：三\n乙：四\n甲：五", std::nullopt),
          item("b.png", "2024-03-05 10:05\n甲：三\n乙：四\n甲：五\n乙：六", std::nullopt)},
         {partial}},
        {"different amounts", {item("a.png", "收据\n金额：1000元", 1), item("b.png", "收据\n金额：1200元", 1)}, {}},
        {"no text", {item("a.png", "", 1), item("b.png", "", 1)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const DuplicatePairNote& n : review_duplicate_pairs(c.items)) {
            got.push_back(n.note);
            EXPECT_FALSE(n.auto_exclude);
            EXPECT_EQ(n.partial_overlap, n.note == partial);
        }
        // Compares the whole list, so a pair reported twice fails as well as a missing one.
        EXPECT_EQ(got, c.notes);
    }
}

}  // namespace
}  // namespace qm::archive
