/*
 * Turns one claimed job into a revised style profile, with run_style_learning driving the steps in
 * a fixed order. Settings and the model's readiness come first, then documents, memories and the
 * current profile are read into one prompt, and the reply is parsed against a closed table of
 * values. Statements matching a known name or a case number are removed, and merge writes the rest
 * in a single transaction. That transaction opens only after the model has answered, so evidence
 * is hash-checked before the call and the job's state is checked again after it.
 */
#include "workspace/assistant_style_profile/learning_run.h"

#include <fmt/format.h>

#include "workspace/assistant_style_profile/style_profile.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_records/case_number.h"
#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/regex.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "foundation/settings/v5_settings.h"

namespace qm::assistant_style_profile {

namespace {

using Failure = std::unexpected<StyleLearningFailure>;

Failure failure(std::string_view code, std::string message) {
    return Failure(StyleLearningFailure{std::string(code), std::move(message)});
}
Failure db_failure(std::string_view prefix, const db::DbError& e) {
    return failure("database_failed", std::string(prefix) + e.text());
}

// Head and tail add up to the threshold, so they can't overlap: a 6,001-character body keeps
// characters 1 to 4,000 and 4,002 to 6,001 and loses exactly one. Raising either kept part without
// raising kCutAbove could send some text twice.
constexpr std::size_t kCutAbove = 6000, kKeepHead = 4000, kKeepTail = 2000;
constexpr int64_t kMemoryLimit = 50;

// Exact match of a value within its own dimension: tone accepts firm but not concise, which
// belongs to detail. The table must stay in step with the prompt in instruction_text and with
// kDimensions in learning_trigger.cpp.
bool allowed_value(std::string_view dimension, std::string_view value) {
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table{
        {"detail", {"concise", "balanced", "thorough"}},
        {"conclusion_position", {"conclusion_first", "context_first"}},
        {"analysis_path", {"claim_basis_first", "timeline_first", "issues_first"}},
        {"structure", {"bullets", "narrative"}},
        {"tone", {"restrained", "firm"}}};
    for (const auto& [key, values] : table)
        if (key == dimension)
            for (auto v : values)
                if (v == value) return true;
    return false;
}

// Lets a name typed with spaces match one typed without. It works on whole code points, so
// full-width spaces go too and multi-byte characters stay intact.
std::string without_whitespace(std::string_view text) {
    std::string out;
    for (auto step : core::Utf8Scalars(text))
        if (!core::is_unicode_whitespace(step.scalar)) core::append_utf8(out, step.scalar);
    return out;
}

// Keeps non-ASCII text readable on one line. The replace handler matters: the default one throws
// on invalid UTF-8, and document bodies arrive here as they were stored.
std::string compact(const core::Json& j) { return j.dump(-1, ' ', false, core::Json::error_handler_t::replace); }

struct EvidenceDocument {
    std::string title, body;
};

// Stops at the first version that can't be read, is gone or no longer matches its hash; a partial
// set would not be the evidence the job was queued with.
std::expected<std::vector<EvidenceDocument>, StyleLearningFailure> read_evidence(db::Pool& pool,
                                                                                 const ClaimedStyleProfileJob& job) {
    std::vector<EvidenceDocument> out;
    for (const auto& ref : job.evidence) {
        auto read = [&]() -> db::DbResult<std::optional<EvidenceDocument>> {
            auto conn = QM_TRY(pool.acquire());
            auto stmt = QM_TRY(conn->query(
                "SELECT d.title, v.body FROM workbench_documents d JOIN workbench_document_versions v ON "
                "v.document_id = d.id WHERE d.data_space_id = ?1 AND d.id = ?2 AND v.version = ?3 LIMIT 1",
                job.data_space_id, ref.document_id, ref.version));
            if (!QM_TRY(stmt.step())) return std::optional<EvidenceDocument>();
            EvidenceDocument d;
            d.title = QM_TRY(stmt.get<std::string>(0));
            d.body = QM_TRY(stmt.get<std::string>(1));
            return std::optional<EvidenceDocument>(std::move(d));
        };
        auto row = read();
        if (!row) return failure("evidence_changed", "读取写作风格学习文稿失败：" + row.error().text());
        // The recorded digest is of the whole stored body, so it must be compared before
        // style_evidence_body shortens the text.
        if (!*row || core::sha256_hex((*row)->body) != ref.body_sha256)
            return failure("evidence_changed", "写作风格学习文稿已变化");
        (*row)->body = style_evidence_body((*row)->body);
        out.push_back(std::move(**row));
    }
    return out;
}

// Takes the first column of a query whose only parameter is the data space, skipping NULL rows.
db::DbResult<std::vector<std::string>> read_texts(db::Pool& pool, std::string_view sql, std::string_view space) {
    auto conn = QM_TRY(pool.acquire());
    auto stmt = QM_TRY(conn->query(sql, space));
    std::vector<std::string> out;
    while (QM_TRY(stmt.step())) {
        auto text = QM_TRY(stmt.get<std::optional<std::string>>(0));
        if (text) out.push_back(std::move(*text));
    }
    return out;
}

// Gathers the names and case numbers that must not show up in a learned statement. One failed
// query fails the whole read, because a shorter list would let facts through unnoticed.
std::expected<std::set<std::string>, StyleLearningFailure> read_filter_terms(db::Pool& pool, std::string_view space) {
    struct Read {
        std::string_view sql, prefix;
    };
    std::set<std::string> terms;
    for (const Read& r : {
             Read{"SELECT display_name FROM party_entities WHERE data_space_id = ?1", "读取写作风格过滤用当事人失败："},
             Read{"SELECT name FROM case_contact_rows WHERE data_space_id = ?1", "读取写作风格过滤用联系人别名失败："},
             Read{"SELECT case_number_raw FROM procedures WHERE data_space_id = ?1 AND case_number_raw IS NOT NULL",
                  "读取写作风格过滤用案号失败："},
             Read{"SELECT json_extract(value_json, '$') FROM case_overview_case_element_value_overrides WHERE "
                  "data_space_id = ?1 AND field_name IN ('trial_case_number', 'enforcement_case_number') AND "
                  "json_type(value_json) = 'text'",
                  "读取写作风格过滤用总览案号失败："},
         }) {
        auto texts = read_texts(pool, r.sql, space);
        if (!texts) return db_failure(r.prefix, texts.error());
        terms.insert(texts->begin(), texts->end());
    }
    return terms;
}

// Builds the prompt as fixed rules followed by one line of data. The rules spell out the five
// dimensions and their values, and parse_learned_style_response holds the reply to the same lists,
// so the two must change together.
std::string instruction_text(const ClaimedStyleProfileJob& job, const std::optional<std::string>& soul,
                             const std::vector<std::string>& memories, const std::optional<StyleProfileView>& view,
                             const std::vector<EvidenceDocument>& documents) {
    core::Json docs = core::Json::array();
    for (const auto& d : documents) docs.push_back(core::Json{{"body", d.body}, {"title", d.title}});
    core::Json mems = core::Json::array();
    for (const auto& m : memories) mems.push_back(m);
    // Free text goes in as JSON, which escapes quotes and line breaks and so keeps the data on one
    // line. An absent style or profile is the bare word null, distinct from an empty string.
    const std::string data = fmt::format(
        "样本总数={}；本次近期文稿={}；用户手写风格={}；已确认记忆={}；当前画像={}；文稿={}", job.document_count,
        job.evidence.size(), soul ? compact(core::Json(*soul)) : std::string("null"), compact(mems),
        view ? compact(style_profile_view_json(*view)) : std::string("null"), compact(docs));
    return "你只根据多份已保存文稿总结写作倾向，不从单次修改推出规则，不评价排版。\n"
           "只能判断五项：detail、conclusion_position、analysis_path、structure、tone。\n"
           "取值分别只能是：concise/balanced/thorough；conclusion_first/context_first；\n"
           "claim_basis_first/timeline_first/issues_first；bullets/narrative；restrained/firm。\n"
           "证据不足以判断某项时 value 和 statement 都返回 null，不得猜测。statement 用律师能直接看懂的一句中文描述倾向，"
           "不写成命令。\n"
           "statement 只写写作倾向，不得出现人名、单位名、案号、金额、日期、地名或具体案件事实；写不干净就把 statement 设为 "
           "null。\n"
           "输出严格 JSON："
           "{\"dimensions\":[{\"dimension\":\"detail\",\"value\":null,\"statement\":null}]}，且五项各出现一次。\n"
           "用户手写的全局工作风格只用于帮助理解，绝不能改写。已确认的具体记忆优先于本画像。\n" +
           data;
}

// The merge: one write transaction; a locked dimension is never read for
// change and its update carries the lock as a condition too.
std::expected<void, StyleLearningFailure> merge(db::Pool& pool, const ClaimedStyleProfileJob& job,
                                                const std::vector<LearnedStyleDimension>& answer,
                                                const std::set<std::string>& terms, const std::string& now) {
    // Immediate mode takes SQLite's write lock at once, so the job check and the stored dimensions
    // read below can't be outdated by another writer before the updates. Every failure returns
    // ahead of commit(), so a half-finished merge is not committed.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return db_failure("开始修订写作风格画像失败：", txn.error());
    db::Connection& c = txn->conn();
    // A profile cleared while the model was answering has dropped this job:
    // what was learned from the old evidence must not come back.
    {
        auto stmt = c.query("SELECT 1 FROM assistant_style_profile_jobs WHERE id = ?1 AND state = 'running'", job.id);
        if (!stmt) return db_failure("读取待修订写作风格失败：", stmt.error());
        auto row = stmt->step();
        if (!row) return db_failure("读取待修订写作风格失败：", row.error());
        if (!*row) return failure("evidence_changed", "写作风格学习任务状态已变化");
    }
    const int64_t evidence = static_cast<int64_t>(job.evidence.size());
    std::vector<StyleProfileDiff> diff;
    for (const auto& d : answer) {
        std::optional<std::string> proposed;
        if (d.statement) {
            auto valid = validate_style_statement(*d.statement);
            if (!valid) return failure("protocol_failed", "写作风格学习维度取值无效");
            proposed = std::move(*valid);
        }
        // Nothing was concluded about this dimension, so the stored text and value stay; a null
        // answer does not erase earlier learning.
        if (!proposed && !d.value) continue;
        struct Stored {
            std::optional<std::string> value;
            std::string statement;
            int64_t locked = 0;
        };
        auto read = [&]() -> db::DbResult<std::optional<Stored>> {
            auto stmt = QM_TRY(c.query("SELECT value, statement, user_locked FROM assistant_style_profile_dimensions "
                                       "WHERE data_space_id = ?1 AND dimension = ?2",
                                       job.data_space_id, d.dimension));
            if (!QM_TRY(stmt.step())) return std::optional<Stored>();
            Stored s;
            s.value = QM_TRY(stmt.get<std::optional<std::string>>(0));
            s.statement = QM_TRY(stmt.get<std::string>(1));
            s.locked = QM_TRY(stmt.get<int64_t>(2));
            return std::optional<Stored>(std::move(s));
        };
        auto stored = read();
        if (!stored) return db_failure("读取待修订写作风格失败：", stored.error());
        if (!*stored) return failure("database_failed", "写作风格维度缺失");
        const Stored& s = **stored;
        // With no statement of its own the answer keeps the stored one, unless that text now
        // matches a filter term, for instance a party added since it was learned; then it falls
        // back to the placeholder. So an answer of tone=firm whose statement was dropped still
        // updates the value while the old wording stays.
        std::string next = proposed ? *proposed
                           : statement_mentions_case_fact(s.statement, terms) ? std::string(kStillObserving)
                                                                               : s.statement;
        if (s.locked == 1 || (next == s.statement && d.value == s.value)) continue;
        auto r = c.execute(
            "UPDATE assistant_style_profile_dimensions SET value = ?1, statement = ?2, origin = 'learned', "
            "user_locked = 0, evidence_count = ?3, updated_at = ?4 WHERE data_space_id = ?5 AND dimension = ?6 AND "
            "user_locked = 0",
            d.value, next, evidence, now, job.data_space_id, d.dimension);
        if (!r) return db_failure("修订写作风格维度失败：", r.error());
        // Only changed wording goes into the diff; a change of value alone is saved without an
        // entry. An old text of kStillObserving is recorded as no previous text.
        if (next != s.statement)
            diff.push_back(StyleProfileDiff{d.dimension, std::string(style_dimension_label(d.dimension).value_or("")),
                                            s.statement == kStillObserving ? std::nullopt
                                                                           : std::optional<std::string>(s.statement),
                                            next});
    }
    const std::string diff_json = compact(style_profile_diff_json(diff));
    // Runs even when no dimension changed, so the revision still rises and the previous diff is
    // replaced. Setting last_learned_at also ends the first-run case in trigger_style_learning,
    // where a profile without it is due whatever the strides say.
    if (auto r = c.execute("UPDATE assistant_style_profiles SET last_evidence_count = ?1, last_diff_json = ?2, "
                           "last_learned_at = ?3, revision = revision + 1, updated_at = ?3 WHERE data_space_id = ?4",
                           evidence, diff_json, now, job.data_space_id);
        !r)
        return db_failure("保存写作风格画像修订失败：", r.error());
    if (auto done = txn->commit(); !done) return db_failure("提交写作风格画像修订失败：", done.error());
    return {};
}

}  // namespace

// run_style_learning reaches the model only through these two hooks. An error while preparing the
// client counts as not ready, not as a failure.
StyleLearningModel gateway_style_learning_model() {
    StyleLearningModel model;
    model.ready = [](const llm_gateway::LlmProviderProfile& profile) {
        auto prepared = llm_gateway::prepare_direct_llm_client(profile);
        return prepared && *prepared == llm_gateway::DirectClientReadiness::Ready;
    };
    model.complete = [](const llm_gateway::ChatCompletionRequest& request) {
        return llm_gateway::complete_chat_via_gateway(request);
    };
    return model;
}

std::string style_evidence_body(std::string_view body) {
    const std::size_t n = core::count_scalars(body);
    if (n <= kCutAbove) return std::string(body);
    std::string out(core::prefix_scalars(body, kKeepHead));
    out += "\n\n[中间内容未送入本次风格观察]\n\n";
    // The tail starts at code point n - 2,000, turned into a byte offset so the cut can't split a
    // character. For n = 10,000 that is code point 8,000, and the middle 4,000 are left out.
    out += body.substr(core::byte_offset_of_scalar(body, n - kKeepTail));
    return out;
}

// Accepts the reply only as a whole: one bad entry fails it all, so merge never sees a partial
// answer. On success there are exactly five entries in the model's order, and any statement comes
// with an allowed value.
std::expected<std::vector<LearnedStyleDimension>, std::string> parse_learned_style_response(std::string_view answer) {
    std::string_view text = core::trim_unicode_whitespace(answer);
    // The longer marker is tested first, otherwise the word json would be left in front of the
    // object and break the parse. Fences are optional on either end, so a bare object passes as
    // well.
    if (text.size() >= 7 && text.starts_with("```json")) text.remove_prefix(7);
    else if (text.size() >= 3 && text.starts_with("```")) text.remove_prefix(3);
    if (text.size() >= 3 && text.ends_with("```")) text.remove_suffix(3);
    text = core::trim_unicode_whitespace(text);
    const std::string bad = "写作风格学习返回格式无效：";
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(bad + parsed.error().text());
    if (!parsed->is_object()) return std::unexpected(bad + "invalid type, expected an object");
    const auto list = parsed->find("dimensions");
    if (list == parsed->end()) return std::unexpected(bad + "missing field `dimensions`");
    if (!list->is_array()) return std::unexpected(bad + "invalid type for `dimensions`, expected a sequence");
    std::vector<LearnedStyleDimension> out;
    for (const auto& e : *list) {
        if (!e.is_object()) return std::unexpected(bad + "invalid type for a dimension, expected an object");
        const auto key = e.find("dimension");
        if (key == e.end()) return std::unexpected(bad + "missing field `dimension`");
        if (!key->is_string() || !style_dimension_label(key->get<std::string>()))
            return std::unexpected(bad + "unknown variant for `dimension`");
        LearnedStyleDimension d;
        d.dimension = key->get<std::string>();
        for (auto [name, slot] : {std::pair{"value", &d.value}, std::pair{"statement", &d.statement}}) {
            const auto v = e.find(name);
            if (v == e.end() || v->is_null()) continue;
            if (!v->is_string()) return std::unexpected(bad + fmt::format("invalid type for `{}`", name));
            *slot = v->get<std::string>();
        }
        out.push_back(std::move(d));
    }
    std::set<std::string> seen;
    for (const auto& d : out) {
        if (!seen.insert(d.dimension).second) return std::unexpected(std::string("写作风格学习返回了重复维度"));
        // Three shapes pass: both fields empty, a value alone, or a value with a non-blank
        // statement within kMaxStatementChars. A statement without a value is refused, since merge
        // would store its text beside a null value.
        const bool ok = d.value ? allowed_value(d.dimension, *d.value) &&
                                      (!d.statement || (!core::is_blank(*d.statement) &&
                                                        core::count_scalars(*d.statement) <= kMaxStatementChars))
                                : !d.statement;
        if (!ok) return std::unexpected(std::string("写作风格学习维度取值无效"));
    }
    // Repeats were refused above, so this counts distinct dimensions, and a reply naming only four
    // fails.
    if (seen.size() != 5) return std::unexpected(std::string("写作风格学习必须返回五个维度"));
    return out;
}

// Tries each term as stored and again with whitespace removed on both sides, so the term "A B"
// also finds "AB". The check leans toward dropping: a plain substring match is enough.
bool statement_mentions_case_fact(std::string_view statement, const std::set<std::string>& terms) {
    if (case_records::case_number_regex().is_match(statement)) return true;
    const std::string compact_statement = without_whitespace(statement);
    for (const auto& term : terms) {
        // Terms under two characters, the empty string among them, are skipped: find would match
        // an empty term everywhere and a single character in much ordinary prose.
        if (core::count_scalars(term) >= 2 && statement.find(term) != std::string_view::npos) return true;
        const std::string t = without_whitespace(term);
        if (core::count_scalars(t) >= 2 && compact_statement.find(t) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> drop_fact_statements(std::vector<LearnedStyleDimension>& dimensions,
                                              const std::set<std::string>& terms) {
    std::vector<std::string> dropped;
    for (auto& d : dimensions)
        if (d.statement && statement_mentions_case_fact(*d.statement, terms)) {
            d.statement.reset();
            dropped.push_back(d.dimension);
        }
    return dropped;
}

StyleLearningResult run_style_learning(db::Pool& pool, const base::V5Paths& paths, const ClaimedStyleProfileJob& job,
                                       const StyleLearningModel& model) {
    auto v5 = settings::load_v5_settings(paths, paths.variant);
    if (!v5) return failure("settings_unavailable", v5.error().text());
    const std::optional<std::string> soul = v5->migrated ? v5->migrated->ai.ai_soul_md : std::nullopt;
    const auto profile = llm_gateway::default_deepseek_profile(llm_gateway::llm_service_bases(&*v5));
    // Asked before any document is read, so without a usable model no evidence is loaded. The
    // caller gets an outcome, not a failure, and an empty ready hook counts the same way.
    if (!model.ready || !model.ready(profile)) return StyleLearningOutcome::CredentialUnavailable;

    auto documents = read_evidence(pool, job);
    if (!documents) return Failure(std::move(documents.error()));

    auto memories = read_texts(pool,
                               "SELECT content FROM assistant_memories WHERE data_space_id = ?1 AND status = 'active' "
                               "AND category <> 'needs_review' ORDER BY updated_at DESC, id DESC LIMIT 50",
                               job.data_space_id);
    if (!memories) return failure("database_failed", memories.error().text());
    // The SQL spells the limit out as 50. Changing kMemoryLimit stops the build here, as a prompt
    // to change the query and kMemorySignatureLimit with it.
    static_assert(kMemoryLimit == 50);

    auto view = load_style_profile_view(pool, job.data_space_id);
    if (!view) return failure("database_failed", view.error());

    llm_gateway::ChatCompletionRequest request;
    request.profile = profile;
    request.request_profile = llm_gateway::vendor_request_profile("deepseek", profile.endpoint, profile.model);
    request.messages = {llm_gateway::chat_user_message(instruction_text(job, soul, *memories, *view, *documents))};
    request.max_tokens = 2000;
    request.temperature = 0;
    request.json_mode = true;
    request.thinking = llm_gateway::ThinkingIntent::Off;
    request.timeout_override = 60;
    auto reply = model.complete(request);
    if (!reply)
        return failure("model_unavailable",
                       fmt::format("{}: {}", llm_gateway::llm_error_kind_name(reply.error().kind), reply.error().message));

    auto answer = parse_learned_style_response(reply->content);
    if (!answer) return failure("protocol_failed", std::move(answer.error()));

    const std::string now = core::now_rfc3339();
    // merge updates rows without inserting them, so the profile must exist first. An existing one
    // keeps its observation start; now is used only for a new one.
    if (auto ensured = ensure_style_profile(pool, job.data_space_id, now); !ensured)
        return failure("database_failed", std::move(ensured.error()));

    // Read after the reply, so names entered while the model was answering are filtered too. The
    // same set goes to merge, which applies it to the stored statements.
    auto terms = read_filter_terms(pool, job.data_space_id);
    if (!terms) return Failure(std::move(terms.error()));
    const auto dropped = drop_fact_statements(*answer, *terms);
    if (!dropped.empty()) {
        std::string keys;
        for (const auto& k : dropped) keys += (keys.empty() ? "" : ",") + k;
        // Logs only the number and the dimension keys, such as detail,tone, and not the dropped
        // text, which matched a name or a case number.
        base::append_diagnostic_log_line(
            fmt::format("[style-profile] dropped_fact_statements count={} dimensions={}", dropped.size(), keys));
    }
    if (auto merged = merge(pool, job, *answer, *terms, now); !merged) return Failure(std::move(merged.error()));
    return StyleLearningOutcome::Learned;
}

}  // namespace qm::assistant_style_profile
