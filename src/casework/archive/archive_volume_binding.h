// Binding the volume: the front forms, every material's pages, the back
// forms, one PDF with printed page numbers from the acceptance register on.
// A material that cannot be converted takes "原件待插入" pages, so the page
// numbers the directory printed stay right.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "casework/archive/archive_packing.h"
#include "casework/archive/archive_volume_forms.h"
#include "documents/pdf/pdf.h"

namespace qm::export_pdf {
class TypstEngine;
}

namespace qm::archive {

// A material ready to bind: the PDF of its volume pages (each page of the
// material drawn as a picture on A4, or placeholder pages) and how many
// pages it takes.
struct BindableMaterial {
    std::string page_key;  // the unit id, else the relative path
    std::string label;
    std::filesystem::path pdf;
    std::uint32_t first = 0, last = 0;  // pages of `pdf`; 0: all
    std::uint32_t pages = 0;
    std::optional<std::string> placeholder_reason;  // set when it took placeholder pages
};

struct VolumeMaterials {
    std::vector<BindableMaterial> materials;
    std::vector<std::string> notes;  // reminders for the lawyer, in entry order
};

// A picture as 8-bit RGBA rows, turned upright.
struct VolumePicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

struct VolumeBindingTools {
    export_pdf::TypstEngine* engine = nullptr;
    // A Word document's text, paragraphs apart; none when it cannot be read.
    std::function<std::optional<std::string>(const std::filesystem::path&)> docx_text;
    // The picture decoder; its failure is the decoder's text.
    std::function<std::expected<VolumePicture, std::string>(const std::filesystem::path&)> decode_picture;
    // The small form of pictures for entries in compact mode.
    pdf::CompactEncoder compact;
};

// Pages bound so far and the caller's check after each step; a text from
// the check ends the binding with it.
struct BindProgress {
    std::shared_ptr<std::atomic<std::uint32_t>> pages = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::function<std::optional<std::string>()> check;
};

// A picture file ready for the volume: a TIFF only when it holds one picture.
std::expected<VolumePicture, std::string> decode_image_for_volume(const VolumeBindingTools& tools,
                                                                  const std::filesystem::path& path);
// The picture on volume pages, cut from the top into strips when it is
// taller than the box allows (`image_strip_pages` of them).
std::expected<std::uint32_t, std::string> add_image_pages(pdf::VolumeImagePdf& document, const VolumePicture& picture,
                                                          const BindProgress* progress = nullptr);

// Each entry made bindable into `scratch`; entries of a pack point at the
// copies, whose page spans are already cut out.
std::expected<VolumeMaterials, std::string> prepare_volume_materials(const std::vector<PackedEntry>& entries,
                                                                     bool entries_are_copies,
                                                                     const VolumeBindingTools& tools,
                                                                     const std::filesystem::path& scratch,
                                                                     const BindProgress* progress = nullptr);
// Page key → its first and last page among the materials, from `first`.
std::map<std::string, PageRange> plan_volume_pages(const VolumeMaterials& materials, std::uint32_t first = 1);

struct BoundVolume {
    std::uint32_t page_count = 0;
    std::vector<std::string> notes;
};
// Leading [cover, directory, register] and trailing [summary, approval,
// memo, back cover] forms around the materials into `output`. The forms'
// pages (at least one each) go into the progress count, with a check after
// each form; the materials were counted when they were prepared.
std::expected<BoundVolume, std::string> bind_volume_file(const std::vector<std::filesystem::path>& leading,
                                                         const VolumeMaterials& materials,
                                                         const std::vector<std::filesystem::path>& trailing,
                                                         const std::filesystem::path& output,
                                                         const BindProgress* progress = nullptr);

}  // namespace qm::archive
