/*
 * Tests that the case's own records become source text for the element fill, and that unsuitable
 * sources are refused with alternatives. The first tests are pure: they check folder matching,
 * text capping and the placing of parties into form rows without a database. The later ones use a
 * fixture that writes parties, procedures and status events as rows, then reads them back through
 * load_case_parties or a DatabaseCaseSources. What a test sees depends on the rows it wrote
 * beforehand, above all on the status events that make a procedure and a party count as active.
 * The last test runs the fill itself on top of those sources.
 */
#include "casework/pleadings_fill/case_sources.h"

#include <gtest/gtest.h>

#include "foundation/commands/command_table.h"
#include "casework/pleadings_fill/case_fixture_test_support.h"

namespace qm::pleadings_fill {
namespace {

// The folder name has to equal the whole first path component. Leading separators are skipped and
// a backslash counts as a slash, while the same name deeper down, or a longer name that merely
// starts with it, does not match. An empty path is outside.
TEST(ElementOutputFolder, OnlyTheFirstFolderCounts) {
    struct Case {
        const char* path;
        bool inside;
    };
    const Case cases[] = {{"要素式文书/a.docx", true},  {"/要素式文书/a.docx", true}, {"\\要素式文书\\a.docx", true},
                          {"证据/要素式文书/a.docx", false}, {"要素式文书副本/a.docx", false}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(is_in_element_output_folder(c.path), c.inside) << c.path;
}

TEST(ElementSourceText, CappingAndCandidates) {
    // The limit counts characters, not bytes: this character takes three bytes in UTF-8, so the
    // text is three times kFillTextLimit bytes long and must still pass whole. One more character
    // gives the first cut.
    std::string at_limit;
    for (std::size_t i = 0; i < kFillTextLimit; ++i) at_limit += "字";
    EXPECT_FALSE(cap_source_text(at_limit).second);
    auto [cut, truncated] = cap_source_text(at_limit + "多");
    EXPECT_TRUE(truncated);
    EXPECT_EQ(cut, at_limit);
    // With no candidates the reason stays as it is, without an empty candidate heading.
    EXPECT_EQ(append_source_candidates("理由", {}), "理由");
    EXPECT_EQ(append_source_candidates("理由", {{"m1", "借条", "case_material"}, {"d1", "起诉状", "workspace_document"}}),
              "理由\n可用候选：\n- case_material id=m1 名称=借条\n- workspace_document id=d1 名称=起诉状");
}

TEST(ElementPrefill, PartiesLandInTheirRows) {
    const auto complaint = *pleadings::find_element_template_schema("complaint_private_lending");
    const auto defence = *pleadings::find_element_template_schema("defense_private_lending");
    // The list mixes the awkward inputs: a role with a note after it, an organisation and a person
    // in the same role, one defendant recorded twice, an applicant, and a party of unknown kind.
    // The unknown kind ends up in the legal row, as 赵六商店 shows below.
    const std::vector<CaseParty> parties = {
        {"张三", "原告（已核实）", PartyKind::Natural},   {"某某借贷有限公司", "原告", PartyKind::Organisation},
        {"李四", "被告人", PartyKind::Natural},           {"李四", "被告人", PartyKind::Natural},
        {"王五", "申请人", PartyKind::Natural},           {"赵六商店", "第三人", PartyKind::Unknown},
    };
    const auto filled = pleadings::build_filled_document(complaint, prefill_rows_from_parties(complaint, parties));
    // Flattens a row's instances into value and confidence pairs and skips empty fields, so an
    // exact comparison also proves that nobody else was put in that row.
    auto names = [&](const FilledDocument& doc, std::string_view row) {
        std::vector<std::pair<std::string, double>> out;
        for (const auto& r : doc.rows)
            if (r.row_id == row)
                for (const auto& inst : r.instances)
                    for (const auto& k : inst)
                        if (!k.value.empty()) out.emplace_back(k.value, k.confidence);
        return out;
    };
    using V = std::vector<std::pair<std::string, double>>;
    // 王五, an applicant, is a natural person too, yet this exact match keeps him out of the
    // plaintiff row.
    EXPECT_EQ(names(filled, "plaintiff_natural"), (V{{"张三", 0.9}}));
    EXPECT_EQ(names(filled, "plaintiff_legal"), (V{{"某某借贷有限公司", 0.9}})) << "an organisation never in _natural";
    EXPECT_EQ(names(filled, "defendant_natural"), (V{{"李四", 0.9}})) << "被告人 fills 被告, once";
    EXPECT_EQ(names(filled, "third_party_legal"), (V{{"赵六商店", 0.9}}));

    // The same parties fill a defence with confidence 0.7 instead of 0.9, because the respondent
    // is inferred from the recorded defendant. The evidence text checked below states that
    // inference.
    const auto answered = pleadings::build_filled_document(defence, prefill_rows_from_parties(defence, parties));
    EXPECT_EQ(names(answered, "plaintiff_natural"), (V{{"张三", 0.7}})) << "the plaintiff is the one answered";
    EXPECT_EQ(names(answered, "respondent_natural"), (V{{"李四", 0.7}}));
    for (const auto& r : answered.rows)
        if (r.row_id == "plaintiff_natural")
            EXPECT_EQ(r.instances[0][0].evidence, "案件已录当事人（被告→答辩人推定）");
}

// A party is read only when both its procedure and its entity are active. party() records the
// entity's status itself, but the procedure's status is left to each test, which must call
// status("procedure", ...) for the party to show up.
class CaseSources : public testing::CaseFixture {
protected:
    std::shared_ptr<DatabaseCaseSources> sources() {
        // The callback captures the fixture, so the returned sources must not be used after the
        // test ends. The null report head means these sources run without an overview report.
        return std::make_shared<DatabaseCaseSources>(database(), paths, nullptr,
                                                     [this]() -> std::expected<std::string, std::string> { return space; });
    }
    // A recorded party; `active`: the latest status of its procedure and entity.
    void party(const std::string& procedure_id, const std::string& name, const std::string& role, const std::string& kind,
               const std::string& created_at, const std::string& entity_state = "active") {
        // One id ties together the entity row, its link to the procedure and its status event.
        // Name and kind sit on the entity, the legal role on the link.
        const std::string entity = core::new_uuid_v4();
        unguarded("party_entities",
                  "INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
                  "created_operation_id, created_at) VALUES (" +
                      q(entity) + ", " + q(space) + ", " + q(case_id) + ", " + q(kind) + ", " + q(name) + ", 'op-1', " +
                      q(created_at) + ")");
        unguarded("procedure_parties",
                  "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, "
                  "legal_role, assertion_status, user_locked, created_operation_id, created_at) VALUES (" +
                      q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) + ", " + q(procedure_id) + ", " +
                      q(entity) + ", " + q(role) + ", 'confirmed', 0, 'op-1', " + q(created_at) + ")");
        status("party_entity", entity, entity_state);
    }
    // Every event gets the same time and revision, so two events for one object could not be told
    // apart as earlier and later. Write one status per object.
    void status(const std::string& type, const std::string& id, const std::string& state) {
        unguarded("domain_object_status_events",
                  "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, "
                  "state, operation_id, result_revision, created_at) VALUES (" +
                      q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) + ", " + q(type) + ", " + q(id) +
                      ", " + q(state) + ", 'op-1', 1, " + q(kT) + ")");
    }
};

TEST_F(CaseSources, PartiesAreReadInOrderWhenActive) {
    const std::string proc = procedure();
    status("procedure", proc, "active");
    // Inserted out of date order on purpose: 李四 goes in first but is dated a day after 张三, and the
    // formatted lines below follow the dates.
    party(proc, "李四", "被告", "natural_person", "2025-01-02");
    party(proc, "张三", "原告", "natural_person", "2025-01-01");
    party(proc, "某公司", "第三人", "legal_person", "2025-01-03");
    party(proc, "撤回者", "第三人", "natural_person", "2025-01-04", "withdrawn");
    auto parties = load_case_parties(database(), space, case_id);
    ASSERT_TRUE(parties) << parties.error();
    ASSERT_EQ(parties->size(), 3u);
    EXPECT_EQ(format_case_party_lines(*parties), "原告：张三（自然人）\n被告：李四（自然人）\n第三人：某公司（法人/组织）");
    // A procedure that is not active hides its parties.
    const std::string closed = procedure();
    status("procedure", closed, "deleted");
    // This party's own entity is active, so only the deleted procedure can keep the count at
    // three.
    party(closed, "旧当事人", "原告", "natural_person", "2025-01-05");
    EXPECT_EQ(load_case_parties(database(), space, case_id)->size(), 3u);
}

TEST_F(CaseSources, OnlyPartiesOfARecordedActiveProcedureAreRead) {
    struct Case {
        const char* name;
        std::optional<std::string> procedure_state;  // none: no status event at all
        bool read;
    };
    const std::vector<Case> cases = {
        {"甲", "active", true}, {"乙", std::nullopt, false}, {"丙", "deleted", false}, {"丁", "withdrawn", false}};
    // Each party gets its own procedure and an active entity, which leaves the procedure's state
    // as the only difference. A procedure with no status event at all counts as not active.
    for (const Case& c : cases) {
        const std::string proc = procedure();
        if (c.procedure_state) status("procedure", proc, *c.procedure_state);
        party(proc, c.name, "原告", "natural_person", "2025-01-01");
    }
    auto parties = load_case_parties(database(), space, case_id);
    ASSERT_TRUE(parties) << parties.error();
    std::vector<std::string> names;
    for (const auto& p : *parties) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"甲"}));
}

