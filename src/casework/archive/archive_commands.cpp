// The archive commands that read case materials: the wizard's stored draft,
// one source file looked at from the archive screen (its path, the file
// manager, the default program, its bytes, the window's view of it), the
// sorting preview with the case's recognised texts and links, a PDF's pages
// with their suggested spans, the sort memory, the pack and the draft
// volume, and the near-duplicate scan. The rules themselves are in the
// archive's other files; these commands gather their inputs from the case's
// verified materials.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "casework/archive/archive.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "documents/export_design/identity.h"
#include "documents/export_pdf/typst_compile.h"
#include "case/extraction/extraction.h"
#include "case/material_access/material_access.h"
#include "casework/archive/preview_grants_internal.h"
#include "casework/archive/archive_commands.h"
#include "casework/archive/archive_summary_model.h"
#include "case/materials/archive_content_checks.h"
#include "case/materials/source_page_count.h"
#include "foundation/db/host_scope.h"

namespace qm::material_access {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;

namespace fs = std::filesystem;
using core::Json;

// A picture of the volume through the one picture decoder, which checks the
// picture's size from its header before decoding any pixel.
std::expected<archive::VolumePicture, std::string> decode_volume_picture(const fs::path& path) {
    // The whole file is held in memory before decoding. A read failure and a decoding failure both
    // come back as plain text, so the pack can report either one the same way.
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected(bytes.error().text());
    // No pixel limit is passed here, unlike in decoded_picture below, whose caller supplies one.
    auto picture = extraction::decode_picture_rgba(*bytes);
    if (!picture) return std::unexpected(picture.error());
    return archive::VolumePicture{picture->width, picture->height, std::move(picture->rgba)};
}

// What the pack and the draft preview bind and render with.
archive::PackRunTools pack_run_tools(const base::V5Paths& paths) {
    // Both the finished pack and the draft preview take their tools from here, so a change to the
    // engine, the picture handling or the logo reaches both and the draft keeps matching the
    // volume.
    archive::PackRunTools tools;
    // A plain pointer to the shared engine: the tools do not own it and must not free it.
    tools.binding.engine = &export_pdf::shared_typst_engine();
    // The reason for a failed extraction is dropped. The binder learns only that there is no text,
    // so it cannot tell a damaged document from an unsupported one.
    tools.binding.docx_text = [](const fs::path& path) -> std::optional<std::string> {
        auto docx = extraction::extract_docx_text(path);
        if (!docx) return std::nullopt;
        return std::move(docx->full_text);
    };
    tools.binding.decode_picture = decode_volume_picture;
    tools.binding.compact = extraction::compact_volume_jpeg;
    tools.v5_dir = paths.v5_dir;
    // The cover prints the letterhead's logo, the one the exports use.
    tools.logo_png = export_design::new_export_context(std::nullopt).logo_png;
    return tools;
}

// The whole file is read into one answer; a file of exactly this size still is.
constexpr std::uint64_t kMaxMaterialReadBytes = 134'217'728;

// The named file of the case's material root, or the refusal.
// A picture's bytes decoded for its fingerprint, within the pixel limit the
// caller gives.
std::expected<archive::VolumePicture, std::string> decoded_picture(const std::string& bytes, std::uint64_t limit) {
    // Works on bytes already in memory and passes the limit straight to the decoder. The sorting
    // preview and the near-duplicate scan both hand this function on as their decoder.
    auto picture = extraction::decode_picture_rgba(bytes, limit);
    if (!picture) return std::unexpected(picture.error());
    return archive::VolumePicture{picture->width, picture->height, std::move(picture->rgba)};
}

// Every archive_material_ command starts here, so they share one set of checks: both arguments,
// then the database, then the case's root, then the path inside that root. The first failure ends
// the chain. Errors are flattened to text, which is why callers answer with CommandAnswer::failure
// instead of using QM_TRY.
std::expected<fs::path, std::string> resolve_case_material(CommandCall& call) {
    const auto case_id = call.arg<std::string>("caseId");
    if (!case_id) return std::unexpected(case_id.error().text());
    const auto rel = call.arg<std::string>("relPath");
    if (!rel) return std::unexpected(rel.error().text());
    auto database = call.state<db::V5Database>("database");
    if (!database) return std::unexpected(database.error().text());
    auto root = archive::load_archive_case_root((*database)->pool(), *case_id);
    if (!root) return std::unexpected(root.error());
    // The relative path comes from the window. Callers use only the path returned here and never
    // join the argument to the root themselves; a new command that did so would skip the
    // resolver's refusals.
    return materials::resolve_archive_preview_file(*root, *rel);
}

// The file opened without following a link, as the regular file it was
// when the path was checked.
std::expected<std::pair<platform::UniqueFd, struct stat>, std::string> open_checked(const fs::path& path) {
    // O_NOFOLLOW makes the open fail if the last part of the path has become a symbolic link.
    // O_NONBLOCK is needed because the file's type is known only after the open: a named pipe
    // without a writer would otherwise block the command right here. O_CLOEXEC keeps the
    // descriptor out of child processes.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0) return std::unexpected("读取原件失败：" + std::string(std::strerror(errno)));
    // Asks the descriptor and not the path, so type and size describe the file that is really
    // open, even if another file has taken its place on disk since.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected("读取原件失败：" + std::string(std::strerror(errno)));
    // Opening a directory for reading succeeds on POSIX systems, so directories, pipes and devices
    // have to be turned away by this test.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("只能预览案件根目录里的单个文件"));
    // The caller becomes the owner of the descriptor and gets the metadata with it, so it need not
    // query the path a second time.
    return std::pair{std::move(fd), st};
}

// The argument is required and must decode as an unsigned number. Both save commands pass it to
// the store with the new state, so the store can compare it with the revision it holds.
std::expected<std::uint64_t, commands::CommandError> expected_revision(const CommandCall& call) {
    return call.arg<std::uint64_t>("expectedRevision");
}

// The draft record of a save command's `state`, decoded by the store's
// rules; a refusal names the argument and the command.
std::expected<Json, commands::CommandError> state_arg(const CommandCall& call, bool unit) {
    // The flag picks the record's shape: true for the unit draft, false for the sort draft. The
    // decoded value is returned rather than the raw argument, so code after this point may rely on
    // the fields that the decoder requires.
    const auto raw = QM_TRY(call.arg<Json>("state"));
    auto decoded = unit ? archive::decode_unit_draft_state(raw) : archive::decode_sort_draft_state(raw);
    if (!decoded) {
        return std::unexpected(commands::CommandError(commands::invalid_args_text("state", call.command(), decoded.error())));
    }
    return std::move(*decoded);
}

// Every unit source marked verified still has the content it was verified with.
std::expected<void, std::string> verify_confirmed_unit_sources(const fs::path& root, const Json& units) {
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, std::string>> digests;
    // The at calls throw when a key is missing, so the units must come from a state that state_arg
    // has already decoded.
    for (const Json& unit : units) {
        for (const Json& source : unit.at("sources")) {
            // A verified source without a valid digest is the plan check's refusal.
            if (!source.at("sourceVerified").get<bool>() ||
                !core::is_sha256_hex(source.at("contentSha256").get<std::string>())) {
                // Skipping is not approval. The source is merely left out of this comparison,
                // since without a valid digest there is nothing to compare the file with.
                continue;
            }
            // The path has to be pushed first, because the next line reads it back with
            // paths.back() as the key of its digest. The two lists therefore always have the same
            // length and order.
            paths.push_back(source.at("relPath").get<std::string>());
            digests.emplace_back(paths.back(), source.at("contentSha256").get<std::string>());
        }
    }
    // All sources are checked in one call after the loop, and its error is passed on unchanged.
    // With no verified source both lists are empty.
    return materials::verify_archive_material_hashes(root, paths, digests);
}

// The case's context with the sources the composition gave the commands.
std::expected<archive::ArchiveCaseContext, std::string> case_context(CommandCall& call, db::V5Database& database,
                                                                     std::string_view case_id) {
    // The sources are optional managed state. When none were registered the pointer is null and a
    // default-constructed set is used, so the commands still get a context.
    const archive::ArchiveContextSources* sources = call.managed_state().get<archive::ArchiveContextSources>();
    return archive::load_archive_case_context(database.pool(), case_id,
                                              sources ? *sources : archive::ArchiveContextSources{});
}

// The verified recognised text of the one accessible material at the path
// ("\" read as "/"); none when there is not exactly one, it has no text, or
// anything fails.
std::optional<std::string> recognised_text_of(db::Pool& pool, const base::V5Paths& paths, std::string_view case_id,
                                              std::string_view rel_path) {
    // Both sides of the comparison go through this, so a record stored as "a\b.pdf" and a request
    // for "a/b.pdf" name the same material.
    auto slashed = [](std::string_view p) { return core::replace_every(p, "\\", "/"); };
    auto space = db::resolve_host_data_space(pool);
    if (!space) return std::nullopt;
    auto listed = list_accessible_case_materials(pool, *space, case_id);
    if (!listed) return std::nullopt;
    // The pointer leads into the listing, which has to stay alive until the text has been read.
    const AccessibleCaseMaterial* match = nullptr;
    int matches = 0;
    for (const AccessibleCaseMaterial& m : *listed) {
        if (slashed(m.display_relative_path) == slashed(rel_path)) {
            match = &m;
            ++matches;
        }
    }
    // The count is tested first because match is null when nothing was found. With two materials
    // at one path the pointer would hold the later one, and its text might belong to the other
    // file, so an ambiguous path gives nothing.
    if (matches != 1 || !match->has_derived_text) return std::nullopt;
    // Only a text of the original as it is now: one recognised from an
    // earlier content would suggest spans that no longer fit.
    auto text = read_verified_material_text(pool, paths, *space,
                                            MaterialReference{std::string(case_id), match->inventory_ref,
                                                              match->document_link_id, match->content_key});
    // A blank text is reported as none, so the page suggestions do not mistake it for a document
    // that was read and has no headings.
    if (!text || core::is_blank(*text)) return std::nullopt;
    return std::move(*text);
}

// The four commands share one pattern: read the arguments, fetch the database and the paths, make
// sure the case is ready for archiving, and only then touch the draft store. A command added here
// should keep the readiness check ahead of the store call.
void register_archive_draft_commands(commands::CommandTable& table) {
    table.add_async("archive_peek_unit_draft", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        if (auto ready = archive::ensure_archive_case_ready(database->pool(), case_id); !ready) {
            return CommandAnswer::failure(ready.error());
        }
        auto peeked = archive::peek_unit_draft(paths->v5_dir, case_id);
        if (!peeked) return CommandAnswer::failure(peeked.error());
        // Two layers: an empty outer result is a failed read, an empty inner one means that no
        // draft exists. The window gets null for the second and can start afresh without showing
        // an error.
        if (!*peeked) return CommandAnswer::null();
        Json out = Json::object();
        out["revision"] = (*peeked)->revision;
        out["migratedFromV1"] = (*peeked)->migrated_from_v1;
        out["state"] = std::move((*peeked)->state);
        return CommandAnswer(std::move(out));
    });
    table.add_async("archive_load_draft", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        if (auto ready = archive::ensure_archive_case_ready(database->pool(), case_id); !ready) {
            return CommandAnswer::failure(ready.error());
        }
        // The same two layers as in the peek above, here for the sort draft. An absent draft is
        // again answered with null and not with a failure.
        auto loaded = archive::load_sort_draft(paths->v5_dir, case_id);
        if (!loaded) return CommandAnswer::failure(loaded.error());
        if (!*loaded) return CommandAnswer::null();
        Json out = Json::object();
        out["revision"] = (*loaded)->revision;
        out["state"] = std::move((*loaded)->state);
        return CommandAnswer(std::move(out));
    });
    table.add_async("archive_save_draft", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        // The state and the revision are decoded before the database is fetched, so a malformed
        // call ends without any work on the case.
        const Json state = QM_TRY(state_arg(call, false));
        const std::uint64_t expected = QM_TRY(expected_revision(call));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        if (auto ready = archive::ensure_archive_case_ready(database->pool(), case_id); !ready) {
            return CommandAnswer::failure(ready.error());
        }
        // The store gets the expected revision together with the state. If it refuses, its
        // sentence goes to the window and nothing is retried; otherwise the value it returns is
        // the answer.
        auto saved = archive::save_sort_draft(paths->v5_dir, case_id, state, expected);
        if (!saved) return CommandAnswer::failure(saved.error());
        return CommandAnswer(Json(*saved));
    });
    table.add_async("archive_save_unit_draft", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const Json state = QM_TRY(state_arg(call, true));
        const std::uint64_t expected = QM_TRY(expected_revision(call));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        if (auto ready = archive::ensure_archive_case_ready(database->pool(), case_id); !ready) {
            return CommandAnswer::failure(ready.error());
        }
        // Unlike the sort draft, this save needs the case's context, since verified sources have
        // to be compared with the files under the material root.
        auto context = case_context(call, *database, case_id);
        if (!context) return CommandAnswer::failure(context.error());
        // This has to come before the save. Otherwise a draft could be stored with a source marked
        // verified although its file has changed since. One changed file refuses the whole draft.
        if (auto fresh = verify_confirmed_unit_sources(context->material_root, state.at("units")); !fresh) {
            return CommandAnswer::failure(fresh.error());
        }
        auto saved = archive::save_unit_draft(paths->v5_dir, case_id, state, expected);
        if (!saved) return CommandAnswer::failure(saved.error());
        return CommandAnswer(Json(*saved));
    });
}

