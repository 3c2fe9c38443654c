// For the fuzz targets' mutators: rewrites the checksum of every header block
// that a walk of the archive reaches, so that mutated archives get past the
// checksum test into the rest of the reader. Stops at a zero block, at a
// size field that does not parse, or where the data ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/tar_reader.h"

inline void fixTarChecksums(uint8_t* data, std::size_t size) {
  constexpr std::size_t kBlock = 512;
  std::size_t position = 0;
  while (size - position >= kBlock) {
    uint8_t* header = data + position;
    unsigned sum = 0;
    bool zero = true;
    for (std::size_t i = 0; i < kBlock; ++i) {
      zero = zero && header[i] == 0;
      sum += (i >= 148 && i < 156) ? ' ' : header[i];
    }
    if (zero) return;
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    std::memcpy(header + 148, field, 7);
    header[155] = ' ';
    uint64_t memberSize = 0;
    std::string error;
    if (!w8::parseTarNumber(header + 124, 12, "size", "", &memberSize, &error)) return;
    position += kBlock;
    // GNU sparse extension blocks follow the header while the flag is set.
    if (header[156] == 'S') {
      for (const uint8_t* flag = header + 482; *flag == 1 && size - position >= kBlock;
           flag = data + position - kBlock + 504) {
        position += kBlock;
      }
    }
    uint64_t padding = (kBlock - memberSize % kBlock) % kBlock;
    if (memberSize > size - position || padding > size - position - memberSize) return;
    position += static_cast<std::size_t>(memberSize + padding);
  }
}
