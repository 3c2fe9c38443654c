#include "crypto/binary_archive.h"

#include <brotli/decode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "crypto/crypto_error.h"
#include "crypto/sealed_buffer.h"
#include "crypto/tar_reader.h"
#include "crypto/utf8.h"

namespace w8 {
namespace {
constexpr const char* kArchivePrefix = "Unable to add file to archive: ";
constexpr std::size_t kBrotliPiece = 4096;
constexpr std::size_t kReadPiece = 1 << 16;

bool failed(std::string* reason, std::string text) {
  *reason = std::move(text);
  return false;
}

// strerror_r comes in two flavours; both are handled so the code builds
// whichever one the C library declares.
[[maybe_unused]] const char* errorDescription(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* errorDescription(const char* result, const char*) { return result; }

// Retries when a signal interrupts the open. On failure errno is left for the caller, which must
// read it before making another library call. The mode argument has no effect without O_CREAT.
int openReadOnly(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Sole owner of a descriptor, closed on every way out of readWholeFile. Copying is disabled
// because two owners would close the same number twice; a negative value from a failed open is
// held but not closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Limits on file size are exclusive, so the largest accepted size is one less: a limit of
// 2147483648 is reported as 2147483647 bytes.
std::string tooLarge(uint64_t limit) {
  return "File is too large: the limit is " + std::to_string(limit - 1) + " bytes";
}

bool readWholeFile(const std::string& path, uint64_t limit, ByteVector* bytes,
                   std::string* reason) {
  FileDescriptor file(openReadOnly(path.c_str()));
  if (file.get() < 0) return failed(reason, osErrorText(errno));
  // The size is only a first reservation: the file is read to its actual
  // end, however it grows or shrinks meanwhile.
  uint64_t hint = 0;
  struct stat status;
  // Devices and pipes usually report size 0 and then start without a reservation. A regular file
  // already at the limit is refused before a byte is read.
  if (::fstat(file.get(), &status) == 0 && status.st_size > 0) {
    hint = static_cast<uint64_t>(status.st_size);
    if (hint >= limit) return failed(reason, tooLarge(limit));
    bytes->reserve(static_cast<std::size_t>(hint));
  }
  for (;;) {
    // There must be room before each read: a read into zero bytes returns 0, which would pass for
    // the end of the file.
    if (bytes->size() == bytes->capacity()) {
      // Past the expected size only a small probe for the end; otherwise
      // the buffer doubles, up to the limit.
      uint64_t size = bytes->size();
      // With a hint of 100000, the buffer full at 100000 grows to 165536, and the next read
      // normally finds the end. If the file has grown beyond that, the buffer doubles from then
      // on.
      uint64_t grown = size < kReadPiece ? kReadPiece : size == hint ? size + kReadPiece : size * 2;
      if (grown > limit) grown = limit;
      if (grown <= size) return failed(reason, tooLarge(limit));
      bytes->reserve(static_cast<std::size_t>(grown));
    }
    std::size_t room = bytes->capacity() - bytes->size();
    ssize_t count = ::read(file.get(), bytes->data() + bytes->size(), room);
    if (count < 0) {
      if (errno == EINTR) continue;
      return failed(reason, osErrorText(errno));
    }
    if (count == 0) return true;
    bytes->grew(static_cast<std::size_t>(count));
    // Checked after each read, so an endless source stops here once limit bytes have arrived.
    if (bytes->size() >= limit) return failed(reason, tooLarge(limit));
  }
}

class BrotliDecoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }
  BrotliDecoder(const BrotliDecoder&) = delete;
  BrotliDecoder& operator=(const BrotliDecoder&) = delete;
  BrotliDecoderState* get() { return state_; }

 private:
  BrotliDecoderState* state_;
};

// Brotli's error codes are negative, so the allocation errors run downwards from CONTEXT_MODES to
// BLOCK_TYPE_TREES, and the upper bound is the name tested with <=.
bool isAllocationFailure(BrotliDecoderErrorCode code) {
  return code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
         code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES;
}

// Decodes one Brotli stream; bytes after its end are not looked at.
bool decompress(ByteView compressed, uint64_t limit, ByteVector* out, std::string* reason) {
  BrotliDecoder decoder;
  if (decoder.get() == nullptr) throw std::bad_alloc();
  uint8_t piece[kBrotliPiece];
  std::size_t offset = 0;
  std::size_t availableIn = 0;
  const uint8_t* nextIn = nullptr;
  for (;;) {
    if (availableIn == 0 && offset < compressed.size) {
      std::size_t take =
          compressed.size - offset < kBrotliPiece ? compressed.size - offset : kBrotliPiece;
      nextIn = compressed.data + offset;
      availableIn = take;
      offset += take;
    }
    std::size_t availableOut = sizeof piece;
    uint8_t* nextOut = piece;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &availableIn, &nextIn,
                                                               &availableOut, &nextOut, nullptr);
    std::size_t produced = sizeof piece - availableOut;
    if (produced > limit - out->size()) {
      return failed(reason, std::string(kArchivePrefix) + "decompressed archive is larger than " +
                                std::to_string(limit) + " bytes");
    }
    out->append(ByteView(piece, produced));
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return true;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (availableIn == 0 && offset == compressed.size) break;
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
        if (isAllocationFailure(BrotliDecoderGetErrorCode(decoder.get()))) throw std::bad_alloc();
        break;
    }
    return failed(reason, std::string(kArchivePrefix) + "Unexpected EOF");
  }
}

