// Loading a sealed archive file: a sealed buffer whose associated data is
// the file's own name, around one Brotli stream, around a tar archive. The
// result maps the path of each regular-file member to its bytes.
//
// Limits: the file, the decompressed archive and every kept member must be
// smaller than 2^31 bytes (the most a 32-bit build can hold in one piece).
// The file limit is enforced while reading, so a device that never ends
// fails instead of hanging. Running out of memory is reported as a failure,
// not by ending the process.
//
// Member paths are kept verbatim ("../x", "/etc/y" and backslashes stay as
// they are): they only become property names. Callers that write members to
// disk must sanitise the names themselves.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "module/byte_vector.h"

namespace w8 {

using EntryMap = std::unordered_map<std::string, ByteVector>;

struct ArchiveLimits {
  uint64_t maxFileSize = uint64_t{1} << 31;                // the file must be smaller
  uint64_t maxDecompressedSize = (uint64_t{1} << 31) - 1;  // at most this many bytes
  uint64_t maxMemberSize = uint64_t{1} << 31;              // a kept member must be smaller
};

// Reads, opens and unpacks the file at `path` under the 32-byte key. On
// failure returns false with the reason (always thrown as GenericFailure).
bool readBinaryArchive(const uint8_t (&key)[32], const std::string& path, EntryMap* entries,
                       std::string* reason, const ArchiveLimits& limits = ArchiveLimits());

// The file-name part of a path, used as the associated data: the last
// component after trailing "/" and "/." are stripped; false if there is none
// ("", ".", ".." or only slashes and dots).
bool fileNameOf(const std::string& path, std::string* name);

// Walks a decompressed tar archive into the entry map (regular members only;
// sparse ones are skipped, their data being the stored pieces of the file).
bool unpackTar(ByteView archive, EntryMap* entries, std::string* reason,
               const ArchiveLimits& limits = ArchiveLimits());

// Decodes one Brotli stream (bytes after its end are not looked at), releases
// it, and walks the tar archive inside it: what readBinaryArchive does once
// the seal is open. Running out of memory throws std::bad_alloc; call it
// inside a FallibleAllocationScope (readBinaryArchive does).
bool unpackCompressedTar(ByteVector compressed, EntryMap* entries, std::string* reason,
                         const ArchiveLimits& limits = ArchiveLimits());

// The C library's description of an OS error, then " (os error N)".
std::string osErrorText(int error);

}  // namespace w8
