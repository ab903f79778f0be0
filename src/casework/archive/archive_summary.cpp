/*
 * Drafts the summary form of an archived case from the case record, the scanned file list and the
 * recognised texts. A first step copies the known fields and writes the claims, timeline and note;
 * numbered rules then fill the gaps, and several of them read what earlier rules wrote, so their
 * order matters. Values taken from documents are used only when the sources agree: a single
 * distinct answer is filled in, while several answers leave the field blank with a note that says
 * why. All steps share one draft, whose form fields, field notes and archive note are changed in
 * place. The archive note takes each line once, which lets steps run again without repeating
 * themselves.
 */
#include "casework/archive/archive_summary.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "casework/archive/archive_classify.h"
#include "casework/archive/archive_summary_text.h"
#include "casework/archive/archive_text.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::archive {
namespace {

using SV = std::string_view;
using core::Json;

// An empty needle counts as not found, unlike std::string_view::find, which would report a match
// at 0. Without this an empty case value would seem to occur in every text.
bool has(SV text, SV needle) { return !needle.empty() && text.find(needle) != SV::npos; }
bool has_any(SV text, std::initializer_list<SV> needles) {
    for (SV n : needles)
        if (has(text, n)) return true;
    return false;
}
bool blank(SV text) { return core::is_blank(text); }

// Null means the key is absent, which some callers treat differently from a key with an empty
// value. field_blank and field fold the two together.
const std::string* find_field(const std::map<std::string, std::string>& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}
bool field_blank(const SummaryDraft& d, const std::string& key) {
    const std::string* v = find_field(d.form_fields, key);
    return !v || blank(*v);
}
std::string field(const SummaryDraft& d, const std::string& key) {
    const std::string* v = find_field(d.form_fields, key);
    return v ? *v : std::string();
}

std::string join(const std::vector<std::string>& parts, SV sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The lines of archiveNote that pass `keep`, joined again.
void keep_note_lines(SummaryDraft& draft, const std::function<bool(SV)>& keep) {
    // The lines are copied into strings first because the views from split_lines point into
    // archive_note, which is replaced below.
    std::vector<std::string> lines;
    for (SV line : core::split_lines(draft.archive_note))
        if (keep(line)) lines.emplace_back(line);
    draft.archive_note = join(lines, "\n");
}

std::vector<std::string> split_names(SV text) { return split_trimmed(text, {"、"}); }

// Keys in the case fields that hold remarks, not form values. start_summary_draft removes them
// from the form and appends their texts to the archive note in this order.
constexpr const char* kPrivateKeys[] = {"__law_firm_source",     "__received_on_source",  "__stage_source",
                                        "__filed_on_conflict",   "__entrusted_on_source", "_archive_notes"};

// The date follows the machine's local time zone, so one timestamp can give neighbouring days on
// two machines.
std::string local_date(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // The null test comes first, so tm is not judged after a failed conversion. Years outside 1 to
    // 9999 also give the placeholder; accepted dates such as "2024-05-01" need 10 characters and
    // fit the buffer.
    if (!::localtime_r(&t, &tm) || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) return "日期待补";
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

Json summary_draft_to_json(const SummaryDraft& d) {
    auto map_json = [](const std::map<std::string, std::string>& m) {
        Json o = Json::object();
        for (const auto& [k, v] : m) o[k] = v;
        return o;
    };
    Json out = Json::object();
    out["lawFirm"] = d.law_firm;
    out["formFields"] = map_json(d.form_fields);
    out["identity"] = d.identity;
    out["claimsAndResult"] = d.claims_and_result;
    out["fileTimeline"] = d.file_timeline;
    out["issues"] = d.issues;
    out["lessons"] = d.lessons;
    out["archiveNote"] = d.archive_note;
    out["retention"] = d.retention;
    out["fieldNotes"] = map_json(d.field_notes);
    // Written only when set, so that reading the JSON back gives an unset note again and not an
    // empty one.
    if (d.ai_note) out["aiNote"] = *d.ai_note;
    return out;
}

// Reads leniently: a missing key or a value of the wrong type becomes empty and raises no error.
// Keys not listed here are lost when a draft is read and saved again.
SummaryDraft summary_draft_from_json(const Json& v) {
    SummaryDraft d;
    auto text = [&](const char* key) {
        auto it = v.find(key);
        return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto map = [&](const char* key) {
        std::map<std::string, std::string> m;
        if (auto it = v.find(key); it != v.end() && it->is_object())
            for (const auto& [k, val] : it->items())
                if (val.is_string()) m[k] = val.get<std::string>();
        return m;
    };
    d.law_firm = text("lawFirm");
    d.form_fields = map("formFields");
    d.identity = text("identity");
    d.claims_and_result = text("claimsAndResult");
    d.file_timeline = text("fileTimeline");
    d.issues = text("issues");
    d.lessons = text("lessons");
    d.archive_note = text("archiveNote");
    d.retention = text("retention");
    d.field_notes = map("fieldNotes");
    if (auto it = v.find("aiNote"); it != v.end() && it->is_string()) d.ai_note = it->get<std::string>();
    return d;
}

// Has three outcomes: a missing or blank field takes the value, an equal one stays as it is, and a
// different one is cleared and gets the note. A cleared field counts as blank the next time, so a
// caller that may run twice must look at the note first, or the disputed value would be filled in
// after all. fill_summary_representatives does so.
void set_summary_field_unless_conflict(SummaryDraft& draft, const std::string& key, SV value, SV conflict_note) {
    auto it = draft.form_fields.find(key);
    if (it != draft.form_fields.end() && !blank(it->second)) {
        // Only the stored text is trimmed for the comparison; the new value is compared as passed.
        if (core::trim_copy(it->second) != value) {
            it->second.clear();
            draft.field_notes[key] = std::string(conflict_note);
        }
        return;
    }
    draft.form_fields[key] = std::string(value);
}

void append_archive_note_line(SummaryDraft& draft, SV line) {
    // Looks for the text anywhere in the note, not for a whole line, so a line that is already
    // part of a longer one is skipped too. This makes repeated calls with the same line harmless.
    if (line.empty() || has(draft.archive_note, line)) return;
    if (!draft.archive_note.empty()) draft.archive_note += "\n";
    draft.archive_note += line;
}

// Tries the sources in order of authority: a remark on the result in the case record blocks any
// result, then a result from the record is used, and only then are the texts searched for the
// top-instance decision. A lower instance never stands in for a missing top one.
FinalResultDecision decide_summary_final_result(const MaterialTexts& texts, const ArchiveCaseContext& context) {
    if (!blank(context.final_result_note))
        return {"", {core::trim_copy(context.final_result_note), "处理结果已留空，不采用识别稿、低审级或旧总览。"}};
    if (!blank(context.final_result)) return {tidy_decision_text(markdown_to_plain_text(context.final_result)), {}};
    const DocketsAndLevel top = case_dockets_and_top_level(context);
    const std::string missing = "最高审级主裁判未取得，已留空，不回退一审，也不采用旧总览。";
    // With no known instance level there is nothing to look for, so the result stays empty without
    // a note.
    if (top.level == 0) return {};
    if (top.dockets.empty()) return {"", {missing}};
    // A set, so two copies of one decision with the same result count as one answer. Two different
    // results make the size 2 and lead to the blank outcome with a note.
    std::set<std::string> results;
    for (const auto& [id, text] : texts)
        if (auto r = decision_result_of_top_instance(text, top.level, top.dockets)) results.insert(*r);
    if (results.empty()) return {"", {missing}};
    if (results.size() == 1 && !blank(*results.begin())) return {*results.begin(), {}};
    return {"", {"最高审级裁判未取得完整结果或不一致，已留空，不回退一审或他案结果。"}};
}

std::string decide_summary_purpose_request(const MaterialTexts& texts, const ArchiveCaseContext& context) {
    // A list, not a set: the request is used only when exactly one text yields a section, and a
    // second text that yields one leaves it empty even if the wording is the same.
    std::vector<std::string> found;
    const bool defending = has_any(context.our_side, {"被告", "被上诉人"});
    // On the defending side the section is searched by the client's name, so without a name no
    // request can be matched to our side.
    if (defending && context.client.empty()) return "";
    for (const auto& [id, text] : texts) {
        auto section = defending ? defending_request_section(text, context.client) : document_request_section(text);
        if (section) found.push_back(std::move(*section));
    }
    return found.size() == 1 ? found.front() : std::string();
}

// Joins parties, cause, stage and a service type. Client 甲公司, opponent 乙公司, cause 买卖合同纠纷 and stage
// 一审 with a civil code give 甲公司与乙公司买卖合同纠纷一审诉讼代理. When either party is missing the case title takes
// the place of both names.
std::string derive_legal_service_name(const ArchiveCaseContext& c) {
    const std::string client = core::trim_copy(c.client), opponent = core::trim_copy(c.opponent),
                      cause = core::trim_copy(c.cause), stage = core::trim_copy(c.stage);
    std::string t = !client.empty() && !opponent.empty() ? client + "与" + opponent : core::trim_copy(c.title);
    if (blank(t) && cause.empty()) return "";
    // The title may already name the cause or the stage, so each is added only if it is not there
    // yet.
    if (!has(t, cause)) t += cause;
    if (!has(t, stage)) t += stage;
    const std::string& code = c.classification;
    std::string suffix;
    // The order decides when several tests fit. An execution code with stage 一审 gives 执行代理,
    // because the test for 审 comes later; a civil code with stage 仲裁 gives 仲裁代理 for the same
    // reason.
    if (has(code, "execution") || has(stage, "执行")) suffix = "执行代理";
    else if (has(code, "counsel") || has(code, "advisor") || has(stage, "顾问")) suffix = "法律顾问服务";
    else if (has(code, "non_litigation") || has(code, "non_litigious")) suffix = "非诉法律服务";
    else if (has(stage, "仲裁")) suffix = "仲裁代理";
    else if (has(stage, "审") || has(code, "civil") || has(code, "criminal")) suffix = "诉讼代理";
    else if (has(code, "administrative")) suffix = "诉讼代理";
    else suffix = "法律服务";
    // A title that already ends in the service type does not get it twice.
    if (!SV(t).ends_with(suffix)) t += suffix;
    return t;
}

SummaryDraft start_summary_draft(const ArchiveCaseContext& context, const std::vector<ScannedMaterialFile>& files,
                                 const MaterialTexts& texts, SV retention) {
    SummaryDraft d;
    d.law_firm = context.law_firm;
    d.retention = std::string(retention);
    // Takes over all case fields, then drops the remark keys. Their texts are still read from
    // context.fields further down, because the draft no longer has them.
    d.form_fields = context.fields;
    for (const char* key : kPrivateKeys) d.form_fields.erase(key);

    const std::string request = decide_summary_purpose_request(texts, context);
    const FinalResultDecision result = decide_summary_final_result(texts, context);
    if (!blank(request) && !blank(result.result)) d.claims_and_result = request + "\n\n" + result.result;
    else if (!blank(request)) d.claims_and_result = core::trim_copy(request);
    else if (!blank(result.result)) d.claims_and_result = core::trim_copy(result.result);
    else d.claims_and_result = "（待补）";

    // Presence decides here, not content: an empty case_timeline is kept, and the list of file
    // dates is built only when the key is absent.
    if (const std::string* timeline = find_field(context.fields, "case_timeline")) {
        d.file_timeline = *timeline;
    } else {
        std::vector<const ScannedMaterialFile*> sorted;
        for (const auto& f : files) sorted.push_back(&f);
        // The sort is stable, so files with the same modification time keep the order of the scan
        // and the list does not change between runs.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const ScannedMaterialFile* a, const ScannedMaterialFile* b) { return a->modified < b->modified; });
        // Keeps the 20 oldest files, since the list is in ascending order. The count in the
        // archive note still covers all files.
        if (sorted.size() > 20) sorted.resize(20);
        std::vector<std::string> lines;
        for (const ScannedMaterialFile* f : sorted) lines.push_back(local_date(f->modified) + "  " + f->file_name);
        d.file_timeline = "文件修改日期（仅供查找材料，不作为案件事件日期）：\n" + join(lines, "\n");
    }

    // This assignment replaces the whole note, so it has to come before the lines appended below.
    d.archive_note = "本次预检识别材料 " + std::to_string(files.size()) + " 件。最终入卷范围以律师在归档向导中的确认为准。";
    for (const char* key : kPrivateKeys)
        if (const std::string* v = find_field(context.fields, key)) append_archive_note_line(d, core::trim_copy(*v));
    for (const std::string& note : result.notes) append_archive_note_line(d, note);
    return d;
}

// Fills the form in a fixed sequence. Rules that look for names and dates come before the identity
// block that prints them, and the default notes come late so that they describe the final state of
// the fields. Some rules overwrite their field and others only fill a blank one, so moving a rule
// can change which source wins.
void fill_summary_fields(const ArchiveCaseContext& c, SummaryDraft& d, const MaterialTexts& texts) {
    // F1: present keys win, even empty ones.
    const std::pair<const char*, const std::string*> members[] = {
        {"title", &c.title},   {"parties", &c.parties}, {"client", &c.client},         {"opponent", &c.opponent},
        {"court", &c.authority}, {"docket", &c.case_number}, {"cause", &c.cause},     {"stage", &c.stage},
        {"lawyer", &c.lawyers}, {"claim_amount", &c.claim_amount}};
    for (const auto& [key, value] : members)
        if (!d.form_fields.contains(key)) d.form_fields[key] = markdown_to_plain_text(*value);
    // F2
    d.form_fields["case_type"] = case_type_label(c.classification);
    // F3: an accepting body that is no court.
    const char* agency = nullptr;
    // A name that also contains 法院 is left to the court field, whatever other word it carries.
    if (has(c.authority, "仲裁") && !has(c.authority, "法院")) agency = "arbitration_agency";
    else if (has(c.authority, "检察") && !has(c.authority, "法院")) agency = "prosecution_agency";
    else if (has(c.authority, "公安") && !has(c.authority, "法院")) agency = "investigation_agency";
    if (agency) {
        d.form_fields[agency] = c.authority;
        // The body moves to its own field, and the emptied court field is then open to the next
        // rule, which may find the court of a later decision.
        d.form_fields["court"] = "";
        d.field_notes[agency] = "来自案件已确认受案机构，按机关类型带入。";
    }
    // F4: the court of the top instance's own decision, when only one.
    if (field_blank(d, "court")) {
        const DocketsAndLevel top = case_dockets_and_top_level(c);
        // Several texts may name the same court, and the set folds them into one answer. With two
        // different courts the field stays blank.
        std::set<std::string> courts;
        for (const auto& [id, text] : texts)
            if (auto court = decision_court_of_top_instance(text, top.level, top.dockets)) courts.insert(*court);
        if (courts.size() == 1) d.form_fields["court"] = *courts.begin();
    }
    // F5
    if (const std::string* conflict = find_field(c.fields, "__filed_on_conflict")) d.field_notes["filed_on"] = *conflict;
    // F6
    const FinalResultDecision result = decide_summary_final_result(texts, c);
    for (const std::string& note : result.notes) append_archive_note_line(d, note);
    // Overwrites any final_result from the case fields, also with an empty string when the
    // decision is uncertain.
    d.form_fields["final_result"] = result.result;
    // F7
    if (!d.form_fields.contains("legal_service_name")) d.form_fields["legal_service_name"] = derive_legal_service_name(c);
    // F8
    if (blank(c.lawyers) && !blank(c.lawyer_note)) {
        d.field_notes["lawyer"] = c.lawyer_note;
        append_archive_note_line(d, core::trim_copy(c.lawyer_note));
    }
    if (blank(c.lawyers)) {
        const std::string m = "请到案件总览卡片补正承办律师：在当事人中确认为我方律师。只在识别失败或需要补正时填写。";
        // A note already present is kept in front of the hint. One that mentions 案件总览 already
        // points the reader there, so nothing is added.
        const std::string n = d.field_notes.contains("lawyer") ? d.field_notes["lawyer"] : "";
        if (!has(n, "案件总览")) {
            d.field_notes["lawyer"] = blank(n) ? m : n + " " + m;
            append_archive_note_line(d, m);
        }
    }
    // F9
    d.form_fields["purpose_request"] = decide_summary_purpose_request(texts, c);
    // The next four steps depend on their order at the end: fill_summary_agents writes
    // client_agent and lawyer, and confirm_summary_lawyers reads both to check licences and
    // contracts against them.
    fill_summary_representatives(c, d, texts);  // F10
    fill_summary_contacts(c, d, texts);         // F11
    fill_summary_agents(c, d, texts);           // F12
    confirm_summary_lawyers(c, d, texts);       // F13
    // F14: the lawyer hints go once a lawyer is known.
    if (blank(c.lawyers) && !field_blank(d, "lawyer")) {
        // The record names no lawyer but the texts gave one, so the lines asking for a lawyer no
        // longer apply and are filtered out of the archive note.
        const std::string note = core::trim_copy(c.lawyer_note);
        keep_note_lines(d, [&](SV line) { return line_free_of(line, note, "请到案件总览卡片补正承办律师："); });
    }
    // Runs before the identity block, which prints entrusted_on.
    fill_summary_mandate_date(c, d, texts);  // F15
    // F16
    if (field_blank(d, "archivist") && d.form_fields.contains("lawyer")) {
        // confirm_summary_lawyers may have set the archivist already; this covers a lawyer list
        // that came from elsewhere and takes its first name.
        const std::vector<std::string> names = split_names(d.form_fields["lawyer"]);
        if (!names.empty()) {
            d.form_fields["archivist"] = names.front();
            if (names.size() > 1)
                d.field_notes["archivist"] = "多位承办律师，立卷人默认名单首位，可另选，不会改写承办律师名单。";
        }
    }
    fill_procedure_history(c, d, texts);  // F17
    // F18
    auto line_value = [](const std::string& v) { return blank(v) ? std::string("—") : v; };
    // Falls back from the client to the parties and then to a visible placeholder, so this line
    // does not show the dash used for other blank values.
    std::string client = c.client;
    if (client.empty()) client = c.parties;
    if (blank(client)) client = "（待补）";
    // Case facts come from the record, but the lawyer and the three dates come from the draft,
    // because the rules above may have filled or cleared them.
    const std::vector<std::pair<const char*, std::string>> identity = {
        {"案件：", c.title},          {"案号：", c.case_number},       {"案由：", c.cause},
        {"委托人：", client},         {"对方当事人：", c.opponent},    {"我方代理立场：", c.our_side},
        {"诉讼/申请金额：", c.claim_amount}, {"承办机构：", c.authority}, {"审级/阶段：", c.stage},
        {"案件状态：", c.case_status}, {"承办法官：", c.handling_judge}, {"承办律师：", field(d, "lawyer")},
        {"立案日期：", field(d, "filed_on")}, {"收案日期：", field(d, "received_on")},
        {"委托日期：", field(d, "entrusted_on")}};
    std::vector<std::string> lines;
    for (const auto& [label, value] : identity) lines.push_back(label + line_value(value));
    d.identity = join(lines, "\n");
    // F19
    d.issues = markdown_section_after_heading(c.overview_markdown, {"争议焦点", "争点分析", "争点评价"}).value_or("");
    // F20
    if (!field_blank(d, "claim_amount")) {
        // Splits an amount that is already in the form into the figure and a remark; the remark
        // goes to the archive note.
        const std::string present = core::trim_copy(d.form_fields["claim_amount"]);
        const ClaimAmount amount = split_claim_amount(present);
        if (amount.amount != present) d.form_fields["claim_amount"] = amount.amount;
        if (amount.note) append_archive_note_line(d, *amount.note);
    } else {
        // A missing key was already filled from the record by the first rule, so this branch is
        // for a key that was present but blank, or for a record without an amount.
        const ClaimAmount amount = split_claim_amount(c.claim_amount);
        // When both the record and the split are empty the field is left untouched.
        if (!amount.amount.empty() || !blank(c.claim_amount)) d.form_fields["claim_amount"] = amount.amount;
        if (amount.note) append_archive_note_line(d, *amount.note);
    }
    // F21
    if (auto note = stage_docket_mismatch_note(c.stage, c.case_number)) append_archive_note_line(d, *note);
    // F22
    const std::tuple<const char*, const char*, const char*> notes[] = {
        {"received_on", "来自案件时间线中的实际收案记录", "收案日期未取得。不用文件修改时间代替。"},
        {"filed_on", "来自案件已有立案日期", "立案日期未取得。请到案件总览卡片补正「立案日期」。不用收案日、委托日或裁判日期代替。"},
        {"entrusted_on", "来自本案授权委托书或委托合同的签署日期", "委托日期未取得。不用收案日、立案日、文件修改时间或裁判日期代替。"},
        {"reviewed_on", "来自案件时间线中的阅卷记录", "阅卷日期未取得。不用文件修改时间代替。"},
        {"met_on", "来自案件时间线中的会见或谈话记录", "会见／谈话日期未取得。不用文件修改时间代替。"},
        {"hearing_on", "来自案件时间线中的实际开庭记录", "开庭日期未取得。开庭通知、计划或已取消的事件不算实际开庭。"},
        {"fee_due", "来自已标明应收或约定的律师费记录", "应收律师费未取得。诉讼费、赔偿款、判决标的和诉状中的对方律师费主张不能代填。"},
        {"fee_paid", "来自已标明实收或已支付的律师费记录", "实收律师费未取得。发票金额不证明已付，诉状中的对方律师费主张也不是本案委托收费。"},
        {"fee_advance", "来自已标明预收的律师费记录", "预收律师费未取得。不能用诉讼费或赔偿款代填。"},
        {"fee_method", "来自律师费记录中的收费方式", "收费方式未取得。"},
        {"invoice_on", "来自律师费发票日期，金额不视为已付", "发票日期未取得。发票金额本身不填入实收律师费。"}};
    // Gives each of these fields a note on its source, or on why it is blank, unless an earlier
    // rule left a more exact one, such as a conflict. It must follow the rules that fill these
    // fields: a blank fee_paid gets the missing text, a filled one the source text.
    for (const auto& [key, filled, missing] : notes)
        if (!d.field_notes.contains(key)) d.field_notes[key] = field_blank(d, key) ? missing : filled;
    // F23
    const std::string entrusted_from_contract = "委托日期来自时间轴「委托合同签订」，不是收案日，也不是立案日期。";
    // Replaces any received_on note, including the default just set, because the archive note
    // states a more exact origin for the dates.
    if (!field_blank(d, "received_on") && has(d.archive_note, entrusted_from_contract))
        d.field_notes["received_on"] = entrusted_from_contract;
}

namespace {

// Pairs the suffix of a form key with the labels that introduce its value in a document. Each
// label is listed with the full-width and the ASCII colon, as both occur in texts.
struct ContactKind {
    const char* kind;
    std::vector<SV> labels;
};
const std::vector<ContactKind>& contact_kinds() {
    static const std::vector<ContactKind> kinds = {
        {"contact", {"联系人：", "联系人:"}},
        {"phone", {"联系电话：", "联系电话:", "电话：", "电话:"}},
        {"rep_position", {"法定代表人职务：", "法定代表人职务:", "职务：", "职务:"}},
        {"address", {"住所地：", "住所地:", "地址：", "地址:"}}};
    return kinds;
}

// find gives npos for an absent needle, and npos is the largest size_t, so the minimum passes over
// it. If no needle occurs the result is npos, which callers can hand to substr to keep the whole
// text.
std::size_t first_of(SV text, std::initializer_list<SV> needles) {
    std::size_t best = SV::npos;
    for (SV n : needles) best = std::min(best, text.find(n));
    return best;
}

// Accepts ASCII digits, plus, hyphen, brackets in both widths and plain spaces, with at least
// seven digits. "(010) 123-4567" has ten and passes, "12345" has too few, and any letter or
// Chinese character fails at once.
bool phone_shaped(SV value) {
    int digits = 0;
    for (core::Utf8Step s : core::Utf8Scalars(value)) {
        const char32_t c = s.scalar;
        if (c >= U'0' && c <= U'9') ++digits;
        else if (!(c == U'+' || c == U'-' || c == U'(' || c == U')' || c == U'（' || c == U'）' || c == U' ')) return false;
    }
    return digits >= 7;
}

}  // namespace

// For each side and each kind of detail it collects labelled values from the stretch of text after
// the party's name, over all texts. One distinct value fills the field, several leave it blank
// with a note. Fields that already have a value are never touched.
void fill_summary_contacts(const ArchiveCaseContext& c, SummaryDraft& d, const MaterialTexts& texts) {
    const std::pair<std::string, std::pair<const std::string*, const std::string*>> sides[] = {
        {"client", {&c.client, &c.opponent}}, {"opponent", {&c.opponent, &c.client}}};
    for (const auto& [prefix, parties] : sides) {
        const std::string& party = *parties.first;
        const std::string& other = *parties.second;
        if (blank(party)) continue;
        for (const ContactKind& kind : contact_kinds()) {
            // Builds keys such as client_phone or opponent_address.
            const std::string key = prefix + "_" + kind.kind;
            if (!field_blank(d, key)) continue;
            std::vector<std::pair<std::string, std::string>> candidates;  // value, unit id
            for (const auto& [id, text] : texts) {
                const std::string plain = markdown_to_plain_text(text);
                // Only the first mention of the party in a text is used.
                const std::size_t at = plain.find(party);
                if (at == std::string::npos) continue;
                // Takes the rest of the line after the name as the first line. The view is cut
                // from plain itself; plain.substr would make a temporary string and leave these
                // views dangling.
                const std::vector<SV> lines = core::split_lines(SV(plain).substr(at + party.size()));
                std::string segment;
                // Eight lines at most, so labels far from the name are not credited to this party.
                for (std::size_t i = 0; i < lines.size() && i < 8; ++i) {
                    if (i) segment += "\n";
                    segment.append(lines[i]);
                }
                // Stops at the next word for a party's role or at the other side's name, whichever
                // comes first, so that details of the next party are not taken for this one.
                std::size_t cut = first_of(segment, {"原告", "被告", "上诉人", "被上诉人", "申请人", "被申请人", "第三人"});
                if (!blank(other)) cut = std::min(cut, segment.find(other));
                if (cut != std::string::npos) segment.resize(cut);
                for (SV label : kind.labels) {
                    for (std::size_t p = segment.find(label); p != std::string::npos; p = segment.find(label, p + 1)) {
                        SV rest = SV(segment).substr(p + label.size());
                        // A comma may be part of an address, so it ends only the other kinds of
                        // value.
                        std::size_t end = std::string(kind.kind) == "address" ? first_of(rest, {"\n", "；", ";", "\t"})
                                                                             : first_of(rest, {"\n", "；", ";", "\t", "，", ","});
                        rest = rest.substr(0, end);
                        // Several labels can share one line: in "联系人：甲 电话：…" the contact ends
                        // before 电话 and the trim leaves 甲.
                        rest = rest.substr(0, first_of(rest, {"联系人", "联系电话", "电话", "职务", "法定代表人", "地址", "住所地"}));
                        const std::string value = core::trim_copy(rest);
                        // Anything over 120 characters is taken for running text, not a contact
                        // detail.
                        if (value.empty() || core::count_scalars(value) > 120) continue;
                        if (std::string(kind.kind) == "phone" && !phone_shaped(value)) continue;
                        candidates.emplace_back(value, id);
                    }
                }
            }
            // "联系电话：" also contains "电话：", so one number can be collected twice; the set folds
            // equal values before they are counted.
            std::set<std::string> distinct;
            for (const auto& cand : candidates) distinct.insert(cand.first);
            if (distinct.empty()) continue;
            if (distinct.size() == 1) {
                std::vector<std::string> ids;
                for (const auto& cand : candidates) ids.push_back(cand.second);
                d.form_fields[key] = *distinct.begin();
                d.field_notes[key] = "来自材料主体对应的明确标签：" + join(ids, "、") + "，请核对";
            } else {
                // The field was blank on entry and stays so; only the note is written.
                d.field_notes[key] = "主体对应材料中的字段值不一致，已留空待核对。";
            }
        }
    }
}

namespace {

const std::vector<SV> kAgentLabels = {"受托人", "委托诉讼代理人", "委托代理人", "诉讼代理人"};

// The case's own top-instance decision: its header when it is one.
bool is_own_decision(SV header, const DocketsAndLevel& top) {
    // All conditions must hold: the header belongs to a court decision, its docket is at the top
    // level of this case, and it equals the only docket known there. With two top dockets no text
    // counts as the case's own decision.
    if (!is_court_decision_document(header)) return false;
    const auto docket = extract_docket_from_text(header);
    return docket && summary_instance_level(*docket) == top.level && top.dockets.size() == 1 && top.dockets[0] == *docket;
}

}  // namespace

// Gathers each side's agents from identity and mandate papers and from the case's own decision.
// For the client's agents it also checks whether the text calls them lawyers, and those names go
// into the lawyer field.
void fill_summary_agents(const ArchiveCaseContext& c, SummaryDraft& d, const MaterialTexts& texts) {
    const DocketsAndLevel top = case_dockets_and_top_level(c);
    const std::pair<const char*, const std::string*> sides[] = {{"client_agent", &c.client}, {"opponent_agent", &c.opponent}};
    for (const auto& [key, party_text] : sides) {
        const bool client_side = std::string(key) == "client_agent";
        std::set<std::string> agents, lawyers;
        for (const auto& [id, text] : texts) {
            const std::string plain = markdown_to_plain_text(text);
            const std::string header = judgment_header_part(plain);
            const bool own = is_own_decision(header, top);
            std::string scope;
            // The own decision is searched only in its header, so names in the reasoning are not
            // picked up. Mandate and identity papers are searched whole, and all other texts are
            // skipped.
            if (has_any(plain, {"营业执照", "法定代表人身份证明", "授权委托书", "授权委托", "委托合同"})) scope = own ? header : plain;
            else if (own) scope = header;
            else continue;
            // Pieces are searched untrimmed, as written in the party text.
            std::size_t start = 0;
            const std::string& parties = *party_text;
            // start is set past the end after the last piece, which stops the loop. The separator
            // takes several bytes in UTF-8, so its own size is added, not 1.
            while (start <= parties.size()) {
                const std::size_t at = parties.find("、", start);
                const std::string piece = parties.substr(start, at == std::string::npos ? std::string::npos : at - start);
                start = at == std::string::npos ? parties.size() + 1 : at + std::string_view("、").size();
                if (blank(piece)) continue;
                for (const std::string& name : agent_names_for_party(scope, piece, kAgentLabels)) {
                    agents.insert(name);
                    // The opponent's agents are listed but never become lawyers of this case.
                    if (!client_side) continue;
                    bool lawyer = false;
                    for (const std::string& paragraph : party_lines_with_name(scope, piece)) {
                        for (SV label : kAgentLabels) {
                            for (std::size_t p = paragraph.find(label); p != std::string::npos; p = paragraph.find(label, p + 1)) {
                                SV rest = SV(paragraph).substr(p + label.size());
                                // Only a label followed by this very name counts, so the title of
                                // another agent in the same paragraph is not given to this one.
                                if (person_name_after_label(rest) != name) continue;
                                // Looks no further than the sentence or the next agent label. In
                                // "委托诉讼代理人：甲，某律师事务所律师。" the piece contains 律师 and marks 甲 as a
                                // lawyer.
                                rest = rest.substr(0, first_of(rest, {"。", "；", "\n", "委托诉讼代理人", "委托代理人", "受托人"}));
                                if (has(rest, "律师") && !has(rest, "执业证")) lawyer = true;
                            }
                        }
                    }
                    if (lawyer) lawyers.insert(name);
                }
            }
        }
        if (!agents.empty()) {
            // Names already in the field are merged in, so agents from the record are not lost.
            // The set also sorts the names, so their order is not that of the documents.
            if (const std::string* current = find_field(d.form_fields, key)) add_nonblank_parts(*current, agents);
            d.form_fields[key] = join({agents.begin(), agents.end()}, "、");
        }
        if (!lawyers.empty()) {
            // Lawyers already in the form are kept beside those found now.
            for (const std::string& piece : split_names(field(d, "lawyer"))) lawyers.insert(piece);
            d.form_fields["lawyer"] = join({lawyers.begin(), lawyers.end()}, "、");
            d.field_notes["lawyer"] = "来自本案委托人对应身份段的明确律师身份，请核对。";
        }
    }
}

// Confirms lawyers from two kinds of paper. A licence only confirms someone who is already an
// agent of the client, while a service contract that names the client can add new names. Names
// already in the lawyer field are kept in both cases.
void confirm_summary_lawyers(const ArchiveCaseContext& c, SummaryDraft& d, const MaterialTexts& texts) {
    std::set<std::string> agents, lawyers;
    for (const std::string& n : split_lawyer_names(field(d, "client_agent"))) agents.insert(n);
    for (const std::string& n : split_lawyer_names(field(d, "lawyer"))) lawyers.insert(n);
    for (const auto& [id, text] : texts) {
        const std::string plain = markdown_to_plain_text(text);
        // The title is looked for in the first 1,200 characters only, so a contract or licence
        // mentioned deep in another document does not count. The copy must outlive head_lines,
        // which points into it.
        const std::string head(core::prefix_scalars(plain, 1200));
        const std::vector<SV> head_lines = core::split_lines(head);
        for (SV kind : {"律师执业证", "律师执业资格", "律师资格证", "公司律师工作证"}) {
            bool licence = document_title_is(head, kind);
            // One of the first six lines may also be exactly the licence's name, for scans where
            // the title check finds nothing.
            for (std::size_t i = 0; !licence && i < head_lines.size() && i < 6; ++i)
                licence = core::trim_copy(head_lines[i]) == kind;
            if (!licence) continue;
            for (const std::string& name : names_after_labels(plain, {"姓名", "持证人", "律师姓名"}))
                if (agents.contains(name)) lawyers.insert(name);
            // One matching licence type is enough; the others would only read the same names
            // again.
            break;
        }
        bool contract = false;
        for (SV title : {"委托代理合同", "委托合同", "法律服务合同", "法律顾问合同", "委托代理协议"})
            contract = contract || document_title_is(head, title);
        bool names_client = false;
        for (const std::string& piece : split_names(c.client)) names_client = names_client || has(plain, piece);
        // Without the client's name the contract may belong to another matter, so its lawyers are
        // not taken.
        if (contract && !c.client.empty() && names_client) {
            for (SV label : {"承办律师", "代理律师", "指派律师"}) {
                for (std::size_t p = plain.find(label); p != std::string::npos; p = plain.find(label, p + 1)) {
                    SV rest = SV(plain).substr(p + label.size());
                    while (!rest.empty() && (rest.starts_with("：") || rest.starts_with(":") || rest.starts_with(" ") ||
                                             rest.starts_with("\n")))
                        rest.remove_prefix(rest.starts_with("：") ? 3 : 1);
                    rest = rest.substr(0, first_of(rest, {"\n", "。", "；"}));
                    for (const std::string& piece : split_trimmed(rest, {"、"})) {
                        auto name = person_name_after_label(piece);
                        if (name && is_plausible_lawyer_name(*name)) lawyers.insert(*name);
                    }
                }
            }
        }
    }
    // Without any name the draft stays as it is, including the lines that ask for a lawyer.
    if (lawyers.empty()) return;
    d.form_fields["lawyer"] = join({lawyers.begin(), lawyers.end()}, "、");
    d.field_notes["lawyer"] = "已结合我方代理人、本案委托合同或律师证件确认身份，请核对。";
    // A lawyer is known now, so the lines asking to add one are removed from the archive note.
    keep_note_lines(d, [](SV line) { return line_free_of(line, "补正承办律师", "默认律师资料"); });
    // front() needs at least one name, which the early return above provides for.
    if (field(d, "archivist").empty()) d.form_fields["archivist"] = split_names(d.form_fields["lawyer"]).front();
    // Matters on the second run from build_summary_draft, when the identity block exists. On the
    // first run the block is only written later, from the updated lawyer field.
    d.identity = rewrite_labeled_line(d.identity, "承办律师", d.form_fields["lawyer"]);
    d.identity = rewrite_labeled_line(d.identity, "立卷人", d.form_fields["archivist"]);
}

// Finds the legal representative for each company of a side. The field is filled only when every
// company has exactly one answer, so that no person is tied to the wrong company.
void fill_summary_representatives(const ArchiveCaseContext& c, SummaryDraft& d, const MaterialTexts& texts) {
    const std::pair<std::string, const std::string*> sides[] = {{"client_representative", &c.client},
                                                                {"opponent_representative", &c.opponent}};
    for (const auto& [key, party_text] : sides) {
        const std::string source_key = "__" + key + "_source", conflict_key = "__" + key + "_conflict";
        // The lambda lets each early return end the work for one side only, while the two erase
        // calls after it still run.
        [&] {
            if (const std::string* source = find_field(c.fields, source_key))
                if (!d.field_notes.contains(key)) d.field_notes[key] = *source;
            // A conflict recorded in the case fields outranks anything found in the texts.
            if (const std::string* conflict = find_field(c.fields, conflict_key)) {
                d.form_fields[key] = "";
                d.field_notes[key] = *conflict;
                return;
            }
            // Keeps a field that was cleared for a conflict from being filled on the second run:
            // the blank field alone would look like one that was never set.
            if (d.field_notes.contains(key) && has_any(d.field_notes[key], {"冲突", "不一致"})) return;
            const std::vector<std::string> names = split_names(*party_text);
            std::vector<std::string> collected;
            for (const std::string& name : names) {
                std::set<std::string> answers;
                for (const auto& [id, text] : texts)
                    if (auto rep = party_representative(text, name, names)) answers.insert(*rep);
                // A company without an answer is passed over here and noticed below, when
                // collected turns out shorter than names.
                if (answers.empty()) continue;
                if (answers.size() > 1) {
                    d.form_fields[key] = "";
                    d.field_notes[key] = name + "的法定代表人有冲突，已留空，不把不同公司的法人串到一起。";
                    return;
                }
                // A single company gives the bare name. Several give pairs such as 甲公司：A；乙公司：B, so
                // each person stays tied to a company.
                collected.push_back(names.size() == 1 ? *answers.begin() : name + "：" + *answers.begin());
            }
            if (collected.empty()) return;
            if (names.size() > 1 && collected.size() < names.size()) {
                d.field_notes[key] = "部分公司没有唯一的法定代表人，已留空，避免串到别的公司。";
                return;
            }
            set_summary_field_unless_conflict(d, key, join(collected, "；"), "法定代表人与已有记录冲突，已留空待核对。");
        }();
        // start_summary_draft copies these helper keys into the form with the other case fields,
        // and they are not in the list it removes, so they are dropped here.
        d.form_fields.erase(source_key);
        d.form_fields.erase(conflict_key);
    }
}

// Looks for the signing date in mandates and service contracts that name the client. Labelled
// dates count anywhere in the text, bare dates only near its end, and the field is filled only if
// all documents lead to one date.
void fill_summary_mandate_date(const ArchiveCaseContext& c, SummaryDraft& d, const MaterialTexts& texts) {
    if (blank(c.client)) return;
    // The level of the case is the highest that the docket, the stored rank or the stage suggests.
    const int archive_level = std::max({summary_instance_level(c.case_number), c.top_instance_rank,
                                        summary_instance_level(c.stage)});
    std::set<std::string> overall;
    for (const auto& [id, text] : texts) {
        const std::string plain = markdown_to_plain_text(text);
        // A judgment can mention a mandate too, so texts with typical decision wording are ruled
        // out.
        if (!has(plain, c.client) || !has_any(plain, {"授权委托", "委托合同"}) ||
            has_any(plain, {"判决如下", "裁定如下", "民事判决"}))
            continue;
        const std::vector<SV> lines = core::split_lines(plain);
        std::set<int> levels;
        for (SV line : lines) {
            // Only lines about the mandate or the instance are read, so a lower case mentioned
            // elsewhere does not set the level.
            if (!has_any(line, {"委托", "代理", "审级", "审程序"})) continue;
            if (has_any(line, {"二审", "民终"})) levels.insert(2);
            if (has_any(line, {"一审", "民初"})) levels.insert(1);
            if (has_any(line, {"再审", "民再"})) levels.insert(3);
        }
        // A mandate for exactly one other instance is skipped: with the case at level 2, a text
        // that names only 一审 gives {1} and drops out. One that names both gives {1, 2} and stays,
        // as does one that names none.
        if (levels.size() == 1 && *levels.begin() != archive_level) continue;
        std::set<std::string> found;
        const std::size_t n = lines.size();
        for (std::size_t j = 0; j < n; ++j) {
            SV line = lines[j];
            const std::size_t at = first_of(line, {"签署日期", "签订日期", "签约日期"});
            if (at != SV::npos) {
                // Reads from the label onwards, so a date earlier in the same line is not taken
                // for the signing date.
                for (const std::string& date : dates_in_line_piece(line.substr(at))) found.insert(date);
                continue;
            }
            const std::string t = core::trim_copy(line);
            if (t.empty()) continue;
            bool bare = true;
            for (core::Utf8Step s : core::Utf8Scalars(t)) {
                const char32_t ch = s.scalar;
                if (!((ch >= U'0' && ch <= U'9') || core::is_unicode_whitespace(ch) || ch == U'年' || ch == U'月' ||
                      ch == U'日' || ch == U'-' || ch == U'/' || ch == U'.'))
                    bare = false;
            }
            // A line made of nothing but a date counts only among the last three, where signatures
            // stand: with 10 lines these are indexes 7 to 9. Adding 3 to j avoids n - 3, which
            // would wrap around for a text of fewer than three lines.
            if (!bare || j + 3 < n) continue;
            // A date right below such a line is more likely a birth date or the end of a term than
            // a signing date.
            if (j > 0 && has_any(lines[j - 1], {"出生", "生日", "身份证", "期限"})) continue;
            for (const std::string& date : dates_in_line_piece(line)) found.insert(date);
        }
        for (const std::string& date : valid_iso_dates(found)) overall.insert(date);
    }
    if (overall.empty()) return;
    // Two dates clear the field even if it had a value, because the documents contradict each
    // other.
    if (overall.size() > 1) {
        d.form_fields["entrusted_on"] = "";
        d.field_notes["entrusted_on"] = "授权委托书或委托合同有多个签署日期，已留空待核对。";
        return;
    }
    set_summary_field_unless_conflict(d, "entrusted_on", *overall.begin(),
                                      "委托日期有冲突，已留空待核对。不用文件修改时间或裁判日期代替。");
}

// The last two calls repeat steps that fill_summary_fields already made. The lawyer step now finds
// the finished identity block and can bring its line up to date; the representative step leaves
// agreed values as they are and stops at fields marked as conflicting.
SummaryDraft build_summary_draft(const ArchiveCaseContext& context, const std::vector<ScannedMaterialFile>& files,
                                 const MaterialTexts& texts, SV retention) {
    SummaryDraft draft = start_summary_draft(context, files, texts, retention);
    fill_summary_fields(context, draft, texts);
    confirm_summary_lawyers(context, draft, texts);
    fill_summary_representatives(context, draft, texts);
    return draft;
}

}  // namespace qm::archive
