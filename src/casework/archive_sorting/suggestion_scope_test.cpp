/*
 * Checks suggestion_in_batch_scope against a table of suggestions and the stored JSON form against
 * a round trip. The table runs on one fixed set of sources and two lists of work units, one that
 * sends only part of the PDF and one that sends all of its windows, so the same suggestion can be
 * in scope for one list and out of scope for the other.
 */
#include <gtest/gtest.h>

#include "casework/archive_sorting/archive_sorting.h"

namespace qm::archive_sorting {
namespace {

using archive::PreparedSource;
using archive::SortWorkUnit;

std::vector<PreparedSource> sources() {
    // Thirty pages in three windows: i = 0 gives 1 to 10, i = 1 gives 11 to 20 and i = 2 gives 21
    // to 30. The image's single window has pages 0 to 0, meaning it has no page numbers.
    PreparedSource pdf{"证据.pdf", {}, 30, true};
    for (std::uint32_t i = 0; i < 3; ++i) pdf.windows.push_back({"正文\n", {}, i * 10 + 1, i * 10 + 10});
    PreparedSource image{"截图.png", {{"图中文字\n", {}, 0, 0}}, 1, false};
    PreparedSource empty{"空.pdf", {}, 0, true};
    return {pdf, image, empty};
}

// Code and source role are fixed, because the scope check does not read them.
SuggestionItem item(std::string rel, std::optional<std::uint32_t> start = {}, std::optional<std::uint32_t> end = {},
                    std::string candidate = "", std::string decision = "") {
    SuggestionItem s;
    s.rel_path = std::move(rel);
    s.code = "lt_1";
    s.source_role = "our";
    s.start = start;
    s.end = end;
    s.candidate_id = std::move(candidate);
    s.decision = std::move(decision);
    return s;
}

TEST(SuggestionScope, Table) {
    // This list leaves out the PDF's third window, pages 21 to 30, and its candidate belongs to
    // the second. The other list adds the third window and a unit for the PDF that has no windows
    // at all.
    const std::vector<SortWorkUnit> some{{std::nullopt, 0, 0}, {"s0w1c0", 0, 1}, {std::nullopt, 1, 0}};
    const std::vector<SortWorkUnit> all{{std::nullopt, 0, 0}, {"s0w1c0", 0, 1}, {std::nullopt, 0, 2}, {std::nullopt, 2, 0}};
    struct Case {
        const char* name;
        SuggestionItem s;
        // Points at one of the two lists above, which outlive the table.
        const std::vector<SortWorkUnit>* units;
        bool in_scope;
    };
    const Case cases[] = {
        {"range inside a sent window", item("证据.pdf", 2, 5), &some, true},
        {"range across two windows", item("证据.pdf", 8, 12), &some, false},
        {"range in an unsent window", item("证据.pdf", 22, 23), &some, false},
        {"range with the window's candidate", item("证据.pdf", 11, 12, "s0w1c0"), &some, true},
        {"range with a candidate of another window", item("证据.pdf", 2, 3, "s0w1c0"), &some, false},
        {"range with an unknown candidate", item("证据.pdf", 11, 12, "s0w1c9"), &some, false},
        {"end without start", item("证据.pdf", std::nullopt, 3), &some, false},
        {"start after end", item("证据.pdf", 5, 4), &some, false},
        {"whole PDF, some windows sent", item("证据.pdf"), &some, false},
        {"whole PDF, every window sent", item("证据.pdf"), &all, true},
        {"reject without pages", item("证据.pdf", {}, {}, "s0w1c0", "reject"), &some, true},
        {"image without pages", item("截图.png"), &some, true},
        {"image with a page", item("截图.png", 1, 1), &some, false},
        {"unsent source", item("其他.pdf"), &some, false},
        {"source without windows", item("空.pdf"), &all, false},
    };
    const auto srcs = sources();
    for (const Case& c : cases) EXPECT_EQ(suggestion_in_batch_scope(c.s, srcs, *c.units), c.in_scope) << c.name;
}

TEST(SuggestionScope, StoredFormRoundTrips) {
    SuggestionItem s = item("证据.pdf", 2, 5, "s0w0c1", "accept");
    // One half is exact in binary, so the float survives the way through JSON unchanged.
    s.confidence = 0.5f;
    s.reason = "起诉状";
    s.quote = "原告";
    const auto json = suggestion_item_json(s);
    // Comparing the keys as a list pins their order, which an equality test on the JSON value
    // might not show.
    std::vector<std::string> keys;
    for (const auto& [k, _] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"relPath", "code", "confidence", "reason", "sourceRole", "start", "end",
                                              "quote", "candidateId", "decision"}));
    auto back = suggestion_item_from_json(json);
    ASSERT_TRUE(back) << back.error();
    // Compares the JSON of the restored item and not the structs, which covers each stored field
    // at once.
    EXPECT_EQ(suggestion_item_json(*back), json);
    auto whole = suggestion_item_json(item("截图.png"));
    EXPECT_FALSE(whole.contains("start"));
    whole["extra"] = 1;
    EXPECT_TRUE(suggestion_item_from_json(whole)) << "unknown keys are ignored";
    // Leaving out a text member is an error on reading, unlike an extra key or missing pages.
    whole.erase("quote");
    EXPECT_FALSE(suggestion_item_from_json(whole));
}

}  // namespace
}  // namespace qm::archive_sorting
