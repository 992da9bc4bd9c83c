// Readers of PTP datasets. Every read is checked against the
// number of bytes received: the camera's data is not trusted.
#include "ptp/ptp_dataset.h"

#include <string>

#include "platform/byte_order.h"
#include "ptp/ptp_strings.h"

namespace ptp {

namespace {

// Where the DeviceInfo's texts begin (each at its count byte).
struct DeviceInfoOffsets {
  uint64_t vendor_extension_desc = 0;
  uint64_t model = 0;
  uint64_t device_version = 0;
};

// Steps over the DeviceInfo fields up to the DeviceVersion, noting where
// the texts on the way begin. Returns false when the data ends inside
// them.
bool WalkToDeviceVersion(const uint8_t* data, uint64_t size, DeviceInfoOffsets* offsets) {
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
  offsets->vendor_extension_desc = off;
  if (!skip_string()) return false;  // VendorExtensionDesc
  off += 2;                          // FunctionalMode
  if (off > size) return false;
  for (int i = 0; i < 5; ++i) {  // operations, events, properties, capture and image formats
    if (!skip_array()) return false;
  }
  if (!skip_string()) return false;  // Manufacturer
  offsets->model = off;
  if (!skip_string()) return false;  // Model
  offsets->device_version = off;
  return true;
}

// The text whose count byte is at `off`, taken only when it lies whole
// within the data; at most kDeviceInfoTextMaxChars characters.
std::string ReadWholeText(const uint8_t* data, uint32_t data_n_bytes, uint64_t off) {
  if (off + 1 > data_n_bytes) return std::string();
  const uint8_t units = data[off];
  if (off + 1 + 2 * static_cast<uint64_t>(units) > data_n_bytes) return std::string();
  const size_t max_chars = units < kDeviceInfoTextMaxChars ? units : kDeviceInfoTextMaxChars;
  return ReadUtf16LowBytes(data, data_n_bytes, static_cast<uint32_t>(off + 1), max_chars);
}

}  // namespace

void ReadDeviceVersion(const uint8_t* data, uint32_t data_n_bytes, char* version, size_t version_bytes) {
  if (version == nullptr || version_bytes == 0) return;
  version[0] = 0;
  if (data == nullptr) return;
  DeviceInfoOffsets offsets;
  if (!WalkToDeviceVersion(data, data_n_bytes, &offsets)) return;
  const uint64_t off = offsets.device_version;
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
  DeviceInfoSummary summary;
  if (data == nullptr || data_n_bytes < 6) return summary;
  summary.vendor_extension_id = platform::GetLe32(data + 2);
  DeviceInfoOffsets offsets;
  const bool walked = WalkToDeviceVersion(data, data_n_bytes, &offsets);
  summary.vendor_extension_desc = ReadWholeText(data, data_n_bytes, offsets.vendor_extension_desc);
  if (!walked) return summary;
  summary.model = ReadWholeText(data, data_n_bytes, offsets.model);
  summary.device_version = ReadWholeText(data, data_n_bytes, offsets.device_version);
  return summary;
}

}  // namespace ptp
