// The case archive's sorting preview of a folder of 300 materials (1 GiB
// by default) against the bare work it cannot do without, over the same
// files. The preview scans, hashes every file, reads each material's
// recognised text from its source view file, decodes every chat screenshot
// for its near-duplicate picture hash (libvips) and then sorts: groups,
// rules, memory, the screenshot reviews. The bare line runs `sha256sum` over
// the materials, reads the same source view files and decodes the same
// screenshots with libvips into memory. One in five materials is a real PNG
// screenshot (1080 × 2340), the rest fill the size. Rounds alternate which
// side goes first; the figures are medians after one warm-up round each.
// Goal: the preview at most 1.5× the bare line. The third argument names
// another hashing command for the bare line (e.g. "openssl dgst -sha256",
// which uses the processor's SHA instructions as our own hashing does).
// Usage: qm_archive_preview_ratio [rounds] [MiB] [hash command]   (default 1, 1024, sha256sum)
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "casework/archive/archive.h"
#include "bench_support.h"
#include "foundation/core/fs.h"
#include "case/extraction/extraction.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

constexpr int kFiles = 300;
constexpr int kShotWidth = 1080, kShotHeight = 2340;

// A chat screenshot: a white page with a title bar and message bubbles of
// scattered dark "glyph" pixels, laid out from `seed`; `clock` changes only
// the time in the title bar.
std::string screenshot_png(std::uint32_t seed, int clock) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> rgba(std::size_t(kShotWidth) * kShotHeight * 4, 255);
    auto fill = [&](int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        for (int y = std::max(0, y0); y < std::min(kShotHeight, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(kShotWidth, x1); ++x) {
                std::uint8_t* p = rgba.data() + (std::size_t(y) * kShotWidth + x) * 4;
                p[0] = r, p[1] = g, p[2] = b;
            }
    };
    fill(0, 0, kShotWidth, 160, 237, 237, 237);
    fill(40 + clock * 12, 40, 52 + clock * 12, 80, 30, 30, 30);
    for (int y = 200; y < kShotHeight - 200;) {
        const int lines = 1 + int(rng() % 4), height = 40 + lines * 48;
        const bool mine = rng() % 2;
        const int width = 300 + int(rng() % 500);
        const int x0 = mine ? kShotWidth - 140 - width : 140;
        fill(x0, y, x0 + width, y + height, mine ? 149 : 250, mine ? 236 : 250, mine ? 105 : 250);
        for (int l = 0; l < lines; ++l)
            for (int gx = x0 + 24; gx + 30 < x0 + width - 24; gx += 36) {
                if (rng() % 7 == 0) continue;
                const int gy = y + 28 + l * 48;
                for (int k = 0; k < 90; ++k) {
                    const int px = gx + int(rng() % 30), py = gy + int(rng() % 32);
                    fill(px, py, px + 2, py + 2, 30, 30, 30);
                }
            }
        y += height + 40 + int(rng() % 60);
    }
    auto png = extraction::encode_rgba_png(rgba, kShotWidth, kShotHeight);
    if (!png) bench::die(png.error());
    return std::move(*png);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) bench::die("cannot write " + path.string());
}

// A filler material of `size` bytes that no other one repeats.
void write_filler(const fs::path& path, int i, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string block(64 * 1024, char('a' + i % 26));
    block[0] = char(i);
    block[1] = char(i >> 8);
    for (std::uint64_t done = 0; done < size; done += block.size())
        out.write(block.data(), std::streamsize(std::min<std::uint64_t>(block.size(), size - done)));
}

// Decodes every pixel of the picture into memory, as a bare program would.
void bare_decode(const std::string& bytes) {
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!image) bench::die(vips_error_buffer());
    size_t size = 0;
    void* pixels = vips_image_write_to_memory(image, &size);
    g_object_unref(image);
    if (!pixels) bench::die(vips_error_buffer());
    g_free(pixels);
}

struct Material {
    std::string rel;
    fs::path text_file;
    bool picture = false;
};