bool unpackAndOpen(const uint8_t (&key)[32], const std::string& path, EntryMap* entries,
                   std::string* reason, const ArchiveLimits& limits) {
  if (path.find('\0') != std::string::npos) {
    return failed(reason, "file name contained an unexpected NUL byte");
  }
  ByteVector file;
  if (!readWholeFile(path, limits.maxFileSize, &file, reason)) return false;
  std::string name;
  if (!fileNameOf(path, &name)) return failed(reason, "The path has no file name");

  ByteVector plaintext;
  CryptoError error;
  if (file.size() < kNonceSize)
    return failed(reason, formatCryptoError(CryptoError{CryptoError::Decryption}));
  ByteView whole = file.view();
  if (!openSealedWithAad(key, whole.last(kNonceSize), whole.first(whole.size - kNonceSize),
                         ByteView(name), &plaintext, &error)) {
    return failed(reason, formatCryptoError(error));
  }
  file = ByteVector();
  return unpackCompressedTar(std::move(plaintext), entries, reason, limits);
}
}  // namespace

bool unpackCompressedTar(ByteVector compressed, EntryMap* entries, std::string* reason,
                         const ArchiveLimits& limits) {
  ByteVector archive;
  if (!decompress(compressed.view(), limits.maxDecompressedSize, &archive, reason)) return false;
  // The decoder has copied its output into archive, so the compressed bytes can go before
  // unpackTar copies the members.
  compressed = ByteVector();
  return unpackTar(archive.view(), entries, reason, limits);
}

std::string osErrorText(int error) {
  char buffer[256] = {};
  // The overload is chosen by what strerror_r returns. The pointer form may return a string
  // outside buffer, so the returned pointer is used and not the buffer.
  const char* description = errorDescription(strerror_r(error, buffer, sizeof buffer), buffer);
  return std::string(description) + " (os error " + std::to_string(error) + ")";
}

// For "/a/b/./" the loop strips "/", then "/.", leaving "/a/b" and the name "b". A lone "/" is
// kept by the size test and then gives an empty last component, hence false.
bool fileNameOf(const std::string& path, std::string* name) {
  std::string_view rest(path);
  for (;;) {
    if (rest.size() > 1 && rest.back() == '/') {
      rest.remove_suffix(1);
    } else if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.") {
      rest.remove_suffix(2);
    } else {
      break;
    }
  }
  std::size_t slash = rest.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return false;
  *name = std::string(last);
  return true;
}

bool unpackTar(ByteView archive, EntryMap* entries, std::string* reason,
               const ArchiveLimits& limits) {
  TarReader reader(archive);
  TarMember member;
  std::string error;
  for (;;) {
    switch (reader.next(&member, &error)) {
      case TarReader::Step::End:
        return true;
      case TarReader::Step::Failed:
        return failed(reason, kArchivePrefix + error);
      case TarReader::Step::Member:
        break;
    }
    // A sparse member's data is not the file it stands for.
    if ((member.typeflag != '0' && member.typeflag != '\0') || member.sparse) continue;
    if (member.size >= limits.maxMemberSize) {
      return failed(reason, "Archive member is too large: " + std::to_string(member.size) +
                                " bytes (the limit is " + std::to_string(limits.maxMemberSize - 1) +
                                ")");
    }
    if (!isValidUtf8(member.path)) return failed(reason, "Archive member path is not valid UTF-8");
    ByteVector data;
    data.reserve(member.data.size);
    data.append(member.data);
    (*entries)[std::move(member.path)] = std::move(data);
  }
}

bool readBinaryArchive(const uint8_t (&key)[32], const std::string& path, EntryMap* entries,
                       std::string* reason, const ArchiveLimits& limits) {
  FallibleAllocationScope fallible;
  try {
    // Members are gathered in a local map, so the caller's entries stay untouched when a later
    // member fails or memory runs out.
    EntryMap gathered;
    if (!unpackAndOpen(key, path, &gathered, reason, limits)) return false;
    *entries = std::move(gathered);
    return true;
  } catch (const std::bad_alloc&) {
    return failed(reason, "Out of memory while loading the archive");
  }
}

}  // namespace w8
