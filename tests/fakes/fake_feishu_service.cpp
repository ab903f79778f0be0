// The Feishu open-platform stand-in as a process, for the page tests: prints
// one JSON line ({"base": …}), then answers one JSON line per request line
// on its input until the input closes:
//   {"op":"text","event":…,"openId":…,"chatId":…,"text":…}  a message from a user → {"ok":true}
//   {"op":"sends"}  the message sends so far → [{"receiveId":…,"type":…,"content":…}, …]
//   {"op":"updates"}  the card updates so far → [{"messageId":…,"content":…}, …]
//   {"op":"scopes","scopes":[…]}  the scopes the application is granted from now on → {"ok":true}
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_feishu.h"

int main() {
    using Json = qm::testing::FakeFeishu::Json;
    qm::testing::FakeFeishu feishu;
    std::cout << Json{{"base", feishu.base_url()}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        const Json request = Json::parse(line, nullptr, false);
        const std::string op = request.is_object() ? request.value("op", "") : "";
        if (op == "text") {
            feishu.push_text(request.value("event", ""), request.value("openId", ""), request.value("chatId", ""),
                             request.value("text", ""));
            std::cout << Json{{"ok", true}}.dump() << std::endl;
        } else if (op == "sends") {
            Json sends = Json::array();
            for (const auto& call : feishu.calls_to("/open-apis/im/v1/messages")) {
                if (call.method != "POST" || !call.body.is_object()) continue;
                sends.push_back(Json{{"receiveId", call.body.value("receive_id", "")},
                                     {"type", call.body.value("msg_type", "")},
                                     {"content", call.body.value("content", "")}});
            }
            std::cout << sends.dump() << std::endl;
        } else if (op == "updates") {
            Json updates = Json::array();
            const std::string prefix = "/open-apis/im/v1/messages/";
            for (const auto& call : feishu.calls_to(prefix)) {
                if (call.method != "PATCH" || !call.body.is_object()) continue;
                updates.push_back(Json{{"messageId", call.path.substr(prefix.size())},
                                       {"content", call.body.value("content", "")}});
            }
            std::cout << updates.dump() << std::endl;
        } else if (op == "scopes" && request.contains("scopes") && request["scopes"].is_array()) {
            std::vector<std::string> scopes;
            for (const auto& s : request["scopes"])
                if (s.is_string()) scopes.push_back(s.get<std::string>());
            feishu.set_scopes(std::move(scopes));
            std::cout << Json{{"ok", true}}.dump() << std::endl;
        } else {
            std::cout << Json{{"error", "unknown request"}}.dump() << std::endl;
        }
    }
    return 0;
}
