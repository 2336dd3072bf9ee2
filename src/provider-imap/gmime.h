// GMime's start-up and owning pointers, for the library's sources that parse or build MIME.
// Include it only from source files: GMime's headers stay out of every public header.
#pragma once
#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace envelark::imap {

// GMime must be set up once per process before its first use, from whichever thread comes first.
inline void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct GObjectRelease {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectRelease>;

struct GFreeRelease {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeRelease>;

}  // namespace envelark::imap
