// Download records: the items of a download_files task and its progress events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/auth/records/account_records.h"
#include "src/core/records/records.h"

namespace vellumo::core::downloads::records {

namespace layer = ::vellumo::core::records;
using layer::PathString;
using layer::Tag;

// One element of the `items` argument of download_files.
struct DownloadItem {
  std::string url;
  PathString save_path;
  std::optional<auth::records::ProxyConfig> proxy;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::string> model_id;
};
constexpr auto describe(Tag<DownloadItem>) {
  using R = DownloadItem;
  return layer::record<R>("DownloadItem", layer::field("url", &R::url),
                          layer::field("save_path", &R::save_path),
                          layer::field("proxy", &R::proxy), layer::field("sha256", &R::sha256),
                          layer::field("size", &R::size), layer::field("model_id", &R::model_id));
}

// Payload of the event "download-<taskId>".
struct DownloadEvent {
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
};
constexpr auto describe(Tag<DownloadEvent>) {
  using R = DownloadEvent;
  return layer::record<R>("DownloadEvent", layer::field("transferred", &R::transferred),
                          layer::field("total", &R::total));
}

// "download-<taskId>"
std::string download_event_name(std::string_view task_id);

}  // namespace vellumo::core::downloads::records
