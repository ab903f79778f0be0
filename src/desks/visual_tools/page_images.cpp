/*
 * Produces the image bytes a model is shown for one page of the frozen set.
 * load_frozen_visual_page checks the call's references against the set, re-checks a case
 * material's original, then takes the bytes from one of three places: the governed image, the case
 * original's open descriptor, or a standalone file. Whichever it was, the bytes pass through
 * govern_visual_page_payload and are returned with a newly computed digest. Nothing is kept
 * between calls, and the frozen set is only read.
 */
#include "desks/visual_tools/page_images.h"

#include <sys/stat.h>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "case/extraction/extraction.h"
#include "case/material_access/material_access.h"
#include "case/materials/file_identity.h"
#include "case/materials/regular_file.h"

namespace qm::visual_tools {

namespace fs = std::filesystem;
using host_tools::HostToolError;

namespace {

constexpr std::string_view kNoOriginalHere =
    "这台设备上没有这份材料的原件，而这几页又没有受治理页图，所以没法识图。多机同步只会带来处理后的文本与记录，不会带来原图或原 "
    "PDF——请到存有原件的那台设备上做识图，或把原件放回原路径后重新扫描材料。";
constexpr std::string_view kOriginalChanged =
    "这份材料的原件已经和导入时不一致（被移动、替换或改动过），为避免拿错文件识图已经停下。请重新扫描材料后再试。";
// Both the size test and the read limit in validate_governed_page_image use this bound, 8388608
// bytes.
constexpr std::uint64_t kMaxGovernedImageBytes = 8ull * 1024 * 1024;

// Two kinds of error are kept apart: `internal` for files, checks and the database, `argument` for
// what the call's JSON names.
std::unexpected<HostToolError> internal(std::string text) { return std::unexpected(HostToolError::internal(std::move(text))); }
std::unexpected<HostToolError> argument(std::string_view text) {
    return std::unexpected(HostToolError::invalid_arguments(std::string(text)));
}

// Plain names only: no root, no empty, "." or ".." component.
bool plain_relative_components(std::string_view ref, std::vector<std::string>& out) {
    if (core::is_blank(ref) || ref.starts_with('/')) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = ref.find('/', start);
        const std::string_view part = ref.substr(start, slash == std::string_view::npos ? ref.npos : slash - start);
        // An empty part covers doubled and trailing slashes: "a//b" and "a/" are both refused, as
        // is "a/../b". On refusal `out` may already hold earlier parts, so the caller must drop
        // it.
        if (part.empty() || part == "." || part == "..") return false;
        out.emplace_back(part);
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Compares whole components, so "/data/views2/x" is not inside "/data/views" though the text
// begins the same. Both paths must be canonical, because ".." and links are not resolved here. A
// path equal to the root counts as inside.
bool inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}

}  // namespace

// The checks run in a fixed order: a usable source_ref, its place in the set, a usable page_ref,
// and last that the page belongs to that source. On success both keys exist in the set, so
// load_frozen_visual_page can use `at` without a missing-key exception.
host_tools::ToolResult<std::pair<std::string, std::string>> resolve_visual_target(const FrozenVisualSet& set,
                                                                                  const core::Json& arguments) {
    if (!arguments.is_object() || !arguments.contains("source_ref") || !arguments["source_ref"].is_string())
        return argument("缺少有效 source_ref");
    const std::string source = arguments["source_ref"].get<std::string>();
    // A set without materials gets the same answer as an unknown source.
    if (!set.materials) return argument("source_ref 不在本轮视觉授权内");
    const auto material = set.materials->find(source);
    if (material == set.materials->end()) return argument("source_ref 不在本轮视觉授权内");
    if (!arguments.contains("page_ref") || !arguments["page_ref"].is_string() ||
        core::is_blank(arguments["page_ref"].get_ref<const std::string&>()))
        return argument("缺少有效 page_ref");
    const std::string page = arguments["page_ref"].get<std::string>();
    if (names_page_outside_material(set, source, page)) return argument("page_ref 不属于该 source_ref");
    return std::make_pair(source, page);
}

// Also false when the set has no materials or the source is unknown, so false alone does not prove
// that the page exists; resolve_visual_target calls it only after finding the source.
bool names_page_outside_material(const FrozenVisualSet& set, std::string_view source_ref, std::string_view page_ref) {
    if (!set.materials) return false;
    const auto material = set.materials->find(std::string(source_ref));
    return material != set.materials->end() && !material->second.pages.contains(std::string(page_ref));
}

// Maps the failure code found in the error to advice the user can act on. Both "unavailable" codes
// give the same sentence, and an error with any code not listed here is passed on unchanged.
std::string explain_original_access_error(std::string_view error) {
    const std::string_view code = material_access::material_access_failure_code(error);
    if (code == material_access::kRootUnavailableCode || code == material_access::kSourceUnavailableCode)
        return std::string(kNoOriginalHere);
    if (code == material_access::kStaleCode) return std::string(kOriginalChanged);
    return std::string(error);
}

// Goes from text to disk: the reference and digest are checked as strings, then each path
// component, the file's kind and size, its resolved place, and the content last.
host_tools::ToolResult<std::string> validate_governed_page_image(const FrozenVisualSet& set, std::string_view image_ref,
                                                                 std::string_view expected_sha256) {
    std::vector<std::string> parts;
    if (!plain_relative_components(image_ref, parts)) return internal("受管 SourceView 图像引用无效");
    if (!core::is_sha256_hex(expected_sha256)) return internal("受管 SourceView 图像摘要无效");
    std::error_code ec;
    const fs::path root = set.paths.source_views_dir;
    // The root itself may be reached through a link, so it is resolved too; otherwise the resolved
    // image path could not be compared with it below.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return internal("受管 SourceView 根不可读");
    fs::path at = root;
    struct stat st {};
    for (const auto& part : parts) {
        // The path grows by one component per turn and lstat looks at the entry itself, so a link
        // is caught at every level below the root, folders included.
        at /= part;
        if (::lstat(at.c_str(), &st) != 0) return internal("受管 SourceView 图像不可读");
        if (S_ISLNK(st.st_mode)) return internal("受管 SourceView 图像路径不得含符号链接");
    }
    if (::lstat(at.c_str(), &st) != 0) return internal("受管 SourceView 图像不可读");
    // An oversized file is turned away here without being read.
    if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > kMaxGovernedImageBytes)
        return internal("受管 SourceView 图像不是普通文件或超过 8 MiB");
    const fs::path canonical = fs::canonical(at, ec);
    if (ec) return internal("受管 SourceView 图像不可读");
    if (!inside(canonical_root, canonical)) return internal("受管 SourceView 图像引用越界");
    // Read without following a link and never waiting on anything but a plain file.
    auto bytes = materials::read_regular_file_prefix(at, kMaxGovernedImageBytes + 1, false);
    // One byte more than the limit was asked for, so a file that grew after lstat shows up as
    // 8388609 bytes instead of being cut to a size that looks allowed.
    if (!bytes || bytes->size() > kMaxGovernedImageBytes) return internal("受管 SourceView 图像读取失败");
    static constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
    // The signature shows only the format; the digest ties the bytes to the image recorded for
    // this page.
    if (bytes->size() < 8 || !std::string_view(*bytes).starts_with(kPngSignature) ||
        core::sha256_hex(*bytes) != expected_sha256)
        return internal("受管 SourceView 图像格式或哈希不匹配");
    return std::move(*bytes);
}

