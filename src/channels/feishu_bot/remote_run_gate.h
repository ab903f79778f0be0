// What ties a workbench run to the phone task it works for, and what makes
// its answer trustworthy: the binder writes the run's session, run id and
// epoch into the task once the run is open; a recorder accepts the run's
// completion only with the evidence of what it read — for a case task a
// citation of a case material that the case read tool really returned in
// this run, for any other task the mobile tools it called with success —
// and writes that evidence's digest into the task, once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"
#include "runs/live_session/remote_run_ports.h"

namespace qm::feishu_bot {

inline constexpr std::string_view kRunBindingFailed = "remote_task_run_binding_failed";
inline constexpr std::string_view kCaseReadEvidenceMissing = "remote_case_read_evidence_missing";
inline constexpr std::string_view kNavigationEvidenceMissing = "remote_navigation_evidence_missing";

struct RunBinding {
    std::string session_id, run_id;
    std::int64_t run_epoch = 0;
};

// The authority and task a recorder works for.
struct RemoteRunIdentity {
    std::string task_id, binding_id, scope_snapshot_id;
    std::int64_t binding_revision = 0;
};

// One read of case material by the case read tool during the run.
struct HostRead {
    std::string case_file_id, document_link_id, source_view_id;
    std::uint64_t read_ordinal = 0;
    std::int64_t source_view_revision = 0;
    std::uint64_t returned_chars = 0;
    bool eligible = false;
};

class RunBindingSlot {
public:
    void record(RunBinding binding);
    std::optional<RunBinding> get() const;

private:
    mutable std::mutex mu_;
    std::optional<RunBinding> binding_;
};

// The receipt recorder of a case task: it also is the case read tools'
// ledger, so what they returned is what the verifier matches.
class CaseReadReceiptRecorder final : public live_session::ReadReceiptPort, public case_reads::MaterialReadLedger {
public:
    CaseReadReceiptRecorder(std::string case_file_id, RemoteRunIdentity identity);
    RunBindingSlot& binding() { return binding_; }
    std::optional<std::string> accepted() const;

    std::uint64_t next_read_ordinal() override;
    void record_read(std::string_view case_file_id, std::string_view doc_id, std::string_view source_view_id,
                     std::int64_t source_view_revision, std::uint64_t characters, std::uint64_t ordinal,
                     int kind) override;
    std::optional<Refusal> check_read(std::string_view) override { return std::nullopt; }

    std::expected<void, std::string> accept_read_receipt(
        db::Connection& txn, const std::vector<run_control::ToolExecutionRecord>& calls) override;

private:
    std::string case_file_id_;
    RemoteRunIdentity identity_;
    std::atomic<std::uint64_t> ordinal_{0};
    mutable std::mutex reads_mu_, accepted_mu_;
    std::vector<HostRead> reads_;
    std::optional<std::string> accepted_;
    RunBindingSlot binding_;
};

// The receipt recorder of a task outside any case: the mobile tools called.
class NavigationReceiptRecorder final : public live_session::ReadReceiptPort {
public:
    explicit NavigationReceiptRecorder(RemoteRunIdentity identity) : identity_(std::move(identity)) {}
    RunBindingSlot& binding() { return binding_; }
    std::optional<std::string> accepted() const;

    std::expected<void, std::string> accept_read_receipt(
        db::Connection& txn, const std::vector<run_control::ToolExecutionRecord>& calls) override;

private:
    RemoteRunIdentity identity_;
    mutable std::mutex accepted_mu_;
    std::optional<std::string> accepted_;
    RunBindingSlot binding_;
};

// Binds the run to the task once: only the expected epoch, only while the
// task, its binding, scope and chat mapping still stand.
class RemoteTaskRunBinder final : public live_session::RunBindingPort {
public:
    RemoteTaskRunBinder(db::V5Database database, RemoteRunIdentity identity, std::string mapping_id,
                        std::int64_t expected_epoch, RunBindingSlot* slot)
        : database_(std::move(database)),
          identity_(std::move(identity)),
          mapping_id_(std::move(mapping_id)),
          expected_epoch_(expected_epoch),
          slot_(slot) {}
    std::expected<void, std::string> bind_run(std::string_view session_id, std::string_view run_id,
                                              std::int64_t run_epoch) override;

private:
    db::V5Database database_;
    RemoteRunIdentity identity_;
    std::string mapping_id_;
    std::int64_t expected_epoch_;
    RunBindingSlot* slot_;  // owned by the recorder the ports also hold
};

// The three ports of one run, the recorder kept alive with them.
struct RemoteRunGate {
    live_session::RemoteRunPorts ports;
    std::shared_ptr<CaseReadReceiptRecorder> case_reads;        // case tasks
    std::shared_ptr<NavigationReceiptRecorder> navigation;      // the others
};
RemoteRunGate new_remote_run_gate(const db::V5Database& database, const RemoteRunIdentity& identity,
                                  std::string_view mapping_id, std::int64_t expected_epoch,
                                  const std::optional<std::string>& case_file_id);

// The lower-case SHA-256 of the canonical receipt of one case read call.
std::string case_read_receipt_digest(const run_control::ToolExecutionRecord& call);

// Whether a message task's terminal outcome is well formed.
bool validate_message_task_outcome(std::int64_t run_epoch, bool succeeded, const std::optional<std::string>& result_json,
                                   const std::optional<std::string>& error_code);
bool is_task_error_code(std::string_view code);

// The task code of a bridge error, and of a run's failure text.
std::string_view remote_bridge_error_task_code(const RemoteBridgeError& error);
std::string_view remote_run_failure_code(std::string_view failure_text);

}  // namespace qm::feishu_bot
