/*
 * Drives the court document download against a fake platform and checks the stored files, failure
 * reasons, log lines and request counts. The fixture gives each test its own temporary folder and
 * fake, plus services_ whose network overrides steer both court hosts to that fake. A test scripts
 * answers with set_document, gets a listing through list(), then downloads the whole batch with
 * run() or a single document with one(). The request counters tell whether a refusal or a replay
 * was decided before the network was used. Answers have to be scripted before the download that
 * asks for them.
 */
#include "enforcement/court_sms/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/core/hash.h"
#include "fakes/fake_court_platform.h"

namespace qm::court_sms {
namespace {
namespace fs = std::filesystem;
using testing::FakeCourtPlatform;

// The same message serves every list() call, so what differs between listings is the scripted JSON
// and not the link.
const std::string kSms = "【某某人民法院】（2024）京0105民初1号 https://zxfw.court.test/zxfw/?qdbh=Q1&sdbh=S1&sdsin=X1";

FakeCourtPlatform::Answer pdf(std::string body = "%PDF-1.7 court document") {
    FakeCourtPlatform::Answer a;
    a.body = std::move(body);
    a.content_type = "application/pdf";
    return a;
}

// The name goes in twice, as c_wsmc and as c_wsbh, so entries with different names also differ in
// c_wsbh. The parts are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes.
std::string entry(const std::string& name, const std::string& url, const std::string& format = "pdf") {
    return R"({"c_wsmc":")" + name + R"(","c_wjgs":")" + format + R"(","wjlj":")" + url + R"(","c_wsbh":")" + name + R"("})";
}

class CourtDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake_.ok());
        char tmpl[] = "/tmp/qm-court-download-XXXXXX";
        dir_ = fs::canonical(::mkdtemp(tmpl));
        services_.network.platform_host = FakeCourtPlatform::kPlatformHost;
        services_.network.storage_host = FakeCourtPlatform::kStorageHost;
        auto& o = services_.network.overrides;
        o.resolve_map = {{FakeCourtPlatform::kPlatformHost, "198.18.0.5"}, {FakeCourtPlatform::kStorageHost, "198.18.0.6"}};
        for (const char* a : {"198.18.0.5", "198.18.0.6"})
            o.connect_map.emplace_back(std::string(a) + ":443", "127.0.0.1:" + std::to_string(fake_.port()));
        o.ca_file = fake_.ca_file();
        // The mutex is needed because one test downloads from two threads that share services_, so
        // lines can arrive at the same time.
        services_.log = [this](std::string line) {
            std::lock_guard lock(mu_);
            log_.push_back(std::move(line));
        };
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string doc_url(const std::string& path) { return std::string("https://") + FakeCourtPlatform::kStorageHost + path; }

    // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
    // result. After a failed listing the caller gets an empty one.
    CourtSmsListing list(const std::vector<std::string>& entries) {
        std::string data;
        for (const auto& e : entries) data += (data.empty() ? "" : ",") + e;
        fake_.script_list_json(R"({"code":200,"data":[)" + data + "]}");
        auto l = list_court_sms_documents(kSms, services_);
        EXPECT_TRUE(l.has_value());
        return l ? *l : CourtSmsListing{};
    }
    CourtDownloadBatch run(const CourtSmsListing& l, const fs::path& folder) {
        return download_court_documents(default_court_download_policy(services_), l, folder, services_);
    }
    // Skips the batch layer so that the reason for a single document comes back directly. The
    // batch counter starts at 0 in each call, so nothing carries over between calls, while dir_
    // does keep files from earlier ones. If the listing is empty, at(0) throws and the test fails
    // there.
    std::expected<CourtDownloadResult, CourtDeliveryReason> one(const std::string& entry_json) {
        auto l = list({entry_json});
        std::uint64_t batch = 0;
        return download_court_document(default_court_download_policy(services_), l.documents.at(0), dir_, batch,
                                       std::chrono::steady_clock::now() + std::chrono::seconds(60), services_);
    }
    // Directory order is unspecified, so the names are sorted to let two snapshots be compared
    // with ==.
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Matches a fragment anywhere in a line, so tests need not spell out what surrounds it.
    bool logged(std::string_view text) {
        std::lock_guard lock(mu_);
        for (const auto& l : log_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    FakeCourtPlatform fake_;
    fs::path dir_;
    CourtSmsServices services_;
    std::mutex mu_;
    std::vector<std::string> log_;
};

// Runs the same three entries three times. The first run stores documents 1 and 3 while document 2
// answers 503, the second fetches only document 2, and the third finds all three in the folder.
TEST_F(CourtDownload, PartialBatchThenReplayWithoutRequests) {
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/1.pdf", pdf("%PDF-one"));
    FakeCourtPlatform::Answer busy;
    busy.status = 503;
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/2.pdf", busy);
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/3.pdf", pdf("%PDF-three"));
    const std::vector<std::string> entries = {entry("起诉状.pdf", doc_url("/d/1.pdf")), entry("传票", doc_url("/d/2.pdf")),
                                              entry("通知书", doc_url("/d/3.pdf"))};
    auto first = run(list(entries), dir_);
    EXPECT_EQ(first.status, "partial");
    ASSERT_EQ(first.succeeded.size(), 2u);
    ASSERT_EQ(first.failures.size(), 1u);
    EXPECT_EQ(first.failures[0].reason, CourtDeliveryReason::http_status);
    // A 503 counts as retryable, and the batch JSON has to carry that flag for the reader to offer
    // another attempt.
    EXPECT_TRUE(download_batch_to_json(first)["failures"][0]["retryable"].get<bool>());
    // The digest in the name is taken over the served body, which is what later lets a replay be
    // verified from the name alone.
    EXPECT_EQ(first.succeeded[0].file_name,
              "起诉状-" + first.succeeded[0].document_ref + "-" + core::sha256_hex("%PDF-one") + ".pdf");
    EXPECT_TRUE(logged("stage=download_one outcome=ok index=0"));
    EXPECT_TRUE(logged("stage=download_one outcome=failed index=1 reason=http_status retryable=true"));
    EXPECT_TRUE(logged("stage=download_one outcome=ok index=2"));
    EXPECT_TRUE(logged("stage=download_fetch outcome=http_status http_status=503 host=files.court.test redirects=0"));
    EXPECT_TRUE(logged("stage=download finished requested=3 succeeded=2 failed=1"));

    // Replacing the answer makes document 2 succeed now. The stored files for 1 and 3 must be
    // recognised by name and digest, so only the middle entry is not a replay.
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/2.pdf", pdf("%PDF-two"));
    auto second = run(list(entries), dir_);
    EXPECT_EQ(second.status, "succeeded");
    EXPECT_TRUE(second.succeeded[0].replayed);
    EXPECT_FALSE(second.succeeded[1].replayed);
    EXPECT_TRUE(second.succeeded[2].replayed);

    // Taken after the second run, when the folder is complete. The third run still asks for the
    // listing, but the count of document requests has to stay where it is.
    const int requests = fake_.all_document_requests();
    auto third = run(list(entries), dir_);
    EXPECT_EQ(third.status, "succeeded");
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(third.succeeded[i].replayed);
        EXPECT_EQ(third.succeeded[i].sha256, second.succeeded[i].sha256);
        EXPECT_EQ(third.succeeded[i].file_name, second.succeeded[i].file_name);
    }
    EXPECT_EQ(fake_.all_document_requests(), requests);
    EXPECT_EQ(files().size(), 3u);
}

// The link points at a real directory inside the test folder, so being a symbolic link is the only
// ground for refusal. The rejected root is reported once per document, which keeps the failure
// list as long as the listing.
TEST_F(CourtDownload, SymlinkedFolderIsRefusedForEveryDocument) {
    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    auto b = run(list({entry("a", doc_url("/d/a.pdf")), entry("b", doc_url("/d/b.pdf"))}), dir_ / "link");
    EXPECT_EQ(b.status, "failed");
    ASSERT_EQ(b.failures.size(), 2u);
    for (const auto& f : b.failures) EXPECT_EQ(f.reason, CourtDeliveryReason::unsafe_destination);
    EXPECT_TRUE(logged("stage=download outcome=root_rejected reason=unsafe_destination"));
    EXPECT_EQ(fake_.all_document_requests(), 0);
}

// A message without a link is still a successful listing, just one without documents. Downloading
// it gives a failed batch with both lists empty, so the cause shows only in the log line.
TEST_F(CourtDownload, NoLinkAbortsWithAnEmptyFailedBatch) {
    auto l = list_court_sms_documents("没有链接的短信", services_);
    ASSERT_TRUE(l.has_value());
    auto b = run(*l, dir_);
    EXPECT_EQ(b.status, "failed");
    EXPECT_TRUE(b.succeeded.empty());
    EXPECT_TRUE(b.failures.empty());
    EXPECT_TRUE(logged("stage=download outcome=aborted reason=unsupported_message has_link=false docs=0"));
}

TEST_F(CourtDownload, ChangedStoredFileIsAConflict) {
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/1.pdf", pdf());
    auto r = one(entry("判决书", doc_url("/d/1.pdf")));
    ASSERT_TRUE(r.has_value());
    // The new content keeps the %PDF- header, so the digest in the file name is the one thing that
    // no longer fits.
    std::ofstream(dir_ / r->file_name, std::ios::binary) << "%PDF-changed";
    auto again = one(entry("判决书", doc_url("/d/1.pdf")));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), CourtDeliveryReason::destination_conflict);
    // Still one request: the conflict is found in the folder before the network is used, and the
    // altered file is not replaced by a new download.
    EXPECT_EQ(fake_.document_requests("/d/1.pdf"), 1);
}

