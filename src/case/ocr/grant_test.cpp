/*
 * Tests that OCR runs only under a complete grant, and that the port passes on progress and
 * cancellation. complete_grant and box_key supply valid values, and the table tests change one
 * part per row and compare the exact error text. The first tests take grants and credentials
 * alone. The later ones go through ProductionOcrPort, with the engine call replaced by a lambda
 * where the test must see or steer it, and with the program's own call against a fake box at the
 * end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/core/ids.h"
#include "fakes/fake_local_box.h"
#include "fs_test_support.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/production.h"
#include "case/ocr/route.h"

namespace qm::ocr {
namespace {

namespace fs = std::filesystem;

// The fields are given by position: source hash, engine, model, config hash, schema version. Both
// hashes are 64 lower-case hex digits, the form the grant check accepts.
materials::OcrExecutionIdentity box_key() {
    return {std::string(64, 'a'), "local-box-paddle-vl", "PaddleOCR-VL-1.6", std::string(64, 'b'), 1};
}

// The base for the refusal table, valid in every field so that a row fails for its own change
// alone. engine_id repeats the engine of the key, and the expiry is a fixed time, so it compares
// exactly.
OcrExecutionGrant complete_grant() {
    OcrExecutionGrant g;
    g.grant_id = "0b7c1f0e-8d2a-4c3b-9e1f-5a6b7c8d9e0f";
    g.run_id = "6f1d7a52-4c1e-4a8e-9b0c-2d3e4f5a6b7c";
    g.data_space_id = "space-1";
    g.binding = "content-version-1";
    g.connector_id = "builtin.ocr-local-box";
    g.engine_id = "local-box-paddle-vl";
    g.effect = "reextract_document";
    g.key = box_key();
    g.attempts = 1;
    g.uses = 1;
    g.expires_at = core::SystemTime{} + std::chrono::seconds(1800);
    return g;
}

TEST(OcrExecutionGrant, RefusesAnIncompleteBindingOrAMalformedKey) {
    // spoil is a plain function pointer; the lambdas in the table convert to it because they
    // capture nothing.
    struct Case {
        const char* name;
        void (*spoil)(OcrExecutionGrant&);
        const char* expected;
    };
    // The letter z is no hex digit at all, while B is wrong only by its case. The blank rows use
    // spaces, a tab, a newline and the ideographic space U+3000, so the check must trim Unicode
    // white space, not just test for empty.
    const Case cases[] = {
        {"source hash not hex", [](OcrExecutionGrant& g) { g.key.source_sha256 = std::string(64, 'z'); },
         "OCR compatibility hash 无效"},
        {"config hash in upper case", [](OcrExecutionGrant& g) { g.key.config_sha256 = std::string(64, 'B'); },
         "OCR compatibility hash 无效"},
        {"key without a model", [](OcrExecutionGrant& g) { g.key.model_id = " "; }, "OCR compatibility binding 不完整"},
        {"key schema 0", [](OcrExecutionGrant& g) { g.key.schema_version = 0; }, "OCR compatibility binding 不完整"},
        {"blank grant id", [](OcrExecutionGrant& g) { g.grant_id.clear(); }, "OCR execution grant binding 不完整"},
        {"blank run id", [](OcrExecutionGrant& g) { g.run_id = "  "; }, "OCR execution grant binding 不完整"},
        {"blank data space", [](OcrExecutionGrant& g) { g.data_space_id = "\t"; }, "OCR execution grant binding 不完整"},
        {"blank binding", [](OcrExecutionGrant& g) { g.binding = "\u3000"; }, "OCR execution grant binding 不完整"},
        {"blank connector", [](OcrExecutionGrant& g) { g.connector_id.clear(); }, "OCR execution grant binding 不完整"},
        {"blank engine", [](OcrExecutionGrant& g) { g.engine_id = "\n"; }, "OCR execution grant binding 不完整"},
        {"blank effect", [](OcrExecutionGrant& g) { g.effect = " "; }, "OCR execution grant binding 不完整"},
        {"no attempts", [](OcrExecutionGrant& g) { g.attempts = 0; }, "OCR execution grant binding 不完整"},
        {"no uses", [](OcrExecutionGrant& g) { g.uses = 0; }, "OCR execution grant binding 不完整"},
        // The key is checked first: a grant wrong in both answers the key's text.
        {"bad key and blank effect",
         [](OcrExecutionGrant& g) {
             g.key.source_sha256.clear();
             g.effect.clear();
         },
         "OCR compatibility hash 无效"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each row keeps one row's damage out of the next.
        OcrExecutionGrant g = complete_grant();
        c.spoil(g);
        auto r = new_ocr_execution_grant(g);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expected);
    }
    // The unspoiled grant must pass; otherwise the rows above could have failed for a reason they
    // do not name.
    const OcrExecutionGrant whole = complete_grant();
    auto ok = new_ocr_execution_grant(whole);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->grant_id, whole.grant_id);
    EXPECT_EQ(ok->binding, whole.binding);
    EXPECT_EQ(ok->key, whole.key);
    EXPECT_EQ(ok->expires_at, whole.expires_at);
}

TEST(OcrExecutionGrant, BuiltForTheKeysEngineWithItsConnector) {
    // The connector follows from the engine in the key and is not passed in. paddle-vl and ppocrv6
    // share one, so it does not identify the engine by itself.
    struct Case {
        const char* engine;
        const char* model;
        const char* connector;
    };
    const Case cases[] = {
        {"mineru-precision", "vlm", "builtin.ocr-mineru"},
        {"paddle-vl", "PaddleOCR-VL-1.6", "builtin.ocr-paddle-vl"},
        {"ppocrv6", "PP-OCRv6", "builtin.ocr-paddle-vl"},
        {"textin-xparse-free", "xparse-agent-sync", "builtin.ocr-textin-free"},
        {"local-box-paddle-vl", "PaddleOCR-VL-1.6", "builtin.ocr-local-box"},
    };
    // The time is passed in rather than read from the clock, so the expiry can be checked exactly
    // as now plus 1800 seconds.
    const core::SystemTime now = core::SystemTime{} + std::chrono::hours(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        materials::OcrExecutionIdentity key{std::string(64, 'c'), c.engine, c.model, std::string(64, 'd'), 1};
        // The run id goes in with upper-case letters and must come out in lower case.
        auto g = build_ocr_execution_grant("6F1D7A52-4C1E-4A8E-9B0C-2D3E4F5A6B7C", "space-1", "cv-1", key, now);
        ASSERT_TRUE(g) << g.error();
        EXPECT_TRUE(core::is_uuid_v4(g->grant_id));
        EXPECT_TRUE(core::is_canonical_uuid(g->grant_id));
        EXPECT_EQ(g->run_id, "6f1d7a52-4c1e-4a8e-9b0c-2d3e4f5a6b7c");
        EXPECT_EQ(g->data_space_id, "space-1");
        EXPECT_EQ(g->binding, "cv-1");
        EXPECT_EQ(g->connector_id, c.connector);
        EXPECT_EQ(g->engine_id, c.engine);
        EXPECT_EQ(g->effect, "reextract_document");
        EXPECT_EQ(g->key, key);
        EXPECT_EQ(g->attempts, 1u);
        EXPECT_EQ(g->uses, 1u);
        EXPECT_EQ(g->expires_at, now + std::chrono::seconds(1800));
    }
    // Equal input still gives two different grant ids. The run id "r" is no UUID and is accepted.
    auto a = build_ocr_execution_grant("r", "s", "b", box_key(), now);
    auto b = build_ocr_execution_grant("r", "s", "b", box_key(), now);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->grant_id, b->grant_id);

    // An engine we do not know has no connector, so no grant.
    materials::OcrExecutionIdentity unknown{std::string(64, 'c'), "tesseract", "5", std::string(64, 'd'), 1};
    EXPECT_EQ(build_ocr_execution_grant("r", "s", "b", unknown, now).error(), "OCR execution grant binding 不完整");
    // An empty data space is refused here too, with the same text as in the table above.
    EXPECT_EQ(build_ocr_execution_grant("r", "", "b", box_key(), now).error(), "OCR execution grant binding 不完整");
}

// The credential side alone: the engine's own credential key, the store's
// failure behind its class, and none when nothing usable is bound.
TEST(OcrExecutionGrant, VerifiedActivationOfAnEngine) {
    using Stamp = std::expected<std::optional<OcrKeyStamp>, std::string>;
    struct Case {
        const char* engine;
        Stamp stamp;
        const char* asked_key;  // empty: the store is not asked
        std::string expected_error;
        bool expect_stamp;
    };
    const OcrKeyStamp ready{"handle-1", 3, "t1"};
    // Both Paddle engines ask for one credential key. The row for tesseract has a stamp ready, yet
    // must give none, without an error and without asking the store.
    const Case cases[] = {
        {"ppocrv6", ready, "ocr.paddle_vl", "", true},
        {"paddle-vl", ready, "ocr.paddle_vl", "", true},
        {"mineru-precision", std::optional<OcrKeyStamp>(), "ocr.mineru", "", false},
        {"textin-xparse-free", ready, "ocr.textin_free", "", true},
        {"mineru-precision", std::unexpected(std::string("凭据库读取失败")), "ocr.mineru",
         "ocr_provider_unavailable: 凭据库读取失败", false},
        {"tesseract", ready, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        std::vector<std::string> asked;
        OcrEngineCalls calls;
        // Notes each key asked for before answering with the row's stamp. The captures are by
        // reference, which is sound because the call happens within the same round.
        calls.credential_stamp = [&](std::string_view key) {
            asked.emplace_back(key);
            return c.stamp;
        };
        auto r = resolve_verified_ocr_activation(c.engine, calls);
        // The whole list is compared, so asking twice fails as much as asking for the wrong key.
        if (*c.asked_key)
            EXPECT_EQ(asked, std::vector<std::string>{c.asked_key});
        else
            EXPECT_TRUE(asked.empty());
        // An error leaves no value to look at, so the row ends here. The store's own text follows
        // the class ocr_provider_unavailable.
        if (!c.expected_error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.expected_error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->has_value(), c.expect_stamp);
        if (c.expect_stamp) {
            EXPECT_EQ((*r)->handle, "handle-1");
            EXPECT_EQ((*r)->revision, 3u);
        }
    }
}

// The source views' OCR port binds the issuer's grant in full before any
// engine is called.
TEST(OcrExecutionGrant, ThePortCallsNoEngineWithoutACompleteGrant) {
    const fs::path dir = fs::temp_directory_path() / ("qm-grant-" + core::new_uuid_v4());
    fs::create_directories(dir);
    const fs::path file = dir / "a.png";
    std::ofstream(file) << "\x89PNG";
    // Counts engine calls over all rows and is never reset, so it must still be 0 after each
    // refusal.
    int calls_made = 0;
    OcrEngineCalls calls;
    calls.local_gateway = [&](std::string_view, const fs::path&, std::uint64_t,
                              const ocr_engines::OcrProgressSink&) -> std::expected<std::string, std::string> {
        ++calls_made;
        return std::string("第一页的正文");
    };
    ProductionOcrPort port(calls);
    // This grant is the materials type with fewer fields, given by position: run, content version,
    // capability, expiry, data space. Connector and engine are not in it, so they have to come
    // from the key.
    const materials::OcrExecutionGrant whole{"6f1d7a52-4c1e-4a8e-9b0c-2d3e4f5a6b7c", "cv-1", "reextract_document",
                                             core::SystemTime{} + std::chrono::hours(1), "space-1"};
    struct Case {
        const char* name;
        void (*spoil)(materials::OcrExecutionGrant&, materials::OcrExecutionIdentity&);
        const char* expected;
    };
    // An empty content_version_id or capability gives the same text as an empty binding or effect
    // in the first table. The last row fails although every field is filled, because no connector
    // belongs to its engine.
    const Case cases[] = {
        {"no data space", [](materials::OcrExecutionGrant& g, materials::OcrExecutionIdentity&) { g.data_space_id.clear(); },
         "OCR execution grant binding 不完整"},
        {"no run", [](materials::OcrExecutionGrant& g, materials::OcrExecutionIdentity&) { g.run_id = " "; },
         "OCR execution grant binding 不完整"},
        {"no content version",
         [](materials::OcrExecutionGrant& g, materials::OcrExecutionIdentity&) { g.content_version_id.clear(); },
         "OCR execution grant binding 不完整"},
        {"no effect", [](materials::OcrExecutionGrant& g, materials::OcrExecutionIdentity&) { g.capability.clear(); },
         "OCR execution grant binding 不完整"},
        {"malformed key",
         [](materials::OcrExecutionGrant&, materials::OcrExecutionIdentity& k) { k.config_sha256 = "short"; },
         "OCR compatibility hash 无效"},
        {"an engine without a connector",
         [](materials::OcrExecutionGrant&, materials::OcrExecutionIdentity& k) { k.engine_id = "tesseract"; },
         "OCR execution grant binding 不完整"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        materials::OcrExecutionGrant g = whole;
        materials::OcrExecutionIdentity k = box_key();
        // Grant and key are both fresh copies, since a row may damage either.
        c.spoil(g, k);
        auto r = port.run_ocr(file, "a.png", k, g, core::CancelToken::never());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(calls_made, 0);
    }
    // The same file and port with nothing spoiled: one engine call shows that the refusals above
    // came from the grant or key.
    auto r = port.run_ocr(file, "a.png", box_key(), whole, core::CancelToken::never());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "第一页的正文");
    EXPECT_EQ(calls_made, 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The box's progress reaches the caller while the call still runs.
TEST(OcrExecutionGrant, ThePortHandsOnTheEnginesProgressAsItComes) {
    const fs::path dir = fs::temp_directory_path() / ("qm-grant-" + core::new_uuid_v4());
    fs::create_directories(dir);
    const fs::path file = dir / "a.png";
    std::ofstream(file) << "\x89PNG";
    // Guards seen, which the engine lambda reads while the progress callback may be writing from
    // another thread.
    std::mutex mu;
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> seen;
    bool seen_before_the_answer = false;
    OcrEngineCalls calls;
    calls.local_gateway = [&](std::string_view, const fs::path&, std::uint64_t,
                              const ocr_engines::OcrProgressSink& progress) -> std::expected<std::string, std::string> {
        // Sends one update and then waits up to two seconds for it to reach the callback. If
        // progress were held back until the engine returned, the wait would run out and the flag
        // would stay false. The lock is released in each round so that the callback can get in.
        ocr_engines::send_ocr_progress(progress, ocr_engines::OcrStageUpdate{1, 4, "processing", 0});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            std::lock_guard g(mu);
            if (!seen.empty()) {
                seen_before_the_answer = true;
                break;
            }
        }
        // A bare stage carries no page count, so the callback receives nullopt for it.
        ocr_engines::report_ocr_stage(progress, "downloading");
        return std::string("第一页的正文");
    };
    ProductionOcrPort port(calls);
    const materials::OcrExecutionGrant whole{"6f1d7a52-4c1e-4a8e-9b0c-2d3e4f5a6b7c", "cv-1", "reextract_document",
                                             core::SystemTime{} + std::chrono::hours(1), "space-1"};
    auto r = port.run_ocr_with_progress(file, "a.png", box_key(), whole, core::CancelToken(),
                                        [&](std::string_view state, std::optional<std::uint64_t> pages) {
                                            std::lock_guard g(mu);
                                            seen.emplace_back(std::string(state), pages);
                                        });
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(seen_before_the_answer);
    // Of the update 1 of 4 the callback gets the state and the total 4; the pages done are not
    // passed on.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> expected{
        {"processing", 4}, {"downloading", std::nullopt}};
    EXPECT_EQ(seen, expected);  // everything sent arrives before the port answers
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The program's own box call stops where it waits once the run that started
// it is cancelled: the box's late answer is never taken.
TEST(OcrExecutionGrant, ACancelledRunStopsTheProgramsBoxCallWhileTheBoxStillWorks) {
    qm::testing::TempDir dir;
    // Points the program's data folder at the test's own directory, so the default calls do not
    // use the user's real data.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
    const fs::path file = dir.path() / "a.png";
    std::ofstream(file) << "\x89PNG";
    fs::create_directories(dir.path() / "QuillMark 5" / "data" / "v5" / "credentials");
    qm::testing::FakeLocalBox box;
    // The answer is held for three seconds, which leaves time to cancel while the call is waiting.
    // It is a valid answer, so a run that waited for it would succeed and fail the test.
    box.script({200, R"({"text":"迟到的字","pages":1,"failed_pages":[]})", "", std::chrono::seconds(3)});
    // Only the settings are replaced, to name the fake box. The box call itself stays the
    // program's own, since its waiting is what the test is about.
    OcrEngineCalls calls = default_ocr_engine_calls();
    calls.load_settings = [&]() -> std::expected<settings::Settings, std::string> {
        settings::Settings s;
        s.ocr_provider = "local";
        s.local_ocr_endpoint = box.url();
        return s;
    };
    ProductionOcrPort port(calls);
    const materials::OcrExecutionGrant grant{"6f1d7a52-4c1e-4a8e-9b0c-2d3e4f5a6b7c", "cv-1", "reextract_document",
                                             core::SystemTime{} + std::chrono::hours(1), "space-1"};
    core::CancelToken cancel;
    // Lets the stopper thread leave its loop when the run ends without any upload; otherwise the
    // join below would wait forever.
    std::atomic<bool> returned{false};
    // Cancels only after the box has received the upload, so the run is stopped during the wait
    // and not before the call.
    std::thread stopper([&] {
        while (box.uploads().empty() && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.cancel();
    });
    auto r = port.run_ocr(file, "a.png", box_key(), grant, cancel);
    returned = true;
    stopper.join();
    ASSERT_FALSE(r) << r->text;
    // Exactly one upload: the box was reached, and the cancelled call was not sent again.
    EXPECT_EQ(box.uploads().size(), 1u) << r.error();
}

}  // namespace
}  // namespace qm::ocr
