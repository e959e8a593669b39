// The user's configuration of mimeburst: a small file of "name = value"
// lines that gives the defaults of the store, its index, the node's name,
// the number of jobs and the log level, so that they need not be given each
// time. The command line and the environment win over it.
#pragma once

#include <map>
#include <string>

namespace mimeburst {

// The names a configuration file may set.
constexpr const char* kConfigNames[] = {"store", "index", "node", "jobs", "log-level"};

struct ConfigValue {
  std::string value;
  int line = 0;  // where the file sets it
};

struct Config {
  std::string path;  // the file read; "" when there is none
  std::map<std::string, ConfigValue> values;

  // The value of `name`, or null when the file does not set it.
  const ConfigValue* Find(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
  // "the configuration file 'PATH', line N" for messages about a value.
  std::string Where(const ConfigValue& v) const;
};

// The configuration file: $XDG_CONFIG_HOME/mimeburst/config, else
// $HOME/.config/mimeburst/config; "" when neither variable is set.
std::string ConfigFilePath();

// Reads the file at `path` into `config`: "" on success (a file that is not
// there is a configuration that sets nothing), else what is wrong, naming
// the file and the line. Blank lines and lines starting with '#' say
// nothing; every other line is "name = value", each name once.
std::string ReadConfig(const std::string& path, Config* config);

// A path of the file with "~/" at its start read as the home directory's.
std::string ExpandHome(const std::string& path);

}  // namespace mimeburst
