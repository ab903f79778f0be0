// The program's own folder in the user's documents, "<documents>/卷宗台",
// where its Agent working folder, Word templates and export copies live.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::base {

inline constexpr std::string_view kDocumentsFolderName = "卷宗台";
// The name earlier builds gave the same folder; what they made there is
// still read.
inline constexpr std::string_view kEarlierDocumentsFolderName = "vuzIdo";

// "<documents>/卷宗台/<name>"; where that is absent but the earlier
// folder holds <name>, that one, said once in the log for each folder.
// Touches nothing on disk but to look.
std::filesystem::path documents_subfolder_in(const std::filesystem::path& documents, std::string_view name);
// The same under the user's documents folder (platform::user_documents_dir),
// or its refusal "无法解析用户文档目录".
std::expected<std::filesystem::path, std::string> documents_subfolder(std::string_view name);

}  // namespace qm::base
