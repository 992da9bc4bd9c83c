// One PTP transaction over the portable-device layer's MTP-extension
// commands.
//
// Threads: the pipe thread and the camera watch thread. One transaction
// runs at a time process-wide: g_transaction_mu is held from the start of a
// send to its return, sink included. What a transaction keeps between its
// commands (the device, the transfer's cookie and size, the read buffer)
// lives in a Transaction object of the send itself, so each send's result
// is its own.
#include "ptp/mtp_transport.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/env.h"
#include "platform/mutex.h"
#include "platform/ptp_codes.h"

namespace ptp {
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

enum EDataBlockType : int32_t {
  kWithoutDataBlock = 0,
  kWithReceiveDataBlock = 1,
};

// Serialises the transactions process-wide.
platform::Mutex g_transaction_mu;

// What the transactions on one device reuse, made at its first
// transaction and kept with the device instead of anew per transaction:
// the values object and parameter collection (on Windows each is a
// CoCreateInstance, about half a millisecond under Wine), emptied and
// filled again for each transaction, and the read buffer. A transaction
// that fails lets them go: a call left running after a time-out may still
// read them.
class CommandObjects : public PortableDevice::CommandCache {
 public:
  // The buffer each read command carries for the bytes to come, as large
  // as the largest read so far. Its pages are never written by this side,
  // so it costs address space, not memory; the same block every time,
  // because WPD copies it at each read, and a fresh megabyte per
  // transaction has the allocator map pages again for that copy (under
  // Wine about 4 ms per megabyte). Declared before the values object,
  // which borrows it, so that it outlives the values object.
  std::unique_ptr<uint8_t, TaskMemDeleter> read_buffer;
  uint32_t read_buffer_size = 0;
  std::unique_ptr<PortableDeviceValues> values;
  std::shared_ptr<PortableDevicePropVariantCollection> collection;
};

// One transaction in progress: the device it runs on, the device's reused
// objects and what its commands hand to each other. The blocks are owned,
// so every way out of a transaction frees them.
struct Transaction {
  PortableDevice* device = nullptr;
  CommandObjects* objects = nullptr;  // the device's, once prepared
  uint32_t response = 0;  // the response code, once read
  std::unique_ptr<char16_t, TaskMemDeleter> cookie;
  uint32_t reported_size = 0;  // the data phase's size as announced
};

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
platform::wpd::HRESULT SetCommandBlock(PortableDeviceValues* values, EDataBlockType type, uint32_t op_code) {
  const PropertyKey& command = type == kWithReceiveDataBlock
                                   ? wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ
                                   : wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE;
  platform::wpd::HRESULT hr = SetCommand(values, command);
  if (hr != wpd::kSOk) return hr;
  return values->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE, op_code);
}

// The operation parameters in `collection`, emptied first, as VT_UI4
// values (none when there are none).
platform::wpd::HRESULT FillCommandParameters(const uint32_t* params, uint8_t n_params,
                                             PortableDevicePropVariantCollection* collection) {
  platform::wpd::HRESULT hr = collection->Clear();
  if (hr != wpd::kSOk) return hr;
  PropVariant pv;
  pv.vt = wpd::VT_UI4;
  for (uint8_t i = 0; i < n_params; ++i) {
    pv.ulVal = params[i];
    hr = collection->Add(pv);
    if (hr != wpd::kSOk) return hr;
  }
  return wpd::kSOk;
}

// Sends the command in `values` and checks both the call's and the
// command's own result.
platform::wpd::HRESULT Send(Transaction* t, PortableDeviceValues* values,
                            std::unique_ptr<PortableDeviceValues>* results) {
  platform::wpd::HRESULT hr = t->device->SendCommand(0, values, results);
  if (hr != wpd::kSOk) return hr;
  if (!*results) return wpd::kEUnexpected;
  platform::wpd::HRESULT command_hr = wpd::kSOk;
  hr = (*results)->GetErrorValue(wpd::WPD_PROPERTY_COMMON_HRESULT, &command_hr);
  if (hr != wpd::kSOk) return hr;
  return command_hr;
}

platform::wpd::HRESULT SendCommandBlockWithoutDataBlock(Transaction* t, PortableDeviceValues* values) {
  std::unique_ptr<PortableDeviceValues> results;
  platform::wpd::HRESULT hr = Send(t, values, &results);
  if (hr != wpd::kSOk) return hr;
  uint32_t code = 0;
  hr = results->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &code);
  if (hr != wpd::kSOk) return hr;
  t->response = code;
  return wpd::kSOk;
}

platform::wpd::HRESULT SendCommandBlockWithReceiveDataBlock(Transaction* t, PortableDeviceValues* values) {
  std::unique_ptr<PortableDeviceValues> results;
  platform::wpd::HRESULT hr = Send(t, values, &results);
  if (hr != wpd::kSOk) return hr;
  char16_t* cookie = nullptr;
  hr = results->GetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, &cookie);
  if (hr != wpd::kSOk) return hr;
  t->cookie.reset(cookie);
  if (!t->cookie) return wpd::kEUnexpected;
  return results->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, &t->reported_size);
}

