#pragma once
// The little of COM the WebView2 backend needs without WRL (which mingw-w64 lacks): a holder
// that releases, and handler objects made from a function.
#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace tarvel::platform::win {

template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  // Takes a reference the caller already holds.
  static Com adopt(T* p) {
    Com c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  static Com share(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }
  T** out() {
    *this = Com();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Another interface of the same object, or an empty holder.
  template <class U>
  Com<U> as(const IID& iid) const {
    Com<U> u;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(u.out()));
    return u;
  }

 private:
  T* p_ = nullptr;
};

// IUnknown of an object that answers one interface I (named by its iid) and frees itself when
// its last reference goes.
template <class I>
class Unknown : public I {
 public:
  explicit Unknown(const IID& iid) : iid_(iid) {}
  virtual ~Unknown() = default;
  Unknown(const Unknown&) = delete;
  Unknown& operator=(const Unknown&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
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

 private:
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

// A handler interface I (one Invoke method) answered by a function. make gives the one
// reference there is; whoever the handler is passed to takes references of its own, so the
// handler goes once they release theirs.
template <class I, class... Args>
class Handler final : public Unknown<I> {
 public:
  using Fn = std::function<HRESULT(Args...)>;
  static Com<I> make(const IID& iid, Fn fn) { return Com<I>::adopt(new Handler(iid, std::move(fn))); }

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return fn_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  Handler(const IID& iid, Fn fn) : Unknown<I>(iid), fn_(std::move(fn)) {}
  Fn fn_;
};

// Frees a text the WebView2 API allocated with CoTaskMemAlloc.
struct CoText {
  LPWSTR p = nullptr;
  ~CoText() { CoTaskMemFree(p); }
  LPWSTR* out() { return &p; }
};

}  // namespace tarvel::platform::win
