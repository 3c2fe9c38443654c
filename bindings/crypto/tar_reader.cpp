/*
 * Walks a tar archive in memory with a single cursor, position_, which never passes the archive's
 * size; every subtraction of it from archive_.size relies on that. A call to next first passes
 * over the data of the member delivered before, then verifies a header's checksum and reads its
 * size. L, K and x entries are stored in pending_ and the loop goes on; any other entry is
 * delivered and clears pending_. The first failure, or the end, is kept in finished_, and later
 * calls answer from it without reading further.
 */
#include "crypto/tar_reader.h"

#include <cstring>
#include <string_view>

#include "crypto/utf8.h"

namespace w8 {
namespace {
constexpr std::size_t kBlock = 512;

// Header fields: offset and width.
constexpr std::size_t kNameAt = 0, kNameWidth = 100;
constexpr std::size_t kSizeAt = 124, kSizeWidth = 12;
constexpr std::size_t kChecksumAt = 148, kChecksumWidth = 8;
constexpr std::size_t kTypeflagAt = 156;
constexpr std::size_t kMagicAt = 257, kVersionAt = 263;
constexpr std::size_t kPrefixAt = 345, kPrefixWidth = 155;
// Old GNU sparse header: four entries of offset[12] numbytes[12] at 386,
// the continuation flag at 482, the file's real size at 483. Extension
// blocks hold 21 entries and their continuation flag at 504.
constexpr std::size_t kSparseAt = 386, kSparseEntries = 4;
// The flag directly follows the entries in both layouts: 386 + 4 * 24 = 482 in the header, and 21
// * 24 = 504 in an extension block.
constexpr std::size_t kIsExtendedAt = 482, kRealSizeAt = 483;
constexpr std::size_t kExtensionEntries = 21, kExtensionIsExtendedAt = 504;
constexpr std::size_t kSparseFieldWidth = 12;

// Decides what else in a header is believed: the prefix field is read only for Ustar, an S member
// is accepted only under Gnu, and under Old the L, K and x entries are delivered as ordinary
// members.
enum class Format { Old, Ustar, Gnu };

Format headerFormat(const uint8_t* header) {
  const char* magic = reinterpret_cast<const char*>(header + kMagicAt);
  const char* version = reinterpret_cast<const char*>(header + kVersionAt);
  if (std::memcmp(magic, "ustar\0", 6) == 0 && std::memcmp(version, "00", 2) == 0) {
    return Format::Ustar;
  }
  if (std::memcmp(magic, "ustar ", 6) == 0 && std::memcmp(version, " \0", 2) == 0) {
    return Format::Gnu;
  }
  return Format::Old;
}

// A field that fills its whole width has no NUL, so the search is bounded by width. The view
// points into the header and copies nothing.
std::string_view fieldText(const uint8_t* field, std::size_t width) {
  const void* nul = std::memchr(field, 0, width);
  std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - field) : width;
  return {reinterpret_cast<const char*>(field), length};
}

std::string headerPath(const uint8_t* header, Format format) {
  std::string name(fieldText(header + kNameAt, kNameWidth));
  if (format == Format::Ustar) {
    std::string_view prefix = fieldText(header + kPrefixAt, kPrefixWidth);
    if (!prefix.empty()) return std::string(prefix) + "/" + name;
  }
  return name;
}

bool allZero(const uint8_t* block) {
  for (std::size_t i = 0; i < kBlock; ++i) {
    if (block[i] != 0) return false;
  }
  return true;
}

// The pax sparse versions name every record of theirs under this prefix.
constexpr std::string_view kSparseKeyPrefix = "GNU.sparse.";

struct PaxRecords {
  std::optional<std::string> path;
  std::optional<uint64_t> size;
  bool sparse = false;  // a GNU.sparse.* record is present
};

bool parseDecimal(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so the result cannot wrap. *value is written only on success.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Records are "LEN SP key=value LF", LEN counting the whole record. A LEN
// that is not decimal or overruns the data ends the scan; a record with a
// good LEN but no final LF or no "=" is passed over. The first "path" and
// the first decimal "size" count; values may hold any byte. Any record of
// the GNU.sparse namespace marks the member sparse.
PaxRecords parsePaxRecords(std::string_view data) {
  PaxRecords records;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t space = data.find(' ', at);
    if (space == std::string_view::npos) break;
    uint64_t length = 0;
    if (!parseDecimal(data.substr(at, space - at), &length)) break;
    std::size_t digits = space - at;
    // The lower bound leaves room for the space and a final byte, which keeps the body length
    // below from wrapping. For "6 a=b\n", digits is 1, and the body starts at 2 and is 6 - 1 - 2 =
    // 3 bytes long: "a=b".
    if (length < digits + 2 || length > data.size() - at) break;
    std::string_view record = data.substr(at, static_cast<std::size_t>(length));
    // Advancing before the content checks lets each continue below move on to the next record
    // instead of looping on this one.
    at += static_cast<std::size_t>(length);
    if (record.back() != '\n') continue;
    std::string_view body = record.substr(digits + 1, record.size() - digits - 2);
    std::size_t equals = body.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = body.substr(0, equals);
    std::string_view value = body.substr(equals + 1);
    if (key.substr(0, kSparseKeyPrefix.size()) == kSparseKeyPrefix) records.sparse = true;
    if (key == "path" && !records.path) {
      records.path = std::string(value);
    } else if (key == "size" && !records.size) {
      uint64_t size = 0;
      // A size that is not decimal leaves the slot empty, so a later size record can still fill
      // it.
      if (parseDecimal(value, &size)) records.size = size;
    }
  }
  return records;
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}
}  // namespace

