#include "bankruptcy/material_inbox_previews.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/diagnostic_log.h"
#include "core/hash.h"
#include "core/ids.h"

namespace qm::bankruptcy {

namespace {

constexpr const char* kOverBudget = "临时附件总大小超过1 GiB，请少选几个或先确认已有预览。";
constexpr const char* kChanged = "临时附件已变化，请重新预览。";

}  // namespace

InboxBudgetReservation::InboxBudgetReservation(InboxBudgetReservation&& other) noexcept
    : counter_(other.counter_), bytes_(other.bytes_) {
    other.counter_ = nullptr;
    other.bytes_ = 0;
}

InboxBudgetReservation& InboxBudgetReservation::operator=(InboxBudgetReservation&& other) noexcept {
    if (this != &other) {
        if (counter_ != nullptr) counter_->fetch_sub(bytes_);
        counter_ = other.counter_;
        bytes_ = other.bytes_;
        other.counter_ = nullptr;
        other.bytes_ = 0;
    }
    return *this;
}

InboxBudgetReservation::~InboxBudgetReservation() {
    if (counter_ != nullptr) counter_->fetch_sub(bytes_);
}

std::expected<void, std::string> InboxPreviewBudget::check(std::uint64_t current, std::uint64_t requested) {
    if (requested > kInboxPreviewBudget || current > kInboxPreviewBudget - requested)
        return std::unexpected(std::string(kOverBudget));
    return {};
}

std::expected<InboxBudgetReservation, std::string> InboxPreviewBudget::reserve(std::uint64_t bytes) {
    std::uint64_t current = counter_.load();
    do {
        if (auto ok = check(current, bytes); !ok) return std::unexpected(ok.error());
    } while (!counter_.compare_exchange_weak(current, current + bytes));
    return InboxBudgetReservation(&counter_, bytes);
}

bool InboxPreviewStore::expired(const InboxPendingPreview& preview) const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - preview.created).count() > 299;
}

void InboxPreviewStore::sweep_locked() {
    std::erase_if(previews_, [&](const auto& entry) { return expired(entry.second); });
}

std::expected<void, std::string> InboxPreviewStore::check_room() {
    std::lock_guard lk(mu_);
    sweep_locked();
    if (previews_.size() >= kInboxPendingLimit) return std::unexpected(std::string("待确认材料过多，请稍后重新预览。"));
    return {};
}

std::expected<std::string, std::string> InboxPreviewStore::insert(InboxPendingPreview preview) {
    std::lock_guard lk(mu_);
    sweep_locked();
    if (previews_.size() >= kInboxPendingLimit) return std::unexpected(std::string("待确认材料过多，请稍后重新预览。"));
    std::string id = core::new_uuid_v4();
    preview.confirmation_id = id;
    previews_.emplace(id, std::move(preview));
    return id;
}

std::expected<InboxPendingPreview, std::string> InboxPreviewStore::take(const std::string& confirmation_id,
                                                                        const std::string& installation_id) {
    std::lock_guard lk(mu_);
    auto it = previews_.find(confirmation_id);
    if (it == previews_.end()) return std::unexpected(std::string("材料预览已使用或已失效，请重新预览。"));
    InboxPendingPreview preview = std::move(it->second);
    previews_.erase(it);
    sweep_locked();
    if (preview.owner != installation_id || expired(preview))
        return std::unexpected(std::string("材料预览已过期或不属于当前设备，请重新选择并预览。"));
    if (!preview.scope) {
        base::append_diagnostic_log_line("[bankruptcy] material_inbox_failed stage=review_confirm_rejected");
        return std::unexpected(std::string("审查附件仅供临时预览，不能确认为案件收件。"));
    }
    return preview;
}

std::expected<std::string, std::string> InboxPreviewStore::read_file(const std::string& handle,
                                                                     const std::string& installation_id) {
    std::lock_guard lk(mu_);
    sweep_locked();
    const InboxPendingPreview* owner = nullptr;
    const InboxPreviewFile* file = nullptr;
    for (const auto& [id, preview] : previews_) {
        if (preview.owner != installation_id) continue;
        for (const auto& f : preview.files)
            if (f.handle == handle) {
                owner = &preview;
                file = &f;
                break;
            }
        if (file != nullptr) break;
    }
    if (file == nullptr) return std::unexpected(std::string("附件预览不存在或已过期，请重新预览。"));
    if (expired(*owner)) return std::unexpected(std::string("材料预览已过期或不属于当前设备，请重新选择并预览。"));
    if (file->item.size > kInboxPreviewReadLimit)
        return std::unexpected(std::string("单个附件预览最多20 MiB，请确认接收后用系统工具打开。"));
    const auto path = owner->file_path(*file);
    auto digest = hash_inbox_file(path, kInboxAttachmentLimit);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != file->digest) return std::unexpected(std::string(kChanged));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(std::string("附件预览不可读。"));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::unexpected(std::string("附件预览读取失败。"));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kInboxPreviewReadLimit) break;
    }
    ::close(fd);
    if (bytes.size() != file->item.size || core::sha256_hex(bytes) != file->digest.sha256)
        return std::unexpected(std::string(kChanged));
    return bytes;
}

void InboxPreviewStore::expire(const std::string& confirmation_id) {
    std::lock_guard lk(mu_);
    auto it = previews_.find(confirmation_id);
    if (it != previews_.end() && expired(it->second)) previews_.erase(it);
}

InboxPreviewStore& inbox_preview_store() {
    static auto* store = new InboxPreviewStore();
    return *store;
}

}  // namespace qm::bankruptcy
