/*
 * Drives a ProductionConnectorHost against the fixture's database and compares both the code it
 * returns and the rows it leaves behind. An invocation moves from authorize through an optional
 * credit reservation and a start to a terminal write; small builders turn a Caller into the event,
 * request and result that these calls take. The tests then read back the invocation, audit event
 * and cost record tables, plus the monthly credit counter. One test also runs this same binary as
 * a child process: two environment variables make a static initializer act as a connector call
 * that is killed midway, and the parent reconciles what the child left.
 */
#include "models/connector_calls/ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <latch>
#include <thread>
#include <string>
#include <vector>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/store_test_support.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/db/credits_ledger.h"
#include "foundation/db/db_test_support.h"

namespace qm::connector_calls {
namespace {

using namespace std::chrono_literals;

// Who calls: a run of the fixture's data space, principal and session.
struct Caller {
    std::string run_id, session_id, principal_id, data_space_id, workspace_id;
};

// The type and outcome are stored as given, with no check that they fit together, so a test can
// build a mismatched pair on purpose. The default tool and turn are the same as those in
// request_for; a reservation finds its invocation only while the two agree.
ConnectorAuditEvent event_for(const Caller& c, const std::string& invocation_id, AuditEventType type,
                              AuditOutcome outcome, const std::string& tool = "search_laws",
                              const std::string& turn = "turn-1") {
    ConnectorAuditEvent e;
    e.projection.invocation_id = invocation_id;
    e.projection.run_id = c.run_id;
    // The turn travels as the projection's task_id and comes back as the turn_id column of
    // connector_invocations. A credit request carries the same value in its own turn_id.
    e.projection.task_id = turn;
    e.projection.session_id = c.session_id;
    e.projection.principal_id = c.principal_id;
    e.projection.connector_id = std::string(kLegalDataConnectorId);
    e.projection.tool_id = tool;
    e.projection.scope = StandaloneScope{c.data_space_id, c.workspace_id};
    // 0x020C is 524 in decimal (512 + 8 + 4), the number the stored JSON detail is expected to
    // show.
    e.projection.effects = 0x020C;
    e.projection.grant_id = "grant-1";
    e.projection.authorization_source = "policy";
    e.projection.connector_registry_revision = 1;
    e.projection.policy_revision = 1;
    e.event_type = type;
    e.outcome = outcome;
    // A fixed time that deliberately differs from the fixture clock's 2026-03-10, so a test can
    // tell a value taken from the event from one taken from the host's clock.
    e.occurred_at = "2026-03-01T08:00:00+00:00";
    return e;
}

// The request carries no invocation id. The host has to find the invocation from the run, turn,
// connector and tool, which is why another tool gives credit_invocation_not_found and two matching
// calls give credit_invocation_ambiguous. Limit, balance and approval keep their defaults, so a
// test sets only the one it checks.
CreditReservationRequest request_for(const Caller& c, const std::string& key, std::uint64_t units,
                                     const std::string& month = "2026-03", const std::string& tool = "search_laws") {
    CreditReservationRequest r;
    r.reservation_key = key;
    r.run_id = c.run_id;
    r.owner_ref = c.run_id;
    r.credential_key = "connector.yuandian";
    r.turn_id = "turn-1";
    r.connector_id = std::string(kLegalDataConnectorId);
    r.tool_id = tool;
    r.month = month;
    r.requested_units = units;
    return r;
}

ConnectorExecutionResult result_for(const std::string& invocation_id, ExecutionStatus status,
                                    std::optional<std::uint64_t> actual) {
    ConnectorExecutionResult r;
    r.invocation_id = invocation_id;
    r.status = status;
    // Any status but succeeded carries an error text, and that includes partial.
    if (status != ExecutionStatus::succeeded) r.error = "失败";
    r.metering_kind = MeteringKind::discrete_credit;
    // Fixed at 10 whatever the request reserved. The settlement test reserves exactly 10 and finds
    // this figure in its terminal cost record; tests that reserve other amounts still send 10
    // here.
    r.reserved_units = 10;
    r.actual_units = actual;
    return r;
}

// The parse result is dereferenced without a check, so the argument must be a valid RFC 3339
// literal.
core::SystemTime at(std::string_view rfc3339) { return *core::parse_rfc3339(rfc3339); }

// --- the child a kill test starts -------------------------------------------------------------

constexpr const char* kKillDbEnv = "QM_CONNECTOR_LEDGER_KILL_DB";
// Holds a JSON object of strings: run, session, principal, space, workspace, invocation, seam and
// month. It must be set whenever the database variable is, because the child reads it without
// testing for null.
constexpr const char* kKillArgsEnv = "QM_CONNECTOR_LEDGER_KILL_ARGS";

// In the child: authorize, reserve 7 credits, start, then die at the named
// seam: between the calls, or inside the terminal write before its commit.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This runs during static initialization, before main, in each process started from this
    // binary. Without the variable it returns false and the tests run as usual; with it, the
    // process ends inside this lambda and never reaches GoogleTest.
    const char* db_path = std::getenv(kKillDbEnv);
    if (!db_path) return false;
    auto pool = db::testing::open_test_pool(db_path);
    // Each step that can fail exits with its own code, 3 to 7, so the status the parent prints on
    // a failed assertion tells how far the child got. _Exit skips destructors and exit handlers.
    if (!pool) std::_Exit(3);
    const core::Json a = core::Json::parse(std::getenv(kKillArgsEnv));
    auto text = [&](const char* key) { return a.at(key).get<std::string>(); };
    const Caller c{text("run"), text("session"), text("principal"), text("space"), text("workspace")};
    const std::string id = text("invocation"), seam = text("seam");
    ConnectorHostHooks hooks;
    // SIGKILL cannot be caught, so the process stops here with the terminal transaction still
    // uncommitted and no cleanup code gets a chance to run.
    hooks.before_terminal_commit = [] { ::raise(SIGKILL); };
    ProductionConnectorHost host(*pool, core::system_clock_instance(), hooks);
    if (host.authorize_invocation(event_for(c, id, AuditEventType::authorized, AuditOutcome::authorized)) !=
        AuthorizeDecision::authorized)
        std::_Exit(4);
    // The host runs on the system clock here, so the month must be the real current one; the
    // parent computes it and passes it in.
    auto reservation = host.reserve_credit(request_for(c, "kill-" + id, 7, text("month")));
    if (!reservation) std::_Exit(5);
    if (!host.mark_invocation_started(event_for(c, id, AuditEventType::started, AuditOutcome::started))) std::_Exit(6);
    // At this point the authorization, the reservation and the start have all returned. Any other
    // seam name goes on to the terminal write, where the hook kills the process.
    if (seam == "between_calls") ::raise(SIGKILL);
    TerminalRecord t{event_for(c, id, AuditEventType::terminal_persisted, AuditOutcome::succeeded), *reservation, 0,
                     7, result_for(id, ExecutionStatus::succeeded, 7)};
    (void)host.persist_terminal(t);
    // Reached only if the hook did not fire. The parent then sees a normal exit instead of a
    // SIGKILL and its assertion fails.
    std::_Exit(7);
}();

// --- fixture ----------------------------------------------------------------------------------

class LedgerTest : public agent_store::test_support::StoreTest {
protected:
    // The clock stands in March 2026 so that what the host records falls in the default month of
    // request_for, "2026-03".
    LedgerTest() : clock_(at("2026-03-10T09:00:00Z")), host_(database(), clock_) {}

