// The record files and page summaries of record reads: the tool writes one
// JSON object per line into a file of the read's private folder and prints a
// short summary of the page; every read of those files is bounded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/feishu_base/feishu_errors.h"

namespace qm::feishu_base {

inline constexpr std::uint64_t kRecordFileCap = 33'554'432;

// The file's bytes, at most kRecordFileCap of them; refuses links and folders.
std::expected<std::string, FeishuCliError> read_feishu_record_file(const std::filesystem::path& path);
// A summary file beside the records, parsed.
std::expected<Json, FeishuCliError> read_summary_file(const std::filesystem::path& path);
// The summary printed on standard output: "v1", "ndjson" and a boolean "has_more".
std::expected<Json, FeishuCliError> check_record_summary(const Json& summary);
// "next_offset": a whole number greater than the current offset.
std::expected<std::uint64_t, FeishuCliError> next_page_offset(const Json& summary, std::uint64_t current);
// The summary file that goes with a record file ("x.ndjson" → "x.manifest.json").
std::filesystem::path summary_file_of(const std::filesystem::path& record_file);
// Removes a failed attempt's record and summary files before it is retried.
std::expected<void, FeishuCliError> remove_record_files(const std::optional<std::filesystem::path>& record_file);

}  // namespace qm::feishu_base
