// The MIME class: the object that receives the results of a parse. The parse
// driver calls one method for every header field and every finished body part;
// the object records what it is given in the note object that it holds.
// Every method is overridable; a subclass chains to these versions with a
// qualified call (MIME::MIMEProcessFrom(ev, ...)).
//
// Class tree: MIME : VQOBJ : KRTObject, metaclass M_MIME : M_VQANY, version 0.0.
// Log messages go to the source "MIME". No method throws.
#pragma once

#include <cstdint>

#include "mimeburst/krt/krt.h"
#include "mimeburst/note/note.h"

namespace mimeburst {

class MIME : public VQOBJ {
 public:
  MIME() noexcept = default;
  // Does not touch the note.
  ~MIME() override;

  // The 35 methods, in the order of the class's method table.

  // 1. Frees the held note (if any) and holds `note` (may be null). Returns this.
  virtual MIME* MIMEInitialize(Environment* ev, NOTE* note) noexcept;
  // 2-13. Header-field handlers of the note; each returns 0.
  virtual long MIMEProcessVersion(Environment* ev, const char* value) noexcept;
  virtual long MIMEProcessFrom(Environment* ev, const char* value) noexcept;
  virtual long MIMEProcessTo(Environment* ev, const char* value) noexcept;
  virtual long MIMEProcessBcc(Environment* ev, const char* value) noexcept;
  virtual long MIMEProcessCc(Environment* ev, const char* value) noexcept;
  virtual long MIMEProcessDate(Environment* ev, const char* value) noexcept;
  virtual long MIMEProcessSubject(Environment* ev, const char* value) noexcept;
  virtual long MIMEProcessReplyTo(Environment* ev, const char* value) noexcept;
  virtual long MIMEProcessSensitivity(Environment* ev, const char* value) noexcept;
  virtual long MIMEProcessXSensitivity(Environment* ev, const char* value) noexcept;
  virtual long MIMEProcessImportance(Environment* ev, const char* value) noexcept;
  virtual long MIMEProcessXImportance(Environment* ev, const char* value) noexcept;
  // 14-18. Content fields of a given header (a note or a note part); each returns 0.
  // `type` and `subtype` are not read (callers pass null).
  virtual long MIMEProcessContentType(Environment* ev, NPHEADER* header, const char* value,
                                      const char* type, const char* subtype) noexcept;
  virtual long MIMEProcessBoundary(Environment* ev, NPHEADER* header,
                                   const char* boundary) noexcept;
  virtual long MIMEProcessContentDescription(Environment* ev, NPHEADER* header,
                                             const char* value) noexcept;
  virtual long MIMEProcessContentEncoding(Environment* ev, NPHEADER* header,
                                          const char* value) noexcept;
  virtual long MIMEProcessContentID(Environment* ev, NPHEADER* header, const char* value) noexcept;
  // 19. Decodes a finished body part file in place (unless the part says that
  // it holds decoded bytes already) and records the part in the store.
  virtual long MIMEProcessBodyPart(Environment* ev, NPDATA* part, const char* bodyPartFile,
                                   int32_t announce) noexcept;
  // 20. Appends the whole unknown field (name, colon, value) to field 11.
  virtual long MIMEProcessUnknownField(Environment* ev, const char* field) noexcept;
  // 21. A hook that records nothing.
  virtual long MIMEProcessDefault(Environment* ev, long number, const char* value) noexcept;
  // 22-25. New texts the caller frees: the first From / To address ("<nobody>"
  // when none), the date (null when none). The subject is the store's own text.
  virtual char* MIMEQueryFrom(Environment* ev) noexcept;
  virtual char* MIMEQueryTo(Environment* ev) noexcept;
  virtual char* MIMEQueryDate(Environment* ev) noexcept;
  virtual const char* MIMEQuerySubject(Environment* ev) noexcept;
  // 26. New text "type/subtype" the caller frees; null when the type is unset.
  virtual char* MIMEQueryContentType(Environment* ev, NPHEADER* header) noexcept;
  // 27-30. The store's own texts, null when absent.
  virtual const char* MIMEQueryBoundary(Environment* ev, NPHEADER* header) noexcept;
  virtual const char* MIMEQueryContentDescription(Environment* ev, NPHEADER* header) noexcept;
  virtual const char* MIMEQueryContentEncoding(Environment* ev, NPHEADER* header) noexcept;
  virtual const char* MIMEQueryContentID(Environment* ev, NPHEADER* header) noexcept;
  // 31.
  virtual NOTE* MIMEQueryNote(Environment* ev) noexcept;
  // 32-34. Plain setters; each returns 0.
  virtual long MIMESetContentType(Environment* ev, NPHEADER* header,
                                  const char* typeSubtype) noexcept;
  virtual long MIMESetContentEncoding(Environment* ev, NPHEADER* header,
                                      const char* encoding) noexcept;
  virtual long MIMESetContentID(Environment* ev, NPHEADER* header, const char* contentId) noexcept;
  // 35. Copies the header's type/subtype to the target object. Returns 0.
  virtual long MIMECopyObject(Environment* ev, NPHEADER* header, MIME* target) noexcept;

  // Root-class overrides: the dump heading and the instance-data dump.
  void krtDumpSelf(Environment* ev, long level) noexcept override;
  void krtDumpSelfInt(Environment* ev, long level) noexcept override;

 protected:
  NOTE* note = nullptr;  // owned only in that MIMEInitialize frees a held note
};

// Metaclass of MIME (and of MIMENOTE).
class M_MIME : public M_VQANY {
 public:
  using M_VQANY::M_VQANY;
  // A new object of this class object's class, initialised with `note`
  // (dispatched MIMEInitialize); null when memory cannot be had.
  virtual MIME* MIMECreate(Environment* ev, NOTE* note) noexcept;
};

// Registration (once, thread-safe); both return the class object. The library
// passes 0 and 0.
M_MIME* MIMENewClass(int majorVersion, int minorVersion) noexcept;
KRTClass* M_MIMENewClass(int majorVersion, int minorVersion) noexcept;

// Class data records, filled at registration.
constexpr int kMIMEMethodCount = 35;
struct MIMEClassDataStructure {
  M_MIME* classObject;
  long methodTokens[kMIMEMethodCount];  // position of each method in the table
};
struct MIMECClassDataStructure {
  KRTClass* parentClass;   // VQOBJ, for parent calls
  long instanceDataToken;  // offset of the instance data (the `note` field)
};
struct M_MIMEClassDataStructure {
  KRTClass* classObject;
  long MIMECreateToken;
};
struct M_MIMECClassDataStructure {
  KRTClass* parentClass;   // M_VQANY
  long instanceDataToken;  // no instance data: 0
};
extern MIMEClassDataStructure MIMEClassData;
extern MIMECClassDataStructure MIMECClassData;
extern M_MIMEClassDataStructure M_MIMEClassData;
extern M_MIMECClassDataStructure M_MIMECClassData;

}  // namespace mimeburst
