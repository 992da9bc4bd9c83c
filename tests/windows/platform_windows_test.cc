// Tests of the Windows platform layer under Wine: waits, the multimedia
// timer, the hidden host window and its device-change broadcast, message
// boxes closed by the test, the temporary directory (also one whose name
// the ANSI code page cannot hold), safe picture names and picture files,
// names already taken, and the log file.
// clang-format off
#include <windows.h>
#include <dbt.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/picture_name.h"
#include "platform/sync.h"
#include "platform/windows/errors_windows.h"
#include "platform/windows/files_windows.h"
#include "platform/windows/host_window_windows.h"
#include "platform/windows/log_file_windows.h"
#include "platform/windows/message_box_windows.h"
#include "platform/windows/timer_windows.h"
#include "platform/windows/unique_handle.h"
#include "tests/test_files.h"

namespace platform {
namespace {

constexpr int kWaitMs = 30000;

template <typename Condition>
bool WaitUntil(Condition condition, int timeout_ms = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A fresh directory (wide name) in the process's temporary directory,
// removed with its contents.
class ScratchDir {
 public:
  explicit ScratchDir(const std::wstring& leaf) {
    wchar_t base[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    path_ = std::wstring(base, n) + leaf + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path_), ec);
  }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// --- Events, semaphores, waits ---------------------------------------------

TEST(WindowsCameraLockTest, HeldPerCameraUntilItsObjectGoesWhicheverThreadReleasesIt) {
  Env* env = Env::Default();
  std::unique_ptr<CameraLock> a, again, b;
  EXPECT_EQ(env->LockCamera(u"\\\\?\\usb#vid_1234&pid_0001#a", &a), CameraLockStatus::kLocked);
  EXPECT_EQ(env->LockCamera(u"\\\\?\\usb#vid_1234&pid_0001#a", &again), CameraLockStatus::kHeldElsewhere);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(env->LockCamera(u"\\\\?\\usb#vid_1234&pid_0001#b", &b), CameraLockStatus::kLocked);
  // The lock has no owning thread: another thread lets it go.
  std::thread([&a] { a.reset(); }).join();
  EXPECT_EQ(env->LockCamera(u"\\\\?\\usb#vid_1234&pid_0001#a", &again), CameraLockStatus::kLocked);
}

TEST(WindowsSyncTest, WaitReturnsTheFirstSignalledObjectInListOrder) {
  auto a = Event::Create();
  auto b = Event::Create();
  auto sem = Semaphore::Create(0, 2);
  ASSERT_TRUE(a && b && sem);
  EXPECT_EQ(WaitForAny({a.get(), b.get(), sem.get()}, 0), kWaitTimeout);
  b->Set();
  ASSERT_TRUE(sem->Release());
  EXPECT_EQ(WaitForAny({a.get(), b.get(), sem.get()}, 0), 1);
  EXPECT_EQ(WaitForAny({sem.get(), b.get()}, 0), 0);  // takes the one count
  EXPECT_EQ(WaitForAny({sem.get(), a.get()}, 0), kWaitTimeout);
  // Manual reset: stays set until Reset.
  EXPECT_TRUE(b->IsSet());
  b->Reset();
  EXPECT_FALSE(b->IsSet());
}

TEST(WindowsSyncTest, SemaphoreStopsAtItsMaximum) {
  auto sem = Semaphore::Create(1, 2);
  ASSERT_NE(sem, nullptr);
  EXPECT_TRUE(sem->Release());
  EXPECT_FALSE(sem->Release());
  EXPECT_EQ(Semaphore::Create(3, 2), nullptr);
  EXPECT_EQ(Semaphore::Create(0, 0), nullptr);
}

TEST(WindowsSyncTest, WaitWakesOnASetFromAnotherThread) {
  auto e = Event::Create();
  ASSERT_NE(e, nullptr);
  std::thread setter([&] { e->Set(); });
  EXPECT_EQ(WaitForAny({e.get()}, kWaitMs), 0);
  setter.join();
}

// --- The multimedia timer --------------------------------------------------

std::atomic<int> g_ticks{0};
std::atomic<bool> g_inside{false};

void SlowTick() {
  g_inside = true;
  ++g_ticks;
  ::Sleep(30);  // long enough that a kill often meets a running callback
  g_inside = false;
}

TEST(WindowsTimerTest, KilledTimersCallbackIsNoLongerRunning) {
  for (int round = 0; round < 5; ++round) {
    g_ticks = 0;
    uint32_t id = StartWindowsPeriodicTimer(10, &SlowTick);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitUntil([] { return g_ticks.load() >= 2; }));
    KillWindowsPeriodicTimer(id);
    EXPECT_FALSE(g_inside.load()) << "round " << round;
    const int after = g_ticks.load();
    ::Sleep(60);
    EXPECT_EQ(g_ticks.load(), after) << "a tick after the kill, round " << round;
  }
  KillWindowsPeriodicTimer(123456);  // unknown: ignored
  EXPECT_EQ(StartWindowsPeriodicTimer(200, nullptr), 0u);
}

TEST(WindowsTimerTest, EnvTimerTicksAtItsPeriod) {
  Env* env = Env::Default();
  g_ticks = 0;
  uint32_t id = env->StartPeriodicTimer(200, [] { ++g_ticks; });
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitUntil([] { return g_ticks.load() >= 2; }));
  env->KillPeriodicTimer(id);
}

// --- The host window -------------------------------------------------------

HWND FindHostWindow() { return ::FindWindowW(kHostWindowClass, kHostWindowTitle); }

TEST(WindowsHostWindowTest, IsHiddenDisabledWithoutControlBoxOrCloseCommand) {
  auto watcher = NewHostWindowWatcher();
  ASSERT_NE(watcher, nullptr);
  HWND hwnd = FindHostWindow();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  EXPECT_FALSE(::IsWindowEnabled(hwnd));
  EXPECT_EQ(::GetWindowLongW(hwnd, GWL_STYLE) & WS_SYSMENU, 0);
  EXPECT_EQ(::GetParent(hwnd), nullptr);  // top level, not message-only
  RECT client;
  ASSERT_TRUE(::GetClientRect(hwnd, &client));
  EXPECT_EQ(client.right - client.left, 116);
  // Windows gives the 0 asked for; Wine keeps a client area of a couple of
  // pixels under a caption.
  EXPECT_LE(client.bottom - client.top, 2);
  HMENU menu = ::GetSystemMenu(hwnd, FALSE);
  if (menu != nullptr) {
    EXPECT_EQ(::GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), static_cast<UINT>(-1));
  }
  // WM_CLOSE does not close it.
  ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(::IsWindow(hwnd));
  watcher.reset();
  EXPECT_EQ(FindHostWindow(), nullptr);
}

