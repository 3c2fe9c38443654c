// The archive loader on real files: limits that are too costly to reach from
// JavaScript are checked here with small ArchiveLimits, and out-of-memory
// handling with an address-space limit in a child process.
#include "crypto/binary_archive.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <system_error>

#include "crypto/sealed_buffer.h"
#include "module/memory.h"

namespace {

// Shared by write() and the loads below, so a wrong key is not what makes a load fail.
const uint8_t kKey[32] = {7};

std::string compress(const std::string& data, int quality = BROTLI_DEFAULT_QUALITY) {
  // The buffer starts at the encoder's worst-case size. The call reads that capacity from size and
  // stores the real length there, to which the string is then cut.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

class ArchiveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/w8-native-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // With an error_code a failed removal does not throw out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }

  // Seals `plaintext` for the name `name` and writes dir/name.
  std::string write(const std::string& name, const std::string& plaintext) {
    w8::ByteVector sealed;
    w8::CryptoError error;
    // The name is sealed in as associated data. The loader is given the path but no separate name,
    // so it has to get the same name from the path.
    EXPECT_TRUE(w8::sealWithAad(kKey, w8::ByteView(std::string_view(name)),
                                w8::ByteView(std::string_view(plaintext)), &sealed, &error));
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed when this statement ends, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sealed.data()),
                                                static_cast<std::streamsize>(sealed.size()));
    return path;
  }

  std::string dir_;
};

TEST_F(ArchiveFile, DecompressedSizeIsCapped) {
  std::string path = write("zeros.bin", compress(std::string(4096, '\0')));
  w8::EntryMap entries;
  std::string reason;
  w8::ArchiveLimits limits;
  limits.maxDecompressedSize = 1000;
  EXPECT_FALSE(w8::readBinaryArchive(kKey, path, &entries, &reason, limits));
  EXPECT_EQ(reason, "Unable to add file to archive: decompressed archive is larger than 1000 bytes");
  // This cap is inclusive: 4096 bytes pass a limit of 4096. They are eight zero blocks of 512
  // bytes, an archive without members, so the load succeeds with no entries.
  limits.maxDecompressedSize = 4096;
  EXPECT_TRUE(w8::readBinaryArchive(kKey, path, &entries, &reason, limits)) << reason;
  EXPECT_TRUE(entries.empty());
}

TEST_F(ArchiveFile, FileSizeIsCappedWhileReading) {
  std::string path = write("big.bin", std::string(200, 'x'));
  w8::EntryMap entries;
  std::string reason;
  w8::ArchiveLimits limits;
  // Sealing adds a 16-byte tag and a 24-byte nonce, so the file has 240 bytes. This cap is
  // exclusive: the message gives the largest size allowed, 100 - 1 = 99.
  limits.maxFileSize = 100;
  EXPECT_FALSE(w8::readBinaryArchive(kKey, path, &entries, &reason, limits));
  EXPECT_EQ(reason, "File is too large: the limit is 99 bytes");
  // A device reports no size and never ends.
  limits.maxFileSize = 1 << 20;
  EXPECT_FALSE(w8::readBinaryArchive(kKey, "/dev/zero", &entries, &reason, limits));
  EXPECT_EQ(reason, "File is too large: the limit is 1048575 bytes");
  EXPECT_FALSE(w8::readBinaryArchive(kKey, dir_ + "/", &entries, &reason, limits));
  EXPECT_EQ(reason, "Is a directory (os error 21)");
}

TEST(Memory, FailedAllocationEndsTheProcessWithItsSize) {
  EXPECT_DEATH(w8::allocationFailed(123), "memory allocation of 123 bytes failed");
  // While this scope lives the same call throws instead of ending the process, so it has to come
  // after the death check.
  w8::FallibleAllocationScope fallible;
  EXPECT_THROW(w8::allocationFailed(5), std::bad_alloc);
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs in the death-test child: loads under a 256 MiB address-space limit.
[[noreturn]] void loadWithLittleMemory(const std::string& path) {
  const rlim_t bytes = rlim_t{256} << 20;
  rlimit limit;
  limit.rlim_cur = bytes;
  // Lowering the hard limit too is final for an unprivileged process, which is why this runs in a
  // child.
  limit.rlim_max = bytes;
  setrlimit(RLIMIT_AS, &limit);
  w8::EntryMap entries;
  std::string reason;
  bool loaded = w8::readBinaryArchive(kKey, path, &entries, &reason);
  std::fprintf(stderr, "%s\n", reason.c_str());
  // Exit code 0 stands for the expected failure. _Exit skips exit handlers and static destructors,
  // and stderr is unbuffered, so the reason printed above is not lost.
  std::_Exit(!loaded && reason == "Out of memory while loading the archive" ? 0 : 1);
}

TEST_F(ArchiveFile, RunningOutOfMemoryIsAFailureNotAnAbort) {
  // 512 MiB of zeros compress to a few hundred kilobytes.
  std::string path = write("bomb.bin", compress(std::string(std::size_t{1} << 29, '\0'), 1));
  EXPECT_EXIT(loadWithLittleMemory(path), ::testing::ExitedWithCode(0),
              "Out of memory while loading the archive");
}
#endif

}  // namespace
