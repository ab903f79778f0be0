// The catalogue of every command the program answers: name, owning
// subsystem and execution mode. The command table is checked against it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/commands/command_table.h"

namespace qm::commands {


struct CatalogueEntry {
    std::string_view name;
    std::uint32_t owner;  // the owning subsystem's number
    CommandMode mode;
};

// Every entry, sorted by name; parsed once from the embedded list.
std::span<const CatalogueEntry> command_catalogue();
// The entry of exactly this name, or null.
const CatalogueEntry* find_catalogue_entry(std::string_view name);

// How a table stands against the catalogue.
struct CatalogueCheck {
    std::vector<std::string> not_in_catalogue;   // registered, but not a known command
    std::vector<std::string> wrong_mode;         // registered with the other mode
    std::vector<std::string_view> not_registered;  // known, not yet in the table
};
CatalogueCheck check_against_catalogue(const CommandTable& table);

}  // namespace qm::commands
