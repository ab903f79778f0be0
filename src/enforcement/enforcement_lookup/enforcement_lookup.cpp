/*
 * Follows each lookup in two places: the tracker's own snapshot, guarded by mu_, and a registry
 * entry, guarded by registry.mu, which the commands read. Engine events change the snapshot, and
 * publish then copies it whole into the entry under the lookup id. Cancelling goes the other way:
 * the command finds the entry, sets the token shared with the run and kills the engine's process
 * group. The two mutexes are never held together here, so they need no lock order. A lookup counts
 * as running until finish publishes it with a finish time.
 */
#include "enforcement/enforcement_lookup/enforcement_lookup.h"

#include <signal.h>

#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"

namespace qm::enforcement_lookup {

using core::Json;

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

Json enforcement_lookup_progress_to_json(const LookupProgressSnapshot& p) {
    Json out = Json::object();
    out["runId"] = p.run_id;
    out["caseFileId"] = p.case_file_id;
    out["phase"] = p.phase;
    if (p.queued) out["queued"] = true;
    if (p.needs_human) out["needsHuman"] = true;
    if (p.human_deadline_ms) out["humanDeadlineMs"] = *p.human_deadline_ms;
    Json people = Json::array();
    for (const LookupPersonProgress& person : p.people) {
        Json pages = Json::array();
        for (const LookupPageProgress& page : person.pages) {
            Json pj = {{"page", page.page}, {"label", page.label}, {"state", page.state}};
            if (page.status) pj["status"] = *page.status;
            if (page.total) pj["total"] = *page.total;
            pages.push_back(std::move(pj));
        }
        people.push_back(Json{{"ordinal", person.ordinal}, {"name", person.name}, {"pages", std::move(pages)}});
    }
    out["people"] = std::move(people);
    if (p.current) {
        out["current"] = Json{{"ordinal", p.current->ordinal}, {"name", p.current->name}, {"stage", p.current->stage}};
    }
    out["elapsedSecs"] = p.elapsed_secs;
    out["budgetSecs"] = p.budget_secs;
    return out;
}

// Allocated once and never deleted, so a thread still working while the program exits does not
// meet a destroyed mutex or map.
EnforcementLookupRegistry& enforcement_lookup_registry() {
    static EnforcementLookupRegistry* registry = new EnforcementLookupRegistry();
    return *registry;
}

std::optional<LookupProgressSnapshot> select_enforcement_lookup_progress(EnforcementLookupRegistry& registry,
                                                                            std::string_view case_file_id) {
    std::lock_guard g(registry.mu);
    const EnforcementLookupEntry* running = nullptr;
    const EnforcementLookupEntry* finished = nullptr;
    // The map has no fixed order, so between equal times the entry visited first wins. The elapsed
    // seconds compared are those of each lookup's last publication, not the current ones.
    for (const auto& [run_id, entry] : registry.entries) {
        if (entry.case_file_id != case_file_id || !entry.progress) continue;
        if (!entry.finished_at) {
            if (!running || entry.progress->elapsed_secs > running->progress->elapsed_secs) running = &entry;
        } else if (!finished || *entry.finished_at > *finished->finished_at) {
            finished = &entry;
        }
    }
    const EnforcementLookupEntry* chosen = running ? running : finished;
    if (!chosen) return std::nullopt;
    // The copy is made while the lock is still held, so a concurrent publish cannot change it
    // halfway.
    return chosen->progress;
}

namespace {
// The caller must hold registry.mu, and must keep it for as long as it uses the reference. The
// case id is written only when the entry is created; a later call with another case id leaves the
// first one in place.
EnforcementLookupEntry& entry_of(EnforcementLookupRegistry& registry, const std::string& lookup_id,
                                 const std::string& case_id) {
    auto [it, inserted] = registry.entries.try_emplace(lookup_id);
    if (inserted) it->second.case_file_id = case_id;
    return it->second;
}
}  // namespace

// Registering the same id again returns the token of the existing entry, so a cancel requested
// earlier still shows.
core::CancelToken register_lookup_run(EnforcementLookupRegistry& registry, const std::string& lookup_id,
                                      const std::string& case_id) {
    std::lock_guard g(registry.mu);
    return entry_of(registry, lookup_id, case_id).cancelled;
}

void record_engine_process(EnforcementLookupRegistry& registry, const std::string& lookup_id, const std::string& case_id,
                           bool engine_running, pid_t pid) {
    // Flag and pid change under one lock, so a cancel reads a pair that belongs together.
    std::lock_guard g(registry.mu);
    EnforcementLookupEntry& e = entry_of(registry, lookup_id, case_id);
    e.engine_running = engine_running;
    e.engine_pid = pid;
}

void release_lookup_run(EnforcementLookupRegistry& registry, const std::string& lookup_id) {
    std::lock_guard g(registry.mu);
    const auto it = registry.entries.find(lookup_id);
    if (it == registry.entries.end()) return;
    // The old pid stays in the entry. With the flag false, a later cancel of an unfinished lookup
    // still sets the token but sends no signal to that pid.
    it->second.engine_running = false;
    // An entry with progress stays, so the case can still show its last result.
    if (!it->second.progress) registry.entries.erase(it);
}

void kill_engine_process_tree(bool engine_running, pid_t pid) {
    // The engine leads its own process group; the browser it starts joins it.
    if (!engine_running || pid <= 0) return;
    ::kill(-pid, SIGKILL);
}

// Copies what it needs under the lock and acts after releasing it, so a run woken by the token can
// take registry.mu at once. Until the lookup is published as finished, a repeated request answers
// true again and repeats the signal.
bool request_enforcement_lookup_cancel(EnforcementLookupRegistry& registry, const std::string& lookup_id) {
    bool running = false;
    pid_t pid = 0;
    core::CancelToken token;
    {
        std::lock_guard g(registry.mu);
        const auto it = registry.entries.find(lookup_id);
        if (it == registry.entries.end() || it->second.finished_at) {
            base::append_diagnostic_log_line("[enforcement-lookup] cancel: no cancellable run for this id");
            return false;
        }
        running = it->second.engine_running;
        pid = it->second.engine_pid;
        token = it->second.cancelled;
    }
    // Set before the signal, so the cancel is already visible when the engine dies. It also covers
    // a lookup that is still queued and has no engine to kill.
    token.cancel();
    base::append_diagnostic_log_line(std::string("[enforcement-lookup] cancel requested (engine_running=") +
                                     (running ? "true" : "false") + ")");
    kill_engine_process_tree(running, pid);
    return true;
}

// Builds the state only; nothing reaches the registry before the first publish or event.
LookupProgressTracker::LookupProgressTracker(EnforcementLookupRegistry& registry, std::string lookup_id,
                                             std::string case_id, MonotonicTime started, std::uint64_t budget_secs,
                                             const std::vector<Subject>& subjects,
                                             const std::vector<std::string>& categories)
    : registry_(registry), started_(started) {
    state_.run_id = std::move(lookup_id);
    state_.case_file_id = std::move(case_id);
    state_.phase = "preparing";
    state_.queued = true;
    state_.budget_secs = budget_secs;
    // Ordinals count from 1 by position, whatever the refs say: subjects p1 and p3 become 1 and 2.
    // refs_ and state_.people are filled in step, and on_event relies on equal indexes in both.
    std::uint64_t ordinal = 0;
    for (const Subject& s : subjects) {
        refs_.push_back(s.ref);
        LookupPersonProgress person{++ordinal, s.name, {}};
        for (const std::string& c : categories)
            person.pages.push_back({c, std::string(lookup_category_label(c)), "pending", std::nullopt, std::nullopt});
        state_.people.push_back(std::move(person));
    }
}

LookupProgressSnapshot LookupProgressTracker::snapshot() const {
    std::lock_guard g(mu_);
    LookupProgressSnapshot copy = state_;
    // Only the copy gets the elapsed time, in whole seconds rounded down: 1.9 s reads as 1. The
    // steady clock keeps it independent of changes to the wall clock.
    copy.elapsed_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
    return copy;
}

void LookupProgressTracker::publish(bool finishing) {
    // Taken before registry_.mu is locked, because snapshot locks mu_ itself.
    LookupProgressSnapshot copy = snapshot();
    std::lock_guard g(registry_.mu);
    EnforcementLookupEntry& e = entry_of(registry_, copy.run_id, copy.case_file_id);
    e.progress = std::move(copy);
    // No later publication clears this, so from here on the entry counts as finished and can no
    // longer be cancelled.
    if (finishing) e.finished_at = std::chrono::steady_clock::now();
}

void LookupProgressTracker::on_event(const EngineEvent& event) {
    {
        std::lock_guard g(mu_);
        const auto person_of = [&](const std::string& ref) -> LookupPersonProgress* {
            for (size_t i = 0; i < refs_.size(); ++i)
                if (refs_[i] == ref) return &state_.people[i];
            return nullptr;
        };
        if (const auto* p = std::get_if<EngineProgress>(&event)) {
            // Progress for an unknown ref changes nothing in the state, yet the publish at the end
            // still refreshes the elapsed seconds.
            if (LookupPersonProgress* person = person_of(p->ref)) {
                state_.phase = "querying";
                state_.queued = false;
                for (LookupPageProgress& page : person->pages)
                    if (page.page == p->page && page.state == "pending") page.state = "running";
                // Other stages leave the human request as it stands; it ends with a passed
                // captcha, any page result, or the closing calls.
                if (p->stage == "captcha-passed") {
                    state_.needs_human = false;
                    state_.human_deadline_ms.reset();
                } else if (p->stage == "captcha-need-human") {
                    state_.needs_human = true;
                    state_.human_deadline_ms = p->human_deadline_ms;
                }
                state_.current = LookupCurrentStep{person->ordinal, p->page, p->stage};
            }
        } else if (const auto* r = std::get_if<EnginePageResult>(&event)) {
            state_.needs_human = false;
            state_.human_deadline_ms.reset();
            if (LookupPersonProgress* person = person_of(r->ref))
                for (LookupPageProgress& page : person->pages)
                    if (page.page == r->page) {
                        // Every status but "ok" shows as "failed", and the engine's own word is
                        // kept beside it: "blocked" gives state "failed" with status "blocked".
                        page.state = r->status == "ok" ? "ok" : "failed";
                        page.status = r->status;
                        page.total = r->total;
                    }
        }
    }
    // Must stay outside the block above: publish locks mu_ again through snapshot, and std::mutex
    // is not recursive.
    publish();
}

// The phase stays "preparing" after the slot is taken; the first engine progress for a known
// person moves it to "querying".
void LookupProgressTracker::on_slot_acquired() {
    {
        std::lock_guard g(mu_);
        state_.queued = false;
    }
    publish();
}

// Pages that already have a result keep it. No finish time is set, so the lookup still counts as
// running and can be cancelled until finish.
void LookupProgressTracker::mark_unreported_pages(std::string_view status_code, std::string_view phase) {
    {
        std::lock_guard g(mu_);
        for (LookupPersonProgress& person : state_.people)
            for (LookupPageProgress& page : person.pages)
                if (page.state == "pending" || page.state == "running") {
                    page.state = "failed";
                    page.status = std::string(status_code);
                }
        state_.current.reset();
        state_.needs_human = false;
        state_.human_deadline_ms.reset();
        state_.phase = std::string(phase);
    }
    publish();
}

// Leaves the pages untouched, so mark_unreported_pages has to run first if some are still open;
// otherwise the final progress would show them as pending or running.
void LookupProgressTracker::finish(std::string_view phase) {
    {
        std::lock_guard g(mu_);
        state_.phase = std::string(phase);
        state_.current.reset();
        state_.needs_human = false;
        state_.human_deadline_ms.reset();
    }
    publish(true);
}

void register_enforcement_lookup_progress_command(CommandTable& table) {
    table.add_async("read_enforcement_lookup_progress_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const auto progress = select_enforcement_lookup_progress(enforcement_lookup_registry(), case_file_id);
        // A case without published progress is a normal answer of null, not an error.
        if (!progress) return CommandAnswer::null();
        return CommandAnswer(enforcement_lookup_progress_to_json(*progress));
    });
}

void register_enforcement_lookup_cancel_command(CommandTable& table) {
    table.add_async("cancel_enforcement_lookup_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string run_id = QM_TRY(call.arg<std::string>("runId"));
        // An unknown or finished run gives false, likewise not an error.
        return CommandAnswer(Json(request_enforcement_lookup_cancel(enforcement_lookup_registry(), run_id)));
    });
}

}  // namespace qm::enforcement_lookup
