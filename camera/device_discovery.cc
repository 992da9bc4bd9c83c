// Device discovery (see device_discovery.h).
//
// Device descriptions arrive as UTF-16. They are converted to the system's
// 8-bit text (UTF-8 on Linux, the Japanese code page on Windows) into a
// 32-byte buffer; a description that does not fit is cut at a character
// boundary, so DeviceName never ends in a partial multi-byte character.
// Only the first 18 bytes ever take part in matching.
#include "camera/device_discovery.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "camera/camera_callbacks.h"
#include "camera/camera_operations.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace wpd = platform::wpd;

namespace {

struct SupportedCameraRow {
  const char* pPrefix;
  EZcsProductNameID eProduct;
};

// Compared in this order: the "Q-7 Mark II" row must come before the "Q-7"
// row, whose prefix is also its prefix.
constexpr SupportedCameraRow kSupportedCameras[] = {
    {"ZELVAN RX70", ZCS_PRODUCT_RX70},
    {"ZELVAN Q-7 Mark II", ZCS_PRODUCT_Q7_MARK_II},
    {"ZELVAN Q-7", ZCS_PRODUCT_Q7},
    {"ZELVAN QS", ZCS_PRODUCT_QS},
};

// Descriptions of supported cameras attached in mass-storage USB mode.
constexpr const char* kMassStorageCameras[] = {"DSC_RX70", "DSC_Q7_Mark_II", "DSC_Q-7", "DSC_QS"};

// Enough UTF-16 units to fill the 31 bytes of a converted description: every
// unit gives at least one byte. Asking for no more keeps a device from
// making a scan allocate what its description claims.
constexpr uint32_t kDescriptionUnitsToRead = 64;

constexpr char16_t kClientName[] = u"Zelvan Camera SDK";
constexpr uint32_t kSecurityQualityOfServiceImpersonation = 0x20000;

bool HasPrefix(const char* pText, const char* pPrefix) {
  return std::strncmp(pText, pPrefix, std::strlen(pPrefix)) == 0;
}

// The scan results, read by session start and by the device-name requests.
platform::Mutex g_DiscoveryLock;
DeviceDiscoveryState g_Discovery GUARDED_BY(g_DiscoveryLock);

// Whether the most recent scan selected a camera whose identifier it kept.
bool HasSelection() REQUIRES(g_DiscoveryLock) {
  return g_Discovery.m_blCurrentDeviceSelected && g_Discovery.m_CurrentDeviceIDIndex < g_Discovery.m_DeviceIDs.size();
}

// The identifiers the manager lists now: `count` entries (the count it
// gave), those it did not fill left empty. Identifiers come back as
// task-allocator strings; these are copies.
std::vector<std::u16string> ListDeviceIds(wpd::PortableDeviceManager* pDeviceManager, uint32_t count) {
  std::vector<char16_t*> ids(count, nullptr);
  uint32_t filled = count;
  pDeviceManager->GetDevices(ids.data(), &filled);
  std::vector<std::u16string> out(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] != nullptr) {
      if (i < filled) out[i] = ids[i];
      wpd::TaskMemFree(ids[i]);
    }
  }
  return out;
}

}  // namespace

void ConvertDeviceDescription(const char16_t* pDescription, char pOut[32]) {
  wpd::DescriptionTo8Bit(pDescription, pOut);
}

int MatchSupportedCamera(const char* pDescription) {
  for (const SupportedCameraRow& row : kSupportedCameras) {
    if (HasPrefix(pDescription, row.pPrefix)) return row.eProduct;
  }
  return -1;
}

bool MatchMassStorageCamera(const char* pDescription) {
  for (const char* pPrefix : kMassStorageCameras) {
    if (HasPrefix(pDescription, pPrefix)) return true;
  }
  return false;
}

