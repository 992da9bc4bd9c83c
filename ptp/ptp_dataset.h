// Readers of PTP datasets: the DeviceInfo walk that takes the firmware
// version, and PTP (UTF-16) strings made 8-bit by keeping each unit's low
// byte. Camera data is untrusted: every reader is bounded by the bytes
// received and never reads or writes outside its buffers.
#ifndef TZ_PTP_PTP_DATASET_H_
#define TZ_PTP_PTP_DATASET_H_

#include <cstdint>

#include "camera/zcs_sdk.h"

// Fills FirmwareVersion of *pDeviceInfo from a DeviceInfo dataset of
// DataNBytes bytes. A dataset that ends before its DeviceVersion leaves an
// empty version; a version longer than 31 characters is cut to 31.
void SetDeviceInfoFromDeviceInfoDataset(ZCS_DEVICE_INFO* pDeviceInfo, const uint8_t* pData,
                                        uint32_t DataNBytes);

// Converts ucNumber UTF-16 units (0: up to the first null unit) from
// pcnusSource to 8-bit characters in pchDestination; writes exactly that
// many characters and no terminator. Returns the count converted. The
// caller guarantees the units and the destination are that large. PTP data
// is unaligned, so the units are given as bytes and read byte-wise.
uint8_t Utf16ToAscii(char* pchDestination, const uint8_t* pcnusSource, uint8_t ucNumber,
                     bool blBigEndian);
// Units before the first null unit, modulo 256.
uint8_t CountUtf16(const uint8_t* pcnusHeader);
void ChangeEndian(uint16_t* pWord);

// Converts the PTP string whose count byte is at offset_bytes of a
// DataNBytes-byte dataset: its units up to the first null unit (or the end
// of the data), into the reader's own 512-byte buffer, terminated. Returns
// that buffer (an empty string when the offset lies outside the data). The
// buffer is overwritten by the next call on the same thread.
char* GetStringsValue(const uint8_t* pBuffer, uint32_t DataNBytes, int32_t offset_bytes);

#endif  // TZ_PTP_PTP_DATASET_H_
