// The objects of a parsed message: headers with numbered fields and lists,
// attribute/value items and lists, addresses, the data of note parts, notes,
// indexes and handles. They hold what a parse finds and need no store: the
// store (mimeburst/store/store.h) keeps them on disk, and a note it keeps saves
// through it (NoteKeeper).
//
// Texts given to these objects are copied; texts returned by queries are the
// object's own (valid until the object changes or is freed) unless said
// otherwise. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mimeburst/base/base.h"
#include "mimeburst/krt/krt.h"

namespace mimeburst {

class NOTE;
class NPHEADER;
class OBJSTATE;
class AVP;
class AVPSTR;
class AVPLIST;
class INDEX;
class NPDATA;

// True for a plain file name: not empty, "." or "..", and without '/', '\',
// control characters or DEL. A name taken from a message passes this before it
// is looked for in a directory.
bool IsPlainFileName(const char* name) noexcept;

// ---------------------------------------------------------------------------
// Attribute/value items and lists.
class AVP : public VQOBJ {
 public:
  explicit AVP(const char* name = nullptr) noexcept;
  ~AVP() override;
  const char* AVPQueryName(Environment* ev) noexcept;
  long AVPSetName(Environment* ev, const char* name) noexcept;

 private:
  char* name_ = nullptr;  // owned
};

class AVPSTR : public AVP {
 public:
  AVPSTR(const char* name = nullptr, const char* value = nullptr) noexcept;
  ~AVPSTR() override;
  const char* AVPSTRQueryValue(Environment* ev) noexcept;
  long AVPSTRSetValue(Environment* ev, const char* value) noexcept;

 private:
  char* value_ = nullptr;  // owned
};

class M_AVPSTR : public M_VQANY {
 public:
  using M_VQANY::M_VQANY;
  // A new item (the caller owns it until it is added to a list), or null.
  virtual AVPSTR* AVPSTRCreate(Environment* ev, const char* name, const char* value) noexcept;
};
M_AVPSTR* AVPSTRNewClass(int majorVersion, int minorVersion) noexcept;
KRTClass* M_AVPSTRNewClass(int majorVersion, int minorVersion) noexcept;
KRTClass* AVPNewClass(int majorVersion, int minorVersion) noexcept;

// A list of items (AVP objects, or VQADDR objects in the address lists). The list
// owns its items. Items are linked through VQOBJ::vqListNext, so walking is O(1)
// a step and appending is O(1).
class AVPLIST : public VQOBJ {
 public:
  AVPLIST() noexcept = default;
  ~AVPLIST() override;
  // The first AVP whose name equals `name` without regard to case, or null.
  AVP* AVPLISTFind(Environment* ev, const char* name) noexcept;
  // Takes ownership; 0. -1 for a null item or one that is in a list already
  // (the caller keeps it then).
  long AVPLISTAppend(Environment* ev, VQOBJ* item) noexcept;
  VQOBJ* AVPLISTQueryFirst(Environment* ev) noexcept {
    (void)ev;
    return first_;
  }
  long AVPLISTQueryCount(Environment* ev) noexcept {
    (void)ev;
    return count_;
  }
  void AVPLISTClear(Environment* ev) noexcept;

 private:
  VQOBJ* first_ = nullptr;  // owned chain
  VQOBJ* last_ = nullptr;
  long count_ = 0;
};

// An address of an address list.
class VQADDR : public VQOBJ {
 public:
  // Any part may be null. `raw` alone: an address kept as the text written.
  VQADDR(const char* displayName, const char* local, const char* domain, const char* raw) noexcept;
  ~VQADDR() override;
  // New text (the caller frees it): "Display Name" <local@domain>, local@domain,
  // or the raw text.
  char* VQADDRQueryText(Environment* ev) noexcept;
  const char* VQADDRQueryDisplayName(Environment* ev) noexcept;
  const char* VQADDRQueryLocal(Environment* ev) noexcept;
  const char* VQADDRQueryDomain(Environment* ev) noexcept;
  const char* VQADDRQueryRaw(Environment* ev) noexcept;
  // The display name with its RFC 2047 encoded words decoded to UTF-8, kept
  // beside the display name as written; null when never set. A copy is kept;
  // null clears. 0, or -1 when memory ran out.
  long VQADDRSetDecodedDisplayName(Environment* ev, const char* name) noexcept;
  const char* VQADDRQueryDecodedDisplayName(Environment* ev) noexcept;

