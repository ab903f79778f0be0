/*
 * Tests the box from outside, mostly by sending real HTTP requests to a RunningBox on a loopback
 * port and checking status, reason and headers. One test speaks over a raw socket to control what
 * is sent and when. The queue test starts a recogniser of its own, because it fills and then stops
 * it; another test never gets past bind(). The last test calls the space-joining function
 * directly, without a server.
 */
#include "box_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "box_post.h"
#include "box_test_support.h"
#include "test_pages.h"

namespace qm::ocr_box {
namespace {

using namespace testing;
using Json = nlohmann::json;

// An all-white greyscale page: a valid picture with nothing to read, for tests where only the
// handling of the upload matters.
std::string blank_png(int w = 240, int h = 120) {
    Scan s;
    s.width = w;
    s.height = h;
    s.gray.assign(static_cast<std::size_t>(w) * h, 255);
    return encode_png(s);
}

TEST(BoxHealth, NamesTheBoxAndSaysItHasNoTranscription) {
    RunningBox box({});
    httplib::Client client("127.0.0.1", box.port());
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    const Json h = Json::parse(health->body);
    EXPECT_EQ(h["service"], kBoxServiceName);
    EXPECT_EQ(h["engine"], "error");
    EXPECT_EQ(h["last_error"], kNoTranscriptionText);
    EXPECT_EQ(h["transcription"]["available"], false);

    for (const char* path : {"/v1/audio/transcriptions", "/warmup", "/asr/warmup"}) {
        // The upload's content doesn't matter here, as the box drops it and answers 501 in any
        // case.
        auto answer = post_to_box(box.port(), path, "RIFF....WAVE", "录音.wav");
        EXPECT_EQ(answer.status, 501) << path;
        EXPECT_EQ(Json::parse(answer.body)["error"], kNoTranscriptionText) << path;
    }
    // The same route must also answer a POST that has no form and no body.
    auto warm = client.Post("/warmup");
    ASSERT_TRUE(warm);
    EXPECT_EQ(warm->status, 501);
    auto models = client.Get("/v1/models");
    ASSERT_TRUE(models);
    EXPECT_EQ(models->status, 200);
    EXPECT_EQ(Json::parse(models->body)["object"], "list");
}

TEST(BoxUpload, RefusalsWithTheirStatusAndReason) {
    BoxOptions o;
    // A small limit keeps the oversized upload cheap to build and send.
    o.max_upload_bytes = 64 * 1024;
    RunningBox box(o);
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* reason;
    };
    std::string crafted_png = blank_png();
    // Header claims 60000 x 60000 pixels: refused before anything is decoded.
    crafted_png[16] = 0, crafted_png[17] = 0, crafted_png[18] = char(0xEA), crafted_png[19] = char(0x60);
    // In a PNG the width is in bytes 16 to 19 and the height in 20 to 23, after the 8-byte
    // signature and the header chunk's 4-byte length and 4-byte type. The order is big-endian, so
    // 00 00 EA 60 is 60000, and the picture claims 3.6 billion pixels.
    crafted_png[20] = 0, crafted_png[21] = 0, crafted_png[22] = char(0xEA), crafted_png[23] = char(0x60);
    // The "too large" file is one byte over the limit, yet the whole request stays below limit
    // plus 64 KiB of slack. So it passes the header check and is caught by the count of file
    // bytes.
    const Case cases[] = {
        {"plain text", "这不是图片", 415, "unsupported_type"},
        {"gif", "GIF89a\x01\x00\x01\x00", 415, "unsupported_type"},
        {"too large", std::string(64 * 1024 + 1, '%'), 413, "too_large"},
        {"huge picture header", crafted_png, 422, "too_many_pixels"},
        {"damaged pdf", "%PDF-1.4\nnot really", 422, "unreadable"},
    };
    for (const Case& c : cases) {
        auto answer = post_to_box(box.port(), "/ocr", c.bytes, "材料.bin");
        EXPECT_EQ(answer.status, c.status) << c.name;
        // The body is parsed only when the status fits, because parsing an answer that isn't JSON
        // would throw and hide the mismatch.
        if (answer.status == c.status) {
            EXPECT_EQ(Json::parse(answer.body)["reason"], c.reason) << c.name;
        }
    }
    // An upload of exactly the limit is taken.
    std::string at_limit = blank_png();
    // Zero bytes bring the upload to exactly 65536. The handler refuses only what is greater than
    // the limit.
    at_limit.resize(64 * 1024, '\0');
    EXPECT_EQ(post_to_box(box.port(), "/ocr", at_limit, "a.png").status, 200);

