// Runs one PTP transaction (operation, optional data phase from the camera,
// response) on an opened portable device through the MTP-extension
// commands, and hands back one result: the HRESULT and the camera's
// response code together, with the data phase in a buffer or a sink the
// caller passes in.
#ifndef TZ_PTP_MTP_TRANSPORT_H_
#define TZ_PTP_MTP_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/portable_device.h"

namespace ptp {

// What one transaction came to. `hr` is 0 when every step succeeded, else
// the first non-zero HRESULT met (kSFalse included); the camera's response
// code never changes it. `response` is the camera's response code, 0 when
// the transaction failed before its response was read.
struct PtpResult {
  platform::wpd::HRESULT hr = platform::wpd::kSOk;
  uint32_t response = 0;
  // Every step succeeded and the camera answered OK (0x2001).
  bool ok() const;
};

// Receives one piece of a data phase, in order, inside its transaction:
// `data` holds data_n_bytes bytes (valid only during the call). Returning
// false stops the reading: the rest of the data phase is skipped, the
// transaction still ends and its response is read. The sink must not start
// another transaction.
using DataPieceSink = std::function<bool(const uint8_t* data, uint32_t data_n_bytes)>;

// The largest piece a read asks the device for at once; a device whose
// layer serves smaller reads best is asked for its own size
// (PortableDevice::read_piece_bytes).
constexpr uint32_t kDataPieceBytes = 1u << 20;

// All sends: any thread. Transactions are serialised process-wide: one lock
// is held from the start of a send until it returns, sink included. A data
// phase that ends before its announced size fails the send with
// kEInvalidData; the transfer is still ended (and its response read), so
// that the device stays in step.
PtpResult MtcSendCommandWithoutDataBlock(platform::wpd::PortableDevice* device, uint32_t op_code,
                                         const uint32_t* params, uint8_t n_params);
// A dataset's data phase, read whole into *data (may be null: read and
// dropped). *data is emptied first and filled only when the transaction
// succeeded; memory follows what the device actually sends rather than the
// size it announced.
PtpResult MtcSendCommandWithReceiveDataBlock(platform::wpd::PortableDevice* device, uint32_t op_code,
                                             const uint32_t* params, uint8_t n_params, std::vector<uint8_t>* data);
// A data phase read and handed to `sink` piece by piece (each at most the
// device's read piece and kDataPieceBytes) as it arrives, so that memory
// does not grow with its size. *total_n_bytes receives the data phase's
// size as the device announced it and *received_n_bytes the bytes handed
// over (both may be null).
PtpResult MtcSendCommandWithReceiveDataStream(platform::wpd::PortableDevice* device, uint32_t op_code,
                                              const uint32_t* params, uint8_t n_params, const DataPieceSink& sink,
                                              uint32_t* total_n_bytes, uint32_t* received_n_bytes);

}  // namespace ptp

#endif  // TZ_PTP_MTP_TRANSPORT_H_
