/*
 * Runs the chat channel as a child process and guards the bot's state with one mutex. Commands go
 * to the child as lines on stdin; a reader thread for each child turns its output lines into
 * events, and dispatch() applies them: connection and registration state, answers to waiting
 * deliveries, and authorized messages and card presses queued for the consumer thread. start(),
 * stop() and kill_locked() wait on changed_ for what the reader does. A second thread sweeps
 * question deadlines while connected. Outbox rows go through deliver_row() to deliver(), which
 * waits for the receipt carrying its request id.
 */
#include "channels/feishu_bot/bot.h"

#include "agent/agent_store/ask_user.h"

#include "case/case_domain/materials.h"

#include <algorithm>
#include <thread>

#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/task_card.h"

namespace qm::feishu_bot {

namespace {

// The registration states during which the process is still needed.
bool registration_in_flight(std::string_view state) {
    // read_events() asks this when the child ends: these states then turn into a failure, while
    // others such as "connected", "cancelled", "awaiting_smoke" or an earlier "failed:" stay as
    // they are.
    return state == "polling" || state == "starting" || state == "slow_down" || state == "verifying" ||
           state == "connecting" || state == "waiting_scan";
}

// The characters are overwritten first, because clear() alone only resets the length and leaves
// them in the buffer.
void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

}  // namespace

// The 10 seconds are fixed words, while start() waits for env_.start_timeout; whoever changes one
// has to change the other.
std::string feishu_start_timeout_text() {
    return "飞书机器人启动超时: 10 秒内未收到 started 事件。\n"
           "请检查:\n"
           "1. 飞书开放后台 App ID / App Secret 是否正确（cli_xxx 开头 16 位）\n"
           "2. 飞书后台是否启用了『机器人』能力\n"
           "3. 是否添加了『im.message』和『im.message.receive_v1』权限\n"
           "4. 网络是否能访问 open.feishu.cn / open.larksuite.com";
}

// Shared between process_ and the child's reader thread. The pointer also serves as the child's
// identity: comparing it with process_ tells whether this child is still the current one.
struct FeishuBot::Process {
    std::shared_ptr<core::ChildProcess> child;
};

FeishuBot::FeishuBot(FeishuBotEnv env) : env_(std::move(env)) {
    gate_.pairing = new_pairing_code(env_.clock->now());
    // A failed read and a missing id both leave app_id_ empty without an error; start() reads the
    // setting again and reports it.
    if (env_.read_app_id) {
        if (auto id = env_.read_app_id(); id && *id) app_id_ = **id;
    }
    // Both threads use this object, so they start last, once the gate and app id are set. Without
    // a database neither runs, and dispatch() then finds no consumer and only logs an authorized
    // message.
    if (env_.database) {
        consumer_ = std::thread([this] { consume_inbound(); });
        sweeper_ = std::thread([this] { sweep_question_deadlines(); });
    }
}

// The order matters. The sweeper goes first because it starts new governed workers, then those
// workers are waited for while the channel still runs, then the child is killed and its readers
// joined, and only then is the consumer stopped, when no reader can queue anything more.
FeishuBot::~FeishuBot() {
    {
        std::lock_guard lock(mutex_);
        sweep_stopping_ = true;
    }
    changed_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    std::shared_ptr<GovernedWorkerContext> governed;
    {
        // Copied out under the lock so that the wait below runs without it; a cycle that delivers
        // needs mutex_ itself.
        std::lock_guard lock(mutex_);
        governed = governed_;
    }
    // Its cycles deliver through this bot.
    if (governed) governed->wait_idle();
    {
        std::lock_guard lock(mutex_);
        if (process_) process_->child->kill();
    }
    // The kill ends the output each reader is blocked on. The list also holds the threads of
    // earlier children, and it is joined unlocked because a reader takes mutex_ for its cleanup.
    for (auto& t : readers_) t.join();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (consumer_.joinable()) consumer_.join();
}

// Sweeps once per connection and then about every 30 seconds while connected. When the wait times
// out the loop simply looks at connected_ again.
void FeishuBot::sweep_question_deadlines() {
    std::unique_lock lock(mutex_);
    while (!sweep_stopping_) {
        if (connected_) {
            // Cleared before the lock is released: a Started event arriving during the sweep sets
            // it again, and the wait below then returns at once. Clearing it afterwards would lose
            // that request.
            sweep_due_ = false;
            // The database work runs unlocked so that events, deliveries and status calls are not
            // held up by it.
            lock.unlock();
            (void)agent_store::sweep_remote_ask_user_deadlines(*env_.database, env_.clock->now());
            spawn_governed_worker_thread(governed_worker());
            lock.lock();
        }
        // A sweep asked for while the connection was lost again waits for the
        // next one; waking on it now would only spin with the lock held.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return sweep_stopping_ || (sweep_due_ && connected_); });
    }
}

void FeishuBot::log(const std::string& line) const {
    if (env_.log) env_.log(line);
}

std::expected<void, std::string> FeishuBot::ensure_channel_process() {
    std::unique_lock lock(mutex_);
    return ensure_locked(lock);
}

// The unnamed lock is a reminder that the caller must hold mutex_. An existing child is kept even
// when it is not connected, which lets registration and start() use the same one.
std::expected<void, std::string> FeishuBot::ensure_locked(std::unique_lock<std::mutex>&) {
    if (process_) return {};
    auto exe = env_.runtime_exe ? env_.runtime_exe() : std::unexpected(std::string("未找到 pi-runtime"));
    if (!exe) return std::unexpected(exe.error());
    log("[feishu-bot] 正在启动 pi-runtime feishu-channel 子进程");
    core::ProcessSpec spec;
    spec.program = exe->string();
    spec.args = {"--feishu-channel"};
    if (env_.runtime_env) spec.env_set = env_.runtime_env();
    // Set after runtime_env() has filled the map, so it replaces an entry of the same name.
    spec.env_set["QUILLMARK_RUNTIME_PARENT_PID"] = std::to_string(::getpid());
    // The stderr callback outlives this function, so it shares ownership of the filter. Each child
    // gets a new filter, and the filter has its own mutex so that logging does not wait for the
    // bot's lock.
    auto filter = std::make_shared<ChannelStderrFilter>();
    auto filter_mutex = std::make_shared<std::mutex>();
    core::ChildProcess::Options options;
    options.on_stderr_line = [this, filter, filter_mutex](std::string_view line) {
        std::lock_guard lock(*filter_mutex);
        for (const auto& l : filter->accept(line)) log(l);
    };
    auto child = core::ChildProcess::spawn(spec, options);
    if (!child) return std::unexpected("feishu 运行时启动失败（" + exe->string() + "）: " + child.error().text());
    auto process = std::make_shared<Process>();
    process->child = std::make_shared<core::ChildProcess>(std::move(*child));
    // A new child begins unconnected and with no waiting claim. The bound identity is read again
    // from the store, and a pairing code exists only when there is none.
    connected_ = false;
    gate_.pending.reset();
    gate_.bound = env_.stored_identity ? env_.stored_identity() : std::nullopt;
    if (gate_.bound) {
        gate_.pairing.reset();
    } else {
        gate_.pairing = new_pairing_code(env_.clock->now());
    }
    process_ = process;
    // The thread holds its own pointer, so the Process survives process_.reset(). The caller still
    // has the lock here, so even a child that dies at once is cleaned up only after the caller
    // releases or waits.
    readers_.emplace_back([this, process] { read_events(process); });
    return {};
}

// The caller holds mutex_, which keeps lines from different threads from mixing. Success means
// only that the line was written; what the channel made of it comes back as an event.
std::expected<void, std::string> FeishuBot::send_locked(const ChannelCommand& command) {
    if (!process_) return std::unexpected(std::string("sidecar stdin 不可用"));
    std::string line = channel_command_line(command);
    auto written = process_->child->write_stdin(line, core::CancelToken::never());
    // A Start line contains the app secret, so every line is wiped, whether or not the write
    // worked.
    wipe(line);
    if (!written) return std::unexpected(written.error().text());
    return {};
}

// Returns success only once the Started event has arrived. Settings and secret are read before the
// lock is taken, so a slow vault does not block the other calls.
std::expected<void, std::string> FeishuBot::start() {
    auto settings_app_id = env_.read_app_id ? env_.read_app_id() : std::unexpected(std::string("无法读取设置"));
    if (!settings_app_id) return std::unexpected(settings_app_id.error());
    if (!*settings_app_id || core::trim_unicode_whitespace(**settings_app_id).empty())
        return std::unexpected(std::string("尚未扫码创建或匹配飞书应用"));
    const std::string app_id = **settings_app_id;
    auto secret = env_.lease_app_secret ? env_.lease_app_secret()
                                        : std::unexpected(std::string("飞书 App Secret 不在 vault，请重新扫码"));
    if (!secret) return std::unexpected(secret.error());
    {
        std::unique_lock lock(mutex_);
        app_id_ = app_id;
        if (env_.channel_credential) channel_credential_ = env_.channel_credential();
        auto ensured = ensure_locked(lock);
        if (!ensured) {
            wipe(*secret);
            return ensured;
        }
        // A child left over from registration is not connected yet and simply gets the Start
        // command; only a live connection is refused.
        if (connected_) {
            wipe(*secret);
            return std::unexpected(std::string("飞书机器人已在运行"));
        }
        auto sent = send_locked(command::Start{app_id, *secret});
        // Wiped as soon as the command is written, before the wait; the two early returns above do
        // the same.
        wipe(*secret);
        if (!sent) return sent;
        // The wait releases mutex_, which the reader needs to handle Started. It returns the value
        // of the condition, so a wake-up for some other change does not count as success.
        const bool online = changed_.wait_for(lock, env_.start_timeout, [&] { return connected_; });
        if (!online) {
            // Without the kill, a late Started could bring the bot online after the caller was
            // told that it failed.
            kill_locked(lock);
            connected_ = false;
            return std::unexpected(feishu_start_timeout_text());
        }
    }
    // Saved only after a connection that worked, so a failed start never switches automatic
    // starting on. If the save fails an error is returned although the bot stays online, as its
    // text says.
    if (env_.set_auto_start) {
        if (!env_.set_auto_start(true)) return std::unexpected(std::string("飞书已连接，但无法保存自动恢复设置"));
    }
    log("[feishu-bot] WebSocket 已连接，机器人在线");
    return {};
}

// Kills the current child and returns when its reader has cleared process_. The wait has no time
// limit, so this must not run on the reader thread itself, for example from dispatch(), because
// only that thread can end it.
void FeishuBot::kill_locked(std::unique_lock<std::mutex>& lock) {
    auto process = process_;
    if (!process) return;
    process->child->kill();
    // The reader sees the end of the output, reaps the process and clears it.
    changed_.wait(lock, [&] { return process_ != process; });
}

std::expected<void, std::string> FeishuBot::stop() {
    std::unique_lock lock(mutex_);
    // Saved before anything is stopped, so a failed save leaves the bot running and the setting
    // and the process still agree.
    if (env_.set_auto_start && !env_.set_auto_start(false))
        return std::unexpected(std::string("无法保存飞书停用状态，机器人尚未停止"));
    if (process_) {
        (void)send_locked(command::Stop{});
        // Keeps this child's pointer so that the pause ends early when the child exits by itself;
        // kill_locked() then finds no process and returns.
        auto process = process_;
        // A short pause for the channel to close its connection itself.
        changed_.wait_for(lock, env_.stop_pause, [&] { return process_ != process; });
        kill_locked(lock);
    }
    connected_ = false;
    log("[feishu-bot] 机器人已停止");
    return {};
}

std::expected<void, std::string> FeishuBot::begin_registration() {
    std::unique_lock lock(mutex_);
    auto ensured = ensure_locked(lock);
    if (!ensured) return ensured;
    // Everything from an earlier attempt goes before the command is sent, so an old QR address
    // cannot be shown for the new registration.
    registration_url_.reset();
    registration_expires_at_.reset();
    registration_state_ = "starting";
    permission_missing_.clear();
    // These are the three conditions of finish_verification_locked(); a new registration has to
    // earn each of them again.
    permissions_complete_ = inbound_seen_ = receipt_seen_ = false;
    return send_locked(command::RegisterApp{core::new_uuid_v4(), app_id_});
}

std::expected<void, std::string> FeishuBot::cancel_registration() {
    std::unique_lock lock(mutex_);
    // With no child there is nothing to tell, and only the state changes. If the command cannot be
    // written, the state and QR address stay as they were.
    if (process_) {
        auto sent = send_locked(command::CancelRegistration{});
        if (!sent) return sent;
    }
    registration_state_ = "cancelled";
    registration_url_.reset();
    registration_expires_at_.reset();
    return {};
}

// A new code is given only while nobody is bound and no claim is waiting; otherwise the error
// names the step to take first.
std::expected<void, std::string> FeishuBot::renew_pairing() {
    std::lock_guard lock(mutex_);
    if (gate_.bound) return std::unexpected(std::string("请先撤销当前飞书本人绑定"));
    if (gate_.pending) return std::unexpected(std::string("已有待确认的配对申请，请先确认或重新绑定"));
    renew_pairing_code(gate_, env_.clock->now());
    return {};
}

FeishuBotStatus FeishuBot::status() {
    std::lock_guard lock(mutex_);
    return status_locked();
}

// The caller holds mutex_. Despite its name this can change the gate, since an expired pairing
// code is dropped before the rest is read and so is not shown.
FeishuBotStatus FeishuBot::status_locked() {
    FeishuBotStatus s;
    // A child that is only registering has no connection yet and is not reported as running.
    s.running = process_ && connected_;
    s.paired = gate_.bound.has_value();
    expire_pairing_code(gate_, env_.clock->now());
    if (gate_.pairing) {
        s.pairing_code = gate_.pairing->code;
        s.pairing_expires_at = core::format_rfc3339(gate_.pairing->expires_at);
    }
    if (gate_.pending) s.pending_identity = masked_identity(*gate_.pending);
    if (gate_.bound) s.bound_identity = masked_identity(*gate_.bound);
    s.app_id = app_id_;
    s.registration_url = registration_url_;
    s.registration_expires_at = registration_expires_at_;
    s.registration_state = registration_state_;
    s.permission_missing = permission_missing_;
    // Needs both a credential record and its verification time; a record without the time counts
    // as unverified.
    const bool verified = channel_credential_ && channel_credential_->verified_at;
    if (verified) s.verified_at = channel_credential_->verified_at;
    s.connection_state = connection_state(connected_, permissions_complete_, verified,
                                          registration_state_, !permission_missing_.empty());
    s.last_outbound_error = last_outbound_error_;
    return s;
}

// Sent without a request id, so no receipt can be matched to it; the result tells only whether the
// command was written.
std::expected<void, std::string> FeishuBot::send_reply(const std::string& receive_id, const std::string& text) {
    std::lock_guard lock(mutex_);
    return send_locked(command::Send{std::nullopt, "p2p", receive_id, text});
}

// Blocks until a receipt, a definitive error, the end of the child or the time limit. It must not
// be called on the reader thread, which is the one that reads the receipt.
DeliveryOutcome FeishuBot::deliver(const ChannelCommand& command) {
    std::string request_id;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, command::Send>) request_id = c.request_id.value_or("");
            else if constexpr (std::is_same_v<T, command::SendCard> || std::is_same_v<T, command::UpdateCard> ||
                               std::is_same_v<T, command::SendFile>)
                request_id = c.request_id;
        },
        command);
    // Without an id no answer could be matched, so the command is not even written.
    if (request_id.empty()) return {};
    const auto wait = std::holds_alternative<command::SendFile>(command) ? env_.file_delivery_wait : env_.delivery_wait;
    std::future<DeliveryOutcome> outcome;
    {
        std::lock_guard lock(mutex_);
        // Registered before writing, so an immediate receipt finds its entry;
        // an earlier waiter under the same id sees its promise broken.
        std::promise<DeliveryOutcome> promise;
        outcome = promise.get_future();
        pending_deliveries_[request_id] = std::move(promise);
        if (!send_locked(command)) {
            pending_deliveries_.erase(request_id);
            return {};
        }
    }
    std::optional<DeliveryOutcome> got;
    // Waited for without the lock, because dispatch() takes mutex_ to fulfil the promise.
    if (outcome.wait_for(wait) == std::future_status::ready) {
        try {
            got = outcome.get();
        } catch (const std::future_error&) {
        }
    }
    // A delivery counts only with a message id to show for it; a blank one is treated as no
    // answer.
    if (got && got->kind == DeliveryOutcome::Kind::Delivered && !core::trim_unicode_whitespace(got->text).empty()) return *got;
    if (got && got->kind == DeliveryOutcome::Kind::Failed) return *got;
    std::lock_guard lock(mutex_);
    if (!got) pending_deliveries_.erase(request_id);
    return {};
}

