// The sample package: size, compound-file, entry and part limits first,
// then the parts learning reads, each checked for tag balance.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "foundation/core/utf8.h"
#include "documents/export_templates/learning.h"
#include "documents/export_templates/xml_events_internal.h"

namespace qm::export_templates {
namespace {

using Fail = std::unexpected<std::string>;

// The limit counts all entries in the archive, including those later skipped by name: 4096 pass
// and 4097 are refused.
constexpr std::uint64_t kMaxEntries = 4096;
// Applied twice to each part that is read: to its declared size before decompression, then to the
// bytes that really come out.
constexpr std::uint64_t kMaxPartBytes = 16'777'216;
// Four full parts of 16,777,216 bytes add up to exactly this sum and pass; one more byte in a
// further part is refused.
constexpr std::uint64_t kMaxTotalXmlBytes = 67'108'864;
constexpr unsigned char kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// "word/header" or "word/footer", one or more ASCII digits, ".xml".
bool is_numbered_part(std::string_view name, std::string_view stem) {
    // The two tests cannot overlap for the stems used here, so the length below never goes under
    // zero. "word/header12.xml" has 17 characters, 17 - 11 - 4 leaves "12"; "word/header.xml"
    // leaves nothing and is refused.
    if (!name.starts_with(stem) || !name.ends_with(".xml")) return false;
    const std::string_view digits = name.substr(stem.size(), name.size() - stem.size() - 4);
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

// Closes the descriptor on each early return. A value of -1 means there is nothing to close, which
// is how ownership is given up.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

namespace {

// Turns the outcome of a pass into one message per case: an end tag with nothing open, another
// parse error, or a pass that ran through but left elements open. The last case has pass.ok set,
// so it needs its own test.
std::expected<void, std::string> well_formed(std::string_view part_name, const XmlPassResult& pass) {
    if (!pass.ok) {
        if (pass.end_at_top) return Fail(fmt::format("解析 {} 失败: XML 结束标签不匹配", part_name));
        return Fail(fmt::format("解析 {} 失败: {}", part_name, pass.error));
    }
    if (pass.open_at_end != 0) return Fail(fmt::format("解析 {} 失败: XML 标签未闭合", part_name));
    return {};
}

}  // namespace

std::expected<void, std::string> check_xml_well_formed(std::string_view part_name, std::string_view text) {
    return well_formed(part_name, run_xml_pass(text, {}));
}

// Checks run from cheap to costly: file size, signature, entry count, then part sizes and content.
// If document_pass is given, it replaces the plain pass over word/document.xml and its result is
// judged the same way. It runs before the other parts are checked for tag balance, so the reading
// can still fail after it has finished.
std::expected<WordSampleParts, std::string> read_word_sample(const std::filesystem::path& path,
                                                             std::uint64_t byte_limit, const DocumentPass* document_pass) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail("读取文书元信息失败: " + os_error(errno));
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length > byte_limit)
        return Fail(fmt::format("文书超过 20 MB 上限（当前 {:.1f} MB）", double(length) / 1048576.0));

    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return Fail("打开 docx 失败: " + os_error(errno));
    unsigned char head[8];
    // A file shorter than eight bytes is not refused here; it skips the signature comparison and
    // fails at the ZIP step instead.
    const ssize_t got = ::read(file.fd, head, sizeof head);
    if (got < 0) return Fail("读取 docx 文件头失败: " + os_error(errno));
    // Encrypted Word documents and Word 97-2003 files are compound files.
    if (got == 8 && std::memcmp(head, kCompoundSignature, 8) == 0)
        return Fail("这份 Word 文书已加密或受密码保护，请先在 Word 中取消密码后再学习模板");
    // Reading the signature moved the file offset, so it goes back to the start before libzip gets
    // the descriptor.
    if (::lseek(file.fd, 0, SEEK_SET) != 0) return Fail("重新读取 docx 失败: " + os_error(errno));

    int zip_error_code = 0;
    // If this fails, the descriptor still belongs to file, whose destructor closes it. After
    // success it must be given up below, or it would be closed twice.
    zip_t* archive = zip_fdopen(file.fd, ZIP_RDONLY, &zip_error_code);
    if (archive == nullptr) {
        zip_error_t e;
        zip_error_init_with_code(&e, zip_error_code);
        // The message is copied because its storage belongs to e, which is released on the next
        // line.
        std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        return Fail("读取 docx ZIP 失败: " + text);
    }
    file.fd = -1;  // the archive owns it now
    // Discarding closes the archive without writing anything back. The entry closers in the loop
    // run first, since each lives only for one iteration.
    struct Closer {
        zip_t* z;
        ~Closer() { zip_discard(z); }
    } closer{archive};

    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    if (entries < 0 || std::uint64_t(entries) > kMaxEntries)
        return Fail(fmt::format("Word 文书包含的文件条目过多（最多 {} 个），请先另存为新的 docx 后再学习模板", kMaxEntries));

