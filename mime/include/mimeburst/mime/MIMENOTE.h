// MIMENOTE: the subclass of MIME through which a whole note file is parsed into
// the store with one call. It keeps the note's index and overrides nine MIME
// methods, each running the MIME version and then (most of them) logging the
// value at level 3 to the source "MIMENOTE".
#pragma once

#include <cstdint>

#include "mimeburst/mime/MIME.h"

namespace mimeburst {

class MIMENOTE : public MIME {
 public:
  MIMENOTE() noexcept = default;
  ~MIMENOTE() override = default;

  // New methods, after the 35 of MIME.
  virtual INDEX* MIMENOTEQueryIndex(Environment* ev) noexcept;
  // Stores the pointer only; nothing in the class frees the index.
  virtual long MIMENOTESetIndex(Environment* ev, INDEX* index) noexcept;

  // Overrides, in this order.
  long MIMEProcessVersion(Environment* ev, const char* value) noexcept override;
  long MIMEProcessFrom(Environment* ev, const char* value) noexcept override;
  long MIMEProcessTo(Environment* ev, const char* value) noexcept override;
  long MIMEProcessDate(Environment* ev, const char* value) noexcept override;
  long MIMEProcessSubject(Environment* ev, const char* value) noexcept override;
  long MIMEProcessContentType(Environment* ev, NPHEADER* header, const char* value,
                              const char* type, const char* subtype) noexcept override;
  long MIMEProcessBoundary(Environment* ev, NPHEADER* header,
                           const char* boundary) noexcept override;
  long MIMEProcessBodyPart(Environment* ev, NPDATA* part, const char* bodyPartFile,
                           int32_t announce) noexcept override;
  // Also shares this object's index with the target (which must be a MIMENOTE).
  long MIMECopyObject(Environment* ev, NPHEADER* header, MIME* target) noexcept override;

 protected:
  INDEX* index = nullptr;  // not owned
};

// Registers MIMENOTE (after MIME) once; returns its class object, made by M_MIME.
M_MIME* MIMENOTENewClass(int majorVersion, int minorVersion) noexcept;

struct MIMENOTEClassDataStructure {
  M_MIME* classObject;
  long MIMENOTEQueryIndexToken;
  long MIMENOTESetIndexToken;
};
struct MIMENOTECClassDataStructure {
  KRTClass* parentClass;   // MIME
  long instanceDataToken;  // offset of the `index` field
};
extern MIMENOTEClassDataStructure MIMENOTEClassData;
extern MIMENOTECClassDataStructure MIMENOTECClassData;

// Parses the note file `path` into `note` through a MIMENOTE object. Uses the
// note's index (its parent) or makes one for the call. Returns the number of
// body parts the message has (also past 32767, and past the store's part
// limit, beyond which the note holds no part), 0 for an invalid note or a file
// that cannot be opened.
int32_t MIMENOTEParse(NOTE* note, const char* path, int32_t announce) noexcept;

}  // namespace mimeburst
