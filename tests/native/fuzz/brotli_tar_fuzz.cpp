// libFuzzer target: a Brotli stream holding a tar archive, decoded and
// walked as Crypto.loadBinary does once the seal is open. The custom mutator
// mostly mutates the archive inside a stream that decodes, mends its header
// checksums and compresses it again, so that the fuzzer reaches the tar
// reader through the decoder; otherwise it mutates the compressed bytes.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "crypto/binary_archive.h"
#include "module/memory.h"
#include "tar_checksums.h"

extern "C" std::size_t LLVMFuzzerMutate(uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {
// Small enough that a decompression bomb costs little per run.
constexpr uint64_t kDecompressedLimit = uint64_t{8} << 20;

bool decode(const uint8_t* data, std::size_t size, std::vector<uint8_t>* out) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return false;
  std::size_t availableIn = size;
  const uint8_t* nextIn = data;
  BrotliDecoderResult result;
  do {
    uint8_t piece[4096];
    std::size_t availableOut = sizeof piece;
    uint8_t* nextOut = piece;
    result = BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    out->insert(out->end(), piece, nextOut);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out->size() < (1u << 20));
  BrotliDecoderDestroyInstance(state);
  return result == BROTLI_DECODER_RESULT_SUCCESS;
}
}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
  std::vector<uint8_t> archive;
  if (seed % 4 == 0 || !decode(data, size, &archive)) return LLVMFuzzerMutate(data, size, maxSize);
  std::size_t used = archive.size();
  archive.resize(used + 1024 + used / 4);
  used = LLVMFuzzerMutate(archive.data(), used, archive.size());
  if (seed % 8 != 1) fixTarChecksums(archive.data(), used);
  std::size_t compressedSize = BrotliEncoderMaxCompressedSize(used);
  std::vector<uint8_t> compressed(compressedSize == 0 ? used + 1024 : compressedSize);
  compressedSize = compressed.size();
  if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, used, archive.data(),
                             &compressedSize, compressed.data()) ||
      compressedSize > maxSize) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  std::memcpy(data, compressed.data(), compressedSize);
  return compressedSize;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  w8::ArchiveLimits limits;
  limits.maxDecompressedSize = kDecompressedLimit;
  w8::FallibleAllocationScope fallible;
  try {
    w8::EntryMap entries;
    std::string reason;
    w8::unpackCompressedTar(w8::ByteVector(w8::ByteView(data, size)), &entries, &reason, limits);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
