// The Feishu bot while the program runs: the channel process (our agent
// runtime in "--feishu-channel" mode) with its reader threads, the identity
// gate, the connection flags, the deliveries waiting for their receipts, and
// the start, stop, registration and status operations the settings page
// drives. Settings, the vault and the log reach it through FeishuBotEnv, so
// this module needs neither.
#pragma once

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/process.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"
#include "channels/feishu_bot/card_actions.h"
#include "channels/feishu_bot/governed_worker.h"
#include "channels/feishu_bot/remote_message_task.h"
#include "channels/feishu_bot/outbox.h"
#include "channels/feishu_bot/scope.h"
#include "channels/feishu_channel/channel_protocol.h"
#include "channels/feishu_bot/identity_gate.h"

namespace qm::feishu_bot {

// The vault record of the App Secret in use: its handle, revision and the
// time (RFC 3339) it was last verified.
struct ChannelCredential {
    std::string handle;
    std::int64_t revision = 0;
    std::optional<std::string> verified_at;
};

struct FeishuBotEnv {
    // The runtime executable, or the text of why it cannot be found.
    std::function<std::expected<std::filesystem::path, std::string>()> runtime_exe;
    // Extra variables of the channel process (the open platform's address).
    std::function<std::map<std::string, std::string>()> runtime_env;
    // `feishu_app_id` of the settings (none when absent); failure: the settings error.
    std::function<std::expected<std::optional<std::string>, std::string>()> read_app_id;
    std::function<std::expected<void, std::string>(bool)> set_auto_start;
    // The stored binding of the settings, when it counts.
    std::function<std::optional<FeishuIdentity>()> stored_identity;
    // The App Secret leased once from the vault, or the user's failure text.
    std::function<std::expected<std::string, std::string>()> lease_app_secret;
    // The App Secret's vault record as it stands; none when there is none.
    std::function<std::optional<ChannelCredential>()> channel_credential;
    // The record marked verified after the bot's first real exchange; the
    // record as it then stands, or why it could not be marked.
    std::function<std::expected<ChannelCredential, std::string>(const ChannelCredential&)> mark_credential_verified;
    // A new or changed bot application: its secret into the vault, its id
    // into the settings (auto-start on), and, for another application, the
    // old application's remote-bridge rows and stored binding removed.
    std::function<std::expected<void, std::string>(std::string& secret)> save_app_secret;
    std::function<std::expected<void, std::string>(const std::string& app_id)> record_app_id;
    std::function<std::expected<void, std::string>()> clear_stored_binding;
    std::function<std::expected<void, std::string>()> purge_remote_state;
    // The confirmed account into the settings (one-to-one chat, binding version 1).
    std::function<std::expected<void, std::string>(const FeishuIdentity&)> save_stored_identity;
    // The provider, model and agent runtime in use now, for a write grant;
    // failure: its code and the text to show.
    RemoteProvenanceSource current_provenance;
    // The recognised text a material's Markdown reference names, read
    // beneath the program's own folder of such texts; failure: the cause.
    std::function<std::expected<std::string, std::string>(std::string_view markdown_ref)> read_recognised_text;
    // A to-do write from the phone committed on this case.
    std::function<void(const std::string& case_id)> case_todos_changed;
    // A phone task wrote a document of the workspace.
    std::function<void(const std::optional<std::string>& case_id, const std::string& workspace_id)>
        case_documents_changed;
    // One text to the group bot's incoming webhook; failure: the text to keep.
    std::function<std::expected<void, std::string>(std::string_view text)> send_webhook;
    // The business database the bindings live in, and this installation's
    // id, whose principal's data space the bridge works in.
    std::optional<db::V5Database> database;
    std::string installation_id;
    // Runs a phone task's turn on the desktop's AI and waits for its end;
    // empty: no mobile assistant engine.
    RemoteTurnRunner run_remote_turn;
    // Pauses, steers or cancels a live run for the phone; empty: no controls.
    RemoteControlRunner run_remote_control;
    // Whether the channel last reported the file upload permission
    // (im:resource) missing; the phone's file sends read it.
    std::shared_ptr<std::atomic<bool>> upload_permission_missing = std::make_shared<std::atomic<bool>>(false);
    // One line of the diagnostic log.
    std::function<void(const std::string&)> log;
    const core::Clock* clock = &core::system_clock_instance();
    std::chrono::milliseconds start_timeout{10'000};
    std::chrono::milliseconds stop_pause{500};
    std::chrono::milliseconds delivery_wait{10'000};
    std::chrono::milliseconds file_delivery_wait{60'000};
};

struct DeliveryOutcome {
    enum class Kind { Delivered, Failed, Uncertain };
    Kind kind = Kind::Uncertain;
    std::string text;  // the message id, or the failure code
};

// An accepted chat message, waiting for its turn in arrival order.
struct InboundChatMessage {
    std::string event_id;
    std::string chat_type;
    std::string receive_id;
    std::string sender_open_id;
    std::string tenant_key;
    std::string text;
};

// A "send_file" payload's name and canonical path, when the file may leave:
// a one-to-one chat, a regular file of 1 byte to 30 MiB inside its root;
// otherwise the answer for the outbox.
std::expected<std::pair<std::string, std::string>, TransportAnswer> admit_delivery_file(const core::Json& payload,
                                                                                        std::string_view chat_type);

// The reply to a refused command or question, by the refusal's code; the
// "access" table is for requests refused before they are looked at.
std::string access_failure_reply(std::string_view text, std::string_view code);
std::string remote_refusal_reply(std::string_view code, bool access);
// What the bot answers to "帮助".
std::string_view bot_help_text();

// The fixed text of a start that saw no "started" in time.
std::string feishu_start_timeout_text();

class FeishuBot {
public:
    explicit FeishuBot(FeishuBotEnv env);
    ~FeishuBot();
    FeishuBot(const FeishuBot&) = delete;
    FeishuBot& operator=(const FeishuBot&) = delete;

    // Starts the channel process when none runs.
    std::expected<void, std::string> ensure_channel_process();
    // The App Secret from the vault, "start", and the wait for "started".
    std::expected<void, std::string> start();
    // Remembers that the bot should not run, then ends the process.
    std::expected<void, std::string> stop();
    std::expected<void, std::string> begin_registration();
    std::expected<void, std::string> cancel_registration();
    std::expected<void, std::string> renew_pairing();
    // An application created by registration or entered on the settings page:
    // stored, and started on the channel when one runs. The secret is wiped.
    // False (with the registration state "failed:<code>") when a step failed.
    bool complete_registration(const std::string& app_id, std::string& app_secret);
    FeishuBotStatus status();

    // A fixed reply into a one-to-one chat, not awaited.
    std::expected<void, std::string> send_reply(const std::string& receive_id, const std::string& text);
    // A delivery command ("send" with a request id, "sendCard", "updateCard",
    // "sendFile") and the wait for its receipt.
    DeliveryOutcome deliver(const ChannelCommand& command);

    // The pending account becomes the owner: its binding row active, the
    // identity in the settings. Failure: the text to show.
    std::expected<void, std::string> confirm_binding();
    // The owner's binding revoked with everything made under it, the
    // identity forgotten, a new pairing code.
    std::expected<void, std::string> reset_binding();

    // The owner's active binding as the bot holds it; the text to show when
    // there is none or it changed.
    std::expected<RemoteChannelBinding, std::string> load_bound_binding();
    // The write grant commands of the settings page (JSON answers).
    std::expected<core::Json, std::string> write_grant_setup();
    std::expected<core::Json, std::string> confirm_write_grant(const FeishuWriteGrantSelection& selection);
    std::expected<core::Json, std::string> revoke_write_grant();

    // The daily report pushed to the owner now through the outbox, once per
    // content ({"state": "sent" | "already_sent" | "uncertain"} or
    // {"state": "failed", "errorCode": …}); `source` names the caller in the
    // key ("manual").
    std::expected<core::Json, std::string> send_daily_report(std::string_view source, const std::string& text);
    // The same under a key of the caller's ("scheduled-daily-report:<date>").
    std::expected<core::Json, std::string> send_daily_report_keyed(const std::string& key, const std::string& text);
    // The channel runs and is on line.
    bool online();

    // The outbox's transport: the row's payload as a channel command, sent
    // under the row's id and awaited.
    TransportAnswer deliver_row(const FeishuDeliveryRow& row);

    // For the binding commands.
    void with_gate(const std::function<void(FeishuIdentityGate&)>& change);
    std::optional<std::string> app_id();

    // One accepted message to its end: the sender checked again, the
    // binding made active, then the fixed commands or the refusal reply.
    // Failures are logged and, once the binding is known, answered.
    void handle_inbound_message(const InboundChatMessage& message);
    // One press of a card button: reserved as its task, then the worker
    // started; a refusal is logged and dropped.
    void handle_card_action(const CardActionPress& press);
    // Sends every pending row of the outbox over the channel.
    BindingResult<int> drain_outbox();

    // The process id of the running channel, for tests that end it from outside.
    std::optional<pid_t> channel_pid();

private:
    struct Process;
    std::expected<void, std::string> ensure_locked(std::unique_lock<std::mutex>& lock);
    std::expected<void, std::string> send_locked(const ChannelCommand& command);
    void read_events(std::shared_ptr<Process> process);
    void dispatch(const SidecarEvent& event);
    void record_registration_failure(const std::string& code);
    // Once the permissions are complete and a message from the owner and a
    // delivery receipt were both seen, the App Secret's record is marked
    // verified and the bot reads "connected".
    void finish_verification_locked();
    // Card updates whose answer a dropped connection lost are sent again.
    void replay_lost_card_updates_locked();
    void kill_locked(std::unique_lock<std::mutex>& lock);
    void log(const std::string& line) const;
    FeishuBotStatus status_locked();
    std::expected<RemoteChannelBinding, std::string> load_bound_binding_locked();
    void consume_inbound();
    // While the channel is up: the phone's questions past their deadline
    // closed every 30 seconds, each pass followed by a worker cycle.
    void sweep_question_deadlines();
    std::shared_ptr<GovernedWorkerContext> governed_worker();
    void send_gate_reply(std::string_view chat_type, const std::string& receive_id, InboundDisposition verdict);
    BindingResult<FeishuDeliveryRow> send_static_command_prompt(const RemoteChannelBinding& binding,
                                                                const std::string& event_id,
                                                                const std::string& receive_id, const std::string& text);
    BindingResult<std::optional<FeishuDeliveryRow>> handle_bot_command(const RemoteChannelBinding& binding,
                                                                       const ActiveWriteGrant& grant,
                                                                       const InboundChatMessage& message);

    FeishuBotEnv env_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Process> process_;
    bool connected_ = false;
    bool permissions_complete_ = false;
    bool inbound_seen_ = false;
    bool receipt_seen_ = false;
    std::optional<std::string> app_id_;
    std::string registration_state_ = "idle";
    std::vector<std::string> permission_missing_;
    std::optional<std::string> registration_url_;
    std::optional<std::string> registration_expires_at_;
    std::optional<ChannelCredential> channel_credential_;
    FeishuIdentityGate gate_;
    std::optional<FeishuOutboundError> last_outbound_error_;
    std::optional<RemoteChannelBinding> trusted_binding_;
    // The worker of the phone's queued tasks, made with the first one.
    std::shared_ptr<GovernedWorkerContext> governed_;
    std::map<std::string, std::promise<DeliveryOutcome>> pending_deliveries_;
    std::vector<std::thread> readers_;
    std::deque<InboundChatMessage> inbound_;
    std::deque<CardActionPress> presses_;
    bool stopping_ = false;
    std::thread consumer_;
    bool sweep_stopping_ = false;
    // The bot came online: the sweep's next pass runs at once, so what the
    // start-up left to send (and a reconnect replays) goes out now.
    bool sweep_due_ = false;
    std::thread sweeper_;
};

}  // namespace qm::feishu_bot
