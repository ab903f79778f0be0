// The bound account's chat messages, one at a time in arrival order: the
// sender is checked once more, the binding made active, and the message
// answered by the fixed commands or by a short refusal through the outbox.

#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/bot.h"
#include "channels/feishu_bot/chat_command.h"
#include "channels/feishu_bot/command_text.h"
#include "channels/feishu_bot/governed_reservation.h"
#include "channels/feishu_bot/remote_message_task.h"

namespace qm::feishu_bot {

namespace {

// Fallback for remote_refusal_reply: a code without a branch of its own ends here, so a refused
// sender still gets a text instead of silence.
constexpr std::string_view kDefaultReply =
    "命令未入队。发送『帮助』查看当前可用命令；一句话查询案件需要先在电脑端启用手机办案权限并选择案件。";

}  // namespace

// Returns a view of a string literal, which lives as long as the program, so callers may keep it
// without copying. access_failure_reply sends it when a help request arrives without a grant.
std::string_view bot_help_text() {
    return "【卷宗台 · 飞书助手】\n"
           "查案件\n"
           "· 当前案件 / 列出案件 —— 列出授权范围内的案件\n"
           "· 搜索案件 <关键字> —— 按案名搜索\n"
           "· 案件摘要 <案件引用> —— 查看案件概览\n"
           "查材料\n"
           "· 列出材料 <案件引用>\n"
           "· 检索材料 <案件引用> <关键字>\n"
           "· 读取片段 <引用>\n"
           "待办\n"
           "· 待办 —— 列出活动待办\n"
           "· 新增待办 <案件引用> | <标题> | <截止日期>\n"
           "· 完成待办 <待办引用>\n"
           "· 延期待办 <待办引用> | <日期>\n"
           "· 删除待办 <待办引用> 确认\n"
           "工作区\n"
           "· 工作区 / 工作区 全部\n"
           "也可以直接说「查一下某案现在什么情况」或「给某案新增待办，9月29日开庭」，本机 AI 会在当前授权范围内查询或执行。";
}

// Picks the chat text for an error code by exact comparison. The access flag matters for
// "scope_violation" alone: true means no usable grant was found and explains how to enable one,
// false means a grant exists but this operation lies outside it. With the other codes the flag has
// no effect.
std::string remote_refusal_reply(std::string_view code, bool access) {
    if (code == "binding_inactive") return "本人绑定已经失效。请回到卷宗台重新完成飞书绑定。";
    if (code == "scope_violation") {
        return access ? "手机办案权限还没在电脑端启用，或已到期。请在卷宗台「内测功能→手机联动（飞书）」里选择案件和有效期"
                        "（24 小时、7 天或 30 天）并启用，然后直接发消息即可。"
                      : "这项操作不在当前手机办案权限范围内，或授权已过期。请回到电脑端「内测功能→手机联动（飞书）」，"
                        "选择要在手机上处理的案件并重新启用。";
    }
    if (code == "reference_invalid")
        return "引用的工作区/对话标识已失效（可能因为重新授权或重建绑定）。请发送『工作区』重新获取新引用。";
    // Names the follow-ups that take a run_ref, because a plain question would be turned away
    // again while the earlier task is still waiting or running.
    if (code == "conversation_busy")
        return "上一个任务还在跑。想补充说明就发『补充指令 <run_ref> | 内容』，想看进展就发『查询进度 <run_ref>』；"
               "也可以用暂停或取消。等它跑完再直接提问也行。";
    return std::string(kDefaultReply);
}

// The text is tested before the code, so a help request is answered with the help even when the
// grant is missing. Any other text gets the access wording for its code.
std::string access_failure_reply(std::string_view text, std::string_view code) {
    if (is_help_request(text)) return std::string(bot_help_text());
    return remote_refusal_reply(code, true);
}

// Consumer loop that handles one item per pass until stopping_ is set. Taking an item happens
// under mutex_, but handling it does not: the handlers lock mutex_ themselves and do database
// work, and producers must be able to queue meanwhile.
void FeishuBot::consume_inbound() {
    for (;;) {
        std::optional<InboundChatMessage> next;
        std::optional<CardActionPress> press;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !inbound_.empty() || !presses_.empty(); });
            // Stopping is tested before the queues, so items still waiting at that moment are not
            // handled by this loop.
            if (stopping_) return;
            // Button presses go ahead of chat messages. With one press and two messages waiting,
            // the press is handled first and the messages follow in their own order.
            if (!presses_.empty()) {
                press = std::move(presses_.front());
                presses_.pop_front();
            } else {
                // The wait ended without stopping and presses_ is empty, so inbound_ holds at
                // least one message and front() is valid.
                next = std::move(inbound_.front());
                inbound_.pop_front();
            }
        }
        // Exactly one of the two optionals was filled above, so next can be dereferenced whenever
        // press is empty.
        if (press) handle_card_action(*press);
        else handle_inbound_message(*next);
    }
}

