// What every creditors command checks before it touches the table: its
// target, the tables of the project's Base (the projects table, the
// business tables, "债权人总表"), the status shown for the table and the
// refusals before any row work, the 20-second discovery cache per Base and
// the write lock per account and Base.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/creditors/model.h"
#include "foundation/core/time.h"

namespace qm::bankruptcy::creditors {

// The first three keys of every creditors command input.
struct CreditorsTarget {
    std::string base_token;  // empty: the project's own Base on this computer
    std::string project_id;
    std::string expected_account_fingerprint;
};
std::expected<void, std::string> validate_creditors_target(const CreditorsTarget& target);

struct ListedTable {
    std::string name;
    std::string table_id;
};
// The table list of a Base: an array, or an object whose "tables" or else
// "items" member is one.
std::expected<std::vector<ListedTable>, std::string> parse_table_list(const Json& answer);

// Which Base holds the project and whether the creditors table is supported
// there.
struct CreditorsScope {
    std::string base_token;
    bool own_base = false;
    std::optional<std::string> projects_table_name;
    std::set<std::string> business_table_names;  // every kind of the connection and the two collaboration tables
    std::set<std::string> existing_table_ids;    // of every Base registered on this installation
    std::optional<std::string> expected_project_record_id;
    bool configuration_empty = false;            // an own Base without stored connection configuration
    bool supported = true;
    std::optional<std::string> reason;           // "team" or "unconnected"
};

// The id of the one table with the projects table's name; none when there
// is none.
std::expected<std::optional<std::string>, std::string> find_project_table(const std::vector<ListedTable>& tables,
                                                                         const CreditorsScope& scope);
// Whether the projects table shows a Base of this one project.
bool project_table_matches(const std::vector<std::string>& record_ids, const CreditorsScope& scope);
std::expected<void, std::string> check_business_table_names(const std::vector<ListedTable>& tables,
                                                            const CreditorsScope& scope);
std::expected<std::optional<ListedTable>, std::string> find_creditors_table(const std::vector<ListedTable>& tables,
                                                                           const CreditorsScope& scope);

struct CreditorsContext {
    std::string account_fingerprint;
    std::string user_id;
    std::string user_name;
    CreditorsScope scope;
    std::optional<CreditorsTableContext> table;
};

struct CreditorsTableStatus {
    std::vector<std::string> missing_fields;
    bool exists = false;
    bool complete = false;
    bool can_create = false;
    bool supported = false;
    std::optional<std::string> reason;
};
CreditorsTableStatus creditors_table_status(const CreditorsContext& context);
Json creditors_table_status_json(const CreditorsTableStatus& status);
// The refusals before any row work; the table when it is usable.
std::expected<const CreditorsTableContext*, std::string> usable_creditors_table(const CreditorsContext& context);

// One lock per (account, Base), shared by every writer of that pair while
// any of them holds the handle.
std::shared_ptr<std::mutex> creditors_write_lock(const std::string& account_fingerprint, const std::string& base_token);

// Discovered tables of one account, per Base, reused for 20 seconds while
// the scope they were found for is unchanged.
class CreditorsDiscoveryCache {
public:
    struct Found {
        bool supported = true;
        std::optional<CreditorsTableContext> table;
    };
    explicit CreditorsDiscoveryCache(const core::Clock& clock = core::system_clock_instance()) : clock_(clock) {}

    // Another account's use empties the cache first.
    std::optional<Found> lookup(const std::string& account_fingerprint, const CreditorsScope& scope);
    // Not stored when the cache meanwhile belongs to another account.
    void store(const std::string& account_fingerprint, const CreditorsScope& scope, Found found);
    void forget(const std::string& base_token);

private:
    struct Entry {
        core::SteadyTime stored;
        std::set<std::string> business_table_names;
        std::set<std::string> existing_table_ids;
        std::optional<std::string> expected_project_record_id;
        bool configuration_empty = false;
        Found found;
    };
    const core::Clock& clock_;
    std::mutex mu_;
    std::string account_;
    std::map<std::string, Entry> entries_;
};

}  // namespace qm::bankruptcy::creditors
