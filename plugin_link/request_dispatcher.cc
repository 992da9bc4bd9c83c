#include "plugin_link/request_dispatcher.h"

#include <cstring>
#include <string>

#include "lua_table/ag_lua_te.h"
#include "platform/log.h"
#include "plugin_link/queued_messages.h"
#include "tether_service/zelvan_tether_service.h"

namespace plugin_link {

using tether_service::ZelvanTetherService;

ZelvanTetherService* g_tether_service = nullptr;

namespace {

using Handler = void (ZelvanTetherService::*)(int32_t, AgLuaTE*);

struct Command {
  const char* name;
  Handler handler;
  EServerMessageResult result;
};

// In the order in which the names are compared.
const Command kCommands[] = {
    {"listDevices", &ZelvanTetherService::ListDevices, kServerMessageContinue},
    {"getDeviceInfo", &ZelvanTetherService::GetDeviceInfo, kServerMessageContinue},
    {"connectDevice", &ZelvanTetherService::ConnectDevice, kServerMessageContinue},
    {"disconnectDevice", &ZelvanTetherService::DisconnectDevice, kServerMessageContinue},
    {"doCapture", &ZelvanTetherService::DoCapture, kServerMessageContinue},
    {"downloadThumbnail", &ZelvanTetherService::DownloadThumbnail, kServerMessageContinue},
    {"getCaptureInfo", &ZelvanTetherService::GetCaptureInfo, kServerMessageContinue},
    {"startDownload", &ZelvanTetherService::StartDownload, kServerMessageContinue},
    {"getCameraSettings", &ZelvanTetherService::GetCameraSettings, kServerMessageContinue},
    {"shutdown", &ZelvanTetherService::shutdown, kServerMessageShutdown},
};

}  // namespace

EServerMessageResult HandleRemoteCommunicationMessage(int32_t message_id, AgLuaTE* message_type,
                                                      AgLuaTE* message_data) {
  if (message_type == nullptr || message_type->GetType() != kLuaString) {
    platform::Log("pipe: request %d was dropped: its type is not a string", static_cast<int>(message_id));
    return kServerMessageContinue;
  }
  // The whole text must match, so a name with a zero byte inside matches
  // nothing.
  const std::string& name = static_cast<AgLuaTEString*>(message_type)->GetString();
  for (const Command& command : kCommands) {
    if (name == command.name) {
      // Nothing queued is written after "shutdown": whoever waits for a
      // message to reach the plug-in learns so before the session ends.
      if (command.result == kServerMessageShutdown) CloseOutgoingQueue();
      if (g_tether_service != nullptr) (g_tether_service->*command.handler)(message_id, message_data);
      return command.result;
    }
  }
  platform::Log("pipe: request %d was dropped: no command is called \"%s\"", static_cast<int>(message_id),
                name.c_str());
  return kServerMessageContinue;
}

}  // namespace plugin_link
