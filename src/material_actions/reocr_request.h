// The lawyer's forced re-recognition of one material: a durable mark that
// the next analysis round picks up; nothing here runs an engine.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/time.h"

namespace qm::db {
class Pool;
}

namespace qm::material_actions {

// `MaterialReocrOutcome` ({status, requestId, message}) or the command's sentence.
std::expected<core::Json, std::string> request_case_material_reocr(db::Pool& pool, std::string_view data_space_id,
                                                                   std::string_view case_file_id,
                                                                   std::string_view document_link_id,
                                                                   const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::material_actions
