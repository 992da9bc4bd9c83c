/*
 * Checks JSON settings into a Settings value and works out from it what the camera presents to its
 * clients. Changes are made key by key on a copy through small typed readers, and the caller's
 * value is replaced only once every key has passed. The Effective functions resolve a value in
 * order: an explicit setting, then the preset matched by the model text, then a fixed fallback.
 * The JSON report uses those same functions, so it shows resolved values. The only shared state is
 * the preset table, which is constant once built.
 */
#include "tools/camera_sim/settings.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace camera_sim {
namespace {

// The largest file the data phase of one container can carry, rounded down.
constexpr uint64_t kMaxFileSize = 0xFFFF0000ull;

// Writes *out only on success. Fractions are refused even when whole, so 3.0 is an error, and so
// is a number inside a string.
bool GetU32(const nlohmann::json& v, const char* key, uint32_t* out, std::string* error) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) {
    *error = std::string(key) + ": expected an unsigned integer";
    return false;
  }
  // The sign is tested first because -1 read as uint64_t becomes 18446744073709551615 and would be
  // reported as larger than 32 bits.
  if (v.is_number_integer() && v.get<int64_t>() < 0) {
    *error = std::string(key) + ": must not be negative";
    return false;
  }
  const uint64_t x = v.get<uint64_t>();
  if (x > std::numeric_limits<uint32_t>::max()) {
    *error = std::string(key) + ": larger than 32 bits";
    return false;
  }
  *out = static_cast<uint32_t>(x);
  return true;
}

// Sizes: a number of bytes, or a string with an optional K, M or G suffix
// (binary multiples), e.g. "200M".
bool GetSize(const nlohmann::json& v, const char* key, uint64_t* out, std::string* error) {
  // Works in 64 bits throughout and leaves *out untouched on error. A negative number matches
  // neither accepted form and ends in the last error branch.
  uint64_t x = 0;
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    x = v.get<uint64_t>();
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    size_t pos = 0;
    try {
      // pos receives the count of characters used by the number, and what follows is the suffix.
      // "200M" gives 200, pos 3 and suffix "M", so 200 * 1048576 = 209715200 bytes. Text without a
      // leading number, or a number beyond 64 bits, throws.
      x = std::stoull(s, &pos);
    } catch (...) {
      *error = std::string(key) + ": not a size: " + s;
      return false;
    }
    std::string suffix = s.substr(pos);
    uint64_t mult = 1;
    if (suffix == "" || suffix == "B") mult = 1;
    else if (suffix == "K" || suffix == "k" || suffix == "KiB") mult = 1ull << 10;
    else if (suffix == "M" || suffix == "MiB") mult = 1ull << 20;
    else if (suffix == "G" || suffix == "GiB") mult = 1ull << 30;
    else {
      *error = std::string(key) + ": unknown size suffix: " + suffix;
      return false;
    }
    // Tested before multiplying so that the product cannot overflow. The + 1 makes this a coarse
    // test: for "G" the quotient is 3, so 5G stops here, while 4G passes and is refused by the
    // exact limit below.
    if (x > kMaxFileSize / mult + 1) {
      *error = std::string(key) + ": too large";
      return false;
    }
    x *= mult;
  } else {
    *error = std::string(key) + ": expected a byte count or a string such as \"200M\"";
    return false;
  }
  // The exact limit, applied to plain numbers and to strings alike.
  if (x > kMaxFileSize) {
    *error = std::string(key) + ": at most 4294901760 bytes";
    return false;
  }
  *out = x;
  return true;
}

// Takes only JSON true or false; 0, 1 and "true" are errors.
bool GetBool(const nlohmann::json& v, const char* key, bool* out, std::string* error) {
  if (!v.is_boolean()) {
    *error = std::string(key) + ": expected true or false";
    return false;
  }
  *out = v.get<bool>();
  return true;
}