// The most one read command asks `device` for.
uint32_t PieceBytes(const PortableDevice& device) {
  return std::clamp<uint32_t>(device.read_piece_bytes(), 1, kDataPieceBytes);
}

// One read command for at most `want` bytes; the block read is owned by
// *piece and *count holds its size (fewer than asked is allowed; 0 means
// the data phase has ended).
platform::wpd::HRESULT ReadDataPiece(Transaction* t, PortableDeviceValues* values, uint32_t want,
                                     std::unique_ptr<uint8_t, TaskMemDeleter>* piece, uint32_t* count) {
  // The values object borrows the device's read buffer (see
  // CommandObjects).
  CommandObjects* objects = t->objects;
  if (!objects->read_buffer || objects->read_buffer_size < want) {
    objects->read_buffer.reset();
    objects->read_buffer_size = 0;
    objects->read_buffer.reset(static_cast<uint8_t*>(wpd::TaskMemAlloc(want > 0 ? want : 1)));
    if (!objects->read_buffer) return wpd::kEOutOfMemory;
    objects->read_buffer_size = want;
  }
  platform::wpd::HRESULT hr = values->Clear();
  if (hr != wpd::kSOk) return hr;
  hr = SetCommand(values, wpd::WPD_COMMAND_MTP_EXT_READ_DATA);
  if (hr != wpd::kSOk) return hr;
  hr = values->SetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, t->cookie.get());
  if (hr != wpd::kSOk) return hr;
  hr = values->SetBufferValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, objects->read_buffer.get(), want);
  if (hr != wpd::kSOk) return hr;
  hr = values->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, want);
  if (hr != wpd::kSOk) return hr;
  std::unique_ptr<PortableDeviceValues> results;
  hr = Send(t, values, &results);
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
// used for picture data), gathered into *data piece by piece, so that memory
// follows what the device actually sends rather than the size it announced.
// A data phase that ends before its announced size gives kEInvalidData.
platform::wpd::HRESULT ReceiveDataBlock(Transaction* t, PortableDeviceValues* values, std::vector<uint8_t>* data) {
  data->clear();
  const uint32_t piece_bytes = PieceBytes(*t->device);
  bool first = true;
  do {
    const uint32_t want = std::min<uint32_t>(t->reported_size - static_cast<uint32_t>(data->size()), piece_bytes);
    std::unique_ptr<uint8_t, TaskMemDeleter> piece;
    uint32_t count = 0;
    platform::wpd::HRESULT hr = ReadDataPiece(t, values, want, &piece, &count);
    if (hr != wpd::kSOk) return hr;
    // A first read may bring nothing and the next the data; an empty read
    // after that ends the data phase.
    if (count == 0 && !first) return wpd::kEInvalidData;  // ended before its announced size
    first = false;
    data->insert(data->end(), piece.get(), piece.get() + count);
  } while (data->size() < t->reported_size);
  return wpd::kSOk;
}

// The end-of-transfer command: carries the response phase.
platform::wpd::HRESULT ReceiveDataBlockCompleted(Transaction* t, PortableDeviceValues* values) {
  platform::wpd::HRESULT hr = values->Clear();
  if (hr != wpd::kSOk) return hr;
  hr = SetCommand(values, wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER);
  if (hr != wpd::kSOk) return hr;
  hr = values->SetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, t->cookie.get());
  if (hr != wpd::kSOk) return hr;
  std::unique_ptr<PortableDeviceValues> results;
  hr = Send(t, values, &results);
  if (hr != wpd::kSOk) return hr;
  uint32_t code = 0;
  hr = results->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &code);
  if (hr != wpd::kSOk) return hr;
  t->response = code;
  return wpd::kSOk;
}

// A transaction whose first command failed after the device had opened its
// data transfer (the context came back, the size could not be read): the
// transfer is still ended, so that the device stays in step. Returns `hr`.
platform::wpd::HRESULT EndTransferAfterFailedStart(Transaction* t, PortableDeviceValues* values,
                                                   platform::wpd::HRESULT hr) {
  if (t->cookie) ReceiveDataBlockCompleted(t, values);
  return hr;
}

// The device's values object holding the command block of one operation
// and its parameters: the first steps of every transaction, which learns
// the device's reused objects in t->objects.
platform::wpd::HRESULT PrepareCommandBlock(Transaction* t, EDataBlockType type, uint32_t op_code,
                                           const uint32_t* params, uint8_t n_params, PortableDeviceValues** values)
    REQUIRES(g_transaction_mu) {
  if (n_params > 0 && params == nullptr) return wpd::kEPointer;
  PortableDevice* device = t->device;
  auto* objects = dynamic_cast<CommandObjects*>(device->command_cache().get());
  platform::wpd::HRESULT hr = wpd::kSOk;
  if (objects == nullptr) {
    auto made = std::make_unique<CommandObjects>();
    hr = CreateValues(&made->values);
    if (hr != wpd::kSOk) return hr;
    objects = made.get();
    device->command_cache() = std::move(made);
  } else {
    hr = objects->values->Clear();
    if (hr != wpd::kSOk) return hr;
  }
  hr = SetCommandBlock(objects->values.get(), type, op_code);
  if (hr != wpd::kSOk) return hr;
  if (!objects->collection) {
    hr = Env::Current()->CreatePortableDevicePropVariantCollection(&objects->collection);
    if (hr != wpd::kSOk) return hr;
    if (!objects->collection) return wpd::kEUnexpected;
  }
  hr = FillCommandParameters(params, n_params, objects->collection.get());
  if (hr != wpd::kSOk) return hr;
  hr = objects->values->SetPropVariantCollectionValue(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS, objects->collection);
  if (hr != wpd::kSOk) return hr;
  t->objects = objects;
  *values = objects->values.get();
  return wpd::kSOk;
}

