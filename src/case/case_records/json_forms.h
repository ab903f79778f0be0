// The JSON forms of the case records, for the command layer's codec:
// include this in .cpp files that decode or encode these records.
#pragma once

#include "case/case_records/collab_cli_config.h"
#include "case/case_records/records.h"
#include "foundation/core/json_codec.h"

template <>
struct qm::core::JsonRecord<qm::case_records::PackageFile> {
    static constexpr std::string_view name = "PackageFile";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::case_records::PackageFile::name>("name"),
        json_field<&qm::case_records::PackageFile::data_base64>("dataBase64"),
    };
};

template <>
struct qm::core::JsonRecord<qm::case_records::CliConfig> {
    static constexpr std::string_view name = "CliConfig";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::case_records::CliConfig::server>("server"),
        json_field<&qm::case_records::CliConfig::token>("token"),
        json_field<&qm::case_records::CliConfig::login>("login"),
        json_field<&qm::case_records::CliConfig::display>("display"),
        json_field<&qm::case_records::CliConfig::device_id>("device_id"),
        json_field<&qm::case_records::CliConfig::device_name>("device_name"),
    };
};
