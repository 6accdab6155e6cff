// A shared library opened at run time and its functions looked up by name,
// for the libraries the command opens on its loading thread
// (curl_library.h, crypto_library.h).
#pragma once

#include <dlfcn.h>

#include <expected>
#include <string>

namespace cli {

class SharedLibrary {
 public:
  // RTLD_NOW: every symbol is bound on the opening thread, not at a first
  // call on the command's path. The library stays open for the rest of the
  // run. `what` names it in the reason ("cannot load <what>: ...").
  static std::expected<SharedLibrary, std::string> open(const char* soname, const char* what) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return std::unexpected("cannot load " + std::string(what) + ": " + (why ? why : soname));
    }
    return SharedLibrary(handle, what);
  }

  // Sets `fn` to the function `name`; a missing one is remembered.
  template <typename Fn>
  void bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(::dlsym(handle_, name));
    if (!fn && !missing_) missing_ = name;
  }

  // The reason when a bound name was missing, else empty.
  std::string missing() const {
    return missing_ ? "cannot load " + std::string(what_) + ": it lacks " + missing_ : std::string();
  }

 private:
  SharedLibrary(void* handle, const char* what) : handle_(handle), what_(what) {}
  void* handle_;
  const char* what_;
  const char* missing_ = nullptr;
};

}  // namespace cli
