#include "law/law_semantic/kb_notify.h"

#include "foundation/base/paths.h"
#include "foundation/core/worker_pool.h"
#include "law/law_semantic/client.h"
#include "law/law_semantic/health.h"
#include "foundation/settings/v5_settings.h"

namespace qm::law_semantic {

std::expected<std::optional<std::string>, std::string> load_law_semantic_addr() {
    auto paths = base::resolve_v5_paths();
    if (!paths) return std::unexpected(paths.error().text());
    auto doc = settings::load_v5_settings(*paths, paths->variant);
    if (!doc) return std::unexpected(doc.error().text());
    if (!doc->migrated) return std::optional<std::string>{};
    return doc->migrated->knowledge.law_semantic_addr;
}

void notify_kb_changed() {
    auto addr = load_law_semantic_addr();
    if (!addr || !*addr) return;
    auto port = parse_local_semantic_endpoint(**addr);
    if (!port) return;
    // Writers run on the IPC thread as well as on the pool, so the task
    // always goes to the shared pool rather than only from a pool thread.
    core::WorkerPool::shared().spawn([p = *port] { send_kb_refresh(p); });
}

void send_kb_refresh(std::uint16_t port) {
    auto health = ready_semantic_health(port);
    if (!health || !health->kb) return;
    if (auto sent = post_kb_refresh(port); !sent) log_law_semantic_failure("知识库变更通知", sent.error());
}

}  // namespace qm::law_semantic