int run(int argc, char** argv) {
    const int rounds = bench::rounds_argument(argc, argv, 1);
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    if (VIPS_INIT(program_invocation_short_name)) bench::die("libvips does not start");
    const fs::path root = bench::make_temp_dir("case");
    const fs::path views = bench::make_temp_dir("views");
    std::vector<Material> materials;
    std::vector<std::string> shots;
    for (int i = 2; i < kFiles; i += 5) {
        // Every sixth screenshot is the screen before it taken a minute
        // later, a near duplicate for the review.
        const int shot = int(shots.size());
        shots.push_back(shot % 6 == 5 ? screenshot_png(std::uint32_t(shot - 1), 1) : screenshot_png(std::uint32_t(shot), 0));
    }
    std::uint64_t picture_bytes = 0;
    for (const std::string& s : shots) picture_bytes += s.size();
    const std::uint64_t total = mib * 1024 * 1024;
    const std::uint64_t each = total > picture_bytes ? (total - picture_bytes) / (kFiles - shots.size()) : 0;
    std::string list;
    for (int i = 0; i < kFiles; ++i) {
        const char* kinds[] = {"证据/证据", "一审/判决书", "截图/群聊", "收费/收据", "其他/材料"};
        const bool picture = i % 5 == 2;
        const std::string rel = std::string(kinds[i % 5]) + std::to_string(i) + (picture ? ".png" : ".pdf");
        if (picture) {
            write_bytes(root / rel, shots[std::size_t(i / 5)]);
        } else {
            write_filler(root / rel, i, each);
        }
        // A near duplicate reads as the screen it repeats.
        const int said = picture && (i / 5) % 6 == 5 ? i - 5 : i;
        const fs::path text_file = views / (std::to_string(i) + ".md");
        write_bytes(text_file, i % 5 == 1 ? "北京市第三中级人民法院\n民事判决书\n（2024）京03民终2号\n"
                               : "会话：项目群\n2024-03-05 10:" + std::to_string(10 + said % 50) +
                                     "\n张三：材料已收到，第" + std::to_string(said) + "份\n");
        materials.push_back({rel, text_file, picture});
        list += " '" + (root / rel).string() + "'";
    }
    archive::ArchiveCaseContext context;
    context.case_file_id = "bench";
    context.material_root = root.string();
    context.classification = "civil_commercial";
    std::size_t assignments = 0, near_pairs = 0;
    auto ours = [&] {
        const auto start = std::chrono::steady_clock::now();
        archive::SortPreviewInputs inputs;
        for (const Material& m : materials) {
            auto text = core::read_file(m.text_file);
            if (!text) bench::die(text.error().text());
            auto [head, truncated] = archive::truncate_archive_text(*text);
            inputs.recognitions[m.rel] = {std::move(head), 0, truncated, {}};
        }
        inputs.decode_picture = [](const std::string& bytes,
                                   std::uint64_t limit) -> std::expected<archive::VolumePicture, std::string> {
            auto picture = extraction::decode_picture_rgba(bytes, limit);
            if (!picture) return std::unexpected(picture.error());
            return archive::VolumePicture{picture->width, picture->height, std::move(picture->rgba)};
        };
        auto preview = archive::build_archive_sort_preview(context, inputs);
        if (!preview) bench::die(preview.error());
        assignments = (*preview)["assignments"].size();
        near_pairs = (*preview)["imageNearDuplicates"].size();
        return bench::ms_since(start);
    };
    const std::string hasher = argc > 3 ? argv[3] : "sha256sum";
    const std::string command = hasher + list + " > /dev/null";
    auto bare = [&] {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) bench::die(hasher + " failed");
        for (const Material& m : materials) {
            auto text = core::read_file(m.text_file);
            if (!text) bench::die(text.error().text());
            if (!m.picture) continue;
            auto bytes = core::read_file(root / m.rel);
            if (!bytes) bench::die(bytes.error().text());
            bare_decode(*bytes);
        }
        return bench::ms_since(start);
    };
    const auto samples = bench::alternate(rounds, ours, bare);
    const double o = bench::median(samples.ours), b = bench::median(samples.bare);
    std::printf(
        "archive preview of %d files (%llu MiB, %zu screenshots of %.1f MiB, %zu assignments, %zu near pairs): %.1f ms; "
        "%s, text reads and picture decoding: %.1f ms; ratio %.2f (goal <= 1.5)\n",
        kFiles, static_cast<unsigned long long>(mib), shots.size(), double(picture_bytes) / (1024 * 1024), assignments,
        near_pairs, o, hasher.c_str(), b, o / b);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(views, ec);
    return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) { return qm::run(argc, argv); }
