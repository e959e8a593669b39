// libpq loaded with dlopen on the first use of a PostgreSQL index (a build
// without its headers has no PostgreSQL index, and nothing here).
#ifdef MIME_WITH_LIBPQ
#include "pq_load.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "mimeburst/base/base.h"
#include "persist_db.h"

#ifndef MIME_LIBPQ_SONAME
#define MIME_LIBPQ_SONAME "libpq.so.5"
#endif

namespace mimeburst {
namespace persist {
namespace pg {

Libpq gLibpq;

namespace {

struct Loaded {
  bool ok = false;
  std::string library;  // the name given to the loader
  std::string why;      // what failed, when not ok
};

Loaded Load() {
  Loaded out;
  const char* named = std::getenv("MIME_LIBPQ");
  out.library = named != nullptr && *named != '\0' ? named : MIME_LIBPQ_SONAME;
  // Kept for the process: the connections of every thread use it until exit.
  void* handle = dlopen(out.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = dlerror();
    out.why = e != nullptr ? e : "the loader gives no reason";
    return out;
  }
  Libpq table;
  const char* missing = nullptr;
#define MIME_PQ_LOOKUP(name)                                                         \
  if (missing == nullptr) {                                                          \
    table.name##_ = reinterpret_cast<decltype(table.name##_)>(dlsym(handle, #name)); \
    if (table.name##_ == nullptr) missing = #name;                                   \
  }
  MIME_PQ_FUNCTIONS(MIME_PQ_LOOKUP)
#undef MIME_PQ_LOOKUP
  if (missing != nullptr) {
    out.why = std::string("it has no function ") + missing + " (libpq 14 or later is needed)";
    dlclose(handle);
    return out;
  }
  gLibpq = table;
  out.ok = true;
  return out;
}

}  // namespace

bool LoadLibpq(const char* who) noexcept {
  // Made once, by the first thread to ask; the others wait for it.
  static const Loaded loaded = Load();
  if (!loaded.ok)
    MIME_LOG(kSource, 5,
             "%s needs libpq, and %s cannot be loaded: %s (Debian package libpq5; "
             "MIME_LIBPQ may name the library's file)",
             who, loaded.library.c_str(), loaded.why.c_str());
  return loaded.ok;
}

}  // namespace pg
}  // namespace persist
}  // namespace mimeburst

#endif
