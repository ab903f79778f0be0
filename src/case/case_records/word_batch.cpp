/*
 * Saves Word documents handed over by the front end, either one file at a chosen path or a set of
 * files in a new folder, and registers both as commands. Each save first decodes and checks its
 * whole input, then asks the path grants, and only then touches the disk. A grant is used up by
 * the save: after the write for a single file, after the folder is created for a package. Failures
 * come back as texts.
 */
#include "case/case_records/word_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "case/case_records/json_forms.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "foundation/core/utf8_reason.h"
#include "foundation/platform/files.h"
#include "foundation/commands/path_grants.h"

namespace qm::exports {

using core::Json;

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;
using commands::PathGrants;
using commands::path_grants;
using commands::save_not_granted_text;
using commands::write_granted_file;

namespace {

constexpr std::size_t kMaxPackageFiles = 64;
// Counts the plain name as the first variant, so the last one tried ends in "(99)".
constexpr int kFolderNameVariants = 99;

std::unexpected<core::TextError> fail(std::string text) { return std::unexpected(core::TextError{std::move(text)}); }

// Takes decoded scalars, not bytes. The values 0x80 to 0x9F also occur as continuation bytes
// inside ordinary UTF-8 text, so a test on bytes would refuse many Chinese names.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Creates `name` in `folder`; an existing file of that name is a failure,
// and a link there is never followed.
core::IoResult<void> write_exclusive(const std::filesystem::path& folder, const std::string& name,
                                     std::string_view bytes) {
    platform::UniqueFd out(
        ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return std::unexpected(core::IoError::last_os_error());
    QM_TRY(core::write_all_fd(out.get(), bytes));
    // Closed by hand because close can still report a write error, which a destructor could not
    // pass on. release() gives up ownership first, so the descriptor is not closed a second time.
    if (::close(out.release()) != 0) return std::unexpected(core::IoError::last_os_error());
    return {};
}

}  // namespace

// Trimming comes first, so white space around the name is dropped while a control character left
// inside it is refused. Refusing both slashes, "." and ".." keeps the result a single path
// component that can be appended to a folder.
std::expected<std::string, core::TextError> check_file_name(std::string_view text) {
    const std::string_view name = core::trim_unicode_whitespace(text);
    bool ok = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
              name.find('\\') == std::string_view::npos;
    for (core::Utf8Step s : core::Utf8Scalars(name)) {
        if (!ok) break;
        if (is_control(s.scalar)) ok = false;
    }
    if (!ok) return fail("文件名不合法：" + std::string(name));
    return std::string(name);
}

std::expected<std::filesystem::path, core::TextError> create_unique_folder(const std::filesystem::path& parent,
                                                                           std::string_view base) {
    for (int n = 1; n <= kFolderNameVariants; ++n) {
        const std::string name = n == 1 ? std::string(base) : fmt::format("{} ({})", base, n);
        const std::filesystem::path candidate = parent / name;
        // mkdir itself is the test for a free name, which leaves no gap between checking and
        // creating. With "x" and "x (2)" taken, the third round creates "x (3)".
        if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
        // Only a taken name is worth another try; other errors end the search at once.
        if (errno == EEXIST) continue;
        return fail("无法创建文件夹「" + std::string(base) + "」：" + core::IoError::last_os_error().text());
    }
    return fail("「" + std::string(base) + "」同名文件夹过多，请换个保存位置");
}

std::expected<std::string, core::TextError> save_word_file(const CommandCall& call, PathGrants& grants) {
    const std::optional<std::string_view> header = call.header("x-save-path");
    bool visible = header.has_value();
    if (visible) {
        for (char c : *header) {
            const auto u = static_cast<unsigned char>(c);
            // Only tab and printable ASCII may appear in the header. A path sent as plain Chinese
            // text instead of Base64 is answered as if the header were missing.
            if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) {
                visible = false;
                break;
            }
        }
    }
    if (!visible) return fail("缺少保存路径");
    auto decoded = core::base64_decode(*header);
    if (!decoded) return fail("保存路径解码失败：" + decoded.error().message);
    if (!core::is_valid_utf8(*decoded)) return fail("保存路径不是合法 UTF-8：" + core::utf8_error_reason(*decoded));
    const std::string& path = *decoded;
    // Trimming serves the blank test alone; the path is used below exactly as it was decoded.
    if (core::trim_unicode_whitespace(path).empty()) return fail("保存路径为空");
    const std::string* body = call.body_bytes();
    // A null pointer means the request did not carry a binary body, which is told apart from a
    // binary body of no bytes.
    if (body == nullptr) return fail("保存内容必须以二进制 body 传入");
    if (body->empty()) return fail("保存内容为空");

