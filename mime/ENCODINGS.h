// The Content-Transfer-Encoding values a part may carry and what each asks of
// its text: the parse decodes by this table while it copies a part, and
// MIMEProcessBodyPart logs by it and decodes a part file that still holds the
// text as it stood in the message.
#pragma once

#include "CODESCORE.h"

namespace mimeburst {

struct TransferEncoding {
  const char* prefix;  // the value begins with it, compared without case
  codes::Decoding decoding;
  const char* message;  // MIMEProcessBodyPart's trace line for it
};

// The entry for a Content-Transfer-Encoding value, or null for none or one
// that is not known (its text is then kept as it stands).
const TransferEncoding* FindTransferEncoding(const char* value) noexcept;

}  // namespace mimeburst