TEST(WindowsHostWindowTest, OnlyDevnodesChangedCountsOncePerMessage) {
  auto watcher = NewHostWindowWatcher();
  ASSERT_NE(watcher, nullptr);
  HWND hwnd = FindHostWindow();
  ASSERT_NE(hwnd, nullptr);
  const DWORD main_thread = ::GetCurrentThreadId();
  std::thread sender([main_thread, hwnd] {
    // Sent from another thread: each returns once the window procedure has
    // run inside the main thread's message retrieval. An arrival or removal
    // notice counts for nothing; DBT_DEVNODES_CHANGED counts, also with
    // bits above the low 32 of wParam set.
    const WPARAM params[] = {DBT_DEVICEARRIVAL, (static_cast<WPARAM>(1) << 32) | DBT_DEVNODES_CHANGED,
                             DBT_DEVICEREMOVECOMPLETE, DBT_DEVNODES_CHANGED};
    for (WPARAM w : params) ::SendMessageW(hwnd, WM_DEVICECHANGE, w, 0);
    ::PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
  });
  EXPECT_TRUE(watcher->WaitForChange());
  EXPECT_TRUE(watcher->WaitForChange());
  EXPECT_FALSE(watcher->WaitForChange());  // only the quit is left
  sender.join();
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST(WindowsHostWindowTest, DeviceChangeBroadcastReachesTheHiddenWindow) {
  auto watcher = NewHostWindowWatcher();
  ASSERT_NE(watcher, nullptr);
  const DWORD main_thread = ::GetCurrentThreadId();
  auto received = Event::Create();
  ASSERT_NE(received, nullptr);
  std::thread sender([main_thread, &received] {
    DWORD_PTR result;
    // Windows of threads that do not pump messages each hold the broadcast
    // for the per-window time-out.
    ::SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG,
                          2000, &result);
    // Never leave the main thread waiting: give up after the deadline.
    if (WaitForAny({received.get()}, kWaitMs) != 0) ::PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
  });
  EXPECT_TRUE(watcher->WaitForChange()) << "the broadcast did not arrive";
  received->Set();
  sender.join();
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST(WindowsHostWindowTest, EnvHandsOutTheHostWindow) {
  auto watcher = Env::Default()->NewDeviceChangeWatcher();
  ASSERT_NE(watcher, nullptr);
  EXPECT_NE(FindHostWindow(), nullptr);
}

// --- Message boxes -----------------------------------------------------------

TEST(WindowsMessageBoxTest, BoxIsModalTopmostAndClosedByTheTest) {
  const std::string caption = "tz message box test";
  std::atomic<bool> returned{false};
  std::thread shower([&] {
    ShowWindowsMessageBox(caption, "The camera is in the wrong USB mode.");
    returned = true;
  });
  HWND box = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    box = ::FindWindowW(L"#32770", AnsiToWide(caption).c_str());
    return box != nullptr;
  })) << "the box did not appear";
  EXPECT_FALSE(returned.load());
  // Asked for in front of every other window. (Windows marks such a box
  // WS_EX_TOPMOST; Wine's null driver does not, so the flags are checked.)
  EXPECT_EQ(WindowsMessageBoxFlags() & (MB_SETFOREGROUND | MB_TOPMOST), static_cast<unsigned>(MB_SETFOREGROUND | MB_TOPMOST));
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  shower.join();
  EXPECT_TRUE(returned.load());
}

