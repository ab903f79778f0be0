/*
 * Handles the commands that create and list agent sessions, change their working folder, preview
 * files from it and run turns in them. A handler decodes its "input" argument through the
 * JsonRecord tables below, takes the database or runtime from the call's managed state, and
 * returns the text of the first check that fails. Session handlers resolve the personal data space
 * and answer with a session view built from the stored row. Preview handlers go from the stored
 * working folder to a resolved path and then to an open descriptor. Sending, compacting and
 * steering gather their dependencies with turn_services, while cancelling talks to the runtime
 * directly. The table filled at the end of the file is what makes the handlers reachable.
 */
#include "casework/independent_pi/commands.h"
#include "casework/independent_pi/annotations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/runtime.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/session_files.h"
#include "casework/independent_pi/session_views.h"
#include "casework/independent_pi/previews.h"
#include "casework/independent_pi/transcript.h"
#include "casework/independent_pi/store.h"
#include "casework/independent_pi/turn.h"
#include "foundation/credentials/credential_broker.h"
#include "case/material_access/material_access.h"
#include "case/materials/rule_exclusions.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::independent_pi {

struct CreateIndependentPiSessionInput {
    std::string cwd_path;
    std::optional<std::string> title;
};
struct CreateIndependentPiChatSessionInput {
    std::optional<std::string> title;
};
// Carries no title and no folder: the handler uses the default title and derives the folder from
// the case.
struct CreateIndependentPiCaseSessionInput {
    std::string case_id;
};
struct ListIndependentPiSessionsInput {
    bool archived = false;
};
struct UpdateIndependentPiCwdInput {
    std::string session_id;
    std::string cwd_path;
};

// A turn needs text or at least one image, which send_message checks after trimming. resend_of is
// the id of a row in independent_pi_failed_sends that this message replaces; the row goes only
// once the new turn has been accepted.
struct SendIndependentPiMessageInput {
    std::string session_id;
    std::string message;
    std::vector<IndependentPiImageInput> images;
    std::vector<ReviewBinding> review_bindings;
    std::optional<std::string> resend_of;
};
struct IndependentPiSessionIdInput {
    std::string session_id;
};

}  // namespace qm::independent_pi

namespace qm::core {
using namespace qm::independent_pi;
// These specialisations sit in qm::core because the language requires a specialisation to be
// declared in a namespace that encloses the primary template. The quoted keys are the wire names
// and differ from the C++ names, so renaming a member leaves the protocol alone, while changing a
// key breaks its senders.
template <>
struct JsonRecord<IndependentPiImageInput> {
    static constexpr std::string_view name = "IndependentPiImageInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&IndependentPiImageInput::data_base64>("dataBase64"),
        json_field<&IndependentPiImageInput::mime_type>("mimeType"),
    };
};
template <>
struct JsonRecord<ReviewBinding> {
    static constexpr std::string_view name = "ReviewBinding";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ReviewBinding::path>("path"),
        json_field<&ReviewBinding::file_hash>("fileHash"),
    };
};
// Only sessionId and message lack use_default. A sender that leaves out the other three gets empty
// lists and no resend id.
template <>
struct JsonRecord<SendIndependentPiMessageInput> {
    static constexpr std::string_view name = "SendIndependentPiMessageInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&SendIndependentPiMessageInput::session_id>("sessionId"),
        json_field<&SendIndependentPiMessageInput::message>("message"),
        json_field<&SendIndependentPiMessageInput::images>("images", {.use_default = true}),
        json_field<&SendIndependentPiMessageInput::review_bindings>("reviewBindings", {.use_default = true}),
        json_field<&SendIndependentPiMessageInput::resend_of>("resendOf", {.use_default = true}),
    };
};
template <>
struct JsonRecord<IndependentPiSessionIdInput> {
    static constexpr std::string_view name = "IndependentPiSessionIdInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&IndependentPiSessionIdInput::session_id>("sessionId"),
    };
};
template <>
struct JsonRecord<CancelIndependentPiRunInput> {
    static constexpr std::string_view name = "CancelIndependentPiRunInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CancelIndependentPiRunInput::session_id>("sessionId"),
        json_field<&CancelIndependentPiRunInput::request_id>("requestId", {.use_default = true}),
    };
};
template <>
struct JsonRecord<SteerIndependentPiInput> {
    static constexpr std::string_view name = "SteerIndependentPiInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&SteerIndependentPiInput::session_id>("sessionId"),
        json_field<&SteerIndependentPiInput::content>("content"),
        json_field<&SteerIndependentPiInput::images>("images", {.use_default = true}),
    };
};
template <>
struct JsonRecord<CreateIndependentPiSessionInput> {
    static constexpr std::string_view name = "CreateIndependentPiSessionInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CreateIndependentPiSessionInput::cwd_path>("cwdPath"),
        json_field<&CreateIndependentPiSessionInput::title>("title", {.use_default = true}),
    };
};
template <>
struct JsonRecord<CreateIndependentPiChatSessionInput> {
    static constexpr std::string_view name = "CreateIndependentPiChatSessionInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CreateIndependentPiChatSessionInput::title>("title", {.use_default = true}),
    };
};
template <>
struct JsonRecord<CreateIndependentPiCaseSessionInput> {
    static constexpr std::string_view name = "CreateIndependentPiCaseSessionInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CreateIndependentPiCaseSessionInput::case_id>("caseId"),
    };
};
template <>
struct JsonRecord<ListIndependentPiSessionsInput> {
    static constexpr std::string_view name = "ListIndependentPiSessionsInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ListIndependentPiSessionsInput::archived>("archived", {.use_default = true}),
    };
};
template <>
struct JsonRecord<UpdateIndependentPiCwdInput> {
    static constexpr std::string_view name = "UpdateIndependentPiCwdInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&UpdateIndependentPiCwdInput::session_id>("sessionId"),
        json_field<&UpdateIndependentPiCwdInput::cwd_path>("cwdPath"),
    };
};
}  // namespace qm::core