TEST_F(CourtDownload, RedirectsAreVettedAndCounted) {
    auto redirect = [](const std::string& to) {
        FakeCourtPlatform::Answer a;
        a.status = 302;
        a.headers = {{"Location", to}};
        return a;
    };
    // Three hops (one relative, one to the platform host) then the document.
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/r/1", redirect("/r/2"));
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/r/2", redirect("https://zxfw.court.test/r/3"));
    fake_.set_document(FakeCourtPlatform::kPlatformHost, "/r/3", redirect("https://files.court.test/r/4"));
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/r/4", pdf());
    auto ok = one(entry("三跳", doc_url("/r/1")));
    ASSERT_TRUE(ok.has_value()) << reason_code(ok.error());

    // The former end of the chain becomes a fourth hop, one more than the three just accepted. The
    // count for /r/5 shows that the download stops before following it.
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/r/4", redirect("/r/5"));
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/r/5", pdf());
    // A new name gives a new stem. Under the earlier name the stored file would be replayed and
    // the redirects would never be followed.
    auto four = one(entry("四跳", doc_url("/r/1")));
    ASSERT_FALSE(four.has_value());
    EXPECT_EQ(four.error(), CourtDeliveryReason::too_many_redirects);
    EXPECT_EQ(fake_.document_requests("/r/5"), 0);

    // A redirect target is held to the same host rule as the first address: elsewhere.test is
    // neither the platform nor the storage host.
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/x/1", redirect("https://elsewhere.test/a.pdf"));
    EXPECT_EQ(one(entry("外站", doc_url("/x/1"))).error(), CourtDeliveryReason::unsafe_network_target);
    // A 302 without a Location header gives no target to check and ends with the same reason as a
    // forbidden one.
    FakeCourtPlatform::Answer no_location;
    no_location.status = 302;
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/x/2", no_location);
    EXPECT_EQ(one(entry("无地址", doc_url("/x/2"))).error(), CourtDeliveryReason::unsafe_network_target);
}

