// Reads of an original through the one descriptor that was checked, shared
// by the case-material and the workbench access: each caller puts its own
// texts on the failures.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace qm::material_access {

enum class DescriptorReadFailure { read_failed, count_overflow };

// The lower-case hexadecimal SHA-256 of the descriptor's content from its
// start, read in 64 KiB chunks; `count` is the number of bytes hashed.
std::expected<std::string, DescriptorReadFailure> hash_descriptor_sha256(int fd, uint64_t& count);

// The descriptor's content from its start; the read stops once it holds
// more than `limit` bytes (a file that grew is then longer than the limit).
std::expected<std::string, DescriptorReadFailure> read_descriptor_bytes(int fd, uint64_t limit, uint64_t expected_size);

}  // namespace qm::material_access
