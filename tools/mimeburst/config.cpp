/*
 * Finds and reads the user's configuration file. ConfigFilePath picks the path from the
 * environment, and ReadConfig goes through the file line by line, trims each setting, checks its
 * name against kConfigNames and stores it with its line number for later messages. Values are kept
 * as text and not checked here, and ExpandHome is left for the caller to apply.
 */
#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace mimeburst {

namespace {

constexpr size_t kLongestLine = 4096;

// The text without the blanks and the line end around it.
std::string Trimmed(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t\r\n");
  // Without this return, a text of blanks only would go on to substr with npos as its start, which
  // throws.
  if (begin == std::string::npos) return std::string();
  size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

bool IsConfigName(const std::string& name) {
  for (const char* known : kConfigNames)
    if (name == known) return true;
  return false;
}

std::string KnownNames() {
  std::string out;
  for (const char* known : kConfigNames) out += std::string(out.empty() ? "" : ", ") + known;
  return out;
}

}  // namespace

std::string Config::Where(const ConfigValue& v) const {
  return "the configuration file '" + path + "', line " + std::to_string(v.line);
}

std::string ConfigFilePath() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over as if unset.
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/mimeburst/config";
  const char* home = getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/mimeburst/config";
  return std::string();
}

std::string ExpandHome(const std::string& path) {
  const char* home = getenv("HOME");
  if (path.compare(0, 2, "~/") != 0 || home == nullptr || *home == '\0') return path;
  // Drops only the "~" and keeps the slash: with HOME=/home/u, "~/mail" becomes "/home/u/mail".
  return std::string(home) + path.substr(1);
}

std::string ReadConfig(const std::string& path, Config* config) {
  *config = Config();
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "r"), &fclose);
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return "cannot read the configuration file '" + path + "': " + strerror(errno);
  }
  config->path = path;
  // Room for one character over the limit and the closing null. fgets can thus return 4097
  // characters, which is how a line that is too long shows; the limit counts the line end.
  char buffer[kLongestLine + 2];
  for (int number = 1; fgets(buffer, sizeof buffer, file.get()) != nullptr; ++number) {
    ConfigValue value{std::string(), number};
    const std::string at = config->Where(value) + ": ";
    std::string line = buffer;
    if (line.size() > kLongestLine) return at + "the line is too long";
    std::string text = Trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    // The first '=' splits the line, so a value may itself contain '='.
    size_t eq = text.find('=');
    if (eq == std::string::npos) return at + "not a line 'name = value'";
    std::string name = Trimmed(text.substr(0, eq));
    value.value = Trimmed(text.substr(eq + 1));
    if (!IsConfigName(name))
      return at + "'" + name + "' is no setting of mimeburst (" + KnownNames() + ")";
    // A repeated name is an error and does not replace the first value. Settings read before a
    // faulty line stay in `config`.
    if (const ConfigValue* before = config->Find(name))
      return at + "'" + name + "' is set already on line " + std::to_string(before->line);
    config->values[name] = value;
  }
  // fgets returns null both at the end of the file and on a read error; ferror tells them apart.
  if (ferror(file.get()))
    return "cannot read the configuration file '" + path + "': " + strerror(errno);
  return std::string();
}

}  // namespace mimeburst
