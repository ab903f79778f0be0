// What a built-in connector's execute step hands back to the connector
// execution: a success with the data reference of the stored result (the
// result itself travels past the framework in the family's result store),
// a failure with its code (an ordinary failure or the rate-limit form,
// retryable or not, never the provider's text), or an execution error that
// carries only a static code.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace qm::connectors {

struct AdapterSuccess {
    std::string data_ref;
};
struct AdapterFailure {
    enum class Form { failed, rate_limited };
    std::string code;
    bool retryable = false;
    Form form = Form::failed;
};
struct AdapterExecutionError {
    std::string code;
};
using AdapterOutcome = std::variant<AdapterSuccess, AdapterFailure, AdapterExecutionError>;

inline AdapterOutcome adapter_failed(std::string code, bool retryable) {
    return AdapterFailure{std::move(code), retryable, AdapterFailure::Form::failed};
}
inline AdapterOutcome adapter_rate_limited(std::string code) {
    return AdapterFailure{std::move(code), true, AdapterFailure::Form::rate_limited};
}
inline AdapterOutcome adapter_execution_error(std::string code) { return AdapterExecutionError{std::move(code)}; }

}  // namespace qm::connectors
