/*
 * Answers the account, binding, message and project requests as JSON or a coded error. Apart from
 * the availability answer, the requests pass the gate first; those that need the server then load
 * a context and run the tool with it, and missing optional parts of a reply are tolerated.
 * Requests that may change the unread state poll once at the end, after their own context is gone,
 * and the outcome of that poll does not alter their answer. The invitation is the longest path: it
 * finds, reuses or creates a project, binds the case to it and then adds the colleagues.
 */
#include "channels/firm_collab/projects.h"

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "channels/firm_collab/poller.h"

namespace qm::firm_collab {

namespace {
constexpr std::chrono::seconds k60{60};
}

// ---------------------------------------------------------------- account

Json firm_collab_availability() {
    Json out = Json::object();
    // The gate is reported here instead of enforced, so the caller gets an answer even when the
    // feature is off.
    out["enabled"] = firm_collab_gate_passes();
    // The tool runs here, so the platform counts as supported in any channel.
    out["platformSupported"] = is_dev_channel().value_or(false) || kFirmCollabPlatformSupported;
    return out;
}

Result<Json> firm_collab_get_account() {
    QM_TRY(firm_collab_gate());
    return load_account_view();
}

// Renames on the server first and in the local account file second. If the second step fails, the
// error says that the server already has the new name.
Result<Json> firm_collab_rename(std::string_view display) {
    QM_TRY(firm_collab_gate());
    const std::string name = QM_TRY(check_display_name(display));
    {
        auto context = QM_TRY(load_firm_collab_context(true));
        const Json reply = QM_TRY(run_collab_checked(context, k60, {}, {"rename", name}, context.home));
        // The display name in the reply wins over the one sent; the checked input is used only if
        // the reply has no such text.
        std::string fresh = name;
        if (auto u = reply.find("user"); u != reply.end() && u->is_object()) {
            if (auto d = u->find("display"); d != u->end() && d->is_string()) fresh = reply_text(*u, "display");
        }
        // The stored account is read again and only its display name replaced, so its other fields
        // are written back as they were.
        auto account = read_account_file(context.home);
        if (!account) return coded("firm_collab_not_logged_in", "这台电脑还没有登录团队协同");
        account->display = fresh;
        if (auto written = write_account_file(context.home, *account); !written) {
            return coded("firm_collab_account_failed", "服务器上已改名，但本机账号信息没存上：" + written.error());
        }
    }
    return load_account_view();
}

Result<Json> firm_collab_poll_now() {
    QM_TRY(firm_collab_gate());
    // The outcome is dropped on purpose of the flow here: a failed poll is already recorded in the
    // stored status, and the account view is still answered.
    poll_firm_collab_once();
    return load_account_view();
}

// ---------------------------------------------------------------- bindings

Result<Json> firm_collab_bindings() {
    QM_TRY(firm_collab_gate());
    const auto home = QM_TRY(firm_collab_home());
    Json out = Json::array();
    for (const auto& b : QM_TRY(list_case_bindings(home))) out.push_back(case_binding_json(b));
    return out;
}

Result<Json> firm_collab_case_binding(std::string_view case_id) {
    QM_TRY(firm_collab_gate());
    const auto home = QM_TRY(firm_collab_home());
    auto found = QM_TRY(load_case_binding(home, case_id));
    // A case without a binding is a normal answer, null, and not an error.
    return found ? case_binding_json(found->binding) : Json(nullptr);
}

Result<Json> firm_collab_bind_case(std::int64_t project_id, std::string_view case_id) {
    QM_TRY(firm_collab_gate());
    Json out;
    {
        // The inner block destroys this context before the poll below loads one of its own; the
        // other requests that poll at the end do the same.
        auto context = QM_TRY(load_firm_collab_context(true));
        out = case_binding_json(QM_TRY(bind_case_to_project(context, project_id, case_id)).binding);
    }
    poll_firm_collab_once();
    return out;
}

Result<void> firm_collab_leave_case(std::string_view case_id) {
    QM_TRY(firm_collab_gate());
    const BindingLookup lookup = QM_TRY(require_bound_case(case_id));
    {
        auto context = QM_TRY(load_firm_collab_context(true));
        // The order matters: the project is left before the folder is unbound. If leaving fails,
        // the loop stops with the folder still bound, so the request can be repeated. If only
        // unbinding fails, the error comes back with the project already left.
        for (const std::vector<std::string>& words : {std::vector<std::string>{"project", "leave"},
                                                      std::vector<std::string>{"unbind"}}) {
            auto ran = QM_TRY(run_in_bound_folder(context, lookup, k60, {}, words));
            // This runner hands back the reply and the exit code unjudged, unlike
            // run_collab_checked, so a refusal by the tool has to be detected here.
            if (!envelope_ok(ran.reply, ran.exit_code)) return std::unexpected(envelope_error(ran.reply, ran.exit_code));
        }
    }
    poll_firm_collab_once();
    return {};
}

// ---------------------------------------------------------------- messages

Result<Json> firm_collab_inbox(bool all) {
    QM_TRY(firm_collab_gate());
    auto context = QM_TRY(load_firm_collab_context(true));
    // Passes an explicit limit of 200, which the background poll does not, so this list and the
    // unread count come from differently limited requests.
    std::vector<std::string> options{"--limit", "200"};
    if (all) options.push_back("--all");
    const Json reply = QM_TRY(run_collab_checked(context, k60, options, {"inbox"}, context.home));
    Json out = Json::array();
    for (const auto& m : read_messages(reply)) out.push_back(message_json(m));
    return out;
}

Result<Json> firm_collab_mark_read(const std::vector<std::int64_t>& ids) {
    QM_TRY(firm_collab_gate());
    // Accepts 1 to 500 positive ids and refuses the whole request before the tool runs if one is
    // wrong: {3, 0} marks nothing, not even 3.
    if (ids.empty() || ids.size() > 500 || std::any_of(ids.begin(), ids.end(), [](std::int64_t id) { return id <= 0; })) {
        return coded("firm_collab_bad_input", "留言编号不对");
    }
    std::int64_t marked = 0;
    {
        auto context = QM_TRY(load_firm_collab_context(true));
        std::vector<std::string> words{"read"};
        for (auto id : ids) words.push_back(std::to_string(id));
        const Json reply = QM_TRY(run_collab_checked(context, k60, {}, words, context.home));
        // A successful run whose reply lacks the number is answered as 0 marked, not as an error.
        marked = reply_int(reply, "marked").value_or(0);
    }
    poll_firm_collab_once();
    return Json{{"marked", marked}};
}

Result<Json> firm_collab_users() {
    QM_TRY(firm_collab_gate());
    auto context = QM_TRY(load_firm_collab_context(true));
    const Json reply = QM_TRY(run_collab_checked(context, k60, {}, {"users"}, context.home));
    Json out = Json::array();
    // A reply without a user list gives an empty array, and entries that are not objects are
    // skipped, so one odd entry does not lose the rest.
    if (auto list = reply.find("users"); list != reply.end() && list->is_array()) {
        for (const auto& u : *list) {
            if (u.is_object()) out.push_back(user_json(read_user(u)));
        }
    }
    return out;
}

// ---------------------------------------------------------------- projects

std::vector<FirmProject> read_projects_reply(const Json& reply) {
    std::vector<FirmProject> out;
    if (!reply.is_object()) return out;
    auto list = reply.find("projects");
    if (list == reply.end() || !list->is_array()) return out;
    for (const auto& p : *list) {
        auto id = reply_int(p, "id");
        // An entry without a number is dropped, because binding, reuse and the member calls all
        // address a project by its id.
        if (!id) continue;
        FirmProject project{*id, reply_text(p, "name"), reply_text(p, "role"), {}};
        // Without an owner object the owner stays empty, and the reuse search, which compares the
        // owner's login, will not take the project for the user's own.
        if (auto o = p.find("owner"); o != p.end() && o->is_object()) project.owner = read_user(*o);
        out.push_back(std::move(project));
    }
    return out;
}

Json project_json(const FirmProject& p) {
    Json out = Json::object();
    out["id"] = p.id;
    out["name"] = p.name;
    out["role"] = p.role;
    out["owner"] = user_json(p.owner);
    return out;
}

// Checks every login, drops repeats and keeps the order of first appearance. The comparison uses
// the checked text, and the limit of 50 applies after repeats are gone: 60 entries that name 50
// different logins pass, 51 different ones do not.
Result<std::vector<std::string>> check_invite_logins(const std::vector<std::string>& logins) {
    std::vector<std::string> out;
    for (const auto& raw : logins) {
        std::string login = QM_TRY(check_input_text(raw, "登录名", 64));
        if (std::find(out.begin(), out.end(), login) == out.end()) out.push_back(std::move(login));
    }
    if (out.empty()) return coded("firm_collab_bad_input", "请选择要加的同事");
    if (out.size() > 50) return coded("firm_collab_bad_input", "一次加的同事太多了");
    return out;
}

// Finds a project that an earlier invitation created but could not bind. It must be owned by this
// login, carry the same name and not be in `bound`. Only the listed name is trimmed here, so
// `name` has to come without outer spaces. Of several matches the highest id wins: 12 and 31 give
// 31.
std::optional<std::int64_t> find_reusable_project(const std::vector<FirmProject>& projects, std::string_view own_login,
                                                  std::string_view name, const std::vector<std::int64_t>& bound) {
    std::optional<std::int64_t> best;
    for (const auto& p : projects) {
        if (p.role != "owner" || p.owner.login != own_login || core::trim_unicode_whitespace(p.name) != name) continue;
        if (std::find(bound.begin(), bound.end(), p.id) != bound.end()) continue;
        best = std::max(best.value_or(p.id), p.id);
    }
    return best;
}

namespace {

// `out_name` may be null when the caller does not need the name. Otherwise it receives the name
// from the reply, or the requested one if the reply has none.
Result<std::int64_t> create_project_id(const FirmCollabContext& context, const std::string& name, std::string* out_name) {
    const Json reply = QM_TRY(run_collab_checked(context, k60, {"--by-human"}, {"project", "create", name}, context.home));
    auto p = reply.find("project");
    std::optional<std::int64_t> id;
    if (p != reply.end() && p->is_object()) id = reply_int(*p, "id");
    // Without an id nothing further can be done with the project, so this is an error even though
    // the run itself succeeded.
    if (!id) return coded("firm_collab_cli_failed", "命令行没有返回新项目的编号");
    if (out_name) *out_name = p->contains("name") && (*p)["name"].is_string() ? reply_text(*p, "name") : name;
    return *id;
}

Result<std::vector<FirmMember>> project_members(const FirmCollabContext& context, std::int64_t id) {
    const Json reply =
        QM_TRY(run_collab_checked(context, k60, {"-p", std::to_string(id)}, {"project", "members"}, context.home));
    return read_members(reply);
}

}  // namespace

Result<Json> firm_collab_create_project(std::string_view raw_name) {
    QM_TRY(firm_collab_gate());
    const std::string name = QM_TRY(check_input_text(raw_name, "项目名称", 100));
    auto context = QM_TRY(load_firm_collab_context(true));
    std::string final_name;
    const std::int64_t id = QM_TRY(create_project_id(context, name, &final_name));
    // The name comes from the reply where it has one, so it can differ from what the user typed.
    return Json{{"id", id}, {"name", final_name}};
}

Result<Json> firm_collab_projects() {
    QM_TRY(firm_collab_gate());
    auto context = QM_TRY(load_firm_collab_context(true));
    const Json reply = QM_TRY(run_collab_checked(context, k60, {}, {"projects"}, context.home));
    Json out = Json::array();
    for (const auto& p : read_projects_reply(reply)) out.push_back(project_json(p));
    return out;
}

Result<Json> firm_collab_members(std::int64_t project_id) {
    QM_TRY(firm_collab_gate());
    auto context = QM_TRY(load_firm_collab_context(true));
    Json out = Json::array();
    for (const auto& m : QM_TRY(project_members(context, project_id))) out.push_back(member_json(m));
    return out;
}

// Unlike the invitation, this reports a colleague who is already a member as an error, because the
// tool's error is passed on unchanged.
Result<void> firm_collab_add_member(std::int64_t project_id, std::string_view raw_login) {
    QM_TRY(firm_collab_gate());
    const std::string login = QM_TRY(check_input_text(raw_login, "登录名", 64));
    auto context = QM_TRY(load_firm_collab_context(true));
    QM_TRY(run_collab_checked(context, k60, {"-p", std::to_string(project_id)}, {"project", "add", login}, context.home));
    return {};
}

// Leaves by project id alone, so it works for a project that no case is bound to;
// firm_collab_leave_case needs a bound case and also unbinds it.
Result<void> firm_collab_decline(std::int64_t project_id) {
    QM_TRY(firm_collab_gate());
    {
        auto context = QM_TRY(load_firm_collab_context(true));
        QM_TRY(run_collab_checked(context, k60, {"-p", std::to_string(project_id)}, {"project", "leave"}, context.home));
    }
    poll_firm_collab_once();
    return {};
}

Result<Json> firm_collab_invite_to_case(std::string_view case_id, std::string_view project_name,
                                        const std::vector<std::string>& raw_logins) {
    QM_TRY(firm_collab_gate());
    // The logins are checked before anything reaches the server, so a wrong one does not leave a
    // new project behind.
    const std::vector<std::string> logins = QM_TRY(check_invite_logins(raw_logins));
    Json out = Json::object();
    {
        auto context = QM_TRY(load_firm_collab_context(true));
        auto existing = QM_TRY(load_case_binding(context.home, case_id));
        CaseBinding binding;
        std::int64_t project_id = 0;
        if (existing) {
            // A bound case keeps its project, and the given project name is then neither checked
            // nor used.
            binding = existing->binding;
            project_id = binding.project_id;
        } else {
            const std::string name = QM_TRY(check_input_text(project_name, "项目名称", 100));
            if (!context.config) return coded("firm_collab_not_logged_in", "这台电脑还没有登录团队协同");
            const Json listed = QM_TRY(run_collab_checked(context, k60, {}, {"projects"}, context.home));
            // Collects the projects already tied to a folder here. Only records of the same server
            // and login count, since the same id on another server is a different project.
            std::vector<std::int64_t> bound;
            for (const auto& r : list_firm_collab_folder_records(context.home)) {
                if (r.server == context.config->server && r.login == context.config->login) bound.push_back(r.project_id);
            }
            // Reuse comes before creation, so repeating a request whose binding failed does not
            // create a second project of the same name.
            if (auto reuse = find_reusable_project(read_projects_reply(listed), context.config->login, name, bound)) {
                project_id = *reuse;
            } else {
                project_id = QM_TRY(create_project_id(context, name, nullptr));
            }
            auto bound_case = bind_case_to_project(context, project_id, case_id);
            if (!bound_case) {
                // Keeps the original error code for the caller but adds the project's name and id
                // to the message. The project stays on the server unbound, which is what lets the
                // next try find it again.
                return std::unexpected(base::new_coded_error_owned(
                    bound_case.error().code, "项目「" + name + "」（编号 " + std::to_string(project_id) +
                                                 "）已在服务器上建好，但绑定本案没有成功：" + bound_case.error().message +
                                                 "。再点一次会接着用这个项目。"));
            }
            binding = bound_case->binding;
        }
        Json added = Json::array();
        // Logins are added one by one. Someone who is already a member is passed over and not
        // listed in `added`: with a a member and b new, `added` holds only b. Any other error ends
        // the request, but those added before it stay members, so a repeat passes over them and
        // goes on.
        for (const auto& login : logins) {
            auto ran = run_collab_checked(context, k60, {"-p", std::to_string(project_id)}, {"project", "add", login},
                                          context.home);
            if (ran) {
                added.push_back(login);
            } else if (ran.error().code != "firm_collab_already_member") {
                return std::unexpected(base::new_coded_error_owned(
                    ran.error().code, "加「" + login + "」没有成功：" + ran.error().message));
            }
        }
        Json members = Json::array();
        // The members are fetched after the additions, so the answer shows the tool's own list,
        // including people who were there before.
        for (const auto& m : QM_TRY(project_members(context, project_id))) members.push_back(member_json(m));
        // The log line carries the project id and two counts, without logins or the case title.
        // `requested` counts logins after repeats were dropped, so it exceeds `added` by the
        // number who were already members.
        base::append_diagnostic_log_line("[firm-collab] invite_to_case project=" + std::to_string(project_id) +
                                         " requested=" + std::to_string(logins.size()) +
                                         " added=" + std::to_string(added.size()));
        out["binding"] = case_binding_json(binding);
        out["members"] = members;
        out["added"] = added;
    }
    poll_firm_collab_once();
    return out;
}

}  // namespace qm::firm_collab
