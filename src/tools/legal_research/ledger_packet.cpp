/*
 * Turns a ResearchLedger into compact JSON text, lays stored marks over its rows, finds a row by
 * key and decides whether a statute can be adopted with its group. All writing goes through one
 * Writer that appends to a single string, so the order of calls in the write functions is the key
 * order of the packet. The Json functions parse what the text functions wrote, which keeps both
 * forms to the same members. Marks have to be applied before the ledger is written or
 * adopt_decision is asked, because both read the mark held in the row.
 */
#include "tools/legal_research/ledger_packet.h"

#include "foundation/core/json_text.h"

namespace qm::legal_research {

using core::Json;

namespace {

// A compact JSON text written member by member, keys in the packet's order.
class Writer {
public:
    std::string out;
    // Reserves 65536 bytes up front to spare regrowth; a longer packet still grows the string as
    // usual.
    Writer() { out.reserve(1 << 16); }

    // Nothing tracks nesting, so each open needs its own close, and each open_list its close_list,
    // in the right order.
    Writer& open() { return punct('{'); }
    // Clearing first_ matters most after an empty object: the flag is still true from open, and
    // the next key of the enclosing object would lose its comma.
    Writer& close() {
        out.push_back('}');
        first_ = false;
        return *this;
    }
    Writer& open_list() { return punct('['); }
    Writer& close_list() {
        out.push_back(']');
        first_ = false;
        return *this;
    }
    // Exactly one value must follow. The value clears first_ again, so the next key writes its
    // comma; two keys in a row would give broken JSON.
    Writer& key(std::string_view k) {
        sep();
        core::append_json_string(out, k);
        out.push_back(':');
        first_ = true;
        return *this;
    }
    // Values never write commas themselves, so each list element needs an item() before it. For
    // "a" and "b" the first item adds nothing, the string clears first_, and the second item adds
    // the comma: ["a","b"].
    Writer& item() {
        sep();
        first_ = true;
        return *this;
    }
    Writer& str(std::string_view v) {
        value_start();
        core::append_json_string(out, v);
        return *this;
    }
    // An absent value becomes null and its key stays in the packet; a present but empty string is
    // written as "".
    Writer& opt(const std::optional<std::string>& v) { return v ? str(*v) : null(); }
    // Overload resolution on ledger_text picks the spelling, so an enumeration written through
    // here needs its own overload.
    template <class E>
    Writer& en(E v) {
        return str(ledger_text(v));
    }
    template <class E>
    Writer& opt_en(const std::optional<E>& v) {
        return v ? en(*v) : null();
    }
    // The 32-bit counts of the ledger widen to 64 bits here without loss.
    Writer& num(uint64_t v) {
        value_start();
        core::append_json_unsigned(out, v);
        return *this;
    }
    // Keeps zero apart from unknown: a present 0 is written as 0, an absent value as null.
    template <class T>
    Writer& opt_num(const std::optional<T>& v) {
        return v ? num(*v) : null();
    }
    Writer& flag(bool v) {
        value_start();
        out += v ? "true" : "false";
        return *this;
    }
    Writer& opt_flag(const std::optional<bool>& v) { return v ? flag(*v) : null(); }
    Writer& null() {
        value_start();
        out += "null";
        return *this;
    }
    Writer& strings(const std::vector<std::string>& v) {
        open_list();
        for (const auto& s : v) item().str(s);
        return close_list();
    }

private:
    // True while the next key or item needs no comma before it. One flag serves any depth, because
    // a closed object or list is itself a finished value of its parent and so always leaves the
    // flag false.
    bool first_ = true;
    // first_ is set after the bracket goes out, since the container's first member takes no comma.
    Writer& punct(char c) {
        value_start();
        out.push_back(c);
        first_ = true;
        return *this;
    }
    void sep() {
        if (!first_) out.push_back(',');
        first_ = false;
    }
    // A value right after its key or list slot.
    void value_start() { first_ = false; }
};

// The origin is the fixed text "lawyer", even for a row nobody has marked, because ItemMark is
// written whole for each statute and case.
void write_mark(Writer& w, const ItemMark& m) {
    w.open();
    w.key("state").str(mark_state_text(m.state));
    w.key("note").opt(m.note);
    w.key("at").opt(m.at);
    w.key("origin").str("lawyer");
    w.key("stale").flag(m.stale);
    w.key("unverifiable").flag(m.unverifiable);
    w.close();
}
void write_cross_check(Writer& w, const CrossCheck& c) {
    w.open();
    w.key("state").en(c.state);
    w.key("conflictKeys").strings(c.conflict_keys);
    w.key("basis").opt(c.basis);
    w.close();
}
// Writes only the list; the caller has to write the "sources" key first. An empty vector gives [].
void write_sources(Writer& w, const std::vector<ItemSource>& sources) {
    w.open_list();
    for (const auto& s : sources) {
        w.item().open();
        w.key("provider").en(s.provider);
        w.key("tool").str(s.tool);
        w.key("role").en(s.role);
        w.key("runId").str(s.run_id);
        w.key("sessionId").str(s.session_id);
        w.key("turn").num(s.turn);
        w.key("toolCallId").opt(s.tool_call_id);
        w.key("via").opt_en(s.via);
        w.key("credits").num(s.credits);
        w.key("targetKey").opt(s.target_key);
        w.close();
    }
    w.close_list();
}
void write_framing_value(Writer& w, const FramingValue& v) {
    w.open();
    w.key("value").opt(v.value);
    w.key("origin").en(v.origin);
    w.key("from").str(v.from);
    w.key("requestId").opt(v.request_id);
    w.close();
}

// Writes one statute as a complete object, so the caller must have placed a key or an item before
// it. The row's host digests are left out on purpose: they serve mark matching and are not part of
// the packet.
void write_statute(Writer& w, const StatuteRow& r) {
    const auto& id = r.identity;
    const auto& t = r.text;
    const auto& v = r.validity;
    w.open();
    w.key("key").str(r.key);
    w.key("targetKeys").strings(r.target_keys);
    w.key("identity").open();
    w.key("lawName").str(id.law_name);
    w.key("lawKey").str(id.law_key);
    w.key("article").str(id.article);
    w.key("suffix").str(id.suffix);
    w.key("articleLabel").str(id.article_label);
    w.key("versionLabel").opt(id.version_label);
    w.key("effectiveDate").opt(id.effective_date);
    w.key("origin").en(id.origin);
    w.close();
    w.key("text").open();
    w.key("excerpt").opt(t.excerpt);
    w.key("excerptTruncated").flag(t.excerpt_truncated);
    w.key("contentHash").opt(t.content_hash);
    w.key("contentChars").opt_num(t.content_chars);
    w.key("bodySource").en(t.body_source);
    w.key("origin").en(t.origin);
    w.close();
    w.key("retrieval").en(r.retrieval);
    // The key goes out before the branch, so a row without hit details still has "hit", with null
    // as its value.
    w.key("hit");
    if (r.hit) {
        w.open();
        w.key("matchLevel").opt(r.hit->match_level);
        w.key("query").opt(r.hit->query);
        w.close();
    } else {
        w.null();
    }
    w.key("validity").open();
    w.key("status").en(v.status);
    w.key("label").str(v.label);
    // Three outcomes reach the reader: true, false, and null when usability was not determined.
    w.key("usableAsCurrent").opt_flag(v.usable_as_current);
    w.key("asOf").opt(v.as_of);
    w.key("asOfSource").opt_en(v.as_of_source);
    w.key("asOfVia").opt_en(v.as_of_via);
    w.key("dataVersion").opt(v.data_version);
    w.key("warning").opt(v.warning);
    w.key("origin").en(v.origin);
    w.close();
    w.key("sources");
    write_sources(w, r.sources);
    w.key("mentions").open_list();
    for (const auto& m : r.mentions) {
        w.item().open();
        w.key("runId").str(m.run_id);
        w.key("sessionId").str(m.session_id);
        w.key("turn").num(m.turn);
        w.close();
    }
    w.close_list();
    w.key("crossCheck");
    write_cross_check(w, r.cross_check);
    w.key("modelNote").opt(r.model_note);
    w.key("mark");
    write_mark(w, r.mark);
    w.close();
}

// Close to write_statute but not the same shape: a case has no hit, validity or mentions, and adds
// appealStatus and inKb. Its hash and length are plain values, so a missing hash appears as ""
// where a statute has null.
void write_case(Writer& w, const CaseRow& r) {
    const auto& id = r.identity;
    const auto& t = r.text;
    w.open();
    w.key("key").str(r.key);
    w.key("targetKeys").strings(r.target_keys);
    w.key("identity").open();
    w.key("caseNo").str(id.case_no);
    w.key("court").opt(id.court);
    w.key("judgmentDate").opt(id.judgment_date);
    w.key("procedure").opt(id.procedure);
    w.key("library").opt(id.library);
    w.key("origin").en(id.origin);
    w.close();
    w.key("text").open();
    w.key("gistExcerpt").opt(t.gist_excerpt);
    w.key("gistField").opt(t.gist_field);
    w.key("excerptTruncated").flag(t.excerpt_truncated);
    w.key("contentHash").str(t.content_hash);
    w.key("contentChars").num(t.content_chars);
    w.key("bodySource").en(t.body_source);
    w.key("authorityText").flag(t.authority_text);
    w.key("origin").en(t.origin);
    w.close();
    w.key("retrieval").en(r.retrieval);
    w.key("appealStatus").str(r.appeal_status);
    w.key("sources");
    write_sources(w, r.sources);
    w.key("crossCheck");
    write_cross_check(w, r.cross_check);
    w.key("modelNote").opt(r.model_note);
    w.key("mark");
    write_mark(w, r.mark);
    w.key("inKb").flag(r.in_kb);
    w.close();
}

void write_tally(Writer& w, const ProviderTally& t) {
    w.open();
    w.key("calls").num(t.calls);
    w.key("items").num(t.items);
    w.close();
}

// Writes the ledger as one value, either as the whole text or under the "ledger" key of an
// adoption result. Each optional part is written as null and each empty list as [], so the set of
// top-level keys is the same for any ledger. The written_documents list is not emitted.
void write_ledger(Writer& w, const ResearchLedger& l) {
    w.open();
    w.key("schema").str(kResearchLedgerSchema);
    w.key("scope").open();
    w.key("dataSpaceId").str(l.scope.data_space_id);
    w.key("workspaceId").str(l.scope.workspace_id);
    w.key("conversationId").str(l.scope.conversation_id);
    w.key("runIds").strings(l.scope.run_ids);
    w.key("turns").open_list();
    for (const auto& t : l.scope.turns) {
        w.item().open();
        w.key("ordinal").num(t.ordinal);
        w.key("runId").str(t.run_id);
        w.key("sessionId").str(t.session_id);
        w.close();
    }
    w.close_list();
    w.close();
    w.key("generatedAt").str(l.generated_at);
    const auto& f = l.framing;
    w.key("framing").open();
    w.key("question").open();
    w.key("text").opt(f.question.text);
    w.key("truncated").flag(f.question.truncated);
    w.key("origin").en(f.question.origin);
    w.key("from").str(f.question.from);
    w.close();
    w.key("stance");
    write_framing_value(w, f.stance);
    w.key("region");
    write_framing_value(w, f.region);
    w.key("timePoint");
    write_framing_value(w, f.time_point);
    w.close();
    w.key("statutes").open_list();
    // item() puts the comma between rows and hands back the same writer, so the row function can
    // start straight with its object.
    for (const auto& r : l.statutes) write_statute(w.item(), r);
    w.close_list();
    w.key("cases").open_list();
    for (const auto& r : l.cases) write_case(w.item(), r);
    w.close_list();
    w.key("kbCases").open_list();
    for (const auto& k : l.kb_cases) {
        w.item().open();
        w.key("key").str(k.key);
        w.key("caseNo").str(k.case_no);
        w.key("title").str(k.title);
        w.key("relativePath").str(k.relative_path);
        w.key("sourceKind").opt(k.source_kind);
        w.key("lawyerVerified").flag(k.lawyer_verified);
        w.key("firstTurn").num(k.first_turn);
        w.key("sessionId").str(k.session_id);
        w.key("runId").str(k.run_id);
        w.close();
    }
    w.close_list();
    w.key("kbMaterials").open_list();
    for (const auto& m : l.kb_materials) {
        w.item().open();
        w.key("relativePath").str(m.relative_path);
        w.key("title").str(m.title);
        w.key("zone").opt(m.zone);
        w.key("kind").opt(m.kind);
        w.key("sourceKind").opt(m.source_kind);
        w.key("cardSourcePath").opt(m.card_source_path);
        w.key("lawyerVerified").flag(m.lawyer_verified);
        w.key("referenceOnly").flag(m.reference_only);
        w.key("wikiStatus").opt(m.wiki_status);
        w.key("read").flag(m.read);
        w.key("firstTurn").num(m.first_turn);
        w.key("hitCount").num(m.hit_count);
        w.key("sessionId").str(m.session_id);
        w.key("runId").str(m.run_id);
        w.close();
    }
    w.close_list();
    // A ledger with no draft summary gives null, which differs from a summary whose mode is None:
    // that one is written as an object with its counts.
    w.key("draft");
    if (l.draft) {
        w.open();
        w.key("mode").en(l.draft->mode);
        w.key("count").num(l.draft->count);
        w.key("adoptedCount").num(l.draft->adopted_count);
        w.key("overflow").num(l.draft->overflow);
        w.key("pendingCount").num(l.draft->pending_count);
        w.close();
    } else {
        w.null();
    }
    w.key("openIssues").open_list();
    for (const auto& i : l.open_issues) {
        w.item().open();
        w.key("kind").str(i.kind);
        w.key("label").str(i.label);
        w.key("refKeys").strings(i.ref_keys);
        w.key("runId").opt(i.run_id);
        w.key("turn").opt_num(i.turn);
        w.key("origin").en(i.origin);
        w.close();
    }
    w.close_list();
    w.key("retrievalLog").open();
    w.key("calls").open_list();
    for (const auto& c : l.retrieval_log.calls) {
        w.item().open();
        w.key("turn").num(c.turn);
        w.key("runId").str(c.run_id);
        w.key("sessionId").str(c.session_id);
        w.key("toolCallId").opt(c.tool_call_id);
        w.key("tool").str(c.tool);
        w.key("label").str(c.label);
        w.key("provider").en(c.provider);
        w.key("via").opt_en(c.via);
        w.key("query").opt(c.query);
        w.key("outcome").str(c.outcome);
        w.key("hitCount").opt_num(c.hit_count);
        w.key("asOfDate").opt(c.as_of_date);
        // Built by hand because strings() takes only text; each number still needs its own item()
        // for the comma.
        w.key("missingNumbers").open_list();
        for (uint32_t n : c.missing_numbers) w.item().num(n);
        w.close_list();
        w.key("nameNotes").strings(c.name_notes);
        w.key("credits").num(c.credits);
        w.key("kbHit").flag(c.kb_hit);
        w.key("elapsedMs").num(c.elapsed_ms);
        w.close();
    }
    w.close_list();
    const auto& tot = l.retrieval_log.totals;
    w.key("totals").open();
    w.key("credits").num(tot.credits);
    w.key("elapsedMs").num(tot.elapsed_ms);
    // The provider keys below are in snake case, unlike the camelCase keys around them; readers of
    // the packet depend on that spelling.
    w.key("byProvider").open();
    w.key("law_db");
    write_tally(w, tot.law_db);
    w.key("local_kb");
    write_tally(w, tot.local_kb);
    w.key("yuandian");
    write_tally(w, tot.yuandian);
    // Three objects end here, innermost first: byProvider, totals, then retrievalLog. Dropping one
    // would nest "limits" inside the log.
    w.close();
    w.close();
    w.close();
    const auto& lim = l.limits;
    w.key("limits").open();
    w.key("statutesTruncated").flag(lim.statutes_truncated);
    w.key("casesTruncated").flag(lim.cases_truncated);
    w.key("kbMaterialsTruncated").flag(lim.kb_materials_truncated);
    w.key("logTruncated").flag(lim.log_truncated);
    w.key("issuesTruncated").flag(lim.issues_truncated);
    w.close();
    w.close();
}

}  // namespace

std::string write_research_ledger_text(const ResearchLedger& ledger) {
    Writer w;
    write_ledger(w, ledger);
    // The explicit move is needed: out is a member of a local, so a plain return would copy the
    // whole text.
    return std::move(w.out);
}

// Costs a full write and a full parse; callers that only need text should take the text function.
Json write_research_ledger(const ResearchLedger& ledger) { return Json::parse(write_research_ledger_text(ledger)); }

// Changes the ledger in place. Rows are matched by host.item_key, not by the key shown in the
// packet, and a row with no stored mark keeps the mark it already has, so applying a smaller set
// later does not clear earlier marks.
void apply_research_marks(ResearchLedger& ledger, const StoredResearchMarks& marks) {
    // A generic lambda, as StatuteRow and CaseRow share no base but both have host and mark.
    const auto apply = [&](auto& row) {
        auto it = marks.find(row.host.item_key);
        // The row's current content keys go along with the stored mark, so the view is made
        // against the text as it stands now.
        if (it != marks.end()) row.mark = stored_mark_view(it->second, row.host.content_keys);
    };
    for (auto& r : ledger.statutes) apply(r);
    for (auto& r : ledger.cases) apply(r);
}

// Scans linearly and compares exactly. Statutes come first, so a key that names both a statute and
// a case yields the statute; within a list the earliest row wins.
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
            // A case keeps "no hash" as an empty string; turning it into an absent value gives
            // callers the same meaning as for a statute.
            if (!r.text.content_hash.empty()) hash = r.text.content_hash;
            return ResearchItemMatch{r.host.item_key, r.retrieval, hash};
        }
    return std::nullopt;
}

