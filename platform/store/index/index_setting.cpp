// The settings that say where a store's index is and which node this process
// is: a PostgreSQL connection string per store root, and the node's name.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "mimeburst/store/catalog.h"
#include "persist_db.h"
#include "storeutil.h"

#ifdef MIME_WITH_LIBPQ
#include "pq_load.h"
#endif

namespace mimeburst {

namespace {

constexpr std::size_t kMaxNodeName = 64;
constexpr const char* kPartialCopyPrefix = ".tmp-";

struct Settings {
  std::mutex lock;
  std::map<std::string, std::string> index;  // root: connection string
  std::string node;
};

Settings& Get() {
  static Settings* s = new Settings;
  return *s;
}

// The root as the sessions keep it (a relative one made absolute as theirs).
std::string RootKey(const char* root) { return storeutil::StoreRoot(root); }

bool UsableNodeName(const char* name) {
  if (name == nullptr || *name == '\0' || std::strlen(name) > kMaxNodeName) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == '_'))
      return false;
  }
  return true;
}

// This machine's name as a node name: the host name, its characters that a
// node name cannot hold as '_'.
std::string HostNode() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  std::string name = host;
  if (name.size() > kMaxNodeName) name.resize(kMaxNodeName);
  for (char& c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == '_'))
      c = '_';
  return name;
}

#ifdef MIME_WITH_LIBPQ
// 0 when libpq reads the string and it names no password; else EINVAL with
// the reason logged (never the string itself: it may hold what it must not).
long CheckConnInfo(const char* conninfo) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo, &message);
  if (options == nullptr) {
    // libpq's reason quotes the string, password and all: it is not logged.
    MIME_LOG(persist::kSource, 5,
             "MailStoreSetIndex: the PostgreSQL connection string cannot be read (%s)",
             message != nullptr ? "libpq knows no such form" : "out of memory");
    PQfreemem(message);
    return EINVAL;
  }
  // The keywords whose values are secrets; a command line or an environment
  // variable shows them to every user of the machine.
  static const char* const kSecrets[] = {"password", "sslpassword", "oauth_client_secret"};
  const char* secret = nullptr;
  for (PQconninfoOption* o = options; o->keyword != nullptr && secret == nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    for (const char* k : kSecrets)
      if (std::strcmp(o->keyword, k) == 0) secret = k;
  }
  PQconninfoFree(options);
  if (secret != nullptr && std::strcmp(secret, "password") == 0) {
    MIME_LOG(persist::kSource, 5,
             "MailStoreSetIndex: the PostgreSQL connection string holds a password; give it in "
             "PGPASSFILE or ~/.pgpass instead, or use a peer login over the server's socket");
    return EINVAL;
  }
  if (secret != nullptr) {
    MIME_LOG(persist::kSource, 5,
             "MailStoreSetIndex: the PostgreSQL connection string holds a password (%s); give "
             "it in a service file (PGSERVICEFILE, ~/.pg_service.conf) instead",
             secret);
    return EINVAL;
  }
  return 0;
}
#endif

}  // namespace

namespace persist {

std::string IndexConnInfo(const std::string& root) {
  Settings& s = Get();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.index.find(RootKey(root.c_str()));
  return it != s.index.end() ? it->second : std::string();
}

std::string NodeName() {
  Settings& s = Get();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.node.empty()) s.node = HostNode();
  return s.node;
}

std::string PartialCopyPrefix(bool shared) {
  std::string prefix = kPartialCopyPrefix;
  if (shared) prefix += NodeName() + "-";
  return prefix;
}

}  // namespace persist

long MailStoreSetIndex(const char* root, const char* conninfo) noexcept {
  if (root == nullptr || *root == '\0') return EINVAL;
  STORE_TRY {
    const std::string key = RootKey(root);
    if (conninfo == nullptr || *conninfo == '\0') {
      Settings& s = Get();
      std::lock_guard<std::mutex> g(s.lock);
      s.index.erase(key);
      return 0;
    }
#ifdef MIME_WITH_LIBPQ
    if (!persist::pg::LoadLibpq("MailStoreSetIndex: the PostgreSQL index")) return ELIBACC;
    if (long rc = CheckConnInfo(conninfo); rc != 0) return rc;
    Settings& s = Get();
    std::lock_guard<std::mutex> g(s.lock);
    s.index[key] = conninfo;
    return 0;
#else
    MIME_LOG(persist::kSource, 5,
             "MailStoreSetIndex: this build has no PostgreSQL index (built without libpq)");
    return ENOTSUP;
#endif
  }
  STORE_CATCH_BAD_ALLOC { return ENOMEM; }
}

bool MailStoreIndexIsShared(const char* root) noexcept {
  if (root == nullptr) return false;
  STORE_TRY { return !persist::IndexConnInfo(root).empty(); }
  STORE_CATCH_BAD_ALLOC { return false; }
}

long MailStoreSetNode(const char* name) noexcept {
  if (!UsableNodeName(name)) return EINVAL;
  STORE_TRY {
    Settings& s = Get();
    std::lock_guard<std::mutex> g(s.lock);
    s.node = name;
    return 0;
  }
  STORE_CATCH_BAD_ALLOC { return ENOMEM; }
}

const char* MailStoreQueryNode() noexcept {
  // The text stays valid: the name is set once by a process, before its work.
  static thread_local std::string last;
  STORE_TRY {
    last = persist::NodeName();
    return last.c_str();
  }
  STORE_CATCH_BAD_ALLOC { return "localhost"; }
}

}  // namespace mimeburst
