/*
 * Builds security attributes that admit the process's own user but refuse network logons, even
 * that user's, because the deny entry comes first. Init turns the user's SID into SDDL and that
 * into a descriptor. attributes_ points at this descriptor, which the object owns, so the object
 * must outlive their use.
 */
#include "platform/windows/pipe_security_windows.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <vector>

#include "platform/windows/unique_handle.h"

namespace platform {

std::wstring CurrentUserSidString() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::wstring();
  UniqueHandle token(raw);
  // The first query is expected to fail and only yields the size, as SIDs vary in length;
  // user->User.Sid later points into buffer.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::wstring();
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::wstring();
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::wstring();
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

PipeSecurity::~PipeSecurity() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

bool PipeSecurity::Init() {
  const std::wstring sid = CurrentUserSidString();
  if (sid.empty()) return false;
  // O: owner; D:P protected DACL; (D;;GA;;;NU) deny all to NETWORK;
  // (A;;GA;;;<sid>) allow all to the user.
  sddl_ = L"O:" + sid + L"D:P(D;;GA;;;NU)(A;;GA;;;" + sid + L")";
  // A repeated Init frees the earlier descriptor here, which would otherwise leak.
  if (descriptor_ != nullptr) {
    ::LocalFree(descriptor_);
    descriptor_ = nullptr;
  }
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl_.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
    descriptor_ = nullptr;
    return false;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
  return true;
}

}  // namespace platform
