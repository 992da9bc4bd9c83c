// One PTP transaction over the portable-device layer's MTP-extension
// commands.
//
// Threads: the pipe thread and the camera watch thread. One transaction
// runs at a time process-wide: g_transaction_mu is held from the start of a
// send to its return, callback included. The response code is also kept per
// thread, so MtcQueryResponseCode answers for the caller's own transaction
// even when another thread's transaction has run since.
#include "ptp/mtp_transport.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/env.h"
#include "platform/mutex.h"

namespace {

using platform::Env;
using platform::wpd::Guid;
using platform::wpd::PortableDevice;
using platform::wpd::PortableDevicePropVariantCollection;
using platform::wpd::PortableDeviceValues;
using platform::wpd::PropertyKey;
using platform::wpd::PropVariant;
using platform::wpd::TaskMemDeleter;
namespace wpd = platform::wpd;

platform::Mutex g_transaction_mu;

// The transaction in progress. The blocks are owned so that every way out
// of a transaction frees them; a reset pointer no longer refers to a block.
PortableDevice* m_pDevice GUARDED_BY(g_transaction_mu) = nullptr;
uint32_t m_ResponseCode GUARDED_BY(g_transaction_mu) = 0;
std::unique_ptr<char16_t, TaskMemDeleter> m_pwszCookie GUARDED_BY(g_transaction_mu);
uint32_t m_cbReportedDataSize GUARDED_BY(g_transaction_mu) = 0;
std::unique_ptr<uint8_t, TaskMemDeleter> m_pbWorkBuffer GUARDED_BY(g_transaction_mu);
uint32_t m_cbWorkBuffer GUARDED_BY(g_transaction_mu) = 0;
std::unique_ptr<uint8_t, TaskMemDeleter> m_ReceivedData GUARDED_BY(g_transaction_mu);
uint32_t m_ReceivedDataNBytes GUARDED_BY(g_transaction_mu) = 0;

// The response code of this thread's last transaction.
thread_local uint32_t t_ResponseCode = 0;

// Frees the transaction's blocks whichever way the transaction ends.
class TransactionScope {
 public:
  explicit TransactionScope(PortableDevice* pDevice) REQUIRES(g_transaction_mu) {
    m_ResponseCode = 0;
    t_ResponseCode = 0;
    m_pDevice = pDevice;
  }
  ~TransactionScope() NO_THREAD_SAFETY_ANALYSIS {
    // Runs while the caller still holds g_transaction_mu.
    m_pwszCookie.reset();
    m_pbWorkBuffer.reset();
    m_cbWorkBuffer = 0;
    m_ReceivedData.reset();
    m_ReceivedDataNBytes = 0;
    m_cbReportedDataSize = 0;
    m_pDevice = nullptr;
  }
};

void StoreResponseCode(uint32_t code) REQUIRES(g_transaction_mu) {
  m_ResponseCode = code;
  t_ResponseCode = code;
}

platform::wpd::HRESULT CreateValues(std::unique_ptr<PortableDeviceValues>* values) {
  platform::wpd::HRESULT hr = Env::Current()->CreatePortableDeviceValues(values);
  if (hr != wpd::kSOk) return hr;
  return *values ? wpd::kSOk : wpd::kEUnexpected;
}

platform::wpd::HRESULT SetCommand(PortableDeviceValues* values, const PropertyKey& command) {
  platform::wpd::HRESULT hr = values->SetGuidValue(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY, command.fmtid);
  if (hr != wpd::kSOk) return hr;
  return values->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_COMMON_COMMAND_ID, command.pid);
}

// Command category, identifier and operation code for the first command of
// a transaction of the given kind.
platform::wpd::HRESULT SetCommandBlock(PortableDeviceValues* values, EDataBlockType type, uint32_t OpCode) {
  const PropertyKey& command = type == WithReceiveDataBlock
                                   ? wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ
                                   : wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE;
  platform::wpd::HRESULT hr = SetCommand(values, command);
  if (hr != wpd::kSOk) return hr;
  return values->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE, OpCode);
}

