#include "ENCODINGS.h"

#include "mimeutil.h"

namespace mimeburst {

namespace {

constexpr TransferEncoding kEncodings[] = {
    {"base64", codes::Decoding::Base64, "MIMEProcessBodyPart: base64 encoding"},
    {"quoted-printable", codes::Decoding::QuotedPrintable,
     "MIMEProcessBodyPart: quoted-printable encoding"},
    {"7bit", codes::Decoding::None, "MIMEProcessBodyPart: 7 bit encoding"},
    {"8bit", codes::Decoding::None, "MIMEProcessBodyPart: 8 bit encoding"},
    {"binary", codes::Decoding::None, "MIMEProcessBodyPart: binary encoding"},
    // x-uuencode, uuencode, x-uue and uue
    {"x-uue", codes::Decoding::Uuencode, "MIMEProcessBodyPart: uuencode encoding"},
    {"uue", codes::Decoding::Uuencode, "MIMEProcessBodyPart: uuencode encoding"},
};

}  // namespace

const TransferEncoding* FindTransferEncoding(const char* value) noexcept {
  if (value == nullptr) return nullptr;
  for (const auto& e : kEncodings)
    if (mimeutil::StartsWithNoCase(value, e.prefix)) return &e;
  return nullptr;
}

}  // namespace mimeburst
