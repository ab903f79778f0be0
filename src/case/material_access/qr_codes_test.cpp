/*
 * Runs the QR listing, zoom, error wording, classification and text prefilter against expected
 * answers, and also covers the visual annotation and the rebuilding of an index card. Tests that
 * need materials share a fixture that keeps real files in a temporary folder and their records in
 * the base fixture's database. The order matters there: materials are placed first, then sealed
 * into one inventory revision, and after that the commands or functions under test run. Changing a
 * file on disk after sealing is how the tests produce a stale original.
 */
#include "case/material_access/qr_codes.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/TextUtfEncoding.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/database.h"
#include "fs_test_support.h"
#include "case/material_access/material_access.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/source_view_test_support.h"
#include "case/materials/visual_annotation.h"

namespace qm::material_access {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A white picture of `w` × `h` with the QR code of `content` drawn at (x, y).
std::string qr_png(const std::string& content, int w, int h, int x, int y, int size) {
    // libvips has to be initialised before its other calls; repeating this for each picture is
    // harmless.
    VIPS_INIT("test");
    auto matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(2).encode(
        ZXing::TextUtfEncoding::FromUtf8(content), size, size);
    // One grey byte per pixel, 255 being white. The drawing loop has no bounds check, so the
    // caller must pick a position where the code fits: a 240-pixel code at (500, 300) in a 900 ×
    // 700 picture ends at column 739 and row 539.
    std::vector<uint8_t> px(size_t(w) * size_t(h), 255);
    // Copies the set pixels of the matrix as black, shifted by (x, y). With w = 900, x = 500 and y
    // = 300, matrix pixel (0, 0) lands at index 300 * 900 + 500 = 270500.
    for (int yy = 0; yy < matrix.height(); ++yy)
        for (int xx = 0; xx < matrix.width(); ++xx)
            if (matrix.get(xx, yy)) px[size_t(y + yy) * size_t(w) + size_t(x + xx)] = 0;
    // libvips refers to this memory without copying it, so `px` has to stay alive and unresized
    // until the PNG is saved.
    VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), w, h, 1, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t len = 0;
    // The closing nullptr ends the variable argument list. The buffer is allocated by the library
    // and belongs to the caller, who releases it with g_free.
    EXPECT_EQ(vips_pngsave_buffer(img, &buf, &len, nullptr), 0);
    g_object_unref(img);
    // The length is passed explicitly because PNG data contains zero bytes, which would cut a
    // C-string copy short.
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    return out;
}

