/*
 * Sets up one run's gate: a binder that claims the task row for the run, and a recorder that
 * demands proof of reading before the run's completion is accepted. The two share the slot inside
 * the recorder: bind_run fills it after its update succeeds, and accept_read_receipt refuses while
 * it is empty, so binding has to come first. Each recorder then asks the database again whether
 * task, binding and scope still stand, and writes its digest in the caller's transaction. Slot,
 * read ledger and accepted digest have separate mutexes, and no two of them are held at once. The
 * remaining functions check a task's terminal outcome and map failures to task codes.
 */
#include "channels/feishu_bot/remote_run_gate.h"

#include <algorithm>
#include <limits>

#include "foundation/core/json_number.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/core/time.h"
#include "channels/feishu_bot/ask_user_result.h"
#include "channels/feishu_bot/screening.h"

namespace qm::feishu_bot {

namespace {

using core::Json;
using Unexpected = std::unexpected<std::string>;

std::optional<std::int64_t> fits_i64(const Json* v) {
    if (!v) return std::nullopt;
    return core::json_int64(*v);
}

// Takes the unsigned form first, so a value above the signed 64-bit maximum comes through whole.
// Only the signed form needs the test for a negative number; a float, a string or a missing member
// gives nothing.
std::optional<std::uint64_t> non_negative(const Json* v) {
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    const auto i = v->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
}

// Accepts 1 to 160 bytes of ASCII letters, digits and `_ - . :`. The parameter is unsigned char,
// so bytes of 0x80 and above compare as large values and are refused.
bool valid_call_id(const std::optional<std::string>& id) {
    if (!id || id->empty() || id->size() > 160) return false;
    return std::all_of(id->begin(), id->end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':';
    });
}

// The three values that tie a citation to one recorded read. They come from the tool's result, so
// they prove nothing until matches() finds the same values in the ledger.
struct Citation {
    std::string document_link_id;
    std::int64_t source_view_revision = 0;
    std::uint64_t ordinal = 0;
};

// The citation of a succeeded case read call, when whole.
std::optional<Citation> parsable_citation(const run_control::ToolExecutionRecord& call) {
    // A failed call, another tool or a call without an id can't serve as evidence, whatever its
    // result holds.
    if (call.tool_name != "read_case_doc" || !call.success || !call.result) return std::nullopt;
    if (!call.tool_call_id || call.tool_call_id->empty()) return std::nullopt;
    const Json* citation = core::json_member(*call.result, "citation");
    if (!citation || !citation->is_object()) return std::nullopt;
    const Json* link = core::json_member(*citation, "document_link_id");
    const Json* excerpt = core::json_member(*citation, "excerpt");
    auto revision = fits_i64(core::json_member(*citation, "source_view_revision"));
    auto ordinal = non_negative(core::json_member(*citation, "_host_read_ordinal"));
    // The excerpt has to hold visible text, though it isn't kept: the returned Citation carries
    // only what is compared with the ledger.
    if (!link || !link->is_string() || !revision || !ordinal || !excerpt || !excerpt->is_string() ||
        core::is_blank(excerpt->get_ref<const std::string&>()))
        return std::nullopt;
    return Citation{link->get<std::string>(), *revision, *ordinal};
}

// Every field has to agree. The ordinal picks out one particular read, so citing the right
// document with another read's ordinal fails. A read that returned no characters, or was recorded
// as not eligible, can't back a citation either.
bool matches(const HostRead& read, std::string_view case_file_id, const Citation& c) {
    return read.case_file_id == case_file_id && read.read_ordinal == c.ordinal &&
           read.document_link_id == c.document_link_id && read.source_view_revision == c.source_view_revision &&
           read.returned_chars > 0 && read.eligible;
}

// The head of the question whether the task is still in force for the run.
constexpr std::string_view kInForceHead =
    "SELECT 1 FROM remote_task_queue t JOIN remote_channel_bindings b ON b.id = t.binding_id "
    "AND b.binding_revision = t.binding_revision AND b.state = 'active' "
    "JOIN remote_scope_snapshots scope ON scope.snapshot_id = t.scope_snapshot_id AND scope.binding_id = b.id "
    "AND scope.binding_revision = b.binding_revision AND scope.expires_at > ?8 "
    "WHERE t.id = ?1 AND t.binding_id = ?2 AND t.binding_revision = ?3 AND t.scope_snapshot_id = ?4 "
    "AND t.state = 'running' AND t.workbench_session_id = ?5 AND t.workbench_run_id = ?6 "
    "AND t.workbench_run_epoch = ?7";

// Adds one EXISTS clause per capability, so all of them must be in the scope's list. The head uses
// ?1 to ?8, hence the numbering from 9: for `task.queue` and `material.read` the clauses read ?9
// and ?10. False means that some condition no longer holds, while an error means that the query
// itself failed.
std::expected<bool, std::string> in_force(db::Connection& txn, const RemoteRunIdentity& id, const RunBinding& run,
                                          const std::vector<std::string>& capabilities) {
    std::string sql(kInForceHead);
    for (std::size_t i = 0; i < capabilities.size(); ++i)
        sql += "\n                AND EXISTS(SELECT 1 FROM json_each(scope.capabilities_json) WHERE value = ?" +
               std::to_string(9 + i) + ")";
    auto st = txn.prepare_uncached(sql);
    if (!st) return Unexpected(st.error().text());
    // Bound as ?8, the moment the scope's expiry has to lie beyond.
    const std::string now = core::now_rfc3339();
    if (auto b = st->bind_all(id.task_id, id.binding_id, id.binding_revision, id.scope_snapshot_id, run.session_id,
                              run.run_id, run.run_epoch, now);
        !b)
        return Unexpected(b.error().text());
    // These indexes must follow the same 9 + i rule as the clauses built above, or a capability
    // would be compared with the wrong parameter.
    for (std::size_t i = 0; i < capabilities.size(); ++i)
        if (auto b = st->bind_text(static_cast<int>(9 + i), capabilities[i]); !b) return Unexpected(b.error().text());
    auto row = st->step();
    if (!row) return Unexpected(row.error().text());
    return *row;
}

// The IS NULL condition makes the digest write-once: a second attempt changes no row and returns
// false. The same happens when the task has left `running` or now belongs to another session, run
// or epoch. The caller has to treat false as a refusal, not as a repeat that succeeded.
std::expected<bool, std::string> store_digest(db::Connection& txn, const RemoteRunIdentity& id, const RunBinding& run,
                                              const std::string& digest) {
    auto n = txn.execute(
        "UPDATE remote_task_queue SET accepted_read_receipt_sha256 = ?1, updated_at = ?2 WHERE id = ?3 "
        "AND state = 'running' AND workbench_session_id = ?4 AND workbench_run_id = ?5 AND workbench_run_epoch = ?6 "
        "AND accepted_read_receipt_sha256 IS NULL",
        digest, core::now_rfc3339(), id.task_id, run.session_id, run.run_id, run.run_epoch);
    if (!n) return Unexpected(n.error().text());
    return *n == 1;
}

// Only successful calls to these tools count as navigation evidence. A name added here also needs
// a look at the capability rules in NavigationReceiptRecorder::accept_read_receipt, which name the
// tools one by one.
constexpr std::string_view kMobileTools[] = {
    "list_mobile_cases",          "search_mobile_cases",          "read_mobile_case_summary",
    "list_mobile_case_todos",     "list_mobile_case_materials",   "search_mobile_case_materials",
    "read_mobile_case_file",      "send_mobile_case_file"};

bool is_mobile_tool(std::string_view name) {
    return std::find(std::begin(kMobileTools), std::end(kMobileTools), name) != std::end(kMobileTools);
}

// The view points into the call's own arguments, so it must not outlive the call. Missing
// arguments, or a source that isn't a string, give an empty view, which equals neither `material`
// nor `document`.
std::string_view source_of(const run_control::ToolExecutionRecord& call) {
    if (!call.args) return {};
    const Json* s = core::json_member(*call.args, "source");
    return s && s->is_string() ? std::string_view(s->get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

void RunBindingSlot::record(RunBinding binding) {
    std::lock_guard lock(mu_);
    binding_ = std::move(binding);
}

// Returns a copy made under the lock, so the caller can go on using it while another thread
// records.
std::optional<RunBinding> RunBindingSlot::get() const {
    std::lock_guard lock(mu_);
    return binding_;
}

CaseReadReceiptRecorder::CaseReadReceiptRecorder(std::string case_file_id, RemoteRunIdentity identity)
    : case_file_id_(std::move(case_file_id)), identity_(std::move(identity)) {}

std::optional<std::string> CaseReadReceiptRecorder::accepted() const {
    std::lock_guard lock(accepted_mu_);
    return accepted_;
}

// fetch_add returns the value before the addition, so the first read gets 1. That leaves 0 free to
// mean no read, and accept_read_receipt relies on this when it passes over a citation with ordinal
// 0.
std::uint64_t CaseReadReceiptRecorder::next_read_ordinal() { return ordinal_.fetch_add(1) + 1; }

// Only kind 1 makes a read eligible; other kinds are still stored but never match a citation. The
// initializer follows the field order of HostRead, where the ordinal stands before the revision,
// unlike in the parameter list.
void CaseReadReceiptRecorder::record_read(std::string_view case_file_id, std::string_view doc_id,
                                          std::string_view source_view_id, std::int64_t source_view_revision,
                                          std::uint64_t characters, std::uint64_t ordinal, int kind) {
    std::lock_guard lock(reads_mu_);
    reads_.push_back(HostRead{std::string(case_file_id), std::string(doc_id), std::string(source_view_id), ordinal,
                              source_view_revision, characters, kind == 1});
}

// Works in three stages: look for a qualifying citation in memory, pair digests with matching
// reads, then ask the database which of those sources still stands. Each failure, including a
// database error, comes back as the same evidence code, so the cause isn't visible to the caller.
std::expected<void, std::string> CaseReadReceiptRecorder::accept_read_receipt(
    db::Connection& txn, const std::vector<run_control::ToolExecutionRecord>& calls) {
    const auto fail = [] { return Unexpected(std::string(kCaseReadEvidenceMissing)); };
    if (!binding_.get()) return fail();
    std::vector<std::pair<std::string, HostRead>> candidates;
    {
        // Settles the plain case of no usable citation before any query is made. One qualifying
        // call is enough, so the search stops at the first.
        std::lock_guard lock(reads_mu_);
        bool qualifying = false;
        for (const auto& call : calls) {
            auto c = parsable_citation(call);
            if (!c || c->ordinal == 0 || !valid_call_id(call.tool_call_id)) continue;
            if (std::any_of(reads_.begin(), reads_.end(),
                            [&](const HostRead& r) { return matches(r, case_file_id_, *c); })) {
                qualifying = true;
                break;
            }
        }
        if (!qualifying) return fail();
    }
    // This one copy serves both the standing check and the digest update, so both speak of the
    // same session, run and epoch.
    const auto run = binding_.get();
    if (!run) return fail();
    // The scope may have expired or the binding changed since the run was bound, so both
    // capabilities are asked for again inside this transaction.
    auto standing = in_force(txn, identity_, *run, {"task.queue", "material.read"});
    if (!standing || !*standing) return fail();
    {
        // Reads are copied into the candidates together with their call's digest, so the ledger
        // lock is released before the queries below start.
        std::lock_guard lock(reads_mu_);
        for (const auto& call : calls) {
            auto c = parsable_citation(call);
            if (!c) continue;
            const std::string digest = case_read_receipt_digest(call);
            for (const auto& r : reads_)
                if (matches(r, case_file_id_, *c)) candidates.emplace_back(digest, r);
        }
    }
    // Candidates are tried in call order and the first whose source still stands wins. If call A's
    // document has since been unlinked and call B's has not, A yields no row, the loop moves on,
    // and B's digest is stored.
    for (const auto& [digest, read] : candidates) {
        // The ledger shows what was read, but not that it still counts. The view must still be
        // active at the cited revision with an accepted quality state, and its document must still
        // be linked to this case within the same data space.
        auto st = txn.query(
            "SELECT 1 FROM source_views v JOIN document_links l ON l.id = v.document_link_id "
            "AND l.data_space_id = v.data_space_id WHERE v.id = ?1 AND v.document_link_id = ?2 AND v.revision = ?3 "
            "AND v.state = 'active' AND v.quality_state IN ('verified', 'partial') AND l.case_file_id = ?4 "
            "AND l.unlinked_at IS NULL",
            read.source_view_id, read.document_link_id, read.source_view_revision, read.case_file_id);
        if (!st) return fail();
        auto row = st->step();
        if (!row) return fail();
        if (!*row) continue;
        auto stored = store_digest(txn, identity_, *run, digest);
        // No further candidate is tried here: the update depends on the task and run, not on the
        // source, so another digest would meet the same refusal.
        if (!stored || !*stored) return fail();
        std::lock_guard lock(accepted_mu_);
        // Set only after the row was updated, but nothing here commits the transaction. If the
        // caller rolls back, accepted() still returns this digest.
        accepted_ = digest;
        return {};
    }
    return fail();
}

std::optional<std::string> NavigationReceiptRecorder::accepted() const {
    std::lock_guard lock(accepted_mu_);
    return accepted_;
}

// Turns the successful mobile tool calls into one receipt, after checking that the scope grants
// what those calls needed. As in the case recorder, every failure returns a single code.
std::expected<void, std::string> NavigationReceiptRecorder::accept_read_receipt(
    db::Connection& txn, const std::vector<run_control::ToolExecutionRecord>& calls) {
    const auto fail = [] { return Unexpected(std::string(kNavigationEvidenceMissing)); };
    if (!binding_.get()) return fail();
    // Holds pointers into `calls` rather than copies, which is sound because the vector isn't
    // changed while this function runs.
    std::vector<const run_control::ToolExecutionRecord*> receipt_calls;
    for (const auto& call : calls)
        if (call.success && is_mobile_tool(call.tool_name) && valid_call_id(call.tool_call_id))
            receipt_calls.push_back(&call);
    if (receipt_calls.empty()) return fail();
    const auto run = binding_.get();
    if (!run) return fail();

    // These two are needed whatever was called; the loop below adds more according to the tools.
    // One successful send_mobile_case_file ends with four: `task.queue`, `navigation.read`,
    // `material.read` and `delivery.write`, bound as ?9 to ?12.
    std::vector<std::string> needed = {"task.queue", "navigation.read"};
    bool material = false, document = false, delivery = false;
    // Goes over all successful calls, not just those in the receipt, so a call left out because of
    // its id still raises the capabilities required. The flags keep each capability from being
    // added twice.
    for (const auto& call : calls) {
        if (!call.success) continue;
        const std::string& n = call.tool_name;
        if (n == "read_mobile_case_summary" || n == "list_mobile_case_materials" || n == "search_mobile_case_materials" ||
            n == "send_mobile_case_file" || (n == "read_mobile_case_file" && source_of(call) == "material"))
            material = true;
        if (n == "read_mobile_case_file" && source_of(call) == "document") document = true;
        if (n == "send_mobile_case_file") delivery = true;
    }
    if (material) needed.emplace_back("material.read");
    if (document) needed.emplace_back("document.read");
    if (delivery) needed.emplace_back("delivery.write");
    auto standing = in_force(txn, identity_, *run, needed);
    if (!standing || !*standing) return fail();

    // Entries keep the order of the calls, so the same calls in another order give another digest.
    // Absent arguments are written as null, which keeps the three members present in each entry.
    Json list = Json::array();
    for (const auto* call : receipt_calls)
        list.push_back(Json{{"args", call->args ? *call->args : Json(nullptr)},
                            {"tool", call->tool_name},
                            {"tool_call_id", *call->tool_call_id}});
    // The task, binding and scope are hashed along with the calls, so equal calls made for another
    // task don't produce the same digest.
    const Json receipt{{"binding_id", identity_.binding_id},
                       {"binding_revision", identity_.binding_revision},
                       {"calls", std::move(list)},
                       {"kind", "remote_navigation"},
                       {"scope_snapshot_id", identity_.scope_snapshot_id},
                       {"task_id", identity_.task_id}};
    const std::string digest = core::sha256_hex(core::canonical_json_text(receipt));
    auto stored = store_digest(txn, identity_, *run, digest);
    if (!stored || !*stored) return fail();
    std::lock_guard lock(accepted_mu_);
    accepted_ = digest;
    return {};
}

// Check and claim are one UPDATE, so nothing can change between testing the conditions and writing
// the run into the task. A wrong epoch is refused before a connection is taken.
std::expected<void, std::string> RemoteTaskRunBinder::bind_run(std::string_view session_id, std::string_view run_id,
                                                               std::int64_t run_epoch) {
    const auto fail = [] { return Unexpected(std::string(kRunBindingFailed)); };
    if (run_epoch != expected_epoch_) return fail();
    auto conn = database_.acquire();
    if (!conn) return fail();
    const std::string now = core::now_rfc3339();
    // The three workbench columns must still be NULL, so a second bind changes no row. The last
    // EXISTS ties the run to the task's chat: the epoch must belong to this run and session, the
    // run must be running in an active session, and the mapped conversation must be that
    // session's, in the run's data space.
    auto n = (*conn)->execute(
        "UPDATE remote_task_queue SET workbench_session_id = ?1, workbench_run_id = ?2, workbench_run_epoch = ?3, "
        "updated_at = ?4 WHERE id = ?5 AND binding_id = ?6 AND binding_revision = ?7 AND scope_snapshot_id = ?8 "
        "AND transport_conversation_mapping_id = ?9 AND state = 'running' AND workbench_session_id IS NULL "
        "AND workbench_run_id IS NULL AND workbench_run_epoch IS NULL "
        "AND EXISTS (SELECT 1 FROM remote_channel_bindings b JOIN remote_scope_snapshots s "
        "ON s.snapshot_id = ?8 AND s.binding_id = b.id AND s.binding_revision = b.binding_revision "
        "WHERE b.id = ?6 AND b.binding_revision = ?7 AND b.state = 'active' AND s.expires_at > ?4 "
        "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'task.queue') "
        "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'material.read')) "
        "AND EXISTS (SELECT 1 FROM agent_run_epochs e JOIN agent_runs r ON r.id = e.run_id AND r.session_id = e.session_id "
        "JOIN agent_sessions ss ON ss.id = e.session_id JOIN remote_transport_conversations m ON m.id = ?9 "
        "AND m.binding_id = ?6 AND m.binding_revision = ?7 AND m.data_space_id = r.data_space_id "
        "AND m.workbench_conversation_id = ss.conversation_id "
        "JOIN workbench_conversation_sessions cs ON cs.conversation_id = m.workbench_conversation_id "
        "AND cs.session_id = ss.id WHERE e.run_id = ?2 AND e.session_id = ?1 AND e.run_epoch = ?3 "
        "AND r.state = 'running' AND ss.state = 'active')",
        std::string(session_id), std::string(run_id), run_epoch, now, identity_.task_id, identity_.binding_id,
        identity_.binding_revision, identity_.scope_snapshot_id, mapping_id_);
    // Zero rows means that some condition failed, and it is reported just like a database error.
    // The slot is filled only past this point, so a failed bind leaves the recorder refusing every
    // receipt.
    if (!n || *n != 1) return fail();
    if (slot_) slot_->record(RunBinding{std::string(session_id), std::string(run_id), run_epoch});
    return {};
}

// The presence of a case id alone chooses the recorder, so an id that is present but empty still
// takes the case branch. The host_reads port is set only there, because the navigation recorder
// keeps no ledger.
RemoteRunGate new_remote_run_gate(const db::V5Database& database, const RemoteRunIdentity& identity,
                                  std::string_view mapping_id, std::int64_t expected_epoch,
                                  const std::optional<std::string>& case_file_id) {
    RemoteRunGate gate;
    RunBindingSlot* slot = nullptr;
    if (case_file_id) {
        gate.case_reads = std::make_shared<CaseReadReceiptRecorder>(*case_file_id, identity);
        // A raw pointer into the recorder. It stays valid when the gate is copied or moved,
        // because the recorder lives on the heap behind a shared pointer.
        slot = &gate.case_reads->binding();
        gate.ports.verifier = gate.case_reads;
        gate.ports.host_reads = gate.case_reads;
    } else {
        gate.navigation = std::make_shared<NavigationReceiptRecorder>(identity);
        slot = &gate.navigation->binding();
        gate.ports.verifier = gate.navigation;
    }
    // The binder keeps its recorder alive through the verifier it is paired with.
    struct Binder final : live_session::RunBindingPort {
        RemoteTaskRunBinder binder;
        std::shared_ptr<live_session::ReadReceiptPort> keep;
        Binder(RemoteTaskRunBinder b, std::shared_ptr<live_session::ReadReceiptPort> k)
            : binder(std::move(b)), keep(std::move(k)) {}
        std::expected<void, std::string> bind_run(std::string_view s, std::string_view r, std::int64_t e) override {
            return binder.bind_run(s, r, e);
        }
    };
    gate.ports.binder = std::make_shared<Binder>(
        RemoteTaskRunBinder(database, identity, std::string(mapping_id), expected_epoch, slot), gate.ports.verifier);
    return gate;
}

std::string case_read_receipt_digest(const run_control::ToolExecutionRecord& call) {
    return run_control::canonical_result_digest(call);
}

// Allows 1 to 128 bytes of lower-case letters, digits and underscores. The codes returned by the
// two mapping functions at the end have to keep to this form to pass as an outcome's error.
bool is_task_error_code(std::string_view code) {
    return !code.empty() && code.size() <= 128 && std::all_of(code.begin(), code.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool validate_message_task_outcome(std::int64_t run_epoch, bool succeeded, const std::optional<std::string>& result_json,
                                   const std::optional<std::string>& error_code) {
    if (run_epoch < 1) return false;
    // For a success this demands a result and no error. It isn't enough for a failure: with both
    // present the right side is false, equal to `succeeded`, and the test passes. The next line
    // catches that case, and also a failure that carries neither.
    if (succeeded != (result_json.has_value() && !error_code.has_value())) return false;
    if (!succeeded && (!error_code || result_json)) return false;
    if (error_code && !is_task_error_code(*error_code)) return false;
    // Only a valid failure has no result by now, so the checks below concern successes alone.
    if (!result_json) return true;
    // A run that stopped on a question to the lawyer ends with that question's result.
    if (auto asked = parse_remote_ask_user_task_result(*result_json);
        asked && (asked->kind == RemoteAskUserTaskResult::Kind::WaitingUserInput ||
                  asked->kind == RemoteAskUserTaskResult::Kind::DesktopActionRequired))
        return true;
    // Limits an ordinary completion to 32,768 bytes; a question result has already returned and
    // isn't measured here.
    if (result_json->size() > 32'768) return false;
    auto parsed = core::parse_json(*result_json);
    if (!parsed || !parsed->is_object()) return false;
    // Refuses any member beyond these four. Only `answer` may be missing or null; the checks below
    // require the other three.
    for (auto it = parsed->begin(); it != parsed->end(); ++it)
        if (it.key() != "state" && it.key() != "answer" && it.key() != "run_ref" && it.key() != "receipt_hash")
            return false;
    const Json* state = core::json_member(*parsed, "state");
    const Json* ref = core::json_member(*parsed, "run_ref");
    const Json* hash = core::json_member(*parsed, "receipt_hash");
    const Json* answer = core::json_member(*parsed, "answer");
    if (!state || !state->is_string() || state->get_ref<const std::string&>() != "completed") return false;
    if (!ref || !ref->is_string()) return false;
    const std::string& r = ref->get_ref<const std::string&>();
    if (r.size() < 4 || r.size() > 256 || !r.starts_with("rbr_")) return false;
    if (!hash || !hash->is_string() || !core::is_sha256_hex(hash->get_ref<const std::string&>())) return false;
    if (answer && !answer->is_null()) {
        if (!answer->is_string()) return false;
        // The answer must come out of screening unchanged. Text that screening would alter makes
        // the whole outcome invalid; it isn't replaced with the screened form.
        auto screened = screen_remote_outbound_text(answer->get_ref<const std::string&>());
        if (!screened || *screened != answer->get_ref<const std::string&>()) return false;
    }
    return true;
}

// Kinds not named here fall to the general code, so a new kind yields a usable code until it gets
// its own case.
std::string_view remote_bridge_error_task_code(const RemoteBridgeError& error) {
    using K = RemoteBridgeError::Kind;
    switch (error.kind) {
        case K::RevisionConflict: return "remote_revision_conflict";
        case K::ScopeViolation: return "remote_scope_rejected";
        case K::ReferenceInvalid: return "remote_reference_invalid";
        case K::InvalidInput: return "remote_input_invalid";
        case K::EngineUnavailable: return "remote_engine_unavailable";
        default: return "remote_run_failed";
    }
}

// Looks for the codes anywhere in the text, so one wrapped in a longer message is still found. The
// order decides when several occur: missing evidence wins over a failed binding. The returned
// views refer to constants, not to `text`, and so outlive the argument.
std::string_view remote_run_failure_code(std::string_view text) {
    if (text.find(kCaseReadEvidenceMissing) != std::string_view::npos) return kCaseReadEvidenceMissing;
    if (text.find(kRunBindingFailed) != std::string_view::npos) return kRunBindingFailed;
    if (text.find("Ru Zezaduv") != std::string_view::npos || text.find("AI Provider") != std::string_view::npos)
        return "remote_engine_unavailable";
    return "remote_run_failed";
}

}  // namespace qm::feishu_bot
