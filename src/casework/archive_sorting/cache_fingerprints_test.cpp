/*
 * Pins the exact bytes behind the digests by comparing them with hand-written SHA-256 inputs, and
 * checks that moved separators, duplicates and order count as intended.
 */
#include <gtest/gtest.h>

#include "casework/archive_sorting/archive_sorting.h"
#include "foundation/core/hash.h"

namespace qm::archive_sorting {
namespace {

TEST(CacheFingerprints, SeparatorsKeepKindAndPayloadApart) {
    EXPECT_NE(archive_cache_digest("a", ""), archive_cache_digest("", "a"));
    // The literal is split because "c" is a hex digit and would be read as part of the \xff
    // escape. The spelled-out version must follow kPreprocessCacheRuleVersion.
    EXPECT_EQ(archive_cache_digest("ctx", "x"), core::sha256_hex("archive-preprocess-cache/9\xff" "ctx\xff" "x"));
    EXPECT_EQ(fingerprint_of_parts("deepseek", "https://h", "m"), core::sha256_hex("deepseek\xffhttps://h\xffm\xff"));
    EXPECT_NE(fingerprint_of_parts("ab", "", "c"), fingerprint_of_parts("a", "b", "c"));
    EXPECT_EQ(archive_cache_digest("ctx", "x").size(), 64u);
}

TEST(CacheFingerprints, FeatureDigestIgnoresOrder) {
    EXPECT_EQ(image_feature_digest({"b", "a", "c"}), image_feature_digest({"c", "b", "a"}));
    EXPECT_EQ(image_feature_digest({"b", "a"}), archive_cache_digest("image-features", "a\x1e" "b"));
    EXPECT_NE(image_feature_digest({"a", "b"}), image_feature_digest({"ab"}));
    EXPECT_NE(image_feature_digest({"a"}), image_feature_digest({"a", "a"}));
}

}  // namespace
}  // namespace qm::archive_sorting