 private:
  char* decodedDisplay_ = nullptr;
  char* display_ = nullptr;
  char* local_ = nullptr;
  char* domain_ = nullptr;
  char* raw_ = nullptr;
};

// Parses an RFC 5322 address list (AddressParseList of the base services) and
// appends one VQADDR object per address to list `kind` of the header (1 From,
// 2 To, 3 Cc, 4 Bcc, 6 Reply-To). What cannot be parsed is kept as one address
// holding the raw text; a text that yields no address (an empty group) is kept
// the same way. Every call adds at least one address. Returns the number added
// (0, adding nothing, for a null note or a kind outside 1 to 6).
int32_t AddressParseRFC822(NPHEADER* note, int32_t kind, const char* text) noexcept;

// ---------------------------------------------------------------------------
// The numbers that cross the store's interface. They are those the interfaces
// define; the names only say what each one is.

// Text fields of a header (NPHEADERSetField, NPHEADERQueryField). 5 and 9 are
// not used.
constexpr long kFieldType = 0;         // content type ("text")
constexpr long kFieldSubtype = 1;      // content subtype ("plain")
constexpr long kFieldContentId = 2;    // Content-ID
constexpr long kFieldDescription = 3;  // Content-Description
constexpr long kFieldEncoding = 4;     // Content-Transfer-Encoding
constexpr long kFieldSubject = 6;      // Subject
constexpr long kFieldSensitivity = 7;  // Sensitivity text
constexpr long kFieldImportance = 8;   // Importance text
constexpr long kFieldFullHeader = 10;  // the whole header as read
constexpr long kFieldUnknown = 11;     // the fields no handler knows

// Lists of a header (NPHEADERAddItem, NPHEADERQueryList, ...). The address
// lists' numbers are also the address kinds of AddressParseRFC822. 5 is not
// used.
constexpr long kListParameters = 0;  // Content-Type parameters (AVPSTR)
constexpr long kListFrom = 1;        // From addresses (VQADDR)
constexpr long kListTo = 2;
constexpr long kListCc = 3;
constexpr long kListBcc = 4;
constexpr long kListReplyTo = 6;

// The date kind of NOTESetDateTime/NOTEQueryDateTime: the Date: field.
constexpr long kDateKindDateField = 1;

// SESSIONNotify: a new index was made for a note (its one object is the index).
constexpr long kNotifyNewIndex = 160;

// ---------------------------------------------------------------------------
// What a parse finds wrong in a message and repairs, so that a caller can
// tell a clean message from a repaired one without reading the log. A note
// carries those of its header and of its body as a whole, each part (and
// each container) its own. Each has a short name that stays as it is: the
// records and the tool's JSON carry the names.
enum MessageDefect : uint32_t {
  // "no-close-delimiter": a multipart body ended without its close delimiter.
  kDefectNoCloseDelimiter = 1u << 0,
  // "no-delimiter": no delimiter line of the boundary in the body, which was
  // read as one part.
  kDefectNoDelimiter = 1u << 1,
  // "boundary-refused": a boundary longer than a delimiter line may be was
  // taken as no boundary.
  kDefectBoundaryRefused = 1u << 2,
  // "header-not-ended": a header ended at a delimiter line or at the end of
  // the input, with no blank line to end it.
  kDefectHeaderNotEnded = 1u << 3,
  // "base64-skipped-characters": characters outside the base64 alphabet
  // (white space aside) were skipped.
  kDefectBase64Skipped = 1u << 4,
  // "base64-cut-group": the last group of base64 was cut short; the bytes it
  // completes were kept.
  kDefectBase64CutGroup = 1u << 5,
  // "bare-cr": a CR that no LF follows in the text as received.
  kDefectBareCr = 1u << 6,
  // "unknown-charset": a charset that cannot be converted (a part's charset
  // parameter, an encoded word of the header).
  kDefectUnknownCharset = 1u << 7,
};
constexpr int kDefectCount = 8;

// The name of one defect bit, null for anything else.
const char* DefectName(uint32_t defect) noexcept;
// The bit of a name (`length` bytes), 0 for a name that is none.
uint32_t DefectFromName(const char* name, size_t length) noexcept;

// ---------------------------------------------------------------------------
// A header: numbered text fields and numbered lists.
//   fields: 0 type, 1 subtype, 2 content ID, 3 description, 4 transfer encoding,
//           6 subject, 7 sensitivity, 8 importance, 10 full header, 11 unknown fields
//   lists:  0 Content-Type parameters (AVPSTR), 1 From, 2 To, 3 Cc, 4 Bcc,
//           6 Reply-To (VQADDR)
class NPHEADER : public VQOBJ {
 public:
  static constexpr int kFieldCount = 12;
  static constexpr int kListCount = 7;

