// A build without a portable-device client: every device class reports
// that it is not registered, as on a system without the WPD service, so
// the helper finds no camera and the plug-in link keeps serving.
#include "platform/windows/portable_devices_windows.h"

namespace platform {
namespace {
constexpr wpd::HRESULT kClassNotRegistered = static_cast<wpd::HRESULT>(0x80040154u);  // REGDB_E_CLASSNOTREG
}  // namespace

wpd::HRESULT CreateWindowsPortableDeviceManager(std::unique_ptr<wpd::PortableDeviceManager>* result) {
  if (result == nullptr) return wpd::kEPointer;
  result->reset();
  return kClassNotRegistered;
}

wpd::HRESULT CreateWindowsPortableDevice(std::shared_ptr<wpd::PortableDevice>* result) {
  if (result == nullptr) return wpd::kEPointer;
  result->reset();
  return kClassNotRegistered;
}

wpd::HRESULT CreateWindowsPortableDeviceValues(std::unique_ptr<wpd::PortableDeviceValues>* result) {
  if (result == nullptr) return wpd::kEPointer;
  *result = wpd::NewMemoryValues();
  return wpd::kSOk;
}

wpd::HRESULT CreateWindowsPortableDevicePropVariantCollection(
    std::shared_ptr<wpd::PortableDevicePropVariantCollection>* result) {
  if (result == nullptr) return wpd::kEPointer;
  *result = wpd::NewMemoryPropVariantCollection();
  return wpd::kSOk;
}

}  // namespace platform
