#include "foundation/feishu_base/read_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qm::feishu_base {

ProtectedReadDir::~ProtectedReadDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::expected<ProtectedReadDir, std::string> create_protected_read_dir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "quillmark-bankruptcy-XXXXXX").string();
    // mkdtemp makes the folder 0700 and owned by us.
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(std::string("无法创建受保护的临时读取目录。"));
    return ProtectedReadDir(tmpl);
}

}  // namespace qm::feishu_base