  NPHEADER() noexcept = default;
  ~NPHEADER() override;

  // Keeps a copy; a null text clears the field, which then reads as never set.
  virtual long NPHEADERSetField(Environment* ev, long field, const char* text) noexcept;
  // Appends to a field (null field: as set). Not used by the parser's contract;
  // offered so that long accumulations need not be rebuilt.
  virtual long NPHEADERAppendField(Environment* ev, long field, const char* text) noexcept;
  // The field's text, or null when never set (or the number is out of range).
  virtual const char* NPHEADERQueryField(Environment* ev, long field) noexcept;
  // Length of a field's text, 0 when unset.
  virtual long NPHEADERQueryFieldLength(Environment* ev, long field) noexcept;
  // Appends the item (owned by the header from then on). 0, or -1 for a bad list
  // or an item already in a list, which then stays the caller's.
  virtual long NPHEADERAddItem(Environment* ev, long list, VQOBJ* item) noexcept;
  virtual VQOBJ* NPHEADERQueryFirstItem(Environment* ev, long list) noexcept;
  virtual VQOBJ* NPHEADERQueryNextItem(Environment* ev, long list, VQOBJ* item) noexcept;
  // Number of items, saturated at 32767.
  virtual int16_t NPHEADERQueryItemCount(Environment* ev, long list) noexcept;
  // The list itself (null for a number outside 0 to 6, and when memory for
  // the list cannot be had).
  virtual AVPLIST* NPHEADERQueryList(Environment* ev, long list) noexcept;

  // What a parse found wrong with the message (a note) or the part and
  // repaired: MessageDefect bits, 0 for a clean one.
  uint32_t NPHEADERQueryDefects(Environment* ev) noexcept {
    (void)ev;
    return defects_;
  }
  void NPHEADERAddDefects(Environment* ev, uint32_t defects) noexcept {
    (void)ev;
    defects_ |= defects;
  }
  void NPHEADERSetDefects(Environment* ev, uint32_t defects) noexcept {
    (void)ev;
    defects_ = defects;
  }
  // The records keep the defects of a header as its field row of this
  // number: their names, joined by ','.
  static constexpr long kRecordDefectsField = 16;

 private:
  // The list, made on first use when `make`: a part header uses one list of
  // the seven, and each list is an object of its own.
  AVPLIST* List(long list, bool make) noexcept;

  uint32_t defects_ = 0;

  // Owned texts, each behind its length and capacity (header.cpp); null
  // until set.
  char* fields_[kFieldCount] = {};
  AVPLIST* lists_[kListCount] = {};  // owned, null until used
};

// Data of a note part: a header and the data (a text, or the name of the file
// that holds it).
class NPDATA : public NPHEADER {
 public:
  NPDATA() noexcept = default;
  ~NPDATA() override;
  // The data is the `size` bytes at `data` (for format 1, the path of the file
  // that holds the part, with its NUL). A copy is kept.
  virtual long NPDATASetData(Environment* ev, long size, const char* data) noexcept;
  // 0 data in a buffer, 1 data in a file.
  virtual long NPDATASetFormat(Environment* ev, long format) noexcept;
  virtual long NPDATAQueryFormat(Environment* ev) noexcept;
  // The data's file name (format 1: the data text; null for format 0 without a
  // file) and its size: for a file, the file's size on disk; for a buffer, the
  // data size. `second` may be null and is set to 0.
  virtual const char* NPDATAQueryFile(Environment* ev, long* size, long* second) noexcept;
  // The data is now that file (format 1).
  virtual long NPDATASetFileName(Environment* ev, const char* path) noexcept;
  const char* NPDATAQueryData(Environment* ev, long* size) noexcept;
  // 1 when the data file holds the part's decoded bytes (its base64 or
  // quoted-printable text was decoded in place), 0 when it holds the bytes as
  // they stood in the message. The store's burst rewrite says "binary" only for
  // a decoded part.
  long NPDATAQueryDecoded(Environment* ev) noexcept {
    (void)ev;
    return decoded_;
  }
  long NPDATASetDecoded(Environment* ev, long decoded) noexcept {
    (void)ev;
    decoded_ = decoded;
    return 0;
  }

