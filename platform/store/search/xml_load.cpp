// libxml2 loaded with dlopen on the first HTML part rendered as text.
#include "xml_load.h"

#include <dlfcn.h>

#include <string>

#include "mimeburst/base/base.h"

#ifndef MIME_LIBXML_SONAME
#define MIME_LIBXML_SONAME "libxml2.so.2"
#endif

namespace mimeburst {
namespace text {

Libxml gLibxml;

namespace {

constexpr const char* kSource = "STORE";

struct Loaded {
  bool ok = false;
  std::string why;  // what failed, when not ok
};

Loaded Load() {
  Loaded out;
  // Kept for the process: every thread's renders use it until exit.
  void* handle = dlopen(MIME_LIBXML_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = dlerror();
    out.why = e != nullptr ? e : "the loader gives no reason";
    return out;
  }
  Libxml table;
  const char* missing = nullptr;
#define MIME_XML_LOOKUP(name)                                                        \
  if (missing == nullptr) {                                                          \
    table.name##_ = reinterpret_cast<decltype(table.name##_)>(dlsym(handle, #name)); \
    if (table.name##_ == nullptr) missing = #name;                                   \
  }
  MIME_XML_FUNCTIONS(MIME_XML_LOOKUP)
#undef MIME_XML_LOOKUP
  if (missing != nullptr) {
    out.why = std::string("it has no function ") + missing;
    dlclose(handle);
    return out;
  }
  gLibxml = table;
  gLibxml.xmlInitParser_();
  out.ok = true;
  return out;
}

}  // namespace

bool LoadLibxml() noexcept {
  // Made once, by the first thread to ask; the others wait for it.
  static const Loaded loaded = Load();
  static const bool said = [] {
    if (!loaded.ok)
      MIME_LOG(kSource, 5,
               "HTML parts are not rendered as text: %s cannot be loaded: %s (Debian package "
               "libxml2)",
               MIME_LIBXML_SONAME, loaded.why.c_str());
    return true;
  }();
  (void)said;
  return loaded.ok;
}

}  // namespace text
}  // namespace mimeburst
