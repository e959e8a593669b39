// The commands of mimeburst, one file each: each takes the parsed command
// line and gives the exit status, having said on standard error what failed.
#pragma once

#include "cli.h"

namespace mimeburst {

// Imports, bursts and saves the messages of the paths given.
int RunBurst(const Options& o);
int RunShow(const Options& o);
int RunExport(const Options& o);
// `list`, and `search` (`command` names the one run in its messages).
int RunList(const Options& o, const char* command);
int RunRemove(const Options& o);
int RunReindex(const Options& o);

}  // namespace mimeburst
