// The connector ledger's rows written bare, for the baselines of the
// legal-data road: the same tables (so the same indexes and triggers) on a
// bare SQLite connection, each write one immediate transaction committed
// durably, with event texts as long as the road's own. A paid call's whole
// ledger (around_each_paid_call) also writes the authorize and reserve
// transactions, each with the reads the road makes in it, committed without
// their own flush as the road commits them: the started step's flushed commit
// carries them to the disk before the send.
#pragma once

#include <functional>
#include <string>

#include "bare_sqlite.h"
#include "foundation/core/ids.h"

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
        terminal_rows(id);
        sql_.exec("COMMIT");
    }

    // The authorize and reserve steps' own texts and the month's counter,
    // for the whole ledger of a paid call. `tool_id` is the tool the
    // authorized event names; `paid` adds the month counter's update to the
    // terminal commit, as the road makes it when the call was charged.
    void set_paid_call(std::string authorized_detail, std::string tool_id, bool paid) {
        authorized_detail_ = std::move(authorized_detail);
        tool_id_ = std::move(tool_id);
        paid_ = paid;
    }

    // Authorize: the run read, the duplicate check, the invocation row and
    // its authorized event, committed without a flush of its own.
    void authorized(const std::string& id) {
        unsynced_begin();
        sql_.run("SELECT data_space_id, principal_id, session_id, state FROM agent_runs WHERE id = ?", {run_id_});
        sql_.run("SELECT EXISTS(SELECT 1 FROM connector_invocations WHERE id = ?)", {id});
        invocation(id, "authorized");
        event(id, "authorized", authorized_detail_);
        unsynced_commit();
    }
    // Reserve: the invocation found by its authorized event, the duplicate
    // check, the month's open reservations and counter, the reservation row.
    void reserved(const std::string& id) {
        unsynced_begin();
        sql_.run("SELECT invocation.id FROM connector_invocations invocation JOIN connector_audit_events audit "
                 "ON audit.connector_invocation_id = invocation.id AND audit.event_type = 'authorized' "
                 "WHERE invocation.run_id = ? AND invocation.turn_id = ? AND invocation.connector_id = "
                 "'connector.yuandian' AND invocation.state = 'authorized' "
                 "AND json_extract(audit.detail_json, '$.projection.tool_id') = ?",
                 {run_id_, turn_id_, tool_id_});
        const std::string record = id + ":reservation";
        sql_.run("SELECT EXISTS(SELECT 1 FROM connector_cost_records WHERE id = ?)", {record});
        sql_.run("SELECT COALESCE(SUM(cost.reserved_units), 0) FROM connector_cost_records cost "
                 "JOIN connector_invocations invocation ON invocation.id = cost.connector_invocation_id "
                 "WHERE invocation.connector_id = 'connector.yuandian' AND invocation.state IN ('authorized', "
                 "'running', 'unknown') AND cost.metering_kind = 'discrete_credit' AND cost.actual_units IS NULL "
                 "AND substr(cost.recorded_at, 1, 7) = ?",
                 {kMonth});
        sql_.run("SELECT * FROM yuandian_credits_monthly WHERE year_month = ?", {kMonth});
        sql_.run("INSERT INTO connector_cost_records(id, connector_invocation_id, metering_kind, reserved_units, "
                 "actual_units, recorded_at) VALUES(?, ?, 'discrete_credit', 1, NULL, ?)",
                 {record, id, kAt});
        unsynced_commit();
    }
    // Started after authorize: the state moved on and the started event,
    // committed durably.
    void started_authorized(const std::string& id) {
        sql_.exec("BEGIN IMMEDIATE");
        sql_.run("UPDATE connector_invocations SET state = 'running', updated_at = ? WHERE id = ? AND state = "
                 "'authorized'",
                 {kAt, id});
        event(id, "started", started_detail_);
        sql_.exec("COMMIT");
    }
    // Terminal of a reserved call: the open reservation checked, then as
    // settled, with the month's counter when the call was charged.
    void settled_reserved(const std::string& id) {
        sql_.exec("BEGIN IMMEDIATE");
        sql_.run("SELECT EXISTS(SELECT 1 FROM connector_cost_records WHERE id = ? AND connector_invocation_id = ? "
                 "AND metering_kind = 'discrete_credit' AND actual_units IS NULL)",
                 {id + ":reservation", id});
        terminal_rows(id);
        if (paid_)
            sql_.run("INSERT INTO yuandian_credits_monthly (year_month, credits_used, api_calls, kb_hits, updated_at) "
                     "VALUES (?, 1, 1, 0, ?) ON CONFLICT(year_month) DO UPDATE SET credits_used = credits_used + "
                     "excluded.credits_used, api_calls = api_calls + 1, updated_at = excluded.updated_at",
                     {kMonth, kAt});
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

    // For bare_posts: a paid call's whole ledger, authorize, reserve and
    // started before each send, the terminal rows after each answer.
    std::function<void(bool answered)> around_each_paid_call() {
        return [this](bool answered) {
            if (!answered) {
                open_id_ = core::new_uuid_v4();
                authorized(open_id_);
                reserved(open_id_);
                started_authorized(open_id_);
            } else {
                settled_reserved(open_id_);
            }
        };
    }

private:
    static constexpr std::string_view kAt = "2026-03-10T09:00:00Z";
    static constexpr std::string_view kMonth = "2026-03";
    // The setting cannot change inside a transaction: set before, put back after.
    void unsynced_begin() {
        sql_.exec("PRAGMA synchronous = NORMAL");
        sql_.exec("BEGIN IMMEDIATE");
    }
    void unsynced_commit() {
        sql_.exec("COMMIT");
        sql_.exec("PRAGMA synchronous = FULL");
    }
    void terminal_rows(const std::string& id) {
        sql_.run("UPDATE connector_invocations SET state = 'succeeded', updated_at = ? WHERE id = ? AND state IN "
                 "('authorized', 'running')",
                 {kAt, id});
        const std::string cost = id + ":terminal";
        sql_.run("INSERT INTO connector_cost_records(id, connector_invocation_id, metering_kind, reserved_units, "
                 "actual_units, recorded_at) VALUES(?, ?, 'discrete_credit', 1, 1, ?)",
                 {cost, id, kAt});
        event(id, "terminal_persisted", terminal_detail_);
    }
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
    std::string authorized_detail_, tool_id_;
    bool paid_ = false;
    std::string open_id_;
};

}  // namespace qm::bench