namespace {

constexpr std::uintmax_t kMaxDeliveryFileBytes = 31'457'280;  // 30 MiB

}  // namespace

// Returns the display name and resolved path, or the answer for the row. Missing fields and file
// system errors are Uncertain, while a file or chat that breaks a rule is Failed. The checks run
// in order, so a payload with a name and path but no root gives "delivery_root_path_missing" even
// in a group chat.
std::expected<std::pair<std::string, std::string>, TransportAnswer> admit_delivery_file(const core::Json& payload,
                                                                                        std::string_view chat_type) {
    using K = TransportAnswer::Kind;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = payload.find(key);
        if (it == payload.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto name = text_of("file_name");
    // The limit counts characters, not bytes: a name of 255 Chinese characters passes although it
    // takes 765 bytes in UTF-8.
    if (!name || core::is_blank(*name) || core::count_scalars(*name) > 255)
        return std::unexpected(TransportAnswer{K::Uncertain, "delivery_file_name_missing"});
    const auto path = text_of("file_path");
    if (!path) return std::unexpected(TransportAnswer{K::Uncertain, "delivery_file_path_missing"});
    const auto root = text_of("root_path");
    if (!root) return std::unexpected(TransportAnswer{K::Uncertain, "delivery_root_path_missing"});
    // Files go only to the lawyer's one-to-one chat.
    if (chat_type != "p2p") return std::unexpected(TransportAnswer{K::Failed, "delivery_file_rejected"});
    std::error_code ec;
    // canonical() follows links, removes ".." and fails on a path that does not exist. With both
    // sides resolved, a link inside the root that leads elsewhere is judged by its target.
    const auto canonical_root = std::filesystem::canonical(*root, ec);
    if (ec) return std::unexpected(TransportAnswer{K::Uncertain, "delivery_file_unavailable"});
    const auto canonical_file = std::filesystem::canonical(*path, ec);
    if (ec) return std::unexpected(TransportAnswer{K::Uncertain, "delivery_file_unavailable"});
    const auto status = std::filesystem::symlink_status(canonical_file, ec);
    if (ec) return std::unexpected(TransportAnswer{K::Uncertain, "delivery_file_unavailable"});
    // Size is asked only of a regular file, as it is an error for a directory. A directory gets 0
    // instead and is Failed by the range check below, not Uncertain.
    const auto size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(canonical_file, ec) : 0;
    if (ec) return std::unexpected(TransportAnswer{K::Uncertain, "delivery_file_unavailable"});
    // Both ends are allowed: 1 byte and 31,457,280 bytes pass, 0 and 31,457,281 do not.
    if (!case_domain::path_is_within(canonical_file, canonical_root) || !std::filesystem::is_regular_file(status) ||
        size < 1 || size > kMaxDeliveryFileBytes)
        return std::unexpected(TransportAnswer{K::Failed, "delivery_file_rejected"});
    // The resolved path is handed on, the one the checks were made on, not the one in the payload.
    return std::pair{*name, canonical_file.string()};
}

// Turns a stored row into one command, sends it and translates the outcome for the row. The row id
// is used as the request id, which is how the receipt finds its way back.
TransportAnswer FeishuBot::deliver_row(const FeishuDeliveryRow& row) {
    using K = TransportAnswer::Kind;
    // A payload the executor cannot read leaves the row uncertain with its code.
    auto parsed = core::parse_json(row.payload);
    if (!parsed) return {K::Uncertain, "delivery_payload_invalid"};
    const core::Json& payload = *parsed;
    // A value of another type counts as missing, and so does every key when the payload is no
    // object: "[]" ends as "delivery_operation_missing".
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        if (!payload.is_object()) return std::nullopt;
        auto it = payload.find(key);
        if (it == payload.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto operation = text_of("operation");
    if (!operation) return {K::Uncertain, "delivery_operation_missing"};
    // A group bot's incoming webhook: no chat, no channel process.
    if (*operation == "send_webhook") {
        const auto text = text_of("text");
        if (!text) return {K::Uncertain, "delivery_text_missing"};
        if (!env_.send_webhook) return {K::Uncertain, "webhook_unavailable"};
        if (auto sent = env_.send_webhook(*text); !sent) return {K::Uncertain, sent.error()};
        // A webhook gives no message id, so the receipt is built from the row: row d1 gets
        // "webhook:d1".
        return {K::Sent, "webhook:" + row.id};
    }
    const auto chat_type = text_of("chat_type");
    if (!chat_type) return {K::Uncertain, "delivery_chat_type_missing"};
    const auto receive_id = text_of("receive_id");
    if (!receive_id) return {K::Uncertain, "delivery_receive_id_missing"};
    ChannelCommand command;
    if (*operation == "send_text") {
        const auto text = text_of("text");
        if (!text) return {K::Uncertain, "delivery_text_missing"};
        command = command::Send{row.id, *chat_type, *receive_id, *text};
    } else if (*operation == "send_file") {
        auto file = admit_delivery_file(payload, *chat_type);
        if (!file) return file.error();
        command = command::SendFile{row.id, *chat_type, *receive_id, file->first, file->second};
    } else {
        // Every operation other than text and file lands here, so an unknown one without a card is
        // reported as a missing card; "delivery_operation_unsupported" needs a card that renders.
        if (!payload.contains("card")) return {K::Uncertain, "delivery_card_missing"};
        auto card = render_task_card(payload["card"]);
        if (!card) return {K::Failed, "task_card_invalid"};
        if (*operation == "update_card") {
            // An update needs the message id of the card it changes, which is the receipt of the
            // earlier delivery.
            const auto parent = text_of("parent_delivery_id");
            if (!parent) return {K::Uncertain, "parent_delivery_missing"};
            std::optional<std::string> receipt;
            if (env_.database) {
                if (auto conn = env_.database->acquire()) {
                    // The parent must be sent and belong to the same binding and revision, so a
                    // card from before a renewal cannot be updated.
                    auto rows = (*conn)->query(
                        "SELECT transport_receipt FROM feishu_delivery_outbox WHERE id = ?1 AND binding_id = ?2 AND "
                        "binding_revision = ?3 AND state = 'sent'",
                        *parent, row.binding_id, row.binding_revision);
                    if (rows) {
                        if (auto step = rows->step(); step && *step) receipt = rows->column_optional_text(0);
                    }
                }
            }
            // No database, a failed query, no such row and an empty receipt all end here with the
            // same code.
            if (!receipt || core::trim_unicode_whitespace(*receipt).empty()) return {K::Uncertain, "parent_delivery_not_sent"};
            command = command::UpdateCard{row.id, *chat_type, *receive_id, std::move(*card), *receipt};
        } else if (*operation == "send_card") {
            command = command::SendCard{row.id, *chat_type, *receive_id, std::move(*card)};
        } else {
            return {K::Failed, "delivery_operation_unsupported"};
        }
    }
    const auto outcome = deliver(command);
    switch (outcome.kind) {
        case DeliveryOutcome::Kind::Delivered: return {K::Sent, outcome.text};
        case DeliveryOutcome::Kind::Failed: return {K::Failed, outcome.text};
        case DeliveryOutcome::Kind::Uncertain: break;
    }
    // No code is given, since nothing definite was learned; the message may or may not have
    // arrived.
    return {K::Uncertain, {}};
}

// The change runs with mutex_ held, so it must not call the bot's public methods, which would lock
// the same mutex again.
void FeishuBot::with_gate(const std::function<void(FeishuIdentityGate&)>& change) {
    std::lock_guard lock(mutex_);
    change(gate_);
}

std::optional<std::string> FeishuBot::app_id() {
    std::lock_guard lock(mutex_);
    return app_id_;
}

std::optional<pid_t> FeishuBot::channel_pid() {
    std::lock_guard lock(mutex_);
    if (!process_) return std::nullopt;
    return process_->child->pid();
}

// Writes the database first and the gate last, so a database failure leaves the claim waiting and
// the confirmation can be repeated.
std::expected<void, std::string> FeishuBot::confirm_binding() {
    std::lock_guard lock(mutex_);
    const auto identity = pending_identity_pair(gate_);
    if (!identity) return std::unexpected(std::string("没有待确认的飞书本人配对申请"));
    if (!env_.database) return std::unexpected(std::string("bridge database failure:数据库不可用"));
    auto space = resolve_bridge_data_space(*env_.database, env_.installation_id);
    if (!space) return std::unexpected(space.error().text());
    auto binding = create_or_renew_binding(*env_.database, "feishu", identity->tenant_key, identity->open_id, *space);
    if (!binding) {
        log("[feishu-bot] confirm_pending: create_or_renew_binding 失败: code=" + std::string(binding.error().code_name()) +
            " message=" + binding.error().text());
        return std::unexpected(binding.error().text());
    }
    log("[feishu-bot] confirm_pending: create_or_renew_binding ok id=" + binding->id + " state=" + binding->state +
        " revision=" + std::to_string(binding->binding_revision));
    // A new row comes back pending at revision 1 and becomes active at 2. A row that is already
    // active is taken as it is, which makes repeating the call harmless.
    if (binding->state != "active") {
        binding = activate_binding(*env_.database, binding->id, binding->binding_revision);
        if (!binding) return std::unexpected(binding.error().text());
    }
    // A failed save is only logged: the row is already active, and the gate is still bound below.
    if (env_.save_stored_identity) {
        if (auto saved = env_.save_stored_identity(*identity); !saved)
            log("[feishu-bot] confirm_pending: save_trusted_binding 失败,保留 v5 binding: error=" + saved.error());
    }
    bind_confirmed_identity(gate_, *identity);
    // Keeps the revision after activation, the one reset_binding() has to present to revoke the
    // row.
    trusted_binding_ = *binding;
    return {};
}

// Revokes the row, clears the stored identity and then resets the gate. Each failure returns
// before the gate changes, so the binding still shows as bound and the call can be repeated.
std::expected<void, std::string> FeishuBot::reset_binding() {
    std::lock_guard lock(mutex_);
    std::optional<RemoteChannelBinding> target = trusted_binding_;
    // After a restart the identity comes from the store and trusted_binding_ is empty, so the row
    // and its current revision are looked up.
    if (!target && gate_.bound) {
        if (!env_.database) return std::unexpected(std::string("bridge database failure:数据库不可用"));
        auto found = load_binding_by_identity(*env_.database, "feishu", gate_.bound->tenant_key, gate_.bound->open_id);
        if (!found) return std::unexpected(found.error().text());
        target = *found;
    }
    if (target) {
        if (!env_.database) return std::unexpected(std::string("bridge database failure:数据库不可用"));
        auto revoked = revoke_binding(*env_.database, target->id, target->binding_revision);
        if (!revoked) return std::unexpected(revoked.error().text());
    }
    if (env_.clear_stored_binding) {
        if (auto cleared = env_.clear_stored_binding(); !cleared) return std::unexpected(cleared.error());
    }
    reset_identity_gate(gate_, env_.clock->now());
    trusted_binding_.reset();
    return {};
}

// Takes over the application that registration produced: old state out, secret and app id saved,
// then the fields in memory. A failed step leaves "failed:" and its code as the state and returns
// false.
bool FeishuBot::complete_registration(const std::string& app_id, std::string& app_secret) {
    // Wipes the caller's secret on every way out, including the early returns.
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe(s); }
    } wiped{app_secret};
    std::unique_lock lock(mutex_);
    if (!env_.save_app_secret) {
        record_registration_failure("vault_unavailable");
        return false;
    }
    if (app_secret.empty()) {
        record_registration_failure("invalid_secret");
        return false;
    }
    // An empty app_id_ is also unequal, so a first registration purges as well. The field is set
    // only after both writes below, so a retry after a failed write purges again. A missing
    // callback counts as a failure.
    if (app_id_ != app_id) {
        // Another application: nothing made under the old one may stay.
        if (!env_.purge_remote_state || !env_.purge_remote_state()) {
            record_registration_failure("remote_state_purge_failed");
            return false;
        }
        if (!env_.clear_stored_binding || !env_.clear_stored_binding()) {
            record_registration_failure("metadata_write_failed");
            return false;
        }
        reset_identity_gate(gate_, env_.clock->now());
        trusted_binding_.reset();
    }
    // The vault gets a copy of its own because the original is still needed for the Start command
    // at the end.
    std::string vault_copy = app_secret;
    auto saved = env_.save_app_secret(vault_copy);
    wipe(vault_copy);
    if (!saved) {
        record_registration_failure("vault_write_failed");
        return false;
    }
    if (!env_.record_app_id || !env_.record_app_id(app_id)) {
        record_registration_failure("metadata_write_failed");
        return false;
    }
    app_id_ = app_id;
    if (env_.channel_credential) channel_credential_ = env_.channel_credential();
    registration_state_ = "connecting";
    registration_url_.reset();
    registration_expires_at_.reset();
    // The result is ignored because the registration itself is already saved; the state stays
    // "connecting" until an event moves it on.
    if (process_) (void)send_locked(command::Start{app_id, app_secret});
    return true;
}

