/*
 * Gives a workbench run two tools over DingTalk minutes: one lists the recordings, the other
 * fetches one of them and stores it as a document in the case's workspace. Each tool keeps its own
 * copy of the binding and first compares the binding's case with the call's, so a mismatch ends
 * the call before a connection is opened. The uuid from a listing is what the import takes. The
 * import fetches the details first, because the document title built from them is also the key by
 * which an earlier import is found. Its answer is filled step by step and returned either with the
 * existing document's id or with a new one's.
 */
#include "desks/practice_tools/workbench_minutes_tools.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "casework/office_tools/minutes_tools.h"
#include "workspace/workbench/artifact_documents.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::practice_tools {

namespace {

namespace mc = mcp_client;
using core::Json;
using host_tools::HostToolError;

// 20 × 1024 × 1024, compared with the byte length of the rendered UTF-8 text, not its character
// count. A text of exactly this size is still imported.
constexpr std::size_t kMaxMarkdownBytes = 20'971'520;
// Counted in characters, so 4,000 Chinese characters take about 12,000 bytes. It bounds only the
// summary in the tool's answer; the document is rendered from the uncut details.
constexpr std::size_t kSummaryShown = 4'000;

// The tool and field names quoted here, such as `artifact_id` and `transcript_complete`, have to
// match the keys that the import's call writes, since this text tells the model what to look for.
constexpr const char* kImportDescription =
    "import_dingtalk_minute — 把钉钉 AI 听记里的一条录音（逐字稿 + 钉钉纪要 + 待办 + 关键词）导入本案成果库，导入后马上可以分析\n"
    "\n"
    "适用场景:\n"
    "- 律师选定了 `list_dingtalk_minutes` 列出的某一条录音，要据此分析、整理或起草\n"
    "\n"
    "输入字段:\n"
    "- uuid: 必填，`list_dingtalk_minutes` 返回的 uuid，原样传入\n"
    "- reimport: 选填，默认 false；钉钉纪要后来才生成、需要重导时传 true\n"
    "\n"
    "做什么:\n"
    "- 新建一份成果，标题为「钉钉听记·<录音标题>（<录音日期>）」，按本程序的转写稿格式：头部信息、钉钉 AI 纪要、待办，然后逐段写出时间、发言人和原话\n"
    "- 只新建成果：不动案件材料目录，也不会触发重新分析\n"
    "- 本案已导入过的同一条录音不会重复导入，直接返回已有的 `artifact_id`\n"
    "\n"
    "返回要点:\n"
    "- `artifact_id`：用 `read_artifact` 分段读逐字稿\n"
    "- `transcript_complete` 为 false 时逐字稿只取到前面一部分，只能就这一部分发表看法\n"
    "- `summary`、`todos`、`keywords`：钉钉自动生成的纪要、待办和关键词\n"
    "\n"
    "注意:\n"
    "- 发言人是钉钉的自动标注（如 发言人 1 / 2），不是核实过的身份；引用原话前提醒律师对照录音核实\n"
    "- 要把录音作为正式案件材料，律师须自己把它放进案件材料目录并重新分析\n";

// An empty clock function falls back to the system clock. The listing takes this value as its
// present time and the import stamps the document with it, so a fixed clock governs both tools.
std::int64_t now_of(const MinutesToolBinding& b) {
    return b.now_millis ? b.now_millis() : core::unix_millis(core::system_clock_instance().now());
}

// Missing text becomes an explicit JSON null, which keeps the key in the answer.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Null has two causes here: no time was given, or the formatter returned nothing for the one
// given.
Json time_text(const std::optional<std::int64_t>& millis) {
    if (!millis) return nullptr;
    return text_or_null(mc::format_minutes_time(*millis));
}

// This formatter returns its text directly, so only a missing duration gives null: 3,723,000 ms
// becomes "01:02:03".
Json duration_text(const std::optional<std::int64_t>& millis) {
    return millis ? Json(mc::format_minutes_duration(*millis)) : Json(nullptr);
}

// The bound case is wrapped in an optional so that a call carrying no case compares unequal and is
// refused too, even if the bound id were an empty string.
std::expected<void, HostToolError> guard_case(const MinutesToolBinding& b, const host_tools::ToolCallContext& ctx) {
    if (ctx.case_id != std::optional<std::string>(b.case_file_id))
        return std::unexpected(HostToolError::internal(std::string(kMinutesCaseMismatch)));
    return {};
}

// Only the import opens its connection here. The listing hands the binding's connect function to
// office_tools::list_minutes, which does the opening itself.
std::expected<mc::MinutesConnection, HostToolError> connect(const MinutesToolBinding& b,
                                                            const host_tools::ToolCallContext& ctx) {
    auto opened = office_tools::open_minutes_connection(b.connect, ctx.cancel);
    if (!opened) return std::unexpected(HostToolError::internal(std::move(opened.error())));
    return std::move(*opened);
}

// Argument checks and the choice of recordings are left to office_tools::list_minutes; this class
// adds the case check and shapes the result into the workbench's JSON.
class ListMinutesTool final : public host_tools::HostTool {
public:
    explicit ListMinutesTool(MinutesToolBinding b) : b_(std::move(b)) {}
    std::string name() const override { return "list_dingtalk_minutes"; }
    // The same words as the independent agent's tool of this name.
    std::string description() const override { return office_tools::list_dingtalk_minutes_definition().description; }
    Json input_schema() const override {
        return Json::parse(R"({"type":"object","additionalProperties":false,"properties":{
            "limit":{"type":"integer","minimum":1,"maximum":50,"description":"最多返回几条，默认 10"},
            "query":{"type":"string","description":"按标题和摘要预览筛选的文字"},
            "since_days":{"type":"integer","minimum":1,"maximum":365,"description":"只看最近 N 天的录音"}}})");
    }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& args,
                                                        const host_tools::ToolCallContext& ctx) const override {
        if (auto g = guard_case(b_, ctx); !g) return std::unexpected(g.error());
        auto list = office_tools::list_minutes(args, now_of(b_), b_.connect, ctx.cancel);
        if (!list) {
            // The flag keeps bad arguments apart from failures of the service or connection, so
            // the model can tell whether changing its arguments would help.
            return std::unexpected(list.error().invalid_arguments ? HostToolError::invalid_arguments(list.error().text)
                                                                  : HostToolError::internal(list.error().text));
        }
        Json items = Json::array();
        for (const auto& m : *list) {
            items.push_back(Json{{"uuid", m.uuid}, {"title", m.title}, {"recorded_at", time_text(m.gmt_create)},
                                 {"duration", duration_text(m.duration_millis)},
                                 {"preview", text_or_null(m.full_text_summary)}});
        }
        Json answer = Json::object();
        // The count and the note both read `items`, so they have to be set before it is moved into
        // the answer.
        answer["count"] = items.size();
        answer["note"] = items.empty() ? "没有符合条件的录音。只列得出律师本人创建、且钉钉已转写完成的听记。"
                                       : "导入时把 uuid 原样传给 import_dingtalk_minute。";
        answer["items"] = std::move(items);
        host_tools::ToolOutput out;
        out.content = answer.dump();
        return out;
    }

