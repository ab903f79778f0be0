/*
 * Stores which file version a review session is bound to, as rows looked up by session, data space
 * and path, each with a hash and a state. Source files are registered as "ready" in one
 * transaction. A revised output takes two steps: it is reserved as "pending" with its hash and
 * then confirmed, and until then registration refuses that path. Database failures are turned into
 * fixed messages, so callers never see the underlying error.
 */
#include "models/host_tools/review_bindings.h"

#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::host_tools {

namespace fs = std::filesystem;

namespace {

// The column order matters: version_on reads the hash as column 0 and the state as column 1.
constexpr std::string_view kVersionSql =
    "SELECT file_hash,state FROM independent_pi_review_bindings WHERE session_id=? AND data_space_id=? AND path=?";
constexpr std::string_view kUnreadable = "无法读取审阅保护记录。";

// A template so that it runs on a pooled connection or on a transaction's own, which lets
// registration see its uncommitted rows. An error means the read failed; an empty optional means
// there is no row.
template <class Conn>
std::expected<std::optional<BoundVersion>, std::string> version_on(Conn& conn, std::string_view session_id,
                                                                   std::string_view data_space_id,
                                                                   const std::string& path) {
    auto st = conn.query(kVersionSql, session_id, data_space_id, path);
    if (!st) return std::unexpected(std::string(kUnreadable));
    auto row = st->step();
    if (!row) return std::unexpected(std::string(kUnreadable));
    if (!*row) return std::optional<BoundVersion>();
    return std::optional<BoundVersion>(BoundVersion{st->column_text(0), st->column_text(1)});
}

}  // namespace

// Gives the text used as the path key. File names may hold arbitrary bytes, so one that is not
// valid UTF-8 is refused before it reaches the database.
std::expected<std::string, std::string> review_path_text(const fs::path& path) {
    if (!core::is_valid_utf8(path.native())) return std::unexpected(std::string("审阅文件路径无法表示，请新建会话重试。"));
    return path.string();
}

std::expected<bool, std::string> review_binding_exists(const db::V5Database& database, std::string_view session_id,
                                                       std::string_view data_space_id, const fs::path& path) {
    auto key = review_path_text(path);
    if (!key) return std::unexpected(key.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(std::string(kUnreadable));
    // EXISTS yields one row whether or not a binding is found, so a missing row here is a read
    // error, unlike in version_on.
    auto st = (*conn)->query(
        "SELECT EXISTS(SELECT 1 FROM independent_pi_review_bindings WHERE session_id=? AND data_space_id=? AND path=?)",
        session_id, data_space_id, *key);
    if (!st) return std::unexpected(std::string(kUnreadable));
    auto row = st->step();
    if (!row || !*row) return std::unexpected(std::string(kUnreadable));
    return st->column_int64(0) != 0;
}

std::expected<std::optional<BoundVersion>, std::string> bound_version(const db::V5Database& database,
                                                                      std::string_view session_id,
                                                                      std::string_view data_space_id,
                                                                      const fs::path& path) {
    auto key = review_path_text(path);
    if (!key) return std::unexpected(key.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(std::string(kUnreadable));
    // A pending row is returned too; the caller has to look at its state.
    return version_on(**conn, session_id, data_space_id, *key);
}

std::expected<void, std::string> register_review_bindings(const db::V5Database& database, std::string_view session_id,
                                                          std::string_view data_space_id,
                                                          const std::vector<ReviewBinding>& bindings) {
    // Taking the write lock before the first read keeps other writers from changing a row between
    // its lookup and its update. The commit comes after the last binding, so an error on one of
    // them leaves before anything is committed.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(std::string("审阅保护数据库不可用，请重试。"));
    for (const auto& binding : bindings) {
        auto key = review_path_text(fs::path(binding.path));
        if (!key) return std::unexpected(key.error());
        // Reads through the transaction, so a path listed twice finds the row its first entry
        // inserted; if the hashes differ, the later one wins.
        auto row = version_on(txn->conn(), session_id, data_space_id, *key);
        if (!row) return std::unexpected(row.error());
        if (!*row) {
            // Selecting from the sessions table makes the insert depend on the session: with no
            // match for both id and data space, zero rows are inserted and the count check below
            // reports it.
            auto inserted = txn->conn().execute(
                "INSERT INTO independent_pi_review_bindings(session_id,data_space_id,path,file_hash,state) "
                "SELECT id,data_space_id,?,?,'ready' FROM independent_pi_sessions WHERE id=? AND data_space_id=?",
                *key, binding.file_hash, session_id, data_space_id);
            if (!inserted) return std::unexpected(std::string("无法保存审阅保护记录，请重试。"));
            if (*inserted != 1) return std::unexpected(std::string("会话不存在，无法保存审阅保护。"));
            continue;
        }
        // A pending row belongs to an output not yet confirmed, so its hash must not be replaced
        // here.
        if ((*row)->state != "ready") return std::unexpected(std::string(kPendingReviewProtection));
        if ((*row)->file_hash == binding.file_hash) continue;
        auto updated = txn->conn().execute(
            "UPDATE independent_pi_review_bindings SET file_hash=? WHERE session_id=? AND data_space_id=? AND path=? "
            "AND state='ready'",
            binding.file_hash, session_id, data_space_id, *key);
        if (!updated) return std::unexpected(std::string("无法更新审阅保护记录，请重试。"));
    }
    if (!txn->commit()) return std::unexpected(std::string("无法保存审阅保护记录，请重试。"));
    return {};
}

// First step for a revised file: records the expected hash as pending and the source as
// parent_path. The path is stored as given, so it must match the text review_path_text produces or
// later lookups will miss it.
std::expected<void, std::string> reserve_review_output(const db::V5Database& database, std::string_view session_id,
                                                       std::string_view data_space_id, const std::string& output_path,
                                                       std::string_view output_hash, const std::string& source_path) {
    const std::string failed = "无法登记修订稿保护，未完成修订。";
    auto conn = database.acquire();
    if (!conn) return std::unexpected(failed);
    auto changed = (*conn)->execute(
        "INSERT INTO independent_pi_review_bindings(session_id,data_space_id,path,file_hash,state,parent_path) "
        "SELECT id,data_space_id,?,?,'pending',? FROM independent_pi_sessions WHERE id=? AND data_space_id=?",
        output_path, output_hash, source_path, session_id, data_space_id);
    if (!changed) return std::unexpected(failed);
    if (*changed != 1) return std::unexpected(std::string("会话不存在，无法登记修订稿保护。"));
    return {};
}

std::expected<void, std::string> confirm_review_output(const db::V5Database& database, std::string_view session_id,
                                                       std::string_view data_space_id, const std::string& output_path,
                                                       std::string_view output_hash) {
    const std::string failed = "修订稿保护登记未完成，请核对文件并新建会话。";
    auto conn = database.acquire();
    if (!conn) return std::unexpected(failed);
    // The row changes only if it is still pending and has the reserved hash. A different hash, a
    // missing reservation or a second confirmation changes zero rows and returns the error.
    auto changed = (*conn)->execute(
        "UPDATE independent_pi_review_bindings SET state='ready' WHERE session_id=? AND data_space_id=? AND path=? AND "
        "file_hash=? AND state='pending'",
        session_id, data_space_id, output_path, output_hash);
    if (!changed || *changed != 1) return std::unexpected(failed);
    return {};
}

}  // namespace qm::host_tools
