/*
 * Builds tar archives in memory, byte by byte, and checks what w8::TarReader and w8::unpackTar
 * make of them. Header turns its fields into a 512-byte block, and the helpers after it add data,
 * padding, pax records, long names and sparse maps, so a test concatenates strings to get an
 * archive. walk() then drives the reader to its end or first failure, and the tests compare paths,
 * sizes and exact error texts. The TarArchive tests go through unpackTar and fileNameOf instead,
 * where unwanted members are dropped and size limits apply.
 */
#include "crypto/tar_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/binary_archive.h"

namespace {

using w8::TarMember;
using w8::TarReader;

// A 512-byte header; fields are written as given, the checksum last.
struct Header {
  std::string name = "file";
  char type = '0';
  uint64_t size = 0;
  std::string sizeField;  // raw size field, if set
  // The explicit length keeps the NUL that is the sixth byte of the magic.
  std::string magic = std::string("ustar\0", 6);
  std::string version = "00";
  std::string prefix;
  // Written after the named fields but before the checksum, so they may overwrite any field and
  // the header still sums correctly.
  std::vector<std::pair<std::size_t, std::string>> extra;  // raw bytes at offsets
  int checksumDelta = 0;

  std::string bytes() const {
    std::string h(512, '\0');
    // Replaces as many bytes as the text has, so the block stays 512 long provided the text ends
    // inside it. Field widths are not checked: a text that is too long runs into the next field.
    auto put = [&](std::size_t at, const std::string& text) { h.replace(at, text.size(), text); };
    put(0, name);
    put(100, "0000644");
    if (sizeField.empty()) {
      char octal[13];
      // Eleven octal digits and a NUL fill the 12-byte field: 512 becomes 00000001000.
      std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
      put(124, octal);
    } else {
      put(124, sizeField);
    }
    put(136, "00000000000");
    h[156] = type;
    put(257, magic);
    put(263, version);
    put(345, prefix);
    for (const auto& [at, text] : extra) put(at, text);
    unsigned sum = 0;
    // The eight checksum bytes count as spaces, since the sum can't include itself. The cast keeps
    // bytes such as 0xff at 255 where char is signed.
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum + checksumDelta);
    // Six digits and their NUL; the eighth byte stays NUL from the initial fill.
    put(148, std::string(checksum, 7));
    return h;
  }
};

// 600 bytes gain 424 zeros to reach 1024. The outer remainder makes exact multiples, and empty
// data, gain nothing instead of a whole extra block.
std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

// The size is taken from the data unless the header already states one, which lets a test declare
// a size that disagrees with the data.
std::string member(Header header, const std::string& data) {
  if (header.sizeField.empty() && header.size == 0) header.size = data.size();
  return header.bytes() + padded(data);
}

std::string zeroBlocks() { return std::string(1024, '\0'); }

// Magic and version together spell the GNU signature, "ustar", two spaces and a NUL. The reader
// accepts 'L' and 'S' as GNU entries by this signature, not by type alone.
Header gnu(Header h) {
  h.magic = "ustar ";
  h.version = std::string(" \0", 2);
  return h;
}

