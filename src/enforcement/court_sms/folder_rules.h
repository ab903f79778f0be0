// Where a court document download may write and how stored documents are
// named: the destination folder must be a real directory (no symbolic
// link), a stored document is "<name>-<document ref>-<sha256>.pdf", and a
// file an earlier download left is verified against the digest in its name
// before it is reported as replayed. Nothing here touches the network.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/court_sms/reasons.h"

namespace qm::court_sms {

// The verified facts of a stored document.
struct ExistingDownload {
    std::string file_name;
    std::uint64_t bytes = 0;
    std::string sha256;
};

// The canonical folder, or unsafe_destination.
std::expected<std::filesystem::path, CourtDeliveryReason> check_download_root(const std::filesystem::path& path);
std::expected<void, CourtDeliveryReason> check_download_destination(const std::filesystem::path& folder,
                                                                    const std::filesystem::path& path);
std::expected<std::string, CourtDeliveryReason> court_document_file_stem(std::string_view name, std::string_view format,
                                                                         std::string_view document_ref);
bool is_reserved_file_name(std::string_view name);
std::expected<std::string, CourtDeliveryReason> court_document_file_name(std::string_view stem, std::string_view digest);
// Nothing when the folder holds no file of this stem.
std::expected<std::optional<ExistingDownload>, CourtDeliveryReason> find_replayable_download(
    const std::filesystem::path& folder, std::string_view stem, std::uint64_t cap);
std::expected<ExistingDownload, CourtDeliveryReason> verify_existing_download(const std::filesystem::path& folder,
                                                                              const std::filesystem::path& path,
                                                                              std::string_view name,
                                                                              std::string_view expected_digest,
                                                                              std::uint64_t cap);

}  // namespace qm::court_sms
