// What the recognition tests share with the import tests: a data space with
// its principal, a stand-in agent runtime whose frozen choice and credential
// the import needs, and the small files a lawyer's folder holds.
#pragma once

#include "case_import/import_test_support.h"

namespace qm::recognition::testing {

using namespace qm::case_import;
using case_import::testing::catalog_model;
using case_import::testing::exif_jpeg;
using case_import::testing::ImportFixture;
using case_import::testing::StandInRuntime;
using case_import::testing::stored_zip;

}  // namespace qm::recognition::testing
