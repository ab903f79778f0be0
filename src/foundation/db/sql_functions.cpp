/*
 * Adds three scalar functions to a SQLite connection: a SHA-256 digest, a row key for projection
 * tables and a decoder for pre-link references. Registration walks a constant table whose entries
 * wrap each SQL-facing body in an exception barrier. A body checks its arguments, calls the digest
 * or the plain C++ function and hands the text to SQLite. The key and path functions can also be
 * called straight from C++, so both kinds of caller run the same code.
 */
#include "foundation/db/sql_functions.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/core/json.h"

#include <array>
#include <cstdint>
#include <vector>

#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"

namespace qm::db {
namespace {

bool is_blank(std::string_view s) { return core::trim_unicode_whitespace(s).empty(); }

// --- logical key ---------------------------------------------------------------


struct KeyTable {
    std::string_view name;
    // The order matters: values are hashed as an array in this order, so reordering changes the
    // keys of existing rows.
    std::array<std::string_view, 3> fields;
    // How many leading fields are used. Reading the empty padding as well would append a null and
    // change the hash.
    std::size_t count;
};

constexpr std::array<KeyTable, 3> kKeyTables{{
    {"case_timeline", {"event", "date", ""}, 2},
    {"fee_records", {"item", "charged_at", "receipt_no"}, 3},
    {"party_contacts", {"role", "name", ""}, 2},
}};

// Only null and blank strings are insignificant; 0, false and even an empty array count as values.
bool is_significant(const nlohmann::ordered_json& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return !is_blank(v.get_ref<const std::string&>());
    return true;
}

// --- SQLite callbacks ----------------------------------------------------------

// The text of an argument, or nullopt when SQLite cannot supply it.
std::optional<std::string_view> argument_text(sqlite3_value* value) {
    // Text must be asked for before bytes: the first call may convert the value, and the second
    // then gives the length of that converted form.
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
    const int n = sqlite3_value_bytes(value);
    if (p == nullptr || n < 0) return std::nullopt;
    return std::string_view(p, static_cast<std::size_t>(n));
}

void result_text(sqlite3_context* ctx, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during this call; callers pass strings that die
    // when they return.
    sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void sha256_hex_body(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 1 || argv == nullptr) return sqlite3_result_error_code(ctx, SQLITE_MISUSE);
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    // There is no UTF-8 check here, unlike in the other two bodies, so a blob is hashed byte for
    // byte.
    const auto text = argument_text(argv[0]);
    if (!text) return sqlite3_result_error_code(ctx, SQLITE_MISMATCH);
    result_text(ctx, core::sha256_hex(*text));
}

void projection_logical_key_body(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 2 || argv == nullptr) return sqlite3_result_error_code(ctx, SQLITE_MISUSE);
    const auto table = argument_text(argv[0]);
    const auto payload = argument_text(argv[1]);
    // SQL NULL ends here too, as nullopt, so the statement fails instead of yielding NULL.
    if (!table || !payload || !core::is_valid_utf8(*table) || !core::is_valid_utf8(*payload)) {
        return sqlite3_result_error_code(ctx, SQLITE_MISMATCH);
    }
    auto key = projection_logical_key(*table, *payload);
    if (!key) {
        sqlite3_result_error(ctx, key.error().c_str(), static_cast<int>(key.error().size()));
        return;
    }
    result_text(ctx, *key);
}

void prelink_relative_path_body(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 1 || argv == nullptr) return sqlite3_result_error_code(ctx, SQLITE_MISUSE);
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const auto text = argument_text(argv[0]);
    // Text that is no valid reference gives NULL rather than an error.
    if (!text || !core::is_valid_utf8(*text)) return sqlite3_result_null(ctx);
    const auto path = prelink_relative_path(*text);
    if (!path) return sqlite3_result_null(ctx);
    result_text(ctx, *path);
}

using ScalarFn = void (*)(sqlite3_context*, int, sqlite3_value**);

// No exception may unwind through SQLite's C frames; the only one the
// bodies can meet is an allocation failure.
template <ScalarFn Body>
void guarded(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    try {
        // Body is a template argument, so each instantiation is a plain function whose pointer
        // SQLite's C interface accepts.
        Body(ctx, argc, argv);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

struct SqlFunction {
    const char* name;
    int arity;
    ScalarFn fn;
};

constexpr std::array<SqlFunction, 3> kFunctions{{
    {"quillmark_sha256_hex", 1, guarded<sha256_hex_body>},
    {"quillmark_projection_logical_key", 2, guarded<projection_logical_key_body>},
    {"quillmark_prelink_relative_path", 1, guarded<prelink_relative_path_body>},
}};

}  // namespace

std::expected<std::string, std::string> projection_logical_key(std::string_view table_name,
                                                               std::string_view payload_json) {
    const KeyTable* table = nullptr;
    for (const auto& t : kKeyTables) {
        // The match is exact, case included.
        if (t.name == table_name) table = &t;
    }
    if (table == nullptr) return std::unexpected(std::string("unknown case overview projection table"));

    // The system's own reader: its messages carry line and column, and it
    // refuses nesting deep enough to exhaust the stack.
    auto parsed = core::parse_json(payload_json);
    if (!parsed) return std::unexpected(parsed.error().text());
    const core::Json& payload = *parsed;
    if (!payload.is_object()) return std::unexpected(std::string("case overview projection row must be a JSON object"));

    auto values = nlohmann::ordered_json::array();
    bool any_significant = false;
    for (std::size_t i = 0; i < table->count; ++i) {
        const std::string field(table->fields[i]);
        auto it = payload.find(field);
        // A missing field still takes its place as null, so {"item":"x"} in fee_records becomes
        // ["x",null,null].
        values.push_back(it == payload.end() ? nlohmann::ordered_json(nullptr) : *it);
        any_significant = any_significant || is_significant(values.back());
    }
    std::string material;
    if (any_significant) {
        material = core::to_json_text(values);
    } else {
        // Here the raw text is hashed, so spacing and member order do change the key.
        material.assign(payload_json);
    }
    return fmt::format("{}:{}", table_name, core::sha256_hex(material));
}

std::optional<std::string> prelink_relative_path(std::string_view unit_ref) {
    constexpr std::string_view kPrefix = "unit:prelink:";
    if (unit_ref.size() < kPrefix.size() || !unit_ref.starts_with(kPrefix)) return std::nullopt;
    // Strict, so each path has exactly one accepted reference.
    auto decoded = core::base64url_decode(unit_ref.substr(kPrefix.size()), core::Base64Padding::Forbidden);
    // Blankness is only tested; a path with outer spaces is returned untrimmed.
    if (!decoded || !core::is_valid_utf8(*decoded) || is_blank(*decoded)) return std::nullopt;
    return std::move(*decoded);
}

DbResult<void> register_sqlite_functions(Connection& conn) {
    // Deterministic permits use in indexes and CHECK constraints, innocuous permits use in
    // triggers and views under an untrusted schema. Both require results that depend on the
    // arguments alone and no side effects.
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    for (const auto& f : kFunctions) {
        const int rc =
            sqlite3_create_function_v2(conn.handle(), f.name, f.arity, kFlags, nullptr, f.fn, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            // Functions registered before the failing one stay registered.
            return std::unexpected(DbError::other(fmt::format("register {} failed with SQLite code {}", f.name, rc)));
        }
    }
    return {};
}

}  // namespace qm::db
