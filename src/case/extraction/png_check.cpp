// The governed page image check: page images leave the host for a vision
// model only as plain, single-image PNGs whose every chunk is intact and
// whose data inflates and decodes within fixed limits.
#include <png.h>
#include <zlib.h>

#include <array>
#include <csetjmp>
#include <cstring>

#include "foundation/core/error.h"
#include "case/extraction/extraction.h"

namespace qm::extraction {

namespace {

constexpr uint64_t kMaxFile = 33554432;
constexpr uint64_t kMaxChunks = 16384;
constexpr uint64_t kMaxIdat = 33554432;
constexpr uint64_t kMaxInflated = 134217728;
constexpr size_t kWindow = 65536;
// Caps the pixel buffer in decode, and also what libpng may allocate for a single chunk.
constexpr uint64_t kMaxDecoded = 67108864;

std::string prefixed(std::string_view reason) { return "受治理 PNG " + std::string(reason); }

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Unpacks the joined IDAT data into one reused window and throws the output away, since only its
// length and a proper end of stream matter. Output memory stays at one window however far the data
// expands.
std::expected<void, std::string> inflate_within_limits(const std::string& stream) {
    if (stream.empty()) return std::unexpected(prefixed("IDAT 压缩流为空"));
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::unexpected(prefixed("zlib/Adler32 校验失败"));
    std::array<unsigned char, kWindow> window{};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    uint64_t total = 0;
    std::expected<void, std::string> out;
    for (;;) {
        z.next_out = window.data();
        z.avail_out = static_cast<uInt>(window.size());
        const uInt in_before = z.avail_in;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const uint64_t produced = window.size() - z.avail_out;
        // Z_BUF_ERROR only means that this call could make no progress, so it goes on to the stall
        // test below instead of counting as corrupt data.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            out = std::unexpected(prefixed("zlib/Adler32 校验失败"));
            break;
        }
        if (total > UINT64_MAX - produced) {
            out = std::unexpected(prefixed("zlib 输入计数溢出"));
            break;
        }
        total += produced;
        // Tested after every window, so an oversized stream is abandoned at most 64 KiB past the
        // limit.
        if (total > kMaxInflated) {
            out = std::unexpected(prefixed("zlib 解压结果超过安全上限"));
            break;
        }
        if (rc == Z_STREAM_END) {
            if (z.avail_in != 0) out = std::unexpected(prefixed("zlib 流后含尾随字节"));
            break;
        }
        // When the input runs out before the end of the stream, the next call consumes and
        // produces nothing; without this exit the loop would spin forever.
        if (z.avail_in == in_before && produced == 0) {
            out = std::unexpected(prefixed("zlib 流被截断或无法继续"));
            break;
        }
    }
    inflateEnd(&z);
    return out;
}

struct Reader {
    std::string_view bytes;
    size_t offset = 0;
};

// Serves libpng from the Reader. The offset never passes the end, so the subtraction cannot wrap;
// a short read leaves through png_error and quiet_error to the setjmp in decode.
void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->bytes.size() - r->offset < length) png_error(png, "short read");
    std::memcpy(out, r->bytes.data() + r->offset, length);
    r->offset += length;
}

void quiet_warning(png_structp, png_const_charp) {}
// libpng requires that an error handler does not return, so this jumps back to the setjmp in
// decode without printing anything.
[[noreturn]] void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The decode pass; returns the width and height.
std::expected<std::pair<uint32_t, uint32_t>, std::string> decode(std::string_view bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
    if (!png) return std::unexpected(std::string("受治理 PNG 结构或 chunk 校验无效"));
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::unexpected(std::string("受治理 PNG 结构或 chunk 校验无效"));
    }
    Reader reader{bytes, 0};
    std::vector<unsigned char> buffer;
    std::vector<png_bytep> rows;
    // Which stage a libpng error (a longjmp) came from.
    volatile int stage = 0;
    std::string failure;
    // Entered a second time when libpng reports an error below. stage picks the text, and it is
    // volatile because it changes between setjmp and the jump.
    if (setjmp(png_jmpbuf(png))) {
        static const char* texts[] = {"受治理 PNG 结构或 chunk 校验无效", "受治理 PNG 图像数据或校验和无效",
                                      "受治理 PNG 尾部结构或校验和无效"};
        failure = texts[stage];
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(failure);
    }
    png_set_read_fn(png, &reader, read_from_memory);
    png_set_chunk_malloc_max(png, kMaxDecoded);
    // Raises libpng's own dimension limits so that a very long or wide page is judged by its
    // decoded bytes below, not by one side.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    const size_t rowbytes = png_get_rowbytes(png, info);
    // The division detects a product that would not fit size_t before the multiplications below
    // rely on it.
    if (rowbytes != 0 && height > SIZE_MAX / rowbytes) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(std::string("受治理 PNG 解码尺寸溢出"));
    }
    if (uint64_t(rowbytes) * height > kMaxDecoded) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(std::string("受治理 PNG 解码尺寸超过安全上限"));
    }
    buffer.resize(rowbytes * height);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = buffer.data() + size_t(y) * rowbytes;
    stage = 1;
    png_read_image(png, rows.data());
    stage = 2;
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return std::pair<uint32_t, uint32_t>{width, height};
}

}  // namespace

