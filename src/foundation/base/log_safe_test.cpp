#include "foundation/base/log_safe.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "foundation/base/redaction.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"

namespace {

using qm::base::crash_entry_excerpts;
using qm::base::error_reference_label;

std::string ref_of(std::string_view text) { return "ref:" + qm::core::sha256_hex(text).substr(0, 8); }

TEST(ErrorReferenceLabel, KeepsLabelsAndAllowedWordsHashesTheRest) {
    constexpr std::array<std::string_view, 3> providers{"anthropic", "deepseek", "quillmark-custom"};
    struct Case {
        std::string_view text;
        bool unchanged;
    };
    const Case cases[] = {
        {"ref:0a1b2c3d", true},
        {"ref:00000000", true},
        {"ref:0A1B2C3D", false},   // upper-case digits are not our label
        {"ref:0a1b2c3", false},    // 11 characters
        {"ref:0a1b2c3d4", false},  // 13 characters
        {"ref:0a1b2c3g", false},
        {"REF:0a1b2c3d", false},
        {"deepseek", true},
        {"DeepSeek", false},  // the vocabulary is compared exactly
        {" deepseek", false},
        {"张三 13800138000", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const std::string label = error_reference_label(c.text, providers);
        EXPECT_EQ(label, c.unchanged ? std::string(c.text) : ref_of(c.text)) << c.text;
    }
}

TEST(ErrorReferenceLabel, EqualTextsGiveEqualLabelsAndEmptyNeedsListing) {
    EXPECT_EQ(error_reference_label("case-42"), error_reference_label("case-42"));
    EXPECT_NE(error_reference_label("case-42"), error_reference_label("case-43"));
    // SHA-256 of no bytes begins e3b0c442.
    EXPECT_EQ(error_reference_label(""), "ref:e3b0c442");
    EXPECT_EQ(error_reference_label("", {""}), "");
    EXPECT_EQ(error_reference_label("case", {"case"}), "case");
    // A label is a fixed point: labelling it again changes nothing.
    const std::string once = error_reference_label("provider secret detail");
    EXPECT_EQ(error_reference_label(once), once);
}

TEST(CrashEntryExcerpts, JoinsCutsAndRedactsEachEntryInOrder) {
    std::string long_line;
    for (int i = 0; i < 10'000; ++i) long_line += (i % 2) ? "崩" : "x";
    const std::vector<std::vector<std::string>> entries{
        {"==== crash 1", "line a", "line b"},
        {long_line},
        {"==== crash 3", "Authorization: Bearer sk-abcdefghijklmnopqrstuvwxyz0123456789"},
        {},
    };
    const auto out = crash_entry_excerpts(entries);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "==== crash 1\nline a\nline b");
    EXPECT_EQ(qm::core::count_scalars(out[1]), 4000u);
    EXPECT_EQ(out[1], qm::core::prefix_scalars(long_line, 4000));
    EXPECT_EQ(out[2], qm::base::redact_secrets(
                          "==== crash 3\nAuthorization: Bearer sk-abcdefghijklmnopqrstuvwxyz0123456789"));
    EXPECT_EQ(out[2].find("sk-abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_EQ(out[3], "");
}

TEST(CrashEntryExcerpts, CutComesBeforeRedaction) {
    // A secret that straddles the 4000th character is cut first; what is
    // left of it must still not survive in the clear.
    const std::string secret = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
    std::string entry(3990, 'a');
    entry += ' ';
    entry += secret;
    const auto out = crash_entry_excerpts(std::vector<std::vector<std::string>>{{entry}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], qm::base::redact_secrets(qm::core::prefix_scalars(entry, 4000)));
}

}  // namespace
