/*
 * Builds one display record per monitor and converts the window records to and from JSON. The
 * JsonRecord tables come first because the conversion functions at the end rely on them through
 * the shared codec. Building is independent of JSON: it takes snapshots, derives names and logical
 * sizes, and keeps no state between calls.
 */
#include "foundation/settings/window_state.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/core/json_codec.h"

// The order of the fields is part of the format: it is the key order when writing and the position
// of each value when an array is read.
template <>
struct qm::core::JsonRecord<qm::settings::WindowRect> {
    using R = qm::settings::WindowRect;
    static constexpr std::string_view name = "WindowRect";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::x>("x"),
        json_field<&R::y>("y"),
        json_field<&R::width>("width"),
        json_field<&R::height>("height"),
    };
};

// The codec finds fields by these camelCase names, so they are a contract with the front end and
// do not follow a renamed C++ member.
template <>
struct qm::core::JsonRecord<qm::settings::WindowDisplayInfo> {
    using R = qm::settings::WindowDisplayInfo;
    static constexpr std::string_view name = "WindowDisplayInfo";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::identity>("identity"),
        json_field<&R::identity_reliable>("identityReliable"),
        json_field<&R::work_area>("workArea"),
        json_field<&R::physical_work_area>("physicalWorkArea"),
        json_field<&R::scale_factor>("scaleFactor"),
        json_field<&R::primary>("primary"),
    };
};

template <>
struct qm::core::JsonRecord<qm::settings::WindowApplyRequest> {
    using R = qm::settings::WindowApplyRequest;
    static constexpr std::string_view name = "WindowApplyRequest";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::display_identity>("displayIdentity"),
        json_field<&R::normal_rect>("normalRect"),
        json_field<&R::maximized>("maximized"),
        json_field<&R::fullscreen>("fullscreen"),
    };
};

namespace qm::settings {

namespace {

// Name and physical size, for example "DELL:1920:1080"; a monitor without a name becomes
// "display:1920:1080". Position is left out, so moving a monitor does not change this part.
std::string base_identity(const MonitorSnapshot& m) {
    return fmt::format("{}:{}:{}", m.name.value_or("display"), m.width, m.height);
}

// Compares what the session name adds to the base. The caller has already matched the bases, so
// two monitors that agree here would get the same name without a number. Scale factors are
// compared exactly.
bool exact_twins(const MonitorSnapshot& a, const MonitorSnapshot& b) {
    return a.x == b.x && a.y == b.y && a.scale_factor == b.scale_factor;
}

}  // namespace

std::string shortest_decimal(double value) { return fmt::format("{}", value); }

std::vector<WindowDisplayInfo> build_display_records(std::span<const MonitorSnapshot> monitors,
                                                     std::size_t primary_index) {
    std::vector<std::string> bases;
    bases.reserve(monitors.size());
    for (const MonitorSnapshot& m : monitors) bases.push_back(base_identity(m));

    std::vector<WindowDisplayInfo> out;
    out.reserve(monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const MonitorSnapshot& m = monitors[i];
        WindowDisplayInfo info;
        std::size_t same_base = 0, twins = 0, twins_before = 0;
        for (std::size_t j = 0; j < monitors.size(); ++j) {
            // The loop also meets monitor i itself, so same_base and twins are at least 1
            // afterwards, and 1 means there is no other.
            if (bases[j] != bases[i]) continue;
            ++same_base;
            if (exact_twins(monitors[j], m)) {
                ++twins;
                if (j < i) ++twins_before;
            }
        }
        if (same_base == 1) {
            info.identity = bases[i];
            info.identity_reliable = true;
        } else {
            // A shared base is told apart by position and scale, which hold just for the present
            // arrangement, so identity_reliable stays false.
            info.identity = fmt::format("{}:session:{}:{}:{}", bases[i], m.x, m.y, shortest_decimal(m.scale_factor));
            // Twins are numbered by the order of the input: the first gets :0, the second :1.
            if (twins >= 2) info.identity += fmt::format(":{}", twins_before);
        }
        info.physical_work_area = m.physical_work_area;
        // The origin is 0,0 because the rectangle is relative to the work area itself. A physical
        // width of 2400 at scale 1.5 gives 1600; nothing is rounded, and the scale must not be
        // zero.
        info.work_area = WindowRect{0, 0, m.physical_work_area.width / m.scale_factor,
                                    m.physical_work_area.height / m.scale_factor};
        info.scale_factor = m.scale_factor;
        // An index outside the list marks no display as primary.
        info.primary = i == primary_index;
        out.push_back(std::move(info));
    }
    return out;
}

WindowJson window_rect_to_json(const WindowRect& rect) { return core::encode_json(rect); }
WindowJson window_display_info_to_json(const WindowDisplayInfo& info) { return core::encode_json(info); }
WindowJson window_display_list_to_json(std::span<const WindowDisplayInfo> displays) {
    // Made an array at once, so that an empty list is written as [] and not as null.
    WindowJson out = WindowJson::array();
    for (const WindowDisplayInfo& d : displays) out.push_back(core::encode_json(d));
    return out;
}
WindowJson window_apply_request_to_json(const WindowApplyRequest& request) { return core::encode_json(request); }

std::expected<WindowRect, std::string> window_rect_from_json(const WindowJson& value) {
    auto r = core::decode_json<WindowRect>(value);
    if (!r) return std::unexpected(r.error().message);
    return *r;
}

std::expected<WindowApplyRequest, std::string> window_apply_request_from_json(const WindowJson& value) {
    auto r = core::decode_json<WindowApplyRequest>(value);
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
}

}  // namespace qm::settings
