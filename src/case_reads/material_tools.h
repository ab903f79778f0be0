// The three read-only material tools of one case as offered to an agent:
// names, descriptions and input schemas. Their bodies (listing, slicing and
// searching the recognised text) come with the document reads.
#pragma once

#include <vector>

#include "case_domain/feature_records.h"

namespace qm::case_reads {

// Exactly three, in the order list_case_docs, read_case_doc, find_in_document.
std::vector<case_domain::HostToolDescriptor> read_only_material_tool_descriptors();

}  // namespace qm::case_reads
