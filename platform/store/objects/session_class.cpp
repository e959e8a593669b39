// Class objects of the store's session. Each is registered once (a function-local
// static, whose initialisation the language makes thread-safe) after its parent
// and metaclass; the requested versions are not checked, every class being 0.0.
#include "mimeburst/store/store.h"

namespace mimeburst {

namespace {

// KRT_METHOD(SSESSION, MailStoreOpen) yields the pair "MailStoreOpen" and
// "::SSESSION::MailStoreOpen". Both are plain text that the compiler does not check against the
// class, so a renamed method must be renamed in its table too.
#define KRT_METHOD(cls, name) \
  { #name, "::" #cls "::" #name }
// Takes a real array only; given a pointer, sizeof would measure the pointer and the count would
// be wrong.
#define KRT_COUNT(table) static_cast<int>(sizeof(table) / sizeof((table)[0]))

KRTClass::Description Describe(const char* name, KRTClass* parent, KRTClass* metaclass) {
  KRTClass::Description d;
  d.name = name;
  d.parent = parent;
  d.metaclass = metaclass;
  return d;
}

}  // namespace

KRTClass* M_SSESSIONNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  // Static storage keeps the table valid after the return and lets the lambda below name it
  // without a capture.
  static const KRTMethodInfo kMethods[] = {KRT_METHOD(M_SSESSION, SSESSIONQueryCurrent)};
  static KRTClass* cls = [] {
    // The parent's getter runs inside this initialiser, so it must never lead back here:
    // re-entering a static's initialisation is undefined.
    KRTClass::Description d = Describe("M_SSESSION", M_VQANYNewClass(0, 0), nullptr);
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    return krtRegisterClassOf<KRTClass>(d);
  }();
  return cls;
}

M_SSESSION* SSESSIONNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {
      KRT_METHOD(SSESSION, SSESSIONQueryRoot),
      KRT_METHOD(SSESSION, SSESSIONQueryMailStore),
      KRT_METHOD(SSESSION, MailStoreOpen),
      KRT_METHOD(SSESSION, MailStoreRead),
      KRT_METHOD(SSESSION, MailStoreQueryError),
      KRT_METHOD(SSESSION, MailStorePosition),
      KRT_METHOD(SSESSION, MailStoreWrite),
      KRT_METHOD(SSESSION, MailStoreClose),
      KRT_METHOD(SSESSION, MailStoreCopyFile),
      KRT_METHOD(SSESSION, MailStoreQueryFileSize),
      KRT_METHOD(SSESSION, MailStoreQueryIsPartOfNote),
      KRT_METHOD(SSESSION, MailStoreImportNote),
      KRT_METHOD(SSESSION, MailStoreOpenNote),
      KRT_METHOD(SSESSION, SESSIONNotify),
  };
  static M_SSESSION* cls = [] {
    // The two getters may run in either order, so neither may rely on the other having run.
    KRTClass::Description d = Describe("SSESSION", VQOBJNewClass(0, 0), M_SSESSIONNewClass(0, 0));
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    d.factory = &krtMakeInstance<SSESSION>;
    // The template argument matches the metaclass passed to Describe above.
    return krtRegisterClassOf<M_SSESSION>(d);
  }();
  return cls;
}

}  // namespace mimeburst
