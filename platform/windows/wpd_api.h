// The parts of the Windows Portable Devices API that the helper uses and
// that mingw-w64 does not declare: the device manager and device
// interfaces, the class and interface identifiers, and the property keys.
// IPortableDeviceValues and IPortableDevicePropVariantCollection come from
// mingw-w64's <portabledevicetypes.h>.
//
// The identifiers are Microsoft's published ones. The method order of each
// interface is its vtable order and must not change.
#ifndef TZ_PLATFORM_WINDOWS_WPD_API_H_
#define TZ_PLATFORM_WINDOWS_WPD_API_H_

#include <windows.h>
#include <objbase.h>
#include <portabledevicetypes.h>
#include <propidl.h>

#include "platform/portable_device.h"

namespace platform {
namespace wpd_api {

// Interfaces the device hands out that the helper never calls; only their
// pointer types appear in the vtable.
struct IPortableDeviceContent;
struct IPortableDeviceCapabilities;
struct IPortableDeviceEventCallback;

// Lists the devices WPD knows and reads their descriptions.
struct IPortableDeviceManager : public IUnknown {
  // ids null: *count receives the number of devices. Otherwise fills up to
  // *count identifiers (CoTaskMemAlloc strings the caller frees).
  virtual HRESULT STDMETHODCALLTYPE GetDevices(LPWSTR* ids, DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE RefreshDeviceList() = 0;
  // buffer null: *cch receives the length in characters, terminator
  // included. Otherwise copies at most *cch characters.
  virtual HRESULT STDMETHODCALLTYPE GetDeviceFriendlyName(LPCWSTR id, WCHAR* buffer, DWORD* cch) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceDescription(LPCWSTR id, WCHAR* buffer, DWORD* cch) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceManufacturer(LPCWSTR id, WCHAR* buffer, DWORD* cch) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceProperty(LPCWSTR id, LPCWSTR name, BYTE* data, DWORD* cb,
                                                      DWORD* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPrivateDevices(LPWSTR* ids, DWORD* count) = 0;
};

// One device: opened with client information, then sent commands.
struct IPortableDevice : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Open(LPCWSTR pnp_device_id, IPortableDeviceValues* client_information) = 0;
  virtual HRESULT STDMETHODCALLTYPE SendCommand(DWORD flags, IPortableDeviceValues* parameters,
                                                IPortableDeviceValues** results) = 0;
  virtual HRESULT STDMETHODCALLTYPE Content(IPortableDeviceContent** content) = 0;
  virtual HRESULT STDMETHODCALLTYPE Capabilities(IPortableDeviceCapabilities** capabilities) = 0;
  // Asks a call in progress on another thread to give up.
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(DWORD flags, IPortableDeviceEventCallback* callback,
                                           IPortableDeviceValues* parameters, LPWSTR* cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(LPCWSTR cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPnPDeviceID(LPWSTR* pnp_device_id) = 0;
};

// NOLINTBEGIN(readability-identifier-naming): WPD's own names, declared
// here because mingw-w64 lacks them.
// Classes (CoCreateInstance, CLSCTX_INPROC_SERVER).
extern const CLSID CLSID_PortableDeviceManager;
extern const CLSID CLSID_PortableDevice;
extern const CLSID CLSID_PortableDeviceFTM;  // the free-threaded device
extern const CLSID CLSID_PortableDeviceValues;
extern const CLSID CLSID_PortableDevicePropVariantCollection;

// Interfaces.
extern const IID IID_IPortableDeviceManager;
extern const IID IID_IPortableDevice;
extern const IID IID_IPortableDeviceValues;
extern const IID IID_IPortableDevicePropVariantCollection;

// The command category of the MTP vendor-extension commands, and the one
// key not in the portable layer that the client reads.
extern const GUID WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS;
extern const PROPERTYKEY WPD_PROPERTY_MTP_EXT_OPTIMAL_TRANSFER_BUFFER_SIZE;
// NOLINTEND(readability-identifier-naming)

// The portable layer's keys and GUIDs carry WPD's own identifiers, so these
// conversions copy fields. Any thread.
PROPERTYKEY ToPropertyKey(const wpd::PropertyKey& key);
wpd::PropertyKey FromPropertyKey(const PROPERTYKEY& key);
GUID ToGuid(const wpd::Guid& guid);
wpd::Guid FromGuid(const GUID& guid);

}  // namespace wpd_api
}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_WPD_API_H_
