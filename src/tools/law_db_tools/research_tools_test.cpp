// The law tools of a standalone run by the law source choice: which tools,
// how each describes the library it works on, and what a call answers.
#include "tools/law_db_tools/research_tools.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/base/diagnostic_log.h"
#include "fakes/fake_law_semantic.h"
#include "law/law_db/law_db_test_support.h"
#include "law/law_db/location.h"
#include "law/law_semantic/law_semantic.h"
#include "law/law_source/outcomes.h"

namespace qm::law_db_tools {
namespace {

using core::Json;
using Names = std::vector<std::string>;

constexpr std::string_view kFixedNote =
    "不收部门规章和部门规范性文件；司法解释和批复不全。库内查不到不等于不存在，须改用元典或本地知识库。";
const Names kLawDbTools = {"law_db_get_article", "law_db_search", "law_db_verify", "law_db_get_articles"};

Names names_of(const host_tools::ToolSet& tools) {
    Names out;
    for (const auto& t : tools) out.push_back(t->name());
    return out;
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

class ResearchToolsTest : public law_db::testing::LawDbTest {
protected:
    void SetUp() override {
        LawDbTest::SetUp();
        law_source::clear_all_nas_failures();
        law_source::clear_nas_handshake_cache();
        law_semantic::clear_semantic_health_cache();
        create_settings();
        paths = v5_paths();
    }
    void choose(law_source::StoredChoice choice, std::optional<std::string> law_db_path) {
        ASSERT_TRUE(law_source::write_law_source_file(paths, choice).has_value());
        ASSERT_TRUE(law_db::save_law_db_path_setting(law_db_path).has_value());
    }
    base::V5Paths paths;
};

TEST_F(ResearchToolsTest, TheToolListFollowsTheChoiceAndItsProbe) {
    const std::string sample = sample_copy();
    const std::string broken = (base_ / "broken.db").string();
    write_text(broken, "这不是法条库");
    const std::string nas_url = "http://127.0.0.1:" + std::to_string(closed_port());
    struct Row {
        std::string name;
        law_source::StoredChoice stored;
        std::optional<std::string> law_db_path;
        Names tools;
        // What every law-database description ends with; empty without tools.
        std::string note_start;
        bool nas_wording = false;
    };
    using law_source::SourceKind;
    const std::vector<Row> rows = {
        {"off", {SourceKind::off, std::nullopt}, sample, {}, ""},
        {"not configured", {SourceKind::local, std::nullopt}, std::nullopt, {}, ""},
        {"unreadable file", {SourceKind::local, std::nullopt}, broken, {}, ""},
        {"the sample file", {SourceKind::local, std::nullopt}, sample, kLawDbTools, "本库现收："},
        {"NAS unreachable", {SourceKind::nas, nas_url}, std::nullopt,
         {"law_db_get_article", "law_db_search", "law_db_verify", "law_db_get_articles", "law_semantic_search"},
         std::string(kFixedNote), true},
        {"NAS address unusable", {SourceKind::nas, std::nullopt}, std::nullopt,
         {"law_db_get_article", "law_db_search", "law_db_verify", "law_db_get_articles", "law_semantic_search"},
         std::string(kFixedNote), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        choose(row.stored, row.law_db_path);
        const auto tools = assemble_workbench_law_tools(paths, std::nullopt, std::nullopt);
        EXPECT_EQ(names_of(tools), row.tools);
        for (const auto& tool : tools) {
            if (tool->name() == "law_semantic_search") {
                EXPECT_TRUE(tool->description().starts_with("按意思在 NAS 法条库里找条文")) << tool->description();
                continue;
            }
            const std::string text = tool->description();
            const auto blank = text.rfind(" " + row.note_start);
            ASSERT_NE(blank, std::string::npos) << text;
            EXPECT_TRUE(text.ends_with(kFixedNote)) << text;
            if (row.nas_wording) EXPECT_EQ(text.find("本机法条库"), std::string::npos) << text;
            EXPECT_EQ(text.find("只连用户自己的 NAS") != std::string::npos, row.nas_wording) << text;
            EXPECT_EQ(text.find("不联网") == std::string::npos, row.nas_wording) << text;
            if (row.note_start == "本库现收：") {
                EXPECT_NE(text.find("（按库内现行版本计，数据截至 2024-07-01）。"), std::string::npos) << text;
            }
        }
        if (tools.empty()) continue;
        // A call opens the tool's own copy of the choice; an unreachable NAS
        // is worded for the agent, the sample file answers.
        auto out = tools.front()->call(Json{{"law_name", "民法典"}, {"article_number", 585}}, {});
        if (row.nas_wording) {
            ASSERT_FALSE(out);
            EXPECT_TRUE(out.error().message.starts_with("NAS 法条库不可用：")) << out.error().message;
        } else {
            ASSERT_TRUE(out) << out.error().text();
            EXPECT_TRUE(Json::parse(out->content)["found"].get<bool>());
        }
    }
}

TEST_F(ResearchToolsTest, EachToolKeepsTheChoiceOfItsAssembly) {
    const std::string sample = sample_copy();
    choose({law_source::SourceKind::local, std::nullopt}, sample);
    const auto tools = assemble_workbench_law_tools(paths, std::nullopt, std::nullopt);
    ASSERT_EQ(names_of(tools), kLawDbTools);
    // The lawyer switches the source off afterwards: this run keeps its file,
    // a run assembled now gets no law tool.
    choose({law_source::SourceKind::off, std::nullopt}, sample);
    auto out = tools.front()->call(Json{{"law_name", "民法典"}, {"article_number", 585}}, {});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(assemble_workbench_law_tools(paths, std::nullopt, std::nullopt).empty());
}

TEST_F(ResearchToolsTest, TheLocalSemanticSearchNeedsAUsableAddressOfAReadyService) {
    choose({law_source::SourceKind::local, std::nullopt}, sample_copy());
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
    for (const std::string& address : {std::string("example.com:8011"), closed}) {
        SCOPED_TRACE(address);
        const auto tools = assemble_workbench_law_tools(paths, std::nullopt, address);
        EXPECT_EQ(names_of(tools), kLawDbTools);
    }
    bool refused_logged = false;
    for (const auto& line : base::recent_log_lines())
        refused_logged |= line.find("[law-semantic] 设置里的服务地址不合法，不注册语义检索：") != std::string::npos;
    EXPECT_TRUE(refused_logged);
}

TEST_F(ResearchToolsTest, ACaseBoundCallIsRefusedAndAMissWithAKnowledgeBaseCopyAnswersThatCopy) {
    choose({law_source::SourceKind::local, std::nullopt}, sample_copy());
    const auto kb = base_ / "kb";
    write_text(kb / "raw/notes/[国法]中华人民共和国消费者权益保护法.md",
               "# 中华人民共和国消费者权益保护法\n第五十五条 经营者提供商品或者服务有欺诈行为的，应当按照消费者的要求增加赔偿其受到的损失。\n");
    const auto tools = assemble_workbench_law_tools(paths, kb, std::nullopt);
    ASSERT_EQ(names_of(tools), kLawDbTools);

    host_tools::ToolCallContext in_case;
    in_case.case_id = "case-1";
    for (const auto& tool : tools) {
        auto refused = tool->call(Json{{"law_name", "民法典"}, {"article_number", 585}}, in_case);
        ASSERT_FALSE(refused) << tool->name();
        EXPECT_EQ(refused.error().message, "本机法条库工具只在写文书工作区可用，不进案件场景") << tool->name();
    }

    auto out = tools.front()->call(
        Json{{"law_name", "中华人民共和国消费者权益保护法"}, {"article_number", "第五十五条"}}, {});
    ASSERT_TRUE(out) << out.error().text();
    const Json r = Json::parse(out->content);
    EXPECT_EQ(r["name_status"], "law_not_in_library") << r.dump();
    EXPECT_EQ(r["yuandian"]["layer"], "本机知识库") << r.dump();
    EXPECT_NE(r["yuandian"].dump().find("经营者提供商品或者服务有欺诈行为的"), std::string::npos) << r.dump();
    EXPECT_EQ(out->credits_used, 0u);
}

Json proposal(const std::string& law, const std::string& number, const std::string& suffix, const std::string& date,
              double score) {
    return Json{{"law_name", law}, {"article_number", number}, {"article_suffix", suffix}, {"effective_date", date},
                {"score", score}};
}

// The local search by meaning reads each candidate back from the law file:
// what it reads is a hit, the rest is a lead with its score rounded, and an
// index built from another library version says so.
TEST_F(ResearchToolsTest, TheLocalSemanticSearchReadsItsCandidatesBack) {
    choose({law_source::SourceKind::local, std::nullopt}, sample_copy());
    qm::testing::FakeLawSemantic companion;
    std::string health = qm::testing::FakeLawSemantic::health_body();
    health.insert(1, R"("index_corpus_version":"older-2025.4",)");
    companion.set("/health", {200, health});
    companion.set("/search", {200, Json{{"items",
                                         {proposal("中华人民共和国民法典", "第五百八十五条", "", "2021-01-01", 0.8),
                                          proposal("中华人民共和国民法典", "第九百九十九条", "", "2021-01-01", 0.123456)}},
                                        {"model", "lsa-zh"}}
                                       .dump()});
    const auto tools = assemble_workbench_law_tools(paths, std::nullopt, std::to_string(companion.port()));
    ASSERT_EQ(names_of(tools).back(), "law_semantic_search");
    const auto& tool = *tools.back();
    EXPECT_TRUE(tool.description().starts_with("按意思在本机法条库里找条文")) << tool.description();

    auto out = tool.call(Json{{"query", "  违约了要赔多少  "}, {"k", 5}}, {});
    ASSERT_TRUE(out) << out.error().text();
    const Json r = Json::parse(out->content);
    EXPECT_EQ(r["query"], "违约了要赔多少");
    EXPECT_EQ(r["count"], 1);
    EXPECT_EQ(r["match_level"], "semantic");
    EXPECT_EQ(r["model"], "lsa-zh");
    EXPECT_EQ(r["source"], "本机法条库");
    ASSERT_EQ(r["hits"].size(), 1u);
    EXPECT_EQ(r["hits"][0]["article_number"], "第五百八十五条");
    ASSERT_EQ(r["unresolved"].size(), 1u);
    EXPECT_EQ(r["unresolved"][0]["article_number"], "第九百九十九条");
    EXPECT_DOUBLE_EQ(r["unresolved"][0]["score"].get<double>(), 0.1235);
    EXPECT_EQ(r["index_matches_law_db"], false);
    const std::string note = r["note"];
    EXPECT_NE(note.find("unresolved 共 1 条"), std::string::npos) << note;
    EXPECT_NE(note.find("语义索引的数据版本（older-2025.4）与本机法条库的数据版本（sample-2026.1）不一致"),
              std::string::npos)
        << note;
    EXPECT_EQ(companion.last("/search")->k, "5");

    // Arguments are checked before anything is asked.
    for (const Json& k : {Json(0), Json(21), Json(2.5), Json("3")}) {
        auto bad = tool.call(Json{{"query", "违约"}, {"k", k}}, {});
        ASSERT_FALSE(bad) << k.dump();
        EXPECT_EQ(bad.error().message, "k 应为 1–20 的整数") << k.dump();
    }
    // A service that went away is worded for the agent.
    companion.stop();
    auto down = tool.call(Json{{"query", "违约"}}, {});
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message.starts_with("本机语义检索服务不可用：")) << down.error().message;
}

TEST_F(ResearchToolsTest, ALocalServiceThatIsNotReadyGivesNoSemanticSearch) {
    choose({law_source::SourceKind::local, std::nullopt}, sample_copy());
    qm::testing::FakeLawSemantic companion;
    companion.set("/health", {200, qm::testing::FakeLawSemantic::health_body(false)});
    const std::string address = std::to_string(companion.port());
    EXPECT_EQ(names_of(assemble_workbench_law_tools(paths, std::nullopt, address)), kLawDbTools);
    // The answer is remembered: a second run asks nothing.
    EXPECT_EQ(names_of(assemble_workbench_law_tools(paths, std::nullopt, address)), kLawDbTools);
    EXPECT_EQ(companion.hits("/health"), 1);
}

TEST_F(ResearchToolsTest, TheReadBackAsksEachIdentityOnceAndKeepsTheRestAsLeads) {
    const std::string sample = sample_copy();
    auto db = law_db::open_law_db(sample);
    ASSERT_TRUE(db) << db.error().message();
    law_source::LawSource source{std::move(*db)};
    const law_db::LawArticleIdentityInput article{"中华人民共和国民法典", "第五百八十五条", "", "2021-01-01"};
    law_db::LawArticleIdentityInput undated = article;
    undated.effective_date.reset();
    const law_db::LawArticleIdentityInput unreadable{"中华人民共和国民法典", "某条", "", std::nullopt};
    const law_db::LawArticleIdentityInput absent{"中华人民共和国民法典", "第九百九十九条", "", "2021-01-01"};
    auto read = read_back_semantic_hits(
        source, {{article, 0.123456}, {article, 0.8}, {undated, 0.12344}, {unreadable, 0.5}, {absent, 0.4}});
    law_source::close_law_source(std::move(source));
    ASSERT_TRUE(read) << read.error().message();
    // The repeated identity is in neither list; the undated one is its own.
    ASSERT_GE(read->resolved.size(), 1u);
    EXPECT_DOUBLE_EQ(read->resolved[0].first, 0.1235);
    EXPECT_EQ(read->resolved[0].second.article_number, "第五百八十五条");
    EXPECT_EQ(read->resolved.size() + read->unresolved.size(), 4u);
    ASSERT_GE(read->unresolved.size(), 2u);
    EXPECT_EQ(read->unresolved[read->unresolved.size() - 2].identity.article_number, "某条");
    EXPECT_EQ(read->unresolved[read->unresolved.size() - 2].score, 0.5);
    EXPECT_EQ(read->unresolved.back().identity.article_number, "第九百九十九条");
    EXPECT_DOUBLE_EQ(round_semantic_score(0.12344), 0.1234);
}

TEST_F(ResearchToolsTest, TheNasSemanticSearchOnTheLocalFileSaysItHasNone) {
    const std::string sample = sample_copy();
    const auto tool = nas_law_semantic_tool(
        [sample]() -> ToolResult<law_source::LawSource> {
            auto db = law_db::open_law_db(sample);
            if (!db) return std::unexpected(law_source_tool_error(db.error()));
            return law_source::LawSource{std::move(*db)};
        },
        std::nullopt);
    auto out = tool->call(Json{{"query", "违约金过高怎么办"}}, {});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find("本机法条来源没有 NAS 语义检索"), std::string::npos) << out.error().message;
    bool logged = false;
    for (const auto& line : base::recent_log_lines()) logged |= line.find("[law-db] nas error: semantic_not_on_local") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Once an address has answered, later runs describe the library from what
// it said, even while it is down, without asking it again.
TEST_F(ResearchToolsTest, ANasAddressThatAnsweredOnceIsDescribedFromItsStoredFacts) {
    const std::string nas_url = "http://127.0.0.1:" + std::to_string(closed_port());
    choose({law_source::SourceKind::nas, nas_url}, std::nullopt);
    law_db::LawDbInfo info;
    info.corpus_version = "nas-2026.2";
    info.data_cutoff = "2026-01-31";
    info.coverage = std::vector<law_db::CoverageEntry>{{"未标类型", 5}, {"地方性法规", 300}, {"法律", 12}};
    auto address = law_source::parse_nas_address(nas_url);
    ASSERT_TRUE(address) << address.error();
    law_source::store_nas_info(address->base_url, info);

    const auto tools = assemble_workbench_law_tools(paths, std::nullopt, std::nullopt);
    ASSERT_EQ(tools.size(), 5u);
    const std::string search = tools[1]->description();
    EXPECT_TRUE(search.starts_with("在NAS 法条库里按关键词检索条文（零积分、只连用户自己的 NAS）")) << search;
    EXPECT_TRUE(search.ends_with(" 本库现收：法律 12、地方性法规 300、未标类型 5（按库内现行版本计，数据截至 "
                                 "2026-01-31）。" + std::string(kFixedNote)))
        << search;
    EXPECT_FALSE(law_source::nas_failure_state(address->base_url)) << "the probe asked nothing";
}

}  // namespace
}  // namespace qm::law_db_tools
