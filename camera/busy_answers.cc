// Busy answers and how long they are ridden out (see busy_answers.h).
#include "camera/busy_answers.h"

#include "platform/log.h"
#include "platform/portable_device.h"
#include "platform/ptp_codes.h"

namespace camera {

bool IsBusyAnswer(const ptp::PtpResult& r) {
  // The response code counts only when the HRESULT is success; with any other HRESULT than the
  // busy one, a Device Busy code left in the response is ignored.
  return r.hr == platform::wpd::kEBusy || (r.hr == platform::wpd::kSOk && r.response == platform::ptp::kResponseDeviceBusy);
}

// Only the call that opens the episode uses start_ms and operation to set its state; later calls
// measure against the stored start, but against the bound_ms they are given.
bool BusyEpisode::Note(const std::string& context, const char* operation, const ptp::PtpResult& r,
                       uint64_t start_ms, uint64_t now_ms, uint64_t bound_ms) {
  if (!active_) {
    active_ = true;
    outlasted_ = false;
    retries_ = 0;
    start_ms_ = start_ms;
    operation_ = operation;
    platform::Log("%s: %s answered %s (HRESULT %s, response %s); sent again for up to %u ms", context.c_str(),
                  operation, IsBusyAnswer(r) ? "busy" : "with a failure",
                  platform::HexCode(static_cast<uint32_t>(r.hr)).c_str(), platform::HexCode(r.response).c_str(),
                  static_cast<uint32_t>(bound_ms));
  }
  // Once outlasted, further failures are neither logged nor retried until End resets the episode.
  if (outlasted_) return false;
  // The subtraction is unsigned, so a now_ms earlier than the start would wrap to a huge time and
  // end the retries at once.
  const uint64_t lasted = now_ms - start_ms_;
  // The bound itself is already too late: with a start of 1000 and a bound of 3000, a failure at
  // 3999 is retried and one at 4000 is not.
  if (lasted < bound_ms) {
    ++retries_;
    return true;
  }
  outlasted_ = true;
  platform::Log("%s: %s still failing after %u ms and %u retries (HRESULT %s, response %s); it counts as a failure",
                context.c_str(), operation, static_cast<uint32_t>(lasted), retries_,
                platform::HexCode(static_cast<uint32_t>(r.hr)).c_str(), platform::HexCode(r.response).c_str());
  return false;
}

void BusyEpisode::End(const std::string& context, uint64_t now_ms) {
  if (!active_) return;
  // An outlasted episode closes silently here, since its failure has already been logged.
  if (!outlasted_) {
    platform::Log("%s: %s answered again after %u ms and %u retries", context.c_str(), operation_.c_str(),
                  static_cast<uint32_t>(now_ms - start_ms_), retries_);
  }
  *this = BusyEpisode();
}

}  // namespace camera
