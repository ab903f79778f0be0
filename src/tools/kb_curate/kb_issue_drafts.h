// The short-lived store of issue drafts between a prefill (or an AI draft)
// and its commit: one per process, in memory, at most 8 drafts and 4 MiB,
// each living 1800 seconds; an expired draft answers "expired" once, then
// "not_found". Also the draft's records and the view the page receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "law/local_kb/entry_header.h"

namespace qm::kb_curate {

using local_kb::HeaderLawRef;
using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kIssueDraftLifetime{1800};
inline constexpr std::size_t kIssueDraftCapacity = 8;
inline constexpr std::uint64_t kIssueDraftBytes = 4'194'304;

struct KbDraftLaw {
    std::string id;  // l1, l2, ...
    HeaderLawRef identity;
    std::optional<HeaderLawRef> library_identity, outside_identity;
};

struct KbIssueDraft {
    std::string id;
    std::filesystem::path kb_root;
    std::string relative_path, body_sha256;
    std::vector<std::string> issue_ids;
    std::vector<KbDraftLaw> laws;
    MonoTime created_at{};
    std::uint64_t size = 0;
    bool ai_assisted = false;
};

// The store's clock; tests move it.
void set_issue_draft_clock_for_testing(std::function<MonoTime()> now);
MonoTime issue_draft_now();

void put_issue_draft(KbIssueDraft draft);
// A copy of a live draft, or "expired" / "not_found".
std::expected<KbIssueDraft, std::string> take_issue_draft(const std::string& id);
void remove_issue_draft(const std::string& id);
// Empties the store (tests).
void clear_issue_drafts_for_testing();

// law, article, suffix and effective with every white space removed.
std::string law_ref_identity_key(const HeaderLawRef& ref);

}  // namespace qm::kb_curate