bool parseTarNumber(const uint8_t* field, std::size_t width, const char* what,
                    const std::string& path, uint64_t* value, std::string* error) {
  std::string clause = std::string(" when getting ") + what + " for " + lossyUtf8(path);
  // The top bit of the first byte selects the binary form; without it the field is read as octal
  // text.
  if (field[0] & 0x80) {
    // Base-256: a big-endian two's-complement number after the marker bit;
    // bit 6 of the first byte is its sign, and sizes are never negative.
    uint64_t result = field[0] & 0x3f;
    bool ok = (field[0] & 0x40) == 0;
    for (std::size_t i = 1; ok && i < width; ++i) {
      // A set bit in the top byte would be lost by the next shift. Wide fields therefore pass as
      // long as their leading bytes are zero: a 12-byte field ending in 01 00 gives 256.
      if (result >> 56) ok = false;
      result = result << 8 | field[i];
    }
    if (!ok) {
      *error = "numeric field was not a number: " + lossyUtf8(fieldText(field, width)) + clause;
      return false;
    }
    *value = result;
    return true;
  }
  std::string_view raw = fieldText(field, width);
  if (!isValidUtf8(raw)) {
    *error = "numeric field did not have utf-8 text: " + lossyUtf8(raw) + clause;
    return false;
  }
  std::string_view text = trimSpaces(raw);
  uint64_t result = 0;
  // A field that is blank or starts with a NUL is an error, not zero.
  bool ok = !text.empty();
  for (char c : text) {
    // The top three bits must be clear before another octal digit is shifted in. "0000644" gives 6
    // * 64 + 4 * 8 + 4 = 420.
    if (c < '0' || c > '7' || result >> 61) {
      ok = false;
      break;
    }
    result = result << 3 | static_cast<unsigned>(c - '0');
  }
  if (!ok) {
    *error = "numeric field was not a number: " + std::string(text) + clause;
    return false;
  }
  *value = result;
  return true;
}

// The text is taken by value because callers pass *error itself, which is then assigned again
// here.
TarReader::Step TarReader::failWith(std::string* error, std::string text) {
  failure_ = std::move(text);
  *error = failure_;
  finished_ = Step::Failed;
  return Step::Failed;
}

