/*
 * Loads and checks the tie between a local project and its Feishu Base, and turns it into a
 * connection with one table name per kind. A target is looked up by installation, project and
 * account, after the project itself is confirmed; its row then passes shared checks before it is
 * handed out. Callers that need a finished Base go through the stricter lookup, which also wants
 * the feature switched on and the stage "ready". The connection step reads the stored
 * configuration separately and puts it, or the defaults, through the same validation. Database
 * failures are logged in detail, while the caller gets a fixed sentence.
 */
#include "projects/bankruptcy/core/project_bases.h"

#include <set>

#include <fmt/format.h>

#include "projects/bankruptcy/core/base_deletion.h"
#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "projects/bankruptcy/core/repository.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {

// These names fill the gaps in a connection, so they must differ from each other and pass
// usable_table_name, or a default connection would be refused.
std::string_view default_table_name(TableKind kind) {
    switch (kind) {
        case TableKind::Projects: return "项目表";
        case TableKind::Tasks: return "任务表";
        case TableKind::Archives: return "档案表";
        case TableKind::ArchiveRequests: return "归档申请";
        case TableKind::Drafts: return "文件起草";
        case TableKind::Dispatches: return "发文记录";
    }
    return "";
}

namespace {

bool usable_table_name(std::string_view name) {
    // The limit counts characters and not bytes: 100 Chinese characters take 300 bytes in UTF-8
    // and still pass.
    if (name.empty() || core::count_scalars(name) > 100) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < name.size()) {
            // The second byte is judged only after C2, since the same values occur inside ordinary
            // characters: 数 is E6 95 B0, and its 95 is no control character.
            const unsigned char next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

}  // namespace

// Takes the connection by value and gives back a normalized copy: link without query and fragment,
// names trimmed, every kind present. The first rule broken decides the message.
std::expected<Connection, std::string> validate_bankruptcy_source_bindings(Connection connection) {
    auto url = parse_feishu_base_link(connection.base_url);
    if (!url) return std::unexpected(url.error().text());
    const std::string& path = url->path;
    // For "/base/abc" the second slash is at 5, so the kind is the four characters from 1 and the
    // id is "abc". Without a second slash the substr calls are not reached.
    const auto second = path.find('/', 1);
    const bool shaped = path.starts_with("/") && second != std::string::npos &&
                        (path.substr(1, second - 1) == "base" || path.substr(1, second - 1) == "wiki") &&
                        is_valid_feishu_id(path.substr(second + 1));
    if (!shaped) return std::unexpected(std::string("请输入飞书 Base 或知识库中的多维表格链接。"));
    // A link copied from the browser may carry a query or fragment for one table or view; without
    // them the stored link names just the Base or wiki page.
    url->query.reset();
    url->fragment.reset();
    connection.base_url = url->text();
    // No value passes, as does 365 itself; 366 is refused.
    if (connection.due_soon_days && *connection.due_soon_days > 365)
        return std::unexpected(std::string("临期天数须在 0–365 天之间，留空则不标临期。"));
    std::set<std::string> names;
    for (TableKind kind : kAllTableKinds) {
        // A default is put in only where the kind has no entry. An entry that is present but blank
        // stays, is trimmed to nothing and is refused below.
        auto [it, inserted] = connection.table_names.try_emplace(kind, default_table_name(kind));
        it->second = std::string(core::trim_unicode_whitespace(it->second));
        if (!usable_table_name(it->second)) return std::unexpected(std::string("数据表名称为空或格式无效。"));
        names.insert(it->second);
    }
    // Names are compared after trimming, so "任务表" and " 任务表 " collapse into one entry and leave
    // the set smaller than the list of kinds.
    if (names.size() != std::size(kAllTableKinds))
        return std::unexpected(std::string("每类业务来源必须绑定不同的数据表。"));
    return connection;
}

}  // namespace qm::bankruptcy

