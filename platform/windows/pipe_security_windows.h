// The security of the plug-in's pipes: only the user who runs the helper
// may open them, and never from another machine.
#ifndef TZ_PLATFORM_WINDOWS_PIPE_SECURITY_WINDOWS_H_
#define TZ_PLATFORM_WINDOWS_PIPE_SECURITY_WINDOWS_H_

#include <windows.h>

#include <string>

namespace platform {

// The string form ("S-1-5-21-...") of the user the process runs as, from
// its token. Empty on failure. Any thread.
std::wstring CurrentUserSidString();

// A self-relative security descriptor, as SECURITY_ATTRIBUTES for
// CreateNamedPipeW: owner the current user; a protected DACL (nothing
// inherited) that denies everything to the NETWORK group (clients on other
// machines) and grants full access to the current user alone. Other local
// accounts, administrators included, get no entry and so no access. One
// thread at a time.
class PipeSecurity {
 public:
  PipeSecurity() = default;
  ~PipeSecurity();
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;

  // Builds the descriptor. False when the user or the descriptor cannot be
  // had; attributes() is then unusable.
  bool Init();
  // Valid after a successful Init, for the object's lifetime.
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  // The descriptor in SDDL form, as built.
  const std::wstring& sddl() const { return sddl_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;  // LocalAlloc'ed by the system
  SECURITY_ATTRIBUTES attributes_ = {};
  std::wstring sddl_;
};

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_PIPE_SECURITY_WINDOWS_H_
