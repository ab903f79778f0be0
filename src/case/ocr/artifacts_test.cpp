/*
 * Runs the artifact cache and the re-recognition request queue against the shared business
 * database, with a new temporary folder for each fixture test. The setup inserts a data space and
 * the chain of rows down to one content version, and the tests derive matching recognition results
 * from that version. Artifact tests store through the cache, change files on disk and load again.
 * Queue tests use the same fixture under an alias and drive requests through their states with a
 * manual clock, direct SQL or the settle calls. The reference test at the end needs no fixture.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "case/ocr/artifacts.h"
#include "case/ocr/reocr.h"

namespace qm::ocr {
namespace {

namespace fs = std::filesystem;

constexpr const char* kT = "2026-01-01T00:00:00+00:00";

// The database is shared and the teardown removes only the folder, so rows stay behind. Every test
// uses the same source digest; the new data space id is what keeps one test from finding another's
// artifacts.
class OcrArtifacts : public ::testing::Test {
protected:
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    void SetUp() override {
        // mkdtemp fills in the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/qm-artifacts-XXXXXX";
        views = ::mkdtemp(tmpl);
        space = core::new_uuid_v4();
        const std::string principal = core::new_uuid_v4(), case_id = core::new_uuid_v4();
        // The rows name one another by id, so each is inserted before those that refer to it.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '" + kT + "');"
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kT + "');"
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', '" + kT + "', '" + kT +
             "')");
        // The root belongs to the case above; the queue tests pass its id when they enqueue.
        root = core::new_uuid_v4();
        exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + root + "', '" + space + "', 'case', '" + case_id +
             "', '/c', '/c', 'linux:root:" + root + "', '" + kT + "', '" + kT + "')");
        const std::string document = core::new_uuid_v4(), link = core::new_uuid_v4();
        // These fields must agree with the document and content version rows inserted below, which
        // are built from the same values.
        version.content_version_id = core::new_uuid_v4();
        version.data_space_id = space;
        version.source_sha256 = core::sha256_hex("扫描件的字节");
        exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" +
             document + "', '" + space + "', '" + version.source_sha256 + "', '" + core::sha256_hex("t") + "', '" + kT +
             "');"
             "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES ('" + link + "', '" + space + "', '" + document + "', '" + case_id +
             "', '/c/a.pdf', '/c/a.pdf', 'linux:file:" + link + "', '" + kT + "');"
             "INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
             "byte_size, stable_read_at, verification_state, created_at) VALUES ('" + version.content_version_id +
             "', '" + space + "', '" + document + "', '" + link + "', '" + version.source_sha256 + "', 5, '" + kT +
             "', 'verified', '" + kT + "')");
    }
    void TearDown() override { fs::remove_all(views); }

    // Builds a result that passes every check of persisting, so a test can break a single field
    // and know which check answers.
    materials::OcrExecutionResult result(std::string text) const {
        materials::OcrExecutionResult r;
        r.identity = {version.source_sha256, "paddle-vl", "PaddleOCR-VL-1.6", std::string(64, 'c'), 1};
        // The digest is taken before the text is moved away on the next line.
        r.text_sha256 = core::sha256_hex(text);
        r.text = std::move(text);
        r.verification_state = "verified";
        return r;
    }

    fs::path views;
    std::string space, root;
    materials::MaterializedContentVersion version;
};

TEST_F(OcrArtifacts, StoredOnceAndFoundByTheirKey) {
    OcrArtifactCache cache(database().pool(), views);
    auto r = result("--- 第 1 页 ---\n\n识别正文");
    auto id = cache.store_ocr_artifact(version, r);
    ASSERT_TRUE(id) << id.error();
    const fs::path file = views / "ocr" / *id / "content.md";
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), r.text);

    // The same key again answers the stored artifact, whatever text comes along.
    auto again = cache.store_ocr_artifact(version, result("另一段"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
    auto found = cache.load_verified_ocr_artifact(space, r.identity);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->text, r.text);

    // A tampered file is never handed out.
    std::ofstream(file, std::ios::trunc) << "被改过";
    auto tampered = cache.load_verified_ocr_artifact(space, r.identity);
    // A mismatch is a miss, not an error: the outer result holds a value and the optional inside
    // is empty.
    ASSERT_TRUE(tampered);
    EXPECT_FALSE(*tampered);
    // The row with this key is still there although its file is unusable. The lookup misses, the
    // insert is refused, the second lookup misses too, and so the database error comes out.
    auto collide = cache.store_ocr_artifact(version, r);
    ASSERT_FALSE(collide);
    EXPECT_TRUE(collide.error().starts_with("持久化 OCR artifact 失败: ")) << collide.error();
}

TEST_F(OcrArtifacts, TheLinesToCheckAreKeptBesideTheTextAndComeBackWithIt) {
    OcrArtifactCache cache(database().pool(), views);
    auto r = result("--- 第 1 页 ---\n\n借条\n于经营周转");
    r.doubtful_lines = {{1, 4, "于经营周转", "识别把握不足"}};
    auto id = cache.store_ocr_artifact(version, r);
    ASSERT_TRUE(id) << id.error();
    std::ifstream in(views / "ocr" / *id / "content.md");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), r.text);
    auto found = cache.load_verified_ocr_artifact(space, r.identity);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->doubtful_lines, r.doubtful_lines);
    // Lines that belong to another text are not taken.
    std::ofstream(views / "ocr" / *id / "doubtful.json", std::ios::trunc)
        << R"({"doubtful_lines":[{"page":1,"line":3,"text":"借条","reason":"x"}],"text_sha256":")" << std::string(64, '0')
        << R"("})";
    // The rewritten file names a digest other than the row's, so its lines are dropped, while the
    // untouched text is still answered.
    auto other = cache.load_verified_ocr_artifact(space, r.identity);
    ASSERT_TRUE(other && *other);
    EXPECT_TRUE((*other)->doubtful_lines.empty());
}

// Each case starts from a valid result and spoils one field, so the exact message shows which
// check refused it.
TEST_F(OcrArtifacts, RefusesBadKeysStatesAndDigests) {
    OcrArtifactCache cache(database().pool(), views);
    auto upper = result("x");
    // The length and the digits are right; only the upper case makes this digest invalid.
    upper.identity.source_sha256 = std::string(64, 'A');
    EXPECT_EQ(cache.store_ocr_artifact(version, upper).error(), "OCR compatibility hash 无效");
    EXPECT_EQ(cache.load_verified_ocr_artifact(space, upper.identity).error(), "OCR compatibility hash 无效");
    auto blank = result("x");
    blank.identity.model_id = " ";
    EXPECT_EQ(cache.store_ocr_artifact(version, blank).error(), "OCR compatibility binding 不完整");
    auto zero = result("x");
    zero.identity.schema_version = 0;
    EXPECT_EQ(cache.store_ocr_artifact(version, zero).error(), "OCR compatibility binding 不完整");
    auto rejected = result("x");
    rejected.verification_state = "rejected";
    EXPECT_EQ(cache.store_ocr_artifact(version, rejected).error(), "仅允许持久化已验证 OCR artifact");
    auto digest = result("x");
    // The digest is well formed but belongs to another text, so only hashing the text again
    // exposes it.
    digest.text_sha256 = core::sha256_hex("y");
    EXPECT_EQ(cache.store_ocr_artifact(version, digest).error(), "OCR artifact 正文 hash 复验失败");
    auto other = result("x");
    // This passes the key check, being 64 lowercase hex digits, and fails only against the
    // version's own source digest.
    other.identity.source_sha256 = std::string(64, 'd');
    EXPECT_EQ(cache.store_ocr_artifact(version, other).error(), "OCR artifact 与内容版本 hash 不一致");
    // All refusals come before the first write, so not even the ocr folder was created.
    EXPECT_FALSE(fs::exists(views / "ocr"));
    // A valid key with nothing stored in this space is an empty answer, not an error.
    auto none = cache.load_verified_ocr_artifact(space, result("x").identity);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

using OcrReocrRequests = OcrArtifacts;

// Joins state and reason as "state|reason". Without coalesce a NULL reason would make the whole
// concatenation NULL; with it, such a request reads "consumed|".
std::string state_of(db::V5Database& db, const std::string& id) {
    auto conn = db.acquire();
    auto st = (*conn)->prepare("SELECT state || '|' || coalesce(failure_reason, '') FROM material_reocr_requests WHERE id = ?1");
    (void)st->bind_text(1, id);
    (void)st->step();
    return st->column_text(0);
}

// Follows one link through the queue: a repeated request gets the open one back, a fresh claim
// blocks a new one, and a stale claim is closed as failed and replaced.
TEST_F(OcrReocrRequests, QueuedOnceInFlightWhileFreshReplacedWhenStale) {
    core::ManualClock clock(core::SystemTime{std::chrono::seconds{1'800'000'000}});
    const std::string link = "audio:" + root + ":录音/2024/证人.m4a";
    auto first = enqueue_reocr_request(database().pool(), space, root, link, clock);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->kind, ReocrEnqueueKind::Queued);
    auto second = enqueue_reocr_request(database().pool(), space, root, link, clock);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, ReocrEnqueueKind::AlreadyQueued);
    EXPECT_EQ(second->request_id, first->request_id);

    // The claim is made directly in SQL and stamped with the manual clock, so its age is exactly
    // what the test advances.
    exec("UPDATE material_reocr_requests SET state = 'claimed', claimed_at = '" + core::now_rfc3339(clock) +
         "' WHERE id = '" + first->request_id + "'");
    // The limit is inclusive: a claim 1200 seconds old is still in flight, and one second more
    // makes it stale.
    clock.advance(std::chrono::seconds(1200));
    auto fresh = enqueue_reocr_request(database().pool(), space, root, link, clock);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->kind, ReocrEnqueueKind::InFlight);
    clock.advance(std::chrono::seconds(1));
    auto replaced = enqueue_reocr_request(database().pool(), space, root, link, clock);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->kind, ReocrEnqueueKind::Queued);
    EXPECT_NE(replaced->request_id, first->request_id);
    EXPECT_EQ(state_of(database(), first->request_id), "failed|上一轮重新识别未收口（可能是应用被关闭），已重新排队");

    // A claim time that is missing or cannot be parsed counts as stale, so such a claim does not
    // hold up a new request.
    EXPECT_TRUE(is_reocr_claim_stale(std::nullopt, clock.now()));
    EXPECT_TRUE(is_reocr_claim_stale(std::string("不是时间"), clock.now()));
}

TEST_F(OcrReocrRequests, SettledOnceWithTheReasonCut) {
    auto q = enqueue_reocr_request(database().pool(), space, root, "link-a");
    ASSERT_TRUE(q);
    auto conn = database().acquire();
    // The reason of 400 characters is stored cut to its first 300.
    ASSERT_TRUE(settle_reocr_request(conn->get(), q->request_id, space, "failed", std::string(400, 'x')));
    EXPECT_EQ(state_of(database(), q->request_id), "failed|" + std::string(300, 'x'));
    // The request has already left its open state, so a second settlement is refused and carries
    // its own error code.
    auto again = settle_reocr_request(conn->get(), q->request_id, space, "failed", std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, kReocrRequestNotOpen);
    EXPECT_EQ(again.error().message, "重新识别请求状态已变化");
    EXPECT_TRUE(mark_reocr_request_consumed(conn->get(), q->request_id, space));  // late: logged only
    auto other = enqueue_reocr_request(database().pool(), space, root, "link-b");
    ASSERT_TRUE(other);
    // Another data space's id cannot settle the request. It stays open, as the successful call on
    // the next line shows.
    EXPECT_FALSE(settle_reocr_request(conn->get(), other->request_id, core::new_uuid_v4(), "consumed", std::nullopt));
    ASSERT_TRUE(mark_reocr_request_consumed(conn->get(), other->request_id, space));
    EXPECT_EQ(state_of(database(), other->request_id), "consumed|");
}

// Shows the order of the refusals: first the material reference, then the settings. The ports left
// unset in deps are not needed to get this far.
TEST_F(OcrReocrRequests, TranscriptionCommandRefusesBeforeTouchingTheInventory) {
    // Counts the settings loads, to prove that a bad reference is refused before the settings are
    // read.
    int reads = 0;
    TranscriptionRequestDeps deps;
    deps.pool = &database().pool();
    deps.data_space = [this]() -> std::expected<std::string, std::string> { return space; };
    deps.load_settings = [&]() -> std::expected<settings::Settings, std::string> {
        ++reads;
        return settings::Settings{};
    };
    EXPECT_EQ(request_case_material_transcription(deps, "case", "   ").error(), "材料标识无效");
    // One character past the longest case tried here is not the point; a 257-character reference
    // is refused just like a blank one.
    EXPECT_EQ(request_case_material_transcription(deps, "case", std::string(257, 'r')).error(), "材料标识无效");
    EXPECT_EQ(reads, 0);
    // A plausible reference gets as far as the settings, and default settings offer no usable
    // transcription channel.
    EXPECT_EQ(request_case_material_transcription(deps, "case", "ref").error(),
              "还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 配置并验证。");
    // The extension is matched whatever its case.
    EXPECT_TRUE(is_audio_file_name("证人.M4A"));
    EXPECT_FALSE(is_audio_file_name("证据.pdf"));
}

TEST(OcrArtifactRefs, OnlySafeRelativeReferences) {
    // Spaces around a reference do not make it unsafe.
    for (const char* ok : {"ocr/a/content.md", " ocr/x.md "}) EXPECT_TRUE(is_safe_ocr_text_ref(ok)) << ok;
    // Each entry breaks one rule: empty, absolute, drive prefix, empty part in the middle or at
    // the end, "." or ".." as a part, and backslash.
    for (const char* bad : {"", "/abs", "C:/x", "a//b", "a/", "a/./b", "a/../b", "a\\b"})
        EXPECT_FALSE(is_safe_ocr_text_ref(bad)) << bad;
}

}  // namespace
}  // namespace qm::ocr
