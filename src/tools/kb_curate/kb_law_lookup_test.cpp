/*
 * Tests the article lookup from the law source down to the legal-data service, and also the
 * binding and the whole-regulation rules it builds on. Fake run host and gateway classes replace
 * the service, so a test sets the answers beforehand and afterwards reads how many runs were
 * opened, called and closed. The fixture adds a knowledge-base folder, a sample law database and a
 * fixed current date. Notes and sources are mostly compared as complete Chinese sentences, so a
 * change of wording or punctuation in the lookup has to be matched here.
 */
#include "tools/kb_curate/kb_law_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/law_db_tools/yuandian_fallback.h"
#include "law/law_source/law_source_test_support.h"

namespace qm::kb_curate {
namespace {

namespace fs = std::filesystem;
using law_source::LawSourceOpen;

// The run host of the tests: records the runs it opens and the calls it
// runs, and answers each tool from a table.
class FakeRuns final : public YuandianRunHost {
public:
    // Keyed by tool name. A tool without an entry fails with "工具不可用", though the call is still
    // recorded.
    std::map<std::string, std::string> answers;
    std::vector<std::string> call_ids, tools;
    int opened = 0, closed = 0;
    // Makes an opening fail before the counter is raised, so opened counts successful openings
    // only.
    bool refuse_open = false;

