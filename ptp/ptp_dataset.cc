// Readers of PTP datasets. Every read is checked against the
// number of bytes received: the camera's data is not trusted.
#include "ptp/ptp_dataset.h"

#include <string>

#include "platform/byte_order.h"
#include "ptp/ptp_strings.h"

namespace ptp {

namespace {

// Steps over the DeviceInfo fields up to the DeviceVersion and gives
// where its count byte is. Returns false when the data ends before it.
bool WalkToDeviceVersion(const uint8_t* data, uint64_t size, uint64_t* device_version) {
  uint64_t off = 8;  // StandardVersion, VendorExtensionID, VendorExtensionVersion
  auto skip_string = [&]() {
    if (off + 1 > size) return false;
    off += 1 + 2 * static_cast<uint64_t>(data[off]);
    return off <= size;
  };
  auto skip_array = [&]() {
    if (off + 4 > size) return false;
    uint32_t count = platform::GetLe32(data + off);
    off += 4 + 2 * static_cast<uint64_t>(count);
    return off <= size;
  };
  if (!skip_string()) return false;  // VendorExtensionDesc
  off += 2;                          // FunctionalMode
  if (off > size) return false;
  for (int i = 0; i < 5; ++i) {  // operations, events, properties, capture and image formats
    if (!skip_array()) return false;
  }
  if (!skip_string()) return false;  // Manufacturer
  if (!skip_string()) return false;  // Model
  *device_version = off;
  return true;
}

}  // namespace

void ReadDeviceVersion(const uint8_t* data, uint32_t data_n_bytes, char* version, size_t version_bytes) {
  if (version == nullptr || version_bytes == 0) return;
  version[0] = 0;
  if (data == nullptr) return;
  uint64_t off = 0;
  if (!WalkToDeviceVersion(data, data_n_bytes, &off)) return;
  if (off + 1 > data_n_bytes) return;
  uint8_t units = data[off];
  // The version must lie whole within the data; a string cut short by the
  // end of the dataset is not taken.
  if (off + 1 + 2 * static_cast<uint64_t>(units) > data_n_bytes) return;
  // The count includes the null unit, so converting it terminates the text;
  // a longer version is cut to what the buffer holds.
  const size_t room = version_bytes - 1 > 255 ? 255 : version_bytes - 1;
  uint8_t n = units > room ? static_cast<uint8_t>(room) : units;
  if (n > 0) Utf16ToAscii(version, data + off + 1, n, true);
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
