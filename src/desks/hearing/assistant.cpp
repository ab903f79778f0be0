/*
 * Gives a court hearing one assistant conversation and lets that conversation read the hearing's
 * records as JSON. The conversation is created, tied to an agent session and bound to the hearing
 * in a single transaction. From then on a conversation id leads back to its hearing, and the desk
 * offers a read tool fixed to that one hearing; other conversations get no tool. Each tool call
 * checks the binding and the case again before it gathers turns, opposing points, saved state and,
 * on request, the preparation pack.
 */
#include "desks/hearing/assistant.h"

#include "agent/agent_store/tasks.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "desks/hearing/prep_packs.h"
#include "desks/hearing/values.h"
#include "workspace/workbench/conversations.h"

namespace qm::hearing {

namespace {

// Finds the conversation only while it is unarchived, of user purpose and inside an unarchived
// workspace of this case. The inner join on sessions means that one without an attached session
// counts as absent; with several, the latest attached wins. An empty optional means not usable, an
// error means the query failed.
HearingResult<std::optional<HearingAssistantConversation>> load_assistant_conversation(
    db::Connection& conn, std::string_view space, std::string_view case_id, std::string_view conversation_id) {
    auto stmt = conn.query(
        "SELECT conversation.id, binding.session_id FROM workbench_conversations conversation JOIN workbench_workspaces "
        "w ON w.id = conversation.workspace_id AND w.data_space_id = conversation.data_space_id AND w.scope_kind = "
        "'case' AND w.case_id = ?1 AND w.archived_at IS NULL JOIN workbench_conversation_sessions binding ON "
        "binding.conversation_id = conversation.id WHERE conversation.id = ?2 AND conversation.data_space_id = ?3 AND "
        "conversation.archived_at IS NULL AND conversation.purpose = 'user' ORDER BY binding.attach_order DESC LIMIT 1",
        case_id, conversation_id, space);
    if (!stmt) return std::unexpected(hearing_persistence_failure("load_assistant_conversation", stmt.error()));
    auto has = stmt->step();
    if (!has) return std::unexpected(hearing_persistence_failure("load_assistant_conversation", has.error()));
    if (!*has) return std::optional<HearingAssistantConversation>();
    return std::optional<HearingAssistantConversation>(
        HearingAssistantConversation{stmt->column_text(0), stmt->column_text(1)});
}

// Takes a connection of its own, so call it while no other one is held.
HearingResult<std::optional<HearingAssistantConversation>> lookup(const HearingContext& ctx, std::string_view case_id,
                                                                  std::string_view conversation_id) {
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(hearing_persistence_failure("load_assistant_conversation", conn.error()));
    return load_assistant_conversation(conn->get(), ctx.space, case_id, conversation_id);
}

// An unknown code is returned as it came. The view may then point into the argument, so it must
// not outlive it.
std::string_view side_label(std::string_view code) {
    if (code == "plaintiff") return "原告";
    if (code == "defendant") return "被告";
    return code;
}

// For a stage entry the turn's text holds the stage code, which is why the text is needed here. An
// unknown stage reads as 未指定, an unknown speaker as 其他.
std::string speaker_label_of(std::string_view speaker, std::string_view text) {
    if (speaker == "stage") return "阶段：" + std::string(stage_label_of(text).value_or("未指定"));
    if (speaker == "judge") return "法官";
    if (speaker == "opposing") return "对方";
    if (speaker == "ours") return "我方";
    if (speaker == "witness") return "证人";
    if (speaker == "clerk") return "书记员";
    return "其他";
}

// Lengths are counted in Unicode scalars, not bytes, so a Chinese character is not split. Trimming
// comes first. With n = 500, a text of 500 scalars stays whole and one of 501 becomes 500 plus the
// ellipsis.
std::string clip_with_ellipsis(std::string_view text, std::size_t n) {
    const auto t = core::trim_unicode_whitespace(text);
    if (core::count_scalars(t) <= n) return std::string(t);
    return std::string(core::prefix_scalars(t, n)) + "…";
}

// The suffix comes on top of the 20000 scalars and tells the model that the rest was left out, so
// it does not take the pack as complete.
std::string clip_prep_pack_for_assistant(std::string_view text) {
    const auto t = core::trim_unicode_whitespace(text);
    if (core::count_scalars(t) <= 20000) return std::string(t);
    return std::string(core::prefix_scalars(t, 20000)) + "……（备庭包超长，后文未附）";
}

// Every failure carries the same error code, so callers can tell the causes apart only by the
// message. Kinds without a message of their own keep the general request to retry.
host_tools::HostToolError record_unavailable(const HearingError& e) {
    std::string message = "读取庭审记录失败，请重试";
    if (e.kind == HearingErrorKind::invalid_input) message = "开庭卡片标识无效";
    if (e.kind == HearingErrorKind::not_found) message = "找不到这张开庭卡片，可能已被删除";
    if (e.kind == HearingErrorKind::session_deleted) message = "本次开庭已移入回收站，可在回收站恢复。";
    return host_tools::HostToolError::coded("hearing_record_unavailable", std::move(message));
}

// Space and hearing are fixed when the tool is built and are not among its arguments, so the model
// cannot ask for another hearing.
class HearingAssistantTool final : public host_tools::HostTool {
public:
    HearingAssistantTool(std::string space, std::string session) : space_(std::move(space)), session_(std::move(session)) {}