    Caller caller(const Made& m) const { return Caller{m.run_id, m.session_id, principal, space, workspace}; }
    Caller running_caller() { return caller(make_run("running")); }

    // An authorized invocation of `c`; its id.
    std::string authorized(const Caller& c, const std::string& tool = "search_laws") {
        // The check below is an EXPECT because GoogleTest's ASSERT macros need a function
        // returning void. If authorization fails, the test is marked as failed but still gets the
        // id and runs on.
        const std::string id = core::new_uuid_v4();
        auto d = host_.authorize_invocation(event_for(c, id, AuditEventType::authorized, AuditOutcome::authorized, tool));
        EXPECT_EQ(d, AuthorizeDecision::authorized);
        return id;
    }
    std::int64_t count(const std::string& sql) { return db::testing::scalar_int_on(database(), sql); }
    // Gives "invocations/audit events/cost records" for one id. For example, "1/3/1" is one
    // invocation with three events and one cost record. A reservation and a terminal result each
    // count as a cost record of their own.
    std::string rows_of(const std::string& id) {
        return std::to_string(count("SELECT COUNT(*) FROM connector_invocations WHERE id = '" + id + "'")) + "/" +
               std::to_string(count("SELECT COUNT(*) FROM connector_audit_events WHERE connector_invocation_id = '" +
                                    id + "'")) +
               "/" +
               std::to_string(count("SELECT COUNT(*) FROM connector_cost_records WHERE connector_invocation_id = '" +
                                    id + "'"));
    }
    std::string state_of(const std::string& id) {
        return scalar("SELECT state FROM connector_invocations WHERE id = '" + id + "'");
    }
    std::string events_of(const std::string& id) {
        // The inner query sorts by id first, so that the joined list follows the order of the
        // trail, as in "authorized,started,terminal_persisted".
        return scalar("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM connector_audit_events "
                      "WHERE connector_invocation_id = '" + id + "' ORDER BY id)");
    }
    // The one monthly legal-data counter.
    std::int64_t month_counter(const std::string& month) {
        // A month without a row reads as 0. A failed read also returns 0, but the EXPECT marks the
        // test as failed, so an expected 0 cannot hide a read error.
        auto m = db::read_credits_month(database(), month);
        EXPECT_TRUE(m);
        return m && *m ? (*m)->credits_used : 0;
    }

