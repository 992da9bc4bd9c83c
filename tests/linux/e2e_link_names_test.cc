// Whole-process tests of what the Linux link has of its own: the socket
// files and their lock in the runtime directory. The scenarios both systems
// share are in tests/e2e_link_test.cc.
#include <signal.h>
#include <sys/inotify.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e_harness.h"

namespace {

using e2e::DeviceInfoResponse;
using e2e::Hex;
using e2e::RequestBytes;
using plugin_client::ExitStatus;

TEST(LinkNamesTest, SocketFilesAreRemovedOnceConnected) {
  e2e::Harness harness;
  ASSERT_TRUE(harness.ok());
  auto helper = harness.StartHelper();
  ASSERT_NE(helper, nullptr);
  auto link = harness.Connect(helper.get());
  ASSERT_NE(link, nullptr);
  std::string error;
  ASSERT_TRUE(link->SendFrame(RequestBytes(81, "getDeviceInfo"), &error)) << error;
  EXPECT_EQ(Hex(e2e::ReceiveBytes(link.get())), Hex(DeviceInfoResponse(81)));
  EXPECT_FALSE(e2e::PathExists(harness.input_socket()));
  EXPECT_FALSE(e2e::PathExists(harness.output_socket()));
}

// Several helpers in one runtime directory.
using HelperNamesTest = e2e::HarnessTest;

TEST_F(HelperNamesTest, SecondHelperCannotTakeTheNamesWhileTheFirstWaits) {
  ASSERT_TRUE(harness_.ok());
  auto first = harness_.StartHelper();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(harness_.WaitForSockets());
  const ino_t input_inode = e2e::InodeOf(harness_.input_socket());
  const ino_t output_inode = e2e::InodeOf(harness_.output_socket());

  e2e::DirectoryWatch watch(harness_.runtime_dir(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
  ASSERT_TRUE(watch.ok());
  auto second = harness_.StartHelper();
  ASSERT_NE(second, nullptr);
  // The second helper opens the lock file, cannot take the lock, and
  // closes it again.
  EXPECT_TRUE(watch.WaitFor("tether_zelvan-plugin.lock", IN_CLOSE_WRITE | IN_CLOSE_NOWRITE));
  EXPECT_EQ(e2e::InodeOf(harness_.input_socket()), input_inode);
  EXPECT_EQ(e2e::InodeOf(harness_.output_socket()), output_inode);

  // The plug-in reaches the first helper, which serves and shuts down; the
  // second runs on without a link.
  auto link = harness_.Connect(first.get());
  ASSERT_NE(link, nullptr);
  ASSERT_NO_FATAL_FAILURE(e2e::ExpectServesThenShutsDown(link.get(), 5));
  EXPECT_EQ(e2e::WaitForExit(first.get()).ToString(), "exit 1");
  EXPECT_TRUE(second->Running());
}

TEST_F(HelperNamesTest, HelperReplacesSocketFilesLeftByAKilledOne) {
  ASSERT_TRUE(harness_.ok());
  auto first = harness_.StartHelper();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(harness_.WaitForSockets());
  first->Kill(SIGKILL);
  ExitStatus killed = e2e::WaitForExit(first.get());
  EXPECT_TRUE(killed.signaled) << killed.ToString();
  // The dead helper's socket files stay behind; nothing listens on them.
  ASSERT_TRUE(e2e::IsSocket(harness_.input_socket()));
  ASSERT_TRUE(e2e::IsSocket(harness_.output_socket()));

  auto second = harness_.StartHelper();
  ASSERT_NE(second, nullptr);
  auto link = harness_.Connect(second.get());
  ASSERT_NE(link, nullptr);
  ASSERT_NO_FATAL_FAILURE(e2e::ExpectServesThenShutsDown(link.get(), 9));
  EXPECT_EQ(e2e::WaitForExit(second.get()).ToString(), "exit 1");
}

}  // namespace
