// Telling the local semantic service that the knowledge base changed: a
// hint sent in the background, at most one request per change, whose
// outcome never reaches the write that caused it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qm::law_semantic {

// The configured service address of the running variant's settings
// (absent when none is set), or the settings' read error.
std::expected<std::optional<std::string>, std::string> load_law_semantic_addr();

// After a write that changed the knowledge base: reads the address and,
// when it names a port, starts send_kb_refresh for it on the worker pool.
// Silent when nothing is configured or the address is refused.
void notify_kb_changed();
// The background task: the cached health gate, then one POST /kb/refresh
// when the service indexes the knowledge base; a failure is logged once.
void send_kb_refresh(std::uint16_t port);

}  // namespace qm::law_semantic
