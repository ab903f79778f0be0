// A standalone workbench run on its own business database, a credential
// store in the test's data home with legal-data keys in slots, the real
// invocation ledger, the legal-data family over the loopback service, and
// the road between them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_store/store_test_support.h"
#include "tools/connector_road/assembly.h"
#include "tools/connector_road/legal_data_family.h"
#include "tools/connector_road/road.h"
#include "foundation/core/json_text.h"
#include "foundation/credentials/credential_slots.h"
#include "foundation/credentials/credential_test_support.h"
#include "fakes/fake_yuandian.h"
#include "law/yuandian/yuandian.h"

namespace qm::connector_road::testing {

// Sets up a connector road against a fake legal-data service, so that a test can make a tool call
// and read back the result, the emitted events, the requested waits and the stored invocation
// states. SetUp wires the parts and opens a first run; add_key then gives the same key to the fake
// and to the credential store, and call sends a request through the current run. Another open_run
// continues the session with a fresh run. The services and the host refer to fixture members by
// raw pointer or captured this, so nothing built here may outlive the fixture.
class RoadTest : public agent_store::test_support::StoreTest {
protected:
    using testing_state_t = qm::testing::FakeYuandian::KeyState;

    void SetUp() override {
        StoreTest::SetUp();
        // The clock starts at a fixed instant and comes first because the store, broker, host and
        // services below take a pointer or reference to it.
        clock = std::make_unique<core::ManualClock>(*core::parse_rfc3339("2026-03-10T09:00:00Z"));
        std::optional<credentials::OpenedCredentialStore> opened;
        credentials::testing::open_stable_test_store(paths, opened, clock.get());
        ASSERT_TRUE(opened);
        broker.emplace(opened->metadata, opened->vault, clock.get());
        auto reg = std::make_shared<connectors::ConnectorRegistry>();
        ASSERT_TRUE(connectors::register_connector_manifest(*reg, yuandian::yuandian_connector_manifest(), true));
        registry = reg;
        host = std::make_unique<connector_calls::ProductionConnectorHost>(database(), *clock);
        LegalDataFamilyOptions options;
        options.registry = registry;
        // The factory asks the fake for its URL when it is invoked, not during SetUp, and hands a
        // construction error back to its caller.
        options.transport = [this]() -> std::expected<yuandian::YuandianTransport, std::string> {
            auto t = yuandian::make_yuandian_transport(fake.url(), std::nullopt);
            // Waits are recorded instead of slept, so a test can check the requested delays
            // without taking that time.
            if (t) t->wait = [this](std::chrono::milliseconds d) { waits.push_back(d); };
            return t;
        };
        family = std::make_shared<LegalDataFamily>(options);
        families = std::make_shared<ConnectorFamilies>();
        (*families)[std::string(yuandian::kYuandianConnectorId)] = family;
        services = std::make_shared<RoadServices>();
        services->host = host.get();
        services->database = database();
        services->broker = &*broker;
        services->clock = clock.get();
        // Returns a copy of the fixture's settings at each call, so a test can change them after
        // SetUp and have the next read see the change.
        services->settings = [this] { return settings; };
        services->emit = [this](std::string_view name, const Json& payload) -> std::expected<void, std::string> {
            events.emplace_back(std::string(name), payload);
            return {};
        };
        // The optional section has to exist before a tool setting in it can be written.
        // Confirmation while drafting is turned off as the default; a test that needs it sets the
        // flag again before its call.
        settings.migrated.emplace();
        settings.migrated->tools.yuandian_confirm_in_drafting = false;
        state = std::make_shared<RunState>();
        open_run();
    }

    // A road host over the given registry and this fixture's families and
    // services; with the broker for tools that look up their keys.
    std::shared_ptr<ConnectorRoadHost> road_host_over(std::shared_ptr<const connectors::ConnectorRegistry> over,
                                                      bool with_broker) {
        auto h = std::make_shared<ConnectorRoadHost>();
        h->registry = std::move(over);
        h->legal_data = family;
        h->families = families;
        h->services = services;
        // The broker lives in the fixture's optional, so this shared_ptr has a deleter that does
        // nothing; an ordinary one would free memory it doesn't own. The returned host must
        // therefore be gone before the fixture is.
        if (with_broker) h->broker = std::shared_ptr<const credentials::CredentialBroker>(&*broker, [](auto*) {});
        return h;
    }