    // Must stay declared before host_: members are constructed in declaration order and host_ is
    // given clock_. The host keeps following this object, so a later set_now changes the time it
    // records.
    core::ManualClock clock_;
    ProductionConnectorHost host_;
};

// Flattens a decision or an error code into one string so that case tables can compare either kind
// of answer. Being a non-template, this overload wins over the template below for
// AuthorizeDecision; the template would turn a denial into "ok".
std::string text_of(const std::expected<AuthorizeDecision, HostCode>& d) {
    if (!d) return std::string(d.error());
    switch (*d) {
        case AuthorizeDecision::authorized: return "authorized";
        case AuthorizeDecision::denied: return "denied";
        case AuthorizeDecision::duplicate: return "duplicate";
    }
    return "?";
}
template <typename T>
std::string text_of(const std::expected<T, HostCode>& r) {
    return r ? "ok" : std::string(r.error());
}

// A refusal comes in two forms: a run that does not fit gives the decision "denied", while a
// malformed id gives an error code. Neither leaves a row, not even an audit event of the denial.
// An admitted call writes one invocation and one event together, hence "1/1/0".
TEST_F(LedgerTest, AuthorizeAdmitsOnlyAnOpenRunOfTheSameSessionPrincipalAndDataSpace) {
    struct Case {
        std::string name;
        std::function<ConnectorAuditEvent()> event;
        std::string answer, rows;
    };
    const Caller running = running_caller();
    const Caller accepted = caller(make_run("accepted"));
    // A second run made only for its session id, so the foreign-session case uses a session that
    // exists and fails on the mismatch, not on a missing row.
    const Caller other_session = running_caller();
    auto ev = [](const Caller& c, const std::string& id) {
        return event_for(c, id, AuditEventType::authorized, AuditOutcome::authorized);
    };
    std::vector<Case> cases;
    // The run is created while the table is built and its caller is held by value in the lambda,
    // since the loop's own variables are gone by the time the case runs.
    for (const char* ended : {"completed", "failed", "cancelled"})
        cases.push_back({std::string("a ") + ended + " run",
                         [&, c = caller(make_run(ended))] { return ev(c, core::new_uuid_v4()); }, "denied", "0/0/0"});
    cases.push_back({"a missing run", [&] {
                         Caller c = running;
                         c.run_id = core::new_uuid_v4();
                         return ev(c, core::new_uuid_v4());
                     },
                     "denied", "0/0/0"});
    cases.push_back({"a foreign session", [&] {
                         Caller c = running;
                         c.session_id = other_session.session_id;
                         return ev(c, core::new_uuid_v4());
                     },
                     "denied", "0/0/0"});
    cases.push_back({"another principal", [&] {
                         Caller c = running;
                         c.principal_id = core::new_uuid_v4();
                         return ev(c, core::new_uuid_v4());
                     },
                     "denied", "0/0/0"});
    cases.push_back({"another data space in the scope", [&] {
                         Caller c = running;
                         c.data_space_id = core::new_uuid_v4();
                         return ev(c, core::new_uuid_v4());
                     },
                     "denied", "0/0/0"});
    cases.push_back({"an id that is no UUID", [&] { return ev(running, "not-a-uuid"); },
                     "connector_invocation_id_invalid", "0/0/0"});
    cases.push_back({"a running run", [&] { return ev(running, core::new_uuid_v4()); }, "authorized", "1/1/0"});
    cases.push_back({"an accepted run", [&] { return ev(accepted, core::new_uuid_v4()); }, "authorized", "1/1/0"});
    for (const Case& c : cases) {
        // The event is built once per case. Each call of the lambda makes a new UUID, so a second
        // call would have rows_of look up an id the host never saw.
        const ConnectorAuditEvent e = c.event();
        EXPECT_EQ(text_of(host_.authorize_invocation(e)), c.answer) << c.name;
        EXPECT_EQ(rows_of(e.projection.invocation_id), c.rows) << c.name;
    }
}

// The steps share one invocation and must run in the listed order: each expected state and event
// list is what the steps before it have built up. A refused step repeats the previous state and
// events, which proves that it wrote nothing.
TEST_F(LedgerTest, TheMovesOfOneInvocationAreCompareAndSet) {
    const Caller c = running_caller();
    // The duplicate check looks at the id alone: a different, perfectly valid run, tool and turn
    // still get "duplicate", and the stored invocation stays as it was.
    const Caller other = running_caller();
    const std::string id = authorized(c);
    const auto started = event_for(c, id, AuditEventType::started, AuditOutcome::started);
    const auto terminal = event_for(c, id, AuditEventType::terminal_persisted, AuditOutcome::succeeded);
    struct Step {
        std::string name;
        std::function<std::string()> run;
        std::string answer, state, events;
    };
    const std::vector<Step> steps = {
        {"a duplicate id, every other field differing",
         [&] {
             auto e = event_for(other, id, AuditEventType::authorized, AuditOutcome::authorized, "get_law_article", "t9");
             return text_of(host_.authorize_invocation(e));
         },
         "duplicate", "authorized", "authorized"},
        {"a start with a terminal event is refused before the database",
         [&] { return text_of(host_.mark_invocation_started(terminal)); }, "connector_audit_event_mismatch",
         "authorized", "authorized"},
        {"the start", [&] { return text_of(host_.mark_invocation_started(started)); }, "ok", "running",
         "authorized,started"},
        {"a second start", [&] { return text_of(host_.mark_invocation_started(started)); },
         "connector_started_state_conflict", "running", "authorized,started"},
        {"a result bound to another invocation",
         [&] {
             return text_of(host_.persist_terminal(
                 {terminal, std::nullopt, std::nullopt, 0, result_for(core::new_uuid_v4(), ExecutionStatus::succeeded, 0)}));
         },
         "connector_terminal_binding_mismatch", "running", "authorized,started"},
        {"a result with an unknown-outcome event",
         [&] {
             // The unknown event is reserved for a call with no result, so pairing it with a
             // succeeded one is refused.
             auto e = event_for(c, id, AuditEventType::unknown_persisted, AuditOutcome::unknown);
             return text_of(
                 host_.persist_terminal({e, std::nullopt, std::nullopt, 0, result_for(id, ExecutionStatus::succeeded, 0)}));
         },
         "connector_audit_event_mismatch", "running", "authorized,started"},
        {"a credit outcome without a reservation",
         [&] {
             return text_of(
                 host_.persist_terminal({terminal, std::nullopt, 0, 0, result_for(id, ExecutionStatus::succeeded, 0)}));
         },
         "connector_terminal_binding_mismatch", "running", "authorized,started"},
        {"the terminal write",
         [&] {
             return text_of(host_.persist_terminal(
                 {terminal, std::nullopt, std::nullopt, 0, result_for(id, ExecutionStatus::succeeded, 0)}));
         },
         "ok", "succeeded", "authorized,started,terminal_persisted"},
        {"a second terminal write",
         [&] {
             // The result now says failed, yet the state stays succeeded: the first terminal write
             // wins, and the later one adds neither an event nor a cost record.
             return text_of(host_.persist_terminal(
                 {terminal, std::nullopt, std::nullopt, 0, result_for(id, ExecutionStatus::failed, 0)}));
         },
         "connector_terminal_state_conflict", "succeeded", "authorized,started,terminal_persisted"},
        {"a start after the end", [&] { return text_of(host_.mark_invocation_started(started)); },
         "connector_started_state_conflict", "succeeded", "authorized,started,terminal_persisted"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.run(), s.answer) << s.name;
        EXPECT_EQ(state_of(id), s.state) << s.name;
        EXPECT_EQ(events_of(id), s.events) << s.name;
    }
    // One terminal cost record: the first terminal write's.
    EXPECT_EQ(rows_of(id), "1/3/1");
    EXPECT_EQ(text_of(host_.write_derived_output({})), "derived_write_not_supported");
}

// No case calls mark_invocation_started, so this also shows that a terminal write is accepted
// straight from the authorized state. That is why the rows hold two events and not three.
TEST_F(LedgerTest, TheTerminalStateFollowsTheResultAndOnlyAResultWritesACostRecord) {
    const Caller c = running_caller();
    struct Case {
        std::string name;
        std::optional<ExecutionStatus> status;
        std::string state, rows;
    };
    for (const Case& k : {Case{"no result", std::nullopt, "unknown", "1/2/0"},
                          Case{"a failed result", ExecutionStatus::failed, "failed", "1/2/1"},
                          Case{"a partial result", ExecutionStatus::partial, "failed", "1/2/1"},
                          Case{"a succeeded result", ExecutionStatus::succeeded, "succeeded", "1/2/1"}}) {
        const std::string id = authorized(c);
        TerminalRecord t;
        // The event says failed for each case with a result, the succeeded one included, and that
        // case still ends as succeeded. The stored state therefore comes from the result's status,
        // not from the event's outcome.
        t.event = k.status ? event_for(c, id, AuditEventType::terminal_persisted, AuditOutcome::failed)
                           : event_for(c, id, AuditEventType::unknown_persisted, AuditOutcome::unknown);
        if (k.status) t.result = result_for(id, *k.status, 0);
        EXPECT_EQ(text_of(host_.persist_terminal(t)), "ok") << k.name;
        EXPECT_EQ(state_of(id), k.state) << k.name;
        EXPECT_EQ(rows_of(id), k.rows) << k.name;
    }
}

TEST_F(LedgerTest, TheStoredDetailIsCompactWithSortedKeysAndMatchesItsColumns) {
    const Caller c = running_caller();
    const std::string id = authorized(c);
    const std::string stored =
        scalar("SELECT detail_json FROM connector_audit_events WHERE connector_invocation_id = '" + id + "'");
    auto parsed = core::parse_json(stored);
    ASSERT_TRUE(parsed);
    // Writing the parsed detail again in canonical form must give the identical text, so a change
    // in key order or spacing breaks this even if the values stay the same.
    EXPECT_EQ(stored, core::canonical_json_text(*parsed));
    EXPECT_TRUE(stored.starts_with("{\"actual_units\":null,\"data_ref_hash\":null,\"error_hash\":null,"
                                   "\"event_type\":\"authorized\",\"occurred_at\":"))
        << stored;
    EXPECT_NE(stored.find("\"credential_revisions\":[],\"credit_budget_revision\":null,\"effects\":524,"),
              std::string::npos)
        << stored;
    // Event type and time are stored twice, as columns and inside the JSON detail. Both copies
    // must agree.
    EXPECT_EQ(scalar("SELECT event_type || '|' || occurred_at || '|' || schema_version FROM connector_audit_events "
                     "WHERE connector_invocation_id = '" + id + "'"),
              (*parsed)["event_type"].get<std::string>() + "|" + (*parsed)["occurred_at"].get<std::string>() + "|1");
    // Readers find the call by the projection's keys.
    EXPECT_EQ(scalar("SELECT json_extract(detail_json, '$.projection.tool_id') || json_extract(detail_json, "
                     "'$.projection.scope.scope') FROM connector_audit_events WHERE connector_invocation_id = '" + id +
                     "'"),
              "search_lawsstandalone");
    // created_at is the fixture clock's time, 2026-03-10, and not the event's occurred_at of
    // 2026-03-01. The comparison in the middle yields 1 when the tool call id equals the
    // invocation id.
    EXPECT_EQ(scalar("SELECT turn_id || '|' || (tool_call_id = id) || '|' || created_at FROM connector_invocations "
                     "WHERE id = '" + id + "'"),
              "turn-1|1|2026-03-10T09:00:00+00:00");
}

TEST_F(LedgerTest, TheTrailIsAppendOnlyOutsideAGovernedPurge) {
    const Caller c = running_caller();
    const std::string id = authorized(c);
    // The reservation adds the cost record that the update and delete statements below need as a
    // target; authorization alone writes none.
    ASSERT_EQ(text_of(host_.reserve_credit(request_for(c, "k-" + id, 3))), "ok");
    // Runs raw SQL past the host, so a refusal here comes from the database itself. The error text
    // is returned for the caller to search, and "allowed" stands for success.
    auto refused = [&](const std::string& sql) {
        auto conn = database().acquire();
        auto done = conn->get().exec(sql);
        return done ? std::string("allowed") : done.error().text();
    };
    const std::string where = " WHERE connector_invocation_id = '" + id + "'";
    struct Case {
        std::string sql, needle;
    };
    for (const Case& k : {
             Case{"UPDATE connector_audit_events SET event_type = 'started'" + where, "connector_audit_events is append-only"},
             Case{"DELETE FROM connector_audit_events" + where,
                  "connector audit events are append-only outside governed purge"},
             Case{"UPDATE connector_cost_records SET actual_units = 3" + where, "connector_cost_records is append-only"},
             Case{"DELETE FROM connector_cost_records" + where,
                  "connector cost records are append-only outside governed purge"},
             Case{"UPDATE connector_invocations SET turn_id = 'other' WHERE id = '" + id + "'",
                  "connector invocation identity is immutable"},
         }) {
        const std::string answer = refused(k.sql);
        EXPECT_NE(answer.find(k.needle), std::string::npos) << k.sql << " -> " << answer;
    }
    EXPECT_EQ(rows_of(id), "1/1/1");

    // Under a purge that names the run, its records may go.
    exec_unguarded("case_purge_workbench_scope",
                   "INSERT INTO case_purge_workbench_scope (authorization_id, data_space_id, subject_kind, subject_id) "
                   "VALUES ('purge-1', '" + space + "', 'run', '" + c.run_id + "')");
    // The same two deletes that were refused above now pass, because the scope row names this run.
    // The invocation row itself stays, which gives "1/0/0".
    EXPECT_EQ(refused("DELETE FROM connector_cost_records" + where), "allowed");
    EXPECT_EQ(refused("DELETE FROM connector_audit_events" + where), "allowed");
    EXPECT_EQ(rows_of(id), "1/0/0");
}

TEST_F(LedgerTest, ReservationsChecksInOrder) {
    // Each case is a call of a run of its own.
    Caller c;
    // The month already holds 90 charged legal-data credits.
    ASSERT_TRUE(db::record_paid_call(database(), "2026-03", 90, "2026-03-02T00:00:00+00:00"));
    struct Case {
        std::string name;
        std::function<CreditReservationRequest(const std::string& id)> request;
        std::string answer;
        bool recorded;
    };
    // Reads c through a reference when the case runs, not when the table is built, so it picks up
    // the run that the loop has just created.
    auto base = [&](const std::string& id, std::uint64_t units) {
        auto r = request_for(c, "key-" + id, units);
        r.monthly_limit = 100;
        return r;
    };
    // With 90 charged and a limit of 100, a request for 11 makes 101 and is refused, while 10
    // makes exactly 100 and passes. An approval replaces the monthly limit with its own ceiling: 5
    // passes even with a limit of 1, and 6 fails even with a limit of 1000. The balance is not
    // reduced by the 90 charged credits, so a balance of 4 covers a request for 4.
    const std::vector<Case> cases = {
        {"another metering kind", [&](auto& id) { auto r = base(id, 1); r.metering_kind = 2; return r; },
         "invalid_credit_reservation", false},
        {"no units", [&](auto& id) { return base(id, 0); }, "invalid_credit_reservation", false},
        {"a six-character month", [&](auto& id) { auto r = base(id, 1); r.month = "2026-3"; return r; },
         "invalid_credit_reservation", false},
        {"an eight-character month", [&](auto& id) { auto r = base(id, 1); r.month = "2026-033"; return r; },
         "invalid_credit_reservation", false},
        {"a blank owner", [&](auto& id) { auto r = base(id, 1); r.owner_ref = " \t"; return r; },
         "invalid_credit_reservation", false},
        {"units beyond the signed range",
         [&](auto& id) { return base(id, static_cast<std::uint64_t>(INT64_MAX) + 1); }, "credit_value_out_of_range",
         false},
        {"another tool than the authorized one",
         [&](auto& id) { auto r = base(id, 1); r.tool_id = "get_law_article"; return r; },
         "credit_invocation_not_found", false},
        {"the month's counter and the request pass the limit", [&](auto& id) { return base(id, 11); },
         "credit_limit_reached", false},
        {"an approval of 5 for 6, with room in the month",
         [&](auto& id) { auto r = base(id, 6); r.monthly_limit = 1000; r.approval = CreditApproval{"ok", 5}; return r; },
         "credit_approval_limit_exceeded", false},
        {"an approval of 5 for 5 past the monthly limit",
         [&](auto& id) { auto r = base(id, 5); r.monthly_limit = 1; r.approval = CreditApproval{"ok", 5}; return r; },
         "ok", true},
        {"a balance one short", [&](auto& id) { auto r = base(id, 4); r.available_balance = 3; return r; },
         "insufficient_credit_balance", false},
        {"a balance exactly enough", [&](auto& id) { auto r = base(id, 4); r.available_balance = 4; return r; }, "ok",
         true},
        {"exactly the limit", [&](auto& id) { return base(id, 10); }, "ok", true},
    };
    for (const Case& k : cases) {
        // A refused case leaves its invocation authorized. Using the same run again would give two
        // open calls of one tool in one turn, and the next request would be answered with
        // credit_invocation_ambiguous.
        c = running_caller();
        const std::string id = authorized(c);
        EXPECT_EQ(text_of(host_.reserve_credit(k.request(id))), k.answer) << k.name;
        EXPECT_EQ(rows_of(id), k.recorded ? "1/1/1" : "1/1/0") << k.name;
        // Each case's reservation is settled as failed so the next starts
        // from the same pending sum.
        if (k.recorded) {
            // The key is derived from the id, so building the request again gives the same key and
            // the settlement names the reservation that is actually held.
            auto r = k.request(id);
            TerminalRecord t{event_for(c, id, AuditEventType::terminal_persisted, AuditOutcome::failed),
                             CreditReservation{r.reservation_key, r.owner_ref, r.credential_key, r.run_id, r.turn_id,
                                               r.connector_id, r.tool_id, r.month, r.approval, 0, r.requested_units},
                             1, 0, result_for(id, ExecutionStatus::failed, 0)};
            EXPECT_EQ(text_of(host_.persist_terminal(t)), "ok") << k.name;
        }
    }
    EXPECT_EQ(month_counter("2026-03"), 90);  // nothing charged: every call failed
}

TEST_F(LedgerTest, ARepeatedKeyAndARunningInvocationAreRefused) {
    const Caller c = running_caller();
    const std::string id = authorized(c);
    ASSERT_EQ(text_of(host_.reserve_credit(request_for(c, "same", 2))), "ok");
    // The next call of the turn reuses the key.
    const std::string next = authorized(c, "get_law_article");
    // The key is unique across invocations: this request matches a different, still open call and
    // is refused for its key alone.
    EXPECT_EQ(text_of(host_.reserve_credit(request_for(c, "same", 2, "2026-03", "get_law_article"))),
              "credit_reservation_duplicate");
    ASSERT_TRUE(host_.mark_invocation_started(event_for(c, next, AuditEventType::started, AuditOutcome::started,
                                                        "get_law_article")));
    // Only an authorized invocation can take a reservation. Once started it no longer matches, so
    // credits have to be reserved before the start.
    EXPECT_EQ(text_of(host_.reserve_credit(request_for(c, "other", 2, "2026-03", "get_law_article"))),
              "credit_invocation_not_found");
    // Two authorized calls of one tool in one turn cannot be told apart.
    authorized(c);
    // The first invocation is still in the authorized state although it already holds a
    // reservation, so it and the new one both match.
    EXPECT_EQ(text_of(host_.reserve_credit(request_for(c, "third", 2))), "credit_invocation_ambiguous");
    EXPECT_EQ(rows_of(id), "1/1/1");
}

TEST_F(LedgerTest, PendingCreditsCountInTheMonthOfTheirRecordedAt) {
    const Caller c = running_caller();
    // The host stamps recorded_at from this clock. One second before midnight and one second after
    // put the two reservations in different months.
    clock_.set_now(at("2026-02-28T23:59:59Z"));
    const std::string february = authorized(c);
    ASSERT_EQ(text_of(host_.reserve_credit(request_for(c, "feb", 50, "2026-02"))), "ok");
    clock_.set_now(at("2026-03-01T00:00:01Z"));
    // The February reservation is still open: it blocks February only.
    const std::string march = authorized(c, "get_regulation_detail");
    // For February the open 50 and the new 50 make 100, one more than the balance of 99.
    auto r = request_for(c, "mar", 50, "2026-02", "get_regulation_detail");
    r.available_balance = 99;
    EXPECT_EQ(text_of(host_.reserve_credit(r)), "insufficient_credit_balance");
    // The same request now asks for March, where nothing is pending, so 50 fits a balance of 50.
    // The key can be used again because the refused attempt recorded nothing.
    r.month = "2026-03";
    r.available_balance = 50;
    EXPECT_EQ(text_of(host_.reserve_credit(r)), "ok");
    EXPECT_EQ(scalar("SELECT substr(recorded_at, 1, 7) FROM connector_cost_records WHERE connector_invocation_id = '" +
                     february + "'"),
              "2026-02");
    EXPECT_EQ(rows_of(march), "1/1/1");
}

TEST_F(LedgerTest, SettlementChecksTheOutcomeAndCountsACharge) {
    const Caller c = running_caller();
    const std::string id = authorized(c);
    auto reserved = host_.reserve_credit(request_for(c, "k", 10));
    ASSERT_TRUE(reserved);
    const auto ev = event_for(c, id, AuditEventType::terminal_persisted, AuditOutcome::succeeded);
    struct Case {
        std::string name;
        TerminalRecord record;
        std::string answer;
    };
    // Equal to the held reservation in all but its key, so only the key can cause the refusal.
    CreditReservation foreign = *reserved;
    foreign.reservation_key = "not-held";
    // A record lists the event, the reservation, the credit outcome, the charged units and the
    // result. The outcome codes used here are 0 for charged, 1 for failed, 2 for cancelled and 3
    // for unknown. All cases but the last must be refused without any effect, because the last one
    // settles the same invocation and reservation.
    const std::vector<Case> cases = {
        {"no credit outcome", {ev, *reserved, std::nullopt, 0, result_for(id, ExecutionStatus::succeeded, 8)},
         "connector_terminal_binding_mismatch"},
        {"charged units that differ from the used ones",
         {ev, *reserved, 0, 9, result_for(id, ExecutionStatus::succeeded, 8)}, "connector_credit_outcome_mismatch"},
        {"a charge of a failed call", {ev, *reserved, 0, 8, result_for(id, ExecutionStatus::failed, 8)},
         "connector_credit_outcome_mismatch"},
        {"a cancelled settlement of a failed call", {ev, *reserved, 2, 0, result_for(id, ExecutionStatus::failed, 0)},
         "connector_credit_outcome_mismatch"},
        {"an unknown outcome with a result", {ev, *reserved, 3, 0, result_for(id, ExecutionStatus::succeeded, 8)},
         "connector_credit_outcome_mismatch"},
        {"no result and a charge",
         {event_for(c, id, AuditEventType::unknown_persisted, AuditOutcome::unknown), *reserved, 0, 0, std::nullopt},
         "connector_terminal_binding_mismatch"},
        {"a reservation this invocation does not hold",
         {ev, foreign, 0, 8, result_for(id, ExecutionStatus::succeeded, 8)}, "connector_terminal_binding_mismatch"},
        {"the charge", {ev, *reserved, 0, 8, result_for(id, ExecutionStatus::succeeded, 8)}, "ok"},
    };
    for (const Case& k : cases) EXPECT_EQ(text_of(host_.persist_terminal(k.record)), k.answer) << k.name;
    EXPECT_EQ(state_of(id), "succeeded");
    // The terminal record's id is the invocation id plus ":terminal", the reservation's is its key
    // plus ":reservation". A UUID starts with a hex digit and so sorts before "k", which fixes the
    // order. The reservation row keeps NULL actual units: settling adds a second row and does not
    // change the first.
    EXPECT_EQ(scalar("SELECT group_concat(id || ':' || metering_kind || ':' || quote(reserved_units) || ':' || "
                     "quote(actual_units), ',') FROM (SELECT * FROM connector_cost_records WHERE "
                     "connector_invocation_id = '" + id + "' ORDER BY id)"),
              id + ":terminal:discrete_credit:10:8,k:reservation:discrete_credit:10:NULL");
    // Charged once, in the one monthly counter the credits guard reads.
    EXPECT_EQ(month_counter("2026-03"), 8);
    // With 8 credits charged and a limit of 10, a call costing 2 reaches exactly 10 and passes,
    // while one costing 3 would make 11 and is stopped.
    EXPECT_EQ(db::credits_guard_before_tool_call(database(), "2026-03", "search_laws", 2, 10), std::nullopt);
    EXPECT_TRUE(db::credits_guard_before_tool_call(database(), "2026-03", "search_laws", 3, 10).has_value());
    // The settled reservation no longer blocks the month.
    const std::string next = authorized(c, "get_law_article");
    auto r = request_for(c, "k2", 5, "2026-03", "get_law_article");
    // Five credits for five units leaves no slack, so the request passes only if nothing of the
    // settled 10 is still counted as pending.
    r.available_balance = 5;
    EXPECT_EQ(text_of(host_.reserve_credit(r)), "ok");
    EXPECT_EQ(rows_of(next), "1/1/1");
}

TEST_F(LedgerTest, AnotherConnectorCountsTheRequestsMonthFigureNotTheLegalDataCounter) {
    ASSERT_TRUE(db::record_paid_call(database(), "2026-03", 95, "2026-03-02T00:00:00+00:00"));
    const Caller c = running_caller();
    // 91 + 10 makes 101 and passes the limit of 100, while 90 + 10 just meets it. If the host used
    // the legal-data counter of 95, both requests would be refused.
    for (const std::uint64_t charged : {91u, 90u}) {
        const std::string id = core::new_uuid_v4();
        auto e = event_for(c, id, AuditEventType::authorized, AuditOutcome::authorized);
        e.projection.connector_id = "builtin.qichacha";
        // Each round gets its own turn, because the refused first call stays authorized and would
        // make the second request ambiguous.
        e.projection.task_id = "turn-" + std::to_string(charged);
        ASSERT_EQ(host_.authorize_invocation(e), AuthorizeDecision::authorized);
        auto r = request_for(c, "q-" + id, 10);
        r.connector_id = "builtin.qichacha";
        r.turn_id = e.projection.task_id;
        r.monthly_limit = 100;
        r.month_charged_units = charged;
        EXPECT_EQ(text_of(host_.reserve_credit(r)), charged == 91u ? "credit_limit_reached" : "ok") << charged;
    }
}

// Two reservations racing for a balance that fits one: the pending sum, the
// checks and the insert are one transaction, so exactly one passes.
TEST_F(LedgerTest, RacingReservationsCannotBothPassTheBalance) {
    const Caller a = running_caller(), b = running_caller();
    // Both calls are authorized before the threads start, so the reservations are the only thing
    // that races. They belong to different runs, so the pending sum has to reach across runs.
    const std::string ia = authorized(a), ib = authorized(b);
    std::latch go(2);
    // Each thread writes only its own slot and the slots are read after both joins, so no lock is
    // needed.
    std::string answers[2];
    auto reserve = [&](const Caller& c, int slot) {
        auto r = request_for(c, "race-" + std::to_string(slot), 5);
        r.available_balance = 5;
        // Holds each thread until both have arrived, so that the two reservations start as close
        // together as possible.
        go.arrive_and_wait();
        answers[slot] = text_of(host_.reserve_credit(r));
    };
    std::thread first(reserve, std::cref(a), 0), second(reserve, std::cref(b), 1);
    first.join();
    second.join();
    // Either thread may win, so the answers are sorted before the comparison.
    std::vector<std::string> sorted{answers[0], answers[1]};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"insufficient_credit_balance", "ok"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM connector_cost_records WHERE connector_invocation_id IN ('" + ia + "', '" +
                    ib + "')"),
              1);
}

