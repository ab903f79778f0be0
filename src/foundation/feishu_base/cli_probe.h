// Short read-only runs of the Feishu tool whose failure never fails the
// caller (the status probes and the tenant check): 10 s and 64 KiB per
// stream each, the output or nothing, the reason logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/feishu_base/feishu_args.h"

namespace qm::feishu_base {

struct StatusProbe {
    std::string program;
    CliArgs args;
};

struct ProbeLimits {
    std::chrono::milliseconds limit{10'000};
};

inline constexpr std::size_t kProbeStreamCap = 65'536;

std::optional<std::string> run_status_probe(const std::string& program, const CliArgs& args,
                                            const std::filesystem::path& folder, ProbeLimits limits = {});
// The probes run side by side; the answers come back in the order given.
std::vector<std::optional<std::string>> run_probes(const std::vector<StatusProbe>& probes,
                                                   const std::filesystem::path& folder, ProbeLimits limits = {});

// Logs "[bankruptcy-cli] status=failed code=<code>" and answers the message.
std::string cli_install_error(std::string_view code, std::string_view message);

}  // namespace qm::feishu_base
