// The repayment commands against the real ledger tables and their triggers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/db/business_db_test_support.h"
#include "enforcement/execution_ledgers/ledger_reads.h"
#include "enforcement/execution_ledgers/ledger_test_support.h"
#include "enforcement/execution_ledgers/repayments.h"

namespace qm::execution_ledgers {
namespace {

using testing::LedgerDb;
using K = ExecutionRepaymentError::Kind;

// Builds the smallest input that create accepts for case-1, so a test can change one field and
// know that field decided the outcome. Passing nullopt gives a case-level receipt. The default
// amount of 100 is also the ceiling that the allocation sums in these tests are measured against.
CreateExecutionRepaymentInput receipt(std::optional<std::string> procedure, int64_t amount = 100) {
    CreateExecutionRepaymentInput in;
    in.case_file_id = "case-1";
    in.procedure_id.value = std::move(procedure);
    in.paid_on = "2026-03-01";
    in.amount_minor = amount;
    in.channel = "court_disbursement";
    in.performance_kind = "enforcement_collection";
    return in;
}

// The defaults form a pair that create accepts: no obligation with bucket "other". A "principal"
// bucket without an obligation is refused as invalid input. The amount comes first here but last
// in the struct.
ExecutionRepaymentAllocationInput alloc(int64_t amount, std::optional<std::string> obligation = std::nullopt,
                                        std::string bucket = "other") {
    return {std::move(obligation), std::move(bucket), amount};
}

// Adds raw access to the three repayment tables, for checks and rows that the commands themselves
// would not give.
struct Ledger : LedgerDb {
    int64_t rows() {
        // One sum over receipts, evidence and allocations: a zero shows that no part of a request
        // was left behind in any of the three.
        return count("SELECT (SELECT count(*) FROM execution_repayments) + (SELECT count(*) FROM "
                     "execution_repayment_evidence) + (SELECT count(*) FROM execution_repayment_allocations)");
    }
    // Writes past the commands, leaving procedure, channel, performance kind and confirmation
    // state to the table's own defaults. That yields a row the review command takes and the
    // supplement and delete commands refuse. The id is pasted into the SQL, so it must not contain
    // a quote.
    void legacy(const std::string& id, int64_t amount = 100) {
        exec("execution_repayments",
             "INSERT INTO execution_repayments (id, data_space_id, case_file_id, paid_on, amount_minor, "
             "created_by_principal_id, revision, created_at, updated_at) VALUES ('" + id + "', '" + space +
                 "', 'case-1', '2025-01-01', " + std::to_string(amount) + ", 'p', 1, 'a', 'a')");
    }
};

TEST(Repayments, CaseLevelReceiptIsKeptWithoutProcedure) {
    Ledger l;
    auto made = create_execution_repayment(l.db, l.scope(), receipt(std::nullopt));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_FALSE(made->procedure_id);
    // Absent values must appear as null and empty lists as empty arrays, so a reader of the JSON
    // can rely on the keys being there.
    const auto j = execution_repayment_json(*made);
    EXPECT_EQ(j["note"], nullptr);
    EXPECT_EQ(j["evidence"], core::Json::array());
    EXPECT_EQ(j["allocations"], core::Json::array());
    EXPECT_EQ(j["revision"], 1);
    EXPECT_EQ(j["confirmationState"], "confirmed");

    // Once the case has a current procedure, a new case-level receipt is out of scope.
    l.current_procedure();
    // The same input as above, now refused: with a current procedure in place the receipt has to
    // name it.
    auto again = create_execution_repayment(l.db, l.scope(), receipt(std::nullopt));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, K::ScopeNotFound);
}

// The newest focus event still names proc-old, but a completed procedure does not count as
// current. The case is therefore treated as having none, and a receipt without a procedure is
// accepted.
TEST(Repayments, CompletedProcedureLeavesRoomForACaseLevelReceipt) {
    Ledger l;
    l.add_procedure("proc-old", "enforcement", "completed");
    l.focus("proc-old");
    auto made = create_execution_repayment(l.db, l.scope(), receipt(std::nullopt));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_FALSE(made->procedure_id);
}

TEST(Repayments, AllocationsUpToTheAmountAndNoFurther) {
    Ledger l;
    l.current_procedure();
    l.add_obligation("ob-1", "proc-1");
    auto in = receipt("proc-1");
    // 60 + 40 equals the receipt's 100 exactly, so the bound is inclusive.
    in.allocations = {alloc(60, "ob-1", "principal"), alloc(40)};
    auto made = create_execution_repayment(l.db, l.scope(), in);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_EQ(made->allocations.size(), 2u);
    EXPECT_EQ(made->allocations[0].amount_minor, 60);  // input order

    // Revision 1 is the right one, so the refusal comes from the sum: 100 already allocated plus 1
    // exceeds 100. Existing allocations count towards the bound, not just those in the request.
    SupplementExecutionRepaymentInput more{"case-1", made->id, 1, {}, {alloc(1)}};
    auto refused = supplement_execution_repayment(l.db, l.scope(), more);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, K::InvalidInput);