namespace qm::bankruptcy {

namespace {

// Keeps the technical detail in the log; the callers here drop the returned text and answer with
// their own sentence.
std::string log_store_failure(std::string_view op, const std::string& detail) {
    base::append_diagnostic_log_line("[bankruptcy] project_bases_failed op=" + std::string(op) + " detail=" + detail);
    return detail;
}

std::string_view json_category_name(core::JsonErrorCategory category) {
    switch (category) {
        case core::JsonErrorCategory::Syntax: return "Syntax";
        case core::JsonErrorCategory::Eof: return "Eof";
        case core::JsonErrorCategory::Data: return "Data";
    }
    return "Data";
}


// The columns base_token, base_url, template_version, stage, table_ids_json
// of one row, checked as every reader of a target needs them.
std::expected<BaseTarget, std::string> target_from_row(db::Pool& pool, std::string_view op, BaseTarget target,
                                                       const std::string& version_text, const std::string& map_text,
                                                       std::string_view map_broken, std::string_view version_bad,
                                                       std::string_view map_invalid) {
    // Comes before any decoding, so an unavailable Base is reported as such even if its map or
    // version is damaged too.
    if (auto ok = ensure_base_available(pool, target.installation_id, target.account_fingerprint, target.base_token);
        !ok)
        return std::unexpected(ok.error());
    // Decoded as a map of texts, so that an error is placed where the
    // decoder found it.
    auto decoded = core::decode_json_text<std::map<std::string, std::string>>(map_text);
    // Only the category and position are logged, not the map's content. The caller's `map_broken`
    // text covers undecodable JSON, `map_invalid` covers values that decode but are not
    // acceptable.
    if (!decoded) {
        base::append_diagnostic_log_line(fmt::format("[bankruptcy] project_bases_failed op={} category={} line={} column={}",
                                                     op, json_category_name(decoded.error().category),
                                                     decoded.error().line, decoded.error().column));
        return std::unexpected(std::string(map_broken));
    }
    target.table_ids = std::move(*decoded);
    auto version = parse_version(version_text);
    if (!version) {
        log_store_failure(op, version.error());
        return std::unexpected(std::string(version_bad));
    }
    target.template_version = *version;
    // A Base still being created is let through here; callers that need a finished one must test
    // the stage themselves, as require_ready_project_base does.
    if (target.stage != "ready" && target.stage != "creating") return std::unexpected(std::string(map_invalid));
    // An empty map "{}" passes, so a valid target may know no tables at all.
    for (const auto& [key, id] : target.table_ids)
        if (!is_valid_feishu_id(id)) return std::unexpected(std::string(map_invalid));
    return target;
}

}  // namespace

// Accepts an optional sign followed by decimal digits over the whole text. Spaces, a lone sign and
// trailing characters are errors, and "+7" gives 7.
std::expected<std::int64_t, std::string> parse_version(const std::string& text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
        if (text.size() == 1) return std::unexpected(std::string("invalid digit found in string"));
    }
    // Wider than the result because the size of INT64_MIN is one more than INT64_MAX, and because
    // a step multiplies by ten before the limit is tested.
    __int128 value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::unexpected(std::string("invalid digit found in string"));
        value = value * 10 + (text[i] - '0');
        // Allows 9223372036854775808 for now, as it is valid with a minus sign. Testing at each
        // digit also keeps a very long number from overflowing the wide type.
        if (value > static_cast<__int128>(INT64_MAX) + 1)
            return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                        : "number too large to fit in target type"));
    }
    // Catches the one value the loop lets through that fits only as a negative:
    // 9223372036854775808 without a minus.
    if (!negative && value > INT64_MAX)
        return std::unexpected(std::string("number too large to fit in target type"));
    return static_cast<std::int64_t>(negative ? -value : value);
}