// --- Temporary directory, names and files ----------------------------------

TEST(WindowsFilesTest, TempPathEndsInASeparatorAndNamesADirectory) {
  const std::string tmp = WindowsTempPath();
  ASSERT_FALSE(tmp.empty());
  EXPECT_EQ(tmp.back(), '\\');
  DWORD attributes = ::GetFileAttributesA(tmp.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST(WindowsFilesTest, TempDirectoryOutsideTheAnsiCodePageStillGivesUsablePaths) {
  // Cyrillic and Japanese: no single-byte ANSI code page holds both.
  ScratchDir dir(L"tz_\x0416\x0443\x043A_\x65E5\x672C_");
  ASSERT_NE(::GetFileAttributesW(dir.path().c_str()), INVALID_FILE_ATTRIBUTES);
  wchar_t saved[32768];
  DWORD saved_n = ::GetEnvironmentVariableW(L"TMP", saved, 32768);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", dir.path().c_str()));
  const std::string tmp = WindowsTempPath();
  ::SetEnvironmentVariableW(L"TMP", saved_n > 0 ? saved : nullptr);

  // Every byte survives the round trip through the ANSI code page.
  EXPECT_EQ(AnsiToWide(tmp).find(L'?'), std::wstring::npos) << tmp;
  // The plug-in opens the announced path with the 8-bit API: it must reach
  // a file inside the directory.
  const std::string path = WindowsPicturePath(tmp, "ZLV_0001.JPG");
  auto file = OpenWindowsWritableFile(path);
  ASSERT_NE(file, nullptr) << path;
  ASSERT_TRUE(file->Write("jpeg", 4));
  ASSERT_TRUE(file->Close());
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);
  EXPECT_NE(::GetFileAttributesW((dir.path() + L"\\ZLV_0001.JPG").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsFilesTest, FileNamesAreMadeSafe) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ZLV_0001.JPG", "ZLV_0001.JPG"},
      {"CON", "_CON"},
      {"con.jpg", "_con.jpg"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"NUL .JPG", "_NUL .JPG"},
      {"COM1.JPG", "_COM1.JPG"},
      {"lpt9", "_lpt9"},
      {"COM0.JPG", "COM0.JPG"},
      {"CONSOLE.JPG", "CONSOLE.JPG"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
      {"name. .", "name___"},
      {"...", "___"},
      {"", "_"},
      {"\x01tab\there", "_tab_here"},
      // The superscript ports as the camera's name brings them: the low
      // byte of U+00B9, U+00B2, U+00B3, which code page 1252 (the test
      // pass's) reads back as those characters.
      {"COM\xB9.JPG", "_COM\xB9.JPG"},
      {"com\xB2", "_com\xB2"},
      {"LPT\xB3.txt.JPG", "_LPT\xB3.txt.JPG"},
      {"Lpt\xB9 .JPG", "_Lpt\xB9 .JPG"},
      {"COM\xB9\xB9.JPG", "COM\xB9\xB9.JPG"},
      {"COM\xB4.JPG", "COM\xB4.JPG"},  // an acute accent, not a digit
      {"LPT\xBC.JPG", "LPT\xBC.JPG"},  // one quarter
      {"AUX\xB9.JPG", "AUX\xB9.JPG"},
  };
  ASSERT_EQ(::GetACP(), 1252u) << "the rows hold bytes of code page 1252";
  for (const Case& c : cases) EXPECT_EQ(WindowsSafeFileName(c.in), c.out) << c.in;
}

TEST(WindowsFilesTest, LongPathsAreShortenedBeforeTheExtension) {
  const std::string dir = "C:\\" + std::string(240, 'd') + "\\";
  const std::string path = WindowsPicturePath(dir, std::string(40, 'n') + ".JPG");
  EXPECT_EQ(path.size(), kMaxWindowsPicturePathBytes);
  EXPECT_EQ(path.substr(0, dir.size()), dir);
  EXPECT_EQ(path.substr(path.size() - 4), ".JPG");
  // A separator is added when the directory has none.
  EXPECT_EQ(WindowsPicturePath("C:\\t", "A.JPG"), "C:\\t\\A.JPG");
}

TEST(WindowsFilesTest, WrittenFileHoldsTheBytesAtTheirPositions) {
  ScratchDir dir(L"tz_files_");
  const std::string path = WindowsPicturePath(std::string(dir.path().begin(), dir.path().end()), "A.JPG");
  auto file = OpenWindowsWritableFile(path);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Write("hello", 5));
  ASSERT_TRUE(file->Seek(WritableFile::Origin::kBegin, 8));
  ASSERT_TRUE(file->Write("X", 1));
  ASSERT_TRUE(file->Seek(WritableFile::Origin::kBegin, 1));
  ASSERT_TRUE(file->Write("E", 1));
  ASSERT_TRUE(file->Close());
  EXPECT_FALSE(file->Close());
  std::string expected("hEllo\0\0\0X", 9);
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[32];
  DWORD got = 0;
  ::ReadFile(h, buf, sizeof buf, &got, nullptr);
  ::CloseHandle(h);
  EXPECT_EQ(std::string(buf, got), expected);
  // Opening again empties it.
  auto again = OpenWindowsWritableFile(path);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->Close());
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 0u);
}