// A report head that cannot be read.
class FailingReportHead final : public case_reads::CaseOverviewReportHeadSource {
public:
    // Returns an error, which is distinct from a successful read that holds no head (an empty
    // optional).
    std::expected<std::optional<case_reads::CaseOverviewReportHead>, std::string> load_case_overview_report_head(
        const case_reads::ReadContext&, std::string_view) const override {
        return std::unexpected(std::string("总览报告头损坏"));
    }
};

TEST_F(CaseSources, ReadFailuresAreToldAsTheCaseReadsTellThem) {
    const std::string proc = procedure();
    status("procedure", proc, "active");
    party(proc, "张三", "原告", "natural_person", "2025-01-01");
    material("借条.pdf", "今借到张三人民币十万元整");
    // The report head's failure comes back as it was given.
    DatabaseCaseSources with_head(database(), paths, std::make_shared<FailingReportHead>(),
                                  [this]() -> std::expected<std::string, std::string> { return space; });
    // The party and the material are readable here, yet the call fails as a whole instead of
    // returning the text without the report.
    EXPECT_EQ(with_head.collect_case_text(case_id).error(), "总览报告头损坏");

    // The workbench must exist for its documents to be queried, and the listing must first succeed
    // so that the later failures can be put down to the dropped tables.
    workspace();
    auto s = sources();
    ASSERT_TRUE(s->list_case_sources(case_id));
    struct Case {
        const char* label;
        const char* table;
        std::string starts;
    };
    const std::vector<Case> cases = {
        {"the documents query", "material_workspace_documents",
         "case_read_failed_element_list_case_sources: 读取工作台文稿失败:"},
        {"the material listing", "material_exclusions", "case_read_failed_element_list_case_sources: "},
    };
    // The drops add up across the loop. The documents case runs first, while the material tables
    // are still intact, so its error has to name the documents query.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        db::testing::exec_unguarded(database(), "", std::string("DROP TABLE ") + c.table);
        auto listed = s->list_case_sources(case_id);
        ASSERT_FALSE(listed);
        EXPECT_TRUE(listed.error().starts_with(c.starts)) << listed.error();
    }
}

