/*
 * Drives the issue annotation from the registered commands down to the single functions: prefill,
 * commit, reference check, draft store, entry reading, quote matching and law checks. The flow
 * tests share one fixture that writes a note into a fresh folder, prefills a draft from it and
 * commits by the draft's id, then reads the file back byte for byte. Drafts, their clock and the
 * busy flag belong to the process, so tests reset what they touch. One pair of tests runs this
 * program again as a child and kills it in mid-commit to see what is left on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tools/kb_curate/commands.h"
#include "tools/kb_curate/kb_issue_drafts.h"
#include "tools/kb_curate/kb_issue_flow.h"
#include "tools/kb_curate/kb_quotes.h"
#include "law/law_source/config.h"
#include "law/law_source/law_source_test_support.h"
#include "law/local_kb/local_kb_test_support.h"
#include "process_test_support.h"

namespace qm::kb_curate {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The old legal_issues is a list over two lines and the old issue_topics sits on one, so a commit
// has to replace both forms. The line end is a parameter so that a header can differ from its
// body.
std::string article_header(std::string_view eol = "\n") {
    std::string h;
    for (std::string_view line : {"---", "title: 违约金调整的观点", "source_label: 参考观点", "material_kind: article",
                                  "wiki_status: pending_review", "author:  张 律师 ", "publish_time: 2024-03-01 10:00",
                                  "legal_issues:", "  - 旧问题", "issue_topics: [\"旧主题\"]", "---"}) {
        h += line;
        h += eol;
    }
    return h;
}

// 《民法典》第五百七十七条 (in force), 《合同法》第一百零七条 (repealed) and 23 provisions of a law the library lacks.
std::string article_body() {
    // Article 577 is cited twice and listed once, so l1 to l3 are 577, 584 and the repealed 107,
    // and l4 is the first provision of the law the library lacks. The 23 that follow push the
    // count over the cap of 20.
    std::string b = "# 违约金\n\n依《民法典》第五百七十七条、第五百八十四条，又见《民法典》第五百七十七条。旧《合同法》第一百零七条。\n";
    for (int i = 1; i <= 23; ++i) b += "《某省物业条例》第" + std::to_string(i) + "条。";
    return b + "\n";
}

// Gives each test its own knowledge-base folder with one eligible note at kRel. Drafts and the
// draft clock outlive a test object, so they are cleared at both ends.
class IssueFlowTest : public law_source::testing::LawSourceTest {
protected:
    void SetUp() override {
        // First, because base_ is used below to place the folder.
        LawSourceTest::SetUp();
        register_kb_curate_commands(table);
        clear_issue_drafts_for_testing();
        set_issue_draft_clock_for_testing(nullptr);
        kb_ = base_ / "kb";
        fs::create_directories(kb_ / "raw" / "notes");
        local_kb::testing::configure_kb_root(kb_.string());
        write(kb_ / kRel, article_header() + article_body());
    }
    void TearDown() override {
        // The test's clock goes before anything else can ask it for the time.
        set_issue_draft_clock_for_testing(nullptr);
        clear_issue_drafts_for_testing();
        LawSourceTest::TearDown();
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // Binary mode, so that "\r\n" and "\n" reach the disk as given.
        std::ofstream(p, std::ios::binary) << text;
    }
    void use_sample_library() { ok(call("save_v5_law_db_path", {{"path", sample_copy()}})); }
    // "<ok>" cannot be mistaken for a failure code, as those are snake_case.
    std::string code_of(const commands::CommandAnswer& a) { return a.ok() ? "<ok>" : error_text(a); }
    Json prefill() { return ok(call("prefill_v5_kb_issues_manual", {{"relativePath", kRel}})); }
    // Without extras this is an empty confirmation: no issues, no provisions and no topics.
    commands::CommandAnswer commit(const std::string& draft, Json extra = Json::object()) {
        Json input{{"draftId", draft}};
        for (auto& [k, v] : extra.items()) input[k] = v;
        return call("commit_v5_kb_issues", {{"input", input}});
    }

    static constexpr const char* kRel = "raw/notes/违约金观点.md";
    fs::path kb_;
};

TEST_F(IssueFlowTest, ManualPrefillOfTwentyFiveProvisions) {
    use_sample_library();
    const Json view = prefill();
    EXPECT_EQ(view["lawDb"], "checked");
    EXPECT_EQ(view["capped"], true);
    EXPECT_EQ(view["aiAssisted"], false);
    EXPECT_TRUE(view["modelLabel"].is_null());
    // The topics offered come from the note's own header.
    EXPECT_EQ(view["topics"], Json::array({"旧主题"}));
    EXPECT_TRUE(view["existing"]["issuesStatus"].is_null());
    const Json& laws = view["laws"];
    ASSERT_EQ(laws.size(), 20u);
    // The ids follow the order of citation; the commit tests below pick l1, l3 and l4 by it.
    for (std::size_t i = 0; i < laws.size(); ++i) EXPECT_EQ(laws[i]["id"], "l" + std::to_string(i + 1));
    EXPECT_EQ(laws[0]["label"], "《中华人民共和国民法典》第五百七十七条");
    EXPECT_EQ(laws[0]["check"], "verified");
    EXPECT_EQ(laws[0]["defaultChecked"], true);
    // Article 107 of the repealed law is found, so it counts as verified, but it is not ticked
    // beforehand.
    EXPECT_EQ(laws[2]["check"], "verified_not_current");
    EXPECT_EQ(laws[2]["defaultChecked"], false);
    EXPECT_EQ(laws[3]["check"], "unverified");
    EXPECT_TRUE(laws[3]["note"].get<std::string>().starts_with("本机法条库没有")) << laws[3]["note"];
}

// Three ways of having no library to ask: never set up, switched off, and out of reach. Each has
// its own lawDb value and its own opening of the note, so the lawyer can tell why a provision is
// unverified.
TEST_F(IssueFlowTest, LawDatabaseStatesAndTheirNotes) {
    Json view = prefill();
    EXPECT_EQ(view["lawDb"], "unconfigured");
    EXPECT_EQ(view["laws"][0]["check"], "unverified");
    EXPECT_TRUE(view["laws"][0]["note"].get<std::string>().starts_with("法条库未配置；本机知识库没有"))
        << view["laws"][0]["note"];

    ASSERT_TRUE(law_source::save_law_source("off", std::nullopt).has_value());
    view = prefill();
    EXPECT_EQ(view["lawDb"], "off");
    EXPECT_TRUE(view["laws"][0]["note"].get<std::string>().starts_with("已选不用法条库；本机知识库没有"));

    // A NAS service that is down: every provision says so.
    IssueFlowEnv env = default_issue_flow_env();
    // Only the opening of the source is replaced; the folder still comes from the settings. The
    // flow function is called directly because the command takes no environment.
    env.open_source = [] { return law_source::LawSourceOpen(law_source::SourceNasUnavailable{"连接被拒绝"}); };
    auto down = prefill_kb_issues_manual(env, kRel);
    ASSERT_TRUE(down.has_value()) << down.error();
    EXPECT_EQ((*down)["lawDb"], "unavailable");
    for (const auto& law : (*down)["laws"])
        EXPECT_TRUE(law["note"].get<std::string>().starts_with("NAS 法条服务不可用，未核对：连接被拒绝")) << law["note"];
}

TEST_F(IssueFlowTest, PrefillRefusalsLeaveTheFlagFree) {
    write(kb_ / "raw" / "notes" / "[研究笔记]x.md", article_header() + "正文\n");
    EXPECT_EQ(code_of(call("prefill_v5_kb_issues_manual", {{"relativePath", "raw/notes/[研究笔记]x.md"}})), "unsupported");
    EXPECT_EQ(code_of(call("prefill_v5_kb_issues_manual", {{"relativePath", "../x.md"}})), "kb_path_unsafe");
    // Set by hand, as if another draft were running. It has to be cleared again below, since the
    // manual prefill and the AI draft share it across the process.
    issue_draft_in_progress() = true;
    EXPECT_EQ(code_of(call("prefill_v5_kb_issues_manual", {{"relativePath", kRel}})), "busy");
    issue_draft_in_progress() = false;
    EXPECT_EQ(code_of(call("prefill_v5_kb_issues_manual", {{"relativePath", kRel}})), "<ok>");
}

TEST_F(IssueFlowTest, CommitWritesTheNineKeysKeepingLineEnds) {
    use_sample_library();
    const std::string body = article_body();
    // The header ends its lines with "\r\n" and the body with "\n", so a rewrite that evened out
    // line ends would show in either part.
    write(kb_ / kRel, article_header("\r\n") + body);
    const Json view = prefill();
    // The blank question is dropped and the double space collapsed, which leaves one issue. The
    // repeated l1 counts once: l1 and l3 are found and make two lawRefs, l4 makes one unverified.
    // The repeated topic is written once.
    const Json out = ok(commit(view["draftId"], {{"issues", {{{"question", "违约金  过高 能否调整？"}}, {{"question", "  "}}}},
                                                 {"lawIds", {"l1", "l3", "l4", "l1"}},
                                                 {"topics", {"违约金", "违约金", "合同\"解除\""}}}));
    EXPECT_EQ(out["code"], "ok");
    EXPECT_EQ(out["issues"], 1);
    EXPECT_EQ(out["lawRefs"], 2);
    EXPECT_EQ(out["unverified"], 1);
    const std::string text = local_kb::testing::read_all(kb_ / kRel);
    // The "\n" body follows the "\r\n" fence unchanged.
    ASSERT_TRUE(text.ends_with("---\r\n" + body));
    EXPECT_NE(text.find("title: 违约金调整的观点\r\n"), std::string::npos);
    // The quotes inside the topic are escaped, so the header value stays valid JSON on one line.
    EXPECT_NE(text.find("legal_issues: [\"违约金 过高 能否调整？\"]\r\nissue_topics: [\"违约金\",\"合同\\\"解除\\\"\"]\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("旧问题"), std::string::npos) << "the old list items go with their key";
    EXPECT_NE(text.find("law_refs: [{\"law\":\"中华人民共和国民法典\",\"article\":\"第五百七十七条\",\"suffix\":\"\""),
              std::string::npos)
        << text;
    // The number stays as the article wrote it, 第1条, and is not turned into Chinese numerals.
    EXPECT_NE(text.find("law_refs_unverified: [{\"law\":\"某省物业条例\",\"article\":\"第1条\",\"suffix\":\"\"}]\r\n"),
              std::string::npos);
    for (std::string_view key : {"law_refs_checked_at: ", "issues_status: lawyer_confirmed\r\n", "issues_confirmed_at: ",
                                 "issues_ai_assisted: false\r\n", "issues_body_sha256: "})
        EXPECT_NE(text.find(key), std::string::npos) << key;
    // The hash covers the body alone, so it still matches the file after the header was rewritten.
    EXPECT_NE(text.find("issues_body_sha256: " + core::sha256_hex(body) + "\r\n"), std::string::npos);
    // The draft is gone once committed.
    EXPECT_EQ(code_of(commit(view["draftId"])), "not_found");

    // An empty confirmation removes the lists and keeps the four marks.
    const Json again = prefill();
    // The prefill offers the topics just written, but a commit takes only what its input names, so
    // they go as well.
    ok(commit(again["draftId"]));
    const std::string bare = local_kb::testing::read_all(kb_ / kRel);
    // The colon is added so that law_refs is not found inside a longer key that begins the same
    // way.
    for (std::string_view key : {"legal_issues", "issue_topics", "law_refs", "law_refs_checked_at"})
        EXPECT_EQ(bare.find(std::string(key) + ":"), std::string::npos) << key;
    EXPECT_NE(bare.find("issues_status: lawyer_confirmed\r\n"), std::string::npos);
}

TEST_F(IssueFlowTest, CommitRefusals) {
    const Json view = prefill();
    const std::string id = view["draftId"];
    struct Case {
        Json extra;
        std::string code;
    };
    // Each case breaks one rule. Only l1 to l20 were offered, so l21 is unknown. The topic has 21
    // characters: the 63 filler bytes are all overwritten by 21 characters of three bytes each.
    // The next case sends nine issues, and the last a control character.
    const std::vector<Case> cases = {
        {{{"issues", Json::array({{{"id", "i1"}, {"question", "问题"}}})}}, "invalid_input"},  // a manual draft offers no issue ids
        {{{"lawIds", {"l21"}}}, "invalid_input"},
        {{{"topics", {std::string(21 * 3, 'x').replace(0, 63, "一二三四五六七八九十一二三四五六七八九十一")}}}, "invalid_input"},
        {{{"issues", Json::array({{{"question", "一"}}, {{"question", "二"}}, {{"question", "三"}}, {{"question", "四"}},
                                 {{"question", "五"}}, {{"question", "六"}}, {{"question", "七"}}, {{"question", "八"}},
                                 {{"question", "九"}}})}},
         "invalid_input"},
        {{{"issues", Json::array({{{"question", std::string("a\x01")}}})}}, "invalid_input"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(commit(id, c.extra)), c.code) << c.extra.dump();
    // A blank draft id counts as a draft that is not there, not as bad input.
    EXPECT_EQ(code_of(commit("   ")), "not_found");
    // Refused input leaves the draft for another try.
    EXPECT_EQ(code_of(commit(id, {{"issues", Json::array({{{"id", "  "}, {"question", "问题"}}})}})), "<ok>");
}

TEST_F(IssueFlowTest, AnEditedBodyDropsTheDraft) {
    const Json view = prefill();
    // The header is the same and only the body grows, so the refusal rests on the body's hash.
    write(kb_ / kRel, article_header() + article_body() + "补一句。\n");
    EXPECT_EQ(code_of(commit(view["draftId"])), "body_changed");
    // The first refusal used the draft up; a second try does not find it and the article has to be
    // prefilled again.
    EXPECT_EQ(code_of(commit(view["draftId"])), "not_found");
}

TEST_F(IssueFlowTest, AnOldDraftExpiresOnce) {
    const MonoTime start = std::chrono::steady_clock::now();
    // Shared, because the clock function stays installed until TearDown, when this test's local
    // variables are already gone.
    auto now = std::make_shared<MonoTime>(start);
    set_issue_draft_clock_for_testing([now] { return *now; });
    const Json view = prefill();
    *now = start + std::chrono::minutes(30);
    // Thirty minutes exactly is already too old. The first commit learns that and takes the draft
    // away, so the second finds nothing.
    EXPECT_EQ(code_of(commit(view["draftId"])), "expired");
    EXPECT_EQ(code_of(commit(view["draftId"])), "not_found");
}

// Uses no fixture, so it clears the store itself before and after. Nine small drafts are one too
// many: d0, the oldest, is gone and d8 is kept. A draft pushed out answers not_found, not expired.
TEST(IssueDraftStore, CapacityPushesOutWithoutExpiring) {
    clear_issue_drafts_for_testing();
    for (int i = 0; i < 9; ++i) {
        KbIssueDraft d;
        d.id = "d" + std::to_string(i);
        d.created_at = issue_draft_now();
        d.size = 10;
        put_issue_draft(d);
    }
    EXPECT_EQ(take_issue_draft("d0").error(), "not_found");
    EXPECT_TRUE(take_issue_draft("d8").has_value());
    KbIssueDraft big;
    big.id = "big";
    big.created_at = issue_draft_now();
    // One byte over the limit for stored drafts, so even an otherwise empty store does not keep
    // it.
    big.size = kIssueDraftBytes + 1;
    put_issue_draft(big);
    EXPECT_EQ(take_issue_draft("big").error(), "not_found");
    clear_issue_drafts_for_testing();
}

TEST_F(IssueFlowTest, LawReferenceCheck) {
    // 41 references, a blank article and a law name of 201 characters each refuse the whole call,
    // while an empty list is a valid question with an empty answer.
    Json many = Json::array();
    for (int i = 0; i < 41; ++i) many.push_back({{"law", "民法典"}, {"article", "第一条"}});
    EXPECT_EQ(code_of(call("check_v5_kb_law_refs", {{"refs", many}})), "invalid_input");
    EXPECT_EQ(code_of(call("check_v5_kb_law_refs", {{"refs", {{{"law", "民法典"}, {"article", "  "}}}}})), "invalid_input");
    EXPECT_EQ(code_of(call("check_v5_kb_law_refs", {{"refs", {{{"law", std::string(201, 'a')}, {"article", "第一条"}}}}})),
              "invalid_input");
    EXPECT_EQ(ok(call("check_v5_kb_law_refs", {{"refs", Json::array()}})), Json::array());

    // Article 10 stands in a full-text regulation file and article 11 only in a wiki card. With
    // the law source off, the folder alone can answer.
    write(kb_ / "[元典法规] 上海市住宅物业管理规定_sh1.md",
          "---\ntitle: 上海市住宅物业管理规定\nsxx: 现行有效\n---\n# 上海市住宅物业管理规定\n\n第十条 业主大会由全体业主组成。\n");
    write(kb_ / "wiki" / "cards" / "上海物业.md", "# 上海市住宅物业管理规定\n\n第十一条 业主委员会由业主大会选举产生。\n");
    ASSERT_TRUE(law_source::save_law_source("off", std::nullopt).has_value());
    const Json refs = {{{"law", "上海市住宅物业管理规定"}, {"article", "第十条"}},
                       {{"law", "上海市住宅物业管理规定"}, {"article", "第十条"}, {"effective", "2020-01-01"}},
                       {{"law", "上海市住宅物业管理规定"}, {"article", "第十一条"}}};
    const Json out = ok(call("check_v5_kb_law_refs", {{"refs", refs}}));
    // Article 10 is found in the full text. Asked with an effective date it stays unverified, and
    // so does article 11, because a card is no source for a provision's text.
    EXPECT_EQ(out, Json::parse(R"([{"kind":"outside_library","source":"本机知识库（法规全文）"},{"kind":"unverified"},{"kind":"unverified"}])"));

    // Turns the law source back on before the library is chosen, as the part above left it off.
    ASSERT_TRUE(law_source::save_law_source("local", std::nullopt).has_value());
    use_sample_library();
    const Json lib = ok(call("check_v5_kb_law_refs", {{"refs", {{{"law", "民法典"}, {"article", "第五百七十七条"}},
                                                                {{"law", "合同法"}, {"article", "第一百零七条"}}}}}));
    EXPECT_EQ(lib[0]["kind"], "current");
    EXPECT_EQ(lib[1]["kind"], "not_current");
}

// The process the kill test below kills, this program run again: it drafts
// the issues of the parent's note and commits them, killed before the
// note's replace ("before_replace") or once the commit is done ("done").
constexpr const char* kKilledChild = "QM_KB_ISSUES_KILLED_CHILD";

// Does its work only when the variable is set; in an ordinary run it skips itself.
TEST_F(IssueFlowTest, ChildCommitsIssuesUntilKilled) {
    const char* spec_text = std::getenv(kKilledChild);
    if (!spec_text) GTEST_SKIP() << "run by the kill test";
    const Json spec = Json::parse(spec_text);
    // The child's own SetUp made a separate folder and note. This points it at the parent's
    // folder, where the same kRel names the parent's note.
    local_kb::testing::configure_kb_root(spec["kb"].get<std::string>());
    use_sample_library();
    const std::string id = prefill()["draftId"];
    const bool before_replace = spec["at"] == "before_replace";
    IssueFlowEnv env = default_issue_flow_env();
    // SIGKILL cannot be caught, so no destructor or handler tidies up: the disk keeps what it held
    // with the new text complete and the note not yet replaced.
    if (before_replace) env.before_replace = [](const fs::path&) { ::raise(SIGKILL); };
    auto done = commit_kb_issues(env, Json{{"draftId", id}, {"lawIds", {"l1"}}, {"topics", {"违约金"}}});
    // Reached only when the first kill did not happen. A failed commit ends with exit code 3
    // instead of a signal, which the parent's check tells apart.
    if (done && !before_replace) ::raise(SIGKILL);
    ::_exit(3);
}

TEST_F(IssueFlowTest, KilledDuringTheCommitLeavesTheFrontMatterWhollyOldOrNew) {
    // Keeps the child from starting children of its own.
    if (std::getenv(kKilledChild)) GTEST_SKIP() << "the killed process itself";
    const std::string before = local_kb::testing::read_all(kb_ / kRel);
    auto killed_at = [&](std::string_view at) {
        // Runs the one test named here in a new process and hands it the folder and the kill point
        // as JSON through the variable.
        return qm::testing::run_this_program_as("IssueFlowTest.ChildCommitsIssuesUntilKilled", kKilledChild,
                                                Json{{"kb", kb_.string()}, {"at", at}}.dump());
    };
    int status = killed_at("before_replace");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(local_kb::testing::read_all(kb_ / kRel), before);
    // Besides the note only names beginning with a dot may remain, so a leftover of the
    // interrupted rewrite cannot pass for another note.
    for (const auto& e : fs::directory_iterator(kb_ / "raw" / "notes"))
        EXPECT_TRUE(e.path().filename() == "违约金观点.md" || e.path().filename().string().starts_with("."))
            << e.path();
    // Killed once the replace is done: the whole new block, nothing half-written.
    status = killed_at("done");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::string after = local_kb::testing::read_all(kb_ / kRel);
    // The body is unchanged, and the header's "\n" line ends are kept.
    EXPECT_TRUE(after.ends_with("---\n" + article_body()));
    for (std::string_view key : {"issue_topics: [\"违约金\"]\n", "law_refs: [", "law_refs_checked_at: ",
                                 "issues_status: lawyer_confirmed\n", "issues_confirmed_at: ", "issues_ai_assisted: false\n",
                                 "issues_body_sha256: "})
        EXPECT_NE(after.find(key), std::string::npos) << key;
    EXPECT_EQ(after.find("legal_issues:"), std::string::npos) << "the old issues went with the confirmation";
}

TEST(QuoteMatching, PiecesOrderAndNormalForms) {
    // The body is normalised once and the quotes are given raw. The 250 filler letters put more
    // than 200 characters between the first sentence and the last, and the link checks that its
    // text counts and its address does not.
    const std::string body = normalize_quote_text(
        "当事人约定的违约金过分高于造成的损失的，人民法院可以根据当事人的请求予以适当减少。" + std::string(250, 'x') +
        "See [Article 585 text](http://example.com) HERE, 违约方支付违约金后还应当履行债务。");
    struct Case {
        std::string quote;
        bool want;
    };
    // A quote in one piece needs eight characters. Dots split it into pieces that must appear in
    // order and not too far apart: five and four characters pass, two do not. Spaces, quotation
    // marks, letter case and full-width forms make no difference.
    const std::vector<Case> cases = {
        {"……", false},
        {"当事人约定的违", false},                    // 7 characters
        {"当事人约定的违约", true},                   // 8
        {"当事人约定……适当减少", true},
        {"适当减少……当事人约定", false},              // wrong order
        {"当事人约定……违约方支付", false},            // more than 200 characters between
        {"当事人约定……违约金过……适当减少……债务", false},  // four pieces
        {"当事人约定……法院……适当减少", false},        // a piece of 2
        {"“当事人约定的 违约金”过分高于", true},
        {"ＳＥＥ ａｒｔｉｃｌｅ　585", true},
        {"article 585 text here", true},
        {"人民法院可以根据..当事人的请求", false},     // two dots do not split
        {"人民法院可以根据...当事人的请求", true},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_matches_body(body, c.quote), c.want) << c.quote;
}

}  // namespace
}  // namespace qm::kb_curate

namespace qm::kb_curate {
namespace {

// Tests the reading of an entry on its own: no commands are registered and no folder is
// configured, as the root is passed in.
class IssueEntryTest : public law_source::testing::LawSourceTest {
protected:
    void SetUp() override {
        LawSourceTest::SetUp();
        kb_ = base_ / "kb";
    }
    // Writes a note with the given header lines between two fences, then reads it back. Each
    // header line has to bring its own "\n".
    std::expected<KbIssueEntry, std::string> read(const std::string& name, const std::string& header_lines,
                                                  const std::string& body = "正文\n") {
        const fs::path p = kb_ / "raw" / "notes" / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << "---\n" << header_lines << "---\n" << body;
        return read_kb_issue_entry(kb_, "raw/notes/" + name);
    }
    fs::path kb_;
};

// Three lines that make a note eligible; tests append further keys to them.
const std::string kEligible = "source_label: 参考观点\nmaterial_kind: web_article\nwiki_status: carded\n";

TEST_F(IssueEntryTest, EligibilityAndTheFactsRead) {
    // Quotes around a header value do not count. The next two notes fail on one point each: a
    // status of plain pending, and a missing source_label.
    EXPECT_TRUE(read("a.md", "source_label: '参考观点'\nmaterial_kind: article\nwiki_status: pending_review\n"));
    EXPECT_EQ(read("b.md", "source_label: 参考观点\nmaterial_kind: article\nwiki_status: pending\n").error(), "unsupported");
    EXPECT_EQ(read("c.md", "material_kind: article\nwiki_status: carded\n").error(), "unsupported");
    EXPECT_EQ(read_kb_issue_entry(kb_, "raw/notes/missing.md").error(), "not_found");

    auto plain = read("无题.md", kEligible);
    ASSERT_TRUE(plain);
    // With no title in the header and no heading in the body, the file name without its extension
    // serves.
    EXPECT_EQ(plain->title, "无题");
    EXPECT_EQ(plain->body_sha256, core::sha256_hex("正文\n"));
    EXPECT_FALSE(plain->source);

    // account_name comes before author in the search, so 张三 is not the source. The title is taken
    // from the body's heading, with its runs of spaces collapsed.
    auto facts = read("d.md", kEligible + "account_name:  某 律所 \nauthor: 张三\npublish_time: 2024-03-01 10:00:00\n"
                                          "issue_topics:\n  - 合同解除\n  - '违约责任'\n",
                      "\n#  违约金  调整 \n");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->title, "违约金 调整");
    EXPECT_EQ(facts->source, "某 律所");
    EXPECT_EQ(facts->date, "2024-03-01");
    EXPECT_EQ(facts->issue_topics, (std::vector<std::string>{"合同解除", "违约责任"}));

    // Eight digits are no date, and the later keys are not asked.
    auto eight = read("e.md", kEligible + "publish_time: 20240301\ncreated_at: 2024-01-01\nissue_topics: [a, b]\n");
    ASSERT_TRUE(eight);
    EXPECT_FALSE(eight->date);
    // [a, b] without quotes is not JSON and yields no topics, while the dashed list above was
    // read.
    EXPECT_TRUE(eight->issue_topics.empty());
    auto unix_secs = read("f.md", kEligible + "publish_time: 1700000000\n");
    ASSERT_TRUE(unix_secs);
    // Compared through the same local-time formatting, so the test holds in every time zone.
    EXPECT_EQ(unix_secs->date, core::format_local_date(core::SystemTime(std::chrono::seconds(1700000000))));
}

TEST_F(IssueFlowTest, ASwitchedFolderAndAnArticleWithoutCitations) {
    write(kb_ / "raw" / "notes" / "无引用.md", article_header() + "# 无引用\n只谈道理。\n");
    // An article that cites nothing still gets a draft, and topics alone can be committed from it.
    const Json none = ok(call("prefill_v5_kb_issues_manual", {{"relativePath", "raw/notes/无引用.md"}}));
    EXPECT_TRUE(none["laws"].empty());
    ok(commit(none["draftId"], {{"topics", {"说理"}}}));

    const Json view = prefill();
    const fs::path other = base_ / "kb2";
    fs::create_directories(other);
    local_kb::testing::configure_kb_root(other.string());
    // The draft belongs to the folder it was made in. Under another folder the same relative path
    // could name a different article, so the commit is refused and the draft is used up, even once
    // the old folder is back.
    EXPECT_EQ(code_of(commit(view["draftId"])), "kb_changed");
    local_kb::testing::configure_kb_root(kb_.string());
    EXPECT_EQ(code_of(commit(view["draftId"])), "not_found");
}

TEST(LawRefs, ModelReferencesAndClipping) {
    auto ref = [](std::string law, std::string article, std::string suffix = "") {
        return law_ref_from_raw({std::move(law), std::move(article), std::move(suffix)});
    };
    // The suffix 之一 is split off the article, and the title marks around the law's name go.
    auto a = ref("《中华人民共和国民法典》", "第五百六十三条之一");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->law, "中华人民共和国民法典");
    EXPECT_EQ(a->article, "第五百六十三条");
    EXPECT_EQ(a->suffix, "之一");
    // A bare number is wrapped to 第563条; its digits stay digits.
    EXPECT_EQ(ref("民法典", "563")->article, "第563条");
    auto b = ref("民法典", "第十条第二款");
    ASSERT_TRUE(b);
    // A reference goes down to the article only, so the paragraph 第二款 is dropped and does not
    // become a suffix.
    EXPECT_EQ(b->article, "第十条");
    EXPECT_EQ(b->suffix, "");
    EXPECT_EQ(ref("民法典", "第十条", " 之二x")->suffix, "之二");
    EXPECT_FALSE(ref("民法典", "第A条"));
    EXPECT_FALSE(ref("《》", "第一条"));
    // The control character goes and the blanks collapse, giving "a b c". Cut to four characters
    // that ends in a space, which is trimmed as well.
    EXPECT_EQ(clip_text("a\x01 b \n\t c", 4), "a b");
    EXPECT_TRUE(is_well_formed_law_ref({"民法典", "第一条", "", "2021-01-01"}));
    // A control character in the suffix makes the reference malformed, while the tab inside the
    // law's name below is let through.
    EXPECT_FALSE(is_well_formed_law_ref({"民法典", "第一条", "\x07", std::nullopt}));
    EXPECT_TRUE(is_well_formed_law_ref({"民法\t典", "第一条", "", std::nullopt}));
}

}  // namespace
}  // namespace qm::kb_curate

namespace qm::kb_curate {
namespace {

TEST_F(IssueFlowTest, ANasFailureIsAskedOnceThenTheKnowledgeBaseAlone) {
    write(kb_ / "[元典法规] 上海市住宅物业管理规定_sh1.md",
          "---\ntitle: 上海市住宅物业管理规定\nsxx: 现行有效\n---\n# 上海市住宅物业管理规定\n\n第十条 业主大会由全体业主组成。\n");
    start_service(sample_copy("served.db"), law_source::testing::kServiceToken);
    ok(call("save_v5_law_nas_token", {{"token", law_source::testing::kServiceToken}}));
    auto address = law_source::parse_nas_address(service_url());
    ASSERT_TRUE(address.has_value());
    auto opened = open_law_source_for_checks([&] { return law_source::open_law_source(law_source::NasChoice{*address}); });
    ASSERT_EQ(opened.status, KbLawDbStatus::checked);
    KbLawCheckContext context;
    // A plain pointer into opened, so opened must outlive the checks and is closed only after the
    // last one.
    context.source = &*opened.source;
    context.kb = std::make_shared<local_kb::KbHandle>(kb_);
    // Served, then gone.
    EXPECT_EQ(check_law_ref(context, {"民法典", "第五百七十七条", "", std::nullopt}, {}).status, KbLawRefStatus::verified);
    stop_service();
    // The log may already hold such lines, so the test compares with the count before the failure.
    const std::size_t before = count_lines("[kb_annotate] law_ref_recheck class=nas_unavailable");
    EXPECT_EQ(check_law_ref(context, {"民法典", "第五百八十五条", "", std::nullopt}, {}).status, KbLawRefStatus::unverified);
    EXPECT_TRUE(context.nas_failure.has_value());
    // nas_failure is set by now, so this check does not ask the service again; the single new log
    // line counted below shows it.
    EXPECT_EQ(check_law_ref(context, {"民法典", "第一条", "", std::nullopt}, {}).status, KbLawRefStatus::unverified);
    // The knowledge base does not depend on the service and can still confirm a provision, as one
    // found outside the library.
    const auto outside = check_law_ref(context, {"上海市住宅物业管理规定", "第十条", "", std::nullopt}, {});
    EXPECT_EQ(outside.status, KbLawRefStatus::verified_outside);
    EXPECT_EQ(outside.source, "本机知识库（法规全文）");
    EXPECT_EQ(count_lines("[kb_annotate] law_ref_recheck class=nas_unavailable"), before + 1);
    close_law_source_for_checks(opened);
}

}  // namespace
}  // namespace qm::kb_curate
