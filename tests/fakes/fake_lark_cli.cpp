// A stand-in for the Feishu command-line tool, started by the tests as the
// real child. Its state lives in the folder that FAKE_LARK_CLI_STATE names:
//   account.json   the signed-in account (absent: nobody signed in; without
//                  "openId": an application only, nobody signed in to it)
//                  {"brand","appId","appSecret","openId","userName","tenantKey",
//                   "tenantName","scope","status","tokenStatus","available",
//                   "apiOpenId" (user_info answers another user), "botIdentity"}
//   version.txt    what "--version" prints after "lark-cli version "
//   bases/<token>.json   one Base: {"tables":[{"table_id","name"}...],
//                  "fields":{"<table>":[...]}, "records":{"<table>":[{...}]},
//                  "page_size":n (else "--limit"), "revs":{"<table>":[rev per page]},
//                  "summary_drops"/"summary_sets":{"<table>":...} (page summary members
//                  left out / set; "record_get_summary_sets" sets them for "+record-get"
//                  only), "manifest_text":{"<table>":"..."} (a manifest file of that text),
//                  "record_lines":{"<table>":["..."]} (raw lines added),
//                  "create_text_numbers":true (a created table gets text fields
//                  for number ones)}
//                  A record {"__pad":n,...} is written with "p" holding n x's.
//   faults.json    scripted answers: [{"match":[args prefix...], "times":n,
//                  "exit":n, "stdout":"...", "stderr":"...", "hang":true,
//                  "stdout_bytes":n, "stdout_lines":[...], "line_delay_ms":n,
//                  "wait_for":"<file in the state folder>", "after":n (the
//                  first n matching runs are answered as usual), "land":true
//                  (the run does its work: with "hang" its answer is lost,
//                  with "wait_for" it is answered as usual once let go),
//                  "apply":true (the change is made, the answer is the
//                  scripted one), "read_stdin":true (standard input is read
//                  to its end first), "then_hang":true (after the answer the
//                  run never ends)}]
//                  (the first matching rule that has not used up its times wins)
//   contacts.json  the organisation's people for "contact +search-user":
//                  [{"open_id","name","email"}...]
//   approved       present once the user approved the device-code sign-in
//   invocations.log   one line per run: wall-clock milliseconds, a tab, the
//                  arguments as a JSON array, a tab, the working folder
// Only the program's exact argument vectors are answered; any other vector,
// a flag missing, added or moved included, exits 2. Without
// LARKSUITE_CLI_NO_UPDATE_NOTIFIER=1 an update notice goes to standard output
// first, as the real tool's does.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_lark_cli_shared.h"

