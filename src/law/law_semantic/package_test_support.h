// Test packages of the semantic service: a ZIP built entry by entry, its
// minisign signature made with a key pair of the test's own, and a package
// directory beside it.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "fs_test_support.h"

namespace qm::law_semantic::testing {

// The constructor allows the short braced form in entry lists. `encrypted` is not among its
// parameters, so a test sets it on the finished object. Without a mode, the external attributes
// stay as libzip sets them.
struct ZipEntry {
    ZipEntry(std::string n, std::string c, std::optional<std::uint32_t> mode = std::nullopt, bool is_folder = false)
        : name(std::move(n)), content(std::move(c)), unix_mode(mode), folder(is_folder) {}
    std::string name;
    std::string content;
    std::optional<std::uint32_t> unix_mode;  // file type and permission bits
    bool folder = false;
    bool encrypted = false;
};

// The archive's bytes.
inline std::string make_zip(const std::vector<ZipEntry>& entries, int compression = ZIP_CM_DEFLATE) {
    // The process id and the address of `entries` keep test processes and simultaneous calls from
    // sharing a temporary file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("qm-zip-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&entries)));
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(z, nullptr);
    for (const ZipEntry& e : entries) {
        zip_int64_t index = -1;
        if (e.folder) {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The last argument 0 leaves the buffer with the caller. libzip reads it only in
            // zip_close, so `entries` must stay alive and unchanged until then.
            zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
            // With the overwrite flag, a second entry of exactly the same name replaces the first.
            // Names that differ in letter case remain two entries.
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            zip_set_file_compression(z, static_cast<zip_uint64_t>(index), compression, 0);
            if (e.encrypted) zip_file_set_encryption(z, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret");
        }
        EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(z);
        if (e.unix_mode) {
            // Puts the mode where validate_package_entries looks for it: 0100755 shifted by 16
            // reads back there as type 0x8000.
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             *e.unix_mode << 16);
        }
    }
    // The archive is written only by this call, so the file must not be read earlier.
    EXPECT_EQ(zip_close(z), 0);
    std::string bytes = core::read_file(path).value_or(std::string());
    std::filesystem::remove(path);
    return bytes;
}

// Sets the declared unpacked size of `name` in the central directory and
// in its local header: a package can claim any size without holding it.
inline void patch_declared_size(std::string& zip, std::string_view name, std::uint32_t size) {
    // ZIP numbers are little-endian: a size of 512 is written as the bytes 00 02 00 00.
    auto put32 = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    };
    // The step through unsigned char stops bytes of 0x80 and above from being sign-extended into
    // the result.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
               (static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8);
    };
    // Searches byte by byte for a central directory record, whose fixed part is 46 bytes long with
    // the name right after it. Signature, name length and name must all agree, since the four
    // signature bytes alone could also occur in file data.
    for (std::size_t at = 0; at + 46 < zip.size(); ++at) {
        if (zip.compare(at, 4, "PK\x01\x02") == 0 && u16(at + 28) == name.size() &&
            zip.compare(at + 46, name.size(), name) == 0) {
            put32(at + 24);
            // Offset 42 of the central record holds the position of the local header, where the
            // unpacked size lies at offset 22 rather than 24. Compressed sizes and data are left
            // alone, so the entry still unpacks to its real content.
            const std::size_t local = static_cast<unsigned char>(zip[at + 42]) |
                                      (static_cast<unsigned char>(zip[at + 43]) << 8) |
                                      (static_cast<unsigned char>(zip[at + 44]) << 16) |
                                      (static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 45])) << 24);
            put32(local + 22);
            return;
        }
    }
    ADD_FAILURE() << "no central entry " << name;
}

