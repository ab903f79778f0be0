// The account of this computer in the firm's collaboration service, the
// gate every collaboration operation passes first, and the one road by which
// commands, agent tools and the poller get the tool, its home and the login
// (under one process-wide lock, so runs of the tool never overlap).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/firm_collab_signin.h"
#include "channels/firm_collab/cli.h"

namespace qm::firm_collab {

// ---------------------------------------------------------------- the gate

// The build's release channel: dev, not dev, or unknown (nullopt).
std::optional<bool> is_dev_channel();
// The tool runs on this platform.
inline constexpr bool kFirmCollabPlatformSupported = true;
Result<void> firm_collab_gate(std::optional<bool> dev, bool platform_supported);
Result<void> firm_collab_gate();
bool firm_collab_gate_passes();

// Whether this data folder has ever used in-firm collaboration: always in a
// dev build, else once the marker `ever-used` exists.
bool firm_collab_in_use();
void mark_firm_collab_used();

// ---------------------------------------------------------------- account.json

struct AccountFile {
    std::string server;
    std::string login;
    std::string display;
    std::int64_t device_id = 0;
    std::string device_name;
};
std::optional<AccountFile> read_account_file(const std::filesystem::path& home);
std::expected<void, std::string> write_account_file(const std::filesystem::path& home, const AccountFile& account);
// An account.json left in the data root's old `firm-collab` folder is moved
// into the home once, unless the home already has one.
void move_old_account_file(const std::filesystem::path& old_home, const std::filesystem::path& home);

// ---------------------------------------------------------------- the context

std::mutex& firm_collab_account_lock();

struct FirmCollabContext {
    std::filesystem::path tool;
    std::filesystem::path home;
    std::optional<CliConfig> config;
    std::unique_lock<std::mutex> guard;
};

// The broker the collaboration operations read the token from.
void set_firm_collab_broker(std::function<std::optional<credentials::CredentialBroker>()> broker);
std::optional<credentials::CredentialBroker> firm_collab_broker();

Result<FirmCollabContext> load_firm_collab_context(bool with_login);
bool has_usable_login(const std::filesystem::path& home);

// The tool run with the context's login (when it carries one), its reply
// unread; the caller keeps the context until it has read the reply.
struct CollabReply {
    std::optional<Json> reply;
    int exit_code = 0;
};
Result<CollabReply> run_collab_json(const FirmCollabContext& context, std::chrono::seconds limit,
                                    const std::vector<std::string>& options, const std::vector<std::string>& words,
                                    const std::filesystem::path& cwd);
// run_collab_json then envelope_into_result.
Result<Json> run_collab_checked(const FirmCollabContext& context, std::chrono::seconds limit,
                                const std::vector<std::string>& options, const std::vector<std::string>& words,
                                const std::filesystem::path& cwd);

// ---------------------------------------------------------------- poll status and the account view

struct FirmPollStatus {
    std::string state = "idle";
    std::optional<std::string> last_ok_at;
    std::uint32_t unread = 0;
    std::map<std::string, std::uint32_t> by_case;
    std::optional<std::string> message;
    std::optional<std::int64_t> newest_id;
};
Json poll_status_json(const FirmPollStatus& status);
FirmPollStatus poll_status_snapshot();
// Stores the record; the unread event goes out when the counts changed.
FirmPollStatus store_poll_status(FirmPollStatus status);

Result<std::string> check_display_name(std::string_view text);
Result<Json> load_account_view();

// The sign-in's needs, served by this road: the home under v5, the shipped
// tool, no proxies, the account lock held across the login run.
class FirmCollabSigninServices : public credentials::FirmCollabServices {
public:
    std::expected<std::filesystem::path, base::CodedError> folder() override;
    std::expected<credentials::FirmCollabCliRun, base::CodedError> run_login(const std::filesystem::path& home,
                                                                             const std::vector<std::string>& args,
                                                                             std::chrono::milliseconds limit) override;
    void poll_once() override;
    credentials::FirmCollabResult load_account(const credentials::CredentialBroker& broker,
                                               const std::filesystem::path& folder) override;
    void clear_pending_and_announce() override;
    void set_poller_idle() override;
};

}  // namespace qm::firm_collab
