#include "foundation/telemetry/telemetry.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/worker_pool.h"
#include "loopback_http_server.h"

namespace qm::telemetry {
namespace {

bool log_has(std::string_view needle) {
    for (const auto& line : base::recent_log_lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

TEST(FeatureUsageContractTest, TheEmbeddedPlanRegistersEveryKey) {
    auto plan = parse_feature_usage_contract(embedded_feature_usage_contract());
    ASSERT_EQ(plan.failure, std::nullopt);
    EXPECT_EQ(plan.keys.size(), 162u);
    for (std::size_t i = 0; i < kFeatureKeyCount; ++i) {
        const auto key = feature_key(static_cast<FeatureKey>(i));
        EXPECT_TRUE(plan.keys.contains(key)) << i << " " << key;
    }
    EXPECT_EQ(feature_key(FeatureKey::CaseImport), "action:case_import");
    EXPECT_EQ(feature_key(FeatureKey::CaseReanalyze), "action:case_reanalyze");
    EXPECT_EQ(feature_key(FeatureKey::BankruptcyTeamBaseShare), "action:bankruptcy_team_base_share");
    EXPECT_EQ(static_cast<int>(FeatureKey::BankruptcyTeamBaseShare), 75);
}

TEST(FeatureUsageContractTest, AFaultyPlanRegistersNothing) {
    const struct {
        const char* doc;
        const char* failure;
    } cases[] = {
        {R"({"areas":{"a":{"keys":{"view:x":"x","view:Cases":"y"}}}})", "area=a key 形状不合法:view:Cases"},
        {R"({"areas":{"a":{"keys":{"view:x":"x"}},"b":{"keys":{"view:x":"y"}}}})", "area=b key 重复登记:view:x"},
        {R"({"areas":{"a":{"keys":{"view:":"x"}}}})", "area=a key 形状不合法:view:"},
        {R"({"areas":{}})", "登记表为空"},
        {R"({"version":1})", "missing field `areas`"},
    };
    for (const auto& c : cases) {
        auto plan = parse_feature_usage_contract(c.doc);
        EXPECT_EQ(plan.failure, c.failure) << c.doc;
        EXPECT_TRUE(plan.keys.empty());
    }
    EXPECT_TRUE(parse_feature_usage_contract("{").failure.has_value());
    EXPECT_TRUE(is_well_formed_feature_key(std::string("action:") + std::string(48, 'a')));
    EXPECT_FALSE(is_well_formed_feature_key(std::string("action:") + std::string(49, 'a')));
}

TEST(FeatureCountTest, CountsRegisteredKeysUpToTheCap) {
    take_feature_counts();
    for (const char* bad : {"view:Cases", "view:", "view:not_registered", "cases"}) EXPECT_FALSE(count_feature(bad)) << bad;
    for (int i = 0; i < 100001; ++i) ASSERT_TRUE(count_feature("view:cases"));
    EXPECT_TRUE(count_feature("action:case_import"));
    auto taken = take_feature_counts();
    EXPECT_EQ(taken, (FeatureCounts{{"action:case_import", 1}, {"view:cases", 100000}}));
    EXPECT_TRUE(take_feature_counts().empty()) << "a take leaves the counts empty";
    EXPECT_TRUE(count_feature("view:cases"));
    EXPECT_EQ(take_feature_counts(), (FeatureCounts{{"view:cases", 1}}));
}

TEST(UsageEventTest, RecordsHaveTheirKeysInOrder) {
    TelemetryContext ctx{base::AppVariant::Stable, "7d444840-9dc0-11d1-b245-5ffdce74fad2", "0.5.43", "linux", "x86_64",
                         "0b1e5c3a-2f4d-4e6a-8b9c-0d1e2f3a4b5c"};
    const auto t = core::from_unix_millis(1'740'818'400'042);
    auto start = build_usage_event(base::AppVariant::Stable, ctx, TelemetryEvent::session_start(), t);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->dump(),
              R"({"installation_id":"7d444840-9dc0-11d1-b245-5ffdce74fad2","app_version":"0.5.43","variant":"stable",)"
              R"("platform":"linux","architecture":"x86_64","occurred_at":"2025-03-01T08:40:00.042Z",)"
              R"("session_id":"0b1e5c3a-2f4d-4e6a-8b9c-0d1e2f3a4b5c","event_type":"session_start"})");
    auto update = build_usage_event(base::AppVariant::Stable, ctx,
                                    TelemetryEvent::app_update(AppUpdateStatus::Success, PerformanceBucket::Under1s), t);
    EXPECT_EQ((*update)["event_type"], "feature");
    EXPECT_EQ((*update)["feature"], "app_update");
    EXPECT_EQ((*update)["performance_bucket"], "under_1s");
    auto no_bucket = build_usage_event(base::AppVariant::Stable, ctx, TelemetryEvent::app_update(AppUpdateStatus::Partial, std::nullopt), t);
    EXPECT_FALSE(no_bucket->contains("performance_bucket"));
    auto usage = build_usage_event(base::AppVariant::Stable, ctx, TelemetryEvent::feature_usage({{"view:cases", 3}, {"action:a", 1}}), t);
    EXPECT_EQ((*usage)["feature_counts"].dump(), R"({"action:a":1,"view:cases":3})");
    EXPECT_FALSE(build_usage_event(base::AppVariant::Stable, ctx, TelemetryEvent::feature_usage({}), t));
    EXPECT_FALSE(build_usage_event(base::AppVariant::Dev, ctx, TelemetryEvent::heartbeat(), t));

    const struct {
        std::uint64_t ms;
        const char* bucket;
    } buckets[] = {{0, "under_1s"}, {999, "under_1s"}, {1000, "1s_to_5s"}, {4999, "1s_to_5s"},
                   {5000, "5s_to_30s"}, {29999, "5s_to_30s"}, {30000, "over_30s"}};
    for (const auto& b : buckets) EXPECT_EQ(performance_bucket_name(performance_bucket_for_millis(b.ms)), b.bucket);
    EXPECT_EQ(parse_app_update_status("Success"), std::nullopt);
    EXPECT_EQ(parse_app_update_status("ok"), std::nullopt);
    EXPECT_EQ(parse_app_update_status("partial"), AppUpdateStatus::Partial);
}

TEST(UsageEventTest, FailureDetailAndUrl) {
    EXPECT_EQ(usage_event_failure_detail(R"({"code":"42501","message":"denied"})"), ",code=42501 message=denied");
    EXPECT_EQ(usage_event_failure_detail(R"({"code":"42501","message":7})"), ",code=42501");
    EXPECT_EQ(usage_event_failure_detail(R"({"message":"denied"})"), ",message=denied");
    EXPECT_EQ(usage_event_failure_detail(R"([1])"), ",[1]");
    EXPECT_EQ(usage_event_failure_detail("  \n"), "");
    EXPECT_EQ(usage_event_failure_detail(std::string(300, 'x')), "," + std::string(200, 'x'));
    std::string chinese;
    for (int i = 0; i < 250; ++i) chinese += "错";
    EXPECT_EQ(usage_event_failure_detail(chinese).size(), 1 + 200 * 3u) << "cut by characters, not bytes";
    EXPECT_EQ(usage_events_url("https://x.supabase.co//"), "https://x.supabase.co/rest/v1/usage_events");
    EXPECT_EQ(usage_events_url("https://x.supabase.co"), "https://x.supabase.co/rest/v1/usage_events");
}

// The hosted backend's table on 127.0.0.1.
class FakeBackend {
public:
    FakeBackend() {
        http_->Post("/rest/v1/usage_events", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(mu_);
            EXPECT_EQ(req.get_header_value("apikey"), "sb_publishable_testkey");
            EXPECT_EQ(req.get_header_value("Authorization"), "Bearer sb_publishable_testkey");
            EXPECT_EQ(req.get_header_value("Prefer"), "return=minimal");
            EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
            events_.push_back(core::Json::parse(req.body));
            res.status = status_;
            res.set_content(reply_, "application/json");
            cv_.notify_all();
        });
        http_.start();
    }
    ~FakeBackend() {
        http_.stop();
    }
    TelemetryBackend backend() const {
        return TelemetryBackend{"http://127.0.0.1:" + std::to_string(http_.port()) + "/", "sb_publishable_testkey", std::nullopt,
                                std::chrono::milliseconds(5000)};
    }
    // Waits (without a fixed sleep) until `n` events have arrived.
    std::vector<core::Json> wait_for(std::size_t n) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(10), [&] { return events_.size() >= n; });
        return events_;
    }
    void answer(int status, std::string body) {
        std::lock_guard g(mu_);
        status_ = status;
        reply_ = std::move(body);
    }

private:
    qm::testing::LoopbackHttpServer<httplib::Server> http_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<core::Json> events_;
    int status_ = 201;
    std::string reply_;
};