// Answers a sender the identity gate turned away. It sends straight through the channel process
// instead of the outbox, since the outbox path needs a binding and this sender has none here.
// Chats other than "p2p", and verdicts without a reply text, stay silent.
void FeishuBot::send_gate_reply(std::string_view chat_type, const std::string& receive_id, InboundDisposition verdict) {
    const auto reply = identity_gate_reply(verdict);
    if (chat_type != "p2p" || !reply) return;
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the send, so the process cannot be dropped between the test
    // and its use by code that also takes mutex_.
    if (!process_) return;
    if (!send_locked(command::Send{std::nullopt, "p2p", receive_id, *reply}))
        log("[feishu-bot] 发送身份闸门回复失败: code=sidecar_send_failed");
}

// Offers pending outbox rows to deliver_row, not just the row a caller has added, so an earlier
// row still waiting can go out on the same call.
BindingResult<int> FeishuBot::drain_outbox() {
    if (!env_.database) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, "数据库不可用"});
    return deliver_pending_feishu_deliveries(*env_.database, [this](const FeishuDeliveryRow& row) { return deliver_row(row); });
}

// Sends a fixed text through the outbox in four steps: scope snapshot, payload, stored row, drain.
// The caller must have checked env_.database, which is dereferenced here at once. An error from
// the drain comes after the row was stored, and the returned row is the one from before delivery.
BindingResult<FeishuDeliveryRow> FeishuBot::send_static_command_prompt(const RemoteChannelBinding& binding,
                                                                       const std::string& event_id,
                                                                       const std::string& receive_id,
                                                                       const std::string& text) {
    const auto& database = *env_.database;
    // The snapshot asks for "delivery.write" and does not depend on a write grant, which is why a
    // refusal can reach a sender who has no grant at all.
    auto snapshot = create_remote_scope_snapshot(database, binding, AllActiveScope{{"delivery.write"}});
    if (!snapshot) return std::unexpected(snapshot.error());
    std::string payload;
    // Building or dumping the JSON may throw. Turning that into InvalidInput keeps the exception
    // from leaving the consumer loop.
    try {
        payload = core::Json{{"operation", "send_text"}, {"chat_type", "p2p"}, {"receive_id", receive_id}, {"text", text}}
                      .dump();
    } catch (const core::Json::exception&) {
        return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::InvalidInput, {}});
    }
    // The idempotency key is built from the event id: event "ev-free" gives
    // "feishu:ev-free:command-prompt". A redelivered event yields the same key and so does not
    // lead to a second reply.
    auto row = enqueue_scoped_feishu_delivery(database, binding.id, binding.binding_revision, snapshot->snapshot_id,
                                              "command_prompt", "feishu:" + event_id + ":command-prompt", payload);
    if (!row) return std::unexpected(row.error());
    if (auto drained = drain_outbox(); !drained) return std::unexpected(drained.error());
    return row;
}

