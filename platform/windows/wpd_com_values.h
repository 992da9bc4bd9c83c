// The portable layer's values and collection objects over WPD's COM ones
// (IPortableDeviceValues, IPortableDevicePropVariantCollection), and the
// owning COM pointer the WPD client uses.
#ifndef TZ_PLATFORM_WINDOWS_WPD_COM_VALUES_H_
#define TZ_PLATFORM_WINDOWS_WPD_COM_VALUES_H_

#include <memory>
#include <utility>

#include "platform/portable_device.h"
#include "platform/windows/wpd_api.h"

namespace platform {

// One counted reference to a COM object; releases it when it goes. One
// thread at a time.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Adopts a reference the caller already holds.
  explicit ComPtr(T* p) : p_(p) {}
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // A new reference to `p` (AddRef).
  static ComPtr Share(T* p) {
    if (p != nullptr) p->AddRef();
    return ComPtr(p);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases the held reference and returns the slot for an out-parameter.
  T** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// A portable values object that forwards to a COM IPortableDeviceValues.
// Differences from the in-memory object, all following WPD: SetBufferValue
// copies the bytes (nothing is borrowed), and GetBufferValue always hands
// out a new copy. PeekBufferValue reads through a copy the object keeps
// until the next change. Used by one thread at a time.
class ComValues : public wpd::PortableDeviceValues {
 public:
  explicit ComValues(ComPtr<IPortableDeviceValues> values);
  ~ComValues() override;

  // The COM object, for handing to WPD.
  IPortableDeviceValues* com() const { return values_.get(); }

  wpd::HRESULT SetGuidValue(const wpd::PropertyKey& key, const wpd::Guid& value) override;
  wpd::HRESULT SetUnsignedIntegerValue(const wpd::PropertyKey& key, uint32_t value) override;
  wpd::HRESULT SetErrorValue(const wpd::PropertyKey& key, wpd::HRESULT value) override;
  wpd::HRESULT SetStringValue(const wpd::PropertyKey& key, const char16_t* value) override;
  wpd::HRESULT SetBufferValue(const wpd::PropertyKey& key, uint8_t* bytes, uint32_t count) override;
  wpd::HRESULT SetOwnedBufferValue(const wpd::PropertyKey& key, uint8_t* block, uint32_t count) override;
  // Only collections made by this layer (ComCollection) can be stored;
  // another kind is kEInvalidArg.
  wpd::HRESULT SetPropVariantCollectionValue(
      const wpd::PropertyKey& key, std::shared_ptr<wpd::PortableDevicePropVariantCollection> value) override;

  wpd::HRESULT GetGuidValue(const wpd::PropertyKey& key, wpd::Guid* value) override;
  wpd::HRESULT GetUnsignedIntegerValue(const wpd::PropertyKey& key, uint32_t* value) override;
  wpd::HRESULT GetErrorValue(const wpd::PropertyKey& key, wpd::HRESULT* value) override;
  wpd::HRESULT GetStringValue(const wpd::PropertyKey& key, char16_t** value) override;
  wpd::HRESULT GetBufferValue(const wpd::PropertyKey& key, uint8_t** bytes, uint32_t* count) override;
  wpd::HRESULT PeekBufferValue(const wpd::PropertyKey& key, const uint8_t** bytes, uint32_t* count) override;
  wpd::HRESULT GetPropVariantCollectionValue(
      const wpd::PropertyKey& key, std::shared_ptr<wpd::PortableDevicePropVariantCollection>* value) override;

  wpd::HRESULT Clear() override;

 private:
  void DropPeeked();

  ComPtr<IPortableDeviceValues> values_;
  uint8_t* peeked_ = nullptr;  // CoTaskMemAlloc block behind the last peek
};

// A portable collection that forwards to a COM
// IPortableDevicePropVariantCollection. Values other than VT_UI4 read back
// as VT_EMPTY. Used by one thread at a time.
class ComCollection : public wpd::PortableDevicePropVariantCollection {
 public:
  explicit ComCollection(ComPtr<IPortableDevicePropVariantCollection> collection);

  IPortableDevicePropVariantCollection* com() const { return collection_.get(); }

  wpd::HRESULT Add(const wpd::PropVariant& value) override;
  wpd::HRESULT GetCount(uint32_t* count) override;
  wpd::HRESULT GetAt(uint32_t index, wpd::PropVariant* value) override;
  wpd::HRESULT Clear() override;

 private:
  ComPtr<IPortableDevicePropVariantCollection> collection_;
};

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_WPD_COM_VALUES_H_
