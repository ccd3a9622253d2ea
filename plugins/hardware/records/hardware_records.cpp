#include "plugins/hardware/records/hardware_records.h"

#include <charconv>

namespace vellumo::plugins::hardware::records {

namespace {
constexpr std::uint32_t kAmdVendorId = 0x1002;
constexpr std::uint32_t kNvidiaVendorId = 0x10DE;
constexpr std::uint32_t kIntelVendorId = 0x8086;
constexpr std::string_view kUnknownPrefix = "Unknown (vendor_id: ";
}  // namespace

GpuVendor GpuVendor::from_pci_vendor_id(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case kAmdVendorId:
      return GpuVendor{Kind::amd, vendor_id};
    case kNvidiaVendorId:
      return GpuVendor{Kind::nvidia, vendor_id};
    case kIntelVendorId:
      return GpuVendor{Kind::intel, vendor_id};
    default:
      return GpuVendor{Kind::unknown, vendor_id};
  }
}

std::string GpuVendor::text() const {
  switch (kind) {
    case Kind::amd:
      return "AMD";
    case Kind::nvidia:
      return "NVIDIA";
    case Kind::intel:
      return "Intel";
    case Kind::unknown:
      break;
  }
  return std::string(kUnknownPrefix) + std::to_string(vendor_id) + ")";
}

std::expected<GpuVendor, std::string> GpuVendor::parse(std::string_view text) {
  if (text == "AMD") return GpuVendor{Kind::amd, kAmdVendorId};
  if (text == "NVIDIA") return GpuVendor{Kind::nvidia, kNvidiaVendorId};
  if (text == "Intel") return GpuVendor{Kind::intel, kIntelVendorId};
  if (text.starts_with(kUnknownPrefix) && text.ends_with(")")) {
    const std::string_view digits = text.substr(kUnknownPrefix.size(), text.size() - kUnknownPrefix.size() - 1);
    std::uint32_t id = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return GpuVendor{Kind::unknown, id};
  }
  return std::unexpected("unknown vendor `" + std::string(text) + "`");
}

std::string compute_capability(int major, int minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

std::string nvidia_uuid(std::string_view reported) {
  if (reported.starts_with("GPU-")) reported.remove_prefix(4);
  return std::string(reported);
}

}  // namespace vellumo::plugins::hardware::records
