// Downloaded attachments held in memory for five minutes under a one-time
// confirmation id, in a private temporary folder, within one process-wide
// budget of 1 GiB. A pending preview ends (its folder removed, its bytes
// returned to the budget) when it is taken, found expired, or dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/material_inbox/material_inbox_catalog.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::bankruptcy {

inline constexpr std::uint64_t kInboxPreviewBudget = 1'073'741'824;
inline constexpr std::uint64_t kInboxPreviewReadLimit = 20'971'520;
inline constexpr std::size_t kInboxPendingLimit = 20;
inline constexpr std::chrono::seconds kInboxPreviewLifetime{300};

// Whom and where a confirmation may write: the resolved access of the
// inbox (compared whole) and the linked case's material folder.
struct InboxAccessScope {
    core::Json context;
    std::filesystem::path material_root;
    bool operator==(const InboxAccessScope&) const = default;
};

struct InboxPreviewFile {
    InboxCatalogItem item;
    std::string handle;  // the file's name in the temporary folder
    InboxFileDigest digest;
};

class InboxPreviewBudget;

// Bytes held in the budget until this is dropped.
class InboxBudgetReservation {
public:
    InboxBudgetReservation() = default;
    InboxBudgetReservation(InboxBudgetReservation&& other) noexcept;
    InboxBudgetReservation& operator=(InboxBudgetReservation&& other) noexcept;
    ~InboxBudgetReservation();

private:
    friend class InboxPreviewBudget;
    InboxBudgetReservation(std::atomic<std::uint64_t>* counter, std::uint64_t bytes) : counter_(counter), bytes_(bytes) {}
    std::atomic<std::uint64_t>* counter_ = nullptr;
    std::uint64_t bytes_ = 0;
};

class InboxPreviewBudget {
public:
    // One preview alone, or `current` and it together, within 1 GiB.
    static std::expected<void, std::string> check(std::uint64_t current, std::uint64_t requested);
    std::expected<InboxBudgetReservation, std::string> reserve(std::uint64_t bytes);
    std::uint64_t reserved() const { return counter_.load(); }

private:
    std::atomic<std::uint64_t> counter_{0};
};

struct InboxPendingPreview {
    std::string confirmation_id;
    std::string owner;  // installation id
    std::string project_id;
    std::optional<InboxAccessScope> scope;  // none: a review preview, view only
    std::optional<std::string> account;     // a review preview: the Feishu account it was taken for
    std::vector<InboxPreviewFile> files;
    std::shared_ptr<ProtectedReadDir> folder;
    core::SteadyTime created{};
    InboxBudgetReservation reservation;

    std::filesystem::path file_path(const InboxPreviewFile& file) const { return folder->path() / file.handle; }
};

// The store of pending previews; every operation sweeps the expired ones
// first.
class InboxPreviewStore {
public:
    explicit InboxPreviewStore(const core::Clock& clock = core::system_clock_instance()) : clock_(clock) {}

    InboxPreviewBudget& budget() { return budget_; }
    const core::Clock& clock() const { return clock_; }
    // Refuses while 20 previews are pending.
    std::expected<void, std::string> check_room();
    // Stores a finished preview under a new confirmation id, answered.
    std::expected<std::string, std::string> insert(InboxPendingPreview preview);
    // Removes the preview for its confirmation; a review preview, another
    // computer's or an expired one is refused (and ended).
    std::expected<InboxPendingPreview, std::string> take(const std::string& confirmation_id,
                                                         const std::string& installation_id);
    // Of this installation's pending preview holding the handle: the Feishu
    // account a review preview was taken for (empty for an inbox preview);
    // none when no preview holds it.
    std::optional<std::optional<std::string>> account_of(const std::string& handle, const std::string& installation_id);
    // The bytes of one previewed file of at most 20 MiB, verified again.
    std::expected<std::string, std::string> read_file(const std::string& handle, const std::string& installation_id);
    // Ends the preview when it is still there and expired.
    void expire(const std::string& confirmation_id);

private:
    bool expired(const InboxPendingPreview& preview) const;
    void sweep_locked();

    const core::Clock& clock_;
    InboxPreviewBudget budget_;
    std::mutex mu_;
    std::map<std::string, InboxPendingPreview> previews_;
};

// The process's store, shared by the inbox and the review of submissions.
InboxPreviewStore& inbox_preview_store();

// Fetches one attachment into `folder` as `file_name`, at most `limit`
// bytes; the gateway's attachment download in the program.
using InboxAttachmentDownload = std::function<std::expected<void, std::string>(
    const InboxCatalogItem& item, const std::filesystem::path& folder, const std::string& file_name,
    std::uint64_t limit)>;

// The chosen catalog items, in catalog order: 1 to 100 distinct ids, each
// listed in the catalog.
std::expected<std::vector<InboxCatalogItem>, std::string> select_inbox_items(
    const std::vector<InboxCatalogItem>& catalog, const std::vector<std::string>& ids);

struct InboxPreviewRequest {
    std::string owner;  // installation id
    std::string project_id;
    std::optional<InboxAccessScope> scope;  // none: a review preview
    std::vector<InboxCatalogItem> items;
    std::optional<std::string> account;  // a review preview's Feishu account
};
struct InboxPreviewResult {
    std::string confirmation_id;
    std::vector<InboxPreviewFile> files;
};

// Downloads the items (`at_once` at a time, kept in order) into a private
// folder within the budget, checks the access once more (`recheck`, may be
// empty) and stores the preview; any failure ends it and gives its bytes
// back. `downloaded` (may be empty) is told of each finished download,
// `starting` (may be empty) of each download about to begin with the count
// finished before it.
std::expected<InboxPreviewResult, std::string> build_inbox_preview(
    InboxPreviewStore& store, InboxPreviewRequest request, const InboxAttachmentDownload& download,
    const std::function<std::expected<void, std::string>()>& recheck,
    const std::function<void(std::size_t done, std::size_t total)>& downloaded, std::size_t at_once = 4,
    const std::function<void(std::size_t done, std::size_t total)>& starting = {});

}  // namespace qm::bankruptcy
