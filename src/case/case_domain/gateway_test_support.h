// Patches, authorities and evidence fixtures for the gateway's tests.
#pragma once

#include <string>

#include "case/case_domain/case_domain_test_support.h"
#include "case/case_domain/gateway.h"

namespace qm::case_domain::testing {

// Sixty-four characters is the length of a SHA-256 digest written in hex.
inline const std::string kSourceHash(64, 'a');
// Shared by add_document() and anchor(): an anchor agrees with its document's rows only while both
// use this same value.
inline const std::string kTextHash(64, 'b');

// Gives gateway tests ready-made patches, documents and anchors on top of the case fixture. It
// remembers each document's source hash so that an anchor made later quotes the hash stored in the
// database.
class GatewayFixture : public CaseFixture {
protected:
    DomainWriteScope scope() const { return {principal, space}; }

    // A patch of `origin` at the case's current revision, each change given
    // an authority of `grant`.
    DomainPatch patch(std::vector<ChangeBody> bodies, ChangeOrigin origin = ChangeOrigin::user,
                      AuthorityGrant grant = AuthorityGrant::User, std::vector<EvidenceAnchor> evidence = {}) {
        DomainPatch p;
        p.target_case_id = case_id;
        // Read at the time of the call, so a patch held across another commit becomes stale.
        p.expected_revision = revision();
        p.origin = origin;
        p.evidence = std::move(evidence);
        for (auto& b : bodies) p.changes.push_back(DomainChange{std::move(b), std::nullopt});
        // Runs last because the authority is bound to the case, revision, origin and change
        // content set above; changing those afterwards makes the authority unfit. The grant must
        // suit the origin, for example AiConfirmed for ai.
        auto ok = authorize_patch(scope(), p, grant);
        EXPECT_TRUE(ok) << ok.error().text();
        return p;
    }

    DomainResult<DomainCommitOutcome> commit(const DomainPatch& p) {
        return commit_domain_patch_standalone(database(), scope(), p);
    }

    DomainCommitOutcome commit_ok(const DomainPatch& p) {
        auto r = commit(p);
        // EXPECT is used because ASSERT can only leave functions that return void. On failure the
        // caller gets a default outcome and the test continues, already marked as failed.
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : DomainCommitOutcome{};
    }

    // Returns the newest status by result revision, since the table keeps a history of events
    // rather than one current state.
    std::string state(const std::string& type, const std::string& id) {
        return text("SELECT state FROM domain_object_status_events WHERE case_file_id = '" + case_id +
                    "' AND object_type = '" + type + "' AND object_id = '" + id +
                    "' ORDER BY result_revision DESC LIMIT 1");
    }

    // A document of the case with one registered source-view revision.
    std::string add_document(int64_t source_view_revision = 1) {
        const std::string doc = "doc-" + core::new_uuid_v4();
        // Sources differ from document to document: the first gets 64 times 'c', the second 'd',
        // and after twenty documents the letters repeat.
        const std::string src(64, static_cast<char>('c' + (doc_count_ % 20)));
        ++doc_count_;
        // The document row goes in first because the link and revision rows refer to its id. The
        // hashes in the revision row must equal those here, as anchors are built from the same
        // pair.
        exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" +
             doc + "', '" + space + "', '" + src + "', '" + kTextHash + "', '2026-01-01T00:00:00+00:00')");
        exec("INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + doc + "', '" +
             case_id + "', 'a/" + doc + ".pdf', '/m/a/" + doc + ".pdf', 'linux:1:" + doc +
             "', '2026-01-01T00:00:00+00:00')");
        exec("INSERT INTO source_view_revisions (data_space_id, case_file_id, document_id, source_view_revision, "
             "source_sha256, extracted_text_sha256, activated_at) VALUES ('" + space + "', '" + case_id + "', '" +
             doc + "', " + std::to_string(source_view_revision) + ", '" + src + "', '" + kTextHash +
             "', '2026-01-01T00:00:00+00:00')");
        doc_hashes_[doc] = src;
        return doc;
    }

    EvidenceAnchor anchor(const std::string& doc, std::string id = {}) {
        EvidenceAnchor a;
        a.id = id.empty() ? "anchor-" + core::new_uuid_v4() : std::move(id);
        a.document_id = doc;
        // The document must come from add_document() on this fixture. An unknown id would be
        // inserted into the map with an empty hash and give an anchor that matches no document
        // row.
        a.source_sha256 = doc_hashes_[doc];
        a.extracted_text_sha256 = kTextHash;
        a.matched_fragment = "本院认为";
        a.extractor_id = "run-1";
        a.extractor_kind = EvidenceExtractorKind::pi;
        a.page_number = 1;
        // Fixed at 1, the default of add_document(). A document registered with another revision
        // needs this field set by the test.
        a.source_view_revision = 1;
        a.line_range = AnchorRange{1, 2};
        a.extracted_at = *core::parse_rfc3339("2026-02-01T08:00:00.5+00:00");
        return a;
    }

    static FactAssertion fact(std::string id, std::string predicate, core::Json value,
                              AssertionStatus status = AssertionStatus::confirmed) {
        FactAssertion f;
        f.id = std::move(id);
        f.subject = "case";
        f.predicate = std::move(predicate);
        f.value = std::move(value);
        f.assertion_status = status;
        return f;
    }

    static Procedure procedure(std::string id, std::vector<ProcedureParty> parties = {}) {
        Procedure p;
        p.id = std::move(id);
        p.procedure_type_id = "trial_first";
        // Must agree with the registry's domain for the type above, or the commit refuses the
        // procedure.
        p.domain = "civil";
        p.sequence = 0;
        p.assertion_status = AssertionStatus::confirmed;
        p.lifecycle_state = LifecycleState::in_progress;
        p.work_attribution = WorkAttribution::firm_handled;
        p.parties = std::move(parties);
        return p;
    }

    static ProcedureParty party(std::string id, std::string procedure_id, std::string entity) {
        ProcedureParty p;
        p.id = std::move(id);
        // Has to equal the id of the procedure that receives this party; nothing here links the
        // two.
        p.procedure_id = std::move(procedure_id);
        p.party_entity_id = std::move(entity);
        p.legal_role = "原告";
        p.assertion_status = AssertionStatus::confirmed;
        p.is_our_side = true;
        return p;
    }

    // A text read on the caller's own connection (inside its transaction).
    static std::string text_in(db::Connection& conn, const std::string& sql) {
        auto stmt = conn.prepare_uncached(sql);
        EXPECT_TRUE(stmt) << stmt.error().text();
        auto row = stmt->step();
        // Requires both that the step succeeded and that it produced a row, since column_text()
        // below reads from that row.
        EXPECT_TRUE(row && *row) << sql;
        return stmt->column_text(0);
    }

    std::string uid(const std::string& prefix) { return prefix + "-" + core::new_uuid_v4(); }

private:
    int doc_count_ = 0;
    std::map<std::string, std::string> doc_hashes_;
};

}  // namespace qm::case_domain::testing
