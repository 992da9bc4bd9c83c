// In-process COM objects that behave like WPD's values object
// (IPortableDeviceValues) and parameter collection
// (IPortableDevicePropVariantCollection): the WPD client's test doubles and
// the portable-device stand-in serve these where Windows would give its own.
//
// Values are PROPVARIANTs kept in the order first set. Typed getters are
// strict: a value of another type answers DISP_E_TYPEMISMATCH (WPD's own
// object may convert; the client must not rely on it), a missing key
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND). Buffers are copied in and out
// (CoTaskMemAlloc). Every call may be made to fail through a StepHook.
//
// Thread-safe: every object guards its state with one lock.
#ifndef TZ_TOOLS_WPD_STAND_IN_WPD_VALUES_OBJECT_H_
#define TZ_TOOLS_WPD_STAND_IN_WPD_VALUES_OBJECT_H_

#include <windows.h>
#include <objbase.h>
#include <portabledevicetypes.h>
#include <propidl.h>

#include <functional>

namespace wpd_stand_in {

// Called at the start of each method with its name ("SetGuidValue",
// "Add", ...) and the key it works on (null for none). A result other than
// S_OK is answered at once and the call does nothing. Any thread.
using StepHook = std::function<HRESULT(const char* step, const PROPERTYKEY* key)>;

// New objects with one reference, owned by the caller. `hook` may be empty.
HRESULT CreateValuesObject(const StepHook& hook, IPortableDeviceValues** out);
HRESULT CreateCollectionObject(const StepHook& hook, IPortableDevicePropVariantCollection** out);

// The stand-in's own data path, without the copies a buffer otherwise
// costs both ways (WPD's values object copies; these objects do too, for
// their callers). For an object made here they work on its storage; for
// any other they fall back on its interface.
//
// The byte count of the buffer under `key`, without copying the buffer.
HRESULT GetBufferSize(IPortableDeviceValues* values, REFPROPERTYKEY key, DWORD* count);
// Stores `block` (count bytes from CoTaskMemAlloc, or null when count is 0)
// under `key`; the block is taken over whatever the result.
HRESULT SetBufferBlock(IPortableDeviceValues* values, REFPROPERTYKEY key, BYTE* block, DWORD count);

// The error a strict getter answers for a value of another type.
constexpr HRESULT kTypeMismatch = static_cast<HRESULT>(0x80020005u);  // DISP_E_TYPEMISMATCH
// The error for a missing key.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)

}  // namespace wpd_stand_in

#endif  // TZ_TOOLS_WPD_STAND_IN_WPD_VALUES_OBJECT_H_
