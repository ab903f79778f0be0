/*
 * Runs json_int64 over a table of values and expects a number for integers within the signed
 * 64-bit range and nothing for the others.
 */
#include "foundation/core/json_number.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(JsonInt64, OnlyIntegersThatFitASignedSixtyFourBitValue) {
    struct Case {
        Json value;
        std::optional<std::int64_t> want;
    };
    // The two unsigned values in the middle sit on either side of the limit: the first equals the
    // signed maximum and is kept, the next is one more and gives nothing.
    const Case cases[] = {
        {Json(0), 0},
        {Json(-5), -5},
        {Json(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
        {Json(std::uint64_t{9'223'372'036'854'775'807ull}), std::numeric_limits<std::int64_t>::max()},
        {Json(std::uint64_t{9'223'372'036'854'775'808ull}), std::nullopt},
        {Json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
        {Json(1.0), std::nullopt},
        {Json("7"), std::nullopt},
        {Json(true), std::nullopt},
        {Json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_int64(c.value), c.want) << c.value.dump();
}

}  // namespace
}  // namespace qm::core
