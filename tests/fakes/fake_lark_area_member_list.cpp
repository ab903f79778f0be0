// The Base member area of the Feishu tool's stand-in:
//   "drive +member-list": state file "member_list.json" as the answer's data
//     when present; otherwise every member that "drive +member-add" added to
//     the Base (members.log) as a full user entry of the Base.
#include <fstream>
#include <sstream>

#include "fake_lark_cli_shared.h"

namespace {

using namespace fake_lark;

int list_members(const std::vector<std::string>& args) {
    const std::string token = arg_after(args, "--token");
    Json data = read_json(g_state / "member_list.json");
    if (data.is_null()) {
        Json items = Json::array();
        std::istringstream log(read_text(g_state / "members.log"));
        std::string base, member, perm;
        while (log >> base >> member >> perm) {
            if (base != token) continue;
            items.push_back({{"member_id", member},
                             {"member_type", member.starts_with("ou_") ? "openid" : "email"},
                             {"perm", perm},
                             {"perm_type", "container"},
                             {"type", "user"}});
        }
        data = {{"items", items}, {"has_more", false}};
    }
    return answer({{"ok", true}, {"identity", "user"}, {"data", data}});
}

const bool registered = fake_lark::add_extension([](const std::vector<std::string>& args) {
    if (json_query(args, {"drive", "+member-list"}, {"--token", "--type", "--fields"})) return list_members(args);
    return kNotMine;
});

}  // namespace
