// Device discovery (see device_discovery.h).
//
// Device descriptions arrive as UTF-16. They are converted to the system's
// 8-bit text (UTF-8 on Linux, the Japanese code page on Windows) into a
// 32-byte buffer; a description that does not fit is cut at a character
// boundary, so device_name never ends in a partial multi-byte character.
// Only the first 18 bytes ever take part in matching.
#include "camera/device_discovery.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "camera/camera_callbacks.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/utf16.h"

namespace camera {

namespace wpd = platform::wpd;

namespace {

struct SupportedCameraRow {
  const char* prefix;
  EZcsProductNameID product;
  const char* name;
};

// Compared in this order: the "Q-7 Mark II" row must come before the "Q-7"
// row, whose prefix is also its prefix.
constexpr SupportedCameraRow kSupportedCameras[] = {
    {"ZELVAN RX70", kZcsProductRx70, "RX70"},
    {"ZELVAN Q-7 Mark II", kZcsProductQ7MarkIi, "Q-7 Mark II"},
    {"ZELVAN Q-7", kZcsProductQ7, "Q-7"},
    {"ZELVAN QS", kZcsProductQs, "QS"},
};

// Each model's firmware rule: versions above `minimum` (`inclusive`: from
// it) are supported; a model without a row takes any version.
struct FirmwareRule {
  EZcsProductNameID product;
  double minimum;
  bool inclusive;
  const char* text;
};
constexpr FirmwareRule kFirmwareRules[] = {
    {kZcsProductRx70, 1.2, false, "above 1.2"},
    {kZcsProductQ7, 1.1, true, "1.1 or later"},
};

// Bytes of a description shown when it matches no model: no more take part
// in matching.
constexpr size_t kMatchedDescriptionBytes = 18;

// Descriptions of supported cameras attached in mass-storage USB mode.
constexpr const char* kMassStorageCameras[] = {"DSC_RX70", "DSC_Q7_Mark_II", "DSC_Q-7", "DSC_QS"};

// Enough UTF-16 units to fill the 31 bytes of a converted description: every
// unit gives at least one byte. Asking for no more keeps a device from
// making a scan allocate what its description claims.
constexpr uint32_t kDescriptionUnitsToRead = 64;

constexpr char16_t kClientName[] = u"Zelvan Camera SDK";
constexpr uint32_t kSecurityQualityOfServiceImpersonation = 0x20000;

bool HasPrefix(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The scan results, read by session start and by the device-name requests.
platform::Mutex g_discovery_lock;
DeviceDiscoveryState g_discovery GUARDED_BY(g_discovery_lock);

// Whether the most recent scan selected a camera whose identifier it kept.
bool HasSelection() REQUIRES(g_discovery_lock) {
  return g_discovery.current_device_selected && g_discovery.current_device_id_index < g_discovery.device_ids.size();
}

// The identifiers the manager lists now: `count` entries (the count it
// gave), those it did not fill left empty. Identifiers come back as
// task-allocator strings; these are copies.
std::vector<std::u16string> ListDeviceIds(wpd::PortableDeviceManager* device_manager, uint32_t count) {
  std::vector<char16_t*> ids(count, nullptr);
  uint32_t filled = count;
  device_manager->GetDevices(ids.data(), &filled);
  std::vector<std::u16string> out(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] != nullptr) {
      if (i < filled) out[i] = ids[i];
      wpd::TaskMemFree(ids[i]);
    }
  }
  return out;
}

// The first byte at which `description` leaves `prefix` (the length of
// the prefix when it does not).
size_t FirstDifference(const char* description, const char* prefix) {
  size_t i = 0;
  while (prefix[i] != 0 && description[i] == prefix[i]) ++i;
  return i;
}

// Why a description matches no row: its first bytes, and where it leaves
// each model's description and each mass-storage description.
std::string NoMatchReason(const char* description) {
  std::string reason = "description bytes";
  const size_t shown = strnlen(description, kMatchedDescriptionBytes);
  if (shown == 0) reason += " (none)";
  for (size_t i = 0; i < shown; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof(byte), " %02X", static_cast<unsigned char>(description[i]));
    reason += byte;
  }
  reason += " match no model:";
  bool first = true;
  auto against = [&](const char* prefix) {
    reason += first ? " \"" : ", \"";
    first = false;
    reason += prefix;
    reason += "\" differs at byte " + std::to_string(FirstDifference(description, prefix));
  };
  for (const SupportedCameraRow& row : kSupportedCameras) against(row.prefix);
  for (const char* prefix : kMassStorageCameras) against(prefix);
  return reason;
}