// The media type comes from the format after normalising, not from the input, so it describes the
// bytes returned with it.
host_tools::ToolResult<VisualPagePayload> govern_visual_page_payload(std::string bytes) {
    auto governed = extraction::normalize_image_for_vision(std::move(bytes));
    if (!governed) return internal(governed.error());
    VisualPagePayload out;
    out.media_type = std::string(extraction::vision_image_media_type(governed->format));
    out.bytes = std::move(governed->bytes);
    return out;
}

// Works from a path and digest alone, without a frozen set, so neither the reference checks nor
// the lookup of a case original takes place here.
host_tools::ToolResult<VisualPagePayload> load_visual_page(const fs::path& path, std::string_view expected_sha256,
                                                           std::int64_t page_number) {
    auto page = extraction::read_visual_page_source(path, expected_sha256, page_number);
    if (!page) return internal(page.error());
    return govern_visual_page_payload(std::move(*page));
}

host_tools::ToolResult<VisualPageImage> load_frozen_visual_page(const FrozenVisualSet& set, const core::Json& arguments,
                                                                const host_tools::ToolCallContext& context) {
    auto target = resolve_visual_target(set, arguments);
    if (!target) return std::unexpected(std::move(target.error()));
    // These refer into the set, not into `target`, so moving the target's strings at the end
    // leaves them valid.
    const FrozenVisualMaterial& material = set.materials->at(target->first);
    const FrozenVisualPage& page = material.pages.at(target->second);

    // A case material's original is checked whether or not the page has a
    // governed image: a replaced original means the frozen pages are stale.
    std::optional<material_access::ResolvedOriginal> case_original;
    if (const auto* c = std::get_if<CaseMaterialOriginal>(&material.original)) {
        // Only case materials need the database; the other kinds of original are served without
        // one.
        if (!context.database) return internal("视觉原件校验失败：数据库不可用");
        const material_access::MaterialReference ref{c->case_file_id, std::nullopt, c->document_link_id,
                                                     c->content_key};
        auto resolved = material_access::resolve_verified_original(context.database->pool(), c->data_space_id, ref);
        if (!resolved) return internal(explain_original_access_error(resolved.error()));
        // Kept for the rest of the call because the page may be read through its descriptor below.
        case_original = std::move(*resolved);
    }

    std::string bytes;
    // The governed image comes first even when the original is at hand. If its check fails the
    // call ends; it does not fall back to the original.
    if (page.image_ref && page.content_sha256) {
        auto read = validate_governed_page_image(set, *page.image_ref, *page.content_sha256);
        if (!read) return std::unexpected(std::move(read.error()));
        bytes = std::move(*read);
    } else if (case_original) {
        // Read through the descriptor that was just verified.
        auto read = extraction::read_visual_page_source(case_original->original.fd.get(),
                                                        case_original->record.native_path,
                                                        case_original->record.source_sha256, page.page_number);
        if (!read) return internal(read.error());
        bytes = std::move(*read);
    } else if (const auto* s = std::get_if<StandaloneOriginal>(&material.original)) {
        // Compares the file with the identity, digest and size frozen for it; the page is then
        // read from the path this check returned, not from the stored one.
        auto verified = materials::verify_source_content_identity(s->path, s->file_identity, s->source_sha256,
                                                                  s->byte_size);
        if (!verified) return internal(verified.error());
        auto read = extraction::read_visual_page_source(verified->path, s->source_sha256, page.page_number);
        if (!read) return internal(read.error());
        bytes = std::move(*read);
    } else {
        // Reached only by a NoOriginal material whose page has no governed image: a case material
        // has either set case_original or returned an error by now.
        return internal(std::string(kNoOriginalHere));
    }

    auto governed = govern_visual_page_payload(std::move(bytes));
    if (!governed) return std::unexpected(std::move(governed.error()));
    VisualPageImage out;
    out.source_ref = std::move(target->first);
    out.page_ref = std::move(target->second);
    // Taken after normalising, so it need not equal the digest stored for the governed image.
    out.content_sha256 = core::sha256_hex(governed->bytes);
    out.bytes = std::move(governed->bytes);
    out.media_type = std::move(governed->media_type);
    return out;
}

}  // namespace qm::visual_tools
