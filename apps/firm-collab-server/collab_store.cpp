/*
 * Turns calls about accounts, projects, files and messages into SQL on one shared SQLite
 * connection, and keeps file bytes outside the database under names made from their SHA-256. A
 * code from invite is traded in login for a device token, authenticate turns that token into a
 * Caller, and the project operations look that Caller up in members before they act. upload writes
 * bytes first and a version row second; file_content leads back from a row to the bytes. Messages
 * fan out into deliveries rows, which inbox reads and mark_read stamps. Operations on the open
 * store take lock_; the private helpers never do.
 */
#include "collab_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/chrono.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "channels/firm_collab/paths.h"

namespace qm::firm_collab_server {

namespace fs = std::filesystem;

namespace {

// Run at each open, so every statement must be harmless on a database that already exists. IF NOT
// EXISTS leaves an existing table as it is: a column added here does not reach older databases
// without an ALTER TABLE. A NULL used_at or read_at means "not yet", and a NULL sender marks a
// system message.
constexpr const char* kSchema = R"SQL(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS users(login TEXT PRIMARY KEY, display TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS invitations(code_sha256 TEXT PRIMARY KEY, login TEXT NOT NULL,
  created_at TEXT NOT NULL, used_at TEXT);
CREATE TABLE IF NOT EXISTS devices(id INTEGER PRIMARY KEY AUTOINCREMENT, login TEXT NOT NULL, name TEXT NOT NULL,
  token_sha256 TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS projects(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, owner TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS members(project_id INTEGER NOT NULL, login TEXT NOT NULL, role TEXT NOT NULL,
  PRIMARY KEY(project_id, login));
CREATE TABLE IF NOT EXISTS file_versions(project_id INTEGER NOT NULL, path TEXT NOT NULL, version INTEGER NOT NULL,
  sha256 TEXT NOT NULL, size INTEGER NOT NULL, by_login TEXT NOT NULL, note TEXT NOT NULL, created_at TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'upload', via_agent INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(project_id, path, version));
CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, sender TEXT,
  kind TEXT NOT NULL, body TEXT NOT NULL, want TEXT, via_agent INTEGER NOT NULL, files TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS deliveries(message_id INTEGER NOT NULL, login TEXT NOT NULL, read_at TEXT,
  PRIMARY KEY(message_id, login));
)SQL";

// The floor to whole seconds keeps %T from printing a fraction. All stamps therefore have one
// width and end in Z, so comparing them as text also orders them by time.
std::string now_text() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return fmt::format("{:%FT%TZ}", now);
}

// Gives two characters per byte: 16 bytes make a 32-character code, 32 bytes a 64-character token.
// Each byte is the low 8 bits of one random_device draw, high nibble first, so 0xa7 becomes "a7".
std::string random_hex(std::size_t bytes) {
    std::random_device rd;
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned v = rd() & 0xff;
        out += kHex[v >> 4];
        out += kHex[v & 0xf];
    }
    return out;
}

Refusal refuse(int status, std::string code, std::string message) {
    return Refusal{status, std::move(code), std::move(message)};
}
std::unexpected<Refusal> refused(int status, std::string code, std::string message) {
    return std::unexpected(refuse(status, std::move(code), std::move(message)));
}
// sqlite3_errmsg describes the latest call on the connection, so call this directly after the
// failure. In a return statement the text is built before the local Stmt and Txn destructors run
// and can replace it.
std::unexpected<Refusal> store_failed(sqlite3* db) {
    return refused(500, "store_failed", std::string("服务器存储出错：") + sqlite3_errmsg(db));
}