// Reads one of a device's texts the way WPD hands strings (its length,
// then the text) into `out`, converted as descriptions are. A device
// cannot make this allocate what it claims: at most
// kDescriptionUnitsToRead units are asked for. False when the manager
// fails either call.
using DeviceTextGetter = wpd::HRESULT (wpd::PortableDeviceManager::*)(const char16_t*, char16_t*, uint32_t*);
bool ReadDeviceText(wpd::PortableDeviceManager* device_manager, DeviceTextGetter getter, const char16_t* id,
                    std::string* out, wpd::HRESULT* failure) {
  uint32_t units = 0;
  wpd::HRESULT hr = (device_manager->*getter)(id, nullptr, &units);
  if (hr != wpd::kSOk) {
    *failure = hr;
    return false;
  }
  if (units > kDescriptionUnitsToRead) units = kDescriptionUnitsToRead;
  if (units == 0) units = 1;
  std::vector<char16_t> text(units + 1, 0);
  uint32_t fetched = units;
  (device_manager->*getter)(id, text.data(), &fetched);
  text[units] = 0;  // terminated whatever the manager wrote
  char converted[32];
  ConvertDeviceDescription(text.data(), converted);
  *out = converted;
  return true;
}

// One device's texts and the scan's verdict.
SeenDevice ExamineDevice(wpd::PortableDeviceManager* device_manager, const std::u16string& id) {
  SeenDevice seen;
  seen.id = id;
  wpd::HRESULT failure = wpd::kSOk;
  seen.has_friendly_name = ReadDeviceText(device_manager, &wpd::PortableDeviceManager::GetDeviceFriendlyName,
                                          id.c_str(), &seen.friendly_name, &failure);
  seen.has_manufacturer = ReadDeviceText(device_manager, &wpd::PortableDeviceManager::GetDeviceManufacturer,
                                         id.c_str(), &seen.manufacturer, &failure);
  seen.has_description = ReadDeviceText(device_manager, &wpd::PortableDeviceManager::GetDeviceDescription,
                                        id.c_str(), &seen.description, &failure);
  if (seen.has_description) {
    seen.verdict = JudgeDescription(seen.description.c_str());
  } else {
    seen.verdict.reason =
        "its description could not be read (HRESULT " + platform::HexCode(static_cast<uint32_t>(failure)) + ")";
  }
  return seen;
}

}  // namespace

const char* DeviceVerdictName(DeviceVerdictKind kind) {
  switch (kind) {
    case DeviceVerdictKind::kSupported:
      return "supported";
    case DeviceVerdictKind::kMassStorage:
      return "USB mode not PTP (mass storage)";
    case DeviceVerdictKind::kFirmwareTooOld:
      return "firmware too old";
    case DeviceVerdictKind::kNotSupported:
      return "not a supported camera";
  }
  return "not a supported camera";
}

const char* ProductName(int product) {
  for (const SupportedCameraRow& row : kSupportedCameras) {
    if (row.product == product) return row.name;
  }
  return "unknown";
}

const char* MinimumFirmwareText(EZcsProductNameID product) {
  for (const FirmwareRule& rule : kFirmwareRules) {
    if (rule.product == product) return rule.text;
  }
  return "any";
}

DeviceVerdict JudgeDescription(const char* description) {
  DeviceVerdict verdict;
  const int product = MatchSupportedCamera(description);
  if (product >= 0) {
    verdict.kind = DeviceVerdictKind::kSupported;
    verdict.product = product;
    verdict.reason = std::string("Zelvan ") + ProductName(product) + " in PTP mode; firmware " +
                     MinimumFirmwareText(static_cast<EZcsProductNameID>(product)) + " (checked when opened)";
  } else if (MatchMassStorageCamera(description)) {
    verdict.kind = DeviceVerdictKind::kMassStorage;
    verdict.reason = "a Zelvan camera in mass-storage USB mode: set its USB connection mode to PTP";
  } else {
    verdict.reason = NoMatchReason(description);
  }
  return verdict;
}

DeviceVerdict JudgeFirmware(EZcsProductNameID product, const char* version) {
  DeviceVerdict verdict;
  verdict.product = product;
  const bool supported = IsFirmwareVersionSupported(product, version);
  verdict.kind = supported ? DeviceVerdictKind::kSupported : DeviceVerdictKind::kFirmwareTooOld;
  verdict.reason = std::string("Zelvan ") + ProductName(product) + " firmware \"" + (version ? version : "") +
                   "\"; needs " + MinimumFirmwareText(product);
  return verdict;
}

