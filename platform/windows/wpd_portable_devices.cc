// The Windows Env's portable-device classes: the WPD client over the
// system's COM classes (CoCreateInstance, in-process servers).
#include "platform/windows/portable_devices_windows.h"
#include "platform/windows/wpd_client.h"

namespace platform {
namespace {

// Gives the rest of the Windows platform its portable-device objects by passing one shared set of
// options, with the system's COM factory and the default call limits, to the WPD client. Results
// and error codes come back unchanged.
const WpdClientOptions& SystemOptions() {
  // Built once, on first use, even with several threads calling; never deleted, so it stays valid
  // while other statics are destroyed at exit.
  static const WpdClientOptions* options = [] {
    auto* o = new WpdClientOptions;
    o->factory = ComClassFactory();
    return o;
  }();
  return *options;
}

}  // namespace

wpd::HRESULT CreateWindowsPortableDeviceManager(std::unique_ptr<wpd::PortableDeviceManager>* result) {
  return NewWpdDeviceManager(SystemOptions(), result);
}

wpd::HRESULT CreateWindowsPortableDevice(std::shared_ptr<wpd::PortableDevice>* result) {
  return NewWpdDevice(SystemOptions(), result);
}

wpd::HRESULT CreateWindowsPortableDeviceValues(std::unique_ptr<wpd::PortableDeviceValues>* result) {
  return NewWpdValues(SystemOptions(), result);
}

wpd::HRESULT CreateWindowsPortableDevicePropVariantCollection(
    std::shared_ptr<wpd::PortableDevicePropVariantCollection>* result) {
  return NewWpdPropVariantCollection(SystemOptions(), result);
}

}  // namespace platform
