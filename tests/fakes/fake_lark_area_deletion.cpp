// Deleting a Base, in the fake: the owner metadata query, the knowledge-space
// node lookup, the Drive listing, the deletion and its task check.
//   bases/<token>.json  "owner" (else the signed-in user), "title" (else
//                       "name", else the token), "url", "wiki": true (a node
//                       of a knowledge space), "delete_task": true (the
//                       deletion answers a task id instead of "deleted")
//   drive.json          {"<folder token, '' for the root>": [page, ...]}, each
//                       page the data of one listing; "--page-token p<n>"
//                       asks for page n. Without it the root lists every Base.
#include <fstream>
#include <iostream>

#include "fake_lark_cli_shared.h"

namespace {

using namespace fake_lark;

fs::path base_file(const std::string& token) { return g_state / "bases" / (token + ".json"); }

std::string signed_in_open_id() { return text_of(read_json(g_state / "account.json"), "openId"); }

int fail_with_code(long code, const std::string& message) {
    std::cerr << Json({{"ok", false}, {"error", {{"type", "api_error"}, {"code", code}, {"message", message}}}}).dump()
              << "\n";
    return 1;
}

int user_answer(const Json& data) { return answer({{"ok", true}, {"identity", "user"}, {"data", data}}); }

Json owner_meta(const std::string& token, const Json& base) {
    return {{"doc_token", token},
            {"doc_type", "bitable"},
            {"owner_id", text_of(base, "owner", signed_in_open_id())},
            {"title", text_of(base, "title", text_of(base, "name", token))},
            {"url", text_of(base, "url", "https://acme.feishu.cn/base/" + token)}};
}

int metas(const std::vector<std::string>& args) {
    const Json request = Json::parse(args[8], nullptr, false);
    Json found = Json::array(), failed = Json::array();
    if (request.is_object() && request.contains("request_docs") && request["request_docs"].is_array())
        for (const Json& doc : request["request_docs"]) {
            const std::string token = text_of(doc, "doc_token");
            const Json base = read_json(base_file(token));
            if (base.is_object())
                found.push_back(owner_meta(token, base));
            else
                failed.push_back({{"token", token}, {"code", 970005}});
        }
    return user_answer({{"metas", found}, {"failed_list", failed}});
}

int node_get(const std::string& token) {
    const Json base = read_json(base_file(token));
    if (!base.is_object() || !base.value("wiki", false)) return fail_with_code(131014, "node not found");
    return user_answer({{"obj_token", token}, {"obj_type", "bitable"}, {"node_token", "wik" + token}, {"space_id", "sp1"}});
}

int files_list(const std::vector<std::string>& args) {
    const std::string folder = arg_after(args, "--folder-token");
    const std::string page = arg_after(args, "--page-token");
    const Json drive = read_json(g_state / "drive.json");
    if (!drive.is_object()) {
        Json files = Json::array();
        if (folder.empty())
            for (const auto& entry : fs::directory_iterator(g_state / "bases"))
                if (entry.path().extension() == ".json")
                    files.push_back({{"token", entry.path().stem().string()}, {"type", "bitable"}});
        return user_answer({{"files", files}, {"has_more", false}});
    }
    const Json pages = drive.value(folder, Json::array());
    const std::size_t n = page.empty() ? 0 : static_cast<std::size_t>(std::atoi(page.substr(1).c_str()));
    if (!pages.is_array() || n >= pages.size()) return user_answer({{"files", Json::array()}, {"has_more", false}});
    return user_answer(pages[n]);
}

int delete_base(const std::string& token) {
    const Json base = read_json(base_file(token));
    if (!base.is_object()) return fail_with_code(1061004, "file not found");
    fs::remove(base_file(token));
    if (base.value("delete_task", false)) return user_answer({{"task_id", "task_" + token}, {"status", "pending"}});
    return user_answer({{"deleted", true}});
}

int task_result(const std::string& task) {
    const std::string token = task.starts_with("task_") ? task.substr(5) : std::string();
    const bool gone = !token.empty() && !fs::exists(base_file(token));
    return user_answer({{"scenario", "task_check"},
                        {"task_id", task},
                        {"status", gone ? "success" : "pending"},
                        {"ready", gone},
                        {"failed", false}});
}

const bool registered = add_extension([](const std::vector<std::string>& args) -> int {
    if (shaped(args, {"drive", "metas", "batch_query", "--as", "user", "--user-id-type", "open_id", "--data", "*"}))
        return metas(args);
    if (shaped(args, {"wiki", "+node-get", "--node-token", "*", "--as", "user"})) return node_get(args[3]);
    if (args.size() >= 7 && shaped({args.begin(), args.begin() + 7},
                                   {"drive", "files", "list", "--as", "user", "--page-size", "200"})) {
        // Optional "--folder-token" and "--page-token", in that order.
        std::size_t i = 7;
        if (i + 1 < args.size() && args[i] == "--folder-token") i += 2;
        if (i + 1 < args.size() && args[i] == "--page-token") i += 2;
        if (i != args.size()) return kNotMine;
        return files_list(args);
    }
    if (shaped(args, {"drive", "+delete", "--file-token", "*", "--type", "bitable", "--as", "user", "--yes"}))
        return delete_base(args[3]);
    if (shaped(args, {"drive", "+task_result", "--scenario", "task_check", "--task-id", "*", "--as", "user"}))
        return task_result(args[5]);
    return kNotMine;
});

}  // namespace
