// Reading and checking the arguments of the three criminal write tools.
#include <array>
#include <chrono>

#include "foundation/core/utf8.h"
#include "casework/criminal_stages/criminal_tools.h"

namespace qm::criminal_stages {

namespace {

using core::Json;

// Position is meaning here: enumerated() casts the index to the enum and wire_value() goes back
// the same way. The order must match the enum and the labels in stage_label(); a new stage has to
// be added to all of them.
constexpr std::array<std::string_view, 6> kStages = {"investigation",      "review_prosecution", "first_instance",
                                                     "second_instance",    "supervision_review", "retrial"};
// Used for both measureKind and resultingMeasureKind. "released" is therefore readable in either,
// and it is the validation that refuses it as the kind of a new measure.
constexpr std::array<std::string_view, 6> kMeasureKinds = {
    "detention", "arrest", "bail_pending_trial", "residential_surveillance", "released", "other"};
constexpr std::array<std::string_view, 4> kChangeKinds = {"changed", "extended", "recalculated", "released"};
constexpr std::array<std::string_view, 2> kStageActions = {"enter", "end"};
constexpr std::array<std::string_view, 2> kMeasureActions = {"start", "change"};

// Gives the names in backquotes with commas between, for example `enter`, `end`, for use in error
// messages.
template <size_t N>
std::string expected_list(const std::array<std::string_view, N>& names) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

// The arguments as an object: the array form holds the values in key order.
template <size_t N>
std::expected<Json, std::string> as_object(const Json& args, const std::array<std::string_view, N>& keys,
                                           std::string_view record) {
    if (args.is_array()) {
        // A longer array is refused, since its extra values have no key. A shorter one is
        // accepted: the keys left over are absent, and a required one is reported later as a
        // missing field.
        if (args.size() > N)
            return std::unexpected("invalid length " + std::to_string(args.size()) + ", expected struct " +
                                   std::string(record) + " with " + std::to_string(N) + " elements");
        Json obj = Json::object();
        // With the stage tool's keys, ["enter", "2026-09-20T00:00:00+08:00", "p-1"] becomes
        // action, occurredAt and subjectPartyEntityId. A null element skips its key, because
        // present() treats null as absent.
        for (size_t i = 0; i < args.size(); ++i) obj[std::string(keys[i])] = args[i];
        return obj;
    }
    if (!args.is_object())
        return std::unexpected("invalid type: " + core::describe_json_value(args) + ", expected struct " +
                               std::string(record));
    // An unknown key is an error and is not ignored, so a misspelt optional key cannot get lost
    // without notice.
    for (auto it = args.begin(); it != args.end(); ++it) {
        bool known = false;
        for (auto k : keys) known = known || k == it.key();
        if (!known) return std::unexpected("unknown field `" + it.key() + "`, expected one of " + expected_list(keys));
    }
    return args;
}

// Treats an explicit null like a missing key. The pointer leads into `obj` and is valid only while
// that object lives unchanged.
const Json* present(const Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// Has three outcomes: no value when absent or null, an error for another JSON type, otherwise the
// string as sent. Numbers are not converted, and nothing is trimmed.
std::expected<std::optional<std::string>, std::string> text(const Json& obj, std::string_view key) {
    const Json* v = present(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_string())
        return std::unexpected("invalid type: " + core::describe_json_value(*v) + ", expected a string at `" +
                               std::string(key) + "`");
    return v->get<std::string>();
}

// An empty string passes here, since the key is there; Messages::clean() reports it during
// validation.
std::expected<std::string, std::string> required_text(const Json& obj, std::string_view key) {
    auto v = QM_TRY(text(obj, key));
    if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
    return *v;
}

// The index of the matching name becomes the enum value, so `names` must list the names in the
// enum's order. The comparison is exact, including case and spaces.
template <typename E, size_t N>
std::expected<std::optional<E>, std::string> enumerated(const Json& obj, std::string_view key,
                                                        const std::array<std::string_view, N>& names) {
    const Json* v = present(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_string())
        return std::unexpected("invalid type: " + core::describe_json_value(*v) + ", expected a string at `" +
                               std::string(key) + "`");
    const std::string s = v->get<std::string>();
    for (size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<E>(i);
    return std::unexpected("unknown variant `" + s + "` at `" + std::string(key) + "`, expected one of " +
                           expected_list(names));
}

template <typename E, size_t N>
std::expected<E, std::string> required_enum(const Json& obj, std::string_view key,
                                            const std::array<std::string_view, N>& names) {
    auto v = QM_TRY((enumerated<E>(obj, key, names)));
    if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
    return *v;
}

// The messages of one check, in rule order.
struct Messages {
    // Broken rules are collected and not returned one by one, so the agent can correct the whole
    // call at once.
    std::vector<std::string> list;
    // An absent value is no fault here; whether it is required is for the caller to say. Trimming
    // is detected by comparing byte lengths: "张三 " has 7 bytes and trims to 6, so it is reported.
    void clean(std::string_view key, const std::optional<std::string>& value) {
        if (!value) return;
        if (value->empty() || core::trim_unicode_whitespace(*value).size() != value->size())
            list.push_back(std::string(key) + " 含空值或首尾空白");
    }
    // Puts the keys that are present into a single message, such as "end 不接受
    // subjectName、authority（…）", and adds nothing when none is present. Keys with different
    // reasons need separate calls.
    void not_accepted(std::string_view action, const std::vector<std::pair<std::string_view, bool>>& keys,
                      std::string_view reason) {
        std::string named;
        for (const auto& [key, is_present] : keys) {
            if (!is_present) continue;
            if (!named.empty()) named += "、";
            named += key;
        }
        if (!named.empty())
            list.push_back(std::string(action) + " 不接受 " + named + "（" + std::string(reason) + "）");
    }
    // The person and procedure keys every criminal record shares.
    template <class In>
    void clean_target_keys(const In& in) {
        // procedureStage is left out because it has already been read as an enum and holds no free
        // text.
        clean("subjectPartyEntityId", in.subject_party_entity_id);
        clean("subjectName", in.subject_name);
        clean("procedureId", in.procedure_id);
        clean("caseNumberRaw", in.case_number_raw);
        clean("authority", in.authority);
    }
    // Success means that no rule complained. Otherwise the messages are joined by "；" in the order
    // in which they were added.
    std::expected<void, std::string> result() const {
        if (list.empty()) return {};
        std::string joined;
        for (const auto& m : list) joined += (joined.empty() ? "" : "；") + m;
        return std::unexpected(joined);
    }
};

// The six person and procedure keys every criminal record shares.
template <class In>
std::expected<void, std::string> read_target_keys(const Json& obj, In& in) {
    // Reading stops at the first error, unlike validation, which gathers its messages. `in` may
    // then be partly filled, but the readers below return the error and drop it.
    in.subject_party_entity_id = QM_TRY(text(obj, "subjectPartyEntityId"));
    in.subject_name = QM_TRY(text(obj, "subjectName"));
    in.procedure_id = QM_TRY(text(obj, "procedureId"));
    in.procedure_stage = QM_TRY((enumerated<CriminalProcedureStage>(obj, "procedureStage", kStages)));
    in.case_number_raw = QM_TRY(text(obj, "caseNumberRaw"));
    in.authority = QM_TRY(text(obj, "authority"));
    return {};
}

bool digits(std::string_view s, size_t at, size_t n) {
    // The length test comes first, so callers may ask about a position beyond the end and get
    // false.
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}
// Expects that digits() has accepted the same range; other characters would give a meaningless
// number. At most four digits are passed in this code, so the result cannot overflow.
int number(std::string_view s, size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}
// Knows month lengths and leap years: 2028-02-29 is accepted, 2026-02-29 and a month 13 are not.
bool real_date(int y, int m, int d) {
    return std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)).ok();
}
// YYYY-MM-DD at `at`, a day that exists.
bool date_at(std::string_view s, size_t at) {
    // The tests run left to right, so each character is read only after its position is known to
    // exist, and numbers are formed from checked digits. In 2026-11-26 the year starts at 0, the
    // month at 5 and the day at 8. Text after the day is ignored; a caller that wants a bare date
    // must check the length itself.
    return digits(s, at, 4) && s.size() > at + 4 && s[at + 4] == '-' && digits(s, at + 5, 2) &&
           s.size() > at + 7 && s[at + 7] == '-' && digits(s, at + 8, 2) &&
           real_date(number(s, at, 4), number(s, at + 5, 2), number(s, at + 8, 2));
}

}  // namespace

std::string_view wire_value(CriminalProcedureStage v) { return kStages[static_cast<size_t>(v)]; }
std::string_view wire_value(CustodyMeasureKindInput v) { return kMeasureKinds[static_cast<size_t>(v)]; }
std::string_view wire_value(CustodyChangeKindInput v) { return kChangeKinds[static_cast<size_t>(v)]; }

// For example "criminal_first_instance". criminal_stage_from_procedure_type() reverses this by
// comparing whole ids, so a change of the prefix affects both directions.
std::string procedure_type_id(CriminalProcedureStage stage) { return "criminal_" + std::string(wire_value(stage)); }

std::string_view stage_label(CriminalProcedureStage stage) {
    // Same order as kStages. These words go into the confirmation question, whose digest changes
    // with them.
    static constexpr std::array<std::string_view, 6> kLabels = {"侦查", "审查起诉", "一审",
                                                                "二审", "申诉/再审审查", "再审"};
    return kLabels[static_cast<size_t>(stage)];
}

// Tries the id of each stage in turn; "civil_first_instance" matches none and gives the error,
// even though its ending is a stage name.
host_tools::ToolResult<CriminalProcedureStage> criminal_stage_from_procedure_type(std::string_view type_id) {
    for (size_t i = 0; i < kStages.size(); ++i)
        if (type_id == procedure_type_id(static_cast<CriminalProcedureStage>(i)))
            return static_cast<CriminalProcedureStage>(i);
    return std::unexpected(host_tools::HostToolError::internal("刑事 Procedure type 不在六阶段闭集"));
}

bool is_rfc3339_with_offset(std::string_view s) {
    // After this line the indexes up to 18 exist, so the separators below can be read directly.
    if (!date_at(s, 0) || s.size() < 19) return false;
    // Upper or lower case T is accepted, and so is a space between date and time.
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
    if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
    // Second 60 is let through for leap seconds, whatever the hour and minute.
    if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) return false;
    size_t at = 19;
    // The fraction may have any number of digits but needs at least one: "00:00:00.5Z" passes,
    // "00:00:00.Z" does not.
    if (at < s.size() && s[at] == '.') {
        size_t start = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == start) return false;
    }
    // A time that ends here has no offset, which would leave open which moment is meant.
    if (at == s.size()) return false;
    if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
    if (s[at] != '+' && s[at] != '-') return false;
    // The length is compared first, which keeps the indexes after it in range and rules out
    // trailing text. For 2026-09-20T00:00:00+08:00 the sign is at 19 and the size is 25, that is
    // 19 + 6.
    return s.size() == at + 6 && digits(s, at + 1, 2) && s[at + 3] == ':' && digits(s, at + 4, 2) &&
           number(s, at + 1, 2) <= 23 && number(s, at + 4, 2) <= 59;
}