TEST(WindowsFilesTest, RefusesDirectoriesReadOnlyFilesAndLinks) {
  ScratchDir dir(L"tz_refuse_");
  const std::string base(dir.path().begin(), dir.path().end());
  ASSERT_TRUE(::CreateDirectoryA((base + "\\D.JPG").c_str(), nullptr));
  EXPECT_EQ(OpenWindowsWritableFile(base + "\\D.JPG"), nullptr);

  const std::string read_only = base + "\\R.JPG";
  auto f = OpenWindowsWritableFile(read_only);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->Write("keep", 4));
  ASSERT_TRUE(f->Close());
  ASSERT_TRUE(::SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(OpenWindowsWritableFile(read_only), nullptr);
  ::SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);

  // A symbolic link to a file elsewhere: neither followed nor emptied.
  const std::string target = base + "\\target.bin";
  auto t = OpenWindowsWritableFile(target);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->Write("precious", 8));
  ASSERT_TRUE(t->Close());
  const std::string link = base + "\\L.JPG";
  if (!::CreateSymbolicLinkA(link.c_str(), target.c_str(), 0)) {
    GTEST_SKIP() << "no symbolic links here (error " << ::GetLastError() << ")";
  }
  const DWORD link_attributes = ::GetFileAttributesA(link.c_str());
  if (link_attributes == INVALID_FILE_ATTRIBUTES || (link_attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // Wine makes a Unix symbolic link that the file API does not show as a
    // reparse point and opens through; Windows shows it.
    GTEST_SKIP() << "this system's symbolic links are not reparse points";
  }
  EXPECT_EQ(OpenWindowsWritableFile(link), nullptr);
  std::unique_ptr<WritableFile> file;
  for (const PictureFileOpening opening : {PictureFileOpening::kNew, PictureFileOpening::kRewrite}) {
    EXPECT_EQ(CreateWindowsPictureFile(link, opening, &file, nullptr), PictureFileStatus::kNameTaken);
  }
  EXPECT_EQ(file, nullptr);
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(::GetFileAttributesExA(target.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 8u);
}

using tz_test::ReadFile;

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  auto f = OpenWindowsWritableFile(path);
  return f != nullptr && f->Write(bytes.data(), bytes.size()) && f->Close();
}

uint64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Splits `text` at "\r\n"; false when a piece is not ended by one.
bool SplitLines(const std::string& text, std::vector<std::string>* lines) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) return false;
    lines->push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return true;
}

// --- Picture files whose name is taken -------------------------------------

// What is at the picture's path before the helper creates its file.
enum class Occupant {
  kNothing,
  kOwnFile,
  kOtherCase,  // the user's own file under the name in other case
  kDirectory,
  kReadOnlyFile,
  kHeldByAnotherProgram,
  kMissingDirectory
};