    std::string name() const override { return "read_hearing_turns"; }
    std::string description() const override {
        return "读取本场开庭的现场记录（律师速记，不是法庭笔录）：按序号返回发言、阶段记录、对方观点及其状态与已配反驳、"
               "争议焦点，并附上我方立场（原告/被告）、当前阶段。始终附慢线结果摘要（已找到的证据答案、辩论要点卡）；"
               "翻备庭包时传 includePrepPack=true 会附上本场锁定版本的备庭包正文。用于回答「对方刚才说了什么」或据此整理"
               "材料；只能读当前绑定的这一场，读不到别的开庭或别的案件。";
    }
    core::Json input_schema() const override { return read_hearing_turns_input_schema(); }

    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& args,
                                                        const host_tools::ToolCallContext& context) const override {
        if (!context.case_id) return std::unexpected(host_tools::HostToolError::case_scope_missing());
        if (!context.database) return std::unexpected(host_tools::HostToolError::internal("数据库不可用"));
        db::Pool& pool = context.database->pool();
        {
            // The enclosing block gives the connection back before the record is read, which takes
            // connections from the same pool.
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(host_tools::HostToolError::from_database(conn.error()));
            // Repeated on each call because the tool can outlive its binding: the hearing may have
            // been deleted or unbound since the tool was built.
            auto stmt = conn->get().query(
                "SELECT case_id FROM hearing_sessions WHERE data_space_id = ?1 AND id = ?2 AND "
                "assistant_conversation_id IS NOT NULL AND deleted_at IS NULL",
                space_, session_);
            if (!stmt) return std::unexpected(host_tools::HostToolError::from_database(stmt.error()));
            auto has = stmt->step();
            if (!has) return std::unexpected(host_tools::HostToolError::from_database(has.error()));
            // The missing row is tested first, so the column is read only when there is one. A
            // hearing of another case gets the same error as a missing one.
            if (!*has || stmt->column_text(0) != *context.case_id)
                return std::unexpected(host_tools::HostToolError::coded("hearing_assistant_session_mismatch",
                                                                        "本场开庭记录不属于当前案件或绑定已失效"));
        }
        // The same defaults as the schema text names. They also apply when the arguments are not
        // an object.
        std::int64_t offset = 0, max_turns = 200;
        bool include_pack = false;
        if (args.is_object()) {
            // An explicit null counts as not given, here and for the two arguments below.
            if (const auto it = args.find("offsetSeq"); it != args.end() && !it->is_null()) {
                if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
                    return std::unexpected(host_tools::HostToolError::invalid_arguments("offsetSeq 必须是不小于 0 的整数"));
                offset = it->get<std::int64_t>();
            }
            if (const auto it = args.find("maxTurns"); it != args.end() && !it->is_null()) {
                // Both ends are allowed: 1 and 500 pass, 0 and 501 are refused. A number with a
                // fraction part, such as 10.0, is refused as well.
                if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > 500)
                    return std::unexpected(host_tools::HostToolError::invalid_arguments("maxTurns 必须是 1–500 的整数"));
                max_turns = it->get<std::int64_t>();
            }
            if (const auto it = args.find("includePrepPack"); it != args.end() && !it->is_null()) {
                if (!it->is_boolean())
                    return std::unexpected(host_tools::HostToolError::invalid_arguments("includePrepPack 必须是布尔值"));
                include_pack = it->get<bool>();
            }
        }
        auto text = QM_TRY(run_read_hearing_turns(pool, space_, session_, offset, max_turns, include_pack));
        host_tools::ToolOutput out;
        out.content = std::move(text);
        return out;
    }

private:
    std::string space_, session_;
};

}  // namespace

