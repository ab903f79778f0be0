/*
 * Pins down how a research ledger is written to JSON, how stored marks are laid onto its rows, how
 * a row is looked up, and how the group-adopt decision sorts a statute. The tests build ledgers in
 * memory from one statute builder and touch no database. Marks travel from a map keyed by item key
 * into the rows, and from there into the written document, so marks must be applied before the
 * ledger is written. Key order and exact dumps are compared, which makes the JSON layout part of
 * what is checked.
 */
#include "tools/legal_research/ledger_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::legal_research {
namespace {

// Two digests of 64 characters, the length of a SHA-256 in hex. They differ so that a mark can
// carry a hash that does or does not match its row.
const std::string kHashA(64, 'a'), kHashB(64, 'b');

// Derives each key from `n`: "1" gives row key "lawdb:1", a second target key "lawdb:1-again" and
// item key "stat:1". The differing prefixes let a test notice when a row key is taken for an item
// key.
StatuteRow statute(const std::string& n, RetrievalLevel retrieval = RetrievalLevel::FullText,
                   std::optional<std::string> hash = kHashA) {
    StatuteRow r;
    r.key = "lawdb:" + n;
    r.target_keys = {"lawdb:" + n, "lawdb:" + n + "-again"};
    r.identity.law_key = "中华人民共和国民法典";
    r.identity.article = n;
    r.retrieval = retrieval;
    r.text.content_hash = hash;
    r.host.item_key = "stat:" + n;
    // A row built without a hash gets no content keys either, so it offers nothing to compare a
    // stored mark with.
    if (hash) r.host.content_keys = MarkContentKeys{*hash, "", 0};
    return r;
}

// Returns the keys in iteration order. The expected lists are not alphabetical, so these checks
// also need a JSON object that keeps insertion order.
std::vector<std::string> keys(const core::Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(LedgerPacket, AConversationWithoutCallsHasEmptyListsAndZeroTotals) {
    ResearchLedger ledger;
    ledger.scope.data_space_id = "ds";
    const core::Json j = write_research_ledger(ledger);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"schema", "scope", "generatedAt", "framing", "statutes", "cases",
                                                 "kbCases", "kbMaterials", "draft", "openIssues", "retrievalLog",
                                                 "limits"}));
    EXPECT_EQ(j["schema"], "quillmark.research_ledger/1");
    EXPECT_TRUE(j["statutes"].empty() && j["statutes"].is_array());
    EXPECT_TRUE(j["draft"].is_null());
    // Compared as a string, so the providers must appear with zero counts even when nothing was
    // called, and in this order.
    EXPECT_EQ(j["retrievalLog"]["totals"].dump(),
              R"({"credits":0,"elapsedMs":0,"byProvider":{"law_db":{"calls":0,"items":0},)"
              R"("local_kb":{"calls":0,"items":0},"yuandian":{"calls":0,"items":0}}})");
    // Streaming the key into the failure message shows which limit was not false.
    for (const auto& [k, v] : j["limits"].items()) EXPECT_EQ(v, false) << k;
}

TEST(LedgerPacket, StoredMarksLandOnTheirRowsAndLapseWhenTheTextChanged) {
    ResearchLedger ledger;
    ledger.statutes = {statute("1"), statute("2"), statute("3")};
    CaseRow c;
    c.key = c.host.item_key = "case:9";
    c.text.content_hash = kHashA;
    c.host.content_keys = MarkContentKeys{kHashA, "", 0};
    ledger.cases = {c};
    // The first mark carries the row's own hash, the second a different one, and the third none.
    const StoredResearchMarks marks{
        {"stat:1", {MarkState::Adopted, "", kHashA, "t1"}},
        {"stat:2", {MarkState::Adopted, "核过", kHashB, "t2"}},
        {"case:9", {MarkState::Excluded, "", std::nullopt, "t3"}},
        {"lawdb:3", {MarkState::Pending, "", std::nullopt, "t4"}},  // a row key is not an item key
    };
    apply_research_marks(ledger, marks);
    EXPECT_EQ(ledger.statutes[0].mark.state, MarkState::Adopted);
    EXPECT_FALSE(ledger.statutes[0].mark.stale);
    // The mark was stored against kHashB while the row now holds kHashA. It turns stale but keeps
    // its note, so the lawyer's words are not lost.
    EXPECT_TRUE(ledger.statutes[1].mark.stale);
    EXPECT_EQ(ledger.statutes[1].mark.note, "核过");
    // The only mark aimed at statute 3 is filed under "lawdb:3", while its item key is "stat:3",
    // so the row stays unmarked.
    EXPECT_EQ(ledger.statutes[2].mark.state, MarkState::Unmarked);
    EXPECT_EQ(ledger.cases[0].mark.state, MarkState::Excluded);

    const core::Json mark = write_research_ledger(ledger)["statutes"][1]["mark"];
    EXPECT_EQ(mark.dump(), R"({"state":"adopted","note":"核过","at":"t2","origin":"lawyer","stale":true,"unverifiable":false})");
}