// Fixture for tests that need materials on disk and in the database. `place` adds to `items`,
// `seal` turns the collected items into an inventory revision, and `call` sends a command through
// the same table and state that SetUp prepared.
class QrCodes : public materials::testing::SourceViewFixture {
protected:
    QrCodes() : table(&queue()) { register_material_access_commands(table); }
    // A function-local static, built on first use and shared by the fixture instances, so the
    // pointer given to a table stays valid for as long as that table lives.
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    // The base set-up runs first because the steps below use its database and its material root
    // row.
    void SetUp() override {
        SourceViewFixture::SetUp();
        // canonical needs a path that exists, so it resolves the temporary folder and "case" is
        // appended before that directory is created. The result has no symbolic links in it.
        root = fs::canonical(dir.path()) / "case";
        fs::create_directories(root);
        paths.source_views_dir = dir.path() / "source-views";
        paths.artifacts_dir = dir.path() / "artifacts";
        fs::create_directories(paths.source_views_dir);
        // Points the fixture's material root at the temporary folder, so relative names given to
        // `place` resolve to the files written there.
        exec("UPDATE material_roots SET canonical_path = '" + root.string() + "' WHERE id = '" + root_id + "'");
        // The state wants shared ownership, but the database belongs to the fixture. The empty
        // deleter keeps the state from destroying it a second time.
        state.manage(std::shared_ptr<db::V5Database>(&database(), [](db::V5Database*) {}));
        // The state receives a copy, so the directories must be set before this line; later
        // changes to the `paths` member do not reach the commands.
        state.manage(std::make_shared<base::V5Paths>(paths));
    }
    // Writes the file, registers it as a material and activates a source view whose text is
    // `text`; nothing is recognised from the picture, so a test chooses the wording independently
    // of the image. Returns the document link id. The inventory item is merely collected here and
    // takes effect with `seal`.
    std::string place(const std::string& rel, const std::string& bytes, const std::string& text) {
        qm::testing::write_file(root / rel, bytes);
        Material m = add_material(rel, bytes);
        materials::CandidateInput in;
        in.text = text;
        in.source_views_dir = paths.source_views_dir;
        in.quality_state = "verified";
        in.data_space_id = space;
        // Ties the text to the exact version and content hash that were just registered.
        in.content_version = {m.document_id, m.link_id, m.version_id, m.source_sha256};
        in.binding = {root_id, m.observation_id, std::nullopt, "material_observation:" + m.observation_id, rel};
        in.extraction_backend = "read_direct";
        in.material_path = root / rel;
        auto c = materials::prepare_source_view_candidate(std::move(in));
        EXPECT_TRUE(c) << (c ? "" : c.error());
        // The transaction and the prepared candidate are both handed over by move; neither is used
        // again here.
        EXPECT_TRUE(materials::commit_source_view_activation(std::move(*db::begin_immediate_transaction(pool())),
                                                             std::move(*c)));
        materials::ObservedInventoryItem i;
        i.native_path = materials::NativeRelativePath{rel, rel, rel, materials::NativePathCodec::unix_bytes};
        i.byte_size = bytes.size();
        // The item carries the hash of the registered material, so the inventory and the material
        // record agree until a test rewrites the file.
        i.source_sha256 = m.source_sha256;
        // Built from the link id, so two placed files do not share an identity.
        i.file_identity = "linux:1:" + m.link_id;
        i.source_ref = "material_observation:" + m.observation_id;
        items.push_back(i);
        return m.link_id;
    }
    // Call it once the last material is placed: the revision takes the items collected so far, and
    // a later `place` would not be part of it.
    void seal() {
        materials::InventoryRevisionInput in;
        in.revision_id = core::new_uuid_v4();
        in.data_space_id = space;
        in.case_file_id = case_id;
        in.material_root_id = root_id;
        in.items = items;
        auto txn = db::begin_immediate_transaction(pool());
        // The revision is written on the transaction's own connection and takes hold with the
        // commit below.
        ASSERT_TRUE(materials::seal_inventory_revision(txn->conn(), in));
        ASSERT_TRUE(txn->commit());
    }
    // Goes by command name and JSON arguments, so argument checks and the error text are tested as
    // a caller of the command meets them.
    commands::CommandAnswer call(const std::string& name, Json args) {
        return commands::call_command(table, state,
                                      commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
    qm::testing::TempDir dir;
    fs::path root;
    base::V5Paths paths;
    std::vector<materials::ObservedInventoryItem> items;
    commands::CommandTable table;
    commands::ManagedState state;
};

TEST_F(QrCodes, ACodeInAPictureIsFoundClassifiedAndZoomed) {
    // The address mixes upper case, a user name and a port, while the expected domain is the bare
    // lower-case host qr.alipay.com. The code sits away from the corner, so the zoom has to find
    // its region.
    const std::string link = place("缴费通知.PNG", qr_png("HTTPS://User@QR.Alipay.com:443/pay?o=1", 900, 700, 500, 300, 240),
                                   "请在七日内扫码缴纳诉讼费");
    // This picture holds a readable code too, but its text mentions none. The single entry
    // expected below shows that the text decides whether a picture is scanned.
    place("照片.png", qr_png("https://example.com/x", 300, 300, 20, 20, 240), "现场照片，无文字");
    seal();
    auto listed = call("list_case_material_qr_codes", Json{{"caseFileId", case_id}});
    ASSERT_TRUE(listed.ok()) << listed.error()->text();
    ASSERT_EQ(listed.json()->size(), 1u) << listed.json()->dump();
    // Comparing the dumped text fixes the key order and the hint wording as well as the values.
    // Page and code numbers count from 1, also for a picture.
    EXPECT_EQ(listed.json()->at(0).dump(),
              R"({"documentLinkId":")" + link +
                  R"(","pageNumber":1,"codeIndex":1,"kind":"payment","hint":"缴费码 · 请先核对金额与收款方，本软件不会代为缴费","targetDomain":"qr.alipay.com"})");

