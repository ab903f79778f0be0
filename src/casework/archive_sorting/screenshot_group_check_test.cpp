/*
 * Exercises the checks a proposed screenshot group passes before it is accepted, the recheck of a
 * saved one and the merging of batches. Small builders make features and raw proposals for
 * check_proposed_groups; an accepted draft is then fed to recheck_saved_group, while
 * finish_image_groups gets drafts made by hand. Expected messages are compared whole, so a change
 * in wording or in the order of the checks fails a test. Proposals name screenshots by id, allowed
 * sets and verified results by position in the feature vector, and drafts by path.
 */
#include <gtest/gtest.h>

#include "casework/archive_sorting/archive_sorting.h"

namespace qm::archive_sorting {
namespace {

using archive::ArchiveKind;

// A screenshot with the given title (empty: none) and message lines.
ImageFeature shot(int n, std::string title, std::vector<std::string> lines, std::vector<std::string> stamps = {}) {
    // The number drives id, path and digest alike: shot(2, ...) is img-0002, 截图/2.png and sha2 in
    // the expectations.
    ImageFeature f;
    char id[16];
    std::snprintf(id, sizeof id, "img-%04d", n);
    f.id = id;
    f.rel_path = "截图/" + std::to_string(n) + ".png";
    f.sha256 = "sha" + std::to_string(n);
    if (!title.empty()) f.session_title = title;
    f.message_lines = lines;
    for (const std::string& l : lines) f.head += l + " ";
    // Both ends hold the full text, so a test that needs the start and end of a shot to differ
    // must overwrite them afterwards.
    f.tail = f.head;
    f.first_line = lines.empty() ? "" : lines.front();
    for (const std::string& l : lines) {
        // size() counts UTF-8 bytes, not characters. A Chinese character takes three, so a line of
        // three characters has 9 bytes and becomes an anchor, while one of two has 6 and does not.
        if (l.size() >= 8) f.head_anchors.push_back(l);
    }
    if (f.head_anchors.size() > 3) f.head_anchors.resize(3);
    f.tail_anchors = f.head_anchors;
    f.timestamps = std::move(stamps);
    f.body_identity = "ocr-body";
    f.usable = true;
    return f;
}

// With the defaults a proposal brings no quotes and claims no order, so evidence found in its
// accepted draft was added by the check.
RawGroup group_of(std::vector<std::string> members, std::vector<RawEvidence> evidence = {}, std::string title = "项目群",
                  std::string basis = "none") {
    RawGroup g;
    g.members = std::move(members);
    g.evidence = std::move(evidence);
    g.title = std::move(title);
    g.order_basis = std::move(basis);
    return g;
}

// A position is one below the shot's number: img-0003 sits at 2. Tests index this vector directly,
// so new shots belong at the end. The line shared by img-0003, img-0004, img-0005 and img-0008
// supplies the message links, the title 项目群 the session links.
std::vector<ImageFeature> pool() {
    std::vector<ImageFeature> f;
    f.push_back(shot(1, "项目群", {"明天上午开庭材料准备"}));          // 0
    f.push_back(shot(2, "项目群", {"好的我来整理证据目录"}));          // 1
    f.push_back(shot(3, "", {"转账记录已经发给你了", "共同的一行消息内容"}));  // 2
    f.push_back(shot(4, "", {"共同的一行消息内容", "收到请核对金额"}));      // 3
    f.push_back(shot(5, "另一个群", {"共同的一行消息内容"}));          // 4
    f.push_back(shot(6, "项目群", {}));                                // 5, not usable
    f[5].usable = false;
    f.push_back(shot(7, "", {"毫不相干的一段文字内容"}));              // 6
    f.push_back(shot(8, "第三个群", {"共同的一行消息内容"}));          // 7
    return f;
}

TEST(ScreenshotGroupCheck, EachRefusedProposalGetsItsFirstMessage) {
    const auto features = pool();
    std::vector<std::string> many;
    // All 49 entries name one screenshot, so getting the size message shows that counting comes
    // before the search for repeats. The case with 48 copies gets past the count and is refused as
    // a repeat.
    for (int i = 0; i < 49; ++i) many.push_back("img-0001");
    struct Case {
        std::string name;
        RawGroup proposal;
        // Positions sent in the batch; nullopt lifts that limit, as for the summary. With {0},
        // img-0001 is allowed while img-0002, at position 1, is refused.
        std::optional<std::set<std::size_t>> allowed;
        std::string message;  // empty: accepted
    };
    // 好 does occur in img-0002, so that quote fails for being too short. Where two quotes fail,
    // the message lists img-0001 first although the proposal starts with img-0002. The
    // 301-character quote is passed over rather than counted as false, which leads to the message
    // about missing quotes. img-0005 and img-0008 share a line, yet with different titles it does
    // not link them; the untitled img-0004 links to both, and only then does the title conflict
    // surface.
    const Case cases[] = {
        {"one member", group_of({"img-0001"}), std::nullopt, "第1组：成员数不在 2–48 之间"},
        {"49 members", group_of(many), std::nullopt, "第1组：成员数不在 2–48 之间"},
        {"48 members pass the size step", group_of(std::vector<std::string>(48, "img-0001")), std::nullopt,
         "第1组：成员 img-0001 重复"},
        {"an unknown id, repeated as written", group_of({"img-0001", " img-0099 "}), std::nullopt,
         "第1组：引用了不存在或不透明的来源  img-0099 "},
        {"a trimmed member is found", group_of({" img-0001 ", "img-0002"}), std::nullopt, ""},
        {"not sent in this batch", group_of({"img-0001", "img-0002"}), std::set<std::size_t>{0},
         "第1组：引用了本批没有送入的来源 img-0002"},
        {"the same in the summary", group_of({"img-0001", "img-0002"}), std::nullopt, ""},
        {"no usable body", group_of({"img-0001", "img-0006"}), std::nullopt, "第1组：成员 img-0006 没有可用正文"},
        {"a one-character quote", group_of({"img-0001", "img-0002"}, {{"img-0002", "message", "好"}}), std::nullopt,
         "第1组：这些成员的引用与真实正文不符（img-0002）"},
        {"a quote not in the text", group_of({"img-0002", "img-0001"}, {{"img-0002", "message", "不在正文"}, {"img-0001", "message", "也不在"}}),
         std::nullopt, "第1组：这些成员的引用与真实正文不符（img-0001、img-0002）"},
        {"a 301-character quote is skipped", group_of({"img-0003", "img-0007"}, {{"img-0007", "message", std::string(301, 'x')}}),
         std::nullopt, "第1组：这些成员没有来自自己正文的可核对引用（img-0003、img-0007）"},
        {"verified quotes but no link", group_of({"img-0003", "img-0007"}, {{"img-0003", "message", "转账记录"}, {"img-0007", "message", "毫不相干"}}),
         std::nullopt, "第1组：成员之间没有可核对的会话或消息关联（同参与者/同日期不算）"},
        {"different titles joined through an untitled third", group_of({"img-0005", "img-0004", "img-0008"}), std::nullopt,
         "第1组：包含明确不同的会话标题"},
        {"different titles alone", group_of({"img-0005", "img-0008"}), std::nullopt,
         "第1组：成员之间没有可核对的会话或消息关联（同参与者/同日期不算）"},
        {"a shared line links untitled shots", group_of({"img-0003", "img-0004"}), std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto r = check_proposed_groups(ArchiveKind::litigation, features, {c.proposal}, c.allowed);
        if (c.message.empty()) {
            EXPECT_TRUE(r.rejections.empty()) << c.name << ": " << (r.rejections.empty() ? "" : r.rejections[0]);
            EXPECT_EQ(r.accepted.size(), 1u) << c.name;
        } else {
            EXPECT_TRUE(r.accepted.empty()) << c.name;
            // The assertion ends the test here if the count is wrong, which keeps the index below
            // within bounds; later cases then do not run.
            ASSERT_EQ(r.rejections.size(), 1u) << c.name;
            EXPECT_EQ(r.rejections[0], c.message) << c.name;
        }
    }
}

TEST(ScreenshotGroupCheck, EvidenceBeyondTheTwelfthIsIgnored) {
    const auto features = pool();
    // Twelve valid quotes, all for img-0003, use up the limit, so the thirteenth entry is the only
    // one that could have verified img-0007. It is a true quote, which leaves its place in the
    // list as the sole reason for the refusal.
    std::vector<RawEvidence> evidence(12, RawEvidence{"img-0003", "message", "转账记录"});
    evidence.push_back({"img-0007", "message", "毫不相干"});
    const auto r = check_proposed_groups(ArchiveKind::litigation, features, {group_of({"img-0003", "img-0007"}, evidence)},
                                         std::nullopt);
    ASSERT_EQ(r.rejections.size(), 1u);
    EXPECT_EQ(r.rejections[0], "第1组：这些成员没有来自自己正文的可核对引用（img-0007）");
    // Verified positions are reported even though the group is refused: img-0003 is at position 2.
    EXPECT_EQ(r.verified, (std::set<std::size_t>{2}));
}

TEST(ScreenshotGroupCheck, AnAcceptedGroupAndWhatItCarries) {
    auto features = pool();
    // Marks the text of img-0002 as transcribed from the picture; the expected reason below then
    // warns that part of the content is model inference.
    features[1].body_identity = "vision-transcription";
    // Members are deliberately out of number order, to tell what follows the proposal (paths and
    // digests) from what is sorted (the group id). The time basis cannot hold, because shots from
    // the pool carry no timestamps.
    RawGroup first = group_of({"img-0002", "img-0001"}, {}, "张三说：明天见。", "time");
    first.category_code = " lt_5 ";
    first.uncertain_reason = " 截图时间不全 ";
    first.order_reason = " 按时间 ";
    // Takes the same two members as the first proposal. The earlier one keeps them and this one is
    // refused, so the order of proposals decides who wins.
    RawGroup second = group_of({"img-0001", "img-0002"});
    RawGroup third = group_of({"img-0003", "img-0004"}, {}, "转账沟通", "message");
    third.category_code = "lt_3";
    const auto r = check_proposed_groups(ArchiveKind::litigation, features, {first, second, third}, std::nullopt);
    ASSERT_EQ(r.rejections, std::vector<std::string>{"第2组：成员与其他组冲突"});
    ASSERT_EQ(r.accepted.size(), 2u);
    const ImageGroupDraft& a = r.accepted[0];
    EXPECT_EQ(a.members, (std::vector<std::string>{"截图/2.png", "截图/1.png"}));
    EXPECT_EQ(a.member_shas, (std::vector<std::string>{"sha2", "sha1"}));
    // The digests are sorted before hashing, so the same screenshots in another order give the
    // same id. The escape ends after 1e, since s is not a hexadecimal digit.
    EXPECT_EQ(a.group_id, archive_cache_digest("image-group", "sha1\x1esha2"));
    EXPECT_EQ(a.title, "项目群");  // a sentence-like model title gives way to the session title
    EXPECT_EQ(a.verified_session_title, "项目群");
    EXPECT_EQ(a.category_code, "");  // fee vouchers are never a screenshot group's category
    // The proposal had no quotes; the shared session title was filled in as evidence for each
    // member.
    EXPECT_EQ(a.evidence, (std::vector<GroupEvidence>{{"截图/2.png", "session", "项目群"}, {"截图/1.png", "session", "项目群"}}));
    EXPECT_TRUE(a.order_unconfirmed);
    EXPECT_EQ(a.reason, "AI 按会话特征提出：项目群；含 AI 看图转写，属模型推测，需与原件核对；顺序待人工确认（模型说明：截图时间不全）");
    EXPECT_EQ(a.order_reason, "按时间");
    EXPECT_EQ(a.source, "model");
    const ImageGroupDraft& c = r.accepted[1];
    EXPECT_EQ(c.title, "转账沟通");
    EXPECT_EQ(c.category_code, "lt_3");
    EXPECT_FALSE(c.verified_session_title);
    EXPECT_EQ(c.evidence[0], (GroupEvidence{"截图/3.png", "message", "共同的一行消息内容"}));
    EXPECT_TRUE(c.order_unconfirmed);  // the shared line runs both ways
    EXPECT_EQ(c.reason, "AI 按会话特征提出：转账沟通；顺序没有可核对依据，待人工确认");

    auto untitled = features;
    // A title of punctuation alone is not usable, and neither member has a session title to fall
    // back on, so the placeholder title is used.
    const auto u = check_proposed_groups(ArchiveKind::litigation, untitled, {group_of({"img-0003", "img-0004"}, {}, "。")},
                                         std::nullopt);
    ASSERT_EQ(u.accepted.size(), 1u);
    EXPECT_EQ(u.accepted[0].title, "未命名会话");
}

TEST(ScreenshotGroupCheck, OrderBases) {
    // The first shot ends at 10:05, exactly when the second begins, while the third begins later
    // at 10:10. This gives one tie and one clear sequence.
    std::vector<ImageFeature> f = {shot(1, "群", {"第一段落的消息甲乙"}, {"2024-03-05 10:00", "2024-03-05 10:05"}),
                                   shot(2, "群", {"第二段落的消息丙丁"}, {"2024-03-05 10:05", "2024-03-05 10:09"}),
                                   shot(3, "群", {"第三段落的消息戊己"}, {"2024-03-05 10:10"}),
                                   shot(4, "", {"接续前一张消息内容", "第四张自己的尾句"}),
                                   shot(5, "", {"第五张自己的开头", "接续前一张消息内容"})};
    // The builder gives both ends equal anchors, which would let a shared line run both ways. Here
    // the end of position 3 matches only the start of position 4, so the link has one direction.
    f[3].head_anchors = {"第四张的开头锚点"};
    f[3].tail_anchors = {"接续前一张消息内容"};
    f[4].head_anchors = {"接续前一张消息内容"};
    f[4].tail_anchors = {"第五张的结尾锚点"};
    struct Case {
        std::vector<std::size_t> members;
        std::string basis;
        bool holds;
    };
    // Members are positions in f. Time needs a strict gap: {0, 2} holds with 10:05 before 10:10,
    // {0, 1} fails on the tie, and {0, 3} fails because position 3 has no timestamps. The pair {0,
    // 2} also passes as message without a shared line, so clear times can carry that basis too.
    const Case cases[] = {
        {{0, 2}, "time", true},      {{0, 1}, "time", false},    {{2, 0}, "time", false},
        {{0, 3}, "time", false},     {{0}, "time", false},       {{0, 2}, "none", false},
        {{0, 2}, "message", true},   {{3, 4}, "message", true},  {{4, 3}, "message", false},
        {{0, 1}, "message", false},  {{0, 2}, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(order_basis_holds(f, c.members, c.basis), c.holds) << c.basis << " " << c.members.size();
    }
}

TEST(ScreenshotGroupCheck, SavedGroupsAreReusedOnlyWhileTheyStillHold) {
    const auto features = pool();
    // The saved draft comes from the real check, so the unchanged case also shows that what one
    // function accepts the other can reuse. Each variation below spoils one thing.
    const auto accepted = check_proposed_groups(ArchiveKind::litigation, features,
                                                {group_of({"img-0003", "img-0004"}, {{"img-0003", "message", "转账记录"}})},
                                                std::nullopt);
    ASSERT_EQ(accepted.accepted.size(), 1u);
    const ImageGroupDraft saved = accepted.accepted[0];

    auto changed_sha = features;
    changed_sha[3].sha256 = "changed";
    auto gone = features;
    // Every later feature moves down one position, which does not matter to the saved group
    // because its members are paths.
    gone.erase(gone.begin() + 3);
    auto quote_gone = features;
    // The shared line stays, so the two members are still linked and only the saved quote 转账记录 has
    // lost its source.
    quote_gone[2].message_lines = {"共同的一行消息内容"};
    quote_gone[2].head = quote_gone[2].tail = "共同的一行消息内容";
    auto unlinked = features;
    // Only the message lines change. The head still contains the shared line, so quotes can be
    // found there and the missing link is what is tested.
    unlinked[3].message_lines = {"收到请核对金额"};
    auto one = saved;
    one.members.resize(1);
    auto short_shas = saved;
    short_shas.member_shas.resize(1);
    auto foreign_evidence = saved;
    // The quote is true of 截图/7.png, but that screenshot is not a member of the group.
    foreign_evidence.evidence.push_back({"截图/7.png", "message", "毫不相干"});
    struct Case {
        std::string name;
        std::vector<ImageFeature> features;
        ImageGroupDraft group;
        bool reused;
    };
    const Case cases[] = {
        {"unchanged", features, saved, true},
        {"a member's digest changed", changed_sha, saved, false},
        {"a member is gone", gone, saved, false},
        {"a quote no longer in the text", quote_gone, saved, false},
        {"no longer linked", unlinked, saved, false},
        {"one member", features, one, false},
        {"a digest missing", features, short_shas, false},
        {"evidence of another screenshot", features, foreign_evidence, false},
    };
    for (const Case& c : cases) EXPECT_EQ(recheck_saved_group(c.features, c.group).has_value(), c.reused) << c.name;

    auto confirmed = saved;
    confirmed.order_unconfirmed = false;
    // A saved claim of a confirmed order is not taken over but worked out again from the features.
    // The dereference relies on the unchanged case above returning a group.
    EXPECT_TRUE(recheck_saved_group(features, confirmed)->order_unconfirmed);  // nothing bears the order out
}

TEST(ScreenshotGroupCheck, FinishingDropsRepeatsAndCompetingGroups) {
    const auto draft = [](std::string title, std::vector<std::string> members) {
        ImageGroupDraft g;
        g.title = std::move(title);
        g.members = std::move(members);
        return g;
    };
    const ImageGroupDraft ab = draft("甲", {"a.png", "b.png"}), ba = draft("甲二", {"b.png", "a.png"});
    const ImageGroupDraft cd = draft("乙", {"c.png", "d.png"}), de = draft("丙", {"d.png", "e.png"});
    // ab and ba hold the same members, so the later one is dropped without a note. cd and de
    // overlap in d.png only, and both are given up, since nothing says which is right. Several
    // batches without a summary add the first note.
    const auto two = finish_image_groups({{ab}, {ba, cd}, {de}}, std::nullopt);
    EXPECT_EQ(two.groups, std::vector<ImageGroupDraft>{ab});
    EXPECT_EQ(two.notes, (std::vector<std::string>{"未做跨批合并：分批之间可能仍有同一会话，需要人工复核。",
                                                   "组「乙」与其它组争用同一成员，未作为建议，留待人工复核",
                                                   "组「丙」与其它组争用同一成员，未作为建议，留待人工复核"}));
    const auto one = finish_image_groups({{ab, cd}}, std::nullopt);
    EXPECT_EQ(one.groups, (std::vector<ImageGroupDraft>{ab, cd}));
    EXPECT_TRUE(one.notes.empty());
    // A summary replaces the batch groups rather than adding to them: ab and cd vanish, and de no
    // longer has a competitor.
    const auto summary = finish_image_groups({{ab}, {cd}}, std::vector<ImageGroupDraft>{de});
    EXPECT_EQ(summary.groups, std::vector<ImageGroupDraft>{de});
    EXPECT_TRUE(summary.notes.empty());
}

TEST(ScreenshotGroupCheck, EachPathWithTwoTextsGetsOneNote) {
    struct Case {
        const char* name;
        std::set<std::string> paths;
        std::vector<std::string> notes;
    };
    // The set sorts by bytes, so a/截图.png comes before 乙.pdf although it is written second here;
    // the notes follow that order.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"one", {"证据/两份.pdf"}, {"证据/两份.pdf：同一路径有多份识别稿，未采用"}},
        {"in the set's order",
         {"乙.pdf", "a/截图.png"},
         {"a/截图.png：同一路径有多份识别稿，未采用", "乙.pdf：同一路径有多份识别稿，未采用"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(duplicate_text_notes(c.paths), c.notes);
    }
}

}  // namespace
}  // namespace qm::archive_sorting
