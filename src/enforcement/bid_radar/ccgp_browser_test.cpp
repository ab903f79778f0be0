#include "enforcement/bid_radar/ccgp_browser.h"

#include <gtest/gtest.h>

namespace qm::bid_radar {
namespace {

// A page that never reached the site is told apart from one the site
// refused or broke off, by the browser's own error words.
TEST(PageMadeNoConnection, BrowserErrorWords) {
    const struct {
        const char* message;
        bool no_connection;
    } cases[] = {
        {"net::ERR_INTERNET_DISCONNECTED at https://www.ccgp.gov.cn/", true},
        {"page.goto: net::ERR_NAME_NOT_RESOLVED at https://www.ccgp.gov.cn/", true},
        {"net::ERR_NAME_RESOLUTION_FAILED", true},
        {"net::ERR_ADDRESS_UNREACHABLE", true},
        {"net::ERR_CONNECTION_REFUSED", true},
        {"net::ERR_CONNECTION_TIMED_OUT", true},
        {"net::ERR_CONNECTION_FAILED", true},
        {"net::ERR_CONNECTION_RESET", false},
        {"net::ERR_CONNECTION_CLOSED", false},
        {"net::ERR_TIMED_OUT", false},
        {"net::ERR_CERT_AUTHORITY_INVALID", false},
        {"net::ERR_ABORTED", false},
        {"net::err_connection_refused", false},
        {"页面没有打开", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(page_made_no_connection(c.message), c.no_connection) << c.message;
}

}  // namespace
}  // namespace qm::bid_radar
