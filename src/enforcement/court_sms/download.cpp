/*
 * Fetches court documents one at a time and stores each as a PDF. The batch function vets the
 * folder and the listing, then hands each document a deadline and a shared byte counter. The
 * single download first looks for a stored copy, then follows redirects in a loop where each hop
 * gets a fresh sink that checks the head, hashes the body and writes it to a temporary file. The
 * file gets its name, built with the digest, only after the body has passed its checks and been
 * synced. A lock per folder and document spans all of this.
 */
#include "enforcement/court_sms/download.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <mutex>

#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::court_sms {
namespace fs = std::filesystem;
namespace {

using Reason = CourtDeliveryReason;
using Clock = std::chrono::steady_clock;

// Sticks at the largest value instead of wrapping, since a wrapped sum would look small and slip
// under the size caps.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Two downloads of one document into one folder run one after the other;
// the registry keeps weak references, so a lock lives while it is used.
std::shared_ptr<std::mutex> document_lock(const fs::path& folder, const std::string& document_ref) {
    static std::mutex registry_mutex;
    static std::map<std::pair<std::string, std::string>, std::weak_ptr<std::mutex>> registry;
    std::lock_guard guard(registry_mutex);
    // The normal form makes a/./b and a/b one key, but it is worked out from the text alone, so
    // links are not followed. An entry whose lock has expired stays in the map and gets a fresh
    // mutex on the next call.
    auto& slot = registry[{folder.lexically_normal().string(), document_ref}];
    if (auto alive = slot.lock()) return alive;
    auto fresh = std::make_shared<std::mutex>();
    slot = fresh;
    return fresh;
}

// "+digits" or "digits" that fit 64 bits; anything else counts as absent.
std::optional<std::uint64_t> plain_content_length(const std::string* text) {
    if (!text) return std::nullopt;
    std::string_view t = *text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap: after 1844674407370955161 a final 5
        // still fits 64 bits, while a 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The temporary file of one download, created in the destination folder.
// On Linux it is an unnamed file (O_TMPFILE) that gets a name only when it
// is linked under its final one, so a crash or a kill leaves nothing
// behind; where the file system cannot do that, a hidden named file is
// used and removed on every failure.
class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!named_.empty() && !committed_) ::unlinkat(dir_, named_.c_str(), 0);
        if (dir_ >= 0) ::close(dir_);
    }

    std::expected<void, Reason> create(const fs::path& folder) {
        dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_ < 0) return std::unexpected(Reason::io_failure);
        // The folder opened must still be the vetted one (not swapped for a link).
        struct stat opened{}, vetted{};
        // Compares device and inode of the open handle with what the path names now. Creating and
        // naming the file then work relative to the handle, so a later change of the path does not
        // redirect them.
        if (::fstat(dir_, &opened) != 0 || ::lstat(folder.c_str(), &vetted) != 0 || opened.st_dev != vetted.st_dev ||
            opened.st_ino != vetted.st_ino)
            return std::unexpected(Reason::unsafe_destination);
        fd_ = ::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd_ >= 0) return {};
        named_ = ".court-" + core::new_uuid_v4() + ".partial";
        fd_ = ::openat(dir_, named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            // An empty name keeps the destructor from removing a file that this object did not
            // create.
            named_.clear();
            return std::unexpected(Reason::io_failure);
        }
        return {};
    }

    bool write_all(std::string_view bytes) {
        // A write may take only part of the bytes, so the rest is offered again. An interrupted
        // call is repeated, and a result of zero counts as failure so the loop cannot spin.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool sync() { return ::fsync(fd_) == 0; }

    // Gives the file its final name; fails with EEXIST when that name is taken.
    int link_as(const std::string& name) {
        int rc;
        // An unnamed file has no path to link from, so its descriptor's entry under /proc is
        // followed to reach it, which needs /proc to be mounted. Both branches refuse a taken name
        // instead of replacing it, and the caller relies on that to notice an existing file.
        if (named_.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd_);
            rc = ::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            rc = ::renameat2(dir_, named_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE);
        }
        if (rc != 0) return errno;
        committed_ = true;
        ::fsync(dir_);
        return 0;
    }

