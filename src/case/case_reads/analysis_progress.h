// A read-only picture of a case's recent analysis jobs, the coverage of the
// newest one and its pending workflow events.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "case/case_reads/read_scope.h"

namespace qm::case_reads {

// The progress object as JSON text, or the Chinese failure text.
std::expected<std::string, std::string> read_case_analysis_progress(const ReadContext& ctx,
                                                                    std::string_view case_id);

}  // namespace qm::case_reads
