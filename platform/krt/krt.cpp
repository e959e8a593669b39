// Object runtime: environments, the class registry, instance creation and the
// dump output routines.
#include "mimeburst/krt/krt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace mimeburst {

namespace {

constexpr std::size_t kPrintfStackBuffer = 512;  // bytes formatted without a heap buffer

// The registry is made once and never destroyed: class objects live for the
// whole process and must stay reachable after static destructors have run.
struct Registry {
  std::mutex lock;
  std::map<std::string, KRTClass*> classes;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

struct OutputState {
  std::mutex lock;
  KRTOutputSink sink = nullptr;
  void* context = nullptr;
};

OutputState& Output() {
  static OutputState* state = new OutputState;
  return *state;
}

void EmitLocked(OutputState& out, const char* text, std::size_t len) {
  if (len == 0) return;
  if (out.sink != nullptr) {
    out.sink(text, len, out.context);
  } else {
    std::fwrite(text, 1, len, stdout);
  }
}

void Indent(long level) {
  for (long i = 0; i < level; ++i) krtPrintf("  ");
}

}  // namespace

Environment* krtGetGlobalEnvironment() noexcept {
  thread_local Environment env = {0, nullptr};
  return &env;
}

// ---------------------------------------------------------------------------
KRTObject::~KRTObject() = default;

void KRTObject::krtDumpSelf(Environment* ev, long level) noexcept {
  const char* name = krtClass_ != nullptr ? krtClass_->krtQueryName() : "KRTObject";
  Indent(level);
  krtPrintf("{ %s object %p\n", name ? name : "?", static_cast<void*>(this));
  krtDumpSelfInt(ev, level + 1);
  Indent(level);
  krtPrintf("}\n");
}

// The root class has no instance data of its own.
void KRTObject::krtDumpSelfInt(Environment* ev, long level) noexcept {
  (void)ev;
  (void)level;
}

void krtFree(KRTObject* obj) noexcept { delete obj; }

// ---------------------------------------------------------------------------
const KRTMethodInfo* KRTClass::krtQueryMethod(int i) const noexcept {
  if (desc_.methods == nullptr || i < 0 || i >= desc_.methodCount) return nullptr;
  return &desc_.methods[i];
}

const char* KRTClass::krtQueryOverride(int i) const noexcept {
  if (desc_.overrides == nullptr || i < 0 || i >= desc_.overrideCount) return nullptr;
  return desc_.overrides[i];
}

int KRTClass::krtFindMethod(const char* nameOrDescriptor) const noexcept {
  if (nameOrDescriptor == nullptr || desc_.methods == nullptr) return -1;
  for (int i = 0; i < desc_.methodCount; ++i) {
    const KRTMethodInfo& m = desc_.methods[i];
    if ((m.name != nullptr && std::strcmp(m.name, nameOrDescriptor) == 0) ||
        (m.descriptor != nullptr && std::strcmp(m.descriptor, nameOrDescriptor) == 0))
      return i;
  }
  return -1;
}

int KRTClass::krtIsDescendedFrom(const KRTClass* cls) const noexcept {
  if (cls == nullptr) return 0;
  // Bounded walk: a parent chain is never longer than the registry, and a
  // malformed description must not hang a caller.
  int steps = 0;
  for (const KRTClass* c = this; c != nullptr && steps < 1024; c = c->krtQueryParent(), ++steps)
    if (c == cls) return 1;
  return 0;
}

KRTObject* KRTClass::krtNewInstance(Environment* ev) noexcept {
  (void)ev;
  if (desc_.factory == nullptr) return nullptr;
  KRTObject* obj = desc_.factory();
  if (obj != nullptr) obj->krtSetClass(this);
  return obj;
}

KRTClass* krtRegisterClass(KRTClass* cls) noexcept {
  if (cls == nullptr || cls->krtQueryName() == nullptr) {
    delete cls;
    return nullptr;
  }
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.classes.find(cls->krtQueryName());
  if (it != r.classes.end()) {
    if (it->second != cls) delete cls;
    return it->second;
  }
  if (cls->krtGetClass() == nullptr && cls->krtQueryMetaclass() != nullptr)
    cls->krtSetClass(cls->krtQueryMetaclass());
  r.classes.emplace(cls->krtQueryName(), cls);
  return cls;
}

KRTClass* krtFindClass(const char* name) noexcept {
  if (name == nullptr) return nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
void krtPrintf(const char* fmt, ...) noexcept {
  if (fmt == nullptr) return;
  char stackBuffer[kPrintfStackBuffer];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(stackBuffer, sizeof stackBuffer, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  const char* text = stackBuffer;
  char* heap = nullptr;
  if (static_cast<std::size_t>(n) >= sizeof stackBuffer) {
    heap = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (heap == nullptr) {
      n = static_cast<int>(sizeof stackBuffer) - 1;  // keep what fitted
    } else {
      va_start(ap, fmt);
      std::vsnprintf(heap, static_cast<std::size_t>(n) + 1, fmt, ap);
      va_end(ap);
      text = heap;
    }
  }
  OutputState& out = Output();
  {
    std::lock_guard<std::mutex> g(out.lock);
    EmitLocked(out, text, static_cast<std::size_t>(n));
  }
  std::free(heap);
}

void krtPutChar(int ch) noexcept {
  char c = static_cast<char>(ch);
  OutputState& out = Output();
  std::lock_guard<std::mutex> g(out.lock);
  EmitLocked(out, &c, 1);
}

void krtSetOutputSink(KRTOutputSink sink, void* context) noexcept {
  OutputState& out = Output();
  std::lock_guard<std::mutex> g(out.lock);
  if (out.sink == nullptr) std::fflush(stdout);
  out.sink = sink;
  out.context = sink != nullptr ? context : nullptr;
}

// ---------------------------------------------------------------------------
// Class objects of the runtime's own classes. The requested versions are not
// checked: every class here is version 0.0 and callers ask for 0.0.

KRTClass* KRTObjectNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {
      {"krtDumpSelf", "::KRTObject::krtDumpSelf"},
      {"krtDumpSelfInt", "::KRTObject::krtDumpSelfInt"},
  };
  static KRTClass* cls = [] {
    KRTClass::Description d;
    d.name = "KRTObject";
    d.methods = kMethods;
    d.methodCount = 2;
    d.factory = &krtMakeInstance<KRTObject>;
    return krtRegisterClassOf<KRTClass>(d);
  }();
  return cls;
}

KRTClass* KRTClassNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static KRTClass* cls = [] {
    KRTClass::Description d;
    d.name = "KRTClass";
    d.parent = KRTObjectNewClass(0, 0);
    return krtRegisterClassOf<KRTClass>(d);
  }();
  return cls;
}

KRTClass* M_VQANYNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static KRTClass* cls = [] {
    KRTClass::Description d;
    d.name = "M_VQANY";
    d.parent = KRTClassNewClass(0, 0);
    return krtRegisterClassOf<KRTClass>(d);
  }();
  return cls;
}