void register_archive_source_file_commands(commands::CommandTable& table) {
    table.add_async("archive_material_copy_path", [](CommandCall& call) -> CommandAnswer {
        auto path = resolve_case_material(call);
        if (!path) return CommandAnswer::failure(path.error());
        // A file name on disk may hold bytes that are not UTF-8, which JSON text cannot carry.
        // Such bytes are replaced, so for those names the copied text is not exactly the path on
        // disk.
        return CommandAnswer(Json(core::to_valid_utf8_lossy(path->string())));
    });
    // Shares its helper with the open command below. The boolean is what separates them: true
    // shows the file in the file manager, false opens it in the default program. The log prefix
    // and the sentence for the user are passed along as well.
    table.add_async("archive_material_reveal", [](CommandCall& call) -> CommandAnswer {
        auto path = resolve_case_material(call);
        if (!path) return CommandAnswer::failure(path.error());
        return hand_original_to_desktop(call, *path, true, "[archive-material] reveal failed: ", "无法定位原件");
    });
    table.add_async("archive_material_open", [](CommandCall& call) -> CommandAnswer {
        auto path = resolve_case_material(call);
        if (!path) return CommandAnswer::failure(path.error());
        return hand_original_to_desktop(call, *path, false, "[archive-material] open failed: ",
                                        "无法用系统程序打开原件");
    });
    table.add_async("archive_material_read_text", [](CommandCall& call) -> CommandAnswer {
        const auto kind = QM_TRY(call.arg<std::string>("kind"));
        // An unknown kind is refused as an argument error before the path is looked at. The two
        // known kinds go on to the path check, so a missing file is reported as such and not as a
        // file without text.
        if (kind != "derived" && kind != "original") {
            return CommandAnswer::failure(commands::invalid_args_text(
                "kind", call.command(), "unknown variant `" + kind + "`, expected `derived` or `original`"));
        }
        auto path = resolve_case_material(call);
        if (!path) return CommandAnswer::failure(path.error());
        // The archive screen has no checked text of its own to show here.
        return CommandAnswer::failure(kind == "original" ? "这份原件没有可直接阅读的文本，请使用系统程序打开"
                                                         : "这份材料没有已核验的识别稿");
    });
    table.add_async("archive_material_read_bytes", [](CommandCall& call) -> CommandAnswer {
        auto path = resolve_case_material(call);
        if (!path) return CommandAnswer::failure(path.error());
        auto opened = open_checked(*path);
        if (!opened) return CommandAnswer::failure(opened.error());
        const auto size = static_cast<std::uint64_t>(opened->second.st_size);
        // Refuses an oversized file before a byte of it is read. The limit is 128 × 1,024 × 1,024
        // = 134,217,728 bytes; a file of exactly that size passes and one byte more does not.
        if (size > kMaxMaterialReadBytes) return CommandAnswer::failure("原件超过 128 MiB 预览上限");
        // Reads from the descriptor that was checked, not from the path again, so the bytes belong
        // to the file whose size was just tested.
        auto bytes = read_descriptor_bytes(opened->first.get(), kMaxMaterialReadBytes, size);
        if (!bytes) return CommandAnswer::failure("读取原件失败：读取中断");
        // The file may have grown between the size query and the end of the read, so the amount
        // really read is measured against the same limit.
        if (bytes->size() > kMaxMaterialReadBytes) return CommandAnswer::failure("原件超过 128 MiB 预览上限");
        return CommandAnswer(byte_values_json(*bytes));
    });
    table.add_async("archive_material_allow_original", [](CommandCall& call) -> CommandAnswer {
        auto path = resolve_case_material(call);
        if (!path) return CommandAnswer::failure(path.error());
        // Serves as the fallback answer and in the log line, both of which need valid UTF-8.
        const std::string text = core::to_valid_utf8_lossy(path->string());
        // The window shows the file from the descriptor opened here, under a
        // path of its own on the window's scheme; nothing else on disk
        // becomes reachable. A failed grant is only logged.
        AllowedOriginals* allowed = call.managed_state().get<AllowedOriginals>();
        // This wording stands only when no AllowedOriginals is registered. If the store exists but
        // the file cannot be opened, the text is replaced below by the reason for that.
        std::string failure = "window scheme unavailable";
        if (allowed) {
            auto opened = open_checked(*path);
            if (opened) {
                const std::string name = path->filename().string();
                // The descriptor is moved into the grant, so it must not be used afterwards. The
                // metadata in the second half of the pair is untouched by that move and is passed
                // alongside.
                const std::string route = allowed->allow(
                    verified_original_of(std::move(opened->first), opened->second, *path, std::string()), name);
                Json out = Json::object();
                out["sourcePath"] = "quillmark://localhost" + route;
                return CommandAnswer(std::move(out));
            }
            failure = opened.error();
        }
        // Reached when either the store or the open failed. The command still succeeds and answers
        // with the plain path in sourcePath, so a caller sees the difference only in the form of
        // that value.
        base::append_diagnostic_log_line("[archive-material] operation=asset_scope_allow status=failed path=" + text +
                                         " error=" + failure);
        Json out = Json::object();
        out["sourcePath"] = text;
        return CommandAnswer(std::move(out));
    });
}

}  // namespace

