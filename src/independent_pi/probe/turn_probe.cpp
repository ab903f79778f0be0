// Starts one turn in a home of its own and, once the first piece of the
// answer arrived, prints the session, the run and the runtime's process id,
// then waits to be killed.
//
//   independent_turn_probe <home> <model url> <runtime>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "citation_receipts/citation_receipts.h"
#include "core/ids.h"
#include "independent_pi/citations.h"
#include "independent_pi/probe/turn_home.h"

using namespace qm::independent_pi;

// independent_turn_probe seal <home>: seals a bound answer of a new run and
// stops, printing the temporary file and the seal's name, once the temporary
// file is written.
int seal_and_wait(const char* home) {
    auto h = probe::open_turn_home(home, "http://127.0.0.1:9", "", true);
    const std::string run = qm::core::new_uuid_v4();
    auto target = independent_citation_seal_path(h.paths, h.session, run);
    if (!target) throw std::runtime_error(target.error());
    RunCitationState state;
    qm::core::Json result{{"data", {{"fgmc", "公司法"}, {"version", "2023年修订"}, {"ftnum", "1"}, {"id", "A1"}, {"content", "第一条"}}}};
    auto receipt = qm::citation_receipts::build_detail_citation("get_regulation_detail", result);
    if (!receipt) throw std::runtime_error("no receipt");
    receipt->issued = true;
    result["_quillmark_cite_receipt"] = qm::citation_receipts::write_detail_citation_json(*receipt);
    register_cite_receipt(state, "get_regulation_detail", "c1", result.dump());
    state.bound_entries = {{"e1", std::string(64, 'a')}};
    state.bound = true;
    set_seal_written_hook_for_tests([&](const std::filesystem::path& temp) {
        std::printf("session=%s\nspace=%s\nrun=%s\ntemp=%s\ntarget=%s\n", h.session.c_str(), h.space.c_str(),
                    run.c_str(), temp.c_str(), target->c_str());
        std::fflush(stdout);
        for (;;) ::pause();
    });
    auto sealed = seal_run_citations(state, h.paths, h.session, h.space, run);
    std::fprintf(stderr, "the seal was not stopped at its temporary file: %s\n",
                 sealed ? "nothing to seal" : sealed.error().c_str());
    return 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "seal") {
        try {
            return seal_and_wait(argv[2]);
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
        h.services.emit = [&](std::string_view, const qm::core::Json& e) {
            std::lock_guard lock(mu);
            if (e.value("kind", "") == "delta") streaming = true;
            cv.notify_all();
        };
        auto sent = submit_independent_turn(h.services, {h.session, "写一份长文", {}, {}, false});
        if (!sent) throw std::runtime_error(sent.error());
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return streaming; });
        }
        pid_t runtime = 0;
        {
            std::lock_guard lock(h.services.runtime->mu);
            auto run = h.services.runtime->active_runs.at(h.session);
            std::lock_guard slot(run->slot->mu);
            if (run->slot->process) runtime = run->slot->process->pid();
        }
        std::printf("session=%s\nspace=%s\nruntime=%d\n", h.session.c_str(), h.space.c_str(), static_cast<int>(runtime));
        std::fflush(stdout);
        for (;;) ::pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