    // The table refuses the same on a path around the command.
    auto direct = l.run("INSERT INTO execution_repayment_allocations (id, data_space_id, case_file_id, repayment_id, "
                        "bucket_kind, amount_minor, created_by_principal_id, created_at) VALUES ('x1', '" + l.space +
                        "', 'case-1', '" + made->id + "', 'other', 1, 'p', 'a')");
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().text().find("execution repayment allocation crosses scope or exceeds repayment"),
              std::string::npos);
    // Still the two rows from the create: neither the refused command nor the refused insert added
    // one.
    EXPECT_EQ(l.count("SELECT count(*) FROM execution_repayment_allocations"), 2);
}

// Each case spoils one thing in an otherwise valid receipt, and the expected kind tells which
// stage refuses it. InvalidInput comes from checks on the input's shape, ScopeNotFound from
// looking up what it names, and PersistenceFailed from the table itself.
TEST(Repayments, FieldChecksRefuseBeforeAnyWrite) {
    struct Case {
        const char* name;
        std::function<void(CreateExecutionRepaymentInput&)> change;
        K kind;
    };
    // The longest note allowed; one more byte makes the 1001 that is refused.
    const std::string kilo(1000, 'a');
    const std::vector<Case> cases = {
        {"30 February", [](auto& i) { i.paid_on = "2026-02-30"; }, K::InvalidInput},
        {"one-digit month passes the date check, not the table", [](auto& i) { i.paid_on = "2026-3-01"; },
         K::PersistenceFailed},
        {"zero amount", [](auto& i) { i.amount_minor = 0; }, K::InvalidInput},
        {"channel in another case", [](auto& i) { i.channel = "Other"; }, K::InvalidInput},
        {"id with a trailing space", [](auto& i) { i.case_file_id = "case-1 "; }, K::InvalidInput},
        {"note of 1001 bytes", [&](auto& i) { i.note = kilo + "b"; }, K::InvalidInput},
        {"note of 400 Chinese characters",
         [](auto& i) {
             // The limit counts bytes, not characters. Each of these takes three bytes in UTF-8,
             // so 400 of them make 1200 bytes, over the limit of 1000.
             i.note = std::string();
             for (int n = 0; n < 400; ++n) *i.note += "款";
         },
         K::InvalidInput},
        {"51 evidence items",
         [](auto& i) {
             // One over the limit of 50. The source view ids differ, so the rule against repeats
             // does not fire. None of them exists in the database, yet the answer is InvalidInput,
             // which shows that shape is judged before any lookup.
             for (int n = 0; n < 51; ++n) i.evidence.push_back({"dl", "sv-" + std::to_string(n), 1});
         },
         K::InvalidInput},
        {"a source view revision twice under two links",
         [](auto& i) { i.evidence = {{"dl-1", "sv", 1}, {"dl-2", "sv", 1}}; }, K::InvalidInput},
        {"principal bucket without obligation", [](auto& i) { i.allocations = {alloc(10, std::nullopt, "principal")}; },
         K::InvalidInput},
        {"allocations over the amount", [](auto& i) { i.allocations = {alloc(60), alloc(41)}; }, K::InvalidInput},
        {"not the current procedure", [](auto& i) { i.procedure_id.value = "proc-2"; }, K::ScopeNotFound},
        {"payer of another case", [](auto& i) { i.payer_party_id = "party-other"; }, K::ScopeNotFound},
        {"evidence not verified", [](auto& i) { i.evidence = {{"dl-p", "sv-pending", 1}}; }, K::ScopeNotFound},
        {"evidence of another revision", [](auto& i) { i.evidence = {{"dl-1", "sv-1", 2}}; }, K::ScopeNotFound},
        {"evidence through an unlinked document", [](auto& i) { i.evidence = {{"dl-gone", "sv-gone", 1}}; },
         K::ScopeNotFound},
        {"obligation of another procedure", [](auto& i) { i.allocations = {alloc(10, "ob-2", "principal")}; },
         K::ScopeNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database for each case, so the zero row count at the end speaks for this case
        // alone.
        Ledger l;
        l.current_procedure();
        // proc-2 exists but gets no focus event, so it is not the current procedure. Naming it, or
        // its obligation ob-2, from a receipt of proc-1 is therefore out of scope rather than
        // unknown.
        l.add_procedure("proc-2");
        l.add_obligation("ob-2", "proc-2");
        l.add_case("case-2", "enforcement");
        l.add_party("party-other", "case-2");
        l.add_document_link("dl-1");
        l.add_source_view("sv-1", "dl-1");
        l.add_document_link("dl-p");
        // Differs from sv-1 in its "pending" state, so that case fails on verification and not on
        // a missing view.
        l.add_source_view("sv-pending", "dl-p", 1, "active", "pending");
        l.add_document_link("dl-gone", true);
        l.add_source_view("sv-gone", "dl-gone");
        auto in = receipt("proc-1");
        c.change(in);
        auto done = create_execution_repayment(l.db, l.scope(), in);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, c.kind);
        EXPECT_EQ(l.rows(), 0);
    }
}

