// The joined Bases of an installation: the stored connection and
// collaboration records, their strict codecs, the guards other features run
// before they act on a joined Base, and the fingerprint that binds a join
// preview to its confirmation.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/core/source_types.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct CollaborationConfig {
    std::string management_table_name;
    std::string submissions_table_name;
    bool operator==(const CollaborationConfig&) const = default;
};

CollaborationConfig default_collaboration_config();  // 管理事项 / 办理提交记录

// The token of a link whose path is exactly /base/<token>; nothing otherwise.
std::optional<std::string> base_token_from_url(std::string_view link);

// Strict decoding, then the binding check; failures are the sentences the
// front end shows (decoding failures are logged).
std::expected<Connection, std::string> connection_from_json(std::string_view text);
std::string connection_to_json(const Connection& connection);
// The connection as a value whose objects compare regardless of key order.
core::Json connection_value(const Connection& connection);
std::expected<CollaborationConfig, core::JsonError> collaboration_config_from_json(std::string_view text);
std::string collaboration_config_to_json(const CollaborationConfig& config);

std::expected<std::string, std::string> session_project_table_scope(std::string_view base_link);
std::expected<void, std::string> check_source_record_link(std::string_view base_link, const SourceRecord& record);
std::expected<std::string, std::string> join_fingerprint(const std::string& account_fingerprint,
                                                         const std::string& base_token, const Connection& connection,
                                                         const std::vector<SourceTableRead>& tables);

struct JoinedBase {
    std::string base_url;
    Connection connection;
    std::optional<CollaborationConfig> collaboration_config;
    bool paused = false;
};

std::expected<std::optional<JoinedBase>, std::string> load_joined(db::Pool& pool, const std::string& installation_id,
                                                                  const std::string& account_fingerprint,
                                                                  const std::string& base_token);
std::expected<Connection, std::string> require_joined(db::Pool& pool, const std::string& installation_id,
                                                      const std::string& account_fingerprint,
                                                      const std::string& base_token);
std::expected<void, std::string> require_joined_unchanged(db::Pool& pool, const std::string& installation_id,
                                                          const std::string& account_fingerprint,
                                                          const std::string& base_token, const Connection& connection,
                                                          const CollaborationConfig& config);
std::string joined_base_left_error();

// "[bankruptcy] operation_failed op=<op> error_class=json category=… line=… column=…"
void log_json_failure(std::string_view op, const core::JsonError& error);

}  // namespace qm::bankruptcy

namespace qm::core {

template <>
struct JsonEnum<bankruptcy::TableKind> {
    static constexpr JsonVariant variants[] = {
        {bankruptcy::TableKind::Projects, "projects"},   {bankruptcy::TableKind::Tasks, "tasks"},
        {bankruptcy::TableKind::Archives, "archives"},   {bankruptcy::TableKind::ArchiveRequests, "archiveRequests"},
        {bankruptcy::TableKind::Drafts, "drafts"},       {bankruptcy::TableKind::Dispatches, "dispatches"},
    };
};

// Table names keyed by kind: an unknown kind is refused, the later of a
// repeated kind wins, written in kind order.
template <>
struct JsonCodec<std::map<bankruptcy::TableKind, std::string>> {
    using Map = std::map<bankruptcy::TableKind, std::string>;
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, Map& out);
    static void encode(const Map& v, Json& out);
};

template <>
struct JsonRecord<bankruptcy::Connection> {
    static constexpr std::string_view name = "Connection";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::Connection::base_url>("baseUrl"),
        json_field<&bankruptcy::Connection::table_names>("tableNames"),
        // Optional at the end of the array form too: two or three values.
        json_field<&bankruptcy::Connection::due_soon_days>("dueSoonDays", {.use_default = true}),
    };
};

template <>
struct JsonRecord<bankruptcy::CollaborationConfig> {
    static constexpr std::string_view name = "CollaborationConfig";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::CollaborationConfig::management_table_name>("managementTableName"),
        json_field<&bankruptcy::CollaborationConfig::submissions_table_name>("submissionsTableName"),
    };
};

}  // namespace qm::core
