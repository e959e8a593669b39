// Class objects of the note objects' classes. Each is registered once (a function-local
// static, whose initialisation the language makes thread-safe) after its parent
// and metaclass; the requested versions are not checked, every class being 0.0.
#include "mimeburst/note/note.h"

namespace mimeburst {

namespace {

#define KRT_METHOD(cls, name) \
  { #name, "::" #cls "::" #name }
#define KRT_COUNT(table) static_cast<int>(sizeof(table) / sizeof((table)[0]))

KRTClass::Description Describe(const char* name, KRTClass* parent, KRTClass* metaclass) {
  KRTClass::Description d;
  d.name = name;
  d.parent = parent;
  d.metaclass = metaclass;
  return d;
}

}  // namespace

KRTClass* AVPNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {KRT_METHOD(AVP, AVPQueryName),
                                           KRT_METHOD(AVP, AVPSetName)};
  static KRTClass* cls = [] {
    KRTClass::Description d = Describe("AVP", VQOBJNewClass(0, 0), M_VQANYNewClass(0, 0));
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    d.factory = &krtMakeInstance<AVP>;
    return krtRegisterClassOf<M_VQANY>(d);
  }();
  return cls;
}

KRTClass* M_AVPSTRNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {KRT_METHOD(M_AVPSTR, AVPSTRCreate)};
  static KRTClass* cls = [] {
    KRTClass::Description d = Describe("M_AVPSTR", M_VQANYNewClass(0, 0), nullptr);
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    return krtRegisterClassOf<KRTClass>(d);
  }();
  return cls;
}

M_AVPSTR* AVPSTRNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {KRT_METHOD(AVPSTR, AVPSTRQueryValue),
                                           KRT_METHOD(AVPSTR, AVPSTRSetValue)};
  static M_AVPSTR* cls = [] {
    KRTClass::Description d = Describe("AVPSTR", AVPNewClass(0, 0), M_AVPSTRNewClass(0, 0));
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    d.factory = &krtMakeInstance<AVPSTR>;
    return krtRegisterClassOf<M_AVPSTR>(d);
  }();
  return cls;
}

KRTClass* AVPLISTNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {
      KRT_METHOD(AVPLIST, AVPLISTFind),       KRT_METHOD(AVPLIST, AVPLISTAppend),
      KRT_METHOD(AVPLIST, AVPLISTQueryFirst), KRT_METHOD(AVPLIST, AVPLISTQueryCount),
      KRT_METHOD(AVPLIST, AVPLISTClear),
  };
  static KRTClass* cls = [] {
    KRTClass::Description d = Describe("AVPLIST", VQOBJNewClass(0, 0), M_VQANYNewClass(0, 0));
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    d.factory = &krtMakeInstance<AVPLIST>;
    return krtRegisterClassOf<M_VQANY>(d);
  }();
  return cls;
}

KRTClass* VQADDRNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {
      KRT_METHOD(VQADDR, VQADDRQueryText),  KRT_METHOD(VQADDR, VQADDRQueryDisplayName),
      KRT_METHOD(VQADDR, VQADDRQueryLocal), KRT_METHOD(VQADDR, VQADDRQueryDomain),
      KRT_METHOD(VQADDR, VQADDRQueryRaw),
  };
  static KRTClass* cls = [] {
    KRTClass::Description d = Describe("VQADDR", VQOBJNewClass(0, 0), M_VQANYNewClass(0, 0));
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    d.factory = []() noexcept -> KRTObject* {
      return new (std::nothrow) VQADDR(nullptr, nullptr, nullptr, nullptr);
    };
    return krtRegisterClassOf<M_VQANY>(d);
  }();
  return cls;
}

KRTClass* NPHEADERNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {
      KRT_METHOD(NPHEADER, NPHEADERSetField),      KRT_METHOD(NPHEADER, NPHEADERAppendField),
      KRT_METHOD(NPHEADER, NPHEADERQueryField),    KRT_METHOD(NPHEADER, NPHEADERQueryFieldLength),
      KRT_METHOD(NPHEADER, NPHEADERAddItem),       KRT_METHOD(NPHEADER, NPHEADERQueryFirstItem),
      KRT_METHOD(NPHEADER, NPHEADERQueryNextItem), KRT_METHOD(NPHEADER, NPHEADERQueryItemCount),
      KRT_METHOD(NPHEADER, NPHEADERQueryList),
  };
  static KRTClass* cls = [] {
    KRTClass::Description d = Describe("NPHEADER", VQOBJNewClass(0, 0), M_VQANYNewClass(0, 0));
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    d.factory = &krtMakeInstance<NPHEADER>;
    return krtRegisterClassOf<M_VQANY>(d);
  }();
  return cls;
}

