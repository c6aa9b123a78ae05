#pragma once
// Just enough COM: an owning interface pointer, event and completion handlers
// made from lambdas, and the strings COM hands out. No C++ exception leaves a
// handler: COM's caller is the runtime, which knows nothing of them.

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace quenwick::host {

// An owning interface pointer.
template <typename T>
class Com {
 public:
  Com() = default;
  explicit Com(T* adopted) : p_(adopted) {}
  ~Com() { Reset(); }
  Com(const Com& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  Com& operator=(const Com& other) {
    if (this != &other) {
      Reset();
      p_ = other.p_;
      if (p_ != nullptr) p_->AddRef();
    }
    return *this;
  }
  // Holds `p` with a reference of its own.
  static Com Share(T* p) {
    if (p != nullptr) p->AddRef();
    return Com(p);
  }
  void Reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T** out() {
    Reset();
    return &p_;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The same object through another of its interfaces; empty when it has not that one.
  template <typename U>
  Com<U> As(const IID& iid) const {
    Com<U> other;
    if (p_ != nullptr) p_->QueryInterface(iid, reinterpret_cast<void**>(other.out()));
    return other;
  }

 private:
  T* p_ = nullptr;
};

// A COM string (CoTaskMemAlloc'ed) taken over and freed.
inline std::wstring TakeComString(LPWSTR text) {
  std::wstring copy = text != nullptr ? text : L"";
  CoTaskMemFree(text);
  return copy;
}

namespace detail {
template <typename Interface, typename Method>
class Handler;

template <typename Interface, typename... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public Interface {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> invoke)
      : iid_(iid), invoke_(std::move(invoke)) {}
  // A throwing lambda (std::bad_alloc, a HostError) answers E_UNEXPECTED:
  // unwinding into the runtime's frames would end the process.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) noexcept override {
    try {
      return invoke_(args...);
    } catch (...) {
      return E_UNEXPECTED;
    }
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }

 private:
  const IID iid_;
  std::function<HRESULT(Args...)> invoke_;
  std::atomic<ULONG> count_{1};
};
}  // namespace detail

// A handler object of `Interface` (one Invoke method) calling `invoke`; its
// Invoke is noexcept and answers E_UNEXPECTED when `invoke` throws.
template <typename Interface, typename F>
Com<Interface> MakeHandler(const IID& iid, F&& invoke) {
  using H = detail::Handler<Interface, decltype(&Interface::Invoke)>;
  return Com<Interface>(new H(iid, std::forward<F>(invoke)));
}

}  // namespace quenwick::host