// Can be called repeatedly: a usable binding is returned, and a new conversation is made only
// while the hearing has none. The hearing must not be deleted and its case must pass the
// litigation check before anything is written.
HearingResult<HearingAssistantConversation> ensure_hearing_assistant_conversation(const HearingContext& ctx,
                                                                                  std::string_view session_id) {
    constexpr std::string_view op = "ensure_hearing_assistant";
    const HearingSessionRow row = QM_TRY(load_session(*ctx.pool, ctx.space, session_id));
    if (row.deleted_at) return std::unexpected(hearing_error(HearingErrorKind::session_deleted));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
    // The common case ends here, without opening a write transaction.
    if (row.assistant_conversation_id) {
        auto found = QM_TRY(lookup(ctx, row.case_id, *row.assistant_conversation_id));
        if (found) return *found;
    }
    std::string workspace;
    {
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(hearing_persistence_failure("load_case_active_workspace", conn.error()));
        auto stmt = conn->get().query(
            "SELECT id FROM workbench_workspaces WHERE data_space_id = ?1 AND scope_kind = 'case' AND case_id = ?2 AND "
            "archived_at IS NULL",
            ctx.space, row.case_id);
        if (!stmt) return std::unexpected(hearing_persistence_failure("load_case_active_workspace", stmt.error()));
        // Counts the active workspaces instead of taking the first. With none or with two there is
        // no clear place for the conversation, and the call fails.
        int rows = 0;
        while (true) {
            auto has = stmt->step();
            if (!has) return std::unexpected(hearing_persistence_failure("load_case_active_workspace", has.error()));
            if (!*has) break;
            workspace = stmt->column_text(0);
            ++rows;
        }
        if (rows != 1) return std::unexpected(hearing_error(HearingErrorKind::workspace_unavailable));
    }
    // Works on the pool, so it is done before the transaction below holds a connection.
    auto principal = db::resolve_host_principal(*ctx.pool, ctx.space);
    if (!principal) return std::unexpected(hearing_error(HearingErrorKind::workspace_unavailable));
    const std::string title = "庭审助手 · " + row.title;
    const auto fail = [&](const db::DbError& e) { return hearing_persistence_failure(op, e); };
    std::optional<std::string> bound_meanwhile;
    HearingAssistantConversation created;
    {
        // An immediate transaction takes the write lock before it reads. Two callers therefore
        // cannot both find the hearing unbound: the second waits, then reads the id that the first
        // one stored.
        auto txn = db::begin_immediate_transaction(*ctx.pool);
        if (!txn) return std::unexpected(fail(txn.error()));
        auto& conn = txn->conn();
        {
            // The row loaded at the start may be out of date by now; only this read, made under
            // the write lock, decides whether to create.
            auto stmt = conn.query(
                "SELECT assistant_conversation_id FROM hearing_sessions WHERE data_space_id = ?1 AND id = ?2", ctx.space,
                row.id);
            if (!stmt) return std::unexpected(fail(stmt.error()));
            if (auto r = stmt->step_row(); !r) return std::unexpected(fail(r.error()));
            bound_meanwhile = stmt->column_optional_text(0);
        }
        if (!bound_meanwhile) {
            // Conversation, agent session, their link and the binding belong together. Every early
            // return in this branch leaves without a commit, so a failure halfway keeps none of
            // them.
            auto conversation = workbench::insert_workbench_conversation(conn, *principal, ctx.space, workspace, title,
                                                                         workbench::ConversationPurpose::User);
            if (!conversation) return std::unexpected(hearing_persistence_failure(op, conversation.error().text()));
            created.conversation_id = conversation->id;
            // Generated here because the same id is needed twice, to create the session and to
            // attach it to the conversation.
            created.session_id = core::new_uuid_v4();
            if (auto s = agent_store::create_agent_session(conn, {created.session_id, ctx.space, created.conversation_id});
                !s)
                return std::unexpected(hearing_persistence_failure(op, s.error().text()));
            if (auto a = workbench::attach_conversation_session(conn, ctx.space, created.conversation_id,
                                                                created.session_id);
                !a)
                return std::unexpected(hearing_persistence_failure(op, a.error().text()));
            // The conditions guard the write itself. If the hearing was deleted after the first
            // check, no row changes, the count is 0 instead of 1, and the call ends as stale_state
            // without keeping the new conversation.
            auto bound = conn.execute(
                "UPDATE hearing_sessions SET assistant_conversation_id = ?1, updated_at = ?2 WHERE data_space_id = ?3 "
                "AND id = ?4 AND assistant_conversation_id IS NULL AND deleted_at IS NULL",
                created.conversation_id, core::now_rfc3339(), ctx.space, row.id);
            if (!bound) return std::unexpected(fail(bound.error()));
            if (*bound != 1) return std::unexpected(hearing_error(HearingErrorKind::stale_state));
            if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
        }
    }
    // Stands outside the block, so the transaction has ended before the lookup asks the pool for a
    // connection.
    if (bound_meanwhile) {
        auto found = QM_TRY(lookup(ctx, row.case_id, *bound_meanwhile));
        if (!found) return std::unexpected(hearing_error(HearingErrorKind::stale_state));
        return *found;
    }
    return created;
}

