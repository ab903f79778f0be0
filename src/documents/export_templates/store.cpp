/*
 * Keeps custom export templates in an SQLite table, with each row tied to a data space and its
 * style profile stored as JSON text. Writes trim and check their input and admit the profile
 * first, and only then open an immediate transaction, which is committed as the last step. Reads
 * parse and admit the stored JSON again, so a profile passes the same gate in both directions.
 * Callers see ids with a "custom:" prefix, while the table holds them bare.
 */
#include "documents/export_templates/store.h"

#include <sqlite3.h>

#include "models/assistant_memory/memory_store.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "documents/export_templates/validation.h"

namespace qm::export_templates {
namespace {

using Fail = std::unexpected<std::string>;
using assistant_memory::non_empty_trimmed;
using core::Json;

constexpr std::string_view kPrefix = "custom:";
constexpr std::string_view kNotFound = "自定义导出模板不存在";

Fail with_verb(std::string_view verb, const db::DbError& e) {
    return Fail(std::string(verb) + "自定义导出模板失败: " + e.text());
}

// A failed write: a name already taken has its own text.
Fail map_template_write_error(std::string_view verb, const db::DbError& e) {
    // These are extended SQLite result codes, so other constraint failures keep the general text.
    // A clash on the primary key is reported as a taken name too.
    if (e.kind == db::DbError::Kind::Sqlite &&
        (e.code == SQLITE_CONSTRAINT_UNIQUE || e.code == SQLITE_CONSTRAINT_PRIMARYKEY))
        return Fail(std::string(verb) + "自定义导出模板失败：模板名称已存在");
    return with_verb(verb, e);
}

// A missing value becomes an explicit null, so the key stays in the JSON object.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// One statement in its own write transaction; no row changed is "not found".
StoreResult<void> write_one(const db::V5Database& database, std::string_view verb, bool map_unique,
                            const auto& run) {
    // An immediate transaction takes the write lock at the start, so a busy database is reported
    // here and not halfway through the statement.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return with_verb(verb, txn.error());
    auto changed = run(txn->conn());
    // run returns the number of changed rows or a database error. map_unique selects whether a
    // clash gets the text about a taken name.
    if (!changed) return map_unique ? map_template_write_error(verb, changed.error()) : with_verb(verb, changed.error());
    // An id that does not exist and one that belongs to another data space look the same here, as
    // the statements filter on both. The return comes before the commit.
    if (*changed == 0) return Fail(std::string(kNotFound));
    if (auto c = txn->commit(); !c) return with_verb(verb, c.error());
    return {};
}

// A row as the table holds it: the id has no prefix and the profile is still unparsed text, so
// reading rows stays apart from judging their content.
struct Row {
    std::string id, name;
    std::optional<std::string> description;
    std::string profile_json;
    std::optional<std::string> source_file_name;
    std::string created_at, updated_at;
};

// Text that cannot be parsed is reported as damaged, while a profile that parses but is not
// admitted keeps the message of the admission step.
StoreResult<StoredStyleProfile> admitted_from_text(const std::string& text) {
    auto parsed = parse_style_profile(text);
    if (!parsed) return Fail("自定义导出模板排版参数损坏: " + parsed.error());
    return admit_style_profile(*parsed);
}

StoreResult<ExportStyleTemplate> template_from_row(Row row) {
    // The profile is parsed before any field is moved out of the row, and the bare id gets its
    // prefix back in the result.
    auto profile = admitted_from_text(row.profile_json);
    if (!profile) return Fail(std::move(profile.error()));
    return ExportStyleTemplate{std::string(kPrefix) + row.id, std::move(row.name), std::move(row.description),
                               std::move(*profile), std::move(row.source_file_name), std::move(row.created_at),
                               std::move(row.updated_at)};
}

}  // namespace

core::Json export_style_template_json(const ExportStyleTemplate& t) {
    Json j = Json::object();
    j["id"] = t.id;
    j["name"] = t.name;
    j["description"] = opt(t.description);
    j["profile"] = style_profile_json_value(t.profile);
    j["source_file_name"] = opt(t.source_file_name);
    j["created_at"] = t.created_at;
    j["updated_at"] = t.updated_at;
    return j;
}

StoreResult<std::string> validate_template_name(std::string_view name) {
    const std::string_view t = core::trim_unicode_whitespace(name);
    if (t.empty()) return Fail("模板名称不能为空");
    // The limit applies after trimming and counts Unicode scalars, not bytes: 80 Chinese
    // characters of three bytes each take 240 bytes and still pass.
    if (core::count_scalars(t) > 80) return Fail("模板名称不能超过 80 个字符");
    return std::string(t);
}

StoreResult<std::optional<std::string>> validate_source_file_name(const std::optional<std::string>& name) {
    auto t = non_empty_trimmed(name);
    // A missing or blank name is valid and comes back as no value; it is not an error.
    if (!t) return std::optional<std::string>();
    // Both separators are refused whatever the platform. The dot names are compared as a whole, so
    // "a..b.docx" passes.
    if (t->find('/') != std::string::npos || t->find('\\') != std::string::npos || *t == "." || *t == "..")
        return Fail("来源文件名不能包含路径");
    return t;
}

StoreResult<std::string> parse_template_id(std::string_view id) {
    // The prefix is optional and removed once, before trimming. "custom: abc " becomes "abc",
    // while "custom:custom:abc" keeps a colon and is refused, as is an id with a space in front of
    // the prefix.
    if (id.size() >= kPrefix.size() && id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
    const std::string_view t = core::trim_unicode_whitespace(id);
    if (t.empty() || t.find(':') != std::string_view::npos) return Fail("自定义导出模板标识无效");
    return std::string(t);
}

StoreResult<ExportStyleTemplate> save_export_template(const db::V5Database& database, std::string_view data_space_id,
                                                      std::string_view name,
                                                      const std::optional<std::string>& description,
                                                      const StoredStyleProfile& profile,
                                                      const std::optional<std::string>& source_file_name,
                                                      const core::Clock& clock, const SaveTemplateHooks& hooks) {
    auto trimmed_name = validate_template_name(name);
    if (!trimmed_name) return Fail(std::move(trimmed_name.error()));
    auto trimmed_description = non_empty_trimmed(description);
    auto file_name = validate_source_file_name(source_file_name);
    if (!file_name) return Fail(std::move(file_name.error()));
    // From here on the admitted profile is used, not the one passed in; it is both stored and
    // returned.
    auto admitted = admit_style_profile(profile);
    if (!admitted) return Fail(std::move(admitted.error()));
    const std::string profile_json = style_profile_to_json(*admitted);
    const std::string row_id = core::new_uuid_v4();
    // One timestamp serves as created_at and updated_at, so a new template has equal values in
    // both.
    const std::string now = core::now_rfc3339(clock);

    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return with_verb("保存", txn.error());
    // No lookup for the name comes first: a clash shows up as a constraint error from the insert
    // itself, which leaves no gap between check and write.
    auto inserted = txn->conn().execute(
        "INSERT INTO export_style_templates(id, data_space_id, name, description, profile_json, source_file_name, "
        "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
        row_id, std::string(data_space_id), *trimmed_name, trimmed_description, profile_json, *file_name, now, now);
    if (!inserted) return map_template_write_error("保存", inserted.error());
    // The optional hook runs with the row inserted but not yet committed, while the write
    // transaction is still open.
    if (hooks.before_commit) hooks.before_commit();
    if (auto c = txn->commit(); !c) return with_verb("保存", c.error());
    return ExportStyleTemplate{std::string(kPrefix) + row_id, std::move(*trimmed_name), std::move(trimmed_description),
                               std::move(*admitted), std::move(*file_name), now, now};
}

// Replaces the description, the profile and updated_at; the name, source file name and creation
// time stay. A missing or blank description clears the stored one instead of keeping it.
StoreResult<void> update_export_template(const db::V5Database& database, std::string_view data_space_id,
                                         std::string_view id, const std::optional<std::string>& description,
                                         const StoredStyleProfile& profile, const core::Clock& clock) {
    auto row_id = parse_template_id(id);
    if (!row_id) return Fail(std::move(row_id.error()));
    auto admitted = admit_style_profile(profile);
    if (!admitted) return Fail(std::move(admitted.error()));
    const std::string profile_json = style_profile_to_json(*admitted);
    const auto trimmed_description = non_empty_trimmed(description);
    const std::string now = core::now_rfc3339(clock);
    // Capturing by reference works because write_one calls the lambda before it returns.
    return write_one(database, "更新", true, [&](db::Connection& conn) {
        return conn.execute(
            "UPDATE export_style_templates SET description = ?, profile_json = ?, updated_at = ? WHERE id = ? AND "
            "data_space_id = ?",
            trimmed_description, profile_json, now, *row_id, std::string(data_space_id));
    });
}

StoreResult<void> rename_export_template(const db::V5Database& database, std::string_view data_space_id,
                                         std::string_view id, std::string_view name, const core::Clock& clock) {
    auto row_id = parse_template_id(id);
    if (!row_id) return Fail(std::move(row_id.error()));
    auto trimmed_name = validate_template_name(name);
    if (!trimmed_name) return Fail(std::move(trimmed_name.error()));
    const std::string now = core::now_rfc3339(clock);
    // A new name can clash with an existing one, so unique errors are mapped. Renaming also renews
    // updated_at, which moves the template up in the list.
    return write_one(database, "重命名", true, [&](db::Connection& conn) {
        return conn.execute("UPDATE export_style_templates SET name = ?, updated_at = ? WHERE id = ? AND data_space_id = ?",
                            *trimmed_name, now, *row_id, std::string(data_space_id));
    });
}

StoreResult<void> delete_export_template(const db::V5Database& database, std::string_view data_space_id,
                                         std::string_view id) {
    auto row_id = parse_template_id(id);
    if (!row_id) return Fail(std::move(row_id.error()));
    // A delete cannot take a name, so its errors keep the general text.
    return write_one(database, "删除", false, [&](db::Connection& conn) {
        return conn.execute("DELETE FROM export_style_templates WHERE id = ? AND data_space_id = ?", *row_id,
                            std::string(data_space_id));
    });
}

StoreResult<std::vector<ExportStyleTemplate>> list_export_templates(const db::V5Database& database,
                                                                    std::string_view data_space_id) {
    // The lambda gives QM_TRY a function with a database result to return from; its error is put
    // into words below. The connection and statement are gone by the time the profiles are parsed.
    auto rows = [&]() -> db::DbResult<std::vector<Row>> {
        auto conn = QM_TRY(database.acquire());
        // The most recently changed template comes first, and the id settles ties between equal
        // timestamps. The column numbers read below follow the order of this SELECT, so both must
        // change together.
        auto stmt = QM_TRY(conn->query(
            "SELECT id, name, description, profile_json, source_file_name, created_at, updated_at FROM "
            "export_style_templates WHERE data_space_id = ? ORDER BY updated_at DESC, id DESC",
            std::string(data_space_id)));
        std::vector<Row> out;
        while (QM_TRY(stmt.step())) {
            Row r;
            r.id = QM_TRY(stmt.get<std::string>(0));
            r.name = QM_TRY(stmt.get<std::string>(1));
            r.description = QM_TRY(stmt.get<std::optional<std::string>>(2));
            r.profile_json = QM_TRY(stmt.get<std::string>(3));
            r.source_file_name = QM_TRY(stmt.get<std::optional<std::string>>(4));
            r.created_at = QM_TRY(stmt.get<std::string>(5));
            r.updated_at = QM_TRY(stmt.get<std::string>(6));
            out.push_back(std::move(r));
        }
        return out;
    }();
    if (!rows) return Fail("读取自定义导出模板失败: " + rows.error().text());
    std::vector<ExportStyleTemplate> out;
    out.reserve(rows->size());
    // One stored profile that fails to parse or be admitted fails the whole list; it is not left
    // out silently.
    for (Row& row : *rows) {
        auto t = template_from_row(std::move(row));
        if (!t) return Fail(std::move(t.error()));
        out.push_back(std::move(*t));
    }
    return out;
}

StoreResult<StoredStyleProfile> load_export_style_template_profile(const db::V5Database& database,
                                                                   std::string_view data_space_id,
                                                                   std::string_view template_id) {
    auto row_id = parse_template_id(template_id);
    if (!row_id) return Fail(std::move(row_id.error()));
    auto text = [&]() -> db::DbResult<std::optional<std::string>> {
        auto conn = QM_TRY(database.acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT profile_json FROM export_style_templates WHERE id = ? AND data_space_id = ?", *row_id,
            std::string(data_space_id)));
        // Two kinds of absence stay apart: a database error is the outer failure, and no matching
        // row is an empty optional inside a success. They lead to different messages below.
        if (!QM_TRY(stmt.step())) return std::optional<std::string>();
        return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
    }();
    if (!text) return Fail("读取自定义导出模板失败: " + text.error().text());
    if (!*text) return Fail(std::string(kNotFound));
    return admitted_from_text(**text);
}

}  // namespace qm::export_templates