// Success means the project exists in this installation and is not marked deleted. A missing and a
// deleted project give the same message, which differs from that of a database failure.
std::expected<void, std::string> require_project(db::Pool& pool, const std::string& installation_id,
                                                 const std::string& project_id) {
    const auto failure = [](const std::string& detail) {
        log_store_failure("require_project", detail);
        return std::string("无法核对本机项目。");
    };
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(failure(conn.error().text()));
    auto q = conn->get().query(
        "SELECT EXISTS(SELECT 1 FROM bankruptcy_local_projects WHERE installation_id=? AND id=? AND deleted_at IS "
        "NULL)",
        installation_id, project_id);
    if (!q) return std::unexpected(failure(q.error().text()));
    auto row = q->step();
    if (!row) return std::unexpected(failure(row.error().text()));
    // EXISTS yields a row holding 0 or 1, so the zero is the usual sign of a missing project, not
    // an absent row.
    if (!*row || q->column_int64(0) == 0) return std::unexpected(std::string("本机项目不存在或已删除，请重新选择项目。"));
    return {};
}

// Three outcomes must be kept apart: an error, success without a target when this account has no
// Base for the project, and success with a checked target.
std::expected<std::optional<BaseTarget>, std::string> load_for_account(db::Pool& pool,
                                                                       const std::string& installation_id,
                                                                       const std::string& project_id,
                                                                       const std::string& account_fingerprint) {
    if (auto ok = require_project(pool, installation_id, project_id); !ok) return std::unexpected(ok.error());
    const auto failure = [](const std::string& detail) {
        log_store_failure("load_for_account", detail);
        return std::string("无法读取项目飞书连接。");
    };
    BaseTarget target;
    std::string version, map;
    {
        // The inner block gives the connection and its query back before the pool is passed on to
        // target_from_row, so the checks there do not run while this one is held.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(failure(conn.error().text()));
        auto q = conn->get().query(
            "SELECT base_token,base_url,template_version,stage,table_ids_json FROM bankruptcy_project_bases WHERE "
            "installation_id=? AND project_id=? AND account_fingerprint=?",
            installation_id, project_id, account_fingerprint);
        if (!q) return std::unexpected(failure(q.error().text()));
        auto row = q->step();
        if (!row) return std::unexpected(failure(row.error().text()));
        // Not a failure and not logged: the project may well be tied to a Base under another
        // account.
        if (!*row) return std::optional<BaseTarget>{};
        target.base_token = q->column_text(0);
        target.base_url = q->column_text(1);
        version = q->column_text(2);
        target.stage = q->column_text(3);
        map = q->column_text(4);
    }
    target.installation_id = installation_id;
    target.account_fingerprint = account_fingerprint;
    target.project_id = project_id;
    auto checked = target_from_row(pool, "load_for_account", std::move(target), version, map, "项目表映射已损坏，请核对。",
                                   "项目表版本无效。", "项目表映射无效。");
    if (!checked) return std::unexpected(checked.error());
    return std::optional<BaseTarget>(std::move(*checked));
}

// The account is resolved first and the read cache bound to it before the lookup, so cache and
// target belong to the same account. If the user cannot be resolved, neither step runs.
std::expected<std::optional<BaseTarget>, std::string> load_project_bases_for_current_account(
    db::Pool& pool, const FeishuCliContext& context, const std::filesystem::path& read_folder,
    const std::string& installation_id, const std::string& project_id) {
    auto user = resolve_current_feishu_user_text(read_folder, context);
    if (!user) return std::unexpected(user.error());
    bind_read_cache_account(pool, installation_id, user->account_fingerprint);
    return load_for_account(pool, installation_id, project_id, user->account_fingerprint);
}

