/*
 * Sends feedback to a hosted service and mirrors it in the local database. A new report is
 * composed and redacted, registered locally as uploading, its screenshots are stored, and the row
 * that refers to them is posted last; the local status then becomes open or failed. Follow-up
 * messages take a similar path, and a background loop pulls tickets and replies back, checking
 * that they belong to this installation before they are saved. Requests other than the probe go
 * through one send helper, which turns failures into text that callers return or store. A failed
 * upload falls back to a Markdown file in the user's documents folder.
 */
#include "app/feedback/service.h"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/fs.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "app/feedback/attachments_json.h"
#include "app/feedback/failure.h"
#include "app/feedback/markdown.h"

namespace qm::feedback {

using core::Json;

// This and the other character limits here count Unicode scalars, not bytes, so Chinese text gets
// the same allowance as ASCII.
inline constexpr std::size_t kMaxDescriptionChars = 20'000;
inline constexpr std::size_t kMaxReportChars = 200'000;
inline constexpr std::size_t kMaxPreviewChars = 180;
inline constexpr std::size_t kMaxReplyChars = 20'000;
inline constexpr std::string_view kReportCutNote = "\n\n> 反馈内容过长,云端副本已截断;可让用户另存本地 MD 补充。\n";
inline constexpr std::string_view kDiagnosticCutNote = "\n\n> 诊断过长，已截断。\n";

// The hook in the environment takes the line when one is set; otherwise it goes to the
// application's diagnostic log.
void FeedbackEnv::write_log(std::string line) const {
    if (log) {
        log(std::move(line));
    } else {
        base::append_diagnostic_log_line(std::move(line));
    }
}

// A blank address or key means feedback is not set up, and callers get the not-configured text.
// Trailing slashes are removed because request paths are appended with their own leading slash.
std::expected<FeedbackServiceConfig, std::string> load_feedback_service_config(const FeedbackEnv& env) {
    if (core::is_blank(env.base_url) || core::is_blank(env.client_key)) return std::unexpected(std::string(kNotConfiguredText));
    FeedbackServiceConfig c;
    c.base_url = env.base_url;
    while (c.base_url.ends_with('/')) c.base_url.pop_back();
    c.client_key = env.client_key;
    return c;
}

namespace {

// Folds the HTTP layer's error kinds into the small set of codes used in failure texts. Refused
// connections, resets and proxy errors share transport_connection; a kind not listed falls through
// to transport_error.
std::string_view transport_code(const core::HttpError& e) {
    const auto kind = core::http_error_kind(e);
    if (kind == "timeout") return "transport_timeout";
    if (kind == "dns") return "transport_dns";
    if (kind == "tls") return "transport_tls";
    if (kind == "connect" || kind == "connection_reset" || kind == "proxy") return "transport_connection";
    return "transport_error";
}

// The limit is a parameter because the probe uses a different timeout from real requests. It is
// also what bounds a request's duration, since requests are sent with a token that is never
// cancelled.
std::expected<core::HttpClient, core::HttpError> build_client(const FeedbackEnv& env, std::chrono::milliseconds limit) {
    return core::http_client_builder_with_proxy(env.network_proxy_url).timeout(limit).build();
}

// Encodes for a query string in the form style: a space becomes a plus sign and other bytes
// outside the kept set become %XX, so a comma turns into %2C. It works byte by byte, which splits
// a multi-byte UTF-8 character into several escapes. The unsigned char loop variable matters:
// isalnum is undefined for negative values.
std::string form_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// The first pair is introduced by a question mark and later ones by an ampersand. An empty list
// gives an empty string, so the result can be appended to a path as it is.
std::string query_of(std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
    std::string q;
    for (const auto& [k, v] : params) {
        q += q.empty() ? '?' : '&';
        q += form_encode(k) + "=" + form_encode(v);
    }
    return q;
}

// Takes the bytes by value so that callers can move a screenshot in without copying it. The
// x-upsert header set to false asks the storage service not to replace an object that already
// exists at the path.
core::HttpRequest storage_upload(const FeedbackServiceConfig& cfg, std::string_view path, std::string_view mime,
                                 std::string bytes) {
    auto req = core::HttpRequest::make("POST", fmt::format("{}/storage/v1/object/{}/{}", cfg.base_url, kScreenshotBucket, path),
                                       std::move(bytes));
    req.header("apikey", cfg.client_key)
        .header("Authorization", "Bearer " + cfg.client_key)
        .header("Content-Type", std::string(mime))
        .header("x-upsert", "false");
    return req;
}

// Shared by reads and writes of the hosted tables. The installation ID travels as a header besides
// being in the query filter or the row; callers that post a body add the content type themselves.
void table_headers(core::HttpRequest& req, const FeedbackServiceConfig& cfg, std::string_view installation_id) {
    req.header("apikey", cfg.client_key)
        .header("Authorization", "Bearer " + cfg.client_key)
        .header("x-quillmark-installation-id", std::string(installation_id));
}

bool success(int status) { return status >= 200 && status <= 299; }

std::string now_text(const FeedbackEnv& env) { return core::format_rfc3339(env.clock->now()); }

// A failed request: the failure text of the frame, or, when the answer's
// body stopped arriving on a request that reads it, only that mark (the
// caller treats it as an unreadable answer, not a lost one).
struct SendFailure {
    bool body_cut = false;
    std::string text;
};

// Result of one request: the response, or why it failed. A request the
// client refuses to build (its URL, method or a header value) goes out
// nowhere: with a `build_context` it fails under that name, untimed.
std::expected<core::HttpResponse, SendFailure> send(const FeedbackEnv& env, const core::HttpClient& client,
                                                    const core::HttpRequest& req, std::string_view transport_context,
                                                    std::string_view response_context, bool reads_body = true,
                                                    std::string_view build_context = {}) {
    // Taken just before sending, so that a failure text can report how long the request ran. The
    // builder case below passes no start time, because nothing went out.
    const auto started = env.clock->steady_now();
    auto res = client.send(req, core::CancelToken::never());
    if (!res) {
        if (!build_context.empty() && res.error().kind == core::HttpErrorKind::Builder)
            return std::unexpected(SendFailure{false, feedback_transport_failure(env, build_context, res.error(), std::nullopt)});
        // A body that stopped arriving is an unreadable answer, not a lost one.
        if (reads_body && res.error().kind == core::HttpErrorKind::Body) return std::unexpected(SendFailure{true, {}});
        return std::unexpected(SendFailure{false, feedback_transport_failure(env, transport_context, res.error(), started)});
    }
    // A status outside 200 to 299 is a failure even though a response arrived, and its body goes
    // into the failure text.
    if (!success(res->status))
        return std::unexpected(SendFailure{false, feedback_response_failure(response_context, res->status, res->body)});
    return std::move(*res);
}

// ---- hosted rows

struct CloudTicketRow {
    std::string id, installation_id, description_preview, status, created_at;
    std::optional<std::string> processed_at;
};

struct CloudMessageRow {
    std::string id, report_id, installation_id, sender, body, created_at;
    std::vector<FeedbackMessageAttachment> attachments;
};

// Duplicate keys are refused, so a row cannot carry two values for a field such as installation_id
// and leave it to the parser which one the ownership checks see.
std::optional<Json> parse_strict(std::string_view body) {
    core::JsonReadOptions opts;
    opts.duplicate_keys = core::DuplicateKeys::Refuse;
    auto parsed = core::parse_json(body, opts);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// All or nothing: one row that is not an object or lacks a required text member discards the whole
// answer, so a sync never stores a partial list. An empty array is valid and gives an empty list.
std::optional<std::vector<CloudTicketRow>> decode_ticket_rows(std::string_view body) {
    auto v = parse_strict(body);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<CloudTicketRow> out;
    for (const auto& o : *v) {
        if (!o.is_object()) return std::nullopt;
        CloudTicketRow r;
        auto id = core::json_text_member(o, "id");
        auto inst = core::json_text_member(o, "installation_id");
        auto prev = core::json_text_member(o, "description_preview");
        auto status = core::json_text_member(o, "status");
        auto created = core::json_text_member(o, "created_at");
        if (!id || !inst || !prev || !status || !created) return std::nullopt;
        r.id = *id;
        r.installation_id = *inst;
        r.description_preview = *prev;
        r.status = *status;
        r.created_at = *created;
        // The service sends null until the ticket is processed. Null and a missing key both leave
        // the field empty, but a value of another type refuses the answer.
        if (const auto it = o.find("processed_at"); it != o.end() && !it->is_null()) {
            if (!it->is_string()) return std::nullopt;
            r.processed_at = it->get<std::string>();
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Same all-or-nothing rule as for tickets. Besides the sync, the reply to a newly posted message
// is read through here, as that request asks the service to return the stored row.
std::optional<std::vector<CloudMessageRow>> decode_message_rows(std::string_view body) {
    auto v = parse_strict(body);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<CloudMessageRow> out;
    for (const auto& o : *v) {
        if (!o.is_object()) return std::nullopt;
        CloudMessageRow r;
        auto id = core::json_text_member(o, "id");
        auto report = core::json_text_member(o, "report_id");
        auto inst = core::json_text_member(o, "installation_id");
        auto sender = core::json_text_member(o, "sender");
        auto text = core::json_text_member(o, "body");
        auto created = core::json_text_member(o, "created_at");
        if (!id || !report || !inst || !sender || !text || !created) return std::nullopt;
        r.id = *id;
        r.report_id = *report;
        r.installation_id = *inst;
        r.sender = *sender;
        r.body = *text;
        r.created_at = *created;
        // A missing key means no attachments. A key that is present has to convert, or the answer
        // is refused.
        if (const auto it = o.find("attachments"); it != o.end()) {
            auto list = attachments_from_json(*it);
            if (!list) return std::nullopt;
            r.attachments = std::move(*list);
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Joins messages to their tickets by report ID and converts both to the local form. A ticket or
// matching message from another installation, an unknown sender or an invalid attachment fails the
// whole call rather than skipping the row. Messages whose ticket is not in the list are passed
// over.
std::expected<std::vector<LocalFeedbackTicket>, std::string> local_tickets_from_cloud_rows(
    std::string_view installation_id, const std::vector<CloudTicketRow>& tickets,
    const std::vector<CloudMessageRow>& messages) {
    std::vector<LocalFeedbackTicket> out;
    for (const auto& t : tickets) {
        if (t.installation_id != installation_id)
            return std::unexpected(std::string("反馈服务返回了不属于当前 installation ID 的工单"));
        LocalFeedbackTicket lt;
        for (const auto& m : messages) {
            if (m.report_id != t.id) continue;
            if (m.installation_id != installation_id)
                return std::unexpected(std::string("反馈服务返回了不属于当前 installation ID 的回复"));
            auto sender = parse_feedback_sender(m.sender);
            if (!sender) return std::unexpected(sender.error());
            if (auto ok = validate_message_attachments(m.report_id, m.id, *sender, m.attachments); !ok)
                return std::unexpected(ok.error());
            // Hosted text is redacted again on its way in, so the local copy does not depend on
            // the sender having done it.
            lt.messages.push_back({m.id, m.report_id, *sender, base::redact_secrets(m.body), m.created_at, m.attachments});
        }
        lt.id = t.id;
        lt.installation_id = t.installation_id;
        lt.description_preview = base::redact_secrets(t.description_preview);
        lt.status = t.status;
        lt.created_at = t.created_at;
        // The last message counts as the newest, which holds because the query asks for messages
        // in ascending creation order. A ticket without messages uses its processing time, or its
        // creation time when it has not been processed.
        lt.updated_at = !lt.messages.empty() ? lt.messages.back().created_at : t.processed_at.value_or(t.created_at);
        out.push_back(std::move(lt));
    }
    return out;
}

}  // namespace

// Writes the failure to the log and returns the text for the caller, so callers need not log it
// again. Without a start time no duration is reported. The count is the length of the error's
// cause chain, but at least 1 even if the chain is empty.
std::string feedback_transport_failure(const FeedbackEnv& env, std::string_view context, const core::HttpError& error,
                                       std::optional<core::SteadyTime> started) {
    const auto code = transport_code(error);
    std::optional<std::chrono::nanoseconds> elapsed;
    if (started) elapsed = env.clock->steady_now() - *started;
    const std::string detail = core::describe_http_error(error, elapsed);
    env.write_log(fmt::format("[feedback] transport op={} code={} {}", context, code, detail));
    const std::size_t count = std::max<std::size_t>(1, error.chain().size());
    return fmt::format("{}:code={} retryable=true count={} {}", context, code, count, detail);
}

// The body may hold arbitrary bytes, so invalid UTF-8 is replaced before it becomes part of a
// text. Unlike the transport variant, this one writes no log line.
std::string feedback_response_failure(std::string_view context, int status, std::string_view body) {
    return format_feedback_response_failure(context, static_cast<std::uint16_t>(status), core::to_valid_utf8_lossy(body));
}

// ---------------------------------------------------------------- composition and upload

std::expected<ComposedFeedbackReport, std::string> compose_feedback_report(
    const diagnostics::DiagnosticInfo& info, std::string_view description,
    const std::vector<FeedbackScreenshotInput>& screenshots, std::string_view ticket_id, const FeedbackEnv& env) {
    // The limit applies to what the user typed, before redaction changes its length.
    if (core::count_scalars(description) > kMaxDescriptionChars)
        return std::unexpected(fmt::format("反馈正文不能超过 {} 个字符", kMaxDescriptionChars));
    const std::string redacted = base::redact_secrets(description);
    auto uploads = prepare_feedback_screenshots(ticket_id, screenshots);
    if (!uploads) return std::unexpected(uploads.error());
    // Works on a copy so that the caller's bundle stays untouched. The environment's installation
    // ID overrides whatever the bundle holds, which keeps the ID in the Markdown equal to the one
    // in the row.
    diagnostics::DiagnosticInfo copy = info;
    copy.installation_id = env.installation_id;
    copy.client_id_short = std::string(core::prefix_scalars(env.installation_id, 8));
    const std::string md = truncate_with_note(render_feedback_markdown(copy, redacted, *env.clock), kMaxReportChars, kReportCutNote);
    const auto trimmed = core::trim_unicode_whitespace(redacted);
    // The note counts towards the limit: a description of 200 characters gives its first 179 and
    // the ellipsis, 180 in all. It is cut from the redacted text, so redaction has seen the full
    // description first.
    const std::string preview = trimmed.empty() ? std::string("(用户未填写)") : truncate_with_note(trimmed, kMaxPreviewChars, "…");

    Json row = Json::object();
    row["id"] = std::string(ticket_id);
    row["installation_id"] = env.installation_id;
    row["client_id_short"] = copy.client_id_short;
    row["variant"] = env.variant == base::AppVariant::Dev ? "dev" : "stable";
    row["app_version"] = info.app_version;
    row["os_version"] = info.os_version;
    row["description_preview"] = preview;
    row["report_md"] = md;
    // The key is left out when there are no screenshots, rather than sent as an empty list. The
    // row carries just the metadata; the image bytes stay in the uploads and are sent separately.
    if (!uploads->empty()) {
        Json shots = Json::array();
        for (const auto& u : *uploads) {
            Json s = Json::object();
            s["filename"] = u.filename;
            s["mime_type"] = u.mime_type;
            s["storage_path"] = u.storage_path;
            s["size_bytes"] = u.size_bytes;
            shots.push_back(std::move(s));
        }
        row["screenshots"] = std::move(shots);
    }
    row["status"] = "open";
    return ComposedFeedbackReport{row.dump(), preview, std::move(*uploads)};
}

// Best effort: if no connection is available or the update fails, nothing is reported, because the
// caller is already returning the failure that led here. A summary is stored, not the full text.
void mark_feedback_ticket_failed(const FeedbackEnv& env, const db::V5Database& db, std::string_view ticket_id,
                                 std::string_view failure) {
    const std::string summary = feedback_failure_summary(failure);
    auto conn = db.acquire();
    if (!conn) return;
    (void)conn->get().execute("UPDATE feedback_tickets SET status = 'failed', updated_at = ?, last_error = ? WHERE id = ?",
                              now_text(env), summary, std::string(ticket_id));
}

// Order matters here. Configuration and composition are checked before anything is written, the
// local row comes before the first request, and screenshots come before the row that names them.
// Errors up to the first local save leave no ticket marked as failed, while those during the
// upload go through the fail helper.
std::expected<LocalFeedbackTicket, std::string> submit_feedback_report(const FeedbackEnv& env, const db::V5Database& db,
                                                                       const diagnostics::DiagnosticInfo& info,
                                                                       std::string_view description,
                                                                       const std::vector<FeedbackScreenshotInput>& shots) {
    auto cfg = load_feedback_service_config(env);
    if (!cfg) return std::unexpected(cfg.error());
    const std::string id = core::new_uuid_v4();
    auto composed = compose_feedback_report(info, description, shots, id, env);
    if (!composed) return std::unexpected(composed.error());

    LocalFeedbackTicket ticket;
    ticket.id = id;
    ticket.installation_id = env.installation_id;
    ticket.description_preview = composed->description_preview;
    // Saved before any request, so an attempt that breaks off midway still has a local row to show
    // for it.
    ticket.status = "uploading";
    ticket.created_at = now_text(env);
    ticket.updated_at = ticket.created_at;
    if (auto saved = save_local_feedback_ticket(db, ticket); !saved)
        return std::unexpected(fmt::format("创建本地反馈工单失败:{}", saved.error()));

    // Records the failure on the local ticket and passes the same text on as the error, so both
    // steps happen together at the exits that use it.
    auto fail = [&](std::string text) -> std::expected<LocalFeedbackTicket, std::string> {
        mark_feedback_ticket_failed(env, db, id, text);
        return std::unexpected(std::move(text));
    };
    auto client = build_client(env, env.request_timeout);
    if (!client) return fail(feedback_transport_failure(env, "HTTP client 构建失败", client.error(), std::nullopt));

    // The bytes are moved out as they are sent, so the uploads cannot be sent a second time from
    // this object. The first failure stops the loop and the report row is not posted.
    for (auto& shot : composed->uploads) {
        auto sent = send(env, *client, storage_upload(*cfg, shot.storage_path, shot.mime_type, std::move(shot.bytes)),
                         "上传截图失败", "上传截图失败", false);
        if (!sent) return fail(sent.error().text);
    }

    auto req = core::HttpRequest::make("POST", cfg->base_url + "/rest/v1/feedback_reports", composed->row_json);
    table_headers(req, *cfg, env.installation_id);
    // With return=minimal the service sends no row back, and the calls in this function pass false
    // for reading the body, so a broken body counts as an ordinary transport failure.
    req.header("Content-Type", "application/json").header("Prefer", "return=minimal");
    if (auto sent = send(env, *client, req, "上传反馈失败", "上传反馈记录失败", false); !sent)
        return fail(sent.error().text);

    ticket.status = "open";
    ticket.updated_at = now_text(env);
    // The report is already hosted at this point, so a failed save returns its own text saying so
    // and does not mark the ticket as failed.
    if (auto saved = save_local_feedback_ticket(db, ticket); !saved)
        return std::unexpected(fmt::format("反馈已上传,但本地工单登记失败:{}", saved.error()));
    return ticket;
}

// Uses local time and leaves colons out of the time part, since Windows does not allow them in
// file names: 3:04:05 on 2 January 2030 ends in _2030-01-02_030405.md.
std::string feedback_markdown_file_name(core::SystemTime now) {
    const auto t = core::to_local(now);
    return fmt::format("卷宗台反馈_{:04}-{:02}-{:02}_{:02}{:02}{:02}.md", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The folder is chosen by application variant, so development and stable builds can keep their
// reports apart. An existing directory is no error for create_directories.
std::expected<std::filesystem::path, std::string> write_feedback_markdown_in_documents(
    const std::filesystem::path& documents, base::AppVariant variant, const std::string& file_name,
    std::string_view markdown) {
    const auto dir = documents / std::string(base::app_variant_data_folder_name(variant)) / "feedback";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("建反馈目录失败: {}", core::IoError::from_errno(ec.value()).text()));
    const auto target = dir / file_name;
    // Replaced whole: a crash mid-write never leaves half a report.
    if (auto written = core::atomic_replace_file(target, markdown, core::user_file_mode()); !written)
        return std::unexpected(fmt::format("写入失败: {}", written.error().text()));
    return target;
}

std::expected<std::filesystem::path, std::string> save_feedback_markdown_copy(const FeedbackEnv& env,
                                                                             const diagnostics::DiagnosticInfo& info,
                                                                             std::string_view description) {
    const std::string md = render_feedback_markdown(info, description, *env.clock);
    // The lookup hook may be unset, and it may also find no folder; both end in the same error,
    // and nothing is written.
    const auto docs = env.documents_dir ? env.documents_dir() : std::nullopt;
    if (!docs) return std::unexpected(std::string("无法定位可写目录(Documents/<QuillMark 5>/feedback)"));
    return write_feedback_markdown_in_documents(*docs, env.variant, feedback_markdown_file_name(env.clock->now()), md);
}

// The attempt is counted before its outcome is known. If the upload fails, a local copy is written
// and its path is appended to the error as |saved=path; if the copy fails too, the upload error is
// returned without that suffix. Callers can therefore tell from the suffix whether a file exists.
std::expected<LocalFeedbackTicket, std::string> upload_feedback_report(const FeedbackEnv& env, const db::V5Database& db,
                                                                       const diagnostics::DiagnosticInfo& info,
                                                                       std::string_view description,
                                                                       const std::vector<FeedbackScreenshotInput>& shots) {
    if (env.count_feature) env.count_feature("action:feedback_upload");
    auto submitted = submit_feedback_report(env, db, info, description, shots);
    if (submitted) return submitted;
    const std::string e = submitted.error();
    env.write_log(fmt::format("[feedback] upload_failed {}", feedback_failure_log_summary(e)));
    if (auto path = save_feedback_markdown_copy(env, info, description)) return std::unexpected(fmt::format("{}|saved={}", e, path->string()));
    return std::unexpected(e);
}

// ---------------------------------------------------------------- sync

std::expected<std::vector<LocalFeedbackTicket>, std::string> sync_feedback_tickets(const FeedbackEnv& env,
                                                                                   const db::V5Database& db) {
    auto cfg = load_feedback_service_config(env);
    if (!cfg) return std::unexpected(cfg.error());
    auto client = build_client(env, env.request_timeout);
    if (!client) return std::unexpected(feedback_transport_failure(env, "HTTP client 构建失败", client.error(), std::nullopt));
    // A PostgREST equality filter: the column name is the parameter and the value reads eq.
    // followed by the ID. The dot survives form_encode, so the operator arrives intact.
    const std::string eq = "eq." + env.installation_id;

    auto tickets_req = core::HttpRequest::get(
        cfg->base_url + "/rest/v1/feedback_reports" +
        query_of({{"select", "id,installation_id,description_preview,status,created_at,processed_at"},
                  {"installation_id", eq},
                  {"order", "created_at.desc"}}));
    table_headers(tickets_req, *cfg, env.installation_id);
    auto tickets_res = send(env, *client, tickets_req, "拉取反馈工单失败", "拉取反馈工单失败", true, "构建反馈工单请求失败");
    // A body that broke off carries no text of its own, so it skips this return and falls through
    // to the decode error below.
    if (!tickets_res && !tickets_res.error().body_cut) return std::unexpected(tickets_res.error().text);
    auto ticket_rows = tickets_res ? decode_ticket_rows(tickets_res->body) : std::nullopt;
    if (!ticket_rows) return std::unexpected(std::string("解析反馈工单失败:code=response_decode"));

    auto messages_req = core::HttpRequest::get(
        cfg->base_url + "/rest/v1/feedback_messages" +
        query_of({{"select", "id,report_id,installation_id,sender,body,created_at,attachments"},
                  {"installation_id", eq},
                  {"order", "created_at.asc"}}));
    table_headers(messages_req, *cfg, env.installation_id);
    auto messages_res = send(env, *client, messages_req, "拉取反馈回复失败", "拉取反馈回复失败", true, "构建反馈回复请求失败");
    if (!messages_res && !messages_res.error().body_cut) return std::unexpected(messages_res.error().text);
    auto message_rows = messages_res ? decode_message_rows(messages_res->body) : std::nullopt;
    if (!message_rows) return std::unexpected(std::string("解析反馈回复失败:code=response_decode"));

    auto local = local_tickets_from_cloud_rows(env.installation_id, *ticket_rows, *message_rows);
    if (!local) return std::unexpected(local.error());
    for (const auto& t : *local) {
        if (auto saved = save_local_feedback_ticket(db, t); !saved) return std::unexpected(saved.error());
    }
    // Returns what the database now holds for this installation instead of the fetched list, so
    // the caller sees the stored state.
    return load_local_feedback_tickets(db, env.installation_id);
}

// Development builds never sync in the background, even with a complete configuration.
bool feedback_sync_enabled(const FeedbackEnv& env) {
    return env.variant != base::AppVariant::Dev && load_feedback_service_config(env).has_value();
}

// One round of background work. Without a local ticket there can be no replies to fetch, so no
// request is made. Errors end the round with a log line and are not passed on, leaving the next
// round to try again; the unread count is emitted only after a successful sync, even when it is
// zero.
void feedback_sync_tick(const FeedbackEnv& env, const db::V5Database& db, const std::function<void(std::uint32_t)>& emit) {
    auto has = has_local_feedback_ticket(db, env.installation_id);
    if (!has) {
        env.write_log("[feedback] 后台拉取前读取本地工单失败: " + has.error());
        return;
    }
    if (!*has) return;
    if (auto synced = sync_feedback_tickets(env, db); !synced) {
        env.write_log("[feedback] 后台拉取反馈工单失败: " + synced.error());
        return;
    }
    auto count = count_local_unread_replies(db, env.installation_id);
    if (!count) {
        env.write_log("[feedback] 统计未读反馈回复失败: " + count.error());
        return;
    }
    if (emit) emit(*count);
}

// Blocks its caller until wait_until returns false, which is the way to stop it, so it needs a
// thread of its own. The steady clock keeps the schedule unaffected by changes to the system time.
void run_feedback_background_sync(const FeedbackEnv& env, const db::V5Database& db,
                                  const std::function<void(std::uint32_t)>& emit, const FeedbackSyncWait& wait_until) {
    auto next = env.clock->steady_now() + kFeedbackSyncFirstDelay;
    while (wait_until(next)) {
        feedback_sync_tick(env, db, emit);
        // The next tick on the 6-hour grid after now: a late tick fires once,
        // missed ones are not made up.
        const auto now = env.clock->steady_now();
        // With a tick due at T that ends at T+13h, the loop steps through T+6h and T+12h and stops
        // at T+18h. The step is taken at least once, and a time equal to now is skipped as well.
        do next += kFeedbackSyncPeriod;
        while (next <= now);
    }
}

// ---------------------------------------------------------------- follow-ups

namespace {

// Keeps metadata and bytes together until upload. The metadata is copied out for validation and
// for the message row, while the content is moved into the request.
struct PendingAttachment {
    FeedbackMessageAttachment meta;
    std::string content;
};

}  // namespace

// Adds a user message to a ticket this installation already holds. Preparation comes first, then
// the attachments are uploaded, then the message row that lists them is posted, and finally the
// row the service returns is cached locally. The cached values come from that answer, not from the
// input, so the creation time is the service's.
std::expected<LocalFeedbackMessage, std::string> append_feedback_message(
    const FeedbackEnv& env, const db::V5Database& db, std::string_view ticket_id, std::string_view body,
    const std::optional<diagnostics::DiagnosticInfo>& info, const std::vector<FeedbackScreenshotInput>& shots) {
    auto cfg = load_feedback_service_config(env);
    if (!cfg) return std::unexpected(cfg.error());
    {
        // The inner block ends the life of this connection and its query before the uploads start,
        // so neither is held during network waits. Matching on the installation ID as well keeps
        // tickets of another installation out of reach.
        auto conn = db.acquire();
        if (!conn) return std::unexpected("核验本地反馈工单失败:" + conn.error().text());
        auto q = conn->get().query("SELECT 1 FROM feedback_tickets WHERE id = ? AND installation_id = ? LIMIT 1",
                                   std::string(ticket_id), env.installation_id);
        if (!q) return std::unexpected("核验本地反馈工单失败:" + q.error().text());
        auto row = q->step();
        if (!row) return std::unexpected("核验本地反馈工单失败:" + row.error().text());
        if (!*row) return std::unexpected(std::string("找不到当前设备提交的反馈工单"));
    }
    const std::string message_id = core::new_uuid_v4();

    // Preparation: nothing is sent or written before all of it passed.
    const std::string t(ticket_id);
    if (!core::is_uuid(t)) return std::unexpected(std::string("反馈工单编号格式无效"));
    if (!core::is_uuid(message_id)) return std::unexpected(std::string("反馈消息编号格式无效"));
    // Attachments of a follow-up live below their ticket and message, as in
    // T/messages/M/diagnostic.md for ticket T and message M.
    const std::string prefix = fmt::format("{}/messages/{}/", t, message_id);
    std::vector<PendingAttachment> pending;
    if (info) {
        diagnostics::DiagnosticInfo copy = *info;
        copy.installation_id = env.installation_id;
        copy.client_id_short = std::string(core::prefix_scalars(env.installation_id, 8));
        // The description is empty because the user's words travel in the message body instead.
        std::string md = truncate_with_note(render_feedback_markdown(copy, "", *env.clock), kMaxReportChars, kDiagnosticCutNote);
        // A separate check from the character limit above, since characters and bytes differ: a
        // Chinese character takes three bytes in UTF-8.
        if (md.size() > kMaxDiagnosticBytes) return std::unexpected(std::string("诊断日志不能超过 1 MB"));
        PendingAttachment a;
        a.meta = {FeedbackAttachmentKind::Diagnostic, "反馈诊断.md", "text/markdown", prefix + "diagnostic.md", md.size()};
        a.content = std::move(md);
        pending.push_back(std::move(a));
    }
    auto prepared = prepare_feedback_screenshots(message_id, shots);
    if (!prepared) return std::unexpected(prepared.error());
    for (auto& p : *prepared) {
        // The screenshots were prepared under the message ID, so just the file name after the last
        // slash is kept and put behind the follow-up prefix. A path without a slash, or with
        // nothing after it, is refused.
        const auto slash = p.storage_path.rfind('/');
        if (slash == std::string::npos || slash + 1 >= p.storage_path.size())
            return std::unexpected(std::string("反馈截图 Storage 路径无效"));
        PendingAttachment a;
        a.meta = {FeedbackAttachmentKind::Screenshot, p.filename, p.mime_type, prefix + p.storage_path.substr(slash + 1),
                  p.size_bytes};
        a.content = std::move(p.bytes);
        pending.push_back(std::move(a));
    }
    std::vector<FeedbackMessageAttachment> list;
    for (const auto& a : pending) list.push_back(a.meta);
    if (!core::is_uuid(env.installation_id)) return std::unexpected(std::string("伪匿名 installation ID 格式无效"));
    if (core::count_scalars(body) > kMaxReplyChars)
        return std::unexpected(fmt::format("反馈回复不能超过 {} 个字符", kMaxReplyChars));
    // Emptiness is tested after trimming and redaction, so a body of spaces is refused here. The
    // length check above looks at the body as it was typed.
    const std::string cleaned = base::redact_secrets(core::trim_unicode_whitespace(body));
    if (cleaned.empty()) return std::unexpected(std::string("反馈回复不能为空"));
    if (auto ok = validate_message_attachments(t, message_id, FeedbackSender::User, list); !ok)
        return std::unexpected(ok.error());

    auto client = build_client(env, env.request_timeout);
    if (!client) return std::unexpected(feedback_transport_failure(env, "HTTP client 构建失败", client.error(), std::nullopt));

    for (auto& a : pending) {
        const std::string context = fmt::format("上传反馈{}失败", a.meta.kind == FeedbackAttachmentKind::Diagnostic ? "诊断日志" : "截图");
        auto sent = send(env, *client, storage_upload(*cfg, a.meta.storage_path, a.meta.mime_type, std::move(a.content)),
                         context, context, false);
        // An attachment failure updates the error and time on the ticket but leaves its status
        // alone, since the original report is still in place. The caller gets the same summary
        // that is stored, and the message itself is not posted.
        if (!sent) {
            const std::string summary = feedback_failure_summary(sent.error().text);
            if (auto conn = db.acquire())
                (void)conn->get().execute("UPDATE feedback_tickets SET updated_at = ?, last_error = ? WHERE id = ?",
                                          now_text(env), summary, t);
            return std::unexpected(summary);
        }
    }

    Json out = Json::object();
    out["id"] = message_id;
    out["report_id"] = t;
    out["installation_id"] = env.installation_id;
    out["sender"] = "user";
    out["body"] = cleaned;
    out["attachments"] = attachments_to_json(list);
    auto req = core::HttpRequest::make("POST", cfg->base_url + "/rest/v1/feedback_messages", out.dump());
    table_headers(req, *cfg, env.installation_id);
    // Asks for the stored row back, because the creation time and the other cached values are
    // taken from it.
    req.header("Content-Type", "application/json").header("Prefer", "return=representation");
    auto res = send(env, *client, req, "追加反馈回复失败", "追加反馈回复失败", true, "构建追加反馈回复请求失败");
    if (!res && !res.error().body_cut) return std::unexpected(res.error().text);
    auto rows = res ? decode_message_rows(res->body) : std::nullopt;
    if (!rows) return std::unexpected(std::string("解析追加反馈回复失败:code=response_decode"));
    if (rows->empty()) return std::unexpected(std::string("追加反馈回复失败:服务端未返回新消息"));
    const auto& r = rows->back();
    // The answer gets the same distrust as a sync: ticket, installation, sender and attachments
    // are checked before anything is cached.
    if (r.report_id != t || r.installation_id != env.installation_id)
        return std::unexpected(std::string("反馈服务返回的新消息不属于当前工单"));
    auto sender = parse_feedback_sender(r.sender);
    if (!sender) return std::unexpected(sender.error());
    if (auto ok = validate_message_attachments(r.report_id, r.id, *sender, r.attachments); !ok)
        return std::unexpected(ok.error());
    LocalFeedbackMessage m{r.id, r.report_id, *sender, base::redact_secrets(r.body), r.created_at, r.attachments};
    auto encoded = encode_message_attachments(m.ticket_id, m.id, m.sender, m.attachments);
    if (!encoded) return std::unexpected(encoded.error());
    auto conn = db.acquire();
    if (!conn) return std::unexpected("缓存反馈回复失败:" + conn.error().text());
    // A row with this ID may already be there, for example from a background sync that ran in
    // between, and then it is kept as it is.
    auto inserted = conn->get().execute(
        "INSERT INTO feedback_thread_messages (id, ticket_id, sender, body, created_at, attachments) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO NOTHING",
        m.id, m.ticket_id, std::string(feedback_sender_text(m.sender)), m.body, m.created_at, *encoded);
    if (!inserted) return std::unexpected("缓存反馈回复失败:" + inserted.error().text());
    // Uses the message's creation time rather than the local clock, in line with how a sync
    // derives the update time, and clears the error left by an earlier failed attempt.
    auto touched = conn->get().execute("UPDATE feedback_tickets SET updated_at = ?, last_error = NULL WHERE id = ?",
                                       m.created_at, t);
    if (!touched) return std::unexpected("更新本地反馈工单失败:" + touched.error().text());
    return m;
}

// ---------------------------------------------------------------- start-up failure report

std::expected<LocalFeedbackTicket, std::string> report_startup_failure(const FeedbackEnv& env, const db::V5Database& db,
                                                                       std::string_view stack,
                                                                       const std::optional<std::string>& description,
                                                                       const DiagnosticCollector& collect) {
    diagnostics::ConsoleError entry;
    entry.level = "unhandled";
    entry.message = base::redact_secrets(core::prefix_scalars(stack, 4000));
    diagnostics::DiagnosticInfo info = collect({entry});
    std::string desc = "界面加载失败";
    if (description && !core::is_blank(*description)) desc = std::string(core::trim_unicode_whitespace(*description));
    if (env.count_feature) env.count_feature("action:feedback_upload");
    auto submitted = submit_feedback_report(env, db, info, desc, {});
    if (!submitted)
        env.write_log(fmt::format("[feedback] startup_upload_failed {}", feedback_failure_log_summary(submitted.error())));
    return submitted;
}

// ---------------------------------------------------------------- probe

std::optional<diagnostics::ReachabilityProbe> probe_feedback_service(const FeedbackEnv& env) {
    auto cfg = load_feedback_service_config(env);
    if (!cfg) return std::nullopt;
    auto client = build_client(env, env.probe_timeout);
    if (!client) return diagnostics::ReachabilityProbe{core::describe_http_error(client.error()), 0};
    auto req = core::HttpRequest::make("HEAD", cfg->base_url + "/rest/v1/");
    req.header("apikey", cfg->client_key);
    const auto started = env.clock->steady_now();
    auto res = client->send(req, core::CancelToken::never());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->steady_now() - started).count();
    // Guards the conversion to unsigned, where a negative duration would turn into a huge number.
    const std::uint64_t elapsed = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    if (res) return diagnostics::ReachabilityProbe{"ok", elapsed};
    return diagnostics::ReachabilityProbe{core::describe_http_error(res.error()), elapsed};
}

// ---------------------------------------------------------------- mail

std::string percent_encode_mailto_component(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += "%20";
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Both parts are encoded here, so callers pass plain text; encoding it beforehand would turn %20
// into %2520.
std::string build_feedback_mailto_uri(std::string_view to, std::string_view subject) {
    return "mailto:" + percent_encode_mailto_component(to) + "?subject=" + percent_encode_mailto_component(subject);
}

}  // namespace qm::feedback
