// The host resolver every network tool is given: the addresses a name
// resolves to, so that the URL guard checks where a request really goes.
//
// "Asynchronous" operations of the web tools are plain blocking functions:
// the run loop calls them on a pool thread, one call of a run at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::web_research {

// The addresses a host name resolves to (numeric texts), or none when the
// name cannot be resolved. Tests pass their own.
using HostResolver = std::function<std::optional<std::vector<std::string>>(const std::string& host, uint16_t port)>;
std::optional<std::vector<std::string>> system_resolve_host(const std::string& host, uint16_t port);

}  // namespace qm::web_research