// The operation parameters as a collection of VT_UI4 values (an empty
// collection when there are none).
platform::wpd::HRESULT SetCommandParameters(PortableDeviceValues* values, const uint32_t* Params, uint8_t NParams) {
  if (NParams > 0 && Params == nullptr) return wpd::kEPointer;
  std::shared_ptr<PortableDevicePropVariantCollection> collection;
  platform::wpd::HRESULT hr = Env::Current()->CreatePortableDevicePropVariantCollection(&collection);
  if (hr != wpd::kSOk) return hr;
  if (!collection) return wpd::kEUnexpected;
  PropVariant pv;
  pv.vt = wpd::VT_UI4;
  for (uint8_t i = 0; i < NParams; ++i) {
    pv.ulVal = Params[i];
    hr = collection->Add(pv);
    if (hr != wpd::kSOk) return hr;
  }
  return values->SetPropVariantCollectionValue(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS, collection);
}

// Sends the command in `values` and checks both the call's and the
// command's own result.
platform::wpd::HRESULT Send(PortableDeviceValues* values, std::unique_ptr<PortableDeviceValues>* results)
    REQUIRES(g_transaction_mu) {
  platform::wpd::HRESULT hr = m_pDevice->SendCommand(0, values, results);
  if (hr != wpd::kSOk) return hr;
  if (!*results) return wpd::kEUnexpected;
  platform::wpd::HRESULT command_hr = wpd::kSOk;
  hr = (*results)->GetErrorValue(wpd::WPD_PROPERTY_COMMON_HRESULT, &command_hr);
  if (hr != wpd::kSOk) return hr;
  return command_hr;
}

platform::wpd::HRESULT SendCommandBlockWithoutDataBlock(PortableDeviceValues* values) REQUIRES(g_transaction_mu) {
  std::unique_ptr<PortableDeviceValues> results;
  platform::wpd::HRESULT hr = Send(values, &results);
  if (hr != wpd::kSOk) return hr;
  uint32_t code = 0;
  hr = results->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &code);
  if (hr != wpd::kSOk) return hr;
  StoreResponseCode(code);
  return wpd::kSOk;
}

platform::wpd::HRESULT SendCommandBlockWithReceiveDataBlock(PortableDeviceValues* values) REQUIRES(g_transaction_mu) {
  std::unique_ptr<PortableDeviceValues> results;
  platform::wpd::HRESULT hr = Send(values, &results);
  if (hr != wpd::kSOk) return hr;
  char16_t* cookie = nullptr;
  hr = results->GetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, &cookie);
  if (hr != wpd::kSOk) return hr;
  m_pwszCookie.reset(cookie);
  if (!m_pwszCookie) return wpd::kEUnexpected;
  return results->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE,
                                          &m_cbReportedDataSize);
}

// One read command for at most `want` bytes; the block read is owned by
// *piece and *count holds its size (fewer than asked is allowed; 0 means
// the data phase has ended).
platform::wpd::HRESULT ReadDataPiece(PortableDeviceValues* values, uint32_t want,
                      std::unique_ptr<uint8_t, TaskMemDeleter>* piece, uint32_t* count)
    REQUIRES(g_transaction_mu) {
  // The values object borrows the work buffer; its pages are never written
  // by this side, so a large one costs address space, not memory. One
  // buffer serves every read of the transaction: a fresh block per piece
  // would have the allocator hand pages back and map them again each time.
  if (!m_pbWorkBuffer || m_cbWorkBuffer < want) {
    m_pbWorkBuffer.reset();
    m_cbWorkBuffer = 0;
    m_pbWorkBuffer.reset(static_cast<uint8_t*>(wpd::TaskMemAlloc(want > 0 ? want : 1)));
    if (!m_pbWorkBuffer) return wpd::kEOutOfMemory;
    m_cbWorkBuffer = want;
  }
  platform::wpd::HRESULT hr = values->Clear();
  if (hr != wpd::kSOk) return hr;
  hr = SetCommand(values, wpd::WPD_COMMAND_MTP_EXT_READ_DATA);
  if (hr != wpd::kSOk) return hr;
  hr = values->SetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, m_pwszCookie.get());
  if (hr != wpd::kSOk) return hr;
  hr = values->SetBufferValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, m_pbWorkBuffer.get(), want);
  if (hr != wpd::kSOk) return hr;
  hr = values->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, want);
  if (hr != wpd::kSOk) return hr;
  std::unique_ptr<PortableDeviceValues> results;
  hr = Send(values, &results);
  if (hr != wpd::kSOk) return hr;
  uint8_t* data = nullptr;
  uint32_t got = 0;
  hr = results->GetBufferValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &data, &got);
  if (hr != wpd::kSOk) return hr;
  piece->reset(data);
  *count = std::min(got, want);
  return wpd::kSOk;
}

