/*
 * Checks a finished run's sealed citations and gives out the source text behind one of them.
 * load_verified_citation_manifest compares the run's state, the seal file, the hash in the
 * database and the recorded tool calls, and stops at the first mismatch. preview_sealed_citation
 * takes that manifest, reads the session's transcript again and returns a source if the cited
 * message still has its sealed hash. The transcript is read line by line, and a line over the size
 * limit is classified by a streaming parser instead of being loaded. Ending a run's citations is
 * handed on to citation_preview.
 */
#include "casework/independent_pi/citation_seals.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>

#include "models/agent_protocol/native.h"
#include "agent/agent_store/runs.h"
#include "foundation/base/diagnostic_log.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/markup.h"

namespace qm::independent_pi {

using core::Json;
namespace fs = std::filesystem;

namespace {

// 16 MiB; a larger seal file is refused before any of it is read into memory.
constexpr std::uintmax_t kSealFileLimit = 16u * 1024 * 1024;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The type and role of a line too long to load, read as the parser streams.
class RoleProbe : public nlohmann::json_sax<Json> {
public:
    // Set from the top level "type" and from "role" directly inside the top level "message". They
    // stay empty when the member is missing or not a string, and a repeated member overwrites the
    // earlier one.
    std::optional<std::string> type, role;

