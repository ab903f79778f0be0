// One chosen file into the attachment column of its published team record:
// the column made first when the plan allows it, a same-named attachment
// verified instead of a second copy, the upload journaled before it is sent
// and counted only once downloaded again and found identical.
#pragma once

#include <expected>
#include <string>

#include "projects/bankruptcy/transfer/transfer_preview.h"
#include "projects/bankruptcy/transfer/transfer_reconcile.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// "schema:project:lp1:项目材料" and "file:progress:g1:本次成果文件:意见.pdf".
std::string transfer_column_key(const PlannedFile& file);
std::string transfer_upload_key(const PlannedFile& file);

// The project, its case and the progress record still are what the plan saw.
std::expected<void, std::string> check_upload_sources(db::V5Database& database, const TransferScope& scope,
                                                      const PlannedFile& file, const std::filesystem::path& root);
std::expected<void, std::string> upload_transfer_attachment(db::V5Database& database, const TransferScope& scope,
                                                            const PlannedFile& file,
                                                            const std::filesystem::path& root);

}  // namespace qm::bankruptcy
