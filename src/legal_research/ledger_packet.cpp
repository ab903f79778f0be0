/*
 * Turns a research ledger into its JSON packet and answers questions about its rows: which stored
 * mark belongs to a row, which row a key names, and whether a statute may be adopted. The small
 * helpers at the top fix how absent values, enums and lists look, and the row writers build on
 * them. Statute and case rows are tied to stored marks by `host.item_key`, which is not written
 * into the packet. apply_research_marks has to run before the ledger is written or adopt_decision
 * is asked, because both read the mark held in the row.
 */
#include "legal_research/ledger_packet.h"

namespace qm::legal_research {

using core::Json;

namespace {

// An absent value becomes null rather than a missing key, so the packet keeps the same set of keys
// whatever the ledger holds.
template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json();
}
// Kept apart from `opt` because an enum has to go through `ledger_text` to be written as its name
// and not as a number.
template <class E>
Json opt_enum(const std::optional<E>& v) {
    return v ? Json(std::string(ledger_text(*v))) : Json();
}
template <class E>
Json text(E v) {
    return Json(std::string(ledger_text(v)));
}
Json strings(const std::vector<std::string>& v) {
    Json out = Json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

// The origin is fixed, as marks are the lawyer's own. `stale` is written beside the state and not
// folded into it, so an adopted mark gone stale still reads as adopted here; a reader has to look
// at both, as adopt_decision does.
Json write_mark(const ItemMark& m) {
    return Json{{"state", std::string(mark_state_text(m.state))}, {"note", opt(m.note)}, {"at", opt(m.at)},
                {"origin", "lawyer"}, {"stale", m.stale}, {"unverifiable", m.unverifiable}};
}
Json write_cross_check(const CrossCheck& c) {
    return Json{{"state", text(c.state)}, {"conflictKeys", strings(c.conflict_keys)}, {"basis", opt(c.basis)}};
}
Json write_sources(const std::vector<ItemSource>& sources) {
    Json out = Json::array();
    for (const auto& s : sources)
        out.push_back(Json{{"provider", text(s.provider)}, {"tool", s.tool}, {"role", text(s.role)},
                           {"runId", s.run_id}, {"sessionId", s.session_id}, {"turn", s.turn},
                           {"toolCallId", opt(s.tool_call_id)}, {"via", opt_enum(s.via)}, {"credits", s.credits},
                           {"targetKey", opt(s.target_key)}});
    return out;
}
Json write_framing_value(const FramingValue& v) {
    return Json{{"value", opt(v.value)}, {"origin", text(v.origin)}, {"from", v.from}, {"requestId", opt(v.request_id)}};
}

// The nested identity, text and validity objects are written even if their optional fields are
// null, but "hit" as a whole is null when the row has none. The host part of the row is left out,
// so its item key and content keys cannot be read back from the packet.
Json write_statute(const StatuteRow& r) {
    const auto& id = r.identity;
    const auto& t = r.text;
    const auto& v = r.validity;
    Json mentions = Json::array();
    for (const auto& m : r.mentions) mentions.push_back(Json{{"runId", m.run_id}, {"sessionId", m.session_id}, {"turn", m.turn}});
    return Json{
        {"key", r.key},
        {"targetKeys", strings(r.target_keys)},
        {"identity", Json{{"lawName", id.law_name}, {"lawKey", id.law_key}, {"article", id.article},
                          {"suffix", id.suffix}, {"articleLabel", id.article_label},
                          {"versionLabel", opt(id.version_label)}, {"effectiveDate", opt(id.effective_date)},
                          {"origin", text(id.origin)}}},
        {"text", Json{{"excerpt", opt(t.excerpt)}, {"excerptTruncated", t.excerpt_truncated},
                      {"contentHash", opt(t.content_hash)}, {"contentChars", opt(t.content_chars)},
                      {"bodySource", text(t.body_source)}, {"origin", text(t.origin)}}},
        {"retrieval", text(r.retrieval)},
        {"hit", r.hit ? Json{{"matchLevel", opt(r.hit->match_level)}, {"query", opt(r.hit->query)}} : Json()},
        {"validity", Json{{"status", text(v.status)}, {"label", v.label}, {"usableAsCurrent", opt(v.usable_as_current)},
                          {"asOf", opt(v.as_of)}, {"asOfSource", opt_enum(v.as_of_source)},
                          {"asOfVia", opt_enum(v.as_of_via)}, {"dataVersion", opt(v.data_version)},
                          {"warning", opt(v.warning)}, {"origin", text(v.origin)}}},
        {"sources", write_sources(r.sources)},
        {"mentions", std::move(mentions)},
        {"crossCheck", write_cross_check(r.cross_check)},
        {"modelNote", opt(r.model_note)},
        {"mark", write_mark(r.mark)},
    };
}

// The content hash of a case is a plain string, so a missing one is written as "" where a statute
// row writes null. Cases carry an appeal status and `inKb` in place of a statute's validity, hit
// and mentions.
Json write_case(const CaseRow& r) {
    const auto& id = r.identity;
    const auto& t = r.text;
    return Json{
        {"key", r.key},
        {"targetKeys", strings(r.target_keys)},
        {"identity", Json{{"caseNo", id.case_no}, {"court", opt(id.court)}, {"judgmentDate", opt(id.judgment_date)},
                          {"procedure", opt(id.procedure)}, {"library", opt(id.library)}, {"origin", text(id.origin)}}},
        {"text", Json{{"gistExcerpt", opt(t.gist_excerpt)}, {"gistField", opt(t.gist_field)},
                      {"excerptTruncated", t.excerpt_truncated}, {"contentHash", t.content_hash},
                      {"contentChars", t.content_chars}, {"bodySource", text(t.body_source)},
                      {"authorityText", t.authority_text}, {"origin", text(t.origin)}}},
        {"retrieval", text(r.retrieval)},
        {"appealStatus", r.appeal_status},
        {"sources", write_sources(r.sources)},
        {"crossCheck", write_cross_check(r.cross_check)},
        {"modelNote", opt(r.model_note)},
        {"mark", write_mark(r.mark)},
        {"inKb", r.in_kb},
    };
}

Json write_tally(const ProviderTally& t) { return Json{{"calls", t.calls}, {"items", t.items}}; }

}  // namespace

// Writes the ledger as it stands. No row is cut and no figure worked out here: the truncation
// flags, the draft's counts and the retrieval totals are copied, so whoever fills or shortens the
// ledger has to keep them in step with its rows. Empty lists are written as empty arrays.
Json write_research_ledger(const ResearchLedger& l) {
    Json runs = strings(l.scope.run_ids);
    Json turns = Json::array();
    for (const auto& t : l.scope.turns)
        turns.push_back(Json{{"ordinal", t.ordinal}, {"runId", t.run_id}, {"sessionId", t.session_id}});
    // The lists are built first and moved into the packet at the end, so none of them may be used
    // again after the return expression takes it.
    Json statutes = Json::array(), cases = Json::array(), kb_cases = Json::array(), kb_materials = Json::array(),
         issues = Json::array(), calls = Json::array();
    for (const auto& r : l.statutes) statutes.push_back(write_statute(r));
    for (const auto& r : l.cases) cases.push_back(write_case(r));
    for (const auto& k : l.kb_cases)
        kb_cases.push_back(Json{{"key", k.key}, {"caseNo", k.case_no}, {"title", k.title},
                                {"relativePath", k.relative_path}, {"sourceKind", opt(k.source_kind)},
                                {"lawyerVerified", k.lawyer_verified}, {"firstTurn", k.first_turn},
                                {"sessionId", k.session_id}, {"runId", k.run_id}});
    for (const auto& m : l.kb_materials)
        kb_materials.push_back(Json{{"relativePath", m.relative_path}, {"title", m.title}, {"zone", opt(m.zone)},
                                    {"kind", opt(m.kind)}, {"sourceKind", opt(m.source_kind)},
                                    {"cardSourcePath", opt(m.card_source_path)}, {"lawyerVerified", m.lawyer_verified},
                                    {"referenceOnly", m.reference_only}, {"wikiStatus", opt(m.wiki_status)},
                                    {"read", m.read}, {"firstTurn", m.first_turn}, {"hitCount", m.hit_count},
                                    {"sessionId", m.session_id}, {"runId", m.run_id}});
    for (const auto& i : l.open_issues)
        issues.push_back(Json{{"kind", i.kind}, {"label", i.label}, {"refKeys", strings(i.ref_keys)},
                              {"runId", opt(i.run_id)}, {"turn", opt(i.turn)}, {"origin", text(i.origin)}});
    for (const auto& c : l.retrieval_log.calls) {
        Json missing = Json::array();
        for (uint32_t n : c.missing_numbers) missing.push_back(n);
        calls.push_back(Json{{"turn", c.turn}, {"runId", c.run_id}, {"sessionId", c.session_id},
                             {"toolCallId", opt(c.tool_call_id)}, {"tool", c.tool}, {"label", c.label},
                             {"provider", text(c.provider)}, {"via", opt_enum(c.via)}, {"query", opt(c.query)},
                             {"outcome", c.outcome}, {"hitCount", opt(c.hit_count)}, {"asOfDate", opt(c.as_of_date)},
                             {"missingNumbers", std::move(missing)}, {"nameNotes", strings(c.name_notes)},
                             {"credits", c.credits}, {"kbHit", c.kb_hit}, {"elapsedMs", c.elapsed_ms}});
    }
    const auto& f = l.framing;
    // The tallies by provider are written out by name below, so a further provider would show up
    // in the totals only once it is added there.
    const auto& tot = l.retrieval_log.totals;
    const auto& lim = l.limits;
    // Stays null when the ledger has no draft, which keeps the "draft" key in the packet.
    Json draft;
    if (l.draft)
        draft = Json{{"mode", text(l.draft->mode)}, {"count", l.draft->count}, {"adoptedCount", l.draft->adopted_count},
                     {"overflow", l.draft->overflow}, {"pendingCount", l.draft->pending_count}};
    return Json{
        {"schema", std::string(kResearchLedgerSchema)},
        {"scope", Json{{"dataSpaceId", l.scope.data_space_id}, {"workspaceId", l.scope.workspace_id},
                       {"conversationId", l.scope.conversation_id}, {"runIds", std::move(runs)},
                       {"turns", std::move(turns)}}},
        {"generatedAt", l.generated_at},
        {"framing", Json{{"question", Json{{"text", opt(f.question.text)}, {"truncated", f.question.truncated},
                                           {"origin", text(f.question.origin)}, {"from", f.question.from}}},
                         {"stance", write_framing_value(f.stance)}, {"region", write_framing_value(f.region)},
                         {"timePoint", write_framing_value(f.time_point)}}},
        {"statutes", std::move(statutes)},
        {"cases", std::move(cases)},
        {"kbCases", std::move(kb_cases)},
        {"kbMaterials", std::move(kb_materials)},
        {"draft", std::move(draft)},
        {"openIssues", std::move(issues)},
        {"retrievalLog", Json{{"calls", std::move(calls)},
                              {"totals", Json{{"credits", tot.credits}, {"elapsedMs", tot.elapsed_ms},
                                              {"byProvider", Json{{"law_db", write_tally(tot.law_db)},
                                                                  {"local_kb", write_tally(tot.local_kb)},
                                                                  {"yuandian", write_tally(tot.yuandian)}}}}}}},
        {"limits", Json{{"statutesTruncated", lim.statutes_truncated}, {"casesTruncated", lim.cases_truncated},
                        {"kbMaterialsTruncated", lim.kb_materials_truncated}, {"logTruncated", lim.log_truncated},
                        {"issuesTruncated", lim.issues_truncated}}},
    };
}

// Rows without a stored mark keep the mark they already had; nothing is reset. Applying the marks
// again to the same ledger after one was taken out of `marks` would therefore leave the old mark
// on its row, so begin with freshly built rows when marks can disappear.
void apply_research_marks(ResearchLedger& ledger, const StoredResearchMarks& marks) {
    // A generic lambda, since statute and case rows are different types that share the `host` and
    // `mark` members used here.
    const auto apply = [&](auto& row) {
        auto it = marks.find(row.host.item_key);
        // The row's content keys go along with the stored mark, so the view is formed against the
        // content the row has now.
        if (it != marks.end()) row.mark = stored_mark_view(it->second, row.host.content_keys);
    };
    for (auto& r : ledger.statutes) apply(r);
    for (auto& r : ledger.cases) apply(r);
}

// Finds the row by its own key or by one of its target keys, compared exactly. Statutes are
// searched before cases and the first match wins, so a key that is a target of a statute and also
// the key of a case gives the statute. The result carries the item key under which
// apply_research_marks looks up marks, not the key that was asked for.
std::optional<ResearchItemMatch> find_research_item(const ResearchLedger& ledger, std::string_view key) {
    const auto names = [&](const auto& row) {
        if (row.key == key) return true;
        for (const auto& t : row.target_keys)
            if (t == key) return true;
        return false;
    };
    for (const auto& r : ledger.statutes)
        if (names(r)) return ResearchItemMatch{r.host.item_key, r.retrieval, r.text.content_hash};
    for (const auto& r : ledger.cases)
        if (names(r)) {
            std::optional<std::string> hash;
            // An empty hash is turned into none, so that callers can test cases and statutes the
            // same way.
            if (!r.text.content_hash.empty()) hash = r.text.content_hash;
            return ResearchItemMatch{r.host.item_key, r.retrieval, hash};
        }
    return std::nullopt;
}

// The tests run in a fixed order and the first that applies gives the reason, so a row with
// several obstacles reports only one. A stale excluded row with full text, a hash and a usable
// status gives SkippedConflict if its cross-check conflicts, and SkippedStale if it does not.
AdoptDecision adopt_decision(const StatuteRow& row) {
    // A stale mark no longer counts as the lawyer's decision, so it must not end in AlreadyAdopted
    // or Kept. It still blocks adoption further down.
    const MarkState effective = row.mark.stale ? MarkState::Unmarked : row.mark.state;
    if (effective == MarkState::Adopted) return AdoptDecision::AlreadyAdopted;
    // Comes before the tests of the row's content, so an excluded or pending row is reported as
    // kept even when its text or validity would also rule it out.
    if (effective == MarkState::Excluded || effective == MarkState::Pending) return AdoptDecision::Kept;
    // Both are needed: a row at the full-text level but without a content hash is skipped as well.
    if (row.retrieval != RetrievalLevel::FullText || !row.text.content_hash) return AdoptDecision::SkippedNotFullText;
    const auto s = row.validity.status;
    // Only these three statuses block adoption. A status added to the enum later would pass unless
    // it is listed here.
    if (s == ValidityStatus::Pending || s == ValidityStatus::Repealed || s == ValidityStatus::NonCurrent)
        return AdoptDecision::SkippedNonCurrent;
    if (row.cross_check.state == CrossCheckState::Conflict) return AdoptDecision::SkippedConflict;
    // Reached only when nothing but the stale mark stands in the way. Without this line such a row
    // would be adopted over the lawyer's earlier mark, because `effective` treats it as unmarked.
    if (row.mark.stale) return AdoptDecision::SkippedStale;
    return AdoptDecision::Adopt;
}

// Each outcome of adopt_decision has its own key beside the whole ledger, so a new outcome needs a
// field here too. The ledger is written with the marks it holds at this moment; they are not
// applied again.
Json write_adopt_law_group_result(const AdoptLawGroupResult& r) {
    return Json{{"ledger", write_research_ledger(r.ledger)},
                {"adopted", r.adopted},
                {"alreadyAdopted", r.already_adopted},
                {"kept", r.kept},
                {"skippedNotFullText", r.skipped_not_full_text},
                {"skippedNonCurrent", r.skipped_non_current},
                {"skippedConflict", r.skipped_conflict},
                {"skippedStale", r.skipped_stale}};
}

}  // namespace qm::legal_research