M_VQANY* VQOBJNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {
      {"VQOBJQuerySession", "::VQOBJ::VQOBJQuerySession"},
      {"VQOBJSetSession", "::VQOBJ::VQOBJSetSession"},
      {"VQOBJQueryHandle", "::VQOBJ::VQOBJQueryHandle"},
      {"VQOBJSetHandle", "::VQOBJ::VQOBJSetHandle"},
      {"VQOBJQueryParentHandle", "::VQOBJ::VQOBJQueryParentHandle"},
      {"VQOBJSetParentHandle", "::VQOBJ::VQOBJSetParentHandle"},
      {"VQOBJQueryParent", "::VQOBJ::VQOBJQueryParent"},
      {"VQOBJSetParent", "::VQOBJ::VQOBJSetParent"},
      {"VQOBJAddChildren", "::VQOBJ::VQOBJAddChildren"},
      {"VQOBJSetChildren", "::VQOBJ::VQOBJSetChildren"},
      {"VQOBJRemoveChildren", "::VQOBJ::VQOBJRemoveChildren"},
      {"VQOBJQueryFirstChild", "::VQOBJ::VQOBJQueryFirstChild"},
      {"VQOBJQueryChildCount", "::VQOBJ::VQOBJQueryChildCount"},
      {"VQOBJQueryChild", "::VQOBJ::VQOBJQueryChild"},
      {"VQOBJSave", "::VQOBJ::VQOBJSave"},
  };
  static const char* const kOverrides[] = {"krtDumpSelfInt"};
  static M_VQANY* cls = [] {
    KRTClass::Description d;
    d.name = "VQOBJ";
    d.parent = KRTObjectNewClass(0, 0);
    d.metaclass = M_VQANYNewClass(0, 0);
    d.methods = kMethods;
    d.methodCount = static_cast<int>(sizeof kMethods / sizeof kMethods[0]);
    d.overrides = kOverrides;
    d.overrideCount = 1;
    d.instanceDataWords = 7;
    d.factory = &krtMakeInstance<VQOBJ>;
    return krtRegisterClassOf<M_VQANY>(d);
  }();
  return cls;
}

}  // namespace mimeburst