// Passes over `size` bytes of data and the padding to the next block.
bool TarReader::skipData(uint64_t size, std::string* error) {
  uint64_t left = archive_.size - position_;
  // The outer modulo turns a full block of padding into none: size 700 needs 324 bytes, size 512
  // needs 0.
  uint64_t padding = (kBlock - size % kBlock) % kBlock;
  // Compared in two steps because size + padding could wrap for a huge size. Padding that is cut
  // short fails just as missing data does.
  if (size > left || padding > left - size) {
    failWith(error, "unexpected EOF during skip");
    return false;
  }
  position_ += static_cast<std::size_t>(size + padding);
  return true;
}

// Expects position_ just past the header and leaves it past the last extension block, where the
// stored data begins. Entries must ascend, and holes between them are allowed.
bool TarReader::readSparseMap(const uint8_t* header, uint64_t size, const std::string& path,
                              std::string* error) {
  uint64_t realSize = 0;
  if (!parseTarNumber(header + kRealSizeAt, kSparseFieldWidth, "realsize", path, &realSize,
                      error)) {
    failWith(error, *error);
    return false;
  }
  uint64_t consumed = 0;  // data bytes the entries account for
  uint64_t end = 0;       // end of the previous entry in the expanded file
  bool listEnded = false;
  const uint8_t* block = header;
  std::size_t entriesAt = kSparseAt, entries = kSparseEntries, isExtendedAt = kIsExtendedAt;
  for (;;) {
    for (std::size_t i = 0; i < entries && !listEnded; ++i) {
      const uint8_t* entry = block + entriesAt + i * 2 * kSparseFieldWidth;
      // An empty entry ends the list for good, but extension blocks are still stepped over while
      // their flags say that more follow.
      if (entry[0] == 0) {
        listEnded = true;
        break;
      }
      uint64_t offset = 0, length = 0;
      if (!parseTarNumber(entry, kSparseFieldWidth, "sparse offset", path, &offset, error) ||
          !parseTarNumber(entry + kSparseFieldWidth, kSparseFieldWidth, "sparse numbytes", path,
                          &length, error)) {
        failWith(error, *error);
        return false;
      }
      // Only the last non-empty piece may have a length that is not a multiple of 512. Lengths
      // 512, 100, 0 pass; 100, 512 do not.
      if (length > 0 && consumed % kBlock != 0) {
        failWith(error, "previous block in sparse file was not aligned to 512-byte boundary");
        return false;
      }
      if (offset < end) {
        failWith(error, "out of order or overlapping sparse blocks");
        return false;
      }
      if (length > UINT64_MAX - offset) {
        failWith(error, "more bytes listed in sparse file than u64 can hold");
        return false;
      }
      // This cannot wrap: consumed never exceeds end, end is at most offset, and offset + length
      // was just shown to fit.
      consumed += length;
      if (consumed > size) {
        failWith(error, "sparse file consumed more data than the header listed");
        return false;
      }
      end = offset + length;
    }
    if (block[isExtendedAt] != 1) break;
    if (archive_.size - position_ < kBlock) {
      failWith(error, "failed to read extension");
      return false;
    }
    block = archive_.data + position_;
    position_ += kBlock;
    entriesAt = 0;
    entries = kExtensionEntries;
    isExtendedAt = kExtensionIsExtendedAt;
  }
  // A file that finishes in a hole needs a closing entry of length zero. With a real size of 2000,
  // the entries (0, 512) and (2000, 0) give end = 2000 and consumed = 512.
  if (end != realSize) {
    failWith(error, "mismatch in sparse file chunks and size in header");
    return false;
  }
  if (consumed != size) {
    failWith(error, "mismatch in sparse file chunks and entry size in header");
    return false;
  }
  return true;
}