// A new picture's file replaces nothing at all (whatever is at its name,
// compared without regard to case, is taken); the file of a picture's
// earlier try is opened again unless what holds the name must not be
// written.
TEST(WindowsPictureFileTest, NameTakenOnlyForWhatMustNotBeReplaced) {
  struct Case {
    const char* label;
    Occupant occupant;
    PictureFileStatus new_file;  // PictureFileOpening::kNew
    PictureFileStatus rewrite;   // PictureFileOpening::kRewrite
  };
  const Case kCases[] = {
      {"free name", Occupant::kNothing, PictureFileStatus::kOk, PictureFileStatus::kOk},
      {"the user's own file", Occupant::kOwnFile, PictureFileStatus::kNameTaken, PictureFileStatus::kOk},
      {"a file named alike but for case", Occupant::kOtherCase, PictureFileStatus::kNameTaken,
       PictureFileStatus::kOk},
      {"a directory", Occupant::kDirectory, PictureFileStatus::kNameTaken, PictureFileStatus::kNameTaken},
      {"a read-only file", Occupant::kReadOnlyFile, PictureFileStatus::kNameTaken, PictureFileStatus::kNameTaken},
      {"a file another program holds", Occupant::kHeldByAnotherProgram, PictureFileStatus::kNameTaken,
       PictureFileStatus::kNameTaken},
      {"a directory that is gone", Occupant::kMissingDirectory, PictureFileStatus::kError, PictureFileStatus::kError},
  };
  ScratchDir dir(L"tz_taken_");
  const std::string base(dir.path().begin(), dir.path().end());
  int n = 0;
  for (const PictureFileOpening opening : {PictureFileOpening::kNew, PictureFileOpening::kRewrite}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.label) + (opening == PictureFileOpening::kNew ? ", new file" : ", rewrite"));
      const PictureFileStatus expected = opening == PictureFileOpening::kNew ? c.new_file : c.rewrite;
      const std::string path = base + "\\P" + std::to_string(n++) + ".JPG";
      UniqueHandle holder;
      switch (c.occupant) {
        case Occupant::kNothing:
        case Occupant::kMissingDirectory:
          break;
        case Occupant::kOtherCase:
          ASSERT_TRUE(WriteWholeFile(base + "\\p" + std::to_string(n - 1) + ".jpg", "keep"));
          break;
        case Occupant::kOwnFile:
        case Occupant::kReadOnlyFile:
        case Occupant::kHeldByAnotherProgram:
          ASSERT_TRUE(WriteWholeFile(path, "keep"));
          break;
        case Occupant::kDirectory:
          ASSERT_TRUE(::CreateDirectoryA(path.c_str(), nullptr));
          break;
      }
      if (c.occupant == Occupant::kReadOnlyFile) {
        ASSERT_TRUE(::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
      }
      if (c.occupant == Occupant::kHeldByAnotherProgram) {
        // Open without sharing, as an editor or a virus scanner may.
        holder = UniqueHandle(::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder.valid());
      }
      const std::string target = c.occupant == Occupant::kMissingDirectory ? base + "\\gone\\P.JPG" : path;

      std::unique_ptr<WritableFile> file;
      std::string error;
      EXPECT_EQ(CreateWindowsPictureFile(target, opening, &file, &error), expected);
      EXPECT_EQ(file != nullptr, expected == PictureFileStatus::kOk);
      if (file == nullptr) {
        EXPECT_FALSE(error.empty()) << "a refusal says why";
      }
      if (c.occupant == Occupant::kMissingDirectory) {
        EXPECT_EQ(error, Win32ErrorText(ERROR_PATH_NOT_FOUND));
      }
      if (file != nullptr) {
        ASSERT_TRUE(file->Write("new", 3));
        ASSERT_TRUE(file->Close());
        EXPECT_EQ(ReadFile(target), "new");
      }
      holder = UniqueHandle();
      if (c.occupant == Occupant::kReadOnlyFile) {
        EXPECT_EQ(ReadFile(path), "keep");  // left untouched
        ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      }
      if (c.occupant == Occupant::kHeldByAnotherProgram) EXPECT_EQ(ReadFile(path), "keep");
      if ((c.occupant == Occupant::kOwnFile || c.occupant == Occupant::kOtherCase) && file == nullptr) {
        EXPECT_EQ(ReadFile(path), "keep");
      }
      if (c.occupant == Occupant::kDirectory) {
        EXPECT_NE(::GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
      }
    }
  }
}

