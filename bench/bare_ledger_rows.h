// The connector ledger's rows written bare, for the baselines of the
// legal-data road: the same tables (so the same indexes and triggers) on a
// bare SQLite connection, each write one immediate transaction committed
// durably, with event texts as long as the road's own.
#pragma once

#include <functional>
#include <string>

#include "bare_sqlite.h"
#include "core/ids.h"

namespace qm::bench {

class BareLedgerRows {
public:
    // The run the rows belong to, and the road's own event texts.
    BareLedgerRows(BareSqlite& sql, std::string run_id, std::string session_id, std::string turn_id,
                   std::string started_detail, std::string terminal_detail)
        : sql_(sql),
          run_id_(std::move(run_id)),
          session_id_(std::move(session_id)),
          turn_id_(std::move(turn_id)),
          started_detail_(std::move(started_detail)),
          terminal_detail_(std::move(terminal_detail)) {}

    // One finished call in one commit: the invocation and its terminal event.
    void succeeded(const std::string& id) {
        sql_.exec("BEGIN IMMEDIATE");
        invocation(id, "succeeded");
        event(id, "terminal_persisted", terminal_detail_);
        sql_.exec("COMMIT");
    }
    // Before the send: the running invocation and its started event.
    void started(const std::string& id) {
        sql_.exec("BEGIN IMMEDIATE");
        invocation(id, "running");
        event(id, "started", started_detail_);
        sql_.exec("COMMIT");
    }
    // After the answer: the state, the cost record and the terminal event.
    void settled(const std::string& id) {
        sql_.exec("BEGIN IMMEDIATE");
        sql_.run("UPDATE connector_invocations SET state = 'succeeded', updated_at = ? WHERE id = ? AND state = 'running'",
                 {kAt, id});
        const std::string cost = id + ":terminal";
        sql_.run("INSERT INTO connector_cost_records(id, connector_invocation_id, metering_kind, reserved_units, "
                 "actual_units, recorded_at) VALUES(?, ?, 'discrete_credit', 1, 1, ?)",
                 {cost, id, kAt});
        event(id, "terminal_persisted", terminal_detail_);
        sql_.exec("COMMIT");
    }

    // For bare_posts: started before each send, settled after each answer.
    std::function<void(bool answered)> around_each_call() {
        return [this](bool answered) {
            if (!answered) {
                open_id_ = core::new_uuid_v4();
                started(open_id_);
            } else {
                settled(open_id_);
            }
        };
    }

private:
    static constexpr std::string_view kAt = "2026-03-10T09:00:00Z";
    void invocation(const std::string& id, std::string_view state) {
        sql_.run("INSERT INTO connector_invocations(id, run_id, session_id, turn_id, tool_call_id, connector_id, state, "
                 "created_at, updated_at) VALUES(?, ?, ?, ?, ?, 'connector.yuandian', ?, ?, ?)",
                 {id, run_id_, session_id_, turn_id_, id, state, kAt, kAt});
    }
    void event(const std::string& id, std::string_view type, const std::string& detail) {
        sql_.run("INSERT INTO connector_audit_events(connector_invocation_id, event_type, schema_version, detail_json, "
                 "occurred_at) VALUES(?, ?, 1, ?, ?)",
                 {id, type, detail, kAt});
    }

    BareSqlite& sql_;
    std::string run_id_, session_id_, turn_id_, started_detail_, terminal_detail_;
    std::string open_id_;
};

}  // namespace qm::bench
