/*
 * Answers which enforcement lookup of a case to show and how far it has got. The command goes
 * through the selection, which locks the registry, drops expired entries and picks one, and then
 * turns the result into JSON. The selection returns a copy, so the conversion runs without the
 * lock. Code that touches the entries must hold the registry's mutex.
 */
#include "enforcement_lookup/enforcement_lookup.h"

#include <utility>

#include "core/error.h"

namespace qm::enforcement_lookup {

using core::Json;

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

Json enforcement_lookup_progress_to_json(const EnforcementLookupProgress& p) {
    Json out = Json::object();
    out["runId"] = p.run_id;
    out["caseFileId"] = p.case_file_id;
    out["phase"] = p.phase;
    if (p.queued) out["queued"] = true;
    if (p.needs_human) out["needsHuman"] = true;
    if (p.human_deadline_ms) out["humanDeadlineMs"] = *p.human_deadline_ms;
    // Written even when there is nobody to list, as an empty array, unlike the optional keys.
    Json people = Json::array();
    for (const EnforcementLookupPerson& person : p.people) {
        Json pages = Json::array();
        for (const EnforcementLookupPage& page : person.pages) {
            Json pj = {{"page", page.page}, {"label", page.label}, {"state", page.state}};
            if (page.status) pj["status"] = *page.status;
            if (page.total) pj["total"] = *page.total;
            pages.push_back(std::move(pj));
        }
        people.push_back(Json{{"ordinal", person.ordinal}, {"name", person.name}, {"pages", std::move(pages)}});
    }
    out["people"] = std::move(people);
    if (p.current) {
        out["current"] = Json{{"ordinal", p.current->ordinal}, {"page", p.current->page}, {"stage", p.current->stage}};
    }
    out["elapsedSecs"] = p.elapsed_secs;
    out["budgetSecs"] = p.budget_secs;
    return out;
}

EnforcementLookupRegistry& enforcement_lookup_registry() {
    // Allocated once and not deleted, so the mutex and the map stay usable for threads that still
    // run while the process exits.
    static EnforcementLookupRegistry* registry = new EnforcementLookupRegistry();
    return *registry;
}

void prune_enforcement_lookup_registry(std::unordered_map<std::string, EnforcementLookupEntry>& entries,
                                       core::SystemTime now) {
    // An entry expires at the very moment of keep_until, not after it. One without keep_until
    // stays.
    std::erase_if(entries, [now](const auto& item) { return item.second.keep_until && *item.second.keep_until <= now; });
}

std::optional<EnforcementLookupProgress> select_enforcement_lookup_progress(EnforcementLookupRegistry& registry,
                                                                            std::string_view case_file_id,
                                                                            const core::Clock& clock) {
    std::lock_guard g(registry.mu);
    // Must come before the loop, which keeps pointers into the map that an erase could leave
    // dangling.
    prune_enforcement_lookup_registry(registry.entries, clock.now());
    const EnforcementLookupEntry* running = nullptr;
    const EnforcementLookupEntry* finished = nullptr;
    for (const auto& [run_id, entry] : registry.entries) {
        // Skipping entries without progress is what allows the comparison below to dereference it.
        if (entry.case_file_id != case_file_id || !entry.progress) continue;
        if (!entry.finished_at) {
            // On equal seconds the first one met stays, and the map's order is unspecified.
            if (!running || entry.progress->elapsed_secs > running->progress->elapsed_secs) running = &entry;
        } else if (!finished || *entry.finished_at > *finished->finished_at) {
            finished = &entry;
        }
    }
    const EnforcementLookupEntry* chosen = running ? running : finished;
    if (!chosen) return std::nullopt;
    // The copy is made while the lock is still held.
    return chosen->progress;
}

void register_enforcement_lookup_progress_command(CommandTable& table) {
    table.add_async("read_enforcement_lookup_progress_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const auto progress = select_enforcement_lookup_progress(enforcement_lookup_registry(), case_file_id);
        // A case without a lookup is an ordinary answer, not an error.
        if (!progress) return CommandAnswer::null();
        return CommandAnswer(enforcement_lookup_progress_to_json(*progress));
    });
}

}  // namespace qm::enforcement_lookup