TEST(LedgerPacket, ItemsAreFoundByKeyOrTargetKeyStatutesFirst) {
    ResearchLedger ledger;
    ledger.statutes = {statute("1"), statute("2", RetrievalLevel::SearchHit, std::nullopt)};
    CaseRow c;
    c.key = c.host.item_key = "case:9";
    // Shares "lawdb:2-again" with statute 2 on purpose, to force a choice between the two lists.
    c.target_keys = {"case:9", "lawdb:2-again"};
    c.retrieval = RetrievalLevel::FullText;
    c.text.content_hash = kHashB;
    ledger.cases = {c};

    auto by_target = find_research_item(ledger, "lawdb:1-again");
    ASSERT_TRUE(by_target);
    EXPECT_EQ(by_target->item_key, "stat:1");
    EXPECT_EQ(by_target->content_hash, kHashA);

    auto hit = find_research_item(ledger, "lawdb:2-again");  // a statute wins over a case with the same key
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->item_key, "stat:2");
    EXPECT_EQ(hit->retrieval, RetrievalLevel::SearchHit);
    // The case holds kHashB, so an empty hash here confirms that nothing from the case leaked into
    // the statute's result.
    EXPECT_FALSE(hit->content_hash);

    auto the_case = find_research_item(ledger, "case:9");
    ASSERT_TRUE(the_case);
    EXPECT_EQ(the_case->content_hash, kHashB);
    // The trailing space makes this a different key: the lookup matches exactly and does not trim.
    EXPECT_FALSE(find_research_item(ledger, "lawdb:1 "));
}

TEST(LedgerAdoptGroup, EachArticleIsCountedOnceByTheFirstRuleThatFits) {
    struct Case {
        const char* what;
        StatuteRow row;
        AdoptDecision expected;
    };
    // Takes the row by value, changes that copy and returns it, so each table entry departs from
    // the base row by its own change alone.
    auto with = [](StatuteRow r, auto change) {
        change(r);
        return r;
    };
    const Case cases[] = {
        {"unmarked effective full text", statute("1"), AdoptDecision::Adopt},
        {"unknown validity", with(statute("1"), [](auto& r) { r.validity.status = ValidityStatus::Unknown; }),
         AdoptDecision::Adopt},
        {"already adopted", with(statute("1"), [](auto& r) { r.mark.state = MarkState::Adopted; }),
         AdoptDecision::AlreadyAdopted},
        {"pending kept", with(statute("1"), [](auto& r) { r.mark.state = MarkState::Pending; }), AdoptDecision::Kept},
        {"excluded kept", with(statute("1"), [](auto& r) { r.mark.state = MarkState::Excluded; }), AdoptDecision::Kept},
        {"search hit", statute("1", RetrievalLevel::SearchHit, std::nullopt), AdoptDecision::SkippedNotFullText},
        {"full text without digest", statute("1", RetrievalLevel::FullText, std::nullopt),
         AdoptDecision::SkippedNotFullText},
        {"repealed", with(statute("1"), [](auto& r) { r.validity.status = ValidityStatus::Repealed; }),
         AdoptDecision::SkippedNonCurrent},
        {"non current", with(statute("1"), [](auto& r) { r.validity.status = ValidityStatus::NonCurrent; }),
         AdoptDecision::SkippedNonCurrent},
        {"conflict", with(statute("1"), [](auto& r) { r.cross_check.state = CrossCheckState::Conflict; }),
         AdoptDecision::SkippedConflict},
        {"stale adopted", with(statute("1"), [](auto& r) {
             // This row is both adopted and stale, and SkippedStale is expected, so staleness has
             // to be tested before the already-adopted rule.
             r.mark.state = MarkState::Adopted;
             r.mark.stale = true;
         }),
         AdoptDecision::SkippedStale},
    };
    for (const Case& c : cases) EXPECT_EQ(adopt_decision(c.row), c.expected) << c.what;

    // Sets two counters and leaves the rest at their defaults; the key list shows that zero counts
    // are still written.
    AdoptLawGroupResult result;
    result.adopted = 2;
    result.skipped_stale = 1;
    const core::Json j = write_adopt_law_group_result(result);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"ledger", "adopted", "alreadyAdopted", "kept", "skippedNotFullText",
                                                 "skippedNonCurrent", "skippedConflict", "skippedStale"}));
    EXPECT_EQ(j["adopted"], 2);
    // Even a default ledger inside the result is written as a full document with its schema.
    EXPECT_EQ(j["ledger"]["schema"], "quillmark.research_ledger/1");
}

}  // namespace
}  // namespace qm::legal_research
