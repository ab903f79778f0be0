// The detail page readers of the sites whose lists leave fields out: each
// takes the fields by the site's own markers, then lets the generic
// extraction fill what is still empty. Readers never fail; a field they
// cannot find stays empty.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/bid_radar/records.h"

namespace qm::bid_radar {

// The detail interface of a 上海政采云 list address ("<root>/portal/detail?
// articleId=…"); nothing without an article id.
std::optional<std::string> zcy_detail_url(std::string_view list_address, std::string_view site_root);
// The text under "/result/data/content" of the detail answer (empty when
// it is not a text); an answer that is not JSON is a parse error.
std::expected<std::string, BidRadarError> zcy_detail_content(std::string_view answer);

BidNoticeDetail read_zcy_detail(std::string_view content);
BidNoticeDetail read_ggzy_detail(std::string_view page);
BidNoticeDetail read_jsggzy_detail(std::string_view page);
BidNoticeDetail read_sinopec_detail(std::string_view page);
BidNoticeDetail read_cebpub_detail(std::string_view page);

// Small readers the site readers share.
std::optional<std::string> colon_cell_value(std::string_view text, std::string_view label);
std::optional<std::string> sinopec_value_after_label(std::string_view text, std::string_view label);
std::optional<std::string> cebpub_text_value(std::string_view plain, const std::vector<std::string_view>& labels);
std::optional<std::string> cebpub_cell_value(std::string_view page, const std::vector<std::string_view>& labels);
// Every match replaced; a pattern that does not compile leaves the text.
std::string replace_regex_all(std::string_view pattern, std::string_view text, std::string_view replacement);

}  // namespace qm::bid_radar
