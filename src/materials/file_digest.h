// SHA-256 for the inventory's hot paths (every file of every walk): the
// digest algorithm is fetched from the crypto library once per process and
// one context is reused per thread, instead of a fresh implicit fetch for
// every file. One digest at a time per thread. Private to this module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct timespec;

namespace qm::materials::detail {

class FileDigest {
public:
    FileDigest();  // starts a digest on this thread's context
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;
    void update(const void* data, size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    std::string finish_hex();  // 64 lower-case hex digits
};

// RFC 3339 UTC text with "+00:00" and the fewest of 0, 3, 6 or 9 fraction
// digits that are exact, as core's formatter writes it.
std::string rfc3339_utc(const struct timespec& ts);
std::string now_rfc3339_utc();

}  // namespace qm::materials::detail
