// Whole-process tests of what the Windows link has of its own: the pipes'
// security descriptor read back from the pipes, the named mutex that keeps
// a second helper from listening at the same time, and a helper that was
// killed leaving nothing behind. The scenarios both systems share are in
// tests/e2e_link_test.cc.
//
// Wine runs every process as the same user, so a connection refused to
// another account cannot be shown here; the descriptor is read back and
// checked instead.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/windows/pipe_security_windows.h"
#include "tests/e2e_harness.h"

namespace {

using e2e::DeviceInfoResponse;
using e2e::Hex;
using e2e::RequestBytes;
using e2e::ShutdownReply;
using plugin_client::ReceiveStatus;

constexpr wchar_t kMutexName[] = L"Local\\tether_zelvan-plugin-link";

bool MutexExists() {
  HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, kMutexName);
  if (h == nullptr) return false;
  ::CloseHandle(h);
  return true;
}

std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring s(text);
  ::LocalFree(text);
  return s;
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The owner and the DACL of an open pipe, as "owner" and a list of
// "A:<sid>" / "D:<sid>" entries in order.
struct PipeSecurityView {
  std::wstring owner;
  std::vector<std::wstring> entries;
  bool protected_dacl = false;
};

bool ReadBack(HANDLE pipe, PipeSecurityView* view) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetSecurityInfo failed: " << rc;
    return false;
  }
  if (owner != nullptr) view->owner = SidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision)) {
    view->protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  }
  if (dacl != nullptr) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        view->entries.push_back(L"A:" + SidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
      } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
        view->entries.push_back(L"D:" + SidText(&static_cast<ACCESS_DENIED_ACE*>(ace)->SidStart));
      } else {
        view->entries.push_back(L"other");
      }
    }
  }
  ::LocalFree(sd);
  return true;
}

using LinkNamesTest = e2e::HarnessTest;

TEST_F(LinkNamesTest, PipesAdmitOnlyTheCurrentUserAndNoNetworkClient) {
  ASSERT_TRUE(harness_.ok());
  auto helper = harness_.StartHelper();
  ASSERT_NE(helper, nullptr);
  ASSERT_TRUE(harness_.WaitForSockets());
  // Opened the way the plug-in opens them, with the right to read the
  // security descriptor as well: this is the helper's one connection.
  HANDLE input = ::CreateFileA(harness_.input_socket().c_str(), GENERIC_WRITE | READ_CONTROL, 0,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE) << ::GetLastError();
  HANDLE output = ::CreateFileA(harness_.output_socket().c_str(), GENERIC_READ | READ_CONTROL, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(output, INVALID_HANDLE_VALUE) << ::GetLastError();

  const std::wstring user = platform::CurrentUserSidString();
  ASSERT_FALSE(user.empty());
  for (HANDLE pipe : {input, output}) {
    PipeSecurityView view;
    ASSERT_TRUE(ReadBack(pipe, &view));
    EXPECT_EQ(Narrow(view.owner), Narrow(user));
    EXPECT_TRUE(view.protected_dacl);
    ASSERT_EQ(view.entries.size(), 2u);
    EXPECT_EQ(Narrow(view.entries[0]), "D:S-1-5-2");  // NETWORK: clients on other machines
    EXPECT_EQ(Narrow(view.entries[1]), "A:" + Narrow(user));
  }
  // The plug-in leaving ends the helper as usual.
  ::CloseHandle(input);
  ::CloseHandle(output);
  EXPECT_EQ(e2e::WaitForExit(helper.get()).ToString(), "exit 1");
}

TEST_F(LinkNamesTest, MutexIsHeldUntilBothPipesAreConnected) {
  ASSERT_TRUE(harness_.ok());
  auto helper = harness_.StartHelper();
  ASSERT_NE(helper, nullptr);
  ASSERT_TRUE(harness_.WaitForSockets());
  EXPECT_TRUE(MutexExists());
  auto link = harness_.Connect(helper.get());
  ASSERT_NE(link, nullptr);
  std::string error;
  ASSERT_TRUE(link->SendFrame(RequestBytes(5, "getDeviceInfo"), &error)) << error;
  EXPECT_EQ(Hex(e2e::ReceiveBytes(link.get())), Hex(DeviceInfoResponse(5)));
  // Connected: the helper has let go of the name.
  EXPECT_TRUE(e2e::WaitUntil([] { return !MutexExists(); }));
  ASSERT_TRUE(link->SendFrame(RequestBytes(6, "shutdown"), &error)) << error;
  EXPECT_EQ(Hex(e2e::ReceiveBytes(link.get())), Hex(ShutdownReply(6)));
  EXPECT_EQ(e2e::WaitForExit(helper.get()).ToString(), "exit 1");
}

TEST_F(LinkNamesTest, SecondHelperCannotListenWhileTheFirstWaits) {
  ASSERT_TRUE(harness_.ok());
  auto first = harness_.StartHelper();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(harness_.WaitForSockets());
  ASSERT_TRUE(MutexExists());
  auto second = harness_.StartHelper();
  ASSERT_NE(second, nullptr);

  // Both connections of the plug-in reach the first helper: it answers,
  // and its shutdown closes the very pipe the plug-in reads.
  auto link = harness_.Connect(first.get());
  ASSERT_NE(link, nullptr);
  std::string error;
  ASSERT_NO_FATAL_FAILURE(e2e::ExpectServesThenShutsDown(link.get(), 5));
  std::string payload;
  EXPECT_EQ(link->ReceiveFrame(e2e::kWaitMs, &payload, &error), ReceiveStatus::kClosed) << error;
  EXPECT_EQ(e2e::WaitForExit(first.get()).ToString(), "exit 1");
  EXPECT_TRUE(second->Running());
}

TEST_F(LinkNamesTest, KilledHelperLeavesNothingBehind) {
  ASSERT_TRUE(harness_.ok());
  auto first = harness_.StartHelper();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(harness_.WaitForSockets());
  first->Kill(9);
  EXPECT_EQ(e2e::WaitForExit(first.get()).ToString(), "signal 9");
  // The system removes the pipes with their last handle; an abandoned
  // mutex goes with its last handle too.
  EXPECT_TRUE(e2e::WaitUntil([this] { return harness_.LinkNamesReleased(); }));
  EXPECT_TRUE(e2e::WaitUntil([] { return !MutexExists(); }));

  auto second = harness_.StartHelper();
  ASSERT_NE(second, nullptr);
  auto link = harness_.Connect(second.get());
  ASSERT_NE(link, nullptr);
  ASSERT_NO_FATAL_FAILURE(e2e::ExpectServesThenShutsDown(link.get(), 9));
  EXPECT_EQ(e2e::WaitForExit(second.get()).ToString(), "exit 1");
}

}  // namespace