bool ListSeenDevices(std::vector<SeenDevice>* devices) {
  devices->clear();
  std::unique_ptr<wpd::PortableDeviceManager> device_manager;
  if (platform::Env::Current()->CreatePortableDeviceManager(&device_manager) != wpd::kSOk || !device_manager) {
    return false;
  }
  uint32_t count = 0;
  if (device_manager->GetDevices(nullptr, &count) != wpd::kSOk) return false;
  if (count == 0) return true;
  for (const std::u16string& id : ListDeviceIds(device_manager.get(), count)) {
    if (!id.empty()) devices->push_back(ExamineDevice(device_manager.get(), id));
  }
  return true;
}

std::string DescribeSeenDevice(const SeenDevice& device) {
  auto quoted = [](bool has, const std::string& text) { return has ? "\"" + text + "\"" : std::string("(none)"); };
  std::string id;
  platform::Utf16ToUtf8(device.id.c_str(), &id);
  return "device " + id + ": friendly name " + quoted(device.has_friendly_name, device.friendly_name) +
         ", manufacturer " + quoted(device.has_manufacturer, device.manufacturer) + ", description " +
         quoted(device.has_description, device.description) + ": " + DeviceVerdictName(device.verdict.kind) + " (" +
         device.verdict.reason + ")";
}

void ConvertDeviceDescription(const char16_t* description, char out[32]) {
  wpd::DescriptionTo8Bit(description, out);
}

int MatchSupportedCamera(const char* description) {
  for (const SupportedCameraRow& row : kSupportedCameras) {
    if (HasPrefix(description, row.prefix)) return row.product;
  }
  return -1;
}

bool MatchMassStorageCamera(const char* description) {
  for (const char* prefix : kMassStorageCameras) {
    if (HasPrefix(description, prefix)) return true;
  }
  return false;
}

double ParseVersionNumber(const char* text) {
  // atof's decimal grammar, read without the process locale (the version's
  // separator is always '.'): white space, sign, digits, optional fraction,
  // optional exponent. Hexadecimal, "inf" and "nan" forms read as 0.
  if (text == nullptr) return 0.0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  const char* start = p;
  size_t digits = 0;
  while (*p >= '0' && *p <= '9') ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p, ++digits;
  }
  if (digits == 0) return 0.0;
  bool negative_exponent = false;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '+' || *q == '-') negative_exponent = *q++ == '-';
    if (*q >= '0' && *q <= '9') {
      while (*q >= '0' && *q <= '9') ++q;
      p = q;
    } else {
      negative_exponent = false;
    }
  }
  double value = 0.0;
  std::from_chars_result r = std::from_chars(start, p, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

bool IsFirmwareVersionSupported(EZcsProductNameID product, const char* version) {
  for (const FirmwareRule& rule : kFirmwareRules) {
    if (rule.product != product) continue;
    const double v = ParseVersionNumber(version);
    return rule.inclusive ? v >= rule.minimum : v > rule.minimum;
  }
  return product == kZcsProductQs || product == kZcsProductQ7MarkIi;
}

uint32_t GetZelvanTetheringDeviceList() {
  platform::MutexLock lock(&g_discovery_lock);

  std::unique_ptr<wpd::PortableDeviceManager> device_manager;
  if (platform::Env::Current()->CreatePortableDeviceManager(&device_manager) != wpd::kSOk ||
      !device_manager) {
    g_discovery.current_device_selected = false;
    return 0;
  }
  uint32_t count = 0;
  if (device_manager->GetDevices(nullptr, &count) != wpd::kSOk) {
    g_discovery.current_device_selected = false;
    return 0;
  }
  g_discovery.mass_storage_camera_found = false;
  g_discovery.current_device_selected = false;
  g_discovery.device_ids.clear();
  if (count == 0) return 0;
  g_discovery.device_ids = ListDeviceIds(device_manager.get(), count);

  uint32_t found = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (g_discovery.device_ids[i].empty()) continue;
    const SeenDevice seen = ExamineDevice(device_manager.get(), g_discovery.device_ids[i]);
    platform::LogText("scan: " + DescribeSeenDevice(seen));
    if (!seen.has_description) continue;

    if (seen.verdict.kind == DeviceVerdictKind::kSupported) {
      // The table holds 32 cameras; further ones in the same scan are
      // ignored rather than overwrite an entry or the selection.
      if (found >= kDeviceTableSize) continue;
      ZcsDeviceInfo& entry = g_discovery.device_info[found];
      std::memset(entry.device_name, 0, sizeof(entry.device_name));
      std::memcpy(entry.device_name, seen.description.data(),
                  std::min(seen.description.size(), sizeof(entry.device_name) - 1));
      g_discovery.current_device_id_index = i;
      g_discovery.current_device_info_index = found;
      g_discovery.current_product_name_id = static_cast<EZcsProductNameID>(seen.verdict.product);
      g_discovery.current_device_selected = true;
      ++found;
    } else if (seen.verdict.kind == DeviceVerdictKind::kMassStorage) {
      g_discovery.mass_storage_camera_found = true;
    }
  }
  return found;
}