KRTClass* NPDATANewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {
      KRT_METHOD(NPDATA, NPDATASetData),     KRT_METHOD(NPDATA, NPDATASetFormat),
      KRT_METHOD(NPDATA, NPDATAQueryFormat), KRT_METHOD(NPDATA, NPDATAQueryFile),
      KRT_METHOD(NPDATA, NPDATASetFileName), KRT_METHOD(NPDATA, NPDATAQueryData),
  };
  static KRTClass* cls = [] {
    KRTClass::Description d = Describe("NPDATA", NPHEADERNewClass(0, 0), M_VQANYNewClass(0, 0));
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    d.factory = &krtMakeInstance<NPDATA>;
    return krtRegisterClassOf<M_VQANY>(d);
  }();
  return cls;
}

KRTClass* SNPDATANewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static KRTClass* cls = [] {
    KRTClass::Description d = Describe("SNPDATA", NPDATANewClass(0, 0), M_VQANYNewClass(0, 0));
    d.factory = &krtMakeInstance<SNPDATA>;
    return krtRegisterClassOf<M_VQANY>(d);
  }();
  return cls;
}

KRTClass* NOTENewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {
      KRT_METHOD(NOTE, NOTEQueryFlags),     KRT_METHOD(NOTE, NOTESetFlags),
      KRT_METHOD(NOTE, NOTESetDateTime),    KRT_METHOD(NOTE, NOTEQueryDateTime),
      KRT_METHOD(NOTE, NOTEQueryId),        KRT_METHOD(NOTE, NOTESetId),
      KRT_METHOD(NOTE, NOTEQueryPartCount), KRT_METHOD(NOTE, NOTESetPartCount),
      KRT_METHOD(NOTE, NOTEAdoptHandle),
  };
  static const char* const kOverrides[] = {"VQOBJSave"};
  static KRTClass* cls = [] {
    KRTClass::Description d = Describe("NOTE", NPHEADERNewClass(0, 0), M_VQANYNewClass(0, 0));
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    d.overrides = kOverrides;
    d.overrideCount = 1;
    d.factory = &krtMakeInstance<NOTE>;
    return krtRegisterClassOf<M_VQANY>(d);
  }();
  return cls;
}

KRTClass* M_INDEXNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {KRT_METHOD(M_INDEX, INDEXCreate)};
  static KRTClass* cls = [] {
    KRTClass::Description d = Describe("M_INDEX", M_VQANYNewClass(0, 0), nullptr);
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    return krtRegisterClassOf<KRTClass>(d);
  }();
  return cls;
}

M_INDEX* INDEXNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {
      KRT_METHOD(INDEX, INDEXSetTypeCode),    KRT_METHOD(INDEX, INDEXQueryTypeCode),
      KRT_METHOD(INDEX, INDEXSetType),        KRT_METHOD(INDEX, INDEXQueryType),
      KRT_METHOD(INDEX, INDEXSetSubtype),     KRT_METHOD(INDEX, INDEXQuerySubtype),
      KRT_METHOD(INDEX, INDEXSetSize),        KRT_METHOD(INDEX, INDEXQuerySize),
      KRT_METHOD(INDEX, INDEXSetField),       KRT_METHOD(INDEX, INDEXQueryField),
      KRT_METHOD(INDEX, INDEXQueryTypeFlags), KRT_METHOD(INDEX, INDEXSetPartCount),
      KRT_METHOD(INDEX, INDEXQueryPartCount),
  };
  static M_INDEX* cls = [] {
    KRTClass::Description d = Describe("INDEX", VQOBJNewClass(0, 0), M_INDEXNewClass(0, 0));
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    d.factory = &krtMakeInstance<INDEX>;
    return krtRegisterClassOf<M_INDEX>(d);
  }();
  return cls;
}

M_INDEX* SINDEXNewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {KRT_METHOD(SINDEX, SINDEXSetFileName),
                                           KRT_METHOD(SINDEX, SINDEXQueryFileName)};
  static M_INDEX* cls = [] {
    KRTClass::Description d = Describe("SINDEX", INDEXNewClass(0, 0), M_INDEXNewClass(0, 0));
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    d.factory = &krtMakeInstance<SINDEX>;
    return krtRegisterClassOf<M_INDEX>(d);
  }();
  return cls;
}

KRTClass* HANDLENewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static const KRTMethodInfo kMethods[] = {
      KRT_METHOD(HANDLE, HANDLEQueryFileName),  KRT_METHOD(HANDLE, HANDLESetFileName),
      KRT_METHOD(HANDLE, HANDLEQueryState),     KRT_METHOD(HANDLE, HANDLECreatePart),
      KRT_METHOD(HANDLE, HANDLEQueryKind),      KRT_METHOD(HANDLE, HANDLEQueryParent),
      KRT_METHOD(HANDLE, HANDLEQueryPartCount), KRT_METHOD(HANDLE, HANDLEQueryPart),
  };
  static KRTClass* cls = [] {
    KRTClass::Description d = Describe("HANDLE", VQOBJNewClass(0, 0), M_VQANYNewClass(0, 0));
    d.methods = kMethods;
    d.methodCount = KRT_COUNT(kMethods);
    d.factory = []() noexcept -> KRTObject* {
      return new (std::nothrow) HANDLE(nullptr, -1, nullptr);
    };
    return krtRegisterClassOf<M_VQANY>(d);
  }();
  return cls;
}

}  // namespace mimeburst
