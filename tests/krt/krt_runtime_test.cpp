// The object runtime: class registration, instance creation and dispatch, the
// dump output sink, and the ownership of children in the base object.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mimeburst/krt/krt.h"

using namespace mimeburst;

namespace {

// Output sink that collects everything written through the runtime.
struct Captured {
  std::string text;
  int calls = 0;
};

void CollectSink(const char* text, std::size_t len, void* context) {
  auto* c = static_cast<Captured*>(context);
  c->text.append(text, len);
  ++c->calls;
}

class SinkScope {
 public:
  SinkScope() { krtSetOutputSink(&CollectSink, &captured); }
  ~SinkScope() { krtSetOutputSink(nullptr, nullptr); }
  Captured captured;
};

std::atomic<int> destroyed{0};

// A store object that counts its destruction and overrides one method.
class Probe : public VQOBJ {
 public:
  ~Probe() override { ++destroyed; }
  long VQOBJSave(Environment* ev) noexcept override {
    (void)VQOBJ::VQOBJSave(ev);  // parent call: counts the save
    return 42;
  }
};

const KRTMethodInfo kProbeMethods[] = {{"ProbePing", "::Probe::ProbePing"},
                                       {"ProbePong", "::Probe::ProbePong"}};
const char* const kProbeOverrides[] = {"VQOBJSave"};

M_VQANY* ProbeNewClass() {
  static M_VQANY* cls = [] {
    KRTClass::Description d;
    d.name = "Probe";
    d.parent = VQOBJNewClass(0, 0);
    d.metaclass = M_VQANYNewClass(0, 0);
    d.majorVersion = 1;
    d.minorVersion = 2;
    d.methods = kProbeMethods;
    d.methodCount = 2;
    d.overrides = kProbeOverrides;
    d.overrideCount = 1;
    d.factory = &krtMakeInstance<Probe>;
    return krtRegisterClassOf<M_VQANY>(d);
  }();
  return cls;
}

}  // namespace

TEST(KrtRegistry, ClassObjectsDescribeTheirClass) {
  Environment* ev = krtGetGlobalEnvironment();
  M_VQANY* vq = VQOBJNewClass(0, 0);
  ASSERT_NE(vq, nullptr);
  EXPECT_EQ(vq, VQOBJNewClass(0, 0));
  EXPECT_STREQ(vq->krtQueryName(), "VQOBJ");
  EXPECT_EQ(vq->krtQueryParent(), KRTObjectNewClass(0, 0));
  EXPECT_EQ(vq->krtQueryMetaclass(), M_VQANYNewClass(0, 0));
  EXPECT_EQ(vq->krtGetClass(),
            M_VQANYNewClass(0, 0));  // a class object is an instance of its metaclass
  EXPECT_EQ(krtFindClass("VQOBJ"), vq);
  EXPECT_EQ(krtFindClass("NoSuchClass"), nullptr);
  EXPECT_EQ(krtFindClass(nullptr), nullptr);

  M_VQANY* probe = ProbeNewClass();
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->krtQueryMajorVersion(), 1);
  EXPECT_EQ(probe->krtQueryMinorVersion(), 2);
  EXPECT_EQ(probe->krtQueryMethodCount(), 2);
  EXPECT_STREQ(probe->krtQueryMethod(1)->descriptor, "::Probe::ProbePong");
  EXPECT_EQ(probe->krtQueryMethod(2), nullptr);
  EXPECT_STREQ(probe->krtQueryOverride(0), "VQOBJSave");
  EXPECT_EQ(probe->krtFindMethod("ProbePong"), 1);
  EXPECT_EQ(probe->krtFindMethod("::Probe::ProbePing"), 0);
  EXPECT_EQ(probe->krtFindMethod("VQOBJSave"), -1);  // an override, not a new method
  EXPECT_EQ(probe->krtIsDescendedFrom(vq), 1);
  EXPECT_EQ(probe->krtIsDescendedFrom(KRTObjectNewClass(0, 0)), 1);
  EXPECT_EQ(vq->krtIsDescendedFrom(probe), 0);
  EXPECT_EQ(M_VQANYNewClass(0, 0)->krtNewInstance(ev), nullptr);  // no factory: no instances
}

TEST(KrtRegistry, SecondRegistrationOfANameGivesTheFirst) {
  M_VQANY* first = ProbeNewClass();
  ASSERT_NE(first, nullptr);
  KRTClass::Description d;
  d.name = "Probe";
  KRTClass* again = krtRegisterClass(new KRTClass(d));  // destroyed by the registry
  EXPECT_EQ(again, first);
  EXPECT_EQ(krtRegisterClass(nullptr), nullptr);
}