std::expected<RecordCriminalStageInput, std::string> read_record_criminal_stage_input(const Json& args) {
    // The order fixes what each position means in the array form, so moving a key changes how such
    // calls are read.
    static constexpr std::array<std::string_view, 8> kKeys = {
        "action",          "occurredAt",     "subjectPartyEntityId", "subjectName",
        "procedureId",     "procedureStage", "caseNumberRaw",        "authority"};
    const Json obj = QM_TRY(as_object(args, kKeys, "RecordCriminalStageInput"));
    RecordCriminalStageInput in;
    in.action = QM_TRY((required_enum<CriminalStageAction>(obj, "action", kStageActions)));
    in.occurred_at = QM_TRY(required_text(obj, "occurredAt"));
    // Runs after the two required fields, so a missing action or time is reported before a wrong
    // type among the shared keys.
    QM_TRY(read_target_keys(obj, in));
    return in;
}

std::expected<RecordCustodyMeasureInput, std::string> read_record_custody_measure_input(const Json& args) {
    static constexpr std::array<std::string_view, 12> kKeys = {
        "action",        "subjectPartyEntityId", "subjectName",  "procedureId",
        "procedureStage", "caseNumberRaw",       "authority",    "measureKind",
        "custodyPlace",  "custodyMeasureId",     "changeKind",   "resultingMeasureKind"};
    const Json obj = QM_TRY(as_object(args, kKeys, "RecordCustodyMeasureInput"));
    RecordCustodyMeasureInput in;
    in.action = QM_TRY((required_enum<CustodyMeasureAction>(obj, "action", kMeasureActions)));
    QM_TRY(read_target_keys(obj, in));
    // This and the remaining fields are optional at reading time, because which ones are needed
    // depends on the action; validate_record_custody_measure_input() decides that.
    in.measure_kind = QM_TRY((enumerated<CustodyMeasureKindInput>(obj, "measureKind", kMeasureKinds)));
    in.custody_place = QM_TRY(text(obj, "custodyPlace"));
    in.custody_measure_id = QM_TRY(text(obj, "custodyMeasureId"));
    in.change_kind = QM_TRY((enumerated<CustodyChangeKindInput>(obj, "changeKind", kChangeKinds)));
    in.resulting_measure_kind =
        QM_TRY((enumerated<CustodyMeasureKindInput>(obj, "resultingMeasureKind", kMeasureKinds)));
    return in;
}

