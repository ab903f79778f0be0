/*
 * Pins down the Base64 and hex functions with tables of known pairs, round trips over binary data,
 * and malformed inputs whose exact error text is compared. Because the texts are compared in full,
 * changing a message, an offset or the order of the decoder's checks makes these tests fail.
 */
#include "foundation/core/encoding.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

// Holds each byte value once in ascending order, so position n contains n. That includes the zero
// byte and those above 0x7f.
std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* standard;
        const char* url;
    };
    // The "foo" rows go through all three remainders of a length divided by 3. The bytes fb ff bf
    // split into 62, 63, 62, 63, the two values for which the alphabets differ.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {"卷宗/起诉状.pdf", "5Y235a6XL+i1t+ivieeKti5wZGY=", "5Y235a6XL-i1t-ivieeKti5wZGY"},
    };
    for (const auto& c : cases) {
        // The inputs are C strings and end at the first zero byte, so a row with a zero byte
        // inside would not test what it shows. Such data belongs in the round trip below.
        EXPECT_EQ(base64_encode(c.plain), c.standard);
        EXPECT_EQ(base64url_encode(c.plain), c.url);
        EXPECT_EQ(base64_decode(c.standard).value(), c.plain);
        EXPECT_EQ(base64url_decode(c.url).value(), c.plain);
        EXPECT_EQ(base64url_decode(c.url, Base64Padding::Forbidden).value(), c.plain);
    }
}

TEST(Base64, EveryByteAndLengthRoundTrips) {
    const std::string bytes = all_bytes();
    // The lengths run 0, 37, 74 and on to 222. As 37 leaves 1 when divided by 3, successive
    // lengths take turns between no, one and two bytes over.
    for (size_t n = 0; n <= bytes.size(); n += 37) {
        const std::string_view in = std::string_view(bytes).substr(0, n);
        EXPECT_EQ(base64_decode(base64_encode(in)).value(), in);
        // Forbidden also proves that the URL-safe encoder wrote no "=".
        EXPECT_EQ(base64url_decode(base64url_encode(in), Base64Padding::Forbidden).value(), in);
    }
}

TEST(Base64, StrictDecodingRefusesWithTheFault) {
    struct Case {
        const char* text;
        Base64Padding padding;
        bool url;
        const char* message;
    };
    using P = Base64Padding;
    // Some rows break more than one rule and so fix which fault wins: "Zm9v!" also has a bad
    // length, yet the symbol is reported.
    const Case cases[] = {
        {"Zg", P::Required, false, "Invalid padding"},          // padding left out
        {"Zg=", P::Required, false, "Invalid padding"},         // padding incomplete
        {"Zg===", P::Required, false, "Invalid padding"},
        {"Zm9v====", P::Required, false, "Invalid padding"},
        {"====", P::Required, false, "Invalid padding"},
        {"Z", P::Required, false, "Invalid input length."},
        {"Zm9vY", P::Optional, true, "Invalid input length."},
        {"Zm9v!", P::Required, false, "Invalid symbol 33, offset 4."},
        {"Zm 9v", P::Required, false, "Invalid symbol 32, offset 2."},  // no white space
        {"Zm9v\n", P::Required, false, "Invalid symbol 10, offset 4."},
        {"Zg=a", P::Required, false, "Invalid symbol 61, offset 2."},  // "=" in the middle
        {"Zh==", P::Required, false, "Invalid last symbol 104, offset 1."},  // trailing bits
        {"Zm9=", P::Required, false, "Invalid last symbol 57, offset 2."},
        {"-_-_", P::Required, false, "Invalid symbol 45, offset 0."},  // URL alphabet in standard
        {"+/+/", P::Optional, true, "Invalid symbol 43, offset 0."},   // and the reverse
        {"Zg==", P::Forbidden, true, "Invalid padding"},              // a "=" where none may be
        {"Zg=", P::Optional, true, "Invalid padding"},
    };
    for (const auto& c : cases) {
        auto r = c.url ? base64url_decode(c.text, c.padding) : base64_decode(c.text, c.padding);
        // Stops the test here if decoding succeeded, because error() may not be called on a result
        // that holds a value.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.message) << c.text;
    }
    // URL-safe decoding takes complete padding unless told otherwise.
    EXPECT_EQ(base64url_decode("Zg==").value(), "f");
}

TEST(Hex, EncodeLowerDecodeEitherCaseStrictly) {
    // The explicit length 4 is needed because the data starts with a zero byte; built from the
    // bare literal, the string would be empty.
    EXPECT_EQ(hex_encode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
    EXPECT_EQ(hex_decode("007F80ff").value(), std::string("\x00\x7f\x80\xff", 4));
    EXPECT_EQ(hex_decode("").value(), "");
    const std::string bytes = all_bytes();
    EXPECT_EQ(hex_decode(hex_encode(bytes)).value(), bytes);

    struct Case {
        const char* text;
        const char* message;
    };
    // "00 11" has five characters, so it is odd as well, but the space is reported first. The last
    // row starts with a byte that is not printable and so expects the escaped form.
    const Case cases[] = {
        {"abc", "Odd number of digits"},
        {"0g", "Invalid character 'g' at position 1"},
        {"00 11", "Invalid character ' ' at position 2"},
        {"0x00", "Invalid character 'x' at position 1"},
        {"\xe5\x8d\xb7\xe5", "Invalid character \\xe5 at position 0"},
    };
    for (const auto& c : cases) {
        auto r = hex_decode(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.message);
    }
}

}  // namespace
}  // namespace qm::core
