/*
 * Runs the whole refresh against a small HTTP server on the loopback interface and reads the
 * result back from the settings file. The fixture stores a custom backend pointing at that server
 * and hands the refresh a manual clock, a gate and a fixed key, so time and secrets are under the
 * test's control. The tests cover storing, freshness, refusal before or after the request, and a
 * selection that changes while the request is under way. The last test covers the background
 * trigger and its pause between attempts.
 */
#include "models/agent_models/box_profile_refresh.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/worker_pool.h"
#include "foundation/settings/settings_store.h"
#include "loopback_http_server.h"

namespace qm::agent_models {
namespace {

using namespace std::chrono_literals;
namespace st = qm::settings;

// Answers each lease with the same key or error and remembers the id it was asked for, so a test
// can check which custom profile the key was requested for.
class FixedKey final : public BoxProfileSecretSource {
public:
    explicit FixedKey(std::expected<std::string, std::string> key) : key_(std::move(key)) {}
    std::expected<std::string, std::string> lease_box_profile_secret(std::string_view active_custom_id) override {
        asked_for = std::string(active_custom_id);
        return key_;
    }
    std::string asked_for;

private:
    std::expected<std::string, std::string> key_;
};

// A model server on 127.0.0.1 that records the authorisation it was sent.
class ModelServer {
public:
    // The route is registered before the server starts, so the first request already finds it. The
    // handler reads the public fields on each request, which lets a test change the answer between
    // runs.
    ModelServer() {
        http_->Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            authorization_ = req.get_header_value("Authorization");
            // Runs before the answer is filled in, while the refresh is still waiting, so a test
            // can change the settings in the middle of a request.
            if (on_request_) on_request_();
            res.status = status_;
            res.set_content(body_, "application/json");
        });
        http_.start();
    }
    ~ModelServer() {
        // Stopped before the members are destroyed, because the handler reaches them through this.
        http_.stop();
    }
    // Ends in a slash, so the stored endpoint differs in spelling from its normalised form.
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(http_.port()) + "/v1/"; }

    std::string body_ = R"({"data":[{"id":"qwen","box_profile":{"schema_version":1,"context_window":32768}}]})";
    int status_ = 200;
    std::function<void()> on_request_;
    // Atomic because the server counts on its own thread while the test reads.
    std::atomic<int> requests_{0};
    std::string authorization_;

private:
    qm::testing::LoopbackHttpServer<httplib::Server> http_;
};

bool logged(std::string_view line) {
    const auto lines = base::recent_log_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; });
}

// Writes the starting settings and keeps server, clock, gate and key for the length of one test,
// so a second run() sees what the first one left behind.
class BoxProfileRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        st::Settings s;
        s.cloud_llm_backend = "custom";
        s.custom_llm_endpoint = server_.endpoint();
        s.custom_llm_model = "qwen";
        write(s);
    }
    static void write(const st::Settings& s) {
        // save_settings_file is called with the write lock held, as for other writers of the file.
        auto lock = st::lock_settings_write();
        ASSERT_TRUE(st::save_settings_file(s).has_value());
    }
    static st::Settings read() { return st::load_settings().value(); }
    BoxProfileRefreshOutcome run() {
        BoxProfileRefreshOptions o;
        o.clock = &clock_;
        o.gate = &gate_;
        o.secrets = &key_;
        return refresh_box_profile(o);
    }

    ModelServer server_;
    core::ManualClock clock_{*core::parse_rfc3339("2026-05-01T12:00:00Z")};
    BoxProfileRefreshGate gate_;
    FixedKey key_{std::string("sk-local")};
};

