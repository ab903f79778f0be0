/*
 * Turns stored rows and JSON into joined Bases and guards the actions that depend on them.
 * load_joined is the centre: it checks availability and scope, reads the row, decodes its
 * connection and optional collaboration settings, and confirms that both stored links point to the
 * requested Base. require_joined and require_joined_unchanged build on it, the second comparing
 * the stored state with what the caller read earlier. join_fingerprint condenses a preview into a
 * hash, and the codecs at the top serve the table-name map inside a connection.
 */
#include "projects/bankruptcy/core/repository.h"

#include "projects/bankruptcy/core/base_deletion.h"
#include "foundation/feishu_base/feishu_links.h"
#include "case/global_search/bankruptcy_links.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/source_read.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"
#include "foundation/core/url.h"

namespace qm::core {

using bankruptcy::TableKind;

// The output is cleared first, but entries decoded before a failure stay in it, so a caller should
// use the map only after success.
JsonDecodeResult JsonCodec<std::map<TableKind, std::string>>::decode(const JsonDecoder& d, const Json& v, Map& out) {
    if (auto r = json_detail::expect_map(d, v); !r) return r;
    out.clear();
    // These names serve the error message for an unknown key; the matching itself goes through the
    // enum variants. A new kind has to be added in both places.
    static constexpr std::string_view names[] = {"projects", "tasks", "archives",
                                                 "archiveRequests", "drafts", "dispatches"};
    for (const auto& [key, value] : json_object_members(v)) {
        std::optional<TableKind> kind;
        for (const auto& variant : JsonEnum<TableKind>::variants)
            if (variant.name == key) kind = static_cast<TableKind>(variant.value);
        if (!kind) return std::unexpected(d.unknown_variant(key, names, value));
        std::string name;
        if (auto r = JsonCodec<std::string>::decode(d, value, name); !r) {
            // Puts the map key in front of the error path, so the failure points at the entry and
            // not just at a string.
            json_detail::prefix_key(r.error(), key);
            return r;
        }
        // Assigning instead of inserting makes the later value win if a kind appears twice.
        out.insert_or_assign(*kind, std::move(name));
    }
    return {};
}

void JsonCodec<std::map<TableKind, std::string>>::encode(const Map& v, Json& out) {
    out = Json::object();
    for (const auto& [kind, name] : v) out[std::string(bankruptcy::table_kind_json(kind))] = name;
}

}  // namespace qm::core