// A prepared statement with positional binding and column reads.
class Stmt {
public:
    // A failed prepare does not throw. It leaves ok_ false, and step then reports SQLITE_ERROR, so
    // callers meet bad SQL at the same place as a failed execution.
    Stmt(sqlite3* db, const char* sql) : db_(db) { ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK; }
    ~Stmt() { sqlite3_finalize(s_); }
    // Parameters count from 1, while the column readers below count from 0. SQLITE_TRANSIENT makes
    // SQLite copy the text at once; callers bind temporaries such as now_text() that are gone
    // before the statement is stepped.
    Stmt& bind(int i, std::string_view v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind_null(int i) {
        sqlite3_bind_null(s_, i);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return ok_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    // Takes a single step, which completes an INSERT, UPDATE or DELETE without RETURNING. A query
    // with several rows needs a loop over step instead.
    bool run() {
        const int rc = step();
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    // Copies the column, because SQLite's pointer lasts only until the next step or finalize. NULL
    // comes back as an empty string; use is_null where the two must differ, as inbox does for
    // sender and want.
    std::string text(int i) {
        const auto* p = sqlite3_column_text(s_, i);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_, i)) : std::string();
    }
    std::int64_t integer(int i) { return sqlite3_column_int64(s_, i); }
    bool is_null(int i) { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

private:
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
    bool ok_ = false;
};

// Scope guard for a write transaction: any return before commit rolls back what was written. BEGIN
// IMMEDIATE asks for the write lock at the start, not at the first write, so a row read inside the
// transaction cannot be changed by another connection before the write that depends on it.
struct Txn {
    explicit Txn(sqlite3* db) : db(db) { sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); }
    ~Txn() {
        if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool commit() {
        done = true;
        return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3* db;
    bool done = false;
};

// Falls back to the login as display name when no users row matches, so a reply has a printable
// name in either case. It runs its own statement and can be called while another query is being
// stepped. Callers hold lock_.
Json user_json(sqlite3* db, const std::string& login) {
    Stmt s(db, "SELECT display FROM users WHERE login = ?");
    s.bind(1, login);
    Json u = Json::object();
    u["login"] = login;
    u["display"] = s.step() == SQLITE_ROW ? s.text(0) : login;
    return u;
}

// "name (冲突 login v3).ext": the conflict copy beside the file.
std::string conflict_name(std::string_view path, std::string_view login, std::int64_t version) {
    // Keeps the folder part with its slash, so the copy lands in the same folder; a path without a
    // slash gets an empty dir. For "a/x.docx", login "li" and version 3, with stem "x" and
    // extension "docx", the result is "a/x（冲突 li 基于第3版）.docx".
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string_view::npos ? "" : std::string(path.substr(0, slash + 1));
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto [stem, ext] = firm_collab::split_extension(name);
    std::string out = dir + stem + "（冲突 " + std::string(login) + " 基于第" + std::to_string(version) + "版）";
    // The dot is put back only when there is an extension, so a name without one does not end in a
    // stray dot.
    if (!ext.empty()) out += "." + ext;
    return out;
}

}  // namespace

bool valid_shared_path(std::string_view path) { return firm_collab::validate_relative_path(path).has_value(); }

std::expected<std::unique_ptr<CollabStore>, std::string> CollabStore::open(const fs::path& data_dir) {
    std::error_code ec;
    // Creating the blobs folder also creates data_dir above it, and an existing folder is no
    // error.
    fs::create_directories(data_dir / "blobs", ec);
    if (ec) return std::unexpected("无法创建数据目录：" + ec.message());
    ::chmod(data_dir.c_str(), 0700);
    // The constructor is private, so make_unique cannot reach it. From here on the unique_ptr owns
    // the connection: each early return below closes it through the destructor.
    std::unique_ptr<CollabStore> store(new CollabStore());
    store->dir_ = data_dir;
    const fs::path db_path = data_dir / "collab.db";
    if (sqlite3_open_v2(db_path.c_str(), &store->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        // SQLite normally hands back a handle even when opening fails, which is what lets the
        // error text be read here. The text is copied before store is destroyed.
        return std::unexpected(std::string("无法打开数据库：") + sqlite3_errmsg(store->db_));
    }
    // Waits up to 5 seconds for a lock held by another connection instead of failing at once. It
    // is set before the schema runs so that the schema statements wait too.
    sqlite3_busy_timeout(store->db_, 5000);
    char* err = nullptr;
    if (sqlite3_exec(store->db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : "unknown";
        sqlite3_free(err);
        return std::unexpected("无法准备数据库：" + text);
    }
    return store;
}

// sqlite3_close refuses to close while prepared statements remain. Stmt objects are locals of the
// methods, so none outlives a call; keeping one as a member would need it finalized first. A null
// db_ is a no-op.
CollabStore::~CollabStore() { sqlite3_close(db_); }

// Inviting an existing login changes only its display name: created_at stays, and so do its
// devices and earlier unused codes. The plain code exists only in the return value, since the
// table holds its digest, so a lost code has to be replaced by a new invitation.
std::expected<std::string, std::string> CollabStore::invite(std::string_view login, std::string_view display) {
    std::lock_guard guard(lock_);
    const std::string code = random_hex(16);
    Txn txn(db_);
    Stmt user(db_,
              "INSERT INTO users(login, display, created_at) VALUES(?, ?, ?) "
              "ON CONFLICT(login) DO UPDATE SET display = excluded.display");
    user.bind(1, login).bind(2, display).bind(3, now_text());
    Stmt inv(db_, "INSERT INTO invitations(code_sha256, login, created_at) VALUES(?, ?, ?)");
    inv.bind(1, core::sha256_hex(code)).bind(2, login).bind(3, now_text());
    // The account and its invitation commit together; if either statement fails, the rollback
    // leaves neither behind.
    if (!user.run() || !inv.run() || !txn.commit()) return std::unexpected(std::string(sqlite3_errmsg(db_)));
    return code;
}

// Looking up the code, marking it used and adding the device share one transaction. Two logins
// with the same code cannot both succeed, and a failure while adding the device leaves the code
// unused. The plain token appears only in this reply; the devices table keeps its digest.
Result<Json> CollabStore::login(std::string_view code, std::string_view device_name) {
    std::lock_guard guard(lock_);
    Txn txn(db_);
    Stmt find(db_, "SELECT login FROM invitations WHERE code_sha256 = ? AND used_at IS NULL");
    find.bind(1, core::sha256_hex(code));
    // Unknown and already used codes get the same answer, because the query matches unused codes
    // only.
    if (find.step() != SQLITE_ROW) return refused(403, "invalid_invitation", "邀请码不对或已经用过了，请向管理员要一个新的");
    const std::string login = find.text(0);
    const std::string token = random_hex(32);
    Stmt used(db_, "UPDATE invitations SET used_at = ? WHERE code_sha256 = ?");
    used.bind(1, now_text()).bind(2, core::sha256_hex(code));
    Stmt device(db_, "INSERT INTO devices(login, name, token_sha256, created_at) VALUES(?, ?, ?, ?)");
    device.bind(1, login).bind(2, device_name).bind(3, core::sha256_hex(token)).bind(4, now_text());
    if (!used.run() || !device.run()) return store_failed(db_);
    // Read straight after the device INSERT, since a later INSERT on this connection would replace
    // the value.
    const std::int64_t device_id = sqlite3_last_insert_rowid(db_);
    if (!txn.commit()) return store_failed(db_);
    Json out = user_json(db_, login);
    out["device_id"] = device_id;
    out["token"] = token;
    return out;
}

// Hashes the presented token and looks for a device row with that digest. A revoked row holds text
// starting with "revoked:", which no hex digest equals, so it stops matching without a separate
// check.
std::optional<Caller> CollabStore::authenticate(std::string_view token) {
    if (token.empty()) return std::nullopt;
    std::lock_guard guard(lock_);
    Stmt s(db_,
           "SELECT d.login, u.display, d.id FROM devices d JOIN users u ON u.login = d.login "
           "WHERE d.token_sha256 = ?");
    s.bind(1, core::sha256_hex(token));
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return Caller{s.text(0), s.text(1), s.integer(2)};
}

// Appending the row id keeps the replaced values distinct, as the UNIQUE constraint on
// token_sha256 demands. Device names are not unique, so one name can withdraw several tokens. Rows
// already revoked are skipped, so a repeated call returns 0.
std::expected<int, std::string> CollabStore::revoke(std::string_view login, std::string_view device) {
    std::lock_guard guard(lock_);
    // The device rows stay for the history that names them; only the token
    // digest is replaced by one no token has.
    Stmt s(db_, device.empty() ? "UPDATE devices SET token_sha256 = 'revoked:' || id WHERE login = ? AND "
                                 "token_sha256 NOT LIKE 'revoked:%'"
                               : "UPDATE devices SET token_sha256 = 'revoked:' || id WHERE login = ? AND name = ? AND "
                                 "token_sha256 NOT LIKE 'revoked:%'");
    s.bind(1, login);
    // The statement for all devices has no second placeholder, so the name is bound only for the
    // other one.
    if (!device.empty()) s.bind(2, device);
    if (!s.run()) return std::unexpected(std::string(sqlite3_errmsg(db_)));
    // sqlite3_changes belongs to the connection, not the statement, so it has to be read before
    // lock_ is released.
    return sqlite3_changes(db_);
}

Result<Json> CollabStore::rename(const Caller& caller, std::string_view display) {
    // Trimming comes before the checks, so a name of blanks counts as empty. The limit counts
    // Unicode scalars, not bytes: 64 Chinese characters pass although they take 192 bytes in
    // UTF-8.
    const std::string name(core::trim_unicode_whitespace(display));
    if (name.empty() || core::count_scalars(name) > 64) return refused(400, "bad_input", "显示名要 1 到 64 个字");
    std::lock_guard guard(lock_);
    Stmt s(db_, "UPDATE users SET display = ? WHERE login = ?");
    s.bind(1, name).bind(2, caller.login);
    if (!s.run()) return store_failed(db_);
    Json out = Json::object();
    out["user"] = user_json(db_, caller.login);
    return out;
}

Result<Json> CollabStore::users() {
    std::lock_guard guard(lock_);
    Stmt s(db_, "SELECT login, display FROM users ORDER BY login");
    Json list = Json::array();
    while (s.step() == SQLITE_ROW) list.push_back(Json{{"login", s.text(0)}, {"display", s.text(1)}});
    return Json{{"users", list}};
}

Result<Json> CollabStore::projects(const Caller& caller) {
    std::lock_guard guard(lock_);
    Stmt s(db_,
           "SELECT p.id, p.name, m.role, p.owner FROM projects p JOIN members m ON m.project_id = p.id "
           "WHERE m.login = ? ORDER BY p.id");
    s.bind(1, caller.login);
    Json list = Json::array();
    while (s.step() == SQLITE_ROW) {
        Json p = Json::object();
        p["id"] = s.integer(0);
        p["name"] = s.text(1);
        p["role"] = s.text(2);
        p["owner"] = user_json(db_, s.text(3));
        list.push_back(std::move(p));
    }
    return Json{{"projects", list}};
}

Result<Json> CollabStore::create_project(const Caller& caller, std::string_view name) {
    const std::string clean(core::trim_unicode_whitespace(name));
    if (clean.empty() || core::count_scalars(clean) > 100) return refused(400, "bad_input", "项目名称要 1 到 100 个字");
    std::lock_guard guard(lock_);
    Txn txn(db_);
    Stmt p(db_, "INSERT INTO projects(name, owner, created_at) VALUES(?, ?, ?)");
    p.bind(1, clean).bind(2, caller.login).bind(3, now_text());
    if (!p.run()) return store_failed(db_);
    // Must be read before the members INSERT, which sets the connection's last row id anew.
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    Stmt m(db_, "INSERT INTO members(project_id, login, role) VALUES(?, ?, 'owner')");
    m.bind(1, id).bind(2, caller.login);
    // The project and its owner's membership commit as one. Access is decided by members, not by
    // projects.owner, so a project without that row would be out of its creator's reach.
    if (!m.run() || !txn.commit()) return store_failed(db_);
    return Json{{"project", Json{{"id", id}, {"name", clean}}}};
}

// The gate for project operations: returns the caller's role, or a refusal that does not tell a
// missing project from one the caller is not in. Call it with lock_ held; it does not lock,
// because std::mutex is not recursive and its callers already own it.
Result<std::string> CollabStore::member_role(const Caller& caller, std::int64_t project) {
    Stmt s(db_, "SELECT role FROM members WHERE project_id = ? AND login = ?");
    s.bind(1, project).bind(2, caller.login);
    if (s.step() != SQLITE_ROW) return refused(403, "not_member", "你不在这个项目里，或项目不存在");
    return s.text(0);
}

Result<Json> CollabStore::members(const Caller& caller, std::int64_t project) {
    std::lock_guard guard(lock_);
    if (auto role = member_role(caller, project); !role) return std::unexpected(role.error());
    Stmt s(db_,
           "SELECT m.login, u.display, m.role FROM members m JOIN users u ON u.login = m.login "
           "WHERE m.project_id = ? ORDER BY m.role <> 'owner', m.login");
    // The comparison m.role <> 'owner' yields 0 for the owner and 1 for others, so the owner sorts
    // first and the rest follow by login.
    s.bind(1, project);
    Json list = Json::array();
    while (s.step() == SQLITE_ROW) list.push_back(Json{{"login", s.text(0)}, {"display", s.text(1)}, {"role", s.text(2)}});
    return Json{{"members", list}};
}

// Stores one message without a sender and a delivery for each login in `to`. Callers hold lock_
// and an open Txn, so the notice commits or rolls back with the change it reports.
std::int64_t CollabStore::system_message(std::int64_t project, const std::vector<std::string>& to, const Json& files) {
    Stmt m(db_,
           "INSERT INTO messages(project_id, sender, kind, body, want, via_agent, files, created_at) "
           "VALUES(?, NULL, 'system', ?, NULL, 0, ?, ?)");
    // The files argument also selects the text: an empty array means the recipient was added to a
    // project, a filled one names a conflict copy.
    const std::string body = files.empty() ? "你被加入了一个协同项目" : "有文件上传撞车，两版都保留了";
    m.bind(1, project).bind(2, body).bind(3, files.dump()).bind(4, now_text());
    if (!m.run()) return 0;
    // Taken before the loop, because each deliveries INSERT moves the connection's last row id.
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    for (const auto& login : to) {
        Stmt d(db_, "INSERT OR IGNORE INTO deliveries(message_id, login) VALUES(?, ?)");
        d.bind(1, id).bind(2, login);
        d.run();
    }
    return id;
}

Result<Json> CollabStore::add_member(const Caller& caller, std::int64_t project, std::string_view login) {
    std::lock_guard guard(lock_);
    auto role = member_role(caller, project);
    if (!role) return std::unexpected(role.error());
    if (*role != "owner") return refused(403, "not_owner", "只有项目负责人能加人");
    Stmt u(db_, "SELECT 1 FROM users WHERE login = ?");
    u.bind(1, login);
    if (u.step() != SQLITE_ROW) return refused(404, "user_not_found", "所里没有这个登录名的同事");
    // Checked beforehand so that a repeat gets a 409 of its own; otherwise the primary key would
    // reject the INSERT and it would surface as a 500 store error.
    Stmt exists(db_, "SELECT 1 FROM members WHERE project_id = ? AND login = ?");
    exists.bind(1, project).bind(2, login);
    if (exists.step() == SQLITE_ROW) return refused(409, "already_member", "这位同事已经在项目里了");
    Txn txn(db_);
    Stmt m(db_, "INSERT INTO members(project_id, login, role) VALUES(?, ?, 'member')");
    m.bind(1, project).bind(2, login);
    if (!m.run()) return store_failed(db_);
    system_message(project, {std::string(login)}, Json::array());
    if (!txn.commit()) return store_failed(db_);
    return Json::object();
}

// Removes only the membership row. Files, messages and deliveries stay, so history still names the
// person. The single DELETE commits by itself and needs no Txn.
Result<Json> CollabStore::leave(const Caller& caller, std::int64_t project) {
    std::lock_guard guard(lock_);
    auto role = member_role(caller, project);
    if (!role) return std::unexpected(role.error());
    Stmt m(db_, "DELETE FROM members WHERE project_id = ? AND login = ?");
    m.bind(1, project).bind(2, caller.login);
    if (!m.run()) return store_failed(db_);
    return Json::object();
}

Result<Json> CollabStore::files(const Caller& caller, std::int64_t project) {
    std::lock_guard guard(lock_);
    if (auto role = member_role(caller, project); !role) return std::unexpected(role.error());
    Stmt s(db_,
           "SELECT f.path, f.version, f.sha256, f.size, f.by_login, f.created_at FROM file_versions f "
           "WHERE f.project_id = ? AND f.version = (SELECT MAX(version) FROM file_versions g "
           "WHERE g.project_id = f.project_id AND g.path = f.path) ORDER BY f.path");
    // The subquery keeps the highest version of each path: with versions 1, 2 and 3 of one file,
    // only 3 is listed. Conflict copies have paths of their own and appear as separate entries.
    s.bind(1, project);
    Json list = Json::array();
    while (s.step() == SQLITE_ROW) {
        Json f = Json::object();
        f["path"] = s.text(0);
        f["version"] = s.integer(1);
        f["sha256"] = s.text(2);
        f["size"] = s.integer(3);
        f["updated_by"] = user_json(db_, s.text(4));
        f["updated_at"] = s.text(5);
        list.push_back(std::move(f));
    }
    return Json{{"files", list}};
}

// Newest version first. A well-formed path that was never uploaded gives an empty list, not a 404.
Result<Json> CollabStore::history(const Caller& caller, std::int64_t project, std::string_view path) {
    if (!valid_shared_path(path)) return refused(400, "invalid_path", "路径不合规");
    std::lock_guard guard(lock_);
    if (auto role = member_role(caller, project); !role) return std::unexpected(role.error());
    Stmt s(db_,
           "SELECT version, sha256, size, by_login, note, created_at, kind, via_agent FROM file_versions "
           "WHERE project_id = ? AND path = ? ORDER BY version DESC");
    s.bind(1, project).bind(2, path);
    Json list = Json::array();
    while (s.step() == SQLITE_ROW) {
        Json v = Json::object();
        v["version"] = s.integer(0);
        v["sha256"] = s.text(1);
        v["size"] = s.integer(2);
        v["author"] = user_json(db_, s.text(3));
        v["note"] = s.text(4);
        v["created_at"] = s.text(5);
        v["kind"] = s.text(6);
        v["via_agent"] = s.integer(7) != 0;
        list.push_back(std::move(v));
    }
    return Json{{"path", std::string(path)}, {"versions", list}};
}

Result<fs::path> CollabStore::file_content(const Caller& caller, std::int64_t project, std::string_view path,
                                           std::int64_t version) {
    if (!valid_shared_path(path)) return refused(400, "invalid_path", "路径不合规");
    std::lock_guard guard(lock_);
    if (auto role = member_role(caller, project); !role) return std::unexpected(role.error());
    Stmt s(db_,
           version > 0 ? "SELECT sha256 FROM file_versions WHERE project_id = ? AND path = ? AND version = ?"
                       : "SELECT sha256 FROM file_versions WHERE project_id = ? AND path = ? "
                         "ORDER BY version DESC LIMIT 1");
    s.bind(1, project).bind(2, path);
    // Only the query for a given version has a third placeholder. Zero or a negative version
    // selects the newest.
    if (version > 0) s.bind(3, version);
    if (s.step() != SQLITE_ROW) return refused(404, "file_not_found", "服务器上没有这个文件");
    const std::string sha = s.text(0);
    // Must mirror the layout put_blob writes: a folder named by the first two hex digits, then the
    // full digest. The path is used after lock_ is released, which works because this class
    // neither rewrites nor deletes a stored blob.
    return dir_ / "blobs" / sha.substr(0, 2) / sha;
}

// Returns the digest under which the bytes are stored. It needs no lock_: two uploads of the same
// bytes use different temporary names and rename onto the same target with equal content. An empty
// body is stored as an empty file.
std::expected<std::string, std::string> CollabStore::put_blob(const std::string& body) {
    const std::string sha = core::sha256_hex(body);
    const fs::path folder = dir_ / "blobs" / sha.substr(0, 2);
    const fs::path target = folder / sha;
    std::error_code ec;
    // Equal bytes have an equal digest, so content already present under this name is not written
    // again.
    if (fs::exists(target, ec)) return sha;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    // The temporary file sits in the target's own folder because rename is atomic only within one
    // filesystem. O_EXCL makes a name clash fail instead of writing into another upload's file.
    const fs::path tmp = folder / (".tmp-" + random_hex(8));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < body.size()) {
        // write may accept fewer bytes than asked, so the loop continues from `done`; a call
        // interrupted by a signal is repeated.
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close and unlink can overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(std::string(std::strerror(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    // The order matters: the bytes are flushed before the rename, so the final name, which later
    // uploads take as proof of complete content, never points to a half-written file.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    }
    return sha;
}

Result<Json> CollabStore::upload(const Caller& caller, std::int64_t project, std::string_view path, std::int64_t base,
                                 std::string_view note, bool via_agent, const std::string& body) {
    if (!valid_shared_path(path)) return refused(400, "invalid_path", "路径不合规");
    {
        // This short lock covers only the membership check. It is released before put_blob so that
        // a large write and its fsync do not hold up other requests.
        std::lock_guard guard(lock_);
        if (auto role = member_role(caller, project); !role) return std::unexpected(role.error());
    }
    // The bytes go to the store before the row: a row never names a missing blob.
    auto sha = put_blob(body);
    if (!sha) return refused(500, "store_failed", "服务器保存文件失败：" + sha.error());
    std::lock_guard guard(lock_);
    Txn txn(db_);
    Stmt cur(db_,
             "SELECT version, sha256 FROM file_versions WHERE project_id = ? AND path = ? "
             "ORDER BY version DESC LIMIT 1");
    cur.bind(1, project).bind(2, path);
    // Zero stands for "no version yet". Stored versions start at 1, so a first upload becomes
    // version 1 whatever `base` says.
    std::int64_t current = 0;
    std::string current_sha;
    if (cur.step() == SQLITE_ROW) {
        current = cur.integer(0);
        current_sha = cur.text(1);
    }
    Json out = Json::object();
    out["path"] = std::string(path);
    // Compared before `base`, so sending the newest bytes again is never a conflict: with version
    // 5 current and a base of 3, identical content still answers "unchanged" with version 5. The
    // Txn rolls back with nothing written.
    if (current > 0 && current_sha == *sha) {
        out["result"] = "unchanged";
        out["version"] = current;
        return out;
    }
    // Serves both the normal and the conflict branch; they differ in path, version and kind, while
    // digest, size, author and note are the same.
    auto insert = [&](std::string_view p, std::int64_t version, std::string_view kind = "upload") {
        Stmt s(db_,
               "INSERT INTO file_versions(project_id, path, version, sha256, size, by_login, note, created_at, kind, "
               "via_agent) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(1, project).bind(2, p).bind(3, version).bind(4, *sha).bind(5, static_cast<std::int64_t>(body.size()));
        s.bind(6, caller.login).bind(7, note).bind(8, now_text()).bind(9, kind).bind(10, std::int64_t{via_agent ? 1 : 0});
        return s.run();
    };
    // With version 5 current, a base of 5 creates version 6, and a base of 3 goes here. The main
    // path then stays at version 5, which the reply reports along with the copy's own path and
    // version.
    if (current > 0 && base != current) {
        // Someone else's version came in since this copy was taken: keep both.
        const std::string side = conflict_name(path, caller.login, base);
        Stmt sv(db_, "SELECT COALESCE(MAX(version), 0) FROM file_versions WHERE project_id = ? AND path = ?");
        sv.bind(1, project).bind(2, side);
        // The copy's name depends on path, login and base, so a second conflicting upload from the
        // same base lands on the same name. It becomes version 2 there instead of replacing the
        // first.
        const std::int64_t side_version = sv.step() == SQLITE_ROW ? sv.integer(0) + 1 : 1;
        if (!insert(side, side_version, "conflict")) return store_failed(db_);
        std::vector<std::string> to;
        Stmt m(db_, "SELECT login FROM members WHERE project_id = ?");
        m.bind(1, project);
        while (m.step() == SQLITE_ROW) to.push_back(m.text(0));
        // The list holds every current member, the uploader included. The notice is in the same
        // transaction as the conflict row.
        system_message(project, to, Json::array({Json{{"path", side}, {"version", side_version}}}));
        if (!txn.commit()) return store_failed(db_);
        out["result"] = "conflict";
        out["version"] = current;
        out["conflict_path"] = side;
        out["conflict_version"] = side_version;
        return out;
    }
    if (!insert(path, current + 1) || !txn.commit()) return store_failed(db_);
    out["result"] = "created";
    out["version"] = current + 1;
    return out;
}

Result<Json> CollabStore::send(const Caller& caller, std::int64_t project, const Json& request) {
    const std::string body = request.value("body", "");
    // Trimming serves only the emptiness test; the message is stored with its whitespace as sent.
    if (core::trim_unicode_whitespace(body).empty()) return refused(400, "bad_input", "留言不能为空");
    if (core::count_scalars(body) > 10000) return refused(400, "bad_input", "留言太长了");
    std::string want;
    if (auto w = request.find("want"); w != request.end() && w->is_string()) want = w->get<std::string>();
    if (!want.empty() && want != "fyi" && want != "look" && want != "edit") {
        return refused(400, "bad_input", "想让对方做什么只能是 fyi、look 或 edit");
    }
    std::lock_guard guard(lock_);
    if (auto role = member_role(caller, project); !role) return std::unexpected(role.error());
    std::vector<std::string> to;
    if (auto t = request.find("to"); t != request.end() && t->is_array()) {
        for (const auto& login : *t) {
            // Entries that are not strings are skipped, while a login outside the project refuses
            // the whole message before anything is written. If nothing usable remains, the empty
            // check below refuses it.
            if (!login.is_string()) continue;
            Stmt m(db_, "SELECT 1 FROM members WHERE project_id = ? AND login = ?");
            m.bind(1, project).bind(2, login.get<std::string>());
            if (m.step() != SQLITE_ROW) {
                return refused(400, "recipient_not_member", "收件人「" + login.get<std::string>() + "」不在这个项目里");
            }
            to.push_back(login.get<std::string>());
        }
    }
    if (to.empty()) return refused(400, "bad_input", "请选择收件人");
    Json files = Json::array();
    if (auto f = request.find("files"); f != request.end() && f->is_array()) files = *f;
    Txn txn(db_);
    Stmt m(db_,
           "INSERT INTO messages(project_id, sender, kind, body, want, via_agent, files, created_at) "
           "VALUES(?, ?, 'user', ?, ?, ?, ?, ?)");
    m.bind(1, project).bind(2, caller.login).bind(3, body);
    // An absent or empty want is stored as NULL, which inbox returns as JSON null.
    if (want.empty()) m.bind_null(4);
    else m.bind(4, want);
    m.bind(5, static_cast<std::int64_t>(request.value("via_agent", false) ? 1 : 0)).bind(6, files.dump()).bind(7, now_text());
    if (!m.run()) return store_failed(db_);
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    for (const auto& login : to) {
        // A recipient named twice hits the primary key (message_id, login); OR IGNORE turns the
        // second row into a no-op, so each person gets one delivery.
        Stmt d(db_, "INSERT OR IGNORE INTO deliveries(message_id, login) VALUES(?, ?)");
        d.bind(1, id).bind(2, login);
        if (!d.run()) return store_failed(db_);
    }
    if (!txn.commit()) return store_failed(db_);
    return Json{{"message", Json{{"id", id}}}};
}

Result<Json> CollabStore::inbox(const Caller& caller, std::optional<std::int64_t> project, int limit, bool all) {
    // Out-of-range limits are adjusted, not refused: 0 becomes 1 and 5000 becomes 1000.
    limit = std::clamp(limit, 1, 1000);
    std::lock_guard guard(lock_);
    std::string sql =
        "SELECT m.id, m.project_id, p.name, m.sender, m.kind, m.body, m.want, m.via_agent, m.files, d.read_at, "
        "m.created_at FROM deliveries d JOIN messages m ON m.id = d.message_id JOIN projects p ON p.id = m.project_id "
        "WHERE d.login = ?1";
    if (!all) sql += " AND d.read_at IS NULL";
    if (project) sql += " AND m.project_id = ?2";
    // The explicit number keeps the limit at index 3 even when the project clause, and ?2 with it,
    // is left out.
    sql += " ORDER BY m.id DESC LIMIT ?3";
    Stmt s(db_, sql.c_str());
    s.bind(1, caller.login);
    if (project) s.bind(2, *project);
    s.bind(3, static_cast<std::int64_t>(limit));
    Json list = Json::array();
    while (s.step() == SQLITE_ROW) {
        Json m = Json::object();
        m["id"] = s.integer(0);
        m["project"] = Json{{"id", s.integer(1)}, {"name", s.text(2)}};
        m["sender"] = s.is_null(3) ? Json(nullptr) : user_json(db_, s.text(3));
        m["kind"] = s.text(4);
        m["body"] = s.text(5);
        m["want"] = s.is_null(6) ? Json(nullptr) : Json(s.text(6));
        m["via_agent"] = s.integer(7) != 0;
        // With exceptions turned off, unparsable text yields a discarded value instead of
        // throwing. The next line turns that, and anything else that is not an array, into an
        // empty list, so one bad row does not break the inbox.
        m["files"] = Json::parse(s.text(8), nullptr, false);
        if (!m["files"].is_array()) m["files"] = Json::array();
        m["read"] = !s.is_null(9);
        m["created_at"] = s.text(10);
        list.push_back(std::move(m));
    }
    // Oldest first within the newest `limit`.
    std::reverse(list.begin(), list.end());
    return Json{{"messages", list}};
}

// Accepts 1 to 500 ids and handles them as a unit: a non-integer halfway through refuses the
// request and rolls back the marks already made.
Result<Json> CollabStore::mark_read(const Caller& caller, const Json& ids) {
    if (!ids.is_array() || ids.empty() || ids.size() > 500) return refused(400, "bad_input", "留言编号不对");
    std::lock_guard guard(lock_);
    Txn txn(db_);
    std::int64_t marked = 0;
    const std::string now = now_text();
    for (const auto& id : ids) {
        if (!id.is_number_integer()) return refused(400, "bad_input", "留言编号不对");
        // The read_at IS NULL condition preserves the first reading time and keeps the count
        // honest. For ids 7, 7 and 9, with 9 already read, `marked` is 1. Unknown ids and messages
        // not delivered to the caller match no row and add 0.
        Stmt s(db_, "UPDATE deliveries SET read_at = ? WHERE message_id = ? AND login = ? AND read_at IS NULL");
        s.bind(1, now).bind(2, id.get<std::int64_t>()).bind(3, caller.login);
        if (!s.run()) return store_failed(db_);
        marked += sqlite3_changes(db_);
    }
    if (!txn.commit()) return store_failed(db_);
    return Json{{"marked", marked}};
}

}  // namespace qm::firm_collab_server