// Called with mutex_ held after a complete Verification and after each receipt. It does nothing
// until all three flags are set and a credential record is loaded.
void FeishuBot::finish_verification_locked() {
    if (!permissions_complete_ || !inbound_seen_ || !receipt_seen_ || !channel_credential_ ||
        !env_.mark_credential_verified)
        return;
    // Already marked for this record: nothing to write again.
    if (registration_state_ == "connected" && channel_credential_->verified_at) return;
    // If the mark cannot be written the state does not move, so the next receipt tries again.
    auto marked = env_.mark_credential_verified(*channel_credential_);
    if (!marked) return;
    channel_credential_ = std::move(*marked);
    permission_missing_.clear();
    registration_state_ = "connected";
}

// A failure here is only logged, so it does not disturb the connection that has just come up.
void FeishuBot::replay_lost_card_updates_locked() {
    if (!env_.database) return;
    auto replayed = replay_uncertain_card_updates(*env_.database, core::format_rfc3339(env_.clock->now()));
    if (!replayed)
        log("[feishu-bot] reconnect outbox reconcile failed: code=" + std::string(replayed.error().code_name()));
}

// The caller holds mutex_. The code becomes part of the state, for example
// "failed:vault_write_failed".
void FeishuBot::record_registration_failure(const std::string& code) {
    registration_state_ = "failed:" + code;
    log("[feishu-bot] registration failed: code=" + code);
}

