#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "projects/bankruptcy/submissions/submission_journal.h"
#include "projects/bankruptcy/submissions/submission_views.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// A Feishu time cell reads as the same instant through the look-ups and the
// projection: a text, a whole number of milliseconds in either JSON number
// form, and nothing for a fraction of a millisecond or a value out of range.
TEST(SubmissionCellTimes, BothReadersTakeWholeNumbersInEitherForm) {
    struct Case {
        Json cell;
        std::optional<std::int64_t> millis;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {1706918400000, 1706918400000, "2024-02-03T00:00:00.000Z"},
        {1706918400000.0, 1706918400000, "2024-02-03T00:00:00.000Z"},
        {1706918400123.0, 1706918400123, "2024-02-03T00:00:00.123Z"},
        {-1000.0, -1000, "1969-12-31T23:59:59.000Z"},
        {"2024-02-03T08:00:00+08:00", 1706918400000, "2024-02-03T00:00:00.000Z"},
        {1706918400000.5, std::nullopt, std::nullopt},
        {0.25, std::nullopt, std::nullopt},
        {1e300, std::nullopt, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
        {std::nan(""), std::nullopt, std::nullopt},
        {Json(), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell.dump());
        EXPECT_EQ(cell_instant_millis(c.cell), c.millis);
        EXPECT_EQ(normalize_cell_time(&c.cell), c.text);
    }
}

}  // namespace
}  // namespace qm::bankruptcy
