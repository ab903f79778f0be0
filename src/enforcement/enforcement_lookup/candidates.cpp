/*
 * Builds the list of opposing parties a lawyer can choose from for an enforcement lookup, and
 * renders it as JSON with instructions for the model that presents it. list_lookup_candidates
 * picks one trusted overview projection, reads its party_contacts rows, then loads the side we
 * represent and the saved identity decisions. classify_party_contacts turns these into candidates
 * without touching the database. When the projection is absent or unreadable the list is empty and
 * its note says why; when the side or the decisions cannot be read, work goes on with an
 * unconfirmed side or with inference.
 */
#include "enforcement/enforcement_lookup/candidates.h"

#include <algorithm>
#include <array>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "enforcement/execution_leads/case_debtors.h"
#include "enforcement/execution_leads/lead_decisions.h"

namespace qm::enforcement_lookup {

namespace {

namespace leads = execution_leads;

// Looks for each word anywhere in the role, so "第一被告" matches "被告". Short words are also found
// inside longer ones, which makes the order of the tests in classify_party_contacts matter.
bool role_matches(std::string_view role, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return role.find(w) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 2> kLegalRepresentative = {"法定代表人", "负责人"};
// "法务负责人" is listed because it contains "负责人", which would otherwise let it through as a legal
// representative.
constexpr std::array<std::string_view, 10> kNonParty = {"代理人", "律师", "法官", "审判", "书记员",
                                                        "证人", "鉴定", "法务负责人", "联系人", "经办"};
constexpr std::array<std::string_view, 6> kDebtorSide = {"被执行人", "被申请人", "债务人", "被告", "被上诉人", "被举报人"};
// "申请执行人" needs its own entry, since it does not contain "申请人" as one unbroken run.
constexpr std::array<std::string_view, 6> kCreditorSide = {"申请执行人", "申请人", "原告", "债权人", "权利人", "上诉人"};

constexpr std::string_view kReadFailedNote = "读取本案当事人信息失败，这次没能列出名单；可以直接说出要核查的人。";
// This note and the next go with an empty list and forbid presenting it as a case without opposing
// parties. kListContract tells the model how to act on both, so the wordings have to stay in step.
constexpr std::string_view kNotGeneratedNote =
    "本案总览还没生成，现在列不出对方主体。请告诉律师：总览还没生成，先分析案件；不要把这份空名单说成「本案没有对方主体」。"
    "律师也可以直接说出名称和证件凭据（自然人的身份证号 / 企业的统一社会信用代码）。";
constexpr std::string_view kUpdatingNote =
    "本案总览正在更新，现在列不出对方主体。请告诉律师：总览正在更新，稍后再查；不要把这份空名单说成「本案没有对方主体」。"
    "律师也可以直接说出名称和证件凭据（自然人的身份证号 / 企业的统一社会信用代码）。";
// Speaks of the list above it, so it only makes sense when a list was attempted;
// append_diligence_lookup_note decides that.
constexpr std::string_view kDiligenceNote =
    "这是尽调项目。上面的名单是案件当事人，不是目标公司的董监高，也不能用它限制本次能查谁。律师要查董监高时，从材料里整理后用 "
    "ask_user 让其选择，缺姓名 / 名称或证件凭据再问。律师已经给出姓名和凭据，或要查名单以外的人时，直接 "
    "lookup，不要先做董监高名单。没有校验通过的凭据就不查。";
// The text refers to output keys such as hasValidCredential and orgCodeMasked exactly as
// lookup_candidate_list_json writes them, so a renamed key has to change here too.
constexpr std::string_view kListContract =
    "硬约束：这份名单只用来让律师确认核查对象，本身不是查询结果；hasValidCredential 为 false "
    "的主体必须先问到凭据才能查（自然人要校验位正确的 18 位身份证号，企业要校验位正确的统一社会信用代码），不得仅凭名称外查；"
    "不要复述或猜测完整凭据。subjectKind 为 enterprise 的是对方企业主体，凭据字段是 orgCodeMasked；subjectKind 为 "
    "natural_person 的是自然人，凭据字段是 idCardMasked。relation 为 legal_representative "
    "的人是对方企业的法定代表人，选项文字里必须标「（法定代表人）」。unknownIdentityCount 大于 0 "
    "时，要在同一轮里顺带说明「另有 N 名当事人身份判断不了，如需核查可直接输入名称和凭据」。note 有内容时必须按 note "
    "告诉律师：若 note 写明总览还没生成，就说总览还没生成、先分析案件；若 note 写明总览正在更新，就说总览正在更新、稍后再查。"
    "这两种都不得把 naturalPersonCount / enterpriseCount 为 0 说成「本案没有对方主体」。";

// overview_unavailable marks an overview that is missing or being updated. A failed read leaves it
// false, which keeps the two cases apart for append_diligence_lookup_note.
LookupCandidateList empty_with(std::string_view log_line, std::string_view note, bool overview_unavailable = false) {
    base::append_diagnostic_log_line(std::string(log_line));
    LookupCandidateList list;
    list.note = std::string(note);
    list.overview_unavailable = overview_unavailable;
    return list;
}

// Every database failure in list_lookup_candidates ends here, so the lawyer gets the same note
// whichever query failed.
LookupCandidateList read_failed() {
    base::append_diagnostic_log_line("[enforcement-lookup] party contacts unreadable reason=trusted_projection_failed");
    return empty_with("[enforcement-lookup] candidates read failed table=party_contacts", kReadFailedNote);
}

// The projection the lookup trusts: its head's current report and catalog,
// a receipt bound to every column, and unconfirmed output or stale only
// because the materials changed.
constexpr std::string_view kTrustedProjection =
    "SELECT projection.id FROM case_overview_host_projections projection "
    "JOIN case_overview_report_heads head ON head.id = projection.report_head_id "
    "AND head.data_space_id = projection.data_space_id AND head.case_file_id = projection.case_file_id "
    "AND head.freshness_state IN ('current', 'stale') "
    "AND head.current_report_version = projection.report_version AND head.current_catalog_id = projection.catalog_id "
    "AND head.current_catalog_manifest_sha256 = projection.catalog_manifest_sha256 "
    "JOIN case_overview_host_projection_receipts r ON r.projection_id = projection.id "
    "AND r.data_space_id = projection.data_space_id AND r.case_file_id = projection.case_file_id "
    "AND r.report_head_id = projection.report_head_id AND r.head_revision = projection.head_revision "
    "AND r.report_version_id = projection.report_version_id AND r.report_version = projection.report_version "
    "AND r.workbench_document_id = projection.workbench_document_id "
    "AND r.workbench_document_version = projection.workbench_document_version "
    "AND r.body_sha256 = projection.body_sha256 AND r.projection_payload_sha256 = projection.payload_sha256 "
    "AND r.provenance_kind = projection.provenance_kind AND r.rule_version = projection.rule_version "
    "WHERE projection.data_space_id = ?1 AND projection.case_file_id = ?2 "
    "AND (projection.status = 'generated_unconfirmed' OR (projection.status = 'stale' "
    "AND projection.stale_reason = 'report_materials_stale')) "
    "ORDER BY projection.report_version DESC, projection.created_at DESC, projection.id DESC LIMIT 1";

std::string_view side_word(LookupRepresentationSide side) {
    switch (side) {
        case LookupRepresentationSide::applicant: return "applicant";
        case LookupRepresentationSide::debtor: return "debtor";
        case LookupRepresentationSide::unconfirmed: return "unconfirmed";
    }
    // Reached only for a value outside the enumerators.
    return "unconfirmed";
}

}  // namespace

// The filters run in a fixed order: our own side, non-party roles, creditor roles, withheld rows,
// then identity. A row dropped by one never reaches the counters of a later one, so a withheld row
// is not also counted as unknown.
LookupCandidateList classify_party_contacts(const std::vector<Json>& payloads, const IdentityDecisions& decisions,
                                            bool side_is_debtor) {
    LookupCandidateList list;
    for (const Json& payload : payloads) {
        if (!payload.is_object()) continue;
        const auto name = core::json_trimmed_text_member(payload, "name");
        if (!name) continue;
        // Three states: true is ours, false is expressly the other side, and empty means the flag
        // is missing or not a boolean. Empty does not equal true, so such a row passes the next
        // test.
        std::optional<bool> our_side;
        if (const auto it = payload.find("is_our_side"); it != payload.end() && it->is_boolean()) our_side = it->get<bool>();
        if (our_side == true) continue;
        const std::string role = core::json_trimmed_text_member(payload, "role").value_or("");
        const bool legal_rep = role_matches(role, kLegalRepresentative);
        if (role_matches(role, kNonParty)) continue;
        // The debtor words go first because "被申请人" contains "申请人": on the creditor test alone a
        // respondent would be dropped as a creditor. A role that matches neither list, an empty
        // one included, is kept.
        if (!role_matches(role, kDebtorSide) && role_matches(role, kCreditorSide)) continue;
        // When we act for the debtor side, a row without the flag might be our own client, so it
        // is counted instead of listed. A row with is_our_side false still goes on.
        if (side_is_debtor && !our_side) {
            ++list.withheld_count;
            continue;
        }
        const std::optional<std::string> id_no = core::json_trimmed_text_member(payload, "id_no");
        bool is_enterprise = false;
        // The name has to pass through the same key function that the stored decisions use. A
        // saved kind overrides inference, "skip" drops the row without counting it, and any other
        // text falls through to inference.
        const auto decision = decisions.find(leads::case_party_name_key(*name));
        const std::string_view d = decision == decisions.end() ? std::string_view() : std::string_view(decision->second);
        if (d == "skip") continue;
        if (d == "natural_person" || d == "enterprise") {
            is_enterprise = d == "enterprise";
        } else {
            switch (leads::classify_subject_kind(std::nullopt, id_no, *name)) {
                case leads::SubjectKind::natural_person:
                    // A row classed as a person becomes an enterprise only if its number fails as
                    // a resident ID, passes as a credit code, and the name also reads as an
                    // enterprise. If one of these fails, it stays a person.
                    is_enterprise = id_no && !is_valid_resident_id_number(*id_no) &&
                                    is_valid_unified_social_credit_code(*id_no) &&
                                    leads::classify_party_name(*name) == leads::SubjectKind::enterprise;
                    break;
                case leads::SubjectKind::enterprise: is_enterprise = true; break;
                case leads::SubjectKind::unknown:
                    ++list.unknown_identity_count;
                    // Every unknown row is counted, but only the first five distinct names are
                    // kept: seven rows with six different names give a count of 7 and five names.
                    if (list.unknown_identity_names.size() < 5 &&
                        std::find(list.unknown_identity_names.begin(), list.unknown_identity_names.end(), *name) ==
                            list.unknown_identity_names.end())
                        list.unknown_identity_names.push_back(*name);
                    // Moves on to the next row, while the breaks above only leave the switch and
                    // go on to build a candidate.
                    continue;
            }
        }
        bool valid = false;
        std::optional<std::string> masked;
        if (id_no) {
            const std::string upper = ascii_upper(*id_no);
            // The check depends on the kind settled above, so the kind must be known first. A mask
            // is made only from a number that passes.
            valid = is_valid_lookup_credential(is_enterprise, upper);
            if (valid) masked = mask_id_number(upper);
        }
        // The representative relation is kept for people only; an enterprise whose role mentions
        // one is listed as a debtor.
        const bool relation_rep = legal_rep && !is_enterprise;
        // Rows merge on an identical name whatever their kind, or on equal normalized names when
        // both are enterprises. People are thus never merged on a merely similar name.
        auto found = std::find_if(list.candidates.begin(), list.candidates.end(), [&](const LookupCandidate& c) {
            return c.name == *name ||
                   (c.is_enterprise && is_enterprise && normalize_enterprise_name(c.name) == normalize_enterprise_name(*name));
        });
        if (found != list.candidates.end()) {
            // The first valid credential stays. If row one has no number and row two a valid one,
            // the entry takes its mask from row two; a valid number in row three no longer changes
            // it.
            if (valid && !found->has_valid_credential) {
                found->has_valid_credential = true;
                found->id_card_masked = is_enterprise ? std::nullopt : masked;
                found->org_code_masked = is_enterprise ? masked : std::nullopt;
            }
            // Numbers are kept as written, valid or not, and repeats are dropped by exact text.
            if (id_no && std::find(found->credentials.begin(), found->credentials.end(), *id_no) == found->credentials.end())
                found->credentials.push_back(*id_no);
            if (found->role.empty() && !role.empty()) found->role = role;
            // Only ever switched on, so one row naming the person as representative is enough.
            if (relation_rep) found->legal_representative = true;
            continue;
        }
        LookupCandidate c;
        c.name = *name;
        c.role = role;
        if (id_no) c.credentials.push_back(*id_no);
        // The conditional picks the field to assign, so a new candidate has at most one of the two
        // masks.
        if (valid) (is_enterprise ? c.org_code_masked : c.id_card_masked) = masked;
        c.legal_representative = relation_rep;
        c.is_enterprise = is_enterprise;
        c.has_valid_credential = valid;
        list.candidates.push_back(std::move(c));
    }
    return list;
}

std::string withheld_for_side_note(std::uint64_t withheld) {
    return "本案我方代理的是被执行人一侧，已按代理立场扣下 " + std::to_string(withheld) +
           " 名未明确标注为对方的主体，避免把自己的客户列进核查名单；确需核查的请律师直接说出名称和证件凭据。";
}

// The raw numbers in `credentials` are left out on purpose of the output's shape: only masks are
// written. list.note is not read here, so a caller that wants it shown has to pass it as `note`.
Json lookup_candidate_list_json(const LookupCandidateList& list, const std::optional<std::string>& note) {
    Json out = Json::object();
    out["status"] = "candidates";
    out["action"] = "list_candidates";
    const auto enterprises = std::count_if(list.candidates.begin(), list.candidates.end(),
                                           [](const LookupCandidate& c) { return c.is_enterprise; });
    // Unknown parties never become candidates, so whatever is not an enterprise is a person: five
    // candidates with two enterprises give 3.
    out["naturalPersonCount"] = list.candidates.size() - static_cast<size_t>(enterprises);
    out["enterpriseCount"] = enterprises;
    Json candidates = Json::array();
    for (const LookupCandidate& c : list.candidates) {
        Json j = {{"name", c.name},
                  {"role", c.role},
                  {"subjectKind", c.is_enterprise ? "enterprise" : "natural_person"},
                  {"relation", c.legal_representative ? "legal_representative" : "debtor"},
                  {"hasValidCredential", c.has_valid_credential}};
        // Without a valid credential the key is absent, not null.
        if (!c.is_enterprise && c.id_card_masked) j["idCardMasked"] = *c.id_card_masked;
        if (c.is_enterprise && c.org_code_masked) j["orgCodeMasked"] = *c.org_code_masked;
        candidates.push_back(std::move(j));
    }
    out["candidates"] = std::move(candidates);
    out["unknownIdentityCount"] = list.unknown_identity_count;
    out["unknownIdentityNames"] = list.unknown_identity_names;
    if (note) out["note"] = *note;
    out["model_contract"] = kListContract;
    return out;
}

std::string append_diligence_lookup_note(const std::optional<std::string>& note, bool overview_unavailable) {
    // With no overview there is no list for the diligence text to refer to, so the note stands
    // alone. A read-failure note comes without the flag and does get the text appended.
    if (note && overview_unavailable) return *note;
    if (note && !note->empty()) return *note + " " + std::string(kDiligenceNote);
    return std::string(kDiligenceNote);
}

LookupCandidateList list_lookup_candidates(const db::V5Database& database, std::string_view data_space_id,
                                           std::string_view case_file_id, const CandidateSources& sources) {
    std::vector<Json> payloads;
    {
        // The connection is held only within this block, so it is released before the identity
        // decisions are loaded through `database`.
        auto conn = database.acquire();
        if (!conn) return read_failed();
        auto projection = conn->get().query(kTrustedProjection, data_space_id, case_file_id);
        if (!projection) return read_failed();
        auto found = projection->step();
        if (!found) return read_failed();
        // No trusted row can mean two things, so a second query looks for a projection of this
        // case in any state: none means the overview was never generated, one means it is being
        // updated.
        if (!*found) {
            auto any = conn->get().query(
                "SELECT 1 FROM case_overview_host_projections WHERE data_space_id = ?1 AND case_file_id = ?2 LIMIT 1",
                data_space_id, case_file_id);
            if (!any) return read_failed();
            auto exists = any->step();
            if (!exists) return read_failed();
            if (!*exists)
                return empty_with("[enforcement-lookup] candidates overview_not_generated", kNotGeneratedNote, true);
            return empty_with("[enforcement-lookup] candidates overview_updating", kUpdatingNote, true);
        }
        const std::string projection_id = projection->column_text(0);
        // The lawyer's corrections of a party (its credential, its side)
        // count over what the report said.
        auto rows = case_detail::read_projection_rows_with_overrides(conn->get(), data_space_id, case_file_id,
                                                                     projection_id);
        if (!rows) return read_failed();
        for (auto& row : *rows)
            if (row.table_name == "party_contacts") payloads.push_back(std::move(row.payload));
    }
    // Only `debtor` makes the classifier withhold rows. With no source set or a failed read the
    // side stays unconfirmed, and rows without a side flag are listed.
    LookupRepresentationSide side = LookupRepresentationSide::unconfirmed;
    if (sources.representation_side) {
        auto read = sources.representation_side(data_space_id, case_file_id);
        if (read) side = *read;
        else base::append_diagnostic_log_line("[enforcement-lookup] representation side unreadable; treating as unconfirmed");
    }
    IdentityDecisions decisions;
    // If loading fails the map stays empty, so each row's kind is inferred and earlier "skip"
    // decisions have no effect.
    if (auto loaded = leads::load_lead_subject_identity_overrides(database, data_space_id, case_file_id)) {
        for (const auto& [key, o] : *loaded) decisions[key] = o.decision;
    } else {
        base::append_diagnostic_log_line("[enforcement-lookup] identity overrides unreadable; falling back to inference");
    }
    LookupCandidateList list = classify_party_contacts(payloads, decisions, side == LookupRepresentationSide::debtor);
    // The line holds counts and the side, no names or numbers of parties. Rows can exceed the
    // other counts together, because filtered and merged rows have no counter.
    base::append_diagnostic_log_line("[enforcement-lookup] candidates rows=" + std::to_string(payloads.size()) +
                                     " listed=" + std::to_string(list.candidates.size()) +
                                     " undecided=" + std::to_string(list.unknown_identity_count) +
                                     " withheld_for_side=" + std::to_string(list.withheld_count) +
                                     " side=" + std::string(side_word(side)));
    // A list emptied by the other filters gets no note here.
    if (list.withheld_count > 0) list.note = withheld_for_side_note(list.withheld_count);
    return list;
}

}  // namespace qm::enforcement_lookup
