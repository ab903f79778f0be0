/*
 * Drives the card commands from prefill through preview to commit on a knowledge base that the
 * fixture lays out with one pending note. A preview stages the finished markdown under an id, and
 * a commit takes that id, writes the card and then marks the note as carded. Most tests go through
 * the command table; those that need their own CardFlowEnv call preview_kb_card or commit_kb_card
 * directly. Staged cards and their clock are shared by the whole process, so the fixture resets
 * both around each test. The last two tests work as a pair, one starting the other in a second
 * process that is killed in the middle of a commit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tools/kb_curate/commands.h"
#include "tools/kb_curate/kb_cards.h"
#include "law/law_source/law_source_test_support.h"
#include "law/local_kb/commands.h"
#include "law/local_kb/local_kb_test_support.h"
#include "process_test_support.h"

namespace qm::kb_curate {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Relative to the knowledge base root; the card's front matter must repeat it in this form.
constexpr const char* kRel = "raw/notes/违约金观点.md";

// The values are untidy on purpose: account_name has spaces inside its quotes and publish_time
// carries an hour, so the prefill has something to trim and cut. Only the status varies, because
// it helps decide whether a note may become a card.
std::string note_header(std::string_view status = "pending_review") {
    return "---\ntitle: \"违约金 调整的观点\"\nmaterial_kind: web_article\nsource_label: 参考观点\nwiki_status: " +
           std::string(status) + "\naccount_name: \" 某某 法律 \"\nauthor: 张律师\npublish_time: \"2024-03-01 10:00\"\n---\n";
}
// Names one law the sample library holds and one it lacks, so both outcomes of the lookup come
// from a single note. The heading differs from the header's title, which shows which of the two
// the prefill prefers.
std::string note_body() {
    return "# 违约金\n\n依《民法典》第五百七十七条，又见《某省物业条例》第三条。\n";
}

class CardFlowTest : public law_source::testing::LawSourceTest {
protected:
    // The base set-up must come first, since the commands are registered in its table and the
    // knowledge base lies under its base_. The clock reads now_ through this, so a test moves time
    // by changing that field.
    void SetUp() override {
        LawSourceTest::SetUp();
        local_kb::register_local_kb_commands(table);
        register_kb_curate_commands(table);
        manage_kb_curate_state(state, {});
        clear_card_previews_for_testing();
        set_card_preview_clock_for_testing([this] { return now_; });
        kb_ = base_ / "kb";
        fs::create_directories(kb_ / "raw" / "notes");
        local_kb::testing::configure_kb_root(kb_.string());
        write(kb_ / kRel, note_header() + note_body());
    }
    void TearDown() override {
        // The installed clock holds a pointer to this fixture, so it has to go before the fixture
        // does; a later call would read a destroyed object.
        set_card_preview_clock_for_testing(nullptr);
        clear_card_previews_for_testing();
        LawSourceTest::TearDown();
    }
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next command reads it. Binary mode keeps the bytes as given, which the hash and
    // whole-file comparisons rely on.
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Needed before a preview of the default card input: its gist has a 条文 point, and that tier is
    // refused unless a cited law is found.
    void use_sample_library() { ok(call("save_v5_law_db_path", {{"path", sample_copy()}})); }
    // Success becomes a string too, so one table can list accepted and refused inputs side by
    // side.
    std::string code_of(const commands::CommandAnswer& a) { return a.ok() ? "<ok>" : error_text(a); }
    // A valid input with two traps left in: a blank second point, which must not make the card
    // fail, and the short law name without a date, which the lookup has to resolve.
    static Json card_input(Json extra = Json::object()) {
        Json in{{"sourcePath", kRel},
                {"title", "违约金 调整"},
                {"gist", {{{"text", "违约金过高可请求调减"}, {"tier", "条文"}}, {{"text", "  "}, {"tier", "参考观点"}}}},
                {"lawMentions", {{{"law_name", "民法典"}, {"article_number", "第五百七十七条"}, {"article_suffix", ""},
                                  {"effective_date", nullptr}}}}};
        // A key in extra replaces the whole value and is not merged: passing one gist point drops
        // both default points.
        for (auto& [k, v] : extra.items()) in[k] = v;
        return in;
    }
    Json preview(Json extra = Json::object()) {
        return ok(call("preview_v5_kb_card", {{"input", card_input(std::move(extra))}}));
    }
    commands::CommandAnswer commit(const Json& id) { return call("commit_v5_kb_card", {{"previewId", id}}); }

    fs::path kb_;
    // Stands still unless a test adds to it, so expiry depends on exact jumps and not on how long
    // the test runs.
    CardMonoTime now_ = std::chrono::steady_clock::now();
};

TEST_F(CardFlowTest, PrefillReadsTheNoteAndChecksItsLaws) {
    use_sample_library();
    const Json p = ok(call("prefill_v5_kb_card", {{"sourcePath", kRel}}));
    EXPECT_EQ(p["title"], "违约金 调整的观点");
    // Taken from account_name, not from author or source_label. Only the outer spaces are trimmed;
    // the one between the two words stays.
    EXPECT_EQ(p["sourceName"], "某某 法律");
    // Cut from "2024-03-01 10:00" to the day.
    EXPECT_EQ(p["date"], "2024-03-01");
    EXPECT_EQ(p["sourceKind"], "文章");
    EXPECT_EQ(p["aiDraftable"], true);
    const Json& laws = p["lawMentions"];
    ASSERT_EQ(laws.size(), 2u);
    // The identity is the article found, under its official name.
    EXPECT_EQ(laws[0]["identity"], (Json{{"law_name", "中华人民共和国民法典"}, {"article_number", "第五百七十七条"},
                                        {"article_suffix", ""}, {"effective_date", "2021-01-01"}}));
    // With no article found there is no date to take over, so the identity keeps null.
    EXPECT_EQ(laws[1]["identity"]["effective_date"], nullptr);
    EXPECT_EQ(laws[0]["label"], "《中华人民共和国民法典》第五百七十七条");
    EXPECT_EQ(laws[0]["found"], true);
    EXPECT_EQ(laws[1]["found"], false);
    EXPECT_TRUE(laws[1]["note"].get<std::string>().starts_with("本机法条库没有")) << laws[1]["note"];

    // Without a title key the first heading names the card; without either, the file.
    write(kb_ / "raw/notes/无题.md", "---\nwiki_status: pending_review\n---\n\n#  \n## 第二个 标题\n");
    // The first heading in the file is a "#" followed only by spaces; it is passed over and the
    // second-level heading gives the title.
    EXPECT_EQ(ok(call("prefill_v5_kb_card", {{"sourcePath", "raw/notes/无题.md"}}))["title"], "第二个 标题");
    // This note has neither title nor heading, so the file name without its extension is used. The
    // [国法] prefix stays in the title, makes the kind 法规 and turns AI drafting off.
    write(kb_ / "raw/notes/[国法]空.md", "---\nwiki_status: pending_review\npublish_time: 1709251200\n---\n正文\n");
    const Json bare = ok(call("prefill_v5_kb_card", {{"sourcePath", "raw/notes/[国法]空.md"}}));
    EXPECT_EQ(bare["title"], "[国法]空");
    EXPECT_EQ(bare["sourceKind"], "法规");
    EXPECT_EQ(bare["aiDraftable"], false);
    // publish_time is a bare number here; the answer must still hold a string, whatever its text.
    EXPECT_TRUE(bare["date"].is_string());
}

// First the notes that may not become cards, then the input checks of the preview. Of the five
// refused notes, one has a pending status but a [研究笔记] name, two have another status, one has no
// header at all, and one lies under wiki instead of raw.
TEST_F(CardFlowTest, PendingRuleAndValidationCodes) {
    write(kb_ / "raw/notes/[研究笔记]x.md", note_header() + note_body());
    write(kb_ / "raw/notes/skipped.md", note_header("skipped") + note_body());
    write(kb_ / "raw/notes/carded.md", note_header("carded") + note_body());
    write(kb_ / "raw/notes/plain.md", note_body());
    write(kb_ / "wiki/other.md", note_header() + note_body());
    for (const char* rel : {"raw/notes/[研究笔记]x.md", "raw/notes/skipped.md", "raw/notes/carded.md", "raw/notes/plain.md",
                            "wiki/other.md"})
        EXPECT_EQ(code_of(call("prefill_v5_kb_card", {{"sourcePath", rel}})), "not_pending") << rel;
    EXPECT_EQ(code_of(call("prefill_v5_kb_card", {{"sourcePath", "../x.md"}})), "kb_path_unsafe");

    use_sample_library();
    Json many_blank = Json::array(), thirty_one = Json::array();
    // Only the first of the 61 items has text, so the refusal shows that blank items count towards
    // a limit as well. The other list has 31 items that all have text.
    for (int i = 0; i < 61; ++i) many_blank.push_back({{"text", i == 0 ? "要点" : " "}, {"tier", "参考观点"}});
    for (int i = 0; i < 31; ++i) thirty_one.push_back({{"text", "要点" + std::to_string(i)}, {"tier", "参考观点"}});
    // Each row changes the default input in one place. 200 letters in the title pass and 201 do
    // not. The control character literal is split in two because a hex escape takes in all hex
    // digits that follow, and the letter b is one. The rows ending in statute_needs_verified_law
    // keep the default 条文 point and remove its law or swap in one the library lacks.
    const struct {
        Json extra;
        std::string code;
    } cases[] = {
        {{{"title", std::string(200, 'a')}}, "<ok>"},
        {{{"title", std::string(201, 'a')}}, "invalid_input"},
        {{{"title", "   "}}, "title_required"},
        {{{"title", "a\x01" "b"}}, "invalid_input"},
        {{{"gist", many_blank}}, "too_many_items"},
        {{{"gist", thirty_one}}, "too_many_items"},
        {{{"gist", Json::array()}}, "gist_required"},
        {{{"gist", {{{"text", "x"}, {"tier", "未知"}}}}}, "invalid_input"},
        {{{"sourcePath", "  "}}, "not_found"},
        {{{"sourceKind", std::string(21, 'k')}}, "invalid_input"},
        {{{"lawMentions", {{{"law_name", " "}, {"article_number", "第一条"}}}}}, "invalid_input"},
        // A statute point needs one law that the lookup finds.
        {{{"lawMentions", Json::array()}}, "statute_needs_verified_law"},
        {{{"lawMentions", {{{"law_name", "某省物业条例"}, {"article_number", "第三条"}}}}}, "statute_needs_verified_law"},
        {{{"sourcePath", "raw/notes/skipped.md"}}, "not_pending"},
    };
    for (const auto& c : cases) {
        // An accepted row leaves its card staged; clearing first keeps the rows independent of
        // each other.
        clear_card_previews_for_testing();
        EXPECT_EQ(code_of(call("preview_v5_kb_card", {{"input", card_input(c.extra)}})), c.code) << c.extra.dump();
    }
}

// Compares the whole card text, so a change in layout, key order or blank lines shows up here. The
// call skips the command table in order to pass an environment with a fixed time, which appears
// three times in the front matter.
TEST_F(CardFlowTest, MarkdownAsLaidOut) {
    use_sample_library();
    CardFlowEnv env = default_card_flow_env();
    env.now_text = [] { return std::string("2026-03-05T14:07:09+08:00"); };
    const Json in = card_input({{"title", "违约金:调整/标准?"},
                                {"appliesAt", " 2021 年 1 月 1 日起 "},
                                {"sourceKind", "文章"},
                                {"gist", {{{"text", "可调减"}, {"tier", "条文"}},
                                          {{"text", "以损失为基础"}, {"tier", "裁判口径"}},
                                          {{"text", "再一条"}, {"tier", "条文"}}}},
                                {"lawMentions", {{{"law_name", "民法典"}, {"article_number", "第五百七十七条"}},
                                                 {{"law_name", "某省物业条例"}, {"article_number", "第三条"}}}}});
    auto out = preview_kb_card(env, in);
    ASSERT_TRUE(out.has_value()) << out.error();
    // The colon, slash and question mark each become an underscore in the file name only; the
    // title inside the card keeps them.
    EXPECT_EQ((*out)["relativePath"], "wiki/sources/违约金_调整_标准_.md");
    const Json& checks = (*out)["lawChecks"];
    ASSERT_EQ(checks.size(), 2u);
    // Unlike the prefill's lawMentions, the preview's checks carry no identity.
    EXPECT_FALSE(checks[0].contains("identity"));
    const std::string found_line = "- 《中华人民共和国民法典》第五百七十七条（施行日 2021-01-01，出处：本机法条库）";
    // The reason is copied from the answer, so its wording is not fixed by this test, only its
    // place in the line.
    const std::string missed_line = "- 《某省物业条例》第三条（待核：" + checks[1]["note"].get<std::string>() + "）";
    // The hash covers the note without its front matter and without the final newline that
    // note_body writes.
    const std::string body_sha = core::sha256_hex("# 违约金\n\n依《民法典》第五百七十七条，又见《某省物业条例》第三条。");
    // Three details are easy to miss. The tiers 条文, 裁判口径, 条文 are listed once each in order of
    // first use, verified_laws counts the found law and not both mentions, and source_name comes
    // from the note, since the input gives none. The spaces around the appliesAt value are gone in
    // both places.
    const std::string want =
        "---\nkb_level: L2\nwiki_status: curated\ntitle: \"违约金:调整/标准?\"\n"
        "source_path: \"raw/notes/违约金观点.md\"\nsource_paths:\n  - \"raw/notes/违约金观点.md\"\n"
        "lawyer_verified: true\nverified_at: 2026-03-05T14:07:09+08:00\ncreated_at: 2026-03-05T14:07:09+08:00\n"
        "curated_at: 2026-03-05T14:07:09+08:00\napplies_at: \"2021 年 1 月 1 日起\"\nsource_kind: \"文章\"\n"
        "source_name: \"某某 法律\"\nsource_sha256: " + body_sha + "\ngist_tiers: \"条文、裁判口径\"\nverified_laws: 1\n---\n\n"
        "# 违约金:调整/标准?\n\n> 原文：`raw/notes/违约金观点.md` | 类型：文章 | 来源：某某 法律\n\n## 要旨\n\n"
        "- **条文**：可调减\n- **裁判口径**：以损失为基础\n- **条文**：再一条\n\n## 适用时间\n\n2021 年 1 月 1 日起\n\n"
        "## 文中法条\n\n" + found_line + "\n" + missed_line + "\n";
    EXPECT_EQ((*out)["markdown"], want);
    EXPECT_FALSE(fs::exists(kb_ / "wiki" / "sources")) << "a preview writes nothing";
}

TEST_F(CardFlowTest, CommitWritesTheCardOnceAndMarksTheNote) {
    use_sample_library();
    const Json p = preview();
    // The space in the title survives in the file name, unlike the characters replaced in the
    // layout test.
    const Json done = ok(commit(p["previewId"]));
    EXPECT_EQ(done, (Json{{"relativePath", "wiki/sources/违约金 调整.md"}, {"sourceMarked", true}}));
    // The commit writes the previewed text unchanged, so what was shown is what is stored.
    EXPECT_EQ(local_kb::testing::read_all(kb_ / "wiki/sources/违约金 调整.md"), p["markdown"].get<std::string>());
    EXPECT_NE(local_kb::testing::read_all(kb_ / kRel).find("wiki_status: carded\n"), std::string::npos);
    // A successful commit uses up the id.
    EXPECT_EQ(code_of(commit(p["previewId"])), "not_found");
    // The carded note is no longer offered, and its card's name is taken.
    EXPECT_EQ(code_of(call("preview_v5_kb_card", {{"input", card_input()}})), "not_pending");
    // A fresh pending note with the same title, so the refusal can only come from the card's name
    // and not from the note's status.
    write(kb_ / "raw/notes/second.md", note_header() + note_body());
    EXPECT_EQ(code_of(call("preview_v5_kb_card", {{"input", card_input({{"sourcePath", "raw/notes/second.md"}})}})),
              "card_exists");
}

// A note gone between preview and commit is named as such, a note that
// can no longer be read keeps its own code; no card is written.
TEST_F(CardFlowTest, ACommitWhoseNoteCannotBeReadWritesNoCard) {
    use_sample_library();
    // Each row has its own title and so its own card path, which lets the check for a missing card
    // stand apart from the other rows. The last row writes two bytes that are not valid UTF-8: the
    // file exists but cannot be read as text.
    const struct {
        const char* title;
        std::function<void()> change;
        std::string code;
    } cases[] = {
        {"删掉原文的卡", [&] { fs::remove(kb_ / kRel); }, "source_missing"},
        {"原文成了文件夹的卡", [&] { fs::remove(kb_ / kRel), fs::create_directories(kb_ / kRel); }, "source_missing"},
        {"原文坏了的卡", [&] { write(kb_ / kRel, "\xff\xfe"); }, "io_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The second row leaves a folder at the note's path, and a stream cannot open a folder for
        // writing, so the path is cleared before the note is laid down again.
        fs::remove_all(kb_ / kRel);
        write(kb_ / kRel, note_header() + note_body());
        const Json p = preview({{"title", c.title}});
        // Runs after staging, so the preview has succeeded and only the commit meets the changed
        // note.
        c.change();
        EXPECT_EQ(code_of(commit(p["previewId"])), c.code);
        EXPECT_FALSE(fs::exists(kb_ / "wiki/sources" / (std::string(c.title) + ".md")));
    }
}

TEST_F(CardFlowTest, EditedNoteExpiryAndChangedRoot) {
    use_sample_library();
    // Edited between preview and commit: the card is written, the note stays pending.
    const Json p = preview();
    // The header is untouched and still says pending_review; only the body differs from the one
    // that was previewed.
    write(kb_ / kRel, note_header() + note_body() + "补一句。\n");
    // The commit still succeeds; sourceMarked is how the caller learns that the note was left
    // alone.
    EXPECT_EQ(ok(commit(p["previewId"]))["sourceMarked"], false);
    EXPECT_TRUE(fs::exists(kb_ / "wiki/sources/违约金 调整.md"));
    EXPECT_NE(local_kb::testing::read_all(kb_ / kRel).find("wiki_status: pending_review\n"), std::string::npos);

    const Json late = preview({{"title", "过期的卡"}});
    // Moves the fixture's clock without waiting.
    now_ += std::chrono::seconds(601);
    EXPECT_EQ(code_of(commit(late["previewId"])), "expired");
    // The first attempt removes the staged card as it reports expired, so the same id is unknown
    // afterwards.
    EXPECT_EQ(code_of(commit(late["previewId"])), "not_found");
    EXPECT_FALSE(fs::exists(kb_ / "wiki/sources/过期的卡.md"));

    const Json moved = preview({{"title", "换库的卡"}});
    fs::create_directories(base_ / "kb2");
    // A staged card belongs to the root it was previewed under. After the switch neither the old
    // nor the new root may receive it.
    local_kb::testing::configure_kb_root((base_ / "kb2").string());
    EXPECT_EQ(code_of(commit(moved["previewId"])), "kb_changed");
    EXPECT_FALSE(fs::exists(kb_ / "wiki/sources/换库的卡.md"));
    EXPECT_FALSE(fs::exists(base_ / "kb2" / "wiki"));
}

// Eight cards fit. The oldest makes room for the ninth and is then reported as not_found, not as
// expired.
TEST(CardPreviewStore, NinthPreviewPushesOutTheFirst) {
    clear_card_previews_for_testing();
    std::vector<std::string> ids;
    for (int i = 0; i < 9; ++i) {
        StagedCard c;
        c.preview_id = "id-" + std::to_string(i);
        c.staged_at = card_preview_now();
        c.size = 10;
        // Copied before the card is moved into the store.
        ids.push_back(c.preview_id);
        store_card_preview(std::move(c));
    }
    EXPECT_EQ(take_card_preview(ids[0]).error(), "not_found");
    // The id is trimmed before it is looked up.
    EXPECT_TRUE(take_card_preview("  " + ids[8] + " ").has_value());
    clear_card_previews_for_testing();
}

// The process the kill test below kills, this program run again: it stages
// the card over the parent's knowledge base and commits it until the commit
// reaches the named step.
constexpr const char* kKilledChild = "QM_KB_CARD_KILLED_CHILD";

// An ordinary run skips this test, as it does real work only when the variable carries the
// parent's instructions.
TEST_F(CardFlowTest, ChildCommitsUntilKilled) {
    const char* spec_text = std::getenv(kKilledChild);
    if (!spec_text) GTEST_SKIP() << "run by the kill test";
    const Json spec = Json::parse(spec_text);
    // SetUp has already pointed the root at this process's own kb_, so the switch to the parent's
    // has to come after it.
    local_kb::testing::configure_kb_root(spec["kb"].get<std::string>());
    use_sample_library();
    const Json p = preview();
    // Saved before the commit, because a killed process can hand nothing back. The stream closes
    // within the statement, so the text is out of its buffer before the signal comes.
    std::ofstream(spec["markdown"].get<std::string>(), std::ios::binary) << p["markdown"].get<std::string>();
    CardFlowEnv env = default_card_flow_env();
    // SIGKILL cannot be caught and runs no destructors, so clean-up code gets no chance to tidy
    // the half-done commit. If the named step is not reached, the process ends with exit code 3,
    // which the parent can tell from a kill.
    env.commit_seam = [step = spec["step"].get<std::string>()](std::string_view at) {
        if (at == step) ::raise(SIGKILL);
    };
    (void)commit_kb_card(env, p["previewId"].get<std::string>());
    ::_exit(3);
}

// A kill at before_card may leave no card. A kill at before_mark must leave the whole card,
// because the branch for a missing card accepts only the first step. In both cases the note is
// unchanged, as marking it comes last.
TEST_F(CardFlowTest, KilledDuringCommitLeavesTheCardWholeOrAbsent) {
    // Keeps a child process from starting children of its own.
    if (std::getenv(kKilledChild)) GTEST_SKIP() << "the killed process itself";
    const std::string before = local_kb::testing::read_all(kb_ / kRel);
    const fs::path card = kb_ / "wiki/sources/违约金 调整.md";
    for (const char* step : {"before_card", "before_mark"}) {
        // Removes the card of the previous step, which would otherwise block the name for the next
        // child.
        fs::remove_all(kb_ / "wiki");
        // Lies beside the knowledge base, not in it, so it cannot disturb the check for stray
        // files.
        const fs::path staged = base_ / (std::string(step) + ".staged.md");
        const Json spec{{"kb", kb_.string()}, {"step", step}, {"markdown", staged.string()}};
        const int status = qm::testing::run_this_program_as("CardFlowTest.ChildCommitsUntilKilled", kKilledChild,
                                                            spec.dump());
        // A normal exit means the child failed or passed the step by, and the checks below would
        // then prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step << " " << status;
        const std::string markdown = local_kb::testing::read_all(staged);
        // Guards the comparison below: an empty card would equal an empty expectation.
        ASSERT_FALSE(markdown.empty()) << step;
        // After the restart: the whole card or none, the note wholly old.
        if (fs::exists(card)) EXPECT_EQ(local_kb::testing::read_all(card), markdown) << step;
        else EXPECT_STREQ(step, "before_card");
        EXPECT_EQ(local_kb::testing::read_all(kb_ / kRel), before) << step;
        // No partly written or temporary file may stay beside the card.
        if (fs::exists(kb_ / "wiki/sources"))
            for (const auto& e : fs::directory_iterator(kb_ / "wiki/sources")) EXPECT_EQ(e.path(), card) << step;
    }
}

}  // namespace
}  // namespace qm::kb_curate
