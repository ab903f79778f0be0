/*
 * Exercises the record builder and its helpers with a fake check that logs each call. The tests
 * look at the records and also at the logged calls, which show which candidates were tried, in
 * what order, and whether the fallback ran. The cell count tests fix the size limit at its exact
 * boundary.
 */
#include "documents/charts/timeline_omission.h"

#include <gtest/gtest.h>

namespace qm::charts {
namespace {

using core::Json;

// A stand-in for the renderer's check: the shown text aligns when its
// characters appear in order in the quote (whitespace ignored); whatever of
// the quote is left over is one omitted piece.
struct FakeCheck {
    struct Call {
        // Owned copies, because the views handed to the check need not outlive the call.
        std::string id, shown, quote;
    };
    std::vector<Call> calls;

    EventOmissionCheck fn() {
        // The returned function points back at this object, so the FakeCheck must outlive it.
        // Calls from all events of a build gather in the one list.
        return [this](std::string_view id, std::string_view shown, std::string_view quote,
                      const std::optional<std::string>& body, const std::vector<std::string>& items,
                      const std::vector<std::string>* extra) {
            // The builder passes no extra terms, on the candidate path or on the fallback path.
            EXPECT_EQ(extra, nullptr);
            calls.push_back({std::string(id), std::string(shown), std::string(quote)});
            OmissionRecord r;
            r.id = id;
            r.shown = shown;
            r.source = remove_unicode_whitespace(quote);
            const std::string s = remove_unicode_whitespace(shown);
            std::size_t at = 0;
            std::string left;
            // One greedy pass over the bytes: for shown "签约" and source "双方签约" the bytes of "双方"
            // match nothing and go to left, then "签约" is used up and at reaches s.size().
            for (char c : r.source) {
                if (at < s.size() && s[at] == c) {
                    ++at;
                } else {
                    left.push_back(c);
                }
            }
            // An empty quote aligns with anything. Events without a quote therefore succeed on
            // their first candidate, and the fallback call comes back aligned too.
            r.aligned = r.source.empty() || at == s.size();
            if (r.aligned && !left.empty()) r.omitted.push_back(left);
            std::string dropped = body.value_or("");
            // The separator goes only between parts, so an event without a body does not start
            // with one.
            for (const auto& i : items) dropped += (dropped.empty() ? "" : "；") + i;
            if (!dropped.empty()) r.body_dropped = dropped;
            return r;
        };
    }
};

TEST(TimelineOmission, DocumentsWithoutEventsGiveNoRecords) {
    FakeCheck check;
    // One document for each early way out: not an object, no events key, events not an array, and
    // an empty array.
    for (const Json& doc : {Json::array(), Json::object(), Json{{"events", "x"}}, Json{{"events", Json::array()}}}) {
        EXPECT_TRUE(build_omission_records(doc, check.fn()).empty()) << doc.dump();
    }
    EXPECT_TRUE(check.calls.empty());
}

TEST(TimelineOmission, EveryElementGivesOneRecordAndIdsAreWrittenAsTheyCame) {
    FakeCheck check;
    const Json doc = {{"events", Json::array({
                                     Json{{"id", "e1"}, {"head", "签约"}, {"source", {{"quote", "双方 签约"}}}},
                                     7,
                                     Json{{"id", nullptr}, {"text", "x"}},
                                     Json{{"id", 12}, {"text", "x"}},
                                     Json{{"text", "x"}},
                                 })}};
    const auto records = build_omission_records(doc, check.fn());
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(omission_record_json(records[0]).dump(),
              R"({"id":"e1","shown":"签约","source":"双方签约","omitted":["双方"],"hits":[],"aligned":true})");
    // The element 7 has no candidates, so this record comes from the fallback call with empty
    // texts.
    EXPECT_EQ(omission_record_json(records[1]).dump(),
              R"({"id":"?","shown":"","source":"","omitted":[],"hits":[],"aligned":true})");
    EXPECT_EQ(records[2].id, "None");
    EXPECT_EQ(records[3].id, "12");
    EXPECT_EQ(records[4].id, "?");
}

TEST(TimelineOmission, CandidatesAreTriedInOrderUntilOneAligns) {
    FakeCheck check;
    const Json doc = {{"events", Json::array({
                                     Json{{"id", "a"}, {"head_short", ""}, {"head", "付款"}, {"source", {{"quote", "甲付款"}}}},
                                     Json{{"id", "b"}, {"head_short", "违约"}, {"head", "付款"}, {"text", "甲"},
                                          {"source", {{"quote", "甲付款"}}}},
                                     Json{{"id", "c"}, {"head_short", 5}, {"text", "只有文本"}},
                                 })}};
    const auto records = build_omission_records(doc, check.fn());
    EXPECT_EQ(records[0].shown, "付款") << "an empty head_short takes no part";
    EXPECT_EQ(records[1].shown, "付款") << "the first aligned candidate wins";
    EXPECT_EQ(records[2].shown, "只有文本");
    EXPECT_TRUE(records[2].aligned) << "without a quote the first candidate always aligns";
    EXPECT_TRUE(records[2].omitted.empty());
    // Event a takes one call, since its empty head_short is skipped. Event b takes two: "违约"
    // fails, "付款" aligns and "甲" is not tried. Event c takes one, its numeric head_short being
    // passed over.
    ASSERT_EQ(check.calls.size(), 4u);
    EXPECT_EQ(check.calls[1].shown, "违约");
    EXPECT_EQ(check.calls[2].shown, "付款");
}

TEST(TimelineOmission, NoAlignedCandidateGivesTheFallbackRecord) {
    FakeCheck check;
    const Json doc = {{"events", Json::array({Json{{"id", "f"},
                                                   {"head_short", " 不在 原文 "},
                                                   {"head", "也不在"},
                                                   {"body", "正文"},
                                                   {"items", Json::array({"一", 2, nullptr})},
                                                   {"source", {{"quote", "甲 乙\u3000丙"}}}}})}};
    const auto records = build_omission_records(doc, check.fn());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].shown, " 不在 原文 ") << "the first candidate, whitespace kept";
    // Both the ASCII space and the ideographic space U+3000 count as whitespace and are gone.
    EXPECT_EQ(records[0].source, "甲乙丙");
    EXPECT_TRUE(records[0].omitted.empty());
    // The number and the null appear as their JSON texts, and the body comes first.
    EXPECT_EQ(records[0].body_dropped, "正文；一；2；null");
    // Two candidates that fail, then the fallback call.
    ASSERT_EQ(check.calls.size(), 3u);
    EXPECT_EQ(check.calls[2].shown, "");
    EXPECT_EQ(check.calls[2].quote, "") << "the fallback check runs against the empty quote";
}