namespace qm::independent_pi {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;
namespace fs = std::filesystem;

namespace {

// Takes the text by value and moves it on, so a caller that still needs the text must use it
// before this call.
CommandAnswer refuse(std::string text) { return CommandAnswer::failure(std::move(text)); }

// Without a registered runtime nothing can be running, so a null pointer gives false and not an
// error.
bool running_now(const CommandCall& call, std::string_view session_id) {
    const auto* runtime = call.managed_state().get<IndependentPiRuntime>();
    return runtime && runtime->is_running(session_id);
}

// The running flag comes from the caller. The handlers that create a session pass false because no
// turn has been submitted for a row they have just inserted.
CommandAnswer view_answer(const db::V5Database& database, const IndependentPiSession& session, bool running) {
    return CommandAnswer(session_view_json(attach_linked_case_summary(database, session, running)));
}

// The insert comes last, so a refused acknowledgement, folder or data space leaves no row behind.
// Only an absent title gets the default; an empty or blank one is passed on as it came, unlike in
// create_chat_session.
CommandAnswer create_session(CommandCall& call) {
    const auto input = QM_TRY(call.arg<CreateIndependentPiSessionInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    if (auto ack = require_risk_acknowledgement(); !ack) return refuse(ack.error());
    auto cwd = check_session_working_directory(input.cwd_path);
    if (!cwd) return refuse(cwd.error());
    auto space = resolve_personal_data_space(*database);
    if (!space) return refuse(space.error());
    auto session = insert_independent_pi_session(*database, *space, input.title.value_or(std::string(kDefaultSessionTitle)),
                                                 cwd->string(), "", std::nullopt);
    if (!session) return refuse(session.error());
    return view_answer(*database, *session, false);
}

// The folder is not chosen by the sender but comes from ensure_default_chat_workspace. The
// acknowledgement is checked first, so a refusal there means the workspace call is never made.
CommandAnswer create_chat_session(CommandCall& call) {
    const auto input = QM_TRY(call.arg<CreateIndependentPiChatSessionInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    if (auto ack = require_risk_acknowledgement(); !ack) return refuse(ack.error());
    auto cwd = ensure_default_chat_workspace();
    if (!cwd) return refuse(cwd.error());
    auto space = resolve_personal_data_space(*database);
    if (!space) return refuse(space.error());
    // Absent and blank titles end up the same: a missing title becomes "", and "  " trims to "",
    // so both take the default, while " Notes " is stored as "Notes".
    std::string title = core::trim_copy(input.title.value_or(""), core::is_ascii_whitespace);
    if (title.empty()) title = kDefaultSessionTitle;
    auto session = insert_independent_pi_session(*database, *space, title, cwd->string(), "", std::nullopt);
    if (!session) return refuse(session.error());
    return view_answer(*database, *session, false);
}

// Both the folder and the link to the case come from the case id, which goes in as the last insert
// argument where the other two creators pass nullopt. The data space is resolved before the folder
// because the folder lookup needs it.
CommandAnswer create_case_session(CommandCall& call) {
    telemetry::count_feature("action:independent_pi_case_session");
    const auto input = QM_TRY(call.arg<CreateIndependentPiCaseSessionInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    if (auto ack = require_risk_acknowledgement(); !ack) return refuse(ack.error());
    auto space = resolve_personal_data_space(*database);
    if (!space) return refuse(space.error());
    // Used for the two steps that depend on the case, so that their failures also reach the
    // diagnostic log. The log line is built first because the text is moved away into the refusal.
    const auto failed = [](std::string text) {
        base::append_diagnostic_log_line("[independent-pi] operation=create_case_session failed: " + text);
        return refuse(std::move(text));
    };
    // The trimmed id serves both the folder lookup and the insert, so the stored link matches the
    // case whose folder was found.
    const std::string case_id = core::trim_copy(input.case_id, core::is_ascii_whitespace);
    auto cwd = resolve_case_originals_folder(*database, *space, case_id);
    if (!cwd) return failed(cwd.error());
    auto session = insert_independent_pi_session(*database, *space, kDefaultSessionTitle, cwd->string(), "", case_id);
    if (!session) return failed(session.error());
    return view_answer(*database, *session, false);
}

CommandAnswer list_sessions(CommandCall& call) {
    const auto input = QM_TRY(call.arg<ListIndependentPiSessionsInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto space = resolve_personal_data_space(*database);
    if (!space) return refuse(space.error());
    auto rows = list_session_rows(*database, *space, input.archived);
    if (!rows) return refuse("读取独立 Pi 会话目录失败：" + rows.error());
    // The running ids are fetched once, before the loop, so the rows are all judged against the
    // same snapshot. With no runtime the set stays empty and each session is shown as not running.
    std::set<std::string> running;
    if (const auto* runtime = call.managed_state().get<IndependentPiRuntime>()) running = runtime->running_sessions();
    core::Json out = core::Json::array();
    for (const auto& row : *rows)
        out.push_back(session_view_json(attach_linked_case_summary(*database, row, running.contains(row.id))));
    return CommandAnswer(std::move(out));
}

// Checks run from the session's scope through acknowledgement and running state to the new folder,
// and the row is touched only after all of them pass.
CommandAnswer update_cwd(CommandCall& call) {
    const auto input = QM_TRY(call.arg<UpdateIndependentPiCwdInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto scope = resolve_session_scope(*database, input.session_id);
    if (!scope) return refuse(scope.error());
    // There are two layers here: the test above catches a failed lookup, and this one an engaged
    // value, which means that the session is bound. A bound session keeps the folder it was
    // created with.
    if (*scope) return refuse("专项会话已绑定项目或任务，不能在这里更换工作目录。");
    if (auto ack = require_risk_acknowledgement(); !ack) return refuse(ack.error());
    if (running_now(call, input.session_id)) return refuse("正在运行时不能改工作目录");
    auto cwd = check_session_working_directory(input.cwd_path);
    if (!cwd) return refuse(cwd.error());
    auto space = resolve_personal_data_space(*database);
    if (!space) return refuse(space.error());
    {
        // The connection lives only inside this block, so it is gone before
        // load_independent_pi_session is handed the database again.
        auto conn = database->acquire();
        if (!conn) return refuse("更新独立 Pi 工作目录失败：" + conn.error().text());
        // The data space is part of the key, so an id that belongs to another space matches
        // nothing and changes nothing.
        auto changed = (*conn)->execute(
            "UPDATE independent_pi_sessions SET cwd_path = ?1, updated_at = ?2 WHERE data_space_id = ?3 AND id = ?4",
            cwd->string(), core::now_rfc3339(), *space, input.session_id);
        if (!changed) return refuse("更新独立 Pi 工作目录失败：" + changed.error().text());
        // An UPDATE that matches no row still succeeds in SQL, so the row count is what tells an
        // unknown session from a changed one.
        if (*changed == 0) return refuse("找不到这个独立 Pi 会话");
    }
    // Reads the row back so that the answer shows the stored folder and the new updated_at. The
    // running flag can be false because a running session was turned away above.
    auto session = load_independent_pi_session(*database, *space, input.session_id);
    if (!session) return refuse(session.error());
    return view_answer(*database, *session, false);
}

// The session's working folder, checked and in canonical form.
std::expected<fs::path, std::string> canonical_session_cwd(const db::V5Database& database, std::string_view session_id,
                                                           std::string_view log_step) {
    auto space = resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    auto session = load_independent_pi_session(database, *space, session_id);
    if (!session) return std::unexpected(session.error());
    // The stored path is validated again on each use, since the folder may have been moved or
    // removed after it was saved.
    auto cwd = validate_agent_working_directory(session->cwd_path);
    if (!cwd) return std::unexpected(cwd.error());
    std::error_code ec;
    // Links and ".." are resolved here because read_binary_file later compares paths purely as
    // text; a folder that still contained a link would not match the real path of a file inside
    // it. The error_code overload reports a missing folder as a value where the other one would
    // throw.
    fs::path canonical = fs::canonical(*cwd, ec);
    if (ec) {
        const std::string kind = io_kind_text(ec.value());
        base::append_diagnostic_log_line("[independent-pi] " + std::string(log_step) + " cwd_resolve failed kind=" + kind);
        return std::unexpected("工作目录无法解析（" + kind + "）");
    }
    return canonical;
}

// Metadata of a resolved file: refuses folders and unreadable entries.
std::expected<struct stat, std::string> file_metadata(const fs::path& path, std::string_view log_step) {
    struct stat st {};
    // stat follows links, so the result describes the target. errno is read at once, before the
    // logging below can overwrite it.
    if (::stat(path.c_str(), &st) != 0) {
        const std::string kind = io_kind_text(errno);
        base::append_diagnostic_log_line("[independent-pi] " + std::string(log_step) + " metadata failed kind=" + kind);
        return std::unexpected("文件不存在或不可读（" + kind + "）");
    }
    // Only folders are turned away at this point. Both callers test for a regular file later, on
    // the descriptor they have opened.
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("只能预览文件，不能预览文件夹"));
    return st;
}

// The path is checked before opening and the descriptor after it, and the bytes are then read from
// that same descriptor. The second round is needed because the name may point to another file by
// the time open runs.
CommandAnswer read_binary_file(CommandCall& call) {
    const auto input = QM_TRY(call.arg<IndependentPiTextFileInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // Only a failed lookup matters here; the scope itself is dropped, so bound and unbound
    // sessions can both read files this way. allow_preview_asset is stricter.
    if (auto scope = resolve_session_scope(*database, input.session_id); !scope) return refuse(scope.error());
    auto cwd = canonical_session_cwd(*database, input.session_id, "read_binary_file");
    if (!cwd) return refuse(cwd.error());
    auto path = resolve_session_file_path(*cwd, input.path, input.exact_path);
    if (!path) return refuse(path.error());
    if (auto kind = check_preview_file_kind(*path); !kind) return refuse(kind.error());
    auto st = file_metadata(*path, "read_binary_file");
    if (!st) return refuse(st.error());
    const std::string too_big = "文件超过 20 MB，请用系统打开查看";
    // A file of exactly the cap passes and one byte more is refused. The cast makes the signed
    // st_size comparable with the cap; stat has succeeded, so the size is not an error value.
    if (static_cast<uint64_t>(st->st_size) > kPreviewReadCap) return refuse(too_big);
    // The file checked above is the one read: a link swapped in meanwhile is
    // not followed, and another file in its place is refused.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return refuse("文件不存在或不可读（" + io_kind_text(errno) + "）");
    // Takes over closing the descriptor, so the early returns below need no close of their own.
    // The raw fd stays valid for the calls that follow as long as owned is in scope.
    platform::UniqueFd owned(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return refuse("文件不存在或不可读（" + io_kind_text(errno) + "）");
    std::error_code link_error;
    // On Linux this link names the file that the descriptor really refers to, whatever the
    // requested path points to by now. O_NOFOLLOW covers just the last path component, so a parent
    // folder swapped for a link shows up only here.
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), link_error);
    // With the folder /w/a, an opened /w/a/b.pdf gives "b.pdf", while /w/x.pdf gives "../x.pdf"
    // and is refused by its first component. If the link can't be read, the path stays empty and
    // is refused as well.
    const fs::path inside = link_error ? fs::path() : real.lexically_relative(*cwd);
    // Device and inode together identify a file, so a different file under the same name is caught
    // even if its size is equal. The empty test must stand before the dereference of begin(),
    // which is invalid on an empty path.
    if (!S_ISREG(opened.st_mode) || opened.st_dev != st->st_dev || opened.st_ino != st->st_ino || inside.empty() ||
        *inside.begin() == "..") {
        base::append_diagnostic_log_line("[independent-pi] read_binary_file file changed while opening");
        return refuse(std::string("文件在读取时被替换，请重试"));
    }
    // The same inode can have grown since the first stat, so the cap is applied again to the size
    // seen through the descriptor.
    if (static_cast<uint64_t>(opened.st_size) > kPreviewReadCap) return refuse(too_big);
    auto bytes = read_preview_bytes(fd, "read_binary_file");
    if (!bytes) return refuse(bytes.error());
    base::append_diagnostic_log_line("[independent-pi] read_binary_file bytes=" + std::to_string(bytes->size()));
    return CommandAnswer::bytes(std::move(*bytes));
}

// Answers with the resolved path and, if a grant could be made, an assetUrl. A missing registry or
// a failed open does not refuse the command, so a client must be ready for an answer that has only
// "path".
CommandAnswer allow_preview_asset(CommandCall& call) {
    const auto input = QM_TRY(call.arg<IndependentPiTextFileInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto kind = load_scoped_session(*database, input.session_id);
    if (!kind) return refuse(kind.error());
    // Only sessions without a binding go on from here; any other scope is pointed to its own
    // temporary preview.
    if (*kind != SessionScopeKind::None) return refuse("专项 PDF 请使用经会话核验的临时预览");
    auto cwd = canonical_session_cwd(*database, input.session_id, "preview_asset");
    if (!cwd) return refuse(cwd.error());
    auto path = resolve_session_file_path(*cwd, input.path, input.exact_path);
    if (!path) return refuse(path.error());
    // Comes before the extension test, so a folder named "x.pdf" gets the message about folders.
    auto st = file_metadata(*path, "preview_asset");
    if (!st) return refuse(st.error());
    if (auto pdf = require_pdf_extension(*path); !pdf) return refuse(pdf.error());
    core::Json out = core::Json::object();
    out["path"] = path->string();
    if (auto* allowed = call.managed_state().get<material_access::AllowedOriginals>()) {
        // The window reads exactly this file, from the descriptor opened now.
        const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat opened {};
        if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
            // Ownership of the descriptor passes to the UniqueFd here. The other branch has no
            // owner and must close by hand, and only if open succeeded.
            auto original = material_access::verified_original_of(platform::UniqueFd(fd), opened, *path, "");
            out["assetUrl"] = allowed->allow(std::move(original), path->filename().string());
        } else {
            if (fd >= 0) ::close(fd);
            base::append_diagnostic_log_line("[independent-pi] preview_asset grant failed kind=" + io_kind_text(errno));
        }
    }
    base::append_diagnostic_log_line("[independent-pi] preview_asset pdf=1");
    return CommandAnswer(std::move(out));
}


// Builds the request, checks it, submits it and answers with the request id. The id is returned on
// submission, so it tells the client which turn to follow or cancel, not that the turn has
// finished.
CommandAnswer send_message(CommandCall& call) {
    telemetry::count_feature("action:independent_pi_message");
    const auto input = QM_TRY(call.arg<SendIndependentPiMessageInput>("input"));
    IndependentTurnRequest request;
    request.session_id = input.session_id;
    request.message = std::string(core::trim_unicode_whitespace(input.message));
    request.images = input.images;
    request.review_bindings = input.review_bindings;
    // The check runs on the request's own copy, which is the one submitted, and comes before the
    // image count so that refused images are not counted.
    if (auto images = check_message_images(request.images); !images) return refuse(images.error());
    if (!request.images.empty()) telemetry::count_feature("action:agent_message_image");
    // Either part is enough: an image without text passes, while a message of spaces only has been
    // trimmed to nothing and is refused unless it has an image.
    if (request.message.empty() && request.images.empty()) return refuse("请输入要发给独立 Pi 的内容");
    const TurnServices services = turn_services(call);
    auto request_id = submit_independent_turn(services, request);
    if (!request_id) return refuse(request_id.error());
    // The old entry is removed only after the new turn was accepted, so a refused resend leaves it
    // in place for another try.
    if (input.resend_of) {
        auto space = resolve_personal_data_space(*services.database);
        if (!space) return refuse(space.error());
        auto conn = services.database->acquire();
        // Stays empty on success. A failed connection or delete is only logged, since the turn is
        // already submitted and the client still needs its id. A delete that finds no row also
        // counts as success, so resending the same entry twice does no harm here.
        std::string failure;
        if (!conn) {
            failure = conn.error().text();
        } else if (auto done = (*conn)->execute(
                       "DELETE FROM independent_pi_failed_sends WHERE data_space_id = ?1 AND session_id = ?2 AND id = ?3",
                       *space, input.session_id, *input.resend_of);
                   !done) {
            failure = done.error().text();
        }
        if (!failure.empty())
            base::append_diagnostic_log_line("[independent-pi] operation=consume_failed_send failed: 清掉已重发的提问失败：" +
                                             failure);
    }
    return CommandAnswer(core::Json(*request_id));
}

// Goes through the same submission as a message but with the compaction flag set and no text. The
// test for empty content sits in send_message, so it does not stand in the way here.
CommandAnswer compact_context(CommandCall& call) {
    const auto input = QM_TRY(call.arg<IndependentPiSessionIdInput>("input"));
    IndependentTurnRequest request;
    request.session_id = input.session_id;
    request.compaction = true;
    auto request_id = submit_independent_turn(turn_services(call), request);
    if (!request_id) return refuse(request_id.error());
    return CommandAnswer(core::Json(*request_id));
}

// Needs the runtime itself, so a missing one ends the command with an error, whereas running_now
// reads it as "not running". requestId may be left out by the sender.
CommandAnswer cancel_run(CommandCall& call) {
    const auto input = QM_TRY(call.arg<CancelIndependentPiRunInput>("input"));
    IndependentPiRuntime* runtime = QM_TRY(call.state<IndependentPiRuntime>("runtime"));
    if (auto done = cancel_independent_run(*runtime, input); !done) return refuse(done.error());
    return CommandAnswer::null();
}

// Passes the input on as decoded: unlike send_message it neither trims the text nor checks the
// images, so such rules are up to steer_independent_run. Success is answered with null because no
// new request id arises.
CommandAnswer steer(CommandCall& call) {
    const auto input = QM_TRY(call.arg<SteerIndependentPiInput>("input"));
    if (auto done = steer_independent_run(turn_services(call), input); !done) return refuse(done.error());
    return CommandAnswer::null();
}

}  // namespace

// Collects what a turn needs from the managed state. Database, runtime, broker and host tools are
// taken as shared handles, while paths, ports, overview and program path are copied, so later
// changes to those entries don't reach a bundle already built. It stands outside the unnamed
// namespace so that other sources can build the same bundle.
TurnServices turn_services(const commands::CommandCall& call) {
    const auto& state = call.managed_state();
    TurnServices services;
    services.database = state.shared<db::V5Database>();
    services.runtime = state.shared<IndependentPiRuntime>();
    services.broker = state.shared<credentials::CredentialBroker>();
    // An entry that is not registered leaves its field at the default value, here and for the
    // three other copied ones, so code using the bundle has to cope with defaults.
    if (const auto* paths = state.get<base::V5Paths>()) services.paths = *paths;
    services.host_tools = state.shared<IndependentHostTools>();
    if (const auto* ports = state.get<IndependentTurnPorts>()) services.ports = *ports;
    if (const auto* overview = state.get<case_reads::OverviewReads>()) services.overview = *overview;
    if (const auto* program = state.get<IndependentRuntimeProgram>()) services.program = program->path;
    return services;
}

// The strings are the names clients call, so changing one breaks its callers even though the code
// still compiles. The four calls at the end add the view, preview, annotation and transcript
// commands to the same table, which means names must not clash across those groups.
void register_independent_pi_commands(CommandTable& table) {
    table.add_async("independent_pi_list_sessions", list_sessions);
    table.add_async("independent_pi_create_session", create_session);
    table.add_async("independent_pi_create_chat_session", create_chat_session);
    table.add_async("independent_pi_create_case_session", create_case_session);
    table.add_async("independent_pi_update_cwd", update_cwd);
    table.add_async("independent_pi_read_binary_file", read_binary_file);
    table.add_async("independent_pi_allow_preview_asset", allow_preview_asset);
    table.add_async("independent_pi_send_message", send_message);
    table.add_async("independent_pi_compact_context", compact_context);
    table.add_async("independent_pi_cancel_run", cancel_run);
    table.add_async("independent_pi_steer", steer);
    register_session_view_commands(table);
    register_preview_commands(table);
    register_annotation_commands(table);
    register_transcript_commands(table);
}

}  // namespace qm::independent_pi