// Numbers are not converted, so a serial made of digits still has to be quoted in JSON.
bool GetString(const nlohmann::json& v, const char* key, std::string* out, std::string* error) {
  if (!v.is_string()) {
    *error = std::string(key) + ": expected a string";
    return false;
  }
  *out = v.get<std::string>();
  return true;
}

// Codes 3 and 4 satisfy both tests, so a single format field can ask for RAW and JPEG together.
// Code 0 is RAW only, 1 and 2 are JPEG only, and anything above 4 is neither.
bool IsRawCode(uint32_t c) { return c == 0 || c == 3 || c == 4; }
bool IsJpegCode(uint32_t c) { return c >= 1 && c <= 4; }

}  // namespace

// The table is built once, on the first call, and never changes, so pointers to its entries stay
// valid for the rest of the program.
const std::vector<ModelPreset>& ModelPresets() {
  static const std::vector<ModelPreset> presets = {
      {"rx70", "ZELVAN RX70", "DSC_RX70", "1.30", TransferProtocol::kStandard},
      {"q7", "ZELVAN Q-7", "DSC_Q-7", "1.10", TransferProtocol::kExtended},
      {"qs", "ZELVAN QS", "DSC_QS", "1.00", TransferProtocol::kExtended},
      {"q7m2", "ZELVAN Q-7 Mark II", "DSC_Q7_Mark_II", "1.00", TransferProtocol::kExtended},
  };
  return presets;
}

// An exact key match wins; otherwise name must begin with a preset's description, with case
// significant. Returns null when nothing matches, and the caller does not own the result.
const ModelPreset* FindModelPreset(const std::string& name) {
  for (const auto& p : ModelPresets()) {
    if (name == p.key) return &p;
  }
  const ModelPreset* best = nullptr;
  for (const auto& p : ModelPresets()) {
    const size_t n = std::strlen(p.description);
    // Among several matching descriptions the longest wins. "ZELVAN Q-7 Mark II" begins with the
    // text of "q7" as well as that of "q7m2", and without the length test the table order would
    // decide.
    if (name.compare(0, n, p.description) == 0 &&
        (best == nullptr || n > std::strlen(best->description))) {
      best = &p;
    }
  }
  return best;
}

// Null is an ordinary result for a model outside the table, so callers must test for it.
const ModelPreset* PresetOf(const Settings& s) { return FindModelPreset(s.model); }

// An explicit description is used even in mass-storage mode. Without a preset the model text
// itself is the description, which is what allows any device description as the model. When a
// preset matched by prefix, its own text is returned, not the longer model text.
std::string EffectiveDescription(const Settings& s) {
  if (!s.description.empty()) return s.description;
  const ModelPreset* p = PresetOf(s);
  if (p == nullptr) return s.mass_storage ? "DSC_CUSTOM" : s.model;
  return s.mass_storage ? p->mass_storage_description : p->description;
}

std::string EffectiveFirmware(const Settings& s) {
  if (!s.firmware.empty()) return s.firmware;
  const ModelPreset* p = PresetOf(s);
  return p ? p->firmware : "1.00";
}

// Any value other than the two explicit ones leaves the choice to the preset. If the model has
// none, the description is tried as well: an unknown model with description "ZELVAN QS" gets the
// extended protocol. Standard is the last resort.
TransferProtocol EffectiveTransfer(const Settings& s) {
  if (s.transfer == "standard") return TransferProtocol::kStandard;
  if (s.transfer == "extended") return TransferProtocol::kExtended;
  const ModelPreset* p = PresetOf(s);
  if (p == nullptr) p = FindModelPreset(EffectiveDescription(s));
  return p ? p->transfer : TransferProtocol::kStandard;
}

// Either field is enough; the two format codes have no order of precedence here.
bool WantsRaw(const Settings& s) { return IsRawCode(s.format_a) || IsRawCode(s.format_b); }