private:
    MinutesToolBinding b_;
};

// The newest live document of the workspace with this title, if any.
std::expected<std::optional<std::string>, std::string> earlier_import(db::Pool& pool, const MinutesToolBinding& b,
                                                                      const std::string& title) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // The title must match exactly. Archived documents are passed over, so once an import is
    // archived the same recording can be imported again without `reimport`. The id settles the
    // order when two documents share an update time.
    auto st = conn->get().prepare(
        "SELECT id FROM workbench_documents WHERE data_space_id = ? AND workspace_id = ? AND archived_at IS NULL "
        "AND title = ? ORDER BY updated_at DESC, id DESC LIMIT 1");
    if (!st) return std::unexpected(st.error().text());
    if (auto bound = st->bind_all(b.data_space_id, b.workspace_id, title); !bound)
        return std::unexpected(bound.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    // No row is a success holding an empty optional. The caller therefore tests twice: `found` for
    // whether the query worked, `*found` for whether a document exists.
    if (!*row) return std::nullopt;
    return st->column_text(0);
}

// Runs its checks from cheapest to dearest: case, uuid and database before the network, then the
// duplicate lookup and the size limit before anything is written.
class ImportMinuteTool final : public host_tools::HostTool {
public:
    explicit ImportMinuteTool(MinutesToolBinding b) : b_(std::move(b)) {}
    std::string name() const override { return "import_dingtalk_minute"; }
    std::string description() const override { return kImportDescription; }
    Json input_schema() const override {
        return Json::parse(R"({"type":"object","additionalProperties":false,"required":["uuid"],"properties":{
            "uuid":{"type":"string","description":"list_dingtalk_minutes 返回的 uuid，原样传入"},
            "reimport":{"type":"boolean","description":"默认 false。true 时即使本案已有同名成果也新建一份（钉钉纪要后来才生成、需要重导时用）"}}})");
    }
    // Declared because a call may create a document, even though one that finds an earlier import
    // writes nothing.
    bool mutates() const override { return true; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& args,
                                                        const host_tools::ToolCallContext& ctx) const override {
        if (auto g = guard_case(b_, ctx); !g) return std::unexpected(g.error());
        std::string uuid;
        bool reimport = false;
        // Wrong types are not reported one by one. A missing or non-string uuid stays empty and
        // fails the check below, while a `reimport` that is not a boolean, such as the string
        // "true", counts as false.
        if (args.is_object()) {
            if (auto it = args.find("uuid"); it != args.end() && it->is_string())
                uuid = std::string(core::trim_unicode_whitespace(it->get_ref<const std::string&>()));
            if (auto it = args.find("reimport"); it != args.end() && it->is_boolean()) reimport = it->get<bool>();
        }
        if (!mc::valid_minute_uuid(uuid))
            return std::unexpected(HostToolError::invalid_arguments("uuid 必填，且须是 list_dingtalk_minutes 返回的原值"));
        if (!ctx.database) return std::unexpected(HostToolError::internal("数据库不可用"));

        auto connection = connect(b_, ctx);
        if (!connection) return std::unexpected(connection.error());
        // Fetched even when the recording was imported before: the arguments carry only a uuid,
        // and the lookup needs the title and time found here.
        auto details = mc::fetch_minutes_details(*connection, uuid);
        if (!details) return std::unexpected(HostToolError::internal(details.error().text()));
        const std::string title = minute_document_title(*details);

        Json answer = Json::object();
        answer["title"] = title;
        answer["recorded_at"] = time_text(details->gmt_create);
        answer["duration"] = duration_text(details->duration_millis);
        answer["paragraphs"] = details->paragraphs.size();
        answer["transcript_complete"] = details->transcript_complete;
        if (details->summary) {
            // `shown` is a view into the summary held by `details`. Comparing byte lengths tells
            // whether anything was cut: 4,000 characters pass whole, 4,001 lose the last one and
            // gain the notice.
            const std::string_view shown = core::prefix_scalars(*details->summary, kSummaryShown);
            answer["summary"] = shown.size() < details->summary->size()
                                    ? std::string(shown) + "…（纪要较长，完整内容见成果）"
                                    : *details->summary;
            answer["summary_status"] = "ready";
        } else {
            answer["summary"] = nullptr;
            answer["summary_status"] = "not_generated";
        }
        Json todos = Json::array();
        for (const auto& t : details->todos) todos.push_back(t.content);
        answer["todos"] = std::move(todos);
        answer["keywords"] = details->keywords;

        // With `reimport` the lookup is skipped, and a further document with the same title is
        // created beside the earlier one.
        if (!reimport) {
            auto found = earlier_import(ctx.database->pool(), b_, title);
            if (!found) return std::unexpected(HostToolError::internal("读取本案成果失败：" + found.error()));
            if (*found) {
                answer["artifact_id"] = **found;
                answer["chars"] = 0;
                answer["already_imported"] = true;
                answer["next_step"] =
                    "本案已有这份录音的成果，没有重复导入；直接用 read_artifact 读。确需按钉钉最新内容重导时传 reimport=true。";
                host_tools::ToolOutput out;
                out.content = answer.dump();
                return out;
            }
        }

        const std::string imported_at = mc::format_minutes_time(now_of(b_)).value_or("");
        std::string markdown = mc::render_minute_markdown(*details, imported_at);
        if (markdown.size() > kMaxMarkdownBytes)
            return std::unexpected(HostToolError::internal("这条录音的文字超过单份成果上限（20MB），没有导入"));
        // Counted now because the text is moved into the request below.
        const std::size_t chars = core::count_scalars(markdown);

        workbench::ArtifactDocumentRequest req;
        req.data_space_id = b_.data_space_id;
        req.workspace_id = b_.workspace_id;
        req.expected_scope = workbench::ExpectedWorkspaceScope{"case", b_.case_file_id, std::nullopt};
        req.title = title;
        req.body = std::move(markdown);
        req.request_id_prefix = std::string(kMinutesOriginTag);
        req.subject_label = "钉钉听记";
        // Both ids are empty when the tools were built outside a run, and the document's first
        // version then records no source.
        req.source_run_id = b_.run_id;
        req.source_session_id = b_.session_id;
        auto created = workbench::create_artifact_document(ctx.database->pool(),
                                                           workbench_events::application_event_hub(ctx.managed_state), req);
        if (!created) return std::unexpected(HostToolError::internal(created.error()));
        // Carries a count and a flag only; the recording's title, uuid and words stay out of the
        // log line.
        base::append_diagnostic_log_line(fmt::format("[dingtalk-minutes] imported paragraphs={} complete={}",
                                                     details->paragraphs.size(), details->transcript_complete));
        answer["artifact_id"] = created->document_id;
        answer["chars"] = chars;
        answer["next_step"] = "要看原话用 read_artifact 分段读；转写与纪要是钉钉自动生成的，引用前提醒律师对照录音核实。";
        host_tools::ToolOutput out;
        out.content = answer.dump();
        return out;
    }

private:
    MinutesToolBinding b_;
};

}  // namespace

// Depends only on the recording's title and creation time, so importing the same unchanged
// recording again gives the same text, on which the duplicate lookup relies. With no time, or one
// that cannot be formatted, the brackets are left out: "谈话" gives "钉钉听记·谈话".
std::string minute_document_title(const mc::MinuteDetails& details) {
    std::string title = "钉钉听记·" + std::string(core::prefix_scalars(details.title, 60));
    if (details.gmt_create) {
        if (auto t = mc::format_minutes_time(*details.gmt_create)) title += "（" + *t + "）";
    }
    return title;
}

host_tools::ToolSet workbench_minutes_tools(MinutesToolBinding binding) {
    host_tools::ToolSet tools;
    // The first tool copies the binding and the second takes it by move, so the moving line has to
    // stay last. The tests also pick the tools by this order.
    tools.push_back(std::make_unique<ListMinutesTool>(binding));
    tools.push_back(std::make_unique<ImportMinuteTool>(std::move(binding)));
    return tools;
}

}  // namespace qm::practice_tools
