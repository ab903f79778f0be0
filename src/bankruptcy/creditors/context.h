// Opening the creditors table for one command: the target, the signed-in
// account against the one the front end showed, the project's Base on this
// installation (its own Base or a joined one) and whether the table is
// supported there, and the table "债权人总表" with its fields, discovered
// through the command-line tool and kept 20 seconds per Base.
#pragma once

#include <expected>
#include <string>

#include "bankruptcy/creditors/access.h"
#include "bankruptcy/feishu_runner.h"
#include "bankruptcy/sources.h"
#include "db/database.h"

namespace qm::bankruptcy::creditors {

// Which current-user lookup a command proves the account with: the reads may
// use the tool's cached answer, the writes ask afresh.
enum class IdentityLookup { Cached, Fresh };

struct OpenedCreditors {
    FeishuCliContext cli;
    CreditorsContext context;
    std::string base_url;  // the Base link registered for the project
};

// The Base of the project for the signed-in account, and whether the table
// is supported there; every boundary failure is logged with the reason
// "local_registration".
std::expected<CreditorsScope, std::string> resolve_creditors_project_scope(db::Pool& pool,
                                                                           const std::string& installation_id,
                                                                           const std::string& account_fingerprint,
                                                                           const CreditorsTarget& target,
                                                                           std::string* base_url = nullptr);

std::expected<OpenedCreditors, std::string> open_creditors_context(const CreditorsTarget& target,
                                                                   const std::string& installation_id, db::Pool& pool,
                                                                   const CliLocator& locate, IdentityLookup lookup,
                                                                   bool refresh);

// The process's discovery cache, and dropping one Base from it.
CreditorsDiscoveryCache& creditors_discovery_cache();
void forget_creditors_discovery(const std::string& base_token);

}  // namespace qm::bankruptcy::creditors
