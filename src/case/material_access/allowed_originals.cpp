/*
 * Gives files a route under a random token and answers GET and HEAD requests on it. Granting a
 * file stores its open descriptor and content type; serving looks the token up, checks that the
 * file is unchanged and answers with a buffered body, a byte range or a stream. One mutex guards
 * the entry map and the list of grant order, and is held only for the lookup, so reading a file
 * does not block other requests.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/stat.h>

#include "foundation/core/ids.h"
#include "case/material_access/material_access.h"

namespace qm::material_access {
namespace {

// Judges by the text after the last dot, with ASCII capitals lowered: "A.PDF" is application/pdf,
// while a name without a dot gets the generic type.
std::string content_type_of(std::string_view name) {
    const auto dot = name.rfind('.');
    std::string ext = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == "pdf") return "application/pdf";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "bmp") return "image/bmp";
    if (ext == "tif" || ext == "tiff") return "image/tiff";
    if (ext == "txt" || ext == "md" || ext == "csv") return "text/plain; charset=utf-8";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "wav") return "audio/wav";
    if (ext == "m4a") return "audio/mp4";
    if (ext == "mp4") return "video/mp4";
    return "application/octet-stream";
}

// The whole text must be a number. from_chars stops at the first other character, so "12x" fails
// the end check, and a value too large for 64 bits fails through ec.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Both ends are included, as in the header, so 0 to 99 is 100 bytes.
struct ByteRange {
    uint64_t first = 0, last = 0;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; none for a header we do
// not serve as a range (several ranges are answered whole), and an
// unsatisfiable one as first > last.
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size, bool& unsatisfiable) {
    unsatisfiable = false;
    constexpr std::string_view kUnit = "bytes=";
    if (!header.starts_with(kUnit)) return std::nullopt;
    header.remove_prefix(kUnit.size());
    if (header.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = header.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto a = header.substr(0, dash), b = header.substr(dash + 1);
    if (a.empty()) {
        auto n = parse_u64(b);
        if (!n) return std::nullopt;
        if (*n == 0 || size == 0) {
            unsatisfiable = true;
            return std::nullopt;
        }
        // With 2000 bytes, "bytes=-500" gives 1500 to 1999. The cap at size keeps the unsigned
        // subtraction from wrapping when more bytes are asked for than exist.
        const uint64_t len = std::min(*n, size);
        return ByteRange{size - len, size - 1};
    }
    auto first = parse_u64(a);
    if (!first) return std::nullopt;
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        auto l = parse_u64(b);
        // A reversed range such as "5-2" counts as malformed, so the flag stays false and the
        // header is ignored.
        if (!l || *l < *first) return std::nullopt;
        last = std::min(*l, last);
    }
    // With 100 bytes, "bytes=99-" gives the last byte and "bytes=100-" is unsatisfiable. An empty
    // file always ends here, since first is at least 0. The flag is what separates this from an
    // ignored header, as both return no range.
    if (*first >= size) {
        unsatisfiable = true;
        return std::nullopt;
    }
    return ByteRange{*first, last};
}

AllowedOriginals::Response error_response(int status, std::string text) {
    AllowedOriginals::Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
}

}  // namespace

std::string AllowedOriginals::allow(VerifiedOriginal original, std::string_view display_file_name) {
    const std::string token = core::new_uuid_v4();
    Entry e{std::make_shared<VerifiedOriginal>(std::move(original)), content_type_of(display_file_name)};
    std::lock_guard lock(mu_);
    entries_.emplace(token, std::move(e));
    order_.push_back(token);
    // Each grant holds a descriptor open; a long session must not run out.
    while (order_.size() > kMaxAllowed) {
        // Drops the oldest grant from map and list together. A request already serving it holds
        // its own shared pointer, so the descriptor closes once that request is done.
        entries_.erase(order_.front());
        order_.erase(order_.begin());
    }
    return std::string(kRoutePrefix) + token + "/original";
}

// These entries are not put in order_, so the cap on grants never evicts them. The caller has to
// revoke the returned route, or the descriptor stays open as long as this object lives.
std::expected<std::string, std::string> AllowedOriginals::allow_until_revoked(const std::filesystem::path& file,
                                                                             std::string_view display_file_name) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    // Asks the descriptor and not the path, so the type and the recorded details belong to the
    // file actually opened.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    const std::string token = core::new_uuid_v4();
    Entry e{std::make_shared<VerifiedOriginal>(verified_original_of(std::move(fd), st, file, std::string())),
            content_type_of(display_file_name), true};
    std::lock_guard lock(mu_);
    entries_.emplace(token, std::move(e));
    return std::string(kRoutePrefix) + token + "/original";
}

// Takes the route as it was returned and cuts the token out between the prefix and the next slash.
// An unknown token changes nothing, and for a grant that is not in order_ the second erase finds
// nothing.
void AllowedOriginals::revoke(std::string_view route) {
    if (!route.starts_with(kRoutePrefix)) return;
    std::string_view rest = route.substr(kRoutePrefix.size());
    const std::string token(rest.substr(0, rest.find('/')));
    std::lock_guard lock(mu_);
    entries_.erase(token);
    std::erase(order_, token);
}

size_t AllowedOriginals::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

AllowedOriginals::Response AllowedOriginals::serve(std::string_view path, std::string_view method,
                                                   std::optional<std::string_view> range) const {
    if (!path.starts_with(kRoutePrefix)) return error_response(404, "not found");
    std::string_view rest = path.substr(kRoutePrefix.size());
    const std::string token(rest.substr(0, rest.find('/')));
    std::shared_ptr<VerifiedOriginal> original;
    std::string content_type;
    {
        // The shared pointer is copied under the lock, so a revoke or an eviction during the read
        // cannot close the descriptor in use.
        std::lock_guard lock(mu_);
        auto it = entries_.find(token);
        if (it == entries_.end()) return error_response(404, "not found");
        original = it->second.original;
        content_type = it->second.content_type;
    }
    if (method != "GET" && method != "HEAD") return error_response(405, "method not allowed");
    // The descriptor is the checked file; a file written over in place since
    // then is no longer the original that was allowed.
    struct stat st {};
    if (::fstat(original->fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != original->byte_size ||
        st.st_mtim.tv_sec != original->mtime_sec || st.st_mtim.tv_nsec != original->mtime_nsec) {
        return error_response(410, "原件在允许显示后已变化，请重新打开");
    }
    const uint64_t size = original->byte_size;
    Response r;
    r.content_type = content_type;
    r.headers.emplace_back("Accept-Ranges", "bytes");
    ByteRange span{0, size == 0 ? 0 : size - 1};
    bool partial = false;
    if (range) {
        bool unsatisfiable = false;
        auto parsed = parse_range(*range, size, unsatisfiable);
        if (unsatisfiable) {
            auto e = error_response(416, "range not satisfiable");
            e.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return e;
        }
        // parse_range gives no range for an empty file, so a partial answer has at least one byte.
        // The cut keeps first and moves last, so Content-Range below names the piece really sent.
        if (parsed) {
            span = *parsed;
            partial = true;
            // Long ranges are answered in pieces; the reader asks for the rest.
            if (span.last - span.first + 1 > kMaxBufferedBody) span.last = span.first + kMaxBufferedBody - 1;
        }
    }
    // The span of an empty file is 0 to 0, which would count as one byte, hence the separate case.
    const uint64_t length = size == 0 ? 0 : span.last - span.first + 1;
    r.status = partial ? 206 : 200;
    if (partial) {
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                                    std::to_string(span.last) + "/" + std::to_string(size));
    }
    r.headers.emplace_back("Content-Length", std::to_string(length));
    if (method == "HEAD") return r;
    // Only whole answers can be this long, since ranges were cut to the limit above.
    if (!partial && length > kMaxBufferedBody) {
        // Opening through /proc gives a new file description with its own offset starting at 0. A
        // duplicated descriptor would share its offset with other streams of the same file.
        const std::string self = "/proc/self/fd/" + std::to_string(original->fd.get());
        const int fresh = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (fresh < 0) return error_response(410, "原件在允许显示后已变化，请重新打开");
        struct stat again {};
        if (::fstat(fresh, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
            ::close(fresh);
            return error_response(410, "原件在允许显示后已变化，请重新打开");
        }
        r.stream = std::make_shared<platform::UniqueFd>(fresh);
        r.stream_length = length;
        return r;
    }
    r.body.resize(static_cast<size_t>(length));
    uint64_t done = 0;
    // pread may return less than asked, so the loop continues from done. It leaves the shared
    // offset alone, which lets several requests read one descriptor. Zero bytes here means that
    // the file got shorter, and the promised Content-Length could no longer be met.
    while (done < length) {
        const ssize_t n = ::pread(original->fd.get(), r.body.data() + done, static_cast<size_t>(length - done),
                                  static_cast<off_t>(span.first + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return error_response(410, "原件在允许显示后已变化，请重新打开");
        done += static_cast<uint64_t>(n);
    }
    return r;
}

}  // namespace qm::material_access
