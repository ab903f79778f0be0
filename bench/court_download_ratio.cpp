// Saving the documents of one court delivery into a folder against a bare
// libcurl loop doing the same work: 64 PDFs of 1 MiB from the HTTPS
// platform stand-in on 127.0.0.1, each fetched over its own connection
// pinned like ours, hashed, synced and renamed into place. One run of
// each, ours first; the goal is ours at most 1.3 times the bare loop.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/core/hash.h"
#include "enforcement/court_sms/download.h"
#include "fakes/fake_court_platform.h"

namespace {
namespace fs = std::filesystem;
using qm::testing::FakeCourtPlatform;

// Registers generated PDFs with a local fake platform, lets the program's downloader fetch them
// all, then fetches the same links with a plain libcurl loop and prints the ratio of the two
// times. The listing built at the start drives both sides, and both trust the fake's certificate
// authority and are redirected to its port. A warm-up fetch has to succeed before the first clock
// starts. A failed fetch on either side ends the run without a ratio.
constexpr int kDocs = 64;
// 1,048,576 bytes a document, so each side moves 64 MiB in all.
constexpr std::size_t kBytes = 1 << 20;

// The state of one bare transfer, handed to the write callback. The hasher takes in the body chunk
// by chunk, so its digest is complete only once the transfer has ended.
struct Bare {
    int fd = -1;
    qm::core::Sha256Hasher hasher;
};

// libcurl calls this once for each chunk it receives. Returning a count other than size * n makes
// it abort the transfer with an error, so a short write returns 0 on purpose.
std::size_t bare_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* b = static_cast<Bare*>(user);
    b->hasher.update(data, size * n);
    return ::write(b->fd, data, size * n) == static_cast<ssize_t>(size * n) ? size * n : 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    FakeCourtPlatform fake;
    if (!fake.ok()) {
        std::fprintf(stderr, "court_download_ratio: no test certificate authority\n");
        return 1;
    }
    std::string body = "%PDF-1.7\n";
    // Keeps the nine header bytes and pads with x to exactly kBytes.
    body.resize(kBytes, 'x');
    qm::court_sms::CourtSmsServices services;
    services.network.platform_host = FakeCourtPlatform::kPlatformHost;
    services.network.storage_host = FakeCourtPlatform::kStorageHost;
    services.network.overrides.resolve_map = {{FakeCourtPlatform::kStorageHost, "198.18.0.6"}};
    services.network.overrides.connect_map = {{"198.18.0.6:443", "127.0.0.1:" + std::to_string(fake.port())}};
    services.network.overrides.ca_file = fake.ca_file();
    // Log lines are discarded, so printing them adds nothing to the timed part.
    services.log = [](std::string) {};
    qm::court_sms::CourtSmsListing listing;
    listing.has_link = true;
    listing.delivery_ref = std::string(64, 'a');
    for (int i = 0; i < kDocs; ++i) {
        FakeCourtPlatform::Answer a;
        a.body = body;
        // The header fills bytes 0 to 8, so changing byte 10 leaves the PDF signature intact.
        a.body[10] = static_cast<char>('A' + i % 26);  // each document its own content
        a.content_type = "application/pdf";
        const std::string path = "/d/" + std::to_string(i) + ".pdf";
        fake.set_document(FakeCourtPlatform::kStorageHost, path, a);
        qm::court_sms::CourtDocument d;
        d.document_ref = qm::core::sha256_hex("doc" + std::to_string(i));
        d.doc.c_wsmc = "文书" + std::to_string(i);
        // The link names the same host and path that was just registered, and the bare loop later
        // reads it from the listing, so both sides request identical URLs.
        d.doc.wjlj = std::string("https://") + FakeCourtPlatform::kStorageHost + path;
        listing.documents.push_back(d);
    }
    // mkdtemp writes the final name over the X characters, which is why this is a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/qm-court-bench-XXXXXX";
    const fs::path root = fs::canonical(::mkdtemp(tmpl));
    fs::create_directories(root / "ours");
    fs::create_directories(root / "bare");