// One pax record "LEN key=value\n", LEN counting the whole record.
std::string record(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  // Starts from a one-digit length and grows until the number counts its own digits. For path=pax
  // the body is 10 bytes: 11 fails because 2 + 10 is 12, then 12 fits, giving "12 path=pax".
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// The records describe the member that follows, so the result has to be placed directly before it,
// or before a long name entry for the same member.
std::string pax(const std::string& records) {
  Header h;
  h.name = "PaxHeader";
  h.type = 'x';
  return member(h, records);
}

std::string longName(const std::string& name) {
  Header h = gnu(Header{});
  h.name = "././@LongLink";
  h.type = 'L';
  return member(h, name);
}

// A member's data points into the archive bytes, so the archive string must outlive any look at
// that data. Sizes may be read after a temporary archive is gone.
struct Walk {
  std::vector<TarMember> members;
  std::string error;  // empty when the archive ended normally
};

// Members delivered before a failure are kept, so a test can look at both them and the error.
Walk walk(const std::string& archive) {
  TarReader reader{w8::ByteView(std::string_view(archive))};
  Walk result;
  TarMember m;
  for (;;) {
    TarReader::Step step = reader.next(&m, &result.error);
    if (step == TarReader::Step::End) return result;
    if (step == TarReader::Step::Failed) return result;
    result.members.push_back(m);
  }
}

std::vector<std::string> paths(const Walk& w) {
  std::vector<std::string> out;
  for (const TarMember& m : w.members) out.push_back(m.path);
  return out;
}

TEST(TarReader, PathsFollowTheFirstRuleThatApplies) {
  Header prefixed;
  prefixed.name = "n";
  prefixed.prefix = "p";
  Header gnuWithPrefixBytes = gnu(Header{});
  gnuWithPrefixBytes.name = "g";
  gnuWithPrefixBytes.prefix = "ignored";
  Header dotSlash;
  dotSlash.name = "./x";
  std::string archive = member(prefixed, "1") + member(gnuWithPrefixBytes, "2") + member(dotSlash, "3") +
                        longName(std::string("long/name\0", 10)) + pax(record("path", "pax")) + member(Header{}, "4") +
                        pax("11 garbage\n" + record("path", "q1") + record("path", "q2")) + member(Header{}, "5") +
                        zeroBlocks();
  // The fourth member has both a long name and a pax path, and the long name wins, without its
  // closing NUL. Before the fifth, "11 garbage" is a record of correct length but with no equals
  // sign: it is passed over, and the first of the two paths counts.
  Walk w = walk(archive);
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(paths(w), (std::vector<std::string>{"p/n", "g", "./x", "long/name", "q1"}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.members[0].data.data), 1), "1");
}

TEST(TarReader, SizesInBase256AndFromPax) {
  Header binary;
  // The top bit of the first byte marks a base-256 number; the last two bytes give 2 * 256 + 0 =
  // 512.
  binary.sizeField = std::string("\x80\0\0\0\0\0\0\0\0\0\x02\x00", 12);
  Walk big = walk(binary.bytes() + padded(std::string(512, 'b')) + zeroBlocks());
  ASSERT_EQ(big.error, "");
  ASSERT_EQ(big.members.size(), 1u);
  EXPECT_EQ(big.members[0].size, 512u);
  Header negative;
  // All bits set is a negative number in base-256, which can't be a size.
  negative.sizeField = std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12);
  EXPECT_NE(walk(negative.bytes()).error.find("numeric field was not a number: "), std::string::npos);

  Header h;
  // The header says 0 and pax says 600. Were the header believed, the reader would take the first
  // block of z's for the next header.
  h.sizeField = "00000000000";
  std::string archive = pax(record("size", "600")) + h.bytes() + padded(std::string(600, 'z')) + zeroBlocks();
  Walk w = walk(archive);
  ASSERT_EQ(w.error, "");
  ASSERT_EQ(w.members.size(), 1u);
  EXPECT_EQ(w.members[0].size, 600u);
  EXPECT_EQ(w.members[0].data.size, 600u);
}

TEST(TarReader, EndsAtAZeroBlockOrAtAnExactBoundary) {
  std::string one = member(Header{}, "abc");
  // No zero blocks follow here: running out of bytes exactly at a block boundary is a normal end.
  EXPECT_EQ(walk(one).members.size(), 1u);
  EXPECT_EQ(walk(one).error, "");
  Header second;
  second.name = "second";
  Walk w = walk(one + zeroBlocks() + member(second, "x") + zeroBlocks());
  EXPECT_EQ(paths(w), std::vector<std::string>{"file"});
  // Old-style headers deliver L and x as members of their own type.
  Header oldLong;
  oldLong.magic = std::string(6, '\0');
  oldLong.version = std::string(2, '\0');
  oldLong.type = 'L';
  Walk old = walk(member(oldLong, "data") + zeroBlocks());
  ASSERT_EQ(old.members.size(), 1u);
  EXPECT_EQ(old.members[0].typeflag, 'L');
}