TEST(TelemetryRuntimeTest, SessionStartFirstReportAndHeartbeats) {
    FakeBackend fake;
    core::WorkerPool pool{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 2}};
    std::mutex mu;
    std::vector<FeatureCounts> pending{{{"view:cases", 3}}, {}, {{"action:case_import", 1}}};
    auto take = [&]() {
        std::lock_guard g(mu);
        if (pending.empty()) return FeatureCounts{};
        FeatureCounts c = pending.front();
        pending.erase(pending.begin());
        return c;
    };
    {
        TelemetryRuntime runtime(fake.backend(), make_telemetry_context(base::AppVariant::Stable, "inst"),
                                 TelemetrySchedule{std::chrono::milliseconds(40), std::chrono::milliseconds(250)}, pool, take);
        runtime.start();
        auto events = fake.wait_for(5);
        ASSERT_GE(events.size(), 5u);
        EXPECT_EQ(events[0]["event_type"], "session_start");
        EXPECT_EQ(events[1]["event_type"], "feature_usage");
        EXPECT_EQ(events[1]["feature_counts"].dump(), R"({"view:cases":3})");
        // The first heartbeat: nothing to report, so no feature-usage event.
        EXPECT_EQ(events[2]["event_type"], "heartbeat");
        EXPECT_EQ(events[3]["event_type"], "heartbeat");
        EXPECT_EQ(events[4]["feature_counts"].dump(), R"({"action:case_import":1})");
        for (const auto& e : events) EXPECT_EQ(e["session_id"], events[0]["session_id"]);
        EXPECT_EQ(events[0]["session_id"].get<std::string>().size(), 36u);
    }  // dropping the runtime stops its tasks
}