namespace qm::bankruptcy {

using core::Json;

namespace {

std::string_view category_name(core::JsonErrorCategory category) {
    switch (category) {
        case core::JsonErrorCategory::Syntax: return "Syntax";
        case core::JsonErrorCategory::Eof: return "Eof";
        case core::JsonErrorCategory::Data: return "Data";
    }
    // Reached when the value is none of the listed enumerators, so the log line still gets a
    // category.
    return "Data";
}

// Objects as sorted maps, so values compare and print regardless of key order.
nlohmann::json sorted_value(const Json& value) {
    // The round trip through text moves the value into nlohmann's default type, which keeps object
    // keys sorted. The last argument turns off parse exceptions; text that cannot be parsed gives
    // a discarded value instead.
    return nlohmann::json::parse(core::to_json_text(value), nullptr, false);
}

}  // namespace

// Writes the category and the position but not the decoder's own message.
void log_json_failure(std::string_view op, const core::JsonError& error) {
    base::append_diagnostic_log_line("[bankruptcy] operation_failed op=" + std::string(op) +
                                     " error_class=json category=" + std::string(category_name(error.category)) +
                                     " line=" + std::to_string(error.line) + " column=" +
                                     std::to_string(error.column));
}

// The order follows the fields of CollaborationConfig: management table first, submissions table
// second. require_joined_unchanged falls back on these names when a row has no settings.
CollaborationConfig default_collaboration_config() { return {"管理事项", "办理提交记录"}; }

std::optional<std::string> base_token_from_url(std::string_view link) {
    return global_search::exact_base_token(link);
}

// Decoding and the binding check are separate stages. A decoding failure is logged and replaced by
// a fixed sentence, while the result of the binding check is passed on as it is.
std::expected<Connection, std::string> connection_from_json(std::string_view text) {
    auto decoded = core::decode_json_text<Connection>(text);
    if (!decoded) {
        log_json_failure("repository.connection_from_json", decoded.error());
        return std::unexpected(std::string("连接配置格式无效，请核对这张飞书表。"));
    }
    return validate_bankruptcy_source_bindings(std::move(*decoded));
}

std::string connection_to_json(const Connection& connection) { return core::encode_json_text(connection); }

Json connection_value(const Connection& connection) { return core::encode_json(connection); }

std::expected<CollaborationConfig, core::JsonError> collaboration_config_from_json(std::string_view text) {
    return core::decode_json_text<CollaborationConfig>(text);
}

std::string collaboration_config_to_json(const CollaborationConfig& config) {
    return core::encode_json_text(config);
}

std::expected<std::string, std::string> session_project_table_scope(std::string_view base_link) {
    auto token = base_token_from_url(base_link);
    if (!token) return std::unexpected(std::string("专项会话缺少有效飞书项目表范围，请从任务页重新打开。"));
    return *token;
}

// Proves that a record's link belongs to the given Base by building it again and comparing the
// text. Both ids are validated before they go into a link.
std::expected<void, std::string> check_source_record_link(std::string_view base_link, const SourceRecord& record) {
    auto url = parse_feishu_base_link(base_link);
    if (!url) return std::unexpected(url.error().text());
    if (!is_valid_feishu_id(record.table_id) || !is_valid_feishu_id(record.record_id))
        return std::unexpected(std::string("来源记录标识无效。"));
    // The same form the record links are built with.
    SourceTableRead table;
    // Only the kind and the table id are filled in; the other fields of the table keep their
    // defaults.
    table.kind = record.table_kind;
    table.table_id = record.table_id;
    const SourceRecord rebuilt = build_source_record(url->text(), table, record.record_id);
    if (rebuilt.url != record.url)
        return std::unexpected(std::string("来源链接已变化，请刷新后从原记录入口打开。"));
    return {};
}

// The hash covers the account, the Base token, the connection and, for each table kind, its id and
// whether it was readable. A table going from Ready to Empty leaves the hash unchanged, while a
// failed read or a new table id alters it.
std::expected<std::string, std::string> join_fingerprint(const std::string& account_fingerprint,
                                                         const std::string& base_token, const Connection& connection,
                                                         const std::vector<SourceTableRead>& tables) {
    nlohmann::json table_map = nlohmann::json::object();
    // Keying by kind in a sorted object makes the order of the input irrelevant. For example, a
    // readable tasks table with id tblA becomes "tasks": ["tblA", true]. If a kind is repeated,
    // its last entry counts.
    for (const SourceTableRead& t : tables)
        table_map[std::string(table_kind_json(t.kind))] =
            nlohmann::json::array({t.table_id, t.status == ReadStatus::Ready || t.status == ReadStatus::Empty});
    const nlohmann::json value =
        nlohmann::json::array({account_fingerprint, base_token, sorted_value(connection_value(connection)), table_map});
    // dump() throws when a string is not valid UTF-8, and the ids and the fingerprint arrive here
    // as plain strings. The exception becomes an ordinary error, logged at position 0 because no
    // input text was being parsed.
    try {
        return core::sha256_hex(value.dump());
    } catch (const nlohmann::json::exception&) {
        log_json_failure("repository.join_fingerprint", core::JsonError{"invalid UTF-8", 0, 0,
                                                                         core::JsonErrorCategory::Data, {}});
        return std::unexpected(std::string("无法生成加入预览。"));
    }
}

// There are three outcomes: an error, an empty optional when the account has not joined this Base,
// and the decoded record. Callers must check both layers.
std::expected<std::optional<JoinedBase>, std::string> load_joined(db::Pool& pool, const std::string& installation_id,
                                                                  const std::string& account_fingerprint,
                                                                  const std::string& base_token) {
    // Runs before the argument checks, so its error takes precedence over the one for an invalid
    // scope.
    if (auto ok = ensure_base_available(pool, installation_id, account_fingerprint, base_token); !ok)
        return std::unexpected(ok.error());
    if (account_fingerprint.empty() || !is_valid_feishu_id(base_token))
        return std::unexpected(std::string("飞书账号或项目表范围无效。"));
    const auto db_failure = [](const std::string& detail) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.load_joined error_class=database detail=" + detail);
        return std::string("无法读取已加入的飞书项目表。");
    };
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error().text()));
    auto q = conn->get().query(
        "SELECT base_url,connection_json,collaboration_config_json,paused FROM bankruptcy_joined_bases "
        "WHERE installation_id=? AND account_fingerprint=? AND base_token=?",
        installation_id, account_fingerprint, base_token);
    if (!q) return std::unexpected(db_failure(q.error().text()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error().text()));
    if (!*row) return std::optional<JoinedBase>{};
    JoinedBase joined;
    joined.base_url = q->column_text(0);
    const std::string connection_text = q->column_text(1);
    // SQL NULL means that no settings were stored and stays an empty optional. Any other text,
    // even an empty one, has to decode below.
    const std::optional<std::string> config_text =
        q->column_is_null(2) ? std::nullopt : std::optional<std::string>(q->column_text(2));
    joined.paused = q->column_int64(3) != 0;
    auto connection = connection_from_json(connection_text);
    if (!connection) return std::unexpected(connection.error());
    joined.connection = std::move(*connection);
    // The row's own link and the link inside the connection must both yield the token used for the
    // lookup. A link without a token gives an empty optional, which is unequal to any token and is
    // therefore refused as well.
    if (base_token_from_url(joined.base_url) != base_token ||
        base_token_from_url(joined.connection.base_url) != base_token)
        return std::unexpected(std::string("飞书项目表的登记范围不一致，请重新核对。"));
    if (config_text) {
        auto config = collaboration_config_from_json(*config_text);
        if (!config) {
            log_json_failure("repository.load_joined", config.error());
            return std::unexpected(std::string("协作配置格式无效，请核对这张飞书表。"));
        }
        joined.collaboration_config = std::move(*config);
    }
    return joined;
}

