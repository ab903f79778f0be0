/*
 * Checks the UUID functions and the random source through their public interface. Generated
 * identifiers are tested for form and uniqueness, and fixed texts are run through the parsers and
 * the predicates. Tables of cases drive most checks, and each failure prints the text concerned.
 * The tests share no state of their own and can run in any order.
 */
#include "foundation/core/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace qm::core {
namespace {

TEST(Uuid, NewV4IsCanonicalRandomAndVersioned) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_TRUE(is_canonical_uuid(id)) << id;
        ASSERT_TRUE(is_uuid_v4(id)) << id;
        // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters; index 19
        // likewise opens the fourth.
        ASSERT_EQ(id[14], '4');
        ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    // A set drops repeats, so the full count is reached only when all the identifiers differ.
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(Uuid, ParseAcceptsTheUsualFormsAndGivesTheCanonicalOne) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* text : {
             "67e55044-10b1-426f-9247-bb680e5fe0c8",
             "67E55044-10B1-426F-9247-BB680E5FE0C8",
             "67e5504410b1426f9247bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
         }) {
        EXPECT_EQ(parse_uuid(text), canonical) << text;
        EXPECT_TRUE(is_uuid(text)) << text;
    }
    EXPECT_EQ(parse_uuid_canonical("67E55044-10B1-426F-9247-BB680E5FE0C8"), canonical);
    // parse_uuid takes these three forms, but the stricter function must refuse them.
    for (const char* other : {"67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                              "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        EXPECT_EQ(parse_uuid_canonical(other), std::nullopt) << other;
    }
}

TEST(Uuid, ParseRefusesWithAReason) {
    struct Case {
        const char* text;
        // Compared as a prefix, so a row can fix the whole message or only its kind.
        const char* message_start;
    };
    // Groups are numbered from 0 but characters from 1. The row with six groups still has 36
    // characters, which shows that the group count is checked before the group lengths.
    const Case cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character"},  // nothing is trimmed
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid group length in group 4: expected 12, found 13"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36"},
        {"67e5504410b1-426f-9247-bb680e5fe0c8-", "invalid group length in group 0: expected 8, found 12"},
        {"67e55044-10b1-426f-9247bb680e5fe0c8-", "invalid group length in group 3"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"67e5504410b1426f9247bb680e5fe0cz", "invalid character"},
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid"},
        {"g", "invalid character"},
    };
    for (const auto& c : cases) {
        auto r = parse_uuid_detailed(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_TRUE(r.error().text().starts_with(c.message_start)) << c.text << " -> " << r.error().text();
        // is_uuid must agree with the detailed parser on every refused text.
        EXPECT_FALSE(is_uuid(c.text));
    }
}

TEST(Uuid, CanonicalAndVersionChecks) {
    struct Case {
        const char* text;
        bool canonical;
        bool v4;
    };
    // The two flags are independent: upper case is not canonical yet still version 4. In the row
    // with the other variant, byte 8 is 0xc2, whose top bits are 11 instead of 10.
    const Case cases[] = {
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", true, true},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", false, true},
        {"67e5504410b1426f9247bb680e5fe0c8", false, true},
        {"67e55044-10b1-126f-9247-bb680e5fe0c8", true, false},  // version 1
        {"67e55044-10b1-426f-c247-bb680e5fe0c8", true, false},  // Microsoft variant
        {"00000000-0000-0000-0000-000000000000", true, false},
        {"67e55044_10b1_426f_9247_bb680e5fe0c8", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_canonical_uuid(c.text), c.canonical) << c.text;
        EXPECT_EQ(is_uuid_v4(c.text), c.v4) << c.text;
    }
}

TEST(Random, BytesAreFreshEachTime) {
    EXPECT_EQ(random_bytes(0), "");
    const std::string a = random_bytes(32), b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal draws of 32 bytes are too unlikely to make this test fail by chance.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qm::core