// The first note is 1005 bytes as given: two plain spaces, an ideographic space of three bytes and
// 1000 letters. It is accepted, so trimming happens before the length check and covers more than
// ASCII blanks.
TEST(Repayments, NoteIsTrimmedAndBlankBecomesNull) {
    Ledger l;
    const std::string kilo(1000, 'a');
    struct Case {
        std::optional<std::string> note, stored;
    };
    for (const auto& c : std::vector<Case>{{" \u3000" + kilo + " ", kilo}, {"   ", std::nullopt}}) {
        auto in = receipt(std::nullopt);
        in.note = c.note;
        auto made = create_execution_repayment(l.db, l.scope(), in);
        ASSERT_TRUE(made) << made.error().text();
        EXPECT_EQ(made->note, c.stored);
    }
}

// Pins the full texts, code and message together. PersistenceFailed carries its code alone, with
// no colon or message after it.
TEST(Repayments, ErrorTexts) {
    EXPECT_EQ(ExecutionRepaymentError{K::InvalidInput}.text(), "execution_repayment_invalid_input: 还款输入无效");
    EXPECT_EQ(ExecutionRepaymentError{K::ScopeNotFound}.text(),
              "execution_repayment_scope_not_found: 执行案件或还款记录不存在");
    EXPECT_EQ(ExecutionRepaymentError{K::Stale}.text(), "execution_repayment_stale: 还款记录已变化，请刷新后重试");
    EXPECT_EQ(ExecutionRepaymentError{K::PersistenceFailed}.text(), "execution_repayment_persistence_failed");
}