TarReader::Step TarReader::next(TarMember* member, std::string* error) {
  if (finished_) {
    if (*finished_ == Step::Failed) *error = failure_;
    return *finished_;
  }
  // Skipping is put off until this call, so a member with truncated data is still delivered and
  // the failure comes one call later.
  if (unskipped_ > 0) {
    uint64_t size = unskipped_;
    unskipped_ = 0;
    if (!skipData(size, error)) return Step::Failed;
  }
  for (;;) {
    // An empty archive ends here at once. A tail shorter than a block is not tested for zeros and
    // fails below.
    if (position_ == archive_.size ||
        (archive_.size - position_ >= kBlock && allZero(archive_.data + position_))) {
      if (pending_.any()) {
        return failWith(error,
                        "members found describing a future member but no future member found");
      }
      finished_ = Step::End;
      return Step::End;
    }
    if (archive_.size - position_ < kBlock) return failWith(error, "failed to read entire block");
    const uint8_t* header = archive_.data + position_;
    position_ += kBlock;

    Format format = headerFormat(header);
    std::string namePath = headerPath(header, format);
    uint64_t checksum = 0;
    if (!parseTarNumber(header + kChecksumAt, kChecksumWidth, "cksum", namePath, &checksum,
                        error)) {
      return failWith(error, *error);
    }
    uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      // The checksum field itself counts as eight spaces, and the other bytes are added as
      // unsigned values.
      sum += (i >= kChecksumAt && i < kChecksumAt + kChecksumWidth) ? ' ' : header[i];
    }
    if (sum != checksum) return failWith(error, "archive header checksum mismatch");

    uint64_t size = 0;
    if (!parseTarNumber(header + kSizeAt, kSizeWidth, "size", namePath, &size, error)) {
      return failWith(error, *error);
    }
    PaxRecords pax;
    if (pending_.pax) pax = parsePaxRecords(*pending_.pax);
    if (size == 0 && pax.size) size = *pax.size;

    char typeflag = static_cast<char>(header[kTypeflagAt]);
    std::size_t left = archive_.size - position_;
    // Clamped to what is there: size 1000 with 600 bytes left gives 600. The copy into a slot
    // below is bounded by this, not by the claimed size.
    std::size_t present = size < left ? static_cast<std::size_t>(size) : left;
    std::string_view data(reinterpret_cast<const char*>(archive_.data + position_), present);
    if (format != Format::Old && (typeflag == 'L' || typeflag == 'K' || typeflag == 'x')) {
      std::optional<std::string>& slot = typeflag == 'L'   ? pending_.longName
                                         : typeflag == 'K' ? pending_.longLink
                                                           : pending_.pax;
      // Entries of different kinds may precede one member in any order; only a repeated kind is
      // refused.
      if (slot) {
        return failWith(error, typeflag == 'x'
                                   ? "two pax extensions entries describing the same member"
                                   : "two long name entries describing the same member");
      }
      slot = std::string(data);
      if (!skipData(size, error)) return Step::Failed;
      continue;
    }

    if (typeflag == 'S') {
      if (format != Format::Gnu)
        return failWith(error, "sparse entry type listed but not GNU header");
      if (!readSparseMap(header, size, namePath, error)) return Step::Failed;
      // The sparse map may have moved position_ over extension blocks, so the earlier clamp no
      // longer holds.
      left = archive_.size - position_;
      present = size < left ? static_cast<std::size_t>(size) : left;
    }

    if (pending_.longName) {
      std::string& name = *pending_.longName;
      if (!name.empty() && name.back() == '\0') name.pop_back();
      member->path = std::move(name);
    } else if (pax.path) {
      member->path = std::move(*pax.path);
    } else {
      member->path = std::move(namePath);
    }
    // Must follow the move of the long name out of pending_. The pax values were parsed into their
    // own strings and survive the reset.
    pending_ = Pending();
    member->typeflag = typeflag;
    member->sparse = typeflag == 'S' || pax.sparse;
    member->size = size;
    member->data = ByteView(archive_.data + position_, present);
    // Holds the full size, not the clamped one, so that the next call notices missing data.
    unskipped_ = size;
    return Step::Member;
  }
}

}  // namespace w8
