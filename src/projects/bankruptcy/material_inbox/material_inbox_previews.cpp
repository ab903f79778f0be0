/*
 * Builds, keeps and hands out previews of downloaded attachments. build_inbox_preview claims the
 * total size in the budget, downloads into a protected folder, checks each file's size and inserts
 * the finished preview. After that read_file serves single files, and take removes the whole
 * preview for its confirmation. A preview owns its folder and its budget claim, so erasing or
 * dropping it is the whole cleanup. One mutex guards the map of previews, while the budget is a
 * separate atomic that is claimed without that lock.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_previews.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"

namespace qm::bankruptcy {

namespace {

constexpr const char* kOverBudget = "临时附件总大小超过1 GiB，请少选几个或先确认已有预览。";
constexpr const char* kChanged = "临时附件已变化，请重新预览。";

}  // namespace

// Empties the source, so that one object alone gives the bytes back. If both kept the counter, a
// claim of 600 MiB would be subtracted twice and the unsigned counter could wrap.
InboxBudgetReservation::InboxBudgetReservation(InboxBudgetReservation&& other) noexcept
    : counter_(other.counter_), bytes_(other.bytes_) {
    other.counter_ = nullptr;
    other.bytes_ = 0;
}

InboxBudgetReservation& InboxBudgetReservation::operator=(InboxBudgetReservation&& other) noexcept {
    if (this != &other) {
        // The claim already held goes back first, since its counter and size are about to be
        // overwritten.
        if (counter_ != nullptr) counter_->fetch_sub(bytes_);
        counter_ = other.counter_;
        bytes_ = other.bytes_;
        other.counter_ = nullptr;
        other.bytes_ = 0;
    }
    return *this;
}

InboxBudgetReservation::~InboxBudgetReservation() {
    // A default or moved-from reservation has a null counter and gives nothing back.
    if (counter_ != nullptr) counter_->fetch_sub(bytes_);
}

std::expected<void, std::string> InboxPreviewBudget::check(std::uint64_t current, std::uint64_t requested) {
    // Subtracts instead of adding, so no sum can wrap, and the first test keeps the difference
    // from going below zero. With `current` 1 and the whole budget requested, the difference is 0,
    // and 1 > 0 refuses.
    if (requested > kInboxPreviewBudget || current > kInboxPreviewBudget - requested)
        return std::unexpected(std::string(kOverBudget));
    return {};
}

std::expected<InboxBudgetReservation, std::string> InboxPreviewBudget::reserve(std::uint64_t bytes) {
    std::uint64_t current = counter_.load();
    // A failed exchange loads the counter's present value into `current`, and check runs on it
    // again before the next try. Two callers therefore cannot both claim the last free bytes.
    do {
        if (auto ok = check(current, bytes); !ok) return std::unexpected(ok.error());
    } while (!counter_.compare_exchange_weak(current, current + bytes));
    return InboxBudgetReservation(&counter_, bytes);
}

bool InboxPreviewStore::expired(const InboxPendingPreview& preview) const {
    // The cast drops fractions, so > 299 means 300 whole seconds or more: at 299.9 seconds the
    // count is 299 and the preview still lives.
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - preview.created).count() > 299;
}

// The caller must hold mu_. Erasing an entry runs its destructors, which return its bytes and let
// go of its folder.
void InboxPreviewStore::sweep_locked() {
    std::erase_if(previews_, [&](const auto& entry) { return expired(entry.second); });
}

// Reserves no place. insert repeats the test, because other previews may have been stored in
// between.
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
    // Looked up before the sweep, so a preview that has just run out is answered as expired and
    // not as already used.
    auto it = previews_.find(confirmation_id);
    if (it == previews_.end()) return std::unexpected(std::string("材料预览已使用或已失效，请重新预览。"));
    InboxPendingPreview preview = std::move(it->second);
    // Erased before the checks below, so a refused take uses up the id as well. The local
    // `preview` then drops the folder and the bytes on return.
    previews_.erase(it);
    sweep_locked();
    if (preview.owner != installation_id || expired(preview))
        return std::unexpected(std::string("材料预览已过期或不属于当前设备，请重新选择并预览。"));
    // Tested last, so a wrong owner or an expired preview gets the answer above even when it is a
    // review preview.
    if (!preview.scope) {
        base::append_diagnostic_log_line("[bankruptcy] material_inbox_failed stage=review_confirm_rejected");
        return std::unexpected(std::string("审查附件仅供临时预览，不能确认为案件收件。"));
    }
    return preview;
}

std::optional<std::optional<std::string>> InboxPreviewStore::account_of(const std::string& handle,
                                                                         const std::string& installation_id) {
    std::lock_guard lk(mu_);
    sweep_locked();
    for (const auto& [id, preview] : previews_) {
        // A handle of another installation is passed over and ends as not found. For a match, an
        // empty account still fills the outer optional, which keeps "no account" apart from "no
        // preview".
        if (preview.owner != installation_id) continue;
        for (const auto& f : preview.files)
            if (f.handle == handle) return preview.account;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> InboxPreviewStore::read_file(const std::string& handle,
                                                                     const std::string& installation_id) {
    // Held through the hashing and reading below, because `owner` and `file` point into the map
    // and an erase would leave them dangling. Other calls that need the lock wait meanwhile.
    std::lock_guard lk(mu_);
    sweep_locked();
    const InboxPendingPreview* owner = nullptr;
    const InboxPreviewFile* file = nullptr;
    for (const auto& [id, preview] : previews_) {
        for (const auto& f : preview.files)
            if (f.handle == handle) {
                owner = &preview;
                file = &f;
                break;
            }
        if (file != nullptr) break;
    }
    if (file == nullptr) return std::unexpected(std::string("附件预览不存在或已过期，请重新预览。"));
    // Another computer's preview is never read, only named as not ours.
    if (owner->owner != installation_id || expired(*owner)) return std::unexpected(std::string("材料预览已过期或不属于当前设备，请重新选择并预览。"));
    // Judged by the recorded size, before the disk is touched.
    if (file->item.size > kInboxPreviewReadLimit)
        return std::unexpected(std::string("单个附件预览最多20 MiB，请确认接收后用系统工具打开。"));
    const auto path = owner->file_path(*file);
    auto digest = hash_inbox_file(path);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != file->digest) return std::unexpected(std::string(kChanged));
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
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
        // Bounds the memory for a file that grew: at most one buffer is read past the limit, and
        // the size test below then refuses it.
        if (bytes.size() > kInboxPreviewReadLimit) break;
    }
    ::close(fd);
    // The digest above came from a separate pass over the path, so the bytes in memory are checked
    // too: what is returned is exactly what matched.
    if (bytes.size() != file->item.size || core::sha256_hex(bytes) != file->digest.sha256)
        return std::unexpected(std::string(kChanged));
    return bytes;
}

void InboxPreviewStore::expire(const std::string& confirmation_id) {
    std::lock_guard lk(mu_);
    auto it = previews_.find(confirmation_id);
    // An id already gone or still within its lifetime is left alone, so calling early or twice
    // changes nothing.
    if (it != previews_.end() && expired(it->second)) previews_.erase(it);
}

InboxPreviewStore& inbox_preview_store() {
    // Never destroyed, so threads still running at process exit do not lose the store under them.
    static auto* store = new InboxPreviewStore();
    return *store;
}

std::expected<std::vector<InboxCatalogItem>, std::string> select_inbox_items(
    const std::vector<InboxCatalogItem>& catalog, const std::vector<std::string>& ids) {
    const std::set<std::string> wanted(ids.begin(), ids.end());
    // A repeated id makes the set smaller than the list: two times "a" gives 1 against 2.
    if (ids.empty() || ids.size() > 100 || wanted.size() != ids.size())
        return std::unexpected(std::string("请选择1至100个不同附件。"));
    std::vector<InboxCatalogItem> chosen;
    for (const auto& item : catalog)
        if (wanted.contains(item.id)) chosen.push_back(item);
    if (chosen.size() != wanted.size()) return std::unexpected(std::string("附件已变化或不可读取，请重新选择。"));
    return chosen;
}

std::expected<InboxPreviewResult, std::string> build_inbox_preview(
    InboxPreviewStore& store, InboxPreviewRequest request, const InboxAttachmentDownload& download,
    const std::function<std::expected<void, std::string>()>& recheck,
    const std::function<void(std::size_t done, std::size_t total)>& downloaded, std::size_t at_once,
    const std::function<void(std::size_t done, std::size_t total)>& starting) {
    if (auto room = store.check_room(); !room) return std::unexpected(room.error());
    std::uint64_t total = 0;
    for (const auto& item : request.items) {
        // Each size is checked before it is added, so `total` stays within the budget and cannot
        // wrap.
        if (auto ok = InboxPreviewBudget::check(total, item.size); !ok) return std::unexpected(ok.error());
        total += item.size;
    }
    // From here on an early return gives the bytes back through the destructor.
    auto reservation = store.budget().reserve(total);
    if (!reservation) return std::unexpected(reservation.error());
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(std::string("无法准备附件预览临时目录。"));

    InboxPendingPreview preview;
    preview.owner = std::move(request.owner);
    preview.project_id = std::move(request.project_id);
    preview.scope = std::move(request.scope);
    preview.account = std::move(request.account);
    preview.folder = std::make_shared<ProtectedReadDir>(std::move(*folder));
    preview.reservation = std::move(*reservation);
    const std::filesystem::path dir = preview.folder->path();

    const auto fetch = [&](const InboxCatalogItem& item) -> std::expected<InboxPreviewFile, std::string> {
        // The fresh UUID is the file name on disk, so attachments with equal names cannot collide
        // and a catalog name never becomes a path.
        InboxPreviewFile file{item, core::new_uuid_v4(), {}};
        const std::uint64_t limit = std::min(item.size, kInboxAttachmentLimit);
        if (auto done = download(item, dir, file.handle, limit); !done) {
            return std::unexpected(done.error().empty() ? std::string("附件下载失败，请核对权限后重试。")
                                                        : done.error());
        }
        auto digest = hash_inbox_file(dir / file.handle);
        if (!digest) return std::unexpected(digest.error());
        if (digest->size != item.size) return std::unexpected(std::string("下载大小与附件记录不一致，未存入案件。"));
        file.digest = *digest;
        return file;
    };
    // `at_once` downloads at a time; the results keep the catalog's order
    // and the first failure ends the preview once the running ones are back.
    const std::size_t count = request.items.size();
    // At least 1, since a step of 0 would keep the loop at `start` forever.
    const std::size_t batch = std::max<std::size_t>(at_once, 1);
    std::size_t finished = 0;
    for (std::size_t start = 0; start < count; start += batch) {
        std::vector<std::future<std::expected<InboxPreviewFile, std::string>>> running;
        for (std::size_t i = start; i < std::min(count, start + batch); ++i) {
            // Runs on the calling thread before each launch. With five items, four at a time, it
            // is told 0, 0, 0, 0 and then 4.
            if (starting) starting(finished, count);
            running.push_back(std::async(std::launch::async, fetch, std::cref(request.items[i])));
        }
        std::optional<std::string> failure;
        for (auto& f : running) {
            auto file = f.get();
            if (!file) {
                // Keeps the first error in item order, not in time. The remaining futures are
                // still collected, and no further batch starts.
                if (!failure) failure = file.error();
                continue;
            }
            preview.files.push_back(std::move(*file));
            if (downloaded) downloaded(++finished, count);
        }
        if (failure) return std::unexpected(*failure);
    }
    if (recheck) {
        if (auto same = recheck(); !same) return std::unexpected(same.error());
    }
    // Stamped after the downloads, so a slow transfer does not use up the lifetime.
    preview.created = store.clock().steady_now();
    InboxPreviewResult result;
    // Copied first, because the preview is moved into the store on the next line.
    result.files = preview.files;
    auto id = store.insert(std::move(preview));
    if (!id) return std::unexpected(id.error());
    result.confirmation_id = *id;
    return result;
}

}  // namespace qm::bankruptcy
