/*
 * Turns stored consultation rows into typed records and those records into JSON views, and holds
 * the text checks and the error codes and messages that go with them. Rows pass through private
 * readers that take columns by position, parse the JSON columns and refuse content they do not
 * recognise, so a caller gets a whole record or a ConsultationError. The detail loader builds on
 * the same readers and SQL fragments as the narrower loaders, which keeps their column orders tied
 * together. The manual edit flags and the speakers each rest on one table that serves both writing
 * and parsing. The functions keep no state between calls; connections come from the pool passed
 * in.
 */
#include "desks/consultation/records.h"

#include "foundation/core/error.h"
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "models/live_assist/text_rules.h"

namespace qm::consultation {

using Kind = ConsultationError::Kind;

// Two kinds share one code here: GuidanceInvalid also answers "fast_line_protocol_failed". A
// caller that needs to tell them apart has to look at `kind` or at the message, not at the code.
std::string_view ConsultationError::code() const {
    switch (kind) {
        case Kind::InvalidInput: return "invalid_input";
        case Kind::NotFound: return "not_found";
        case Kind::StaleRevision: return "stale_revision";
        case Kind::FastLineUnavailable: return "fast_line_unavailable";
        case Kind::FastLineProtocolFailed:
        case Kind::GuidanceInvalid: return "fast_line_protocol_failed";
        case Kind::PersistenceFailed: return "persistence_failed";
        case Kind::EngagementNotConfirmed: return "engagement_not_confirmed";
        case Kind::InvalidTargetRoot: return "invalid_target_root";
        case Kind::InvalidClassification: return "invalid_classification";
        case Kind::MaterialCopyFailed: return "material_copy_failed";
        case Kind::TargetNotEmpty: return "target_not_empty";
    }
    // Reached only when `kind` holds a value outside the enumerators. The switch has no default
    // label, so a compiler with switch warnings on can point out a newly added kind that lacks a
    // case.
    return "persistence_failed";
}

// `detail` is appended as given, after the colon, for the kinds whose text ends in one. For the
// other kinds a detail that was set is ignored and does not reach the reader.
std::string ConsultationError::message() const {
    switch (kind) {
        case Kind::InvalidInput: return "咨询输入无效";
        case Kind::NotFound: return "咨询不存在或不属于当前数据空间";
        case Kind::StaleRevision: return "咨询状态 revision 已变化";
        case Kind::FastLineUnavailable: return "接谈提示需要在设置里配置 DeepSeek，当前未配置";
        case Kind::FastLineProtocolFailed: return "接谈提示未能按约定返回，请继续参考上一版内容";
        case Kind::GuidanceInvalid: return "接谈提示 guidance 字段无效：" + detail;
        case Kind::PersistenceFailed: return "咨询持久化失败";
        case Kind::EngagementNotConfirmed: return "尚未确认委托，不能转为案件";
        case Kind::InvalidTargetRoot: return "目标案件文件夹无效：" + detail;
        case Kind::InvalidClassification: return "案件分类无效";
        case Kind::MaterialCopyFailed: return "复制接谈成果到新案失败：" + detail;
        case Kind::TargetNotEmpty: return "目标文件夹不是空的，请选择一个空文件夹或新建一个文件夹";
    }
    return "咨询持久化失败";
}

// Returning std::unexpected rather than a result lets one helper serve functions of every
// ConsultationResult<T>, since it converts to each of them.
std::unexpected<ConsultationError> consultation_failure(Kind kind, std::string detail) {
    return std::unexpected(ConsultationError{kind, std::move(detail)});
}

namespace {

// Replaces a database or parsing error by the plain kind with an empty detail, so the underlying
// cause is not passed on to the caller.
std::unexpected<ConsultationError> persistence() { return consultation_failure(Kind::PersistenceFailed); }

// Works on decoded scalars, not bytes, because UTF-8 continuation bytes overlap the range
// 0x7F..0x9F. For example U+4E00 is stored as E4 B8 80; a byte test would take its last byte for a
// control character. Tab and line feed lie below 0x20 and therefore count as control characters
// too.
bool has_control(std::string_view text) {
    for (auto step : core::Utf8Scalars(text))
        if (step.scalar < 0x20 || (step.scalar >= 0x7f && step.scalar <= 0x9f)) return true;
    return false;
}

}  // namespace

// Trimming comes before the control test, so a line feed at either end is dropped while one inside
// is refused: "\nabc\n" gives "abc", but "a\nbc" fails with InvalidInput.
ConsultationResult<std::string> clean_consultation_text(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (t.empty() || has_control(t)) return consultation_failure(Kind::InvalidInput);
    return std::string(t);
}

// A present but blank text is an error, not a way of saying "absent": only nullopt in gives
// nullopt out.
ConsultationResult<std::optional<std::string>> clean_optional_consultation_text(const std::optional<std::string>& text) {
    if (!text) return std::optional<std::string>();
    return std::optional<std::string>(QM_TRY(clean_consultation_text(*text)));
}

// Looser than clean_consultation_text, so that a statement may span several lines: " a\nb " is
// accepted and keeps its outer spaces. The trimmed view serves only the blank test.
ConsultationResult<std::string> validate_turn_text(std::string_view text) {
    if (core::trim_unicode_whitespace(text).empty() || text.find('\0') != std::string_view::npos)
        return consultation_failure(Kind::InvalidInput);
    return std::string(text);
}

// Json is the ordered variant of the library and keeps members in insertion order, so equal
// objects built in different orders would otherwise give different texts. With sorting,
// {"b":1,"a":2} and {"a":2,"b":1} both become {"a":2,"b":1}.
std::string stored_json_text(const Json& value) { return core::to_json_text(core::with_sorted_keys(value)); }

// ---------------------------------------------------------------- flags

namespace {

// Pairs a JSON key with a pointer to the flag it stands for, so that writing and parsing can loop
// over one table instead of naming each flag twice.
struct FlagField {
    std::string_view key;
    bool ConsultationManualEditFlags::*member;
};
// The order here is the order of keys in the output. A flag added to the struct but not here would
// be neither written nor parsed. Renaming a key makes the parser refuse stored texts that still
// hold the old one.
constexpr FlagField kFlagFields[] = {
    {"clarifiedFacts", &ConsultationManualEditFlags::clarified_facts},
    {"checklistState", &ConsultationManualEditFlags::checklist_state},
    {"provisionalLegalRelationship", &ConsultationManualEditFlags::provisional_legal_relationship},
    {"verifiedCauseOfAction", &ConsultationManualEditFlags::verified_cause_of_action},
    {"statutes", &ConsultationManualEditFlags::statutes},
    {"clientName", &ConsultationManualEditFlags::client_name},
    {"opposingParty", &ConsultationManualEditFlags::opposing_party},
    {"causeOfAction", &ConsultationManualEditFlags::cause_of_action},
    {"legalRelationship", &ConsultationManualEditFlags::legal_relationship},
    {"claimAmount", &ConsultationManualEditFlags::claim_amount},
    {"background", &ConsultationManualEditFlags::background},
};

}  // namespace

// Every flag in the table is written, the false ones included, so the object has the same keys
// whatever is set.
Json manual_edit_flags_value(const ConsultationManualEditFlags& flags) {
    Json out = Json::object();
    for (const auto& f : kFlagFields) out[std::string(f.key)] = flags.*f.member;
    return out;
}

// Keeps the table's key order; unlike stored_json_text it does not sort the keys.
std::string manual_edit_flags_json(const ConsultationManualEditFlags& flags) {
    return core::to_json_text(manual_edit_flags_value(flags));
}

// Keys missing from the text leave their flag false, so "{}" parses to a set with nothing marked.
// Malformed JSON or a value that is not an object gives nullopt, which read_state treats as a
// failed read.
std::optional<ConsultationManualEditFlags> parse_manual_edit_flags(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    ConsultationManualEditFlags flags;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const FlagField* field = nullptr;
        for (const auto& f : kFlagFields)
            if (f.key == it.key()) field = &f;
        // One unknown key or non-boolean value refuses the whole text, and the flags gathered so
        // far are discarded: {"statutes":1} gives nullopt, not a set with the entry skipped.
        if (!field || !it.value().is_boolean()) return std::nullopt;
        flags.*field->member = it.value().get<bool>();
    }
    return flags;
}