// Each object makes a fresh random key pair and key id, so a second object can serve as the wrong
// key.
struct SigningKey {
    // Given its full eight bytes here because the constructor fills it in place.
    std::string key_id = std::string(8, '\0');
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];

    SigningKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        randombytes_buf(key_id.data(), key_id.size());
    }
    // The 56-character public key text.
    std::string public_key() const {
        // 2 + 8 + 32 bytes make 42, which Base64 turns into 56 characters without padding.
        return core::base64_encode("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
    }
    // Builds the four lines that decode_signature expects. Passing a `file_name` other than the
    // package's real one gives a valid signature that verify_package_signature refuses for its
    // name.
    std::string sign(std::string_view data, std::string_view file_name) const {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        // Must stay the same unkeyed 64-byte digest that verify_package_signature computes in
        // chunks.
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
        const std::string sig_bytes(reinterpret_cast<const char*>(sig), sizeof sig);
        const std::string trusted = "timestamp:1767000000\tfile:" + std::string(file_name) + "\thashed";
        // Raw signature bytes, not their Base64 text, followed by the comment without its "trusted
        // comment: " label.
        const std::string global_message = sig_bytes + trusted;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                             global_message.size(), sk);
        return "untrusted comment: signature from minisign secret key\n" + core::base64_encode("ED" + key_id + sig_bytes) +
               "\ntrusted comment: " + trusted + "\n" +
               core::base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
    }
};

// A fake service program: answers "--version" with `version`; anything
// else runs `serve_body` (a shell fragment).
inline std::string fake_program(std::string_view version = "0.2.0", std::string_view serve_body = "exit 0") {
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"law-semantic " + std::string(version) +
           "\"; exit 0; fi\n" + std::string(serve_body) + "\n";
}

// The files of a complete package, relative to its top folder.
inline std::map<std::string, std::string> package_files(std::string_view version = "0.2.0") {
    // Holds every required file for linux-x64 except the manifest, plus one licence text. The
    // manifest needs the digests of these files, so it is made afterwards by manifest_for.
    return {
        {"law-semantic", fake_program(version)},
        {"data/semantic-lsa-zh.db", "index " + std::string(version)},
        {"models/lsa-zh/config.json", "{\"dimensions\": 64}"},
        {"models/lsa-zh/stopwords.txt", "的\n了\n"},
        {"LICENSES/MIT.txt", "MIT"},
    };
}

// Digests are taken from the contents passed in, so changing a file after this call gives a
// package that no longer matches its manifest. The manifest does not list itself.
inline std::string manifest_for(const std::map<std::string, std::string>& files, std::string_view version,
                                std::string_view platform = "linux-x64") {
    core::Json listed = core::Json::object();
    for (const auto& [path, content] : files) listed[path] = core::sha256_hex(content);
    core::Json m = {{"schema", 1},
                    {"name", "law-semantic"},
                    {"version", std::string(version)},
                    {"platform", std::string(platform)},
                    {"law_index", {{"corpus_version", "2026-06"}}},
                    {"files", listed}};
    return m.dump();
}

// The entries of a package: the files under "law-semantic/" (the program
// with mode 0755) and the manifest.
inline std::vector<ZipEntry> package_entries(const std::map<std::string, std::string>& files,
                                             const std::string& manifest) {
    std::vector<ZipEntry> entries{{"law-semantic/", "", 040755, true}};
    for (const auto& [path, content] : files) {
        // The mode only makes the archive realistic: extract_package_entries sets the exec bits by
        // the path of the program file, not by this value.
        entries.push_back({"law-semantic/" + path, content,
                           path == "law-semantic" ? std::optional<std::uint32_t>(0100755) : std::nullopt});
    }
    entries.push_back({"law-semantic/law-semantic-package.json", manifest});
    return entries;
}

// Writes the package and its signature; answers the package path.
inline std::filesystem::path write_signed_package(const std::filesystem::path& folder, const SigningKey& key,
                                                  const std::string& zip,
                                                  const std::string& file_name = "law-semantic-linux-x64.zip") {
    // The signature covers both the bytes of `zip` and `file_name`, so changing or renaming the
    // package afterwards makes verification fail.
    const auto path = folder / file_name;
    qm::testing::write_file(path, zip);
    qm::testing::write_file(folder / (file_name + ".minisig"), key.sign(zip, file_name));
    return path;
}

}  // namespace qm::law_semantic::testing
