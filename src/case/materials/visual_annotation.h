// Visual annotation of source views: a vision model's short description of
// a material's first page, written above the recognised text (which stays
// unchanged) as a new source-view version with the edit origin "ai_visual";
// and the automatic run of it after a recognition.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/sync.h"
#include "foundation/db/pool.h"
#include "case/materials/source_view_errors.h"

namespace qm::materials {

inline constexpr std::string_view kVisualAnnotationHeader = "> 视觉补充说明（AI 看图生成，供参考）";
inline constexpr std::string_view kVisualAnnotationSeparator = "（以下为原识别正文，一字未动）";
inline constexpr std::string_view kFirstPageOnlyNote = "（仅看了原件第 1 页）";
inline constexpr std::string_view kVisionTimeoutText = "识图超时，本次未采用";
extern const std::string_view kVisionQuestion;

std::string strip_visual_annotation_block(std::string_view text);
std::string recognised_text_of_annotation(std::string_view text);
std::string compose_visual_annotation(std::string_view recognised, const std::vector<std::string>& observations,
                                      const std::vector<std::string>& notes);
// The text clean-up an answer line goes through first (the OCR clean-up,
// which lives above this module); none leaves the line as it came.
using VisionLineCleaner = std::function<std::string(std::string_view)>;
// The lines written from a model's answer, the same for every annotated
// text: each cleaned, its white space collapsed to single spaces, cut to its
// first 160 characters and dropped when nothing is left; at most the first
// 6 kept lines.
std::vector<std::string> visual_annotation_lines(const std::vector<std::string>& answer,
                                                 const VisionLineCleaner& clean = {});
// A content version's size as unsigned; "材料大小无效" when negative.
std::expected<uint64_t, std::string> material_byte_size(int64_t byte_size);

struct VisionObservation {
    std::vector<std::string> lines;
    std::string model;  // provider and model, never an endpoint or a credential
};

class VisionObserver {
public:
    virtual ~VisionObserver() = default;
    virtual std::expected<VisionObservation, std::string> observe_image(const std::string& bytes,
                                                                        std::string_view mime_type,
                                                                        std::string_view question) = 0;
};

enum class VisionSourceKind { Image, Pdf, PictureOnlyDocx };
struct VisionSource {
    VisionSourceKind kind = VisionSourceKind::Image;
    uint32_t picture_count = 0;  // picture-only Word documents
};
struct VisionPicture {
    std::string bytes;
    std::string mime_type;  // "image/png", "image/jpeg" or "image/webp"
};

// The picture steps of the vision utilities: which kind of picture a file
// is (or the refusal text), and the first page as one normalised picture.
class VisionPageService {
public:
    virtual ~VisionPageService() = default;
    virtual std::expected<VisionSource, std::string> classify_vision_source(const std::filesystem::path& path) = 0;
    virtual std::expected<VisionPicture, std::string> build_vision_page_payload(const std::filesystem::path& path,
                                                                                const VisionSource& source) = 0;
};

struct VisualAnnotationFailure {
    std::string code;  // "markdown_ref_unreadable", ..., "revision_failed"
    std::string message;
};

struct VisualAnnotationResult {
    std::string source_view_id;
    std::vector<std::string> observations;
    std::string model;
    std::string text;
};

struct VisualAnnotationContext {
    db::Pool* pool = nullptr;
    std::filesystem::path source_views_dir;
    VisionObserver* observer = nullptr;
    VisionPageService* pages = nullptr;
    VisionLineCleaner clean_line;
};

std::expected<VisualAnnotationResult, VisualAnnotationFailure> visual_annotate(const VisualAnnotationContext& ctx,
                                                                               std::string_view data_space_id,
                                                                               std::string_view source_view_id,
                                                                               const std::filesystem::path& material_path);

// --- automatic annotation after a recognition -----------------------------------------

// The recognition port's look at a picture, as the material pipeline holds it.
class MaterialRecognitionPort {
public:
    virtual ~MaterialRecognitionPort() = default;
    virtual std::expected<VisionObservation, std::string> observe_picture(const std::string& bytes,
                                                                          std::string_view mime_type,
                                                                          std::string_view question) = 0;
};

// The process-wide gate of two permits that every vision call takes.
core::Semaphore& vision_gate();

struct AutoAnnotationContext {
    db::Pool* pool = nullptr;
    std::filesystem::path source_views_dir;
    std::shared_ptr<MaterialRecognitionPort> recognition;
    VisionPageService* pages = nullptr;
    std::chrono::milliseconds vision_time_limit{45'000};
    core::Semaphore* gate = nullptr;  // the process-wide gate when null
    VisionLineCleaner clean_line;
};

struct AutoAnnotation {
    std::string source_view_id;
    std::string text;
};

// Never fails: every way of not getting an annotation is logged and gives none.
std::optional<AutoAnnotation> auto_visual_annotate(const AutoAnnotationContext& ctx, std::string_view data_space_id,
                                                   std::string_view source_view_id,
                                                   const std::filesystem::path& material_path);

}  // namespace qm::materials