TEST_F(CourtDownload, RefusalsBeforeAnyDocumentRequest) {
    struct Case {
        std::string entry;
        CourtDeliveryReason reason;
    };
    // The first two fail on the name or format and the third has a blank address. The others each
    // break one rule for the address: no scheme, plain http, another port, another host, a
    // fragment, credentials, or a literal IP. That IP is the one the storage host resolves to, so
    // the host must match by name.
    const Case cases[] = {
        {entry("CON", doc_url("/d/a.pdf")), CourtDeliveryReason::unsafe_file_name},
        {entry("答辩状", doc_url("/d/a.pdf"), "docx"), CourtDeliveryReason::unsafe_file_name},
        {entry("空地址", "  "), CourtDeliveryReason::missing_download_url},
        {entry("非网址", "d/a.pdf"), CourtDeliveryReason::unsafe_network_target},
        {entry("明文", "http://files.court.test/d/a.pdf"), CourtDeliveryReason::unsafe_network_target},
        {entry("端口", "https://files.court.test:8443/d/a.pdf"), CourtDeliveryReason::unsafe_network_target},
        {entry("他站", "https://other.court.test/d/a.pdf"), CourtDeliveryReason::unsafe_network_target},
        {entry("片段", doc_url("/d/a.pdf#p")), CourtDeliveryReason::unsafe_network_target},
        {entry("口令", "https://user:pw@files.court.test/d/a.pdf"), CourtDeliveryReason::unsafe_network_target},
        {entry("地址", "https://198.18.0.6/d/a.pdf"), CourtDeliveryReason::unsafe_network_target},
    };
    // The document is really served, so an entry that slipped past the checks would succeed or at
    // least raise the request count.
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/a.pdf", pdf());
    for (const auto& c : cases) {
        auto r = one(c.entry);
        ASSERT_FALSE(r.has_value()) << c.entry;
        // Compares the codes rather than the enum values so that a failing case prints readable
        // text.
        EXPECT_EQ(reason_code(r.error()), reason_code(c.reason)) << c.entry;
    }
    EXPECT_EQ(fake_.all_document_requests(), 0);
    EXPECT_TRUE(files().empty());
}

TEST_F(CourtDownload, PrivateAddressIsRefused) {
    // Index 1 is the storage host because SetUp lists it second. The host name stays permitted, so
    // the refusal has to come from the address it resolves to.
    services_.network.overrides.resolve_map[1].second = "10.0.0.8";
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/a.pdf", pdf());
    EXPECT_EQ(one(entry("私网", doc_url("/d/a.pdf"))).error(), CourtDeliveryReason::unsafe_network_target);
    EXPECT_EQ(fake_.all_document_requests(), 0);
}

TEST_F(CourtDownload, TypeSizeAndMagicChecksLeaveNoFile) {
    struct Case {
        std::string name;
        FakeCourtPlatform::Answer answer;
        // Empty means that the answer is accepted and a file is stored.
        std::optional<CourtDeliveryReason> reason;
    };
    auto with = [](std::string body, std::string type, std::optional<std::uint64_t> length = std::nullopt) {
        FakeCourtPlatform::Answer a;
        a.body = std::move(body);
        a.content_type = std::move(type);
        a.declared_length = length;
        return a;
    };
    // "%PDF" is one byte short of the five-byte header %PDF-. The last case has a six-byte body
    // but declares 52'428'801 bytes, one more than 50 MiB, so it is refused on the declared length
    // and not on what arrives. The content type is compared without regard to case or parameters.
    const Case cases[] = {
        {"pdf with charset", with("%PDF-1", "application/pdf; charset=binary"), std::nullopt},
        {"octet upper", with("%PDF-2", "APPLICATION/OCTET-STREAM"), std::nullopt},
        {"html", with("%PDF-3", "text/html"), CourtDeliveryReason::invalid_pdf_content_type},
        {"four bytes", with("%PDF", "application/pdf"), CourtDeliveryReason::invalid_pdf_magic},
        {"empty", with("", "application/pdf"), CourtDeliveryReason::invalid_pdf_magic},
        {"html as octets", with("<html></html>", "application/octet-stream"), CourtDeliveryReason::invalid_pdf_magic},
        {"announced too large", with("%PDF-4", "application/pdf", 52'428'801), CourtDeliveryReason::document_too_large},
    };
    int i = 0;
    for (const auto& c : cases) {
        // The counter gives each case its own path and, below, its own document name, so no case
        // can replay a file stored by an earlier one.
        const std::string path = "/t/" + std::to_string(i++) + ".pdf";
        fake_.set_document(FakeCourtPlatform::kStorageHost, path, c.answer);
        // Accepted cases leave their files in the same folder, so a refused case is compared with
        // this snapshot and not with an empty folder.
        const auto before = files();
        auto r = one(entry("文书" + std::to_string(i), doc_url(path)));
        if (c.reason) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(reason_code(r.error()), reason_code(*c.reason)) << c.name;
            EXPECT_EQ(files(), before) << c.name;
        } else {
            ASSERT_TRUE(r.has_value()) << c.name << " " << reason_code(r.error());
            EXPECT_EQ(files().size(), before.size() + 1) << c.name;
        }
    }
}

