/*
 * Reads the comments and tracked changes of a .docx in a session's working folder and reports them
 * with the file's resolved path. One private reader does the work: it checks access to the
 * session, resolves the path, opens and reads the file, then parses the bytes on a pool thread.
 * The coded wrapper adds the hash comparison, and the plain wrapper keeps just the failure's
 * sentence. The panel command, the agent's tool and the check of a message's file references all
 * go through these wrappers. No result is kept between calls, so each inspection reads the file
 * again.
 */
#include "casework/independent_pi/annotations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/host_dispatch.h"
#include "casework/independent_pi/previews.h"
#include "casework/independent_pi/session_files.h"
#include "casework/independent_pi/session_views.h"
#include "casework/independent_pi/store.h"
#include "foundation/platform/files.h"

namespace qm::independent_pi {

struct InspectAnnotationsInput {
    std::string session_id;
    std::string path;
    // nullopt turns the hash comparison off; any present value, even an empty one, is compared.
    std::optional<std::string> expected_file_hash;
};

}  // namespace qm::independent_pi

namespace qm::core {
using namespace qm::independent_pi;
template <>
struct JsonRecord<InspectAnnotationsInput> {
    static constexpr std::string_view name = "InspectAnnotationsInput";
    // A misspelt expectedFileHash must fail the parse; if it were ignored, the stale check would
    // silently not run.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&InspectAnnotationsInput::session_id>("sessionId"),
        json_field<&InspectAnnotationsInput::path>("path"),
        json_field<&InspectAnnotationsInput::expected_file_hash>("expectedFileHash", {.use_default = true}),
    };
};
}  // namespace qm::core

namespace qm::independent_pi {

namespace fs = std::filesystem;
using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// The file read and its marks, before any hash is compared.
std::expected<DocxAnnotationInspection, std::string> read_session_docx_annotations(const db::V5Database& database,
                                                                                   std::string_view session_id,
                                                                                   std::string_view path) {
    // Access comes before any look at the path, so a refused session learns nothing about which
    // files exist.
    if (auto access = check_session_task_access(database, session_id); !access) return std::unexpected(access.error());
    auto space = resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    auto session = load_independent_pi_session(database, *space, session_id);
    if (!session) return std::unexpected(session.error());
    // The folder comes from the stored session, not from the caller, and has to pass validation
    // before a path is resolved against it.
    auto cwd = validate_agent_working_directory(session->cwd_path);
    if (!cwd) return std::unexpected(cwd.error());
    auto resolved = resolve_agent_path(*cwd, path);
    if (!resolved) return std::unexpected(resolved.error());
    const std::string extension = resolved->extension().string();
    // The resolved path's last extension decides, in lower case: a.DOCX passes, while a.docx.pdf
    // yields .pdf and is refused.
    if (core::ascii_lower(extension) != ".docx") return std::unexpected(std::string("审阅检查只支持 DOCX 文件"));
    // File names on disk may be arbitrary bytes, but this path is returned as JSON text, which has
    // to be UTF-8.
    if (!core::is_valid_utf8(resolved->native())) return std::unexpected(std::string("文件路径无法表示为文本"));

    // Metadata, size and bytes all come from this one handle, so the hash
    // below is the hash of exactly what was inspected.
    const int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // With O_NOFOLLOW a symlink as the last path component fails with ELOOP. The path was
        // already resolved, so this catches a link put there between resolving and opening.
        if (errno == ELOOP) return std::unexpected(std::string("只能检查文件"));
        return std::unexpected(std::string("文件不存在或不可读"));
    }
    // Closes the descriptor on the early returns below; fd itself stays a borrowed copy for fstat
    // and the read.
    platform::UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string("文件不可读"));
    // Opening a directory read-only succeeds, so a folder named dir.docx gets this far and has to
    // be refused by its type.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("只能检查文件"));
    auto bytes = read_preview_bytes(fd, "inspect_docx_annotations");
    // The content is in memory by now, so the descriptor is released before the wait on the pool,
    // whether or not the read succeeded.
    owned.reset();
    if (!bytes) return std::unexpected(bytes.error());

    // The bytes are moved into the task, which therefore refers to nothing in this frame. The
    // calling thread still blocks until the task ends.
    auto task = core::WorkerPool::shared().submit(
        [bytes = std::move(*bytes)] { return word_review::read_docx_annotations(bytes); });
    auto finished = task.wait();
    // Two results are nested here: the outer one says whether the task completed, the inner one
    // whether the reader accepted the document. Both must be checked before the double dereference
    // below.
    if (!finished) return std::unexpected(std::string("Word 审阅检查未完成"));
    if (!*finished) return std::unexpected(finished->error());
    return DocxAnnotationInspection{resolved->string(), std::move(**finished)};
}

}  // namespace

// Every failure of the reader gets the one rejection code, and the stale code is kept for a hash
// mismatch on a file that was read and parsed. A wrong file type therefore reports a rejection
// even when a hash was passed.
std::expected<DocxAnnotationInspection, base::CodedError> inspect_independent_docx_annotations_coded(
    const db::V5Database& database, std::string_view session_id, std::string_view path,
    const std::optional<std::string>& expected_file_hash) {
    auto inspection = read_session_docx_annotations(database, session_id, path);
    if (!inspection) return std::unexpected(base::new_coded_error_owned(kInspectionRejectedCode, std::move(inspection.error())));
    // An exact string comparison, so the same digest in upper case counts as a mismatch.
    if (expected_file_hash && *expected_file_hash != inspection->report.file_hash)
        return std::unexpected(base::new_coded_error(kStaleInspectionCode, kStaleInspection));
    return std::move(*inspection);
}