TEST(WindowsPictureFileTest, EnvReportsNameTakenAndTheNextNameIsFree) {
  ScratchDir dir(L"tz_env_taken_");
  const std::string base = std::string(dir.path().begin(), dir.path().end()) + "\\";
  Env* env = Env::Default();
  const std::string taken = FitPicturePath(env, base, "ZLV_0001.JPG", 0, kMaxWindowsPicturePathBytes);
  ASSERT_TRUE(::CreateDirectoryA(taken.c_str(), nullptr));
  std::unique_ptr<WritableFile> file;
  EXPECT_EQ(env->CreatePictureFile(taken, PictureFileOpening::kNew, &file, nullptr), PictureFileStatus::kNameTaken);
  const std::string next = FitPicturePath(env, base, "ZLV_0001.JPG", 1, kMaxWindowsPicturePathBytes);
  EXPECT_EQ(next, base + "ZLV_0001(1).JPG");
  ASSERT_EQ(env->CreatePictureFile(next, PictureFileOpening::kNew, &file, nullptr), PictureFileStatus::kOk);
  EXPECT_TRUE(file->Close());
}

// An Env whose pictures go to `directory`, with the Windows name limit
// for it.
class PictureDirectoryEnv : public EnvWrapper {
 public:
  explicit PictureDirectoryEnv(std::string directory) : EnvWrapper(Env::Default()), directory_(std::move(directory)) {}
  std::string TempDirectory() override { return directory_; }
  size_t MaxFileNameBytes() override { return WindowsMaxPictureNameBytes(directory_); }

 private:
  const std::string directory_;
};

TEST(WindowsPictureFileTest, LongNamesFitThePathLimitKeepingTheDuplicateNumberAndExtension) {
  const std::string name = std::string(300, 'n') + ".JPG";
  for (size_t dir_bytes : {3u, 20u, 100u, 200u, 240u}) {
    std::string directory = "C:\\" + std::string(dir_bytes - 3, 'd');
    if (directory.size() > 3) directory.back() = '\\';
    PictureDirectoryEnv env(directory);
    EXPECT_LE(env.MaxFileNameBytes(), kMaxWindowsFileNameBytes);
    for (uint32_t duplicate : {0u, 1u, 12u}) {
      SCOPED_TRACE("directory of " + std::to_string(dir_bytes) + " bytes, (" + std::to_string(duplicate) + ")");
      // The camera layer allows paths of up to 511 bytes; Windows' own
      // limits are the tighter ones.
      const std::string path = FitPicturePath(&env, directory, name, duplicate, 511);
      ASSERT_FALSE(path.empty());
      EXPECT_LE(path.size(), kMaxWindowsPicturePathBytes);
      EXPECT_LE(path.size() - directory.size(), kMaxWindowsFileNameBytes);
      EXPECT_EQ(path.compare(0, directory.size(), directory), 0);
      const std::string end = duplicate > 0 ? "(" + std::to_string(duplicate) + ").JPG" : "n.JPG";
      ASSERT_GE(path.size(), end.size());
      EXPECT_EQ(path.substr(path.size() - end.size()), end);
      // Windows' own path making leaves the fitted path as it is.
      EXPECT_EQ(WindowsPicturePath(directory, path.substr(directory.size())), path);
    }
  }
}

// --- The log file -----------------------------------------------------------

// What OutputDebugStringA said while one of these lives: the system raises
// each text as a DBG_PRINTEXCEPTION_C, which a vectored handler sees first.
class DebuggerOutput {
 public:
  DebuggerOutput() : handler_(::AddVectoredExceptionHandler(1, &DebuggerOutput::Seen)) {
    MutexLock lock(&mu_);
    lines_.clear();
  }
  ~DebuggerOutput() { ::RemoveVectoredExceptionHandler(handler_); }
  DebuggerOutput(const DebuggerOutput&) = delete;
  DebuggerOutput& operator=(const DebuggerOutput&) = delete;

  bool ok() const { return handler_ != nullptr; }
  // The texts said so far that contain `part`.
  std::vector<std::string> Containing(const std::string& part) const {
    MutexLock lock(&mu_);
    std::vector<std::string> found;
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) found.push_back(l);
    }
    return found;
  }

 private:
  static LONG CALLBACK Seen(EXCEPTION_POINTERS* e) {
    const EXCEPTION_RECORD* r = e->ExceptionRecord;
    if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2 && r->ExceptionInformation[1] != 0) {
      const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
      MutexLock lock(&mu_);
      lines_.emplace_back(text, std::strlen(text));
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }

  static Mutex mu_;
  static std::vector<std::string> lines_;
  void* handler_;
};
Mutex DebuggerOutput::mu_;
std::vector<std::string> DebuggerOutput::lines_;

std::string LogPathIn(const std::wstring& directory) {
  return WideToAnsi(directory + L"\\" + kWindowsLogFileName);
}

