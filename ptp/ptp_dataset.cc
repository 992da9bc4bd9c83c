// Readers of PTP datasets. Every read is checked against the
// number of bytes received: the camera's data is not trusted.
#include "ptp/ptp_dataset.h"

#include <cstring>
#include <string>

#include "platform/byte_order.h"
#include "ptp/ptp_strings.h"

namespace ptp {

void ReadDeviceVersion(const uint8_t* data, uint32_t data_n_bytes, char* version, size_t version_bytes) {
  if (version == nullptr || version_bytes == 0) return;
  // Taken only when it lies whole within the data: a version cut short by
  // the end of the dataset is not taken. A longer one is cut to what the
  // buffer holds.
  const std::string text = ParseDeviceInfo(data, data_n_bytes).device_version;
  const size_t n = text.size() < version_bytes - 1 ? text.size() : version_bytes - 1;
  std::memcpy(version, text.data(), n);
  version[n] = 0;
}

DeviceInfoSummary ReadDeviceInfoSummary(const uint8_t* data, uint32_t data_n_bytes) {
  const DeviceInfo info = ParseDeviceInfo(data, data_n_bytes);
  auto cut = [](const std::string& text) { return text.substr(0, kDeviceInfoTextMaxChars); };
  DeviceInfoSummary summary;
  summary.vendor_extension_id = info.vendor_extension_id;
  summary.vendor_extension_desc = cut(info.vendor_extension_desc);
  summary.model = cut(info.model);
  summary.device_version = cut(info.device_version);
  return summary;
}

DeviceInfo ParseDeviceInfo(const uint8_t* data, uint32_t data_n_bytes) {
  DeviceInfo info;
  if (data == nullptr) return info;
  const uint64_t size = data_n_bytes;
  uint64_t off = 0;
  auto u16 = [&](uint16_t* value) {
    if (off + 2 > size) return false;
    *value = platform::GetLe16(data + off);
    off += 2;
    return true;
  };
  auto u32 = [&](uint32_t* value) {
    if (off + 4 > size) return false;
    *value = platform::GetLe32(data + off);
    off += 4;
    return true;
  };
  auto text = [&](std::string* value) {
    if (off + 1 > size) return false;
    const uint64_t units = data[off];
    if (off + 1 + 2 * units > size) return false;
    *value = ReadUtf16LowBytes(data, data_n_bytes, static_cast<uint32_t>(off + 1), static_cast<size_t>(units));
    off += 1 + 2 * units;
    return true;
  };
  auto codes = [&](std::vector<uint16_t>* value) {
    uint32_t count = 0;
    if (!u32(&count) || off + 2 * static_cast<uint64_t>(count) > size) return false;
    value->reserve(count);
    for (uint32_t i = 0; i < count; ++i, off += 2) value->push_back(platform::GetLe16(data + off));
    return true;
  };
  info.whole = u16(&info.standard_version) && u32(&info.vendor_extension_id) &&
               u16(&info.vendor_extension_version) && text(&info.vendor_extension_desc) &&
               u16(&info.functional_mode) && codes(&info.operations) && codes(&info.events) &&
               codes(&info.properties) && codes(&info.capture_formats) && codes(&info.image_formats) &&
               text(&info.manufacturer) && text(&info.model) && text(&info.device_version) &&
               text(&info.serial_number);
  return info;
}

}  // namespace ptp
