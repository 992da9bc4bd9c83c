#include "platform/windows/pipe_server_windows.h"

#include <windows.h>

namespace platform {

const wchar_t kInputPipeName[] = L"\\\\.\\pipe\\tether_zelvan-plugin-input";
const wchar_t kOutputPipeName[] = L"\\\\.\\pipe\\tether_zelvan-plugin-output";
const wchar_t kPipeMutexName[] = L"Local\\tether_zelvan-plugin-link";

std::unique_ptr<PipeServer> NewNamedPipeServer(const std::wstring&, const std::wstring&,
                                               const std::wstring&) {
  return nullptr;
}

}  // namespace platform