    auto zoomed = call("material_qr_zoom_png",
                       Json{{"caseFileId", case_id}, {"documentLinkId", link}, {"pageNumber", 1}, {"codeIndex", 1}});
    ASSERT_TRUE(zoomed.ok()) << zoomed.error()->text();
    const std::string* png = zoomed.raw_bytes();
    ASSERT_NE(png, nullptr);
    VipsImage* img = vips_image_new_from_buffer(png->data(), png->size(), "", nullptr);
    ASSERT_NE(img, nullptr);
    // The output size is fixed: a code drawn 240 pixels wide still comes back as 720 × 720.
    EXPECT_EQ(vips_image_get_width(img), 720);
    EXPECT_EQ(vips_image_get_height(img), 720);
    g_object_unref(img);

    // Page 2 is a valid number without a code, whereas page 0 and code 0 are refused as invalid
    // numbers. With both ids blank the case message is expected, so the case id is checked ahead
    // of the link id.
    const std::pair<Json, std::string> refusals[] = {
        {Json{{"caseFileId", case_id}, {"documentLinkId", link}, {"pageNumber", 2}, {"codeIndex", 1}},
         "这份材料没有第 2 页的第 1 个二维码"},
        {Json{{"caseFileId", case_id}, {"documentLinkId", link}, {"pageNumber", 0}, {"codeIndex", 1}}, "视觉页码无效"},
        {Json{{"caseFileId", case_id}, {"documentLinkId", link}, {"pageNumber", 1}, {"codeIndex", 0}}, "二维码序号无效"},
        {Json{{"caseFileId", " "}, {"documentLinkId", " "}, {"pageNumber", 1}, {"codeIndex", 1}}, "案件标识无效"},
        {Json{{"caseFileId", case_id}, {"documentLinkId", "nope"}, {"pageNumber", 1}, {"codeIndex", 1}},
         "这份材料不在当前案件里，或还没有识别稿"},
    };
    for (const auto& [args, text] : refusals) {
        auto r = call("material_qr_zoom_png", args);
        ASSERT_FALSE(r.ok()) << args.dump();
        EXPECT_EQ(r.error()->text(), text) << args.dump();
    }

    // The original changes: the code is no longer listed, and the zoom says why.
    qm::testing::write_file(root / "缴费通知.PNG", "changed");
    auto after = call("list_case_material_qr_codes", Json{{"caseFileId", case_id}});
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after.json()->empty());
    // The same arguments succeeded before the file was rewritten, so the refusal comes from the
    // changed content.
    auto stale = call("material_qr_zoom_png",
                      Json{{"caseFileId", case_id}, {"documentLinkId", link}, {"pageNumber", 1}, {"codeIndex", 1}});
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error()->text(),
              "材料文件在上次扫描后有变化：原样重试读不到新文件；请点案件页顶部的「重新分析」（还没有案件总览时叫「生成案件总览」），它会先补扫文件夹、重新登记材料再分析。");
}

TEST(QrZoomErrors, AFailureIsShownByTheWordsItContains) {
    const std::string changed =
        "材料文件在上次扫描后有变化：原样重试读不到新文件；请点案件页顶部的「重新分析」（还没有案件总览时叫「生成案件总览」），"
        "它会先补扫文件夹、重新登记材料再分析。";
    const std::string missing = "这台设备上没有这份材料的原件，请重新扫描后再试。";
    const std::string closed = "这份材料现在打不开，请重新扫描后再试。";
    // Pairs of raw failure and shown sentence. The codes are found anywhere in the text, as in
    // 读原件失败：source_changed_after_scan, and matching is case-sensitive. A text without a known code
    // is expected back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"case_material_access_stale:文件类型或大小已变化（借条.pdf）", changed},
        {"读原件失败：source_changed_after_scan", changed},
        {"材料在扫描后发生变化", changed},
        // A changed original wins over a missing one named in the same text.
        {"case_material_access_root_unavailable; case_material_access_stale", changed},
        {"case_material_access_source_unavailable", missing},
        {"打开失败：case_material_access_root_unavailable", missing},
        {"case_material_access_scope_rejected:材料不属于当前库存或内容身份已变化", closed},
        {std::string(kInventoryFailed), closed},
        {"这份材料没有可放大的二维码", "这份材料没有可放大的二维码"},
        {"CASE_MATERIAL_ACCESS_STALE", "CASE_MATERIAL_ACCESS_STALE"},
        // Near words are not the words: another layer's code, a changed
        // file said otherwise.
        {"material_access_stale:原件已变化", "material_access_stale:原件已变化"},
        {"材料在上次扫描后发生变化", "材料在上次扫描后发生变化"},
    };
    for (const auto& [error, shown] : cases) EXPECT_EQ(qr_zoom_error_message(error), shown) << error;
}

