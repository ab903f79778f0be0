/*
 * Runs activations against a real database and real files in a temporary directory. The fixture
 * writes a source file for a material, prepares a candidate from it and commits it through
 * commit_source_view_activation; the tests then compare the returned view with the stored rows and
 * with the folders on disk. They cover generations and retiring, reuse of an equal view, refusals,
 * rollback after a failing hook, and the registration of revisions. The last test inserts views
 * directly, to see which generations the database itself turns away.
 */
#include "case/materials/source_view_activation.h"

#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "case/materials/source_view_revisions.h"
#include "case/materials/source_view_test_support.h"

namespace qm::materials {
namespace {
namespace fs = std::filesystem;

class SourceViewActivation : public testing::SourceViewFixture {
protected:
    // Holds both the source files, named by link id, and the source-views directory with the
    // candidates' folders.
    db::testing::TempDir files;
    fs::path views() const { return files.path() / "source-views"; }

    // Adds the database rows and writes the same bytes to disk under the link id. candidate()
    // points material_path at that file, which the activation checks again, so a material made by
    // add_material alone would not do for these tests.
    Material material(const std::string& path, const std::string& bytes) {
        auto m = add_material(path, bytes);
        EXPECT_TRUE(core::atomic_replace_file(files.path() / m.link_id, bytes));
        return m;
    }

    // Builds a candidate whose ids, hash and path all agree with the material's rows, so that it
    // passes the scope check unless a test changes something. Text and backend are the parts a
    // test varies, as both decide whether an active view is reused.
    SourceViewCandidate candidate(const Material& m, const std::string& text, std::string backend = "read_direct") {
        CandidateInput in;
        in.text = text;
        in.source_views_dir = views();
        in.quality_state = "verified";
        in.data_space_id = space;
        in.content_version = {m.document_id, m.link_id, m.version_id, m.source_sha256};
        in.binding = {root_id, m.observation_id, std::nullopt, "material_observation:" + m.observation_id,
                      m.relative_path};
        // A direct origin goes without an OCR artifact, so these activations skip the ownership
        // transfer and compare a null artifact id on reuse.
        in.origin = ProvenanceOrigin::trusted_direct;
        in.extraction_backend = std::move(backend);
        in.material_path = files.path() / m.link_id;
        auto c = prepare_source_view_candidate(std::move(in));
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }

    // Gives each attempt a transaction of its own, which commit_source_view_activation takes over.
    // After a failure it has already been dropped, so the tests can query the stored state right
    // away.
    std::expected<SourceView, SourceViewBuildError> activate(SourceViewCandidate c,
                                                             std::optional<SourceViewEditOrigin> origin = {},
                                                             AfterActivationHook hook = nullptr) {
        auto txn = db::begin_immediate_transaction(pool());
        EXPECT_TRUE(txn);
        return commit_source_view_activation(std::move(*txn), std::move(c), std::move(origin), std::move(hook));
    }

