// The agent's road to an element-style form: one template filled from the
// run's case, written into its Word template, stored in the case folder and
// registered, with a review document in the run's workbench.
#pragma once

#include <chrono>

#include "casework/pleadings_fill/element_save.h"
#include "casework/pleadings_fill/pleadings_fill.h"

namespace qm::pleadings_fill {

struct ElementToolRun {
    std::string data_space_id, workspace_id, case_id, run_id, session_id, principal_id;
};

struct ElementToolFailure {
    enum class Kind { Argument, Internal } kind = Kind::Internal;
    std::string message;
};

struct ElementToolServices {
    const ElementFillServices* fill = nullptr;  // null: no application handle
    std::optional<ElementSaveServices> save;  // none: no business database
    // The document type's name for a template id, when the catalogue has one.
    std::function<std::optional<std::string>(std::string_view)> type_name;
    std::chrono::milliseconds fill_limit = std::chrono::seconds(600);
    std::function<void(std::string_view case_id)> materials_changed;  // after a rescan
};

std::string element_generation_failure_text(std::string_view reason);

// The answer text of `generate_element_document` for the tool's arguments.
std::expected<std::string, ElementToolFailure> generate_element_document(const ElementToolServices& services,
                                                                         const ElementToolRun& run, const Json& args);

}  // namespace qm::pleadings_fill
