// The public forms of the header-text decoders (mimeburst/mime/MIMEWORDS.h):
// texts as pointer and size, over the decoders of WORDS.h.
#include "mimeburst/mime/MIMEWORDS.h"

#include <string_view>
#include <vector>

#include "WORDS.h"
#include "mimeutil.h"

namespace mimeburst {

namespace mimewords {

namespace {

std::string_view View(const char* text, size_t size) {
  return text != nullptr ? std::string_view(text, size) : std::string_view();
}

// The parameters of a structured field value; false when memory ran out.
bool Split(const char* value, size_t size, std::string_view* type,
           std::vector<Parameter>* params) noexcept {
  return SplitParameters(View(value, size), *type, *params);
}

}  // namespace

bool DecodeText(const char* raw, size_t size, std::string* out) noexcept {
  return out != nullptr && DecodeText(View(raw, size), *out);
}

bool DecodePhrase(const char* raw, size_t size, std::string* out) noexcept {
  return out != nullptr && DecodePhrase(View(raw, size), *out);
}

bool FieldParameter(const char* value, size_t size, const char* name, std::string* out) noexcept {
  if (out == nullptr || name == nullptr) return false;
  out->clear();
  std::string_view type;
  std::vector<Parameter> params;
  return Split(value, size, &type, &params) && ParameterValue(params, name, *out);
}

bool FieldValue(const char* value, size_t size, std::string* out) noexcept {
  if (out == nullptr) return false;
  out->clear();
  std::string_view type;
  std::vector<Parameter> params;
  if (!Split(value, size, &type, &params)) return false;
  MIME_TRY { out->assign(type.data(), type.size()); }
  MIME_CATCH_BAD_ALLOC { return false; }
  return true;
}

bool AttachmentFileName(const char* disposition, const char* contentType,
                        std::string* out) noexcept {
  if (out == nullptr) return false;
  out->clear();
  std::string_view type;
  std::vector<Parameter> d;
  std::vector<Parameter> c;
  const std::string_view dv = disposition != nullptr ? disposition : "";
  const std::string_view cv = contentType != nullptr ? contentType : "";
  if (!Split(dv.data(), dv.size(), &type, &d) || !Split(cv.data(), cv.size(), &type, &c))
    return false;
  return mimewords::AttachmentFileName(d, c, *out);
}

}  // namespace mimewords

}  // namespace mimeburst
