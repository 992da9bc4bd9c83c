// The values object and parameter collection of wpd_values_object.h.
#include "tools/wpd_stand_in/wpd_values_object.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "tools/wpd_stand_in/com_object.h"

namespace wpd_stand_in {
namespace {

// Implements in-memory values and parameter collection objects whose contents are PROPVARIANTs
// held in a vector behind a mutex. A call first runs the step hook, which can end it early, and
// then works on the vector under the lock. Ownership is the thread running through the code:
// CopyVariant makes a variant that owns its contents, Put or the vector takes that variant over
// bit by bit, and ClearVariant gives the contents back. Typed setters build a variant and hand it
// to Put, while typed getters go through Get, which checks the type and returns a fresh copy that
// the caller ends up owning. The free functions at the end create the objects and give buffers a
// shorter way in and out.
bool SameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) {
  // The format GUID is compared as raw bytes, so two keys match only when both the pid and all 16
  // bytes of fmtid agree.
  return a.pid == b.pid && std::memcmp(&a.fmtid, &b.fmtid, sizeof(GUID)) == 0;
}

// Copies and clears of the variant types these objects hold, done here so
// that they behave the same wherever they run.
void ClearVariant(PROPVARIANT* pv) {
  // Each case must match how CopyVariant obtained the contents: CoTaskMemAlloc blocks are freed,
  // and an interface loses one reference.
  switch (pv->vt) {
    case VT_LPWSTR:
      ::CoTaskMemFree(pv->pwszVal);
      break;
    case VT_CLSID:
      ::CoTaskMemFree(pv->puuid);
      break;
    case VT_UNKNOWN:
      if (pv->punkVal != nullptr) pv->punkVal->Release();
      break;
    case VT_VECTOR | VT_UI1:
      ::CoTaskMemFree(pv->caub.pElems);
      break;
    default:
      break;
  }
  // Resetting to VT_EMPTY drops the stale pointer, so clearing the same variant again does
  // nothing.
  PropVariantInit(pv);
}

// Makes `dst` an independent copy that owns its own block or reference. What `dst` held before is
// overwritten without being freed, so pass one that is empty or uninitialised. For the types
// handled here, a failure leaves it VT_EMPTY with nothing to clean up.
HRESULT CopyVariant(PROPVARIANT* dst, const PROPVARIANT* src) {
  PropVariantInit(dst);
  switch (src->vt) {
    case VT_LPWSTR: {
      if (src->pwszVal == nullptr) return E_POINTER;
      // The terminator is counted too: with the two-byte WCHAR of Windows, "abc" takes (3 + 1) * 2
      // = 8 bytes.
      size_t bytes = (std::wcslen(src->pwszVal) + 1) * sizeof(WCHAR);
      auto* text = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
      if (text == nullptr) return E_OUTOFMEMORY;
      std::memcpy(text, src->pwszVal, bytes);
      // The type is set only once the block exists, so an early return never leaves a variant that
      // claims a string it doesn't have.
      dst->vt = VT_LPWSTR;
      dst->pwszVal = text;
      return S_OK;
    }
    case VT_CLSID: {
      if (src->puuid == nullptr) return E_POINTER;
      auto* g = static_cast<CLSID*>(::CoTaskMemAlloc(sizeof(CLSID)));
      if (g == nullptr) return E_OUTOFMEMORY;
      *g = *src->puuid;
      dst->vt = VT_CLSID;
      dst->puuid = g;
      return S_OK;
    }
    case VT_UNKNOWN:
      *dst = *src;
      // The assignment copied only the pointer. The extra reference lets the copy and the source
      // be cleared independently.
      if (dst->punkVal != nullptr) dst->punkVal->AddRef();
      return S_OK;
    case VT_VECTOR | VT_UI1: {
      // An empty buffer still gets a one-byte block, so a copy with cElems 0 has a non-null pElems
      // that can be freed like any other.
      auto* bytes = static_cast<UCHAR*>(::CoTaskMemAlloc(src->caub.cElems > 0 ? src->caub.cElems : 1));
      if (bytes == nullptr) return E_OUTOFMEMORY;
      if (src->caub.cElems > 0) std::memcpy(bytes, src->caub.pElems, src->caub.cElems);
      dst->vt = VT_VECTOR | VT_UI1;
      dst->caub.cElems = src->caub.cElems;
      dst->caub.pElems = bytes;
      return S_OK;
    }
    // These types hold their value inside the variant, so a plain assignment is a full copy and
    // there is nothing to free later.
    case VT_EMPTY:
    case VT_UI4:
    case VT_I4:
    case VT_UI8:
    case VT_I8:
    case VT_R4:
    case VT_ERROR:
    case VT_BOOL:
      *dst = *src;
      return S_OK;
    default:
      return ::PropVariantCopy(dst, src);
  }
}

// A list of key and value pairs searched linearly, with at most one item per key because Put
// replaces an existing one. Public methods call the hook before taking the lock, so a slow or
// re-entrant hook doesn't hold up or deadlock the object.
class ValuesObject final : public ComObject<IPortableDeviceValues> {
 public:
  explicit ValuesObject(StepHook hook)
      : ComObject(__uuidof(IPortableDeviceValues)), hook_(std::move(hook)) {}
  // PROPVARIANT has no destructor, so destroying the vector alone would leak the strings, buffers
  // and references it holds.
  ~ValuesObject() override { ClearAll(); }

  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    if (HRESULT hr = Step("GetCount", nullptr)) return hr;
    if (count == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    *count = static_cast<DWORD>(items_.size());
    return S_OK;
  }
  // Either output may be null if the caller doesn't want it. Indexes follow the order in which
  // keys were first set, and removing an item moves the later ones down by one.
  HRESULT STDMETHODCALLTYPE GetAt(const DWORD index, PROPERTYKEY* key, PROPVARIANT* value) override {
    if (HRESULT hr = Step("GetAt", nullptr)) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    if (index >= items_.size()) return E_INVALIDARG;
    if (key != nullptr) *key = items_[index].key;
    if (value != nullptr) return CopyVariant(value, &items_[index].value);
    return S_OK;
  }
  // Copies the caller's variant before the lock is taken, so allocation and AddRef happen outside
  // it; Put then takes the copy over.
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, const PROPVARIANT* value) override {
    if (HRESULT hr = Step("SetValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT copy;
    HRESULT hr = CopyVariant(&copy, value);
    if (hr != S_OK) return hr;
    return Put(key, &copy);
  }
  // Unlike the typed getters this accepts a value of whatever type is stored. The result is a copy
  // that the caller must clear, and earlier contents of `value` are overwritten without being
  // freed.
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (HRESULT hr = Step("GetValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    const PROPVARIANT* v = Find(key);
    if (v == nullptr) return kNotFound;
    return CopyVariant(value, v);
  }

  HRESULT STDMETHODCALLTYPE SetStringValue(REFPROPERTYKEY key, LPCWSTR value) override {
    if (HRESULT hr = Step("SetStringValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_LPWSTR;
    // `pv` only borrows the caller's text, and the const is cast away just to fit the field. It
    // must not be given to Put or ClearVariant, which would treat the text as an owned block.
    pv.pwszVal = const_cast<LPWSTR>(value);
    PROPVARIANT copy;
    HRESULT hr = CopyVariant(&copy, &pv);
    if (hr != S_OK) return hr;
    return Put(key, &copy);
  }
  HRESULT STDMETHODCALLTYPE GetStringValue(REFPROPERTYKEY key, LPWSTR* value) override {
    if (HRESULT hr = Step("GetStringValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    // On S_OK `pv` owns a new string. It is deliberately not cleared here, as that would free the
    // text being returned.
    HRESULT hr = Get(key, VT_LPWSTR, &pv);
    if (hr != S_OK) return hr;
    *value = pv.pwszVal;  // the copy's block goes to the caller
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetUnsignedIntegerValue(REFPROPERTYKEY key, const ULONG value) override {
    if (HRESULT hr = Step("SetUnsignedIntegerValue", &key)) return hr;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UI4;
    pv.ulVal = value;
    // No CopyVariant is needed for a number: it owns nothing, so the local variant can be handed
    // to Put as it is. The other numeric setters work the same way.
    return Put(key, &pv);
  }
  HRESULT STDMETHODCALLTYPE GetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG* value) override {
    if (HRESULT hr = Step("GetUnsignedIntegerValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    HRESULT hr = Get(key, VT_UI4, &pv);
    // The output is written only on success, so after a missing key or a type mismatch the
    // caller's variable keeps its old value.
    if (hr == S_OK) *value = pv.ulVal;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SetSignedIntegerValue(REFPROPERTYKEY key, const LONG value) override {
    if (HRESULT hr = Step("SetSignedIntegerValue", &key)) return hr;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_I4;
    pv.lVal = value;
    return Put(key, &pv);
  }
  HRESULT STDMETHODCALLTYPE GetSignedIntegerValue(REFPROPERTYKEY key, LONG* value) override {
    if (HRESULT hr = Step("GetSignedIntegerValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    // Signed and unsigned are distinct types here: a number stored with SetUnsignedIntegerValue is
    // VT_UI4 and answers kTypeMismatch, even if it would fit.
    HRESULT hr = Get(key, VT_I4, &pv);
    if (hr == S_OK) *value = pv.lVal;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SetUnsignedLargeIntegerValue(REFPROPERTYKEY key, const ULONGLONG value) override {
    if (HRESULT hr = Step("SetUnsignedLargeIntegerValue", &key)) return hr;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UI8;
    pv.uhVal.QuadPart = value;
    return Put(key, &pv);
  }
  HRESULT STDMETHODCALLTYPE GetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG* value) override {
    if (HRESULT hr = Step("GetUnsignedLargeIntegerValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    HRESULT hr = Get(key, VT_UI8, &pv);
    if (hr == S_OK) *value = pv.uhVal.QuadPart;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SetSignedLargeIntegerValue(REFPROPERTYKEY key, const LONGLONG value) override {
    if (HRESULT hr = Step("SetSignedLargeIntegerValue", &key)) return hr;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_I8;
    pv.hVal.QuadPart = value;
    return Put(key, &pv);
  }
  HRESULT STDMETHODCALLTYPE GetSignedLargeIntegerValue(REFPROPERTYKEY key, LONGLONG* value) override {
    if (HRESULT hr = Step("GetSignedLargeIntegerValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    HRESULT hr = Get(key, VT_I8, &pv);
    if (hr == S_OK) *value = pv.hVal.QuadPart;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SetFloatValue(REFPROPERTYKEY key, const FLOAT value) override {
    if (HRESULT hr = Step("SetFloatValue", &key)) return hr;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_R4;
    pv.fltVal = value;
    return Put(key, &pv);
  }
  HRESULT STDMETHODCALLTYPE GetFloatValue(REFPROPERTYKEY key, FLOAT* value) override {
    if (HRESULT hr = Step("GetFloatValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    HRESULT hr = Get(key, VT_R4, &pv);
    if (hr == S_OK) *value = pv.fltVal;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SetErrorValue(REFPROPERTYKEY key, const HRESULT value) override {
    if (HRESULT hr = Step("SetErrorValue", &key)) return hr;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_ERROR;
    // The stored error code is data and is separate from the method's own result: GetErrorValue
    // can return S_OK while handing out a failure code.
    pv.scode = value;
    return Put(key, &pv);
  }
  HRESULT STDMETHODCALLTYPE GetErrorValue(REFPROPERTYKEY key, HRESULT* value) override {
    if (HRESULT hr = Step("GetErrorValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    HRESULT hr = Get(key, VT_ERROR, &pv);
    if (hr == S_OK) *value = pv.scode;
    return hr;
  }
  // Answers E_NOTIMPL without consulting the hook or touching the items, as do the other
  // unimplemented methods.
  HRESULT STDMETHODCALLTYPE SetKeyValue(REFPROPERTYKEY key, REFPROPERTYKEY value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetKeyValue(REFPROPERTYKEY key, PROPERTYKEY* value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoolValue(REFPROPERTYKEY key, const WINBOOL value) override {
    if (HRESULT hr = Step("SetBoolValue", &key)) return hr;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_BOOL;
    // Any nonzero input becomes VARIANT_TRUE, which is -1 and not 1. Setting 5 stores -1, and
    // GetBoolValue then returns 1.
    pv.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return Put(key, &pv);
  }
  HRESULT STDMETHODCALLTYPE GetBoolValue(REFPROPERTYKEY key, WINBOOL* value) override {
    if (HRESULT hr = Step("GetBoolValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    HRESULT hr = Get(key, VT_BOOL, &pv);
    // Comparing with VARIANT_FALSE turns the stored -1 back into an ordinary 1.
    if (hr == S_OK) *value = pv.boolVal != VARIANT_FALSE;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SetIUnknownValue(REFPROPERTYKEY key, IUnknown* value) override {
    if (HRESULT hr = Step("SetIUnknownValue", &key)) return hr;
    return PutUnknown(key, value);
  }
  HRESULT STDMETHODCALLTYPE GetIUnknownValue(REFPROPERTYKEY key, IUnknown** value) override {
    if (HRESULT hr = Step("GetIUnknownValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    HRESULT hr = Get(key, VT_UNKNOWN, &pv);
    if (hr == S_OK) *value = pv.punkVal;  // the copy's reference goes to the caller
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SetGuidValue(REFPROPERTYKEY key, REFGUID value) override {
    if (HRESULT hr = Step("SetGuidValue", &key)) return hr;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_CLSID;
    // Borrowed from the caller for the length of the copy below, just like the text in
    // SetStringValue.
    pv.puuid = const_cast<CLSID*>(&value);
    PROPVARIANT copy;
    HRESULT hr = CopyVariant(&copy, &pv);
    if (hr != S_OK) return hr;
    return Put(key, &copy);
  }
  HRESULT STDMETHODCALLTYPE GetGuidValue(REFPROPERTYKEY key, GUID* value) override {
    if (HRESULT hr = Step("GetGuidValue", &key)) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    HRESULT hr = Get(key, VT_CLSID, &pv);
    if (hr != S_OK) return hr;
    *value = *pv.puuid;
    // The GUID goes out by value, so the block that Get allocated has to be freed here. The string
    // and buffer getters pass their block on instead.
    ClearVariant(&pv);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBufferValue(REFPROPERTYKEY key, BYTE* value, DWORD count) override {
    if (HRESULT hr = Step("SetBufferValue", &key)) return hr;
    // A null pointer is accepted with a count of 0 and stores an empty buffer; CopyVariant doesn't
    // read the pointer in that case.
    if (value == nullptr && count > 0) return E_POINTER;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_VECTOR | VT_UI1;
    pv.caub.cElems = count;
    pv.caub.pElems = value;
    PROPVARIANT copy;
    HRESULT hr = CopyVariant(&copy, &pv);
    if (hr != S_OK) return hr;
    return Put(key, &copy);
  }
  HRESULT STDMETHODCALLTYPE GetBufferValue(REFPROPERTYKEY key, BYTE** value, DWORD* count) override {
    if (HRESULT hr = Step("GetBufferValue", &key)) return hr;
    if (value == nullptr || count == nullptr) return E_POINTER;
    PROPVARIANT pv;
    // The caller receives the block of this copy and frees it with CoTaskMemFree, even when the
    // count is 0, since an empty buffer has a one-byte block too.
    HRESULT hr = Get(key, VT_VECTOR | VT_UI1, &pv);
    if (hr != S_OK) return hr;
    *value = pv.caub.pElems;  // the copy's block goes to the caller
    *count = pv.caub.cElems;
    return S_OK;
  }
  // Stores a block taken over as it is (see SetBufferBlock).
  HRESULT PutBlock(REFPROPERTYKEY key, BYTE* block, DWORD count) {
    // Reports the same step name as SetBufferValue, so a hook that fails that step also covers
    // this path. The block already belongs to this method, hence the free before returning.
    if (HRESULT hr = Step("SetBufferValue", &key)) {
      ::CoTaskMemFree(block);
      return hr;
    }
    if (block == nullptr && count > 0) return E_POINTER;
    // Gives an empty buffer a real block, matching what CopyVariant produces, so stored buffers
    // look the same whichever way they came in.
    if (block == nullptr) {
      block = static_cast<BYTE*>(::CoTaskMemAlloc(1));
      if (block == nullptr) return E_OUTOFMEMORY;
    }
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_VECTOR | VT_UI1;
    pv.caub.cElems = count;
    pv.caub.pElems = block;
    // The block itself goes into the item without being copied, so the caller must not use or free
    // it afterwards.
    return Put(key, &pv);
  }
  // The size of the buffer under `key` (see GetBufferSize).
  HRESULT BufferSize(REFPROPERTYKEY key, DWORD* count) {
    // Uses the step name of GetBufferValue, so a hook sees a size query as a buffer read. `count`
    // isn't checked here; GetBufferSize does that before calling.
    if (HRESULT hr = Step("GetBufferValue", &key)) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    const PROPVARIANT* v = Find(key);
    if (v == nullptr) return kNotFound;
    if (v->vt != (VT_VECTOR | VT_UI1)) return kTypeMismatch;
    *count = v->caub.cElems;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetIPortableDeviceValuesValue(REFPROPERTYKEY key, IPortableDeviceValues* value) override {
    if (HRESULT hr = Step("SetIPortableDeviceValuesValue", &key)) return hr;
    // The nested object is kept by reference under VT_UNKNOWN, not copied, so changes made to it
    // later are visible through this object.
    return PutUnknown(key, value);
  }
  HRESULT STDMETHODCALLTYPE GetIPortableDeviceValuesValue(REFPROPERTYKEY key, IPortableDeviceValues** value) override {
    if (HRESULT hr = Step("GetIPortableDeviceValuesValue", &key)) return hr;
    // Which interface was stored isn't recorded. The getter asks the stored object through
    // QueryInterface, so an object of another kind gives that call's error and not kTypeMismatch.
    return GetInterface(key, __uuidof(IPortableDeviceValues), reinterpret_cast<void**>(value));
  }
  HRESULT STDMETHODCALLTYPE SetIPortableDevicePropVariantCollectionValue(
      REFPROPERTYKEY key, IPortableDevicePropVariantCollection* value) override {
    if (HRESULT hr = Step("SetIPortableDevicePropVariantCollectionValue", &key)) return hr;
    return PutUnknown(key, value);
  }
  HRESULT STDMETHODCALLTYPE GetIPortableDevicePropVariantCollectionValue(
      REFPROPERTYKEY key, IPortableDevicePropVariantCollection** value) override {
    if (HRESULT hr = Step("GetIPortableDevicePropVariantCollectionValue", &key)) return hr;
    return GetInterface(key, __uuidof(IPortableDevicePropVariantCollection), reinterpret_cast<void**>(value));
  }
  HRESULT STDMETHODCALLTYPE SetIPortableDeviceKeyCollectionValue(REFPROPERTYKEY key,
                                                                 IPortableDeviceKeyCollection* value) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIPortableDeviceKeyCollectionValue(REFPROPERTYKEY key,
                                                                 IPortableDeviceKeyCollection** value) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetIPortableDeviceValuesCollectionValue(REFPROPERTYKEY key,
                                                                    IPortableDeviceValuesCollection* value) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIPortableDeviceValuesCollectionValue(REFPROPERTYKEY key,
                                                                    IPortableDeviceValuesCollection** value) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveValue(REFPROPERTYKEY key) override {
    if (HRESULT hr = Step("RemoveValue", &key)) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < items_.size(); ++i) {
      if (SameKey(items_[i].key, key)) {
        // Must come before the erase, which drops the variant's bits without freeing what they
        // point to.
        ClearVariant(&items_[i].value);
        items_.erase(items_.begin() + i);
        // Stopping at the first match is enough because a key occurs at most once, and the loop
        // can't go on after the erase has shifted the items.
        return S_OK;
      }
    }
    return kNotFound;
  }
  HRESULT STDMETHODCALLTYPE CopyValuesFromPropertyStore(IPropertyStore* store) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyValuesToPropertyStore(IPropertyStore* store) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clear() override {
    if (HRESULT hr = Step("Clear", nullptr)) return hr;
    ClearAll();
    return S_OK;
  }

 private:
  // Plain data without a destructor. The vector may move items around bitwise, but the contents of
  // `value` belong to one item at a time and need ClearVariant when it goes away.
  struct Item {
    PROPERTYKEY key;
    PROPVARIANT value;
  };

  // An empty hook counts as S_OK. Callers test the result for nonzero, so even a success code such
  // as S_FALSE ends the call early.
  HRESULT Step(const char* step, const PROPERTYKEY* key) { return hook_ ? hook_(step, key) : S_OK; }

  // Takes all items out in one swap under the lock, so other threads see either the full list or
  // an empty one, never a half-cleared one.
  void ClearAll() {
    std::vector<Item> items;
    {
      std::lock_guard<std::mutex> lock(mu_);
      items.swap(items_);
    }
    // Interfaces held as values are released outside the lock.
    for (Item& item : items) ClearVariant(&item.value);
  }

  // The caller must hold mu_, and may use the returned pointer only while it does: a later Put or
  // removal can change or move the item. Returns null for a missing key.
  const PROPVARIANT* Find(const PROPERTYKEY& key) {
    for (const Item& item : items_) {
      if (SameKey(item.key, key)) return &item.value;
    }
    return nullptr;
  }

  // Stores `value` (whose contents the object takes over) under `key`.
  HRESULT Put(const PROPERTYKEY& key, PROPVARIANT* value) {
    // Holds the replaced value until the lock is gone. It stays VT_EMPTY when the key is new,
    // which makes the final clear a no-op.
    PROPVARIANT old;
    PropVariantInit(&old);
    {
      std::lock_guard<std::mutex> lock(mu_);
      bool replaced = false;
      for (Item& item : items_) {
        if (SameKey(item.key, key)) {
          old = item.value;
          // Replacing in place keeps the item's position: setting A, B and then A again leaves the
          // order A, B with the new value for A.
          item.value = *value;
          replaced = true;
          break;
        }
      }
      if (!replaced) items_.push_back(Item{key, *value});
    }
    // Clearing may release an interface and so run another object's destructor. If that called
    // back into this object with mu_ held, the non-recursive mutex would deadlock.
    ClearVariant(&old);
    return S_OK;
  }

  HRESULT PutUnknown(const PROPERTYKEY& key, IUnknown* value) {
    if (value == nullptr) return E_POINTER;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UNKNOWN;
    pv.punkVal = value;
    // This reference belongs to the stored item and is dropped when the item is replaced, removed
    // or cleared. The caller keeps its own.
    value->AddRef();
    return Put(key, &pv);
  }

  // A copy of the value under `key`, which must be of type `vt`.
  HRESULT Get(const PROPERTYKEY& key, VARTYPE vt, PROPVARIANT* out) {
    std::lock_guard<std::mutex> lock(mu_);
    const PROPVARIANT* v = Find(key);
    if (v == nullptr) return kNotFound;
    if (v->vt != vt) return kTypeMismatch;
    return CopyVariant(out, v);
  }

  HRESULT GetInterface(const PROPERTYKEY& key, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    PROPVARIANT pv;
    HRESULT hr = Get(key, VT_UNKNOWN, &pv);
    if (hr != S_OK) return hr;
    // Runs after Get has let go of the lock, with the copy's reference keeping the object alive.
    // On success QueryInterface adds a reference for the caller, and the clear below drops only
    // the copy's own.
    hr = pv.punkVal != nullptr ? pv.punkVal->QueryInterface(iid, out) : E_NOINTERFACE;
    ClearVariant(&pv);
    return hr;
  }

  // Set once in the constructor and const from then on, which is why Step can read it without the
  // lock.
  const StepHook hook_;
  // Guards items_. It isn't recursive, so code holding it must not call a method that locks it
  // again, such as Put or Get.
  std::mutex mu_;
  std::vector<Item> items_;
};

// An index-based list of variants that follows the same ownership and hook rules as ValuesObject.
// It has no keys, so equal values may occur more than once and each Add appends.
class CollectionObject final : public ComObject<IPortableDevicePropVariantCollection> {
 public:
  explicit CollectionObject(StepHook hook)
      : ComObject(__uuidof(IPortableDevicePropVariantCollection)), hook_(std::move(hook)) {}
  ~CollectionObject() override { ClearAll(); }

  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    if (HRESULT hr = Step("GetCount")) return hr;
    if (count == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    *count = static_cast<DWORD>(items_.size());
    return S_OK;
  }
  // Hands out a copy that the caller must clear; the stored item stays as it was. With three items
  // the valid indexes are 0 to 2, and 3 answers E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE GetAt(const DWORD index, PROPVARIANT* value) override {
    if (HRESULT hr = Step("GetAt")) return hr;
    if (value == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    if (index >= items_.size()) return E_INVALIDARG;
    return CopyVariant(value, &items_[index]);
  }
  HRESULT STDMETHODCALLTYPE Add(const PROPVARIANT* value) override {
    if (HRESULT hr = Step("Add")) return hr;
    if (value == nullptr) return E_POINTER;
    PROPVARIANT copy;
    // Copied before the lock is taken, and a failed copy leaves the list unchanged.
    HRESULT hr = CopyVariant(&copy, value);
    if (hr != S_OK) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    // The vector takes over the contents of `copy`, so it must not be cleared here.
    items_.push_back(copy);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetType(VARTYPE* vt) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ChangeType(const VARTYPE vt) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clear() override {
    if (HRESULT hr = Step("Clear")) return hr;
    ClearAll();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveAt(const DWORD index) override {
    if (HRESULT hr = Step("RemoveAt")) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    if (index >= items_.size()) return E_INVALIDARG;
    // Frees the contents first, since erase wouldn't. Later items then move down: removing index 1
    // of three makes the old index 2 the new index 1.
    ClearVariant(&items_[index]);
    items_.erase(items_.begin() + index);
    return S_OK;
  }

 private:
  // The hook always gets a null key, as a collection has none.
  HRESULT Step(const char* step) { return hook_ ? hook_(step, nullptr) : S_OK; }

  void ClearAll() {
    std::vector<PROPVARIANT> items;
    {
      std::lock_guard<std::mutex> lock(mu_);
      items.swap(items_);
    }
    // The items are already out of the shared list and the lock is released, so interfaces can be
    // let go here without holding up or deadlocking other callers.
    for (PROPVARIANT& pv : items) ClearVariant(&pv);
  }

  const StepHook hook_;
  std::mutex mu_;
  std::vector<PROPVARIANT> items_;
};

}  // namespace

HRESULT CreateValuesObject(const StepHook& hook, IPortableDeviceValues** out) {
  if (out == nullptr) return E_POINTER;
  *out = new (std::nothrow) ValuesObject(hook);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The shortcut depends on the concrete class: a ValuesObject reads its stored count directly,
// while another implementation is asked for the whole buffer.
HRESULT GetBufferSize(IPortableDeviceValues* values, REFPROPERTYKEY key, DWORD* count) {
  if (values == nullptr || count == nullptr) return E_POINTER;
  if (auto* own = dynamic_cast<ValuesObject*>(values)) return own->BufferSize(key, count);
  // Starts as null so that the free below is harmless if the call fails without setting it.
  BYTE* bytes = nullptr;
  HRESULT hr = values->GetBufferValue(key, &bytes, count);
  ::CoTaskMemFree(bytes);
  return hr;
}

// Frees or hands on `block` on each path, so the caller must not touch it after the call, whether
// it succeeded or not.
HRESULT SetBufferBlock(IPortableDeviceValues* values, REFPROPERTYKEY key, BYTE* block, DWORD count) {
  if (values == nullptr) {
    ::CoTaskMemFree(block);
    return E_POINTER;
  }
  if (auto* own = dynamic_cast<ValuesObject*>(values)) return own->PutBlock(key, block, count);
  // This route goes through the public interface, which copies the bytes, so the original block is
  // freed afterwards whatever the result.
  HRESULT hr = values->SetBufferValue(key, block, count);
  ::CoTaskMemFree(block);
  return hr;
}

HRESULT CreateCollectionObject(const StepHook& hook, IPortableDevicePropVariantCollection** out) {
  if (out == nullptr) return E_POINTER;
  *out = new (std::nothrow) CollectionObject(hook);
  // Allocation failure shows up as a null pointer because of the nothrow form, and `*out` is then
  // null as well.
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace wpd_stand_in
