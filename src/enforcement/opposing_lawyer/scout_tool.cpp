// The scouting call: binding, arguments, the case's class and context, the
// opponent, the user, the two searches and the card.
#include "enforcement/opposing_lawyer/scout_tool.h"

#include <fmt/format.h>

#include <limits>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "enforcement/opposing_lawyer/scout_context.h"

namespace qm::opposing_lawyer {

using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// Takes one scouting request from the binding check to the finished card. `call` refuses a wrong
// case, bad arguments or a class known not to be civil before anything is searched, then works out
// the opponent and, on request, the user from the arguments, the settings and the case's contacts.
// The gateway is fetched once the opponent is known, and the user's search runs only after the
// opponent's has given a score. Both scores use the same case context and date, and the credits of
// both searches are added up in the result.
constexpr std::string_view kUnbound = "对方律师战力尚未绑定当前 Host run，拒绝执行";
constexpr std::string_view kCaseMismatch = "对方律师战力的案件与当前 Host run 不一致";
constexpr std::string_view kNotCivil = "对方律师战力目前只支持民商事案件，本案分类不符，未发起任何检索。";
constexpr std::string_view kNoFirm = "未填律所，可能混入同名律师";
constexpr std::string_view kNoSelf =
    "没找到你的执业姓名：设置里没填，本案材料里也认不出我方代理人。去设置「必要设置」填一下「我的执业姓名」和「我的律所」。";
constexpr std::string_view kAssistantNote =
    "卡片已经展示给律师。你只回一两句俏皮话，不要复述数字，不写长报告，不给胜率，不评价对方人品或执业操守。";

// The data space is part of the condition, so a case id found only in another space gives no row,
// which `call` treats like an unreadable class.
constexpr const char* kCaseClassSql = "SELECT primary_classification FROM case_files WHERE id = ? AND data_space_id = ?";

// `description` joins these entries with CRLF. An empty entry gives a blank line, and the empty
// last one makes the text end with a line break.
const char* const kDescriptionLines[] = {
    "scout_opposing_lawyer — 对方律师战力（彩蛋）：按律师姓名从公开裁判文书里数一数办过多少案子，折成六个维度的战力",
    "",
    "适用场景:",
    "- 诉讼案件的案件内助手里，律师点了「对方律师战力」，想拿对方代理律师（以及自己）图个乐；先读 `lawyer-power` 技能",
    "- 娱乐功能，只依据元典收录的公开裁判文书列表，不是对任何律师的真实评价，也不用于办案决策",
    "",
    "怎么用:",
    "1. 对方代理律师先看本案材料；不传 `lawyer_name` 时工具自己从材料里取对方代理人。材料里一个都没有会返回 "
    "`status=\"need_opponent_name\"`，一位以上返回 `status=\"choose_opponent\"`，这两种情况都用 `ask_user` "
    "问律师，拿到姓名（最好带律所）后带着 `lawyer_name` / `law_firm` 再调一次",
    "2. 默认 `include_self=true` 一次取齐对方和律师本人的数据；本人身份依次取设置、默认律师档案、本案材料里的我方代理人，"
    "都没有时返回里 `self` 为空并说明原因",
    "3. 成功后卡片已经展示给律师（六边形和 PK 按钮都在卡片上），你只回一两句俏皮话",
    "",
    "输入字段:",
    "- lawyer_name: 选填，对方代理律师姓名",
    "- law_firm: 选填，律所全称；填了可以排除同名律师",
    "- include_self: 选填，默认 false；技能要求一次取齐时传 true",
    "",
    "注意:",
    "- 每位律师至多约 40 积分，相同请求第二次走缓存不再扣分",
    "- 只算诉讼案件（一审 / 二审 / 再审），执行案件不计",
    "- 不要复述分数，不要给胜率，不要评价对方人品或执业操守",
    "",
};

std::string json_kind(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    // The integer test must come before the general number test, which is also true for integers;
    // otherwise 3 would be reported as a floating point value.
    if (v.is_number_integer()) return "integer `" + core::to_json_text(v) + "`";
    if (v.is_number()) return "floating point `" + core::to_json_text(v) + "`";
    if (v.is_string()) return "string " + core::to_json_text(v);
    if (v.is_array()) return "sequence";
    return "map";
}

// The arguments as decoded, before trimming. A member that is absent and one that is null both
// leave the optional empty.
struct RawArgs {
    std::optional<std::string> lawyer_name, law_firm;
    std::optional<bool> include_self;
};

// Unknown members and wrong types are refused with the decoder's text.
std::expected<RawArgs, std::string> decode_raw_args(const Json& args) {
    if (!args.is_object()) return std::unexpected("invalid type: " + json_kind(args) + ", expected struct RawArgs");
    RawArgs out;
    for (auto it = args.begin(); it != args.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        if (key == "lawyer_name" || key == "law_firm") {
            if (v.is_null()) continue;
            if (!v.is_string()) return std::unexpected("invalid type: " + json_kind(v) + ", expected a string");
            (key == "lawyer_name" ? out.lawyer_name : out.law_firm) = v.get<std::string>();
        } else if (key == "include_self") {
            if (v.is_null()) continue;
            if (!v.is_boolean()) return std::unexpected("invalid type: " + json_kind(v) + ", expected a boolean");
            out.include_self = v.get<bool>();
        } else {
            // Matches `additionalProperties` being false in the schema, so a misspelt name is
            // reported to the caller and not silently dropped.
            return std::unexpected("unknown field `" + key + "`, expected one of `lawyer_name`, `law_firm`, `include_self`");
        }
    }
    return out;
}

// Trimmed; blank counts as absent; too long or with control characters is refused.
ToolResult<std::optional<std::string>> optional_text_argument(const std::optional<std::string>& value,
                                                              std::string_view name) {
    if (!value) return std::optional<std::string>();
    // Trimming comes before the checks, so a line break at either end is accepted while one inside
    // the text is refused.
    const std::string_view t = core::trim_unicode_whitespace(*value);
    if (t.empty()) return std::optional<std::string>();
    bool control = false;
    for (core::Utf8Step s : core::Utf8Scalars(t))
        if (s.scalar < 0x20 || (s.scalar >= 0x7F && s.scalar <= 0x9F)) control = true;
    // The limit counts characters, not bytes: 80 Chinese characters pass although they take 240
    // bytes in UTF-8.
    if (control || core::count_scalars(t) > 80)
        return std::unexpected(HostToolError::invalid_arguments(std::string(name) + " 过长或含控制字符"));
    return std::optional<std::string>(std::string(t));
}

// Missing settings, settings without a migrated part, and an unset or blank field all give none,
// so the caller can go on to its next source.
std::optional<std::string> profile_text(const settings::V5Settings* s, settings::OptText settings::V5ProfileSettings::* field) {
    if (!s || !s->migrated) return std::nullopt;
    const auto& v = s->migrated->profile.*field;
    if (!v || core::is_blank(*v)) return std::nullopt;
    return std::string(core::trim_unicode_whitespace(*v));
}

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // The test subtracts because `a + b` could already have wrapped. With b = 5, any a above
    // 4294967290 gives the maximum.
    return a > max - b ? max : a + b;
}