// With codes 9 and 9 neither kind is asked for, so a JPEG is made; with 0 and 0 only RAW is. At
// least one of WantsRaw and WantsJpeg is therefore true for any pair of codes.
bool WantsJpeg(const Settings& s) {
  if (IsJpegCode(s.format_a) || IsJpegCode(s.format_b)) return true;
  return !WantsRaw(s);  // no known format: the camera still records a JPEG
}

// Nearly all keys are those ApplySettingsJson reads. Unlike "description", which is reported as
// set and may be empty, "effective_description" is the text resolved from mode and preset.
nlohmann::json SettingsToJson(const Settings& s) {
  nlohmann::json j;
  j["model"] = s.model;
  j["description"] = s.description;
  j["effective_description"] = EffectiveDescription(s);
  // Firmware and transfer are reported resolved. Applying such a report as settings makes them
  // explicit, so a later change of model no longer alters them.
  j["firmware"] = EffectiveFirmware(s);
  j["serial"] = s.serial;
  j["usb_mode"] = s.mass_storage ? "mass-storage" : "ptp";
  j["transfer"] = EffectiveTransfer(s) == TransferProtocol::kStandard ? "standard" : "extended";
  j["width"] = s.width;
  j["height"] = s.height;
  j["size"] = s.jpeg_size;
  j["raw_size"] = s.raw_size;
  j["block_size"] = s.block_size;
  j["scramble"] = s.scramble;
  j["scramble_seed"] = s.scramble_seed;
  j["name_prefix"] = s.name_prefix;
  j["raw_extension"] = s.raw_extension;
  j["save_dir"] = s.save_dir;
  j["white_balance"] = s.white_balance;
  j["exposure_mode"] = s.exposure_mode;
  j["mirror_up_mode"] = s.mirror_up_mode;
  j["shutter_numerator"] = s.shutter_numerator;
  j["shutter_denominator"] = s.shutter_denominator;
  j["aperture"] = s.aperture;
  j["iso"] = s.iso;
  j["format_a"] = s.format_a;
  j["format_b"] = s.format_b;
  // Derived from the two format codes rather than stored: codes 3 and 1 give true, 1 and 1 give
  // false.
  j["raw_jpeg"] = WantsRaw(s) && WantsJpeg(s);
  j["sd1"] = s.sd1;
  j["sd2"] = s.sd2;
  j["spare1"] = s.spare1;
  j["spare2"] = s.spare2;
  j["drive_mode"] = s.drive_mode;
  j["bulb_timer"] = s.bulb_timer;
  j["status_flags"] = s.status_flags;
  j["burst_interval_ms"] = s.burst_interval_ms;
  j["status_size"] = s.status_size;
  j["require_vendor_mode"] = s.require_vendor_mode;
  j["max_pending"] = s.max_pending;
  j["description_delay_ms"] = s.description_delay_ms;
  return j;
}

