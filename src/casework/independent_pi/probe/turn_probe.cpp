// Starts one turn in a home of its own and, once the first piece of the
// answer arrived, prints the session, the run and the runtime's process id,
// then waits to be killed.
//
//   independent_turn_probe <home> <model url> <runtime>
//   independent_turn_probe seal <home>
//   independent_turn_probe finalize <home>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "casework/independent_pi/citation_seals.h"
#include "casework/independent_pi/citations.h"
#include "casework/independent_pi/probe/turn_home.h"

using namespace qm::independent_pi;

// independent_turn_probe seal <home>: seals a bound answer of a new run and
// stops, printing the temporary file and the seal's name, once the temporary
// file is written.
int seal_and_wait(const char* home) {
    // No turn is submitted in this mode, so neither the model address nor the empty runtime path
    // is used to start anything.
    auto h = probe::open_turn_home(home, "http://127.0.0.1:9", "", true);
    const std::string run = qm::core::new_uuid_v4();
    // Worked out beforehand so that the hook can print the final name while only the temporary
    // file has been written.
    auto target = independent_citation_seal_path(h.paths, h.session, run);
    if (!target) throw std::runtime_error(target.error());
    RunCitationState state;
    qm::core::Json result{{"data", {{"fgmc", "公司法"}, {"version", "2023年修订"}, {"ftnum", "1"}, {"id", "A1"}, {"content", "第一条"}}}};
    auto receipt = qm::citation_receipts::build_detail_citation("get_regulation_detail", result);
    if (!receipt) throw std::runtime_error("no receipt");
    // Must be set before the receipt is written to JSON, because the registration below sees only
    // the text of the result.
    receipt->issued = true;
    // The receipt travels inside the tool result, so it has to be added before `result` is dumped.
    result["_quillmark_cite_receipt"] = qm::citation_receipts::write_detail_citation_json(*receipt);
    register_cite_receipt(state, "get_regulation_detail", "c1", result.dump());
    // The binding is filled in by hand, as there is no answer text here from which it could be
    // made.
    state.bound_entries = {{"e1", std::string(64, 'a')}};
    state.bound = true;
    // Installed before the sealing starts. The hook does not return, so the locals it captures by
    // reference stay alive until the process is killed.
    set_seal_written_hook_for_tests([&](const std::filesystem::path& temp) {
        std::printf("session=%s\nspace=%s\nrun=%s\ntemp=%s\ntarget=%s\n", h.session.c_str(), h.space.c_str(),
                    run.c_str(), temp.c_str(), target->c_str());
        // Output to a pipe is buffered in full; without the flush the reader would wait for lines
        // that a kill then discards.
        std::fflush(stdout);
        // pause returns after a handled signal, so a single call could let the sealing go on.
        for (;;) ::pause();
    });
    // Coming back from this call means that the hook did not hold the process, so the probe
    // reports it and fails.
    auto sealed = seal_run_citations(state, h.paths, h.session, h.space, run);
    std::fprintf(stderr, "the seal was not stopped at its temporary file: %s\n",
                 sealed ? "nothing to seal" : sealed.error().c_str());
    return 1;
}

