#pragma once
// Functions of a DLL loaded at run time, typed.

#include <windows.h>

namespace quenwick::host {

// `name` from `module` as the function type Fn; null when it is not there.
template <typename Fn>
Fn LibraryFunction(HMODULE module, const char* name) {
  // Through void*: GetProcAddress's FARPROC matches no real signature.
  return module != nullptr
             ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)))
             : nullptr;
}

}  // namespace quenwick::host