private:
    int dir_ = -1;
    int fd_ = -1;
    std::string named_;
    bool committed_ = false;
};

// Reads one response: refuses a non-2xx body, checks the type and the
// announced length before anything is written, then hashes and writes each
// chunk within the caps.
class DocumentSink final : public CourtBodySink {
public:
    DocumentSink(const CourtDownloadPolicy& p, const fs::path& folder, std::uint64_t& batch)
        : policy_(p), folder_(folder), batch_(batch) {}

    bool head(const CourtResponseHead& h) override {
        status_ = h.status;
        // Refuses the body without setting a reason, so the caller must look at the status before
        // it asks for the failure.
        if (h.status < 200 || h.status > 299) return false;
        if (!check_pdf_content_type(h)) return fail(Reason::invalid_pdf_content_type);
        // An absent or unreadable length is no error, because chunk counts the real bytes against
        // the same caps.
        if (auto length = plain_content_length(h.header("content-length"))) {
            if (*length > policy_.max_document_bytes) return fail(Reason::document_too_large);
            if (saturating_add(batch_, *length) > policy_.max_batch_bytes) return fail(Reason::batch_too_large);
        }
        if (auto made = file_.create(folder_); !made) return fail(made.error());
        opened_ = true;
        return true;
    }

    bool chunk(std::string_view bytes) override {
        if (!opened_) return false;
        // Both counters grow before the caps are tested, so a chunk that would pass a cap is not
        // written. A document of exactly the cap is accepted. Bytes added to the batch stay
        // counted even when this download fails.
        bytes_ = saturating_add(bytes_, bytes.size());
        batch_ = saturating_add(batch_, bytes.size());
        if (bytes_ > policy_.max_document_bytes) return fail(Reason::document_too_large);
        if (batch_ > policy_.max_batch_bytes) return fail(Reason::batch_too_large);
        // The first five bytes may come in pieces: after a chunk of three, the next one adds at
        // most two.
        if (lead_.size() < 5) lead_.append(bytes.substr(0, 5 - lead_.size()));
        hasher_.update(bytes);
        if (!file_.write_all(bytes)) return fail(Reason::io_failure);
        return true;
    }

    int status() const { return status_; }
    const std::optional<Reason>& failure() const { return failure_; }
    bool opened() const { return opened_; }
    const std::string& lead() const { return lead_; }
    std::uint64_t bytes() const { return bytes_; }
    core::Sha256Hasher& hasher() { return hasher_; }
    TempFile& file() { return file_; }

private:
    bool fail(Reason r) {
        failure_ = r;
        return false;
    }

    const CourtDownloadPolicy& policy_;
    const fs::path& folder_;
    std::uint64_t& batch_;
    TempFile file_;
    core::Sha256Hasher hasher_;
    std::string lead_;
    std::uint64_t bytes_ = 0;
    int status_ = 0;
    bool opened_ = false;
    std::optional<Reason> failure_;
};

// Compares whole names without regard to ASCII case, so a subdomain of a listed host does not
// pass, and an empty entry matches nothing.
bool allowed_host(const CourtDownloadPolicy& policy, const std::string& host) {
    const std::string lower = core::ascii_lower(host);
    for (const auto& h : policy.download_hosts)
        if (!h.empty() && core::ascii_lower(h) == lower) return true;
    return false;
}

// Two passes, so a public address wins wherever it stands in the list and the benchmarking range
// is only a fallback. An empty list, or one with neither kind, is refused.
std::expected<std::string, Reason> choose_address(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses)
        if (is_public_address(a)) return a;
    for (const auto& a : addresses)
        if (is_benchmarking_range_address(a)) return a;
    return std::unexpected(Reason::unsafe_network_target);
}

