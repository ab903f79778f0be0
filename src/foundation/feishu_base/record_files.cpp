/*
 * Handles what a record read leaves behind: it loads record and summary files under a size cap,
 * checks the printed page summary, finds the offset of the next page and clears both files before
 * a retry. Failures come back as read errors rather than exceptions, so a page that can't be
 * understood ends the read instead of passing as a short result.
 */
#include "foundation/feishu_base/record_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "foundation/base/diagnostic_log.h"

namespace qm::feishu_base {

std::expected<std::string, FeishuCliError> read_feishu_record_file(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a link is seen as a link and refused below whatever it
    // points to.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(read_error("飞书未生成记录文件。"));
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kRecordFileCap)
        return std::unexpected(read_error("飞书记录文件超过安全大小或类型无效。"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(read_error("飞书记录文件无法读取。"));
    // Read in blocks up to one byte more than the cap, which tells a file
    // that grew after the check; the buffer follows the file, not the cap.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char block[65536];
    while (bytes.size() <= kRecordFileCap) {
        // After 512 full blocks the buffer holds exactly the cap of 33,554,432 bytes, and the next
        // read asks for 1. If that byte exists, the loop ends and the size check below refuses the
        // file.
        const std::size_t want = std::min<std::size_t>(sizeof block, kRecordFileCap + 1 - bytes.size());
        in.read(block, static_cast<std::streamsize>(want));
        // A short last block sets the fail and end flags but not bad, and gcount still gives the
        // bytes it delivered.
        if (in.bad()) return std::unexpected(read_error("飞书记录文件无法读取。"));
        bytes.append(block, static_cast<std::size_t>(in.gcount()));
        if (in.eof()) break;
    }
    if (bytes.size() > kRecordFileCap) return std::unexpected(read_error("飞书记录文件超过安全大小。"));
    return bytes;
}

std::expected<Json, FeishuCliError> read_summary_file(const std::filesystem::path& path) {
    auto bytes = read_feishu_record_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    // The last argument turns exceptions off; malformed text gives a discarded value instead.
    Json value = Json::parse(*bytes, nullptr, false);
    if (value.is_discarded()) return std::unexpected(read_error("飞书读取摘要格式无效。"));
    return value;
}

std::expected<Json, FeishuCliError> check_record_summary(const Json& summary) {
    // Each contains must precede its lookup: indexing a const object by a missing key is
    // undefined.
    const bool ok = summary.is_object() && summary.contains("manifest_version") &&
                    summary["manifest_version"] == "v1" && summary.contains("format") &&
                    summary["format"] == "ndjson" && summary.contains("has_more") && summary["has_more"].is_boolean();
    if (!ok) return std::unexpected(read_error("飞书记录摘要格式无法识别。"));
    return summary;
}

// The next offset must be strictly greater, or a paging loop could fetch the same page forever.
// With current 200, a next_offset of 400 is returned, while 200 or a missing one is an error.
std::expected<std::uint64_t, FeishuCliError> next_page_offset(const Json& summary, std::uint64_t current) {
    if (summary.is_object() && summary.contains("next_offset")) {
        const Json& n = summary["next_offset"];
        if (n.is_number_unsigned() && n.get<std::uint64_t>() > current) return n.get<std::uint64_t>();
        // Covers values stored as signed. The sign is tested before the cast, since -1 would turn
        // into a huge offset and pass the comparison.
        if (n.is_number_integer() && !n.is_number_unsigned() && n.get<std::int64_t>() > 0 &&
            static_cast<std::uint64_t>(n.get<std::int64_t>()) > current)
            return static_cast<std::uint64_t>(n.get<std::int64_t>());
    }
    return std::unexpected(read_error("飞书分页缺少有效下一页，未展示不完整结果。"));
}

std::filesystem::path summary_file_of(const std::filesystem::path& record_file) {
    std::filesystem::path p = record_file;
    // Only the last extension is replaced: "a.b.ndjson" becomes "a.b.manifest.json".
    return p.replace_extension("manifest.json");
}

namespace {

std::string io_kind_name(const std::error_code& ec) {
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return "PermissionDenied";
    if (ec == std::errc::is_a_directory) return "IsADirectory";
    if (ec == std::errc::directory_not_empty) return "DirectoryNotEmpty";
    if (ec == std::errc::read_only_file_system) return "ReadOnlyFilesystem";
    return "Other";
}

}  // namespace

std::expected<void, FeishuCliError> remove_record_files(const std::optional<std::filesystem::path>& record_file) {
    // An operation without a record file has nothing to clean, which counts as success.
    if (!record_file) return {};
    for (const auto& p : {*record_file, summary_file_of(*record_file)}) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
        // A file that is not there is fine, as the failed attempt may have ended before writing
        // it. Any other error stops at once and is logged by kind, without the path.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            base::append_diagnostic_log_line("[bankruptcy] read_retry_cleanup_failed io_kind=" + io_kind_name(ec));
            return std::unexpected(read_error("无法清理临时读取结果，请重新读取。"));
        }
    }
    return {};
}

}  // namespace qm::feishu_base
