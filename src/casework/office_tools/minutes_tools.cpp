/*
 * Provides two agent tools for DingTalk minutes: one lists recordings as JSON, the other fetches
 * one recording, saves it as Markdown under the working directory and answers with a JSON summary.
 * Both check their arguments before calling open_minutes_connection, which hands out a connection
 * only after a first call on it has succeeded. The uuid given by the list is the input of the
 * fetch. Failures from these steps come back as an error outcome carrying the reason. The
 * definitions at the end describe both tools to the agent.
 */
#include "casework/office_tools/minutes_tools.h"

#include <fmt/format.h>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "models/host_tools/output_folder.h"
#include "casework/office_tools/output_files.h"

namespace qm::office_tools {

namespace {

namespace ip = independent_pi;
namespace mc = mcp_client;

constexpr std::int64_t kDayMillis = 86'400'000;
constexpr std::size_t kFileNameMaxBytes = 255;
// Room kept for the longest numbered ending. In UTF-8 the two brackets take 3 bytes each, so it is
// 6 + 3 + 3 = 12 bytes, which leaves 255 - 12 = 243 bytes for the stem.
constexpr std::string_view kLastNumberedTail = "（200）.md";

ip::IndependentToolOutcome failed(std::string_view tool, std::string_view reason) {
    return {ip::tool_failure_text(tool, reason), true};
}

std::int64_t now_millis() { return core::unix_millis(core::system_clock_instance().now()); }

core::Json text_or_null(const std::optional<std::string>& text) { return text ? core::Json(*text) : core::Json(nullptr); }

// Null both when no time is given and when the time cannot be formatted.
core::Json recorded_at(const std::optional<std::int64_t>& millis) {
    if (!millis) return nullptr;
    return text_or_null(mc::format_minutes_time(*millis));
}

// An integer member within [low, high]; absent or null: none.
std::expected<std::optional<std::int64_t>, std::string> bounded_integer(const core::Json& args, const char* name,
                                                                        std::int64_t low, std::int64_t high,
                                                                        const std::string& refusal) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) return std::unexpected(refusal);
    // Compared as unsigned before the conversion: a value beyond int64 would come out of get as a
    // different number, and the range test would judge that one. high must not be negative for
    // this cast.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(high)) return std::unexpected(refusal);
    const std::int64_t v = it->get<std::int64_t>();
    if (v < low || v > high) return std::unexpected(refusal);
    return v;
}

}  // namespace

std::expected<mc::MinutesConnection, std::string> open_minutes_connection(
    const std::function<std::optional<mc::MinutesConnection>()>& connect, const core::CancelToken& cancel) {
    // An empty connect and one that returns nothing end in the same message.
    std::optional<mc::MinutesConnection> c = connect ? connect() : std::nullopt;
    if (!c) return std::unexpected(mc::MinutesError::unavailable("本机凭据库暂时打不开").text());
    // Set before the call below, so that this first call already carries the caller's token.
    c->cancel = cancel;
    // Only success matters here and the returned value is dropped; a connection that fails this
    // call never reaches the caller.
    if (auto opened = mc::call_minutes_service(*c); !opened) return std::unexpected(opened.error().text());
    return std::move(*c);
}

std::expected<ListMinutesArgs, std::string> parse_list_minutes_args(const core::Json& args, std::int64_t now) {
    ListMinutesArgs out;
    auto limit = QM_TRY(bounded_integer(args, "limit", 1, 50, "limit 应为 1–50 的整数"));
    if (limit) out.limit = static_cast<std::size_t>(*limit);
    if (args.is_object()) {
        if (auto it = args.find("query"); it != args.end() && it->is_string()) {
            // Cut to 100 scalars after trimming, so leading blanks do not use up the limit. A
            // blank query means no filter, and one that is not a string is passed over without an
            // error.
            std::string q(core::prefix_scalars(core::trim_unicode_whitespace(it->get_ref<const std::string&>()), 100));
            if (!q.empty()) out.query = std::move(q);
        }
    }
    auto days = QM_TRY(bounded_integer(args, "since_days", 1, 365, "since_days 应为 1–365 的整数"));
    // A window sliding back from now, not from midnight: since_days 1 covers the last 86,400,000
    // ms. 365 days make 31,536,000,000 ms, which needs 64-bit arithmetic.
    if (days) out.created_after_millis = now - *days * kDayMillis;
    return out;
}