double ParseVersionNumber(const char* pText) {
  // atof's decimal grammar, read without the process locale (the version's
  // separator is always '.'): white space, sign, digits, optional fraction,
  // optional exponent. Hexadecimal, "inf" and "nan" forms read as 0.
  if (pText == nullptr) return 0.0;
  const char* p = pText;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  const char* pStart = p;
  size_t digits = 0;
  while (*p >= '0' && *p <= '9') ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p, ++digits;
  }
  if (digits == 0) return 0.0;
  bool negativeExponent = false;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '+' || *q == '-') negativeExponent = *q++ == '-';
    if (*q >= '0' && *q <= '9') {
      while (*q >= '0' && *q <= '9') ++q;
      p = q;
    } else {
      negativeExponent = false;
    }
  }
  double value = 0.0;
  std::from_chars_result r = std::from_chars(pStart, p, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    value = negativeExponent ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

bool IsFirmwareVersionSupported(EZcsProductNameID eProduct, const char* pVersion) {
  switch (eProduct) {
    case ZCS_PRODUCT_RX70:
      return ParseVersionNumber(pVersion) > 1.2;
    case ZCS_PRODUCT_Q7:
      return ParseVersionNumber(pVersion) >= 1.1;
    case ZCS_PRODUCT_QS:
    case ZCS_PRODUCT_Q7_MARK_II:
      return true;
  }
  return false;
}

uint32_t GetZelvanTetheringDeviceList() {
  platform::MutexLock lock(&g_DiscoveryLock);

  std::unique_ptr<wpd::PortableDeviceManager> pDeviceManager;
  if (platform::Env::Current()->CreatePortableDeviceManager(&pDeviceManager) != wpd::kSOk ||
      !pDeviceManager) {
    g_Discovery.m_blCurrentDeviceSelected = false;
    return 0;
  }
  uint32_t count = 0;
  if (pDeviceManager->GetDevices(nullptr, &count) != wpd::kSOk) {
    g_Discovery.m_blCurrentDeviceSelected = false;
    return 0;
  }
  g_Discovery.m_blMassStorageCameraFound = false;
  g_Discovery.m_blCurrentDeviceSelected = false;
  g_Discovery.m_DeviceIDs.clear();
  if (count == 0) return 0;
  g_Discovery.m_DeviceIDs = ListDeviceIds(pDeviceManager.get(), count);

  uint32_t found = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (g_Discovery.m_DeviceIDs[i].empty()) continue;
    const char16_t* pId = g_Discovery.m_DeviceIDs[i].c_str();
    uint32_t units = 0;
    if (pDeviceManager->GetDeviceDescription(pId, nullptr, &units) != wpd::kSOk) continue;
    if (units > kDescriptionUnitsToRead) units = kDescriptionUnitsToRead;
    if (units == 0) units = 1;
    std::vector<char16_t> description(units + 1, 0);
    uint32_t fetched = units;
    pDeviceManager->GetDeviceDescription(pId, description.data(), &fetched);
    description[units] = 0;  // terminated whatever the manager wrote

    char converted[32];
    ConvertDeviceDescription(description.data(), converted);

    int product = MatchSupportedCamera(converted);
    if (product >= 0) {
      // The table holds 32 cameras; further ones in the same scan are
      // ignored rather than overwrite an entry or the selection.
      if (found >= kDeviceTableSize) continue;
      std::memcpy(g_Discovery.m_DeviceInfo[found].DeviceName, converted, sizeof(converted));
      g_Discovery.m_CurrentDeviceIDIndex = i;
      g_Discovery.m_CurrentDeviceInfoIndex = found;
      g_Discovery.m_CurrentProductNameID = static_cast<EZcsProductNameID>(product);
      g_Discovery.m_blCurrentDeviceSelected = true;
      ++found;
    } else if (MatchMassStorageCamera(converted)) {
      g_Discovery.m_blMassStorageCameraFound = true;
    }
  }
  return found;
}