// The way back from a conversation to its hearing. A null pointer is a normal answer and means
// that the conversation is not bound to a live hearing; only database failures come back as an
// error.
std::expected<std::unique_ptr<host_tools::HostTool>, std::string> hearing_tool_for_conversation(
    const db::V5Database& database, std::string_view space, std::string_view conversation_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected("读取庭审助手绑定失败:" + conn.error().text());
    auto stmt = conn->get().query(
        "SELECT h.id FROM hearing_sessions h JOIN workbench_conversations c ON c.id = h.assistant_conversation_id AND "
        "c.data_space_id = h.data_space_id AND c.archived_at IS NULL AND c.purpose = 'user' WHERE h.data_space_id = ?1 "
        "AND c.id = ?2 AND h.deleted_at IS NULL LIMIT 1",
        space, conversation_id);
    if (!stmt) return std::unexpected("读取庭审助手绑定失败:" + stmt.error().text());
    auto has = stmt->step();
    if (!has) return std::unexpected("读取庭审助手绑定失败:" + has.error().text());
    if (!*has) return std::unique_ptr<host_tools::HostTool>();
    return std::unique_ptr<host_tools::HostTool>(
        std::make_unique<HearingAssistantTool>(std::string(space), stmt->column_text(0)));
}

// Turns the null pointer into an empty set, so callers need no special case for ordinary
// conversations.
std::expected<host_tools::ToolSet, std::string> hearing_assistant_tools(const db::V5Database& database,
                                                                       std::string_view space,
                                                                       std::string_view conversation_id) {
    auto tool = hearing_tool_for_conversation(database, space, conversation_id);
    if (!tool) return std::unexpected(std::move(tool.error()));
    host_tools::ToolSet set;
    if (*tool) set.push_back(std::move(*tool));
    return set;
}