    // The expectations here pin the identity the binding must present: the assistant id exactly,
    // the session key by its prefix.
    std::expected<YuandianRunIdentity, std::string> open_run_identity(std::string_view assistant_id,
                                                                     std::string_view session_key) override {
        EXPECT_EQ(assistant_id, "kb-curate");
        EXPECT_TRUE(session_key.starts_with("kb-curate:"));
        if (refuse_open) return std::unexpected("无法为本轮建立运行身份（测试）");
        ++opened;
        return YuandianRunIdentity{"run-" + std::to_string(opened), "s", "p"};
    }
    // The refused run is answered before anything is recorded, so call_ids holds only calls that
    // had an open run.
    std::expected<std::string, std::string> run_tool_call(const YuandianRunOpening& run, std::string_view call_id,
                                                          std::string_view tool, const Json&) override {
        // As the program's host answers a run it could not open.
        if (!run) return std::unexpected("本轮元典不可用：" + run.error());
        // Runs are numbered from 1, so a binding that opened a second run would fail here with
        // "run-2".
        EXPECT_EQ(run->run_id, "run-1");
        call_ids.emplace_back(call_id);
        tools.emplace_back(tool);
        auto it = answers.find(std::string(tool));
        if (it == answers.end()) return std::unexpected("工具不可用");
        return it->second;
    }
    void close_run(const YuandianRunIdentity&) override { ++closed; }
};

// Gives the same stored answer and date whatever tool and arguments are asked for. Both start
// empty, which means nothing is stored and the binding has to turn to the run host.
class FakeGateway final : public KbLegalDataGateway {
public:
    std::optional<Json> stored;
    std::optional<std::string> date;
    std::optional<Json> stored_answer(std::string_view, std::string_view, const Json&) override { return stored; }
    std::optional<std::string> stored_answer_date(std::string_view, std::string_view, const Json&) override {
        return date;
    }
};

// The first answer reports 3 credits and the second has no summary at all, which must count as 0
// credits and as free.
TEST(LegalDataBinding, CallsShareOneRunAndCountTheirCredits) {
    auto runs = std::make_shared<FakeRuns>();
    runs->answers["yuandian_get_law_article"] =
        R"({"data":{"content":"x"},"_quillmark_execution_summary":{"yuandian_credits_used":3}})";
    runs->answers["yuandian_get_regulation_detail"] = R"({"data":{"content":"x"}})";
    KbLegalDataBinding binding(std::make_shared<FakeGateway>(), runs, std::nullopt);
    const auto first = binding.fetch_law_article(Json{{"fgmc", "民法典"}, {"ftnum", "第一条"}});
    const auto second = binding.fetch_regulation_detail("民法典");
    // Fatal on purpose, because the two ids are indexed right after it.
    ASSERT_EQ(runs->call_ids.size(), 2u);
    EXPECT_EQ(runs->opened, 1);
    const auto& a = runs->call_ids[0];
    const auto& b = runs->call_ids[1];
    EXPECT_TRUE(a.starts_with("kb-curate-") && a.ends_with("-0")) << a;
    EXPECT_TRUE(b.starts_with("kb-curate-") && b.ends_with("-1")) << b;
    // The prefix has 10 characters, the middle part 36 and the counter suffix "-0" 2, so 48 in
    // all.
    EXPECT_EQ(a.size(), std::string("kb-curate-").size() + 36 + 2);
    EXPECT_EQ(first.credits, 3u);
    EXPECT_FALSE(first.free);
    EXPECT_EQ(second.credits, 0u);
    EXPECT_TRUE(second.free);
    binding.close();
    // The second close must not reach the host again; the count below stays at 1.
    binding.close();
    EXPECT_EQ(runs->closed, 1);
}

TEST(LegalDataBinding, StoredAnswersOpenNoRunAndNoGatewayMeansNotAvailable) {
    auto runs = std::make_shared<FakeRuns>();
    auto gateway = std::make_shared<FakeGateway>();
    // With an answer in the gateway's store the binding has no reason to open a run, so the host
    // must see neither an opening nor a call.
    gateway->stored = Json{{"data", {{"content", "第一条 ……"}}}};
    KbLegalDataBinding stored(gateway, runs, std::nullopt);
    const auto hit = stored.fetch_law_article(Json{{"fgmc", "民法典"}});
    EXPECT_FALSE(hit.unavailable);
    EXPECT_TRUE(hit.from_store);
    EXPECT_FALSE(stored.run_opened());
    EXPECT_TRUE(runs->call_ids.empty());

    // Without gateway and host each query still returns normally: the fetch names the missing
    // channel, and the two local checks answer no.
    KbLegalDataBinding none(nullptr, nullptr, std::nullopt);
    const auto miss = none.fetch_law_article(Json{{"fgmc", "民法典"}});
    EXPECT_EQ(miss.unavailable, std::string(kNoLegalDataChannel));
    EXPECT_FALSE(none.cached_article_date(Json::object(), {}).cached);
    EXPECT_FALSE(none.has_whole_regulation("民法典"));

    auto refusing = std::make_shared<FakeRuns>();
    refusing->refuse_open = true;
    KbLegalDataBinding failed(std::make_shared<FakeGateway>(), refusing, std::nullopt);
    // The opening is not tried again: every call answers its failure.
    EXPECT_EQ(failed.call_tool("yuandian_get_law_article", Json::object()).unavailable,
              "本轮元典不可用：无法为本轮建立运行身份（测试）");
    // The host would accept from here on, yet the binding must repeat its first failure. A retry
    // would raise opened to 1 and change the message.
    refusing->refuse_open = false;
    EXPECT_EQ(failed.call_tool("yuandian_get_law_article", Json::object()).unavailable,
              "本轮元典不可用：无法为本轮建立运行身份（测试）");
    EXPECT_EQ(refusing->opened, 0);
    EXPECT_FALSE(failed.run_opened());
    failed.close();
    // No run was opened, so closing the binding has nothing to hand to the host.
    EXPECT_EQ(refusing->closed, 0);
}

// The accepted range is that of a 32-bit unsigned integer. 4294967295 passes, while 4294967296
// becomes 0 and is neither wrapped nor clamped; negative numbers, fractions and numbers written as
// strings also count as 0.
TEST(LegalDataBinding, CreditsOnlyAsASmallNonNegativeInteger) {
    for (const auto& [member, want] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"7", 7}, {"-1", 0}, {"4294967296", 0}, {"4294967295", 4294967295u}, {"\"5\"", 0}, {"2.5", 0}}) {
        auto runs = std::make_shared<FakeRuns>();
        // The member is pasted in as raw JSON, so the escaped quotes around 5 make it a string and
        // not a number.
        runs->answers["t"] = R"({"_quillmark_execution_summary":{"yuandian_credits_used":)" + member + "}}";
        KbLegalDataBinding binding(std::make_shared<FakeGateway>(), runs, std::nullopt);
        EXPECT_EQ(binding.call_tool("t", Json::object()).credits, want) << member;
    }
}