    // Values that are not strings go through value() as nothing, so a "type" of 3 or null leaves
    // the field empty.
    bool null() override { return value(std::nullopt); }
    bool boolean(bool) override { return value(std::nullopt); }
    bool number_integer(number_integer_t) override { return value(std::nullopt); }
    bool number_unsigned(number_unsigned_t) override { return value(std::nullopt); }
    bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
    bool string(string_t& s) override { return value(s); }
    bool binary(binary_t&) override { return value(std::nullopt); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    // Returning false ends the parse, so a damaged or cut off record counts as not classified.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    bool done() const { return finished_; }

private:
    // Follows the nesting, true for an object and false for an array. For
    // {"message":{"role":"user","content":[{"role":"x"}]}} the message object is opened at depth
    // 2, so "user" at depth 2 counts and "x" at depth 4 does not.
    bool open(bool object) {
        // Nesting is limited to 128 levels; a deeper record ends the parse and is refused, which
        // bounds path_ however long the line is.
        if (path_.size() >= 128) return false;
        // Which member the new container is: only "message" at the top counts.
        in_message_ = object && path_.size() == 1 && path_.back() && key_ == "message";
        path_.push_back(object);
        // Noted after the push, so it is the depth at which the message's own members are seen.
        // Containers inside the message leave it as it is.
        message_depth_ = in_message_ ? path_.size() : message_depth_;
        return true;
    }
    bool close() {
        // Leaving the message object clears its depth, so a later container at the same depth
        // can't supply a role. This has to happen before the pop.
        if (path_.size() == message_depth_) message_depth_ = 0;
        path_.pop_back();
        // Set when the outermost container closes. A bare number or string never gets here, so
        // such a line is not accepted as a record.
        if (path_.empty()) finished_ = true;
        return true;
    }
    bool value(const std::optional<std::string>& s) {
        if (path_.size() == 1 && key_ == "type" && s) type = *s;
        if (message_depth_ != 0 && path_.size() == message_depth_ && key_ == "role" && s) role = *s;
        return true;
    }
    std::vector<bool> path_;
    std::string key_;
    std::size_t message_depth_ = 0;
    bool in_message_ = false;
    bool finished_ = false;
};

// A line too long to load, classified from the file from its start on (the
// parser stops after one value).
std::expected<void, std::string> classify_oversized(std::istream& input) {
    RoleProbe probe;
    // The last argument turns off the check for trailing input: the stream goes on with the
    // following lines, which are not part of this record.
    const bool parsed = Json::sax_parse(input, &probe, nlohmann::json::input_format_t::json, false);
    // A record that can't be classified might be an answer, and skipping it would hide that answer
    // from the check, so the whole read fails.
    if (!parsed || !probe.done()) return fail("会话记录过大，无法核验引用");
    // An oversized answer is refused as well, since its text would be needed for the hash. Any
    // other kind of record, such as a large tool result, may be passed over.
    if (probe.type == "message" && probe.role == "assistant") return fail("助手消息过大，无法核验引用");
    return {};
}

// Maps each answer's entry id to its text without leaked tool call markup. One bad line of the
// wrong kind fails the whole file: a repeated answer id or an oversized answer gives no partial
// map.
std::expected<std::map<std::string, std::string>, std::string> read_texts(const fs::path& session_file) {
    std::ifstream in(session_file, std::ios::binary);
    if (!in) return fail("本机消息不可用");
    std::map<std::string, std::string> out;
    std::string line;
    // Bytes read ahead of the current line: `pending` from `head` on.
    std::string pending;
    std::size_t head = 0;
    bool at_end = false;
    // Drops the bytes already used, then reads up to 65536 more behind the rest. A short read
    // still returns true; the end is noted when a read brings nothing, and later calls return at
    // once.
    const auto refill = [&]() -> bool {
        if (at_end) return false;
        pending.erase(0, head);
        head = 0;
        const std::size_t had = pending.size();
        pending.resize(had + (1u << 16));
        in.read(pending.data() + had, static_cast<std::streamsize>(pending.size() - had));
        const std::streamsize got = in.gcount();
        pending.resize(had + static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
        if (got <= 0) at_end = true;
        return got > 0;
    };
    for (std::uintmax_t offset = 0;;) {
        // The line's length with its line feed, and its bytes while it is
        // short enough to load.
        line.clear();
        std::uintmax_t length = 0;
        for (;;) {
            // Searches from `head`, as the buffer usually holds several lines. Without a line feed
            // the whole rest is taken and more is read; with one, the line ends just after it.
            const std::size_t nl = pending.find('\n', head);
            const std::size_t stop = nl == std::string::npos ? pending.size() : nl + 1;
            const std::size_t used = stop - head;
            length += used;
            // Once the line is over the limit its bytes are counted but no longer kept, so memory
            // stays bounded while `length` remains exact for the offset.
            if (length <= kTranscriptLineLimit) line.append(pending, head, used);
            head = stop;
            if (nl != std::string::npos) break;
            if (!refill()) break;
        }
        // Must come before the test for length 0, or a read error would look like the end of the
        // file and give a shortened map.
        if (in.bad()) return fail("本机消息不可用");
        // An empty line still has its line feed and so a length of 1; a length of 0 means the
        // input is used up. A last line without a line feed is handled first, and the next round
        // ends here.
        if (length == 0) return out;
        if (length <= kTranscriptLineLimit) {
            // A line that is no readable record, or not an answer, is skipped. A second answer
            // with the same id is an error, because the id could then stand for either text.
            auto record = agent_protocol::read_session_record(line);
            if (record && is_checked_answer(*record) &&
                !out.emplace(record->id, strip_leaked_tool_call_markup(
                                             agent_protocol::session_entry_content(*record->message)))
                     .second)
                return fail(kRepeatedAnswerId);
        } else {
            // Too long to load: only what kind of record it is.
            if (auto kind = check_oversized_session_line(session_file, offset); !kind)
                return std::unexpected(kind.error());
        }
        // The start of the next line in the file: after "ab\n" and "c\n" the offsets are 3 and 5.
        // The oversized check seeks to this value, so it must count the line feeds.
        offset += length;
    }
}

}  // namespace

namespace {
// Held in a function so that it is built on first use. It stays empty unless a test sets it, and
// it is shared by the whole process, so a test has to clear it again.
std::function<void()>& run_end_pending_hook() {
    static std::function<void()> hook;
    return hook;
}
}  // namespace

void set_run_end_pending_hook_for_tests(std::function<void()> hook) { run_end_pending_hook() = std::move(hook); }

std::expected<void, std::string> finalize_independent_run_citations(const db::V5Database& database,
                                                                    std::string_view run_id,
                                                                    std::string_view final_state,
                                                                    const std::optional<SealRecord>& plan) {
    return citation_preview::end_yuandian_run(database, run_id, final_state, plan, run_end_pending_hook());
}

std::expected<VerifiedManifest, std::string> load_verified_citation_manifest(const db::V5Database& database,
                                                                             const base::V5Paths& paths,
                                                                             std::string_view data_space_id,
                                                                             std::string_view session_id,
                                                                             std::string_view run_id) {
    {
        // Each connection lives in its own block, so none is held while the seal file is read and
        // parsed.
        auto conn = database.acquire();
        if (!conn) return fail("无法核验引用运行状态");
        // The count is 1 when the run belongs to this session and data space, has completed, has
        // no conversation behind its session and was started as this kind of agent. A run that
        // fails one of these gives 0 and the same refusal as one still under way.
        auto st = (*conn)->query(
            "SELECT COUNT(*) FROM agent_runs r JOIN agent_sessions s ON s.id = r.session_id AND s.data_space_id = "
            "r.data_space_id WHERE r.id = ?1 AND s.id = ?2 AND s.data_space_id = ?3 AND s.conversation_id IS NULL "
            "AND r.state = 'completed' AND json_extract(r.envelope_json, '$.invocation.kind') = 'independent_pi'",
            run_id, session_id, data_space_id);
        if (!st) return fail("无法核验引用运行状态");
        auto row = st->step();
        if (!row) return fail("无法核验引用运行状态");
        if (!*row || st->column_int64(0) != 1) return fail("该轮引用尚未完成核验");
    }
    const fs::path path = QM_TRY(independent_citation_seal_path(paths, session_id, run_id));
    // lstat does not follow a link, so a link in the file's place is refused even when it leads to
    // a regular file. The size is tested here too, before anything is read.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > kSealFileLimit)
        return fail("本机原文不可用");
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail("本机原文不可用");
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return fail("本机原文不可用");
    }
    {
        // The hash of the exact bytes must equal the one in the database. It is compared before
        // parsing, so a file changed on disk is turned away whatever it contains, and a run
        // without a seal row gets the same answer.
        auto conn = database.acquire();
        if (!conn) return fail("无法读取引用封条");
        auto st = (*conn)->query(
            "SELECT manifest_sha256 FROM independent_citation_seals WHERE run_id=? AND session_id=? AND data_space_id=?",
            run_id, session_id, data_space_id);
        if (!st) return fail("无法读取引用封条");
        auto row = st->step();
        if (!row) return fail("无法读取引用封条");
        if (!*row || st->column_text(0) != core::sha256_hex(bytes)) return fail("引用缓存与Host封条不一致");
    }
    auto parsed = core::parse_json(bytes);
    if (!parsed || !parsed->is_object()) return fail("本机原文缓存损坏");
    const Json& sealed = *parsed;
    const auto manifest_it = sealed.find("manifest");
    const std::string* checksum = core::json_text_member_ptr(sealed, "checksum");
    if (manifest_it == sealed.end() || !manifest_it->is_object() || !checksum) return fail("本机原文缓存损坏");
    const Json& manifest = *manifest_it;
    // The checksum is taken over the manifest member dumped again in compact form, so whoever
    // seals it must hash that same form. The strict handler throws on text that is not valid
    // UTF-8, hence the catch.
    std::string again;
    try {
        again = manifest.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (...) {
        return fail("本机原文缓存损坏");
    }
    if (core::sha256_hex(again) != *checksum) return fail("引用原文核验失败");

    const auto version = manifest.find("version");
    const auto sources = manifest.find("sources");
    const auto messages = manifest.find("messages");
    const std::string* m_session = core::json_text_member_ptr(manifest, "session_id");
    const std::string* m_space = core::json_text_member_ptr(manifest, "data_space_id");
    const std::string* m_run = core::json_text_member_ptr(manifest, "run_id");
    // The ids inside must be the ones asked for, so another run's manifest can't answer for this
    // one. The version must be the unsigned number 1; "1" and 1.0 are refused.
    if (version == manifest.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1 ||
        !m_session || *m_session != session_id || !m_space || *m_space != data_space_id || !m_run ||
        *m_run != run_id || sources == manifest.end() || !sources->is_array() || messages == manifest.end() ||
        !messages->is_array())
        return fail("引用原文核验失败");
    VerifiedManifest out;
    for (const auto& s : *sources) {
        const std::string* tool = core::json_text_member_ptr(s, "tool");
        const std::string* call = core::json_text_member_ptr(s, "tool_call_id");
        const std::string* body = core::json_text_member_ptr(s, "body");
        // The type is tested first because an entry may be something other than an object; end()
        // then leads to the refusal below.
        const auto citation = s.is_object() ? s.find("citation") : s.end();
        if (!tool || !call || !body || !s.is_object() || citation == s.end() || !citation->is_object())
            return fail("本机原文缓存损坏");
        const std::string* target = core::json_text_member_ptr(*citation, "targetId");
        const std::string* label = core::json_text_member_ptr(*citation, "label");
        const std::string* hash = core::json_text_member_ptr(*citation, "contentHash");
        const auto issued = citation->find("issued");
        const auto historical = citation->find("historical");
        if (!target || !label || !hash || issued == citation->end() || !issued->is_boolean() ||
            historical == citation->end() || !historical->is_boolean())
            return fail("本机原文缓存损坏");
        // The body must match the hash in its own citation, and the citation must have been
        // issued. One failing source refuses the whole manifest, not just that entry.
        if (!issued->get<bool>() || *hash != citation_receipts::content_hash_hex(*body)) return fail("引用原文核验失败");
        out.sources.push_back({*tool, *call, *target, *label, *body, historical->get<bool>(), *citation});
    }
    for (const auto& m : *messages) {
        const std::string* entry = core::json_text_member_ptr(m, "entry_id");
        const std::string* hash = core::json_text_member_ptr(m, "content_hash");
        if (!entry || !hash) return fail("本机原文缓存损坏");
        out.messages.push_back({*entry, *hash});
    }
    // The file alone doesn't prove that a source was fetched: each one also needs a matching call
    // recorded in the database for the same run, call id and tool. A manifest without sources
    // passes with nothing to check.
    auto conn = database.acquire();
    if (!conn) return fail("无法核验引用调用");
    for (const auto& s : out.sources) {
        auto one = count_matching_citation_invocations(**conn, data_space_id, session_id, run_id, s.tool_call_id, s.tool);
        if (!one) return fail("无法核验引用调用");
        if (!*one) return fail("引用来源缺少对应的成功详情调用");
    }
    return out;
}

// An answer without an id is left out, since its text is stored and looked up by that id.
bool is_checked_answer(const agent_protocol::SessionRecord& record) {
    return record.type == "message" && record.message && record.message->role == "assistant" && !record.id.empty();
}

std::expected<void, std::string> check_oversized_session_line(const fs::path& session_file, std::uintmax_t offset) {
    std::ifstream large(session_file, std::ios::binary);
    // `offset` must be the first byte of the line, as the parser starts there. The file is opened
    // a second time, so the caller's own reading position does not move.
    large.seekg(static_cast<std::streamoff>(offset));
    if (!large) return fail("本机消息不可用");
    return classify_oversized(large);
}

std::expected<std::map<std::string, std::string>, std::string> read_transcript_assistant_texts(
    const fs::path& session_file) {
    auto texts = read_texts(session_file);
    // The log line is fixed and leaves out the reason and the path; the caller still gets the
    // error itself.
    if (!texts) base::append_diagnostic_log_line("[independent-pi] citation transcript read failed");
    return texts;
}

std::expected<CitationPreview, std::string> preview_sealed_citation(const VerifiedManifest& manifest,
                                                                    const fs::path& session_file,
                                                                    std::string_view entry_id,
                                                                    std::string_view target_id) {
    // Checked first because it needs no file: a message that the seal doesn't bind is refused
    // without reading the transcript.
    const auto message = std::find_if(manifest.messages.begin(), manifest.messages.end(),
                                      [&](const BoundMessage& m) { return m.entry_id == entry_id; });
    if (message == manifest.messages.end()) return fail("这条消息没有已核验的引用");
    const auto texts = QM_TRY(read_transcript_assistant_texts(session_file));
    const auto text = texts.find(std::string(entry_id));
    // The hash is taken of the text after leaked markup is stripped, so the sealed hash must come
    // from the same stripped text. A message that is gone from the transcript is treated like a
    // changed one.
    if (text == texts.end() || agent_protocol::session_entry_hash(text->second) != message->content_hash)
        return fail("消息已变化，引用不可用");
    const auto source = std::find_if(manifest.sources.begin(), manifest.sources.end(),
                                     [&](const VerifiedSource& s) { return s.target_id == target_id; });
    if (source == manifest.sources.end()) return fail("该引用不属于此轮");
    // The text shown comes from the verified seal, not from the transcript or a new fetch. The
    // historical flag goes with it for the caller to show.
    return CitationPreview{source->label, source->body, source->historical};
}

}  // namespace qm::independent_pi
