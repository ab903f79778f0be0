/*
 * Checks the query rules, the two searches, the short failure texts, the search over several terms
 * and the tool gate against an in-process fake of the service. The fake supplies a canned answer
 * per path and records the requests, so tests can assert what was sent as well as what came back.
 * Log checks compare counts before and after a call, because the recent log is shared by the whole
 * process.
 */
#include "law/law_semantic/searches.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "fakes/fake_law_semantic.h"
#include "law/law_semantic/health.h"

namespace qm::law_semantic {
namespace {

using testing::FakeLawSemantic;

std::size_t log_count(std::string_view text) {
    const auto lines = base::recent_log_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

// Builds n characters of three UTF-8 bytes each, so a limit wrongly measured in bytes would fail
// at 300.
std::string chars(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "法";
    return s;
}

// One hit as the service writes it, as a JSON object. The path is pasted in unescaped, so it must
// hold no quotes or backslashes.
std::string kb_item(const std::string& path, double score) {
    return R"({"path":")" + path + R"(","file_hash":")" + std::string(64, 'a') + R"(","start":0,"end":9,"score":)" +
           std::to_string(score) + "}";
}

TEST(SemanticQuery, ChecksTheTrimmedText) {
    EXPECT_EQ(validate_semantic_query("   ").error(), "query 不能为空");
    EXPECT_EQ(validate_semantic_query(chars(300)).value(), chars(300));
    EXPECT_EQ(validate_semantic_query(chars(301)).error(), "query 过长（最多 300 字）");
    // The length 3 is given explicitly; built from the bare literal, the string would end at the
    // NUL and the query would be a valid "a".
    EXPECT_EQ(validate_semantic_query(std::string("a\0b", 3)).error(), "query 含非法字符");
    EXPECT_EQ(validate_semantic_query("  违约金  ").value(), "违约金");
    EXPECT_EQ(clamp_semantic_limit(0), 1u);
    EXPECT_EQ(clamp_semantic_limit(80), 50u);
}

class SemanticSearches : public ::testing::Test {
protected:
    // Health answers are remembered beyond one test, so an old one could otherwise answer for this
    // test's fake and upset the hit counts.
    void SetUp() override { clear_semantic_health_cache(); }
    FakeLawSemantic fake;
    std::uint16_t port() const { return static_cast<std::uint16_t>(fake.port()); }
};

TEST_F(SemanticSearches, RefusedQueriesAreLoggedAndNeverSent) {
    const auto before = log_count("[law-semantic] 检索失败：query 不能为空");
    auto r = search_semantic_laws(port(), "  ", 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), LawSemanticError::refused_with("query 不能为空"));
    EXPECT_EQ(log_count("[law-semantic] 检索失败：query 不能为空"), before + 1);
    EXPECT_EQ(fake.hits("/search"), 0);
}

TEST_F(SemanticSearches, KbSearchSendsTrimmedQueryAndClampedK) {
    std::string items;
    // The scores rise from 0 to 59 in the order sent. Since p59 is expected in front, the hits
    // must come back with the best score first, cut from 60 to 50.
    for (int i = 0; i < 60; ++i) items += (i ? "," : "") + kb_item("p" + std::to_string(i), i);
    fake.set("/kb/search", {200, R"({"items":[)" + items + "]}"});
    auto hits = search_semantic_kb(port(), " 物业费 ", 80);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 50u);
    EXPECT_EQ(hits->front().path, "p59");
    EXPECT_EQ(fake.last("/kb/search")->q, "物业费");
    EXPECT_EQ(fake.last("/kb/search")->k, "50");
}

TEST_F(SemanticSearches, KbErrorTexts) {
    EXPECT_EQ(kb_search_error_text(LawSemanticError::of(LawSemanticErrorKind::unreachable)), "本机语义检索服务没开");
    EXPECT_EQ(kb_search_error_text(LawSemanticError::bad_status_of(404)), "服务没带知识库");
    EXPECT_EQ(kb_search_error_text(LawSemanticError::bad_status_of(500)), "本机语义检索服务返回异常状态 500");
    EXPECT_EQ(kb_search_error_text(LawSemanticError::of(LawSemanticErrorKind::index_not_ready)), "知识库索引还在建");
}

TEST_F(SemanticSearches, MultiTermSearchChecksTheServiceFirst) {
    const std::string root = "0123456789abcdef";
    struct Case {
        std::string health;
        std::string text;
    };
    const std::string no_kb = R"({"model":"m","ready":true,"version":"0.2.0"})";
    // This body has no version field, yet the expected text is the one about the index still being
    // built: a missing version passes the version check.
    const std::string kb_building =
        R"({"model":"m","ready":true,"kb":{"root_hash":"0123456789abcdef","ready":false}})";
    const Case cases[] = {
        {FakeLawSemantic::health_body(true, root, "0.1.9"), "服务版本不支持知识库"},
        {no_kb, "服务没带知识库"},
        {kb_building, "知识库索引还在建"},
        {FakeLawSemantic::health_body(true, "fedcba9876543210"), "服务索引的不是当前知识库"},
    };
    for (const auto& c : cases) {
        fake.set("/health", {200, c.health});
        auto r = search_kb_semantic_terms(port(), root, {"a", "b"}, 5);
        EXPECT_EQ(r.text, c.text);
        EXPECT_TRUE(r.lists.empty());
    }
    // The four refusals above came from the health answer alone, so no term was sent.
    EXPECT_EQ(fake.hits("/kb/search"), 0);

    // The law index not being ready does not stop a knowledge-base search.
    fake.set("/health", {200, FakeLawSemantic::health_body(false, root)});
    fake.set("/kb/search", {200, R"({"items":[)" + kb_item("x.md", 1) + "]}"});
    // The blank term is refused before sending and leaves an empty list in the middle. As the
    // other two succeed, the result carries no text.
    auto ok = search_kb_semantic_terms(port(), root, {"甲", "  ", "乙"}, 5);
    EXPECT_FALSE(ok.text);
    ASSERT_EQ(ok.lists.size(), 3u);
    EXPECT_EQ(ok.lists[0].size(), 1u);
    EXPECT_TRUE(ok.lists[1].empty());  // the blank term was refused
    EXPECT_EQ(ok.lists[2].size(), 1u);

    fake.set("/kb/search", {404, ""});
    // With every term failing the text is set, while the three empty lists remain in place.
    auto failed = search_kb_semantic_terms(port(), root, {"甲", "乙", "丙"}, 5);
    EXPECT_EQ(failed.text, "服务没带知识库");
    EXPECT_EQ(failed.lists.size(), 3u);

    // The port is read before the fake stops, so the last request goes to an address where nothing
    // listens any more.
    const std::uint16_t gone = port();
    fake.stop();
    EXPECT_EQ(search_kb_semantic_terms(gone, root, {"甲"}, 5).text, "本机语义检索服务没开");
}

TEST_F(SemanticSearches, TheWorkbenchToolNeedsAValidAddressAndAReadyService) {
    EXPECT_FALSE(semantic_tool_port(std::nullopt));
    const auto before = log_count("[law-semantic] 设置里的服务地址不合法，不注册语义检索：只接受本机地址");
    EXPECT_FALSE(semantic_tool_port("localhost:8011"));
    EXPECT_EQ(log_count("[law-semantic] 设置里的服务地址不合法，不注册语义检索：只接受本机地址"), before + 1);
    EXPECT_EQ(semantic_tool_port(std::to_string(fake.port())), port());

    // The ready answer from the call above is still remembered; without clearing it, the unready
    // body would not be asked for.
    clear_semantic_health_cache();
    fake.set("/health", {200, FakeLawSemantic::health_body(false)});
    EXPECT_FALSE(semantic_tool_port(std::to_string(fake.port())));
    EXPECT_FALSE(semantic_tool_port(std::to_string(fake.port())));
    EXPECT_EQ(fake.hits("/health"), 2);  // one for the ready answer, one for the unready: then remembered
}

}  // namespace
}  // namespace qm::law_semantic