// The read commands for a whole data phase (a dataset: whole reads are not
// used for picture data): a data phase of at most one piece is read at
// once and handed over without a copy; a larger one is gathered piece by
// piece, so that memory follows what the device actually sends rather than
// the size it announced.
// *ended_early is set when the device ended the data phase before its
// announced size (the result is then kEInvalidData).
platform::wpd::HRESULT ReceiveDataBlock(PortableDeviceValues* values, bool* ended_early) REQUIRES(g_transaction_mu) {
  std::unique_ptr<uint8_t, TaskMemDeleter> piece;
  uint32_t count = 0;
  platform::wpd::HRESULT hr = ReadDataPiece(values, std::min(m_cbReportedDataSize, kDataPieceBytes), &piece, &count);
  if (hr != wpd::kSOk) return hr;
  if (count >= m_cbReportedDataSize) {
    m_ReceivedData = std::move(piece);
    m_ReceivedDataNBytes = count;
    return wpd::kSOk;
  }
  // Given in parts: gather them in a block that grows with what arrives.
  std::vector<uint8_t> whole(piece.get(), piece.get() + count);
  while (whole.size() < m_cbReportedDataSize) {
    const uint32_t want = std::min<uint32_t>(m_cbReportedDataSize - static_cast<uint32_t>(whole.size()),
                                             kDataPieceBytes);
    hr = ReadDataPiece(values, want, &piece, &count);
    if (hr != wpd::kSOk) return hr;
    if (count == 0) {  // ended before its announced size
      *ended_early = true;
      return wpd::kEInvalidData;
    }
    whole.insert(whole.end(), piece.get(), piece.get() + count);
  }
  m_ReceivedData.reset(static_cast<uint8_t*>(wpd::TaskMemAlloc(whole.size() > 0 ? whole.size() : 1)));
  if (!m_ReceivedData) return wpd::kEOutOfMemory;
  if (!whole.empty()) std::memcpy(m_ReceivedData.get(), whole.data(), whole.size());
  m_ReceivedDataNBytes = static_cast<uint32_t>(whole.size());
  return wpd::kSOk;
}

// The end-of-transfer command: carries the response phase.
platform::wpd::HRESULT ReceiveDataBlockCompleted(PortableDeviceValues* values) REQUIRES(g_transaction_mu) {
  platform::wpd::HRESULT hr = values->Clear();
  if (hr != wpd::kSOk) return hr;
  hr = SetCommand(values, wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER);
  if (hr != wpd::kSOk) return hr;
  hr = values->SetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, m_pwszCookie.get());
  if (hr != wpd::kSOk) return hr;
  std::unique_ptr<PortableDeviceValues> results;
  hr = Send(values, &results);
  if (hr != wpd::kSOk) return hr;
  uint32_t code = 0;
  hr = results->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &code);
  if (hr != wpd::kSOk) return hr;
  StoreResponseCode(code);
  return wpd::kSOk;
}

// A new values object holding the command block of one operation and its
// parameters: the first steps of every transaction.
platform::wpd::HRESULT NewCommandBlock(EDataBlockType type, uint32_t OpCode, const uint32_t* Params, uint8_t NParams,
                                       std::unique_ptr<PortableDeviceValues>* values) {
  platform::wpd::HRESULT hr = CreateValues(values);
  if (hr != wpd::kSOk) return hr;
  hr = SetCommandBlock(values->get(), type, OpCode);
  if (hr != wpd::kSOk) return hr;
  return SetCommandParameters(values->get(), Params, NParams);
}

}  // namespace