// All or nothing: on failure *out is unchanged and *error tells of the first bad key met. Keys
// that are absent keep their present value, so a request may carry a single setting, and an empty
// object succeeds without changing anything.
bool ApplySettingsJson(const nlohmann::json& j, Settings* out, std::string* error) {
  if (!j.is_object()) {
    *error = "settings must be a JSON object";
    return false;
  }
  Settings s = *out;
  // The library's default object type iterates in sorted key order, not the order written. So
  // "raw_jpeg" comes after "format_a" and "format_b" and overrides them, while "shutter" comes
  // before "shutter_denominator" and "shutter_numerator", which override it.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& v = it.value();
    const char* key = k.c_str();
    bool ok = true;
    if (k == "model") {
      ok = GetString(v, key, &s.model, error);
      // An empty model would match no preset and could leave the camera with an empty description.
      if (ok && s.model.empty()) {
        *error = "model: must not be empty";
        ok = false;
      }
    } else if (k == "description") {
      ok = GetString(v, key, &s.description, error);
      if (ok && s.description.size() > 1024) {
        *error = "description: at most 1024 bytes";
        ok = false;
      }
    } else if (k == "firmware") {
      ok = GetString(v, key, &s.firmware, error);
    } else if (k == "serial") {
      ok = GetString(v, key, &s.serial, error);
    } else if (k == "usb_mode") {
      std::string m;
      ok = GetString(v, key, &m, error);
      if (ok) {
        if (m == "ptp") s.mass_storage = false;
        else if (m == "mass-storage" || m == "mass_storage" || m == "msc") s.mass_storage = true;
        else {
          *error = "usb_mode: expected \"ptp\" or \"mass-storage\"";
          ok = false;
        }
      }
    } else if (k == "transfer") {
      ok = GetString(v, key, &s.transfer, error);
      // EffectiveTransfer treats every unknown word as "auto", so a misspelling has to be caught
      // here.
      if (ok && s.transfer != "auto" && s.transfer != "standard" && s.transfer != "extended") {
        *error = "transfer: expected \"auto\", \"standard\" or \"extended\"";
        ok = false;
      }
    } else if (k == "width" || k == "height") {
      uint32_t x = 0;
      ok = GetU32(v, key, &x, error);
      // These are the limits MakeJpeg enforces, so dimensions accepted here are not refused when a
      // picture is made.
      if (ok && (x < 8 || x > 8192)) {
        *error = k + ": 8 to 8192 pixels";
        ok = false;
      }
      if (ok) (k == "width" ? s.width : s.height) = static_cast<int>(x);
    } else if (k == "size") {
      ok = GetSize(v, key, &s.jpeg_size, error);
    } else if (k == "raw_size") {
      ok = GetSize(v, key, &s.raw_size, error);
    } else if (k == "block_size") {
      uint64_t x = 0;
      ok = GetSize(v, key, &x, error);
      // The upper bound, 268435456, also guarantees that the cast to 32 bits below loses nothing.
      if (ok && (x < 1 || x > (256u << 20))) {
        *error = "block_size: 1 byte to 256 MiB";
        ok = false;
      }
      if (ok) s.block_size = static_cast<uint32_t>(x);
    } else if (k == "scramble") {
      ok = GetBool(v, key, &s.scramble, error);
    } else if (k == "scramble_seed") {
      ok = GetU32(v, key, &s.scramble_seed, error);
    } else if (k == "name_prefix") {
      ok = GetString(v, key, &s.name_prefix, error);
    } else if (k == "raw_extension") {
      ok = GetString(v, key, &s.raw_extension, error);
    } else if (k == "save_dir") {
      ok = GetString(v, key, &s.save_dir, error);
    } else if (k == "white_balance") {
      ok = GetU32(v, key, &s.white_balance, error);
    } else if (k == "exposure_mode") {
      ok = GetU32(v, key, &s.exposure_mode, error);
    } else if (k == "mirror_up_mode") {
      ok = GetU32(v, key, &s.mirror_up_mode, error);
    } else if (k == "shutter") {
      // "1/125" or "30" (seconds).
      std::string t;
      ok = GetString(v, key, &t, error);
      if (ok) {
        // The denominator starts at 1, so "30" without a slash becomes 30/1.
        unsigned long n = 0, d = 1;
        const size_t slash = t.find('/');
        try {
          size_t used = 0;
          n = std::stoul(t.substr(0, slash), &used);
          // Each number must use up its whole part of the text. In "1/125s" the second number
          // takes 3 of 4 characters and is refused. The throw only leads to the same handler that
          // catches the errors of stoul.
          if (used != (slash == std::string::npos ? t.size() : slash)) throw 1;
          if (slash != std::string::npos) {
            d = std::stoul(t.substr(slash + 1), &used);
            if (used != t.size() - slash - 1) throw 1;
          }
        } catch (...) {
          ok = false;
        }
        // unsigned long may be wider than 32 bits, so the range is tested before the casts below.
        // Zero is refused on either side of the slash.
        if (!ok || n == 0 || d == 0 || n > 0xFFFFFFFFul || d > 0xFFFFFFFFul) {
          *error = "shutter: expected a speed such as \"1/125\" or \"30\"";
          ok = false;
        } else {
          s.shutter_numerator = static_cast<uint32_t>(n);
          s.shutter_denominator = static_cast<uint32_t>(d);
        }
      }
    } else if (k == "shutter_numerator") {
      ok = GetU32(v, key, &s.shutter_numerator, error);
    } else if (k == "shutter_denominator") {
      ok = GetU32(v, key, &s.shutter_denominator, error);
    } else if (k == "aperture") {
      ok = GetU32(v, key, &s.aperture, error);
    } else if (k == "iso") {
      ok = GetU32(v, key, &s.iso, error);
    } else if (k == "format_a") {
      ok = GetU32(v, key, &s.format_a, error);
    } else if (k == "format_b") {
      ok = GetU32(v, key, &s.format_b, error);
    } else if (k == "raw_jpeg") {
      // A shorthand that sets both format codes: true gives 3 and 1, false gives 1 and 1, whatever
      // they held before.
      bool b = false;
      ok = GetBool(v, key, &b, error);
      if (ok) {
        s.format_a = b ? 3 : 1;
        s.format_b = 1;
      }
    } else if (k == "sd1") {
      ok = GetU32(v, key, &s.sd1, error);
    } else if (k == "sd2") {
      ok = GetU32(v, key, &s.sd2, error);
    } else if (k == "spare1") {
      ok = GetU32(v, key, &s.spare1, error);
    } else if (k == "spare2") {
      ok = GetU32(v, key, &s.spare2, error);
    } else if (k == "drive_mode") {
      ok = GetU32(v, key, &s.drive_mode, error);
    } else if (k == "bulb_timer") {
      ok = GetU32(v, key, &s.bulb_timer, error);
      // The value has already been stored in s, which does no harm: s is a copy that is dropped on
      // failure. The range checks further down rely on this too.
      if (ok && s.bulb_timer > 3600) {
        *error = "bulb_timer: at most 3600 seconds";
        ok = false;
      }
    } else if (k == "status_flags") {
      ok = GetU32(v, key, &s.status_flags, error);
    } else if (k == "burst_interval_ms") {
      ok = GetU32(v, key, &s.burst_interval_ms, error);
      if (ok && (s.burst_interval_ms < 10 || s.burst_interval_ms > 60000)) {
        *error = "burst_interval_ms: 10 to 60000";
        ok = false;
      }
    } else if (k == "status_size") {
      ok = GetU32(v, key, &s.status_size, error);
      if (ok && (s.status_size < 508 || s.status_size > 65536)) {
        *error = "status_size: 508 to 65536 bytes (use a fault for a short block)";
        ok = false;
      }
    } else if (k == "require_vendor_mode") {
      ok = GetBool(v, key, &s.require_vendor_mode, error);
    } else if (k == "max_pending") {
      ok = GetU32(v, key, &s.max_pending, error);
      if (ok && s.max_pending < 1) {
        *error = "max_pending: at least 1";
        ok = false;
      }
    } else if (k == "description_delay_ms") {
      ok = GetU32(v, key, &s.description_delay_ms, error);
      if (ok && s.description_delay_ms > 60000) {
        *error = "description_delay_ms: at most 60000";
        ok = false;
      }
    } else if (k == "effective_description" || k == "raw_jpeg_effective") {
      // Read-only values reported by SettingsToJson; accepted and ignored so
      // that a status reply can be fed back as settings.
    } else {
      *error = "unknown setting: " + k;
      // Unknown keys are errors so that a misspelt setting is reported instead of having no
      // effect.
      ok = false;
    }
    // Leaves at the first error, before the copy is written back, so keys already accepted in this
    // call are discarded too.
    if (!ok) return false;
  }
  *out = s;
  return true;
}

}  // namespace camera_sim