void register_archive_page_commands(commands::CommandTable& table) {
    // One page of a material as a small picture, from the file whose digest
    // the wizard verified; a file that changes meanwhile stops it.
    table.add_async("archive_page_image", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const auto rel = QM_TRY(call.arg<std::string>("relPath"));
        const auto page = QM_TRY(call.arg<std::uint32_t>("page"));
        // Optional, and given to the renderer unchanged. The answer repeats it trimmed and in
        // lower case, or as an empty string when none was sent, so contentSha256 echoes the
        // request and is not a fresh hash.
        const auto digest = QM_TRY(call.opt_arg<std::string>("expectedContentSha256"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto context = case_context(call, *database, case_id);
        if (!context) return CommandAnswer::failure(context.error());
        // The case root and the recorded path are passed separately, leaving it to the renderer to
        // resolve the path and check the digest on the same bytes that it draws.
        extraction::MaterialPreviewRequest request;
        request.case_root = context->material_root;
        request.recorded_path = rel;
        request.verified_digest = digest;
        request.page = page;
        auto preview = extraction::render_material_page_preview(request);
        if (!preview) return CommandAnswer::failure(preview.error());
        Json out = Json::object();
        out["png"] = byte_values_json(preview->png);
        out["page"] = preview->page;
        out["pageCount"] = preview->total_pages;
        // The renderer took the page only from bytes matching this digest.
        out["contentSha256"] = core::ascii_lower(core::trim_unicode_whitespace(digest.value_or("")));
        return CommandAnswer(std::move(out));
    });
}

// A list argument whose every element the record decoder takes.
std::expected<Json, commands::CommandError> list_arg(const CommandCall& call, const char* key,
                                                     std::expected<Json, std::string> (*decode)(const Json&)) {
    const auto raw = QM_TRY(call.arg<Json>(key));
    auto refuse = [&](const std::string& why) {
        return std::unexpected(commands::CommandError(commands::invalid_args_text(key, call.command(), why)));
    };
    if (!raw.is_array()) return refuse("invalid type: expected a sequence");
    Json out = Json::array();
    // One refused element refuses the whole list, so a caller never works on part of a plan. An
    // empty list is accepted and comes back as an empty list. The output holds the decoder's
    // records, not the raw elements.
    for (const Json& element : raw) {
        auto decoded = decode(element);
        if (!decoded) return refuse(decoded.error());
        out.push_back(std::move(*decoded));
    }
    return out;
}

void register_archive_sort_commands(commands::CommandTable& table) {
    // The wizard's unit plan bound to the files on disk as they are now.
    table.add_async("archive_bind_unit_plan", [](CommandCall& call) -> CommandAnswer {
        // The units are decoded before the database is fetched, so a malformed plan is reported as
        // an argument error and never reaches the files.
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        Json units = QM_TRY(list_arg(call, "units", archive::decode_archive_unit));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        auto context = case_context(call, *database, case_id);
        if (!context) return CommandAnswer::failure(context.error());
        // The units are handed over by move, and the bound plan that comes back takes their place
        // as the answer. The kind is derived from the case's classification and not taken from the
        // window.
        auto bound = archive::bind_unit_plan(context->material_root, paths->v5_dir, case_id,
                                             archive::archive_kind_of_case_type(context->classification),
                                             std::move(units));
        if (!bound) return CommandAnswer::failure(bound.error());
        return CommandAnswer(std::move(*bound));
    });
    // The lawyer's sorting, remembered in the case folder for next time.
    table.add_async("archive_save_sort", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const Json assignments = QM_TRY(list_arg(call, "assignments", archive::decode_sort_assignment));
        // Absent and empty are kept apart: without the argument this stays unset, while an empty
        // list is passed on as an empty list.
        std::optional<Json> identities;
        // The first read only finds out whether the argument is there. The second, through
        // list_arg, insists on a list and decodes every element; calling it straight away would
        // refuse a request that leaves the argument out.
        if (const auto raw = QM_TRY(call.opt_arg<Json>("contentIdentities"))) {
            identities = QM_TRY(list_arg(call, "contentIdentities", archive::decode_file_content_identity));
        }
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto context = case_context(call, *database, case_id);
        if (!context) return CommandAnswer::failure(context.error());
        auto saved = archive::save_archive_sort(context->classification, context->material_root, assignments, identities);
        if (!saved) return CommandAnswer::failure(saved.error());
        return CommandAnswer::null();
    });
}

