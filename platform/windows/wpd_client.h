// The Windows Portable Devices client: the portable layer's device manager,
// device, values and collection objects over WPD's COM classes, so that the
// camera layer runs on Windows as it runs everywhere else.
//
// Every COM object comes from a WpdClassFactory: CoCreateInstance with an
// in-process server in the product, in-process test doubles in tests.
//
// What the client adds to WPD, and why:
// - Every call into the device manager and the device runs on a worker of
//   that object (WpdCallGuard). A call that does not return within the
//   device bus's silence limit loses the object: the call is cancelled
//   (IPortableDevice::Cancel, CancelSynchronousIo), the caller gets
//   kETimeout, and every later call fails at once. The caller's thread
//   never hangs in WPD. A device so given up is closed by its worker once
//   the cancelled call has returned, so that it does not keep the camera.
// - The total size of a data phase is read as VT_UI4 or, when the device
//   gives the documented VT_UI8, as that; an unknown size (missing, or all
//   ones in either width) makes the client read the whole data phase right
//   away, chunk by chunk, until a chunk brings nothing (or the read after a
//   short chunk fails). The caller then sees the real size as VT_UI4.
// - The read command is carried out in chunks of at most kWpdMaxChunkBytes,
//   each a READ_DATA of its own, so that no single call runs long. A device
//   may answer a chunk with fewer bytes than asked; the client asks again
//   for the rest until the count is in or a chunk brings nothing, which
//   ends the data phase short (the caller gets the bytes that came). More
//   bytes than asked for are cut to the count.
// - A read that fits one chunk goes to WPD with the caller's own
//   parameters, and the block WPD returns with the results is handed on as
//   it is; only the chunks after a short one, and the chunks of a larger
//   read, are commands of the client's own.
// - The commands the client sends itself (those chunks' READ_DATA, the
//   END_DATA_TRANSFER after a failed start) share one parameters object per
//   device, made with it and cleared for each, rather than a new one per
//   command.
// - The results of READ_DATA are an in-memory values object whose buffer
//   is the received block itself (no copy on the way to the caller).
#ifndef TZ_PLATFORM_WINDOWS_WPD_CLIENT_H_
#define TZ_PLATFORM_WINDOWS_WPD_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/portable_device.h"
#include "platform/windows/wpd_api.h"
#include "platform/windows/wpd_call_guard.h"

namespace platform {

// Creates a COM object of class `clsid` with interface `iid` into *object
// (an AddRef'd pointer). Called on the thread that will use the object.
using WpdClassFactory = std::function<HRESULT(const CLSID& clsid, const IID& iid, void** object)>;

// CoCreateInstance(clsid, null, CLSCTX_INPROC_SERVER, iid, object).
WpdClassFactory ComClassFactory();

// The largest READ_DATA the client sends.
constexpr uint32_t kWpdMaxChunkBytes = 8u << 20;

// The read size the client's devices ask their callers for
// (PortableDevice::read_piece_bytes). A READ_DATA's bytes pass through
// several blocks of its size (the buffer copied into the parameters, the
// driver's read, the copy out of the results: WPD's values objects own
// their copies), each freed soon after. Under Wine a megabyte block is
// mapped anew at every allocation, and so, as measured, is a smaller one
// once the blocks freed together at the end of the heap pass 64 KiB: its
// first touch costs about 10 us per 4 KiB page, 2.8 ms per megabyte per
// copy. With 24 KiB reads the client's blocks are reused already mapped;
// with 32 KiB they are not in this client's order, and 16 KiB doubles the
// commands. Measured under Wine (docs/performance.md): a 25 MiB picture in
// 250 to 300 ms at 24 KiB against 410 to 650 ms at 1 MiB. On Windows each
// command also crosses into the WPD service, which a camera's link (tens of
// megabytes a second over USB 2.0) leaves time for.
constexpr uint32_t kWpdReadPieceBytes = 24u << 10;

struct WpdClientOptions {
  WpdClassFactory factory;
  WpdCallLimits limits;
};

// Each of these creates the COM object through options.factory and answers
// the factory's HRESULT on failure (REGDB_E_CLASSNOTREG where WPD is not
// installed, as under Wine). On success *result holds the new object. Any
// thread; the caller must have entered a COM apartment for the values and
// collection objects (the manager and device live on their own workers).
wpd::HRESULT NewWpdDeviceManager(const WpdClientOptions& options,
                                 std::unique_ptr<wpd::PortableDeviceManager>* result);
// The free-threaded device class (CLSID_PortableDeviceFTM).
wpd::HRESULT NewWpdDevice(const WpdClientOptions& options, std::shared_ptr<wpd::PortableDevice>* result);
wpd::HRESULT NewWpdValues(const WpdClientOptions& options, std::unique_ptr<wpd::PortableDeviceValues>* result);
wpd::HRESULT NewWpdPropVariantCollection(const WpdClientOptions& options,
                                         std::shared_ptr<wpd::PortableDevicePropVariantCollection>* result);

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_WPD_CLIENT_H_
