// Picture retrieval (see image_retrieval.h).
//
// Decisions beyond the basic design:
// - A transaction fails when its HRESULT is non-zero or the camera answers
//   anything but OK. A failed GetObject or data-block transaction is a file
//   error, so a picture that was not fully written is never reported
//   complete.
// - The ObjectInfo and transfer-candidate callbacks only keep the camera's
//   file name; the path is formed once the transaction has succeeded, so a
//   failed request never changes m_SavedImageFilePath. A failed
//   GetObjectInfo ends the wake before any callback and without recording
//   the handle: a later wake retries the picture.
// - The extended transfer always leaves m_fout closed. A transfer that ends
//   after an open without a close command (unknown command, failed request,
//   too many commands) reports the file through the saved-file callback
//   with FileAccessError set, and sends no delete-transfer-candidate.
// - A second open command closes the file of the first.
// - Paths never exceed 511 characters: an over-long camera name is cut
//   before its last four characters (the extension) until the path fits.
#include "camera/image_retrieval.h"

#include <cstring>
#include <string>

#include "camera/camera_operations.h"
#include "camera/camera_status.h"
#include "camera/tethering_session.h"
#include "camera/zcs_state.h"
#include "platform/byte_order.h"
#include "platform/ptp_codes.h"
#include "ptp/ptp_strings.h"

namespace {

// Offsets in the ObjectInfo dataset and in the transfer candidate info.
constexpr uint32_t kObjectInfoFormatOffset = 4;
constexpr uint32_t kObjectInfoCompressedSizeOffset = 8;
constexpr uint32_t kObjectInfoFilenameOffset = 53;
constexpr uint32_t kCandidateFilenameOffset = 4;

// Length of the extension that RenameDuplicateFileName keeps at the end.
constexpr size_t kExtensionLength = 4;

// An extended transfer that has not ended after this many commands is
// abandoned, so a camera that never sends a close cannot hold the watch
// thread for ever.
constexpr uint32_t kMaxFileOperationCommands = 1u << 20;

enum ECamFileOperationCommand : uint8_t {
  kCommandOpen = 1,
  kCommandClose = 2,
  kCommandData = 3,
  kCommandSeekFromStart = 4,
  kCommandSeekFromCurrent = 5,
  kCommandSeekFromEnd = 6,
};

// The camera file name of the current request, kept by the data callbacks
// (watch thread only).
std::string g_PendingFileName;
bool g_HasPendingFileName = false;

// The UTF-16 name at `offset`, made 8-bit by keeping the low byte of each
// unit, up to the first zero unit or the end of the data, at most 511
// characters.
std::string ReadCameraFileName(const uint8_t* pData, uint32_t DataNBytes, uint32_t offset) {
  return ReadUtf16LowBytes(pData, DataNBytes, offset, kZcsPathBufferSize - 1);
}

// Cuts `name` to at most `room` characters, keeping its last four.
std::string FitName(const std::string& name, size_t room) {
  if (name.size() <= room) return name;
  if (room <= kExtensionLength) return name.substr(name.size() - room);
  return name.substr(0, room - kExtensionLength) + name.substr(name.size() - kExtensionLength);
}

// Length of the text RenameDuplicateFileName inserts.
constexpr size_t kInsertedLength = 3;

// The longest file name that fits in the path buffer after `directory` and
// the separator the platform adds.
size_t NameRoom(const std::string& directory) {
  size_t overhead = platform::Env::Current()->PicturePath(directory, "x").size() - 1;
  return overhead < kZcsPathBufferSize - 1 ? kZcsPathBufferSize - 1 - overhead : 0;
}

// The picture path of `name`, fitted into the path buffer; empty when even
// a one-character name would not fit.
std::string BuildPicturePath(const std::string& directory, const std::string& name) {
  platform::Env* env = platform::Env::Current();
  std::string path = env->PicturePath(directory, name);
  if (path.size() < kZcsPathBufferSize) return path;
  // The platform adds a fixed separator; measure it with a one-character
  // name and give the name what is left.
  size_t overhead = env->PicturePath(directory, "x").size() - 1;
  if (overhead >= kZcsPathBufferSize - 1) return std::string();
  path = env->PicturePath(directory, FitName(name, kZcsPathBufferSize - 1 - overhead));
  return path.size() < kZcsPathBufferSize ? path : std::string();
}

bool TransactionSucceeded(platform::wpd::HRESULT hr) { return hr == 0 && MtcQueryResponseCode() == platform::ptp::kResponseOk; }

void RaiseCreated(uint32_t NBytes) {
  ZcsCreatedImageDataCallbackFunc pFunc = m_pCreatedImageDataCallbackFunc.load();
  if (pFunc != nullptr) pFunc(m_SavedImageFilePath, ZcsCopyCameraStatus().IsSaveRawAndJpegMode, NBytes);
}

void RaiseSaved(uint32_t NBytes) {
  ZcsSavedImageFileCallbackFunc pFunc = m_pSavedImageFileCallbackFunc.load();
  if (pFunc != nullptr) pFunc(m_SavedImageFilePath, ZcsCopyCameraStatus().IsSaveRawAndJpegMode, NBytes, m_FileAccessError);
}

// Closes m_fout if open; a failed close is a file error.
void CloseTransferFile() {
  if (!m_fout) return;
  if (!m_fout->Close()) m_FileAccessError = true;
  m_fout.reset();
}

void SeekTransferFile(platform::WritableFile::Origin origin, uint32_t offset) {
  if (!m_fout || !m_fout->Seek(origin, offset)) m_FileAccessError = true;
}

}  // namespace