TEST(TarReader, ReaderFailures) {
  Header bad;
  bad.checksumDelta = 1;
  Header nonNumeric;
  nonNumeric.sizeField = "abc";
  Header nonUtf8;
  nonUtf8.sizeField = "1\xfe";
  Header sparseUnderUstar;
  sparseUnderUstar.type = 'S';
  Header big;
  // 2000 bytes occupy 2048 with padding, but the case supplies 1000. In the next case all three
  // data bytes are present and the missing padding alone is the failure.
  big.size = 2000;
  const std::pair<std::string, std::string> cases[] = {
      {bad.bytes(), "archive header checksum mismatch"},
      {member(Header{}, "") + std::string(188, 'x'), "failed to read entire block"},
      {big.bytes() + std::string(1000, 'x'), "unexpected EOF during skip"},
      {member(Header{}, "abc").substr(0, 512 + 3), "unexpected EOF during skip"},
      {longName("a") + zeroBlocks(), "members found describing a future member but no future member found"},
      {pax(record("path", "abc")), "members found describing a future member but no future member found"},
      {longName("a") + longName("b") + member(Header{}, ""), "two long name entries describing the same member"},
      {pax(record("path", "a")) + pax(record("path", "b")) + member(Header{}, ""),
       "two pax extensions entries describing the same member"},
      {sparseUnderUstar.bytes(), "sparse entry type listed but not GNU header"},
      {nonNumeric.bytes(), "numeric field was not a number: abc when getting size for file"},
      {nonUtf8.bytes(), "numeric field did not have utf-8 text: 1\xef\xbf\xbd when getting size for file"},
  };
  for (const auto& [archive, expected] : cases) EXPECT_EQ(walk(archive).error, expected);
}

// An old GNU sparse member: entries (offset, numbytes) in the header, more in
// extension blocks when there are more than four.
std::string sparse(const std::vector<std::pair<uint64_t, uint64_t>>& entries, uint64_t realSize,
                   uint64_t size, bool dropLastExtension = false) {
  auto field = [](uint64_t value) {
    char text[13];
    std::snprintf(text, sizeof text, "%011llo", static_cast<unsigned long long>(value));
    return std::string(text, 12);
  };
  Header h = gnu(Header{});
  h.type = 'S';
  h.size = size;
  for (std::size_t i = 0; i < entries.size() && i < 4; ++i) {
    h.extra.push_back({386 + 24 * i, field(entries[i].first)});
    h.extra.push_back({386 + 24 * i + 12, field(entries[i].second)});
  }
  h.extra.push_back({483, field(realSize)});
  std::string extensions;
  // The header holds four entries and each extension block 21, as 21 * 24 = 504 leaves byte 504
  // for the flag that another block follows. Thirty entries split into 4, 21 and 5, with that flag
  // set in the first block only.
  for (std::size_t first = 4; first < entries.size(); first += 21) {
    std::string block(512, '\0');
    for (std::size_t i = first; i < entries.size() && i < first + 21; ++i) {
      block.replace(24 * (i - first), 12, field(entries[i].first));
      block.replace(24 * (i - first) + 12, 12, field(entries[i].second));
    }
    if (first + 21 < entries.size()) block[504] = 1;
    extensions += block;
  }
  if (entries.size() > 4) h.extra.push_back({482, std::string(1, '\1')});
  // Needs more than four entries, otherwise there is no block to drop and the subtraction wraps.
  if (dropLastExtension) extensions.resize(extensions.size() - 512);
  return h.bytes() + extensions + padded(std::string(size, 's'));
}