TEST(KrtRegistry, ConcurrentFirstCallsRegisterOnce) {
  // A class registered for the first time by many threads at once.
  static const KRTMethodInfo kMethods[] = {{"RaceRun", "::Race::RaceRun"}};
  auto newClass = [] {
    static M_VQANY* cls = [] {
      KRTClass::Description d;
      d.name = "Race";
      d.parent = VQOBJNewClass(0, 0);
      d.methods = kMethods;
      d.methodCount = 1;
      d.factory = &krtMakeInstance<VQOBJ>;
      return krtRegisterClassOf<M_VQANY>(d);
    }();
    return cls;
  };
  std::vector<std::thread> threads;
  std::vector<KRTClass*> seen(8, nullptr);
  std::vector<KRTClass*> found(8, nullptr);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seen[static_cast<std::size_t>(i)] = newClass();
      found[static_cast<std::size_t>(i)] = krtFindClass("VQOBJ");
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], krtFindClass("Race"));
    EXPECT_EQ(found[static_cast<std::size_t>(i)], VQOBJNewClass(0, 0));
  }
}

TEST(KrtInstances, NewInstanceRecordsItsClassAndDispatchesOverrides) {
  Environment* ev = krtGetGlobalEnvironment();
  KRTObject* obj = ProbeNewClass()->krtNewInstance(ev);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->krtGetClass(), ProbeNewClass());
  auto* base = dynamic_cast<VQOBJ*>(obj);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->VQOBJSave(ev), 42);  // through the base: the override runs
  EXPECT_EQ(base->VQOBJSave(ev), 42);
  EXPECT_EQ(base->VQOBJQuerySaveCount(), 2);  // and its parent call ran each time
  int before = destroyed.load();
  krtFree(obj);
  EXPECT_EQ(destroyed.load(), before + 1);
  krtFree(nullptr);
}

TEST(KrtEnvironment, OneRecordPerThread) {
  Environment* mine = krtGetGlobalEnvironment();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine, krtGetGlobalEnvironment());
  EXPECT_EQ(mine->exceptionMajor, 0);
  Environment* other = nullptr;
  std::thread t([&] { other = krtGetGlobalEnvironment(); });
  t.join();
  EXPECT_NE(other, mine);
}

TEST(KrtOutput, PrintfAndPutCharGoToTheSink) {
  SinkScope scope;
  krtPrintf("%s=%d;", "level", 3);
  krtPutChar('x');
  krtPutChar('\n');
  std::string big(5000, 'a');  // longer than any fixed buffer of the formatter
  krtPrintf("[%s]", big.c_str());
  EXPECT_EQ(scope.captured.text, "level=3;x\n[" + big + "]");
  EXPECT_EQ(scope.captured.calls, 4);
}

TEST(KrtOutput, DumpOfABaseObject) {
  Environment* ev = krtGetGlobalEnvironment();
  VQOBJ* obj = static_cast<VQOBJ*>(VQOBJNewClass(0, 0)->krtNewInstance(ev));
  ASSERT_NE(obj, nullptr);
  VQOBJ* child = new VQOBJ;
  obj->VQOBJAddChildren(ev, 1, &child);
  char self[32];
  std::snprintf(self, sizeof self, "%p", static_cast<void*>(obj));
  {
    SinkScope scope;
    obj->krtDumpSelf(ev, 1);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(nullptr));
    std::string nullText = buf;
    EXPECT_EQ(scope.captured.text,
              std::string("  { VQOBJ object ") + self + "\n" + "    //--- VQOBJ instance data:\n" +
                  "    Session:      " + nullText + "\n" + "    Handle:       " + nullText + "\n" +
                  "    Parent:       " + nullText + "\n" + "    Children:     1\n" + "  }\n");
  }
  {
    // Deep levels indent the instance data as level 39.
    SinkScope scope;
    obj->krtDumpSelfInt(ev, 45);
    EXPECT_EQ(scope.captured.text.find("//---"), 78u);
  }
  krtFree(obj);
}

