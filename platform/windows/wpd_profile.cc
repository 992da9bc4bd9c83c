// The step timers of wpd_profile.h.
#include "platform/windows/wpd_profile.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

// Collects how often each step ran and how long it took, and writes the figures to a per-module
// text file. WpdProfileAdd() feeds one Totals object, made on first use, which keeps atomic counts
// and tick sums plus samples under a mutex. Add() rewrites the file from time to time and the
// destructor writes it a last time. The names are indexed by WpdStep, so their order must match
// the enum.
constexpr const char* kStepNames[] = {
    "values_create", "values_set", "hand_off",  "on_worker",         "hand_back",       "command",
    "read_data",     "chunk_call", "chunk_buffers", "chunk_copy", "stand_in_command", "stand_in_socket",
    "stand_in_period", "stand_in_gap", "file_open", "file_write", "file_close",
};
// Catches a missing name, but not two names in swapped order.
static_assert(sizeof(kStepNames) / sizeof(kStepNames[0]) == static_cast<int>(WpdStep::kCount),
              "one name per step");

// The runs of a step kept for its median; beyond these only the totals.
constexpr size_t kMaxSamples = 1u << 20;

// The totals of this module.
class Totals {
 public:
  Totals() {
    wchar_t path[MAX_PATH];
    // The call returns 0 when the variable is unset and the needed size when the buffer is too
    // small; both leave path_ empty, which means off.
    DWORD n = ::GetEnvironmentVariableW(L"TZ_WPD_PROFILE", path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) path_.assign(path, n);
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    frequency_ = static_cast<double>(frequency.QuadPart);
  }

  ~Totals() { Write(); }

  bool on() const { return !path_.empty(); }

  // The helper ends with TerminateProcess, which unloads nothing, so the
  // totals are also written at most once a second as steps come.
  void Add(WpdStep step, int64_t ticks) {
    counts_[static_cast<int>(step)].fetch_add(1, std::memory_order_relaxed);
    ticks_[static_cast<int>(step)].fetch_add(ticks, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(samples_mu_);
      std::vector<int64_t>& samples = samples_[static_cast<int>(step)];
      // Caps memory at 8 MiB of samples per step (1,048,576 of 8 bytes).
      if (samples.size() < kMaxSamples) samples.push_back(ticks);
    }
    const int64_t now = WpdProfileTicks();
    int64_t last = written_.load(std::memory_order_relaxed);
    // The frequency is ticks per second: at 10,000,000, a write is due once that many ticks have
    // passed.
    if (now - last < static_cast<int64_t>(frequency_)) return;
    // When several threads find a write due, the one that swaps in its time writes; the others
    // return.
    if (written_.compare_exchange_strong(last, now)) Write();
  }

 private:
  // Replaces the file <path>.<module> with this module's totals so far.
  void Write() {
    if (path_.empty()) return;
    wchar_t module[MAX_PATH] = L"module";
    HMODULE self = nullptr;
    // An address inside this module finds the module itself, be it program or DLL. The reference
    // count stays unchanged, so there is no handle to release.
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(&kStepNames), &self)) {
      ::GetModuleFileNameW(self, module, MAX_PATH);
    }
    std::wstring base(module);
    base.erase(0, base.find_last_of(L"\\/") + 1);
    std::vector<double> medians_us(static_cast<int>(WpdStep::kCount), 0);
    {
      std::lock_guard<std::mutex> lock(samples_mu_);
      for (int i = 0; i < static_cast<int>(WpdStep::kCount); ++i) {
        std::vector<int64_t> samples = samples_[i];
        if (samples.empty()) continue;
        // For an even number of samples this is the upper middle: with 4, index 2, the third
        // smallest.
        auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
        std::nth_element(samples.begin(), middle, samples.end());
        medians_us[i] = static_cast<double>(*middle) * 1e6 / frequency_;
      }
    }
    // Taken after samples_mu_ is released, so other threads can add steps during the slow file
    // work.
    std::lock_guard<std::mutex> lock(write_mu_);
    FILE* out = ::_wfopen((path_ + L"." + base).c_str(), L"w");
    if (out == nullptr) return;
    for (int i = 0; i < static_cast<int>(WpdStep::kCount); ++i) {
      const int64_t count = counts_[i].load();
      // Also keeps the mean below from dividing by zero. For example, 10 runs totalling 25,000
      // ticks at 10,000,000 per second give 2.5 ms and a mean of 250 us.
      if (count == 0) continue;
      const double ms = static_cast<double>(ticks_[i].load()) * 1000.0 / frequency_;
      std::fprintf(out, "%ls %s count %lld total_ms %.3f mean_us %.1f median_us %.1f\n", base.c_str(), kStepNames[i],
                   static_cast<long long>(count), ms, ms * 1000.0 / static_cast<double>(count), medians_us[i]);
    }
    std::fclose(out);
  }

  std::wstring path_;
  double frequency_ = 1;
  std::mutex write_mu_;
  std::mutex samples_mu_;
  std::vector<int64_t> samples_[static_cast<int>(WpdStep::kCount)];
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> counts_[static_cast<int>(WpdStep::kCount)] = {};
  std::atomic<int64_t> ticks_[static_cast<int>(WpdStep::kCount)] = {};
};

Totals& TheTotals() {
  static Totals totals;
  return totals;
}

}  // namespace

bool WpdProfileOn() {
  static const bool kOn = TheTotals().on();
  return kOn;
}

int64_t WpdProfileTicks() {
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

void WpdProfileAdd(WpdStep step, int64_t ticks) { TheTotals().Add(step, ticks); }

}  // namespace platform