TEST(TimelineOmission, OverLongPairsArePassedOverBeforeAnyAlignment) {
    const std::string shown(999, 'a');
    const auto quote_of = [](std::size_t n) {
        std::string q;
        // Every tenth character, starting with the first, is wrapped in a space and a line feed.
        // The text has more bytes than n, but exactly n characters that count.
        for (std::size_t i = 0; i < n; ++i) q += (i % 10 == 0) ? " a\n" : "a";  // whitespace does not count
        return q;
    };
    // (999 + 1) × (1999 + 1) is the limit itself; one more quote character in the next line adds
    // another 1000 cells.
    EXPECT_EQ(omission_table_cells(shown, quote_of(1999)), 2'000'000u);
    EXPECT_EQ(omission_table_cells(shown, quote_of(2000)), 2'001'000u);

    for (const auto& [n, checked] : std::vector<std::pair<std::size_t, bool>>{{1999, true}, {2000, false}}) {
        FakeCheck check;
        const Json doc = {{"events", Json::array({Json{{"head", shown}, {"source", {{"quote", quote_of(n)}}}}})}};
        const auto records = build_omission_records(doc, check.fn());
        ASSERT_FALSE(check.calls.empty());
        // At 1999 the first call carries the candidate. At 2000 the pair is skipped, so the first
        // call is already the fallback with an empty shown text.
        EXPECT_EQ(check.calls[0].shown, checked ? shown : "") << n;
        // Holds on both paths, because the fallback puts the skipped candidate back into the
        // record.
        EXPECT_EQ(records[0].shown, shown);
    }
}

TEST(TimelineOmission, CellCountsAreCharactersWithoutWhitespace) {
    const std::string a(10, 'x');
    EXPECT_EQ(omission_table_cells("", ""), 1u);
    // The quote has no counted characters, which leaves (10 + 1) × (0 + 1).
    EXPECT_EQ(omission_table_cells(a, "\t \n"), 11u);
    // (2 + 1) × (1 + 1) = 6; counting bytes would give 7 × 4 = 28.
    EXPECT_EQ(omission_table_cells("甲乙", "丙"), 6u) << "characters, not bytes";
}

}  // namespace
}  // namespace qm::charts