TEST(Repayments, SupplementIsCompareAndSetOnTheRevision) {
    Ledger l;
    l.current_procedure();
    l.add_document_link("dl-1");
    l.add_source_view("sv-1", "dl-1");
    l.add_document_link("dl-2");
    l.add_source_view("sv-2", "dl-2");
    auto in = receipt("proc-1");
    in.evidence = {{"dl-1", "sv-1", 1}};
    auto made = create_execution_repayment(l.db, l.scope(), in);
    ASSERT_TRUE(made) << made.error().text();

    // Expects revision 1, the one create assigned. Success moves the receipt to 2, a single step
    // however many links are added.
    SupplementExecutionRepaymentInput more{"case-1", made->id, 1, {{"dl-2", "sv-2", 1}}, {alloc(30), alloc(20)}};
    auto grown = supplement_execution_repayment(l.db, l.scope(), more);
    ASSERT_TRUE(grown) << grown.error().text();
    EXPECT_EQ(grown->revision, 2);
    EXPECT_EQ(grown->evidence.size(), 2u);
    ASSERT_EQ(grown->allocations.size(), 2u);
    // Allocations from one request share a timestamp, so time cannot order them. The ids have to
    // rise in the order returned.
    EXPECT_EQ(grown->allocations[0].created_at, grown->allocations[1].created_at);
    EXPECT_LT(grown->allocations[0].id, grown->allocations[1].id);

    // The same request again carries a revision that is gone.
    auto stale = supplement_execution_repayment(l.db, l.scope(), more);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "execution_repayment_stale: 还款记录已变化，请刷新后重试");

    // A source view revision already attached is refused, and nothing of the request is written.
    SupplementExecutionRepaymentInput repeat{"case-1", made->id, 2, {{"dl-1", "sv-1", 1}}, {alloc(5)}};
    // Revision 2 is current and the new allocation would fit (30 + 20 + 5 = 55 of 100), so the
    // repeated source view is the cause. The count below shows that the valid allocation was not
    // written on its own.
    auto refused = supplement_execution_repayment(l.db, l.scope(), repeat);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, K::InvalidInput);
    EXPECT_EQ(l.count("SELECT count(*) FROM execution_repayment_allocations"), 2);

    // The revision is right, but a supplement that adds nothing is refused, so it cannot be used
    // to move the revision on without a change.
    SupplementExecutionRepaymentInput empty{"case-1", made->id, 2, {}, {}};
    EXPECT_EQ(supplement_execution_repayment(l.db, l.scope(), empty).error().kind, K::InvalidInput);
}

TEST(Repayments, LegacyReview) {
    Ledger l;
    l.current_procedure();
    l.legacy("legacy-1");
    ReviewLegacyExecutionRepaymentInput in{"case-1", "legacy-1", 1, "", std::nullopt, std::nullopt,
                                           "direct_payment", "voluntary_performance", {}, {}};
    // An empty procedure id is refused as input, before any question of scope.
    EXPECT_EQ(review_legacy_execution_repayment(l.db, l.scope(), in).error().kind, K::InvalidInput);

    in.procedure_id = "proc-1";
    in.allocations = {alloc(101)};
    // The review input carries no amount, so the bound is the 100 stored in the legacy row, and
    // 101 exceeds it.
    EXPECT_EQ(review_legacy_execution_repayment(l.db, l.scope(), in).error().kind, K::InvalidInput);

    // Expected revision 1 still works here because the two refusals above left the row untouched.
    in.allocations = {alloc(100)};
    auto reviewed = review_legacy_execution_repayment(l.db, l.scope(), in);
    ASSERT_TRUE(reviewed) << reviewed.error().text();
    EXPECT_EQ(reviewed->confirmation_state, "confirmed");
    EXPECT_EQ(reviewed->procedure_id, "proc-1");
    EXPECT_EQ(reviewed->revision, 2);
    // The payment date comes from the legacy row; the review does not replace it.
    EXPECT_EQ(reviewed->paid_on, "2025-01-01");
    EXPECT_EQ(reviewed->allocations.size(), 1u);

    // Revision 2 is now correct, yet the answer is Stale: the row is confirmed, and a review
    // applies to a legacy row once. Matching the revision alone is not enough.
    in.expected_revision = 2;
    EXPECT_EQ(review_legacy_execution_repayment(l.db, l.scope(), in).error().kind, K::Stale);

    // A legacy row is never supplemented.
    l.legacy("legacy-2");
    SupplementExecutionRepaymentInput more{"case-1", "legacy-2", 1, {}, {alloc(1)}};
    // Stale although revision 1 matches, because the row is not confirmed. Deleting a legacy row
    // answers ScopeNotFound instead, as the delete cases below show.
    EXPECT_EQ(supplement_execution_repayment(l.db, l.scope(), more).error().kind, K::Stale);
}

