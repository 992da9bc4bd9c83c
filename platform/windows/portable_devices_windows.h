// The Windows Portable Devices side of the Windows Env: the CoCreateInstance
// factories of the device classes. (Device changes reach the helper through
// the host window, host_window_windows.h.)
#ifndef TZ_PLATFORM_WINDOWS_PORTABLE_DEVICES_WINDOWS_H_
#define TZ_PLATFORM_WINDOWS_PORTABLE_DEVICES_WINDOWS_H_

#include <memory>

#include "platform/portable_device.h"

namespace platform {

// CoCreateInstance of the portable-device manager and of a portable device
// (the free-threaded class), wrapped in the device layer's interfaces. On
// success *result holds a new object; on failure the HRESULT of the system
// (REGDB_E_CLASSNOTREG where the service is not installed). Any thread that
// has joined a COM apartment.
wpd::HRESULT CreateWindowsPortableDeviceManager(std::unique_ptr<wpd::PortableDeviceManager>* result);
wpd::HRESULT CreateWindowsPortableDevice(std::shared_ptr<wpd::PortableDevice>* result);

// The same for the value container and the collection used for command
// parameters.
wpd::HRESULT CreateWindowsPortableDeviceValues(std::unique_ptr<wpd::PortableDeviceValues>* result);
wpd::HRESULT CreateWindowsPortableDevicePropVariantCollection(
    std::shared_ptr<wpd::PortableDevicePropVariantCollection>* result);

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_PORTABLE_DEVICES_WINDOWS_H_
