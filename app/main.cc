// tether_zelvan: the device side of the tethered-capture plug-in.
//
// Product: "ZELVAN Tethered Capture Plug-in", file and product version
// 1.3.0.0, file name "tether_zelvan". The process takes no arguments and
// ignores any it is given; it reads no configuration.
//
// The main thread starts the plug-in link (InitTetherService: the tether
// service and the pipe thread), builds the host window's state, and then
// runs the loop that stands in for the hidden window's message loop: every
// change of the device bus is delivered to the window procedure as
// WM_DEVICECHANGE with DBT_DEVNODES_CHANGED, which rescans for cameras on
// this thread. The loop has no exit of its own; the pipe thread ends the
// process (exit status 1) when the plug-in shuts it down or goes away.
#include <cstdint>
#include <memory>

#include "app/main_form.h"
#include "camera/zcs_sdk.h"
#include "platform/env.h"
#include "platform/log.h"
#include "plugin_link/outgoing_queue.h"
#include "plugin_link/tether_link.h"
#include "tether_service/message_sink.h"

using tether_service::SetTetherMessageSink;
using plugin_link::OutgoingQueueSink;
using plugin_link::InitTetherService;
using camera::ZcsOnChangedUsbDevicesConnect;

namespace {

constexpr const char* kProductName = "ZELVAN Tethered Capture Plug-in";
constexpr const char* kProductVersion = "1.3.0.0";

// Blocks the main thread for the rest of the process's life without using
// the processor: the pipe thread ends the process.
[[noreturn]] void WaitForever(platform::Env* env) {
  for (;;) env->SleepForMilliseconds(24u * 3600u * 1000u);
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  (void)kProductName;
  (void)kProductVersion;
  platform::SetLogThreadName("main");

  // The tether service answers and announces through the plug-in link's
  // outgoing queue.
  SetTetherMessageSink(OutgoingQueueSink());
  InitTetherService();

  tether_zelvan::MainForm form(&ZcsOnChangedUsbDevicesConnect);

  platform::Env* env = platform::Env::Current();
  std::unique_ptr<platform::DeviceChangeWatcher> watcher = env->NewDeviceChangeWatcher();
  if (watcher != nullptr) {
    while (watcher->WaitForChange()) {
      form.WndProc(tether_zelvan::kWmDeviceChange, tether_zelvan::kDbtDevNodesChanged);
    }
  }
  // Watching the device bus failed: cameras plugged in from now on are not
  // announced, but the link keeps serving (listDevices still rescans).
  watcher.reset();
  WaitForever(env);
}