// The bodies are 1000 and 1001 bytes against a cap of 1000, so the cap itself is still allowed.
// Both travel in one batch, which also shows that the refused document does not undo the stored
// one.
TEST_F(CourtDownload, StreamedSizeCapIsExact) {
    std::string body = "%PDF-";
    body.resize(1000, 'x');
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/big.pdf", pdf(body));
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/big2.pdf", pdf(body + "y"));
    auto policy = default_court_download_policy(services_);
    policy.max_document_bytes = 1000;
    auto l = list({entry("刚好", doc_url("/big.pdf")), entry("超出", doc_url("/big2.pdf"))});
    auto b = download_court_documents(policy, l, dir_, services_);
    ASSERT_EQ(b.succeeded.size(), 1u);
    EXPECT_EQ(b.succeeded[0].bytes, 1000u);
    ASSERT_EQ(b.failures.size(), 1u);
    EXPECT_EQ(b.failures[0].reason, CourtDeliveryReason::document_too_large);
    EXPECT_EQ(files().size(), 1u);
}

// Both threads want the same file name. One has to fetch and store it while the other waits and
// replays the result, hence differing replayed flags, equal digests and a single request.
TEST_F(CourtDownload, TwoDownloadsOfOneDocumentAtOnce) {
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/same.pdf", pdf());
    auto l = list({entry("同一份", doc_url("/d/same.pdf"))});
    auto policy = default_court_download_policy(services_);
    auto go = [&] {
        std::uint64_t batch = 0;
        return download_court_document(policy, l.documents[0], dir_, batch,
                                       std::chrono::steady_clock::now() + std::chrono::seconds(60), services_);
    };
    // launch::async forces two threads; a deferred call would run inside get() and the downloads
    // would follow each other.
    auto a = std::async(std::launch::async, go);
    auto b = std::async(std::launch::async, go);
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_NE(ra->replayed, rb->replayed);
    EXPECT_EQ(ra->sha256, rb->sha256);
    EXPECT_EQ(fake_.document_requests("/d/same.pdf"), 1);
    EXPECT_EQ(files().size(), 1u);
}

}  // namespace
}  // namespace qm::court_sms

namespace qm::court_sms {
namespace {

// A download killed mid-body leaves nothing in the folder: the body goes
// into an unnamed file that gets its name only once complete.
TEST_F(CourtDownload, KilledMidBodyLeavesOnlyCompleteFiles) {
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/done.pdf", pdf("%PDF-done"));
    // The body is 5 + 4096 = 4101 bytes and hold_after is 1024, so the child can be killed while
    // most of the body is outstanding.
    FakeCourtPlatform::Answer slow = pdf(std::string("%PDF-") + std::string(4096, 'x'));
    slow.hold_after = 1024;
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/slow.pdf", slow);
    // Listed before the fork, so the child does nothing but download. The order matters too: the
    // complete document comes first and must be stored by the time slow.pdf is requested.
    auto l = list({entry("完整", doc_url("/d/done.pdf")), entry("慢", doc_url("/d/slow.pdf"))});
    // A separate process is needed because SIGKILL leaves no chance for destructors or cleanup
    // code to run.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end through _exit, since returning would run the fixture's TearDown and
    // delete the folder the parent is about to inspect.
    if (child == 0) {
        run(l, dir_);
        ::_exit(0);
    }
    while (fake_.document_requests("/d/slow.pdf") == 0) std::this_thread::yield();
    ::kill(child, SIGKILL);
    // Waiting for the child before reading the folder rules out that it is still changing files.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Proves that the child died from the signal and did not finish the batch and exit by itself.
    EXPECT_TRUE(WIFSIGNALED(status));
    const auto left = files();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("完整-")) << left[0];
}

}  // namespace
}  // namespace qm::court_sms
