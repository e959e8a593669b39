// The commands of mimeburst, one file each: each takes the parsed command
// line and gives the exit status, having said on standard error what failed.
#pragma once

#include "cli.h"

namespace mimeburst {

// Imports, bursts and saves the messages of the paths given.
int RunBurst(const Options& o);
int RunShow(const Options& o);
int RunExport(const Options& o);
// `export --query QUERY [--type T/S] [--name GLOB] DIR`: the parts of every
// note the query chooses, one directory for all.
int RunExportQuery(const Options& o, const std::string& dir);
int RunList(const Options& o);
// `thread ID`: the thread that holds a note.
int RunThread(const Options& o);
int RunSearch(const Options& o);
// The ids of the store's notes, one a line, for the shell's completion:
// nothing, and nothing said, where there is no store to read.
int RunCompleteIds(const Options& o);
int RunRemove(const Options& o);
int RunReindex(const Options& o);

}  // namespace mimeburst
