// Signing this computer in to the firm's collaboration server and out
// again. The sign-in runs the collaboration command-line tool's `login`,
// takes the access token the tool leaves in its `config.json`, keeps it in
// the credential vault as `connector.firm_collab`, and records the account
// details (no token) in `account.json`. The collaboration service itself
// (poller, pending list, account view) sits behind FirmCollabServices.
// Blocking: run it on a pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/coded_error.h"
#include "foundation/credentials/credential_broker.h"

namespace qm::credentials {

inline constexpr std::string_view kFirmCollabConnectorId = "connector.firm_collab";

using FirmCollabResult = std::expected<nlohmann::ordered_json, base::CodedError>;

// (normalised server address, invitation code), or the coded refusal.
std::expected<std::pair<std::string, std::string>, base::CodedError> parse_firm_collab_login_string(
    std::string_view login_string);
// The server rule alone: the normalised address or the coded refusal.
std::expected<std::string, base::CodedError> normalize_firm_collab_server(std::string_view server);
// "localhost", "*.ts.net", 127/8, 10/8, 172.16/12, 192.168/16, 100.64/10,
// ::1, fc00::/7 and the IPv4-mapped forms of those IPv4 ranges.
bool is_firm_collab_private_host(std::string_view host);

std::vector<std::string> build_firm_collab_cli_args(const std::vector<std::string>& global_options,
                                                    const std::vector<std::string>& subcommand);
std::string mask_invitation_code(std::string_view message, std::string_view code);

// Every text from the collaboration tool, and every user text handed to it,
// passes through here: terminal sequences and control characters other than
// tab and line feed are removed.
std::string strip_terminal_controls(std::string_view text);
// "[firm-collab] operation={} failed code={} {first 120 characters}"; the
// error comes back unchanged.
base::CodedError log_firm_collab_failure(std::string_view operation, base::CodedError error);

// One finished run of the tool.
struct FirmCollabCliRun {
    int exit_code = 0;
    std::string stdout_text;
    std::optional<std::string> config_bytes;  // login mode: config.json after the run
};
bool firm_collab_cli_ok(std::string_view stdout_text);
// The coded error of a failed reply (the tool's exit codes 3, 4 and 5 first,
// then the reply's own error code), its texts cleaned.
base::CodedError firm_collab_envelope_error(const nlohmann::ordered_json& reply, int exit_code);
base::CodedError firm_collab_cli_error(const FirmCollabCliRun& run);

struct FirmCollabAccount {
    std::string server;
    std::string login;
    std::string display;
    std::int64_t device_id = 0;
    std::string device_name;
};
// Temporary file, flush, rename; the system's error text on failure.
std::expected<void, std::string> write_firm_collab_account(const std::filesystem::path& folder,
                                                           const FirmCollabAccount& account);
void remove_firm_collab_account(const std::filesystem::path& folder);
// The tool's own sign-in state in its folder: "config.json" and its
// temporary copies ("config.json.tmp-" and more); every failure is ignored.
// A backup under another suffix is the lawyer's and stays.
void remove_collab_tool_config(const std::filesystem::path& folder);

// What the sign-in needs of the collaboration service.
class FirmCollabServices {
public:
    virtual ~FirmCollabServices() = default;
    // The folder `firm-collab` of the data directory.
    virtual std::expected<std::filesystem::path, base::CodedError> folder();
    // Runs the tool in login mode (config.json removed first, read back after).
    virtual std::expected<FirmCollabCliRun, base::CodedError> run_login(const std::filesystem::path& home,
                                                                        const std::vector<std::string>& args,
                                                                        std::chrono::milliseconds limit);
    virtual void poll_once() {}
    virtual FirmCollabResult load_account(const CredentialBroker& broker, const std::filesystem::path& folder);
    virtual void clear_pending_and_announce() {}
    virtual void set_poller_idle() {}
};
// The tool from QUILLMARK_FIRM_COLLAB_CLI; the data directory of the build.
FirmCollabServices& default_firm_collab_services();

FirmCollabResult firm_collab_login(const CredentialBroker& broker, std::string_view login_string,
                                   FirmCollabServices& services);
FirmCollabResult firm_collab_logout(const CredentialBroker& broker, FirmCollabServices& services);

}  // namespace qm::credentials
