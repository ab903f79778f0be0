// The judge-reference document of a case: the latest workbench document
// whose title starts with "承办法官裁判参考" in a case workspace of the case,
// neither archived. The case run's context points the agent at it and the
// appeal-deadline reminder offers to make one while there is none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/database.h"

namespace qm::judge_reference_documents {

inline constexpr std::string_view kJudgeReferenceTitlePrefix = "承办法官裁判参考";

struct JudgeReferenceDocument {
    std::string id, title;
    bool operator==(const JudgeReferenceDocument&) const = default;
};

db::DbResult<std::optional<JudgeReferenceDocument>> find_judge_reference_document(db::Connection& conn,
                                                                                  std::string_view data_space_id,
                                                                                  std::string_view case_id);
db::DbResult<std::optional<JudgeReferenceDocument>> find_judge_reference_document(const db::V5Database& database,
                                                                                  std::string_view data_space_id,
                                                                                  std::string_view case_id);

}  // namespace qm::judge_reference_documents
