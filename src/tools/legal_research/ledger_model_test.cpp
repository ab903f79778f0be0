/*
 * Pins how a research call is classed, labelled and spelled in the packet, checking the functions
 * of ledger_model.h against literal expectations. Classification runs from a table of tool, source
 * kind and law source; the remaining tests call one helper at a time. The functions take only
 * their arguments here, so the tests share no state and can run in any order.
 */
#include "tools/legal_research/ledger_model.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::legal_research {
namespace {

// The tool's name is weighed before the source kind: law_db_search with kind "cache" still classes
// as LawDb, and read_kb_file with "external" still as LocalKb. For the other tools the kind
// decides, and their law source changes nothing: search_laws with Nas and no kind gets no via.
TEST(LedgerProviderClass, FirstMatchingRuleWins) {
    struct Case {
        const char* tool;
        std::optional<std::string> kind;
        CallLawSource source;
        ProviderKind provider;
        std::optional<LawVia> via;
        BodySource body;
    };
    // The last two rows differ only in kind: "local_file" moves get_law_article to LocalKb, while
    // "local_card" leaves it with Yuandian, without a via and with an Unknown body.
    const Case cases[] = {
        {"law_db_get_article", std::nullopt, CallLawSource::Local, ProviderKind::LawDb, LawVia::Local, BodySource::LawDb},
        {"law_db_search", "cache", CallLawSource::Nas, ProviderKind::LawDb, LawVia::Nas, BodySource::LawDb},
        {"law_semantic_search", std::nullopt, CallLawSource::Other, ProviderKind::LawDb, LawVia::Local,
         BodySource::LawDb},
        {"read_kb_file", "external", CallLawSource::Local, ProviderKind::LocalKb, LawVia::Local, BodySource::LocalKb},
        {"search_laws", std::nullopt, CallLawSource::Nas, ProviderKind::Yuandian, std::nullopt, BodySource::Unknown},
        {"search_laws", "cache", CallLawSource::Local, ProviderKind::Yuandian, LawVia::Cache,
         BodySource::YuandianCache},
        {"get_case_detail", "external", CallLawSource::Local, ProviderKind::Yuandian, LawVia::External,
         BodySource::YuandianOnline},
        {"get_law_article", "local_file", CallLawSource::Local, ProviderKind::LocalKb, LawVia::Local,
         BodySource::LocalKb},
        {"get_law_article", "local_card", CallLawSource::Local, ProviderKind::Yuandian, std::nullopt,
         BodySource::Unknown},
    };
    for (const Case& c : cases) {
        const ProviderClass got = classify_research_call(c.tool, c.kind, c.source);
        // The tool and kind are streamed because the loop shares these lines; "-" stands for an
        // absent kind.
        EXPECT_EQ(got.provider, c.provider) << c.tool << " " << c.kind.value_or("-");
        EXPECT_EQ(got.via, c.via) << c.tool << " " << c.kind.value_or("-");
        EXPECT_EQ(got.body, c.body) << c.tool << " " << c.kind.value_or("-");
    }
}

TEST(LedgerToolLabels, NasNamesOnlyTheLawDatabaseTools) {
    EXPECT_EQ(research_tool_label("law_db_get_articles", CallLawSource::Local), "批量读取本机法条库条文");
    EXPECT_EQ(research_tool_label("law_db_get_articles", CallLawSource::Nas), "批量读取 NAS 法条库条文");
    EXPECT_EQ(research_tool_label("law_db_verify", CallLawSource::Nas), "核验 NAS 法条库引文");
    EXPECT_EQ(research_tool_label("law_db_search", CallLawSource::Other), "检索本机法条库");
    EXPECT_EQ(research_tool_label("search_laws", CallLawSource::Nas), "检索法律法规");
    EXPECT_EQ(research_tool_label("read_kb_file", CallLawSource::Nas), "读取知识库材料");
    // A tool outside the ledger yields an empty optional, not an empty label.
    EXPECT_FALSE(research_tool_label("create_workspace_file", CallLawSource::Local));
}

// The match is exact and case-sensitive: "NAS" becomes Other, which the tests above label and
// route as the local library.
TEST(LedgerCallLawSource, AbsentEmptyOrLocalIsTheLocalFile) {
    EXPECT_EQ(read_call_law_source(std::nullopt), CallLawSource::Local);
    EXPECT_EQ(read_call_law_source(""), CallLawSource::Local);
    EXPECT_EQ(read_call_law_source("local"), CallLawSource::Local);
    EXPECT_EQ(read_call_law_source("nas"), CallLawSource::Nas);
    EXPECT_EQ(read_call_law_source("NAS"), CallLawSource::Other);
}

TEST(LedgerSourceLabels, LocalKindsAndTheService) {
    EXPECT_EQ(research_source_label("local_file"), "本机知识库（法规全文）");
    EXPECT_EQ(research_source_label("local_card"), "本机知识库（来源卡）");
    EXPECT_EQ(research_source_label("local_collected"), "本机知识库（收录原文）");
    EXPECT_EQ(research_source_label("cache"), "元典（本机缓存）");
    EXPECT_EQ(research_source_label("external"), "元典");
    EXPECT_EQ(research_source_label(std::nullopt), "元典");
    EXPECT_TRUE(is_local_kb_source_kind("local_collected"));
    // The shared "local_" prefix is not enough; the kind itself must be known.
    EXPECT_FALSE(is_local_kb_source_kind("local_other"));
    EXPECT_FALSE(is_local_kb_source_kind("cache"));
}

// Samples at least one value of each of the nine enumerations. BodySource::None is the string
// "none", not a JSON null.
TEST(LedgerEnumTexts, AsThePacketWritesThem) {
    EXPECT_EQ(ledger_text(BodySource::YuandianOnline), "yuandian_online");
    EXPECT_EQ(ledger_text(BodySource::None), "none");
    EXPECT_EQ(ledger_text(RetrievalLevel::MentionedOnly), "mentioned_only");
    EXPECT_EQ(ledger_text(SourceRole::VerifyHit), "verify_hit");
    EXPECT_EQ(ledger_text(ValidityStatus::NonCurrent), "non_current");
    EXPECT_EQ(ledger_text(CrossCheckState::SingleSource), "single_source");
    EXPECT_EQ(ledger_text(ProviderKind::Yuandian), "yuandian");
    EXPECT_EQ(ledger_text(LawVia::External), "external");
    EXPECT_EQ(ledger_text(DraftMarkMode::Unconfirmed), "unconfirmed");
    EXPECT_EQ(ledger_text(LedgerOrigin::Lawyer), "lawyer");
}

}  // namespace
}  // namespace qm::legal_research