TEST_F(CaseSources, NamedMaterialsAndDocuments) {
    const std::string proc = procedure();
    status("procedure", proc, "active");
    party(proc, "张三", "原告", "natural_person", "2025-01-01");
    const std::string loan = material("证据/借条.pdf", "今借到张三人民币十万元整");
    const std::string own = material("要素式文书/要素式民间借贷起诉状.docx", "已生成的");
    auto s = sources();

    auto read = s->resolve_named(case_id, NamedSourceKind::CaseMaterial, loan, std::nullopt);
    ASSERT_TRUE(read) << read.error().reason;
    // The party lines come first, then a blank line, then the material's text.
    EXPECT_EQ(read->text, "原告：张三（自然人）\n\n今借到张三人民币十万元整");
    EXPECT_FALSE(read->truncated);

    auto refused = s->resolve_named(case_id, NamedSourceKind::CaseMaterial, own, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().reason.ends_with("在「要素式文书」子目录里，是本功能自己生成的，不能当底稿")) << refused.error().reason;
    ASSERT_EQ(refused.error().candidates.size(), 1u) << "our own output is never a candidate";
    EXPECT_EQ(refused.error().candidates[0].id, loan);

    auto unknown = s->resolve_named(case_id, NamedSourceKind::CaseMaterial, "nope", std::nullopt);
    EXPECT_EQ(unknown.error().reason, "找不到这份案件材料（doc_id 不属于本案或已失效）：nope");

    // Must run before workspace() below: the missing workbench is reported instead of an unknown
    // document id.
    EXPECT_EQ(s->resolve_named(case_id, NamedSourceKind::WorkspaceDocument, "d", std::nullopt).error().reason,
              "本案还没有活动工作台");
    const std::string w = workspace();
    const std::string draft = document(w, "起诉状初稿", "原告张三诉被告李四");
    // The middle dot after 要素式 is what marks a review copy. The next title starts with the same
    // three characters but has no dot, so it stays usable.
    const std::string review = document(w, "要素式·民间借贷起诉状", "复核");
    const std::string plain = document(w, "要素式起诉状", "没有间隔点的标题可以用");
    // A body of spaces only counts as empty, so this document is missing from the candidates
    // below.
    document(w, "空白", "   ");
    auto doc = s->resolve_named(case_id, NamedSourceKind::WorkspaceDocument, draft, std::nullopt);
    ASSERT_TRUE(doc) << doc.error().reason;
    EXPECT_EQ(doc->name, "起诉状初稿");
    auto as_review = s->resolve_named(case_id, NamedSourceKind::WorkspaceDocument, review, std::nullopt);
    EXPECT_EQ(as_review.error().reason, "《要素式·民间借贷起诉状》是要素式复核稿，不能当底稿");
    std::set<std::string> ids;
    for (const auto& c : as_review.error().candidates) ids.insert(c.id);
    EXPECT_EQ(ids, (std::set<std::string>{draft, plain}));

    // The padded id is trimmed before use. The three entries are the loan note and the two usable
    // documents, with materials listed first.
    auto listed = s->list_case_sources(" " + case_id + " ");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    // The name is the last path component, so 证据/借条.pdf is listed as 借条.pdf. Only material entries
    // carry the excluded flag.
    EXPECT_EQ((*listed)[0], (Json{{"kind", "case_material"}, {"id", loan}, {"name", "借条.pdf"}, {"hasText", true}, {"excluded", false}}));
    EXPECT_FALSE((*listed)[1].contains("excluded"));
    EXPECT_EQ(s->list_case_sources("  ").error(), "缺少有效 case_id");
}

