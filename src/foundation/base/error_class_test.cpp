#include "foundation/base/error_class.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/diagnostic_log.h"

namespace qm::base {
namespace {

struct ClassCase {
    std::string text;
    std::string_view expected;
};

TEST(ClassifyErrorClass, RulesInOrder) {
    const std::vector<ClassCase> cases = {
        {"", "request_failed"},
        {"connector_not_configured", "connector_state"},
        {"Connector_Disabled: request timed out", "connector_state"},  // rule 1 before rule 2
        {"a connector_x failure", "network_failed"},  // not at the start: only "connect" counts
        {"operation timed out while connecting", "timeout"},           // rule 2 before rule 8
        {"read TIMEOUT", "timeout"},
        {"HTTP 429", "rate_limited"},
        {"status 429;", "rate_limited"},
        {"429", "rate_limited"},
        {"Rate Limit exceeded", "rate_limited"},
        {"code 14290", "request_failed"},
        {"e429x", "request_failed"},
        {"HTTP 401", "unauthorized"},
        {"Unauthorized", "unauthorized"},
        {"Forbidden", "forbidden"},
        {"403 Forbidden", "forbidden"},
        {"forbid", "request_failed"},
        {"(404)", "not_found"},
        {"file not found", "not_found"},
        {"invalid JSON at line 1", "decode_failed"},
        {"json body after network error", "decode_failed"},  // rule 7 before rule 8
        {"failed to decode", "decode_failed"},
        {"parse error", "decode_failed"},
        {"connection refused", "network_failed"},
        {"DNS lookup failed", "network_failed"},
        {"network unreachable", "network_failed"},
        {"database is locked", "database_failed"},
        {"SQLite error", "database_failed"},
        {"磁盘已满", "request_failed"},
        {"连接超时 429", "rate_limited"},  // non-ASCII neighbours do not join the token
    };
    for (const ClassCase& c : cases) {
        EXPECT_EQ(classify_error_class(c.text), c.expected) << c.text;
    }
}

TEST(ClassifyErrorClass, AlwaysOneOfTheTenWords) {
    for (std::string_view t : {"x", "timeout", "sql", "429", "connector_"}) {
        const std::string_view cls = classify_error_class(t);
        EXPECT_NE(std::find(kErrorClasses.begin(), kErrorClasses.end(), cls), kErrorClasses.end()) << t;
    }
}

TEST(LogOperationFailure, WritesTheClassNotTheText) {
    log_operation_failure("case-import", "scan_folder", "无法读取 /home/alice/私密合同.pdf");
    const std::vector<std::string> lines = recent_log_lines();
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    // "[HH:MM:SS.mmm] " then the failure line.
    ASSERT_GE(last.size(), 15u);
    EXPECT_EQ(last.substr(15), "[case-import] operation=scan_folder failed:error_type=request_failed");
    EXPECT_EQ(last.find("私密"), std::string::npos);
}

}  // namespace
}  // namespace qm::base