// The result of a transaction that ended with `hr`, with the response code
// if it was read.
PtpResult Finish(const Transaction& t, platform::wpd::HRESULT hr) REQUIRES(g_transaction_mu) {
  if (hr != wpd::kSOk && t.device != nullptr) t.device->command_cache().reset();
  return {hr, t.response};
}

}  // namespace

bool PtpResult::ok() const { return hr == wpd::kSOk && response == platform::ptp::kResponseOk; }

PtpResult MtcSendCommandWithoutDataBlock(PortableDevice* device, uint32_t op_code, const uint32_t* params,
                                         uint8_t n_params) {
  platform::MutexLock lock(&g_transaction_mu);
  Transaction t;
  t.device = device;
  PortableDeviceValues* values = nullptr;
  platform::wpd::HRESULT hr = PrepareCommandBlock(&t, kWithoutDataBlock, op_code, params, n_params, &values);
  if (hr != wpd::kSOk) return Finish(t, hr);
  return Finish(t, SendCommandBlockWithoutDataBlock(&t, values));
}

PtpResult MtcSendCommandWithReceiveDataBlock(PortableDevice* device, uint32_t op_code, const uint32_t* params,
                                             uint8_t n_params, std::vector<uint8_t>* out_data) {
  std::vector<uint8_t> dropped;
  std::vector<uint8_t>* data = out_data != nullptr ? out_data : &dropped;
  data->clear();
  platform::MutexLock lock(&g_transaction_mu);
  Transaction t;
  t.device = device;
  PortableDeviceValues* values = nullptr;
  platform::wpd::HRESULT hr = PrepareCommandBlock(&t, kWithReceiveDataBlock, op_code, params, n_params, &values);
  if (hr != wpd::kSOk) return Finish(t, hr);
  hr = SendCommandBlockWithReceiveDataBlock(&t, values);
  if (hr != wpd::kSOk) return Finish(t, EndTransferAfterFailedStart(&t, values, hr));
  // A failed or short read still ends the transfer, as the streamed read
  // does, so that the device stays in step; the read's failure is the one
  // reported.
  const platform::wpd::HRESULT read_hr = ReceiveDataBlock(&t, values, data);
  hr = ReceiveDataBlockCompleted(&t, values);
  if (read_hr != wpd::kSOk) hr = read_hr;
  if (hr != wpd::kSOk) data->clear();
  return Finish(t, hr);
}

PtpResult MtcSendCommandWithReceiveDataStream(PortableDevice* device, uint32_t op_code, const uint32_t* params,
                                              uint8_t n_params, const DataPieceSink& sink, uint32_t* total_n_bytes,
                                              uint32_t* received_n_bytes) {
  if (total_n_bytes != nullptr) *total_n_bytes = 0;
  if (received_n_bytes != nullptr) *received_n_bytes = 0;
  platform::MutexLock lock(&g_transaction_mu);
  Transaction t;
  t.device = device;
  PortableDeviceValues* values = nullptr;
  platform::wpd::HRESULT hr = PrepareCommandBlock(&t, kWithReceiveDataBlock, op_code, params, n_params, &values);
  if (hr != wpd::kSOk) return Finish(t, hr);
  hr = SendCommandBlockWithReceiveDataBlock(&t, values);
  if (hr != wpd::kSOk) return Finish(t, EndTransferAfterFailedStart(&t, values, hr));
  if (total_n_bytes != nullptr) *total_n_bytes = t.reported_size;
  // Read piece by piece; a failed read or a sink that stops still ends the
  // transfer, so that the device stays in step.
  platform::wpd::HRESULT read_hr = wpd::kSOk;
  const uint32_t piece_bytes = PieceBytes(*device);
  uint32_t received = 0;
  while (received < t.reported_size) {
    const uint32_t want = std::min(t.reported_size - received, piece_bytes);
    std::unique_ptr<uint8_t, TaskMemDeleter> piece;
    uint32_t count = 0;
    read_hr = ReadDataPiece(&t, values, want, &piece, &count);
    if (read_hr != wpd::kSOk) break;
    if (count == 0) {
      read_hr = wpd::kEInvalidData;  // ended before its announced size
      break;
    }
    received += count;
    if (received_n_bytes != nullptr) *received_n_bytes = received;
    if (sink && !sink(piece.get(), count)) break;
  }
  hr = ReceiveDataBlockCompleted(&t, values);
  return Finish(t, read_hr != wpd::kSOk ? read_hr : hr);
}

}  // namespace ptp
