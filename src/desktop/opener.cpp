#include "desktop/opener.h"

namespace qm::desktop {

std::expected<void, std::string> open_path(const std::filesystem::path&) {
    return std::unexpected(std::string("此环境无法打开文件"));
}
std::expected<void, std::string> open_url(std::string_view) {
    return std::unexpected(std::string("此环境无法打开链接"));
}
std::expected<void, std::string> reveal_path(const std::filesystem::path&) {
    return std::unexpected(std::string("此环境无法在文件管理器中显示文件"));
}

}  // namespace qm::desktop