// The flag in ListMinutesFailure is true for bad arguments and false when connecting or listing
// failed. Parsing comes first, so a bad request never opens a connection. The time that since_days
// counts from is passed in by the caller.
std::expected<std::vector<mc::MinuteSummary>, ListMinutesFailure> list_minutes(
    const core::Json& args, std::int64_t now_millis,
    const std::function<std::optional<mc::MinutesConnection>()>& connect, const core::CancelToken& cancel) {
    auto parsed = parse_list_minutes_args(args, now_millis);
    if (!parsed) return std::unexpected(ListMinutesFailure{true, std::move(parsed.error())});
    auto connection = open_minutes_connection(connect, cancel);
    if (!connection) return std::unexpected(ListMinutesFailure{false, std::move(connection.error())});
    auto list = mc::list_my_minutes(*connection, parsed->limit, parsed->created_after_millis, parsed->query);
    if (!list) return std::unexpected(ListMinutesFailure{false, list.error().text()});
    return std::move(*list);
}

ip::IndependentToolOutcome run_list_dingtalk_minutes(const core::Json& args, const ip::IndependentToolContext& context,
                                                     const MinutesToolPorts& ports) {
    constexpr std::string_view tool = "list_dingtalk_minutes";
    auto list = list_minutes(args, now_millis(), ports.connect, context.cancel);
    if (!list) return failed(tool, list.error().text);
    core::Json items = core::Json::array();
    for (const auto& m : *list) {
        core::Json item = core::Json::object();
        // Missing values are written as null rather than left out, so every item has the same five
        // keys.
        item["duration"] = m.duration_millis ? core::Json(mc::format_minutes_duration(*m.duration_millis)) : core::Json(nullptr);
        item["preview"] = text_or_null(m.full_text_summary);
        item["recorded_at"] = recorded_at(m.gmt_create);
        item["title"] = m.title;
        item["uuid"] = m.uuid;
        items.push_back(std::move(item));
    }
    core::Json answer = core::Json::object();
    // The size has to be read before items is moved into the answer.
    answer["count"] = items.size();
    answer["items"] = std::move(items);
    return {answer.dump(), false};
}

// Checks the uuid, fetches and renders before it touches the output folder, so a failed request
// creates no folder or file. The answer gives the paragraph count and the summary; the rendered
// text goes to the file.
ip::IndependentToolOutcome run_fetch_dingtalk_minute(const core::Json& args, const ip::IndependentToolContext& context,
                                                     const MinutesToolPorts& ports) {
    constexpr std::string_view tool = "fetch_dingtalk_minute";
    std::string uuid;
    if (args.is_object()) {
        if (auto it = args.find("uuid"); it != args.end() && it->is_string()) {
            uuid = std::string(core::trim_unicode_whitespace(it->get_ref<const std::string&>()));
        }
    }
    if (uuid.empty()) return failed(tool, "uuid 必填");
    if (!mc::valid_minute_uuid(uuid)) return failed(tool, "uuid 须是 list_dingtalk_minutes 返回的原值");

    auto connection = open_minutes_connection(ports.connect, context.cancel);
    if (!connection) return failed(tool, connection.error());
    auto details = mc::fetch_minutes_details(*connection, uuid);
    if (!details) return failed(tool, details.error().text());
    const std::int64_t now = now_millis();
    const std::string markdown = mc::render_minute_markdown(*details, mc::format_minutes_time(now).value_or(""));

    auto folder = host_tools::ensure_output_subfolder(context.cwd, "钉钉听记");
    if (!folder) return failed(tool, folder.error());
    // Used in the file name when the creation time is missing or cannot be formatted; otherwise
    // the first ten characters of the formatted time serve as the date.
    std::string date = "日期不明";
    if (details->gmt_create) {
        if (auto t = mc::format_minutes_time(*details->gmt_create)) date = t->substr(0, 10);
    }
    // A title of four-byte characters stays within the system's name limit
    // under its last numbered name too.
    const std::string stem(core::cut_at_char_boundary(clean_file_stem(date + "_" + details->title),
                                                      kFileNameMaxBytes - kLastNumberedTail.size()));
    // The extension is added after the cut, so a long title cannot lose it.
    const std::filesystem::path wanted = *folder / (stem + ".md");
    std::vector<std::filesystem::path> candidates;
    // The names are listed in order of n, and their number is fixed in advance, so the search for
    // a free one has an end.
    for (int n = 0; n < kOutputNameCandidates; ++n) candidates.push_back(next_free_name(wanted, n));
    auto written = publish_new_file(*folder, candidates, markdown, "无法写入转写稿：", "无法分配不冲突的文件名",
                                    "写入转写稿失败：");
    if (!written) return failed(tool, written.error());

    // Taken from the path actually written, which may be a numbered name rather than wanted.
    const std::string name = written->filename().string();
    core::Json todos = core::Json::array();
    for (const auto& t : details->todos) {
        core::Json todo = core::Json::object();
        todo["assignee"] = text_or_null(t.assignee);
        todo["content"] = t.content;
        todo["due_date"] = text_or_null(t.due_date);
        todos.push_back(std::move(todo));
    }
    core::Json answer = core::Json::object();
    // A name that is not valid UTF-8 would make dump throw, so the answer shows a general name
    // instead; the file on disk keeps its own.
    answer["file"] = "产出/钉钉听记/" + (core::is_valid_utf8(name) ? name : std::string("转写稿.md"));
    answer["keywords"] = details->keywords;
    answer["note"] = "转写与纪要由钉钉自动生成，未经人工校对；引用原话前提醒用户对照录音核实。";
    answer["paragraphs"] = details->paragraphs.size();
    answer["recorded_at"] = recorded_at(details->gmt_create);
    answer["summary"] = text_or_null(details->summary);
    answer["title"] = details->title;
    answer["todos"] = std::move(todos);
    answer["transcript_complete"] = details->transcript_complete;
    return {answer.dump(), false};
}

