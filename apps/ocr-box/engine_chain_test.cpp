// A scanned PDF sent through the program's recognition route to our box: the
// route's local road, the box's gateway client, and the pages it covers.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "box_test_support.h"
#include "case/ocr/gateway.h"
#include "case/ocr_box_companion/ocr_box_companion.h"
#include "case/ocr_engines/local_box.h"
#include "case/ocr/route.h"
#include "case/ocr/text_cleanup.h"
#include "test_pages.h"

namespace qm::ocr_box {
namespace {

using namespace testing;

// Splits recognised text at its page headings into one block for each page number. Lines before
// the first heading are dropped, and a number that comes twice adds to the same block.
std::map<int, std::string> blocks_by_page(const std::string& text) {
    std::map<int, std::string> out;
    int page = 0;
    std::size_t at = 0;
    // With `<=`, a text that ends in a line break gives one last empty line: for "a\n" `at`
    // becomes 2, the search finds no further break and the loop ends there.
    while (at <= text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        int k = 0;
        // sscanf gives 1 as soon as the number is read, whatever follows it, so "--- 第 3 章" would
        // pass too; the check of the line's end turns such a line away.
        if (std::sscanf(line.c_str(), "--- 第 %d 页 ---", &k) == 1 && line.ends_with(" 页 ---")) {
            page = k;
            // Makes the entry even when no text follows, so an empty page still counts in the
            // number of blocks.
            out[page];
        } else if (page > 0) {
            out[page] += line + "\n";
        }
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// The program's engine calls with the local OCR address `endpoint` chosen
// in the settings, and no key of the lawyer's for it.
ocr::OcrEngineCalls local_box_calls(const std::string& endpoint) {
    ocr::OcrEngineCalls calls = ocr::default_ocr_engine_calls();
    calls.load_settings = [endpoint]() -> std::expected<settings::Settings, std::string> {
        settings::Settings s;
        s.ocr_provider = "local";
        s.local_ocr_endpoint = endpoint;
        return s;
    };
    // The loader is copied into the closure, so the gateway call does not depend on the local
    // `calls` after this function has returned.
    calls.local_gateway = [load = calls.load_settings](std::string_view ep, const std::filesystem::path& p,
                                                       std::uint64_t budget, const ocr_engines::OcrProgressSink& sink) {
        ocr::GatewayOptions o;
        o.engine.load_settings = load;
        o.engine.keys.local_box_key = []() -> ocr_engines::KeyLookup { return std::nullopt; };
        return ocr::recognize_with_local_gateway(ep, p, budget, sink, o);
    };
    return calls;
}

TEST(EngineChain, OurBoxRecognisesAScanThroughTheLocalRoute) {
    RunningBox box({});
    const auto& passages = reference_passages();
    std::vector<Scan> pages;
    pages.push_back(draw_page(passages[0]));
    pages.push_back(draw_page(passages[1], {.skew_degrees = -1.0, .noise = 10}));
    pages.push_back(draw_page(passages[2]));
    // Beside the box's own directory, not inside it, so the scan does not mix with the box's
    // files; the process id keeps runs at the same time apart.
    const auto dir = box.temp_dir().parent_path() / ("qm-chain-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto pdf = dir / "扫描卷宗.pdf";
    {
        const std::string bytes = scanned_pdf(pages);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // written out before the route opens it.
        std::ofstream(pdf, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(box.port());

    const ocr::OcrEngineCalls calls = local_box_calls(endpoint);
    // Dereferenced without a check: the loader set in local_box_calls has no failing path.
    const ocr::OcrRoute route = ocr::ocr_route_from_settings(*calls.load_settings());
    ASSERT_FALSE(route.is_cloud);
    auto out = ocr::recognize_file_via_route(pdf, route, calls);
    // Removed ahead of the assertions below, since a failed ASSERT leaves the test at once.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(std::holds_alternative<ocr::OcrRecognised>(out)) << std::get<ocr::OcrFailed>(out).message;
    const auto& r = std::get<ocr::OcrRecognised>(out);
    EXPECT_EQ(r.backend, "local-box-paddle-vl");
    const auto blocks = blocks_by_page(r.text);
    ASSERT_EQ(blocks.size(), 3u) << r.text;
    for (int k = 1; k <= 3; ++k) {
        // Headings count from 1 and passages from 0, so page 1 is compared with passages[0].
        const double accuracy = character_accuracy(passages[static_cast<std::size_t>(k - 1)], blocks.at(k));
        EXPECT_GE(accuracy, 0.9) << "page " << k << "\n" << blocks.at(k);
    }
    EXPECT_EQ(ocr::assess_ocr_text_quality(r.text).flags, "none");
}

// Another program already listens on our box's address and answers /health
// as our box would. The scan is recognised by the box the program starts
// itself, through the same route and upload; the other program receives no
// request at all.
TEST(EngineChain, AnotherProgramOnOurBoxsAddressReceivesNothing) {
    const char* program = std::getenv("QM_OCR_BOX_PROGRAM");
    ASSERT_TRUE(program) << "QM_OCR_BOX_PROGRAM not set";
    httplib::Server other;
    // Atomic because the handler runs on the server's threads while the test reads the count on
    // its own.
    std::atomic<int> asked{0};
    // Runs before a route is chosen, so a request to an unknown path is counted as well; Unhandled
    // lets the routes below answer as usual.
    other.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
        ++asked;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    other.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"service":"quillmark-ocr-box","name":"QuillMark 本机识别盒","status":"ok"})", "application/json");
    });
    // A text that no passage holds, so a result taken from this server would show in the check on
    // `r.text`.
    other.Post("/ocr", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"text":"别人的结果"})", "application/json");
    });
    // Bound before the thread starts, so the port is known and the address is taken by the time
    // the companion is set up.
    const int port = other.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { other.listen_after_bind(); });
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);

    // The program's companion and upload route, as the program sets them up
    // (with this address for the box's own).
    ocr_box_companion::CompanionOptions options;
    options.program = program;
    options.base_url = endpoint;
    options.args = {"--workers", "1"};
    ocr_box_companion::OcrBoxCompanion companion(std::move(options));
    // The guard is set for the whole process and holds a reference to `companion`, so it has to be
    // cleared before that local goes out of scope.
    ocr_engines::set_local_box_upload_guard(
        [&companion](std::string_view url, bool start) { return companion.route_request(url, start); });

    const auto& passages = reference_passages();
    const auto dir = std::filesystem::temp_directory_path() / ("qm-chain-foreign-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto pdf = dir / "扫描卷宗.pdf";
    {
        const std::string bytes = scanned_pdf({draw_page(passages[0])});
        std::ofstream(pdf, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The settings name the other program's address; the route has to end up at the companion's
    // own one, which is checked below.
    const ocr::OcrEngineCalls calls = local_box_calls(endpoint);
    auto out = ocr::recognize_file_via_route(pdf, ocr::ocr_route_from_settings(*calls.load_settings()), calls);
    ocr_engines::set_local_box_upload_guard({});
    std::filesystem::remove_all(dir);
    // EXPECT, not ASSERT, until the thread is joined: leaving the test with `serving` still
    // joinable would end the whole process.
    EXPECT_TRUE(companion.started_by_us());
    EXPECT_NE(companion.own_base_url(), endpoint);
    companion.stop();
    // Makes listen_after_bind return; without it the join below would wait for good.
    other.stop();
    serving.join();
    ASSERT_TRUE(std::holds_alternative<ocr::OcrRecognised>(out)) << std::get<ocr::OcrFailed>(out).message;
    const auto& r = std::get<ocr::OcrRecognised>(out);
    EXPECT_EQ(r.text.find("别人的结果"), std::string::npos);
    const auto blocks = blocks_by_page(r.text);
    ASSERT_EQ(blocks.size(), 1u) << r.text;
    EXPECT_GE(character_accuracy(passages[0], blocks.at(1)), 0.9) << blocks.at(1);
    EXPECT_EQ(asked.load(), 0);
}

}  // namespace
}  // namespace qm::ocr_box