TEST(Repayments, DeleteIsSoftAndASecondDeleteIsStale) {
    Ledger l;
    l.current_procedure();
    auto in = receipt("proc-1");
    in.allocations = {alloc(40)};
    auto made = create_execution_repayment(l.db, l.scope(), in);
    ASSERT_TRUE(made) << made.error().text();
    DeleteExecutionRepaymentInput del{"case-1", made->id, 1};
    auto gone = delete_execution_repayment(l.db, l.scope(), del);
    ASSERT_TRUE(gone) << gone.error().text();
    EXPECT_TRUE(gone->deleted_at);
    EXPECT_EQ(gone->revision, 2);
    EXPECT_EQ(gone->allocations.size(), 1u);
    // The old revision fails first. The next attempt uses the current revision 2 and is Stale as
    // well, so a deleted receipt cannot be deleted again whatever revision is given.
    EXPECT_EQ(delete_execution_repayment(l.db, l.scope(), del).error().kind, K::Stale);
    del.expected_revision = 2;
    EXPECT_EQ(delete_execution_repayment(l.db, l.scope(), del).error().kind, K::Stale);

    auto conn = l.db.acquire();
    ASSERT_TRUE(conn);
    // The list leaves the deleted receipt out, while its allocation row is still counted in the
    // table below.
    auto listed = list_execution_repayments(conn->get(), l.space, "case-1");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(l.count("SELECT count(*) FROM execution_repayment_allocations"), 1);
}

TEST(Repayments, DeleteRefusals) {
    struct Case {
        const char* name;
        std::function<std::string(Ledger&)> setup;  // gives the repayment id
        int64_t expected_revision;
        std::optional<K> kind;  // none: deleted
    };
    // value() throws if the create fails, so a broken setup fails the test instead of passing as a
    // refusal.
    const auto with_procedure = [](Ledger& l) {
        l.current_procedure();
        return create_execution_repayment(l.db, l.scope(), receipt("proc-1")).value().id;
    };
    const std::vector<Case> cases = {
        {"revision 0", with_procedure, 0, K::InvalidInput},
        {"legacy row", [](Ledger& l) { l.legacy("legacy-1"); return std::string("legacy-1"); }, 1, K::ScopeNotFound},
        {"procedure no longer focused",
         [&](Ledger& l) {
             // The receipt is made while proc-1 is current, then a newer focus event moves to
             // proc-2. A receipt of the earlier procedure can no longer be deleted.
             const std::string id = with_procedure(l);
             l.add_procedure("proc-2");
             l.focus("proc-2", 2);
             return id;
         },
         1, K::ScopeNotFound},
        {"procedure completed",
         [&](Ledger& l) {
             const std::string id = with_procedure(l);
             // The focus stays on the same procedure here; completing it is enough to stop it
             // being current, which puts its receipt out of reach.
             l.exec("procedures", "UPDATE procedures SET lifecycle_state = 'completed'");
             return id;
         },
         1, K::ScopeNotFound},
        {"unknown id", [](Ledger&) { return std::string("nope"); }, 1, K::ScopeNotFound},
        {"case-level receipt without a current procedure",
         [](Ledger& l) { return create_execution_repayment(l.db, l.scope(), receipt(std::nullopt)).value().id; }, 1,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger l;
        const std::string id = c.setup(l);
        auto done = delete_execution_repayment(l.db, l.scope(), {"case-1", id, c.expected_revision});
        if (!c.kind) {
            ASSERT_TRUE(done) << done.error().text();
            // The deletion and the update carry the same timestamp.
            EXPECT_EQ(done->deleted_at, done->updated_at);
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().kind, *c.kind);
            EXPECT_EQ(l.count("SELECT count(*) FROM execution_repayments WHERE deleted_at IS NOT NULL"), 0);
        }
    }
}