TEST(QrClassification, KindAndHostFollowThePageAndTheAddress) {
    // `page` is the recognised text around the code; `domain` is nullopt where no web host should
    // be reported.
    struct Case {
        std::string content, page, kind;
        std::optional<std::string> domain;
    };
    // The first address supplies the host, but a second one can change the kind: two alipay.com
    // hosts on an investigation page give alipay_investigation, while adding evil.com gives other
    // with a.alipay.com still reported. The page text alone can make a payment, and so can the
    // tenpay host on an empty page. localhost and a host starting with a hyphen yield no domain.
    // An address nested in a query, even encoded twice, leaves the outer host in place.
    const Case cases[] = {
        {"HTTPS://User@Example.COM:8443/a", "", "other", "example.com"},
        {"https://a.alipay.com/x https://b.alipay.com/y", "支付宝协查调查令", "alipay_investigation", "a.alipay.com"},
        {"https://a.alipay.com/x https://evil.com/y", "支付宝协查调查令", "other", "a.alipay.com"},
        {"no address", "请交纳诉讼费", "payment", std::nullopt},
        {"https://wx.tenpay.com/p", "", "payment", "wx.tenpay.com"},
        {"https://court.gov.cn/v", "扫码查验真伪", "verification", "court.gov.cn"},
        {"https://localhost/x", "", "other", std::nullopt},
        {"https://-bad.com/x", "", "other", std::nullopt},
        {"https://go.example/?u=https%253A%252F%252Finner.example.org%252Fp", "", "other", "go.example"},
    };
    for (const auto& k : cases) {
        const QrScanHit h = classify_qr_content(k.content, k.page);
        EXPECT_EQ(qr_kind_name(h.kind), k.kind) << k.content;
        EXPECT_EQ(h.target_domain, k.domain) << k.content;
    }
}

TEST(QrPrefilter, OnlyTextThatMentionsACodeIsOpened) {
    // 扫描 followed by 码 is not enough by itself: seven characters between them, or a line break,
    // make no match.
    const std::pair<std::string, bool> cases[] = {
        {"扫描件二维码", true}, {"扫描件上的条形码", true}, {"扫描件", false}, {"扫描一二三四五六七码", false},
        {"扫描\n码", false},    {"请用微信扫一扫", true},  {"小程序码", true},
    };
    for (const auto& [text, match] : cases) EXPECT_EQ(text_mentions_qr_code(text), match) << text;
}

// A vision model that answers with fixed lines and remembers what it saw.
class StandInVision : public materials::VisionObserver {
public:
    // Keeps a copy of the bytes and type of each call, so a test can count the calls and see what
    // was sent. The third argument is ignored.
    std::expected<materials::VisionObservation, std::string> observe_image(const std::string& bytes,
                                                                          std::string_view mime,
                                                                          std::string_view) override {
        seen.push_back(bytes);
        mime_types.emplace_back(mime);
        return materials::VisionObservation{{"这是一张法院缴费通知单的照片", "右下角有一个二维码"}, "deepseek/vision-x"};
    }
    // Both lists grow together, so the same index in each belongs to the same call.
    std::vector<std::string> seen, mime_types;
};

TEST_F(QrCodes, AVisualAnnotationLooksAtTheVerifiedOriginalOnly) {
    const std::string png = qr_png("https://example.com/x", 300, 300, 20, 20, 240);
    const std::string link = place("通知.png", png, "缴费通知正文");
    seal();
    StandInVision vision;
    auto r = annotate_case_material_visually(pool(), paths, space, case_id, link, vision);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["annotationLines"].size(), 2u);
    EXPECT_EQ((*r)["providerModel"], "deepseek/vision-x");
    ASSERT_EQ(vision.seen.size(), 1u);
    EXPECT_EQ(vision.mime_types[0], "image/png");
    // Read after the annotation, so this is the reference of the view that is active now, whose
    // text must hold both the model's line and the earlier recognised text.
    const std::string active = text("SELECT markdown_ref FROM source_views WHERE document_link_id = '" + link +
                                    "' AND state = 'active'");
    auto annotated = read_source_view_text(paths, active);
    ASSERT_TRUE(annotated) << annotated.error();
    EXPECT_NE(annotated->find("右下角有一个二维码"), std::string::npos);
    EXPECT_NE(annotated->find("缴费通知正文"), std::string::npos);

    // A changed original is refused before the model sees anything.
    qm::testing::write_file(root / "通知.png", "changed");
    auto stale = annotate_case_material_visually(pool(), paths, space, case_id, link, vision);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().starts_with("case_material_access_")) << stale.error();
    // Still one picture from the first, successful run: the refusal came before the observer was
    // called.
    EXPECT_EQ(vision.seen.size(), 1u);
    auto none = annotate_case_material_visually(pool(), paths, space, case_id, "no-such-link", vision);
    EXPECT_EQ(none.error(), "这份材料还没有识别稿，请先完成一次分析再使用本功能");
}

