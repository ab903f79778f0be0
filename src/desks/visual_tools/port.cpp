/*
 * Connects the visual tools to the run contract: it lists the pages a turn offers, builds the tool
 * that serves them, and sends a page to DeepSeek to be read. For a case, list_case_candidates
 * freezes the materials and puts the set in a holder that travels with the candidates;
 * inspect_visual_material_tool takes that same set out again. Attachment candidates without such a
 * holder have their set rebuilt from the database.
 */
#include "desks/visual_tools/port.h"

#include <charconv>

namespace qm::visual_tools {

using host_tools::HostToolError;

namespace {

constexpr std::string_view kKeyRefused = "识图用的 DeepSeek Key 未配置或不可用，请到「设置 → 必要设置」验证。";

// attachment_visual_set reads the columns by index, so their order matters. An attachment that is
// removed, not accessible or in another workspace gives no row and is left out.
constexpr const char* kAttachmentSql =
    "SELECT canonical_path, file_identity, source_sha256, byte_size FROM workspace_attachments "
    "WHERE id = ?1 AND data_space_id = ?2 AND workspace_id = ?3 AND removed_at IS NULL AND access_state = 'accessible'";

// What the frozen set of the case's materials travels as through the run contract.
struct FrozenHolder final : run_contract::VisionFrozenPages {
    // Shared, so the tool reads the very pages that were listed and nothing is frozen a second
    // time.
    std::shared_ptr<const FrozenVisualSet> set;
};

// The page number at the end of a page reference.
std::optional<std::int64_t> trailing_page(std::string_view page_ref) {
    // The last colon counts, since the reference holds others: "page:attachment:a1:12" gives 12.
    const std::size_t colon = page_ref.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::int64_t n = 0;
    const auto* first = page_ref.data() + colon + 1;
    const auto* last = page_ref.data() + page_ref.size();
    const auto parsed = std::from_chars(first, last, n);
    // The whole tail must be a number from 1 up: "12x" stops before `last`, an empty tail or an
    // overflow sets `ec`, and "0" fails the range test.
    if (parsed.ec != std::errc{} || parsed.ptr != last || n < 1) return std::nullopt;
    return n;
}

}  // namespace

std::expected<vision_connector::VisionObservation, VisualObservationFailure> DeepSeekPageObserver::observe_visual_page(
    const VisualPageImage& page, std::string_view question) const {
    // For failures met before the port is called: the false flag says that no request was sent.
    auto unspent = [](std::string text) {
        return std::unexpected(VisualObservationFailure{HostToolError::internal(std::move(text)), false});
    };
    // Comes before the credential test, so an unusable image or question is reported first, even
    // when no key is set.
    if (auto checked = vision_connector::preflight_deepseek_vision(true, page.bytes, page.media_type, question); !checked)
        return unspent(vision_connector::vision_error_message(checked.error()));
    if (!credential_) return unspent(std::string(kKeyRefused));
    auto source = credentials::new_credential_source(credential_->owner_scope, credential_->provider_or_connector_id,
                                                     {credential_->kind}, credentials::LeaseConsumer::connector);
    source.pinned_handle = credential_->handle;
    source.broker_cell = std::make_shared<credentials::CredentialBrokerCell>(broker_);
    const vision_connector::DeepSeekVisionPort port;
    auto seen = port.observe_image_for_workbench(true, page.bytes, page.media_type, question,
                                                 vision_connector::VisionCredentialBinding{std::move(source)},
                                                 vision_connector::VisionRunBinding{run_id_});
    if (seen) return std::move(*seen);
    // Refused before any request left: the key could not be leased.
    const bool before_request = seen.error().before_request;
    // The flag is turned round: before_request true gives false, the same as `unspent`, and a
    // failure after that point gives true.
    return std::unexpected(VisualObservationFailure{HostToolError::internal(std::move(seen.error().message)), !before_request});
}

std::optional<FrozenVisualSet> attachment_visual_set(const db::V5Database& database, std::string_view data_space_id,
                                                     std::string_view workspace_id,
                                                     const std::vector<run_contract::VisionCandidate>& candidates,
                                                     const base::V5Paths& paths) {
    auto conn = database.acquire();
    if (!conn) return std::nullopt;
    std::vector<VisualCandidate> frozen;
    for (const auto& c : candidates) {
        if (!c.source_ref.starts_with("attachment:")) continue;
        const std::string id = c.source_ref.substr(std::string_view("attachment:").size());
        auto st = conn->get().prepare(kAttachmentSql);
        // A candidate that cannot be looked up is skipped without a note, and the others go on.
        if (!st || !st->bind_all(id, data_space_id, workspace_id)) continue;
        auto row = st->step();
        if (!row || !*row) continue;
        VisualCandidate v;
        v.label = c.display_name;
        v.source_ref = c.source_ref;
        // Holds the whole source reference: "attachment:a1" gives "page:attachment:a1:", and page
        // references that begin otherwise are dropped below.
        v.page_prefix = "page:" + c.source_ref + ":";
        // The indexes cross on purpose: the struct wants the digest (column 2) before the file
        // identity (column 1).
        v.material.original = StandaloneOriginal{st->column_text(0), st->column_text(2), st->column_text(1),
                                                 st->column_int64(3)};
        for (const auto& ref : c.page_refs) {
            if (!ref.starts_with(v.page_prefix)) continue;
            // The pages carry no governed image, so load_frozen_visual_page reads them from the
            // attachment file. A repeated reference is kept once.
            if (auto n = trailing_page(ref)) v.material.pages.emplace(ref, FrozenVisualPage{std::nullopt, std::nullopt, *n});
        }
        v.page_count = std::int64_t(v.material.pages.size());
        // An attachment without a usable page must not get through, because
        // select_visual_candidates always takes the first one it is given.
        if (v.page_count > 0) frozen.push_back(std::move(v));
    }
    std::vector<std::string> notes;
    auto set = select_visual_candidates(std::move(frozen), notes, std::nullopt, paths);
    if (!set) return std::nullopt;
    return std::move(*set);
}

// An empty `notes` after a failed freeze means that no single material was at fault: the space or
// case was blank, or no material ids were given. That is returned as an error, while rejected
// materials are only reported in not_taken_in.
std::expected<run_contract::VisionCandidateSet, std::string> VisualToolPort::list_case_candidates(
    std::string_view data_space_id, std::string_view /*workspace_id*/, std::string_view case_id,
    const std::vector<std::string>& material_ids) {
    std::vector<std::string> notes;
    auto frozen = freeze_visual_pages(database_, data_space_id, case_id, material_ids, paths_, &notes);
    run_contract::VisionCandidateSet out;
    // The prompt names each left-out material after "材料 " itself.
    for (auto& note : notes) {
        // Over-limit notes begin with the same word, since the label does too, so both kinds are
        // cut: "材料 a：..." becomes "a：...".
        if (note.starts_with("材料 ")) note.erase(0, std::string_view("材料 ").size());
        out.not_taken_in.push_back(std::move(note));
    }
    if (!frozen) {
        // Binding problems refuse the turn; materials that could not be
        // frozen only leave the round without them.
        if (notes.empty()) return std::unexpected(frozen.error());
        return out;
    }
    auto set = std::make_shared<const FrozenVisualSet>(std::move(*frozen));
    for (const auto& c : set->candidates) {
        run_contract::VisionCandidate candidate;
        candidate.source_ref = c.source_ref;
        candidate.display_name = c.label;
        // The references come in text order, so page 10 is listed before page 2.
        for (const auto& [ref, _] : set->materials->at(c.source_ref).pages) candidate.page_refs.push_back(ref);
        out.candidates.push_back(std::move(candidate));
    }
    auto holder = std::make_shared<FrozenHolder>();
    holder->set = std::move(set);
    out.frozen = std::move(holder);
    return out;
}

// Gives null when there is neither a case nor a set of pages, so the caller must be ready to get
// no tool.
std::unique_ptr<host_tools::HostTool> VisualToolPort::inspect_visual_material_tool(
    const run_contract::VisionToolRequest& request) {
    std::shared_ptr<const FrozenVisualSet> set;
    if (request.candidates) {
        // The cast gives null for an empty `frozen` as well as for another holder type; both lead
        // to the attachment path, and `set` stays null if that finds nothing.
        if (const auto* held = dynamic_cast<const FrozenHolder*>(request.candidates->frozen.get()))
            set = held->set;
        else if (!request.candidates->candidates.empty())
            if (auto attachments = attachment_visual_set(database_, request.data_space_id, request.workspace_id,
                                                         request.candidates->candidates, paths_))
                set = std::make_shared<const FrozenVisualSet>(std::move(*attachments));
    }
    // Left empty on every route but `service`; only that one gets an observer.
    std::optional<VisualServiceConfig> config;
    if (request.route == run_contract::VisionReadRoute::service)
        config = VisualServiceConfig{
            std::make_shared<DeepSeekPageObserver>(request.service_credential, broker_, request.run_id)};
    // With a case the tool is built even when `set` is null.
    if (request.case_id)
        return std::make_unique<CaseMaterialVisualTool>(database_, paths_, request.data_space_id, *request.case_id,
                                                        std::move(set), std::move(config));
    if (set) return build_visual_page_tool(config, std::move(set));
    return nullptr;
}

}  // namespace qm::visual_tools
