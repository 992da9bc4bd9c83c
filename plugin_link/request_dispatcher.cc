#include "plugin_link/request_dispatcher.h"

#include <cstring>
#include <string>

#include "lua_table/ag_lua_te.h"
#include "platform/log.h"
#include "plugin_link/queued_messages.h"
#include "tether_service/zelvan_tether_service.h"

ZelvanTetherService* _tetherService = nullptr;

namespace {

using Handler = void (ZelvanTetherService::*)(int32_t, AgLuaTE*);

struct Command {
  const char* name;
  Handler handler;
  EServerMessageResult result;
};

// In the order in which the names are compared.
const Command kCommands[] = {
    {"listDevices", &ZelvanTetherService::listDevices, eServerMessageContinue},
    {"getDeviceInfo", &ZelvanTetherService::getDeviceInfo, eServerMessageContinue},
    {"connectDevice", &ZelvanTetherService::connectDevice, eServerMessageContinue},
    {"disconnectDevice", &ZelvanTetherService::disconnectDevice, eServerMessageContinue},
    {"doCapture", &ZelvanTetherService::doCapture, eServerMessageContinue},
    {"downloadThumbnail", &ZelvanTetherService::downloadThumbnail, eServerMessageContinue},
    {"getCaptureInfo", &ZelvanTetherService::getCaptureInfo, eServerMessageContinue},
    {"startDownload", &ZelvanTetherService::startDownload, eServerMessageContinue},
    {"getCameraSettings", &ZelvanTetherService::getCameraSettings, eServerMessageContinue},
    {"shutdown", &ZelvanTetherService::shutdown, eServerMessageShutdown},
};

}  // namespace

EServerMessageResult HandleRemoteCommunicationMessage(int32_t messageId, AgLuaTE* messageType,
                                                      AgLuaTE* messageData) {
  if (messageType == nullptr || messageType->getType() != eLuaString) {
    platform::Log("pipe: request %d was dropped: its type is not a string", static_cast<int>(messageId));
    return eServerMessageContinue;
  }
  // The whole text must match, so a name with a zero byte inside matches
  // nothing.
  const std::string& name = static_cast<AgLuaTEString*>(messageType)->getString();
  for (const Command& command : kCommands) {
    if (name == command.name) {
      // Nothing queued is written after "shutdown": whoever waits for a
      // message to reach the plug-in learns so before the session ends.
      if (command.result == eServerMessageShutdown) CloseOutgoingQueue();
      if (_tetherService != nullptr) (_tetherService->*command.handler)(messageId, messageData);
      return command.result;
    }
  }
  platform::Log("pipe: request %d was dropped: no command is called \"%s\"", static_cast<int>(messageId),
                name.c_str());
  return eServerMessageContinue;
}
