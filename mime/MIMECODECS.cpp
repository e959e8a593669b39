// The public streaming codecs: the codec cores of CODESCORE.h behind one
// interface, with the look-ahead a core leaves held between pieces.
#include "mimeburst/mime/MIMECODECS.h"

#include <cstring>
#include <new>

#include "CODESCORE.h"

namespace mimeburst {

namespace {

// Passes the sink's blocks on to the caller's function.
struct Forward {
  MIMECodec::Output output;
  void* context;
};

void ForwardBlock(void* context, const unsigned char* data, size_t size) noexcept {
  auto* f = static_cast<Forward*>(context);
  f->output(f->context, data, size);
}

// A decoding codec: the body decoder holds the look-ahead itself.
class DecodingCodec final : public MIMECodec {
 public:
  DecodingCodec(codes::Decoding decoding, Output output, void* context) noexcept
      : forward_{output, context}, sink_(&ForwardBlock, &forward_), decoder_(decoding, sink_) {}
  void Put(const void* data, size_t size) noexcept override {
    if (finished_ || data == nullptr) return;
    decoder_.Put(static_cast<const unsigned char*>(data), size);
  }
  void Finish() noexcept override {
    if (finished_) return;
    finished_ = true;
    decoder_.Finish();
    sink_.Flush();
  }

 private:
  Forward forward_;
  codes::ByteSink sink_;
  codes::BodyDecoder decoder_;
  bool finished_ = false;
};

// An encoding codec over an encoder core, which may leave up to
// kMaxLookAhead bytes of a piece: those are held and handed in again in
// front of the next piece.
template <typename Core>
class EncodingCodec final : public MIMECodec {
 public:
  EncodingCodec(Output output, void* context) noexcept
      : forward_{output, context}, sink_(&ForwardBlock, &forward_) {}
  void Put(const void* data, size_t size) noexcept override {
    if (finished_ || data == nullptr) return;
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
      if (held_ == 0) {
        const size_t used = core_.Feed(p, size, false, sink_);
        std::memcpy(hold_, p + used, size - used);
        held_ = size - used;
        return;
      }
      const size_t add = size < codes::kMaxLookAhead ? size : codes::kMaxLookAhead;
      std::memcpy(hold_ + held_, p, add);
      const size_t used = core_.Feed(hold_, held_ + add, false, sink_);
      if (used >= held_) {
        p += used - held_;
        size -= used - held_;
        held_ = 0;
        continue;
      }
      held_ += add - used;
      std::memmove(hold_, hold_ + used, held_);
      p += add;
      size -= add;
    }
  }
  void Finish() noexcept override {
    if (finished_) return;
    finished_ = true;
    core_.Feed(hold_, held_, true, sink_);
    held_ = 0;
    sink_.Flush();
  }

 private:
  Forward forward_;
  codes::ByteSink sink_;
  Core core_;
  size_t held_ = 0;
  unsigned char hold_[2 * codes::kMaxLookAhead];
  bool finished_ = false;
};

}  // namespace

MIMECodec::~MIMECodec() = default;

MIMECodec* MIMECodec::Create(Kind kind, Output output, void* context) noexcept {
  if (output == nullptr) return nullptr;
  switch (kind) {
    case kBase64Encode:
      return new (std::nothrow) EncodingCodec<codes::Base64Encoder>(output, context);
    case kQpEncode:
      return new (std::nothrow) EncodingCodec<codes::QpEncoder>(output, context);
    case kBase64Decode:
      return new (std::nothrow) DecodingCodec(codes::Decoding::Base64, output, context);
    case kQpDecode:
      return new (std::nothrow) DecodingCodec(codes::Decoding::QuotedPrintable, output, context);
  }
  return nullptr;
}

}  // namespace mimeburst