char* RenameDuplicateFileName(const char* FileName) {
  thread_local char s_Renamed[kZcsPathBufferSize];
  static const char kInsert[] = "(1)";
  constexpr size_t kInsertLength = sizeof(kInsert) - 1;
  std::string name = FileName != nullptr ? FileName : "";
  std::string result;
  if (name.size() < kExtensionLength) {
    result = name + kInsert;
  } else {
    size_t stem = name.size() - kExtensionLength;
    result = name.substr(0, stem) + kInsert + name.substr(stem);
  }
  if (result.size() > kZcsPathBufferSize - 1) {
    // Cut the stem so that "(1)" and the extension survive.
    size_t keep = kInsertLength + kExtensionLength;
    result = result.substr(0, kZcsPathBufferSize - 1 - keep) + result.substr(result.size() - keep);
  }
  std::memcpy(s_Renamed, result.c_str(), result.size() + 1);
  return s_Renamed;
}

bool SetSavedImageFilePathFromCameraFileName(const char* pFileName) {
  std::string name = pFileName != nullptr ? pFileName : "";
  std::string directory = platform::Env::Current()->TempDirectory();
  std::string path = BuildPicturePath(directory, name);
  if (path.empty()) return false;
  if (path == m_SavedImageFilePath) {
    std::string renamed = RenameDuplicateFileName(name.c_str());
    const size_t room = NameRoom(directory);
    if (renamed.size() > room && room > kInsertedLength) {
      // A name cut to fit loses bytes just before its extension, which is
      // where "(1)" goes: cut the name first so that the inserted text
      // survives and the repeated name gets a file of its own.
      renamed = RenameDuplicateFileName(FitName(name, room - kInsertedLength).c_str());
    }
    path = BuildPicturePath(directory, renamed);
    if (path.empty()) return false;
  }
  std::memset(m_SavedImageFilePath, 0, sizeof(m_SavedImageFilePath));
  std::memcpy(m_SavedImageFilePath, path.c_str(), path.size());
  return true;
}

void ReceivedGetObjectInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  g_HasPendingFileName = false;
  if (pData == nullptr || DataNBytes < kObjectInfoFilenameOffset) return;
  m_ObjectInfoDataSet.ObjectFormat = platform::GetLe16(pData + kObjectInfoFormatOffset);
  m_ObjectInfoDataSet.ObjectCompressedSize = platform::GetLe32(pData + kObjectInfoCompressedSizeOffset);
  g_PendingFileName = ReadCameraFileName(pData, DataNBytes, kObjectInfoFilenameOffset);
  std::memset(m_ObjectInfoDataSet.Filename, 0, sizeof(m_ObjectInfoDataSet.Filename));
  std::memcpy(m_ObjectInfoDataSet.Filename, g_PendingFileName.c_str(), g_PendingFileName.size());
  g_HasPendingFileName = true;
}

void ReceivedGetTransferCandidateFileInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  g_HasPendingFileName = false;
  if (pData == nullptr || DataNBytes < kCandidateFilenameOffset) return;
  g_PendingFileName = ReadCameraFileName(pData, DataNBytes, kCandidateFilenameOffset);
  g_HasPendingFileName = true;
}

void ReceivedGetObjectDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  m_FileAccessError = false;
  std::unique_ptr<platform::WritableFile> pFile = platform::Env::Current()->OpenWritableFile(m_SavedImageFilePath);
  if (!pFile) {
    m_FileAccessError = true;
    return;
  }
  if (DataNBytes > 0 && !pFile->Write(pData, DataNBytes)) m_FileAccessError = true;
  if (!pFile->Close()) m_FileAccessError = true;
}

bool ReceiveCapturedImageFile() {
  uint32_t handle = ZcsCopyCameraStatus().CreatedObjectHandle;
  if (handle == m_CallbackedObjectHandleID) return false;

  g_HasPendingFileName = false;
  if (!TransactionSucceeded(SendGetObjectInfo()) || !g_HasPendingFileName) return false;
  if (!SetSavedImageFilePathFromCameraFileName(g_PendingFileName.c_str())) return false;

  ZcsCapturedImageCallbackFunc pCaptured = m_pCapturedImageCallbackFunc.load();
  if (pCaptured != nullptr) pCaptured(handle);
  m_CallbackedObjectHandleID = handle;

  uint32_t size = m_ObjectInfoDataSet.ObjectCompressedSize;
  RaiseCreated(size);
  if (m_pPreviewImageCallbackFunc.load() != nullptr) SendGetZelvanMainImage();

  m_FileAccessError = false;
  if (!TransactionSucceeded(SendGetObject())) m_FileAccessError = true;
  const bool saved = !m_FileAccessError;
  RaiseSaved(size);
  return saved;
}

bool ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand() {
  m_ObjectSize = 0;
  g_HasPendingFileName = false;
  if (!TransactionSucceeded(SendGetTransferCandidateFileInfo(0)) || !g_HasPendingFileName) return false;
  if (!SetSavedImageFilePathFromCameraFileName(g_PendingFileName.c_str())) return false;

  bool announced = false;  // the created-image callback has named the file
  for (uint32_t n = 0; n < kMaxFileOperationCommands; ++n) {
    // A block that does not set the command reads as an unknown command.
    m_CamFileOperationCommandType = 0;
    if (!TransactionSucceeded(SendGetCamFileOperationCommand())) break;
    uint32_t param = m_CamFileOperationCommandParam;
    switch (m_CamFileOperationCommandType) {
      case kCommandOpen:
        m_fout.reset();  // a second open replaces the first file
        m_FileAccessError = false;
        m_fout = platform::Env::Current()->OpenWritableFile(m_SavedImageFilePath);
        if (!m_fout) m_FileAccessError = true;
        announced = true;
        RaiseCreated(m_ObjectSize);
        continue;
      case kCommandClose:
        if (m_fout) {
          CloseTransferFile();
        } else {
          m_FileAccessError = true;  // closing a file that was never opened
        }
        {
          const bool saved = !m_FileAccessError;
          RaiseSaved(m_ObjectSize);
          return TransactionSucceeded(SendDeleteTransferCandidate()) && saved;
        }
      case kCommandData:
        if (!m_fout) m_FileAccessError = true;
        if (!TransactionSucceeded(SendGetTransferFileDataBlock())) m_FileAccessError = true;
        continue;
      case kCommandSeekFromStart:
        SeekTransferFile(platform::WritableFile::Origin::kBegin, param);
        continue;
      case kCommandSeekFromCurrent:
        SeekTransferFile(platform::WritableFile::Origin::kCurrent, param);
        continue;
      case kCommandSeekFromEnd:
        SeekTransferFile(platform::WritableFile::Origin::kEnd, param);
        continue;
      default:
        break;
    }
    break;
  }
  // The transfer stopped without a close command.
  CloseTransferFile();
  if (announced) {
    m_FileAccessError = true;
    RaiseSaved(m_ObjectSize);
  }
  return false;
}

bool ZcsSaveCapturedImageFile() {
  if (m_pPreviewImageCallbackFunc.load() != nullptr) SendGetZelvanMainImage();
  m_FileAccessError = false;
  if (!TransactionSucceeded(SendGetObject())) m_FileAccessError = true;
  return true;
}