namespace {

// Takes part only through its conversation tools. Its turn method answers every request with
// success and a null turn.
class HearingDesk final : public run_contract::DeskProvider {
public:
    std::expected<std::unique_ptr<run_contract::DeskTurn>, std::string> take_turn(
        const run_contract::DeskTurnRequest&) const override {
        return std::unique_ptr<run_contract::DeskTurn>{};
    }
    std::expected<host_tools::ToolSet, std::string> conversation_tools(const db::V5Database& database,
                                                                       std::string_view data_space_id,
                                                                       std::string_view conversation_id) const override {
        return hearing_assistant_tools(database, data_space_id, conversation_id);
    }
};

}  // namespace

// The desk holds no state, so separate instances behave alike.
std::shared_ptr<const run_contract::DeskProvider> hearing_desk() { return std::make_shared<const HearingDesk>(); }

void register_hearing_desk(run_contract::DeskProviders& desks) { desks.add(std::string(kHearingDeskName), hearing_desk()); }

core::Json read_hearing_turns_input_schema() {
    // The limits here only inform the model; the tool's call checks them again in code. Change the
    // range 1 to 500 or the default of 200 in both places.
    return core::Json::parse(R"({"type":"object","additionalProperties":false,"properties":{
        "offsetSeq":{"type":"integer","minimum":0,"description":"只返回序号大于该值的发言，用于往前翻页；默认 0（从最早一条起）"},
        "maxTurns":{"type":"integer","minimum":1,"maximum":500,"description":"最多返回多少条发言，默认 200，上限 500；超长时优先保留较新的发言"},
        "includePrepPack":{"type":"boolean","description":"为 true 时附上本场锁定版本的备庭包正文；未锁定则取本案最新一版并注明。默认 false，不挤占发言篇幅"}}})");
}

