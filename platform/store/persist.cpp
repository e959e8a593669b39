// Persistence of notes: saving (bursting) a note into the store and reading a
// stored note back.
#include "store/store.h"

// Interim: counts the save; the burst and the database come with the store's
// persistence.
long NOTE::VQOBJSave(Environment* ev) noexcept {
  (void)ev;
  ++saveCount_;
  return 0;
}

NOTE* SSESSION::MailStoreOpenNote(Environment* ev, long id) noexcept {
  (void)ev;
  (void)id;
  return nullptr;
}

#include "store/catalog.h"

long MailStoreListNotes(Environment* ev, SSESSION* session,
                        void (*fn)(const StoreNoteSummary* note, void* context),
                        void* context) noexcept {
  (void)ev;
  (void)session;
  (void)fn;
  (void)context;
  return 0;
}