namespace {

// What still stands in the way of the pack, worked out from the plan alone.
CommandAnswer archive_preflight_command(CommandCall& call) {
    const Json request = QM_TRY(call.arg<Json>("request"));
    // Needs neither database nor files, which is why this command can be registered as
    // synchronous. An error here means that the request could not be understood; obstacles to the
    // pack are the findings themselves and come back in a normal answer.
    auto findings = archive::archive_readiness_findings(request);
    if (!findings) return CommandAnswer::failure(commands::invalid_args_text("request", call.command(), findings.error()));
    return CommandAnswer(Json(*findings));
}

// The finished volume of a closed case's plan, beside its materials.
CommandAnswer archive_pack_command(CommandCall& call) {
    // Read as a whole before any work: a malformed request starts nothing.
    auto decoded = archive::decode_pack_request(QM_TRY(call.arg<Json>("request")));
    if (!decoded) return CommandAnswer::failure(decoded.error());
    const Json request = std::move(*decoded);
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    // Reads a missing or non-string field as an empty string, so an absent closing date reaches
    // the summary check below as an empty one instead of raising an exception.
    auto text = [&](const char* key) {
        auto it = request.find(key);
        return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The summary and its two texts are read without a test for their presence. On a const Json,
    // operator[] requires the key to exist, so this depends on decode_pack_request having accepted
    // the request first.
    const Json& summary = request.at("summary");
    const std::vector<std::string> problems = archive::archive_summary_findings(
        text("closedOn"), summary["issues"].get<std::string>(), summary["lessons"].get<std::string>());
    // All problems are reported together, one per line, so the lawyer can mend them in one go. The
    // first is added without a line break before it: "a" and "b" give "a", a break, then "b". This
    // stands before the context is loaded, so an incomplete summary costs no file work.
    if (!problems.empty()) {
        std::string joined;
        for (const std::string& p : problems) joined += (joined.empty() ? "" : "\n") + p;
        return CommandAnswer::failure(joined);
    }
    auto context = case_context(call, *database, text("caseId"));
    if (!context) return CommandAnswer::failure(context.error());
    commands::EventHub* hub = call.managed_state().get<commands::EventHub>();
    // The hub is optional, and without one the events are dropped while the pack runs on. The
    // pointer is captured by value, because this function is copied into the tools.
    auto progress = [hub](std::string_view stage, std::uint32_t percent, std::string_view message) {
        if (hub) hub->emit("archive-pack-progress", Json{{"stage", stage}, {"percent", percent}, {"message", message}});
    };
    // Sent before the tools are prepared, so the window shows movement while the logo and the
    // engine are being fetched. Later stages are reported by the pack itself through the same
    // function.
    progress("preparing", 5, "正在核验归档范围");
    archive::PackRunTools tools = pack_run_tools(*paths);
    tools.progress = progress;
    auto outcome = archive::run_archive_pack(*context, request, tools);
    if (!outcome) return CommandAnswer::failure(outcome.error());
    return CommandAnswer(archive::pack_outcome_json(*outcome));
}

// How the case's materials would be sorted into the volume, fed with the
// recognised texts and links of the case's materials.
CommandAnswer archive_preview_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    auto context = case_context(call, *database, case_id);
    if (!context) return CommandAnswer::failure(context.error());
    commands::EventHub* hub = call.managed_state().get<commands::EventHub>();
    // Uses the same event name as the pack, so a listener has to tell the two apart by their
    // stages: this command sends reading, classifying and preview_ready.
    auto progress = [hub](const char* stage, std::uint64_t percent, const std::string& message) {
        if (hub) hub->emit("archive-pack-progress", Json{{"stage", stage}, {"percent", percent}, {"message", message}});
    };
    progress("reading", 0, "正在读取案件与已有识别稿");
    db::Pool& pool = database->pool();
    archive::SortPreviewInputs inputs;
    auto slashed = [](std::string_view p) { return core::replace_every(p, "\\", "/"); };
    // Links are an extra here. If the data space or the query fails they are simply left empty,
    // and the sorting goes on without them.
    if (auto space = db::resolve_host_data_space(pool)) {
        if (auto records = query_case_material_access_records(pool, *space, case_id, std::nullopt, std::nullopt)) {
            std::vector<archive::ArchiveLinkProjection> projections;
            for (const MaterialAccessRecord& r : *records) {
                // The path is normalised to forward slashes, as are the keys of the recognitions
                // below, so both can be matched with the scanned files by path.
                projections.push_back({slashed(r.display_relative_path), r.inventory_ref, r.document_link_id,
                                       r.content_key});
            }
            inputs.links = archive::build_archive_links(projections);
        }
    }
    // Kept aside because the preview it belongs to does not exist yet; it is added to that
    // preview's warnings at the end.
    std::optional<std::string> held_warning;
    auto space = db::resolve_host_data_space(pool);
    // Both branches yield the same result type, so a missing data space and a failed query arrive
    // at one test below. Either one costs the recognised texts but not the preview.
    auto records = space ? query_case_material_access_records(pool, *space, case_id, std::nullopt, std::nullopt)
                         : AccessResult<std::vector<MaterialAccessRecord>>(std::unexpected(space.error()));
    if (!records) {
        held_warning = "已有识别稿读取失败，本轮仅使用可读取的本地材料；受托人关联及表件字段可能缺失，请核对或重试。";
    } else {
        const std::size_t n = records->size();
        // k counts from 1 so that it can be shown as it is; the record is therefore at k - 1.
        for (std::size_t k = 1; k <= n; ++k) {
            const MaterialAccessRecord& r = (*records)[k - 1];
            // Reports the first record, then every tenth after it, and the last. With 25 records
            // these are k = 1, 11, 21 and 25, giving 3, 35, 67 and 80 percent by integer division.
            // Reading thus ends at 80, and the classifying stage follows at 85.
            if ((k - 1) % 10 == 0 || k == n) {
                progress("reading", k * 80 / std::max<std::size_t>(n, 1),
                         "正在核对已有识别稿：" + std::to_string(k) + " / " + std::to_string(n));
            }
            // Placed after the progress report, so records without a recognised text still move
            // the bar.
            if (!r.markdown_ref) continue;
            auto text = read_verified_record_text(*paths, r);
            // An unreadable or blank text is left out without a warning. The file is still sorted,
            // by whatever else is known about it.
            if (!text || core::is_blank(*text)) continue;
            // Only the head of a long text is kept, together with a note of whether something was
            // cut off. The whole text is tested for blankness before this, not just its head.
            auto [head, truncated] = archive::truncate_archive_text(*text);
            // The cut-off flag and the source's digest travel with the text, because
            // bind_recognised_text refuses a text that was cut or was made from other content. If
            // two records share a path, the later one replaces the earlier.
            inputs.recognitions[slashed(r.display_relative_path)] = {std::move(head), 0, truncated, r.source_sha256};
        }
    }
    progress("classifying", 85, "正在关联授权信息并分类材料");
    inputs.docx_text = [](const fs::path& path) -> std::optional<std::string> {
        auto docx = extraction::extract_docx_text(path);
        if (!docx) return std::nullopt;
        return std::move(docx->full_text);
    };
    inputs.decode_picture = decoded_picture;
    // The inputs are complete by now. The sorting calls back into the document reader and the
    // picture decoder given above when it needs them.
    auto preview = archive::build_archive_sort_preview(*context, inputs);
    if (!preview) return CommandAnswer::failure(preview.error());
    if (held_warning) (*preview)["warnings"].push_back(*held_warning);
    progress("preview_ready", 100, "材料分拣已完成");
    return CommandAnswer(std::move(*preview));
}

// The pages of one PDF, checked against the digest the wizard holds,
// with spans suggested from the headings of its recognised text.
CommandAnswer archive_source_pages_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto rel = QM_TRY(call.arg<std::string>("relPath"));
    const auto sha = QM_TRY(call.arg<std::string>("expectedSha256"));
    // Checks only the form of the digest, before any database or file work. Whether the file still
    // matches it is decided by the page count below.
    if (!core::is_sha256_hex(sha)) return CommandAnswer::failure("来源摘要无效。");
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    auto context = case_context(call, *database, case_id);
    if (!context) return CommandAnswer::failure(context.error());
    // Comes before the search for a recognised text, so a source that cannot be counted ends the
    // command early.
    auto count = materials::archive_source_page_count(context->material_root, rel, sha);
    if (!count) return CommandAnswer::failure(count.error());
    std::optional<std::string> text;
    // An unreadable PDF gets no text, so its suggestions are made from the page count alone. The
    // same holds when recognised_text_of finds no usable text, which is not an error here.
    if (count->readable) text = recognised_text_of(database->pool(), *paths, case_id, rel);
    Json out = materials::source_page_count_to_json(*count);
    out["suggestions"] = archive::page_span_suggestions_json(
        archive::source_page_suggestions(count->page_count, text, false));
    return CommandAnswer(std::move(out));
}