    // Both sides start warm: the TLS library and libcurl set up, and the
    // stand-in past its first connection, so neither pays for start-up.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // libcurl's form is host:port:connect-host:connect-port. Only the socket goes elsewhere; the
    // certificate is still checked against the host name in the URL.
    const std::string connect_to = std::string(FakeCourtPlatform::kStorageHost) + ":443:127.0.0.1:" + std::to_string(fake.port());
    {
        FakeCourtPlatform::Answer warm;
        warm.body = "%PDF-warm";
        warm.content_type = "application/pdf";
        fake.set_document(FakeCourtPlatform::kStorageHost, "/warm.pdf", warm);
        CURL* easy = curl_easy_init();
        curl_slist* connect = curl_slist_append(nullptr, connect_to.c_str());
        const std::string url = std::string("https://") + FakeCourtPlatform::kStorageHost + "/warm.pdf";
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect);
        curl_easy_setopt(easy, CURLOPT_CAINFO, fake.ca_file().c_str());
        // An empty string turns proxies off, including those set in environment variables, which
        // could otherwise take the request away from loopback.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        // The plus turns the lambda into a plain function pointer, which a variadic call such as
        // curl_easy_setopt needs. Reporting all bytes as taken discards the body.
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
        const CURLcode rc = curl_easy_perform(easy);
        curl_slist_free_all(connect);
        curl_easy_cleanup(easy);
        if (rc != CURLE_OK) {
            std::fprintf(stderr, "court_download_ratio: warm-up fetch failed: %s\n", curl_easy_strerror(rc));
            return 1;
        }
    }

    const auto ours_start = std::chrono::steady_clock::now();
    const auto batch = qm::court_sms::download_court_documents(qm::court_sms::default_court_download_policy(services),
                                                               listing, root / "ours", services);
    const double ours = seconds_since(ours_start);
    // A batch that did not fully succeed may have done less work, so its time would not be
    // comparable.
    if (batch.status != "succeeded") {
        std::fprintf(stderr, "court_download_ratio: our batch %s\n", batch.status.c_str());
        fs::remove_all(root);
        return 1;
    }

    const auto bare_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDocs; ++i) {
        // A new handle for each document means no connection is reused, so each fetch pays for its
        // own TCP and TLS handshake.
        CURL* easy = curl_easy_init();
        curl_slist* connect = curl_slist_append(nullptr, connect_to.c_str());
        const fs::path tmp = root / "bare" / (".part" + std::to_string(i));
        Bare b;
        b.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        curl_easy_setopt(easy, CURLOPT_URL, listing.documents[i].doc.wjlj.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect);
        curl_easy_setopt(easy, CURLOPT_CAINFO, fake.ca_file().c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bare_write);
        // b lives until the end of this iteration, so the pointer stays valid for the whole
        // transfer.
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &b);
        const CURLcode rc = curl_easy_perform(easy);
        ::fsync(b.fd);
        ::close(b.fd);
        // The file name contains the content hash, which is known only after the last byte; hence
        // the temporary name first and the rename within the same folder.
        const fs::path final_path = root / "bare" / (std::to_string(i) + "-" + b.hasher.finish_hex() + ".pdf");
        ::rename(tmp.c_str(), final_path.c_str());
        curl_slist_free_all(connect);
        curl_easy_cleanup(easy);
        // Checked only after the descriptor, list and handle have been released, so the early
        // return leaks none of them.
        if (rc != CURLE_OK) {
            std::fprintf(stderr, "court_download_ratio: bare fetch failed: %s\n", curl_easy_strerror(rc));
            fs::remove_all(root);
            return 1;
        }
    }
    // Taken before the folder is deleted, so the time includes every sync and rename but no
    // cleanup.
    const double bare = seconds_since(bare_start);
    fs::remove_all(root);
    const double ratio = ours / bare;
    // A missed goal shows only in this line; the exit code stays 0, and 1 is kept for runs that
    // could not be measured.
    std::printf("court documents to a folder: %d x 1 MiB, ours %.3f s, bare libcurl %.3f s, ratio %.2f (goal <= 1.30) %s\n",
                kDocs, ours, bare, ratio, ratio <= 1.30 ? "met" : "NOT MET");
    return 0;
}
