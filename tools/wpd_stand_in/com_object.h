// The IUnknown part of the in-process COM objects that stand in for
// Windows Portable Devices' own: the stand-in's manager, device and class
// factory, the values object and parameter collection, and the WPD
// client's test doubles. Each object implements one interface: it answers
// QueryInterface for IUnknown and that interface's IID, counts its
// references atomically (any thread may take or drop one) and deletes
// itself with the last.
#ifndef TZ_TOOLS_WPD_STAND_IN_COM_OBJECT_H_
#define TZ_TOOLS_WPD_STAND_IN_COM_OBJECT_H_

#include <windows.h>
#include <objbase.h>

#include <atomic>

namespace wpd_stand_in {

template <typename Interface>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, own_iid_)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // A new object with one reference, owned by its creator; `iid` is the
  // interface's own IID.
  explicit ComObject(const IID& iid) : own_iid_(iid) {}
  virtual ~ComObject() = default;

 private:
  const IID own_iid_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace wpd_stand_in

#endif  // TZ_TOOLS_WPD_STAND_IN_COM_OBJECT_H_
