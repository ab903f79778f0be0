/*
 * Runs the change notification end to end against a fake service: a test stores an address in the
 * settings, reports a change and then looks at the requests the fake has seen. The request leaves
 * from a background task, so a test polls for what should arrive and waits a fixed time for what
 * should not. The health answer is remembered between calls, which is why request counts depend on
 * starting from an empty cache.
 */
#include "law/law_semantic/kb_notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "fakes/fake_law_semantic.h"
#include "law/law_db/law_db_test_support.h"
#include "law/law_semantic/health.h"
#include "foundation/settings/v5_settings.h"

namespace qm::law_semantic {
namespace {

using qm::testing::FakeLawSemantic;

class KbNotifyTest : public law_db::testing::LawDbTest {
protected:
    // The remembered health answer outlives a single test, so without clearing it an earlier test
    // would change the number of /health requests seen here.
    void SetUp() override {
        LawDbTest::SetUp();
        create_settings();
        clear_semantic_health_cache();
    }
    // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test
    // continues.
    void set_addr(const std::optional<std::string>& addr) {
        const auto paths = v5_paths();
        auto doc = settings::load_v5_settings(paths, paths.variant);
        ASSERT_TRUE(doc.has_value());
        settings::ensure_migrated(*doc).knowledge.law_semantic_addr = addr;
        ASSERT_TRUE(settings::update_v5_settings(paths, paths.variant, *doc).has_value());
    }
    // The refresh runs in the background: wait (briefly) until `n` requests arrived.
    bool wait_for_requests(std::size_t n) {
        // Up to 3000 naps of 1 ms, so a missing request fails after three seconds or a little
        // more. The test is `>=`, so exact counts need a separate check through hits().
        for (int i = 0; i < 3000; ++i) {
            if (fake.seen().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Lets a notification that should send nothing finish first.
    void settle() {
        // Silence has no event to wait for, hence a fixed pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FakeLawSemantic fake;
};

TEST_F(KbNotifyTest, AChangeSendsOneRefreshWithTheHeader) {
    set_addr("127.0.0.1:" + std::to_string(fake.port()));
    notify_kb_changed();
    // The first change costs two requests, health and then refresh; the second adds only a
    // refresh, which makes three.
    ASSERT_TRUE(wait_for_requests(2));
    notify_kb_changed();
    ASSERT_TRUE(wait_for_requests(3));
    settle();
    // One health request (then remembered), one refresh per change.
    EXPECT_EQ(fake.hits("/health"), 1);
    EXPECT_EQ(fake.hits("/kb/refresh"), 2);
    auto refresh = fake.last("/kb/refresh");
    EXPECT_EQ(refresh->method, "POST");
    EXPECT_EQ(refresh->notify_header, "notify");
    EXPECT_EQ(refresh->body, "");
}

TEST_F(KbNotifyTest, NothingIsSentWithoutAUsableAddressOrAKbIndex) {
    notify_kb_changed();
    // The port is right but the host name is refused: only the numeric loopback address or a bare
    // port is accepted.
    set_addr("localhost:" + std::to_string(fake.port()));
    notify_kb_changed();
    settle();
    EXPECT_TRUE(fake.seen().empty());

    // Ready, but with nothing about a knowledge-base index: the health request goes out and the
    // refresh does not.
    fake.set("/health", {200, R"({"model":"m","ready":true})"});
    set_addr(std::to_string(fake.port()));
    notify_kb_changed();
    ASSERT_TRUE(wait_for_requests(1));
    settle();
    EXPECT_EQ(fake.hits("/kb/refresh"), 0);
}

TEST_F(KbNotifyTest, AnUnreadyServiceIsAskedOnceAMinute) {
    fake.set("/health", {503, ""});
    set_addr(std::to_string(fake.port()));
    notify_kb_changed();
    ASSERT_TRUE(wait_for_requests(1));
    settle();
    // Later writes within the minute are answered by the remembered failure.
    for (int i = 0; i < 3; ++i) notify_kb_changed();
    settle();
    EXPECT_EQ(fake.hits("/health"), 1);
    EXPECT_EQ(fake.hits("/kb/refresh"), 0);
}

TEST_F(KbNotifyTest, RefreshFailuresAreLogged) {
    const std::string line = "[law-semantic] 知识库变更通知失败：本机语义检索服务返回异常状态 500";
    std::size_t before = 0;
    // The log is shared by the whole process, so the test compares the count before and after
    // instead of expecting exactly one line.
    for (const auto& l : base::recent_log_lines()) before += l.find(line) != std::string::npos;
    fake.set("/kb/refresh", {500, ""});
    // Called directly, it runs on this thread, so the log can be read as soon as it returns.
    send_kb_refresh(static_cast<std::uint16_t>(fake.port()));
    std::size_t after = 0;
    for (const auto& l : base::recent_log_lines()) after += l.find(line) != std::string::npos;
    EXPECT_EQ(after, before + 1);
}

}  // namespace
}  // namespace qm::law_semantic