std::expected<RecordCustodyDeadlineInput, std::string> read_record_custody_deadline_input(const Json& args) {
    static constexpr std::array<std::string_view, 9> kKeys = {
        "subjectPartyEntityId", "subjectName",      "procedureId", "procedureStage", "caseNumberRaw",
        "authority",            "custodyMeasureId", "title",       "dueOn"};
    const Json obj = QM_TRY(as_object(args, kKeys, "RecordCustodyDeadlineInput"));
    RecordCustodyDeadlineInput in;
    QM_TRY(read_target_keys(obj, in));
    // These three are required, while the person and procedure keys stay optional in both the
    // reader and the validation.
    in.custody_measure_id = QM_TRY(required_text(obj, "custodyMeasureId"));
    in.title = QM_TRY(required_text(obj, "title"));
    in.due_on = QM_TRY(required_text(obj, "dueOn"));
    return in;
}

std::expected<void, std::string> validate_record_criminal_stage_input(const RecordCriminalStageInput& in) {
    // Returned at once and alone: the messages on the other fields appear only when the time is
    // well formed.
    if (!is_rfc3339_with_offset(in.occurred_at))
        return std::unexpected(std::string(
            "occurredAt 必须是带 offset 的 RFC3339 时间，例如 2026-09-20T00:00:00+08:00。只知道日期时按当天零点、东八区"
            "补齐，不要只传 YYYY-MM-DD。"));
    Messages m;
    m.clean_target_keys(in);
    // An end must point to a person and procedure that already exist, so both ids are required and
    // the keys that could describe new ones are refused.
    if (in.action == CriminalStageAction::end) {
        if (!in.subject_party_entity_id)
            m.list.push_back("end 缺少 subjectPartyEntityId（取 enter 回执里的 subjectPartyEntityId）");
        if (!in.procedure_id) m.list.push_back("end 缺少 procedureId（取 enter 回执里的 procedureId）");
        m.not_accepted("end",
                       {{"subjectName", in.subject_name.has_value()},
                        {"procedureStage", in.procedure_stage.has_value()},
                        {"caseNumberRaw", in.case_number_raw.has_value()},
                        {"authority", in.authority.has_value()}},
                       "end 只接受既有 subjectPartyEntityId 与 procedureId");
    } else {
        // Either key is enough, and sending both is not refused here. The same holds for
        // procedureId and procedureStage below.
        if (!in.subject_party_entity_id && !in.subject_name)
            m.list.push_back(
                "enter 缺少人员：传 subjectPartyEntityId（取既有回执里的 subjectPartyEntityId）或首次记录时传 subjectName");
        if (!in.procedure_id && !in.procedure_stage)
            m.list.push_back(
                "enter 缺少 Procedure：传 procedureId（取既有回执里的 procedureId）或首次记录时传 procedureStage");
    }
    return m.result();
}