ToolOutput result_of(const Json& value, std::uint32_t credits) {
    ToolOutput out;
    // Sorting the keys makes the text independent of the order in which the members were added.
    out.content = core::to_json_text(core::with_sorted_keys(value));
    out.credits_used = credits;
    // Every paid search went through the connector, which settled it.
    out.credits_recorded = true;
    return out;
}

CivilDate local_today(const core::Clock& clock) {
    const core::CivilDateTime now = core::to_local(clock.now());
    return CivilDate{std::chrono::year(now.year), std::chrono::month(now.month), std::chrono::day(now.day)};
}

}  // namespace

std::string ScoutOpposingLawyerTool::description() const {
    std::string out;
    bool first = true;
    for (const char* line : kDescriptionLines) {
        if (!first) out += "\r\n";
        out += line;
        first = false;
    }
    return out;
}

// No property is listed as required, so an empty object is valid and the opponent is then looked
// up in the case materials.
core::Json ScoutOpposingLawyerTool::input_schema() const {
    auto property = [](const char* type, const char* description) {
        Json p = Json::object();
        p["type"] = type;
        p["description"] = description;
        return p;
    };
    Json properties = Json::object();
    properties["lawyer_name"] = property("string", "对方代理律师姓名；不填时从本案材料里取对方代理人");
    properties["law_firm"] = property("string", "对方律师所在律所全称；填了能排除同名律师");
    properties["include_self"] =
        property("boolean", "是否同时取律师本人的数据用于 PK，默认 false；技能要求一次取齐时传 true");
    Json schema = Json::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    return schema;
}

