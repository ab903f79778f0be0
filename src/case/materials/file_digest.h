// SHA-256 for the inventory's hot paths (every file of every walk): the
// digest algorithm is fetched from the crypto library once per process and
// one context is reused per thread, instead of a fresh implicit fetch for
// every file. One digest at a time per thread. Private to this module.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "case/materials/regular_file.h"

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

// SHA-256 of a regular file's bytes, as 64 lower-case hex digits, or the
// error's text. The open never waits, and anything but a regular file is
// refused rather than read. Links are followed: a caller may name an
// already verified descriptor by its /proc/self/fd path.
std::expected<std::string, std::string> sha256_regular_file_hex(const std::filesystem::path& path);

// RFC 3339 UTC text with "+00:00" and the fewest of 0, 3, 6 or 9 fraction
// digits that are exact, as core's formatter writes it.
std::string rfc3339_utc(const struct timespec& ts);
std::string now_rfc3339_utc();

}  // namespace qm::materials::detail