    httplib::Client client("127.0.0.1", box.port());
    // A bare picture as the body is not a form, and the form below it has a field with the wrong
    // name; both give 400.
    auto not_form = client.Post("/ocr", blank_png(), "image/png");
    ASSERT_TRUE(not_form);
    EXPECT_EQ(not_form->status, 400);
    httplib::MultipartFormDataItems other{{"document", blank_png(), "a.png", "image/png"}};
    auto no_file = client.Post("/ocr", other);
    ASSERT_TRUE(no_file);
    EXPECT_EQ(no_file->status, 400);

    // Nothing of any upload stays behind.
    EXPECT_TRUE(std::filesystem::is_empty(box.temp_dir()));
}

TEST(BoxUpload, OversizeDeclaredLengthIsRefusedBeforeTheBodyIsSent) {
    BoxOptions o;
    o.max_upload_bytes = 64 * 1024;
    RunningBox box(o);
    // A raw socket allows sending the headers alone, so an answer can't depend on any byte of the
    // body.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(box.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The declared 300000000 bytes are far above the 131072 allowed here (65536 for the file and
    // 65536 of slack).
    const std::string head =
        "POST /ocr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
        "Content-Length: 300000000\r\nExpect: 100-continue\r\n\r\n";
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::string got;
    char buf[1024];
    // Reads until the blank line that ends the headers, or until the connection closes or fails.
    // An interim "100 Continue" would end the loop as well, so the check below also proves that
    // the box never asked for the body.
    for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
}

TEST(BoxUpload, TheKeyGuardsEveryRouteButHealth) {
    BoxOptions o;
    o.key = "k-box-5d1e";
    RunningBox box(o);
    const std::vector<std::pair<std::string, std::string>> good{{"Authorization", "Bearer k-box-5d1e"}};
    // Differs from the right key in the last character only.
    const std::vector<std::pair<std::string, std::string>> bad{{"Authorization", "Bearer k-box-5d1f"}};
    for (const char* route : {"/ocr", "/v1/ocr"}) {
        EXPECT_EQ(post_to_box(box.port(), route, blank_png(), "a.png").status, 401) << route;
        EXPECT_EQ(post_to_box(box.port(), route, blank_png(), "a.png", bad).status, 401) << route;
        EXPECT_EQ(post_to_box(box.port(), route, blank_png(), "a.png", good).status, 200) << route;
    }
    httplib::Client client("127.0.0.1", box.port());
    EXPECT_EQ(client.Get("/health")->status, 200);
    EXPECT_EQ(client.Get("/v1/models")->status, 401);
    EXPECT_EQ(client.Get("/v1/models", httplib::Headers{{"Authorization", "Bearer k-box-5d1e"}})->status, 200);
    // The text searched for is the part both keys share, so this catches either key in the log.
    for (const auto& line : box.log()) EXPECT_EQ(line.find("k-box-5d1"), std::string::npos) << line;
}

// bind() must give up before it touches the network, so neither the host nor the temp folder has
// to exist.
TEST(BoxUpload, AnotherAddressWithoutKeyIsRefused) {
    BoxOptions o;
    o.host = "192.0.2.1";
    Recognizer& r = shared_recognizer();
    o.temp_dir = "/nonexistent";
    BoxServer server(o, r);
    auto bound = server.bind();
    ASSERT_FALSE(bound);
    EXPECT_NE(bound.error().find("Key"), std::string::npos);
}

// Covers the three ways a queued request can end without a result: its own wait runs out, the
// queue is full, or the recogniser stops. QM_TEST_HOME must be set, as the long job's file is
// written there.
TEST(BoxQueue, WaitLimitAndFullQueueAnswer429WithRetryAfter) {
    RecognizerOptions ro;
    // With a single worker, one running job is enough to make the next one wait.
    ro.workers = 1;
    auto one = Recognizer::start(ro);
    ASSERT_TRUE(one) << one.error();
    // Keep the only worker busy with a long job.
    const auto dir = std::filesystem::path(std::getenv("QM_TEST_HOME"));
    const auto busy_pdf = dir / "busy.pdf";
    {
        std::vector<Scan> pages(6, draw_page(reference_passages()[0]));
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the job opens it.
        std::ofstream(busy_pdf, std::ios::binary) << scanned_pdf(pages);
    }
    auto busy = (*one)->submit(busy_pdf, FileKind::Pdf, 6);
    // Waits until the worker has really taken the job; otherwise the upload below might be started
    // first and not time out.
    ASSERT_TRUE((*one)->wait_started(busy, std::chrono::steady_clock::now() + std::chrono::seconds(30)));

    RunningBox box({}, **one);
    // A wait of 0 puts the deadline at the moment of queueing, which is sure to pass while the
    // worker is busy.
    auto timed_out = post_to_box(box.port(), "/ocr", blank_png(), "a.png", {{"X-OCR-Max-Wait", "0"}});
    EXPECT_EQ(timed_out.status, 429);
    EXPECT_EQ(Json::parse(timed_out.body)["reason"], "queue_timeout");
    EXPECT_EQ(timed_out.headers.find("Retry-After")->second, "30");

    BoxOptions full;
    // The box refuses when waiting jobs >= limit, so 0 makes the queue count as full without
    // filling it.
    full.max_waiting_jobs = 0;
    RunningBox full_box(full, **one);
    auto refused = post_to_box(full_box.port(), "/ocr", blank_png(), "a.png");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(Json::parse(refused.body)["reason"], "queue_full");
    EXPECT_TRUE(refused.headers.count("Retry-After"));

    // A request still waiting when the box stops is answered at once.
    BoxAnswer waiting;
    // post_to_box blocks until the answer arrives, so it needs its own thread while this one stops
    // the recogniser. The 600 seconds make sure that the stop, not the deadline, ends the wait.
    std::thread waiter([&] {
        waiting = post_to_box(box.port(), "/ocr", blank_png(), "a.png", {{"X-OCR-Max-Wait", "600"}});
    });
    while ((*one)->jobs_waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*one)->stop();
    // The join has to come before waiting is read, as nothing else orders the two threads.
    waiter.join();
    EXPECT_EQ(waiting.status, 503);
    EXPECT_EQ(Json::parse(waiting.body)["reason"], "shutting_down");
}

TEST(BoxUpload, PageLimitIsCheckedBeforeRendering) {
    BoxOptions o;
    o.max_pages = 2;
    RunningBox box(o);
    Scan s;
    s.width = 300;
    s.height = 300;
    s.gray.assign(90000, 255);
    // Three pages against a limit of two. The count comes from opening the document, before any
    // job is submitted.
    auto answer = post_to_box(box.port(), "/ocr", scanned_pdf({s, s, s}), "卷宗.pdf");
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(Json::parse(answer.body)["reason"], "too_many_pages");
}

TEST(CjkSpaces, RemovedOnlyBetweenChineseCharacters) {
    EXPECT_EQ(join_cjk_spaces("民 事 起 诉 状"), "民事起诉状");
    // The full-width comma counts as Chinese, so the spaces around it go, while those between
    // digits and characters stay.
    EXPECT_EQ(join_cjk_spaces("人民币 36 万元 ， 共 12 页"), "人民币 36 万元，共 12 页");
    EXPECT_EQ(join_cjk_spaces("Civil Code 第 577 条"), "Civil Code 第 577 条");
    // A space next to a line break is kept, so lines are never joined.
    EXPECT_EQ(join_cjk_spaces("原告\n 被告"), "原告\n 被告");
}

}  // namespace
}  // namespace qm::ocr_box
