// The runtime's health handshake, the start-up pre-warm, and the release
// record beside the executable.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/runtime_records.h"

namespace qm::agent_runtime {

// ---------------------------------------------------------------- health

struct PiRuntimeHealth {
    std::uint32_t protocol_version = 0;
    std::string sidecar_version, pi_sdk_version, platform, arch;
    agent_protocol::PiRuntimeCapabilities capabilities;
    agent_protocol::ExactRuntimeProvenance runtime_provenance;
};

struct PiHealthError {
    enum class Kind { Incompatible, Failed };
    Kind kind = Kind::Failed;
    std::string message;
    std::string text() const;  // "Ru Zezaduv 不兼容:…" / "Ru Zezaduv 健康检查失败:…"
};

std::expected<PiRuntimeHealth, PiHealthError> check_pi_runtime_health(const std::filesystem::path& program);

// Once per process: after the delay, one health probe under its limit, and
// one "[pi-prewarm] …" log line. Never waits for the probe.
void start_pi_prewarm();
// The probe itself; the failure reason or nothing.
std::optional<std::string> probe_pi_runtime_once(const std::filesystem::path& program);

// ---------------------------------------------------------------- provenance

// runtime-release.json beside the executable, checked against the file.
std::expected<agent_protocol::ExactRuntimeProvenance, std::string> read_pi_runtime_provenance(
    const std::filesystem::path& program);
std::expected<agent_protocol::ExactRuntimeProvenance, std::string> load_pi_runtime_provenance();

}  // namespace qm::agent_runtime
