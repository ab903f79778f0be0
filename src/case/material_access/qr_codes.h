// QR codes of materials, inside this module: the scan of one prepared
// material (cached by content), its classification and the enlarged view.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/platform/files.h"

namespace qm::commands {
class CommandTable;
}
namespace qm::db {
class Pool;
}
namespace qm::base {
struct V5Paths;
}
namespace qm::materials {
class VisionObserver;
}

namespace qm::material_access {

enum class QrCodeKind { alipay_investigation, payment, verification, other };
std::string_view qr_kind_name(QrCodeKind k);
std::string_view qr_kind_hint(QrCodeKind k);

struct RgbaImage {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // RGBA rows
};

struct QrScanHit {
    std::optional<std::string> target_domain;
    bool from_image = false;
    std::array<std::pair<int32_t, int32_t>, 4> corners{};
    uint32_t page_number = 1, code_index = 0;
    QrCodeKind kind = QrCodeKind::other;
};

// One material prepared for scanning: its verified original (or unlocked
// copy) held open, and its recognised text page by page.
struct QrScanInput {
    std::string document_link_id;
    std::filesystem::path file_path;
    std::shared_ptr<platform::UniqueFd> fd;  // the verified descriptor, when there is one
    std::string source_sha256;
    std::vector<std::pair<uint64_t, std::string>> pages;
    bool from_image = false;
};

bool text_mentions_qr_code(std::string_view text);
// The kind and web host of a code's content on a page with `page_text`.
QrScanHit classify_qr_content(std::string_view content, std::string_view page_text);
// The sentence a zoom failure is shown with: a changed original, an original
// not on this device, another access failure, else the failure as it stands.
std::string qr_zoom_error_message(std::string_view error);
// Blocking: every code of the material, numbered through the whole material.
std::expected<std::vector<QrScanHit>, std::string> scan_material_qr_codes(const QrScanInput& in);
// Blocking: a 720 × 720 PNG of the code's region on white.
std::expected<std::string, std::string> zoom_material_qr_code(const QrScanInput& in, const QrScanHit& hit);

// Picture helpers shared with the visual annotation (blocking).
std::expected<RgbaImage, std::string> load_picture_rgba(std::string_view bytes);
std::expected<RgbaImage, std::string> render_pdf_page_rgba(const std::filesystem::path& file, uint32_t page,
                                                           double dpi);
std::expected<std::string, std::string> encode_png(const RgbaImage& image);
// The image scaled down so that its longer side is `longest`; none when it already fits.
std::optional<RgbaImage> shrink_to_fit(const RgbaImage& image, int longest);

void register_material_qr_commands(commands::CommandTable& table);

// The vision model's description of one material written above its
// recognised text: `VisualAnnotationResult` as JSON, or the lawyer's sentence.
std::expected<core::Json, std::string> annotate_case_material_visually(
    db::Pool& pool, const base::V5Paths& paths, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view document_link_id, materials::VisionObserver& observer);
void register_material_annotation_commands(commands::CommandTable& table);

}  // namespace qm::material_access
