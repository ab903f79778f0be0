/*
 * Turns an embedded tab-separated list into sorted entries and compares a command table with them
 * in both directions. The first call to command_catalogue parses and sorts the list; later calls
 * and lookups read that same vector. The check goes through the table for unknown names and
 * differing modes, then through the catalogue for names the table lacks.
 */
#include "foundation/commands/command_catalogue.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "embedded/command_catalogue.h"

namespace qm::commands {

namespace {

// One line: name TAB owner TAB mode; '#' starts a comment line. The list is
// ours and fixed at build time, so a malformed line is skipped and shows up
// as a missing name in the tests.
std::vector<CatalogueEntry> parse_catalogue(std::string_view text) {
    std::vector<CatalogueEntry> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // Without a newline, npos as the length takes the whole rest, so an unterminated last line
        // is still read.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const auto t1 = line.find('\t');
        // Hands npos on, so the one test below refuses lines with no tab and lines with a single
        // tab.
        const auto t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, t1);
        const std::string_view owner = line.substr(t1 + 1, t2 - t1 - 1);
        const std::string_view mode = line.substr(t2 + 1);
        std::uint32_t number = 0;
        const auto r = std::from_chars(owner.data(), owner.data() + owner.size(), number);
        // from_chars stops at the first non-digit: "12x" yields 12 but leaves ptr before the end,
        // so the line is skipped. An empty or overflowing number sets ec.
        if (r.ec != std::errc() || r.ptr != owner.data() + owner.size()) continue;
        if (mode != "sync" && mode != "async") continue;
        // The name is a view into text, which therefore has to outlive the entries.
        out.push_back({name, number, mode == "sync" ? CommandMode::Sync : CommandMode::Async});
    }
    // find_catalogue_entry searches by halves and relies on this order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

}  // namespace

std::span<const CatalogueEntry> command_catalogue() {
    static const std::vector<CatalogueEntry> entries = [] {
        const auto* file = embedded::command_catalogue::find("command_catalogue.tsv");
        return file == nullptr ? std::vector<CatalogueEntry>() : parse_catalogue(file->bytes);
    }();
    return entries;
}

const CatalogueEntry* find_catalogue_entry(std::string_view name) {
    const auto all = command_catalogue();
    const auto it = std::lower_bound(all.begin(), all.end(), name,
                                     [](const CatalogueEntry& e, std::string_view n) { return e.name < n; });
    // lower_bound gives the first name not less than the one sought, which may be a different
    // name.
    return it != all.end() && it->name == name ? &*it : nullptr;
}

CatalogueCheck check_against_catalogue(const CommandTable& table) {
    CatalogueCheck check;
    for (const CommandEntry* e : table.entries()) {
        const CatalogueEntry* known = find_catalogue_entry(e->name);
        if (known == nullptr) {
            check.not_in_catalogue.push_back(e->name);
        } else if (known->mode != e->mode) {
            check.wrong_mode.push_back(e->name);
        }
    }
    for (const CatalogueEntry& known : command_catalogue()) {
        if (table.find(known.name) == nullptr) check.not_registered.push_back(known.name);
    }
    return check;
}

}  // namespace qm::commands