  // The part's place in the tree of the message, IMAP style: "1", "2", "2.1"
  // (the parts of a nested body number under their container). Null when
  // never set. A copy is kept; null clears. 0, or -1 when memory ran out.
  long NPDATASetSection(Environment* ev, const char* section) noexcept;
  const char* NPDATAQuerySection(Environment* ev) noexcept;
  // The value of the part header's Content-Disposition field as read
  // (`attachment; filename="a.pdf"`), null when the header has none.
  long NPDATASetDisposition(Environment* ev, const char* value) noexcept;
  const char* NPDATAQueryDisposition(Environment* ev) noexcept;
  // What the records keep of it: the disposition type in lower case
  // ("attachment", "inline"), and the part's file name in UTF-8 (the
  // disposition's filename, else the Content-Type name, decoded). Null when
  // absent.
  long NPDATASetDispositionType(Environment* ev, const char* type) noexcept;
  const char* NPDATAQueryDispositionType(Environment* ev) noexcept;
  long NPDATASetAttachmentName(Environment* ev, const char* name) noexcept;
  const char* NPDATAQueryAttachmentName(Environment* ev) noexcept;

  // The part's body as the message carried it, before any decoding: its
  // octets, the same with every bare LF counted as CR LF (the size an IMAP
  // server gives), and its lines (line feeds). -1 each when unknown.
  long NPDATASetEncodedShape(Environment* ev, long long octets, long long crlfOctets,
                             long long lines) noexcept;
  long long NPDATAQueryEncodedSize(Environment* ev) noexcept;
  long long NPDATAQueryEncodedCrlfSize(Environment* ev) noexcept;
  long long NPDATAQueryEncodedLines(Environment* ev) noexcept;
  // Fields of the part header that describe the part beyond its content
  // fields, kept as received (values unfolded): the Content-Disposition value
  // with its parameters, Content-Language, Content-Location and Content-MD5.
  // Null when the header has none. A copy is kept; null clears. 0, or -1 when
  // memory ran out.
  enum ShapeField : int {
    kShapeDisposition = 0,
    kShapeLanguage = 1,
    kShapeLocation = 2,
    kShapeMd5 = 3,
    kShapeFieldCount = 4
  };
  long NPDATASetShapeField(Environment* ev, int field, const char* text) noexcept;
  const char* NPDATAQueryShapeField(Environment* ev, int field) noexcept;
  // The records keep shape field F as the field row kRecordShapeField + F.
  static constexpr long kRecordShapeField = 12;

 private:
  char* data_ = nullptr;  // owned
  long dataSize_ = 0;
  long format_ = 0;
  long decoded_ = 0;
  char* section_ = nullptr;          // owned
  char* disposition_ = nullptr;      // owned
  char* dispositionType_ = nullptr;  // owned
  char* attachmentName_ = nullptr;   // owned
  long long encodedSize_ = -1;
  long long encodedCrlfSize_ = -1;
  long long encodedLines_ = -1;
  char** shapeFields_ = nullptr;  // owned, kShapeFieldCount texts; null until one is set
};

// The server's note part data class.
class SNPDATA : public NPDATA {
 public:
  SNPDATA() noexcept = default;
};

KRTClass* AVPLISTNewClass(int majorVersion, int minorVersion) noexcept;
KRTClass* VQADDRNewClass(int majorVersion, int minorVersion) noexcept;
KRTClass* NPHEADERNewClass(int majorVersion, int minorVersion) noexcept;
KRTClass* NPDATANewClass(int majorVersion, int minorVersion) noexcept;
KRTClass* SNPDATANewClass(int majorVersion, int minorVersion) noexcept;

// ---------------------------------------------------------------------------
// Which part files NOTEDropUnsavedPartFiles removes: those still in the
// process's temporary directory, or all those that are not beside the note
// file (every one, when the note has no file).
enum class UnsavedPartFiles { kInTempDir, kNotBesideNote };

// A stored message. A note is a header; its children are the indexes of its
// parts (each index's first child is the part's data).
class NOTE : public NPHEADER {
 public:
  NOTE() noexcept = default;
  ~NOTE() override;