TEST(KrtChildren, OwnershipFollowsTheChildList) {
  Environment* ev = krtGetGlobalEnvironment();
  destroyed = 0;
  VQOBJ* owner = new VQOBJ;
  VQOBJ* kids[3] = {new Probe, new Probe, new Probe};
  ASSERT_EQ(owner->VQOBJAddChildren(ev, 3, kids), 0);
  EXPECT_EQ(owner->VQOBJQueryChildCount(ev), 3);
  EXPECT_EQ(owner->VQOBJQueryFirstChild(ev), kids[0]);
  EXPECT_EQ(kids[2]->VQOBJQueryParent(ev), owner);
  // Adding a child twice keeps one entry (it must be freed once).
  ASSERT_EQ(owner->VQOBJAddChildren(ev, 1, &kids[1]), 0);
  EXPECT_EQ(owner->VQOBJQueryChildCount(ev), 3);

  // Removing gives the object back without freeing it; its parent stays.
  ASSERT_EQ(owner->VQOBJRemoveChildren(ev, 1, &kids[0]), 0);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(owner->VQOBJQueryFirstChild(ev), kids[1]);
  EXPECT_EQ(kids[0]->VQOBJQueryParent(ev), owner);
  kids[0]->VQOBJSetParent(ev, nullptr);

  // Setting the children frees the ones not kept and keeps the order given.
  VQOBJ* fresh = new Probe;
  VQOBJ* next[2] = {fresh, kids[2]};
  ASSERT_EQ(owner->VQOBJSetChildren(ev, 2, next), 0);
  EXPECT_EQ(destroyed.load(), 1);  // kids[1]
  EXPECT_EQ(owner->VQOBJQueryChild(ev, 0), fresh);
  EXPECT_EQ(owner->VQOBJQueryChild(ev, 1), kids[2]);
  EXPECT_EQ(owner->VQOBJQueryChild(ev, 2), nullptr);

  // A child freed on its own leaves its owner's list.
  krtFree(fresh);
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(owner->VQOBJQueryChildCount(ev), 1);

  // A child added elsewhere moves: one owner, freed once.
  VQOBJ* other = new VQOBJ;
  ASSERT_EQ(other->VQOBJAddChildren(ev, 1, &kids[2]), 0);
  EXPECT_EQ(owner->VQOBJQueryChildCount(ev), 0);
  EXPECT_EQ(kids[2]->VQOBJQueryParent(ev), other);
  krtFree(owner);
  EXPECT_EQ(destroyed.load(), 2);
  krtFree(other);
  EXPECT_EQ(destroyed.load(), 3);
  krtFree(kids[0]);
  EXPECT_EQ(destroyed.load(), 4);

  EXPECT_EQ(VQOBJ().VQOBJAddChildren(ev, 2, nullptr), -1);
}

TEST(KrtChildren, AnOwnerCannotBecomeItsOwnDescendantsChild) {
  Environment* ev = krtGetGlobalEnvironment();
  VQOBJ* top = new VQOBJ;
  VQOBJ* mid = new VQOBJ;
  VQOBJ* low = new VQOBJ;
  top->VQOBJAddChildren(ev, 1, &mid);
  mid->VQOBJAddChildren(ev, 1, &low);
  VQOBJ* loop[2] = {new VQOBJ, top};
  EXPECT_EQ(low->VQOBJAddChildren(ev, 2, loop), -1);  // nothing of it is done
  EXPECT_EQ(low->VQOBJSetChildren(ev, 2, loop), -1);
  EXPECT_EQ(low->VQOBJQueryChildCount(ev), 0);
  EXPECT_EQ(mid->VQOBJSetChildren(ev, 1, &top), -1);
  EXPECT_EQ(mid->VQOBJQueryFirstChild(ev), low);     // the old children stay
  EXPECT_EQ(mid->VQOBJAddChildren(ev, 1, &mid), 0);  // itself: ignored
  EXPECT_EQ(mid->VQOBJQueryChildCount(ev), 1);
  krtFree(loop[0]);
  krtFree(top);  // frees mid and low once each (ASan checks)
}

TEST(KrtChildren, SessionAndHandlesAreNotOwned) {
  Environment* ev = krtGetGlobalEnvironment();
  VQOBJ obj;
  auto* fakeSession = reinterpret_cast<SSESSION*>(&obj);
  auto* fakeHandle = reinterpret_cast<HANDLE*>(&obj);
  obj.VQOBJSetSession(ev, fakeSession);
  obj.VQOBJSetHandle(ev, fakeHandle);
  obj.VQOBJSetParentHandle(ev, fakeHandle);
  EXPECT_EQ(obj.VQOBJQuerySession(ev), fakeSession);
  EXPECT_EQ(obj.VQOBJQueryHandle(ev), fakeHandle);
  EXPECT_EQ(obj.VQOBJQueryParentHandle(ev), fakeHandle);
  EXPECT_EQ(obj.VQOBJSave(ev), 0);
  EXPECT_EQ(obj.VQOBJQuerySaveCount(), 1);
  // Destruction must not touch them (ASan would see it).
}
