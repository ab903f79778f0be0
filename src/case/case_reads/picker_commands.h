// The bodies of the two picker commands of the front end: the cases an
// independent agent session can be linked to, and the materials of the case
// that a local bankruptcy project is linked to. Both read what an agent
// reads (the case list and `list_case_docs`), so the pickers and the agents
// see the same cases and the same document ids. Nothing here writes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "case/case_reads/case_elements.h"
#include "case/case_reads/case_list.h"
#include "case/case_reads/material_tools.h"

namespace qm::core {
class Clock;
}
namespace qm::db {
class V5Database;
}

namespace qm::case_reads {

// A local bankruptcy project as far as its case link goes.
struct LocalBankruptcyProject {
    std::string id;
    std::optional<std::string> case_id;  // absent: no case linked
};

// The local bankruptcy workbench's projects of this installation. A project
// that is deleted or belongs to another installation is not found; the
// error is the workbench's own sentence.
class LocalBankruptcyProjects {
public:
    virtual ~LocalBankruptcyProjects() = default;
    virtual std::expected<LocalBankruptcyProject, std::string> load_project(std::string_view project_id) const = 0;
};

inline constexpr std::string_view kLocalProjectsUnavailable = "本机破产项目尚不可用";

// What the picker commands read, taken from the application's services.
struct PickerReads {
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    const HomeCaseProjectionSource* home_projection = nullptr;  // null: the case list is unavailable
    OverviewReads overview;
    std::shared_ptr<const CaseDocumentTools> documents;  // null: the material list is unavailable
    const LocalBankruptcyProjects* projects = nullptr;     // null: kLocalProjectsUnavailable
    const core::Clock* clock = nullptr;                    // null: the system clock
};

// The picker's JSON array of linkable cases, in the case list's order.
std::expected<std::string, std::string> independent_pi_list_linkable_cases(const PickerReads& reads,
                                                                           bool include_ended);

// The JSON array of the linked case's materials. Every failure is also
// logged as "[bankruptcy] command_failed op=list_case_materials
// elapsed_ms=… error_class=host_error message=…".
std::expected<std::string, std::string> bankruptcy_list_case_materials(const PickerReads& reads,
                                                                       std::string_view project_id);

}  // namespace qm::case_reads
