// The contract-type packs: review points of one contract type that a review
// is given when the user's hint, the contract's title and its body agree on
// the type. The choice is cautious and every refusal has a named reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "casework/contract_review/document.h"
#include "casework/contract_review/review_result.h"

namespace qm::contract_workbench {

struct BodyFeature {
    std::string_view text;
    int32_t weight = 0;
};

struct ContractTypePack {
    std::string_view id, label, version, prompt_id;
    std::span<const std::string_view> aliases, title_keywords;
    std::span<const BodyFeature> body_features;
    std::span<const std::string_view> title_exclusions, body_exclusions;
};

// The built-in table, in its order.
std::span<const ContractTypePack> contract_type_packs();

enum class TypePackSkip { NoSignal, PartialDocument, Conflict, Ambiguous };
std::string_view type_pack_skip_name(TypePackSkip reason);

struct TypePackSelection {
    const ContractTypePack* pack = nullptr;
    std::string source;                 // with a pack: "用户提示", "合同标题" or "正文特征"
    std::optional<TypePackSkip> skipped;  // without a pack
};

// White space and match punctuation dropped, every other character in its
// full lower-case mapping.
std::string normalize_match_text(std::string_view text);
// Whether two contract-type texts name the same type: alike once
// normalised and without the suffix 合同 or 协议 ("买卖合同" and "买卖"), or
// both naming one pack ("购销" and "买卖合同"). A blank text names no type.
bool same_contract_type(std::string_view a, std::string_view b);
// The hint split at white space and match punctuation, each piece
// normalised, empty pieces dropped.
std::vector<std::string> hint_tokens(std::string_view hint);
int64_t body_feature_score(const ContractTypePack& pack, std::string_view normalized_body);
std::vector<std::pair<int64_t, const ContractTypePack*>> rank_packs_by_body(std::span<const ContractTypePack> packs,
                                                                           std::string_view normalized_body);
bool body_conflicts(const ContractTypePack& pack, std::string_view normalized_body,
                    std::span<const ContractTypePack> table);
TypePackSelection select_type_pack(std::span<const ContractTypePack> table, std::string_view hint,
                                   std::string_view title, std::string_view body);

// The non-empty trimmed paragraph texts joined by blank lines.
std::string contract_body_text(const std::vector<contract_review::ContractParagraph>& paragraphs);

struct ResolvedTypePack {
    std::string guidance;  // the prompt block; empty without a pack
    std::vector<contract_review::TypePackUse> uses;
};
// The choice for one review, with its log line.
ResolvedTypePack resolve_type_pack(std::string_view hint, const contract_review::ContractDocument& document);

}  // namespace qm::contract_workbench