  virtual uint32_t NOTEQueryFlags(Environment* ev) noexcept;
  virtual long NOTESetFlags(Environment* ev, uint32_t flags) noexcept;
  // kind 1: the Date: field.
  virtual long NOTESetDateTime(Environment* ev, long kind, const DATETIME* dt) noexcept;
  virtual long NOTEQueryDateTime(Environment* ev, long kind, DATETIME* dt) noexcept;
  // Removes those files of the note's parts that were never taken into the
  // store (see UnsavedPartFiles); the parts keep their file names. `removed`,
  // when not null, is called with each file removed.
  void NOTEDropUnsavedPartFiles(Environment* ev, UnsavedPartFiles which,
                                void (*removed)(const char* file) = nullptr) noexcept;
  // Store id (the number of its file name), 0 for a note outside a store.
  long NOTEQueryId(Environment* ev) noexcept;
  void NOTESetId(Environment* ev, long id) noexcept;
  // The number of parts recorded by the last parse (INDEXSetPartCount), or -1.
  long NOTEQueryPartCount(Environment* ev) noexcept;
  void NOTESetPartCount(Environment* ev, long count) noexcept;
  // Set by a parse that could not read or write the note completely (a failed
  // read, a full disk): the records in memory then describe only part of the
  // note, and VQOBJSave refuses to write them over the stored note. The next
  // parse that completes clears it.
  long NOTEQueryIncomplete(Environment* ev) noexcept {
    (void)ev;
    return incomplete_;
  }
  void NOTESetIncomplete(Environment* ev, long incomplete) noexcept {
    (void)ev;
    incomplete_ = incomplete;
  }
  // Set by a parse: the note's parts are those that a parse of its note file
  // gave, not yet saved. The save of such a note removes a part file of the
  // previous records only where the parse gave its bytes back, so that a note
  // file that no longer reads as it was written cannot take the stored parts
  // with it. A save that completes clears it.
  long NOTEQueryParsed(Environment* ev) noexcept {
    (void)ev;
    return parsed_;
  }
  void NOTESetParsed(Environment* ev, long parsed) noexcept {
    (void)ev;
    parsed_ = parsed;
  }

  // 1 when the note file holds more than the records: the note has more parts
  // than the store's part limit (MailStoreSetPartLimit), so only the first
  // parts have files and records, or its records may hold header texts cut to
  // the header limit (MailStoreSetHeaderLimit). No save then rewrites the note
  // file in burst form (that would lose the rest). Set by a save over the part
  // limit, by a parse that held the note's header only up to the header
  // limit, and by MailStoreOpenNote for a note stored so or with a text of the
  // length the header limit cuts to.
  long NOTEQueryWholeNoteFile(Environment* ev) noexcept {
    (void)ev;
    return wholeNoteFile_;
  }
  void NOTESetWholeNoteFile(Environment* ev, long whole) noexcept {
    (void)ev;
    wholeNoteFile_ = whole;
  }
  // 1 for a note whose records were rebuilt from a burst note of an older
  // form, which kept less of the message (docs/store.md); set by
  // MailStoreOpenNote.
  long NOTEQueryOlderForm(Environment* ev) noexcept {
    (void)ev;
    return olderForm_;
  }
  void NOTESetOlderForm(Environment* ev, long older) noexcept {
    (void)ev;
    olderForm_ = older;
  }

  // Persists the note through its keeper (NoteKeeper): the store bursts it
  // (part files moved beside the note, the note file rewritten in burst form,
  // the records written to the database). 0 on success, else an error code; a
  // failure leaves the previous state intact. Without a keeper: 0.
  long VQOBJSave(Environment* ev) noexcept override;

  // Owns a handle (the note's handle from the store), which also becomes the
  // note's handle (VQOBJSetHandle); freed with the note.
  void NOTEAdoptHandle(Environment* ev, HANDLE* handle) noexcept;

  // The subject (field 6) with its RFC 2047 encoded words decoded to UTF-8,
  // kept beside the subject as written; null when never set. A copy is kept;
  // null clears. 0, or -1 when memory ran out.
  long NOTESetDecodedSubject(Environment* ev, const char* subject) noexcept;
  const char* NOTEQueryDecodedSubject(Environment* ev) noexcept;

  // The SHA-256 (64 hex digits) and size of the bytes the note was imported
  // from, recorded with the note's records by its next save, in the same
  // transaction (the index's `contents`, by which an import finds a message
  // the store holds: MailStoreFindContent). A copy is kept; null clears. 0,
  // or -1 when memory ran out. The query gives null when none is set.
  long NOTESetContentDigest(Environment* ev, const char* sha256, long long size) noexcept;
  const char* NOTEQueryContentDigest(Environment* ev, long long* size) noexcept;

