/*
 * Checks the health gate, its cache, and the rules for versions, index state and root
 * fingerprints. The HealthGate tests ask a fake service over HTTP and move a manual clock, so a
 * minute passes without waiting. Request counts on the fake show whether an answer came from the
 * cache. The remaining tests call the rules directly with tables of cases.
 */
#include "law/law_semantic/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include <unistd.h>
#include "fakes/fake_law_semantic.h"

namespace qm::law_semantic {
namespace {

using testing::FakeLawSemantic;

// Counts the log lines that contain the text. The log belongs to the whole process, so tests
// compare the count before and after instead of expecting an absolute number.
std::size_t log_count(std::string_view text) {
    const auto lines = base::recent_log_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

class HealthGate : public ::testing::Test {
protected:
    // The cache outlives each test and is keyed by port, so an entry from an earlier fake could
    // answer for a new one that got the same port.
    void SetUp() override { clear_semantic_health_cache(); }
    FakeLawSemantic fake;
    core::ManualClock clock;
    std::uint16_t port() const { return static_cast<std::uint16_t>(fake.port()); }
};

TEST_F(HealthGate, FetchDecodesTheHealthAnswer) {
    auto h = fetch_semantic_health(port(), kSemanticHealthTimeout);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->ready);
    ASSERT_TRUE(h->kb);
    EXPECT_EQ(h->kb->root_hash, "0123456789abcdef");
}

TEST_F(HealthGate, AnUnreadyServiceIsNoneWithTheIndexLine) {
    // The request itself succeeds with 200 here; only the ready flag in the body is false, and
    // that alone closes the gate.
    fake.set("/health", {200, FakeLawSemantic::health_body(false)});
    const auto before = log_count("[law-semantic] 健康检查失败：本机语义检索服务的索引还没建完");
    EXPECT_FALSE(check_semantic_ready(port()));
    EXPECT_EQ(log_count("[law-semantic] 健康检查失败：本机语义检索服务的索引还没建完"), before + 1);
}

TEST_F(HealthGate, CachedGateAsksOncePerMinute) {
    EXPECT_TRUE(ready_semantic_health(port(), clock));
    clock.advance(std::chrono::seconds(59));
    EXPECT_TRUE(ready_semantic_health(port(), clock));
    EXPECT_EQ(fake.hits("/health"), 1);
    // This brings the age to exactly 60 seconds, which is no longer below the limit, so the second
    // request is due. At 59 seconds the first answer still served.
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(ready_semantic_health(port(), clock));
    EXPECT_EQ(fake.hits("/health"), 2);
}

TEST_F(HealthGate, AFailureIsRememberedSilentlyUntilCleared) {
    fake.set("/health", {500, ""});
    const std::string line = "[law-semantic] 健康检查失败：本机语义检索服务返回异常状态 500";
    const auto before = log_count(line);
    EXPECT_FALSE(ready_semantic_health(port(), clock));
    // The service has recovered, yet the remembered failure is still returned at 30 seconds, with
    // no new request and no second log line. Only clearing the cache lets the recovery be seen
    // before the minute is over.
    fake.set("/health", {200, FakeLawSemantic::health_body()});
    clock.advance(std::chrono::seconds(30));
    EXPECT_FALSE(ready_semantic_health(port(), clock));
    EXPECT_EQ(fake.hits("/health"), 1);
    EXPECT_EQ(log_count(line), before + 1);
    clear_semantic_health_cache();
    EXPECT_TRUE(ready_semantic_health(port(), clock));
    EXPECT_EQ(fake.hits("/health"), 2);
}

TEST(ServiceVersion, ReadsTheFirstNumericWord) {
    struct Case {
        std::string_view text;
        std::optional<ServiceVersion> v;
    };
    // A third part without digits counts as 0, so 1.0.x gives 1.0.0, and a fourth part is ignored.
    // Two parts are too few, a word that starts with v is not numeric, and 4294967296 is one more
    // than 32 unsigned bits can hold.
    const Case cases[] = {
        {"0.2.1", ServiceVersion{0, 2, 1}},
        {"law-semantic 0.2.1", ServiceVersion{0, 2, 1}},
        {"0.2.1-beta", ServiceVersion{0, 2, 1}},
        {"1.0.x", ServiceVersion{1, 0, 0}},
        {"1.2.3.4", ServiceVersion{1, 2, 3}},
        {"0.2", std::nullopt},
        {"v0.2.1", std::nullopt},
        {"4294967296.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_service_version(c.text), c.v) << c.text;
}

TEST(KbIndexStateRule, FollowsVersionThenKbThenRoot) {
    SemanticHealth h;
    h.model = "m";
    h.ready = true;
    // The baseline is a finished index: ready, not indexing, 2 files and 3 segments. The copies
    // below each change one flag.
    SemanticKbHealth kb{"0123456789abcdef", true, false, 2, 3};
    struct Case {
        std::optional<std::string> version;
        std::optional<SemanticKbHealth> kb;
        std::optional<std::string> expected;
        std::string state;
    };
    SemanticKbHealth indexing = kb;
    indexing.indexing = true;
    SemanticKbHealth unready = kb;
    unready.ready = false;
    // The rows follow the order of the rules. An unreadable version stops at the first one even
    // with a good section, while a missing version passes on and fails for want of the section.
    // Either flag alone is enough for indexing, and a missing expected root is a mismatch.
    const Case cases[] = {
        {"0.1.9", kb, "0123456789abcdef", "unsupported"},
        {"abc", kb, "0123456789abcdef", "unsupported"},
        {"0.2.0", std::nullopt, "0123456789abcdef", "not_passed"},
        {std::nullopt, std::nullopt, std::nullopt, "not_passed"},
        {"1.0.0", indexing, "0123456789abcdef", "indexing"},
        {"0.2.0", unready, "0123456789abcdef", "indexing"},
        {"0.2.0", kb, "0123456789abcdef", "ready"},
        {"0.2.0", kb, "fedcba9876543210", "root_mismatch"},
        {"0.2.0", kb, std::nullopt, "root_mismatch"},
    };
    for (const auto& c : cases) {
        h.version = c.version;
        h.kb = c.kb;
        const KbIndexState s = kb_index_state(h, c.expected);
        EXPECT_EQ(s.state, c.state) << c.version.value_or("-");
        // Counts appear as soon as the section is consulted, so the two states decided before that
        // have none.
        EXPECT_EQ(s.files.has_value(), c.state == "indexing" || c.state == "ready" || c.state == "root_mismatch");
    }
    EXPECT_EQ(kb_index_state_json(KbIndexState{"indexing", 2, 3}).dump(), R"({"state":"indexing","files":2,"segments":3})");
    EXPECT_EQ(kb_index_state_json(KbIndexState{"not_passed", {}, {}}).dump(), R"({"state":"not_passed"})");
}

TEST(KbRootHash, CanonicalFormForExistingFoldersTextOtherwise) {
    // The process id keeps runs that share the temporary folder apart.
    const auto dir = std::filesystem::temp_directory_path() / ("qm-kb-root-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "sub");
    const std::string h = kb_root_hash(dir);
    EXPECT_EQ(h.size(), 16u);
    // A closing slash and a detour through sub name the same folder and must give the same
    // fingerprint, or two spellings of one root would look like a mismatch.
    EXPECT_EQ(kb_root_hash(dir.string() + "/"), h);
    EXPECT_EQ(kb_root_hash(dir / "sub" / ".."), h);
    // Removed first, so that the next path does not exist and cannot be resolved.
    std::filesystem::remove_all(dir);
    const std::filesystem::path missing = dir / "missing";
    // For a missing folder the fingerprint is the first 16 hex digits of the SHA-256 of the path
    // text as given.
    EXPECT_EQ(kb_root_hash(missing), core::sha256_hex(missing.string()).substr(0, 16));
}

}  // namespace
}  // namespace qm::law_semantic