std::expected<void, std::string> validate_record_custody_measure_input(const RecordCustodyMeasureInput& in) {
    Messages m;
    m.clean_target_keys(in);
    m.clean("custodyPlace", in.custody_place);
    m.clean("custodyMeasureId", in.custody_measure_id);
    if (in.action == CustodyMeasureAction::start) {
        // An absent optional does not equal released, so it falls through to the branch for a
        // missing kind, and just one of the two messages appears.
        if (in.measure_kind == CustodyMeasureKindInput::released)
            m.list.push_back("start 的 measureKind 不得为 released（解除请用 action:change）");
        else if (!in.measure_kind)
            m.list.push_back(
                "start 缺少 measureKind（detention/arrest/bail_pending_trial/residential_surveillance/other，不得为 "
                "released）");
        if (!in.subject_party_entity_id && !in.subject_name)
            m.list.push_back(
                "start 缺少人员：传 subjectPartyEntityId（取上一步 stage 回执里的 subjectPartyEntityId）或首次记录时传 "
                "subjectName");
        if (!in.procedure_id && !in.procedure_stage)
            m.list.push_back(
                "start 缺少 Procedure：传 procedureId（取上一步 stage 回执里的 procedureId）或首次记录时传 "
                "procedureStage");
        // Two calls, because the id and the change fields are refused for different reasons; a
        // call that sends both kinds gets both messages.
        m.not_accepted("start", {{"custodyMeasureId", in.custody_measure_id.has_value()}},
                       "start 会新建措施并在回执里返回 custodyMeasureId，下一步 change 再带回");
        m.not_accepted("start",
                       {{"changeKind", in.change_kind.has_value()},
                        {"resultingMeasureKind", in.resulting_measure_kind.has_value()}},
                       "变更请用 action:change");
    } else {
        if (!in.subject_party_entity_id) m.list.push_back("change 缺少 subjectPartyEntityId（取 start 回执同名字段）");
        if (!in.procedure_id) m.list.push_back("change 缺少 procedureId（取 start 回执同名字段）");
        if (!in.custody_measure_id) m.list.push_back("change 缺少 custodyMeasureId（取 start 回执同名字段）");
        const auto& kind = in.change_kind;
        const auto& result = in.resulting_measure_kind;
        // The first three branches deal with missing halves, so the last one can dereference both.
        // There the pair must agree on release: changed with arrest passes, released with released
        // passes, released with arrest is refused.
        if (!kind && !result)
            m.list.push_back(
                "change 缺少成对的 changeKind 与 resultingMeasureKind（拘留转逮捕：changeKind:changed + "
                "resultingMeasureKind:arrest；解除：二者 released）");
        else if (!kind)
            m.list.push_back(
                "change 缺少 changeKind（须与 resultingMeasureKind 成对：released 配 released，非 released 配非 released）");
        else if (!result)
            m.list.push_back(
                "change 缺少 resultingMeasureKind（须与 changeKind 成对：released 配 released，非 released 配非 "
                "released）");
        else if ((*kind == CustodyChangeKindInput::released) != (*result == CustodyMeasureKindInput::released))
            m.list.push_back(
                "change 的 changeKind 与 resultingMeasureKind 不匹配（released 须成对，非 released 须成对）");
        m.not_accepted("change",
                       {{"subjectName", in.subject_name.has_value()},
                        {"procedureStage", in.procedure_stage.has_value()},
                        {"caseNumberRaw", in.case_number_raw.has_value()},
                        {"measureKind", in.measure_kind.has_value()}},
                       "只接受既有编号与成对变更");
        // Kept apart from the refusal above because here the agent is told where the information
        // belongs instead: in the text of its reply.
        m.not_accepted("change",
                       {{"authority", in.authority.has_value()}, {"custodyPlace", in.custody_place.has_value()}},
                       "仅 start 记录；逮捕机关与场所写进回复正文");
    }
    return m.result();
}

std::expected<void, std::string> validate_record_custody_deadline_input(const RecordCustodyDeadlineInput& in) {
    Messages m;
    m.clean_target_keys(in);
    m.clean("custodyMeasureId", in.custody_measure_id);
    m.clean("title", in.title);
    // Remembers the count so that a dueOn that is empty or has outer white space gets that message
    // alone, without a second one about the format.
    const size_t before = m.list.size();
    m.clean("dueOn", in.due_on);
    const bool due_clean = m.list.size() == before;
    // date_at() ignores what follows the day, so the length of 10 is what refuses
    // "2026-11-26T00:00". A day that does not exist is refused as well.
    if (due_clean && !(in.due_on.size() == 10 && date_at(in.due_on, 0)))
        m.list.push_back("dueOn 必须是用户确认的 YYYY-MM-DD，例如 2026-11-26，不得计算或改写");
    return m.result();
}

}  // namespace qm::criminal_stages
