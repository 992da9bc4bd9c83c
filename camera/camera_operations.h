// The PTP operations the camera layer sends: three standard and ten
// vendor operations. Each takes what it needs (the opened device, the
// object handle, the camera status it derives parameters from), runs one
// transaction and returns its PtpResult (HRESULT and response code
// together), with what it decoded in an out-parameter or a data phase
// handed to the caller's sink. A null device sends nothing and fails with
// kEFail (response 0).
//
// State: none. The unit reads nothing of the other units' state.
// Threads: any; the transport serialises the transactions.
#ifndef TZ_CAMERA_CAMERA_OPERATIONS_H_
#define TZ_CAMERA_CAMERA_OPERATIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "camera/zcs_types.h"
#include "platform/portable_device.h"
#include "ptp/mtp_transport.h"
#include "ptp/ptp_dataset.h"

namespace camera {

using ptp::PtpResult;

// The model code sent as the second vendor-mode parameter, per product.
uint32_t ZelvanModelCode(EZcsProductNameID product);

// First parameter of the initiate and terminate operations, and whether an
// initiate answered OK leaves the shutter held until the next request
// (continuous drive, or bulb without the bulb timer).
struct ReleaseKind {
  uint32_t kind;
  bool latch;
};
ReleaseKind JudgeReleaseKind(const ZcsCameraStatus& status);

// The ObjectInfo dataset of a picture, as far as it is read: `whole` is
// false when the dataset ended before the file name.
struct ObjectInfo {
  bool whole = false;
  ZcsMtpObjectInfoDataSet dataset = {};
};
// The transfer candidate's information: its file name (`whole` false when
// the block ended before it).
struct TransferCandidateInfo {
  bool whole = false;
  std::string file_name;
};
// One file-operation command of the extended transfer: type 0 (unknown)
// for a block shorter than five bytes.
struct FileOperationCommand {
  uint8_t type = 0;
  uint32_t param = 0;
};

// Decoders of the datasets above, bounded by data_n_bytes (data may be null
// with 0 bytes). File names are cut to 511 characters.
ObjectInfo ParseObjectInfo(const uint8_t* data, uint32_t data_n_bytes);
TransferCandidateInfo ParseTransferCandidateInfo(const uint8_t* data, uint32_t data_n_bytes);
FileOperationCommand ParseFileOperationCommand(const uint8_t* data, uint32_t data_n_bytes);

PtpResult SendSetZelvanVendorMode(platform::wpd::PortableDevice* device, bool is_start,
                                  EZcsProductNameID product);
PtpResult SendInitiateZelvanCapture(platform::wpd::PortableDevice* device, const ZcsCameraStatus& status);
PtpResult SendTerminateZelvanCapture(platform::wpd::PortableDevice* device, const ZcsCameraStatus& status);
PtpResult SendReceivedZelvanCreatedObject(platform::wpd::PortableDevice* device, uint32_t handle);
PtpResult SendSetCardWritingMode(platform::wpd::PortableDevice* device, bool sd1, bool sd2);
PtpResult SendDeleteTransferCandidate(platform::wpd::PortableDevice* device);

// The operations with a data phase that is decoded: the decoded value is
// written when every step of the transaction succeeded, whatever the
// camera's response code (an error response may still carry data).
// GetDeviceInfo writes only firmware_version of *info: the dataset's
// DeviceVersion (ReadDeviceVersion in ptp/ptp_dataset.h), empty when the
// dataset ends before it, cut to 31 characters; and, when `summary` is not
// null, what the dataset says of the camera for the log.
PtpResult SendGetDeviceInfo(platform::wpd::PortableDevice* device, ZcsDeviceInfo* info,
                            ptp::DeviceInfoSummary* summary = nullptr);
// The all-condition block, raw (camera/camera_status.h decodes it).
PtpResult SendGetAllCondition(platform::wpd::PortableDevice* device, std::vector<uint8_t>* block);
PtpResult SendGetObjectInfo(platform::wpd::PortableDevice* device, uint32_t handle, ObjectInfo* info);
PtpResult SendGetTransferCandidateFileInfo(platform::wpd::PortableDevice* device,
                                           int32_t request_transfer_image_type, TransferCandidateInfo* info);
PtpResult SendGetCamFileOperationCommand(platform::wpd::PortableDevice* device, FileOperationCommand* command);

// GetObject of `handle` and GetTransferFileDataBlock of a block of
// `block_bytes`, with the data phase handed to `sink` piece by piece as it
// arrives; *received_n_bytes gets the bytes handed over. The picture's bytes
// are never held whole in memory.
PtpResult SendGetObjectStreamed(platform::wpd::PortableDevice* device, uint32_t handle,
                                const ptp::DataPieceSink& sink, uint32_t* received_n_bytes);
PtpResult SendGetTransferFileDataBlockStreamed(platform::wpd::PortableDevice* device, uint32_t block_bytes,
                                               const ptp::DataPieceSink& sink, uint32_t* received_n_bytes);

}  // namespace camera

#endif  // TZ_CAMERA_CAMERA_OPERATIONS_H_