// Runs on a thread of its own for one child, from its first output line to its end. A blank or
// unreadable line is skipped, while a read error or the end of the output leads to the cleanup.
void FeishuBot::read_events(std::shared_ptr<Process> process) {
    for (;;) {
        auto line = process->child->read_line(core::CancelToken::never());
        if (!line || !*line) break;
        if (core::trim_unicode_whitespace(**line).empty()) continue;
        auto event = parse_sidecar_event(**line);
        if (!event) {
            log("[feishu-bot] 忽略无法解析的 sidecar 事件");
            continue;
        }
        dispatch(*event);
    }
    std::unique_lock lock(mutex_);
    // If another child has taken over, its connection, registration and waiting deliveries are not
    // this reader's to touch.
    if (process_ == process) {
        connected_ = false;
        if (registration_in_flight(registration_state_)) record_registration_failure("sidecar_unavailable");
        // This is what kill_locked() and stop() wait for. The lock is held until after the reaping
        // below, so they go on only when the child is really gone.
        process_.reset();
        // No receipt can come any more: the waiting deliveries end uncertain now.
        for (auto& [id, waiter] : pending_deliveries_) waiter.set_value({DeliveryOutcome::Kind::Uncertain, {}});
        pending_deliveries_.clear();
    }
    (void)process->child->kill_and_reap();
    log("[feishu-bot] sidecar 进程已退出");
    changed_.notify_all();
}

