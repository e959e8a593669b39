// What threads a note: the ids of its Message-ID, In-Reply-To and References
// fields, read from its header text.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "persist_db.h"

namespace mimeburst {

namespace persist {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The unfolded value of the first field of that name (with its colon), or
// nullopt-like false.
bool FieldValue(std::string_view header, const char* name, std::string* value) {
  const std::size_t nl = std::strlen(name);
  std::size_t line = 0;
  while (line < header.size()) {
    std::size_t end = header.find('\n', line);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view head = header.substr(line, end - line);
    if (head.size() >= nl && strncasecmp(head.data(), name, nl) == 0) {
      value->assign(head.substr(nl));
      while (end + 1 < header.size() && (header[end + 1] == ' ' || header[end + 1] == '\t')) {
        std::size_t next = header.find('\n', end + 1);
        if (next == std::string_view::npos) next = header.size();
        value->append(header.substr(end + 1, next - end - 1));
        end = next;
      }
      return true;
    }
    line = end + 1;
  }
  return false;
}

// The ids between angle brackets, in order, outside comments.
std::vector<std::string> AngleIds(const std::string& value) {
  std::vector<std::string> ids;
  int depth = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == '<' && depth == 0) {
      const std::size_t close = value.find('>', i + 1);
      if (close == std::string::npos) break;
      std::string id;
      for (std::size_t k = i + 1; k < close; ++k)
        if (!IsBlank(value[k])) id += value[k];
      if (!id.empty()) ids.push_back(std::move(id));
      i = close;
    }
  }
  return ids;
}

// A Message-ID written without angle brackets: the value, when it is one word.
std::string BareId(const std::string& value) {
  std::size_t b = 0, e = value.size();
  while (b < e && IsBlank(value[b])) ++b;
  while (e > b && IsBlank(value[e - 1])) --e;
  const std::string word = value.substr(b, e - b);
  for (char c : word)
    if (IsBlank(c) || c == '<' || c == '>' || c == '(') return std::string();
  return word;
}

}  // namespace

ThreadIds ThreadIdsOf(std::string_view header) {
  ThreadIds out;
  std::string value;
  if (FieldValue(header, "Message-ID:", &value)) {
    const std::vector<std::string> ids = AngleIds(value);
    out.messageId = ids.empty() ? BareId(value) : ids.front();
  }
  if (FieldValue(header, "In-Reply-To:", &value)) {
    const std::vector<std::string> ids = AngleIds(value);
    if (!ids.empty()) out.inReplyTo = ids.front();
  }
  if (FieldValue(header, "References:", &value)) {
    for (const std::string& id : AngleIds(value)) {
      if (!out.refs.empty()) out.refs += ' ';
      out.refs += id;
    }
  }
  return out;
}

}  // namespace persist

}  // namespace mimeburst