bool IsDeviceAttached(const std::u16string& id) {
  std::unique_ptr<wpd::PortableDeviceManager> device_manager;
  if (platform::Env::Current()->CreatePortableDeviceManager(&device_manager) != wpd::kSOk || !device_manager) {
    return false;
  }
  uint32_t count = 0;
  if (device_manager->GetDevices(nullptr, &count) != wpd::kSOk || count == 0) return false;
  const std::vector<std::u16string> ids = ListDeviceIds(device_manager.get(), count);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool CopyCurrentDeviceId(std::u16string* id) {
  platform::MutexLock lock(&g_discovery_lock);
  if (!HasSelection()) return false;
  *id = g_discovery.device_ids[g_discovery.current_device_id_index];
  return !id->empty();
}

DeviceDiscoveryState CopyDeviceDiscoveryState() {
  platform::MutexLock lock(&g_discovery_lock);
  return g_discovery;
}

bool MassStorageCameraFound() {
  platform::MutexLock lock(&g_discovery_lock);
  return g_discovery.mass_storage_camera_found;
}

void ReplaceDeviceDiscoveryStateForTesting(const DeviceDiscoveryState& state) {
  platform::MutexLock lock(&g_discovery_lock);
  g_discovery = state;
}

std::string CopyCurrentDeviceName() {
  platform::MutexLock lock(&g_discovery_lock);
  const char* name = g_discovery.device_info[g_discovery.current_device_info_index].device_name;
  return std::string(name, strnlen(name, sizeof(g_discovery.device_info[0].device_name) - 1));
}

wpd::HRESULT GetClientInformation(std::unique_ptr<wpd::PortableDeviceValues>* out_values) {
  std::unique_ptr<wpd::PortableDeviceValues> values;
  wpd::HRESULT hr = platform::Env::Current()->CreatePortableDeviceValues(&values);
  if (hr != wpd::kSOk) return hr;
  if (!values) return wpd::kEOutOfMemory;
  hr = values->SetStringValue(wpd::WPD_CLIENT_NAME, kClientName);
  if (hr != wpd::kSOk) return hr;
  hr = values->SetUnsignedIntegerValue(wpd::WPD_CLIENT_MAJOR_VERSION, 1);
  if (hr != wpd::kSOk) return hr;
  hr = values->SetUnsignedIntegerValue(wpd::WPD_CLIENT_MINOR_VERSION, 0);
  if (hr != wpd::kSOk) return hr;
  hr = values->SetUnsignedIntegerValue(wpd::WPD_CLIENT_REVISION, 0);
  if (hr != wpd::kSOk) return hr;
  hr = values->SetUnsignedIntegerValue(wpd::WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE,
                                        kSecurityQualityOfServiceImpersonation);
  if (hr != wpd::kSOk) return hr;
  *out_values = std::move(values);
  return wpd::kSOk;
}

bool CopyCurrentSelection(SelectedCamera* camera) {
  platform::MutexLock lock(&g_discovery_lock);
  if (!HasSelection() || g_discovery.current_device_info_index >= kDeviceTableSize) {
    return false;
  }
  camera->id = g_discovery.device_ids[g_discovery.current_device_id_index];
  camera->info_index = g_discovery.current_device_info_index;
  camera->info = g_discovery.device_info[g_discovery.current_device_info_index];
  camera->product = g_discovery.current_product_name_id;
  return !camera->id.empty();
}

bool NeedsFirmwareCheck(EZcsProductNameID product) {
  return product == kZcsProductRx70 || product == kZcsProductQ7;
}

bool IsTargetCamera(SelectedCamera* camera) {
  const EZcsProductNameID product = camera->product;
  {
    // The table keeps the version while its entry still names this camera.
    platform::MutexLock lock(&g_discovery_lock);
    if (HasSelection() && g_discovery.device_ids[g_discovery.current_device_id_index] == camera->id &&
        g_discovery.current_device_info_index == camera->info_index) {
      std::memcpy(g_discovery.device_info[camera->info_index].firmware_version, camera->info.firmware_version,
                  sizeof(camera->info.firmware_version));
    }
  }
  if (!NeedsFirmwareCheck(product) || IsFirmwareVersionSupported(product, camera->info.firmware_version)) return true;
  platform::Log("session start: camera %s with firmware \"%s\" is refused: older than this helper supports",
                camera->info.device_name, camera->info.firmware_version);
  ZcsNotificationCallbackFunc notify = CopyCallbacks().notification_callback_func;
  if (notify != nullptr) notify(kZcsNotificationFirmwareNotSupported);
  return false;
}

}  // namespace camera