// independent_turn_probe finalize <home>: a run that called the legal-data
// tool once seals its answer, then stops inside the transaction that ends
// the run, before it commits, printing the ids and the seal's name.
int finalize_and_wait(const char* home) {
    auto h = probe::open_turn_home(home, "http://127.0.0.1:9", "", true);
    const std::string run = qm::core::new_uuid_v4();
    auto target = independent_citation_seal_path(h.paths, h.session, run);
    if (!target) throw std::runtime_error(target.error());
    // Comes before the invocation is recorded, because the audit event below carries the
    // principal's id.
    auto identity = establish_yuandian_run_identity(*h.services.database, h.space, h.session, run,
                                                    {"deepseek", "deepseek-chat", false, 64000});
    if (!identity) throw std::runtime_error(identity.error());
    {
        // The connection belongs to this block and is given back before the sealing and the run's
        // end use the database.
        auto conn = h.services.database->acquire();
        if (!conn) throw std::runtime_error(conn.error().text());
        // One id serves as the row's id and as its tool call id: ?1 is bound twice in the insert.
        const std::string id = qm::core::new_uuid_v4(), now = qm::core::now_rfc3339();
        // These fields repeat the invocation row: the same run, session, connector and id, with
        // "c1" as its turn. The receipt is registered under "c1" as well, which ties the citation
        // to this call.
        const qm::core::Json authorized{{"projection",
                                         {{"tool_id", "get_regulation_detail"}, {"run_id", run}, {"session_id", h.session},
                                          {"task_id", "c1"}, {"connector_id", "builtin.yuandian"}, {"invocation_id", id},
                                          {"principal_id", identity->principal_id}}}};
        const qm::core::Json persisted{{"projection", {{"tool_id", "get_regulation_detail"}}}, {"outcome", "succeeded"}};
        if (!(*conn)->execute("INSERT INTO connector_invocations (id, run_id, session_id, turn_id, tool_call_id, "
                              "connector_id, state, created_at, updated_at) VALUES (?1, ?2, ?3, 'c1', ?1, "
                              "'builtin.yuandian', 'succeeded', ?4, ?4)",
                              id, run, h.session, now))
            throw std::runtime_error("no invocation");
        // Both events carry the same time, so only the order of insertion puts "authorized" before
        // "terminal_persisted".
        for (const auto& [type, detail] : {std::pair{"authorized", authorized}, std::pair{"terminal_persisted", persisted}})
            if (!(*conn)->execute("INSERT INTO connector_audit_events (connector_invocation_id, event_type, "
                                  "schema_version, detail_json, occurred_at) VALUES (?1, ?2, 1, ?3, ?4)",
                                  id, std::string(type), detail.dump(), now))
                throw std::runtime_error("no audit event");
    }
    RunCitationState state;
    qm::core::Json result{{"data", {{"fgmc", "公司法"}, {"version", "2023年修订"}, {"ftnum", "1"}, {"id", "A1"}, {"content", "第一条"}}}};
    auto receipt = qm::citation_receipts::build_detail_citation("get_regulation_detail", result);
    if (!receipt) throw std::runtime_error("no receipt");
    receipt->issued = true;
    result["_quillmark_cite_receipt"] = qm::citation_receipts::write_detail_citation_json(*receipt);
    register_cite_receipt(state, "get_regulation_detail", "c1", result.dump());
    state.bound_entries = {{"e1", std::string(64, 'a')}};
    state.bound = true;
    // The seal is finished here, before the run's end is recorded, and the plan hands it on to the
    // finalizing step.
    auto plan = seal_run_citations(state, h.paths, h.session, h.space, run);
    // An empty plan is an error in this mode: the kill is meant to fall between a written seal and
    // the commit.
    if (!plan || !*plan) throw std::runtime_error(plan ? "nothing to seal" : plan.error());
    // A kill at this point leaves the seal's file on disk and the run's end uncommitted.
    set_run_end_pending_hook_for_tests([&] {
        std::printf("session=%s\nspace=%s\nrun=%s\ntarget=%s\n", h.session.c_str(), h.space.c_str(), run.c_str(),
                    target->c_str());
        std::fflush(stdout);
        for (;;) ::pause();
    });
    auto done = finalize_independent_run_citations(*h.services.database, run, "completed", *plan);
    std::fprintf(stderr, "the run's end was not stopped before it committed: %s\n",
                 done ? "committed" : done.error().c_str());
    return 1;
}

int main(int argc, char** argv) {
    // The modes are recognised only with exactly one further argument. With three arguments the
    // first is taken as the home, whatever its name; other counts exit with 2, and failures with
    // 1.
    if (argc == 3 && (std::string_view(argv[1]) == "seal" || std::string_view(argv[1]) == "finalize")) {
        try {
            return std::string_view(argv[1]) == "seal" ? seal_and_wait(argv[2]) : finalize_and_wait(argv[2]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    if (argc != 4) return 2;
    try {
        auto h = probe::open_turn_home(argv[1], argv[2], argv[3], true);
        std::mutex mu;
        std::condition_variable cv;
        bool streaming = false;
        // Set before the turn is submitted, so that no early piece is missed. The flag changes
        // under the lock, so the waiting thread cannot test it and then sleep through the
        // notification. An event without "kind" counts as an empty one.
        h.services.emit = [&](std::string_view, const qm::core::Json& e) {
            std::lock_guard lock(mu);
            if (e.value("kind", "") == "delta") streaming = true;
            cv.notify_all();
        };
        auto sent = submit_independent_turn(h.services, {h.session, "写一份长文", {}, {}, false});
        if (!sent) throw std::runtime_error(sent.error());
        {
            std::unique_lock lock(mu);
            // The predicate keeps the thread waiting through other events and spurious wake-ups.
            cv.wait(lock, [&] { return streaming; });
        }
        pid_t runtime = 0;
        {
            // The runtime's lock is taken before the slot's. Both are released at the end of the
            // block, before the process pauses, so that the turn can go on.
            std::lock_guard lock(h.services.runtime->mu);
            // `at` throws when the session has no active run any more; the handler below then
            // prints the error and exits with 1.
            auto run = h.services.runtime->active_runs.at(h.session);
            std::lock_guard slot(run->slot->mu);
            // Without a process the printed id stays 0, which the reader must not take for a
            // process to kill.
            if (run->slot->process) runtime = run->slot->process->pid();
        }
        std::printf("session=%s\nspace=%s\nruntime=%d\n", h.session.c_str(), h.space.c_str(), static_cast<int>(runtime));
        std::fflush(stdout);
        // The main thread stays here while the turn runs on, so `h` is not torn down in an orderly
        // way before the kill.
        for (;;) ::pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
