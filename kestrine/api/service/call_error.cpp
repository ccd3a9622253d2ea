#include "kestrine/api/service/call_error.h"

#include <utility>

namespace kestrine::api::service {

ServiceCallError ServiceCallError::unavailable(std::string reason, std::source_location site) {
  ServiceCallError error;
  error.unavailable_ = true;
  error.source_ = std::move(reason);
  error.trace_ = error_set::new_trace();
  error_set::push_trace_location(error.trace_, error_set::Location::at(site));
  return error;
}

ServiceCallError ServiceCallError::failure(std::string message, std::source_location site) {
  ServiceCallError error;
  error.source_ = std::move(message);
  error.trace_ = error_set::new_trace();
  error_set::push_trace_location(error.trace_, error_set::Location::at(site));
  return error;
}

ServiceCallError& ServiceCallError::context(std::string_view message, std::source_location site) {
  error_set::push_trace_location(trace_, error_set::Location::with_context(site, message));
  return *this;
}

bool ServiceCallError::has_context(std::string_view message) const {
  for (const auto& location : trace_.locations) {
    if (location.context && *location.context == message) return true;
  }
  return false;
}

std::string service_call_error_text(const ServiceCallError& error) {
  if (error.is_unavailable()) return "Kestrine service unavailable: " + error.source_text();
  if (const std::string* context = error_set::newest_context(error.trace())) {
    return *context + ": " + error.source_text();
  }
  return error.source_text();
}

std::int32_t service_call_error_code(const ServiceCallError& error) {
  return error.is_unavailable() ? SERVICE_UNAVAILABLE_CODE : SERVICE_FAILURE_CODE;
}

}  // namespace kestrine::api::service
