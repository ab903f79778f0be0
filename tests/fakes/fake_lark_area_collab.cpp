// The collaboration area of the Feishu tool's stand-in:
//   "+table-create" in a Base marked "keep_definitions": the new table keeps
//     every member of its definitions (options, link target, multiple);
//   "+workflow-list": the Base's "workflows" (an array), or a refusal when
//     the Base has "workflows_forbidden";
//   "+record-list" pages of the shape the record-read operation sends (field
//     ids before "--format"), with "summary_patch" {"<table>": {"<page>":
//     {members}}} replacing members of a page's summary.
#include <algorithm>
#include <fstream>
#include <set>

#include "fake_lark_cli_shared.h"

namespace {

using namespace fake_lark;

fs::path base_path(const std::string& token) { return g_state / "bases" / (token + ".json"); }

int create_table(const std::vector<std::string>& args) {
    const std::string token = arg_after(args, "--base-token");
    Json base = read_json(base_path(token));
    if (!base.is_object() || !base.value("keep_definitions", false)) return kNotMine;
    const Json defs = Json::parse(arg_after(args, "--fields"), nullptr, false);
    if (!defs.is_array()) return fail(1, "validation", "", "fields must be an array");
    const std::string table = "tblC" + std::to_string(base.value("tables", Json::array()).size() + 1);
    Json fields = Json::array();
    for (std::size_t i = 0; i < defs.size(); ++i) {
        Json f = defs[i];
        f["field_id"] = "fld" + table.substr(3) + "n" + std::to_string(i + 1);
        fields.push_back(std::move(f));
    }
    base["tables"].push_back({{"table_id", table}, {"name", arg_after(args, "--name")}});
    base["fields"][table] = fields;
    std::ofstream(base_path(token), std::ios::binary | std::ios::trunc) << base.dump();
    return answer({{"ok", true}, {"identity", "user"}, {"data", {{"table", {{"table_id", table}}}}}});
}

int list_workflows(const std::vector<std::string>& args) {
    const Json base = read_json(base_path(arg_after(args, "--base-token")));
    if (!base.is_object()) return fail(1, "not_found", "", "base not found");
    if (base.value("workflows_forbidden", false)) return fail(1, "api_error", "", "workflow list failed");
    return answer({{"ok", true}, {"identity", "user"}, {"data", {{"items", base.value("workflows", Json::array())}}}});
}

// A record page as the operation asks for it: the field ids right after the
// limit, then "--format ndjson --output <file> --as user" (no filter).
bool operation_page(const std::vector<std::string>& args) {
    if (!shaped(std::vector<std::string>(args.begin(), args.begin() + std::min<std::size_t>(args.size(), 10)),
                {"base", "+record-list", "--base-token", "*", "--table-id", "*", "--offset", "*", "--limit", "2000"}))
        return false;
    std::size_t i = 10;
    while (i + 1 < args.size() && args[i] == "--field-id") i += 2;
    return i > 10 && args.size() == i + 6 && args[i] == "--format" && args[i + 1] == "ndjson" &&
           args[i + 2] == "--output" && args[i + 4] == "--as" && args[i + 5] == "user";
}

// One page: "page_size", "revs" and "__pad" records as the built-in pages
// have them; the summary members of "summary_patch" replace the page's.
int record_page(const std::vector<std::string>& args) {
    if (!operation_page(args)) return kNotMine;
    const std::string token = arg_after(args, "--base-token");
    const Json base = read_json(base_path(token));
    if (!base.is_object()) return fail(1, "not_found", "", "base not found");
    const std::string table = arg_after(args, "--table-id");
    const Json all = base.value("records", Json::object()).value(table, Json::array());
    const std::size_t offset = std::stoull(arg_after(args, "--offset"));
    const std::size_t size = base.value("page_size", std::size_t{2000});
    std::ofstream out(arg_after(args, "--output"), std::ios::binary | std::ios::trunc);
    std::size_t n = 0;
    for (std::size_t i = offset; i < all.size() && n < size; ++i, ++n) {
        Json r = all[i];
        if (r.contains("__pad")) {
            r["p"] = std::string(r["__pad"].get<std::size_t>(), 'x');
            r.erase("__pad");
        }
        out << r.dump() << "\n";
    }
    out.close();
    const bool more = offset + n < all.size();
    const std::size_t page = size == 0 ? 0 : offset / size;
    Json rev = "rev-1";
    const Json revs = base.value("revs", Json::object()).value(table, Json::array());
    if (page < revs.size()) rev = revs[page];
    Json summary = {{"manifest_version", "v1"}, {"format", "ndjson"},  {"has_more", more},
                    {"records_count", n},       {"base_token", token}, {"table_id", table},
                    {"rev", rev},               {"query_context", {{"view", "all"}}}};
    if (more) summary["next_offset"] = offset + n;
    std::set<std::string> asked;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--field-id") asked.insert(args[i + 1]);
    Json columns = Json::object();
    for (const Json& f : base.value("fields", Json::object()).value(table, Json::array()))
        if (asked.contains(text_of(f, "field_id"))) columns[text_of(f, "name")] = Json{{"field_id", f["field_id"]}};
    summary["columns"] = std::move(columns);
    const Json patch = base.value("summary_patch", Json::object()).value(table, Json::object());
    const Json members = patch.value(std::to_string(page), Json::object());
    for (const auto& [key, value] : members.items()) summary[key] = value;
    return answer(summary);
}

const bool registered = add_extension([](const std::vector<std::string>& args) {
    if (json_query(args, {"base", "+table-create"}, {"--base-token", "--name", "--fields"})) return create_table(args);
    if (json_query(args, {"base", "+workflow-list"}, {"--base-token"})) return list_workflows(args);
    return record_page(args);
});

}  // namespace
