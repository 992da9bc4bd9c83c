// The transport's sends as the transport and device tests drive them: each
// returns the HRESULT of its PtpResult and keeps the whole result for the
// calling thread (LastResponse), and a data phase read whole is handed to
// a capture function only when the transaction succeeded.
#ifndef TZ_TESTS_PTP_SENDS_H_
#define TZ_TESTS_PTP_SENDS_H_

#include <cstdint>
#include <vector>

#include "ptp/mtp_transport.h"

namespace tz_test {

// The result of the calling thread's last send through these helpers.
inline thread_local ptp::PtpResult t_last_result;

using CaptureFunc = void (*)(uint8_t* data, uint32_t data_n_bytes);

inline platform::wpd::HRESULT SendWithout(platform::wpd::PortableDevice* device, uint32_t op_code,
                                          const uint32_t* params, uint8_t n_params) {
  t_last_result = ptp::MtcSendCommandWithoutDataBlock(device, op_code, params, n_params);
  return t_last_result.hr;
}

inline platform::wpd::HRESULT SendWithData(platform::wpd::PortableDevice* device, uint32_t op_code,
                                           const uint32_t* params, uint8_t n_params, CaptureFunc capture) {
  std::vector<uint8_t> data = {0xEE};  // the send empties it first
  t_last_result = ptp::MtcSendCommandWithReceiveDataBlock(device, op_code, params, n_params, &data);
  if (t_last_result.hr != 0 && !data.empty()) return platform::wpd::kEUnexpected;  // a failure leaves no data
  if (t_last_result.hr == 0 && capture != nullptr) capture(data.data(), static_cast<uint32_t>(data.size()));
  return t_last_result.hr;
}

inline platform::wpd::HRESULT SendStream(platform::wpd::PortableDevice* device, uint32_t op_code,
                                         const uint32_t* params, uint8_t n_params, const ptp::DataPieceSink& sink,
                                         uint32_t* total_n_bytes, uint32_t* received_n_bytes) {
  t_last_result = ptp::MtcSendCommandWithReceiveDataStream(device, op_code, params, n_params, sink, total_n_bytes,
                                                           received_n_bytes);
  return t_last_result.hr;
}

// The response code of the calling thread's last send: 0 when it failed
// before its response was read.
inline uint32_t LastResponse() { return t_last_result.response; }

}  // namespace tz_test

#endif  // TZ_TESTS_PTP_SENDS_H_
