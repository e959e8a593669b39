// MIME types: the store's content codes, part-file extensions and type flags,
// all from one table.
//
// Codes: 1-19 text, 20-39 image, 40-59 audio, 60-79 video, 80-99 application,
// 100-109 message, 110-119 multipart. A subtype not in the table takes its
// type's fallback: the last code of the range, except for application, whose
// fallback is octet-stream (80). 254 is a type not in the table, 255 no type.
//
// A multipart body has no single format of its own, so its file (when one is
// ever written whole) takes "mim", the usual extension of a MIME entity.
#include <strings.h>

#include <cstring>

#include "internal.h"
#include "mimeburst/base/base.h"

namespace mimeburst {

namespace {

constexpr int32_t kCodeUnknownType = 254;
constexpr int32_t kCodeNoType = 255;

constexpr uint32_t kFlagText = 0x1;           // byte 0
constexpr uint32_t kFlagMedia = 0x100;        // byte 1: image, audio, video
constexpr uint32_t kFlagContainer = 0x10000;  // byte 2: message, multipart

struct TypeRow {
  const char* type;
  const char* subtype;  // null: the fallback of the type
  int32_t code;
  const char* ext;
  uint32_t flags;
};

const TypeRow kTypes[] = {
    {"text", "plain", 1, "txt", kFlagText},
    {"text", "html", 2, "html", kFlagText},
    {"text", "enriched", 3, "txt", kFlagText},
    {"text", "richtext", 4, "rtx", kFlagText},
    {"text", "calendar", 5, "ics", kFlagText},
    {"text", "csv", 6, "csv", kFlagText},
    {"text", "xml", 7, "xml", kFlagText},
    {"text", "css", 8, "css", kFlagText},
    {"text", "rfc822-headers", 9, "txt", kFlagText},
    {"text", "vcard", 10, "vcf", kFlagText},
    {"text", "x-vcard", 10, "vcf", kFlagText},
    {"text", "markdown", 11, "md", kFlagText},
    {"text", "javascript", 12, "js", kFlagText},
    {"text", "tab-separated-values", 13, "tsv", kFlagText},
    {"text", "rtf", 14, "rtf", kFlagText},
    {"text", nullptr, 19, "txt", kFlagText},

    {"image", "gif", 20, "gif", kFlagMedia},
    {"image", "jpeg", 21, "jpg", kFlagMedia},
    {"image", "jpg", 21, "jpg", kFlagMedia},
    {"image", "pjpeg", 21, "jpg", kFlagMedia},
    {"image", "png", 22, "png", kFlagMedia},
    {"image", "tiff", 23, "tif", kFlagMedia},
    {"image", "bmp", 24, "bmp", kFlagMedia},
    {"image", "svg+xml", 25, "svg", kFlagMedia},
    {"image", "webp", 26, "webp", kFlagMedia},
    {"image", "x-icon", 27, "ico", kFlagMedia},
    {"image", "vnd.microsoft.icon", 27, "ico", kFlagMedia},
    {"image", "heic", 28, "heic", kFlagMedia},
    {"image", nullptr, 39, "bin", kFlagMedia},

    {"audio", "basic", 40, "au", kFlagMedia},
    {"audio", "mpeg", 41, "mp3", kFlagMedia},
    {"audio", "wav", 42, "wav", kFlagMedia},
    {"audio", "ogg", 43, "ogg", kFlagMedia},
    {"audio", "mp4", 44, "m4a", kFlagMedia},
    {"audio", "midi", 45, "mid", kFlagMedia},
    {"audio", nullptr, 59, "bin", kFlagMedia},

    {"video", "mpeg", 60, "mpg", kFlagMedia},
    {"video", "mp4", 61, "mp4", kFlagMedia},
    {"video", "quicktime", 62, "mov", kFlagMedia},
    {"video", "msvideo", 63, "avi", kFlagMedia},
    {"video", "webm", 64, "webm", kFlagMedia},
    {"video", nullptr, 79, "bin", kFlagMedia},

    {"application", "octet-stream", 80, "bin", 0},
    {"application", "pdf", 81, "pdf", 0},
    {"application", "zip", 82, "zip", 0},
    {"application", "msword", 83, "doc", 0},
    {"application", "vnd.ms-excel", 84, "xls", 0},
    {"application", "vnd.ms-powerpoint", 85, "ppt", 0},
    {"application", "vnd.openxmlformats-officedocument.wordprocessingml.document", 86, "docx", 0},
    {"application", "vnd.openxmlformats-officedocument.spreadsheetml.sheet", 87, "xlsx", 0},
    {"application", "vnd.openxmlformats-officedocument.presentationml.presentation", 88, "pptx", 0},
    {"application", "postscript", 89, "ps", 0},
    {"application", "rtf", 90, "rtf", 0},
    {"application", "json", 91, "json", 0},
    {"application", "xml", 92, "xml", 0},
    {"application", "gzip", 93, "gz", 0},
    {"application", "tar", 94, "tar", 0},
    {"application", "pkcs7-signature", 95, "p7s", 0},
    {"application", "pkcs7-mime", 96, "p7m", 0},
    {"application", "pgp-signature", 97, "asc", 0},
    {"application", "pgp-encrypted", 98, "pgp", 0},
    {"application", "ms-tnef", 99, "dat", 0},
    {"application", "vnd.ms-tnef", 99, "dat", 0},
    {"application", nullptr, 80, "bin", 0},

    {"message", "rfc822", 100, "eml", kFlagContainer},
    {"message", "global", 100, "eml", kFlagContainer},
    {"message", "partial", 101, "eml", kFlagContainer},
    {"message", "external-body", 102, "eml", kFlagContainer},
    {"message", "delivery-status", 103, "txt", kFlagContainer},
    {"message", "disposition-notification", 104, "txt", kFlagContainer},
    {"message", nullptr, 109, "eml", kFlagContainer},

    {"multipart", "mixed", 110, "mim", kFlagContainer},
    {"multipart", "alternative", 111, "mim", kFlagContainer},
    {"multipart", "digest", 112, "mim", kFlagContainer},
    {"multipart", "parallel", 113, "mim", kFlagContainer},
    {"multipart", "related", 114, "mim", kFlagContainer},
    {"multipart", "signed", 115, "mim", kFlagContainer},
    {"multipart", "encrypted", 116, "mim", kFlagContainer},
    {"multipart", "report", 117, "mim", kFlagContainer},
    {"multipart", nullptr, 119, "mim", kFlagContainer},
};

const TypeRow kUnknownType = {nullptr, nullptr, kCodeUnknownType, "bin", 0};
const TypeRow kNoType = {nullptr, nullptr, kCodeNoType, "bin", 0};

const TypeRow* FindSubtype(const char* type, const char* subtype) noexcept {
  for (const TypeRow& r : kTypes)
    if (r.subtype && strcasecmp(r.type, type) == 0 && strcasecmp(r.subtype, subtype) == 0)
      return &r;
  return nullptr;
}

const TypeRow& Lookup(const char* type, const char* subtype) noexcept {
  if (type == nullptr || *type == '\0') return kNoType;
  if (subtype && *subtype) {
    if (const TypeRow* r = FindSubtype(type, subtype)) return *r;
    // Unregistered forms of registered subtypes ("image/x-png", "audio/x-wav").
    if ((subtype[0] == 'x' || subtype[0] == 'X') && subtype[1] == '-')
      if (const TypeRow* r = FindSubtype(type, subtype + 2)) return *r;
  }
  for (const TypeRow& r : kTypes)
    if (r.subtype == nullptr && strcasecmp(r.type, type) == 0) return r;
  return kUnknownType;
}

}  // namespace

int32_t IndexTypeSubType2Code(const char* type, const char* subtype) noexcept {
  return Lookup(type, subtype).code;
}

char* IndexTypeSubType2Ext(const char* type, const char* subtype) noexcept {
  const char* ext = Lookup(type, subtype).ext;
  return base_internal::CopyText(ext, std::strlen(ext));
}

uint32_t IndexTypeCode2Flags(int32_t code) noexcept {
  for (const TypeRow& r : kTypes)
    if (r.code == code) return r.flags;
  return 0;
}

}  // namespace mimeburst