platform::wpd::HRESULT MtcSendCommandWithoutDataBlock(PortableDevice* pDevice, uint32_t OpCode, const uint32_t* Params,
                                       uint8_t NParams) {
  platform::MutexLock lock(&g_transaction_mu);
  TransactionScope scope(pDevice);
  std::unique_ptr<PortableDeviceValues> values;
  platform::wpd::HRESULT hr = NewCommandBlock(WithoutDataBlock, OpCode, Params, NParams, &values);
  if (hr != wpd::kSOk) return hr;
  return SendCommandBlockWithoutDataBlock(values.get());
}

platform::wpd::HRESULT MtcSendCommandWithReceiveDataBlock(PortableDevice* pDevice, uint32_t OpCode, const uint32_t* Params,
                                           uint8_t NParams, ReceivedDataBlockCallback pFunc) {
  platform::MutexLock lock(&g_transaction_mu);
  TransactionScope scope(pDevice);
  std::unique_ptr<PortableDeviceValues> values;
  platform::wpd::HRESULT hr = NewCommandBlock(WithReceiveDataBlock, OpCode, Params, NParams, &values);
  if (hr != wpd::kSOk) return hr;
  hr = SendCommandBlockWithReceiveDataBlock(values.get());
  if (hr != wpd::kSOk) return hr;
  bool ended_early = false;
  hr = ReceiveDataBlock(values.get(), &ended_early);
  if (ended_early) {
    // The device's response is still to come: end the transfer, as the
    // streamed read does, and report the short data phase.
    ReceiveDataBlockCompleted(values.get());
    return wpd::kEInvalidData;
  }
  if (hr != wpd::kSOk) return hr;
  hr = ReceiveDataBlockCompleted(values.get());
  if (hr != wpd::kSOk) return hr;
  if (pFunc != nullptr) pFunc(m_ReceivedData.get(), m_ReceivedDataNBytes);
  return wpd::kSOk;
}

platform::wpd::HRESULT MtcSendCommandWithReceiveDataStream(PortableDevice* pDevice, uint32_t OpCode, const uint32_t* Params,
                                            uint8_t NParams, const ReceivedDataPieceCallback& pFunc,
                                            uint32_t* pTotalNBytes, uint32_t* pReceivedNBytes) {
  if (pTotalNBytes != nullptr) *pTotalNBytes = 0;
  if (pReceivedNBytes != nullptr) *pReceivedNBytes = 0;
  platform::MutexLock lock(&g_transaction_mu);
  TransactionScope scope(pDevice);
  std::unique_ptr<PortableDeviceValues> values;
  platform::wpd::HRESULT hr = NewCommandBlock(WithReceiveDataBlock, OpCode, Params, NParams, &values);
  if (hr != wpd::kSOk) return hr;
  hr = SendCommandBlockWithReceiveDataBlock(values.get());
  if (hr != wpd::kSOk) return hr;
  if (pTotalNBytes != nullptr) *pTotalNBytes = m_cbReportedDataSize;
  // Read piece by piece; a failed read or a callback that stops still ends
  // the transfer, so that the device stays in step.
  platform::wpd::HRESULT read_hr = wpd::kSOk;
  uint32_t received = 0;
  while (received < m_cbReportedDataSize) {
    const uint32_t want = std::min(m_cbReportedDataSize - received, kDataPieceBytes);
    std::unique_ptr<uint8_t, TaskMemDeleter> piece;
    uint32_t count = 0;
    read_hr = ReadDataPiece(values.get(), want, &piece, &count);
    if (read_hr != wpd::kSOk) break;
    if (count == 0) {
      read_hr = wpd::kEInvalidData;  // ended before its announced size
      break;
    }
    received += count;
    if (pReceivedNBytes != nullptr) *pReceivedNBytes = received;
    if (pFunc && !pFunc(piece.get(), count)) break;
  }
  hr = ReceiveDataBlockCompleted(values.get());
  return read_hr != wpd::kSOk ? read_hr : hr;
}

uint32_t MtcQueryResponseCode() { return t_ResponseCode; }
