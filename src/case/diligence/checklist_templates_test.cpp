/*
 * Checks how the embedded checklist templates are stored, repaired and parsed, and how a case gets
 * its first round from them. The template tests seed first, then compare stored rows with the
 * texts linked into the program through small helpers that read one value by SQL. The round tests
 * build on the same seeding: a fixture inserts a case row and asks for its first round inside a
 * transaction. Round queries filter by a fresh case id, and log checks compare a count taken
 * before a step with one taken after it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

db::V5Database& database() { return db::testing::shared_business_database(); }

// The SQL must yield a row, since the first column is read right after the first step. Aggregates
// without GROUP BY do so even when nothing matches.
std::int64_t count(const std::string& sql) {
    auto conn = database().acquire();
    auto st = conn.value()->prepare_uncached(sql);
    // A step that fails and a step that finds no row both end up as false here, so either is
    // reported with the SQL text.
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st->column_int64(0);
}

// Reads just the first row, so a query over several rows has to fold them into one, as
// group_concat does below.
std::string text_of(const std::string& sql) {
    auto conn = database().acquire();
    auto st = conn.value()->prepare_uncached(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st->column_text(0);
}

// The immediate transaction takes the write lock at the start rather than at the first write. The
// commit does not depend on the outcome of the seeding, which goes back to the caller to assert
// on.
std::expected<EmbeddedTemplate, DiligenceChecklistError> seed() {
    auto txn = db::begin_immediate_transaction(database());
    EXPECT_TRUE(txn);
    auto r = seed_checklist_templates(txn->conn());
    EXPECT_TRUE(txn->commit());
    return r;
}

// Matches the message for version 2 alone. Callers look at the difference between two counts,
// because lines logged earlier can still be in the recent list.
std::size_t mismatch_lines() {
    const auto lines = base::recent_log_lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[diligence-checklist] 模板 standard_investment_dd v2 的存量正文与随包版本不一致") !=
               std::string::npos;
    });
}

// Seeding hands back the newest template, version 3, while the table receives all three. A second
// run must find nothing to do: no timestamp changes and no mismatch is logged.
TEST(ChecklistTemplates, SeedingRegistersThreeVersionsOnce) {
    auto latest = seed();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->template_version, 3);
    EXPECT_TRUE(latest->priorities_curated);
    EXPECT_EQ(latest->groups.size(), 11u);
    // Each comparison adds 0 or 1, so one pass gives all three totals. With 26 of 34 items
    // required, 8 are left with another priority or none.
    std::size_t items = 0, required = 0, notes = 0;
    for (const auto& g : latest->groups)
        for (const auto& i : g.items) {
            ++items;
            required += i.priority == ChecklistPriority::required;
            notes += i.note.has_value();
        }
    EXPECT_EQ(items, 34u);
    EXPECT_EQ(required, 26u);
    EXPECT_EQ(notes, 8u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM diligence_checklist_templates"), 3);
    const auto& texts = embedded_checklist_template_texts();
    // Versions start at 1 and the array at 0, hence texts[v - 1]. The stored digest is taken over
    // the normalized text, so normalizing has to come before hashing here too.
    for (int v = 1; v <= 3; ++v)
        EXPECT_EQ(text_of("SELECT content_sha256 FROM diligence_checklist_templates WHERE template_version = " +
                          std::to_string(v)),
                  core::sha256_hex(normalize_template_text(texts[v - 1])));
    const std::string updated = text_of("SELECT group_concat(updated_at) FROM diligence_checklist_templates");
    const auto before = mismatch_lines();
    ASSERT_TRUE(seed());
    EXPECT_EQ(text_of("SELECT group_concat(updated_at) FROM diligence_checklist_templates"), updated);
    EXPECT_EQ(mismatch_lines(), before);
}

// Covers two ways a stored body can differ from the embedded one: changed content is replaced and
// logged once, while a difference in line ends alone is replaced without a log line.
TEST(ChecklistTemplates, TamperedBodyIsRewrittenWithOneLogLineAndCrLfQuietly) {
    ASSERT_TRUE(seed());
    // Four columns are changed together to tell those that seeding restores from those it keeps.
    // The body comes back as texts[1]; the title and created_at keep the values planted here.
    db::testing::exec_on(database(),
                         "UPDATE diligence_checklist_templates SET body_json = '{\"template_key\":\"x\"}', "
                         "content_sha256 = '" + std::string(64, 'a') + "', title = '旧标题', "
                         "created_at = '2020-01-01T00:00:00Z' WHERE template_version = 2");
    const auto before = mismatch_lines();
    ASSERT_TRUE(seed());
    EXPECT_EQ(mismatch_lines(), before + 1);
    const auto& texts = embedded_checklist_template_texts();
    EXPECT_EQ(text_of("SELECT body_json FROM diligence_checklist_templates WHERE template_version = 2"), texts[1]);
    // What the row was first registered as stays.
    EXPECT_EQ(text_of("SELECT title || '|' || created_at FROM diligence_checklist_templates WHERE "
                      "template_version = 2"),
              "旧标题|2020-01-01T00:00:00Z");

    // The same text with CR LF line ends and that text's digest.
    std::string crlf;
    // Puts a CR before every LF, so "a", LF, "b" becomes "a", CR, LF, "b". Storing the digest of
    // this very text keeps body and digest in agreement, and the row differs from the embedded
    // template in line ends only.
    for (char c : texts[0]) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    {
        // Bound parameters carry the JSON body without any SQL quoting. The inner scope drops the
        // connection handle before seed() opens its own transaction.
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute("UPDATE diligence_checklist_templates SET body_json = ?1, content_sha256 = ?2 "
                                     "WHERE template_version = 1",
                                     crlf, core::sha256_hex(crlf)));
    }
    // Marks where the new log lines begin. The std::min further down keeps the start iterator
    // within the list should it have become shorter meanwhile.
    const auto lines = base::recent_log_lines().size();
    ASSERT_TRUE(seed());
    EXPECT_EQ(text_of("SELECT body_json FROM diligence_checklist_templates WHERE template_version = 1"), texts[0]);
    const auto after = base::recent_log_lines();
    EXPECT_TRUE(std::none_of(after.begin() + std::min(lines, after.size()), after.end(), [](const std::string& l) {
        return l.find("[diligence-checklist]") != std::string::npos;
    }));
}

// The good body is parsed first, which shows that the shared frame is acceptable and that the
// refusals come from what each case changes.
TEST(ChecklistTemplates, ParserRefusesMalformedBodies) {
    const std::string item = R"({"key":"k","title":"t","requirement":"r"})";
    // The version and the groups are pasted in as raw JSON, while key and title land inside
    // quotes. That is why callers pass 0 or [] as bare text.
    auto body = [&](std::string key, std::string version, std::string title, std::string groups) {
        return R"({"template_key":")" + key + R"(","template_version":)" + version + R"(,"title":")" + title +
               R"(","groups":)" + groups + "}";
    };
    const std::string good_groups = R"([{"key":"g","title":"一、组","items":[)" + item + "]}]";
    EXPECT_TRUE(parse_embedded_template(body("standard_investment_dd", "1", "清单", good_groups)));
    // The blank title holds U+3000, the ideographic space, so blankness is not limited to ASCII
    // whitespace. The name field serves the failure message.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"other key", body("other", "1", "清单", good_groups)},
        {"version 0", body("standard_investment_dd", "0", "清单", good_groups)},
        {"blank title", body("standard_investment_dd", "1", "\u3000 ", good_groups)},
        {"no groups", body("standard_investment_dd", "1", "清单", "[]")},
        {"group without items", body("standard_investment_dd", "1", "清单", R"([{"key":"g","title":"组","items":[]}])")},
        {"blank requirement",
         body("standard_investment_dd", "1", "清单",
              R"([{"key":"g","title":"组","items":[{"key":"k","title":"t","requirement":"   "}]}])")},
        {"trailing text", body("standard_investment_dd", "1", "清单", good_groups) + " x"},
        {"bad priority",
         body("standard_investment_dd", "1", "清单",
              R"([{"key":"g","title":"组","items":[{"key":"k","title":"t","requirement":"r","priority":"must"}]}])")},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_embedded_template(c.text)) << c.name;
    // Version 1 carries no priorities and is not curated.
    auto v1 = parse_embedded_template(normalize_template_text(embedded_checklist_template_texts()[0]));
    ASSERT_TRUE(v1);
    EXPECT_FALSE(v1->priorities_curated);
    // An absent priority is accepted and leaves the field empty, whereas an unknown word such as
    // "must" in the cases above refuses the whole body.
    EXPECT_FALSE(v1->groups[0].items[0].priority);
}

// Ties the wording of the requirements to a fixed list of item keys, in every embedded version.
// Rewording a requirement so that it starts or stops asking means changing this list as well.
TEST(ChecklistTemplates, QuestionItemsAskAndTheOthersDoNot) {
    const std::vector<std::string> asking{"equity_structure", "org_governance", "shareholders", "real_estate",
                                          "movables", "loans_financing", "guarantees", "tax", "special_contracts",
                                          "ip_transactions", "ip_disputes", "pending_cases", "violations",
                                          "benefits", "labor_debts", "labor_disputes", "subsidy_docs", "sanctions",
                                          "environment", "safety"};
    for (const auto& text : embedded_checklist_template_texts()) {
        auto t = parse_embedded_template(normalize_template_text(text));
        ASSERT_TRUE(t);
        for (const auto& g : t->groups)
            for (const auto& i : g.items) {
                const bool asks = i.requirement.find("是否") != std::string::npos ||
                                  i.requirement.find("请说明") != std::string::npos;
                // Comparing two booleans catches both directions: a listed item that no longer
                // asks and an unlisted one that now does. A listed key that no template uses goes
                // unnoticed.
                EXPECT_EQ(asks, std::find(asking.begin(), asking.end(), i.key) != asking.end()) << i.key;
            }
    }
}

class FirstRound : public ::testing::Test {
protected:
    // The order matters: the identity is ensured before the data space is resolved, and the
    // principal is looked up within that space.
    void SetUp() override {
        ASSERT_TRUE(db::ensure_local_identity(database().pool(), core::new_uuid_v4()));
        space = db::resolve_host_data_space(database().pool()).value();
        principal = db::resolve_host_principal(database().pool(), space).value();
    }
    // Any kind other than "diligence" gives a litigation case. The fragment fills matter_kind,
    // scenario and primary_classification, the last being NULL for diligence.
    std::string add_case(std::string_view kind) {
        const std::string id = core::new_uuid_v4();
        const std::string row = kind == "diligence" ? "'diligence', 'diligence', NULL"
                                                    : "'litigation', 'litigation', 'civil_commercial'";
        db::testing::exec_on(database(),
                             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, "
                             "primary_classification, created_by_principal_id, created_at, updated_at) VALUES ('" +
                                 id + "', '" + space + "', '甲公司', " + row + ", '" + principal +
                                 "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        return id;
    }
    // Commits on success alone, so a refused call leaves through the transaction's destructor
    // without a commit.
    std::expected<void, DiligenceChecklistError> ensure(const std::string& case_id) {
        auto txn = db::begin_immediate_transaction(database());
        EXPECT_TRUE(txn);
        auto r = ensure_first_diligence_round(txn->conn(), space, case_id);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }
    std::string space, principal;
};

TEST_F(FirstRound, SeedsRoundOneWithEveryTemplateItemOnce) {
    const auto id = add_case("diligence");
    ASSERT_TRUE(ensure(id));
    const std::string where = " WHERE case_id = '" + id + "'";
    EXPECT_EQ(count("SELECT COUNT(*) FROM diligence_round" + where + " AND round_no = 1 AND kind = 'initial' AND "
                    "state = 'draft'"),
              1);
    // The template's priority is not copied into the items: the column stays NULL until somebody
    // sets one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM diligence_checklist_item" + where +
                    " AND source = 'template' AND template_version = 3 AND priority IS NULL"),
              34);
    // 34 rows with 33 between the lowest and highest sort_order fit a gapless numbering, whatever
    // number it starts from.
    EXPECT_EQ(count("SELECT MAX(sort_order) - MIN(sort_order) FROM diligence_checklist_item" + where), 33);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT group_key) FROM diligence_checklist_item" + where), 11);
    EXPECT_EQ(count("SELECT COUNT(*) FROM diligence_round_item ri JOIN diligence_checklist_item i ON i.id = "
                    "ri.item_id WHERE ri.case_id = '" + id + "' AND ri.requested_text = i.requirement"),
              34);
    // Again: nothing more.
    ASSERT_TRUE(ensure(id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM diligence_round_item" + where), 34);
}

// A litigation case and an id without a case get the same answer, not_found. A round whose items
// are gone is a conflict and is not filled up again.
TEST_F(FirstRound, RefusesPartialChecklistsAndOtherCases) {
    const auto litigation = add_case("litigation");
    EXPECT_EQ(ensure(litigation).error(), DiligenceChecklistError::not_found);
    EXPECT_EQ(ensure(core::new_uuid_v4()).error(), DiligenceChecklistError::not_found);
    const auto id = add_case("diligence");
    ASSERT_TRUE(ensure(id));
    // Removes all request rows but leaves the round and the checklist items, so the case is
    // neither new nor complete.
    db::testing::exec_on(database(), "DELETE FROM diligence_round_item WHERE case_id = '" + id + "'");
    EXPECT_EQ(ensure(id).error(), DiligenceChecklistError::state_conflict);
}

}  // namespace
}  // namespace qm::diligence
