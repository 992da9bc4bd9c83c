// Readers of PTP datasets and strings. Every read is checked against the
// number of bytes received: the camera's data is not trusted.
#include "ptp/ptp_dataset.h"

#include <cstring>

namespace {

// The two bytes of a 16-bit value, for exchanging them.
union uChangeWordEndian {
  uint16_t word;
  uint8_t bytes[2];
};

uint16_t ReadUnit(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr size_t kFirmwareVersionChars = sizeof(ZCS_DEVICE_INFO::FirmwareVersion) - 1;
constexpr size_t kStringBufferSize = 512;

// Steps over the DeviceInfo fields before the DeviceVersion. Returns false
// when the data ends inside them.
bool SkipToDeviceVersion(const uint8_t* pData, uint64_t size, uint64_t* offset) {
  uint64_t off = 8;  // StandardVersion, VendorExtensionID, VendorExtensionVersion
  auto skip_string = [&]() {
    if (off + 1 > size) return false;
    off += 1 + 2 * static_cast<uint64_t>(pData[off]);
    return off <= size;
  };
  auto skip_array = [&]() {
    if (off + 4 > size) return false;
    uint32_t count = static_cast<uint32_t>(pData[off]) | (static_cast<uint32_t>(pData[off + 1]) << 8) |
                     (static_cast<uint32_t>(pData[off + 2]) << 16) |
                     (static_cast<uint32_t>(pData[off + 3]) << 24);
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
  *offset = off;
  return true;
}

}  // namespace

void ChangeEndian(uint16_t* pWord) {
  uChangeWordEndian u;
  u.word = *pWord;
  uint8_t b = u.bytes[0];
  u.bytes[0] = u.bytes[1];
  u.bytes[1] = b;
  *pWord = u.word;
}

uint8_t CountUtf16(const uint8_t* pcnusHeader) {
  uint8_t count = 0;
  for (const uint8_t* p = pcnusHeader; ReadUnit(p) != 0; p += 2) ++count;  // wraps modulo 256
  return count;
}

uint8_t Utf16ToAscii(char* pchDestination, const uint8_t* pcnusSource, uint8_t ucNumber, bool blBigEndian) {
  if (ucNumber == 0) ucNumber = CountUtf16(pcnusSource);
  for (uint8_t i = 0; i < ucNumber; ++i) {
    uint16_t unit = ReadUnit(pcnusSource + 2 * i);
    if (!blBigEndian) ChangeEndian(&unit);
    pchDestination[i] = static_cast<char>(unit & 0xFF);
  }
  return ucNumber;
}

void SetDeviceInfoFromDeviceInfoDataset(ZCS_DEVICE_INFO* pDeviceInfo, const uint8_t* pData,
                                        uint32_t DataNBytes) {
  if (pDeviceInfo == nullptr) return;
  char* version = pDeviceInfo->FirmwareVersion;
  version[0] = 0;
  if (pData == nullptr) return;
  uint64_t off = 0;
  if (!SkipToDeviceVersion(pData, DataNBytes, &off)) return;
  if (off + 1 > DataNBytes) return;
  uint8_t units = pData[off];
  // The version must lie whole within the data; a string cut short by the
  // end of the dataset is not taken.
  if (off + 1 + 2 * static_cast<uint64_t>(units) > DataNBytes) return;
  // The count includes the null unit, so converting it terminates the text;
  // a longer version is cut to what the field holds.
  uint8_t n = units > kFirmwareVersionChars ? static_cast<uint8_t>(kFirmwareVersionChars) : units;
  if (n > 0) Utf16ToAscii(version, pData + off + 1, n, true);
  version[n] = 0;
}

char* GetStringsValue(const uint8_t* pBuffer, uint32_t DataNBytes, int32_t offset_bytes) {
  thread_local char buffer[kStringBufferSize];
  buffer[0] = 0;
  if (pBuffer == nullptr || offset_bytes < 0 || static_cast<uint32_t>(offset_bytes) >= DataNBytes) {
    return buffer;
  }
  const uint8_t* units = pBuffer + offset_bytes + 1;
  uint64_t available = (static_cast<uint64_t>(DataNBytes) - offset_bytes - 1) / 2;
  // Units up to the first null unit or the end of the data, counted in 8
  // bits as the conversion counts them.
  uint64_t count = 0;
  while (count < available && ReadUnit(units + 2 * count) != 0) ++count;
  uint8_t n = static_cast<uint8_t>(count);
  if (n > 0) Utf16ToAscii(buffer, units, n, true);
  buffer[n] = 0;
  return buffer;
}
