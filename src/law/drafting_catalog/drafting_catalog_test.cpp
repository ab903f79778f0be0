/*
 * Checks the built-in catalog's content as well as the code that reads it, so an edit to the
 * embedded JSON can fail here without any change in the code. Lookups, views and the listing
 * command are tested on the shared embedded catalog; the rules for unknown, missing and defaulted
 * keys are tested on small texts passed straight to the parser. The command test goes through a
 * real command table and compares its answer with the view function.
 */
#include "law/drafting_catalog/drafting_catalog.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"

namespace qm::drafting_catalog {
namespace {

using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::CommandTable;
using commands::ManagedState;
using commands::SyncCommandQueue;
using commands::call_command;

// Ids are compared byte for byte, so neither case nor surrounding blanks are forgiven.
// "contract_draft" is the route of the "contract" entry, not an id, and so finds nothing.
TEST(DraftingCatalog, FindsAnEntryOnlyByItsExactId) {
    ASSERT_NE(find_document_type("civil_complaint"), nullptr);
    EXPECT_EQ(find_document_type("civil_complaint")->label, "民事起诉状");
    const DraftingEntry* contract = find_document_type("contract");
    ASSERT_NE(contract, nullptr);
    EXPECT_EQ(contract->route, "contract_draft");
    for (std::string_view id : {"CIVIL_COMPLAINT", "Civil_complaint", "", "contract_draft", " civil_complaint",
                                "civil_complaint ", "unknown"})
        EXPECT_EQ(find_document_type(id), nullptr) << id;
}

// Comparing serialised text pins the order of the keys and the absence of the optional ones, which
// a comparison key by key could miss. The contract card shows the least a view contains: its
// route, an empty opening and `hasElementForm` false.
TEST(DraftingCatalog, ViewsLeaveOutWhatAnEntryLacksAndShowTheCheckDefaults) {
    EXPECT_EQ(core::to_json_text(drafting_catalog_view(*find_document_type("contract"))),
              R"({"id":"contract","group":"合同","label":"合同起草","opening":"","route":"contract_draft",)"
              R"("hasElementForm":false})");
    // Each inner list of `requiredSections` is one section with its accepted headings: either
    // 事实与理由 or 事实和理由 satisfies the second. The view contains all three check keys, whether or not
    // the catalog text spells them out.
    EXPECT_EQ(core::to_json_text(drafting_catalog_view(*find_document_type("civil_complaint"))),
              R"({"id":"civil_complaint","group":"一审","label":"民事起诉状",)"
              R"("opening":"请帮我起草一份民事起诉状。\n我方：\n对方：\n纠纷与诉讼请求：\n已有材料：",)"
              R"("hasElementForm":true,"documentType":"complaint","exportTemplate":"T1","elementCategory":"起诉状",)"
              R"("checks":{"requiredSections":[["诉讼请求"],["事实与理由","事实和理由"],["此致"]],)"
              R"("evidenceTable":false,"caseCitation":true}})");
    EXPECT_EQ(core::to_json_text(drafting_catalog_view(*find_document_type("evidence_list"))["checks"]),
              R"({"requiredSections":[],"evidenceTable":true,"caseCitation":false})");
    // No element form, no document type.
    EXPECT_EQ(core::to_json_text(drafting_catalog_view(*find_document_type("legal_opinion"))).find("documentType"),
              std::string::npos);
}

// The order matters because the listing command returns entries as they stand in the catalog. A
// new document kind must be added to `expected` at its place, and must also meet the rules in the
// loop below.
TEST(DraftingCatalog, TheBuiltInCatalogHoldsItsEntriesInOrder) {
    const std::vector<std::string> expected = {
        "civil_complaint",      "civil_counterclaim",     "administrative_complaint",
        "administrative_reconsideration", "civil_defense", "criminal_private_prosecution",
        "agency_statement",     "evidence_list",          "evidence_opinion",
        "civil_appeal",         "second_instance_defense", "administrative_appeal",
        "retrial_application",  "enforcement_application", "enforcement_objection",
        "property_preservation", "evidence_preservation", "labor_arbitration",
        "commercial_arbitration", "lawyer_letter",        "legal_opinion",
        "contract"};
    std::vector<std::string> ids;
    for (const DraftingEntry& e : drafting_catalog().entries) {
        ids.push_back(e.id);
        // The contract card opens another workspace instead of starting a draft, so it must carry
        // no guide, skill, checks, elements or opening. It skips the rules for document kinds that
        // follow.
        if (e.id == "contract") {
            EXPECT_FALSE(e.guide || e.skill || e.checks || !e.elements.empty() || !e.opening.empty());
            continue;
        }
        // The guide's name is derived from the id, for example "drafting/civil_appeal", so
        // renaming an id means renaming its guide as well.
        EXPECT_EQ(e.guide, "drafting/" + e.id);
        EXPECT_FALSE(e.route) << e.id;
        EXPECT_TRUE(e.checks) << e.id;
        EXPECT_FALSE(e.elements.empty()) << e.id;
        // An opening is a request the lawyer completes: it starts as a sentence to the agent and
        // ends with the line for the materials at hand, left open after the colon.
        EXPECT_TRUE(e.opening.starts_with("请帮我")) << e.id;
        EXPECT_TRUE(e.opening.ends_with("\n已有材料：")) << e.id;
    }
    EXPECT_EQ(ids, expected);
    // Slashes inside a line are text, not line breaks.
    EXPECT_NE(find_document_type("evidence_list")->opening.find("\n提交方（原告 / 被告 / 第三人）：\n"),
              std::string::npos);
    // Spot checks of one entry: eight elements, the fifth taken from the case material and the
    // last left as a placeholder. Reordering the elements in the JSON breaks them.
    const auto& enforcement = *find_document_type("enforcement_application");
    EXPECT_EQ(enforcement.elements.size(), 8u);
    EXPECT_EQ(enforcement.elements.back().name, "执行法院");
    EXPECT_EQ(enforcement.elements.back().need, DraftingNeed::placeholder);
    EXPECT_EQ(enforcement.elements[4].need, DraftingNeed::from_material);
    EXPECT_FALSE(enforcement.checks->caseCitation);
    EXPECT_EQ(find_document_type("labor_arbitration")->skill, "labor-document-drafting");
    EXPECT_EQ(find_document_type("lawyer_letter")->exportTemplate, "T2");
}

// The first case has an unknown key at the root and loads; the same kind of key inside an entry,
// its checks or an element is refused. The others cover an unknown `need` value and missing
// required keys, at entry level and at the root.
TEST(DraftingCatalog, UnknownKeysAreRefusedExceptAtTheRoot) {
    struct Case {
        const char* text;
        const char* error;  // empty: loads
    };
    const Case cases[] = {
        {R"({"entries":[{"id":"a","group":"g","label":"l"}],"version":3})", ""},
        {R"({"entries":[{"id":"a","group":"g","label":"l","extra":1}]})", "unknown field `extra`"},
        {R"({"entries":[{"id":"a","group":"g","label":"l","checks":{"strict":true}}]})", "unknown field `strict`"},
        {R"({"entries":[{"id":"a","group":"g","label":"l","elements":[{"name":"n","need":"required","x":0}]}]})",
         "unknown field `x`"},
        {R"({"entries":[{"id":"a","group":"g","label":"l","elements":[{"name":"n","need":"optional"}]}]})",
         "unknown variant `optional`"},
        {R"({"entries":[{"id":"a","label":"l"}]})", "missing field `group`"},
        {R"({"catalog":[]})", "missing field `entries`"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_drafting_catalog(c.text);
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
            // The entry that loads has only the three required keys, so it also shows the
            // fallbacks: an empty opening, no elements and no checks.
            const DraftingEntry& e = parsed->entries.at(0);
            EXPECT_EQ(e.opening, "");
            EXPECT_TRUE(e.elements.empty());
            EXPECT_FALSE(e.checks);
        } else {
            ASSERT_FALSE(parsed) << c.text;
            // Only the start of the message is compared, so the parser may add further detail
            // after it.
            EXPECT_TRUE(parsed.error().text().starts_with(c.error)) << parsed.error().text();
        }
    }
    // An empty `checks` object is not the same as a missing one: the draft is checked, with the
    // defaults, whereas an entry without the key is not checked at all.
    auto defaults = parse_drafting_catalog(R"({"entries":[{"id":"a","group":"g","label":"l","checks":{}}]})");
    ASSERT_TRUE(defaults);
    const DraftingChecks& checks = *defaults->entries[0].checks;
    EXPECT_TRUE(checks.requiredSections.empty());
    EXPECT_FALSE(checks.evidenceTable);
    EXPECT_TRUE(checks.caseCitation);
}

TEST(DraftingCatalog, TheCommandListsEveryEntryInCatalogOrder) {
    // The table receives the queue by address, so the queue is declared first and is destroyed
    // after the table.
    SyncCommandQueue queue("qm-test-ipc");
    CommandTable table(&queue);
    register_drafting_catalog_commands(table);
    ManagedState state;
    const CommandAnswer a =
        call_command(table, state, CommandRequest{"list_drafting_catalog_v5", CommandPayload::json(Json::object()), {}});
    ASSERT_TRUE(a.ok()) << a.body();
    ASSERT_EQ(a.json()->size(), drafting_catalog().entries.size());
    EXPECT_EQ((*a.json())[0], drafting_catalog_view(drafting_catalog().entries[0]));
    // The last item is the contract card, the only entry with a route; together with the size and
    // the first item this pins the order at both ends.
    EXPECT_EQ((*a.json()).back()["route"], "contract_draft");
    // Guide, skill and elements are internal to drafting and must not reach the front end through
    // any entry.
    for (const Json& item : *a.json()) {
        EXPECT_FALSE(item.contains("guide") || item.contains("skill") || item.contains("elements")) << item.dump();
    }
}

}  // namespace
}  // namespace qm::drafting_catalog
