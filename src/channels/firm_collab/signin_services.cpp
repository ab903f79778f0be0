/*
 * Connects the sign-in flow to the collaboration channel. It finds the home folder, runs the login
 * command there with that folder as working directory, and hands polling, account loading and
 * clearing of the pending store to the channel's own functions. The methods here keep no state of
 * their own between calls.
 */
#include "foundation/base/paths.h"
#include "channels/firm_collab/account.h"
#include "channels/firm_collab/pending.h"
#include "channels/firm_collab/poller.h"

namespace qm::firm_collab {

namespace fs = std::filesystem;

std::expected<fs::path, base::CodedError> FirmCollabSigninServices::folder() {
    if (auto gate = firm_collab_gate(); !gate) return std::unexpected(gate.error());
    auto home = firm_collab_home();
    if (!home) return home;
    // The home used to be the data root's own `firm-collab`.
    if (!firm_collab_environment().home) {
        // An old account file is moved only when the environment names no home, so a home chosen
        // there is left alone. If the data paths can't be resolved the move is skipped and the
        // call still succeeds.
        if (auto paths = base::resolve_v5_paths()) move_old_account_file(paths->app_root / "firm-collab", *home);
    }
    return home;
}

std::expected<credentials::FirmCollabCliRun, base::CodedError> FirmCollabSigninServices::run_login(
    const fs::path& home, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    auto context = load_firm_collab_context(false);
    if (!context) return std::unexpected(context.error());
    CollabCliRequest request;
    request.mode = CollabCliMode::LoginRun;
    request.limit = std::chrono::duration_cast<std::chrono::seconds>(limit);
    request.program = context->tool;
    request.home = home;
    request.cwd = home;
    request.args = args;
    auto out = run_collab_cli(request);
    if (!out) return std::unexpected(out.error());
    credentials::FirmCollabCliRun run;
    run.exit_code = out->exit_code;
    // A run without a reply still counts as a run: the text is left empty and the exit code is
    // passed on.
    run.stdout_text = out->reply ? out->reply->dump() : std::string();
    run.config_bytes = std::move(out->login_config);
    return run;
}

void FirmCollabSigninServices::poll_once() { poll_firm_collab_once(); }

credentials::FirmCollabResult FirmCollabSigninServices::load_account(const credentials::CredentialBroker&,
                                                                    const fs::path&) {
    return load_account_view();
}

void FirmCollabSigninServices::clear_pending_and_announce() { clear_pending_store(); }

void FirmCollabSigninServices::set_poller_idle() { reset_poll_status(); }

}  // namespace qm::firm_collab
