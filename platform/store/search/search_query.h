// A search query as its text reads (not part of the store's interface): the
// tree that MailStoreParseQuery makes and the SQL of query.cpp walks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mimeburst/store/search.h"

namespace mimeburst {

namespace search {

// The texts of the full-text index that a word is looked for in.
enum Column : unsigned {
  kSubject = 1u << 0,
  kFrom = 1u << 1,
  kTo = 1u << 2,
  kCc = 1u << 3,
  kBcc = 1u << 4,
  kFilenames = 1u << 5,
  kBody = 1u << 6,
};
constexpr unsigned kColumnCount = 7;
// The column names of the index, by bit.
extern const char* const kColumnNames[kColumnCount];

struct Node {
  enum Kind {
    kAnd,
    kOr,
    kNot,
    kWords,          // text: a word or a phrase in `columns`; prefix: its last word begun
    kFilename,       // text: a glob of the file name of some part
    kMime,           // text: a glob of "type/subtype" of some part
    kHasAttachment,  // some part has a file name
    kDate,           // the note's date in [from, to)
    kSize,           // the message's size in [from, to]
    kMessageId,      // text: the Message-ID, without brackets
  };
  Kind kind = kAnd;
  std::vector<std::unique_ptr<Node>> children;  // kAnd, kOr (two or more), kNot (one)
  std::string text;
  unsigned columns = 0;
  bool prefix = false;
  bool hasFrom = false, hasTo = false;
  long long from = 0, to = 0;
};

}  // namespace search

struct StoreQuery {
  std::unique_ptr<search::Node> root;
};

}  // namespace mimeburst
