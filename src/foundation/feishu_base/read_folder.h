// Private working folders of the Feishu tool: made owner-only (0700) with a
// unique name, removed with their contents when released.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "foundation/feishu_base/feishu_errors.h"

namespace qm::feishu_base {

class ProtectedReadDir {
public:
    explicit ProtectedReadDir(std::filesystem::path path) : path_(std::move(path)) {}
    ProtectedReadDir(ProtectedReadDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ProtectedReadDir& operator=(ProtectedReadDir&&) = delete;
    ProtectedReadDir(const ProtectedReadDir&) = delete;
    ~ProtectedReadDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A new folder under the system's temporary directory. A failure is a read
// error: it logs "[bankruptcy] read_error message=无法创建受保护的临时读取目录。"
// and answers that text.
std::expected<ProtectedReadDir, std::string> create_protected_read_dir();
// The read error of a folder that create_protected_read_dir could not make;
// its line is logged already.
FeishuCliError read_dir_error(std::string message);

}  // namespace qm::feishu_base
