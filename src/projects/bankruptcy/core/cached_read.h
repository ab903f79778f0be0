// The last stored display copy of a bankruptcy page, without a Feishu read.
// A Base being deleted never reappears from it: the deletion guards run
// before and after the row is read.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "projects/bankruptcy/core/read_cache.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// What the caller asks for. An absent scope_id is read as an empty one, and base_token may stay
// empty for ProjectCollaboration, where it is looked up from the project, and for ProjectBases,
// where it is ignored.
struct CachedReadInput {
    CacheKind kind = CacheKind::Workspace;
    std::optional<std::string> scope_id;
    std::string account_fingerprint;
    std::string base_token;
};

// read_at, the fingerprint and the token are the row's own column texts, so base_token is empty
// for a ProjectBases row.
struct CachedReadResult {
    core::Json payload;
    std::string read_at;
    std::string account_fingerprint;
    std::string base_token;
};
core::Json cached_read_result_json(const CachedReadResult& result);

// Callers must tell three outcomes apart: an error message, an empty optional when nothing is
// stored, and a result whose payload has been parsed.
std::expected<std::optional<CachedReadResult>, std::string> read_cached_entry(db::Pool& pool,
                                                                               const std::string& installation_id,
                                                                               const CachedReadInput& input);

}  // namespace qm::bankruptcy

// Spellings of the kinds in JSON. The kind column of the cache table is matched against
// cache_kind_stored instead.
template <>
struct qm::core::JsonEnum<qm::bankruptcy::CacheKind> {
    static constexpr JsonVariant variants[] = {
        {qm::bankruptcy::CacheKind::Workspace, "workspace"},
        {qm::bankruptcy::CacheKind::Collaboration, "collaboration"},
        {qm::bankruptcy::CacheKind::ProjectCollaboration, "projectCollaboration"},
        {qm::bankruptcy::CacheKind::ProjectBases, "projectBases"},
    };
};

// Fields beyond the four listed are refused. baseToken alone is marked to fall back to its
// default, the empty string.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::CachedReadInput> {
    static constexpr std::string_view name = "CachedReadInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::CachedReadInput::kind>("kind"),
        json_field<&qm::bankruptcy::CachedReadInput::scope_id>("scopeId"),
        json_field<&qm::bankruptcy::CachedReadInput::account_fingerprint>("accountFingerprint"),
        json_field<&qm::bankruptcy::CachedReadInput::base_token>("baseToken", {.use_default = true}),
    };
};
