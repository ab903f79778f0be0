// The publishing area of the Feishu tool's stand-in:
//   "+field-create": the field {"name","type"} of "--json" ("@file" names a
//     file in the working folder) is added to the table's field list with a
//     new field id; a name the table already has is refused.
#include <fstream>

#include "fake_lark_cli_shared.h"

namespace {

using namespace fake_lark;

int create_field(const std::vector<std::string>& args) {
    std::string text = arg_after(args, "--json");
    if (text.starts_with("@")) text = read_text(fs::current_path() / text.substr(1));
    const Json spec = Json::parse(text, nullptr, false);
    if (!spec.is_object() || !spec.contains("name") || !spec.contains("type"))
        return fail(1, "validation", "", "field json must name the field and its type");
    const fs::path path = g_state / "bases" / (arg_after(args, "--base-token") + ".json");
    const std::string table = arg_after(args, "--table-id");
    int code = 0;
    std::string field_id;
    with_state_lock([&] {
        Json base = read_json(path);
        if (!base.is_object()) {
            code = 1;
            return;
        }
        Json& fields = base["fields"][table];
        if (!fields.is_array()) fields = Json::array();
        for (const Json& f : fields)
            if (text_of(f, "name") == text_of(spec, "name")) code = 2;
        if (code != 0) return;
        field_id = next_name("fldN");
        fields.push_back({{"field_id", field_id}, {"name", spec["name"]}, {"type", spec["type"]}});
        std::ofstream(path, std::ios::binary | std::ios::trunc) << base.dump();
    });
    if (code == 1) return fail(1, "not_found", "", "base not found");
    if (code == 2) return fail(1, "validation", "", "field name exists");
    return answer({{"ok", true}, {"identity", "user"}, {"data", {{"field", {{"field_id", field_id}}}}}});
}

const bool registered = add_extension([](const std::vector<std::string>& args) {
    if (shaped(args, {"base", "+field-create", "--base-token", "*", "--table-id", "*", "--json", "*", "--as", "user",
                      "--format", "json"}))
        return create_field(args);
    return kNotMine;
});

}  // namespace
