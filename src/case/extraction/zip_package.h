// Office packages (ZIP) opened for reading parts. The entry count and every
// part's declared size are checked before anything is inflated, and reading
// stops one byte past the caller's limit whatever the header claimed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::extraction {

// More entries than this and the package is refused unopened.
inline constexpr std::int64_t kMaxPackageEntries = 20'000;

class ZipPackage {
public:
    // Failure: libzip's text.
    static std::expected<ZipPackage, std::string> open(const std::filesystem::path& path);
    static std::expected<ZipPackage, std::string> open_bytes(std::string bytes);
    ZipPackage(ZipPackage&&) noexcept;
    ZipPackage& operator=(ZipPackage&&) noexcept;
    ~ZipPackage();

    bool has(std::string_view name) const;
    enum class ReadFailure { missing, open_failed, read_failed, too_large };
    struct ReadError {
        ReadFailure kind;
        std::string text;  // libzip's text for open_failed and read_failed
        std::uint64_t size = 0;  // too_large: the size the archive records, when it was the cause
    };
    // The part's bytes, at most `limit` of them.
    std::expected<std::string, ReadError> read(std::string_view name, std::uint64_t limit) const;

private:
    struct State;
    explicit ZipPackage(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace qm::extraction
