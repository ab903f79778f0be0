/*
 * Decodes the JSON of a preprocessing start and works out which listed materials it covers.
 * Decoding settles shape and types, the start check then refuses blank ids and oversized
 * selections, and resolving compares the selection with the current list, using the set of
 * ambiguous paths built from that same list. A separate pass gathers the expected digests, from
 * which a chosen entry's key is formed. The functions share no state; failures come back as
 * Chinese text for the user.
 */
#include "casework/archive/archive_preprocess_sources.h"

#include <fmt/format.h>

#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::archive {

namespace {

constexpr std::string_view kMissingPath = "选择的材料缺少相对路径，无法开始整理。";

// Has three outcomes, so callers test twice: an error for a member of the wrong type, an empty
// optional for an absent one, and the text otherwise. Whether absence is acceptable is left to the
// caller.
std::expected<std::optional<std::string>, std::string> optional_text(const core::Json& object, const char* key) {
    const core::Json* member = core::json_member(object, key, core::JsonNull::absent);
    if (member == nullptr) return std::optional<std::string>();
    if (!member->is_string()) return std::unexpected(fmt::format("参数 {} 应为文本。", key));
    return std::optional<std::string>(member->get<std::string>());
}

// The default for an absent member comes from the caller, because the request's flags do not share
// one.
std::expected<bool, std::string> flag(const core::Json& object, const char* key, bool absent) {
    const core::Json* member = core::json_member(object, key, core::JsonNull::absent);
    if (member == nullptr) return absent;
    if (!member->is_boolean()) return std::unexpected(fmt::format("参数 {} 应为布尔值。", key));
    return member->get<bool>();
}

std::expected<SelectedSourceRequest, std::string> decode_selected(const core::Json& item) {
    if (!item.is_object()) return std::unexpected(std::string("参数 selectedSources 的每一项应为对象。"));
    SelectedSourceRequest out;
    auto rel = optional_text(item, "relPath");
    if (!rel) return std::unexpected(rel.error());
    // Only a missing relPath is refused here. A blank one decodes and is refused later, when the
    // path is trimmed.
    if (!*rel) return std::unexpected(std::string("参数 selectedSources 的一项缺少 relPath。"));
    out.rel_path = **rel;
    // The targets are pointers into out, so one loop fills five optional fields. An absent key
    // leaves its field empty, which later means that this identity is not compared.
    for (auto [key, field] : {std::pair{"inventoryRef", &out.inventory_ref}, std::pair{"documentLinkId", &out.document_link_id},
                              std::pair{"contentKey", &out.content_key}, std::pair{"sourceViewId", &out.source_view_id},
                              std::pair{"expectedContentSha256", &out.expected_content_sha256}}) {
        auto v = optional_text(item, key);
        if (!v) return std::unexpected(v.error());
        *field = *v;
    }
    // An explicit null counts as absent. A number written as 3.0 is refused, because it is held as
    // a floating-point value and not as an integer.
    if (const auto it = item.find("sourceViewRevision"); it != item.end() && !it->is_null()) {
        if (!it->is_number_integer()) return std::unexpected(std::string("参数 sourceViewRevision 应为整数。"));
        out.source_view_revision = it->get<std::int64_t>();
    }
    return out;
}

}  // namespace

std::expected<StartPreprocessRequest, std::string> decode_start_preprocess_request(const core::Json& request) {
    if (!request.is_object()) return std::unexpected(std::string("参数 request 应为对象。"));
    StartPreprocessRequest out;
    for (auto [key, field] : {std::pair{"caseId", &out.case_id}, std::pair{"planRevision", &out.plan_revision}}) {
        auto v = optional_text(request, key);
        if (!v) return std::unexpected(v.error());
        // A missing id stops here, while one that is present but blank passes and is left to
        // check_start_preprocess_request.
        if (!*v) return std::unexpected(fmt::format("缺少参数 {}。", key));
        *field = **v;
    }
    // A missing or null list leaves the selection empty, and resolve_selected_sources reads that
    // as a request for the whole eligible list, not for nothing.
    if (const auto it = request.find("selectedSources"); it != request.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(std::string("参数 selectedSources 应为列表。"));
        for (const core::Json& item : *it) {
            auto s = decode_selected(item);
            if (!s) return std::unexpected(s.error());
            out.selected_sources.push_back(std::move(*s));
        }
    }
    auto identity = optional_text(request, "inputIdentity");
    if (!identity) return std::unexpected(identity.error());
    // Absent and empty identities become the same empty string, so later code cannot tell them
    // apart.
    out.input_identity = identity->value_or("");
    auto following = flag(request, "includeFollowingWindows", true);
    auto retry = flag(request, "retryUnfinished", false);
    auto restore = flag(request, "restoreOnly", false);
    // The three results must be tested before they are dereferenced below. With several bad flags,
    // the first in this order gives the message.
    for (const auto* r : {&following, &retry, &restore}) {
        if (!*r) return std::unexpected(r->error());
    }
    out.include_following_windows = *following;
    out.retry_unfinished = *retry;
    out.restore_only = *restore;
    return out;
}

std::optional<std::string> check_start_preprocess_request(const StartPreprocessRequest& request) {
    if (core::is_blank(request.case_id)) return "缺少案件标识，无法开始内容整理。";
    if (core::is_blank(request.plan_revision)) return "缺少整理计划修订号，请重新打开归档向导后再开始。";
    // Counts the entries as sent, before repeated paths are merged: 200 pass and 201 are refused,
    // even if many name the same material.
    if (request.selected_sources.size() > kMaxPreprocessSources) {
        return fmt::format("一次最多整理 {} 份材料，请分批进行。", kMaxPreprocessSources);
    }
    return std::nullopt;
}