// ---------------------------------------------------------------- speakers

namespace {
// Position is meaning: each text must stand at the index of its enumerator in ConsultationSpeaker,
// as both conversions below cast between the two. "judge" is at index 3, the value of
// ConsultationSpeaker::judge. Change the enum and this list together.
constexpr std::string_view kSpeakers[] = {"client", "lawyer", "opposing", "judge", "clerk", "witness", "other"};
}

// Indexes without a range check, so `s` must be one of the declared enumerators.
std::string_view speaker_text(ConsultationSpeaker s) { return kSpeakers[static_cast<int>(s)]; }

// The match is exact and case-sensitive: "client" gives the first enumerator, "Client" gives
// nullopt.
std::optional<ConsultationSpeaker> parse_speaker(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kSpeakers); ++i)
        if (kSpeakers[i] == text) return static_cast<ConsultationSpeaker>(i);
    return std::nullopt;
}

// ---------------------------------------------------------------- views

namespace {
// An absent value becomes an explicit null, so its key stays in the object and readers of the view
// find the same keys in every record.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

// The nested braces become an object because each entry is a pair that begins with a string; an
// entry of another shape would turn the whole value into an array. Keys appear in the order
// written here.
Json to_json(const ConsultationSummary& v) {
    return Json{{"consultationId", v.consultation_id}, {"title", v.title},
                {"workspaceId", v.workspace_id},       {"revision", v.revision},
                {"workspaceRevision", v.workspace_revision}, {"archivedAt", opt(v.archived_at)},
                {"createdAt", v.created_at},           {"updatedAt", v.updated_at}};
}

// Several keys, clientName and background among them, also occur in the state view. The two sets
// are read from different tables, consultation_profile and consultation_state, so neither view
// stands in for the other.
Json to_json(const ConsultationProfile& v) {
    return Json{{"clientName", v.client_name},
                {"opposingParty", opt(v.opposing_party)},
                {"causeOfAction", opt(v.cause_of_action)},
                {"legalRelationship", opt(v.legal_relationship)},
                {"claimAmount", opt(v.claim_amount)},
                {"background", opt(v.background)},
                {"engagementConfirmedAt", opt(v.engagement_confirmed_at)},
                {"sessionKind", v.session_kind},
                {"convertedCaseId", opt(v.converted_case_id)},
                {"convertedAt", opt(v.converted_at)},
                {"revision", v.revision},
                {"createdAt", v.created_at},
                {"updatedAt", v.updated_at}};
}

// The checklist and the statutes are already parsed values and are nested as JSON, not as quoted
// text. The flags go in as an object for the same reason, through manual_edit_flags_value and not
// manual_edit_flags_json.
Json to_json(const ConsultationState& v) {
    return Json{{"clarifiedFacts", v.clarified_facts},
                {"checklistState", v.checklist_state},
                {"provisionalLegalRelationship", opt(v.provisional_legal_relationship)},
                {"verifiedCauseOfAction", opt(v.verified_cause_of_action)},
                {"statutes", v.statutes},
                {"clientName", v.client_name},
                {"opposingParty", opt(v.opposing_party)},
                {"causeOfAction", opt(v.cause_of_action)},
                {"legalRelationship", opt(v.legal_relationship)},
                {"claimAmount", opt(v.claim_amount)},
                {"background", opt(v.background)},
                {"manualEditFlags", manual_edit_flags_value(v.manual_edit_flags)},
                {"revision", v.revision},
                {"createdAt", v.created_at},
                {"updatedAt", v.updated_at}};
}

Json to_json(const ConsultationSession& v) {
    return Json{{"sessionId", v.session_id},     {"sessionKind", v.session_kind}, {"roundSeq", v.round_seq},
                {"title", v.title},              {"startedAt", v.started_at},     {"endedAt", opt(v.ended_at)},
                {"summaryArtifactId", opt(v.summary_artifact_id)}};
}

// The speaker is put out as the text held in the record, with no check here; for stored turns
// read_turn has already tested it against kSpeakers.
Json to_json(const ConsultationTurn& v) {
    return Json{{"turnId", v.turn_id},
                {"sessionId", opt(v.session_id)},
                {"turnSeq", v.turn_seq},
                {"speaker", v.speaker},
                {"speakerLabel", opt(v.speaker_label)},
                {"statement", v.statement},
                {"digest", opt(v.digest)},
                {"interruptsTurnId", opt(v.interrupts_turn_id)},
                {"promptSnapshot", v.prompt_snapshot},
                {"createdAt", v.created_at}};
}

// Both lists start as arrays, so a consultation without rounds or turns shows [] and not null. The
// order of the vectors is kept.
Json to_json(const ConsultationDetail& v) {
    Json sessions = Json::array(), turns = Json::array();
    for (const auto& s : v.sessions) sessions.push_back(to_json(s));
    for (const auto& t : v.turns) turns.push_back(to_json(t));
    return Json{{"summary", to_json(v.summary)},
                {"profile", to_json(v.profile)},
                {"state", to_json(v.state)},
                {"sessions", std::move(sessions)},
                {"turns", std::move(turns)}};
}

// ---------------------------------------------------------------- reads

namespace {

// The text ends inside its WHERE clause so that callers can append further " AND ..." conditions;
// ?1 is taken by the data space, and ?2 is the next free parameter. The joins are inner joins: a
// consultation that lacks its revision, profile, state or case workspace row yields no summary at
// all. A case with a primary classification is left out as well. The column order must match
// read_summary.
constexpr std::string_view kSummarySql =
    "SELECT case_file.id, case_file.title, workspace.id, revision.current_revision, workspace.revision, "
    "case_file.archived_at, case_file.created_at, case_file.updated_at FROM case_files AS case_file "
    "JOIN case_domain_revisions AS revision ON revision.case_file_id = case_file.id AND revision.data_space_id = "
    "case_file.data_space_id "
    "JOIN consultation_profile AS profile ON profile.case_id = case_file.id AND profile.data_space_id = "
    "case_file.data_space_id "
    "JOIN consultation_state AS state ON state.case_id = case_file.id AND state.data_space_id = "
    "case_file.data_space_id "
    "JOIN workbench_workspaces AS workspace ON workspace.scope_kind = 'case' AND workspace.case_id = case_file.id "
    "AND workspace.data_space_id = case_file.data_space_id "
    "WHERE case_file.data_space_id = ?1 AND case_file.matter_kind = 'consultation' AND case_file.scenario = "
    "'consultation' AND case_file.primary_classification IS NULL";

// Reads by position, 0 to 7, in the column order of kSummarySql. Index 3 is the case's domain
// revision and index 4 the workspace's; both are integers, so swapping them would raise no type
// error.
db::DbResult<ConsultationSummary> read_summary(db::Statement& st) {
    ConsultationSummary s;
    s.consultation_id = QM_TRY(st.get<std::string>(0));
    s.title = QM_TRY(st.get<std::string>(1));
    s.workspace_id = QM_TRY(st.get<std::string>(2));
    s.revision = QM_TRY(st.get<std::int64_t>(3));
    s.workspace_revision = QM_TRY(st.get<std::int64_t>(4));
    s.archived_at = QM_TRY(st.get<std::optional<std::string>>(5));
    s.created_at = QM_TRY(st.get<std::string>(6));
    s.updated_at = QM_TRY(st.get<std::string>(7));
    return s;
}

// read_state takes these columns by position, so a column added or moved here needs its indexes
// changed there.
constexpr std::string_view kStateColumns =
    "clarified_facts_json, checklist_state_json, provisional_legal_relationship, verified_cause_of_action, "
    "statutes_json, client_name, opposing_party, cause_of_action, legal_relationship, claim_amount, background, "
    "manual_edit_flags_json, revision, created_at, updated_at";

// Expects a statement already standing on a row that was selected with kStateColumns. It works in
// two stages, first the plain columns, then the JSON ones.
ConsultationResult<ConsultationState> read_state(db::Statement& st) {
    // The lambda gives QM_TRY a function to return from whose error type is the database's own;
    // the single test after it turns any such error into PersistenceFailed. The JSON columns are
    // set aside as raw text until then.
    auto raw = [&]() -> db::DbResult<std::pair<ConsultationState, std::array<std::string, 4>>> {
        ConsultationState s;
        std::array<std::string, 4> texts;
        texts[0] = QM_TRY(st.get<std::string>(0));
        texts[1] = QM_TRY(st.get<std::string>(1));
        s.provisional_legal_relationship = QM_TRY(st.get<std::optional<std::string>>(2));
        s.verified_cause_of_action = QM_TRY(st.get<std::optional<std::string>>(3));
        // The slots in `texts` are not column numbers: slots 0, 1, 2 and 3 hold columns 0, 1, 4
        // and 11.
        texts[2] = QM_TRY(st.get<std::string>(4));
        s.client_name = QM_TRY(st.get<std::string>(5));
        s.opposing_party = QM_TRY(st.get<std::optional<std::string>>(6));
        s.cause_of_action = QM_TRY(st.get<std::optional<std::string>>(7));
        s.legal_relationship = QM_TRY(st.get<std::optional<std::string>>(8));
        s.claim_amount = QM_TRY(st.get<std::optional<std::string>>(9));
        s.background = QM_TRY(st.get<std::optional<std::string>>(10));
        texts[3] = QM_TRY(st.get<std::string>(11));
        s.revision = QM_TRY(st.get<std::int64_t>(12));
        s.created_at = QM_TRY(st.get<std::string>(13));
        s.updated_at = QM_TRY(st.get<std::string>(14));
        return std::pair{std::move(s), std::move(texts)};
    }();
    if (!raw) return persistence();
    auto& [s, texts] = *raw;
    auto facts = core::parse_json(texts[0]);
    auto checklist = core::parse_json(texts[1]);
    auto statutes = core::parse_json(texts[2]);
    auto flags = parse_manual_edit_flags(texts[3]);
    // The facts must be an array, and the loop below requires each item to be a string. The
    // checklist and statutes need only be well-formed JSON, so code that uses them cannot rely on
    // a particular shape. The flags follow the strict rules of parse_manual_edit_flags.
    if (!facts || !facts->is_array() || !checklist || !statutes || !flags) return persistence();
    for (const auto& f : *facts) {
        if (!f.is_string()) return persistence();
        s.clarified_facts.push_back(f.get<std::string>());
    }
    s.checklist_state = std::move(*checklist);
    s.statutes = std::move(*statutes);
    s.manual_edit_flags = *flags;
    // `s` names a part of `raw` and is not a local variable of its own, so without the explicit
    // move the return would copy the record.
    return std::move(s);
}

// read_turn depends on this order. The column client_statement fills the record's `statement`,
// whoever the speaker was.
constexpr std::string_view kTurnColumns =
    "id, session_id, turn_seq, speaker, speaker_label, client_statement, digest, interrupts_turn_id, "
    "prompt_snapshot_json, created_at";

// Needs a statement standing on a row selected with kTurnColumns. `snapshot` is declared outside
// the lambda because its text is parsed only after the plain columns have been read.
ConsultationResult<ConsultationTurn> read_turn(db::Statement& st) {
    std::string snapshot;
    auto raw = [&]() -> db::DbResult<ConsultationTurn> {
        ConsultationTurn t;
        t.turn_id = QM_TRY(st.get<std::string>(0));
        t.session_id = QM_TRY(st.get<std::optional<std::string>>(1));
        t.turn_seq = QM_TRY(st.get<std::int64_t>(2));
        t.speaker = QM_TRY(st.get<std::string>(3));
        t.speaker_label = QM_TRY(st.get<std::optional<std::string>>(4));
        t.statement = QM_TRY(st.get<std::string>(5));
        t.digest = QM_TRY(st.get<std::optional<std::string>>(6));
        t.interrupts_turn_id = QM_TRY(st.get<std::optional<std::string>>(7));
        snapshot = QM_TRY(st.get<std::string>(8));
        t.created_at = QM_TRY(st.get<std::string>(9));
        return t;
    }();
    // The parsed speaker is used only as a test, and the record keeps the stored text. The test of
    // `raw` has to come first, since the second one reads through it.
    if (!raw || !parse_speaker(raw->speaker)) return persistence();
    auto parsed = core::parse_json(snapshot);
    if (!parsed) return persistence();
    raw->prompt_snapshot = std::move(*parsed);
    return std::move(*raw);
}

}  // namespace

// One row that cannot be read fails the whole list; no shortened list is given back. A data space
// without consultations gives an empty vector, not NotFound.
ConsultationResult<std::vector<ConsultationSummary>> list_consultation_summaries(db::Pool& pool,
                                                                                 std::string_view data_space_id,
                                                                                 bool include_archived) {
    auto conn = pool.acquire();
    if (!conn) return persistence();
    std::string sql(kSummarySql);
    // An archive mark on either the case or its workspace is enough to hide the consultation,
    // though the summary record carries only the case's mark.
    if (!include_archived) sql += " AND case_file.archived_at IS NULL AND workspace.archived_at IS NULL";
    // The id settles ties, so consultations with the same update time keep a fixed order between
    // calls.
    sql += " ORDER BY case_file.updated_at DESC, case_file.id";
    auto st = (*conn)->query(sql, data_space_id);
    if (!st) return persistence();
    std::vector<ConsultationSummary> out;
    while (true) {
        // A step has three outcomes: an error, success without a row at the end, and success with
        // a row. The outer test must precede the inner one, or a failed read could not be told
        // from the end of the list.
        auto row = st->step();
        if (!row) return persistence();
        if (!*row) break;
        auto s = read_summary(*st);
        if (!s) return persistence();
        out.push_back(std::move(*s));
    }
    return out;
}

// Looks at the state table alone: it checks neither the form of the id nor the joins and filters
// of kSummarySql. A caller that needs those gets them from load_consultation_detail.
ConsultationResult<ConsultationState> load_consultation_state(db::Pool& pool, std::string_view data_space_id,
                                                              std::string_view consultation_id) {
    auto conn = pool.acquire();
    if (!conn) return persistence();
    auto st = (*conn)->query("SELECT " + std::string(kStateColumns) +
                                 " FROM consultation_state WHERE data_space_id = ?1 AND case_id = ?2",
                             data_space_id, consultation_id);
    if (!st) return persistence();
    auto row = st->step();
    if (!row) return persistence();
    if (!*row) return consultation_failure(Kind::NotFound);
    return read_state(*st);
}

// All three ids must match one row, so a turn that belongs to another consultation or data space
// gives NotFound, the same as one that does not exist.
ConsultationResult<ConsultationTurn> load_consultation_turn(db::Pool& pool, std::string_view data_space_id,
                                                            std::string_view consultation_id,
                                                            std::string_view turn_id) {
    auto conn = pool.acquire();
    if (!conn) return persistence();
    auto st = (*conn)->query("SELECT " + std::string(kTurnColumns) +
                                 " FROM consultation_turns WHERE id = ?1 AND data_space_id = ?2 AND case_id = ?3",
                             turn_id, data_space_id, consultation_id);
    if (!st) return persistence();
    auto row = st->step();
    if (!row) return persistence();
    if (!*row) return consultation_failure(Kind::NotFound);
    return read_turn(*st);
}

// Reads summary, profile, state, rounds and turns in that order, and the first failure ends the
// load. Each block closes its scope, and with it its connection handle and statement, before the
// next acquire; load_consultation_state acquires a connection of its own.
ConsultationResult<ConsultationDetail> load_consultation_detail(db::Pool& pool, std::string_view data_space_id,
                                                                std::string_view consultation_id) {
    // Comes before any acquire, so a malformed id is answered with InvalidInput without touching
    // the database.
    if (!live_assist::is_uuid_text(consultation_id)) return consultation_failure(Kind::InvalidInput);
    ConsultationDetail d;
    {
        auto conn = pool.acquire();
        if (!conn) return persistence();
        // Appends to the open WHERE clause and adds no archive condition, which is why archived
        // consultations load here too. This query also settles that the id is a consultation of
        // this data space before the other tables are read.
        auto st = (*conn)->query(std::string(kSummarySql) + " AND case_file.id = ?2", data_space_id, consultation_id);
        if (!st) return persistence();
        auto row = st->step();
        if (!row) return persistence();
        if (!*row) return consultation_failure(Kind::NotFound);
        auto s = read_summary(*st);
        if (!s) return persistence();
        d.summary = std::move(*s);
    }
    {
        auto conn = pool.acquire();
        if (!conn) return persistence();
        auto st = (*conn)->query(
            "SELECT client_name, opposing_party, cause_of_action, legal_relationship, claim_amount, background, "
            "engagement_confirmed_at, session_kind, converted_case_id, converted_at, revision, created_at, updated_at "
            "FROM consultation_profile WHERE data_space_id = ?1 AND case_id = ?2",
            data_space_id, consultation_id);
        if (!st) return persistence();
        auto row = st->step();
        if (!row) return persistence();
        if (!*row) return consultation_failure(Kind::NotFound);
        auto p = [&]() -> db::DbResult<ConsultationProfile> {
            ConsultationProfile p;
            p.client_name = QM_TRY(st->get<std::string>(0));
            p.opposing_party = QM_TRY(st->get<std::optional<std::string>>(1));
            p.cause_of_action = QM_TRY(st->get<std::optional<std::string>>(2));
            p.legal_relationship = QM_TRY(st->get<std::optional<std::string>>(3));
            p.claim_amount = QM_TRY(st->get<std::optional<std::string>>(4));
            p.background = QM_TRY(st->get<std::optional<std::string>>(5));
            p.engagement_confirmed_at = QM_TRY(st->get<std::optional<std::string>>(6));
            p.session_kind = QM_TRY(st->get<std::string>(7));
            p.converted_case_id = QM_TRY(st->get<std::optional<std::string>>(8));
            p.converted_at = QM_TRY(st->get<std::optional<std::string>>(9));
            p.revision = QM_TRY(st->get<std::int64_t>(10));
            p.created_at = QM_TRY(st->get<std::string>(11));
            p.updated_at = QM_TRY(st->get<std::string>(12));
            return p;
        }();
        // Only the two kinds named here are accepted; another stored text fails the load with
        // PersistenceFailed. A new kind must be added here and in the same test on the rounds
        // below.
        if (!p || (p->session_kind != "intake" && p->session_kind != "hearing")) return persistence();
        d.profile = std::move(*p);
    }
    // The state loader already answers with a ConsultationError, so its NotFound and
    // PersistenceFailed pass through unchanged.
    d.state = QM_TRY(load_consultation_state(pool, data_space_id, consultation_id));
    {
        auto conn = pool.acquire();
        if (!conn) return persistence();
        auto st = (*conn)->query(
            "SELECT id, session_kind, round_seq, title, started_at, ended_at, summary_artifact_id FROM "
            "consultation_sessions WHERE data_space_id = ?1 AND case_id = ?2 ORDER BY round_seq",
            data_space_id, consultation_id);
        if (!st) return persistence();
        // Rounds arrive in ascending round_seq. Having none is no error here, unlike a missing
        // profile or state row, and leaves the vector empty.
        while (true) {
            auto row = st->step();
            if (!row) return persistence();
            if (!*row) break;
            auto s = [&]() -> db::DbResult<ConsultationSession> {
                ConsultationSession s;
                s.session_id = QM_TRY(st->get<std::string>(0));
                s.session_kind = QM_TRY(st->get<std::string>(1));
                s.round_seq = QM_TRY(st->get<std::int64_t>(2));
                s.title = QM_TRY(st->get<std::string>(3));
                s.started_at = QM_TRY(st->get<std::string>(4));
                s.ended_at = QM_TRY(st->get<std::optional<std::string>>(5));
                s.summary_artifact_id = QM_TRY(st->get<std::optional<std::string>>(6));
                return s;
            }();
            if (!s || (s->session_kind != "intake" && s->session_kind != "hearing")) return persistence();
            d.sessions.push_back(std::move(*s));
        }
    }
    {
        auto conn = pool.acquire();
        if (!conn) return persistence();
        auto st = (*conn)->query("SELECT " + std::string(kTurnColumns) +
                                     " FROM consultation_turns WHERE data_space_id = ?1 AND case_id = ?2 ORDER BY "
                                     "turn_seq",
                                 data_space_id, consultation_id);
        if (!st) return persistence();
        while (true) {
            auto row = st->step();
            if (!row) return persistence();
            if (!*row) break;
            // Turns of all rounds go into one list by turn_seq; a reader groups them by
            // session_id, which may be absent. A single turn with an unknown speaker or an
            // unparsable snapshot fails the whole detail.
            d.turns.push_back(QM_TRY(read_turn(*st)));
        }
    }
    return d;
}

}  // namespace qm::consultation
