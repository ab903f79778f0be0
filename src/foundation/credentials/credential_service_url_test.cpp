/*
 * Pins down which addresses the URL reader accepts and the normal form it gives them, then checks
 * that the form helpers undo each other's work and leave malformed escapes alone.
 */
#include "foundation/credentials/credential_service_url.h"

#include <gtest/gtest.h>

namespace qm::credentials {
namespace {

TEST(ServiceUrl, NormalFormAndPresenceOfParts) {
    auto u = parse_service_url("  HTTPS://User:Pw@API.Example.COM:443/v1/Models?#  ");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->host, "api.example.com");
    EXPECT_EQ(u->port, std::nullopt);  // the default port is dropped
    EXPECT_EQ(u->path, "/v1/Models");
    EXPECT_EQ(u->query, std::optional<std::string>(""));      // an empty "?" counts
    EXPECT_EQ(u->fragment, std::optional<std::string>(""));
    EXPECT_TRUE(u->has_credentials());

    // The port is normalised too: "08080" loses its leading zero, and 8080 stays because it is not
    // the default for http.
    auto p = parse_service_url("http://127.0.0.1:08080");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->port, std::optional<std::string>("8080"));
    EXPECT_EQ(p->path, "/");
    EXPECT_EQ(p->serialize(), "http://127.0.0.1:8080/");

    // Among these, 99999 is above the highest port, 65535, and "1http" fails because a scheme must
    // start with a letter.
    for (const char* bad : {"", "no scheme", "http://", "https://host:99999/", "https://ho st/", "http:/x", "1http://a"}) {
        EXPECT_FALSE(parse_service_url(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_service_url("https://h/a/b/")->path_segments(), (std::vector<std::string>{"a", "b", ""}));
}

TEST(ServiceUrl, FormEncodingRoundTrips) {
    // Escaping works on UTF-8 bytes, so "é" becomes two escapes.
    EXPECT_EQ(form_encode("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
    const std::vector<std::pair<std::string, std::string>> pairs = {{"redirect_uri", "http://127.0.0.1:1/callback"},
                                                                    {"x", ""}};
    EXPECT_EQ(parse_form_pairs(form_encode_pairs(pairs)), pairs);
    EXPECT_EQ(form_decode("%zz+%41"), "%zz A");
}

}  // namespace
}  // namespace qm::credentials