bool IsDeviceAttached(const std::u16string& id) {
  std::unique_ptr<wpd::PortableDeviceManager> pDeviceManager;
  if (platform::Env::Current()->CreatePortableDeviceManager(&pDeviceManager) != wpd::kSOk || !pDeviceManager) {
    return false;
  }
  uint32_t count = 0;
  if (pDeviceManager->GetDevices(nullptr, &count) != wpd::kSOk || count == 0) return false;
  const std::vector<std::u16string> ids = ListDeviceIds(pDeviceManager.get(), count);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool CopyCurrentDeviceId(std::u16string* pId) {
  platform::MutexLock lock(&g_DiscoveryLock);
  if (!HasSelection()) return false;
  *pId = g_Discovery.m_DeviceIDs[g_Discovery.m_CurrentDeviceIDIndex];
  return !pId->empty();
}

DeviceDiscoveryState CopyDeviceDiscoveryState() {
  platform::MutexLock lock(&g_DiscoveryLock);
  return g_Discovery;
}

bool MassStorageCameraFound() {
  platform::MutexLock lock(&g_DiscoveryLock);
  return g_Discovery.m_blMassStorageCameraFound;
}

void ReplaceDeviceDiscoveryStateForTesting(const DeviceDiscoveryState& state) {
  platform::MutexLock lock(&g_DiscoveryLock);
  g_Discovery = state;
}

std::string CopyCurrentDeviceName() {
  platform::MutexLock lock(&g_DiscoveryLock);
  const char* pName = g_Discovery.m_DeviceInfo[g_Discovery.m_CurrentDeviceInfoIndex].DeviceName;
  return std::string(pName, strnlen(pName, sizeof(g_Discovery.m_DeviceInfo[0].DeviceName) - 1));
}

wpd::HRESULT GetClientInformation(std::unique_ptr<wpd::PortableDeviceValues>* ppValues) {
  std::unique_ptr<wpd::PortableDeviceValues> pValues;
  wpd::HRESULT hr = platform::Env::Current()->CreatePortableDeviceValues(&pValues);
  if (hr != wpd::kSOk) return hr;
  if (!pValues) return wpd::kEOutOfMemory;
  hr = pValues->SetStringValue(wpd::WPD_CLIENT_NAME, kClientName);
  if (hr != wpd::kSOk) return hr;
  hr = pValues->SetUnsignedIntegerValue(wpd::WPD_CLIENT_MAJOR_VERSION, 1);
  if (hr != wpd::kSOk) return hr;
  hr = pValues->SetUnsignedIntegerValue(wpd::WPD_CLIENT_MINOR_VERSION, 0);
  if (hr != wpd::kSOk) return hr;
  hr = pValues->SetUnsignedIntegerValue(wpd::WPD_CLIENT_REVISION, 0);
  if (hr != wpd::kSOk) return hr;
  hr = pValues->SetUnsignedIntegerValue(wpd::WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE,
                                        kSecurityQualityOfServiceImpersonation);
  if (hr != wpd::kSOk) return hr;
  *ppValues = std::move(pValues);
  return wpd::kSOk;
}

bool CopyCurrentSelection(SelectedCamera* pCamera) {
  platform::MutexLock lock(&g_DiscoveryLock);
  if (!HasSelection() || g_Discovery.m_CurrentDeviceInfoIndex >= kDeviceTableSize) {
    return false;
  }
  pCamera->id = g_Discovery.m_DeviceIDs[g_Discovery.m_CurrentDeviceIDIndex];
  pCamera->info_index = g_Discovery.m_CurrentDeviceInfoIndex;
  pCamera->info = g_Discovery.m_DeviceInfo[g_Discovery.m_CurrentDeviceInfoIndex];
  pCamera->product = g_Discovery.m_CurrentProductNameID;
  return !pCamera->id.empty();
}

bool IsTargetCamera(wpd::PortableDevice* pDevice, SelectedCamera* camera) {
  const EZcsProductNameID eProduct = camera->product;
  if (eProduct == ZCS_PRODUCT_QS || eProduct == ZCS_PRODUCT_Q7_MARK_II) return true;
  // Its data phase writes FirmwareVersion of the copy; a failed request
  // leaves it as the scan left it.
  SendGetDeviceInfo(pDevice, &camera->info);
  {
    // The table keeps the version while its entry still names this camera.
    platform::MutexLock lock(&g_DiscoveryLock);
    if (HasSelection() && g_Discovery.m_DeviceIDs[g_Discovery.m_CurrentDeviceIDIndex] == camera->id &&
        g_Discovery.m_CurrentDeviceInfoIndex == camera->info_index) {
      std::memcpy(g_Discovery.m_DeviceInfo[camera->info_index].FirmwareVersion, camera->info.FirmwareVersion,
                  sizeof(camera->info.FirmwareVersion));
    }
  }
  if (IsFirmwareVersionSupported(eProduct, camera->info.FirmwareVersion)) return true;
  platform::Log("session start: camera %s with firmware \"%s\" is refused: older than this helper supports",
                camera->info.DeviceName, camera->info.FirmwareVersion);
  ZcsNotificationCallbackFunc pNotify = CopyCallbacks().m_pNotificationCallbackFunc;
  if (pNotify != nullptr) pNotify(ZCS_NOTIFICATION_FIRMWARE_NOT_SUPPORTED);
  return false;
}
