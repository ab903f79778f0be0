/*
 * Exercises the path from a picture's recognised text to a parsed grouping reply, stage by stage.
 * Texts become features with excerpts, speakers, dates and a usable flag; features are packed into
 * batches under a character budget and written into a batch or summary prompt; the model's JSON
 * answer is then read back or refused with a fixed message. Feature tests go through
 * build_image_features, while the batch and summary tests fill features by hand so that their
 * sizes are exact. Several limits are tried on both sides, so moving one shows up as a failed
 * case.
 */
#include <gtest/gtest.h>

#include "casework/archive_sorting/archive_sorting.h"
#include "foundation/core/utf8.h"

namespace qm::archive_sorting {
namespace {

using archive::ArchiveKind;

// Texts that open with this line are expected to get the identity vision-transcription, and the
// line does not count as body. It has to stay in a form build_image_features recognises, or the
// marker cases below turn into ordinary OCR text.
const std::string kMarkerB =
    "> AI 看图转写（OCR 未能完成，本段由视觉模型看图写出，未经 OCR 逐字识别；数字、证件号、金额请核对原件）";

// Appends whole pieces, so a multi-byte character is not split; with a one-character piece, n is
// the length in characters rather than bytes. Zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The path is built from f.id because id has already been moved from by then. Tail, title, dates
// and participants stay empty, so the cost of the result is head_chars plus the flat 64.
ImageFeature usable_feature(std::string id, std::size_t head_chars) {
    ImageFeature f;
    f.id = std::move(id);
    f.rel_path = "截图/" + f.id + ".png";
    f.head = repeat("字", head_chars);
    f.usable = true;
    return f;
}

TEST(ScreenshotFeatures, OnlyPicturesGetFeaturesNumberedAmongThemselves) {
    // The PDF takes no number but still occupies input position 0. So b.png is img-0001 with
    // source_index 1, and c.JPG, accepted despite its upper-case extension, is img-0002 with
    // source_index 2.
    const auto features = build_image_features({{"a.pdf", "s0", "张三：你好"},
                                                {"b.png", "s1", "会话：项目群\n2024-03-05 10:00\n张三：明天开庭吗"},
                                                {"c.JPG", "s2", "李四：在"}});
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[0].id, "img-0001");
    EXPECT_EQ(features[0].rel_path, "b.png");
    EXPECT_EQ(features[0].source_index, 1u);
    EXPECT_EQ(features[0].session_title, "项目群");
    EXPECT_EQ(features[0].dates, std::vector<std::string>{"2024-03-05"});
    // a "会话：" title line reads as a speaker line too
    EXPECT_EQ(features[0].participants, (std::vector<std::string>{"会话", "张三"}));
    // The date line has to count beside the two speaker lines to reach 3. A plain line does not
    // count: the batch prompt test expects 0 for one.
    EXPECT_EQ(features[0].message_line_count, 3u);
    EXPECT_EQ(features[0].body_identity, "ocr-body");
    EXPECT_TRUE(features[0].usable);
    EXPECT_EQ(features[1].id, "img-0002");
    EXPECT_EQ(features[1].source_index, 2u);
}

TEST(ScreenshotFeatures, BodiesAndMarkers) {
    struct Case {
        std::string text;
        bool usable, marker_only;
        std::string identity, first_line;
    };
    // Blank text and a bare marker are both unusable, but only the bare marker sets marker_only.
    // Without a body the marker itself is the first line; once a body follows, as in the last
    // case, first_line comes from the body while the identity stays vision-transcription.
    const Case cases[] = {
        {"张三：好的\n", true, false, "ocr-body", "张三：好的"},
        {"   \n  ", false, false, "ocr-body", ""},
        // a marker and its heading with nothing after it
        {kMarkerB + "\n以下为 AI 看图转写正文（供参考）\n", false, true, "vision-transcription", kMarkerB},
        {kMarkerB + "\n", false, true, "vision-transcription", kMarkerB},
        {kMarkerB + "\n以下为 AI 看图转写正文（供参考）\n王五：到了", true, false, "vision-transcription", "王五：到了"},
    };
    for (const Case& c : cases) {
        const auto f = build_image_features({{"x.png", "s", c.text}});
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].usable, c.usable) << c.text;
        EXPECT_EQ(f[0].marker_only, c.marker_only) << c.text;
        EXPECT_EQ(f[0].body_identity, c.identity) << c.text;
        EXPECT_EQ(f[0].first_line, c.first_line) << c.text;
        // An unusable picture must be reported as left out, not silently dropped, even though a
        // budget of 48,000 has ample room for it.
        if (!c.usable) {
            EXPECT_EQ(plan_feature_batches(f, 48'000).left_out, std::vector<std::size_t>{0}) << c.text;
        }
    }
}

TEST(ScreenshotFeatures, SpeakersAndLines) {
    struct Case {
        std::string line;
        std::optional<std::string> name;
    };
    // An absent name means the line is not a speaker line. Outer spaces and an ASCII colon are
    // tolerated, and the name comes back trimmed. The length limit covers the whole line: two
    // characters of name, the colon and 21 of speech make 24 and pass, one more fails.
    const Case cases[] = {
        {"张三：你好", "张三"},
        {" 李四老师 : 收到 ", "李四老师"},
        {"张三：", std::nullopt},                                       // nothing said
        {"A：你好", std::nullopt},                                      // one character
        {"Bob：你好", std::nullopt},                                    // no CJK
        {"张三" + repeat("很", 11) + "：长", std::nullopt},             // a name of 13 characters
        {"张三：" + repeat("话", 22), std::nullopt},                    // 25 characters
        {"张三：" + repeat("话", 21), "张三"},                          // 24
        {"原告，张三：说", std::nullopt},                                // punctuation in the name
    };
    for (const Case& c : cases) EXPECT_EQ(participant_of_line(c.line), c.name) << c.line;

    // Nine different speakers followed by a second line from the first one. Only the first eight
    // names are kept, in order of appearance and without repeats, while the line count still
    // reaches 10 because it is not bound by the cap on names.
    std::string nine;
    for (std::string_view name : {"甲一", "乙二", "丙三", "丁四", "戊五", "己六", "庚七", "辛八", "壬九"}) {
        nine += std::string(name) + "：在\n";
    }
    nine += "甲一：又说\n";
    const auto f = build_image_features({{"x.png", "s", nine}});
    EXPECT_EQ(f[0].participants,
              (std::vector<std::string>{"甲一", "乙二", "丙三", "丁四", "戊五", "己六", "庚七", "辛八"}));
    EXPECT_EQ(f[0].message_line_count, 10u);

    // repeats in a row, prose (punctuation, 41 characters or more, a quote) and blank lines are left out
    EXPECT_EQ(collect_message_lines("好的\n 好的 \n\n明天见\n好的\n张三：在吗\n> 引用\n" + repeat("长", 41) + "\n" +
                                    repeat("短", 40)),
              (std::vector<std::string>{"好的", "明天见", "好的", repeat("短", 40)}));
    std::string many;
    for (int i = 0; i < 30; ++i) many += "第" + std::to_string(i) + "行消息内容啊\n";
    const auto m = build_image_features({{"m.png", "s", many}});
    ASSERT_EQ(m[0].message_lines.size(), 24u);
    EXPECT_EQ(m[0].head_anchors, (std::vector<std::string>{"第0行消息内容啊", "第1行消息内容啊", "第2行消息内容啊"}));
    EXPECT_EQ(m[0].tail_anchors, (std::vector<std::string>{"第21行消息内容啊", "第22行消息内容啊", "第23行消息内容啊"}));
}

TEST(ScreenshotFeatures, HeadAndTailExcerpts) {
    std::string line;
    // The cycling alphabet makes the two ends distinguishable: position 0 holds 'a' and position
    // 180 holds 'y'. With 300 characters the tail starts at 300 - 120 = 180.
    for (int i = 0; i < 300; ++i) line += char('a' + i % 26);
    const auto f = build_image_features({{"x.png", "s", line}});
    EXPECT_EQ(f[0].head, line.substr(0, 120));
    EXPECT_EQ(f[0].tail, line.substr(180));
    // Lines are trimmed, blank ones dropped and the rest joined with one space, whichever end is
    // asked for.
    EXPECT_EQ(feature_excerpt("  甲  \n\n 乙 ", true), "甲 乙");
    EXPECT_EQ(feature_excerpt("  甲  \n\n 乙 ", false), "甲 乙");
}

TEST(ScreenshotFeatures, TheDigestFollowsWhatTheModelSees) {
    const auto base = build_image_features({{"a.png", "s1", "张三：你好"}, {"b.png", "s2", "李四：在"}});
    // Each copy changes one thing. A new file hash must change the digest, since the picture is a
    // different one; message_lines must not, and neither must the order in which features are
    // listed.
    auto other_sha = base;
    other_sha[1].sha256 = "s3";
    auto other_lines = base;
    other_lines[0].message_lines.push_back("不进摘要");
    auto reordered = base;
    std::swap(reordered[0], reordered[1]);
    EXPECT_NE(image_features_digest(base), image_features_digest(other_sha));
    EXPECT_EQ(image_features_digest(base), image_features_digest(other_lines));
    EXPECT_EQ(image_features_digest(base), image_features_digest(reordered));
}

TEST(ScreenshotBatches, BudgetsAndBatchBoundaries) {
    struct Budget {
        std::uint64_t window;
        std::size_t tokens, chars;
    };
    // The rows fit the window less 2,000, held between 6,000 and 48,000: 32,768 gives 30,768, and
    // 7,000 gives 5,000, which is raised to 6,000. A window of 0 must land on the floor too, not
    // wrap around. The character budget then takes off another 2,600, so 6,000 becomes 3,400.
    const Budget budgets[] = {{0, 6'000, 3'400},        {7'000, 6'000, 3'400},  {8'000, 6'000, 3'400},
                              {32'768, 30'768, 28'168}, {50'000, 48'000, 45'400}, {100'000, 48'000, 45'400}};
    for (const Budget& b : budgets) {
        EXPECT_EQ(screenshot_grouping_budget(b.window), b.tokens) << b.window;
        EXPECT_EQ(feature_char_budget(b.tokens), b.chars) << b.window;
    }
    // The character budget has its own floor of 1,000: 3,000 - 2,600 would be 400 and is raised,
    // while 3,601 - 2,600 = 1,001 is just above it.
    EXPECT_EQ(feature_char_budget(3'000), 1'000u);
    EXPECT_EQ(feature_char_budget(3'601), 1'001u);

    struct Case {
        std::string name;
        std::vector<std::size_t> costs;  // 0: not usable
        std::size_t budget;
        std::vector<std::vector<std::size_t>> batches;
        std::vector<std::size_t> left_out;
    };
    const auto sizes = [](std::size_t n, std::size_t cost) { return std::vector<std::size_t>(n, cost); };
    std::vector<std::size_t> mixed = {3'401, 100, 0, 100};
    // Thirty features of cost 100 need 3,000 characters, far below 45,400, so the split after
    // index 23 can come only from the cap of 24 per batch.
    std::vector<std::vector<std::size_t>> of30_cut = {{}, {}};
    for (std::size_t i = 0; i < 30; ++i) of30_cut[i < 24 ? 0 : 1].push_back(i);
    // A budget of 6,000 allows 3,400 characters. Two features of 1,700 fill that exactly, so the
    // 64 opens a second batch. A single 3,401 can fit no batch and is left out, while the features
    // after it are still placed together. At 3,000 the floor of 1,000 applies, so 1,001 is left
    // out.
    const Case cases[] = {
        {"30 of 100 at the cap: 24 and 6", sizes(30, 100), 48'000, of30_cut, {}},
        {"exactly the floor's budget fits", {1'700, 1'700, 64}, 6'000, {{0, 1}, {2}}, {}},
        {"too large, unusable, the rest together", mixed, 6'000, {{1, 3}}, {0, 2}},
        {"the raised floor", {1'000, 1'001}, 3'000, {{0}}, {1}},
    };
    for (const Case& c : cases) {
        std::vector<ImageFeature> features;
        for (std::size_t i = 0; i < c.costs.size(); ++i) {
            // Takes off the flat 64 that feature_cost adds, so the head length alone produces the
            // wanted cost; a cost of 64 therefore means an empty head. Costs below 64 other than 0
            // would underflow here.
            ImageFeature f = usable_feature("img-" + std::to_string(i), c.costs[i] ? c.costs[i] - 64 : 1);
            f.tail.clear();
            f.usable = c.costs[i] != 0;
            // A cost of 0 is only a sign for unusable; such a feature has a one-character head and
            // would really cost 65.
            if (f.usable) {
                EXPECT_EQ(feature_cost(f), c.costs[i]);
            }
            features.push_back(std::move(f));
        }
        const FeatureBatches plan = plan_feature_batches(features, c.budget);
        EXPECT_EQ(plan.batches, c.batches) << c.name;
        EXPECT_EQ(plan.left_out, c.left_out) << c.name;
    }

    ImageFeature costed;
    costed.head = "首首";
    costed.tail = "尾";
    costed.session_title = "群";
    costed.dates = {"2024-03-05", "2024-03-06"};
    costed.participants = {"张三", "李四"};
    // Lists are charged with their separators: two dates are 10 + 1 + 10 = 21 and two names 2 + 1
    // + 2 = 5. With head 2, tail 1, title 1 and the flat 64 the sum is 94.
    EXPECT_EQ(feature_cost(costed), 2u + 1 + 1 + 21 + 5 + 64);
}

TEST(ScreenshotPrompts, TheBatchPromptListsOnlyTheBatch) {
    auto features = build_image_features({{"a.png", "s1", "会话：项目群\n2024-03-05 10:00\n张三：你好"},
                                          {"b.png", "s2", "随便一行"},
                                          {"c.png", "s3", "李四：在"}});
    // Index 9 lies past the three features and must be ignored. Index 2 exists but is not in the
    // batch, so img-0003 must not appear.
    const std::string prompt = build_grouping_prompt(ArchiveKind::litigation, features, {0, 1, 9}, "共 3 张，本批 2 张");
    EXPECT_NE(prompt.find("覆盖说明：共 3 张，本批 2 张\n\n图片特征：\n"), std::string::npos);
    EXPECT_NE(prompt.find("- id=img-0001 正文身份=ocr-body 会话=项目群 日期=2024-03-05 参与者=会话、张三 消息行=3\n"
                          "  首：会话：项目群 2024-03-05 10:00 张三：你好\n"),
              std::string::npos);
    EXPECT_NE(prompt.find("- id=img-0002 正文身份=ocr-body 会话=无 日期=无 参与者=无 消息行=0\n  首：随便一行\n  尾：随便一行\n"),
              std::string::npos);
    EXPECT_EQ(prompt.find("img-0003"), std::string::npos);
    // Built from the catalogue rather than written out, so a new code does not break the test. The
    // prompt offers the whole catalogue, although check_proposed_groups later blanks fee voucher
    // codes.
    std::string codes;
    for (const auto& item : archive::archive_volume_catalog(ArchiveKind::litigation)) {
        codes += (codes.empty() ? "" : "；") + item.code;
    }
    EXPECT_NE(prompt.find("categoryCode 只能取以下之一或留空：" + codes + "\n\n"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("\"note\":\"\"}\n"));
}

TEST(ScreenshotPrompts, TheSummaryFitsTheBudgetOrIsNotMade) {
    std::vector<ImageFeature> features;
    for (int i = 0; i < 55; ++i) {
        ImageFeature f = usable_feature("img-" + std::to_string(1000 + i), 60);
        f.tail = repeat("尾", 60);
        f.participants = {"张三", "李四"};
        f.dates = {"2024-03-05"};
        // Titled and untitled features alternate, so both forms of an entry are covered. The title
        // has 13 characters and is expected to be cut to 12.
        if (i % 2) f.session_title = "项目群聊天记录很长的名字啊";
        features.push_back(std::move(f));
    }
    features.push_back(usable_feature("img-unused", 5));
    features.back().usable = false;
    ImageGroupDraft group;
    // The last path belongs to no feature and must vanish from the candidate list. In the second
    // draft that leaves one known member, too few for the group to be listed.
    group.members = {features[0].rel_path, features[1].rel_path, "不在.png"};
    group.title = repeat("题", 25);
    group.reason = repeat("因", 40);
    ImageGroupDraft single;
    single.members = {features[2].rel_path, "不在.png"};

    const auto full = build_summary_prompt(ArchiveKind::litigation, features, {group, single}, 48'000);
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->compact);
    EXPECT_NE(full->text.find("img-1000 会话=— 日期=2024-03-05 人=张三、李四 首=" + repeat("字", 24) + " 尾=" +
                              repeat("尾", 24) + "\n"),
              std::string::npos);
    EXPECT_NE(full->text.find("img-1001 会话=项目群聊天记录很长的名字 日期="), std::string::npos);
    // The blank line right after this one entry shows that the second draft was dropped. Paths are
    // turned into ids, the title is cut from 25 to 20 characters and the reason from 40 to 30.
    EXPECT_NE(full->text.find("\n上一步已提出的候选组：\n- 成员=img-1000,img-1001 标题=" + repeat("题", 20) + " 依据=" +
                              repeat("因", 30) + "\n\n按同一 JSON 结构回答（groups/note）。"),
              std::string::npos);
    EXPECT_EQ(full->text.find("img-unused"), std::string::npos);

    const std::size_t full_chars = core::count_scalars(full->text);
    // After the 2,600 is taken off, this budget is one character short of the full text, which
    // forces the compact form. Leaving out the second draft does not change the length, because it
    // was not listed before either.
    const auto compact = build_summary_prompt(ArchiveKind::litigation, features, {group}, full_chars + 2'600 - 1);
    ASSERT_TRUE(compact);
    EXPECT_TRUE(compact->compact);
    EXPECT_NE(compact->text.find("img-1000 日期=2024-03-05 首锚=" + repeat("字", 16) + " 尾锚=" + repeat("尾", 16) + "\n"),
              std::string::npos);
    EXPECT_NE(compact->text.find("img-1001 会话=项目群聊天记录很长的名字 日期=2024-03-05 尾锚="), std::string::npos);
    // One character too few for the compact text as well, and there is no smaller form to fall
    // back on, so no prompt is made.
    EXPECT_FALSE(build_summary_prompt(ArchiveKind::litigation, features, {group},
                                      core::count_scalars(compact->text) + 2'600 - 1));
    EXPECT_FALSE(build_summary_prompt(ArchiveKind::litigation, {features.back()}, {}, 48'000));
}

TEST(ScreenshotReplies, TheReplyContract) {
    const std::string group =
        R"({"members":["img-0001","img-0002"],"title":"项目群","categoryCode":"","orderBasis":"message",)"
        R"("orderReason":"消息衔接","uncertainReason":"","evidence":[{"member":"img-0001","kind":"session","quote":"项目群"}]})";
    // Builds 129 empty groups, one above the limit. The 128-group case cuts the final five
    // characters, the last comma and group plus the closing brackets, and then closes the list
    // again.
    std::string many = R"({"groups":[)";
    for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + "{}";
    many += "]}";
    struct Case {
        std::string name, reply;
        std::string error;  // empty: taken
        std::size_t groups = 0;
        std::string note = {};
    };
    // A reply that merely stops early gets its own message, apart from one whose brackets do not
    // match. Unknown, repeated or wrongly typed keys share a single message, also inside evidence.
    // Missing keys are fine, and the note is trimmed.
    const Case cases[] = {
        {"whole", R"({"groups":[)" + group + R"(],"note":" 仅供参考 "})", "", 1, "仅供参考"},
        {"fenced, empty", "```json\n{\"groups\":[]}\n```", "", 0, ""},
        {"every key optional", R"({"groups":[{}]})", "", 1, ""},
        {"nothing", "   ", "模型没有返回内容"},
        {"cut inside the groups", R"({"groups":[{"members":["img-0001")", "模型输出被截断"},
        {"broken", R"({"groups":[}]})", "模型输出不是完整的 JSON 对象"},
        {"a key outside the contract", R"({"groups":[{"members":[],"confidence":0.9}]})", "模型输出的字段不在约定范围内"},
        {"an unknown top key", R"({"groups":[],"extra":1})", "模型输出的字段不在约定范围内"},
        {"a repeated key", R"({"groups":[],"note":"a","note":"b"})", "模型输出的字段不在约定范围内"},
        {"a repeated evidence key",
         R"({"groups":[{"evidence":[{"member":"img-0001","member":"img-0002"}]}]})", "模型输出的字段不在约定范围内"},
        {"members not texts", R"({"groups":[{"members":[1]}]})", "模型输出的字段不在约定范围内"},
        {"note not a text", R"({"note":null})", "模型输出的字段不在约定范围内"},
        {"groups not a list", R"({"groups":{}})", "模型输出的字段不在约定范围内"},
        {"128 groups", many.substr(0, many.size() - 5) + "]}", "", 128},
        {"129 groups", many, "模型返回的分组数超出上限"},
    };
    for (const Case& c : cases) {
        const auto r = parse_group_reply(c.reply);
        if (c.error.empty()) {
            // Has to be fatal: the lines after it read through r, which holds no reply when
            // parsing failed.
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->groups.size(), c.groups) << c.name;
            EXPECT_EQ(r->note, c.note) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    const auto whole = parse_group_reply(R"({"groups":[)" + group + "]}");
    ASSERT_TRUE(whole);
    // Refers into whole, which has to outlive it. The values are expected as the model wrote them;
    // testing them against the screenshots is the job of check_proposed_groups.
    const RawGroup& g = whole->groups[0];
    EXPECT_EQ(g.members, (std::vector<std::string>{"img-0001", "img-0002"}));
    EXPECT_EQ(g.order_basis, "message");
    EXPECT_EQ(g.order_reason, "消息衔接");
    ASSERT_EQ(g.evidence.size(), 1u);
    EXPECT_EQ(g.evidence[0].kind, "session");
    EXPECT_EQ(g.evidence[0].quote, "项目群");
}

}  // namespace
}  // namespace qm::archive_sorting