TEST_F(CaseSources, TheFillReadsTheCase) {
    const std::string loan = material("借条.pdf", "今借到张三人民币十万元整，约定一年后归还。");
    ElementFillServices services;
    services.case_sources = sources();
    // The profile sets nothing but an endpoint, so a run that gets past the source checks stops
    // with kModelNotReady.
    services.profile = [](const settings::Settings&) {
        llm_gateway::LlmProviderProfile p;
        p.endpoint = "https://cloud.example/v1";
        return p;
    };
    std::vector<std::string> lines;
    services.log = [&](std::string line) { lines.push_back(std::move(line)); };
    ElementFillInput named;
    named.case_id = case_id;
    named.source_doc_id = "not-here";
    auto refused = run_element_fill(services, named, "complaint_private_lending");
    ASSERT_FALSE(refused);
    // The refusal reaches the caller as one string: the reason, then the candidates in the
    // append_source_candidates layout.
    EXPECT_EQ(refused.error(), "找不到这份案件材料（doc_id 不属于本案或已失效）：not-here\n可用候选：\n- case_material id=" +
                                   loan + " 名称=借条.pdf");
    // The whole case as text: past the checks, on to the model gate.
    ElementFillInput whole;
    whole.case_id = case_id;
    EXPECT_EQ(run_element_fill(services, whole, "complaint_private_lending").error(), kModelNotReady);
    auto text = services.case_sources->collect_case_text(case_id);
    ASSERT_TRUE(text);
    // Each material's text stands under a heading with its name. No parties are recorded in this
    // test, so no party lines come before it.
    EXPECT_EQ(*text, "【材料：借条.pdf】\n今借到张三人民币十万元整，约定一年后归还。");
}

}  // namespace
}  // namespace qm::pleadings_fill