    if (!grants.may_write(path)) return fail(save_not_granted_text(path));
    if (auto written = write_granted_file(path, *body); !written) {
        return fail("写入 " + path + " 失败：" + written.error().text());
    }
    // Reached only after a successful write, so a failed one does not use up the grant here.
    grants.consume_write(path);
    return path;
}

std::expected<std::string, core::TextError> save_word_package(std::string_view parent_dir,
                                                              std::string_view folder_name,
                                                              const std::vector<PackageFile>& files,
                                                              PathGrants& grants) {
    const std::filesystem::path parent(std::string(core::trim_unicode_whitespace(parent_dir)));
    struct stat st {};
    // A relative path would depend on the working directory of the process, so it is refused. stat
    // follows links, so a link to a folder is accepted.
    if (!parent.is_absolute() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("保存位置不是有效的文件夹");
    }
    if (files.empty() || files.size() > kMaxPackageFiles) return fail("委托手续包文件数量不合法");
    const std::string folder = QM_TRY(check_file_name(folder_name));

    struct Decoded {
        std::string name;
        std::string bytes;
    };
    // All names and contents are decoded into memory before the folder is made, so one bad entry
    // at the end of the list leaves nothing on disk.
    std::vector<Decoded> decoded;
    decoded.reserve(files.size());
    for (const PackageFile& file : files) {
        std::string name = QM_TRY(check_file_name(file.name));
        auto bytes = core::base64_decode(file.data_base64);
        if (!bytes) return fail("「" + name + "」内容不是有效的 Base64 数据");
        decoded.push_back({std::move(name), std::move(*bytes)});
    }

    if (!grants.may_create_in(parent, folder)) return fail(save_not_granted_text(parent.string()));
    const std::filesystem::path created = QM_TRY(create_unique_folder(parent, folder));
    // Uses the requested name, as the check above did, even if the folder created is "name (2)".
    // The grant is gone from here on, also when one of the files below cannot be written.
    grants.consume_create_in(parent, folder);
    for (const Decoded& file : decoded) {
        // Two entries with the same name collide here: the second fails, and the files written
        // before it stay in the folder.
        if (auto written = write_exclusive(created, file.name, file.bytes); !written) {
            return fail("写入「" + file.name + "」失败：" + written.error().text());
        }
    }
    return created.string();
}

void register_word_batch_commands(CommandTable& table) {
    // The arguments are read one by one, and the first that cannot be read ends the command before
    // anything is saved.
    table.add_sync("word_batch_save_package", [](CommandCall& call) -> CommandAnswer {
        const std::string parent = QM_TRY(call.arg<std::string>("parentDir"));
        const std::string folder = QM_TRY(call.arg<std::string>("folderName"));
        const std::vector<PackageFile> files = QM_TRY(call.arg<std::vector<PackageFile>>("files"));
        return Json(QM_TRY(save_word_package(parent, folder, files, path_grants())));
    });
    // Takes the whole request: the document is the raw body, its target a header.
    table.add_sync("word_batch_save_file", [](CommandCall& call) -> CommandAnswer {
        return Json(QM_TRY(save_word_file(call, path_grants())));
    });
}

}  // namespace qm::exports
