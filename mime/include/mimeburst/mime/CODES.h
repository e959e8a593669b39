// Transfer encodings: base64 and quoted-printable, and the decoding of
// uuencode, between two open files of the base file layer (FileOpen handles).
// Nothing is opened or closed here and nothing is reported to the caller; a
// failed read counts as the end of the input. Log messages go to the source
// "CODES"; a failed write is logged once at level 5 and the rest of the output
// is dropped. The codec logic itself is in CODESCORE.h.
#pragma once

#include <cstdint>

namespace mimeburst {

// Delimiter list of the decoders: texts "--boundary" as they stand at the start
// of their line, searched from the first up to *count entries. A close
// delimiter of entry i sets *count to i.

// Encodes the rest of `in` into `out`: lines of 72 characters, each ended by
// one LF. `mode` is ignored.
void to64(int32_t in, int32_t out, int32_t mode) noexcept;
// Decodes the rest of `in` (or up to a recognised delimiter line, which is
// consumed) into `out`. `mode` is ignored. Characters outside the alphabet are
// skipped, as white space is. A group cut off by the end writes the bytes its
// characters complete (two characters one byte, three two) and logs at level 5
// "from64: premature EOF"; one cut off by a delimiter line writes nothing and
// logs "from64: incomplete group before boundary line"; a line that starts with
// a hyphen, when a list is given, is skipped and logged as "from64: ignoring
// unrecognized boundary line=%s".
void from64(int32_t in, int32_t out, const char* const* delimiters, int32_t* count,
            int32_t mode) noexcept;
// 1 when `line` starts with one of the entries (a delimiter line); a line that is
// entry + "--", optional blanks and a line end (LF, CR LF, or none) also lowers
// *count to that entry's index. Else 0; also 0 when any argument is null.
int MatchBoundaryLine(const char* line, const char* const* delimiters, int32_t* count) noexcept;

// Encodes the rest of `in` as quoted-printable into `out` (LF line ends).
void toqp(int32_t in, int32_t out) noexcept;
// Decodes the rest of `in` (or up to a recognised delimiter line, which is
// consumed with the LF before it) into `out`. "=" followed by LF, by CR LF, or
// by blanks and a line end, and an "=" that is the last character of the input,
// are soft line breaks. Any other "=" not followed by two hexadecimal digits is
// written as it stands. Logs only a failed write.
void fromqp(int32_t in, int32_t out, const char* const* delimiters, int32_t* count) noexcept;

// Decodes the uuencoded file in the rest of `in` into `out`: the lines of the
// begin ... end block (lines before "begin MODE NAME" are skipped). Returns 1
// when the begin line was found, 0 when it was not (nothing is written then).
// `name` (nameSize bytes; may be null) receives the NAME of the begin line, cut
// to fit, "" without one. Logs only a failed write.
int32_t fromuu(int32_t in, int32_t out, char* name, int32_t nameSize) noexcept;

}  // namespace mimeburst
