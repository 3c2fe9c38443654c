// A reader of tar archives held in memory: POSIX ustar headers with pax
// extended headers, GNU long names and links, and old GNU sparse members.
//
// The archive is a sequence of 512-byte header blocks, each followed by the
// member's data padded to a multiple of 512 bytes. It ends at the first
// all-zero header block, or where the data ends exactly at a block boundary;
// nothing after a zero block is read.
//
// GNU long-name ("L") and long-link ("K") members and pax extended headers
// ("x") under a ustar or GNU header are consumed: they describe the member
// that follows. Every other member is delivered with its raw typeflag, its
// size and its path. The path is taken, in this order, from a preceding "L"
// member (less one trailing NUL), from the first well-formed "path" record
// of a preceding "x" header, from prefix "/" name of a ustar header with a
// non-empty prefix, or from the name field; nothing is normalised.
//
// A sparse member's data is its stored pieces, not the file: an old GNU "S"
// member, or a member whose "x" header holds GNU.sparse.* records (the pax
// sparse versions 0.0, 0.1 and 1.0, with typeflag '0'). Both are delivered
// marked sparse, and callers skip them. Sparse maps of "S" members are
// validated all the same.
//
// Sizes and offsets are checked against the bytes actually present before
// anything is copied, so a header that claims more data than the archive
// holds costs no memory: it fails with "unexpected EOF during skip".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "module/byte_vector.h"

namespace w8 {

struct TarMember {
  char typeflag = 0;    // header byte 156, as it is
  uint64_t size = 0;    // the member's data size
  std::string path;     // raw bytes; not necessarily UTF-8
  ByteView data;        // the data present in the archive: min(size, bytes left)
  bool sparse = false;  // data holds a sparse file's stored pieces, not the file
};

class TarReader {
 public:
  enum class Step { Member, End, Failed };

  explicit TarReader(ByteView archive) : archive_(archive) {}

  // The next delivered member, the end of the archive, or a failure (its
  // text in *error). After End or Failed, further calls repeat the outcome.
  Step next(TarMember* member, std::string* error);

 private:
  struct Pending {
    std::optional<std::string> longName;
    std::optional<std::string> longLink;
    std::optional<std::string> pax;
    bool any() const { return longName || longLink || pax; }
  };

  Step failWith(std::string* error, std::string text);
  bool skipData(uint64_t size, std::string* error);
  bool readSparseMap(const uint8_t* header, uint64_t size, const std::string& path,
                     std::string* error);

  ByteView archive_;
  std::size_t position_ = 0;
  uint64_t unskipped_ = 0;  // data of the last delivered member, still to pass over
  Pending pending_;
  std::optional<Step> finished_;
  std::string failure_;
};

// Parses a numeric header field: octal text (cut at the first NUL, spaces
// trimmed) or GNU base-256. On failure the error names the field and the
// member, e.g. "numeric field was not a number: abc when getting size for a.txt".
bool parseTarNumber(const uint8_t* field, std::size_t width, const char* what,
                    const std::string& path, uint64_t* value, std::string* error);

}  // namespace w8
