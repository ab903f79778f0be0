/*
 * Adapts the case-root rescan to the restore-services interface: the factory hands out a shared
 * object whose override forwards to this namespace's rescan function and passes on only success or
 * the error text.
 */
#include "foundation/db/database.h"
#include "case/material_rescan/material_rescan.h"
#include "case/materials/rule_exclusions.h"

namespace qm::material_rescan {

namespace {

class RescanRestoreServices : public materials::DatabaseRestoreServices {
public:
    explicit RescanRestoreServices(const db::V5Database& database)
        : materials::DatabaseRestoreServices(database.pool()), database_(database) {}
    std::expected<void, std::string> rescan_case_material_root(std::string_view data_space_id,
                                                               std::string_view case_file_id) override {
        // The qualified name is needed: unqualified lookup would stop at this member function,
        // which takes two arguments.
        auto outcome = material_rescan::rescan_case_material_root(database_, data_space_id, case_file_id,
                                                                  std::chrono::milliseconds(0));
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        return {};
    }

private:
    // Held by value, so the object does not rely on the caller's reference once the factory has
    // returned.
    db::V5Database database_;
};

}  // namespace

std::shared_ptr<materials::RestoreServices> make_rescan_restore_services(const db::V5Database& database) {
    return std::make_shared<RescanRestoreServices>(database);
}

}  // namespace qm::material_rescan