    // Counts the link's views in every state, retired ones included, so a leftover candidate row
    // would show up.
    int64_t views_of(const Material& m) {
        return scalar("SELECT count(*) FROM source_views WHERE document_link_id = '" + m.link_id + "'");
    }
};

TEST_F(SourceViewActivation, FirstAndSecondViewsAdvanceTheGenerationAndRetire) {
    auto m = material("卷一/合同.pdf", "contract bytes");
    auto first = activate(candidate(m, "--- 第 1 页 ---\n甲\n--- 第 2 页 ---\n乙"));
    ASSERT_TRUE(first) << first.error().text();
    // Nothing is stored for this document yet, so the largest generation is 0 and the first view
    // gets 1. Its row revision went from 0 at insert to 1 on activation.
    EXPECT_EQ(first->content_generation, 1);
    EXPECT_EQ(first->row_revision, 1);
    EXPECT_TRUE(fs::exists(views() / first->markdown_ref));
    // The two page markers in the text become two page rows.
    EXPECT_EQ(scalar("SELECT count(*) FROM source_view_pages WHERE source_view_id = '" + first->id + "'"), 2);
    EXPECT_EQ(scalar("SELECT source_view_revision FROM source_view_revisions WHERE document_id = '" + m.document_id + "'"), 1);

    // The changed text has another hash, so the active view is not reused and a second one
    // replaces it.
    auto second = activate(candidate(m, "改过的正文"));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->content_generation, 2);
    // The first view's row revision went 0, 1, 2: inserted, activated, retired. The final 1 says
    // that retired_at is set.
    EXPECT_EQ(text("SELECT state || ':' || row_revision || ':' || (retired_at IS NOT NULL) FROM source_views WHERE id = '" +
                   first->id + "'"),
              "retired:2:1");
    EXPECT_EQ(scalar("SELECT count(*) FROM source_views WHERE document_link_id = '" + m.link_id + "' AND state = 'active'"), 1);
    // Each generation keeps its own revision row; the second does not overwrite the first.
    EXPECT_EQ(scalar("SELECT count(*) FROM source_view_revisions WHERE document_id = '" + m.document_id + "'"), 2);
}

TEST_F(SourceViewActivation, MovedDocumentContinuesTheGenerationOfItsOldLink) {
    auto m = material("旧/合同.pdf", "moved bytes");
    ASSERT_TRUE(activate(candidate(m, "第一版")));
    // The same document at a new path of the case: a new link, version and observation.
    Material moved = m;
    // Document id and source hash stay those of the old material; only link, version, observation
    // and path are new.
    moved.link_id = core::new_uuid_v4();
    moved.version_id = core::new_uuid_v4();
    moved.observation_id = core::new_uuid_v4();
    moved.relative_path = "新/合同.pdf";
    // Link and observation must carry the same file identity, because the scope check joins them
    // on it.
    const std::string identity = "linux:file:" + moved.link_id;
    // The old link is closed and the new one opened for the same case and document. The version is
    // 'verified' and the observation uses the existing root and the new path, which is what the
    // scope check asks for.
    exec("UPDATE document_links SET unlinked_at = '" + std::string(kT) + "' WHERE id = '" + m.link_id + "';"
         "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
         "file_identity, linked_at) VALUES ('" + moved.link_id + "', '" + space + "', '" + m.document_id + "', '" +
         case_id + "', '/new', '/new', '" + identity + "', '" + kT + "');"
         "INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
         "byte_size, stable_read_at, verification_state, created_at) VALUES ('" + moved.version_id + "', '" + space +
         "', '" + m.document_id + "', '" + moved.link_id + "', '" + m.source_sha256 + "', 5, '" + kT + "', 'verified', '" +
         kT + "');"
         "INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, scan_generation, "
         "relative_path, file_name, file_identity, byte_size, access_state, observed_at) VALUES ('" +
         moved.observation_id + "', '" + space + "', '" + root_id + "', '" + moved.link_id + "', 2, '新/合同.pdf', "
         "'合同.pdf', '" + identity + "', 5, 'accessible', '" + kT + "')");
    ASSERT_TRUE(core::atomic_replace_file(files.path() / moved.link_id, "moved bytes"));
    // The text is the same as before, but reuse looks only at views of the same link, so a new
    // view is made here.
    auto next = activate(candidate(moved, "第一版"));
    ASSERT_TRUE(next) << next.error().text();
    // The closed link still counts towards the largest generation, which is 1, so the new link
    // starts at 2.
    EXPECT_EQ(next->content_generation, 2);
}

TEST_F(SourceViewActivation, EqualCandidateReusesTheActiveViewAndDropsItsFolder) {
    auto m = material("a.txt", "a bytes");
    auto first = activate(candidate(m, "same text"));
    ASSERT_TRUE(first);
    auto again = candidate(m, "same text");
    // Noted before the candidate is moved away, so that the folder can be looked for afterwards.
    const fs::path again_folder = again.folder.path();
    auto reused = activate(std::move(again));
    ASSERT_TRUE(reused) << reused.error().text();
    EXPECT_EQ(reused->id, first->id);
    EXPECT_EQ(reused->content_generation, 1);
    // The second folder went with its candidate, while the first view's file stays, since the
    // reused view still points to it.
    EXPECT_FALSE(fs::exists(again_folder));
    EXPECT_TRUE(fs::exists(views() / first->markdown_ref));
    EXPECT_EQ(views_of(m), 1);
    // The text is equal and only the backend differs, which is enough to create another view.
    auto other_backend = activate(candidate(m, "same text", "docx-native"));
    ASSERT_TRUE(other_backend);
    EXPECT_NE(other_backend->id, first->id);
}

TEST_F(SourceViewActivation, ExclusionOrChangedSourceLeavesNothing) {
    auto m = material("x/b.pdf", "b bytes");
    // The exclusion is placed on the folder, not the file, and is only suggested; it must still
    // stop x/b.pdf.
    add_exclusion("folder", "x", "suggested");
    auto c = candidate(m, "text");
    const fs::path folder = c.folder.path();
    auto excluded = activate(std::move(c));
    ASSERT_FALSE(excluded);
    EXPECT_EQ(excluded.error().text(), "材料已排除");
    // The refusal comes before the first insert, so there is neither a view nor a revision row,
    // and the folder goes with the candidate.
    EXPECT_EQ(views_of(m), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM source_view_revisions WHERE document_id = '" + m.document_id + "'"), 0);
    EXPECT_FALSE(fs::exists(folder));

    auto n = material("y.pdf", "y bytes");
    auto changed = candidate(n, "text");
    // The file changes after the candidate was built and before it is activated. The database rows
    // still agree, so only the check of the source file can notice it.
    ASSERT_TRUE(core::atomic_replace_file(files.path() / n.link_id, "edited"));
    auto refused = activate(std::move(changed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "SourceView candidate 无效: 构建后来源内容已变化，拒绝激活");
}

TEST_F(SourceViewActivation, EditOriginIsCutAndHookFailureRollsEverythingBack) {
    auto m = material("e.png", "png bytes");
    std::string evidence;
    for (int i = 0; i < 250; ++i) evidence += "视";
    auto view = activate(candidate(m, "识别正文"), SourceViewEditOrigin{"ai_visual", std::nullopt, evidence});
    ASSERT_TRUE(view) << view.error().text();
    // SQLite's length() counts characters in a text, so 250 characters cut to 200 read as 200
    // here, whatever their size in bytes.
    EXPECT_EQ(text("SELECT length(evidence) FROM source_view_edit_origins WHERE source_view_id = '" + view->id + "'"), "200");

    auto c = candidate(m, "另一版本");
    const fs::path folder = c.folder.path();
    // The hook runs after the new view has been activated and the old one retired, so its error
    // has to undo both.
    auto failed = activate(std::move(c), std::nullopt, [](db::Connection&, const std::string&) {
        return std::expected<void, SourceViewBuildError>(std::unexpected(SourceViewBuildError::invalid("hook")));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "SourceView candidate 无效: hook");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(views_of(m), 1);
    // The earlier view is active again because its retirement was rolled back with the rest; the
    // count of 1 above shows that the new row is gone too.
    EXPECT_EQ(text("SELECT state FROM source_views WHERE id = '" + view->id + "'"), "active");
}

TEST_F(SourceViewActivation, RevisionRegistrationRefusals) {
    auto m = material("r.pdf", "r bytes");
    // Registers in a transaction of its own and commits only on success, so a refused call leaves
    // nothing for the next one. The result is flattened to "ok" or the error text to compare in
    // one line.
    auto reg = [&](LinkedDocumentIdentity id, int64_t revision) {
        auto txn = db::begin_immediate_transaction(pool());
        auto r = register_current_source_view_revision(txn->conn(), space, m.document_id, id, revision);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r ? std::string("ok") : r.error().text();
    };
    const LinkedDocumentIdentity good{case_id, m.source_sha256, m.text_sha256};
    // The first registered revision may be 3: registration itself does not ask for an unbroken
    // count from 1.
    EXPECT_EQ(reg(good, 3), "ok");
    const auto first_at = text("SELECT activated_at FROM source_view_revisions WHERE document_id = '" + m.document_id + "'");
    // The same revision with the same identity is accepted again and keeps its first activated_at.
    // Reusing an active view relies on this, as it registers the view's generation anew.
    EXPECT_EQ(reg(good, 3), "ok");
    EXPECT_EQ(text("SELECT activated_at FROM source_view_revisions WHERE document_id = '" + m.document_id + "'"), first_at);
    EXPECT_EQ(reg(good, 0), "SourceView 内容代际登记失败: EvidenceAnchor 数据损坏：CurrentSourceView revision 必须大于等于 1");
    std::string upper = m.source_sha256;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The same digest in upper case is refused for its form, with a different error from the one
    // for a hash that does not belong to the document.
    EXPECT_EQ(reg({case_id, upper, m.text_sha256}, 4),
              "SourceView candidate 无效: Document ContentIdentity 无效: Document ContentIdentity 必须由两个小写 SHA-256 hash 组成");
    // Sixty-four times 'a' is well formed but is not this document's text hash, so the refusal
    // comes from the comparison with the stored document.
    EXPECT_EQ(reg({case_id, m.source_sha256, std::string(64, 'a')}, 3),
              "SourceView 内容代际登记失败: EvidenceAnchor 数据损坏：CurrentSourceView 必须绑定目标 CaseFile 当前可读 Document 与精确 ContentIdentity");
    // With its only link closed, the document is no longer readable in the case, and even the
    // correct identity is refused.
    exec("UPDATE document_links SET unlinked_at = '" + std::string(kT) + "' WHERE id = '" + m.link_id + "'");
    EXPECT_EQ(reg(good, 5),
              "SourceView 内容代际登记失败: EvidenceAnchor 数据损坏：CurrentSourceView 必须绑定目标 CaseFile 当前可读 Document 与精确 ContentIdentity");
}

// A content generation is taken once per document of a case, whichever of
// its links holds the view; other documents and other cases count apart.
TEST_F(SourceViewActivation, AContentGenerationIsTakenOncePerDocumentOfTheCase) {
    auto m = add_material("甲/合同.pdf", "guarded bytes");
    auto other_document = add_material("乙/借条.pdf", "other bytes");
    const std::string other_case = core::new_uuid_v4();
    exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
         "created_by_principal_id, created_at, updated_at) VALUES ('" + other_case + "', '" + space +
         "', '另一案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', '" + kT + "', '" + kT + "')");
    // Another link of the same document: in this case, or in the other one.
    auto link_of = [&](const std::string& case_file, const std::string& path) {
        const std::string link = core::new_uuid_v4(), version = core::new_uuid_v4();
        exec("INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES ('" + link + "', '" + space + "', '" + m.document_id + "', '" +
             case_file + "', '" + path + "', '" + path + "', 'linux:file:" + link + "', '" + kT + "');"
             "INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
             "byte_size, stable_read_at, verification_state, created_at) VALUES ('" + version + "', '" + space +
             "', '" + m.document_id + "', '" + link + "', '" + m.source_sha256 + "', 5, '" + kT + "', 'verified', '" +
             kT + "')");
        return std::pair{link, version};
    };
    const auto same_case = link_of(case_id, "/cases/" + case_id + "/丙/合同副本.pdf");
    const auto elsewhere = link_of(other_case, "/cases/" + other_case + "/合同.pdf");
    // Inserts one 'candidate' row directly and returns the database's answer, going round the code
    // that picks generations. An accepted row stays and counts for the inserts after it.
    auto insert_view = [&](const std::string& link, const std::string& version, int revision) {
        const std::string id = core::new_uuid_v4();
        auto conn = pool().acquire();
        EXPECT_TRUE(conn);
        return (*conn)->exec("INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, "
                             "markdown_ref, quality_state, revision, created_at) VALUES ('" + id + "', '" + space +
                             "', '" + link + "', '" + version + "', 'candidate', '" + id + "/content.md', 'pending', " +
                             std::to_string(revision) + ", '" + kT + "')");
    };
    // Sets the starting point: the document holds generation 1 and generation 0 through its first
    // link.
    ASSERT_TRUE(insert_view(m.link_id, m.version_id, 1));
    ASSERT_TRUE(insert_view(m.link_id, m.version_id, 0));
    struct Case {
        const char* what;
        std::string link, version;
        int revision;
        bool refused;
    };
    // Generation 1 is taken for this document in this case, whichever link asks, but free for the
    // same document in another case and for another document. Generation 0 may repeat, so it is
    // not held to the rule.
    const std::vector<Case> cases = {
        {"the same link, the same generation", m.link_id, m.version_id, 1, true},
        {"another link of the document in the case", same_case.first, same_case.second, 1, true},
        {"the next generation", same_case.first, same_case.second, 2, false},
        {"generation 0 again", m.link_id, m.version_id, 0, false},
        {"the document in another case", elsewhere.first, elsewhere.second, 1, false},
        {"another document of the case", other_document.link_id, other_document.version_id, 1, false},
    };
    for (const auto& c : cases) {
        auto inserted = insert_view(c.link, c.version, c.revision);
        if (c.refused) {
            ASSERT_FALSE(inserted) << c.what;
            // The message is checked as well, because an insert refused for some other reason,
            // such as a bad reference, must not pass for the duplicate rule.
            EXPECT_NE(inserted.error().text().find("duplicate source view content generation"), std::string::npos)
                << c.what << ": " << inserted.error().text();
        } else {
            // The error text is read only when the expectation fails, as gtest evaluates the
            // streamed parts just then; a successful insert has no error to read.
            EXPECT_TRUE(inserted) << c.what << ": " << inserted.error().text();
        }
    }
}

}  // namespace
}  // namespace qm::materials