// Runs the cheaper checks first: size and signature, then the chunk walk, then the inflate count,
// with the full decode last. The result is two per started 16 by 16 pixel tile, so 1600 by 1200
// gives 2 * 100 * 75 = 15000.
std::expected<uint64_t, std::string> check_governed_png(std::string_view bytes) {
    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (bytes.size() < 8 || bytes.size() > kMaxFile || std::memcmp(bytes.data(), kSignature, 8) != 0)
        return std::unexpected(prefixed("格式无效或超过 32 MiB（页图过大，请降低分辨率后再试）"));
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    size_t p = 8;
    uint64_t index = 0, idat_total = 0;
    bool seen_idat = false, idat_closed = false, seen_iend = false;
    std::string stream;
    while (p < size) {
        // The smallest chunk takes 12 bytes: length, type and CRC of four bytes each. index counts
        // the chunks already passed, so 16384 chunks are allowed and the next one is refused.
        if (index > kMaxChunks - 1 || size - p < 12) return std::unexpected(prefixed("chunk 结构无效"));
        const uint64_t length = be32(data + p);
        // Must come before the CRC, which reads as many data bytes as the chunk declares. length
        // is 64-bit, so a declared size near 4 GiB cannot wrap the sum.
        if (p + length + 12 > size) return std::unexpected(prefixed("chunk 被截断"));
        const unsigned char* type = data + p + 4;
        const std::string_view name(reinterpret_cast<const char*>(type), 4);
        uLong crc = crc32(0L, Z_NULL, 0);
        crc = crc32(crc, type, static_cast<uInt>(4 + length));
        if (crc != be32(data + p + 8 + length)) return std::unexpected(prefixed("chunk CRC 校验失败"));
        if (index == 0 && (name != "IHDR" || length != 13)) return std::unexpected(prefixed("首个 chunk 不是合法 IHDR"));
        if (index > 0 && name == "IHDR") return std::unexpected(prefixed("包含重复 IHDR"));
        if (name == "acTL" || name == "fcTL" || name == "fdAT")
            return std::unexpected(prefixed("不得包含 APNG 动画 chunk"));
        if (name == "IDAT") {
            if (idat_closed) return std::unexpected(prefixed("IDAT chunk 不连续"));
            if (idat_total + length > kMaxIdat) return std::unexpected(prefixed("IDAT 超过安全上限"));
            idat_total += length;
            seen_idat = true;
            stream.append(reinterpret_cast<const char*>(data + p + 8), length);
        } else if (seen_idat) {
            idat_closed = true;
        }
        if (name == "IEND") {
            // IEND has to be empty, follow at least one IDAT and end exactly at the last byte,
            // which rules out data appended to the image.
            if (length != 0 || !seen_idat || p + 12 != size)
                return std::unexpected(prefixed("IEND 结构或尾部边界无效"));
            seen_iend = true;
            break;
        }
        p += length + 12;
        ++index;
    }
    if (!seen_iend) return std::unexpected(prefixed("缺少精确 EOF 对齐的 IEND"));
    QM_TRY(inflate_within_limits(stream));
    auto [width, height] = QM_TRY(decode(bytes));
    if (width == 0 || height == 0) return std::unexpected(std::string("受治理 PNG 尺寸无效"));
    return 2ull * ((uint64_t(width) + 15) / 16) * ((uint64_t(height) + 15) / 16);
}

}  // namespace qm::extraction