    // A new run of the same conversation (session).
    void open_run() {
        // An empty session_id marks the first call, made from SetUp. Later calls take the other
        // branch and keep the session.
        if (session_id.empty()) {
            const Made m = make_run("running", true);
            run_id = m.run_id;
            session_id = m.session_id;
        } else {
            // The previous run ends; the next one starts in the same session.
            const std::string next = core::new_uuid_v4(), snapshot = "cap-" + core::new_uuid_v4();
            // Completing the old run, creating the next one and starting it share one transaction.
            // run_id changes only after the commit, so a step that fails leaves the fixture
            // pointing at the previous run.
            auto txn = db::begin_immediate_transaction(database());
            ASSERT_TRUE(txn);
            ASSERT_TRUE(agent_store::transition_agent_run(txn->conn(), run_id, {"running"}, "completed"));
            auto snap = agent_store::build_capability_snapshot(snapshot, space, {"case.read", "kb.search", "web.search"},
                                                               model());
            ASSERT_TRUE(snap);
            auto made = agent_store::create_agent_run(
                txn->conn(), envelope(next, session_id, snapshot, case_domain::RunInvocation{case_domain::InteractiveInvocation{conversation}}),
                *snap);
            ASSERT_TRUE(made) << made.error().text();
            ASSERT_TRUE(agent_store::transition_agent_run(txn->conn(), next, {"accepted"}, "running"));
            ASSERT_TRUE(txn->commit());
            run_id = next;
        }
        const Made m{run_id, session_id, {}};
        RunBinding b;
        b.run_id = m.run_id;
        // The turn id takes the first eight characters of the run id: a run id beginning
        // 1a2b3c4d-5e6f gives turn-1a2b3c4d.
        b.turn_id = "turn-" + m.run_id.substr(0, 8);
        b.session_id = session_id;
        b.principal_id = principal;
        b.scope = connector_calls::StandaloneScope{space, workspace};
        // The approvals object is created once per fixture and shared by its runs, so an approval
        // left pending in one run can still be found from the next.
        b.approvals = approvals;
        run = b;
        // State kept for one run must not leak into the next, so each opening replaces the object.
        state = std::make_shared<RunState>();
    }

    // A key in the next slot of the legal-data list, known to the fake.
    credentials::CredentialMetadata add_key(const std::string& key,
                                            testing_state_t state_ = testing_state_t::ok) {
        fake.add_key(key, {1000, 100, state_});
        credentials::ConnectorKeySave save;
        save.provider_or_connector_id = "connector.yuandian";
        save.secret = credentials::testing::secret_of(key);
        // The key is saved as valid even if state_ makes the fake treat it otherwise, so the store
        // and the service can be made to disagree about it.
        save.mark_valid = true;
        auto saved = credentials::save_connector_key_into_slot(*broker, database(), std::move(save));
        // EXPECT is used because ASSERT needs a void function. A failed save marks the test as
        // failed and returns default metadata.
        EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error());
        return saved.value_or(credentials::CredentialMetadata{});
    }

    // The program builds its tool specs once, at assembly; so does this.
    ConnectorToolSpec spec(const std::string& tool) const {
        static const connectors::ConnectorManifest manifest = yuandian::yuandian_connector_manifest();
        ConnectorToolSpec s;
        s.connector_id = std::string(yuandian::kYuandianConnectorId);
        s.tool_name = tool;
        // An unknown tool name matches nothing and leaves the description, schema and effects at
        // their defaults, without failing the test here.
        for (const auto& t : manifest.tools)
            if (t.tool_id.str() == tool) {
                s.description = t.description;
                s.input_schema = t.input_schema;
                s.effects = t.effects;
            }
        s.case_library = true;
        return s;
    }

    ToolResult<ToolOutput> call(const std::string& tool, const Json& args) {
        host_tools::ToolCallContext ctx;
        // run is passed as an optional, while state and families are dereferenced and must be set.
        return run_connector_tool_call(spec(tool), args, run, *state, *families, *services, ctx);
    }
    std::string text(const ToolResult<ToolOutput>& r) const { return r ? r->content : r.error().text(); }
    Json json(const ToolResult<ToolOutput>& r) const {
        // The streamed error text is evaluated only if the check fails, so error() isn't touched
        // on a success.
        EXPECT_TRUE(r) << r.error().text();
        return r ? Json::parse(r->content) : Json();
    }
    std::int64_t count(const std::string& sql) { return db::testing::scalar_int_on(database(), sql); }
    std::string invocation_states() {
        // Joins the states of all runs in insertion order, not just the current run's. The inner
        // query fixes the order, and COALESCE turns the NULL that group_concat gives for no rows
        // into an empty string.
        return scalar("SELECT COALESCE(group_concat(state, ','), '') FROM (SELECT state FROM connector_invocations "
                      "WHERE run_id IN (SELECT id FROM agent_runs) ORDER BY rowid)");
    }

    qm::testing::TempDir home;
    // Must stay below home, whose path it reads while being constructed. As members, both are
    // ready before SetUp opens the credential store.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    std::unique_ptr<core::ManualClock> clock;
    base::V5Paths paths;
    std::optional<credentials::CredentialBroker> broker;
    qm::testing::FakeYuandian fake;
    std::shared_ptr<const connectors::ConnectorRegistry> registry;
    std::unique_ptr<connector_calls::ProductionConnectorHost> host;
    std::shared_ptr<LegalDataFamily> family;
    std::shared_ptr<ConnectorFamilies> families;
    std::shared_ptr<RoadServices> services;
    settings::V5Settings settings;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::chrono::milliseconds> waits;
    std::shared_ptr<yuandian::YuandianPendingApprovals> approvals =
        std::make_shared<yuandian::YuandianPendingApprovals>();
    std::shared_ptr<RunState> state;
    std::optional<RunBinding> run;
    std::string run_id, session_id;
};

}  // namespace qm::connector_road::testing