ToolResult<ToolOutput> ScoutOpposingLawyerTool::call(const core::Json& arguments,
                                                     const host_tools::ToolCallContext& context) const {
    // 1. Binding.
    if (!binding_) return std::unexpected(HostToolError::internal(std::string(kUnbound)));
    // A call without a case is refused as well. From here on the case is read by the binding's
    // ids, so the two must agree first.
    if (!context.case_id || *context.case_id != binding_->case_id)
        return std::unexpected(HostToolError::internal(std::string(kCaseMismatch)));

    // 2. Arguments.
    auto raw = decode_raw_args(arguments);
    if (!raw) return std::unexpected(HostToolError::invalid_arguments(raw.error()));
    // Two layers come back: an error for a refused text, and inside a success an empty optional
    // for an absent or blank one. That is why the name is read with two dereferences below.
    auto given_name = optional_text_argument(raw->lawyer_name, "lawyer_name");
    if (!given_name) return std::unexpected(given_name.error());
    auto given_firm = optional_text_argument(raw->law_firm, "law_firm");
    if (!given_firm) return std::unexpected(given_firm.error());
    const bool include_self = raw->include_self.value_or(false);

    // 3. Only civil and commercial cases; an unreadable class (no database
    // included) lets the call go on.
    if (context.database) {
        // Each failed step simply falls through, and so do a missing row and a null class. The
        // call is refused only when a class was really read and differs from civil_commercial.
        if (auto conn = context.database->acquire()) {
            if (auto st = conn->get().prepare(kCaseClassSql)) {
                if (st->bind_all(binding_->case_id, binding_->data_space_id)) {
                    auto row = st->step();
                    if (row && *row && !st->column_is_null(0) && st->column_text(0) != "civil_commercial")
                        return std::unexpected(HostToolError::invalid_arguments(std::string(kNotCivil)));
                }
            }
        }
    }

    // 4. The case context; without a database it is unknown and noted.
    ScoutContextRead read =
        !context.database ? unread_scout_case_context("业务数据库未就绪")
        : env_.read_context
            ? env_.read_context(*context.database, *binding_)
            : read_scout_case_context(*context.database, binding_->data_space_id, binding_->case_id);
    // The contacts serve twice: the other side's agents give the opponent, and our own may give
    // the user's identity further down.
    const std::vector<PartyContact> contacts = party_contacts_from_rows(read.rows);
    const std::vector<PartyContact> opposing = opposing_agents(contacts);

    // 5. The opponent.
    LawyerIdentity opponent;
    // A given name is used even if the case materials do not mention it. The `law_firm` argument
    // counts only together with a name; without one, name and firm both come from the materials.
    if (*given_name) {
        opponent.name = **given_name;
        if (*given_firm) {
            opponent.firm = *given_firm;
        } else {
            // Only the other side's agents are compared, by exact name. The first match ends the
            // search even when it names no firm.
            for (const auto& a : opposing)
                if (a.name == opponent.name) {
                    opponent.firm = law_firm_of_contact(a);
                    break;
                }
        }
    } else {
        // Choices are distinct by name, so one agent listed in two rows counts as a single choice
        // and does not lead to a question.
        const auto choices = distinct_opposing_agents(opposing);
        if (choices.empty()) {
            // This is a successful result with a status, not an error, so the assistant can ask
            // for the name and call again. No search has run yet, hence zero credits.
            Json out = Json::object();
            out["status"] = "need_opponent_name";
            out["message"] =
                "本案材料里没认出对方代理律师。请用 ask_user 问律师：对方代理律师的姓名（最好带律所全称），拿到后带着 "
                "lawyer_name / law_firm 再调一次。";
            return result_of(out, 0);
        }
        if (choices.size() > 1) {
            Json candidates = Json::array();
            for (const auto& c : choices) {
                Json one = Json::object();
                one["name"] = c.name;
                one["firm"] = c.firm.value_or("");
                candidates.push_back(std::move(one));
            }
            Json out = Json::object();
            out["status"] = "choose_opponent";
            out["message"] =
                "本案材料里有不止一位对方代理律师。请用 ask_user 问律师查哪一位，拿到后带着 lawyer_name / law_firm "
                "再调一次。";
            out["candidates"] = std::move(candidates);
            return result_of(out, 0);
        }
        opponent.name = choices.front().name;
        opponent.firm = choices.front().firm;
    }
    // Checked after all the ways of finding the opponent, so the warning about namesakes appears
    // whenever the firm stayed unknown.
    if (!opponent.firm) opponent.notes.emplace_back(kNoFirm);
    for (const auto& n : read.notes) opponent.notes.push_back(n);

    // 6. The user's display name, then 7. the user's identity.
    std::optional<settings::V5Settings> stored;
    bool stored_read = false;
    // Reads the stored settings on first need and at most once. The flag is set even when the read
    // gives nothing, so a failure is not retried for each field. If the run's settings answer
    // every field asked for, the stored ones are never read.
    auto stored_settings = [&]() -> const settings::V5Settings* {
        if (!stored_read && env_.stored_settings) stored = env_.stored_settings();
        stored_read = true;
        return stored ? &*stored : nullptr;
    };
    // The fallback works field by field: the name can come from the run's settings while the firm
    // comes from the stored ones.
    auto setting = [&](settings::OptText settings::V5ProfileSettings::* field) {
        if (auto v = profile_text(env_.run_settings.get(), field)) return v;
        return profile_text(stored_settings(), field);
    };
    const std::string display_name = setting(&settings::V5ProfileSettings::user_display_name).value_or("你");
    std::optional<LawyerIdentity> self;
    if (include_self) {
        // A name from the settings wins over the case materials. Its firm is then taken from the
        // settings alone, so one person's name is not paired with the firm of another agent in the
        // case.
        if (auto name = setting(&settings::V5ProfileSettings::pk_lawyer_name)) {
            self = LawyerIdentity{*name, setting(&settings::V5ProfileSettings::pk_law_firm), {}, "settings"};
        } else if (const auto own = own_agents(contacts); !own.empty()) {
            self = LawyerIdentity{own.front().name, law_firm_of_contact(own.front()), {}, "case_materials"};
        }
    }

    // 8. Legal-data access.
    if (!env_.gateway) return std::unexpected(HostToolError::internal("judge reference capability is not registered"));
    // Fetched only now, so the answers that ask for a name or a choice work even when legal-data
    // access is unavailable.
    auto gateway = env_.gateway();
    if (!gateway) return std::unexpected(HostToolError::internal(gateway.error()));
    // The lambda holds the gateway and the context by reference, so it must not outlive this call.
    const LawyerSearchCall search = [&](const Json& args) {
        return judge_appeals::call_judge_reference_capability(gateway->search, args, context);
    };
    // One date is taken for both lawyers, so a call that runs past midnight still searches and
    // scores them as of the same day.
    const CivilDate today = local_today(env_.clock ? *env_.clock : core::system_clock_instance());

    // 9. The opponent's search.
    auto found = search_lawyer_cases(search, opponent, today);
    if (!found) {
        // The log line carries only the reason code; the provider's error text goes back to the
        // caller in the coded error.
        base::append_diagnostic_log_line("[lawyer-power] failed reason_code=lawyer_power_provider_failed");
        return std::unexpected(HostToolError::coded(std::string(kLawyerPowerProviderFailed), found.error()));
    }
    std::uint32_t credits = found->credits_used;

    // 10. The opponent's score.
    const auto fetched = static_cast<std::uint32_t>(found->records.size());
    // `fetched` is the number of records in hand and `total` the number the search reported, so
    // the two can differ. No profile means that nothing among the records could be scored.
    auto profile = score_lawyer_power(found->records, fetched, found->total, read.context, today);
    if (!profile) {
        Json out = Json::object();
        out["status"] = "no_samples";
        out["message"] = fmt::format(
            "元典里没有查到「{}」可算分的诉讼案件（收录 {} 件，取到 {} 件，执行 / 特别程序不计）。可以请律师核对姓名和律所。",
            opponent.name, found->total, fetched);
        // The opponent's search has already run, so its credits are reported here too. Returning
        // now also avoids a search for the user when there is no opponent score to set it against.
        return result_of(out, credits);
    }

    // 11. The user's score.
    Json self_json = nullptr, self_source = nullptr;
    std::string self_missing_reason;
    // Nothing in this block fails the call. A missing identity, a failed search or a lack of
    // scorable records leaves `self` null and puts the cause in the reason, and the opponent's
    // card is still delivered.
    if (include_self) {
        if (!self) {
            self_missing_reason = kNoSelf;
        } else if (auto mine = search_lawyer_cases(search, *self, today); !mine) {
            self_missing_reason = "查你自己的案件时失败：" + mine.error();
        } else {
            // Added before scoring, so a search that yields no scorable records still counts
            // towards the credits reported.
            credits = add_saturating(credits, mine->credits_used);
            const auto my_fetched = static_cast<std::uint32_t>(mine->records.size());
            if (auto my = score_lawyer_power(mine->records, my_fetched, mine->total, read.context, today)) {
                std::vector<std::string> notes;
                // These notes concern the user's search alone; the failed case reads are noted on
                // the opponent's side.
                if (!self->firm) notes.emplace_back(kNoFirm);
                for (auto& n : mine->notes) notes.push_back(n);
                self_json = lawyer_power_json(*self, *my, notes);
                // Both ways of building `self` above set its source, so the optional has a value
                // here.
                self_source = *self->source;
            } else {
                self_missing_reason = "元典里没有查到「" + self->name + "」可算分的诉讼案件，没法算你的战力。";
            }
        }
    }

    // 12. The card.
    std::vector<std::string> notes = opponent.notes;
    for (auto& n : found->notes) notes.push_back(n);
    Json the_case = Json::object();
    // An unknown cause or court is sent as empty text, so both members are present on every card.
    the_case["cause"] = read.context.cause.value_or("");
    the_case["court"] = read.context.court.value_or("");
    Json out = Json::object();
    out["kind"] = "lawyer_power";
    out["opponent"] = lawyer_power_json(opponent, *profile, notes);
    out["self"] = std::move(self_json);
    out["self_source"] = std::move(self_source);
    // Empty both when the user was scored and when the user was not asked for; in the second case
    // `self` is null as well.
    out["self_missing_reason"] = self_missing_reason;
    out["case"] = std::move(the_case);
    out["credits_used"] = credits;
    out["display_name"] = display_name;
    out["assistant_note"] = kAssistantNote;
    return result_of(out, credits);
}

host_tools::ToolSet scout_opposing_lawyer_tool_set(const std::optional<ScoutRunScope>& scope, ScoutEnv env) {
    // A scope without a case leaves this set empty. The unbound tool made when there is no scope
    // can still be listed with its description and schema, but its `call` refuses at the first
    // check.
    host_tools::ToolSet tools;
    if (!scope)
        tools.push_back(std::make_unique<ScoutOpposingLawyerTool>(std::nullopt, std::move(env)));
    else if (scope->case_scope)
        tools.push_back(std::make_unique<ScoutOpposingLawyerTool>(scope->case_scope, std::move(env)));
    return tools;
}

}  // namespace qm::opposing_lawyer