// Builds the answer from parts of different weight. A failure to read the hearing, its turns or
// the opposing points ends the call, and so does one in a requested pack. A failure to read the
// saved state only adds a note, so the turns still reach the model.
host_tools::ToolResult<std::string> run_read_hearing_turns(db::Pool& pool, std::string_view space,
                                                           std::string_view session_id, std::int64_t offset_seq,
                                                           std::int64_t max_turns, bool include_prep_pack) {
    auto session = load_live_session(pool, space, session_id);
    if (!session) return std::unexpected(record_unavailable(session.error()));
    std::vector<HearingTurnView> turns;
    std::vector<OpposingPointView> points;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(record_unavailable(hearing_persistence_failure("load_turns", conn.error())));
        // The offset is not applied here but further down, so turnCount can report the whole
        // hearing even when few turns are returned.
        auto t = load_turns(conn->get(), space, session_id, std::nullopt);
        if (!t) return std::unexpected(record_unavailable(t.error()));
        turns = std::move(*t);
        auto p = load_opposing_points(conn->get(), space, session_id);
        if (!p) return std::unexpected(record_unavailable(p.error()));
        points = std::move(*p);
    }
    core::Json out = core::Json::object();
    std::vector<std::string> notes;
    core::Json issues = core::Json::array();
    core::Json slow = core::Json::object();
    {
        auto conn = pool.acquire();
        std::optional<std::string> state_text;
        // Kept apart from a missing row. A failed read adds a note, while a hearing that has no
        // saved state yet is normal and adds none.
        bool failed = !conn;
        if (conn) {
            auto stmt = conn->get().query(
                "SELECT state_json FROM hearing_state WHERE data_space_id = ?1 AND session_id = ?2 LIMIT 1", space,
                session_id);
            // Turns a failed query into a failed step, so the one check below covers both.
            auto has = stmt ? stmt->step() : db::DbResult<bool>(std::unexpected(stmt.error()));
            if (!has) {
                base::append_diagnostic_log_line("[hearing] operation=read_hearing_turns_state failed: " +
                                                 has.error().text());
                failed = true;
            } else if (*has) {
                state_text = stmt->column_text(0);
            }
        }
        if (failed) {
            notes.push_back("现场状态读取失败，未附慢线结果");
        } else if (state_text) {
            auto parsed = core::parse_json(*state_text);
            if (!parsed) {
                base::append_diagnostic_log_line("[hearing] operation=read_hearing_turns_state_json failed: " +
                                                 parsed.error().text());
                notes.push_back("现场状态解析失败，未附慢线结果");
            } else if (parsed->is_object()) {
                // Entries that are not strings are dropped silently.
                if (const auto it = parsed->find("issues"); it != parsed->end() && it->is_array())
                    for (const auto& v : *it)
                        if (v.is_string()) issues.push_back(v);
                for (const char* key : {"evidenceAnswers", "debateCard"}) {
                    const auto it = parsed->find(key);
                    // Empty results are skipped, so a key under slowLine means that there is
                    // something to read.
                    if (it == parsed->end() || it->is_null() || (it->is_array() && it->empty()) ||
                        (it->is_object() && it->empty()))
                        continue;
                    // Stored as JSON text inside a string, not as nested JSON. Past 4000 scalars
                    // it is cut, so the text may no longer parse; it is meant for reading.
                    slow[key] = clip_with_ellipsis(core::to_json_text(*it), 4000);
                }
            }
        }
    }
    if (include_prep_pack) {
        core::Json pack = core::Json::object();
        // This context carries only the pool and the space, its other two fields are null. The
        // function called with it must not come to rely on them.
        auto note = get_hearing_prep_note(HearingContext{nullptr, &pool, std::string(space), nullptr}, session->case_id);
        if (!note) return std::unexpected(record_unavailable(note.error()));
        if (!core::is_blank(note->content_md)) pack["lawyerNote"] = note->content_md;
        // Loaded even for a hearing with a locked version, to tell whether a newer one exists.
        auto latest = load_prep_pack_row(pool, space, session->case_id, std::nullopt);
        if (!latest) return std::unexpected(record_unavailable(latest.error()));
        if (session->prep_pack_version) {
            const std::int64_t v = *session->prep_pack_version;
            auto locked = load_prep_pack_row(pool, space, session->case_id, v);
            if (!locked) return std::unexpected(record_unavailable(locked.error()));
            if (*locked) {
                pack["status"] = "locked";
                pack["version"] = v;
                pack["note"] = "本场锁定备庭包第" + std::to_string(v) + "版";
                pack["contentMd"] = clip_prep_pack_for_assistant((*locked)->content_md);
                // With version 2 locked and version 3 the newest, the content stays that of
                // version 2 and the notice names both. The notice goes into the pack and into the
                // general notes.
                if (*latest && (*latest)->version > v) {
                    const std::string notice = "本案已有第 " + std::to_string((*latest)->version) + " 版，本场锁定第 " +
                                               std::to_string(v) + " 版";
                    pack["versionNotice"] = notice;
                    notes.push_back(notice);
                }
            } else {
                // A locked version that is gone is reported, not replaced: the newest pack might
                // differ from the one chosen for this hearing.
                const std::string missing = "本场锁定的备庭包第" + std::to_string(v) + "版不存在，未回退到最新版";
                pack["status"] = "missing";
                pack["note"] = missing;
                notes.push_back(missing);
            }
        } else if (*latest) {
            pack["status"] = "latest";
            pack["version"] = (*latest)->version;
            pack["note"] = "本场未锁定，取本案最新备庭包";
            // Also placed in the notes, so the model sees that this text was not fixed for the
            // hearing.
            notes.push_back("本场未锁定，取本案最新备庭包");
            pack["contentMd"] = clip_prep_pack_for_assistant((*latest)->content_md);
        } else {
            pack["status"] = "missing";
            pack["note"] = "本案还没有备庭包";
        }
        out["prepPack"] = std::move(pack);
    }
    // Holds pointers into turns, which must not be changed or moved until the objects below are
    // built.
    std::vector<const HearingTurnView*> kept;
    for (const auto& t : turns)
        if (t.seq > offset_seq) kept.push_back(&t);
    bool truncated = false, cut = false;
    if (static_cast<std::int64_t>(kept.size()) > max_turns) {
        // Erases from the front and so relies on the turns being in ascending order. With 250
        // turns and a limit of 200 the first 50 go and the newest 200 stay.
        kept.erase(kept.begin(), kept.end() - max_turns);
        truncated = cut = true;
    }
    std::vector<core::Json> objects;
    std::size_t bytes = 0;
    for (const auto* t : kept) {
        core::Json o = core::Json::object();
        o["seq"] = t->seq;
        o["speaker"] = std::string(hearing_speaker_code(t->speaker));
        o["speakerLabel"] = speaker_label_of(hearing_speaker_code(t->speaker), t->text);
        // Shortening a single turn shows only as the ellipsis in its text; it does not set
        // truncated.
        o["text"] = clip_with_ellipsis(t->text, 500);
        // Counts the bytes of the clipped texts only, not keys or labels. A clipped turn of 500
        // common Chinese characters takes 1503 bytes with its ellipsis, so 13 of them fit into
        // 20000 (19539) and 14 do not.
        bytes += o["text"].get_ref<const std::string&>().size();
        objects.push_back(std::move(o));
    }
    std::size_t first = 0;
    bool dropped = false;
    // Drops the oldest turns until the rest fits. One clipped text is at most 2003 bytes, far
    // below the limit, so at least the newest turn remains.
    while (bytes > 20000 && first < objects.size()) {
        bytes -= objects[first]["text"].get_ref<const std::string&>().size();
        ++first;
        truncated = dropped = true;
    }
    core::Json turn_array = core::Json::array();
    for (std::size_t i = first; i < objects.size(); ++i) turn_array.push_back(std::move(objects[i]));
    core::Json next = nullptr;
    if ((cut || dropped) && !turn_array.empty()) next = turn_array.front()["seq"].get<std::int64_t>() - 1;

    core::Json s = core::Json::object();
    s["sessionId"] = session->id;
    s["title"] = session->title;
    s["ourSide"] = session->our_side;
    s["ourSideLabel"] = std::string(side_label(session->our_side));
    s["currentStage"] = session->current_stage ? core::Json(*session->current_stage) : core::Json();
    // A stage code without a known label gives a null label, while currentStage still shows the
    // code itself.
    const auto label = session->current_stage ? stage_label_of(*session->current_stage) : std::nullopt;
    s["currentStageLabel"] = label ? core::Json(std::string(*label)) : core::Json();
    s["ended"] = session->ended_at.has_value();
    // The total of the hearing, independent of the offset and of both limits.
    s["turnCount"] = static_cast<std::int64_t>(turns.size());
    core::Json point_array = core::Json::array();
    for (const auto& p : points) {
        core::Json o = core::Json::object();
        o["pointKey"] = p.point_key;
        o["text"] = p.text;
        o["issueLabel"] = p.issue_label ? core::Json(*p.issue_label) : core::Json();
        o["sourceTurnSeq"] = p.source_turn_seq ? core::Json(*p.source_turn_seq) : core::Json();
        o["status"] = std::string(point_status_code(p.status));
        o["rebuttal"] = p.rebuttal ? *p.rebuttal : core::Json();
        point_array.push_back(std::move(o));
    }
    out["session"] = std::move(s);
    out["issues"] = std::move(issues);
    out["turns"] = std::move(turn_array);
    out["opposingPoints"] = std::move(point_array);
    out["offsetSeq"] = offset_seq;
    out["nextOffsetSeq"] = std::move(next);
    out["truncated"] = truncated;
    // slowLine and notes are left out when empty, whereas issues, turns and opposingPoints are
    // present even as empty arrays.
    if (!slow.empty()) out["slowLine"] = std::move(slow);
    if (!notes.empty()) out["notes"] = notes;
    return core::to_json_text_pretty(canonical_json_value(out));
}

}  // namespace qm::hearing
