#include "casework/independent_pi/pictures.h"

#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "foundation/core/encoding.h"

namespace qm::independent_pi {

namespace {

constexpr std::size_t kRawPictureBytes = 33'554'432;
constexpr std::uint64_t kPixelBytes = 268'435'456;
constexpr int kLargestDecodedSide = 32'768;
constexpr int kLargestSentSide = 4'096;
constexpr int kSmallestSide = 1'024;

bool ensure_vips() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        ready = VIPS_INIT("quillmark") == 0;
        // Pictures come from outside: loaders that run other programs or
        // scripts stay blocked.
        if (ready) vips_block_untrusted_set(TRUE);
    });
    return ready;
}

struct Unref {
    void operator()(VipsImage* i) const {
        if (i) g_object_unref(i);
    }
};
using Image = std::unique_ptr<VipsImage, Unref>;

struct Buffer {
    void* data = nullptr;
    std::size_t size = 0;
    ~Buffer() { g_free(data); }
};

// One message at a time: pictures of several sessions would otherwise
// decode side by side and multiply the memory a decode may take.
std::mutex& processing_permit() {
    static std::mutex mu;
    return mu;
}

// The web format the bytes are in, by the loader that recognises them.
std::optional<std::string> pass_through_type(std::string_view loader) {
    if (loader.find("Png") != std::string_view::npos) return "image/png";
    if (loader.find("Jpeg") != std::string_view::npos) return "image/jpeg";
    if (loader.find("Gif") != std::string_view::npos) return "image/gif";
    if (loader.find("Webp") != std::string_view::npos) return "image/webp";
    return std::nullopt;
}

