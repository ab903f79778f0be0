// The team Base area of the Feishu tool's stand-in:
//   "+record-download-attachment": the bytes of state file
//     "attachments/<file token>" into "--output", when the record's
//     attachment cells hold that token; "attachments/<file token>.fail"
//     makes the download fail.
#include <fstream>

#include "fake_lark_cli_shared.h"

namespace {

using namespace fake_lark;

bool record_holds(const Json& base, const std::string& table, const std::string& record, const std::string& token) {
    for (const Json& r : base.value("records", Json::object()).value(table, Json::array())) {
        if (!r.is_object() || r.value("record_id", "") != record) continue;
        for (const auto& [name, cell] : r.items()) {
            if (!cell.is_array()) continue;
            for (const Json& e : cell)
                if (e.is_object() && e.value("file_token", "") == token) return true;
        }
    }
    return false;
}

int download_attachment(const std::vector<std::string>& args) {
    const Json base = read_json(g_state / "bases" / (arg_after(args, "--base-token") + ".json"));
    if (!base.is_object()) return fail(1, "not_found", "", "base not found");
    const std::string token = arg_after(args, "--file-token");
    if (!record_holds(base, arg_after(args, "--table-id"), arg_after(args, "--record-id"), token))
        return fail(1, "not_found", "", "attachment not found");
    const fs::path source = g_state / "attachments" / token;
    if (fs::exists(g_state / "attachments" / (token + ".fail")) || !fs::exists(source))
        return fail(1, "api_error", "", "download failed");
    const std::string bytes = read_text(source);
    std::ofstream(arg_after(args, "--output"), std::ios::binary | std::ios::trunc) << bytes;
    return answer({{"ok", true},
                   {"identity", "user"},
                   {"data", {{"saved_path", arg_after(args, "--output")}, {"size", bytes.size()}}}});
}

const bool registered = add_extension([](const std::vector<std::string>& args) {
    if (shaped(args, {"base", "+record-download-attachment", "--base-token", "*", "--table-id", "*", "--record-id", "*",
                      "--file-token", "*", "--output", "*", "--as", "user", "--format", "json"}))
        return download_attachment(args);
    return kNotMine;
});

}  // namespace
