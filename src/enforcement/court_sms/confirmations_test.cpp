/*
 * Checks the digests against fixed lengths, a published HMAC example and pairs of inputs that must
 * or must not agree, then runs the case-number rules over a small table. Fresh random tokens serve
 * as references, so those checks compare digests with each other instead of with stored values.
 */
#include "enforcement/court_sms/confirmations.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <array>

#include "foundation/core/hash.h"

namespace qm::court_sms {
namespace {

// Byte i is i * 7 + 1, running 1, 8, 15 up to 218, so no two bytes are equal and none wraps.
const std::array<unsigned char, 32> kKey = [] {
    std::array<unsigned char, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 1);
    return k;
}();

// The sizes leave out the zero byte that the digests add after a label.
TEST(CourtConfirmationDigests, LabelsHaveTheirFixedLengths) {
    EXPECT_EQ(kConfirmationDigestLabel.size(), 55u);
    EXPECT_EQ(kSurfaceEpochDigestLabel.size(), 56u);
    EXPECT_EQ(kDocumentSetDigestPrefix.size(), 31u);
    EXPECT_EQ(kAutoIngestEpoch.size(), 17u);
}

TEST(CourtConfirmationDigests, DigestsAreKeyedAndTakeTheTextAsItIs) {
    // RFC 4231, case 2: key "Jefe", "what do ya want for nothing?".
    const std::string jefe = "Jefe";
    // The message is split between label and text to show that the two are simply joined, with
    // nothing put between them.
    EXPECT_EQ(court_delivery_hmac_hex({reinterpret_cast<const unsigned char*>(jefe.data()), jefe.size()}, "what do ya ",
                                      "want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    const std::string ref = random_hex_token(32);
    ASSERT_EQ(ref.size(), 64u);
    EXPECT_TRUE(core::is_sha256_hex(ref));
    EXPECT_NE(random_hex_token(32), ref);
    const std::string digest = confirmation_digest(kKey, ref);
    EXPECT_TRUE(core::is_sha256_hex(digest));
    EXPECT_EQ(confirmation_digest(kKey, ref), digest);
    std::string upper = ref;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A token that happens to hold no letters has no different upper-case form, so the comparison
    // is skipped then.
    if (upper != ref) EXPECT_NE(confirmation_digest(kKey, upper), digest);
    std::array<unsigned char, 32> other = kKey;
    other[0] ^= 1;
    EXPECT_NE(confirmation_digest(other, ref), digest);
    // The two purposes never share a digest for the same text.
    EXPECT_NE(surface_epoch_digest(kKey, ref), digest);
}

TEST(CourtConfirmationDigests, DocumentSetDigestIgnoresOrderButNotContent) {
    const ApprovedCourtDocument a{std::string(64, 'a'), "判决书", "application/pdf"};
    const ApprovedCourtDocument b{std::string(64, 'b'), "传票", "application/pdf"};
    const std::string ab = court_document_set_digest({a, b});
    EXPECT_EQ(court_document_set_digest({b, a}), ab);
    EXPECT_TRUE(core::is_sha256_hex(ab));
    // Lengths are framed: moving a byte between fields changes the digest.
    const ApprovedCourtDocument shifted{std::string(64, 'a'), "判决", "书application/pdf"};
    // Name and type go from 9 and 15 bytes to 6 and 18, so their joined bytes stay the same and
    // only the lengths differ.
    EXPECT_NE(court_document_set_digest({shifted, b}), ab);
    EXPECT_NE(court_document_set_digest({a}), ab);
    EXPECT_NE(court_document_set_digest({}), ab);
}

TEST(CourtCaseNumbers, CompareFormAndMatch) {
    EXPECT_EQ(case_number_compare_form("（2024）京0105民初 12345号"), "(2024)京0105民初12345号");
    EXPECT_EQ(case_number_compact_form("（2024）京0105民初\u300012345号 "), "（2024）京0105民初12345号");
    struct Case {
        std::optional<std::string> sms;
        std::vector<std::string> known;
        std::string match;
    };
    // The rows cover full-width brackets on either side, a differing last digit, no known number,
    // no SMS number, and one that is only white space.
    for (const Case& c : std::vector<Case>{
             {"（2024）京0105民初 12345号", {"(2024)京0105民初12345号"}, "exact"},
             {"(2024)京0105民初12345号", {"（2024）京0105民初12345号", "(2023)京01民终1号"}, "exact"},
             {"(2024)京0105民初12345号", {"(2024)京0105民初12346号"}, "mismatch"},
             {"(2024)京0105民初12345号", {}, "unknown"},
             {std::nullopt, {"(2024)京0105民初12345号"}, "unknown"},
             {" \u3000 ", {"(2024)京0105民初12345号"}, "unknown"},
         }) {
        SCOPED_TRACE(c.sms.value_or("<none>"));
        EXPECT_EQ(match_case_number(c.sms, c.known), c.match);
    }
}

}  // namespace
}  // namespace qm::court_sms
