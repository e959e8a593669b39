// The base object of the store objects: session, handles, parent and children.
#include <cstdlib>

#include "mimeburst/krt/krt.h"

namespace mimeburst {

namespace {

constexpr long kDumpLevelCap = 39;  // deeper levels indent as this one
constexpr long kFirstChildCapacity = 4;

void Indent(long level) {
  for (long i = 0; i < level; ++i) krtPrintf("  ");
}

}  // namespace

VQOBJ::~VQOBJ() {
  // An object freed while still a child must not stay in its owner's array,
  // or the owner would free it a second time.
  if (owner_ != nullptr) owner_->DropChild(this);
  for (long i = 0; i < childCount_; ++i) {
    children_[i]->owner_ = nullptr;
    krtFree(children_[i]);
  }
  std::free(children_);
}

SSESSION* VQOBJ::VQOBJQuerySession(Environment* ev) noexcept {
  (void)ev;
  return session_;
}

long VQOBJ::VQOBJSetSession(Environment* ev, SSESSION* session) noexcept {
  (void)ev;
  session_ = session;
  return 0;
}

HANDLE* VQOBJ::VQOBJQueryHandle(Environment* ev) noexcept {
  (void)ev;
  return handle_;
}

long VQOBJ::VQOBJSetHandle(Environment* ev, HANDLE* handle) noexcept {
  (void)ev;
  handle_ = handle;
  return 0;
}

HANDLE* VQOBJ::VQOBJQueryParentHandle(Environment* ev) noexcept {
  (void)ev;
  return parentHandle_;
}

long VQOBJ::VQOBJSetParentHandle(Environment* ev, HANDLE* handle) noexcept {
  (void)ev;
  parentHandle_ = handle;
  return 0;
}

VQOBJ* VQOBJ::VQOBJQueryParent(Environment* ev) noexcept {
  (void)ev;
  return parent_;
}

long VQOBJ::VQOBJSetParent(Environment* ev, VQOBJ* parent) noexcept {
  (void)ev;
  parent_ = parent;
  return 0;
}

long VQOBJ::FindChild(const VQOBJ* obj) const noexcept {
  for (long i = 0; i < childCount_; ++i)
    if (children_[i] == obj) return i;
  return -1;
}

void VQOBJ::DropChild(VQOBJ* obj) noexcept {
  long i = FindChild(obj);
  if (i < 0) return;
  for (long j = i + 1; j < childCount_; ++j) children_[j - 1] = children_[j];
  --childCount_;
  obj->owner_ = nullptr;
}

bool VQOBJ::Reserve(long count) noexcept {
  if (count <= childCapacity_) return true;
  long capacity = childCapacity_ > 0 ? childCapacity_ : kFirstChildCapacity;
  while (capacity < count) capacity *= 2;
  void* grown = std::realloc(children_, static_cast<std::size_t>(capacity) * sizeof(VQOBJ*));
  if (grown == nullptr) return false;
  children_ = static_cast<VQOBJ**>(grown);
  childCapacity_ = capacity;
  return true;
}

// An object that owns this one (at any depth) cannot become its child: the two
// would free each other without end.
bool VQOBJ::IsOwnedBy(const VQOBJ* obj) const noexcept {
  for (const VQOBJ* up = owner_; up != nullptr; up = up->owner_)
    if (up == obj) return true;
  return false;
}

bool VQOBJ::CanAdopt(long count, VQOBJ* const* objects) const noexcept {
  if (count < 0 || (count > 0 && objects == nullptr)) return false;
  for (long i = 0; i < count; ++i)
    if (objects[i] != nullptr && IsOwnedBy(objects[i])) return false;
  return true;
}

bool VQOBJ::Adopt(VQOBJ* obj) noexcept {
  if (obj == nullptr || obj == this) return true;
  if (obj->owner_ == this) return true;  // a child once only
  if (IsOwnedBy(obj)) return false;
  if (!Reserve(childCount_ + 1)) return false;
  // An object has one owner: taking it moves it, so that it is freed once.
  if (obj->owner_ != nullptr) obj->owner_->DropChild(obj);
  children_[childCount_++] = obj;
  obj->owner_ = this;
  obj->parent_ = this;
  return true;
}

long VQOBJ::VQOBJAddChildren(Environment* ev, long count, VQOBJ** objects) noexcept {
  (void)ev;
  if (!CanAdopt(count, objects)) return -1;
  for (long i = 0; i < count; ++i)
    if (!Adopt(objects[i])) return -1;
  return 0;
}

long VQOBJ::VQOBJSetChildren(Environment* ev, long count, VQOBJ** objects) noexcept {
  (void)ev;
  if (!CanAdopt(count, objects)) return -1;
  if (!Reserve(count)) return -1;
  // Free the children that are not kept, from the end so that the array
  // shrinks without moving.
  for (long i = childCount_ - 1; i >= 0; --i) {
    VQOBJ* child = children_[i];
    bool kept = false;
    for (long j = 0; j < count && !kept; ++j) kept = objects[j] == child;
    if (kept) continue;
    DropChild(child);
    krtFree(child);
  }
  // The kept ones are adopted again in the order given.
  for (long i = 0; i < childCount_; ++i) children_[i]->owner_ = nullptr;
  childCount_ = 0;
  for (long i = 0; i < count; ++i)
    if (!Adopt(objects[i])) return -1;  // cannot happen: room reserved, no cycle
  return 0;
}

long VQOBJ::VQOBJRemoveChildren(Environment* ev, long count, VQOBJ** objects) noexcept {
  (void)ev;
  if (count < 0 || (count > 0 && objects == nullptr)) return -1;
  for (long i = 0; i < count; ++i)
    if (objects[i] != nullptr) DropChild(objects[i]);
  return 0;
}

VQOBJ* VQOBJ::VQOBJQueryFirstChild(Environment* ev) noexcept {
  (void)ev;
  return childCount_ > 0 ? children_[0] : nullptr;
}

long VQOBJ::VQOBJQueryChildCount(Environment* ev) noexcept {
  (void)ev;
  return childCount_;
}

VQOBJ* VQOBJ::VQOBJQueryChild(Environment* ev, long i) noexcept {
  (void)ev;
  return (i >= 0 && i < childCount_) ? children_[i] : nullptr;
}

long VQOBJ::VQOBJSave(Environment* ev) noexcept {
  (void)ev;
  ++saveCount_;
  return 0;
}

void VQOBJ::krtDumpSelfInt(Environment* ev, long level) noexcept {
  KRTObject::krtDumpSelfInt(ev, level);
  if (level > kDumpLevelCap) level = kDumpLevelCap;
  Indent(level);
  krtPrintf("//--- VQOBJ instance data:\n");
  Indent(level);
  krtPrintf("Session:      %p\n", static_cast<void*>(session_));
  Indent(level);
  krtPrintf("Handle:       %p\n", static_cast<void*>(handle_));
  Indent(level);
  krtPrintf("Parent:       %p\n", static_cast<void*>(parent_));
  Indent(level);
  krtPrintf("Children:     %ld\n", childCount_);
}

}  // namespace mimeburst