// The first rule that applies decides, and the result feeds one counter, so the order of the
// checks sets which reason is reported. A repealed article with a conflict counts as
// SkippedNonCurrent, not as SkippedConflict.
AdoptDecision adopt_decision(const StatuteRow& row) {
    // A stale mark no longer speaks for the present text, so it is read as Unmarked and the
    // article goes through the checks below.
    const MarkState effective = row.mark.stale ? MarkState::Unmarked : row.mark.state;
    if (effective == MarkState::Adopted) return AdoptDecision::AlreadyAdopted;
    // A standing Excluded or Pending mark is the lawyer's own choice, and group adoption must not
    // overwrite it.
    if (effective == MarkState::Excluded || effective == MarkState::Pending) return AdoptDecision::Kept;
    // Both are required: full text that carries no hash is skipped as well, as there would be no
    // digest of what was adopted.
    if (row.retrieval != RetrievalLevel::FullText || !row.text.content_hash) return AdoptDecision::SkippedNotFullText;
    // Pending here is a law not yet in force, not the mark state of the same name above. Effective
    // and Unknown both pass on.
    const auto s = row.validity.status;
    if (s == ValidityStatus::Pending || s == ValidityStatus::Repealed || s == ValidityStatus::NonCurrent)
        return AdoptDecision::SkippedNonCurrent;
    // Only a conflict stops the article; Consistent and SingleSource go on.
    if (row.cross_check.state == CrossCheckState::Conflict) return AdoptDecision::SkippedConflict;
    // Reached only by a row that passed all other checks. An adopted mark gone stale on sound full
    // text ends here instead of being renewed silently, while the same mark on a repealed article
    // was already reported as SkippedNonCurrent.
    if (row.mark.stale) return AdoptDecision::SkippedStale;
    return AdoptDecision::Adopt;
}

// Nests the whole ledger, in the same form write_ledger gives it alone, ahead of the seven counts,
// so a client can refresh its view from this one answer.
std::string write_adopt_law_group_result_text(const AdoptLawGroupResult& r) {
    Writer w;
    w.open();
    w.key("ledger");
    write_ledger(w, r.ledger);
    w.key("adopted").num(r.adopted);
    w.key("alreadyAdopted").num(r.already_adopted);
    w.key("kept").num(r.kept);
    w.key("skippedNotFullText").num(r.skipped_not_full_text);
    w.key("skippedNonCurrent").num(r.skipped_non_current);
    w.key("skippedConflict").num(r.skipped_conflict);
    w.key("skippedStale").num(r.skipped_stale);
    w.close();
    return std::move(w.out);
}

Json write_adopt_law_group_result(const AdoptLawGroupResult& r) {
    return Json::parse(write_adopt_law_group_result_text(r));
}

}  // namespace qm::legal_research
