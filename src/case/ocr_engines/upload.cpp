/*
 * Opens a file once and turns it into request bodies that read from the descriptor in pieces, so
 * the file is never held in memory whole. The length is measured at opening and announced up
 * front, and the readers must then deliver exactly that many bytes. A body is either the bare file
 * or a multipart form with the file between two prepared texts. Each body shares ownership of the
 * descriptor, which stays open until the last one is gone.
 */
#include "case/ocr_engines/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "case/materials/regular_file.h"

namespace qm::ocr_engines {

namespace {

std::shared_ptr<const int> own_fd(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        // The descriptor number is stored in *p, so it must be closed before the int is freed.
        delete p;
    });
}

// Reads the file from `offset` on; a short file is a read failure.
std::optional<std::size_t> read_at(int fd, std::uint64_t offset, char* buffer, std::size_t n) {
    // pread takes its position from the caller, so several bodies on one descriptor do not disturb
    // each other.
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // 0 means the file ended before the measured length; passing it on as a normal end would
        // leave the request short.
        if (got <= 0) return std::nullopt;
        return static_cast<std::size_t>(got);
    }
}

}  // namespace

std::expected<UploadFile, std::string> open_upload_file(const std::filesystem::path& path) {
    // Usually a material of the user's folder: whatever stands under its
    // name now is opened without waiting, and only a regular file is sent.
    auto opened = materials::open_regular_file(path, true);
    if (!opened) {
        // An error without a system code gets EISDIR's text, so the message still ends in a system
        // reason.
        if (opened.error().os_code == 0)
            return std::unexpected("读取待上传文件信息失败: " + core::IoError::from_errno(EISDIR).text());
        return std::unexpected("打开待上传文件失败: " + opened.error().text());
    }
    const int fd = opened->release();
    // Takes ownership before fstat, so the error return below closes the descriptor too.
    auto holder = own_fd(fd);
    struct stat st {};
    // Measures the open descriptor and not the path, which may name another file by now.
    if (::fstat(fd, &st) != 0) return std::unexpected("读取待上传文件信息失败: " + core::IoError::from_errno(errno).text());
    return UploadFile{std::move(holder), static_cast<std::uint64_t>(st.st_size)};
}

std::shared_ptr<core::HttpBodySource> upload_body_stream(const UploadFile& file) {
    auto source = std::make_shared<core::HttpBodySource>();
    source->length = file.length;
    // Kept on the heap so that copies of the read function share one position; each new stream
    // starts again at 0.
    auto offset = std::make_shared<std::uint64_t>(0);
    source->read = [fd = file.fd, offset](char* buffer, std::size_t n) -> std::optional<std::size_t> {
        auto got = read_at(*fd, *offset, buffer, n);
        if (got) *offset += *got;
        return got;
    };
    return source;
}

// Expects exactly one part with a filename: the file's bytes always go between head and tail,
// whatever the parts say.
MultipartBody multipart_form_body(const std::vector<FormPart>& parts, const UploadFile& file) {
    const std::string boundary = "----quillmark-" + core::new_uuid_v4();
    // Everything but the file's bytes: the text before it and the text after it.
    std::string head, tail;
    bool file_seen = false;
    for (const FormPart& p : parts) {
        // Chosen before file_seen changes, so the file part's own header still lands in head.
        std::string& out = file_seen ? tail : head;
        out += "--" + boundary + "\r\n";
        if (p.filename) {
            // Quotes and line breaks are percent-encoded so a name cannot end the quoted value or
            // the header line: a"b.pdf is sent as a%22b.pdf.
            std::string quoted;
            for (char c : *p.filename) {
                if (c == '"') quoted += "%22";
                else if (c == '\r') quoted += "%0D";
                else if (c == '\n') quoted += "%0A";
                else quoted += c;
            }
            out += "Content-Disposition: form-data; name=\"" + p.name + "\"; filename=\"" + quoted + "\"\r\n\r\n";
            tail += "\r\n";  // ends the file's bytes
            file_seen = true;
        } else {
            out += "Content-Disposition: form-data; name=\"" + p.name + "\"\r\n\r\n" + p.value + "\r\n";
        }
    }
    tail += "--" + boundary + "--\r\n";

    struct State {
        std::string head, tail;
        std::shared_ptr<const int> fd;
        std::uint64_t file_length = 0;
        std::uint64_t pos = 0;  // over head + file + tail
    };
    auto st = std::make_shared<State>(State{std::move(head), std::move(tail), file.fd, file.length, 0});
    auto source = std::make_shared<core::HttpBodySource>();
    source->length = st->head.size() + st->file_length + st->tail.size();
    // Each call serves one region and may return less than n. With a head of 150, a file of 1000
    // and a tail of 50, the length is 1200; position 150 reads file offset 0, and 1150 starts the
    // tail.
    source->read = [st](char* buffer, std::size_t n) -> std::optional<std::size_t> {
        const std::uint64_t h = st->head.size(), f = st->file_length, t = st->tail.size();
        if (st->pos < h) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, h - st->pos));
            std::memcpy(buffer, st->head.data() + st->pos, k);
            st->pos += k;
            return k;
        }
        if (st->pos < h + f) {
            // Capped at the measured length, so a file that has grown since sends no extra bytes
            // into the tail's place.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, h + f - st->pos));
            auto got = read_at(*st->fd, st->pos - h, buffer, want);
            if (got) st->pos += *got;
            return got;
        }
        if (st->pos < h + f + t) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, h + f + t - st->pos));
            std::memcpy(buffer, st->tail.data() + (st->pos - h - f), k);
            st->pos += k;
            return k;
        }
        return 0;
    };
    return MultipartBody{"multipart/form-data; boundary=" + boundary, std::move(source)};
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    // A path ending in a slash has an empty last component and gives none, as do "." and "..".
    if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace qm::ocr_engines