TEST(Repayments, TheTableRefusesChangesAroundTheCommands) {
    Ledger l;
    auto made = create_execution_repayment(l.db, l.scope(), receipt(std::nullopt));
    ASSERT_TRUE(made) << made.error().text();
    struct Case {
        const char* sql;
        const char* refusal;
    };
    // The first two statements take a correct revision step from 1 to 2, so only the protected
    // column can be at fault. Assigning note to itself is refused too: naming the column is
    // enough, even if its value stays the same. The third jumps from 1 to 3. Each refusal leaves
    // the row at revision 1 for the next case.
    const std::vector<Case> cases = {
        {"UPDATE execution_repayments SET amount_minor = 200, revision = 2, updated_at = 'b'",
         "execution repayment immutable fields cannot change"},
        {"UPDATE execution_repayments SET note = note, revision = 2, updated_at = 'b'",
         "execution repayment immutable fields cannot change"},
        {"UPDATE execution_repayments SET revision = 3, updated_at = 'b'",
         "execution repayment update requires one revision step"},
        {"DELETE FROM execution_repayments", "execution repayment hard delete is forbidden outside governed purge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto done = l.run(c.sql);
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().text().find(c.refusal), std::string::npos) << done.error().text();
    }
    EXPECT_EQ(l.count("SELECT amount_minor FROM execution_repayments"), 100);
}

TEST(Repayments, WrongPrincipalOrUnconfirmedCaseIsOutOfScope) {
    Ledger l;
    LedgerScope stranger{l.space, "someone-else"};
    // Right data space, wrong principal: the scope needs both to match.
    EXPECT_EQ(create_execution_repayment(l.db, stranger, receipt(std::nullopt)).error().kind, K::ScopeNotFound);
    // This case does exist in the data space, but as a civil one, so it cannot hold repayments.
    // The answer is the same as for a case that cannot be found.
    l.add_case("case-civil", "civil_commercial");
    auto in = receipt(std::nullopt);
    in.case_file_id = "case-civil";
    EXPECT_EQ(create_execution_repayment(l.db, l.scope(), in).error().kind, K::ScopeNotFound);
    EXPECT_EQ(l.rows(), 0);
}

// The process dies inside the create, after its writes and before the commit.
TEST(Repayments, KilledCreateLeavesNothingAfterRestart) {
    Ledger l;
    l.current_procedure();
    l.add_document_link("dl-1");
    l.add_source_view("sv-1", "dl-1");
    // The paths and the scope are taken out first, so the process that is to die works on the
    // database handed to it and not on the one held by l.
    const auto paths = db::testing::fresh_layout(*l.dir);
    const LedgerScope scope = l.scope();
    ASSERT_TRUE(testing::dies_killed_inside(paths, [&](const db::V5Database& own) {
        auto in = receipt("proc-1");
        in.evidence = {{"dl-1", "sv-1", 1}};
        in.allocations = {alloc(50)};
        // SIGKILL cannot be caught, so no destructor or rollback runs in the dying process.
        // Whatever undoes the writes has to come from the database itself.
        LedgerWriteHooks hooks{[] { raise(SIGKILL); }};
        (void)create_execution_repayment(own, scope, in, hooks);
    }));
    // Opens a new pool on the same paths, so the count below reads what survived on disk rather
    // than the state of an earlier connection.
    auto reopened = db::open_v5_pool(paths);
    ASSERT_TRUE(reopened) << reopened.error().text();
    auto conn = reopened->acquire();
    ASSERT_TRUE(conn);
    auto st = conn->get().prepare_uncached(
        "SELECT (SELECT count(*) FROM execution_repayments) + (SELECT count(*) FROM execution_repayment_evidence) + "
        "(SELECT count(*) FROM execution_repayment_allocations)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    // The receipt, its evidence and its allocation were all written before the hook ran, so any
    // sum above zero would mean that part of an uncommitted create had survived.
    EXPECT_EQ(st->column_int64(0), 0);
}

}  // namespace
}  // namespace qm::execution_ledgers