// The strict form of load_for_account: here an absent target is an error as well. The feature
// switch is tested first, so with it off neither the project nor its Base is looked up.
std::expected<BaseTarget, std::string> require_ready_project_base(db::Pool& pool, const std::string& installation_id,
                                                                  const std::string& project_id,
                                                                  const std::string& account_fingerprint) {
    auto settings = load_bankruptcy_collaboration_settings(pool, installation_id);
    if (!settings) return std::unexpected(settings.error());
    if (!settings->project_libraries_enabled)
        return std::unexpected(std::string("项目库协作功能未开启，请先在设置中开启。"));
    auto target = load_for_account(pool, installation_id, project_id, account_fingerprint);
    if (!target) return std::unexpected(target.error());
    if (!*target) {
        base::append_diagnostic_log_line("[bankruptcy] project_base_unconnected");
        return std::unexpected(std::string(kProjectBaseUnconnected));
    }
    // target_from_row accepts "creating" and does not test for an empty token, so both are stopped
    // here.
    if ((*target)->stage != "ready" || (*target)->base_token.empty())
        return std::unexpected(std::string("项目飞书表尚未就绪，请先完成生成或恢复。"));
    return std::move(**target);
}

// The target does not carry its configuration, so the row is read again by the same three keys.
// Availability is asked again too, as the target may have been loaded some time before.
std::expected<Connection, std::string> connection_for_target(db::Pool& pool, const BaseTarget& target) {
    if (auto ok = ensure_base_available(pool, target.installation_id, target.account_fingerprint, target.base_token);
        !ok)
        return std::unexpected(ok.error());
    // The project is optional in a target, and without it there is no key for the row.
    if (!target.project_id) return std::unexpected(std::string("缺少项目范围。"));
    const auto failure = [](const std::string& detail) {
        log_store_failure("connection_for_target", detail);
        return std::string("无法读取项目库配置。");
    };
    std::optional<std::string> stored;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(failure(conn.error().text()));
        auto q = conn->get().query(
            "SELECT config_json FROM bankruptcy_project_bases WHERE installation_id=? AND project_id=? AND "
            "account_fingerprint=?",
            target.installation_id, *target.project_id, target.account_fingerprint);
        if (!q) return std::unexpected(failure(q.error().text()));
        auto row = q->step();
        if (!row) return std::unexpected(failure(row.error().text()));
        // Unlike in load_for_account, a missing row is a failure here, since the target was
        // supposed to come from one.
        if (!*row) return std::unexpected(failure("no rows returned by a query that expected to return at least one row"));
        // NULL means that no configuration was stored and leads to the defaults. An empty text is
        // not NULL and goes to the decoder.
        if (!q->column_is_null(0)) stored = q->column_text(0);
    }
    Connection connection;
    if (!stored) {
        connection.base_url = target.base_url;
        for (TableKind kind : kAllTableKinds) connection.table_names[kind] = std::string(default_table_name(kind));
    } else {
        auto decoded = core::decode_json_text<Connection>(*stored);
        if (!decoded) {
            base::append_diagnostic_log_line(
                fmt::format("[bankruptcy] project_bases_failed op=connection_for_target category={} line={} column={}",
                            json_category_name(decoded.error().category), decoded.error().line,
                            decoded.error().column));
            return std::unexpected(std::string("项目库配置格式无效。"));
        }
        connection = std::move(*decoded);
    }
    // Stored configurations take this path as well as defaults, so one saved with an untrimmed
    // name or a missing kind is normalized on each load, and duplicate names are refused.
    return validate_bankruptcy_source_bindings(std::move(connection));
}

// With {"tasks":"tblT","submissions":"tblS"}, tblT is in scope only when `submissions_only` is
// false, while tblS is in scope either way. An empty id is never in scope.
bool table_in_base_scope(const BaseTarget& target, const std::string& table_id, bool submissions_only) {
    if (table_id.empty()) return false;
    if (submissions_only) {
        auto it = target.table_ids.find("submissions");
        return it != target.table_ids.end() && it->second == table_id;
    }
    for (const auto& [key, id] : target.table_ids)
        if (id == table_id) return true;
    return false;
}

}  // namespace qm::bankruptcy
