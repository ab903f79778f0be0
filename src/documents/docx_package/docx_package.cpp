#include "documents/docx_package/docx_package.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/core/utf8_reason.h"

namespace qm::docx_package {

namespace {

constexpr const char* kTooLarge = "Word 文件超过 20 MB，请拆分后再试";
constexpr const char* kUnsafeEntry = "Word 文件含不安全的压缩条目，已拒绝";
constexpr const char* kSymlink = "Word 文件含符号链接，已拒绝";
constexpr const char* kUnpackedTooLarge = "Word 文件解压后过大，已拒绝";
constexpr const char* kNoDocument = ".docx 内找不到 word/document.xml";
constexpr std::string_view kDocumentPart = "word/document.xml";

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryFile = std::unique_ptr<zip_file_t, FileCloser>;

std::expected<Archive, std::string> open_archive(std::string_view bytes) {
    zip_error_t error;
    // The library takes an empty buffer for a new, empty archive; handed
    // in as a .docx it is no archive at all.
    if (bytes.empty()) zip_error_init_with_code(&error, ZIP_ER_NOZIP);
    else zip_error_init(&error);
    // The buffer is only read, and it outlives the archive.
    zip_source_t* source = bytes.empty() ? nullptr : zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        if (source) zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return refuse("读 .docx zip 失败: " + text);
    }
    zip_error_fini(&error);
    return Archive(archive);
}

std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// For each central directory record in order, whether its stored name holds
// a NUL byte. The ZIP library hands names out as C strings, cut at the first
// NUL, so a name like "word/document.xml\0x" would pass for another; the
// records are walked here to see the whole name. Empty when the directory
// cannot be walked (the library has read it, so that is only an oddity of
// its end record, and no name is refused for it).
std::vector<bool> names_with_nul(std::string_view bytes) {
    constexpr std::size_t kEnd = 22, kRecord = 46;
    if (bytes.size() < kEnd) return {};
    const std::size_t lowest = bytes.size() > kEnd + 65535 ? bytes.size() - kEnd - 65535 : 0;
    std::size_t end = bytes.size() - kEnd + 1;
    do {
        --end;
        if (little_endian(bytes, end, 4) == 0x06054b50) break;
        if (end == lowest) return {};
    } while (true);
    std::uint64_t count = little_endian(bytes, end + 10, 2);
    std::uint64_t offset = little_endian(bytes, end + 16, 4);
    if ((offset == 0xFFFFFFFF || count == 0xFFFF) && end >= 20 && little_endian(bytes, end - 20, 4) == 0x07064b50) {
        const std::uint64_t at = little_endian(bytes, end - 12, 8);
        if (at > bytes.size() || bytes.size() - at < 56 || little_endian(bytes, at, 4) != 0x06064b50) return {};
        count = little_endian(bytes, at + 32, 8);
        offset = little_endian(bytes, at + 48, 8);
    }
    std::vector<bool> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (offset > bytes.size() || bytes.size() - offset < kRecord || little_endian(bytes, offset, 4) != 0x02014b50)
            return {};
        const std::uint64_t name_length = little_endian(bytes, offset + 28, 2);
        const std::uint64_t rest = name_length + little_endian(bytes, offset + 30, 2) + little_endian(bytes, offset + 32, 2);
        if (bytes.size() - offset - kRecord < rest) return {};
        out.push_back(bytes.substr(offset + kRecord, name_length).find('\0') != std::string_view::npos);
        offset += kRecord + rest;
    }
    return out;
}

bool is_symbolic_link(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
    return is_symbolic_link_entry(opsys, attributes);
}