TEST(TarReader, SparseMapsAreValidated) {
  // Well-formed: 512 bytes at 0 and 100 bytes at 4096 in a 8192-byte file,
  // with the closing (realsize, 0) entry GNU tar writes.
  std::string good = sparse({{0, 512}, {4096, 100}, {8192, 0}}, 8192, 612);
  Walk w = walk(good + member(Header{}, "after") + zeroBlocks());
  ASSERT_EQ(w.error, "");
  ASSERT_EQ(w.members.size(), 2u);
  EXPECT_EQ(w.members[0].typeflag, 'S');
  EXPECT_TRUE(w.members[0].sparse);
  EXPECT_EQ(w.members[1].path, "file");
  EXPECT_FALSE(w.members[1].sparse);
  std::vector<std::pair<uint64_t, uint64_t>> many;
  for (uint64_t i = 0; i < 30; ++i) many.push_back({i * 1024, 512});
  // The last piece starts at 29 * 1024 and is 512 long, which gives the real size; the stored size
  // is 30 pieces of 512.
  EXPECT_EQ(walk(sparse(many, 29 * 1024 + 512, 30 * 512) + zeroBlocks()).error, "");

  // Each map breaks one rule. In the first, a 100-byte piece is followed by another, though only
  // the last piece may end off a 512 boundary. In the third, the second piece starts at 256,
  // inside the first, which ends at 512.
  const std::pair<std::string, std::string> cases[] = {
      {sparse({{0, 100}, {4096, 100}}, 4196, 200), "previous block in sparse file was not aligned to 512-byte boundary"},
      {sparse({{4096, 512}, {0, 512}}, 4608, 1024), "out of order or overlapping sparse blocks"},
      {sparse({{0, 512}, {256, 512}}, 768, 1024), "out of order or overlapping sparse blocks"},
      {sparse({{0, 1024}}, 1024, 512), "sparse file consumed more data than the header listed"},
      {sparse({{0, 512}}, 4096, 512), "mismatch in sparse file chunks and size in header"},
      {sparse({{0, 512}}, 512, 1024), "mismatch in sparse file chunks and entry size in header"},
      {sparse(many, 29 * 1024 + 512, 30 * 512, true).substr(0, 512), "failed to read extension"},
  };
  for (const auto& [archive, expected] : cases) EXPECT_EQ(walk(archive).error, expected);

  Header overflow = gnu(Header{});
  overflow.type = 'S';
  // The offset is 2^64 - 1 in base-256, so adding the length of 512 octal-coded bytes passes the
  // end of the 64-bit range.
  overflow.extra = {{386, std::string("\x80\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
                    {398, std::string("00000001000", 11)},
                    {483, std::string("00000001000", 11)}};
  EXPECT_EQ(walk(overflow.bytes()).error, "more bytes listed in sparse file than u64 can hold");
}

// The pax sparse versions store a '0' member whose data is the file's
// pieces (in 1.0 after a map of its own); only GNU.sparse records say so.
TEST(TarReader, PaxSparseMembersAreMarkedAndSkipped) {
  const std::string versions[] = {
      record("GNU.sparse.size", "4096") + record("GNU.sparse.numblocks", "1") +
          record("GNU.sparse.offset", "0") + record("GNU.sparse.numbytes", "512"),
      record("GNU.sparse.size", "4096") + record("GNU.sparse.numblocks", "1") +
          record("GNU.sparse.name", "holes") + record("GNU.sparse.map", "0,512"),
      record("GNU.sparse.major", "1") + record("GNU.sparse.minor", "0") +
          record("GNU.sparse.name", "holes") + record("GNU.sparse.realsize", "4096"),
  };
  Header after;
  after.name = "after";
  for (const std::string& records : versions) {
    Header pieces;
    pieces.name = "holes";
    // The second member has a pax header too, but without GNU.sparse records, which shows that the
    // sparse mark does not carry over.
    std::string archive = pax(records + record("mtime", "1")) + member(pieces, std::string(512, 's')) +
                          pax(record("mtime", "1")) + member(after, "plain") + zeroBlocks();
    Walk w = walk(archive);
    ASSERT_EQ(w.error, "") << records;
    ASSERT_EQ(w.members.size(), 2u) << records;
    EXPECT_TRUE(w.members[0].sparse) << records;
    EXPECT_FALSE(w.members[1].sparse) << records;
    w8::EntryMap entries;
    std::string reason;
    // A sparse member is left out without failing the whole archive.
    ASSERT_TRUE(w8::unpackTar(w8::ByteView(std::string_view(archive)), &entries, &reason)) << reason;
    ASSERT_EQ(entries.size(), 1u) << records;
    const w8::ByteVector& plain = entries.at("after");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data()), plain.size()), "plain");
  }
}

