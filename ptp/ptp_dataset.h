// Readers of PTP datasets: the DeviceInfo decoded whole, and what the
// session takes from it (the device version, i.e. the camera's firmware
// version, and the texts logged at session start). Camera data is
// untrusted: every reader is bounded by the bytes received and never reads
// or writes outside its buffers. The PTP string readers are in
// ptp_strings.h. Any thread.
#ifndef TZ_PTP_PTP_DATASET_H_
#define TZ_PTP_PTP_DATASET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ptp/ptp_strings.h"

namespace ptp {

// Writes the DeviceVersion of a DeviceInfo dataset of data_n_bytes bytes to
// version (version_bytes bytes, terminated). A dataset that ends before or
// inside its DeviceVersion leaves an empty text; a longer version is cut to
// version_bytes - 1 characters. Null data gives an empty text; a null
// version is ignored.
void ReadDeviceVersion(const uint8_t* data, uint32_t data_n_bytes, char* version, size_t version_bytes);

// A DeviceInfo dataset decoded whole, as far as the data goes: `whole` is
// false when it ends before the serial number (the fields read until then
// are kept). Texts keep each unit's low byte.
struct DeviceInfo {
  bool whole = false;
  uint16_t standard_version = 0;
  uint32_t vendor_extension_id = 0;
  uint16_t vendor_extension_version = 0;
  std::string vendor_extension_desc;
  uint16_t functional_mode = 0;
  std::vector<uint16_t> operations;
  std::vector<uint16_t> events;
  std::vector<uint16_t> properties;
  std::vector<uint16_t> capture_formats;
  std::vector<uint16_t> image_formats;
  std::string manufacturer;
  std::string model;
  std::string device_version;
  std::string serial_number;
};

// Decodes a DeviceInfo dataset of data_n_bytes bytes (data may be null with
// 0 bytes). An array's count is checked against the bytes that arrived
// before anything is reserved for it.
DeviceInfo ParseDeviceInfo(const uint8_t* data, uint32_t data_n_bytes);

// What a DeviceInfo dataset says of the camera, for the log (read with
// ParseDeviceInfo): the vendor extension's identifier and description, the
// model and the device version. A text that the dataset does not hold whole
// is empty; each is cut to kDeviceInfoTextMaxChars characters.
constexpr size_t kDeviceInfoTextMaxChars = 64;
struct DeviceInfoSummary {
  uint32_t vendor_extension_id = 0;
  std::string vendor_extension_desc;
  std::string model;
  std::string device_version;
};
DeviceInfoSummary ReadDeviceInfoSummary(const uint8_t* data, uint32_t data_n_bytes);

}  // namespace ptp

#endif  // TZ_PTP_PTP_DATASET_H_