// Takes a message through gate, binding and grant in that order, then splits. Bot commands run
// here on the consumer thread; everything else is reserved in the database and left to a worker
// thread. A step that fails ends the handling.
void FeishuBot::handle_inbound_message(const InboundChatMessage& m) {
    InboundDisposition verdict;
    std::optional<RemoteChannelBinding> cached;
    {
        // The verdict, inbound_seen_ and the copy of trusted_binding_ are taken under one lock, so
        // they belong to the same moment. The database work below then runs on the copy without
        // holding mutex_.
        std::lock_guard lock(mutex_);
        verdict = check_inbound_identity(gate_, m.chat_type, m.receive_id, m.sender_open_id, m.tenant_key, m.text,
                                         env_.clock->now());
        if (verdict == InboundDisposition::Authorized) {
            inbound_seen_ = true;
            cached = trusted_binding_;
        }
    }
    // This must stay outside the block above, because send_gate_reply locks mutex_ itself. The log
    // line carries the disposition and not the message text.
    if (verdict != InboundDisposition::Authorized) {
        log("[feishu-bot] 入站消息在业务处理前被身份闸门拒绝: disposition=" +
            std::string(inbound_disposition_name(verdict)));
        send_gate_reply(m.chat_type, m.receive_id, verdict);
        return;
    }
    if (!env_.database) return;
    const auto& database = *env_.database;

    // The binding of this account, made active when it is not.
    std::optional<RemoteChannelBinding> binding;
    if (cached && cached->state == "active") binding = cached;
    if (!binding) {
        // A lookup error and an inactive row are treated alike: binding stays empty and the
        // create-or-renew step below takes over.
        if (auto found = load_binding_by_identity(database, "feishu", m.tenant_key, m.sender_open_id);
            found && found->state == "active")
            binding = *found;
    }
    if (!binding) {
        auto space = resolve_bridge_data_space(database, env_.installation_id);
        if (!space) {
            log("[feishu-bot] Bridge 本地空间不可用: code=" + std::string(space.error().code_name()));
            return;
        }
        auto made = create_or_renew_binding(database, "feishu", m.tenant_key, m.sender_open_id, *space);
        if (!made) {
            log("[feishu-bot] Bridge 绑定落库失败: code=" + std::string(made.error().code_name()));
            return;
        }
        if (made->state != "active") {
            // Activation is given the revision just returned by create_or_renew_binding. Its
            // result replaces made, so the later steps use the binding as it stands after
            // activation.
            made = activate_binding(database, made->id, made->binding_revision);
            if (!made) {
                log("[feishu-bot] Bridge 绑定激活失败: code=" + std::string(made.error().code_name()));
                return;
            }
        }
        binding = *made;
    }
    {
        std::lock_guard lock(mutex_);
        // Publishes the active binding, so the next message takes the cached path without a
        // lookup. finish_verification_locked expects mutex_ to be held.
        trusted_binding_ = binding;
        finish_verification_locked();
    }

    // Evaluated once, but its error is not handled here, because the two branches below log and
    // answer it differently. The state test matters for a binding fresh from activate_binding, the
    // one path above that does not look at the state.
    auto grant = [&]() -> BindingResult<ActiveWriteGrant> {
        if (binding->state != "active") return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::BindingInactive, {}});
        return load_active_write_grant(database, binding->id);
    }();

    // Sends a fixed reply; if that fails, it is logged under the given prefix and the handling
    // still ends normally.
    auto answer = [&](const std::string& reply, const char* failed_line) {
        if (auto sent = send_static_command_prompt(*binding, m.event_id, m.receive_id, reply); !sent)
            log(std::string(failed_line) + std::string(sent.error().code_name()));
    };

    // A help text also takes this branch, so without a grant access_failure_reply can still answer
    // it with the command list.
    if (is_bot_command(m.text)) {
        if (!grant) {
            log("[feishu-bot] Bridge legacy 授权未通过: code=" + std::string(grant.error().code_name()));
            answer(access_failure_reply(m.text, grant.error().code()), "[feishu-bot] legacy 授权失败回执发送失败: code=");
            return;
        }
        // A failure is logged without a further reply from here. A redelivered event ends this way
        // too, which would otherwise tell the user about an error for a message already answered.
        if (auto done = handle_bot_command(*binding, *grant, m); !done)
            log("[feishu-bot] Bridge legacy event 未执行: code=" + std::string(done.error().code_name()));
        return;
    }
    if (!grant) {
        log("[feishu-bot] 默认 Host 权限准备失败: code=" + std::string(grant.error().code_name()));
        answer(remote_refusal_reply(grant.error().code(), true), "[feishu-bot] 默认权限失败回执发送失败: code=");
        return;
    }
    // Used once a grant has been found, hence access = false: "scope_violation" now means the
    // operation lies outside the grant, not that the grant is missing.
    auto refused = [&](const RemoteBridgeError& e) {
        log("[feishu-bot] governed command reservation 拒绝: code=" + std::string(e.code_name()));
        answer(remote_refusal_reply(e.code(), false), "[feishu-bot] static command prompt 发送失败: code=");
    };
    // A free question goes to the chat's conversation, which a chat
    // without one gets first.
    const auto parsed = parse_chat_command(m.text, true);
    if (parsed && parsed->kind == RemoteTaskKind::SendMessage) {
        // Must come before the reservation, which needs the chat's conversation to exist. The
        // parse result decides this step alone; the reservation below gets the raw text.
        if (auto tied = tie_question_chat(database, binding->id, m.receive_id, m.receive_id); !tied)
            return refused(tied.error());
    }
    // The event is reserved before a worker is spawned, so a refused message starts no thread. The
    // consumer loop does not wait for the task and can take the next message at once.
    auto reserved =
        reserve_governed_event(database, GovernedMessage{binding->id, m.event_id, m.receive_id, m.receive_id, m.text});
    if (!reserved) return refused(reserved.error());
    spawn_governed_worker_thread(governed_worker());
}