TEST(WholeRegulation, TheAnswerRules) {
    // failed holds the error of a call that brought no answer. When it is set, its text is
    // expected as the message unchanged, without the "元典这次没取到：" prefix.
    struct Case {
        std::string requested, answer;
        std::optional<std::string> failed;
        std::string status, message;
    };
    // The name cases show the edition rule. A request without an edition accepts "（2018修正）", but a
    // request for "（2023修订）" refuses it as another law. The validity cases show that a removed
    // item blocks the answer even when its status is not given, and that a body marked "已废止" is
    // blocked although its text is there.
    const std::vector<Case> cases = {
        {"民法典", "", "网络断了", "unavailable", "网络断了"},
        {"民法典", "{oops", std::nullopt, "no_body", "元典这次没取到：返回内容无法解析。"},
        {"民法典", R"({"yuandian_unavailable":true,"reason":"  维护中 "})", std::nullopt, "unavailable",
         "元典这次没取到：维护中"},
        {"民法典", R"({"status":"unavailable"})", std::nullopt, "unavailable", "元典这次没取到：元典没有返回结果"},
        {"民法典", R"({"status":"authorization_required"})", std::nullopt, "unavailable",
         "元典这次没取到：元典积分额度不够，未取到整部法规。"},
        {"民法典", R"({"_quillmark_validity_gate":{"removed_items":[{}]}})", std::nullopt, "validity_blocked",
         "元典返回的整部法规不是现行版，未取。"},
        {"民法典", R"({"_quillmark_validity_gate":{"removed_items":[{"sxx":"已废止"}]}})", std::nullopt,
         "validity_blocked", "元典返回的整部法规时效为「已废止」，不是现行版，未取。"},
        {"民法典", R"({"_quillmark_validity_gate":{"removed_items":[{"name":"合同法"}]}})", std::nullopt,
         "validity_blocked", "元典返回的《合同法》不是现行版，未取。"},
        {"民法典", R"({"_quillmark_validity_gate":{"removed_items":[{"fgmc":"合同法","validity":"失效"}]}})",
         std::nullopt, "validity_blocked", "元典返回的《合同法》时效为「失效」，不是现行版，未取。"},
        {"民法典", R"({"data":[]})", std::nullopt, "no_body", "元典这次没取到：元典没有返回法规正文"},
        {"民法典", R"({"reason":"查无此法"})", std::nullopt, "no_body", "元典这次没取到：查无此法"},
        {"中华人民共和国公司法", R"({"data":{"fgmc":"中华人民共和国公司法（2018修正）","content":"正文"}})", std::nullopt,
         "fetched", "已取到整部法规《中华人民共和国公司法（2018修正）》"},
        {"中华人民共和国公司法（2023修订）", R"({"data":{"fgmc":"中华人民共和国公司法（2018修正）","content":"正文"}})",
         std::nullopt, "name_mismatch",
         "元典返回的是《中华人民共和国公司法（2018修正）》，与《中华人民共和国公司法（2023修订）》不是同一部，未取。"},
        {"民法典", R"({"data":{"fgmc":"民法典"}})", std::nullopt, "no_body", "元典这次没取到：元典没有返回法规正文。"},
        {"民法典", R"({"data":{"content":"正文","sxx":"已废止"}})", std::nullopt, "validity_blocked",
         "元典返回的整部法规时效为「已废止」，不是现行版，未取。"},
        {"民法典", R"({"data":{"content":"正文","sxx":"现行有效"}})", std::nullopt, "fetched", "已取到整部法规"},
    };
    // The credits passed in must come back unchanged in every case, including the failed and
    // blocked ones.
    for (const auto& c : cases) {
        const auto out = interpret_whole_regulation_answer(c.requested, c.answer, c.failed, 4);
        EXPECT_EQ(out.status, c.status) << c.answer;
        EXPECT_EQ(out.message, c.message) << c.answer;
        EXPECT_EQ(out.credits, 4u);
    }
    // Title marks and outer spaces are removed before comparing, so three writings of one name
    // become one. Blank names are dropped and the order of first appearance is kept.
    EXPECT_EQ(unique_law_names({"《民法典》", " 民法典 ", "  ", "公司法", "民法典"}),
              (std::vector<std::string>{"民法典", "公司法"}));
}

