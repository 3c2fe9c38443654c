// libFuzzer target: the tar reader and the archive walk on arbitrary bytes.
// Most mutations are followed by mending the header checksums, so that the
// fuzzer explores what lies behind the checksum test. Besides what the
// sanitizers catch, the target checks the reader's own promises:
// a delivered member's data lies inside the archive and is no longer than
// its size, the walk takes at most one step per 512-byte block, and after
// End or Failed the same outcome repeats.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "crypto/binary_archive.h"
#include "crypto/tar_reader.h"
#include "module/memory.h"
#include "tar_checksums.h"

extern "C" std::size_t LLVMFuzzerMutate(uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {
void require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  if (seed % 4 != 0) fixTarChecksums(data, size);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  w8::ByteView archive(data, size);
  w8::TarReader reader(archive);
  w8::TarMember member;
  std::string error;
  w8::TarReader::Step step;
  std::size_t steps = 0;
  while ((step = reader.next(&member, &error)) == w8::TarReader::Step::Member) {
    require(++steps <= size / 512);
    require(member.data.size <= member.size);
    require(member.data.size == 0 ||
            (member.data.data >= data && member.data.data + member.data.size <= data + size));
  }
  std::string again;
  require(reader.next(&member, &again) == step);
  require(step == w8::TarReader::Step::End || (again == error && !error.empty()));

  w8::FallibleAllocationScope fallible;
  try {
    w8::EntryMap entries;
    std::string reason;
    w8::unpackTar(archive, &entries, &reason);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
