// A portable device that records every transaction sent through it: the
// probe's --trace. It wraps the device the session opens, so the product's
// transport and operations run unchanged; each MTP-extension command is
// passed on as it is and its parameters and results are read on the way.
//
// One transaction is the command that starts it (with or without a data
// phase), the READ_DATA commands of its data phase and the
// END_DATA_TRANSFER that ends it; it is recorded when its response arrives
// or its start fails.
//
// Threads: the probe sends from one thread; the record is not locked.
#ifndef TZ_TOOLS_TZ_PROBE_TRACING_DEVICE_H_
#define TZ_TOOLS_TZ_PROBE_TRACING_DEVICE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/portable_device.h"

namespace tz_probe {

struct TracedTransaction {
  uint16_t operation = 0;
  std::vector<uint32_t> params;
  uint32_t response = 0;                       // 0: none arrived
  std::vector<platform::wpd::HRESULT> hresults;  // each command's return and result value, in order
  uint64_t bytes = 0;                          // data phase bytes read
  uint32_t commands = 0;                       // MTP-extension commands it took
  double ms = 0;                               // from its start to its end
};

// Called with each finished transaction.
using TransactionObserver = std::function<void(const TracedTransaction&)>;

// The name of a PTP operation this system sends ("GetAllCondition"), or
// its code in hex for any other.
std::string OperationName(uint16_t operation);

// Wraps `target`; `now_ms` reads a monotonic clock.
std::shared_ptr<platform::wpd::PortableDevice> NewTracingDevice(std::shared_ptr<platform::wpd::PortableDevice> target,
                                                                TransactionObserver observer,
                                                                std::function<uint64_t()> now_ms);

}  // namespace tz_probe

#endif  // TZ_TOOLS_TZ_PROBE_TRACING_DEVICE_H_
