// Runs one PTP transaction (operation, optional data phase from the camera,
// response) on an opened portable device through the MTP-extension
// commands, and hands back the HRESULT, the camera's response code and the
// data.
#ifndef TZ_PTP_MTP_TRANSPORT_H_
#define TZ_PTP_MTP_TRANSPORT_H_

#include <cstdint>
#include <functional>

#include "platform/portable_device.h"

// Receives a data phase inside its transaction. `pData` is freed when the
// callback returns; the callback must not start another transaction.
typedef void (*ReceivedDataBlockCallback)(uint8_t* pData, uint32_t DataNBytes);

enum EDataBlockType : int32_t {
  WithoutDataBlock = 0,
  WithReceiveDataBlock = 1,
};

// Both send functions: any thread. Transactions are serialised process-wide:
// one lock is held from the start of a send until it returns, callback
// included. Result: 0 when every step succeeded, else the first non-zero
// HRESULT met (kSFalse included). The camera's response code never changes
// the result; read it with MtcQueryResponseCode on the same thread. A data
// phase that ends before its announced size fails the receiving send with
// kEInvalidData (the callback is not called); the transfer is still ended,
// so that the device stays in step.
platform::wpd::HRESULT MtcSendCommandWithoutDataBlock(platform::wpd::PortableDevice* pDevice, uint32_t OpCode,
                                       const uint32_t* Params, uint8_t NParams);
platform::wpd::HRESULT MtcSendCommandWithReceiveDataBlock(platform::wpd::PortableDevice* pDevice, uint32_t OpCode,
                                           const uint32_t* Params, uint8_t NParams,
                                           ReceivedDataBlockCallback pFunc);
// Receives one piece of a data phase, in order, inside its transaction:
// `pData` holds DataNBytes bytes (valid only during the call). Returning
// false stops the reading: the rest of the data phase is skipped, the
// transaction still ends and its response is read.
using ReceivedDataPieceCallback = std::function<bool(const uint8_t* pData, uint32_t DataNBytes)>;

// The largest piece the streaming send asks the device for at once.
constexpr uint32_t kDataPieceBytes = 1u << 20;

// Like MtcSendCommandWithReceiveDataBlock, but the data phase is read and
// handed to `pFunc` piece by piece (each at most kDataPieceBytes) as it
// arrives, so that memory does not grow with its size. *pTotalNBytes
// receives the data phase's size as the device announced it and
// *pReceivedNBytes the bytes handed over (both may be null). A data phase
// that ends before its announced size is a failure (kEInvalidData); the
// transaction is still ended. Any thread; serialised like the other sends.
platform::wpd::HRESULT MtcSendCommandWithReceiveDataStream(platform::wpd::PortableDevice* pDevice, uint32_t OpCode,
                                            const uint32_t* Params, uint8_t NParams,
                                            const ReceivedDataPieceCallback& pFunc, uint32_t* pTotalNBytes,
                                            uint32_t* pReceivedNBytes);

// The response code of the calling thread's most recent transaction: 0 when
// that transaction failed before its response was read, or before any.
uint32_t MtcQueryResponseCode();

#endif  // TZ_PTP_MTP_TRANSPORT_H_
