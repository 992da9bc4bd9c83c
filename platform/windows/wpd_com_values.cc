// The COM-backed values and collection objects of wpd_com_values.h.
#include "platform/windows/wpd_com_values.h"

#include <cstring>

#include "platform/windows/wpd_profile.h"

namespace platform {

using wpd_api::FromGuid;
using wpd_api::ToGuid;
using wpd_api::ToPropertyKey;

// Forwards the portable layer's values and collection calls to WPD's COM objects, turning keys,
// GUIDs and variants into their Windows forms and back. Getters write to the caller only when WPD
// answers exactly S_OK. Besides the COM pointers, the one state kept is the block behind the last
// peek: setters and Clear() drop it before changing the object, so a peeked pointer lasts until
// the next change, the next successful peek or the object's end.
ComValues::ComValues(ComPtr<IPortableDeviceValues> values) : values_(std::move(values)) {}

ComValues::~ComValues() { DropPeeked(); }

// The block came through GetBufferValue(), so it belongs to the COM task allocator. Nulling the
// pointer keeps a later setter or the destructor from freeing it twice.
void ComValues::DropPeeked() {
  if (peeked_ != nullptr) ::CoTaskMemFree(peeked_);
  peeked_ = nullptr;
}

wpd::HRESULT ComValues::SetGuidValue(const wpd::PropertyKey& key, const wpd::Guid& value) {
  WpdStepTimer timer(WpdStep::kValuesSet);
  DropPeeked();
  return values_->SetGuidValue(ToPropertyKey(key), ToGuid(value));
}

wpd::HRESULT ComValues::SetUnsignedIntegerValue(const wpd::PropertyKey& key, uint32_t value) {
  WpdStepTimer timer(WpdStep::kValuesSet);
  DropPeeked();
  return values_->SetUnsignedIntegerValue(ToPropertyKey(key), value);
}

wpd::HRESULT ComValues::SetErrorValue(const wpd::PropertyKey& key, wpd::HRESULT value) {
  WpdStepTimer timer(WpdStep::kValuesSet);
  DropPeeked();
  return values_->SetErrorValue(ToPropertyKey(key), value);
}

wpd::HRESULT ComValues::SetStringValue(const wpd::PropertyKey& key, const char16_t* value) {
  WpdStepTimer timer(WpdStep::kValuesSet);
  if (value == nullptr) return wpd::kEPointer;
  DropPeeked();
  return values_->SetStringValue(ToPropertyKey(key), reinterpret_cast<LPCWSTR>(value));
}

wpd::HRESULT ComValues::SetBufferValue(const wpd::PropertyKey& key, uint8_t* bytes, uint32_t count) {
  WpdStepTimer timer(WpdStep::kValuesSet);
  // Null with a count of 0 stands for an empty buffer; null with a count of 5 is refused, and the
  // last peeked block then stays.
  if (bytes == nullptr && count > 0) return wpd::kEPointer;
  DropPeeked();
  // WPD copies the bytes; an empty buffer still needs a valid address.
  BYTE empty = 0;
  return values_->SetBufferValue(ToPropertyKey(key), bytes != nullptr ? bytes : &empty, count);
}

// Takes over a non-null block whether or not the store succeeds, so the caller must not free or
// use it afterwards. There is no timer here because SetBufferValue() already counts the run as
// kValuesSet.
wpd::HRESULT ComValues::SetOwnedBufferValue(const wpd::PropertyKey& key, uint8_t* block, uint32_t count) {
  if (block == nullptr) return wpd::kEPointer;
  wpd::HRESULT hr = SetBufferValue(key, block, count);
  // The block is this object's from here on: it was copied, so it goes.
  wpd::TaskMemFree(block);
  return hr;
}

wpd::HRESULT ComValues::SetPropVariantCollectionValue(
    const wpd::PropertyKey& key, std::shared_ptr<wpd::PortableDevicePropVariantCollection> value) {
  WpdStepTimer timer(WpdStep::kValuesSet);
  if (!value) return wpd::kEPointer;
  // WPD needs the COM interface behind the collection, which ComCollection exposes through com().
  auto* com = dynamic_cast<ComCollection*>(value.get());
  if (com == nullptr) return wpd::kEInvalidArg;
  DropPeeked();
  return values_->SetIPortableDevicePropVariantCollectionValue(ToPropertyKey(key), com->com());
}

wpd::HRESULT ComValues::GetGuidValue(const wpd::PropertyKey& key, wpd::Guid* value) {
  if (value == nullptr) return wpd::kEPointer;
  GUID g;
  HRESULT hr = values_->GetGuidValue(ToPropertyKey(key), &g);
  // A success code other than S_OK is returned with *value untouched, so callers should compare
  // with S_OK.
  if (hr == S_OK) *value = FromGuid(g);
  return hr;
}

wpd::HRESULT ComValues::GetUnsignedIntegerValue(const wpd::PropertyKey& key, uint32_t* value) {
  if (value == nullptr) return wpd::kEPointer;
  ULONG v = 0;
  HRESULT hr = values_->GetUnsignedIntegerValue(ToPropertyKey(key), &v);
  if (hr == S_OK) *value = v;
  return hr;
}

wpd::HRESULT ComValues::GetErrorValue(const wpd::PropertyKey& key, wpd::HRESULT* value) {
  if (value == nullptr) return wpd::kEPointer;
  HRESULT v = S_OK;
  HRESULT hr = values_->GetErrorValue(ToPropertyKey(key), &v);
  if (hr == S_OK) *value = v;
  return hr;
}

wpd::HRESULT ComValues::GetStringValue(const wpd::PropertyKey& key, char16_t** value) {
  if (value == nullptr) return wpd::kEPointer;
  LPWSTR text = nullptr;
  HRESULT hr = values_->GetStringValue(ToPropertyKey(key), &text);
  if (hr != S_OK) {
    ::CoTaskMemFree(text);
    return hr;
  }
  // With this check, kSOk means the caller holds a real string, which it must free.
  if (text == nullptr) return wpd::kEUnexpected;
  // The task allocator is CoTaskMemAlloc here: the block is handed on.
  *value = reinterpret_cast<char16_t*>(text);
  return wpd::kSOk;
}

wpd::HRESULT ComValues::GetBufferValue(const wpd::PropertyKey& key, uint8_t** bytes, uint32_t* count) {
  if (bytes == nullptr || count == nullptr) return wpd::kEPointer;
  BYTE* block = nullptr;
  DWORD n = 0;
  HRESULT hr = values_->GetBufferValue(ToPropertyKey(key), &block, &n);
  if (hr != S_OK) {
    ::CoTaskMemFree(block);
    return hr;
  }
  if (block == nullptr) {
    // An empty buffer may come without a block; callers always get one.
    block = static_cast<BYTE*>(wpd::TaskMemAlloc(0));
    if (block == nullptr) return wpd::kEOutOfMemory;
    n = 0;
  }
  *bytes = block;
  *count = n;
  return wpd::kSOk;
}

// Reads through GetBufferValue() and keeps the copy, so the caller frees nothing. One block serves
// all keys: peeking at a second key ends the pointer obtained for the first.
wpd::HRESULT ComValues::PeekBufferValue(const wpd::PropertyKey& key, const uint8_t** bytes, uint32_t* count) {
  if (bytes == nullptr || count == nullptr) return wpd::kEPointer;
  uint8_t* block = nullptr;
  uint32_t n = 0;
  wpd::HRESULT hr = GetBufferValue(key, &block, &n);
  if (hr != wpd::kSOk) return hr;
  // The old block goes only after the new read has worked, so a failed peek leaves the earlier
  // pointer valid.
  DropPeeked();
  peeked_ = block;
  *bytes = block;
  *count = n;
  return wpd::kSOk;
}

// Wraps the interface in a new ComCollection at each call, so two reads of one key give different
// wrapper objects. Either can be stored again with SetPropVariantCollectionValue().
wpd::HRESULT ComValues::GetPropVariantCollectionValue(
    const wpd::PropertyKey& key, std::shared_ptr<wpd::PortableDevicePropVariantCollection>* value) {
  if (value == nullptr) return wpd::kEPointer;
  ComPtr<IPortableDevicePropVariantCollection> collection;
  HRESULT hr = values_->GetIPortableDevicePropVariantCollectionValue(ToPropertyKey(key), collection.put());
  if (hr != S_OK) return hr;
  if (!collection) return wpd::kEUnexpected;
  *value = std::make_shared<ComCollection>(std::move(collection));
  return wpd::kSOk;
}

wpd::HRESULT ComValues::Clear() {
  DropPeeked();
  return values_->Clear();
}

ComCollection::ComCollection(ComPtr<IPortableDevicePropVariantCollection> collection)
    : collection_(std::move(collection)) {}

// A VT_UI4 of 7 goes in as VT_UI4 with ulVal 7; another type is passed on as the VT_EMPTY that
// PropVariantInit() leaves.
wpd::HRESULT ComCollection::Add(const wpd::PropVariant& value) {
  PROPVARIANT pv;
  PropVariantInit(&pv);
  if (value.vt == wpd::VT_UI4) {
    pv.vt = VT_UI4;
    pv.ulVal = value.ulVal;
  }
  return collection_->Add(&pv);
}

wpd::HRESULT ComCollection::GetCount(uint32_t* count) {
  if (count == nullptr) return wpd::kEPointer;
  DWORD n = 0;
  HRESULT hr = collection_->GetCount(&n);
  if (hr == S_OK) *count = n;
  return hr;
}

wpd::HRESULT ComCollection::GetAt(uint32_t index, wpd::PropVariant* value) {
  if (value == nullptr) return wpd::kEPointer;
  PROPVARIANT pv;
  PropVariantInit(&pv);
  HRESULT hr = collection_->GetAt(index, &pv);
  if (hr == S_OK) {
    wpd::PropVariant out;
    if (pv.vt == VT_UI4) {
      out.vt = wpd::VT_UI4;
      out.ulVal = pv.ulVal;
    }
    *value = out;
  }
  // Needed on success and failure alike: WPD may return a type that owns memory, such as a string,
  // which the conversion above does not take over.
  PropVariantClear(&pv);
  return hr;
}

wpd::HRESULT ComCollection::Clear() { return collection_->Clear(); }

}  // namespace platform
