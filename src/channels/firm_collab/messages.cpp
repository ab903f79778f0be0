/*
 * Turns the collaboration tool's JSON replies into typed records, and those records into the JSON
 * the program hands on. The readers are tolerant: a reply of the wrong shape gives an empty list,
 * and a message without its ids is dropped while its neighbours are kept. The writers use fixed
 * keys and write null for absent optional values. Nothing here keeps state.
 */
#include "channels/firm_collab/messages.h"

namespace qm::firm_collab {

FirmUser read_user(const Json& object) { return FirmUser{reply_text(object, "login"), reply_text(object, "display")}; }

Json user_json(const FirmUser& user) {
    Json out = Json::object();
    out["login"] = user.login;
    out["display"] = user.display;
    return out;
}

// Each array element gives one entry in the same order; a missing version becomes 0.
std::vector<FileRef> read_file_refs(const Json& list) {
    std::vector<FileRef> out;
    if (!list.is_array()) return out;
    for (const auto& f : list) out.push_back(FileRef{reply_text(f, "path"), reply_int(f, "version").value_or(0)});
    return out;
}

// Only the message id and the project id are required. The other fields fall back to defaults, so
// an incomplete message can still be shown.
std::optional<FirmMessage> read_message(const Json& m) {
    if (!m.is_object()) return std::nullopt;
    auto project = m.find("project");
    if (project == m.end() || !project->is_object()) return std::nullopt;
    auto id = reply_int(m, "id");
    auto project_id = reply_int(*project, "id");
    if (!id || !project_id) return std::nullopt;
    FirmMessage out;
    out.id = *id;
    out.project_id = *project_id;
    out.project_name = reply_text(*project, "name");
    // Any kind other than "system", a missing one included, is treated as a user's message.
    out.kind = reply_text(m, "kind") == "system" ? "system" : "user";
    // A system message keeps no sender, even if the reply carries one.
    if (out.kind == "user") {
        if (auto s = m.find("sender"); s != m.end() && s->is_object()) out.sender = read_user(*s);
    }
    out.body = reply_text(m, "body");
    const std::string want = reply_text(m, "want");
    // An unknown word is dropped and later written as null, so want holds one of these three or
    // nothing.
    if (want == "fyi" || want == "look" || want == "edit") out.want = want;
    if (auto v = m.find("via_agent"); v != m.end() && v->is_boolean()) out.via_agent = v->get<bool>();
    if (auto f = m.find("files"); f != m.end()) out.files = read_file_refs(*f);
    if (auto r = m.find("read"); r != m.end() && r->is_boolean()) out.read = r->get<bool>();
    out.created_at = reply_text(m, "created_at");
    return out;
}

std::vector<FirmMessage> read_messages(const Json& reply) {
    std::vector<FirmMessage> out;
    if (!reply.is_object()) return out;
    auto list = reply.find("messages");
    if (list == reply.end() || !list->is_array()) return out;
    for (const auto& m : *list) {
        if (auto message = read_message(m)) out.push_back(std::move(*message));
    }
    return out;
}

// Key names change on the way out: the tool's "via_agent" and "created_at" become "viaAgent" and
// "createdAt".
Json message_json(const FirmMessage& m) {
    Json out = Json::object();
    out["id"] = m.id;
    out["project"] = Json{{"id", m.project_id}, {"name", m.project_name}};
    out["sender"] = m.sender ? user_json(*m.sender) : Json(nullptr);
    out["kind"] = m.kind;
    out["body"] = m.body;
    out["want"] = m.want ? Json(*m.want) : Json(nullptr);
    out["viaAgent"] = m.via_agent;
    Json files = Json::array();
    for (const auto& f : m.files) files.push_back(Json{{"path", f.path}, {"version", f.version}});
    out["files"] = files;
    out["read"] = m.read;
    out["createdAt"] = m.created_at;
    return out;
}

std::vector<FirmMember> read_members(const Json& reply) {
    std::vector<FirmMember> out;
    if (!reply.is_object()) return out;
    auto list = reply.find("members");
    if (list == reply.end() || !list->is_array()) return out;
    // Unlike messages, members are not filtered: each element gives one record.
    for (const auto& m : *list) out.push_back(FirmMember{reply_text(m, "login"), reply_text(m, "display"), reply_text(m, "role")});
    return out;
}

Json member_json(const FirmMember& m) {
    Json out = Json::object();
    out["login"] = m.login;
    out["display"] = m.display;
    out["role"] = m.role;
    return out;
}

}  // namespace qm::firm_collab