// Turns "not joined" into an error for callers that need a connection. The paused flag is not
// consulted, so a paused Base still returns its connection.
std::expected<Connection, std::string> require_joined(db::Pool& pool, const std::string& installation_id,
                                                      const std::string& account_fingerprint,
                                                      const std::string& base_token) {
    auto joined = load_joined(pool, installation_id, account_fingerprint, base_token);
    if (!joined) return std::unexpected(joined.error());
    if (!*joined) return std::unexpected(std::string("此账号已退出这张飞书项目表，请重新加入。"));
    return std::move((*joined)->connection);
}

// Meant for a second look after a read: it loads the row again and fails if the Base was left or
// if its connection or table names differ from the caller's copies.
std::expected<void, std::string> require_joined_unchanged(db::Pool& pool, const std::string& installation_id,
                                                          const std::string& account_fingerprint,
                                                          const std::string& base_token, const Connection& connection,
                                                          const CollaborationConfig& config) {
    auto joined = load_joined(pool, installation_id, account_fingerprint, base_token);
    if (!joined) return std::unexpected(joined.error());
    if (!*joined) return std::unexpected(std::string("此账号已退出这张飞书项目表。"));
    const std::string changed = "这张飞书项目表的连接或协作配置已变化，请重新读取。";
    if (sorted_value(connection_value((*joined)->connection)) != sorted_value(connection_value(connection)))
        return std::unexpected(changed);
    // Missing settings count as the defaults, so a caller that worked with the default names still
    // matches a row that stores none.
    const CollaborationConfig stored = (*joined)->collaboration_config.value_or(default_collaboration_config());
    if (stored.management_table_name != config.management_table_name ||
        stored.submissions_table_name != config.submissions_table_name)
        return std::unexpected(changed);
    return {};
}

// Supplies the wording alone; dropping the read result is up to the caller.
std::string joined_base_left_error() { return "该表已退出，已丢弃读取结果。"; }

}  // namespace qm::bankruptcy
