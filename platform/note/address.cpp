// Address lists of a header: the base layer reads the list, this side makes
// one VQADDR per address it hands over and appends it to the header's list.
#include <new>

#include "mimeburst/base/base.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/note/note.h"

namespace mimeburst {

namespace {

struct AddressTarget {
  NPHEADER* header;  // not owned
  int32_t kind;
};

bool AddToHeader(void* context, const AddressParts& parts) noexcept {
  auto* target = static_cast<AddressTarget*>(context);
  VQADDR* addr = new (std::nothrow) VQADDR(parts.displayName, parts.local, parts.domain, parts.raw);
  if (addr == nullptr) return false;
  if (target->header->NPHEADERAddItem(krtGetGlobalEnvironment(), target->kind, addr) != 0) {
    krtFree(addr);
    return false;
  }
  return true;
}

}  // namespace

int32_t AddressParseRFC822(NPHEADER* note, int32_t kind, const char* text) noexcept {
  // List 0 holds Content-Type parameters; an address must never land there.
  if (note == nullptr || kind < 1 || kind >= NPHEADER::kListCount) return 0;
  AddressTarget target{note, kind};
  return AddressParseList(text, AddToHeader, &target);
}

}  // namespace mimeburst
