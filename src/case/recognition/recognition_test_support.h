// What the recognition tests share with the import tests: a data space with
// its principal, a stand-in agent runtime whose frozen choice and credential
// the import needs, and the small files a lawyer's folder holds.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <utility>

#include "workspace/case_import/import_test_support.h"

namespace qm::recognition::testing {

// A photo as a phone saves it, small unless told: a real JPEG, grey by
// `seed` (so that two seeds give two files), with its upper half dark when
// `dark_top`, stored `width` x `height` with the EXIF orientation given (0:
// none).
inline std::string photo_jpeg(std::uint8_t seed, int width = 64, int height = 48, int orientation = 0,
                              bool dark_top = false) {
    VIPS_INIT("test");
    VipsImage* black = nullptr;
    vips_black(&black, width, height, "bands", 3, nullptr);
    VipsImage* grey = nullptr;
    const double one[3] = {1, 1, 1};
    const double add[3] = {double(120 + seed % 100), double(120 + seed % 100), double(120 + seed % 100)};
    vips_linear(black, &grey, one, add, 3, "uchar", TRUE, nullptr);
    g_object_unref(black);
    VipsImage* picture = grey;
    if (dark_top) {
        VipsImage* band = nullptr;
        vips_black(&band, width, height / 2, "bands", 3, nullptr);
        VipsImage* painted = nullptr;
        vips_insert(picture, band, &painted, 0, 0, nullptr);
        g_object_unref(band);
        g_object_unref(picture);
        picture = painted;
    }
    VipsImage* srgb = nullptr;
    vips_copy(picture, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(picture);
    if (orientation) vips_image_set_int(srgb, "orientation", orientation);
    void* buf = nullptr;
    size_t len = 0;
    vips_jpegsave_buffer(srgb, &buf, &len, "Q", 90, nullptr);
    g_object_unref(srgb);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

// The width and height of a picture, and the mean grey of its left and
// right halves.
struct PictureLook {
    int width = 0, height = 0;
    double left = 0, right = 0;
};
inline PictureLook look_at(const std::string& bytes) {
    VIPS_INIT("test");
    PictureLook look;
    VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!img) return look;
    look.width = vips_image_get_width(img);
    look.height = vips_image_get_height(img);
    for (auto [at, mean] : {std::pair{0, &look.left}, std::pair{look.width / 2, &look.right}}) {
        VipsImage* half = nullptr;
        if (vips_extract_area(img, &half, at, 0, look.width / 2, look.height, nullptr) == 0) {
            vips_avg(half, mean, nullptr);
            g_object_unref(half);
        }
    }
    g_object_unref(img);
    return look;
}

using namespace qm::case_import;
using case_import::testing::catalog_model;
using case_import::testing::exif_jpeg;
using case_import::testing::ImportFixture;
using case_import::testing::StandInRuntime;
using case_import::testing::stored_zip;

}  // namespace qm::recognition::testing
