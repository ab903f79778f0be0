// The receiving area of a case's material folder: "飞书收件/" with one new
// folder per receiving group and confirmation, the received files in it and
// the receipt "收件回执.json" that records what arrived. Every write refuses
// symbolic links at the root and at each folder below it, and nothing here
// replaces an entry that exists.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::bankruptcy {

inline constexpr std::string_view kInboxFolderName = "飞书收件";
inline constexpr std::string_view kInboxReceiptName = "收件回执.json";
inline constexpr std::uint64_t kInboxReceiptLimit = 1'048'576;
inline constexpr std::uint64_t kInboxAttachmentLimit = 134'217'728;

// The receiving group of an attachment; equal groups share one folder.
struct InboxFolder {
    std::string record_id;
    std::vector<std::string> task_ids;           // sorted, distinct
    std::optional<std::string> confirmed_date;   // "YYYY-MM-DD"
    std::string directory_name;
    auto operator<=>(const InboxFolder&) const = default;
    bool operator==(const InboxFolder&) const = default;
};

// The outcome of one file of a confirmation, as its receipt records it.
struct InboxFileResult {
    std::string id;
    std::string name;
    bool received = false;
    std::optional<std::string> error;
    std::optional<std::string> relative_path;  // "飞书收件/<folder>/<file>"
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
};

// Size and lower-case SHA-256 of a file read to its end.
struct InboxFileDigest {
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const InboxFileDigest&) const = default;
};

// A text as a folder name: made safe, cut to 180 bytes on a character
// boundary, made safe again.
std::string inbox_directory_base_name(std::string_view text);
// 1 to 200 bytes, not "." or "..", unchanged by the file-name cleaning, and
// free of "/", "\", ":" and control characters.
bool is_safe_inbox_name(std::string_view name);
// The folder name of the older layout's project folder: the first eight
// hex digits of the digest of ["project", id].
std::string legacy_inbox_project_key(std::string_view project_id);

// The folder `relative` ("飞书收件/<name>/" or the older
// "飞书收件/<8 hex>/<uuid>/") under `root`, walked one folder at a time;
// with `create_last` the last folder must be new.
std::expected<std::filesystem::path, std::string> ensure_inbox_directory(const std::filesystem::path& root,
                                                                         std::string_view relative,
                                                                         bool create_last);
// A folder of its own for `folder` in this confirmation: "<date> <name>",
// then " (2)", " (3)", … when the name is taken; answers
// "飞书收件/<folder name>/".
std::expected<std::string, std::string> allocate_inbox_directory(const std::filesystem::path& root,
                                                                 const InboxFolder& folder);
// The receipt text (keys in byte order, two-space indent, no final newline).
std::string inbox_receipt_text(std::string_view project_id, const InboxFolder& folder,
                               const std::vector<InboxFileResult>& files, bool registered,
                               const std::optional<std::string>& register_error);
// Writes the receipt into the folder, never over an existing one; answers
// its relative path.
std::expected<std::string, std::string> write_inbox_receipt(const std::filesystem::path& root,
                                                            std::string_view relative_directory,
                                                            std::string_view project_id, const InboxFolder& folder,
                                                            const std::vector<InboxFileResult>& files,
                                                            bool registered,
                                                            const std::optional<std::string>& register_error);
// The ids a receipt records as received for this project (none for another
// project's receipt or a missing file), or a short failure label.
std::expected<std::vector<std::string>, std::string> read_inbox_receipt(const std::filesystem::path& path,
                                                                        std::string_view project_id, bool legacy);
// Every id that a readable receipt of this project under "飞书收件" records
// as received; unreadable receipts are logged by stage and passed over.
std::set<std::string> received_inbox_ids(const std::filesystem::path& root, std::string_view project_id);

// Size and digest of a plain file of at most 128 MiB, by the transfer's file
// rule (links, directories and larger files refused with its texts).
std::expected<InboxFileDigest, std::string> hash_inbox_file(const std::filesystem::path& path);
// The name a received file gets: its position from 1 in three digits or
// more, "-", the attachment's name, made safe.
std::string received_file_name(std::size_t position, std::string_view attachment_name);
// Copies a downloaded file (still of `previewed` size and digest, and of the
// attachment's `recorded_size`) into the receiving folder as a new file and
// verifies the copy; answers the copy's relative path and digest. A copy
// once created stays, whatever fails after.
struct ReceivedFile {
    std::string relative_path;
    InboxFileDigest digest;
};
std::expected<ReceivedFile, std::string> receive_inbox_file(const std::filesystem::path& root,
                                                            std::string_view relative_directory,
                                                            std::size_t position, std::string_view attachment_name,
                                                            const std::filesystem::path& downloaded,
                                                            const InboxFileDigest& previewed,
                                                            std::uint64_t recorded_size);

// What the case's material rescan answered: throttled, or complete.
std::expected<void, std::string> check_registration_outcome(std::string_view status, std::string_view completeness);

}  // namespace qm::bankruptcy
