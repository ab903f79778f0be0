/*
 * Lists the files of a case's bound folder with their sync states, pulls from the server, and
 * opens one file with a local program. Listing and pulling take the same path: gate, binding,
 * context, then a command run in the bound folder whose JSON reply is reshaped into the result.
 * The two functions that reshape replies work on the reply alone and put up with absent or
 * mistyped lists. Opening runs no such command; it checks the path against the binding's folder
 * and calls an opener installed at run time, which is shared state behind a mutex. Each step
 * returns its error at once, so the order of the checks decides which error a caller sees.
 */
#include "channels/firm_collab/files.h"

#include "foundation/core/utf8.h"
#include <mutex>
#include "channels/firm_collab/paths.h"

namespace qm::firm_collab {

// Turns the tool's words into the states used here, so "server_missing" becomes "local_only". A
// word not listed, the empty one included, comes out as "same"; a new state of the tool needs its
// own line here to be visible.
std::string map_tool_file_state(std::string_view w) {
    if (w == "server_missing") return "local_only";
    if (w == "server_only") return "remote_only";
    if (w == "server_newer") return "remote_newer";
    if (w == "both_changed") return "both_changed";
    // An edit and a deletion on this machine share one state, so a reader of the result cannot
    // tell them apart.
    if (w == "local_modified" || w == "local_deleted") return "local_changed";
    return "same";
}

// Expects the output of map_tool_file_state, not the tool's own words: "server_only" passed here
// would give the unknown label.
std::string file_state_label(std::string_view s) {
    if (s == "same") return "和服务器一致";
    if (s == "local_only") return "只在本机，没有共享";
    if (s == "remote_only") return "服务器有、本机没有";
    if (s == "remote_newer") return "服务器有更新，本机还没拉取";
    if (s == "both_changed") return "两边都改了";
    if (s == "local_changed") return "本机改了，还没上传";
    return "状态未知";
}

// Tracked and untracked files end up in one "files" list, tracked ones first. A reply that is not
// an object yields both lists empty rather than an error.
Json read_status_reply(const Json& reply) {
    Json files = Json::array(), sides = Json::array();
    auto list = [&](const char* key) -> const Json* {
        // The pointer refers into `reply` and is null when the key is absent or not an array, so
        // each section below is skipped independently of the others.
        if (!reply.is_object()) return nullptr;
        auto it = reply.find(key);
        return it != reply.end() && it->is_array() ? &*it : nullptr;
    };
    if (const Json* f = list("files")) {
        for (const auto& e : *f) {
            Json out = Json::object();
            out["path"] = reply_text(e, "path");
            out["localState"] = map_tool_file_state(reply_text(e, "state"));
            // The server's version wins: with server 5 and local 3 the result is 5. Without either
            // number the key is left out, as are the optional fields below, so readers must test
            // for presence.
            if (auto v = reply_int(e, "server_version")) out["version"] = *v;
            else if (auto l = reply_int(e, "local_version")) out["version"] = *l;
            if (e.is_object()) {
                if (auto u = e.find("updated_by"); u != e.end() && u->is_object()) out["updatedBy"] = user_json(read_user(*u));
                if (auto at = reply_text(e, "updated_at"); !at.empty()) out["updatedAt"] = at;
                if (auto l = e.find("lock"); l != e.end() && l->is_object()) {
                    out["lock"] = Json{{"login", reply_text(*l, "login")},
                                       {"display", reply_text(*l, "display")},
                                       {"expiresAt", reply_text(*l, "expires_at")}};
                }
                if (auto c = reply_text(e, "conflict_of"); !c.empty()) out["conflictOf"] = c;
            }
            files.push_back(std::move(out));
        }
    }
    if (const Json* u = list("untracked")) {
        for (const auto& p : *u) {
            if (p.is_string()) {
                // Entries here are bare strings with no key to look up, so they bypass reply_text
                // and are passed through strip_terminal_controls directly.
                files.push_back(Json{{"path", credentials::strip_terminal_controls(p.get<std::string>())},
                                     {"localState", "local_only"}});
            }
        }
    }
    if (const Json* s = list("sides")) {
        for (const auto& e : *s) {
            // Here a missing version becomes 0, unlike in "files", where the key is omitted.
            sides.push_back(Json{{"path", reply_text(e, "path")},
                                 {"of", reply_text(e, "of")},
                                 {"version", reply_int(e, "version").value_or(0)}});
        }
    }
    return Json{{"files", files}, {"sides", sides}};
}

Json read_pull_results(const std::optional<Json>& reply) {
    // Free-form objects, written with their keys in alphabetical order.
    nlohmann::json updated = nlohmann::json::array(), aside = nlohmann::json::array(), refused = nlohmann::json::array();
    if (reply && reply->is_object()) {
        if (auto r = reply->find("results"); r != reply->end() && r->is_array()) {
            for (const auto& e : *r) {
                const std::string result = reply_text(e, "result");
                // Stays in the entry as an explicit null when the reply has no version.
                nlohmann::json version = nullptr;
                if (auto v = reply_int(e, "version")) version = *v;
                // Results are sorted into three groups by this word. An entry with another word is
                // dropped and appears nowhere in the output.
                if (result == "written" || result == "updated" || result == "saved_as") {
                    nlohmann::json o = {{"path", reply_text(e, "path")}, {"version", version}, {"result", result}};
                    if (auto from = reply_int(e, "from")) o["from"] = *from;
                    updated.push_back(std::move(o));
                } else if (result == "saved_aside") {
                    aside.push_back(
                        {{"path", reply_text(e, "path")}, {"version", version}, {"side_path", reply_text(e, "side_path")}});
                } else if (result == "refused") {
                    refused.push_back({{"path", reply_text(e, "path")}, {"reason", reply_text(e, "reason")}});
                }
            }
        }
    }
    Json out = Json::object();
    // The round trip through text carries the sorted keys of nlohmann::json over into Json; an
    // updated entry reads from, path, result, version.
    out["updated"] = Json::parse(updated.dump());
    out["saved_aside"] = Json::parse(aside.dump());
    // Entries of the server's list that name a place outside the folder.
    out["refused"] = Json::parse(refused.dump());
    out["warnings"] = envelope_warnings(reply);
    return out;
}

Result<std::filesystem::path> check_openable_file(const std::filesystem::path& project_folder, std::string_view rel) {
    QM_TRY(validate_relative_path(rel));
    const std::string_view last = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
    std::string ext;
    // A leading dot starts no extension, so a file called ".docx" has an empty one and is refused.
    // "a.tar.PDF" gives "pdf".
    if (const std::size_t dot = last.rfind('.'); dot != std::string_view::npos && dot != 0) {
        ext = last.substr(dot + 1);
        // Goes through unsigned char because tolower is undefined for negative values, which the
        // bytes of a Chinese name can be where char is signed.
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    static constexpr std::string_view kOpenable[] = {"docx", "doc", "xlsx", "xls", "pdf", "txt", "md", "rtf", "wps", "et"};
    if (std::find(std::begin(kOpenable), std::end(kOpenable), ext) == std::end(kOpenable)) {
        return coded("firm_collab_file_type_not_allowed", "这种类型的文件不能从这里直接打开");
    }
    return resolve_shared_file(project_folder, rel);
}

Result<Json> firm_collab_files(std::string_view case_id) {
    QM_TRY(firm_collab_gate());
    const BindingLookup lookup = QM_TRY(require_bound_case(case_id));
    auto context = QM_TRY(load_firm_collab_context(true));
    auto ran = QM_TRY(run_in_bound_folder(context, lookup, std::chrono::seconds(60), {}, {"status"}));
    const Json reply = QM_TRY(envelope_into_result(ran.reply, ran.exit_code));
    return read_status_reply(reply);
}

Result<Json> firm_collab_pull(std::string_view case_id, std::optional<std::string> path, bool background) {
    QM_TRY(firm_collab_gate());
    // A blank path means the whole project, the same as none. Trimming is only for this test; a
    // path with other characters is passed on as given.
    if (path && core::trim_unicode_whitespace(*path).empty()) path.reset();
    if (path) QM_TRY(validate_relative_path(*path));
    const BindingLookup lookup = QM_TRY(require_bound_case(case_id));
    auto context = QM_TRY(load_firm_collab_context(true));
    std::vector<std::string> words{"pull"};
    if (path) words.push_back(*path);
    // A background pull gets 60 seconds, one that is not in the background 600.
    auto ran = QM_TRY(run_in_bound_folder(context, lookup, std::chrono::seconds(background ? 60 : 600), {}, words));
    // The reply itself is handed on after this check, because read_pull_results also takes the
    // warnings from it.
    if (!envelope_ok(ran.reply, ran.exit_code)) return std::unexpected(envelope_error(ran.reply, ran.exit_code));
    return read_pull_results(ran.reply);
}

namespace {
struct Opener {
    std::mutex mu;
    // Empty until set_firm_collab_opener is called; read and written only with `mu` held.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open;
};
Opener& opener() {
    // Created on first use and never deleted, so it stays valid for calls made while static
    // objects are being destroyed at exit.
    static auto* o = new Opener();
    return *o;
}
}  // namespace

void set_firm_collab_opener(std::function<std::expected<void, std::string>(const std::filesystem::path&)> open) {
    std::lock_guard guard(opener().mu);
    opener().open = std::move(open);
}

Result<void> firm_collab_open_file(std::string_view case_id, std::string_view path) {
    QM_TRY(firm_collab_gate());
    const auto home = QM_TRY(firm_collab_home());
    auto found = QM_TRY(load_case_binding(home, case_id));
    // An unbound case is a successful lookup with no result, so it needs its own error beside the
    // one QM_TRY passes on.
    if (!found) return coded("firm_collab_not_bound", "这个案件还没有绑定协同项目，请先在团队协同里绑定");
    const auto file = QM_TRY(check_openable_file(found->folder, path));
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open;
    {
        std::lock_guard guard(opener().mu);
        // Copied under the lock and called after its release. An opener that took long would
        // otherwise block set_firm_collab_opener, and one that called it would deadlock.
        open = opener().open;
    }
    // Calling an empty std::function throws, so a missing opener is turned into an error text and
    // reported below like a failed open.
    auto opened = open ? open(file) : std::expected<void, std::string>(std::unexpected(std::string("没有可用的桌面")));
    if (!opened) {
        return coded("firm_collab_open_failed", "无法用本机程序打开这个文件：" + opened.error());
    }
    return {};
}

}  // namespace qm::firm_collab
