// The case overview reporter: freezes the material catalog a report may draw
// on, decides whether a round reads everything, only what changed, or
// nothing at all, binds the round to a headless reporter session, and runs
// the model phase of an initial case analysis for the analysis worker.
//
// This header holds the module's error; the rest sits in one header per
// concern beside it:
//   catalog.h          the frozen material catalog
//   round_decision.h   whether a round reads everything, what changed or nothing
//   sessions.h         reporter sessions and the authorization of a request
//   run_request.h      the run request of a headless overview run
//   reporter_model.h   the reporter's model, its checks and thinking level
//   reporter.h         the round as the worker drives it
//   capabilities.h     the round's capabilities frozen over the workspace connector
//   provider_advice.h  what the user is told about a provider's refusal
//   activity.h         the reporter's activity record and its writer
//   round_tools.h      the exit gate, the prompts and the round's tools
//   run_checks.h       the checks before and around a headless run
//   runtime_runner.h   the runner over the agent runtime and the read budget
//   refill_run.h       the projection refill's run
#pragma once

#include <expected>
#include <string>

namespace qm::overview_reporter {

struct AnalysisJobManagerError {
    enum class Kind {
        Database,
        Pipeline,
        Runtime,
        MissingCatalogProvenance,
        InvalidInput,
        Message,
        InvalidState,
        PublicationFenceClosed,
        // The job was interrupted under the reporter; `detail` is the fixed
        // answer the write tool gives the agent alone.
        JobInterrupted,
    };
    Kind kind = Kind::InvalidInput;
    std::string detail;

    std::string text() const;
    static AnalysisJobManagerError database(std::string t) { return {Kind::Database, std::move(t)}; }
    static AnalysisJobManagerError pipeline(std::string t) { return {Kind::Pipeline, std::move(t)}; }
    static AnalysisJobManagerError runtime(std::string t) { return {Kind::Runtime, std::move(t)}; }
    static AnalysisJobManagerError invalid_input(std::string t) { return {Kind::InvalidInput, std::move(t)}; }
    static AnalysisJobManagerError message(std::string t) { return {Kind::Message, std::move(t)}; }
    static AnalysisJobManagerError invalid_state(std::string t) { return {Kind::InvalidState, std::move(t)}; }
    static AnalysisJobManagerError simple(Kind k) { return {k, {}}; }
    static AnalysisJobManagerError job_interrupted(std::string answer) {
        return {Kind::JobInterrupted, std::move(answer)};
    }
};

template <typename T>
using ManagerResult = std::expected<T, AnalysisJobManagerError>;

}  // namespace qm::overview_reporter
