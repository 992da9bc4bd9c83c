// Retrieval of new pictures from the camera into files in the user's
// temporary directory: standard retrieval (GetObjectInfo, GetObject) for
// product 0 and the vendor's extended file transfer for products 1 to 3.
//
// Threads: everything here runs on the watch thread, inside a wake that saw
// HasCreatedObject, except ZcsSaveCapturedImageFile (caller's thread). The
// data callbacks run inside their transaction, on the thread that sent it.
#ifndef TZ_CAMERA_IMAGE_RETRIEVAL_H_
#define TZ_CAMERA_IMAGE_RETRIEVAL_H_

#include <cstdint>

// Size of m_SavedImageFilePath and of the rename buffer, terminator included.
constexpr uint32_t kZcsPathBufferSize = 512;

// Standard retrieval of the object named by CreatedObjectHandle. Does
// nothing when that handle is the one fetched last. Raises the captured-
// image, created-image, preview (when registered) and saved-file callbacks
// in that order. A failed GetObjectInfo returns before any callback and
// without recording the handle, so a later wake retries. A failed GetObject
// (transport error or a camera response other than OK) is reported as a
// file error; the picture is never reported complete then.
// Returns true when the picture was saved whole.
bool ReceiveCapturedImageFile();

// Extended file transfer of at most one file: asks for the transfer
// candidate, then carries out the camera's file-operation commands until a
// close, an unknown command or a failed request. The file is always closed
// when the transfer ends; a transfer that does not end with a close command
// after an open is reported through the saved-file callback as a file error.
// Returns true when the picture was saved whole and its candidate deleted.
bool ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand();

// Data callbacks. The ObjectInfo and transfer-candidate callbacks take the
// camera's file name and set m_SavedImageFilePath by the path rule; the
// object callback writes the whole object to m_SavedImageFilePath.
void ReceivedGetObjectInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetTransferCandidateFileInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetObjectDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);

// The name with "(1)" inserted before its last four characters (its
// extension), in a 512-byte buffer owned by the calling thread, valid until
// that thread's next call. A name of fewer than four characters gets "(1)"
// appended. The result never exceeds 511 characters: an over-long name is
// cut before the inserted text so that the extension survives. Never null.
char* RenameDuplicateFileName(const char* FileName);

// Applies the path rule to a camera file name (8-bit, NUL-terminated): the
// temporary directory, a separator and the name made safe by the platform,
// renamed by RenameDuplicateFileName when the result equals the current
// m_SavedImageFilePath (an over-long name is cut before the rename, so the
// renamed path always differs). Writes the result into m_SavedImageFilePath. Returns
// false, leaving m_SavedImageFilePath unchanged, when the path does not fit
// in kZcsPathBufferSize bytes.
bool SetSavedImageFilePathFromCameraFileName(const char* pFileName);

#endif  // TZ_CAMERA_IMAGE_RETRIEVAL_H_
