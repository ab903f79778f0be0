// The submissions area of the Feishu tool's stand-in:
//   "+record-upload-attachment": the file ("--file", in the working folder)
//     is kept as state file "attachments/<new file token>" and appended as
//     {"file_token","name","size"} to the record's cell of "--field-id";
//     every upload adds the line "<record id>\t<file name>" to
//     "uploads.log". With the state file "change_uploaded_byte" present, the
//     first byte of what is kept is changed, so a later download differs
//     from the file sent. The download itself is the team Base area's.
//   "+record-list" pages of the record-read operation with "--filter-json"
//     right after the limit: only the records whose cells meet every
//     [field id, "==", text] condition, on one page.
#include <fstream>

#include "fake_lark_cli_shared.h"

namespace {

using namespace fake_lark;

int upload_attachment(const std::vector<std::string>& args) {
    const fs::path file = fs::current_path() / arg_after(args, "--file");
    if (!fs::is_regular_file(file)) return fail(1, "validation", "", "file not found");
    std::string bytes = read_text(file);
    const std::string token = arg_after(args, "--base-token");
    const std::string table = arg_after(args, "--table-id");
    const std::string record_id = arg_after(args, "--record-id");
    const std::string field_id = arg_after(args, "--field-id");
    const fs::path path = g_state / "bases" / (token + ".json");
    int code = 0;
    std::string file_token;
    with_state_lock([&] {
        Json base = read_json(path);
        if (!base.is_object()) {
            code = 1;
            return;
        }
        std::string field_name;
        for (const Json& f : base.value("fields", Json::object()).value(table, Json::array()))
            if (text_of(f, "field_id") == field_id) field_name = text_of(f, "name");
        Json* record = nullptr;
        for (Json& r : base["records"][table])
            if (text_of(r, "record_id") == record_id) record = &r;
        if (field_name.empty() || record == nullptr) {
            code = 2;
            return;
        }
        file_token = next_name("boxS");
        if (fs::exists(g_state / "change_uploaded_byte") && !bytes.empty()) bytes[0] = static_cast<char>(bytes[0] ^ 1);
        fs::create_directories(g_state / "attachments");
        std::ofstream(g_state / "attachments" / file_token, std::ios::binary | std::ios::trunc) << bytes;
        Json& cell = (*record)[field_name];
        if (!cell.is_array()) cell = Json::array();
        cell.push_back({{"file_token", file_token}, {"name", file.filename().string()}, {"size", bytes.size()}});
        std::ofstream(path, std::ios::binary | std::ios::trunc) << base.dump();
        std::ofstream(g_state / "uploads.log", std::ios::app) << record_id << "\t" << file.filename().string() << "\n";
    });
    if (code == 1) return fail(1, "not_found", "", "base not found");
    if (code == 2) return fail(1, "not_found", "", "record or field not found");
    return answer({{"ok", true}, {"identity", "user"}, {"data", {{"file_token", file_token}}}});
}

// {"logic":"and","conditions":[[field id,"==",text]...]} against a record
// kept by field name.
bool meets(const Json& filter, const Json& record, const Json& fields) {
    for (const Json& c : filter.value("conditions", Json::array())) {
        if (!c.is_array() || c.size() != 3 || c[1] != "==") return false;
        std::string name;
        for (const Json& f : fields)
            if (f.value("field_id", "") == c[0]) name = text_of(f, "name");
        if (name.empty() || !record.contains(name) || cell_text_of(record[name]) != c[2].get<std::string>())
            return false;
    }
    return true;
}

int filtered_page(const std::vector<std::string>& args) {
    if (args.size() < 12 ||
        !shaped(std::vector<std::string>(args.begin(), args.begin() + 11),
                {"base", "+record-list", "--base-token", "*", "--table-id", "*", "--offset", "0", "--limit", "2000",
                 "--filter-json"}))
        return kNotMine;
    std::size_t i = 12;
    while (i + 1 < args.size() && args[i] == "--field-id") i += 2;
    if (i == 12 || args.size() != i + 6 || args[i] != "--format" || args[i + 1] != "ndjson" ||
        args[i + 2] != "--output" || args[i + 4] != "--as" || args[i + 5] != "user")
        return kNotMine;
    const Json filter = Json::parse(args[11], nullptr, false);
    if (!filter.is_object()) return fail(1, "validation", "", "filter must be an object");
    const std::string token = arg_after(args, "--base-token");
    const Json base = read_json(g_state / "bases" / (token + ".json"));
    if (!base.is_object()) return fail(1, "not_found", "", "base not found");
    const std::string table = arg_after(args, "--table-id");
    const Json fields = base.value("fields", Json::object()).value(table, Json::array());
    std::ofstream out(args[i + 3], std::ios::binary | std::ios::trunc);
    std::size_t n = 0;
    for (const Json& r : base.value("records", Json::object()).value(table, Json::array()))
        if (meets(filter, r, fields)) {
            out << r.dump() << "\n";
            ++n;
        }
    out.close();
    Json columns = Json::object();
    for (std::size_t k = 12; k < i; k += 2)
        for (const Json& f : fields)
            if (text_of(f, "field_id") == args[k + 1]) columns[text_of(f, "name")] = Json{{"field_id", f["field_id"]}};
    return answer({{"manifest_version", "v1"}, {"format", "ndjson"},  {"has_more", false},
                   {"records_count", n},       {"base_token", token}, {"table_id", table},
                   {"rev", "rev-1"},           {"query_context", {{"view", "all"}}}, {"columns", columns}});
}

const bool registered = add_extension([](const std::vector<std::string>& args) {
    if (args.size() > 10 && args[1] == "+record-list" && args[10] == "--filter-json") return filtered_page(args);
    if (shaped(args, {"base", "+record-upload-attachment", "--base-token", "*", "--table-id", "*", "--record-id", "*",
                      "--field-id", "*", "--file", "*", "--as", "user", "--format", "json"}))
        return upload_attachment(args);
    return kNotMine;
});

}  // namespace
