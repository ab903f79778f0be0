// Turns of a session on our runtime process against the fake model: a
// fixture with the model chosen, its key saved, the runtime program known
// and the session events heard. Test programs that use it define
// QM_RUNTIME_EXE and see the tests folder (fakes/chat_completions_fake.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/launcher.h"
#include "foundation/commands/event_hub.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/test_fixture.h"
#include "casework/independent_pi/turn.h"

namespace qm::independent_pi::testing {

// SetUp saves this under the deepseek slot, so a test can compare it with the authorization header
// the fake model received.
inline constexpr const char* kTurnModelKey = "sk-independent-test-key";

// SetUp points the real runtime program at the fake model, saves the key through the broker and
// subscribes to the event hub. From then on a test scripts the model, sends a message, waits for
// an event kind and then for the session to go idle before it reads rows or files.
class TurnFixture : public IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        acknowledge();
        choose_model("deepseek", "deepseek-chat");
        // Kept before any change, because the launcher options outlive one test and TearDown has
        // to put them back.
        saved = agent_runtime::launcher_options();
        agent_runtime::LauncherOptions o = saved;
        // Two levels above the program: /a/bin/runtime gives /a.
        o.resource_dir = fs::path(QM_RUNTIME_EXE).parent_path().parent_path();
        // With retries at 0, one scripted error is enough to fail a turn; a retry would ask the
        // model again and use up the next answer.
        o.runtime_env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", model.base_url()},
                         {"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
        agent_runtime::set_launcher_options(o);
        // Dropped after the new options are set, so that a catalog read under the earlier options
        // is not reused.
        agent_runtime::reset_pi_catalog_cache_for_tests();
        fs::create_directories(paths.credentials_dir);
        auto opened = credentials::open_credential_broker(paths);
        ASSERT_TRUE(opened) << opened.error().text();
        broker = std::make_shared<credentials::CredentialBroker>(std::move(*opened));
        // The slot must be that of the provider chosen above, or the turn would find no key for
        // its model.
        auto slot = credentials::runtime_provider_key("deepseek");
        ASSERT_TRUE(slot);
        credentials::BrokerSaveRequest r;
        r.owner_scope = slot->owner_scope;
        r.provider_or_connector_id = slot->storage_id;
        r.secret = credentials::testing::secret_of(kTurnModelKey);
        ASSERT_TRUE(broker->save_new_verified_credential(std::move(r)));
        state.manage(broker);
        state.manage(std::make_shared<IndependentRuntimeProgram>(IndependentRuntimeProgram{QM_RUNTIME_EXE}));
        // The callback captures this fixture and runs while the test thread may be reading, hence
        // the lock here and the unsubscribe first in TearDown.
        listener = commands::event_hub().subscribe([this](const std::string& name, const core::Json& payload) {
            // Matching the ending lets the diligence and bankruptcy names through as well as the
            // plain one; event_names keeps which of them was used.
            if (!name.ends_with("independent-pi-event")) return;
            std::lock_guard lock(mu);
            events.push_back(payload);
            event_names[payload.value("sessionId", "")].insert(name);
            cv.notify_all();
        });
    }
    void TearDown() override {
        commands::event_hub().unsubscribe(listener);
        // A turn still running is stopped so that nothing outlives the test.
        for (const auto& id : runtime->running_sessions()) (void)cancel_independent_run(*runtime, {id, std::nullopt});
        wait_idle_all();
        // Cleared only after the wait, since a running turn may still use its scope hooks.
        set_diligence_scope_hooks({});
        set_bankruptcy_scope_hooks({});
        agent_runtime::set_launcher_options(saved);
        agent_runtime::reset_pi_catalog_cache_for_tests();
    }
    // An empty string unsets the setting, so choose_model("", "") leaves no model chosen. A failed
    // ASSERT here returns from this helper only, not from the test.
    void choose_model(const std::string& provider, const std::string& model_id) {
        ASSERT_TRUE(settings::update_settings_file([&](settings::Settings& s) -> std::expected<void, std::string> {
            s.pi_provider_id = provider.empty() ? settings::OptText() : settings::OptText(provider);
            s.pi_model_id = model_id.empty() ? settings::OptText() : settings::OptText(model_id);
            return {};
        }));
    }
    // The first event of the session of that kind (bounded wait).
    std::optional<core::Json> wait_event(const std::string& session, const std::string& kind) {
        // The search starts at the oldest event, so one that came before the call is found at
        // once, and a second wait for the same kind returns the same first event again.
        std::unique_lock lock(mu);
        std::optional<core::Json> found;
        cv.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& e : events)
                if (e.value("sessionId", "") == session && e.value("kind", "") == kind) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<core::Json> events_of(const std::string& session, const std::string& kind) {
        std::lock_guard lock(mu);
        std::vector<core::Json> out;
        for (const auto& e : events)
            if (e.value("sessionId", "") == session && e.value("kind", "") == kind) out.push_back(e);
        return out;
    }
    // Until the run task has let the session go (bounded).
    bool wait_idle(const std::string& session) {
        // 6000 rounds of 10 ms make about one minute.
        for (int i = 0; i < 6000 && runtime->is_running(session); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !runtime->is_running(session);
    }
    void wait_idle_all() {
        for (int i = 0; i < 6000 && !runtime->running_sessions().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Gives the request id of the accepted turn, or "refused:" with the error text. An accepted
    // send can still fail later, which then shows as an error event.
    std::string send(const std::string& session, const std::string& message) {
        auto answer = call("independent_pi_send_message", {{"sessionId", session}, {"message", message}});
        if (!answer.ok()) return "refused:" + core::Json::parse(answer.body()).get<std::string>();
        return json_of(answer).get<std::string>();
    }
    int64_t failed_sends(const std::string& session) {
        return number("SELECT COUNT(*) FROM independent_pi_failed_sends WHERE session_id = " + q(session));
    }

    ::qm::testing::FakeChatCompletions model;
    agent_runtime::LauncherOptions saved;
    std::shared_ptr<credentials::CredentialBroker> broker;
    std::uint64_t listener = 0;
    // Guards events and event_names. It is not recursive, so a test holding it must not call
    // events_of, wait_event or names_heard_by.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<core::Json> events;
    std::map<std::string, std::set<std::string>> event_names;  // by session
    // A session that was not heard gives an empty set.
    std::set<std::string> names_heard_by(const std::string& session) {
        std::lock_guard lock(mu);
        return event_names[session];
    }
};

}  // namespace qm::independent_pi::testing