// The draft of the whole volume from the current plan.
CommandAnswer archive_preview_volume_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto request_id = QM_TRY(call.arg<std::string>("requestId"));
    auto decoded = archive::decode_pack_request(QM_TRY(call.arg<Json>("request")));
    if (!decoded) return CommandAnswer::failure(decoded.error());
    const Json request = std::move(*decoded);
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    archive::ArchiveVolumePreviewStore* store = QM_TRY(call.state<archive::ArchiveVolumePreviewStore>("store"));
    // The case is named twice, as an argument and inside the request, and the two must agree,
    // because the store is keyed by the first while the build receives the second. A request
    // without a caseId reads as an empty one.
    if (request.value("caseId", std::string()) != case_id) return CommandAnswer::failure("预览请求的案件与当前案件不一致");
    // Missing units become an empty list, so they meet the same refusal below as a plan that has
    // none.
    const Json units = request.value("units", Json::array());
    if (!units.is_array() || units.empty())
        return CommandAnswer::failure("当前计划还没有可预览的材料。请先整理材料再预览。");
    if (core::trim_unicode_whitespace(request_id).empty()) return CommandAnswer::failure("缺少预览请求标识，请重新打开预览");
    // The cap is on the plan's units; the summary and the rest of the
    // request do not count against it.
    std::size_t units_bytes = 0;
    try {
        // Serialising serves only to measure the size. It throws on text that is not valid UTF-8,
        // hence the try block, which turns that into an ordinary refusal.
        units_bytes = units.dump().size();
    } catch (const std::exception&) {
        return CommandAnswer::failure("计划无法读取");
    }
    // The limit is 8 × 1,024 × 1,024 = 8,388,608 bytes of serialised units; exactly that many
    // still pass.
    if (units_bytes > 8'388'608) return CommandAnswer::failure("计划过大，请缩小范围后预览");
    // Registers the request before waiting for the gate. A newer request can thereby replace this
    // one while it is still in the queue; registering after the wait would let outdated builds run
    // one after another.
    if (auto begun = store->begin(case_id, request_id); !begun) return CommandAnswer::failure(begun.error());
    // Held until the command returns, so building, granting and attaching one draft are finished
    // before the next waiting request goes on.
    std::lock_guard one_at_a_time(store->build_gate());
    // A request replaced while it waited for the gate ends here, before
    // any work is done for it.
    if (!store->is_current(case_id, request_id))
        return CommandAnswer::failure("这份预览已经被更新的请求或取消取代，已丢弃");
    auto context = case_context(call, *database, case_id);
    if (!context) {
        // From here on every failure of the request's own discards it in the store before
        // answering. A new early return needs the same call, or the store would keep a request
        // that nobody finishes.
        store->discard(case_id, request_id);
        return CommandAnswer::failure(context.error());
    }
    // The flag belongs to this request and is passed into the build, which can then be told to
    // stop while this command is waiting for it.
    const archive::CancelFlag cancel = store->cancel_flag(case_id, request_id);
    commands::EventHub* hub = call.managed_state().get<commands::EventHub>();
    // A steady clock, so a change of the system time during a long build cannot make the elapsed
    // time jump or run backwards.
    const auto started = std::chrono::steady_clock::now();
    archive::DraftBuildTools tools;
    tools.pack = pack_run_tools(*paths);
    // Captures the local variables by reference. That holds because the command waits for the
    // build below and does not return while the function can still be called.
    tools.progress = [&](std::string_view stage, std::uint32_t done) {
        if (!hub) return;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        nlohmann::ordered_json payload;
        payload["requestId"] = request_id;
        payload["stage"] = stage;
        payload["donePages"] = done;
        payload["totalPages"] = 0;
        payload["elapsedMs"] = static_cast<std::uint64_t>(elapsed);
        hub->emit("archive-volume-preview-progress", Json::parse(payload.dump()));
    };
    // The build is blocking work of its own; one that dies ends this
    // request with its sentence.
    auto building = core::WorkerPool::shared().submit(
        [&] { return archive::build_draft_volume(*context, request, cancel, tools); });
    // The task refers to the context, the request, the flag and the tools on this stack, so the
    // wait must not be left out or moved. Waiting here also keeps the gate closed for the whole
    // build.
    auto built = building.wait();
    // An empty result means that the task itself died and left no reason, so a general sentence is
    // given. A build that ended with an error of its own is handled just below, with its own text.
    if (!built) {
        store->discard(case_id, request_id);
        return CommandAnswer::failure("整卷预览生成失败");
    }
    auto& draft = *built;
    if (!draft) {
        store->discard(case_id, request_id);
        return CommandAnswer::failure(draft.error());
    }
    // The window loads the draft from an address of its own on its
    // scheme, withdrawn when the draft goes.
    auto grant = preview_file_granter(call)(draft->file);
    // The draft exists by now but the window could not load it, so the request is dropped rather
    // than answered without an address.
    if (!grant) {
        base::append_diagnostic_log_line("[archive-preview] volume asset grant failed");
        store->discard(case_id, request_id);
        return CommandAnswer::failure("无法授权草稿整卷预览");
    }
    // The grant is stored in the draft before the draft goes to the store, so that both end
    // together.
    draft->grant = std::move(*grant);
    // Has to be made before the next line, which moves the draft away. The session's id is not
    // known yet and is filled in once attach has returned it.
    const nlohmann::ordered_json answer = archive::draft_volume_answer("", *draft);
    auto session = store->attach(case_id, request_id, std::move(*draft));
    // The request can also be replaced while its draft is being built. Attaching is the last place
    // where this shows, and the finished draft is then not offered to the window.
    if (!session) return CommandAnswer::failure("这份预览已经被更新的请求取代，已丢弃");
    nlohmann::ordered_json out = answer;
    out["sessionId"] = *session;
    return CommandAnswer(Json::parse(out.dump()));
}

