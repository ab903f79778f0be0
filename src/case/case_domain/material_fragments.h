// The recognised texts of a case's materials, and where a fragment stands in
// them: the page, line and character ranges an evidence anchor names.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_domain/domain_patch.h"
#include "foundation/db/database.h"

namespace qm::case_domain {

struct RecognisedPage {
    uint32_t number = 0;
    std::string text;
};

// One live material of the case at its current source view.
struct RecognisedMaterial {
    std::string document_id, relative_path, source_sha256, extracted_text_sha256;
    int64_t source_view_revision = 0;
    std::string full_text;
    std::vector<RecognisedPage> pages;
};

// Reads a stored recognised text by its reference under the source views'
// folder; the error is a ready text.
using SourceViewTextReader = std::function<std::expected<std::string, std::string>(std::string_view ref)>;

// Every live material of the case whose active source view has page texts,
// in the order of their paths. Each text is checked against its recorded hash.
std::expected<std::vector<RecognisedMaterial>, std::string> load_recognised_materials(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id,
    const SourceViewTextReader& read);

struct LocatedFragment {
    const RecognisedMaterial* material = nullptr;
    uint32_t page = 0;
    std::string fragment;  // as it stands in the text
    std::string value;     // the fragment's own characters, the layout's white space left out
    AnchorRange lines, characters;  // in the material's whole recognised text
};

// The first page, in material order, holding `needle`. White space is
// ignored on both sides, full-width forms match their ASCII ones and the
// brackets of a case number match whatever their width or shape.
std::optional<LocatedFragment> locate_fragment(const std::vector<RecognisedMaterial>& materials,
                                               std::string_view needle);

// Whether two texts read as the same fragment by the comparison above.
bool same_fragment(std::string_view a, std::string_view b);

// The evidence anchor of a located fragment.
EvidenceAnchor anchor_of_fragment(const LocatedFragment& found, std::string extractor_id,
                                  EvidenceExtractorKind kind, Timestamp extracted_at);

}  // namespace qm::case_domain
