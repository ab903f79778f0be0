// What the phone may read of the desk without an agent run: the cases of the
// binding's frozen scope, each named by an opaque reference.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "feishu_bot/scope.h"

namespace qm::feishu_bot {

// The authority a remote read carries.
struct RemoteAuthority {
    std::string binding_id;
    std::int64_t binding_revision = 0;
    std::string scope_snapshot_id;
};

struct RemoteCaseEntry {
    std::string reference;
    std::string title;
    std::string primary_classification;
};

// Live litigation cases of the scope, latest changed first.
BindingResult<std::vector<RemoteCaseEntry>> list_remote_cases(const db::V5Database& database,
                                                              const RemoteAuthority& authority);
// The listed cases whose title holds the trimmed keyword.
BindingResult<std::vector<RemoteCaseEntry>> search_remote_cases(const db::V5Database& database,
                                                                const RemoteAuthority& authority,
                                                                std::string_view keyword);

}  // namespace qm::feishu_bot
