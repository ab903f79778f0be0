#include "independent_pi/transcript.h"

#include <fstream>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "agent_protocol/native.h"
#include "base/diagnostic_log.h"
#include "case_domain/materials.h"
#include "commands/command_table.h"
#include "core/json_codec.h"
#include "core/time.h"
#include "core/utf8.h"
#include "db/database.h"
#include "core/hash.h"
#include "independent_pi/citation_seals.h"
#include "independent_pi/markup.h"
#include "independent_pi/session_views.h"
#include "independent_pi/store.h"

namespace qm::independent_pi {

struct ReadTranscriptInput {
    std::string session_id;
};
struct IndependentCitationInput {
    std::string session_id, run_id, entry_id, target_id;
};

}  // namespace qm::independent_pi

namespace qm::core {
using namespace qm::independent_pi;
template <>
struct JsonRecord<ReadTranscriptInput> {
    static constexpr std::string_view name = "IndependentPiSessionIdInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ReadTranscriptInput::session_id>("sessionId"),
    };
};
template <>
struct JsonRecord<IndependentCitationInput> {
    static constexpr std::string_view name = "IndependentCitationInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&IndependentCitationInput::session_id>("sessionId"),
        json_field<&IndependentCitationInput::run_id>("runId"),
        json_field<&IndependentCitationInput::entry_id>("entryId"),
        json_field<&IndependentCitationInput::target_id>("targetId"),
    };
};
}  // namespace qm::core

namespace qm::independent_pi {

namespace ap = agent_protocol;
namespace fs = std::filesystem;
using commands::CommandAnswer;
using commands::CommandCall;

namespace {

constexpr std::string_view kToolFormatReminder = "〔工具调用格式提醒〕";

// Calls `f` with each line of the file, one carriage return before the line
// feed removed and blank lines skipped.
template <class F>
void for_each_line(std::string_view bytes, F&& f) {
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!core::is_blank(line)) f(line);
        start = end + 1;
    }
}

bool kept_image(const ap::NativeImageInput& image) {
    return image.mime_type.size() > 5 && image.mime_type.starts_with("image/");
}

bool succeeded(const ap::SessionMessage& m) { return m.is_error_given && !m.is_error; }

std::optional<std::string> present(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The relative part of a tool's path inside `cwd`, plain names only.
std::optional<std::string> relative_inside(const std::string& path, const fs::path& cwd) {
    if (path.empty()) return std::nullopt;
    std::vector<std::string> parts;
    if (path.front() == '/') {
        const auto p = case_domain::path_pieces(path);
        const auto r = case_domain::path_pieces(cwd.native());
        if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
        parts.assign(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
        // A path given from the root has no leading "." left to refuse.
    } else {
        size_t start = 0;
        bool first = true;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            const std::string piece = path.substr(start, end - start);
            if (piece == "." && first) return std::nullopt;
            if (!piece.empty() && piece != ".") parts.push_back(piece);
            first = false;
            start = end + 1;
        }
    }
    if (parts.empty()) return std::nullopt;
    std::string rel;
    for (const auto& part : parts) {
        if (part == "..") return std::nullopt;
        if (!rel.empty()) rel += '/';
        rel += part;
    }
    return rel;
}

std::optional<std::string> docx_revise_output(const std::string& text) {
    constexpr std::string_view open = "已生成「";
    constexpr std::string_view close = "」，原文件未改动。";
    if (!text.starts_with(open)) return std::nullopt;
    const size_t end = text.find(close, open.size());
    if (end == std::string::npos) return std::nullopt;
    return text.substr(open.size(), end - open.size());
}

}  // namespace