class LawLookupTest : public law_source::testing::LawSourceTest {
protected:
    void SetUp() override {
        LawSourceTest::SetUp();
        kb_ = base_ / "kb";
        fs::create_directories(kb_ / "raw" / "notes");
        db_ = sample_copy();
        // Fixes the date that appears in sources as "取回 2024-05-01"; with the real date the
        // expected text would change daily.
        law_db_tools::set_fallback_today_for_testing([] { return std::string("2024-05-01"); });
    }
    void TearDown() override {
        // The replaced date function is set outside the fixture object and would otherwise stay in
        // force for later tests.
        law_db_tools::set_fallback_today_for_testing(nullptr);
        LawSourceTest::TearDown();
    }
    static void write(const fs::path& p, const std::string& text) {
        // An ofstream does not create folders, so the parents have to exist before it opens the
        // file.
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::function<LawSourceOpen()> fixed(LawSourceOpen outcome) {
        // std::function needs a copyable callable, and the shared pointer keeps the lambda
        // copyable whatever the outcome holds. The outcome is moved out on the first call, so one
        // such function is good for one opening.
        return [o = std::make_shared<LawSourceOpen>(std::move(outcome))] { return std::move(*o); };
    }
    // Gateway and run host stay null and legal_data keeps its default of true, so a test that
    // wants the service to answer must set both pointers itself.
    LawLookupEnv env(std::function<LawSourceOpen()> open) {
        LawLookupEnv e;
        e.kb_root = kb_;
        e.open_source = std::move(open);
        return e;
    }
    fs::path kb_;
    std::string db_;
};

TEST_F(LawLookupTest, EachLayerAndItsNote) {
    // The two files hold different articles of the same law. Article 10 is in a regulation file at
    // the root and counts as found, while article 11 is only in a file under raw/notes and may at
    // most be noted for checking.
    write(kb_ / "[元典法规] 上海市住宅物业管理规定_sh1.md",
          "---\ntitle: 上海市住宅物业管理规定\nsxx: 现行有效\n---\n# 上海市住宅物业管理规定\n\n第十条 业主大会由全体业主组成。\n");
    write(kb_ / "raw" / "notes" / "评论.md", "---\ntitle: 上海市住宅物业管理规定\n---\n# 上海市住宅物业管理规定\n\n第十一条 业主委员会由业主大会选举产生。\n");
    const std::vector<LawArticleIdentityInput> cites = {
        {"民法典", "第五百八十五条", "", std::nullopt},
        {"上海市住宅物业管理规定", "第十条", "", std::nullopt},
        {"上海市住宅物业管理规定", "第九十九条", "", std::nullopt},
        {"上海市住宅物业管理规定", "第十一条", "", std::nullopt},
    };
    // Without a law database and without a gateway.
    auto none = lookup_law_mentions(env(fixed(law_source::SourceNotConfigured{})), cites);
    // A binding exists here even though its gateway is null, so notes for missing articles still
    // speak of a service that brought nothing, not of one that was not asked.
    ASSERT_EQ(none.size(), 4u);
    EXPECT_FALSE(none[0].found);
    EXPECT_TRUE(none[0].note->starts_with("法条库未配置；本机知识库没有")) << *none[0].note;
    EXPECT_TRUE(none[1].found) << none[1].note.value_or("");
    EXPECT_EQ(none[1].source, "本机知识库（法规全文）");
    EXPECT_FALSE(none[1].note);
    // A captured text holds the article but is not a law text.
    EXPECT_FALSE(none[3].found);
    EXPECT_EQ(none[3].note.value_or(""), "法条库未配置；本机知识库（收录原文）里有这一条，待核；元典未取到：没有返回这一条");

    // The NAS service down: its message stands for every article, the legal-data service is not asked.
    auto runs = std::make_shared<FakeRuns>();
    // Gateway and host are both present this time, so the empty call list below shows that the
    // failed law source itself keeps the service from being asked.
    auto e = env(fixed(law_source::SourceNasUnavailable{"连接被拒绝"}));
    e.gateway = std::make_shared<FakeGateway>();
    e.runs = runs;
    auto down = lookup_law_mentions(e, cites);
    for (const auto& r : down) {
        // An article found in the knowledge base may come without a note, so either one is enough
        // here; any note present must start with the NAS message.
        ASSERT_TRUE(r.note || r.found);
        if (r.note) EXPECT_TRUE(r.note->starts_with("NAS 法条服务不可用，未核对：连接被拒绝")) << *r.note;
    }
    EXPECT_TRUE(runs->call_ids.empty());

    // The law database answers with its own identity and label.
    auto local = lookup_law_mentions(env([db = db_] { return law_source::open_law_source(law_source::LocalChoice{db}); }),
                                     {cites[0], {"中华人民共和国民法典", "第五百八十五条", "", std::nullopt}});
    // The database gives "民法典" and the full name the same identity, so the finishing step drops
    // the second row.
    ASSERT_EQ(local.size(), 1u) << "two writings of one article collapse";
    EXPECT_TRUE(local[0].found);
    EXPECT_EQ(local[0].source, "本机法条库");
    // The citation said "民法典"; the label takes the name the database returned.
    EXPECT_EQ(local[0].label, "《中华人民共和国民法典》第五百八十五条");
    EXPECT_FALSE(local[0].note);
}

TEST_F(LawLookupTest, TheLegalDataServiceFetchesWhatNoOneHas) {
    auto runs = std::make_shared<FakeRuns>();
    runs->answers["yuandian_get_law_article"] =
        R"({"data":{"fgmc":"某省物业条例","ftnum":"第三条","content":"第三条 物业服务……","sxx":"现行有效"},)"
        R"("_quillmark_execution_summary":{"yuandian_credits_used":1}})";
    auto e = env(fixed(law_source::SourceNotConfigured{}));
    // With no knowledge-base root the fetched article has nowhere to be kept, and the expected
    // source therefore ends in "未存入本机".
    e.kb_root.reset();
    e.gateway = std::make_shared<FakeGateway>();
    e.runs = runs;
    auto out = lookup_law_mentions(e, {{"某省物业条例", "第三条", "", std::nullopt},
                                       {"某省物业条例", "第四条", "", std::string("2020-01-01")}});
    // The second citation is not merged with the first, since both its article and its effective
    // date differ.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].found);
    ASSERT_TRUE(out[0].source);
    EXPECT_EQ(*out[0].source, "元典，取回 2024-05-01，标注：现行有效，未存入本机");
    EXPECT_EQ(out[0].label, "《某省物业条例》第三条");
    // A pinned version date is never sent to the service.
    EXPECT_FALSE(out[1].found);
    // Two citations, but one call: the dated one stops before the service. The single binding of
    // the lookup closes its run once.
    EXPECT_EQ(runs->call_ids.size(), 1u);
    EXPECT_EQ(runs->closed, 1);
}

TEST(LawLookupAnswers, NotesOfTheFallbackAnswers) {
    const LawArticleIdentityInput a{"民法典", "第十条", "", std::nullopt};
    auto note = [&](const Json& answer) { return legal_data_result_to_lookup(a, "法条库未配置", answer).note.value_or("<none>"); };
    // The knowledge base is listed under searched, so the note may say it has nothing; the later
    // answers without that list leave this remark out.
    EXPECT_EQ(note(Json{{"status", "limit_reached"}, {"searched", {"法条库", "本机知识库"}}}),
              "法条库未配置；本机知识库没有；元典未取到：本次元典额度已用完（每次最多 3 部、每部 10 条），可稍后单独核对");
    EXPECT_EQ(note(Json{{"status", "name_mismatch"}, {"returned_law_name", "合同法"}}),
              "法条库未配置；元典未取到：元典返回的是《合同法》，与文中的法名对不上，没有采用");
    EXPECT_EQ(note(Json{{"status", "validity_blocked"}}),
              "法条库未配置；元典未取到：元典返回的这部法规时效状态为「未标注」，已失效或废止，不能作为现行依据，未取正文");
    // The full stop of the inner note has to disappear, because "；" and the next clause follow it.
    EXPECT_EQ(note(Json{{"status", "law_already_tried"}, {"local_kb_note", "本机知识库里有 2 份。"}}),
              "法条库未配置；本机知识库里有 2 份；元典未取到：本次已向元典取过，没有取到");
    // Both nested prefixes and the final stop are cut, leaving "超时".
    EXPECT_EQ(note(Json{{"status", "unavailable"}, {"reason", "元典这次没取到：内部错误:超时。"}}),
              "法条库未配置；元典未取到：超时");
    // The double braces make local_kb_weak an object with one member; single braces would make it
    // an array of two strings.
    EXPECT_EQ(note(Json{{"status", "skipped"}, {"local_kb_weak", {{"source_kind", "来源卡"}}}}),
              "法条库未配置；本机知识库（来源卡）里有这一条，待核；元典未取到：没有返回这一条");
    // An answer that is not an object must still give a complete note with the generic reason.
    EXPECT_EQ(note(Json::array()), "法条库未配置；元典未取到：没有返回这一条");
    // A cached service text in the knowledge base counts as found, unlike a source card or a
    // captured text, and its kind goes into the source.
    const auto kb = legal_data_result_to_lookup(a, "x", Json{{"status", "fetched"}, {"layer", "本机知识库"}, {"source_kind", "元典缓存"}});
    EXPECT_TRUE(kb.found);
    EXPECT_EQ(kb.source, "本机知识库（元典缓存）");
    EXPECT_EQ(kb.layer, kLayerKb);
    EXPECT_EQ(local_kb_source_label(2), "本机知识库（来源卡）");
}

}  // namespace
}  // namespace qm::kb_curate

