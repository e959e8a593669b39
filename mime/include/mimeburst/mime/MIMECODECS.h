// The transfer-encoding codecs as streams: base64 and quoted-printable, each
// way, fed pieces of any size and giving their output to a function of the
// caller's in blocks. The output does not depend on how the input is split:
// a codec holds back what it must see more of to decide (the rest of an
// escape, trailing blanks, a group of four characters) until the next piece
// or Finish().
//
// The rules are those of the parse and of mimecodec(1):
// - base64 encoding writes lines of 72 characters, each ended by one LF;
// - base64 decoding skips characters outside the alphabet as it skips white
//   space, stops at padding, and writes the bytes a short last group
//   completes (two characters one byte, three two), logging "from64:
//   premature EOF" (level 5, source "CODES");
// - quoted-printable encoding writes LF line ends (CR LF in the input is one
//   line end), escapes "=", 8-bit bytes, control characters but TAB, a "."
//   that starts a line and the "F" of a "From " that starts a line after the
//   first, keeps a blank before a line end with a soft line break after it,
//   and gives a line longer than 72 characters a soft line break;
// - quoted-printable decoding takes "=" followed by a line end (LF, CR LF, or
//   blanks and a line end) and a final "=" as soft line breaks, and writes
//   any other "=" not followed by two hexadecimal digits as it stands.
//
// C++14 and later. Nothing throws; a codec keeps no state outside itself, so
// codecs on different threads share nothing. Part of the MIME library alone
// (mimeburst::mimecore).
#pragma once

#include <cstddef>

namespace mimeburst {

class MIMECodec {
 public:
  enum Kind { kBase64Encode, kBase64Decode, kQpEncode, kQpDecode };
  // Receives the codec's output; `data` is valid during the call only.
  typedef void (*Output)(void* context, const unsigned char* data, size_t size);

  // A new codec (the caller deletes it), or null when memory cannot be had
  // or `output` is null.
  static MIMECodec* Create(Kind kind, Output output, void* context) noexcept;
  virtual ~MIMECodec();
  MIMECodec(const MIMECodec&) = delete;
  MIMECodec& operator=(const MIMECodec&) = delete;

  // Takes the next piece of the input (every byte of it).
  virtual void Put(const void* data, size_t size) noexcept = 0;
  // The input has ended: codes what is held and gives out the rest. Puts
  // after it are ignored.
  virtual void Finish() noexcept = 0;

 protected:
  MIMECodec() noexcept = default;
};

}  // namespace mimeburst
