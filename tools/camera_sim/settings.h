// The simulated camera's settings: the model it stands in for, its USB mode,
// its pictures and the exposure values its status block reports. Settings
// are plain values; they are read and changed as JSON objects (the control
// channel's "set" command and the command line both go through
// ApplySettingsJson, so there is one place that validates them).
#ifndef TZ_TOOLS_CAMERA_SIM_SETTINGS_H_
#define TZ_TOOLS_CAMERA_SIM_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace camera_sim {

enum class TransferProtocol { kStandard, kExtended };

// One of the four products the helper supports.
struct ModelPreset {
  const char* key;                       // "rx70", "q7", "qs", "q7m2"
  const char* description;               // PTP-mode device description
  const char* mass_storage_description;  // description in mass-storage mode
  const char* firmware;                  // default DeviceVersion
  TransferProtocol transfer;
};

// The four presets, in a fixed order.
const std::vector<ModelPreset>& ModelPresets();

// The preset whose key is `name`, else the one whose PTP description is a
// prefix of `name` (longest first, so "ZELVAN Q-7 Mark II" is the Mark II);
// null when none matches.
const ModelPreset* FindModelPreset(const std::string& name);

struct Settings {
  // Identity.
  std::string model = "q7";   // preset key, or a free description
  std::string description;    // overrides the preset's description when set
  std::string firmware;       // DeviceVersion; empty: the preset's default
  std::string serial = "SIM0000001";
  bool mass_storage = false;  // USB mode: mass storage instead of PTP
  std::string transfer = "auto";  // "auto", "standard" or "extended"

  // Pictures.
  int width = 640;
  int height = 480;
  uint64_t jpeg_size = 0;  // exact JPEG size; 0 = natural size
  uint64_t raw_size = 0;   // exact RAW size; 0 = the JPEG size (or 1 MiB)
  uint32_t block_size = 1u << 20;  // extended transfer data block size
  bool scramble = false;           // extended transfer in scrambled order
  uint32_t scramble_seed = 1;
  std::string name_prefix = "ZLV_";
  std::string raw_extension = ".ZRW";
  std::string save_dir;  // when set, a copy of every file is written there

  // Status block values.
  uint32_t white_balance = 0;
  uint32_t exposure_mode = 1;
  uint32_t mirror_up_mode = 0;
  uint32_t shutter_numerator = 1;
  uint32_t shutter_denominator = 125;
  uint32_t aperture = 56;  // F-number times ten
  uint32_t iso = 200;
  uint32_t format_a = 1;  // 0 RAW, 1 JPEG fine, 2 JPEG normal, 3/4 RAW+JPEG
  uint32_t format_b = 1;
  uint32_t sd1 = 1;
  uint32_t sd2 = 0;
  uint32_t spare1 = 0;
  uint32_t spare2 = 0;
  uint32_t drive_mode = 0;
  uint32_t bulb_timer = 0;  // seconds; non-zero sets bit 6 at offset 504
  uint32_t status_flags = 0;  // extra bits; bit 11 is managed by the camera

  // Behaviour.
  uint32_t burst_interval_ms = 250;
  uint32_t status_size = 512;
  bool require_vendor_mode = true;
  uint32_t max_pending = 1000;
  uint32_t description_delay_ms = 0;
};

// The preset the settings name, or null for a free description.
const ModelPreset* PresetOf(const Settings& s);
// The description the camera sends on every connection.
std::string EffectiveDescription(const Settings& s);
// The firmware version reported in DeviceInfo.
std::string EffectiveFirmware(const Settings& s);
// The retrieval protocol the camera offers.
TransferProtocol EffectiveTransfer(const Settings& s);
// True when the two format codes ask for a RAW file / a JPEG file.
bool WantsRaw(const Settings& s);
bool WantsJpeg(const Settings& s);

nlohmann::json SettingsToJson(const Settings& s);

// Applies every key of `j` (an object) to a copy of *s and stores it only
// when all keys are known and valid. On failure returns false, leaves *s
// unchanged and sets *error. Any thread (no shared state).
bool ApplySettingsJson(const nlohmann::json& j, Settings* s, std::string* error);

}  // namespace camera_sim

#endif  // TZ_TOOLS_CAMERA_SIM_SETTINGS_H_