agent_protocol::PiToolDefinition list_dingtalk_minutes_definition() {
    agent_protocol::PiToolDefinition d;
    d.name = "list_dingtalk_minutes";
    d.description =
        "list_dingtalk_minutes — 列出律师本人在钉钉 AI 听记里的录音（新的在前），用来找到要导入本案的那一条\r\n"
        "\r\n"
        "适用场景:\r\n"
        "- 律师说「把今天 / 刚才那条录音拉进来」「看看我最近录了什么」「找一下和某某谈话的那段录音」\r\n"
        "- 先读 `dingtalk-minutes` 技能，按它的步骤做\r\n"
        "\r\n"
        "输入字段:\r\n"
        "- limit: 选填，最多返回几条，默认 10，最大 50\r\n"
        "- query: 选填，按标题和摘要预览里的文字筛（本机过滤，不是全文检索）\r\n"
        "- since_days: 选填，只看最近 N 天创建的录音（1–365）\r\n"
        "\r\n"
        "返回要点:\r\n"
        "- `items`：每条的 `uuid`（导入时原样传给 `import_dingtalk_minute`，不要改写）、标题、录音时间、时长、约 100 字的摘要预览\r\n"
        "- 只有律师本人创建的听记；别人共享的、组织里的不在这里\r\n"
        "- 只看得到钉钉已经转写完的录音；转写中或失败的不会出现\r\n"
        "- 没登录时会报错并说明去哪里登录：把这句话转告律师，不要自己反复重试\r\n"
        "\r\n"
        "注意:\r\n"
        "- 多条都可能是律师要的那一条时，用 `ask_user` 让律师选，不要自己挑\r\n"
        "- 列表只给标题和预览，不足以分析内容；分析前必须先导入\r\n";
    // These bounds repeat the ones parse_list_minutes_args enforces, and the description states
    // them a third time; change them together.
    d.parameters.value = core::Json::parse(R"({"type":"object","additionalProperties":false,"properties":{
        "limit":{"type":"integer","minimum":1,"maximum":50},
        "query":{"type":"string"},
        "since_days":{"type":"integer","minimum":1,"maximum":365}}})");
    return d;
}

agent_protocol::PiToolDefinition fetch_dingtalk_minute_definition() {
    agent_protocol::PiToolDefinition d;
    d.name = "fetch_dingtalk_minute";
    d.description =
        "取回钉钉 AI 听记里的一条录音（逐字稿、钉钉纪要、关键词、待办），存为工作目录「产出/钉钉听记」下的 Markdown 文件。"
        "uuid 原样用 list_dingtalk_minutes 返回的值。转写与纪要由钉钉生成，未经人工校对；引用原话前提醒律师对照录音核实。"
        "transcript_complete 为 false 时只取到逐字稿的前半部分。";
    // run_fetch_dingtalk_minute still checks for a missing or blank uuid itself and does not rely
    // on this schema.
    d.parameters.value = core::Json::parse(R"({"type":"object","additionalProperties":false,"required":["uuid"],"properties":{
        "uuid":{"type":"string","description":"list_dingtalk_minutes 返回的 uuid，原样传入"}}})");
    // Set because a successful run creates a file; the listing tool leaves this member at its
    // default.
    d.mutating = true;
    return d;
}

}  // namespace qm::office_tools