std::expected<DocxAnnotationInspection, std::string> inspect_independent_docx_annotations(
    const db::V5Database& database, std::string_view session_id, std::string_view path,
    const std::optional<std::string>& expected_file_hash) {
    auto inspection = inspect_independent_docx_annotations_coded(database, session_id, path, expected_file_hash);
    if (!inspection) return std::unexpected(std::move(inspection.error().message));
    return std::move(*inspection);
}

core::Json docx_annotation_inspection_json(const DocxAnnotationInspection& inspection) {
    core::Json out = core::Json::object();
    out["resolvedPath"] = inspection.resolved_path;
    core::Json report = word_review::docx_annotation_report_json(inspection.report);
    // Lifts the report's keys to the top level beside resolvedPath, which was inserted first. A
    // report key of that same name would overwrite the path.
    for (auto& [key, value] : report.items()) out[key] = std::move(value);
    return out;
}

namespace {

CommandAnswer inspect_docx_annotations(CommandCall& call) {
    const auto input = QM_TRY(call.arg<InspectAnnotationsInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto inspection =
        inspect_independent_docx_annotations_coded(*database, input.session_id, input.path, input.expected_file_hash);
    if (!inspection) {
        // The log line carries the code alone; the sentence goes to the caller, and neither the
        // path nor the session id is written.
        base::append_diagnostic_log_line("[independent-pi] inspect_docx_annotations failed category=" +
                                         inspection.error().code);
        return CommandAnswer::failure(std::move(inspection.error().message));
    }
    return CommandAnswer(docx_annotation_inspection_json(*inspection));
}

}  // namespace

IndependentToolOutcome docx_inspect_annotations_arm(const core::Json& args, const IndependentToolContext& context) {
    const auto it = args.is_object() ? args.find("path") : args.end();
    const std::string path = it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    // A missing, non-string or empty path arrives here as an empty string and shares the refusal
    // of a relative one. The panel command has no such rule and passes relative names on to the
    // resolver.
    if (path.empty() || !std::filesystem::path(path).is_absolute())
        return {"请提供当前会话目录内 DOCX 的绝对路径", true};
    if (!context.application || !context.database) return {"无法核对会话文件授权，请重新打开会话", true};
    // The agent's call carries no hash it saw, so no stale-view refusal.
    auto inspection = inspect_independent_docx_annotations(*context.database, context.session_id, path, std::nullopt);
    if (!inspection) return {inspection.error(), true};
    // dump() throws on text that is not valid UTF-8, and the report carries text from the
    // document. The catch turns that into an ordinary tool error.
    try {
        return {docx_annotation_inspection_json(*inspection).dump(), false};
    } catch (const std::exception&) {
        base::append_diagnostic_log_line("[independent-pi] inspect_docx_annotations host serialization failed");
        return {"审阅回执生成失败", true};
    }
}

agent_protocol::PiToolDefinition docx_inspect_annotations_definition() {
    agent_protocol::PiToolDefinition d;
    d.name = "docx_inspect_annotations";
    d.description =
        "列出会话目录里一个 Word（.docx）文件的批注、修订和脚注：每条带它锚定的正文段号（与 docx_read 的 [#n] 相同）。"
        "path 是 .docx 的绝对路径。只读，不改文件。";
    d.parameters.value = core::Json{{"type", "object"},
                                    {"additionalProperties", false},
                                    {"required", {"path"}},
                                    {"properties", {{"path", {{"type", "string"}, {"description", ".docx 文件的绝对路径"}}}}}};
    return d;
}

void register_annotation_commands(commands::CommandTable& table) {
    table.add_async("independent_pi_inspect_docx_annotations", inspect_docx_annotations);
}

// All or nothing: the first binding that fails ends the call with its message, and the ones
// accepted before it are discarded.
std::expected<std::vector<ReviewBinding>, std::string> accept_review_bindings(
    const db::V5Database& database, std::string_view session_id, const std::vector<ReviewBinding>& bindings) {
    // Checked before the loop because each entry, duplicates included, costs a full read and parse
    // of its file.
    if (bindings.size() > kMaxReviewBindings) return std::unexpected(std::string("审阅引用最多 50 条"));
    std::vector<ReviewBinding> accepted;
    for (const auto& binding : bindings) {
        const fs::path given(binding.path);
        if (!given.is_absolute()) return std::unexpected(std::string("审阅引用路径无效，请刷新后重新选择。"));
        auto inspected = inspect_independent_docx_annotations(database, session_id, binding.path, binding.file_hash);
        if (!inspected) return std::unexpected(inspected.error());
        // The canonical file must be the one named: a link or another
        // spelling would bind a version under a path nobody referenced.
        const fs::path resolved(inspected->resolved_path);
        if (resolved != given) return std::unexpected(std::string("审阅引用文件已变化，请刷新后重新选择。"));
        bool duplicate = false;
        for (const auto& earlier : accepted) {
            if (fs::path(earlier.path) != resolved) continue;
            // Each binding has just matched the file on disk, so two different hashes get here
            // only if the file changed between the two inspections. Otherwise the second binding
            // already failed above as stale.
            if (earlier.file_hash != binding.file_hash)
                return std::unexpected(std::string("同一文件引用了不同版本，请刷新后重新选择。"));
            duplicate = true;
        }
        // Keeps the order of first mention: references to A, B, A give A, B.
        if (!duplicate) accepted.push_back({resolved.string(), binding.file_hash});
    }
    return accepted;
}

}  // namespace qm::independent_pi