// A card written again for the text it already describes takes the new
// summary and loses what a model read from the earlier one; the lawyer's
// review time, the card's id and its first time stay. A locked card is
// never written again.
TEST_F(QrCodes, ARebuiltIndexCardKeepsNoModelFieldsOfAnEarlierText) {
    const std::string link = place("回执.png", qr_png("https://example.com/r", 200, 200, 10, 10, 160), "快递回执正文");
    seal();
    // The card inserted below names this view and revision, which makes it a card for the text
    // that is still active.
    const std::string view = text("SELECT id FROM source_views WHERE document_link_id = '" + link + "' AND state = 'active'");
    const int64_t revision =
        scalar("SELECT revision FROM source_views WHERE document_link_id = '" + link + "' AND state = 'active'");
    const std::string id = core::new_uuid_v4();
    // The model's fields are all filled with recognisable values, so one that survives the rebuild
    // shows up in the comparison.
    exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
         "source_view_revision, summary, status, created_at, updated_at, model_version, subject, material_type, "
         "key_fields_json, importance, duplicate_of, confidence, reviewed_at, enrichment_error) VALUES ('" + id + "', '" +
         space + "', '" + case_id + "', '" + link + "', '" + view + "', " + std::to_string(revision) +
         ", '旧摘要', 'ok', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 'enrich-v1', '甲公司', "
         "'assets', '{\"k\":1}', 'high', 'card-0', 0.9, '2026-01-02T00:00:00+00:00', '上次补全失败')");
    // Joins the card into one string for a single comparison. In SQLite, joining with NULL gives
    // NULL, so the columns that may be empty are replaced by '-' first.
    const std::string card =
        "SELECT summary || '|' || model_version || '|' || created_at || '|' || COALESCE(reviewed_at, '-') "
        "|| '|' || COALESCE(subject, '-') || '|' || COALESCE(material_type, '-') || '|' || "
        "COALESCE(key_fields_json, '-') || '|' || COALESCE(importance, '-') || '|' || COALESCE(duplicate_of, '-') || "
        "'|' || COALESCE(confidence, '-') || '|' || COALESCE(enrichment_error, '-') FROM diligence_material_index "
        "WHERE id = '" + id + "'";

    rebuild_material_index_card(pool(), paths, space, case_id, link);
    // The summary is now the placed text and the model version is the deterministic one. Creation
    // and review times are kept, and the seven dashes are the emptied fields from subject to
    // enrichment_error.
    EXPECT_EQ(text(card), "快递回执正文|deterministic-material-index-v1|2026-01-01T00:00:00+00:00|"
                          "2026-01-02T00:00:00+00:00|-|-|-|-|-|-|-");
    // The card was updated in place; a second row for the same link would make this 2.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diligence_material_index WHERE document_link_id = '" + link + "'"), 1);

    // Locks the card and gives it a summary and a subject that the rebuild would otherwise replace
    // or empty, so the comparison below can tell that the row was left alone.
    exec("UPDATE diligence_material_index SET user_locked = 1, summary = '律师改过的摘要', subject = '乙公司' WHERE id = '" +
         id + "'");
    rebuild_material_index_card(pool(), paths, space, case_id, link);
    EXPECT_EQ(text(card), "律师改过的摘要|deterministic-material-index-v1|2026-01-01T00:00:00+00:00|"
                          "2026-01-02T00:00:00+00:00|乙公司|-|-|-|-|-|-");
}

}  // namespace
}  // namespace qm::material_access
