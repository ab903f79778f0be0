// The start-up check of the knowledge base: when no usable root is
// configured the default one is created and recorded in both settings
// documents (a Dev build whose root is the Stable default is repointed),
// the legacy file is brought in step, and the page is told once, 3 s later.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "law/local_kb/layout.h"

namespace qm::local_kb {

inline constexpr std::string_view kLocalKbAutoCreatedEvent = "local-kb-auto-created";

// The default root text configured, or none when nothing was.
std::optional<std::string> create_or_repoint_local_kb(const base::V5Paths& paths, base::AppVariant variant);
// true when written, false when a usable root was there; or the error text.
std::expected<bool, std::string> write_typed_v5_kb_settings(const base::V5Paths& paths, base::AppVariant variant,
                                                            std::string_view root_text);
void write_legacy_kb_settings(const base::V5Paths& paths, std::string_view root_text);
// The layout the legal-data transport writes results into; creates the
// default base when none is configured.
std::optional<KbLayout> kb_layout_for_write_back();

struct StartupCheckOptions {
    std::chrono::milliseconds event_delay{3000};
    // Sends the event with its payload (the configured root text).
    std::function<void(std::string_view name, const std::string& root)> emit;
};
// The thread body; returns what it configured (for tests).
std::optional<std::string> ensure_local_kb_at_startup(const base::V5Paths& paths, base::AppVariant variant,
                                                      const StartupCheckOptions& options);
// Starts the check on its own thread; nothing waits for it.
void start_local_kb_startup_thread(const base::V5Paths& paths, base::AppVariant variant, StartupCheckOptions options);

}  // namespace qm::local_kb