  // The Content-Type of the note's own header, kept before a parse gives a
  // note of one part that part's type, subtype and charset: the records keep
  // what the header says. NOTEKeepHeaderType copies fields 0 and 1 and the
  // charset parameter as they are now (only the first call of a note keeps
  // them); NOTEQueryHeaderType gives them back, false when nothing was kept
  // (the note's fields are its header's). *charset null: the header had no
  // charset parameter. 0, or -1 when memory ran out.
  long NOTEKeepHeaderType(Environment* ev) noexcept;
  bool NOTEQueryHeaderType(Environment* ev, const char** type, const char** subtype,
                           const char** charset) noexcept;

  // The containers of the note's body: the multipart parts inside it, whose
  // parts follow them (the note's own multipart body is the note). Each is a
  // part object with the container's header fields, parameters, section and
  // shape fields, and no data; in the order of the message. A parse hands
  // them on; the records keep them. NOTEAdoptContainer takes the object (0),
  // or leaves it the caller's (-1, memory ran out).
  long NOTEAdoptContainer(Environment* ev, NPDATA* container) noexcept;
  long NOTEQueryContainerCount(Environment* ev) noexcept;
  NPDATA* NOTEQueryContainer(Environment* ev, long i) noexcept;
  void NOTEClearContainers(Environment* ev) noexcept;

 private:
  uint32_t flags_ = 0;
  DATETIME date_ = {};
  long id_ = 0;
  long partCount_ = -1;
  long incomplete_ = 0;
  long parsed_ = 0;
  long wholeNoteFile_ = 0;
  long olderForm_ = 0;
  HANDLE* ownedHandle_ = nullptr;
  char* decodedSubject_ = nullptr;
  char* contentDigest_ = nullptr;
  long long contentSize_ = 0;
  bool headerTypeKept_ = false;
  char* headerType_ = nullptr;  // owned, as the three below
  char* headerSubtype_ = nullptr;
  char* headerCharset_ = nullptr;
  NPDATA** containers_ = nullptr;  // owned, as each object in it
  long containerCount_ = 0;
  long containerCapacity_ = 0;
};
KRTClass* NOTENewClass(int majorVersion, int minorVersion) noexcept;

// ---------------------------------------------------------------------------
// An index: the store's description of a note or of one note part.
class INDEX : public VQOBJ {
 public:
  static constexpr int kFieldCount = 8;
  INDEX() noexcept = default;
  ~INDEX() override;
  virtual long INDEXSetTypeCode(Environment* ev, long code) noexcept;
  virtual long INDEXQueryTypeCode(Environment* ev) noexcept;
  virtual long INDEXSetType(Environment* ev, const char* type) noexcept;
  virtual const char* INDEXQueryType(Environment* ev) noexcept;
  virtual long INDEXSetSubtype(Environment* ev, const char* subtype) noexcept;
  virtual const char* INDEXQuerySubtype(Environment* ev) noexcept;
  virtual long INDEXSetSize(Environment* ev, long size) noexcept;
  virtual long INDEXQuerySize(Environment* ev) noexcept;
  // Field 3: the content ID. Null clears.
  virtual long INDEXSetField(Environment* ev, long field, const char* text) noexcept;
  virtual const char* INDEXQueryField(Environment* ev, long field) noexcept;
  // Four one-byte flags of the type code (IndexTypeCode2Flags).
  virtual uint32_t INDEXQueryTypeFlags(Environment* ev) noexcept;
  // Recorded also in the notes among its children.
  virtual long INDEXSetPartCount(Environment* ev, long count) noexcept;
  virtual long INDEXQueryPartCount(Environment* ev) noexcept;

 private:
  long typeCode_ = 255;
  char* type_ = nullptr;
  char* subtype_ = nullptr;
  char** fields_ = nullptr;  // owned, kFieldCount texts once one is set
  long size_ = 0;
  long partCount_ = -1;
};

// The server's index, with the file of its part.
class SINDEX : public INDEX {
 public:
  SINDEX() noexcept = default;
  ~SINDEX() override;
  virtual long SINDEXSetFileName(Environment* ev, const char* baseName) noexcept;
  virtual const char* SINDEXQueryFileName(Environment* ev) noexcept;

