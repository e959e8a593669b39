// Transfer encodings: base64 and quoted-printable between two open files of
// the base file layer (FileOpen handles). Nothing is opened or closed here and
// nothing is reported to the caller; a failed read counts as the end of the
// input. Log messages go to the source "CODES".
#pragma once

#include <cstdint>

// Delimiter list of the decoders: texts "--boundary" as they stand at the start
// of their line, searched from the first up to *count entries. A close
// delimiter of entry i sets *count to i.

// Encodes the rest of `in` into `out`: lines of 72 characters, each ended by
// one LF. `mode` is ignored.
void to64(int32_t in, int32_t out, int32_t mode) noexcept;
// Decodes the rest of `in` (or up to a recognised delimiter line, which is
// consumed) into `out`. `mode` is ignored.
void from64(int32_t in, int32_t out, const char* const* delimiters, int32_t* count,
            int32_t mode) noexcept;
// 1 when `line` starts with one of the entries (a delimiter line); a line that is
// exactly entry + "--" + LF also lowers *count to that entry's index. Else 0.
int MatchBoundaryLine(const char* line, const char* const* delimiters, int32_t* count) noexcept;

// Encodes the rest of `in` as quoted-printable into `out` (LF line ends).
void toqp(int32_t in, int32_t out) noexcept;
// Decodes the rest of `in` (or up to a recognised delimiter line) into `out`.
// "=" followed by CR LF, and an "=" that is the last character of the input,
// are soft line breaks.
void fromqp(int32_t in, int32_t out, const char* const* delimiters, int32_t* count) noexcept;