TEST(TarArchive, KeepsRegularMembersAndLaterDuplicates) {
  Header dir;
  dir.name = "dir/";
  dir.type = '5';
  Header nulType;
  nulType.name = "empty";
  nulType.type = '\0';
  Header link;
  link.name = "link";
  link.type = '2';
  std::string archive = member(Header{}, "first") + member(dir, "") + member(nulType, "") +
                        member(link, "") + member(Header{}, "second") + zeroBlocks();
  w8::EntryMap entries;
  std::string reason;
  ASSERT_TRUE(w8::unpackTar(w8::ByteView(std::string_view(archive)), &entries, &reason)) << reason;
  // The directory and the link are dropped, a NUL type counts as a regular file, and the second
  // "file" replaces the first.
  ASSERT_EQ(entries.size(), 2u);
  const w8::ByteVector& file = entries.at("file");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), file.size()), "second");
  EXPECT_EQ(entries.at("empty").size(), 0u);
}

TEST(TarArchive, LimitsAndUtf8) {
  Header huge;
  huge.sizeField = "20000000000";  // 2^31, with no data behind it
  w8::EntryMap entries;
  std::string reason;
  // With no data present, this error shows that the limit is checked before the data is looked
  // for.
  EXPECT_FALSE(w8::unpackTar(w8::ByteView(std::string_view(huge.bytes())), &entries, &reason));
  EXPECT_EQ(reason, "Archive member is too large: 2147483648 bytes (the limit is 2147483647)");
  Header claims;
  claims.sizeField = "17777777777";  // just below the limit, no data
  EXPECT_FALSE(w8::unpackTar(w8::ByteView(std::string_view(claims.bytes())), &entries, &reason));
  EXPECT_EQ(reason, "Unable to add file to archive: unexpected EOF during skip");
  // The literal is split because "\xffb" would be read as a single hex escape.
  std::string badPath = pax(record("path", "a\xff" "b")) + member(Header{}, "x");
  EXPECT_FALSE(w8::unpackTar(w8::ByteView(std::string_view(badPath)), &entries, &reason));
  EXPECT_EQ(reason, "Archive member path is not valid UTF-8");
}

TEST(TarArchive, FileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.bin", "a.bin"},  {"dir/a.bin", "a.bin"}, {"dir//a.bin", "a.bin"}, {"./a.bin", "a.bin"},
      {"a.bin/", "a.bin"}, {"a.bin/.", "a.bin"},   {"a.bin/./", "a.bin"},   {"/x/y", "y"},
      {"", nullptr},       {".", nullptr},         {"..", nullptr},         {"a/..", nullptr},
      {"/", nullptr},      {"//", nullptr},        {"/.", nullptr},
  };
  // Trailing slashes and "." parts are ignored, so "a.bin/./" gives a.bin, but a final ".." means
  // there is no name, even in "a/..".
  for (const auto& [path, expected] : cases) {
    std::string name;
    bool found = w8::fileNameOf(path, &name);
    EXPECT_EQ(found, expected != nullptr) << path;
    if (expected != nullptr) {
      EXPECT_EQ(name, expected) << path;
    }
  }
}

}  // namespace