 private:
  char* fileName_ = nullptr;
};

class M_INDEX : public M_VQANY {
 public:
  using M_VQANY::M_VQANY;
  // A new index of this class (INDEX or SINDEX); the caller owns it.
  virtual INDEX* INDEXCreate(Environment* ev) noexcept;
};
M_INDEX* INDEXNewClass(int majorVersion, int minorVersion) noexcept;
M_INDEX* SINDEXNewClass(int majorVersion, int minorVersion) noexcept;
KRTClass* M_INDEXNewClass(int majorVersion, int minorVersion) noexcept;

// ---------------------------------------------------------------------------
// Store handles. A note handle names a note file; its part handles (made by
// HANDLECreatePart, owned by the note handle) name the files of its parts.
class OBJSTATE : public VQOBJ {
 public:
  explicit OBJSTATE(HANDLE* owner) noexcept : owner_(owner) {}
  // The full path of the handle's file, or null.
  const char* OBJSTATEQueryFileName(Environment* ev) noexcept;

 private:
  HANDLE* owner_;  // not owned
};

class HANDLE : public VQOBJ {
 public:
  // kind: 0 to 3 for a part (from the index's type flags), -1 for a note.
  HANDLE(const char* path, long kind, HANDLE* parent) noexcept;
  ~HANDLE() override;
  // Full path of the file (not to be freed).
  virtual const char* HANDLEQueryFileName(Environment* ev) noexcept;
  virtual long HANDLESetFileName(Environment* ev, const char* path) noexcept;
  // state 2: the state object, whose OBJSTATEQueryFileName gives the file name.
  // Owned by the handle, made on first use. Null for another state number, or
  // when memory for it cannot be had.
  virtual OBJSTATE* HANDLEQueryState(Environment* ev, long state) noexcept;
  // A new part handle under this note handle (owned by it).
  virtual HANDLE* HANDLECreatePart(Environment* ev, const char* path, long kind) noexcept;
  long HANDLEQueryKind(Environment* ev) noexcept;
  HANDLE* HANDLEQueryParent(Environment* ev) noexcept;
  long HANDLEQueryPartCount(Environment* ev) noexcept;
  HANDLE* HANDLEQueryPart(Environment* ev, long i) noexcept;

 private:
  char* path_ = nullptr;  // owned
  long kind_;
  HANDLE* parent_;             // not owned
  OBJSTATE* state_ = nullptr;  // owned; a part's handle seldom needs one
  HANDLE** parts_ = nullptr;   // owned
  long partCount_ = 0;
  long partCapacity_ = 0;
};
KRTClass* HANDLENewClass(int majorVersion, int minorVersion) noexcept;

// The kind of a part handle (HANDLECreatePart) from its index's type flags
// (INDEXQueryTypeFlags): 1 message or multipart, 2 text, 3 image, audio or
// video, 0 anything else.
long PartHandleKind(uint32_t typeFlags) noexcept;

// ---------------------------------------------------------------------------
// What keeps notes on disk does for them: the store library sets its keeper
// when it is first used, and a note then saves through it, and a parse reaches
// the session a note was given (VQOBJSetSession) through it. Without a keeper
// (a program that parses without a store) VQOBJSave of a note only counts the
// call and returns 0, as for a note that is no file of a store, a file is
// moved with a rename, and nothing is announced.
struct NoteKeeper {
  // The note's VQOBJSave, after the count: 0 on success, else an error code.
  long (*save)(Environment* ev, NOTE* note) noexcept;
  // The note is being freed: the keeper forgets what it knew of it.
  void (*release)(NOTE* note) noexcept;
  // Moves file `from` over `to` as the session's store moves a file (the
  // destination replaced only once complete); `session` may be null (the
  // calling thread's current store). 0, else an error code.
  long (*moveFile)(Environment* ev, SSESSION* session, const char* from, const char* to) noexcept;
  // Announces a new index to the session (its SESSIONNotify, kNotifyNewIndex).
  void (*announce)(Environment* ev, SSESSION* session, INDEX* index) noexcept;
};
// Sets the keeper (null: none); the object is the caller's and must live as
// long as notes are saved. Safe from any thread.
void NOTESetKeeper(const NoteKeeper* keeper) noexcept;
const NoteKeeper* NOTEQueryKeeper() noexcept;

}  // namespace mimeburst
