// The installation's local identity: its one personal data space and the one
// local_user principal of it, created on the first start and kept in step
// with the installation id of the settings.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/pool.h"

namespace qm::db {

struct LocalDataSpace {
    std::string id;  // lower-case hyphenated
    std::string kind;
    core::SystemTime created_at;
};

struct LocalPrincipal {
    std::string id;             // lower-case hyphenated
    std::string data_space_id;  // lower-case hyphenated, equal to the data space id
    std::string kind;
    std::string installation_id;
    core::SystemTime created_at;
};

struct LocalIdentity {
    LocalDataSpace data_space;
    LocalPrincipal principal;
};

// One row of the data space / principal join, as stored.
struct LocalIdentityRow {
    std::string data_space_id;
    std::string data_space_kind;
    std::string data_space_created_at;
    std::string principal_id;
    std::string principal_data_space_id;
    std::string principal_kind;
    std::string installation_id;
    std::string principal_created_at;
};

// Accepts any form the UUID parser reads (simple, hyphenated, braced, URN;
// either case) whose version nibble is 4; the variant bits are not looked
// at. Gives the lower-case hyphenated form, which is how the id is stored
// and compared. A refusal carries the text as received.
std::expected<std::string, V5BootstrapError> check_installation_id(std::string_view installation_id);

// SchemaDamage with the parser's message or "invalid local identity row".
std::expected<LocalIdentity, V5BootstrapError> decode_local_identity(const LocalIdentityRow& row);

// In one write transaction: reads the pair, creates it when there is none,
// and rewrites the principal's installation id when it differs from the
// given one. More than one pair is SchemaDamage and changes nothing.
std::expected<LocalIdentity, V5BootstrapError> ensure_local_identity(
    Pool& pool, std::string_view installation_id, const core::Clock& clock = core::system_clock_instance());

// The seeds of the bootstrap that later subsystems supply, run in this order
// after the local identity; an empty one is skipped.
// - diligence_templates writes through the one write transaction it is
//   given; its error text (or a failed begin or commit, "尽调清单持久化失败")
//   fails the start as SchemaDamage.
// - built_in_skills seeds under the identity's data space and principal; its
//   error text fails the start as SkillsBootstrap.
using DiligenceTemplatesStep = std::function<std::expected<void, std::string>(WriteTxn&)>;
using BuiltInSkillsStep =
    std::function<std::expected<void, std::string>(Pool&, const base::V5Paths&, const LocalIdentity&)>;
struct V5BootstrapSeeds {
    DiligenceTemplatesStep diligence_templates;
    BuiltInSkillsStep built_in_skills;
};

// The database step of start-up: opens and migrates the business database,
// checks the installation id, ensures the local identity, runs the seeds,
// and hands the pool back. `limits` are the waits of the open (busy and
// acquire timeouts).
std::expected<V5Database, V5BootstrapError> bootstrap_v5_database(
    const base::V5Paths& paths, std::string_view installation_id,
    const core::Clock& clock = core::system_clock_instance(), const OpenLimits& limits = {},
    const V5BootstrapSeeds& seeds = {});

}  // namespace qm::db
