// Object runtime: environments, class objects, instance creation and freeing,
// and the dump output routines.
//
// C++ classes and virtual methods carry the classes and their dispatch. A class
// object (KRTClass) describes one registered class: its name, parent, metaclass,
// version, method names and descriptors, and how to make an instance. Class
// objects are registered once, thread-safely, and live for the whole process.
//
// Nothing here throws; every routine is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace mimeburst {

// The environment record passed as the first argument of every method. It is
// opaque to callers; a parse keeps its own zero-initialised copy.
struct Environment {
  int32_t exceptionMajor;  // 0: no exception (the runtime never raises one)
  void* exceptionData;     // not owned; always null
};

// The calling thread's environment record (one per thread, never freed by the caller).
Environment* krtGetGlobalEnvironment() noexcept;

class KRTClass;

// Root of every runtime object.
class KRTObject {
 public:
  KRTObject() noexcept = default;
  virtual ~KRTObject();
  KRTObject(const KRTObject&) = delete;
  KRTObject& operator=(const KRTObject&) = delete;

  // The class object that made this instance, or null for an object made with
  // plain `new` outside the runtime.
  KRTClass* krtGetClass() const noexcept { return krtClass_; }
  // Set by KRTClass::krtNewInstance; not for general use.
  void krtSetClass(KRTClass* cls) noexcept { krtClass_ = cls; }

  // Dump routines: write a description of the object through krtPrintf at the
  // given indentation level (two blanks a level).
  virtual void krtDumpSelf(Environment* ev, long level) noexcept;
  virtual void krtDumpSelfInt(Environment* ev, long level) noexcept;

 private:
  KRTClass* krtClass_ = nullptr;  // not owned
};

// Destroys any runtime object (null is allowed and ignored).
void krtFree(KRTObject* obj) noexcept;

// One entry of a class's method table.
struct KRTMethodInfo {
  const char* name;        // "MIMEInitialize"
  const char* descriptor;  // "::MIME::MIMEInitialize"
};

// A class object. Metaclasses derive from it (M_VQANY, M_MIME, ...) and add their
// class methods.
class KRTClass : public KRTObject {
 public:
  // Makes a bare instance of the class (no initialisation beyond construction);
  // returns null when memory cannot be had.
  using Factory = KRTObject* (*)() noexcept;

  struct Description {
    const char* name = nullptr;
    KRTClass* parent = nullptr;     // null for the root
    KRTClass* metaclass = nullptr;  // class object of the metaclass, may be null
    int majorVersion = 0;
    int minorVersion = 0;
    const KRTMethodInfo* methods = nullptr;  // new methods, in table order
    int methodCount = 0;
    const char* const* overrides = nullptr;  // names of overridden parent methods
    int overrideCount = 0;
    int instanceDataWords = 0;
    Factory factory = nullptr;  // null: the class makes no instances
  };

  explicit KRTClass(const Description& d) noexcept : desc_(d) {}

  const char* krtQueryName() const noexcept { return desc_.name; }
  KRTClass* krtQueryParent() const noexcept { return desc_.parent; }
  KRTClass* krtQueryMetaclass() const noexcept { return desc_.metaclass; }
  int krtQueryMajorVersion() const noexcept { return desc_.majorVersion; }
  int krtQueryMinorVersion() const noexcept { return desc_.minorVersion; }
  int krtQueryInstanceDataWords() const noexcept { return desc_.instanceDataWords; }
  // Methods introduced by this class, in table order.
  int krtQueryMethodCount() const noexcept { return desc_.methodCount; }
  const KRTMethodInfo* krtQueryMethod(int i) const noexcept;
  int krtQueryOverrideCount() const noexcept { return desc_.overrideCount; }
  const char* krtQueryOverride(int i) const noexcept;
  // Position (0-based) of a method introduced by this class, found by its name or
  // its descriptor; -1 when the class introduces no such method.
  int krtFindMethod(const char* nameOrDescriptor) const noexcept;
  // 1 when this class is cls or descends from it.
  int krtIsDescendedFrom(const KRTClass* cls) const noexcept;

  // Makes a new instance of this class (bare: the caller initialises it) and
  // records this class object in it. Null when the class makes no instances or
  // memory cannot be had.
  KRTObject* krtNewInstance(Environment* ev) noexcept;

 private:
  Description desc_;
};

// Registers a class object made by the caller (the registry keeps it for the life
// of the process). Returns the registered object: when a class of that name is
// registered already, `cls` is destroyed and the existing one returned.
KRTClass* krtRegisterClass(KRTClass* cls) noexcept;
// The registered class of that name, or null.
KRTClass* krtFindClass(const char* name) noexcept;

// Helpers for the NewClass functions: makes a class object of type Meta from the
// description and registers it; null when memory cannot be had or when a class
// of that name is registered already with another kind of class object.
template <class Meta>
Meta* krtRegisterClassOf(const KRTClass::Description& d) noexcept {
  Meta* made = new (std::nothrow) Meta(d);
  if (made == nullptr) return nullptr;
  return dynamic_cast<Meta*>(krtRegisterClass(made));
}
// A factory for classes whose default constructor is noexcept.
template <class T>
KRTObject* krtMakeInstance() noexcept {
  return new (std::nothrow) T();
}

