// The lawyer's stance: the side of the case the lawyer represents, stated by
// the lawyer and stored once per case; later writes replace earlier ones.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::case_reads {

enum class StanceSource { import, overview_edit, assistant_confirm };
std::string_view to_text(StanceSource source);

struct LawyerStance {
    std::string our_side;               // one of the eleven canonical sides
    std::optional<std::string> client;  // the manual overview value `client`
};

// The canonical side of what the user typed ("原告" → "原告方",
// "被告（反诉原告）" → "被告方"), or none.
std::optional<std::string> normalize_stance_side(std::string_view text);

// Writes the stance in the caller's connection or transaction; false (and
// nothing written) when the side has no canonical form. The error is the
// database's text.
std::expected<bool, std::string> record_lawyer_stance(db::Connection& conn, std::string_view data_space_id,
                                                      std::string_view case_file_id, std::string_view side,
                                                      StanceSource source);
std::expected<void, std::string> clear_lawyer_stance(db::Connection& conn, std::string_view data_space_id,
                                                     std::string_view case_file_id);
// The stored stance, else the manual overview value `our_side`; none when
// neither gives a canonical side.
std::expected<std::optional<LawyerStance>, std::string> read_lawyer_stance(db::Connection& conn,
                                                                           std::string_view data_space_id,
                                                                           std::string_view case_file_id);
std::expected<std::optional<LawyerStance>, std::string> load_lawyer_stance(db::Pool& pool,
                                                                           std::string_view data_space_id,
                                                                           std::string_view case_file_id);
// The trimmed manual value of an overview field, or none.
std::expected<std::optional<std::string>, std::string> read_manual_case_element_value(db::Connection& conn,
                                                                                      std::string_view data_space_id,
                                                                                      std::string_view case_file_id,
                                                                                      std::string_view field_name);
// The trimmed string of a JSON string that is not blank; none otherwise.
std::optional<std::string> json_trimmed_string(std::string_view json_text);

}  // namespace qm::case_reads