// Builds the worker context on first use and hands the same one to later workers. Shared ownership
// keeps the context alive for a running thread, but its callbacks still use this bot and the
// database held in env_, so both must outlive the workers. Callers check env_.database first.
std::shared_ptr<GovernedWorkerContext> FeishuBot::governed_worker() {
    std::lock_guard lock(mutex_);
    if (!governed_) {
        const auto& database = *env_.database;
        governed_ = std::make_shared<GovernedWorkerContext>();
        governed_->database = &database;
        governed_->transport = [this](const FeishuDeliveryRow& row) { return deliver_row(row); };
        governed_->current_provenance = env_.current_provenance;
        // The callbacks are copied, the database is captured by reference. That reference names
        // the object inside env_, not a local, so it stays valid after this method returns.
        governed_->execute = [&database, run_turn = env_.run_remote_turn, run_control = env_.run_remote_control,
                              changed = env_.case_documents_changed](const RemoteTask& task) {
            return execute_remote_command_task(RemoteTaskEnv{&database, run_turn, run_control, changed}, task);
        };
    }
    return governed_;
}

// A press follows the same reserve-then-spawn path as a governed message. A refused press is
// logged by its code and starts no worker.
void FeishuBot::handle_card_action(const CardActionPress& press) {
    if (!env_.database) return;
    auto reserved = reserve_card_action_callback(*env_.database, press);
    if (!reserved) {
        log("[feishu-bot] 卡片动作未入队: code=" + std::string(card_action_refusal_code(reserved.error())));
        return;
    }
    spawn_governed_worker_thread(governed_worker());
}

}  // namespace qm::feishu_bot

namespace qm::feishu_bot {

// Requires mutex_ to be held, since it reads gate_ and trusted_binding_. It reads the row from the
// database afresh and returns it only if it is active and agrees with the trusted binding. Errors
// are texts ready to show on the desktop.
std::expected<RemoteChannelBinding, std::string> FeishuBot::load_bound_binding_locked() {
    if (!gate_.bound) return std::unexpected(std::string("请先在桌面确认本人飞书绑定"));
    if (!env_.database) return std::unexpected(std::string("bridge database failure:数据库不可用"));
    auto found = load_binding_by_identity(*env_.database, "feishu", gate_.bound->tenant_key, gate_.bound->open_id);
    if (!found) return std::unexpected(found.error().text());
    if (found->state != "active") return std::unexpected(std::string("飞书本人绑定已失效，请重新绑定"));
    // If the trusted binding has revision 4 and the stored row 5, the caller is told to refresh.
    // With no trusted binding yet there is nothing to compare, and the stored row is accepted.
    if (trusted_binding_ &&
        (trusted_binding_->id != found->id || trusted_binding_->binding_revision != found->binding_revision))
        return std::unexpected(std::string("飞书绑定 revision 已变化，请刷新后重试"));
    return *found;
}

// For callers that do not hold mutex_. The grant methods below already hold it and therefore call
// the _locked form.
std::expected<RemoteChannelBinding, std::string> FeishuBot::load_bound_binding() {
    std::lock_guard lock(mutex_);
    return load_bound_binding_locked();
}

// Holds mutex_ across both reads, so the binding cannot be replaced in this object between the
// check and the loading of the setup.
std::expected<core::Json, std::string> FeishuBot::write_grant_setup() {
    std::lock_guard lock(mutex_);
    auto binding = load_bound_binding_locked();
    if (!binding) return std::unexpected(binding.error());
    auto setup = load_write_grant_setup(*env_.database, *binding);
    if (!setup) return std::unexpected(setup.error().text());
    return feishu_write_grant_setup_json(*setup);
}

// The checks run from cheap to costly, and nothing is written until binding and provenance are
// both there. The provenance is asked for the binding's own data space.
std::expected<core::Json, std::string> FeishuBot::confirm_write_grant(const FeishuWriteGrantSelection& selection) {
    std::lock_guard lock(mutex_);
    auto binding = load_bound_binding_locked();
    if (!binding) return std::unexpected(binding.error());
    if (!env_.current_provenance) return std::unexpected(engine_unavailable_failure().message);
    auto provenance = env_.current_provenance(binding->data_space_id);
    if (!provenance) return std::unexpected(provenance.error().message);
    // The qualification is needed: inside the class the plain name would find this member, which
    // hides the free function.
    auto status = feishu_bot::confirm_write_grant(*env_.database, *binding, selection, *provenance);
    if (!status) return std::unexpected(status.error().text());
    return feishu_write_grant_status_json(*status);
}

std::expected<core::Json, std::string> FeishuBot::revoke_write_grant() {
    std::lock_guard lock(mutex_);
    auto binding = load_bound_binding_locked();
    if (!binding) return std::unexpected(binding.error());
    // Revokes first and then reads the status, so the answer shows the state after the revocation.
    // If only the status read fails, the caller gets an error although the revocation went
    // through.
    if (auto revoked = revoke_write_grants(*env_.database, *binding); !revoked)
        return std::unexpected(revoked.error().text());
    auto status = load_write_grant_status(*env_.database, *binding);
    if (!status) return std::unexpected(status.error().text());
    return feishu_write_grant_status_json(*status);
}

}  // namespace qm::feishu_bot
