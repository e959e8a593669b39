// Reading back what the store holds for a note: its records (header fields,
// addresses, date, flags) and, per part, its type, parameters and transfer
// encoding, and the part's decoded bytes from its file.
//
//   part_records STORE ID      (ID: the store id, 1 for notes/01/00000001.msg)
//
// The note must have been saved before (examples/embed.cpp saves one).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mimeburst/base/base.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/store/store.h"

// Every name of the library lies in namespace mimeburst (docs/api.md).
using namespace mimeburst;

namespace {

// Reads a whole file of the store through the session. Returns false when it
// cannot be opened or read; the text is then what was read before.
bool ReadStoreFile(Environment* ev, SSESSION* session, const char* file, std::string* bytes) {
  long h = session->MailStoreOpen(ev, file, "rb");
  if (h == -1) return false;
  char buffer[64 * 1024];
  long n = 0;
  while ((n = session->MailStoreRead(ev, h, buffer, static_cast<long>(sizeof buffer), 0)) > 0)
    bytes->append(buffer, static_cast<size_t>(n));
  long readError = session->MailStoreQueryError(ev, h);
  long closeError = session->MailStoreClose(ev, h);
  return readError == 0 && closeError == 0;
}

// The first bytes of a part, with anything but printable ASCII as '.'.
std::string Preview(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && out.size() < 32; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
  }
  return out;
}

const char* Text(const char* s) { return s ? s : "(none)"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: part_records STORE ID\n");
    return 2;
  }
  char* end = nullptr;
  long id = strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || id <= 0) {
    fprintf(stderr, "part_records: '%s' is not a store id\n", argv[2]);
    return 2;
  }

  Environment* ev = krtGetGlobalEnvironment();
  MailStoreSetCurrent(argv[1]);
  SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(ev, 0);
  if (!session) return 1;
  // The note as the last save recorded it: the records come from the index
  // database, the part files are those beside the note file.
  NOTE* note = session->MailStoreOpenNote(ev, id);
  if (!note) {
    fprintf(stderr, "part_records: no note %ld in %s\n", id, argv[1]);
    krtFree(session);
    return 1;
  }

  // The note's own records. Texts of queries are the store's: not freed.
  printf("note %ld: %ld part(s)\n", note->NOTEQueryId(ev), note->NOTEQueryPartCount(ev));
  printf("  subject    %s\n", Text(note->NPHEADERQueryField(ev, kFieldSubject)));
  printf("  importance %s (flags 0x%x)\n", Text(note->NPHEADERQueryField(ev, kFieldImportance)),
         note->NOTEQueryFlags(ev));
  DATETIME date = {};
  char* dateText = nullptr;  // new text: ours to free
  if (note->NOTEQueryDateTime(ev, kDateKindDateField, &date) == 0 &&
      DateTimeToRFC822(&date, &dateText, 0) == 0)
    printf("  date       %s\n", dateText);
  free(dateText);
  const long addressLists[] = {kListFrom, kListTo, kListCc};
  const char* listNames[] = {"from", "to", "cc"};
  for (int l = 0; l < 3; ++l) {
    for (VQOBJ* item = note->NPHEADERQueryFirstItem(ev, addressLists[l]); item;
         item = note->NPHEADERQueryNextItem(ev, addressLists[l], item)) {
      auto* addr = dynamic_cast<VQADDR*>(item);
      if (!addr) continue;
      printf("  %-10s %s@%s\n", listNames[l], Text(addr->VQADDRQueryLocal(ev)),
             Text(addr->VQADDRQueryDomain(ev)));
    }
  }

  int status = 0;
  for (long i = 0; i < note->VQOBJQueryChildCount(ev); ++i) {
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(ev, i));
    auto* data = index ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev)) : nullptr;
    if (!data) continue;
    printf("part %ld: %s/%s, encoding %s\n", i + 1, Text(data->NPHEADERQueryField(ev, kFieldType)),
           Text(data->NPHEADERQueryField(ev, kFieldSubtype)),
           Text(data->NPHEADERQueryField(ev, kFieldEncoding)));
    // The Content-Type parameters, in the order the message gave them.
    for (VQOBJ* item = data->NPHEADERQueryFirstItem(ev, kListParameters); item;
         item = data->NPHEADERQueryNextItem(ev, kListParameters, item)) {
      auto* param = dynamic_cast<AVPSTR*>(item);
      if (param)
        printf("  param %s=%s\n", Text(param->AVPQueryName(ev)), Text(param->AVPSTRQueryValue(ev)));
    }
    // The part's file holds its decoded bytes when NPDATAQueryDecoded says
    // so (base64 and quoted-printable undone), else the bytes as they stood.
    long size = 0;
    const char* file = data->NPDATAQueryFile(ev, &size, nullptr);
    std::string bytes;
    if (!file || !ReadStoreFile(ev, session, file, &bytes)) {
      fprintf(stderr, "part_records: cannot read the file of part %ld\n", i + 1);
      status = 1;
      continue;
    }
    printf("  %zu bytes%s: %s\n", bytes.size(), data->NPDATAQueryDecoded(ev) ? ", decoded" : "",
           Preview(bytes).c_str());
  }

  krtFree(note);  // its parts and indexes go with it
  krtFree(session);
  return status;
}
