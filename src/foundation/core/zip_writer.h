// A ZIP archive built in memory (libzip): parts are added by name and the
// whole archive comes back as bytes, so a caller can write its file in one
// replace once it is complete. Names are stored as UTF-8; each part is
// compressed the library's default way.
#pragma once

#include <deque>
#include <expected>
#include <string>

struct zip;
struct zip_source;

namespace qm::core {

class MemoryZipWriter {
public:
    // What a part whose name is already in the archive does.
    enum class SameName { Fail, Replace };

    explicit MemoryZipWriter(SameName same_name = SameName::Fail) : same_name_(same_name) {}
    MemoryZipWriter(const MemoryZipWriter&) = delete;
    MemoryZipWriter& operator=(const MemoryZipWriter&) = delete;
    ~MemoryZipWriter();

    // Failures answer the library's own message.
    std::expected<void, std::string> open();
    // The bytes are kept until the archive is finished.
    std::expected<void, std::string> add(const std::string& name, std::string bytes);
    // The same, always Deflate at the default level and stamped 1980-01-01
    // 00:00:00 instead of now, so that the same parts always give the same
    // archive bytes.
    std::expected<void, std::string> add_at_1980(const std::string& name, std::string bytes);
    std::expected<std::string, std::string> finish();

private:
    std::expected<long long, std::string> add_part(const std::string& name, std::string bytes);
    SameName same_name_;
    zip_source* buffer_ = nullptr;
    zip* archive_ = nullptr;
    std::deque<std::string> parts_;
};

}  // namespace qm::core