namespace qm::kb_curate {
namespace {

TEST_F(LawLookupTest, AWholeRegulationHeldLocally) {
    auto gateway = std::make_shared<FakeGateway>();
    // The run host is null because a local search has to work without opening a run.
    KbLegalDataBinding cached(gateway, nullptr, kb_);
    gateway->date = "2024-04-30";
    // A stored answer is reported by its date, the string alternative of the result.
    EXPECT_EQ(std::get<std::string>(cached.find_whole_regulation_locally("民法典")), "2024-04-30");

    // With the date gone, the search has to go on to the notes folder.
    gateway->date.reset();
    write(kb_ / "raw" / "notes" / "公司法全文.md", "---\ntitle: 中华人民共和国公司法（2023修订）\n---\n第一条 ……\n");
    EXPECT_TRUE(std::holds_alternative<KbLegalDataBinding::FoundInNotes>(
        cached.find_whole_regulation_locally("中华人民共和国公司法")));
    // The note's title carries the edition 2023修订. A request without an edition or with the same
    // one matches it, while the 2018修正 edition and another law do not.
    EXPECT_TRUE(cached.has_whole_regulation("中华人民共和国公司法（2023修订）"));
    EXPECT_FALSE(cached.has_whole_regulation("中华人民共和国公司法（2018修正）"));
    EXPECT_FALSE(cached.has_whole_regulation("中华人民共和国刑法"));
}

}  // namespace
}  // namespace qm::kb_curate