TEST(TelemetryRuntimeTest, RefusedAndFailedSendsAreLogged) {
    FakeBackend fake;
    fake.answer(401, R"({"code":"42501","message":"denied"})");
    const auto ctx = make_telemetry_context(base::AppVariant::Stable, "inst");
    send_event(fake.backend(), ctx, TelemetryEvent::heartbeat());
    EXPECT_EQ(fake.wait_for(1).size(), 1u);
    base::flush_diagnostic_log();
    EXPECT_TRUE(log_has("[telemetry] operation=send_event failed:http_status=401,code=42501 message=denied"));
    fake.answer(500, "");
    send_event(fake.backend(), ctx, TelemetryEvent::heartbeat());
    EXPECT_TRUE(log_has("[telemetry] operation=send_event failed:http_status=500"));

    TelemetryBackend nowhere{"http://127.0.0.1:9", "k", std::nullopt, std::chrono::milliseconds(2000)};
    send_event(nowhere, ctx, TelemetryEvent::heartbeat());
    EXPECT_TRUE(log_has("[telemetry] operation=send_event failed:kind=")) << "the elapsed time goes with it";
    EXPECT_TRUE(log_has("elapsed_ms="));
}

TEST(TelemetryStartTest, TheDevVariantAndABlankBackendNeverStart) {
    start_telemetry(base::AppVariant::Dev, "inst", TelemetryBackend{"http://127.0.0.1:9", "key", std::nullopt});
    EXPECT_FALSE(telemetry_started());
    start_telemetry(base::AppVariant::Stable, "inst", TelemetryBackend{"  ", "key", std::nullopt});
    EXPECT_FALSE(telemetry_started());
    take_feature_counts();
    count_feature_if_started(FeatureKey::CaseImport);
    EXPECT_TRUE(take_feature_counts().empty());
}

}  // namespace
}  // namespace qm::telemetry
