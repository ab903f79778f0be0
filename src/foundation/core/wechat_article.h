// The host of WeChat official-account articles, which the web fetch, the
// research tools and the research connectors each treat specially.
#pragma once

#include <string_view>

namespace qm::core {

inline constexpr std::string_view kWeChatArticleHost = "mp.weixin.qq.com";

}  // namespace qm::core
