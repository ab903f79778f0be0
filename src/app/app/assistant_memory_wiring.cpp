/*
 * Connects the run contract's memory port to the assistant memory stored in the business database.
 * A fresh turn derives a gate and a context from its own words, loads a memory block with them,
 * and later hands the injected ids to a write-back signal. A resumed run takes gate and context
 * from the record stored under the earlier run's id instead. Capture is separate: it packs a
 * finished turn into an input and leaves the work to the shared worker pool.
 */
#include "app/app/assistant_memory_wiring.h"

#include <mutex>

#include "models/assistant_memory/capture.h"
#include "models/assistant_memory/injection.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/worker_pool.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::app {

namespace {

namespace am = assistant_memory;
namespace rc = run_contract;

// Turns the turn's words into a gate by exact comparison. Unknown words are not an error: any
// other scenario word counts as a case conversation and any other verb as analysis. For example,
// "接谈" with "分析" gives consultation and analysis, while "案件对话" with "起草" gives case conversation
// and drafting.
am::MemoryInjectionGate gate_of(const rc::MemoryTurnTerms& terms) {
    am::MemoryInjectionGate gate;
    gate.scenario = terms.scenario_word == "尽调"   ? am::MemoryScenario::diligence
                    : terms.scenario_word == "接谈" ? am::MemoryScenario::consultation
                                                    : am::MemoryScenario::case_conversation;
    gate.task_kind = terms.verb == "起草" ? am::MemoryTaskKind::drafting : am::MemoryTaskKind::analysis;
    return gate;
}

// One firing at most: the signal may be copied, the write-back runs once.
rc::MemoryInjectionSignal fire_once(am::MemoryInjectionCompletion completion) {
    // Held through shared pointers so that every copy of the signal sees the same completion and
    // the same lock. An empty optional means it has already been taken.
    auto once = std::make_shared<std::optional<am::MemoryInjectionCompletion>>(std::move(completion));
    auto guard = std::make_shared<std::mutex>();
    return [once, guard] {
        std::optional<am::MemoryInjectionCompletion> taken;
        {
            std::lock_guard g(*guard);
            // A swap, because an optional that was only moved from still counts as holding a
            // value, and a second call would then fire again.
            taken.swap(*once);
        }
        // Fired after the lock is released, so another caller is not kept waiting and simply finds
        // nothing to take.
        if (taken) std::move(*taken).fire();
    };
}

class DatabaseMemoryPort : public rc::AssistantMemoryPort {
public:
    explicit DatabaseMemoryPort(db::V5Database database) : database_(std::move(database)) {}

    std::expected<std::optional<rc::MemoryInjection>, std::string> memory_injection(
        const rc::MemoryInjectionTurn& turn) override {
        const auto gate = gate_of(turn.terms);
        // Three outcomes follow: an error is passed on, an empty result means the turn carries no
        // memories, and a block gives its text with the ids that the write-back will need.
        auto block = am::load_assistant_memory_for_run(database_, turn.data_space_id, turn.case_id, gate,
                                                       am::build_memory_applies_to_context(gate, turn.terms.query_terms));
        if (!block) return std::unexpected(std::move(block.error()));
        if (!*block) return std::optional<rc::MemoryInjection>();
        return std::optional<rc::MemoryInjection>(
            rc::MemoryInjection{std::move((*block)->text), std::move((*block)->injected_memory_ids)});
    }

    rc::MemoryInjectionSignal spawn_injection_writeback(const rc::MemoryInjectionTurn& turn,
                                                        const rc::MemoryInjection& injection,
                                                        std::string_view run_id) override {
        // Gate and context are rebuilt from the turn exactly as memory_injection builds them, so
        // the record describes the selection that was really made. Change both places together.
        const auto gate = gate_of(turn.terms);
        auto completion = am::spawn_memory_injection_writeback(
            database_, turn.data_space_id, std::string(run_id), turn.source, gate,
            am::build_memory_applies_to_context(gate, turn.terms.query_terms), injection.memory_ids);
        // An empty signal means there is nothing to fire; callers have to test it before calling.
        if (!completion) return {};
        return fire_once(std::move(*completion));
    }

    std::expected<std::optional<rc::MemoryInjection>, std::string> resumed_memory_injection(
        std::string_view data_space_id, const std::optional<std::string>& case_id, std::string_view run_id) override {
        // A resume has no turn words to work from, so a run without a record gets no memories,
        // even if some would apply now.
        auto record = am::load_memory_injection_turn(database_, data_space_id, run_id);
        if (!record) return std::unexpected(std::move(record.error()));
        if (!*record) return std::optional<rc::MemoryInjection>();
        auto block = am::load_assistant_memory_for_run(database_, data_space_id, case_id, (*record)->gate, (*record)->context);
        if (!block) return std::unexpected(std::move(block.error()));
        if (!*block) return std::optional<rc::MemoryInjection>();
        return std::optional<rc::MemoryInjection>(
            rc::MemoryInjection{std::move((*block)->text), std::move((*block)->injected_memory_ids)});
    }

    rc::MemoryInjectionSignal resumed_injection_writeback(std::string_view data_space_id,
                                                          std::string_view paused_run_id, std::string_view new_run_id,
                                                          const rc::MemoryInjection& injection) override {
        auto record = am::load_memory_injection_turn(database_, data_space_id, paused_run_id);
        // A failed lookup and a missing record both end in an empty signal, as the return type has
        // no room for an error.
        if (!record || !*record) return {};
        // Read under the paused run's id but written under the new one, keeping the first
        // request's logical turn. A later resume of the new run can therefore find the record in
        // its turn.
        auto completion = am::spawn_memory_injection_writeback(database_, std::string(data_space_id),
                                                               std::string(new_run_id), (*record)->logical_turn_id,
                                                               (*record)->gate, (*record)->context, injection.memory_ids);
        if (!completion) return {};
        return fire_once(std::move(*completion));
    }

private:
    db::V5Database database_;
};

}  // namespace

std::shared_ptr<rc::AssistantMemoryPort> make_assistant_memory_port(db::V5Database database) {
    return std::make_shared<DatabaseMemoryPort>(std::move(database));
}

rc::PostTurnMemoryCapture make_memory_capture(db::V5Database database) {
    return [database = std::move(database)](rc::MemoryCaptureTurn turn) {
        // The input owns its strings and its own database handle because the task runs after this
        // call has returned. The values are matched to fields by position, so their order must
        // follow the struct.
        am::MemoryCaptureInput input{&commands::event_hub(),
                                     database,
                                     std::move(turn.data_space_id),
                                     std::move(turn.case_id),
                                     std::move(turn.conversation_id),
                                     std::move(turn.turn_id),
                                     std::move(turn.content),
                                     {},
                                     {}};
        // The settings document is read in the task, off the turn's thread.
        core::WorkerPool::shared().spawn([input = std::move(input)]() mutable {
            // Filled in only now, so the task uses the addresses current when it runs, not those
            // at the time the turn ended.
            input.bases = llm_gateway::current_llm_service_bases();
            am::capture_memory_candidates(input);
        });
    };
}

}  // namespace qm::app