TEST(WindowsLogFileTest, KeepsTheNewestLinesWithinTheCap) {
  ScratchDir dir(L"tz_log_");
  // The log's directory is made by the first line.
  const std::wstring logs = dir.path() + L"\\logs";
  const std::string path = LogPathIn(logs);
  constexpr uint64_t kCap = 2000;
  constexpr int kLines = 400;
  WindowsLogFile log({logs}, kCap);
  for (int i = 0; i < kLines; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "tz-log: line %05d of the test", i);
    ASSERT_TRUE(log.Append(line));
  }
  EXPECT_EQ(WideToAnsi(log.path()), path);
  const size_t line_bytes = std::string("tz-log: line 00000 of the test\r\n").size();
  EXPECT_LE(FileSize(path), kCap + line_bytes);
  EXPECT_GT(FileSize(path + ".1"), kCap);
  EXPECT_LE(FileSize(path + ".1"), kCap + line_bytes);

  std::vector<std::string> lines;
  ASSERT_TRUE(SplitLines(ReadFile(path + ".1") + ReadFile(path), &lines));
  ASSERT_FALSE(lines.empty());
  EXPECT_GE(lines.size() * line_bytes, kCap);
  EXPECT_LT(lines.size(), static_cast<size_t>(kLines));  // the oldest are gone
  // The newest lines, whole and in order, ending with the last one.
  for (size_t i = 0; i < lines.size(); ++i) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "tz-log: line %05d of the test",
                  static_cast<int>(kLines - lines.size() + i));
    ASSERT_EQ(lines[i], expected);
  }
}

TEST(WindowsLogFileTest, LinesFromSeveralThreadsStayWhole) {
  ScratchDir dir(L"tz_log_threads_");
  const std::wstring logs = dir.path() + L"\\logs";
  const std::string path = LogPathIn(logs);
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 200;
  WindowsLogFile log({logs}, 1 << 20);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, &failures, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                 std::string(100, static_cast<char>('a' + t));
        if (!log.Append(line)) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<std::string> lines;
  ASSERT_TRUE(SplitLines(ReadFile(path), &lines));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  int next[kThreads] = {};
  for (const std::string& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d ", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, static_cast<char>('a' + t))) << line;
  }
}

