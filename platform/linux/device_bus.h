// The device bus: sockets in <runtime>/ptp-devices/, one per attached
// device, carrying a description and then PTP generic containers. These
// are the Linux implementations behind Env's portable-device calls.
#ifndef TZ_PLATFORM_LINUX_DEVICE_BUS_H_
#define TZ_PLATFORM_LINUX_DEVICE_BUS_H_

#include <memory>
#include <string>

#include "platform/env.h"
#include "platform/portable_device.h"

namespace platform {

// The bus directory (created 0700 when missing); false when unusable.
bool DeviceBusDirectory(std::string* dir);

// How long the bus waits for a device. The defaults are the bus rules; tests
// shorten them.
struct DeviceBusTimeouts {
  // A description must arrive whole within this time of connecting.
  int description_ms = 2000;
  // A device that sends no byte of an expected container for this long is
  // lost.
  int silence_ms = 10000;
  // Closing a device waits this long for the answer to CloseSession.
  int close_ms = 2000;
};

std::unique_ptr<wpd::PortableDeviceManager> NewDeviceBusManager();
std::shared_ptr<wpd::PortableDevice> NewDeviceBusDevice();
std::unique_ptr<wpd::PortableDeviceManager> NewDeviceBusManager(const DeviceBusTimeouts& timeouts);
std::shared_ptr<wpd::PortableDevice> NewDeviceBusDevice(const DeviceBusTimeouts& timeouts);
// Null when the bus directory cannot be watched.
std::unique_ptr<DeviceChangeWatcher> NewDeviceBusWatcher();

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_DEVICE_BUS_H_