// Follows one successful refresh from the request to the stored record, then moves the clock to
// the edge of the freshness period.
TEST_F(BoxProfileRefresh, StoresTheProbeWindowAndTimeWithTheBearerKey) {
    EXPECT_EQ(run(), BoxProfileRefreshOutcome::Stored);
    EXPECT_EQ(server_.authorization_, "Bearer sk-local");
    EXPECT_EQ(key_.asked_for, "default");
    const st::Settings s = read();
    EXPECT_EQ(s.custom_llm_context_window, 32768u);
    EXPECT_EQ(s.custom_llm_capabilities_probed_at, core::format_rfc3339(clock_.now()));
    auto probe = st::parse_custom_provider_probe(s.custom_llm_box_profile.value_or(""));
    ASSERT_TRUE(probe.has_value());
    // The probe holds the normalised endpoint, so the raw one with its slash cannot be compared
    // directly.
    EXPECT_EQ(probe->probed_endpoint, st::normalize_openai_compat_endpoint(server_.endpoint()));
    EXPECT_EQ(probe->probed_model_id, "qwen");
    EXPECT_EQ(probe->profile.context_window, 32768u);
    // The gate has to be open again after a run, or later refreshes would be refused.
    EXPECT_FALSE(gate_.running.load());

    // Fresh for 600 seconds from the store: no request at 599 s, one at 600 s.
    clock_.advance(599s);
    EXPECT_EQ(run(), BoxProfileRefreshOutcome::Skipped);
    EXPECT_EQ(server_.requests_.load(), 1);
    clock_.advance(1s);
    EXPECT_EQ(run(), BoxProfileRefreshOutcome::Stored);
    EXPECT_EQ(server_.requests_.load(), 2);
}

TEST_F(BoxProfileRefresh, ABlankOrPlaceholderKeySendsNoAuthorisation) {
    for (const char* key : {"  ", "cnqukddym-qqsxr-keijvog"}) {
        st::Settings s = read();
        // The clock does not move between rounds, so without this reset the second run would find
        // a fresh probe and be skipped.
        s.custom_llm_capabilities_probed_at.reset();
        write(s);
        key_ = FixedKey(std::string(key));
        EXPECT_EQ(run(), BoxProfileRefreshOutcome::Stored);
        // An absent header reads as an empty string. The server overwrites this field on every
        // request, so the value belongs to the current round.
        EXPECT_EQ(server_.authorization_, "") << key;
    }
}

// Tries two settings that leave nothing to probe: another backend, then a custom backend whose
// endpoint is only spaces.
TEST_F(BoxProfileRefresh, NothingHappensWithoutTheCustomBackendOrEndpoint) {
    st::Settings s = read();
    s.cloud_llm_backend = "deepseek";
    write(s);
    EXPECT_EQ(run(), BoxProfileRefreshOutcome::Skipped);
    s.cloud_llm_backend = "reradivi";  // counts as custom
    s.custom_llm_endpoint = "  ";
    write(s);
    EXPECT_EQ(run(), BoxProfileRefreshOutcome::Skipped);
    // The count covers both runs, so neither of them got as far as a request.
    EXPECT_EQ(server_.requests_.load(), 0);
    EXPECT_FALSE(read().custom_llm_capabilities_probed_at.has_value());
}

TEST_F(BoxProfileRefresh, UnreachableListsAndMissingLeasesStoreNothing) {
    const st::Settings before = read();
    // The server does answer, but an error status counts as unreachable all the same.
    server_.status_ = 500;
    EXPECT_EQ(run(), BoxProfileRefreshOutcome::ModelsUnreachable);
    EXPECT_TRUE(logged("[box-profile] refresh_skipped reason=models_unreachable"));
    // The server still answers 500, so LeaseUnavailable instead of ModelsUnreachable shows that
    // the key is leased before the list is requested.
    key_ = FixedKey(std::unexpected(std::string("activation_unverified")));
    EXPECT_EQ(run(), BoxProfileRefreshOutcome::LeaseUnavailable);
    EXPECT_TRUE(logged("[box-profile] refresh_skipped reason=lease_unavailable error_type="));
    // The whole record is compared, so a failure must not write even the probe time; otherwise the
    // next refresh would be held back as fresh.
    EXPECT_EQ(read(), before);
}

// No secret source is set in the options, so the refresh has to find one itself, and it stops
// before the request when that fails.
TEST_F(BoxProfileRefresh, WithoutPublishedHandlesAMissingDatabaseSkipsTheProbe) {
    BoxProfileRefreshOptions o;
    o.clock = &clock_;
    o.gate = &gate_;
    EXPECT_EQ(refresh_box_profile(o), BoxProfileRefreshOutcome::LeaseUnavailable);
    EXPECT_EQ(server_.requests_.load(), 0);
    EXPECT_FALSE(read().custom_llm_capabilities_probed_at.has_value());
}