CommandAnswer archive_read_volume_preview_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
    archive::ArchiveVolumePreviewStore* store = QM_TRY(call.state<archive::ArchiveVolumePreviewStore>("store"));
    // The draft is looked up by case and session together, so the id of a session alone is not
    // enough to read it.
    auto bytes = store->read(case_id, session_id);
    if (!bytes) return CommandAnswer::failure(bytes.error());
    return CommandAnswer::bytes(std::move(*bytes));
}

CommandAnswer archive_close_volume_preview_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto request_id = QM_TRY(call.arg<std::string>("requestId"));
    // Optional because a preview can be closed while it is still being built, when the window has
    // a request id but no session id yet.
    const std::optional<std::string> session_id = QM_TRY(call.opt_arg<std::string>("sessionId"));
    archive::ArchiveVolumePreviewStore* store = QM_TRY(call.state<archive::ArchiveVolumePreviewStore>("store"));
    // Nothing is reported back, so closing a preview that has already gone looks the same to the
    // window as closing a live one.
    store->close(case_id, request_id, session_id);
    return CommandAnswer::null();
}

CommandAnswer archive_render_volume_preview_page_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
    const auto page = QM_TRY(call.arg<std::uint32_t>("page"));
    const auto target_width = QM_TRY(call.arg<std::uint32_t>("targetWidth"));
    // Pages count from 1. Zero is refused before the session is looked up; the upper bound has to
    // wait until the draft's pages have been counted.
    if (page == 0) return CommandAnswer::failure("页码无效。");
    archive::ArchiveVolumePreviewStore* store = QM_TRY(call.state<archive::ArchiveVolumePreviewStore>("store"));
    auto path = store->draft_path(case_id, session_id);
    if (!path) return CommandAnswer::failure(path.error());
    // The window states the width it wants in pixels, and the resolution is worked out from that.
    // The renderer is only given the resolution.
    const std::uint32_t dpi = archive::volume_preview_dpi(target_width);
    // Path, page and resolution are copied into the task, so it depends on nothing in this
    // function or in the store's record.
    auto rendering = core::WorkerPool::shared().submit([path = *path, page, dpi]() -> std::expected<std::string, std::string> {
        // Counting and rendering happen under one hold of the library's lock, so no other user of
        // the lock can come between them.
        std::lock_guard library(pdf::pdf_library_lock());
        auto count = pdf::object_page_count(path);
        if (!count) return std::unexpected(count.error());
        // The last page is allowed: of 12 pages, page 12 is drawn and page 13 is refused with both
        // numbers in the sentence.
        if (page > *count)
            return std::unexpected("页码超出草稿页数：第 " + std::to_string(page) + " 页（共 " +
                                   std::to_string(*count) + " 页）。");
        return pdf::render_pdf_page_image(path, page, dpi);
    });
    auto rendered = rendering.wait();
    // As with the build, the outer result is empty when the task died, while the inner one carries
    // the renderer's own error.
    if (!rendered) return CommandAnswer::failure("这一页渲染失败");
    if (!*rendered) return CommandAnswer::failure(rendered->error());
    Json bytes = Json::array();
    // The loop variable is unsigned so that bytes from 0x80 upwards stay positive: 0x89 becomes
    // 137, where a signed char would give -119.
    for (unsigned char c : **rendered) bytes.push_back(static_cast<int>(c));
    return CommandAnswer(std::move(bytes));
}

