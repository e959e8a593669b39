#include "output.h"

#include <cstdlib>
#include <new>

#include "mimeburst/base/base.h"

namespace mimeburst {

Output g_out;

thread_local std::string t_logInput;
thread_local std::string* t_logLines = nullptr;

namespace {

// A text of the library's own form: control characters escaped, so that one
// message stays one line and none moves the terminal's cursor.
std::string Owned(char* text) {
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

}  // namespace

void ToolLogSink(int level, const char* source, int line, const char* text) {
  // The library calls this from code that cannot pass an exception on: a line
  // that memory cannot be had for is dropped (the failure that logged it is
  // still reported by its result).
  try {
    std::string msg;
    if (!t_logInput.empty()) msg = Owned(LogEscapeText(t_logInput.c_str())) + ": ";
    msg += Owned(LogFormatLine(level, source, line, text));
    if (t_logLines != nullptr) {
      *t_logLines += msg + "\n";
      return;
    }
    g_out.Message(msg);
  } catch (const std::bad_alloc&) {
  }
}
}  // namespace mimeburst
