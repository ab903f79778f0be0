// Pictures of a message or a steer, made fit for the model before they reach
// the runtime: small pictures in a web format pass unchanged, the others are
// re-encoded and scaled down step by step until they fit their share of the
// message's budget. Sizes are checked before any pixel is decoded.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "casework/independent_pi/turn.h"

namespace qm::independent_pi {

inline constexpr std::size_t kMessageImageBudget = 12'000'000;  // Base64 characters
inline constexpr std::size_t kPerImageBudgetCap = 3'000'000;

// Budgets in Base64 characters, one per picture: those that fit a fair
// share keep their length, the rest share what is left.
std::expected<std::vector<std::size_t>, std::string> split_image_budget(const std::vector<std::size_t>& lengths);

// The prepared pictures in order, or "第 n 张图片：…" and the other refusals.
// One message's pictures are processed at a time.
std::expected<std::vector<IndependentPiImageInput>, std::string> prepare_image_inputs(
    const std::vector<IndependentPiImageInput>& images);

}  // namespace qm::independent_pi
