// The firm's collaboration server: accounts created by invitation, projects
// and their members, versioned shared files, messages with read marks. One
// SQLite database and a content-addressed file store in the data folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace qm::firm_collab_server {

using Json = nlohmann::ordered_json;

// A refusal the server answers: HTTP status, snake_case code, Chinese text.
struct Refusal {
    int status = 400;
    std::string code;
    std::string message;
};
template <class T>
using Result = std::expected<T, Refusal>;

struct Caller {
    std::string login;
    std::string display;
    std::int64_t device_id = 0;
};

class CollabStore {
public:
    static std::expected<std::unique_ptr<CollabStore>, std::string> open(const std::filesystem::path& data_dir);
    ~CollabStore();

    // A fresh one-time invitation code for `login` (the account is created
    // or its display name updated). Only the code's SHA-256 is kept.
    std::expected<std::string, std::string> invite(std::string_view login, std::string_view display);

    Result<Json> login(std::string_view code, std::string_view device_name);
    std::optional<Caller> authenticate(std::string_view token);
    // Withdraws the tokens of `login`'s devices (of the one named `device`
    // when it is not empty); how many were withdrawn.
    std::expected<int, std::string> revoke(std::string_view login, std::string_view device);

    Result<Json> rename(const Caller& caller, std::string_view display);
    Result<Json> users();
    Result<Json> projects(const Caller& caller);
    Result<Json> create_project(const Caller& caller, std::string_view name);
    Result<Json> members(const Caller& caller, std::int64_t project);
    Result<Json> add_member(const Caller& caller, std::int64_t project, std::string_view login);
    Result<Json> leave(const Caller& caller, std::int64_t project);
    Result<Json> files(const Caller& caller, std::int64_t project);
    Result<Json> history(const Caller& caller, std::int64_t project, std::string_view path);
    // The stored bytes' path of one version (0: the newest).
    Result<std::filesystem::path> file_content(const Caller& caller, std::int64_t project, std::string_view path,
                                               std::int64_t version);
    // Stores `body` as the next version of `path`. `base` is the version the
    // uploader's copy was made from; when the server has moved on since, the
    // upload is kept beside it as a conflict copy and the members are told.
    Result<Json> upload(const Caller& caller, std::int64_t project, std::string_view path, std::int64_t base,
                        std::string_view note, bool via_agent, const std::string& body);
    Result<Json> send(const Caller& caller, std::int64_t project, const Json& request);
    Result<Json> inbox(const Caller& caller, std::optional<std::int64_t> project, int limit, bool all);
    Result<Json> mark_read(const Caller& caller, const Json& ids);

private:
    CollabStore() = default;
    Result<std::string> member_role(const Caller& caller, std::int64_t project);
    std::int64_t system_message(std::int64_t project, const std::vector<std::string>& to, const Json& files);
    std::expected<std::string, std::string> put_blob(const std::string& body);

    std::filesystem::path dir_;
    sqlite3* db_ = nullptr;
    std::mutex lock_;  // one writer at a time; the handlers run on several threads
};

// A path relative to a project folder as the server accepts it: "/"
// separators, no empty, "." or ".." segment, no "\", not absolute.
bool valid_shared_path(std::string_view path);

}  // namespace qm::firm_collab_server
