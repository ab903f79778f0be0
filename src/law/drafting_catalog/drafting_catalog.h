// The drafting catalog (文书类型目录): the built-in document kinds the
// lawyer drafts with the workbench agent, each with its group, opening
// message, skill and guide, export template, the drafting check's checks
// and the elements a draft must contain. One entry, "contract", is not a
// kind but a card that opens the contract workbench (its `route`).
//
// The catalog is `drafting_catalog.json`, compiled into the program and
// parsed once on first use; every user shares that one parsed copy.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"

namespace qm::drafting_catalog {

using core::Json;

// How a draft comes by one of its elements.
enum class DraftingNeed {
    required,       // the lawyer must supply it
    placeholder,    // left as a placeholder for the lawyer to fill
    from_material,  // taken from the case materials
};

struct DraftingElement {
    std::string name;
    DraftingNeed need = DraftingNeed::required;
};

// What the drafting check applies to a finished draft.
struct DraftingChecks {
    // One inner list per required section: the headings accepted for it.
    std::vector<std::vector<std::string>> requiredSections;
    bool evidenceTable = false;
    bool caseCitation = true;
};

struct DraftingEntry {
    std::string id;
    std::string group;
    std::string label;
    std::string opening;  // lines separated by "\n"; empty when the text has none
    std::optional<std::string> guide;
    std::optional<std::string> skill;
    std::vector<DraftingElement> elements;
    std::optional<std::string> elementCategory;
    std::optional<std::string> exportTemplate;
    std::optional<std::string> documentType;
    std::optional<DraftingChecks> checks;  // none: the draft is not checked
    std::optional<std::string> route;      // set: a card that opens another workspace
};

struct DraftingCatalogFile {
    std::vector<DraftingEntry> entries;
};

// Reads a catalog text. Unknown keys inside an entry, its checks or an
// element are refused; unknown keys at the root are ignored.
std::expected<DraftingCatalogFile, core::JsonError> parse_drafting_catalog(std::string_view text);

// The embedded catalog, parsed on first use. The text is fixed at build
// time, so a parse failure is a defect of the build: it throws with
// "drafting_catalog.json 解析失败:" and the parser's error.
const DraftingCatalogFile& drafting_catalog();

// The entry whose id equals `id` byte for byte, or null.
const DraftingEntry* find_document_type(std::string_view id);

// An entry as the front end lists it: id, group, label, opening, route?,
// hasElementForm, documentType?, exportTemplate?, elementCategory?,
// checks? (absent keys left out; guide, skill and elements never shown).
Json drafting_catalog_view(const DraftingEntry& entry);

// list_drafting_catalog_v5 (synchronous, no arguments).
void register_drafting_catalog_commands(commands::CommandTable& table);

}  // namespace qm::drafting_catalog