    WordSampleParts parts;
    bool have_document = false;
    std::uint64_t total = 0;
    for (zip_uint64_t i = 0; i < zip_uint64_t(entries); ++i) {
        // Opening comes before the name filter, so an entry that cannot be opened, such as an
        // encrypted one, fails the whole reading even if its name would be skipped.
        zip_file_t* entry = zip_fopen_index(archive, i, 0);
        if (entry == nullptr) return Fail(std::string("读取 docx ZIP 条目失败: ") + zip_strerror(archive));
        struct EntryCloser {
            zip_file_t* f;
            ~EntryCloser() { zip_fclose(f); }
        } entry_closer{entry};
        // Names without the UTF-8 flag are decoded as code page 437.
        const char* raw_name = zip_get_name(archive, i, ZIP_FL_ENC_GUESS);
        if (raw_name == nullptr) continue;
        const std::string name = raw_name;
        const bool fixed = name == "word/document.xml" || name == "word/styles.xml" || name == "word/numbering.xml" ||
                           name == "word/_rels/document.xml.rels";
        const bool header = is_numbered_part(name, "word/header");
        const bool footer = is_numbered_part(name, "word/footer");
        if (!fixed && !header && !footer) continue;

        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(archive, i, 0, &info) != 0) return Fail(fmt::format("读取 {} 失败: {}", name, zip_strerror(archive)));
        // The size field has meaning only when its flag is set. Without it the part counts as 0
        // here, and the read loop alone bounds its length.
        const std::uint64_t declared = (info.valid & ZIP_STAT_SIZE) ? info.size : 0;
        if (declared > kMaxPartBytes) return Fail(fmt::format("{} 超过允许的 XML 大小", name));
        total = total > UINT64_MAX - declared ? UINT64_MAX : total + declared;
        if (total > kMaxTotalXmlBytes) return Fail(std::string("Word 文书内 XML 总量超过安全上限"));

        std::string bytes;
        // Reserving comes after the size check, so a declared size can ask for at most 16 MiB.
        bytes.reserve(declared);
        char buffer[65536];
        while (true) {
            const zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
            if (n < 0) return Fail(fmt::format("读取 {} 失败: {}", name, zip_file_strerror(entry)));
            if (n == 0) break;
            bytes.append(buffer, std::size_t(n));
            if (bytes.size() > kMaxPartBytes) return Fail(fmt::format("{} 超过允许的 XML 大小", name));
        }
        if (!core::is_valid_utf8(bytes)) return Fail(fmt::format("{} 不是有效 UTF-8 XML: invalid utf-8 sequence", name));

        // Should a name occur twice, the later entry replaces the earlier one, though both count
        // towards the total.
        if (name == "word/document.xml") {
            parts.document = std::move(bytes);
            have_document = true;
        } else if (name == "word/styles.xml") {
            parts.styles = std::move(bytes);
        } else if (name == "word/numbering.xml") {
            parts.numbering = std::move(bytes);
        } else if (name == "word/_rels/document.xml.rels") {
            parts.document_rels = std::move(bytes);
        } else if (header) {
            parts.headers[name] = std::move(bytes);
        } else {
            parts.footers[name] = std::move(bytes);
        }
    }
    // An empty document part is reported as a missing one.
    if (!have_document || parts.document.empty()) return Fail(std::string("docx 内缺少 word/document.xml"));

    const XmlPassResult document = document_pass ? (*document_pass)(parts.document) : run_xml_pass(parts.document, {});
    if (auto r = well_formed("word/document.xml", document); !r) return Fail(std::move(r.error()));
    if (parts.styles)
        if (auto r = check_xml_well_formed("word/styles.xml", *parts.styles); !r) return Fail(std::move(r.error()));
    if (parts.numbering)
        if (auto r = check_xml_well_formed("word/numbering.xml", *parts.numbering); !r) return Fail(std::move(r.error()));
    if (parts.document_rels)
        if (auto r = check_xml_well_formed("word/_rels/document.xml.rels", *parts.document_rels); !r)
            return Fail(std::move(r.error()));
    for (const auto* group : {&parts.headers, &parts.footers})
        for (const auto& [name, text] : *group)
            if (auto r = check_xml_well_formed(name, text); !r) return Fail(std::move(r.error()));
    return parts;
}

// Works in two steps: map relationship ids to part names, then walk reference_ids in their given
// order and collect part texts. Ids that lead nowhere are skipped without an error.
std::expected<std::vector<std::string>, std::string> resolve_header_footer_parts(
    const WordSampleParts& parts, const std::vector<std::string>& reference_ids, HeaderFooterKind kind) {
    std::vector<std::string> out;
    if (!parts.document_rels) return out;
    std::map<std::string, std::string> targets;
    XmlHandlers h;
    h.start = [&](std::string_view local, const XmlAttributes& attrs) {
        if (local != "Relationship") return;
        const auto id = attrs.get("Id");
        const auto target = attrs.get("Target");
        if (!id || !target) return;
        std::string t(core::trim_unicode_whitespace(*target));
        for (char& c : t)
            if (c == '\\') c = '/';
        // External addresses and paths that climb are dropped. The test looks for ".." anywhere,
        // so "a..b.xml" is dropped too.
        if (t.empty() || t.find("..") != std::string::npos || t.find("://") != std::string::npos) return;
        const auto first = t.find_first_not_of('/');
        t = first == std::string::npos ? std::string() : t.substr(first);
        // Both "header1.xml" and "/word/header1.xml" end up as "word/header1.xml", the form used
        // as key in the header and footer maps.
        if (!t.starts_with("word/")) t = "word/" + t;
        targets[std::string(*id)] = std::move(t);
    };
    const XmlPassResult pass = run_xml_pass(*parts.document_rels, h);
    if (!pass.ok) return Fail("解析 word/_rels/document.xml.rels 失败: " + pass.error);
    const auto& pool = kind == HeaderFooterKind::Header ? parts.headers : parts.footers;
    std::set<std::string> taken;
    for (const std::string& id : reference_ids) {
        const auto found = targets.find(id);
        // Two ids for the same part yield its text once, at the place of the first. The insert
        // runs only for a known id, so the end iterator is never dereferenced.
        if (found == targets.end() || !taken.insert(found->second).second) continue;
        // The pool holds one kind only, so an id that points to a footer finds nothing when
        // headers are asked for.
        const auto text = pool.find(found->second);
        if (text != pool.end()) out.push_back(text->second);
    }
    return out;
}

}  // namespace qm::export_templates