// Runs on the reader thread, so no branch may wait for a later event or for the child's end. Each
// branch takes mutex_ for itself, because some of the methods called here lock it too.
void FeishuBot::dispatch(const SidecarEvent& event) {
    const auto now = env_.clock->now();
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::Ready>) {
                if (ready_is_usable(e)) {
                    log("[feishu-bot] sidecar 已就绪");
                } else {
                    std::lock_guard lock(mutex_);
                    record_registration_failure("register_app_unavailable");
                }
            } else if constexpr (std::is_same_v<T, event::Started>) {
                {
                    std::lock_guard lock(mutex_);
                    // start() waits for connected_ and the sweeper for both flags, so they are set
                    // under the lock and announced once it is released.
                    connected_ = true;
                    sweep_due_ = true;
                    registration_state_ = "verifying";
                    // The answer comes back as a Verification event, which moves the state on from
                    // "verifying".
                    if (app_id_) (void)send_locked(command::Verify{*app_id_});
                    replay_lost_card_updates_locked();
                }
                changed_.notify_all();
                log("[feishu-bot] WebSocket 已连接，机器人在线");
            } else if constexpr (std::is_same_v<T, event::Stopped>) {
                std::lock_guard lock(mutex_);
                // Only the connection is gone; process_ stays until the reader sees the end of the
                // output.
                connected_ = false;
                log("[feishu-bot] sidecar 已停止");
            } else if constexpr (std::is_same_v<T, event::Error>) {
                log(sidecar_error_log_line(e));
                std::lock_guard lock(mutex_);
                const auto name = known_command_name(e.command_type);
                // Only failures of sending commands are kept for the status, until the next
                // receipt clears them.
                if (is_outbound_command_name(name)) {
                    last_outbound_error_ = FeishuOutboundError{std::string(name), e.http_status, e.feishu_code,
                                                               core::format_rfc3339(now), e.definitive.value_or(false)};
                }
                if (e.request_id) {
                    if (auto it = pending_deliveries_.find(*e.request_id); it != pending_deliveries_.end()) {
                        DeliveryOutcome o;
                        // Only a definitive error becomes Failed. Any other error still ends the
                        // wait, but with the default outcome, since the message may have gone out.
                        if (e.definitive.value_or(false)) {
                            o = {DeliveryOutcome::Kind::Failed, delivery_failure_code(e.code, e.feishu_code)};
                        }
                        it->second.set_value(std::move(o));
                        pending_deliveries_.erase(it);
                    }
                }
            } else if constexpr (std::is_same_v<T, event::RegistrationQr>) {
                std::lock_guard lock(mutex_);
                registration_url_ = e.url;
                // Beyond what a date can hold the expiry is left out.
                constexpr std::int64_t kMaxSeconds = 9'223'372'036'854'775;
                if (e.expires_in >= -kMaxSeconds && e.expires_in <= kMaxSeconds && e.expires_in < 253'402'300'799 &&
                    e.expires_in > -62'135'596'800) {
                    registration_expires_at_ = core::format_rfc3339(now + std::chrono::seconds(e.expires_in));
                } else {
                    registration_expires_at_.reset();
                }
                registration_state_ = "waiting_scan";
            } else if constexpr (std::is_same_v<T, event::RegistrationStatus>) {
                std::lock_guard lock(mutex_);
                registration_state_ = e.status;
            } else if constexpr (std::is_same_v<T, event::RegistrationFailed>) {
                std::lock_guard lock(mutex_);
                record_registration_failure(e.code);
                registration_url_.reset();
            } else if constexpr (std::is_same_v<T, event::RegistrationComplete>) {
                std::string secret = e.app_secret;
                // Called without the lock, which complete_registration() takes itself.
                complete_registration(e.app_id, secret);
            } else if constexpr (std::is_same_v<T, event::Verification>) {
                std::lock_guard lock(mutex_);
                permission_missing_ = e.missing;
                // A missing "im:resource" is only recommended: it sets its own flag and does not
                // affect permissions_complete_.
                if (env_.upload_permission_missing)
                    env_.upload_permission_missing->store(std::ranges::find(e.recommended_missing, "im:resource") !=
                                                          e.recommended_missing.end());
                permissions_complete_ = e.complete;
                if (!e.complete) {
                    registration_state_ = "permission_incomplete";
                } else {
                    const auto remediation = core::trim_unicode_whitespace(e.remediation);
                    // The list also carries lines for display, so it is not empty while the smoke
                    // test is outstanding even though no permission is missing.
                    // finish_verification_locked() clears it.
                    if (!remediation.empty()) permission_missing_.push_back("提示:" + std::string(remediation));
                    permission_missing_.emplace_back("smoke:真实机器人收发待验证");
                    registration_state_ = "awaiting_smoke";
                    finish_verification_locked();
                }
            } else if constexpr (std::is_same_v<T, event::DeliveryReceipt>) {
                std::lock_guard lock(mutex_);
                // Any receipt proves that sending works, even one without a request id or without
                // a waiter.
                receipt_seen_ = true;
                last_outbound_error_.reset();
                if (e.request_id && e.message_id) {
                    if (auto it = pending_deliveries_.find(*e.request_id); it != pending_deliveries_.end()) {
                        // The entry is erased with the answer because a promise can be fulfilled
                        // only once; a second receipt for the same id finds nothing and is
                        // ignored.
                        it->second.set_value({DeliveryOutcome::Kind::Delivered, *e.message_id});
                        pending_deliveries_.erase(it);
                    }
                }
                finish_verification_locked();
            } else if constexpr (std::is_same_v<T, event::Message>) {
                // Other kinds of message are dropped without a reply, before the sender is even
                // checked.
                if (e.msg_type != "text") return;
                InboundDisposition verdict;
                {
                    std::lock_guard lock(mutex_);
                    verdict = check_inbound_identity(gate_, e.chat_type, e.receive_id, e.sender_open_id, e.tenant_key,
                                                     e.text, now);
                }
                // Everyone else gets at most a reply chosen by the verdict; their text does not
                // reach the queue.
                if (verdict != InboundDisposition::Authorized) {
                    send_gate_reply(e.chat_type, e.receive_id, verdict);
                    return;
                }
                {
                    std::lock_guard lock(mutex_);
                    // The consumer exists only with a database, and the destructor sets stopping_
                    // before joining it. In either case the message is logged as not queued.
                    if (consumer_.joinable() && !stopping_) {
                        inbound_.push_back(InboundChatMessage{e.event_id, e.chat_type, e.receive_id, e.sender_open_id,
                                                              e.tenant_key, e.text});
                        changed_.notify_all();
                        return;
                    }
                }
                log("[feishu-bot] 入站消息未入队: code=ordered_consumer_unavailable");
            } else if constexpr (std::is_same_v<T, event::CardAction>) {
                {
                    std::lock_guard lock(mutex_);
                    // Anybody else's click, or one from another chat, is dropped unanswered.
                    if (!card_press_admissible(gate_, e.action_value, e.chat_type, e.receive_id, e.sender_open_id,
                                               e.tenant_key))
                        return;
                    if (consumer_.joinable() && !stopping_) {
                        // Presses have their own queue, but wake the same consumer through
                        // changed_.
                        presses_.push_back(
                            CardActionPress{e.event_id, e.message_id, e.sender_open_id, e.tenant_key, e.action_value});
                        changed_.notify_all();
                        return;
                    }
                }
                log("[feishu-bot] 卡片动作未入队: code=Internal");
            }
        },
        event);
}

}  // namespace qm::feishu_bot
