// Reading a stored note back from its records: the note object with its
// header, and a part object for each part, whose bytes stay in the part file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "journal.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/query.h"
#include "mimeburst/store/store.h"
#include "persist_db.h"
#include "persist_save.h"
#include "storeutil.h"

namespace mimeburst {

namespace {

using persist::IndexConnection;
using persist::Stmt;

using persist::FullOrOlder;

bool ParseDateFields(const char* text, DATETIME* dt) {
  if (text == nullptr) return false;
  DATETIME d{};
  if (std::sscanf(text, "%d %d %d %d %d %d %d", &d.year, &d.month, &d.day, &d.hour, &d.minute,
                  &d.second, &d.zoneMinutes) != 7)
    return false;
  d.isSet = 1;
  *dt = d;
  return true;
}

// The header rows of one header (the note: part 0) into `h`.
void LoadHeader(Environment* ev, IndexConnection* db, long id, long part, NPHEADER* h) {
  Stmt fields(db, "SELECT field, value FROM fields WHERE note_id=?1 AND part=?2 ORDER BY field");
  fields.BindInt(1, id);
  fields.BindInt(2, part);
  auto* data = dynamic_cast<NPDATA*>(h);
  while (fields.Step() == persist::StepResult::kRow) {
    const long f = static_cast<long>(fields.ColumnInt(0));
    const long shape = f - NPDATA::kRecordShapeField;
    if (data != nullptr && shape >= 0 && shape < NPDATA::kShapeFieldCount) {
      data->NPDATASetShapeField(ev, static_cast<int>(shape), fields.ColumnText(1));
    } else if (f == NPHEADER::kRecordDefectsField) {
      const char* names = fields.ColumnText(1);
      h->NPHEADERSetDefects(ev, names != nullptr ? persist::DefectsOfNames(names) : 0);
    } else {
      h->NPHEADERSetField(ev, f, fields.ColumnText(1));
    }
  }
  M_AVPSTR* cls = AVPSTRNewClass(0, 0);
  Stmt params(db, "SELECT name, value FROM params WHERE note_id=?1 AND part=?2 ORDER BY seq");
  params.BindInt(1, id);
  params.BindInt(2, part);
  while (cls != nullptr && params.Step() == persist::StepResult::kRow) {
    AVPSTR* item = cls->AVPSTRCreate(ev, params.ColumnText(0), params.ColumnText(1));
    if (item != nullptr && h->NPHEADERAddItem(ev, kListParameters, item) != 0) krtFree(item);
  }
  // A database that could not be migrated (read only) may not have the
  // decoded display names yet: its addresses read without them.
  FullOrOlder query(db,
                    "SELECT list, display, local, domain, raw, display_decoded FROM addresses"
                    " WHERE note_id=?1 AND part=?2 ORDER BY list, seq",
                    "SELECT list, display, local, domain, raw FROM addresses"
                    " WHERE note_id=?1 AND part=?2 ORDER BY list, seq");
  const bool decoded = query.full();
  Stmt& addrs = query.get();
  addrs.BindInt(1, id);
  addrs.BindInt(2, part);
  while (addrs.Step() == persist::StepResult::kRow) {
    VQADDR* a = new (std::nothrow)
        VQADDR(addrs.ColumnText(1), addrs.ColumnText(2), addrs.ColumnText(3), addrs.ColumnText(4));
    if (a != nullptr && decoded) a->VQADDRSetDecodedDisplayName(ev, addrs.ColumnText(5));
    if (a != nullptr && h->NPHEADERAddItem(ev, static_cast<long>(addrs.ColumnInt(0)), a) != 0)
      krtFree(a);
  }
}

// True when a text of the header has the length that the header limit cuts a
// longer text to (the limit, or up to three bytes less at a character
// boundary).
bool MayHoldCutTexts(Environment* ev, NPHEADER* h, long limit) {
  auto cut = [limit](const char* text) {
    if (text == nullptr) return false;
    const auto n = static_cast<long>(std::strlen(text));
    return n <= limit && n >= limit - 3;
  };
  for (int f = 0; f < NPHEADER::kFieldCount; ++f)
    if (cut(h->NPHEADERQueryField(ev, f))) return true;
  for (int l = 0; l < NPHEADER::kListCount; ++l) {
    for (VQOBJ* it = h->NPHEADERQueryFirstItem(ev, l); it != nullptr;
         it = h->NPHEADERQueryNextItem(ev, l, it)) {
      if (auto* a = dynamic_cast<AVPSTR*>(it)) {
        if (cut(a->AVPQueryName(ev)) || cut(a->AVPSTRQueryValue(ev))) return true;
      } else if (auto* v = dynamic_cast<VQADDR*>(it)) {
        if (cut(v->VQADDRQueryDisplayName(ev)) || cut(v->VQADDRQueryLocal(ev)) ||
            cut(v->VQADDRQueryDomain(ev)) || cut(v->VQADDRQueryRaw(ev)))
          return true;
      }
    }
  }
  return false;
}

// The note's own records: its row's flags, date and part count, its header,
// its decoded subject and the form it was rebuilt from.
void LoadNoteRow(Environment* ev, IndexConnection* db, long id, Stmt& row, NOTE* note) {
  note->NOTESetFlags(ev, static_cast<uint32_t>(row.ColumnInt(1)));
  DATETIME dt{};
  if (ParseDateFields(row.ColumnText(2), &dt)) note->NOTESetDateTime(ev, kDateKindDateField, &dt);
  note->NOTESetPartCount(ev, static_cast<long>(row.ColumnInt(3)));
  LoadHeader(ev, db, id, 0, note);
  Stmt subject(db, "SELECT subject_decoded FROM notes WHERE id=?1");
  subject.BindInt(1, id);
  if (subject.ok() && subject.Step() == persist::StepResult::kRow)
    note->NOTESetDecodedSubject(ev, subject.ColumnText(0));
  // An index not migrated yet (read only) has no such column.
  Stmt older(db, "SELECT older_form FROM notes WHERE id=?1");
  older.BindInt(1, id);
  if (older.ok() && older.Step() == persist::StepResult::kRow)
    note->NOTESetOlderForm(ev, static_cast<long>(older.ColumnInt(0)));
}

// The note's parts from their records, each an index object over its data
// object, children of the note.
void LoadParts(Environment* ev, IndexConnection* db, long id, const std::string& noteDir,
               HANDLE* handle, NOTE* note) {
  M_INDEX* indexClass = SINDEXNewClass(0, 0);
  KRTClass* dataClass = SNPDATANewClass(0, 0);
  // A database of version 2 that could not be migrated (read only) has no
  // section, disposition or filename yet: its parts read without them.
  FullOrOlder query(db,
                    "SELECT part, file, size, type_code, type, subtype, content_id, decoded,"
                    " section, disposition, filename FROM parts WHERE note_id=?1 ORDER BY part",
                    "SELECT part, file, size, type_code, type, subtype, content_id, decoded"
                    " FROM parts WHERE note_id=?1 ORDER BY part");
  const bool names = query.full();
  Stmt& parts = query.get();
  // The body of each part as received; an index not migrated yet (read only)
  // has no such columns.
  Stmt encoded(db,
               "SELECT encoded_size, encoded_size_crlf, encoded_lines FROM parts"
               " WHERE note_id=?1 AND part=?2");
  parts.BindInt(1, id);
  while (indexClass != nullptr && dataClass != nullptr &&
         parts.Step() == persist::StepResult::kRow) {
    long number = static_cast<long>(parts.ColumnInt(0));
    const char* file = parts.ColumnText(1);
    // Beside the note file: in its note directory, or in notes/ itself for
    // a note of an older store.
    std::string path = noteDir + "/" + (file != nullptr ? file : "");
    SINDEX* index = dynamic_cast<SINDEX*>(indexClass->INDEXCreate(ev));
    SNPDATA* data = dynamic_cast<SNPDATA*>(dataClass->krtNewInstance(ev));
    if (index == nullptr || data == nullptr) {
      krtFree(index);
      krtFree(data);
      continue;
    }
    LoadHeader(ev, db, id, number, data);
    data->NPDATASetFileName(ev, path.c_str());
    data->NPDATASetDecoded(ev, parts.ColumnInt(7) != 0 ? 1 : 0);
    if (names) {
      data->NPDATASetSection(ev, parts.ColumnText(8));
      data->NPDATASetDispositionType(ev, parts.ColumnText(9));
      data->NPDATASetAttachmentName(ev, parts.ColumnText(10));
    }
    if (encoded.ok()) {
      encoded.Reset();
      encoded.BindInt(1, id);
      encoded.BindInt(2, number);
      if (encoded.Step() == persist::StepResult::kRow && !encoded.ColumnIsNull(0))
        data->NPDATASetEncodedShape(ev, encoded.ColumnInt(0), encoded.ColumnInt(1),
                                    encoded.ColumnInt(2));
    }
    long code = static_cast<long>(parts.ColumnInt(3));
    index->INDEXSetTypeCode(ev, code);
    index->INDEXSetType(ev, parts.ColumnText(4));
    index->INDEXSetSubtype(ev, parts.ColumnText(5));
    index->SINDEXSetFileName(ev, file);
    index->INDEXSetField(ev, 3, parts.ColumnText(6));
    index->INDEXSetSize(ev, static_cast<long>(parts.ColumnInt(2)));
    HANDLE* partHandle =
        handle->HANDLECreatePart(ev, path.c_str(), PartHandleKind(index->INDEXQueryTypeFlags(ev)));
    index->VQOBJSetParentHandle(ev, handle);
    data->VQOBJSetParentHandle(ev, handle);
    index->VQOBJSetHandle(ev, partHandle);
    data->VQOBJSetHandle(ev, partHandle);
    VQOBJ* child = data;
    index->VQOBJAddChildren(ev, 1, &child);
    child = index;
    note->VQOBJAddChildren(ev, 1, &child);
  }
}

// Fewer part records than parts (saved over the part limit: the note file
// keeps the whole message), or texts of the length the header limit cuts to
// (they may have been cut: the note file has them whole): either way a save
// of this object must not write the note file from what the records hold.
void MarkWholeNoteFile(Environment* ev, NOTE* note) {
  long recorded = note->VQOBJQueryChildCount(ev);
  bool whole = recorded > 0 && note->NOTEQueryPartCount(ev) > recorded;
  const long limit = MailStoreQueryHeaderLimit();
  for (long i = -1; !whole && limit > 0 && i < recorded; ++i) {
    VQOBJ* index = i < 0 ? nullptr : note->VQOBJQueryChild(ev, i);
    NPHEADER* h = i < 0 ? note
                        : dynamic_cast<NPHEADER*>(index != nullptr ? index->VQOBJQueryFirstChild(ev)
                                                                   : nullptr);
    whole = h != nullptr && MayHoldCutTexts(ev, h, limit);
  }
  if (whole) note->NOTESetWholeNoteFile(ev, 1);
}

}  // namespace

NOTE* SSESSION::MailStoreOpenNote(Environment* ev, long id) noexcept {
  const char* root = SSESSIONQueryRoot(ev);
  if (root == nullptr || id <= 0) return nullptr;
  int err = 0;
  IndexConnection* db = persist::OpenCatalog(root, false, &err);
  if (db == nullptr) {
    errno = err != 0 ? err : EIO;
    return nullptr;
  }
  std::string notesDir = std::string(root) + "/" + persist::kNotesDirName;
  persist::SettleJournalForRead(db, notesDir, id);

  Stmt row(db, "SELECT note_file, flags, date_fields, part_count FROM notes WHERE id=?1");
  row.BindInt(1, id);
  const persist::StepResult found = row.Step();
  if (found != persist::StepResult::kRow) {
    // No such note, or an index that cannot be read: the caller tells them
    // apart by errno.
    errno = found == persist::StepResult::kDone ? ENOENT : static_cast<int>(row.error());
    return nullptr;
  }
  const char* rel = row.ColumnText(0);
  std::string noteFile = std::string(root) + "/" + (rel != nullptr ? rel : "");

  KRTClass* noteClass = NOTENewClass(0, 0);
  NOTE* note = dynamic_cast<NOTE*>(noteClass != nullptr ? noteClass->krtNewInstance(ev) : nullptr);
  HANDLE* handle =
      note != nullptr ? new (std::nothrow) HANDLE(noteFile.c_str(), -1, nullptr) : nullptr;
  if (handle == nullptr) {
    krtFree(note);
    return nullptr;
  }
  note->NOTESetId(ev, id);
  note->NOTEAdoptHandle(ev, handle);
  LoadNoteRow(ev, db, id, row, note);
  // A part's file lies beside its note file.
  LoadParts(ev, db, id, storeutil::DirOf(noteFile), handle, note);
  MarkWholeNoteFile(ev, note);
  return note;
}

long MailStoreListNotes(Environment* ev, SSESSION* session,
                        void (*fn)(const StoreNoteSummary* note, void* context),
                        void* context) noexcept {
  return MailStoreListNotesWhere(ev, session, nullptr, fn, context);
}

}  // namespace mimeburst
