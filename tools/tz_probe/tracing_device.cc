/*
 * Follows each MTP-extension transaction by watching commands on their way to the wrapped device.
 * SendCommand calls Begin before it forwards a starting command, adds the outcome of that command
 * and of those after it to one shared record, and lets Finish hand the record to the observer. A
 * flag tells whether a record is open, so commands outside a transaction are forwarded uncounted.
 * A separate lookup turns operation codes into readable names.
 */
#include "tools/tz_probe/tracing_device.h"

#include <cstdio>
#include <utility>

#include "platform/ptp_codes.h"

namespace tz_probe {

namespace wpd = platform::wpd;
namespace ptp_codes = platform::ptp;

namespace {

class TracingDevice : public wpd::PortableDevice {
 public:
  TracingDevice(std::shared_ptr<wpd::PortableDevice> target, TransactionObserver observer,
                std::function<uint64_t()> now_ms)
      : target_(std::move(target)), observer_(std::move(observer)), now_ms_(std::move(now_ms)) {}

  wpd::HRESULT Open(const char16_t* pnp_device_id, wpd::PortableDeviceValues* client_information) override {
    return target_->Open(pnp_device_id, client_information);
  }

  wpd::HRESULT SendCommand(uint32_t flags, wpd::PortableDeviceValues* parameters,
                           std::unique_ptr<wpd::PortableDeviceValues>* results) override {
    uint32_t command = 0;
    parameters->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_COMMON_COMMAND_ID, &command);
    const bool starts = command == wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE.pid ||
                        command == wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ.pid;
    if (starts) {
      // A transaction left open (its end never came) is recorded as it is.
      if (open_) Finish();
      // Begin runs before the command is forwarded, so the time covers the target's work on the
      // start, and the start itself passes the open_ test below and is counted.
      Begin(parameters);
    }
    const wpd::HRESULT hr = target_->SendCommand(flags, parameters, results);
    if (!open_) return hr;
    // For example, a start, two READ_DATA commands returning 4096 and 100 bytes and an
    // END_DATA_TRANSFER give 4 commands and 4196 bytes.
    ++current_.commands;
    current_.hresults.push_back(hr);
    // The results are read only after a kSOk return, through a borrowed pointer; the caller keeps
    // the object.
    wpd::PortableDeviceValues* r = hr == wpd::kSOk && results != nullptr ? results->get() : nullptr;
    if (r != nullptr) {
      wpd::HRESULT result_hr = wpd::kSOk;
      // A command adds one entry or two, depending on whether its results carry this value, so the
      // list cannot be read as fixed pairs.
      if (r->GetErrorValue(wpd::WPD_PROPERTY_COMMON_HRESULT, &result_hr) == wpd::kSOk) {
        current_.hresults.push_back(result_hr);
      }
      uint32_t read = 0;
      if (command == wpd::WPD_COMMAND_MTP_EXT_READ_DATA.pid &&
          r->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ, &read) == wpd::kSOk) {
        current_.bytes += read;
      }
      uint32_t response = 0;
      if (r->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &response) == wpd::kSOk) {
        current_.response = response;
        // Returning here keeps an END_DATA_TRANSFER that brought a response from reaching the
        // check below, which would report it twice.
        Finish();
        return hr;
      }
    }
    // A start or an end that failed ends the transaction here.
    const bool ends = command == wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER.pid;
    // An end without a response code is reported with response still 0. A failed READ_DATA leaves
    // the record open until the end, the next start or Close.
    if (ends || (starts && r == nullptr)) Finish();
    return hr;
  }

  wpd::HRESULT Close() override {
    // Reported before the target closes, so the time spent closing is not counted.
    if (open_) Finish();
    return target_->Close();
  }

  uint32_t read_piece_bytes() const override { return target_->read_piece_bytes(); }

 private:
  void Begin(wpd::PortableDeviceValues* parameters) {
    current_ = TracedTransaction();
    open_ = true;
    started_ms_ = now_ms_();
    uint32_t op = 0;
    parameters->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE, &op);
    current_.operation = static_cast<uint16_t>(op);
    std::shared_ptr<wpd::PortableDevicePropVariantCollection> params;
    uint32_t count = 0;
    if (parameters->GetPropVariantCollectionValue(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS, &params) ==
            wpd::kSOk &&
        params != nullptr && params->GetCount(&count) == wpd::kSOk) {
      for (uint32_t i = 0; i < count; ++i) {
        wpd::PropVariant v;
        // A parameter that cannot be read is skipped, and later ones move up a place.
        if (params->GetAt(i, &v) == wpd::kSOk) current_.params.push_back(v.ulVal);
      }
    }
  }

  // Callers make sure a record is open. The observer gets a reference to current_, which the next
  // Begin overwrites, so it must copy what it keeps.
  void Finish() {
    open_ = false;
    current_.ms = static_cast<double>(now_ms_() - started_ms_);
    if (observer_) observer_(current_);
  }

  const std::shared_ptr<wpd::PortableDevice> target_;
  const TransactionObserver observer_;
  // Called without a check for empty, unlike observer_, so a clock must be supplied.
  const std::function<uint64_t()> now_ms_;
  bool open_ = false;
  uint64_t started_ms_ = 0;
  TracedTransaction current_;
};

}  // namespace

std::string OperationName(uint16_t operation) {
  struct Row {
    uint16_t code;
    const char* name;
  };
  static constexpr Row kNames[] = {
      {ptp_codes::kOperationGetDeviceInfo, "GetDeviceInfo"},
      {ptp_codes::kOperationOpenSession, "OpenSession"},
      {ptp_codes::kOperationCloseSession, "CloseSession"},
      {ptp_codes::kOperationGetObjectInfo, "GetObjectInfo"},
      {ptp_codes::kOperationGetObject, "GetObject"},
      {ptp_codes::kOperationSetZelvanVendorMode, "SetZelvanVendorMode"},
      {ptp_codes::kOperationReceivedZelvanCreatedObject, "ReceivedZelvanCreatedObject"},
      {ptp_codes::kOperationSetCardWritingMode, "SetCardWritingMode"},
      {ptp_codes::kOperationGetZelvanMainImage, "GetZelvanMainImage"},
      {ptp_codes::kOperationGetTransferCandidateFileInfo, "GetTransferCandidateFileInfo"},
      {ptp_codes::kOperationGetCamFileOperationCommand, "GetCamFileOperationCommand"},
      {ptp_codes::kOperationGetTransferFileDataBlock, "GetTransferFileDataBlock"},
      {ptp_codes::kOperationDeleteTransferCandidate, "DeleteTransferCandidate"},
      {ptp_codes::kOperationGetAllCondition, "GetAllCondition"},
      {ptp_codes::kOperationInitiateZelvanCapture, "InitiateZelvanCapture"},
      {ptp_codes::kOperationTerminateZelvanCapture, "TerminateZelvanCapture"},
  };
  for (const Row& row : kNames) {
    if (row.code == operation) return row.name;
  }
  // Room for "0x", four digits and the terminator: 7 characters at most, since a 16-bit code ends
  // at 0xFFFF.
  char hex[8];
  std::snprintf(hex, sizeof(hex), "0x%04X", operation);
  return hex;
}

std::shared_ptr<wpd::PortableDevice> NewTracingDevice(std::shared_ptr<wpd::PortableDevice> target,
                                                      TransactionObserver observer,
                                                      std::function<uint64_t()> now_ms) {
  return std::make_shared<TracingDevice>(std::move(target), std::move(observer), std::move(now_ms));
}

}  // namespace tz_probe