// One batch of the near-duplicate scan, its materials chosen from the
// request's cursor and their recognised texts admitted within budget.
CommandAnswer archive_scan_near_duplicates_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto raw = QM_TRY(call.arg<core::Json>("request"));
    auto request = archive::decode_near_scan_request(raw);
    if (!request) return CommandAnswer::failure(request.error());
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    db::Pool& pool = database->pool();
    auto root = archive::load_archive_case_root(pool, case_id);
    if (!root) return CommandAnswer::failure(root.error());
    // The folder is scanned anew for each batch, so files that were added or removed between two
    // batches are taken into account.
    auto listing = archive::scan_archive_material_root(*root);
    if (!listing) return CommandAnswer::failure(listing.error());
    std::vector<archive::NearScanMaterial> materials;
    for (const archive::ScannedMaterialFile& f : listing->files) materials.push_back({f.rel_path, f.extension});
    // The cursor's path tells where the last batch ended. Without a cursor there is no earlier
    // batch and the choice is made from the whole list.
    const auto batch = archive::near_duplicate_batch(
        materials, request->cursor ? std::optional<std::string>(request->cursor->rel_path) : std::nullopt);
    // A set, because membership is asked once for every record of the case.
    const std::set<std::string> in_batch(batch.begin(), batch.end());
    std::vector<archive::NearScanText> texts;
    std::size_t budget = 0;
    // If the data space or the records cannot be read, the list of texts stays empty and the scan
    // still runs on the files themselves.
    if (auto space = db::resolve_host_data_space(pool)) {
        if (auto records = query_case_material_access_records(pool, *space, case_id, std::nullopt, std::nullopt)) {
            for (const MaterialAccessRecord& r : *records) {
                // The batch holds paths as the scan lists them, so the record's backslashes are
                // replaced first; otherwise its text would never be matched to its file.
                const std::string rel = core::replace_every(r.display_relative_path, "\\", "/");
                if (!r.markdown_ref || !in_batch.contains(rel)) continue;
                auto text = read_verified_record_text(*paths, r);
                if (!text) {
                    // A failed read is kept as an entry with an empty text and its last field set,
                    // so the scan can tell it from a material that has no recognised text at all.
                    texts.push_back({rel, r.source_sha256, "", true});
                    continue;
                }
                texts.push_back(archive::admit_text_within_budget(rel, std::move(*text), r.source_sha256, budget));
            }
        }
    }
    archive::NearScanTools tools;
    tools.decode = decoded_picture;
    // Gets the full list of materials and not just the batch; the request carries the cursor
    // along, and the texts are those of the batch only.
    const nlohmann::ordered_json result = archive::scan_near_duplicates(*root, materials, texts, *request, tools);
    return CommandAnswer(Json::parse(result.dump()));
}

