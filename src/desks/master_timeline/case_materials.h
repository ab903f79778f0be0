// What a run reads of its case: the check that the case is a live case of
// the host's data space, and the recognised texts a new run starts from
// (through the case's latest frozen material catalog when it has one).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "desks/master_timeline/run_state.h"

namespace qm::db {
class V5Database;
}

namespace qm::master_timeline {

// "案件编号无效" for a blank id, "找不到该案件" for a missing or archived one.
std::expected<void, std::string> ensure_case_file_active(const db::V5Database& database, std::string_view case_file_id);

// The readable, not excluded materials with non-blank text, in list order.
// Materials whose originals changed or left their place are passed over
// (and counted in the log); when that leaves nothing, the lawyer is asked to
// scan again.
std::expected<std::vector<MaterialFile>, std::string> load_run_materials(std::shared_ptr<const db::V5Database> database,
                                                                         const base::V5Paths& paths,
                                                                         std::string_view case_file_id);

}  // namespace qm::master_timeline