// The log's directory removed while the helper runs (the user cleaning
// up): the next line makes it again, and no line is reported lost.
TEST(WindowsLogFileTest, RemovedDirectoryIsMadeAgain) {
  ScratchDir dir(L"tz_log_removed_");
  const std::wstring logs = dir.path() + L"\\logs";
  WindowsLogFile log({logs, dir.path() + L"\\other"}, 1 << 20);
  DebuggerOutput output;
  ASSERT_TRUE(log.Append("before"));
  std::error_code ec;
  ASSERT_EQ(std::filesystem::remove_all(std::filesystem::path(logs), ec), 2u) << ec.message();
  ASSERT_TRUE(log.Append("after"));
  EXPECT_EQ(ReadFile(LogPathIn(logs)), "after\r\n");
  EXPECT_EQ(log.path(), logs + L"\\" + kWindowsLogFileName);
  EXPECT_EQ(::GetFileAttributesW((dir.path() + L"\\other").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(output.Containing("tether_zelvan").empty());
}

// A directory that cannot be the log's (a file holds its name, its parent
// is missing, or LOCALAPPDATA names none) is passed over for the next one;
// the lines are never written into the directory above it.
TEST(WindowsLogFileTest, UnusableDirectoryGivesWayToTheNext) {
  ScratchDir dir(L"tz_log_next_");
  const std::wstring file_at_name = dir.path() + L"\\taken";
  ASSERT_TRUE(WriteWholeFile(WideToAnsi(file_at_name), "not a directory"));
  const std::wstring no_parent = dir.path() + L"\\missing\\logs";
  const std::wstring usable = dir.path() + L"\\usable";
  WindowsLogFile log({file_at_name, no_parent, usable}, 1 << 20);
  DebuggerOutput output;
  ASSERT_TRUE(log.Append("first line"));
  ASSERT_TRUE(log.Append("second line"));
  EXPECT_EQ(log.path(), usable + L"\\" + kWindowsLogFileName);
  EXPECT_EQ(ReadFile(LogPathIn(usable)), "first line\r\nsecond line\r\n");
  EXPECT_EQ(ReadFile(WideToAnsi(file_at_name)), "not a directory");
  EXPECT_EQ(::GetFileAttributesW((dir.path() + L"\\missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(::GetFileAttributesW((dir.path() + L"\\" + kWindowsLogFileName).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(output.Containing("tether_zelvan").empty()) << "a line was written: nothing to report";
}

// No line can be written: the helper goes on, says so once on the
// debugger's output (the path and the system's reason), and writes the
// lines again once the directory can be made.
TEST(WindowsLogFileTest, FailureIsReportedOnceAndTheFileIsTriedAgain) {
  ScratchDir dir(L"tz_log_fail_");
  const std::wstring blocker = dir.path() + L"\\blocker";
  ASSERT_TRUE(WriteWholeFile(WideToAnsi(blocker), "x"));
  // The log's directory would lie inside a file: it cannot be made.
  const std::wstring logs = blocker + L"\\logs";
  WindowsLogFile log({logs}, 1 << 20);
  DebuggerOutput output;
  ASSERT_TRUE(output.ok());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(log.Append("lost line " + std::to_string(i)));
  EXPECT_TRUE(log.path().empty());
  const std::vector<std::string> said = output.Containing("tether_zelvan: the diagnostic log cannot be written: ");
  ASSERT_EQ(said.size(), 1u) << "once, not once per line";
  EXPECT_NE(said[0].find(LogPathIn(logs) + ": "), std::string::npos) << said[0];
  EXPECT_EQ(said[0].back(), '\n');
  EXPECT_EQ(said[0].find('\n'), said[0].size() - 1) << "one line: " << said[0];

  // The obstacle gone, the next line makes the directory and is written.
  ASSERT_TRUE(::DeleteFileW(blocker.c_str()));
  ASSERT_TRUE(::CreateDirectoryW(blocker.c_str(), nullptr));
  ASSERT_TRUE(log.Append("written line"));
  EXPECT_EQ(ReadFile(LogPathIn(logs)), "written line\r\n");
  EXPECT_EQ(output.Containing("tether_zelvan").size(), 1u);
}

TEST(WindowsLogFileTest, EnvLogsToTheFileInItsOwnDirectory) {
  const std::string marker = "log file probe " + std::to_string(::GetCurrentProcessId()) + " " +
                             std::to_string(::GetTickCount64());
  Log("%s", marker.c_str());
  // %LOCALAPPDATA%\tether_zelvan first (Wine sets LOCALAPPDATA too), then
  // the temporary directory's tether_zelvan: never the temporary directory
  // itself, where pictures go.
  const std::vector<std::wstring> directories = WindowsLogDirectories();
  ASSERT_EQ(directories.size(), 2u);
  wchar_t local[MAX_PATH + 1];
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH + 1);
  ASSERT_TRUE(n > 0 && n <= MAX_PATH);
  std::wstring local_dir(local, n);
  if (local_dir.back() == L'\\') local_dir.pop_back();
  EXPECT_EQ(directories[0], local_dir + L"\\tether_zelvan");
  EXPECT_EQ(WideToAnsi(directories[1]), WindowsTempPath() + "tether_zelvan");
  const std::wstring wide_path = WindowsProcessLog()->path();
  EXPECT_EQ(wide_path, directories[0] + L"\\" + kWindowsLogFileName);
  const std::string path = WideToAnsi(wide_path);
  // The line may have been the one that moved the file aside.
  const std::string text = ReadFile(path + ".1") + ReadFile(path);
  const size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos);
  const size_t start = text.rfind("\r\n", at);
  const std::string line = text.substr(start == std::string::npos ? 0 : start + 2);
  EXPECT_EQ(line.compare(0, std::strlen(kLogPrefix), kLogPrefix), 0) << line;
  EXPECT_EQ(line.substr(line.find("\r\n") - marker.size(), marker.size() + 2), marker + "\r\n");
}

// LOCALAPPDATA unset, or not a full path: the temporary directory's
// tether_zelvan directory alone.
TEST(WindowsLogFileTest, DirectoriesWithoutAUsableLocalAppData) {
  wchar_t saved[32768];
  const DWORD saved_n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", saved, 32768);
  for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L"", L"relative\\dir", L"C:"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : WideToAnsi(value));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", value));
    const std::vector<std::wstring> directories = WindowsLogDirectories();
    ASSERT_EQ(directories.size(), 1u);
    EXPECT_EQ(WideToAnsi(directories[0]), WindowsTempPath() + "tether_zelvan");
  }
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", L"D:\\data\\"));
  const std::vector<std::wstring> directories = WindowsLogDirectories();
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", saved_n > 0 ? saved : nullptr);
  ASSERT_EQ(directories.size(), 2u);
  EXPECT_EQ(directories[0], L"D:\\data\\tether_zelvan");
}

}  // namespace
}  // namespace platform