// A job's progress and, once it has results, its suggestions, which are
// withdrawn from the answer (not from the job) when their sources changed.
CommandAnswer archive_preprocess_poll_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto job_id = QM_TRY(call.arg<std::string>("jobId"));
    // Copied into a string of its own because it is used twice, to find the job and later to
    // recheck the sources; both must name the same case.
    const std::string trimmed_case(core::trim_unicode_whitespace(case_id));
    auto job = archive::find_live_preprocess_job(trimmed_case, core::trim_unicode_whitespace(job_id));
    // An expired job that is still registered is answered like an unknown one, so the window needs
    // just one way to handle a job that is gone. The null test has to stay first, since the second
    // test dereferences the job.
    if (!job || archive::preprocess_job_expired(*job)) {
        return CommandAnswer::failure("找不到这个整理作业，可能已经结束或已随程序重启清除。");
    }
    archive::PreprocessSnapshot snapshot = job->snapshot();
    // Everything after this works on the snapshot. Giving up the job here means that the database
    // check below does not keep it alive.
    job.reset();
    const auto stage = snapshot.progress.stage;
    // The sources are rechecked only when there are suggestions to publish. Polling a job that is
    // still working therefore stays cheap and does not even fetch the database.
    if ((stage == archive::PreprocessStage::Partial || stage == archive::PreprocessStage::Done) &&
        !snapshot.suggestions.empty()) {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        std::vector<ArchiveResultItem> items;
        for (const Json& s : snapshot.suggestions) {
            // A suggestion that lacks either field is passed on with an empty string in its place,
            // so it is put before the check and not silently skipped.
            items.push_back({s.value("relPath", std::string()), s.value("sourceKey", std::string())});
        }
        auto checked = recheck_archive_result_sources(database->pool(), trimmed_case, items);
        // Two cases become one: a problem that the check found and a check that could not be made.
        // Either withdraws the results, so suggestions go out only when their sources were
        // positively confirmed.
        std::optional<std::string> problem = checked ? *checked : std::optional<std::string>(checked.error());
        if (problem) {
            // Changes this snapshot only. The next poll takes a new one from the job and runs the
            // check again.
            archive::withdraw_preprocess_results(
                snapshot, "来源或识别稿已经换版，本次整理结果不再发布，请重新整理：" + *problem);
        }
    }
    // The progress is read after a possible withdrawal, so it and the suggestions describe the
    // same state. The suggestions are moved out, as the snapshot ends with this call.
    return CommandAnswer(Json{{"progress", archive::preprocess_progress_json(snapshot.progress)},
                              {"suggestions", std::move(snapshot.suggestions)}});
}

CommandAnswer archive_preprocess_cancel_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto job_id = QM_TRY(call.arg<std::string>("jobId"));
    // Cancelling does not wait for the job to stop. The answer describes what the registry did
    // with the request, also when it knows no such job.
    return CommandAnswer(archive::preprocess_cancel_json(archive::cancel_registered_job(case_id, job_id)));
}

}  // namespace


// The single entry point for the archive's material commands: the groups with their own register
// functions come first, then the handlers defined above. A handler that is missing from these
// tables compiles but cannot be called from the window.
void register_archive_material_commands(commands::CommandTable& table) {
    llm_gateway::register_archive_summary_commands(table);
    register_archive_sort_commands(table);
    register_archive_draft_commands(table);
    register_archive_source_file_commands(table);
    register_archive_page_commands(table);
    register_archive_form_preview_commands(table);
    // Synchronous because it only works through the request it was given. Handlers that open case
    // files or wait for a worker belong in the asynchronous tables, above all the volume preview,
    // which can stand at the build gate for a long time.
    table.add_all(commands::CommandMode::Sync,
                  {
                      {"archive_preflight", archive_preflight_command},
                  });
    table.add_all(commands::CommandMode::Async,
                  {
                      {"archive_pack", archive_pack_command},
                      {"archive_preview", archive_preview_command},
                      {"archive_source_pages", archive_source_pages_command},
                      {"archive_preview_volume", archive_preview_volume_command},
                  });
    table.add_all(commands::CommandMode::Sync,
                  {
                      {"archive_read_volume_preview", archive_read_volume_preview_command},
                      {"archive_close_volume_preview", archive_close_volume_preview_command},
                  });
    table.add_all(commands::CommandMode::Async,
                  {
                      {"archive_render_volume_preview_page", archive_render_volume_preview_page_command},
                      {"archive_scan_near_duplicates", archive_scan_near_duplicates_command},
                      {"archive_preprocess_poll", archive_preprocess_poll_command},
                      {"archive_preprocess_cancel", archive_preprocess_cancel_command},
                  });
}

}  // namespace qm::material_access