// Selection and digest collection both go through this function, so that one selected path gives
// the same text in both.
std::string normalised_selected_path(std::string_view rel_path) {
    return std::string(core::trim_unicode_whitespace(rel_path));
}

// Excluded entries count too, so one excluded and one usable entry with the same path make that
// path ambiguous. Listed paths are compared as they stand, without trimming.
std::set<std::string> find_ambiguous_source_paths(const std::vector<PreprocessMaterialEntry>& materials) {
    std::map<std::string, std::size_t> counts;
    for (const auto& m : materials) ++counts[m.rel_path];
    std::set<std::string> out;
    for (const auto& [path, n] : counts) {
        if (n > 1) out.insert(path);
    }
    return out;
}

std::expected<std::vector<PreprocessMaterialEntry>, std::string> resolve_selected_sources(
    const std::vector<PreprocessMaterialEntry>& materials, const std::set<std::string>& ambiguous,
    const std::vector<SelectedSourceRequest>& selected) {
    std::vector<PreprocessMaterialEntry> out;
    // Without an explicit choice, excluded and ambiguous entries are passed over silently; naming
    // one of them explicitly is an error below.
    if (selected.empty()) {
        for (const auto& m : materials) {
            if (!m.excluded && !ambiguous.contains(m.rel_path)) out.push_back(m);
        }
        return out;
    }
    std::set<std::string> chosen;
    for (const SelectedSourceRequest& s : selected) {
        const std::string p = normalised_selected_path(s.rel_path);
        if (p.empty()) return std::unexpected(std::string(kMissingPath));
        // Must come before the lookup, which stops at the first entry with this path and would
        // otherwise pick one of several by list position.
        if (ambiguous.contains(p)) return std::unexpected(p + "：同一路径有多份识别稿，不能自动整理，请人工确认。");
        const PreprocessMaterialEntry* entry = nullptr;
        for (const auto& m : materials) {
            if (m.rel_path == p) {
                entry = &m;
                break;
            }
        }
        if (!entry) return std::unexpected(p + "：本案当前库存里找不到这份材料，请刷新后重选。");
        if (entry->excluded) return std::unexpected(p + "：这份材料已被排除，不会参与整理。");
        // The order of these comparisons decides the message: when both the inventory reference
        // and the content key are stale, the inventory refusal is returned. Identities the request
        // left out are skipped.
        if (s.inventory_ref && *s.inventory_ref != entry->inventory_ref) {
            return std::unexpected(p + "：材料库存已变化，请刷新后重选。");
        }
        if (s.content_key && *s.content_key != entry->content_key) {
            return std::unexpected(p + "：原件已换版，请刷新后重选。");
        }
        if (s.document_link_id && *s.document_link_id != entry->document_link_id) {
            return std::unexpected(p + "：材料链接已变化，请刷新后重选。");
        }
        if (s.source_view_id && *s.source_view_id != entry->source_view_id) {
            return std::unexpected(p + "：识别稿已更换，请刷新后重选。");
        }
        if (s.source_view_revision && *s.source_view_revision != entry->source_view_revision) {
            return std::unexpected(p + "：识别稿已更新，请刷新后重选。");
        }
        // A repeated path collapses in the set, but each occurrence has had its own identities
        // checked first.
        chosen.insert(p);
    }
    // Walking the list instead of the set gives list order: selecting B, A, A from a list A, B
    // yields A, B.
    for (const auto& m : materials) {
        if (chosen.contains(m.rel_path)) out.push_back(m);
    }
    return out;
}

std::expected<std::map<std::string, std::string>, std::string> collect_expected_content_hashes(
    const std::vector<SelectedSourceRequest>& selected) {
    std::map<std::string, std::string> out;
    for (const SelectedSourceRequest& s : selected) {
        const std::string p = normalised_selected_path(s.rel_path);
        if (p.empty()) return std::unexpected(std::string(kMissingPath));
        // A missing digest, a wrong length and a non-hexadecimal character share this one refusal.
        const std::string invalid = p + "：显式选择材料时必须给出合法的原件 SHA-256，请重新打开向导后再开始。";
        if (!s.expected_content_sha256) return std::unexpected(invalid);
        std::string hash(core::trim_unicode_whitespace(*s.expected_content_sha256));
        // Folding ASCII letters first lets the same digest in upper and lower case compare equal
        // when a path is repeated.
        for (char& c : hash) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // A SHA-256 digest has 32 bytes, written as 64 hexadecimal digits.
        if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
            return std::unexpected(invalid);
        }
        // emplace keeps the first digest of a path. Repeating it with the same digest is harmless;
        // a different one means the request contradicts itself.
        const auto [it, inserted] = out.emplace(p, hash);
        if (!inserted && it->second != hash) {
            return std::unexpected(p + "：同一材料出现了相互冲突的原件身份，请重新选择。");
        }
    }
    return out;
}

std::optional<std::string> selected_source_key(const PreprocessMaterialEntry& entry,
                                               const std::map<std::string, std::string>& hashes) {
    // With an empty selection the map is empty as well, so no entry gets a key.
    const auto it = hashes.find(entry.rel_path);
    if (it == hashes.end()) return std::nullopt;
    return entry.rel_path + "|" + it->second;
}

}  // namespace qm::archive
