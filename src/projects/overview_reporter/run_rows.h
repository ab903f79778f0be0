// The durable run row of a reporter round and the catalog as the case tools
// name its materials; shared by the report round and the projection refill.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "projects/overview_reporter/catalog.h"
#include "projects/overview_reporter/overview_reporter.h"
#include "projects/overview_reporter/run_request.h"
#include "projects/overview_reporter/sessions.h"

namespace qm::overview_reporter::detail {

struct JobModel {
    std::string capability_snapshot_id, provider_id, model_id;
};

std::string db_text(const db::DbError& e);
std::expected<JobModel, std::string> read_job_model(db::Connection& c, std::string_view space, std::string_view job_id);
std::expected<RuntimePrincipal, std::string> read_runtime_principal(db::Connection& c, std::string_view space);
// Writes the run's row under the request's envelope, running from the start.
std::expected<void, std::string> start_reporter_run(const db::V5Database& database, std::string_view space,
                                                    const MaterialBackgroundRunRequest& request);
// The job's frozen activation (its newest checkpoint) names the authorized
// provider, model and capability snapshot.
std::expected<void, std::string> check_credential_activation(db::Connection& c, const analysis_worker::AnalysisJob& job,
                                                             const JobSourceSetAuthorization& authorized, bool refill);
// The job's frozen credential (its admission record and its newest
// checkpoint's activation) against the store now; a refusal is logged and
// given as the run's error text.
std::expected<void, std::string> check_job_frozen_credential(
    db::Pool& pool, const analysis_worker::AnalysisJob& job,
    const std::optional<case_import::RunCredentialRecord>& credential, const analysis_jobs::CredentialLookup& store,
    std::string_view provider_id, std::string_view custom_base_url);
// A front door that failed on a material's original tells the lawyer to
// rescan; any other failure passes unchanged.
std::string front_door_start_error(const std::string& error);
void close_reporter_run(const db::V5Database& database, std::string_view run_id, std::string_view to);
// The columns both authorization queries end with, from the source manifest
// on, read from column `first`: every text must be there (a catalog entry
// without its tokenizer cannot be authorised) and the token limits not
// negative.
ManagerResult<void> read_authorization_tail(const db::Statement& st, int first, std::string_view data_space_id,
                                            std::string_view session_id, JobSourceSetAuthorization& a);
// The worker's form of a verified write receipt.
analysis_worker::ReportWriteReceipt report_write_receipt_of(const overview_report::VerifiedReportReceipt& r);
std::expected<std::pair<JobSourceSet, overview_report::FrontDoorMaterials>, std::string> catalog_as_case_docs(
    db::Connection& c, const JobSourceSet& frozen);
// Which round reads the catalog: a report round or a projection refill.
enum class CatalogRound { report, refill };
// Each current material's original (`frozen` as catalog_as_case_docs names
// its entries), checked against the frozen inventory revision the catalog
// was made of by the collection of that round: a material whose original
// changed or left its place moves to the changed ones; any other refusal is
// the error.
std::expected<void, std::string> check_catalog_originals(const db::V5Database& database, const base::V5Paths& paths,
                                                         const JobSourceSet& frozen,
                                                         overview_report::FrontDoorMaterials& materials,
                                                         CatalogRound round = CatalogRound::report);

}  // namespace qm::overview_reporter::detail
