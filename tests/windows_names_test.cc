// Every product header compiles after the names that <windows.h> defines as
// macros or global types, so that the Windows build can include both. The
// macros below are modelled on the Windows headers (function names that
// become their ...W variants, result codes, window messages, and the short
// words that windows.h and its helpers define). The standard library comes
// first, as a Windows source file would include it before <windows.h> with
// NOMINMAX unset; the product headers must then survive the macros.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

// Global types of the Windows headers.
typedef long LONG;
typedef LONG HRESULT;
typedef unsigned long DWORD;
typedef void* HANDLE;
typedef int BOOL;

// Functions that are macros selecting the wide-character variant.
#define GetObject GetObjectW
#define GetTempPath GetTempPathW
#define DeleteFile DeleteFileW
#define CreateFile CreateFileW
#define MoveFile MoveFileW
#define CopyFile CopyFileW
#define CreateDirectory CreateDirectoryW
#define RemoveDirectory RemoveDirectoryW
#define FindFirstFile FindFirstFileW
#define GetFileAttributes GetFileAttributesW
#define SendMessage SendMessageW
#define PostMessage PostMessageW
#define GetMessage GetMessageW
#define DispatchMessage DispatchMessageW
#define PeekMessage PeekMessageW
#define CreateEvent CreateEventW
#define OpenEvent OpenEventW
#define CreateMutex CreateMutexW
#define CreateSemaphore CreateSemaphoreW
#define CreateNamedPipe CreateNamedPipeW
#define WaitNamedPipe WaitNamedPipeW
#define MessageBox MessageBoxW
#define LoadImage LoadImageW
#define LoadString LoadStringW
#define CreateWindow CreateWindowW
#define RegisterClass RegisterClassW
#define DefWindowProc DefWindowProcW
#define GetModuleFileName GetModuleFileNameW
#define GetCurrentDirectory GetCurrentDirectoryW
#define GetEnvironmentVariable GetEnvironmentVariableW
#define FormatMessage FormatMessageW
#define OutputDebugString OutputDebugStringW
#define RegisterDeviceNotification RegisterDeviceNotificationW
#define GetUserName GetUserNameW
#define Yield()

// Result codes and constants.
#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define ERROR_NOT_FOUND 1168L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_TIMEOUT 1460L
#define ERROR_INVALID_DATA 13L
#define INFINITE 0xFFFFFFFF
#define INVALID_HANDLE_VALUE ((HANDLE)(long long)-1)
#define WAIT_OBJECT_0 0
#define WAIT_TIMEOUT 258L
#define MAX_PATH 260
#define WM_DEVICECHANGE 0x0219
#define WM_USER 0x0400
#define WM_QUIT 0x0012
#define DBT_DEVNODES_CHANGED 0x0007
#define DBT_DEVICEARRIVAL 0x8000
#define MB_OK 0x00000000L
#define MB_ICONERROR 0x00000010L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L

// Short words defined by the Windows headers.
#define interface struct
#define small char
#define hyper __int64
#define ERROR 0
#define DELETE 0x00010000L
#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define VOID void
#define near
#define far
#define NEAR
#define FAR
#define TRUE 1
#define FALSE 0
#define PASCAL __stdcall
#define CALLBACK __stdcall
#define WINAPI __stdcall
#define min(a, b) (((a) < (b)) ? (a) : (b))
#define max(a, b) (((a) > (b)) ? (a) : (b))
#define NO_ERROR 0L
#define STRICT 1
#define ABSOLUTE 1
#define RELATIVE 2
#define TRANSPARENT 1
#define OPAQUE 2

#include "app/main_form.h"
#include "camera/camera_callbacks.h"
#include "camera/camera_operations.h"
#include "camera/camera_status.h"
#include "camera/device_discovery.h"
#include "camera/image_retrieval.h"
#include "camera/picture_file.h"
#include "camera/tethering_session.h"
#include "camera/zcs_sdk.h"
#include "lua_table/ag_lua_te.h"
#include "lua_table/bytestreambuf.h"
#include "lua_table/message_codec.h"
#include "platform/byte_order.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/picture_name.h"
#include "platform/pipe_server.h"
#include "platform/portable_device.h"
#include "platform/ptp_codes.h"
#include "platform/ptp_container.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "platform/utf16.h"
#include "platform/writable_file.h"
#include "plugin_link/crc_message.h"
#include "plugin_link/outgoing_queue.h"
#include "plugin_link/queued_messages.h"
#include "plugin_link/request_dispatcher.h"
#include "plugin_link/tether_link.h"
#include "ptp/mtp_transport.h"
#include "ptp/ptp_dataset.h"
#include "ptp/ptp_strings.h"
#include "tether_service/message_sink.h"
#include "tether_service/zelvan_tether_service.h"
#include "tether_service/zelvan_tether_service_testing.h"

namespace {

// The product's own result type is not the Windows one, and its values keep
// their meaning next to the macros.
TEST(WindowsNamesTest, ProductNamesSurviveTheMacros) {
  EXPECT_EQ(platform::wpd::kSOk, 0);
  EXPECT_EQ(static_cast<uint32_t>(platform::wpd::kEFail), 0x80004005u);
  EXPECT_EQ(platform::ptp::kOperationGetObject, 0x1009);
  EXPECT_EQ(platform::ptp::kResponseOk, 0x2001);
}

}  // namespace