// The entry's data, never more than `allowed` bytes whatever its header
// declared: the ZIP reader does not hold an entry to its declared size, so
// a package that understates its sizes is stopped here, by the bytes.
std::expected<std::string, std::string> read_entry(zip_t* archive, zip_uint64_t index, std::uint64_t declared,
                                                   std::uint64_t allowed) {
    EntryFile file(zip_fopen_index(archive, index, 0));
    if (!file) return refuse(std::string("读 zip 条目失败: ") + zip_strerror(archive));
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min(declared, allowed)));
    char buffer[65536];
    while (true) {
        const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
        if (got < 0) return refuse(std::string("读 zip 条目失败: ") + zip_file_strerror(file.get()));
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        if (out.size() > allowed) return refuse(kUnpackedTooLarge);
    }
    return out;
}

}  // namespace

bool is_symbolic_link_entry(std::uint8_t creator_system, std::uint32_t external_attributes) {
    return creator_system == ZIP_OPSYS_UNIX && ((external_attributes >> 16) & 0xF000u) == 0xA000u;
}

bool is_safe_package_entry_name(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    if (name.starts_with('/') || name.find("://") != std::string_view::npos) return false;
    std::string normalized(name);
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    if (normalized.starts_with('/')) return false;
    std::size_t start = 0;
    while (start <= normalized.size()) {
        std::size_t end = normalized.find('/', start);
        if (end == std::string::npos) end = normalized.size();
        const std::string_view piece = std::string_view(normalized).substr(start, end - start);
        if (piece == "." || piece == "..") return false;
        start = end + 1;
    }
    return true;
}

std::expected<DocxPackage, std::string> open_docx_package(std::string_view bytes) {
    if (bytes.size() > kMaxDocxPackageBytes) return refuse(kTooLarge);
    auto archive = open_archive(bytes);
    if (!archive) return std::unexpected(archive.error());
    zip_t* zip = archive->get();

    const zip_int64_t count = zip_get_num_entries(zip, 0);
    if (count < 0) return refuse(std::string("读 .docx zip 失败: ") + zip_strerror(zip));

    const std::vector<bool> nul_names = names_with_nul(bytes);
    const bool nul_names_known = nul_names.size() == static_cast<std::size_t>(count);

    DocxPackage package;
    bool found_document = false;
    std::uint64_t total = 0;  // declared sizes
    std::uint64_t unpacked = 0;  // bytes actually read
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, index, ZIP_FL_ENC_GUESS, &st) != 0)
            return refuse(std::string("读 zip 条目失败: ") + zip_strerror(zip));
        // Names come back as UTF-8, legacy code-page names converted by the
        // library; a name it cannot give counts as empty.
        std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
        if (nul_names_known && nul_names[index]) name.push_back('\0');
        if (name.ends_with('/') || name.ends_with('\\')) continue;
        // A name that would leave the folder it is unpacked into fails this
        // check already: it refuses every "..", and roots.
        if (!is_safe_package_entry_name(name)) return refuse(kUnsafeEntry);
        if (is_symbolic_link(zip, index)) return refuse(kSymlink);

        const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        total = declared > UINT64_MAX - total ? UINT64_MAX : total + declared;
        if (total > kMaxDocxUnpackedBytes) return refuse(kUnpackedTooLarge);

        // All entries' data together stays within the cap, as read and not
        // only as declared.
        auto data = read_entry(zip, index, declared, kMaxDocxUnpackedBytes - unpacked);
        if (!data) return std::unexpected(data.error());
        unpacked += data->size();
        if (name == kDocumentPart) {
            if (!core::is_valid_utf8(*data)) return refuse("document.xml 非 UTF-8: " + core::utf8_error_reason(*data));
            // A later entry of the same name wins, as it would on unpacking.
            package.document_xml = *data;
            found_document = true;
        }
        package.parts.push_back(DocxPart{name, std::move(*data)});
    }
    if (!found_document) return refuse(kNoDocument);
    return package;
}

std::expected<DocxPackage, std::string> open_docx_file(const std::filesystem::path& path) {
    // One byte past the cap is enough for the package check to refuse it.
    auto bytes = core::read_file_prefix(path, kMaxDocxPackageBytes + 1);
    if (!bytes) return refuse("打开 .docx 失败: " + bytes.error().text());
    return open_docx_package(*bytes);
}

}  // namespace qm::docx_package
