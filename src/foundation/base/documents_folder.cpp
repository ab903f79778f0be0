#include "foundation/base/documents_folder.h"

#include <mutex>
#include <set>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "foundation/platform/dirs.h"

namespace qm::base {

namespace fs = std::filesystem;

fs::path documents_subfolder_in(const fs::path& documents, std::string_view name) {
    const fs::path current = documents / std::string(kDocumentsFolderName) / std::string(name);
    const fs::path earlier = documents / std::string(kEarlierDocumentsFolderName) / std::string(name);
    std::error_code ec;
    if (fs::exists(current, ec) || ec) return current;
    if (!fs::is_directory(earlier, ec)) return current;
    static std::mutex mutex;
    static std::set<fs::path> said;
    bool first = false;
    {
        const std::lock_guard lock(mutex);
        first = said.insert(earlier).second;
    }
    if (first)
        append_diagnostic_log_line("[documents] 沿用旧文件夹 " + earlier.string() + "（" + current.string() + " 不存在）");
    return earlier;
}

std::expected<fs::path, std::string> documents_subfolder(std::string_view name) {
    auto documents = platform::user_documents_dir();
    if (!documents) return std::unexpected(documents.error());
    return documents_subfolder_in(*documents, name);
}

}  // namespace qm::base
