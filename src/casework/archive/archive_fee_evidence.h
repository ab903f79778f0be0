// Whether a material proves that the case's law firm was paid the lawyer's
// fee: receipts, invoices and bank or payment records read by fixed word
// lists, never guessed. Only a confirmed verdict puts a material into the
// fee-voucher category.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive_catalog.h"

namespace qm::archive {

struct FeeVoucherVerdict {
    bool confirmed = false;
    std::string reason;    // a review reason always begins "待核验收费："
    std::string item_key;  // lt_5, cr_5 or nl_5 when confirmed
};

std::optional<FeeVoucherVerdict> assess_fee_voucher(ArchiveKind kind, std::string_view file_name, std::string_view text,
                                                    const std::vector<std::string>& confirmed_firms);

// Tables, bare label lines and spaced-out labels brought into "label：value" lines.
std::string prepare_fee_text(std::string_view text);
// The value behind the leftmost label that starts the line or follows a
// separator.
std::optional<std::string> labeled_field_value(const std::vector<std::string_view>& labels, std::string_view line);
std::vector<std::string> labeled_values(std::string_view text, const std::vector<std::string_view>& labels);
// A firm or payee name without white space and without a trailing seal or
// account remark in brackets.
std::string firm_name_key(std::string_view name);

}  // namespace qm::archive
