/*
 * Adapts the workbench's own project loading to the interface the case pickers use, as a lookup by
 * project id within one fixed installation.
 */
#include "projects/bankruptcy/workbench/case_picker_projects.h"

#include "projects/bankruptcy/core/local.h"

namespace qm::bankruptcy {

namespace {

class WorkbenchProjects final : public case_reads::LocalBankruptcyProjects {
public:
    WorkbenchProjects(db::V5Database database, std::string installation_id)
        : database_(std::move(database)), installation_id_(std::move(installation_id)) {}
    std::expected<case_reads::LocalBankruptcyProject, std::string> load_project(
        std::string_view project_id) const override {
        // Qualified because the member of the same name would otherwise hide the free function.
        auto row = bankruptcy::load_project(database_, installation_id_, std::string(project_id));
        if (!row) return std::unexpected(row.error());
        // A project without a linked case is not refused here; the case field is passed on as
        // loaded.
        return case_reads::LocalBankruptcyProject{row->id, row->case_id};
    }

private:
    // Held by value, so the adapter does not depend on the caller's variable staying alive.
    db::V5Database database_;
    std::string installation_id_;
};

}  // namespace

std::shared_ptr<case_reads::LocalBankruptcyProjects> workbench_case_picker_projects(db::V5Database database,
                                                                                     std::string installation_id) {
    return std::make_shared<WorkbenchProjects>(std::move(database), std::move(installation_id));
}

}  // namespace qm::bankruptcy
