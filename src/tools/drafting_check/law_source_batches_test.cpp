// The law look-up over a NAS law service: the law name resolved once, the
// articles asked in batches, and a source that stops answering costing one
// batch, not one per batch.
#include <gtest/gtest.h>

#include "tools/drafting_check/drafting_check_internal.h"
#include "law/law_source/law_source_test_support.h"
#include "law/law_source/nas_client.h"

namespace qm::drafting_check {
namespace {

class DraftingNasTest : public law_source::testing::LawSourceTest {
protected:
    law_source::LawSource connect() {
        auto address = law_source::parse_nas_address(service_url());
        EXPECT_TRUE(address.has_value());
        auto client = law_source::connect_nas_law_client(*address, law_source::kLawSourceClientOptions,
                                                         law_source::fixed_nas_token(law_source::testing::kServiceToken));
        EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
        return law_source::LawSource{std::move(*client)};
    }
    static std::string sixty_one() {
        std::string text;
        for (int i = 1; i <= 61; ++i) text += "《民法典》第" + std::to_string(i * 10) + "条；";
        return text;
    }
};

TEST_F(DraftingNasTest, ServiceAnswersThroughBatches) {
    start_service(sample_copy("served.db"), law_source::testing::kServiceToken);
    auto source = std::make_shared<law_source::LawSource>(connect());
    DraftingCheckInputs in;
    in.today = "2026-06-01";
    in.open_law_source = [source] { return law_source::LawSourceOpen{law_source::SourceReady{std::move(*source)}}; };
    const auto citations = collect_law_citations("《民法典》第五百八十五条、第五百八十六条；《中华人民共和国民法典》第一条。");
    const auto r = look_up_law_citations(citations.entries, in);
    EXPECT_EQ(r.state, SourceState::opened);
    EXPECT_EQ(r.law_source, "NAS 法条库");
    ASSERT_EQ(r.outcomes.size(), 3u);
    EXPECT_EQ(r.outcomes[0].kind, LawLookupOutcome::Kind::Found);
    EXPECT_TRUE(r.outcomes[0].in_force);
    // The service answers a dated miss as a failed item, which the check
    // cannot tell from any other failed query: not confirmed.
    EXPECT_EQ(r.outcomes[1].kind, LawLookupOutcome::Kind::Failed);
    EXPECT_EQ(r.outcomes[1].note, "法条库这一条查询失败，未核对");
    EXPECT_EQ(r.outcomes[2].kind, LawLookupOutcome::Kind::Found);
}

TEST_F(DraftingNasTest, ASilentSourceCostsOneBatch) {
    start_service(sample_copy("served.db"), law_source::testing::kServiceToken);
    auto source = std::make_shared<law_source::LawSource>(connect());
    const std::uint16_t port = service->port();
    stop_service();
    law_source::testing::CountingListener listener(port);
    ASSERT_TRUE(listener.bound());
    DraftingCheckInputs in;
    in.today = "2026-06-01";
    in.open_law_source = [source] { return law_source::LawSourceOpen{law_source::SourceReady{std::move(*source)}}; };
    const auto citations = collect_law_citations(sixty_one());
    ASSERT_EQ(citations.entries.size(), 60u);
    const auto r = look_up_law_citations(citations.entries, in);
    std::set<std::string> notes;
    for (const auto& o : r.outcomes) {
        EXPECT_EQ(o.kind, LawLookupOutcome::Kind::Failed);
        notes.insert(o.note);
    }
    EXPECT_EQ(notes.size(), 1u);
    // One name resolution and one article batch reached the service.
    EXPECT_LE(listener.accepted(), 2);
    const auto [note, incomplete] = finish_law_source_note(citations.entries, r);
    EXPECT_TRUE(incomplete);
    EXPECT_EQ(note, *notes.begin());
}

}  // namespace
}  // namespace qm::drafting_check
