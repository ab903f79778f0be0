// The evidence a criminal fact rests on: the case's governing fact with its
// current anchors, else the case's live anchors, else an anchor made from
// each current document of the case. A case with none of them is refused:
// the agent never writes a criminal fact without evidence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "case/case_domain/domain_patch.h"
#include "foundation/core/time.h"
#include "casework/criminal_stages/criminal_tools.h"
#include "foundation/db/connection.h"

namespace qm::criminal_stages {

struct CriminalEvidenceBasis {
    case_domain::FieldReadSet read_set;
    std::vector<case_domain::EvidenceAnchor> anchors;  // at least one
};

host_tools::ToolResult<CriminalEvidenceBasis> choose_criminal_evidence(db::Connection& conn,
                                                                       const CriminalWriteBinding& binding,
                                                                       int64_t base_revision,
                                                                       core::SystemTime now);

// The fragment of an anchor made from a document: the file name of its
// path, at most 200 characters, "本案当前来源视图" when nothing is left.
std::string host_evidence_label(std::string_view path);

}  // namespace qm::criminal_stages