core::Json transcript_entry_json(const TranscriptEntry& e) {
    core::Json j = core::Json::object();
    if (e.entry_id) j["entryId"] = *e.entry_id;
    if (e.run_id) j["runId"] = *e.run_id;
    if (!e.detail_citations.empty()) j["detailCitations"] = e.detail_citations;
    if (!e.artifacts.empty()) {
        core::Json list = core::Json::array();
        for (const auto& a : e.artifacts) list.push_back({{"path", a.path}, {"tool", a.tool}, {"provenance", a.provenance}});
        j["artifacts"] = std::move(list);
    }
    if (e.artifact_history_warning) j["artifactHistoryWarning"] = *e.artifact_history_warning;
    j["role"] = e.role;
    j["content"] = e.content;
    if (!e.images.empty()) {
        core::Json list = core::Json::array();
        for (const auto& i : e.images) list.push_back({{"dataBase64", i.data_base64}, {"mimeType", i.mime_type}});
        j["images"] = std::move(list);
    }
    if (e.failed_send)
        j["failedSend"] = {{"id", e.failed_send->id},
                           {"reason", e.failed_send->reason},
                           {"imageCount", e.failed_send->image_count}};
    return j;
}

namespace {

// The message records of a session file, in file order. A line without the
// `type` wrapper (an older writer's) is the message itself.
std::vector<ap::SessionRecord> message_records(std::string_view bytes) {
    std::vector<ap::SessionRecord> out;
    for_each_line(bytes, [&](std::string_view line) {
        auto record = ap::read_session_record(line);
        if (record && record->type == "message" && record->message) {
            out.push_back(std::move(*record));
            return;
        }
        auto parsed = core::parse_json(line);
        if (!parsed || !parsed->is_object()) return;
        const core::Json& j = *parsed;
        const auto type = j.find("type");
        if (type != j.end() && type->is_string() && *type == "message" && j.contains("message")) return;
        auto message = ap::read_session_message(j);
        if (!message) return;
        ap::SessionRecord bare;
        bare.type = "message";
        if (auto id = j.find("id"); id != j.end() && id->is_string()) bare.id = id->get<std::string>();
        if (auto at = j.find("timestamp"); at != j.end() && at->is_string()) bare.timestamp = at->get<std::string>();
        bare.message = std::move(message);
        out.push_back(std::move(bare));
    });
    return out;
}

// The questions and answers among the records.
std::vector<TranscriptEntry> transcript_entries(const std::vector<ap::SessionRecord>& records) {
    std::vector<TranscriptEntry> out;
    for (const ap::SessionRecord& record : records) {
        const ap::SessionMessage& m = *record.message;
        if (m.role != "user" && m.role != "assistant") continue;
        TranscriptEntry entry;
        entry.role = m.role;
        if (m.role == "assistant") {
            entry.content = strip_leaked_tool_call_markup(m.text);
        } else {
            // A reminder the host sent to the model, not a question.
            if (core::trim_unicode_whitespace(m.text).starts_with(kToolFormatReminder)) continue;
            entry.content = m.text;
            for (const auto& image : m.images)
                if (kept_image(image)) entry.images.push_back({image.data_base64, image.mime_type});
        }
        if (core::is_blank(entry.content) && entry.images.empty()) continue;
        entry.entry_id = present(record.id);
        entry.timestamp = present(record.timestamp);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

std::vector<TranscriptEntry> parse_session_transcript(const fs::path& session_file) {
    if (session_file.empty()) return {};
    auto bytes = read_whole(session_file);
    if (!bytes || !core::is_valid_utf8(*bytes)) return {};
    return transcript_entries(message_records(*bytes));
}

std::vector<TranscriptEntry> merge_failed_sends(std::vector<TranscriptEntry> entries,
                                                const std::vector<FailedSendRow>& rows) {
    const auto as_entry = [](const FailedSendRow& row) {
        TranscriptEntry e;
        e.role = "user";
        e.content = row.content;
        e.timestamp = row.created_at;
        const std::int64_t max = std::numeric_limits<std::uint32_t>::max();
        e.failed_send = FailedSendView{row.id, row.failure_reason,
                                       static_cast<std::uint32_t>(std::clamp<std::int64_t>(row.image_count, 0, max))};
        return e;
    };
    std::vector<TranscriptEntry> out;
    out.reserve(entries.size() + rows.size());
    size_t next = 0;
    for (auto& entry : entries) {
        const auto entry_at = entry.timestamp ? core::parse_rfc3339(*entry.timestamp) : std::nullopt;
        while (next < rows.size() && entry_at) {
            const auto row_at = core::parse_rfc3339(rows[next].created_at);
            if (!row_at || !(*row_at < *entry_at)) break;
            out.push_back(as_entry(rows[next++]));
        }
        out.push_back(std::move(entry));
    }
    for (; next < rows.size(); ++next) out.push_back(as_entry(rows[next]));
    return out;
}

namespace {

std::vector<ArtifactRecord> scan_tool_artifacts(const std::vector<ap::SessionRecord>& records, const fs::path& cwd) {
    struct Call {
        std::string name;
        std::optional<std::string> path;
    };
    std::unordered_map<std::string, Call> calls;
    std::vector<ArtifactRecord> out;
    for (const ap::SessionRecord& record : records) {
        const ap::SessionMessage& m = *record.message;
        if (m.role == "assistant") {
            for (const auto& c : m.tool_calls) {
                if (c.id.empty() || c.name.empty()) continue;
                Call call{c.name, std::nullopt};
                if (c.arguments.is_object())
                    if (auto p = c.arguments.find("path"); p != c.arguments.end() && p->is_string())
                        call.path = p->get<std::string>();
                calls[c.id] = std::move(call);
            }
            continue;
        }
        if (m.role != "toolResult" || !succeeded(m) || m.tool_call_id.empty()) continue;
        auto found = calls.find(m.tool_call_id);
        if (found == calls.end() || m.tool_name != found->second.name) continue;
        std::optional<std::string> path;
        if (m.tool_name == "write" || m.tool_name == "edit") path = found->second.path;
        else if (m.tool_name == "docx_revise") path = docx_revise_output(m.text);
        if (!path) continue;
        auto rel = relative_inside(*path, cwd);
        if (!rel) continue;
        out.push_back({m.tool_call_id, m.tool_name, core::to_valid_utf8_lossy((cwd / *rel).string()), "tool"});
    }
    return out;
}

std::map<std::string, std::vector<ArtifactView>> map_artifacts(const std::vector<ap::SessionRecord>& lines,
                                                               const std::vector<ArtifactRecord>& records) {
    std::unordered_map<std::string, int> line_ids, result_ids, call_ids;
    for (const ap::SessionRecord& record : lines) {
        if (!record.id.empty()) ++line_ids[record.id];
        const ap::SessionMessage& m = *record.message;
        if (m.role == "toolResult" && !m.tool_call_id.empty()) ++result_ids[m.tool_call_id];
        for (const auto& c : m.tool_calls)
            if (!c.id.empty()) ++call_ids[c.id];
    }
    std::unordered_map<std::string, std::vector<const ArtifactRecord*>> by_call;
    for (const auto& r : records) by_call[r.tool_call_id].push_back(&r);
    const auto count = [](const std::unordered_map<std::string, int>& m, const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    };
    std::map<std::string, std::vector<ArtifactView>> out;
    std::unordered_set<std::string> requested, done;
    std::vector<std::string> done_order;
    for (const auto& record : lines) {
        const ap::SessionMessage& m = *record.message;
        if (m.role == "user") {
            requested.clear();
            done.clear();
            done_order.clear();
        } else if (m.role == "toolResult") {
            if (succeeded(m) && !m.tool_call_id.empty() && requested.contains(m.tool_call_id) &&
                by_call.contains(m.tool_call_id) && count(call_ids, m.tool_call_id) == 1 &&
                count(result_ids, m.tool_call_id) == 1 && done.insert(m.tool_call_id).second)
                done_order.push_back(m.tool_call_id);
        } else if (m.role == "assistant") {
            const std::string text = strip_leaked_tool_call_markup(m.text);
            if (m.stop_reason == "stop" && !core::is_blank(text) && !done.empty() &&
                !core::is_blank(record.id) && count(line_ids, record.id) == 1) {
                auto& list = out[record.id];
                for (const auto& id : done_order)
                    for (const ArtifactRecord* a : by_call[id]) list.push_back({a->path, a->tool, a->provenance});
                done.clear();
                done_order.clear();
            } else if (m.stop_reason == "error" || m.stop_reason == "aborted") {
                requested.clear();
                done.clear();
                done_order.clear();
            }
            for (const auto& c : m.tool_calls)
                if (!c.id.empty()) requested.insert(c.id);
        }
    }
    return out;
}

}  // namespace

std::vector<ArtifactRecord> scan_session_tool_artifacts(std::string_view bytes, const fs::path& cwd) {
    return scan_tool_artifacts(message_records(bytes), cwd);
}

std::map<std::string, std::vector<ArtifactView>> map_answer_artifacts(std::string_view bytes,
                                                                      const std::vector<ArtifactRecord>& records) {
    return map_artifacts(message_records(bytes), records);
}

namespace {

struct ArtifactStep {
    std::map<std::string, std::vector<ArtifactView>> map;
    std::optional<std::string> warning;
};

// `bytes` is the session file as read for the conversation (none: it could
// not be read), `records` its message records.
ArtifactStep read_artifacts(const db::V5Database& database, std::string_view space, const IndependentPiSession& session,
                            const std::optional<std::string>& bytes, const std::vector<ap::SessionRecord>& records) {
    ArtifactStep step;
    const auto warn = [&](std::string text) {
        step.warning = std::move(text);
        return step;
    };
    const std::string history_failed = "读取产出历史失败";
    const std::string session_failed = "读取产出历史对应的会话失败";
    const std::string too_large = "会话过大，无法安全读取产出历史";
    std::vector<ArtifactRecord> merged;
    std::unordered_set<std::string> unfinished;
    {
        auto conn = database.acquire();
        if (!conn) return warn(history_failed);
        auto rows = (*conn)->query(
            "SELECT tool_call_id,tool,path,provenance FROM independent_pi_artifact_history WHERE data_space_id=?1 "
            "AND session_id=?2 AND completed=1 AND tool_call_id IN (SELECT tool_call_id FROM "
            "independent_pi_artifact_history WHERE data_space_id=?1 AND session_id=?2 AND completed=1 GROUP BY "
            "tool_call_id HAVING COUNT(DISTINCT request_id)=1) ORDER BY rowid",
            space, session.id);
        if (!rows) return warn(history_failed);
        for (;;) {
            auto row = rows->step();
            if (!row) return warn(history_failed);
            if (!*row) break;
            merged.push_back({rows->column_text(0), rows->column_text(1), rows->column_text(2), rows->column_text(3)});
        }
    }
    if (!bytes) return warn(session_failed);
    if (bytes->size() > kArtifactSessionBytes) return warn(too_large);
    size_t lines = 0;
    for (size_t at = 0; at < bytes->size() && lines <= kArtifactSessionLines;) {
        ++lines;
        const size_t nl = bytes->find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    if (lines > kArtifactSessionLines) return warn(too_large);
    {
        auto conn = database.acquire();
        if (!conn) return warn(history_failed);
        auto rows = (*conn)->query(
            "SELECT DISTINCT tool_call_id FROM independent_pi_artifact_history WHERE data_space_id=?1 AND "
            "session_id=?2 AND completed=0",
            space, session.id);
        if (!rows) return warn(history_failed);
        for (;;) {
            auto row = rows->step();
            if (!row) return warn(history_failed);
            if (!*row) break;
            unfinished.insert(rows->column_text(0));
        }
    }
    // The scan runs only on the file of this folder: a header naming
    // another folder would point the tools' relative paths elsewhere.
    const std::string_view first_line = std::string_view(*bytes).substr(0, bytes->find('\n'));
    auto header = core::parse_json(first_line);
    bool same_folder = false;
    if (header && header->is_object()) {
        auto type = header->find("type");
        auto cwd = header->find("cwd");
        same_folder = type != header->end() && type->is_string() && *type == "session" && cwd != header->end() &&
                      cwd->is_string() &&
                      case_domain::path_pieces(cwd->get<std::string>()) == case_domain::path_pieces(session.cwd_path);
    }
    if (same_folder) {
        for (auto& scanned : scan_tool_artifacts(records, session.cwd_path)) {
            if (unfinished.contains(scanned.tool_call_id)) continue;
            bool seen = false;
            for (const auto& have : merged)
                if (have.tool_call_id == scanned.tool_call_id && have.path == scanned.path) seen = true;
            if (!seen) merged.push_back(std::move(scanned));
        }
    }
    step.map = map_artifacts(records, merged);
    return step;
}

struct SealedAnswerCitations {
    std::string run_id, entry_id, content_hash;
    std::vector<core::Json> citations;
};

// The sealed answers of the session that are still as they were sealed;
// a run that no longer verifies gives none.
std::vector<SealedAnswerCitations> sealed_answer_citations(const db::V5Database& database,
                                                           const std::optional<base::V5Paths>& paths,
                                                           std::string_view data_space_id,
                                                           const IndependentPiSession& session) {
    std::vector<SealedAnswerCitations> out;
    if (!paths) return out;
    auto texts = read_transcript_assistant_texts(session.session_file);
    if (!texts) return out;
    std::vector<std::string> runs;
    {
        const auto unreadable = [] {
            base::append_diagnostic_log_line("[independent-pi] citation binding ledger read failed");
            return std::vector<SealedAnswerCitations>();
        };
        auto conn = database.acquire();
        if (!conn) return unreadable();
        auto rows = (*conn)->query(
            "SELECT r.id FROM agent_runs r JOIN independent_citation_seals seal ON seal.run_id=r.id AND "
            "seal.session_id=r.session_id AND seal.data_space_id=r.data_space_id WHERE r.session_id=? AND "
            "r.data_space_id=? AND r.state='completed'",
            session.id, data_space_id);
        if (!rows) {
            base::append_diagnostic_log_line("[independent-pi] citation binding ledger read failed");
            return out;
        }
        for (;;) {
            auto row = rows->step();
            if (!row) {
                base::append_diagnostic_log_line("[independent-pi] citation binding ledger read failed");
                return {};
            }
            if (!*row) break;
            runs.push_back(rows->column_text(0));
        }
    }
    for (const auto& run : runs) {
        auto manifest = load_verified_citation_manifest(database, *paths, data_space_id, session.id, run);
        if (!manifest) continue;
        for (const auto& m : manifest->messages) {
            auto text = texts->find(m.entry_id);
            if (text == texts->end() || core::sha256_hex(text->second) != m.content_hash) continue;
            SealedAnswerCitations sealed{run, m.entry_id, m.content_hash, {}};
            for (const auto& source : manifest->sources) sealed.citations.push_back(source.citation);
            out.push_back(std::move(sealed));
        }
    }
    return out;
}

CommandAnswer read_transcript(CommandCall& call) {
    const auto input = QM_TRY(call.arg<ReadTranscriptInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    if (auto access = check_session_task_access(*database, input.session_id); !access)
        return CommandAnswer::failure(access.error());
    auto space = resolve_personal_data_space(*database);
    if (!space) return CommandAnswer::failure(space.error());
    auto session = load_independent_pi_session(*database, *space, input.session_id);
    if (!session) return CommandAnswer::failure(session.error());
    // One reading of the file and its records serves the conversation and
    // the produced files.
    std::optional<std::string> bytes;
    if (!session->session_file.empty()) bytes = read_whole(session->session_file);
    const std::vector<ap::SessionRecord> records = bytes ? message_records(*bytes) : std::vector<ap::SessionRecord>();
    std::vector<TranscriptEntry> entries;
    if (bytes && core::is_valid_utf8(*bytes)) entries = transcript_entries(records);
    std::vector<FailedSendRow> failed;
    {
        const std::string prefix = "读取没送到的提问失败：";
        auto conn = database->acquire();
        if (!conn) return CommandAnswer::failure(prefix + conn.error().text());
        auto rows = (*conn)->query(
            "SELECT id, content, image_count, failure_reason, created_at FROM independent_pi_failed_sends "
            "WHERE data_space_id = ?1 AND session_id = ?2 ORDER BY created_at, id",
            *space, session->id);
        if (!rows) return CommandAnswer::failure(prefix + rows.error().text());
        for (;;) {
            auto row = rows->step();
            if (!row) return CommandAnswer::failure(prefix + row.error().text());
            if (!*row) break;
            failed.push_back({rows->column_text(0), rows->column_text(1), rows->column_text(3), rows->column_text(4),
                              rows->column_int64(2)});
        }
    }
    entries = merge_failed_sends(std::move(entries), failed);
    std::optional<base::V5Paths> paths;
    if (const auto* p = call.managed_state().get<base::V5Paths>()) paths = *p;
    const auto sealed = sealed_answer_citations(*database, paths, *space, *session);
    ArtifactStep artifacts = read_artifacts(*database, *space, *session, bytes, records);
    if (artifacts.warning && !entries.empty()) entries.front().artifact_history_warning = artifacts.warning;
    for (auto& entry : entries) {
        if (entry.role != "assistant" || !entry.entry_id) continue;
        if (auto it = artifacts.map.find(*entry.entry_id); it != artifacts.map.end()) entry.artifacts = it->second;
        // Only an answer a seal names is hashed.
        std::optional<std::string> hash;
        for (const auto& s : sealed) {
            if (s.entry_id != *entry.entry_id) continue;
            if (!hash) hash = core::sha256_hex(entry.content);
            if (s.content_hash != *hash) continue;
            entry.run_id = s.run_id;
            entry.detail_citations = s.citations;
            break;
        }
    }
    core::Json out = core::Json::array();
    for (const auto& entry : entries) out.push_back(transcript_entry_json(entry));
    return CommandAnswer(std::move(out));
}

}  // namespace

CommandAnswer preview_citation(CommandCall& call) {
    const auto input = QM_TRY(call.arg<IndependentCitationInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    if (auto access = check_session_task_access(*database, input.session_id); !access)
        return CommandAnswer::failure(access.error());
    auto space = resolve_personal_data_space(*database);
    if (!space) return CommandAnswer::failure(space.error());
    auto session = load_independent_pi_session(*database, *space, input.session_id);
    if (!session) return CommandAnswer::failure(session.error());
    auto manifest = load_verified_citation_manifest(*database, *paths, *space, session->id, input.run_id);
    if (!manifest) return CommandAnswer::failure(manifest.error());
    auto preview = preview_sealed_citation(*manifest, session->session_file, input.entry_id, input.target_id);
    if (!preview) return CommandAnswer::failure(preview.error());
    core::Json out = core::Json::object();
    out["title"] = preview->title;
    out["body"] = preview->body;
    out["bodyKind"] = "full";
    out["nonCurrent"] = preview->non_current;
    return CommandAnswer(std::move(out));
}

void register_transcript_commands(commands::CommandTable& table) {
    table.add_async("independent_pi_read_transcript", read_transcript);
    table.add_async("independent_pi_preview_citation", preview_citation);
}

}  // namespace qm::independent_pi