// Dump output. Everything goes to the output sink, standard output by default.
void krtPrintf(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
void krtPutChar(int ch) noexcept;
// Replaces the output sink (null restores standard output). The sink receives
// `len` bytes at `text`; it is called under the runtime's output lock.
using KRTOutputSink = void (*)(const char* text, std::size_t len, void* context);
void krtSetOutputSink(KRTOutputSink sink, void* context) noexcept;

// ---------------------------------------------------------------------------
// Base classes of the store objects.

class SSESSION;
class HANDLE;

// Metaclass of every store class.
class M_VQANY : public KRTClass {
 public:
  using KRTClass::KRTClass;
};

// Base object of every store object: a server session, a store handle and the
// handle of its holder, a parent and owned children, a save operation.
//
// Children: VQOBJAddChildren and VQOBJSetChildren make each object a child of this
// one (its parent becomes this); an object owns its children and frees them when
// it is freed, unless they were taken away with VQOBJRemoveChildren first.
// An object is the child of one object at a time: adding it elsewhere takes it
// out of its former owner's children, and freeing a child takes it out of its
// owner's. VQOBJSetParent only records a parent; it gives no ownership.
// Handles and sessions set on an object are not owned by it.
class VQOBJ : public KRTObject {
 public:
  VQOBJ() noexcept = default;
  ~VQOBJ() override;

  virtual SSESSION* VQOBJQuerySession(Environment* ev) noexcept;
  virtual long VQOBJSetSession(Environment* ev, SSESSION* session) noexcept;
  virtual HANDLE* VQOBJQueryHandle(Environment* ev) noexcept;
  virtual long VQOBJSetHandle(Environment* ev, HANDLE* handle) noexcept;
  virtual HANDLE* VQOBJQueryParentHandle(Environment* ev) noexcept;
  virtual long VQOBJSetParentHandle(Environment* ev, HANDLE* handle) noexcept;
  virtual VQOBJ* VQOBJQueryParent(Environment* ev) noexcept;
  virtual long VQOBJSetParent(Environment* ev, VQOBJ* parent) noexcept;
  // Appends the objects to the children (each one's parent becomes this). 0, or
  // -1 (nothing changed) when one of them owns this object.
  virtual long VQOBJAddChildren(Environment* ev, long count, VQOBJ** objects) noexcept;
  // Replaces the children by the objects given. Children that are not among the
  // objects given are freed. 0, or -1 (nothing changed) as for VQOBJAddChildren.
  virtual long VQOBJSetChildren(Environment* ev, long count, VQOBJ** objects) noexcept;
  // Takes the objects out of the children without freeing them (their parent is
  // left as it was).
  virtual long VQOBJRemoveChildren(Environment* ev, long count, VQOBJ** objects) noexcept;
  virtual VQOBJ* VQOBJQueryFirstChild(Environment* ev) noexcept;
  virtual long VQOBJQueryChildCount(Environment* ev) noexcept;
  // Child i (0-based) or null.
  virtual VQOBJ* VQOBJQueryChild(Environment* ev, long i) noexcept;
  // Writes the object back to the store; 0 on success. The base version only
  // counts the call.
  virtual long VQOBJSave(Environment* ev) noexcept;
  long VQOBJQuerySaveCount() const noexcept { return saveCount_; }

  // Link used by the list that holds this object as an item (AVPLIST); not owned.
  VQOBJ* vqListNext = nullptr;

  void krtDumpSelfInt(Environment* ev, long level) noexcept override;

 protected:
  long saveCount_ = 0;

 private:
  SSESSION* session_ = nullptr;     // not owned
  HANDLE* handle_ = nullptr;        // not owned
  HANDLE* parentHandle_ = nullptr;  // not owned
  VQOBJ* parent_ = nullptr;         // not owned
  VQOBJ* owner_ = nullptr;          // the object whose children hold this one; not owned
  VQOBJ** children_ = nullptr;      // owned array of owned children
  long childCount_ = 0;
  long childCapacity_ = 0;

  long FindChild(const VQOBJ* obj) const noexcept;
  void DropChild(VQOBJ* obj) noexcept;  // out of the children, not freed
  bool Reserve(long count) noexcept;
  bool Adopt(VQOBJ* obj) noexcept;
  bool IsOwnedBy(const VQOBJ* obj) const noexcept;
  bool CanAdopt(long count, VQOBJ* const* objects) const noexcept;
};

// Class objects of the base classes (registered once on first call, version 0.0).
// The class object of M_VQANY describes the metaclass; the class object of VQOBJ
// is an instance of M_VQANY.
KRTClass* KRTObjectNewClass(int majorVersion, int minorVersion) noexcept;
// The class object of the class objects (KRTClass, parent KRTObject).
KRTClass* KRTClassNewClass(int majorVersion, int minorVersion) noexcept;
KRTClass* M_VQANYNewClass(int majorVersion, int minorVersion) noexcept;
M_VQANY* VQOBJNewClass(int majorVersion, int minorVersion) noexcept;

}  // namespace mimeburst
