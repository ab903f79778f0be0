// Records of colleagues' messages and of the firm's people, read from the
// collaboration tool's replies. The program never stores messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channels/firm_collab/cli.h"

namespace qm::firm_collab {

struct FirmUser {
    std::string login;
    std::string display;
};
struct FirmMember {
    std::string login;
    std::string display;
    std::string role;
};
struct FileRef {
    std::string path;
    std::int64_t version = 0;
};
struct FirmMessage {
    std::int64_t id = 0;
    std::int64_t project_id = 0;
    std::string project_name;
    std::optional<FirmUser> sender;
    std::string kind;  // "system" or "user"
    std::string body;
    std::optional<std::string> want;
    bool via_agent = false;
    std::vector<FileRef> files;
    bool read = false;
    std::string created_at;
};

FirmUser read_user(const Json& object);
Json user_json(const FirmUser& user);
std::vector<FileRef> read_file_refs(const Json& list);
std::optional<FirmMessage> read_message(const Json& object);
std::vector<FirmMessage> read_messages(const Json& reply);
Json message_json(const FirmMessage& message);
std::vector<FirmMember> read_members(const Json& reply);
Json member_json(const FirmMember& member);

}  // namespace qm::firm_collab