CourtDownloadResult result_of(const CourtDocument& d, const ExistingDownload& e, bool replayed) {
    return CourtDownloadResult{d.document_ref, e.file_name, "application/pdf", e.bytes, e.sha256, replayed};
}

std::string_view yes(bool b) { return b ? "true" : "false"; }

}  // namespace

// Drops parameters and case first: "Application/PDF; charset=binary" is read as application/pdf.
// The generic application/octet-stream passes too, since the first bytes of the body are tested
// after the download.
bool check_pdf_content_type(const CourtResponseHead& head) {
    const std::string* value = head.header("content-type");
    if (!value) return false;
    std::string_view t = *value;
    t = core::trim_unicode_whitespace(t.substr(0, t.find(';')));
    if (t.empty()) return false;
    const std::string lower = core::ascii_lower(t);
    for (std::string_view ok : {"application/pdf", "application/x-pdf", "application/acrobat", "applications/vnd.pdf",
                                "application/octet-stream"})
        if (lower == ok) return true;
    return false;
}

CourtDownloadPolicy default_court_download_policy(const CourtSmsServices& services) {
    CourtDownloadPolicy p;
    p.transport = transport_of(services);
    p.download_hosts = {services.network.platform_host};
    if (!services.network.storage_host.empty()) p.download_hosts.push_back(services.network.storage_host);
    return p;
}

std::expected<CourtDownloadResult, Reason> download_court_document(const CourtDownloadPolicy& policy,
                                                                   const CourtDocument& document, const fs::path& folder,
                                                                   std::uint64_t& batch_bytes, Clock::time_point deadline,
                                                                   const CourtSmsServices& services) {
    auto lock = document_lock(folder, document.document_ref);
    std::lock_guard held(*lock);

    const std::string stem = QM_TRY(court_document_file_stem(document.doc.c_wsmc, document.doc.c_wjgs,
                                                                   document.document_ref));
    // Three outcomes: an error ends the download, a found file is returned as replayed, and an
    // empty value goes on to the network. This stands before the link check, so a stored document
    // is answered even when its link is blank.
    auto earlier = find_replayable_download(folder, stem, policy.max_document_bytes);
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier) return result_of(document, **earlier, true);

    std::string url(core::trim_unicode_whitespace(document.doc.wjlj));
    if (url.empty()) return std::unexpected(Reason::missing_download_url);
    if (!core::parse_url_shape(url) || url.find("://") == std::string::npos)
        return std::unexpected(Reason::unsafe_network_target);

    // Each pass is one hop, and a redirect target goes through the same URL, host and address
    // checks as the first link.
    for (unsigned redirects = 0;;) {
        auto shape = core::parse_url_shape(url);
        if (!shape || shape->scheme != "https" || shape->has_userinfo || shape->has_fragment ||
            shape->port.value_or(0) != 443 || shape->host.empty() || !allowed_host(policy, shape->host))
            return std::unexpected(Reason::unsafe_network_target);
        auto addresses = policy.transport->resolve(shape->host, 443);
        if (!addresses) return std::unexpected(addresses.error());
        auto address = choose_address(*addresses);
        if (!address) return std::unexpected(address.error());

        // Worked out anew for each hop, because all hops share one deadline: with 90 s in total
        // and 80 s used, the next request gets 10 s. Less than a millisecond left is cut to zero
        // and counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(Reason::request_timed_out);
        CourtRequest req;
        req.url = url;
        req.method = "GET";
        req.connect_timeout = policy.connect_timeout;
        req.total_timeout = std::min(policy.request_timeout, left);
        // Hands over the vetted address, since resolving the name a second time could give a
        // different answer.
        req.address = *address;
        req.port = 443;
        // Lives for one hop: on each return or continue its file is closed and, unless it was
        // linked, discarded.
        DocumentSink sink(policy, folder, batch_bytes);
        auto sent = policy.transport->send(req, sink);
        if (!sent) return std::unexpected(sent.error());
        const int status = sent->head.status;
        if (status >= 300 && status <= 399) {
            // With the default of three, the fourth redirect is refused, so at most four requests
            // go out.
            if (redirects >= policy.max_redirects) return std::unexpected(Reason::too_many_redirects);
            const std::string* location = sent->head.header("location");
            if (!location) return std::unexpected(Reason::unsafe_network_target);
            auto next = core::resolve_url_reference(url, *location);
            if (!next) return std::unexpected(Reason::unsafe_network_target);
            url = *next;
            ++redirects;
            continue;
        }
        if (status < 200 || status > 299) {
            court_log(services, "[court-sms] stage=download_fetch outcome=http_status http_status=" +
                                    std::to_string(status) + " host=" + shape->host +
                                    " redirects=" + std::to_string(redirects));
            return std::unexpected(Reason::http_status);
        }
        // The sink's own reason comes first because it is exact; a stop without one, or a body for
        // which no file was opened, is reported as a transport problem.
        if (sink.failure()) return std::unexpected(*sink.failure());
        if (sent->stopped || !sink.opened()) return std::unexpected(Reason::transport_unavailable);
        if (sink.lead() != "%PDF-") return std::unexpected(Reason::invalid_pdf_magic);
        // Synced before it is named, so the final name does not appear for content that has not
        // been flushed.
        if (!sink.file().sync()) return std::unexpected(Reason::io_failure);
        const std::string digest = sink.hasher().finish_hex();
        const std::string name = QM_TRY(court_document_file_name(stem, digest));
        const fs::path destination = folder / name;
        if (auto ok = check_download_destination(folder, destination); !ok) return std::unexpected(ok.error());
        const int linked = sink.file().link_as(name);
        if (linked == 0)
            return CourtDownloadResult{document.document_ref, name, "application/pdf", sink.bytes(), digest, false};
        // Only a taken name gets a second look: the file there must pass verification against this
        // digest and is then returned as replayed, while the new copy is dropped.
        if (linked != EEXIST) return std::unexpected(Reason::unsafe_destination);
        auto existing = verify_existing_download(folder, destination, name, digest, policy.max_document_bytes);
        if (!existing) return std::unexpected(existing.error());
        return result_of(document, *existing, true);
    }
}

