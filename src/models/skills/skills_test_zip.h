// Skill archives built in memory for tests, with control over how each
// entry is stored (compression, Unix mode).
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::skills::testing {

// One entry of a test archive: its name, bytes, and how it is stored.
struct Entry {
    std::string name;
    std::string data;
    // False leaves the choice of compression to libzip.
    bool stored = false;
    // Without a value the entry is marked as coming from DOS and carries no Unix mode.
    std::optional<std::uint32_t> unix_mode;

    Entry(std::string n, std::string d, bool s = false, std::optional<std::uint32_t> m = std::nullopt)
        : name(std::move(n)), data(std::move(d)), stored(s), unix_mode(m) {}
};

// Writes the archive into a growing memory buffer and returns its bytes; failures show up as test
// expectations.
inline std::string make_zip(const std::vector<Entry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // Closing the archive gives up its reference to the source. This extra one keeps the buffer
    // alive for reading afterwards and is released at the end.
    zip_source_keep(buffer);
    zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    for (const auto& e : entries) {
        // The bytes are not copied here, so the entries must outlive zip_close.
        zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        const zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(i, 0) << e.name << zip_strerror(z);
        const auto index = static_cast<zip_uint64_t>(i);
        if (e.stored) zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
        // The Unix mode belongs in the upper 16 bits: octal 0755 is 0x1ED and becomes 0x1ED0000.
        if (e.unix_mode) zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
        else zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_DOS, 0);
    }
    // The entries are read and written out only now, so the buffer has no archive before this
    // call.
    EXPECT_EQ(zip_close(z), 0);
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    const auto size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    std::string out(static_cast<std::size_t>(size), '\0');
    zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    return out;
}

}  // namespace qm::skills::testing