namespace fake_lark {

fs::path g_state;

std::vector<Extension>& extensions() {
    static std::vector<Extension> all;
    return all;
}

bool add_extension(Extension handler, bool first) {
    if (first)
        extensions().insert(extensions().begin(), std::move(handler));
    else
        extensions().push_back(std::move(handler));
    return true;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Json read_json(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return Json();
    return Json::parse(read_text(p), nullptr, false);
}

void with_state_lock(const std::function<void()>& fn) {
    const std::string lock = (g_state / ".lock").string();
    const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    fn();
    if (fd >= 0) ::close(fd);
}

bool starts_with(const std::vector<std::string>& args, const Json& prefix) {
    if (!prefix.is_array() || prefix.size() > args.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!prefix[i].is_string() || prefix[i].get<std::string>() != args[i]) return false;
    return true;
}

std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return {};
}

bool has_arg(const std::vector<std::string>& args, const std::string& flag) {
    for (const auto& a : args)
        if (a == flag) return true;
    return false;
}

// Whether `args` is exactly `shape`, where "*" stands for any one argument.
bool shaped(const std::vector<std::string>& args, std::initializer_list<const char*> shape) {
    if (args.size() != shape.size()) return false;
    std::size_t i = 0;
    for (const char* s : shape) {
        if (std::string(s) != "*" && args[i] != s) return false;
        ++i;
    }
    return true;
}

// The vector of a query that ends in "--as user --format json", with the
// named flags before it each followed by one value; optional flags may be
// left out but keep their order.
bool json_query(const std::vector<std::string>& args, std::initializer_list<const char*> head,
                std::initializer_list<const char*> flags, std::initializer_list<const char*> optional) {
    std::size_t i = 0;
    for (const char* h : head) {
        if (i >= args.size() || args[i] != h) return false;
        ++i;
    }
    for (const char* f : flags) {
        if (i + 1 >= args.size() || args[i] != f) return false;
        i += 2;
    }
    for (const char* f : optional) {
        if (i + 1 < args.size() && args[i] == f) i += 2;
    }
    return args.size() == i + 4 && args[i] == "--as" && args[i + 1] == "user" && args[i + 2] == "--format" &&
           args[i + 3] == "json";
}

// A record page: the fixed flags, then "--field-id" pairs, then "--as user".
// A filtered page carries "--filter-json" <json> right after the limit; it
// is taken out of `args` (into `filter`) so the rest reads as a plain page.
bool record_page(std::vector<std::string>& args, Json& filter) {
    if (args.size() > 11 && args[1] == "+record-list" && args[10] == "--filter-json") {
        filter = Json::parse(args[11], nullptr, false);
        args.erase(args.begin() + 10, args.begin() + 12);
    }
    if (!shaped(std::vector<std::string>(args.begin(), args.begin() + std::min<std::size_t>(args.size(), 14)),
                {"base", "+record-list", "--base-token", "*", "--table-id", "*", "--offset", "*", "--limit", "2000",
                 "--format", "ndjson", "--output", "*"}))
        return false;
    std::size_t i = 14;
    while (i + 1 < args.size() && args[i] == "--field-id") i += 2;
    return args.size() == i + 2 && args[i] == "--as" && args[i + 1] == "user";
}

// One record by id: rewritten as a page of the table holding only that record.
bool record_get(std::vector<std::string>& args, std::string& record_id) {
    if (args.size() < 8 || args[0] != "base" || args[1] != "+record-get" || args[2] != "--base-token" ||
        args[4] != "--table-id" || args[6] != "--record-id")
        return false;
    record_id = args[7];
    std::vector<std::string> page = {"base", "+record-list", "--base-token", args[3], "--table-id", args[5],
                                     "--offset", "0", "--limit", "2000"};
    std::vector<std::string> fields;
    std::size_t i = 8;
    while (i + 1 < args.size() && args[i] == "--field-id") {
        fields.push_back(args[i]);
        fields.push_back(args[i + 1]);
        i += 2;
    }
    if (args.size() != i + 6 || args[i] != "--format" || args[i + 1] != "ndjson" || args[i + 2] != "--output" ||
        args[i + 4] != "--as" || args[i + 5] != "user")
        return false;
    page.insert(page.end(), {"--format", "ndjson", "--output", args[i + 3]});
    page.insert(page.end(), fields.begin(), fields.end());
    page.insert(page.end(), {"--as", "user"});
    args = std::move(page);
    return true;
}

// The text of a cell as a filter compares it: a string, or the "text"
// members of an array's objects joined.
std::string cell_text_of(const Json& cell) {
    if (cell.is_string()) return cell.get<std::string>();
    std::string out;
    if (cell.is_array())
        for (const Json& part : cell)
            if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
    return out;
}

int answer(const Json& value) {
    std::cout << value.dump() << "\n";
    return 0;
}

int fail(int code, const std::string& type, const std::string& subtype, const std::string& message) {
    Json e = {{"ok", false}, {"error", {{"type", type}, {"subtype", subtype}, {"message", message}}}};
    std::cerr << e.dump() << "\n";
    return code;
}

std::string text_of(const Json& obj, const char* key, const std::string& fallback) {
    if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
    return fallback;
}

// A field list as the tool lists it: each field with an id of its own.
Json with_field_ids(const Json& fields, const std::string& table) {
    Json out = Json::array();
    if (!fields.is_array()) return out;
    std::size_t i = 0;
    for (Json f : fields) {
        if (!f.is_object()) continue;
        f["field_id"] = "fld" + table.substr(3) + "x" + std::to_string(++i);
        out.push_back(std::move(f));
    }
    return out;
}

// The tokens of Bases this fake makes: unique to its state folder.
std::string next_name(const std::string& prefix) {
    const fs::path counter = g_state / "made.count";
    int n = 0;
    if (fs::exists(counter)) n = std::atoi(read_text(counter).c_str());
    std::ofstream(counter, std::ios::trunc) << (n + 1);
    std::string folder = g_state.parent_path().filename().string();
    std::string tail;
    for (char c : folder.substr(folder.rfind('-') + 1))
        if (std::isalnum(static_cast<unsigned char>(c))) tail += c;
    return prefix + tail + std::to_string(n + 1);
}

// What a creating command makes in the state folder, and its receipt;
// null when `args` creates nothing.
Json made(const std::vector<std::string>& args) {
    if (args.size() > 1 && args[0] == "drive" && args[1] == "+member-add") {
        std::ofstream(g_state / "members.log", std::ios::app)
            << arg_after(args, "--token") << ' ' << arg_after(args, "--member-id") << ' ' << arg_after(args, "--perm")
            << "\n";
        return {{"member", {{"member_id", arg_after(args, "--member-id")}, {"perm", arg_after(args, "--perm")}}}};
    }
    if (args.size() < 2 || args[0] != "base") return Json();
    const std::string verb = args[1];
    if (verb == "+base-create") {
        const std::string token = next_name("bG");
        const std::string table = next_name("tbl");
        Json base = {{"name", arg_after(args, "--name")},
                     {"tables", Json::array({{{"table_id", table}, {"name", arg_after(args, "--table-name")}}})},
                     {"fields", {{table, with_field_ids(Json::parse(arg_after(args, "--fields"), nullptr, false), table)}}},
                     {"records", {{table, Json::array()}}}};
        std::ofstream(g_state / "bases" / (token + ".json"), std::ios::trunc) << base.dump();
        return {{"base", {{"base_token", token}, {"url", "https://acme.feishu.cn/base/" + token + "?from=create#new"}}}};
    }
    const fs::path file = g_state / "bases" / (arg_after(args, "--base-token") + ".json");
    Json base = read_json(file);
    if (verb == "+table-create" && base.is_object()) {
        const std::string table = next_name("tbl");
        base["tables"].push_back({{"table_id", table}, {"name", arg_after(args, "--name")}});
        base["fields"][table] = with_field_ids(Json::parse(arg_after(args, "--fields"), nullptr, false), table);
        // "create_text_numbers" in the Base makes its number fields text ones.
        if (base.value("create_text_numbers", false))
            for (Json& f : base["fields"][table])
                if (f.value("type", "") == "number") f["type"] = "text";
        base["records"][table] = Json::array();
        std::ofstream(file, std::ios::trunc) << base.dump();
        return {{"table_id", table}};
    }
    if (verb == "+record-batch-create" && base.is_object()) {
        // Records keyed by field id are stored by field name, as listings show them.
        const std::string table = arg_after(args, "--table-id");
        // "@name" names a file in the working folder.
        std::string text = arg_after(args, "--json");
        if (text.starts_with("@")) text = read_text(fs::current_path() / text.substr(1));
        const Json body = Json::parse(text, nullptr, false);
        const Json fields = base["fields"].value(table, Json::array());
        // People carry their names from contacts.json, as listings show them.
        const Json people = read_json(g_state / "contacts.json");
        Json ids = Json::array();
        for (const Json& r : body.is_object() ? body.value("create_records", Json::array()) : Json::array()) {
            Json stored = {{"record_id", next_name("rec")}};
            for (auto it = r.begin(); it != r.end(); ++it) {
                std::string name = it.key();
                for (const Json& f : fields)
                    if (f.value("field_id", "") == it.key()) name = f.value("name", name);
                Json v = it.value();
                if (v.is_array() && people.is_array())
                    for (Json& e : v)
                        if (e.is_object() && e.contains("id"))
                            for (const Json& person : people)
                                if (text_of(person, "open_id") == text_of(e, "id")) e["name"] = text_of(person, "name");
                stored[name] = std::move(v);
            }
            ids.push_back(stored["record_id"]);
            base["records"][table].push_back(std::move(stored));
        }
        std::ofstream(file, std::ios::trunc) << base.dump();
        return {{"record_id_list", ids}};
    }
    if (verb.starts_with("+view-") && base.is_object()) {
        std::ofstream(g_state / "views.log", std::ios::app) << verb << "\n";
        return Json::object();
    }
    return Json();
}

int handle(const std::vector<std::string>& args);

// A scripted answer, when one matches.
bool scripted(const std::vector<std::string>& args, int& code, bool& apply) {
    Json rules = read_json(g_state / "faults.json");
    if (!rules.is_array()) return false;
    Json chosen;
    with_state_lock([&] {
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const Json& r = rules[i];
            if (!starts_with(args, r.value("match", Json::array()))) continue;
            if (r.contains("after")) {
                // The first "after" matching runs are answered as usual.
                const fs::path seen = g_state / ("fault-" + std::to_string(i) + ".seen");
                int earlier = 0;
                if (fs::exists(seen)) earlier = std::atoi(read_text(seen).c_str());
                if (earlier < r["after"].get<int>()) {
                    std::ofstream(seen, std::ios::trunc) << (earlier + 1);
                    continue;
                }
            }
            const fs::path counter = g_state / ("fault-" + std::to_string(i) + ".count");
            int used = 0;
            if (fs::exists(counter)) used = std::atoi(read_text(counter).c_str());
            if (r.contains("times") && used >= r["times"].get<int>()) continue;
            std::ofstream(counter, std::ios::trunc) << (used + 1);
            chosen = r;
            break;
        }
    });
    if (chosen.is_null()) return false;
    // The change is made in Feishu, and only the answer is the scripted one.
    apply = chosen.value("apply", false);
    if (apply) made(args);
    if (chosen.value("land", false) && chosen.value("hang", false)) {
        // The run does its work, and its answer is lost.
        std::ostringstream lost;
        auto* kept = std::cout.rdbuf(lost.rdbuf());
        (void)handle(args);
        std::cout.rdbuf(kept);
    }
    if (chosen.value("hang", false)) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (chosen.value("read_stdin", false)) {
        std::string ignored((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    }
    if (chosen.contains("wait_for")) {
        // Holds the answer until the test lets it go.
        const fs::path gate = g_state / chosen["wait_for"].get<std::string>();
        while (!fs::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (chosen.value("land", false)) {
            code = handle(args);
            return true;
        }
    }
    if (chosen.contains("stdout_lines")) {
        const int delay = chosen.value("line_delay_ms", 0);
        for (const auto& line : chosen["stdout_lines"]) {
            std::cout << line.get<std::string>() << "\n" << std::flush;
            if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
    }
    if (chosen.contains("stdout_bytes")) {
        // A JSON text of exactly that many bytes: a string of x's.
        const long n = chosen["stdout_bytes"].get<long>();
        std::string body = "\"" + std::string(static_cast<std::size_t>(n - 2), 'x') + "\"";
        std::cout << body;
    }
    if (chosen.contains("stdout")) std::cout << chosen["stdout"].get<std::string>();
    if (chosen.contains("stderr")) std::cerr << chosen["stderr"].get<std::string>();
    if (chosen.contains("stderr_bytes")) std::cerr << std::string(chosen["stderr_bytes"].get<std::size_t>(), 'e');
    std::cout << std::flush;
    std::cerr << std::flush;
    if (chosen.value("then_hang", false)) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    code = chosen.value("exit", 0);
    return true;
}

Json auth_status(const Json& acct, bool verify) {
    if (!acct.is_object()) {
        return {{"identity", "none"}, {"identities", Json::object()}, {"appId", nullptr}};
    }
    if (!acct.contains("openId")) {
        // An application made by "config init --new" that nobody signed in to yet.
        return {{"appId", text_of(acct, "appId")},
                {"brand", text_of(acct, "brand", "feishu")},
                {"identity", "none"},
                {"identities",
                 {{"user", {{"available", false}, {"status", "missing"}, {"tokenStatus", "missing"}}},
                  {"bot", {{"appName", text_of(acct, "appName", "卷台破产协作")}}}}}};
    }
    Json user = {{"available", acct.value("available", true)},
                 {"status", text_of(acct, "status", "ready")},
                 {"tokenStatus", text_of(acct, "tokenStatus", "valid")},
                 {"openId", text_of(acct, "openId")},
                 {"userName", text_of(acct, "userName")},
                 {"scope", acct.value("scope", Json("base:app:read drive:file:read contact:user:search"))}};
    if (verify) user["verified"] = true;
    Json out = {{"appId", text_of(acct, "appId")}, {"brand", text_of(acct, "brand", "feishu")},
                {"identity", "user"},
                {"identities", {{"user", user}, {"bot", {{"appName", text_of(acct, "appName", "卷台破产协作")}}}}}};
    if (verify) out["verified"] = true;
    return out;
}

int handle(const std::vector<std::string>& args) {
    // The areas kept in files of their own answer first.
    for (const auto& extension : extensions())
        if (const int code = extension(args); code != kNotMine) return code;
    if (Json receipt = made(args); !receipt.is_null()) return answer({{"ok", true}, {"identity", "user"}, {"data", receipt}});
    // What the Base-making answers above leave: updates, and Bases that are not there.
    if (json_query(args, {"base", "+table-create"}, {"--base-token", "--name", "--fields"})) {
        // A new table of the given fields; "create_text_numbers" in the Base
        // makes its number fields text ones.
        const std::string token = arg_after(args, "--base-token");
        const fs::path path = g_state / "bases" / (token + ".json");
        Json base = read_json(path);
        if (!base.is_object()) return fail(1, "not_found", "", "base not found");
        const Json defs = Json::parse(arg_after(args, "--fields"), nullptr, false);
        if (!defs.is_array()) return fail(1, "validation", "", "fields must be an array");
        const std::string table = "tblNew" + std::to_string(base.value("tables", Json::array()).size() + 1);
        Json fields = Json::array();
        for (std::size_t i = 0; i < defs.size(); ++i) {
            std::string type = text_of(defs[i], "type");
            if (type == "number" && base.value("create_text_numbers", false)) type = "text";
            fields.push_back({{"field_id", "fld" + std::to_string(i + 1)}, {"name", text_of(defs[i], "name")},
                              {"type", type}});
        }
        base["tables"].push_back({{"table_id", table}, {"name", arg_after(args, "--name")}});
        base["fields"][table] = fields;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << base.dump();
        return answer({{"ok", true}, {"identity", "user"}, {"data", {{"table", {{"table_id", table}}}}}});
    }
    if (json_query(args, {"base", "+record-batch-create"}, {"--base-token", "--table-id", "--json"}) ||
        json_query(args, {"base", "+record-batch-update"}, {"--base-token", "--table-id", "--json"})) {
        // The payload ("@file" in the working folder) keyed by field ids; the
        // records are kept by field name, people with their names from
        // contacts.json.
        const bool create = args[1] == "+record-batch-create";
        const std::string token = arg_after(args, "--base-token");
        const fs::path path = g_state / "bases" / (token + ".json");
        Json base = read_json(path);
        if (!base.is_object()) return fail(1, "not_found", "", "base not found");
        const std::string table = arg_after(args, "--table-id");
        std::string json = arg_after(args, "--json");
        if (!json.empty() && json[0] == '@') json = read_text(fs::current_path() / json.substr(1));
        const Json payload = Json::parse(json, nullptr, false);
        std::map<std::string, std::string> names;
        for (const Json& f : base.value("fields", Json::object()).value(table, Json::array()))
            names[text_of(f, "field_id")] = text_of(f, "name");
        const Json people = read_json(g_state / "contacts.json");
        const auto by_name = [&](const Json& fields, Json& record) -> bool {
            if (!fields.is_object()) return false;
            for (const auto& [id, value] : fields.items()) {
                if (!names.contains(id)) return false;
                Json v = value;
                if (v.is_array())
                    for (Json& e : v)
                        if (e.is_object() && e.contains("id") && people.is_array())
                            for (const Json& p : people)
                                if (text_of(p, "open_id") == text_of(e, "id")) e["name"] = text_of(p, "name");
                record[names[id]] = v;
            }
            return true;
        };
        Json& records = base["records"][table];
        if (!records.is_array()) records = Json::array();
        Json ids = Json::array();
        if (create) {
            if (!payload.is_object() || !payload.contains("create_records"))
                return fail(1, "validation", "", "create_records missing");
            for (const Json& fields : payload["create_records"]) {
                std::string id;
                for (std::size_t n = records.size() + 1;; ++n) {
                    id = "recNew" + std::to_string(n);
                    bool taken = false;
                    for (const Json& r : records) taken = taken || text_of(r, "record_id") == id;
                    if (!taken) break;
                }
                Json record = {{"record_id", id}};
                if (!by_name(fields, record)) return fail(1, "validation", "", "unknown field");
                records.push_back(record);
                ids.push_back(id);
            }
        } else {
            if (!payload.is_object() || !payload.contains("update_records") || !payload["update_records"].is_object())
                return fail(1, "validation", "", "update_records missing");
            for (const auto& [id, fields] : payload["update_records"].items()) {
                Json* found = nullptr;
                for (Json& r : records)
                    if (text_of(r, "record_id") == id) found = &r;
                if (found == nullptr) return fail(1, "not_found", "", "record not found");
                if (!by_name(fields, *found)) return fail(1, "validation", "", "unknown field");
                ids.push_back(id);
            }
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << base.dump();
        return answer({{"ok", true}, {"identity", "user"}, {"data", {{"record_id_list", ids}}}});
    }
    const Json acct = read_json(g_state / "account.json");
    if (shaped(args, {"--version"})) {
        std::string v = read_text(g_state / "version.txt");
        if (v.empty()) v = "1.0.98";
        std::cout << "lark-cli version " << v << "\n";
        return 0;
    }
    if (shaped(args, {"config", "show"})) {
        if (!acct.is_object()) return answer({{"appId", nullptr}, {"appSecret", nullptr}});
        return answer({{"appId", text_of(acct, "appId")}, {"appSecret", text_of(acct, "appSecret", "****")}});
    }
    if (shaped(args, {"auth", "status", "--json"})) return answer(auth_status(acct, false));
    if (shaped(args, {"auth", "status", "--json", "--verify"})) return answer(auth_status(acct, true));
    if (shaped(args, {"api", "GET", "/open-apis/authen/v1/user_info", "--as", "user", "--format", "json", "--jq",
                      "{ok:.ok,dry_run:.dry_run,identity:.identity,data:{open_id:.data.open_id}}"}) ||
        shaped(args, {"api", "GET", "/open-apis/authen/v1/user_info", "--as", "user", "--format", "json", "--jq",
                      "{ok:.ok,identity:.identity,data:{name:.data.name,tenant_key:.data.tenant_key,open_id:.data.open_"
                      "id}}"})) {
        if (!acct.is_object()) return fail(1, "authentication", "token_expired", "not logged in");
        const std::string identity = acct.value("botIdentity", false) ? "bot" : "user";
        return answer({{"ok", true},
                       {"identity", identity},
                       {"data",
                        {{"open_id", text_of(acct, "apiOpenId", text_of(acct, "openId"))},
                         {"name", text_of(acct, "userName")},
                         {"tenant_key", text_of(acct, "tenantKey")}}}});
    }
    if (shaped(args, {"api", "GET", "/open-apis/tenant/v2/tenant/query", "--as", "bot", "--format", "json", "--jq",
                      "{ok:.ok,identity:.identity,data:{tenant:{name:.data.tenant.name,tenant_key:.data.tenant.tenant_"
                      "key}}}"})) {
        if (!acct.is_object()) return fail(1, "authentication", "", "app not configured");
        return answer({{"ok", true},
                       {"identity", "bot"},
                       {"data",
                        {{"tenant",
                          {{"name", text_of(acct, "tenantName")}, {"tenant_key", text_of(acct, "tenantKey")}}}}}});
    }
    if (json_query(args, {"contact", "+search-user"}, {}, {"--query", "--user-ids"})) {
        // By a part of the name or e-mail, or by the comma-separated ids.
        const Json people = read_json(g_state / "contacts.json");
        const std::string query = arg_after(args, "--query");
        const std::string ids = "," + arg_after(args, "--user-ids") + ",";
        Json users = Json::array();
        for (const auto& p : people.is_array() ? people : Json::array()) {
            const bool hit = has_arg(args, "--query")
                                 ? text_of(p, "name").find(query) != std::string::npos ||
                                       text_of(p, "email").find(query) != std::string::npos
                                 : ids.find("," + text_of(p, "open_id") + ",") != std::string::npos;
            if (hit) users.push_back(p);
        }
        return answer({{"ok", true}, {"identity", "user"}, {"data", {{"users", users}, {"has_more", false}}}});
    }
    if (json_query(args, {"base", "+url-resolve"}, {"--url"})) {
        const std::string url = arg_after(args, "--url");
        const auto at = url.find("/base/");
        if (at == std::string::npos) {
            const Json wiki = read_json(g_state / "wiki.json");
            if (wiki.is_object() && wiki.contains(url))
                return answer({{"ok", true}, {"identity", "user"}, {"data", {{"base_token", wiki[url]}}}});
            return fail(1, "not_found", "", "link not found");
        }
        return answer({{"ok", true}, {"identity", "user"}, {"data", {{"base_token", url.substr(at + 6)}}}});
    }
    if (json_query(args, {"base", "+table-list"}, {"--base-token"})) {
        const Json base = read_json(g_state / "bases" / (arg_after(args, "--base-token") + ".json"));
        if (!base.is_object()) return fail(1, "not_found", "", "base not found");
        return answer({{"ok", true}, {"identity", "user"}, {"data", {{"tables", base.value("tables", Json::array())}}}});
    }
    if (json_query(args, {"base", "+field-list"}, {"--base-token", "--table-id"})) {
        const Json base = read_json(g_state / "bases" / (arg_after(args, "--base-token") + ".json"));
        if (!base.is_object()) return fail(1, "not_found", "", "base not found");
        const Json fields = base.value("fields", Json::object());
        const std::string table = arg_after(args, "--table-id");
        return answer({{"ok", true},
                       {"identity", "user"},
                       {"data", {{"fields", fields.contains(table) ? fields[table] : Json::array()}}}});
    }
    std::vector<std::string> page_args = args;
    Json filter;
    std::string only_record;
    const bool by_id = record_get(page_args, only_record);
    if (by_id || record_page(page_args, filter)) {
        const std::vector<std::string>& args = page_args;
        // One page: the records into the "--output" file, one per line, the
        // page's summary on standard output.
        const std::string token = arg_after(args, "--base-token");
        const Json base = read_json(g_state / "bases" / (token + ".json"));
        if (!base.is_object()) return fail(1, "not_found", "", "base not found");
        const std::string table = arg_after(args, "--table-id");
        Json all = base.value("records", Json::object()).value(table, Json::array());
        // A filter of [[field id or name, "==", value]] conditions, all of which must hold.
        const Json table_fields = base.value("fields", Json::object()).value(table, Json::array());
        const auto name_of = [&](const std::string& field) {
            for (const Json& f : table_fields)
                if (f.is_object() && f.value("field_id", "") == field) return f.value("name", field);
            return field;
        };
        if (by_id || filter.is_object()) {
            Json kept = Json::array();
            for (const Json& r : all) {
                bool keep = !by_id || r.value("record_id", "") == only_record;
                if (filter.is_object())
                    for (const Json& c : filter.value("conditions", Json::array()))
                        keep = keep && c.is_array() && c.size() == 3 && c[1] == "==" &&
                               r.contains(name_of(c[0].get<std::string>())) &&
                               cell_text_of(r[name_of(c[0].get<std::string>())]) == c[2].get<std::string>();
                if (keep) kept.push_back(r);
            }
            all = std::move(kept);
        }
        const std::size_t offset = std::stoull(arg_after(args, "--offset"));
        std::size_t size = std::stoull(arg_after(args, "--limit"));
        if (base.contains("page_size")) size = base["page_size"].get<std::size_t>();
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
        // A test may add raw lines to every page of a table.
        const Json extra_lines = base.value("record_lines", Json::object()).value(table, Json::array());
        for (const Json& line : extra_lines) out << line.get<std::string>() << "\n";
        out.close();
        const bool more = offset + n < all.size();
        const std::size_t page = size == 0 ? 0 : offset / size;
        Json rev = "rev-1";
        const Json revs = base.value("revs", Json::object()).value(table, Json::array());
        if (page < revs.size()) rev = revs[page];
        Json summary = {{"manifest_version", "v1"}, {"format", "ndjson"},       {"has_more", more},
                        {"records_count", n},       {"base_token", token},      {"table_id", table},
                        {"rev", rev},               {"query_context", {{"view", "all"}}}};
        if (more) summary["next_offset"] = offset + n;
        // The columns read, by name, with their field ids.
        std::set<std::string> asked;
        for (std::size_t i = 14; i + 1 < args.size(); ++i)
            if (args[i] == "--field-id") asked.insert(args[i + 1]);
        Json columns = Json::object();
        for (const Json& f : base.value("fields", Json::object()).value(table, Json::array()))
            if (f.is_object() && f.contains("name") && f.contains("field_id") &&
                asked.contains(f["field_id"].get<std::string>()))
                columns[f["name"].get<std::string>()] = Json{{"field_id", f["field_id"]}};
        // A test may have the summary name other fields for some columns,
        // or leave some of its members out.
        const Json renamed = base.value("column_field_ids", Json::object()).value(table, Json::object());
        for (const auto& [name, id] : renamed.items()) columns[name] = Json{{"field_id", id}};
        summary["columns"] = std::move(columns);
        const Json dropped = base.value("summary_drops", Json::object()).value(table, Json::array());
        for (const Json& key : dropped) summary.erase(key.get<std::string>());
        // ... or set some of them, or leave a manifest file of other text.
        const Json sets = base.value("summary_sets", Json::object()).value(table, Json::object());
        for (const auto& [key, value] : sets.items()) summary[key] = value;
        const Json one_record_sets = base.value("record_get_summary_sets", Json::object()).value(table, Json::object());
        if (by_id)
            for (const auto& [key, value] : one_record_sets.items()) summary[key] = value;
        const Json manifest = base.value("manifest_text", Json::object()).value(table, Json());
        if (manifest.is_string()) {
            std::filesystem::path file = arg_after(args, "--output");
            file.replace_extension(".manifest.json");
            std::ofstream(file, std::ios::binary | std::ios::trunc) << manifest.get<std::string>();
        }
        return answer(summary);
    }
    if (args == std::vector<std::string>{"config", "init", "--new"}) {
        std::cout << "Open the link below in a browser to create the application:\n"
                  << "https://open.feishu.cn/page/cli-create?user_code=ABCD-EFGH\n"
                  << std::flush;
        Json a = acct.is_object() ? acct : Json::object();
        a["appId"] = "cli_created1";
        a["appSecret"] = "****";
        std::ofstream(g_state / "account.json", std::ios::trunc) << a.dump();
        return 0;
    }
    if (shaped(args, {"auth", "login", "--domain", "base", "--domain", "contact", "--domain", "drive", "--no-wait",
                      "--json"})) {
        return answer({{"ok", true},
                       {"data",
                        {{"verification_uri_complete",
                          "https://accounts.feishu.cn/oauth/v1/device/verify?user_code=WXYZ-1234"},
                         {"device_code", "dc_fake_1"},
                         {"user_code", "WXYZ-1234"}}}});
    }
    if (shaped(args, {"auth", "login", "--device-code", "*"})) {
        // Waits for the user's approval in the browser: the file "approved".
        while (!fs::exists(g_state / "approved")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!acct.is_object() || !acct.contains("openId")) {
            // The signed-in user joins the application, made earlier or now.
            Json a = {{"brand", "feishu"}, {"appId", "cli_created1"}, {"appSecret", "****"},
                      {"openId", "ou_new"},  {"userName", "新用户"}};
            if (acct.is_object())
                for (const char* kept : {"brand", "appId", "appSecret"})
                    if (acct.contains(kept)) a[kept] = acct[kept];
            std::ofstream(g_state / "account.json", std::ios::trunc) << a.dump();
        }
        return answer({{"ok", true}});
    }
    std::cerr << "unknown command: ";
    for (const auto& a : args) std::cerr << a << ' ';
    std::cerr << "\n";
    return 2;
}

}  // namespace fake_lark

using namespace fake_lark;

int run(const std::vector<std::string>& args) {
    int code = 0;
    bool apply = false;
    if (scripted(args, code, apply)) return code;
    return handle(args);
}

int main(int argc, char** argv) {
    const char* state = std::getenv("FAKE_LARK_CLI_STATE");
    if (state == nullptr || *state == 0) {
        std::cerr << "FAKE_LARK_CLI_STATE is not set\n";
        return 3;
    }
    g_state = state;
    std::vector<std::string> args(argv + 1, argv + argc);
    with_state_lock([&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        std::error_code ec;
        std::ofstream(g_state / "invocations.log", std::ios::app)
            << ms << '\t' << Json(args).dump() << '\t' << fs::current_path(ec).string() << '\n';
    });
    const char* quiet = std::getenv("LARKSUITE_CLI_NO_UPDATE_NOTIFIER");
    if (quiet == nullptr || std::string(quiet) != "1") {
        std::cout << "A new version of lark-cli is available: 1.0.99\n";
    }
    return run(args);
}
