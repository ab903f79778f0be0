/*
 * Creates a uniquely named private folder and ties its removal to the object holding the path, so
 * that object must live as long as the folder is used.
 */
#include "foundation/feishu_base/read_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/base/diagnostic_log.h"

namespace qm::feishu_base {

ProtectedReadDir::~ProtectedReadDir() {
    // A moved-from object has an empty path, which leaves the removal to the new owner.
    if (path_.empty()) return;
    // With an error code a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::expected<ProtectedReadDir, std::string> create_protected_read_dir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp replaces the X's in place, so this string holds the real name afterwards.
    std::string tmpl = (base / "quillmark-bankruptcy-XXXXXX").string();
    // mkdtemp makes the folder 0700 and owned by us.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::string text = "无法创建受保护的临时读取目录。";
        base::append_diagnostic_log_line("[bankruptcy] read_error message=" + text);
        return std::unexpected(std::move(text));
    }
    return ProtectedReadDir(tmpl);
}

FeishuCliError read_dir_error(std::string message) {
    FeishuCliError e;
    e.message = std::move(message);
    return e;
}

}  // namespace qm::feishu_base
