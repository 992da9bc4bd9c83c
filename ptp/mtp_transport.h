// Runs one PTP transaction (operation, optional data phase from the camera,
// response) on an opened portable device through the MTP-extension
// commands, and hands back the HRESULT, the camera's response code and the
// data.
#ifndef TZ_PTP_MTP_TRANSPORT_H_
#define TZ_PTP_MTP_TRANSPORT_H_

#include <cstdint>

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
// the result; read it with MtcQueryResponseCode on the same thread.
platform::wpd::HRESULT MtcSendCommandWithoutDataBlock(platform::wpd::PortableDevice* pDevice, uint32_t OpCode,
                                       const uint32_t* Params, uint8_t NParams);
platform::wpd::HRESULT MtcSendCommandWithReceiveDataBlock(platform::wpd::PortableDevice* pDevice, uint32_t OpCode,
                                           const uint32_t* Params, uint8_t NParams,
                                           ReceivedDataBlockCallback pFunc);
// The response code of the calling thread's most recent transaction: 0 when
// that transaction failed before its response was read, or before any.
uint32_t MtcQueryResponseCode();

#endif  // TZ_PTP_MTP_TRANSPORT_H_
