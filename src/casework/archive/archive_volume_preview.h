// The draft of the whole volume before the pack: the same forms and binding,
// built from the current plan without copying anything, pictures small,
// unresolved points reported instead of refused. One draft per case, at most
// four cases, a newer request for a case cancelling the older one.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive_case_context.h"
#include "casework/archive/archive_form_preview.h"
#include "casework/archive/archive_pack_run.h"
#include "casework/archive/archive_preview.h"
#include "foundation/core/json.h"

namespace qm::archive {

inline constexpr std::string_view kVolumePreviewCancelled = "这次整卷预览已被取消或被新的请求取代";

struct DraftVolume {
    std::optional<PreviewFolder> folder;  // removed with the draft
    std::filesystem::path file;  // "草稿整卷.pdf" in the folder
    std::uint32_t total_pages = 0;
    std::string fingerprint;
    std::vector<std::string> pending;
    std::uint32_t excluded_units = 0;
    std::vector<std::string> warnings;
    core::Json toc = core::Json::array();
    nlohmann::ordered_json coverage;
    // The window's access to the file; declared last, so it is withdrawn
    // before the folder goes.
    PreviewFileGrant grant;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class ArchiveVolumePreviewStore {
public:
    static constexpr std::size_t kMaxOtherCases = 3;
    struct Stored {
        std::string session_id;
        DraftVolume draft;
    };
    // Makes the request its case's current one; a replaced request's flag
    // is raised and its draft dropped. Refused when four other cases hold
    // previews.
    std::expected<void, std::string> begin(const std::string& case_id, const std::string& request_id);
    bool is_current(std::string_view case_id, std::string_view request_id) const;
    // The request's flag; a raised one when the request is no longer current.
    CancelFlag cancel_flag(std::string_view case_id, std::string_view request_id) const;
    // Removes the case's entry when it still belongs to the request.
    void discard(std::string_view case_id, std::string_view request_id);
    // Keeps the draft under a new session id when the request still owns the
    // case (an earlier draft of the entry is dropped); none otherwise, and
    // the draft goes.
    std::optional<std::string> attach(std::string_view case_id, std::string_view request_id, DraftVolume draft);
    // The draft file of the case's session.
    std::expected<std::filesystem::path, std::string> draft_path(std::string_view case_id,
                                                                 std::string_view session_id) const;
    std::expected<std::string, std::string> read(std::string_view case_id, std::string_view session_id) const;
    // Nothing to close (no entry, another request, another session) is fine.
    void close(std::string_view case_id, std::string_view request_id, const std::optional<std::string>& session_id);
    // Drafts are built one at a time across all cases.
    std::mutex& build_gate() { return gate_; }

private:
    struct Entry {
        std::string request_id;
        CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
        std::optional<Stored> stored;
    };
    mutable std::mutex mu_;
    std::mutex gate_;
    std::map<std::string, Entry, std::less<>> entries_;
};

struct DraftBuildTools {
    PackRunTools pack;  // the binder (with its compact encoder), the stored ids, the logo
    // Each stage with the pages bound so far.
    std::function<void(std::string_view stage, std::uint32_t done_pages)> progress;
    // Runs after the draft is bound (tests change the materials here).
    std::function<void()> after_bind;
};

// What the lawyer still has to settle before the pack, in the order the
// draft lists it, over the plan's verified units; and how many of them stay
// out of the volume.
struct DraftPending {
    std::vector<std::string> notes;
    std::uint32_t excluded_units = 0;
};
DraftPending draft_pending_notes(const core::Json& units, std::uint32_t undecided_groups, std::string_view closed_on);

// The pending notes, fingerprint, table of contents and coverage of a draft
// built from the plan `request` (a pack request) for the case.
std::expected<DraftVolume, std::string> build_draft_volume(const ArchiveCaseContext& context, const core::Json& request,
                                                           const CancelFlag& cancel, const DraftBuildTools& tools);

// SHA-256 of the plan's canonical record, lower-case hex.
std::expected<std::string, std::string> plan_fingerprint(const core::Json& request, bool export_logo);

// The answer of a stored draft, keys in their order, then `previewUrl`
// (where the window loads the file) when the draft is granted.
nlohmann::ordered_json draft_volume_answer(const std::string& session_id, const DraftVolume& draft);

// The draft page's image width: `target` within 320…2400 pixels, as dots
// per inch of an A4 page (36…288).
std::uint32_t volume_preview_dpi(std::uint32_t target_width);

}  // namespace qm::archive
