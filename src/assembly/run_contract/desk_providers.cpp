/*
 * Combines the registered desks so that a caller can treat them as one. Questions with a single
 * answer go through the entries in order and stop at the first desk that has one, while the
 * governed and conversation tools are gathered from all desks. The order of the entries therefore
 * decides which desk wins when several could answer. A null provider keeps its place in the list
 * and is skipped by each of these walks.
 */
#include "assembly/run_contract/desk_providers.h"

#include <algorithm>

namespace qm::run_contract {

void DeskProviders::add(std::string name, std::shared_ptr<const DeskProvider> provider) {
    for (auto& entry : entries_)
        if (entry.first == name) {
            // Replacing in place keeps the desk's priority; removing and appending it would move
            // it behind the others.
            entry.second = std::move(provider);
            return;
        }
    entries_.emplace_back(std::move(name), std::move(provider));
}

std::expected<std::unique_ptr<DeskTurn>, std::string> DeskProviders::take_turn(const DeskTurnRequest& request) const {
    for (const auto& [name, provider] : entries_) {
        if (!provider) continue;
        auto part = provider->take_turn(request);
        // Both a refusal and a taken turn end the search. Only a successful null result, meaning
        // the turn is not this desk's, lets the next desk be asked.
        if (!part || *part) return part;
    }
    return std::unique_ptr<DeskTurn>{};
}

std::optional<std::string> DeskProviders::governed_action_text(workbench_messages::WorkbenchGovernedAction action,
                                                               const std::optional<std::string>& subject_name) const {
    for (const auto& [name, provider] : entries_)
        if (provider)
            if (auto text = provider->governed_action_text(action, subject_name)) return text;
    return std::nullopt;
}

std::optional<std::string> DeskProviders::governed_action_skill(workbench_messages::WorkbenchGovernedAction action) const {
    for (const auto& [name, provider] : entries_)
        if (provider)
            if (auto skill = provider->governed_action_skill(action)) return skill;
    return std::nullopt;
}

std::vector<std::string> DeskProviders::governed_action_tools(
    workbench_messages::WorkbenchGovernedAction action) const {
    // An empty list counts as no answer, so a desk that does not know the action cannot hide a
    // later one that does.
    for (const auto& [name, provider] : entries_)
        if (provider)
            if (auto tools = provider->governed_action_tools(action); !tools.empty()) return tools;
    return {};
}

std::vector<std::string> DeskProviders::governed_tools() const {
    std::vector<std::string> names;
    for (const auto& [name, provider] : entries_) {
        if (!provider) continue;
        // A name offered by two desks stays at its first position: a, b followed by b, c gives a,
        // b, c.
        for (auto& tool : provider->governed_tools())
            if (std::find(names.begin(), names.end(), tool) == names.end()) names.push_back(std::move(tool));
    }
    return names;
}

std::optional<std::string> DeskProviders::turn_note(const workbench_messages::WorkbenchTurnRequest& turn) const {
    for (const auto& [name, provider] : entries_)
        if (provider)
            if (auto note = provider->turn_note(turn)) return note;
    return std::nullopt;
}

std::expected<host_tools::ToolSet, std::string> DeskProviders::conversation_tools(const db::V5Database& database,
                                                                                  std::string_view data_space_id,
                                                                                  std::string_view conversation_id) const {
    host_tools::ToolSet tools;
    for (const auto& [name, provider] : entries_) {
        if (!provider) continue;
        auto own = provider->conversation_tools(database, data_space_id, conversation_id);
        // One refusal discards the tools already gathered, so a run never gets a partial set.
        // Unlike governed_tools, this walk does not remove duplicates.
        if (!own) return std::unexpected(std::move(own.error()));
        for (auto& tool : *own) tools.push_back(std::move(tool));
    }
    return tools;
}

}  // namespace qm::run_contract