namespace qm::kb_curate {
namespace {

TEST_F(LawLookupTest, WithoutTheLegalDataPartTheServiceIsNotAsked) {
    auto runs = std::make_shared<FakeRuns>();
    auto e = env(fixed(law_source::SourceNotConfigured{}));
    e.gateway = std::make_shared<FakeGateway>();
    e.runs = runs;
    // Gateway and host are set, so this flag alone must keep the service from being asked.
    e.legal_data = false;
    // Counted beforehand and compared as a difference, so lines already in the log do not matter.
    const std::size_t before = count_lines("[kb_curate] yuandian_layer_unavailable class=prepare");
    const auto out = lookup_law_mentions(e, {{"民法典", "第五百八十五条", "", std::nullopt}});
    ASSERT_EQ(out.size(), 1u);
    // The ending is "元典未查", not asked, where a lookup with a binding would say "元典未取到" and a
    // reason.
    EXPECT_EQ(out[0].note, "法条库未配置；本机知识库没有；元典未查");
    EXPECT_TRUE(runs->call_ids.empty());
    EXPECT_EQ(count_lines("[kb_curate] yuandian_layer_unavailable class=prepare"), before + 1);
    // The same env is used again with no citations; the lookup must return before it logs or opens
    // the source.
    EXPECT_TRUE(lookup_law_mentions(e, {}).empty());
    EXPECT_EQ(count_lines("[kb_curate] yuandian_layer_unavailable class=prepare"), before + 1) << "an empty list opens nothing";
}

}  // namespace
}  // namespace qm::kb_curate
