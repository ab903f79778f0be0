/*
 * Checks the digest, HMAC, comparison and hex-form functions against known values, and the
 * incremental hasher against the one-shot call.
 */
#include "foundation/core/hash.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(Hash, KnownDigests) {
    struct Case {
        std::string input;
        const char* sha256;
        const char* sha384;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        // Embedded NUL bytes are hashed, not taken for an end.
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.sha256);
        // A null sha384 skips this check, as the third row does.
        if (c.sha384) {
            EXPECT_EQ(sha384_hex(c.input), c.sha384);
        }
    }
    // Indexes 0 and 47 match the first and last hex pairs of the "abc" row, which pins the byte
    // order of the raw arrays.
    EXPECT_EQ(sha256("abc")[0], 0xba);
    EXPECT_EQ(sha384("abc")[47], 0xa7);
}

TEST(Hash, HmacAndConstantTimeEquality) {
    // RFC 4231, test case 2.
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_NE(hmac_sha256_hex("Jefe", "what do ya want for nothing!"), hmac_sha256_hex("Jefe", "what do ya want for nothing?"));
    EXPECT_TRUE(equal_in_constant_time("", ""));
    EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
    EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
    EXPECT_FALSE(equal_in_constant_time("abc", "abcd"));
    // These differ only after the NUL, so a comparison that stopped there would call them equal.
    EXPECT_FALSE(equal_in_constant_time(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Hash, IncrementalMatchesOneShotWhateverThePieces) {
    std::string data;
    // The multiplier is odd, so the bytes run through all 256 values before they repeat.
    for (int i = 0; i < 100'000; ++i) data.push_back(static_cast<char>(i * 31 + 7));
    const std::string expected = sha256_hex(data);
    // SHA-256 works on 64-byte blocks; 63, 64 and 65 fall just under, on and just over one, and
    // substr shortens the last piece.
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}, data.size()}) {
        Sha256Hasher h;
        for (size_t off = 0; off < data.size(); off += piece) {
            h.update(std::string_view(data).substr(off, piece));
        }
        EXPECT_EQ(h.bytes_hashed(), data.size());
        EXPECT_EQ(h.finish_hex(), expected) << "piece " << piece;
    }
}

TEST(Hash, HasherStartsOverAfterFinishAndAfterMove) {
    Sha256Hasher h;
    h.update("stale");
    (void)h.finish();
    h.update("abc");
    EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
    // The finish before this one has emptied the hasher, so nothing is hashed here.
    EXPECT_EQ(h.finish_hex(), sha256_hex(""));

    Sha256Hasher a;
    a.update("ab");
    // The half-done state moves along, so "ab" and then "c" give the digest of "abc".
    Sha256Hasher b = std::move(a);
    b.update("c");
    EXPECT_EQ(b.finish_hex(), sha256_hex("abc"));
}

TEST(Hash, IsSha256HexAcceptsOnlyTheLowerCaseForm) {
    const std::string good(64, 'a');
    EXPECT_TRUE(is_sha256_hex(good));
    EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
    // The length is right and the one bad character stands at the very end.
    std::string bad(63, 'a');
    bad.push_back('g');
    EXPECT_FALSE(is_sha256_hex(bad));
}

}  // namespace
}  // namespace qm::core