// Encodes into at most `limit` bytes; nothing when it does not fit.
std::optional<std::string> png_within(VipsImage* image, std::size_t limit) {
    Buffer out;
    if (vips_pngsave_buffer(image, &out.data, &out.size, "compression", 1, "filter", VIPS_FOREIGN_PNG_FILTER_ALL,
                            nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    if (out.size > limit) return std::nullopt;
    return std::string(static_cast<const char*>(out.data), out.size);
}

std::optional<std::string> jpeg_within(VipsImage* image, int quality, std::size_t limit) {
    Buffer out;
    if (vips_jpegsave_buffer(image, &out.data, &out.size, "Q", quality, "strip", TRUE, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    if (out.size > limit) return std::nullopt;
    return std::string(static_cast<const char*>(out.data), out.size);
}

// 8-bit RGB, transparent parts laid on white.
Image rgb_on_white(VipsImage* image) {
    VipsImage* srgb = nullptr;
    if (vips_colourspace(image, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return nullptr;
    Image owned(srgb);
    VipsImage* cast = nullptr;
    if (vips_cast_uchar(owned.get(), &cast, nullptr) != 0) return nullptr;
    owned.reset(cast);
    if (vips_image_hasalpha(owned.get())) {
        VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
        VipsImage* flat = nullptr;
        const int failed = vips_flatten(owned.get(), &flat, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (failed != 0) return nullptr;
        owned.reset(flat);
        VipsImage* back = nullptr;
        if (vips_cast_uchar(owned.get(), &back, nullptr) != 0) return nullptr;
        owned.reset(back);
    }
    return owned;
}

struct Prepared {
    std::string data_base64, mime_type;
};

std::expected<Prepared, std::string> reencode(VipsImage* decoded, std::size_t budget) {
    VipsImage* upright = nullptr;
    if (vips_autorot(decoded, &upright, nullptr) != 0) {
        vips_error_clear();
        g_object_ref(decoded);
        upright = decoded;
    }
    Image oriented(upright);
    const std::size_t target = (budget / 4) * 3;
    const int larger = std::max(vips_image_get_width(oriented.get()), vips_image_get_height(oriented.get()));
    int side = std::min(larger, kLargestSentSide);
    for (;;) {
        Image scaled;
        if (larger > side) {
            VipsImage* small = nullptr;
            if (vips_thumbnail_image(oriented.get(), &small, side, "height", side, "size", VIPS_SIZE_DOWN, nullptr) != 0)
                vips_error_clear();
            else
                scaled.reset(small);
        }
        VipsImage* round = scaled ? scaled.get() : oriented.get();
        if (auto png = png_within(round, target)) return Prepared{core::base64_encode(*png), "image/png"};
        if (Image rgb = rgb_on_white(round)) {
            for (int quality : {92, 82, 72})
                if (auto jpeg = jpeg_within(rgb.get(), quality, target))
                    return Prepared{core::base64_encode(*jpeg), "image/jpeg"};
        } else {
            vips_error_clear();
        }
        if (side <= kSmallestSide) return std::unexpected(std::string("自动压缩后仍过大，请分几条发送以保留图片清晰度"));
        side = std::max(side * 3 / 4, kSmallestSide);
    }
}

std::expected<Prepared, std::string> prepare_one(const IndependentPiImageInput& input, std::size_t budget) {
    auto bytes = core::base64_decode(input.data_base64);
    if (!bytes) return std::unexpected(std::string("图片数据不完整，请重新粘贴"));
    if (bytes->size() > kRawPictureBytes) return std::unexpected(std::string("单张原始图片超过 32 MiB，请缩小后再发"));
    if (!ensure_vips()) return std::unexpected(std::string("图片格式无法识别，请转为 PNG 或 JPG"));
    const char* loader = vips_foreign_find_load_buffer(bytes->data(), bytes->size());
    if (!loader) {
        vips_error_clear();
        return std::unexpected(std::string("图片格式无法识别，请转为 PNG 或 JPG"));
    }
    // Opening reads the header only; no pixel is decoded before the sizes
    // are checked.
    Image header(vips_image_new_from_buffer(bytes->data(), bytes->size(), "", "access", VIPS_ACCESS_RANDOM, nullptr));
    if (!header) {
        vips_error_clear();
        return std::unexpected(std::string("图片无法读取或像素尺寸过大，请转为 PNG 或 JPG"));
    }
    const int w = vips_image_get_width(header.get());
    const int h = vips_image_get_height(header.get());
    if (w <= 0 || h <= 0 || std::max(w, h) > kLargestDecodedSide ||
        static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4 > kPixelBytes)
        return std::unexpected(std::string("图片像素尺寸过大，请缩小后再发"));
    Image decoded(vips_image_copy_memory(header.get()));
    if (!decoded) {
        vips_error_clear();
        return std::unexpected(std::string("图片无法解码，请重新粘贴或转为 PNG / JPG"));
    }
    const auto web_type = pass_through_type(loader);
    if (web_type && input.data_base64.size() <= budget && std::max(w, h) <= kLargestSentSide)
        return Prepared{input.data_base64, *web_type};
    return reencode(decoded.get(), budget);
}

}  // namespace

std::expected<std::vector<std::size_t>, std::string> split_image_budget(const std::vector<std::size_t>& lengths) {
    std::vector<std::size_t> budgets(lengths.size(), 0);
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < lengths.size(); ++i) pending.push_back(i);
    std::size_t remaining = kMessageImageBudget;
    while (!pending.empty()) {
        const std::size_t share = remaining / pending.size();
        const std::size_t per = std::min(share, kPerImageBudgetCap);
        if (share < 4) return std::unexpected(std::string("图片数量较多，自动处理后仍超过发送上限，请分几条发送"));
        std::vector<std::size_t> still;
        for (std::size_t i : pending) {
            if (lengths[i] <= per) {
                budgets[i] = lengths[i];
                remaining -= lengths[i];
            } else {
                still.push_back(i);
            }
        }
        if (still.size() == pending.size()) {
            for (std::size_t i : still) budgets[i] = per;
            break;
        }
        pending = std::move(still);
    }
    return budgets;
}

std::expected<std::vector<IndependentPiImageInput>, std::string> prepare_image_inputs(
    const std::vector<IndependentPiImageInput>& images) {
    if (auto checked = check_message_images(images); !checked) return std::unexpected(checked.error());
    if (images.empty()) return std::vector<IndependentPiImageInput>{};
    std::lock_guard permit(processing_permit());
    std::vector<std::size_t> lengths;
    for (const auto& image : images) lengths.push_back(image.data_base64.size());
    auto budgets = split_image_budget(lengths);
    if (!budgets) return std::unexpected(budgets.error());
    std::vector<IndependentPiImageInput> out;
    std::size_t total = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto one = prepare_one(images[i], (*budgets)[i]);
        if (!one) return std::unexpected("第 " + std::to_string(i + 1) + " 张图片：" + one.error());
        total += one->data_base64.size();
        out.push_back({std::move(one->data_base64), std::move(one->mime_type)});
    }
    if (total > kMessageImageBudget) return std::unexpected(std::string("图片自动处理后仍超过发送上限，请分几条发送"));
    return out;
}

}  // namespace qm::independent_pi