CourtDownloadBatch download_court_documents(const CourtDownloadPolicy& policy, const CourtSmsListing& listing,
                                            const fs::path& folder, const CourtSmsServices& services) {
    CourtDownloadBatch batch;
    const std::size_t n = listing.documents.size();
    court_log(services, "[court-sms] stage=download begin docs=" + std::to_string(n));
    // Serves the checks before the loop, when no document has been tried, and gives each the same
    // reason. The status is set by hand because an empty listing adds no failures and would read
    // as succeeded under the rule at the end.
    auto fail_all = [&](Reason r) {
        for (std::size_t i = 0; i < n; ++i)
            batch.failures.push_back({listing.documents[i].document_ref, court_display_name(listing.documents[i].doc.c_wsmc), r});
        batch.status = "failed";
        return batch;
    };
    auto root = check_download_root(folder);
    if (!root) {
        court_log(services, "[court-sms] stage=download outcome=root_rejected reason=" + std::string(reason_code(root.error())));
        return fail_all(root.error());
    }
    if (!listing.has_link || n == 0) {
        court_log(services, "[court-sms] stage=download outcome=aborted reason=unsupported_message has_link=" +
                                std::string(yes(listing.has_link)) + " docs=" + std::to_string(n));
        return fail_all(Reason::unsupported_message);
    }
    if (n > kMaxCourtDocuments) {
        court_log(services, "[court-sms] stage=download outcome=aborted reason=too_many_documents docs=" + std::to_string(n));
        return fail_all(Reason::too_many_documents);
    }
    // One counter for the whole batch. With the default caps and 190 MiB received, a document
    // announcing 20 MiB is refused before its bytes are counted, and a later one of 5 MiB still
    // fits under 200 MiB.
    std::uint64_t batch_bytes = 0;
    const auto batch_deadline = Clock::now() + policy.batch_timeout;
    for (std::size_t i = 0; i < n; ++i) {
        const CourtDocument& doc = listing.documents[i];
        auto failure_of = [&](Reason r) {
            return CourtDownloadFailure{doc.document_ref, court_display_name(doc.doc.c_wsmc), r};
        };
        const auto now = Clock::now();
        if (now >= batch_deadline) {
            for (std::size_t j = i; j < n; ++j)
                batch.failures.push_back({listing.documents[j].document_ref,
                                          court_display_name(listing.documents[j].doc.c_wsmc), Reason::request_timed_out});
            break;
        }
        // Whichever limit ends first sets the deadline. With the defaults, 540 s into the batch 60
        // s remain, so the batch deadline applies; at 500 s the document gets its full 90 s.
        const bool budget_bound = batch_deadline - now <= policy.request_timeout;
        const auto doc_deadline = budget_bound ? batch_deadline : now + policy.request_timeout;
        auto r = download_court_document(policy, doc, *root, batch_bytes, doc_deadline, services);
        if (r) {
            court_log(services, "[court-sms] stage=download_one outcome=ok index=" + std::to_string(i) +
                                    " bytes=" + std::to_string(r->bytes) + " replayed=" + std::string(yes(r->replayed)));
            batch.succeeded.push_back(std::move(*r));
            continue;
        }
        // All three must hold, so a document that runs into its own limit while the batch still
        // has time fails alone and the next one is tried.
        if (r.error() == Reason::request_timed_out && budget_bound && Clock::now() >= batch_deadline) {
            // The batch's budget ran out during this document: it and every later one time out.
            for (std::size_t j = i; j < n; ++j)
                batch.failures.push_back({listing.documents[j].document_ref,
                                          court_display_name(listing.documents[j].doc.c_wsmc), Reason::request_timed_out});
            break;
        }
        court_log(services, "[court-sms] stage=download_one outcome=failed index=" + std::to_string(i) +
                                " reason=" + std::string(reason_code(r.error())) +
                                " retryable=" + std::string(yes(reason_retryable(r.error()))));
        batch.failures.push_back(failure_of(r.error()));
    }
    court_log(services, "[court-sms] stage=download finished requested=" + std::to_string(n) +
                            " succeeded=" + std::to_string(batch.succeeded.size()) +
                            " failed=" + std::to_string(batch.failures.size()));
    // Each document has landed in exactly one of the two lists, and there is at least one here, so
    // no failures means that all succeeded.
    batch.status = batch.failures.empty() ? "succeeded" : batch.succeeded.empty() ? "failed" : "partial";
    return batch;
}

core::Json download_result_to_json(const CourtDownloadResult& r) {
    core::Json j = core::Json::object();
    j["document_ref"] = r.document_ref;
    j["file_name"] = r.file_name;
    j["media_type"] = r.media_type;
    j["bytes"] = r.bytes;
    j["sha256"] = r.sha256;
    j["replayed"] = r.replayed;
    return j;
}

// Both lists are written as arrays even when empty. Whether a failure can be retried is derived
// from its reason here, not stored in the batch.
core::Json download_batch_to_json(const CourtDownloadBatch& b) {
    core::Json j = core::Json::object();
    j["status"] = b.status;
    core::Json ok = core::Json::array();
    for (const auto& r : b.succeeded) ok.push_back(download_result_to_json(r));
    j["succeeded"] = std::move(ok);
    core::Json failed = core::Json::array();
    for (const auto& f : b.failures) {
        core::Json one = core::Json::object();
        one["document_ref"] = f.document_ref;
        one["display_name"] = f.display_name;
        one["reason_code"] = std::string(reason_code(f.reason));
        one["retryable"] = reason_retryable(f.reason);
        failed.push_back(std::move(one));
    }
    j["failures"] = std::move(failed);
    return j;
}

}  // namespace qm::court_sms