// A process killed between authorize and the terminal write: the next
// start's reconcile closes the call as unknown, its reservation keeps
// blocking the month, and the trail holds no terminal event.
TEST_F(LedgerTest, AKilledCallIsUnknownAfterTheNextStartAndKeepsItsCreditsBlocked) {
    // The child is a separate process and can share the data only through the database file, so
    // its path is read from the open connection.
    const std::string path = scalar("SELECT file FROM pragma_database_list WHERE name = 'main'");
    // Taken from the system clock because the child's host runs on it; the fixture clock's March
    // 2026 would not match the month in which the child records.
    const std::string month = core::format_rfc3339(core::system_clock_instance().now()).substr(0, 7);
    for (const std::string seam : {"between_calls", "inside_terminal_write"}) {
        const Caller c = running_caller();
        const std::string id = core::new_uuid_v4();
        const core::Json args{{"run", c.run_id},         {"session", c.session_id},     {"principal", c.principal_id},
                              {"space", c.data_space_id}, {"workspace", c.workspace_id}, {"invocation", id},
                              {"seam", seam},             {"month", month}};
        const pid_t pid = ::fork();
        // The exec replaces the forked copy with a fresh process, in which the static initializer
        // takes over. Should the initializer not act, --gtest_list_tests makes that process print
        // the test names instead of running the tests again. Exit code 9 means the exec itself
        // failed.
        if (pid == 0) {
            ::setenv(kKillDbEnv, path.c_str(), 1);
            ::setenv(kKillArgsEnv, args.dump().c_str(), 1);
            ::execl("/proc/self/exe", "connector-ledger-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
            std::_Exit(9);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << seam << " status " << status;
        // Both seams look the same from outside: the start was committed, and the terminal write
        // that was cut off left no trace.
        EXPECT_EQ(state_of(id), "running") << seam;

        auto reconciled = agent_store::reconcile_live_runs(database());
        ASSERT_TRUE(reconciled) << reconciled.error().text();
        EXPECT_EQ(state_of(id), "unknown") << seam;
        EXPECT_EQ(run_state(c.run_id), "failed") << seam;
        EXPECT_EQ(events_of(id), "authorized,started") << seam;
        // The two events are the authorization and the start, and the one cost record is the
        // reservation. Closing the call as unknown adds neither an event nor a terminal cost
        // record.
        EXPECT_EQ(rows_of(id), "1/2/1") << seam;
        EXPECT_EQ(month_counter(month), 0) << seam;

        // The 7 reserved credits still count as pending for the month.
        const Caller next = running_caller();
        // Built without the fixture's clock_, which is fixed at 10 March 2026, while the child
        // recorded its reservation in the real month.
        ProductionConnectorHost host(database());
        const std::string probe = core::new_uuid_v4();
        ASSERT_EQ(host.authorize_invocation(event_for(next, probe, AuditEventType::authorized, AuditOutcome::authorized)),
                  AuthorizeDecision::authorized);
        auto r = request_for(next, "probe-" + probe, 1, month);
        // The database is kept between the two rounds, so the blocked credits add up: 7 after the
        // first kill and 14 after the second. A probe of 1 needs 8 and then 15, so a balance of 7
        // or 14 falls one short.
        r.available_balance = seam == "between_calls" ? 7 : 14;
        EXPECT_EQ(text_of(host.reserve_credit(r)), "insufficient_credit_balance") << seam;
        // One credit more is exactly enough, which shows that the pending sum is 7 or 14 and not
        // merely something above zero.
        r.available_balance = seam == "between_calls" ? 8 : 15;
        EXPECT_EQ(text_of(host.reserve_credit(r)), "ok") << seam;
        // Settle the probe so it does not weigh on the next case.
        ASSERT_TRUE(host.persist_terminal(
            {event_for(next, probe, AuditEventType::terminal_persisted, AuditOutcome::failed),
             CreditReservation{r.reservation_key, r.owner_ref, r.credential_key, r.run_id, r.turn_id, r.connector_id,
                               r.tool_id, r.month, std::nullopt, 0, 1},
             1, 0, result_for(probe, ExecutionStatus::failed, 0)}));
    }
}

}  // namespace
}  // namespace qm::connector_calls
