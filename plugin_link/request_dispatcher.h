// Matches a decoded request's type with the plug-in's command set and calls
// the tether service's handler for it.
#ifndef TZ_PLUGIN_LINK_REQUEST_DISPATCHER_H_
#define TZ_PLUGIN_LINK_REQUEST_DISPATCHER_H_

#include <cstdint>

class AgLuaTE;

namespace tether_service {
class ZelvanTetherService;
}  // namespace tether_service

namespace plugin_link {

// The single tether-service object, created by InitTetherService and never
// destroyed. Written before the pipe thread starts; read by the pipe thread.
extern tether_service::ZelvanTetherService* g_tether_service;

// What the request loop does after a request.
enum EServerMessageResult : int32_t {
  kServerMessageContinue = 0,  // keep serving
  kServerMessageShutdown = 1,  // write "shutdownComplete", close, end the process
};

// If `message_type` is a string naming a command exactly (byte for byte,
// case-sensitive) - "listDevices", "getDeviceInfo", "connectDevice",
// "disconnectDevice", "doCapture", "downloadThumbnail", "getCaptureInfo",
// "startDownload", "getCameraSettings" or "shutdown" - calls the handler of
// that name on g_tether_service with `message_id` and `message_data`, and answers
// kServerMessageShutdown after "shutdown", kServerMessageContinue otherwise.
// Any other type (not a string, an unknown name, or null) is ignored:
// nothing is called, continue. Borrows both values. Sends nothing itself.
// Pipe thread.
EServerMessageResult HandleRemoteCommunicationMessage(int32_t message_id, AgLuaTE* message_type,
                                                      AgLuaTE* message_data);

}  // namespace plugin_link

#endif  // TZ_PLUGIN_LINK_REQUEST_DISPATCHER_H_