TEST_F(BoxProfileRefresh, AnEndpointChangedDuringTheRequestWins) {
    // The hook runs on the server's thread and takes the write lock there, which works only
    // because the refresh does not hold that lock while it waits for the answer.
    server_.on_request_ = [] {
        st::Settings s = st::load_settings().value();
        s.custom_llm_endpoint = "http://127.0.0.1:1/v1";
        auto lock = st::lock_settings_write();
        (void)st::save_settings_file(s);
    };
    EXPECT_EQ(run(), BoxProfileRefreshOutcome::Discarded);
    EXPECT_TRUE(logged("[box-profile] refresh_discarded reason=context_changed"));
    const st::Settings s = read();
    // The server's answer held a valid profile, so its absence here comes from the discard alone.
    EXPECT_FALSE(s.custom_llm_box_profile.has_value());
    EXPECT_FALSE(s.custom_llm_capabilities_probed_at.has_value());
}

TEST_F(BoxProfileRefresh, ABlankCustomModelIsProbedAndCommittedAsTheAgentsModel) {
    // The refresh asks about the model the commit compares against; were they
    // read by different rules, every such refresh would be discarded.
    st::Settings s = read();
    s.custom_llm_model = "  ";
    s.pi_model_id = " qwen ";
    // Names a different model for the custom provider; the result qwen shows that this entry does
    // not decide which model is probed.
    s.pi_provider_models["quillmark-custom"] = "llama";
    write(s);
    EXPECT_EQ(run(), BoxProfileRefreshOutcome::Stored);
    const st::Settings after = read();
    const auto probe = st::parse_custom_provider_probe(after.custom_llm_box_profile.value_or(""));
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->probed_model_id, "qwen");
    EXPECT_EQ(after.custom_llm_context_window, 32768u);
}

TEST_F(BoxProfileRefresh, AWindowWithoutProfileClearsTheStoredProfile) {
    st::Settings s = read();
    s.custom_llm_box_profile = "{\"schema_version\":1}";
    write(s);
    // The only entry has an id other than the configured qwen, so its n_ctx is taken as the
    // window, but it yields no profile and the stored one is cleared.
    server_.body_ = R"({"data":[{"id":"other","n_ctx":8192}]})";
    EXPECT_EQ(run(), BoxProfileRefreshOutcome::Stored);
    const st::Settings after = read();
    EXPECT_FALSE(after.custom_llm_box_profile.has_value());
    EXPECT_EQ(after.custom_llm_context_window, 8192u);
}

// Exercises the trigger's three answers: started, refused within the pause, and refused while
// another refresh is running.
TEST(BoxProfileSpawn, ASecondTriggerWithinTheAttemptPauseDoesNothing) {
    core::ManualClock clock;
    BoxProfileRefreshGate gate;
    FixedKey key{std::string("k")};
    BoxProfileRefreshOptions o;
    o.clock = &clock;
    o.gate = &gate;
    o.secrets = &key;
    // Declared last and therefore destroyed first, while the clock, gate and key that its jobs
    // point to still exist.
    core::WorkerPool pool;
    EXPECT_TRUE(spawn_box_profile_refresh(o, &pool));
    // Whatever the first one did, the pause counts from its attempt.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (gate.running.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The wait above gives up after five seconds, so a refresh that hangs fails here instead of
    // blocking the test.
    EXPECT_FALSE(gate.running.load());
    clock.advance(599s);
    EXPECT_FALSE(spawn_box_profile_refresh(o, &pool));
    clock.advance(1s);
    // By now 599 + 1 = 600 seconds have passed and the pause is over, so only the running flag can
    // cause the refusal.
    gate.running = true;  // one still running
    EXPECT_FALSE(spawn_box_profile_refresh(o, &pool));
    gate.running = false;
    // Accepted without moving the clock again, so the refused triggers did not start a new pause.
    EXPECT_TRUE(spawn_box_profile_refresh(o, &pool));
}

}  // namespace
}  // namespace qm::agent_models
