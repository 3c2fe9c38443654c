// The data every engine is given: N pairs of a 16-byte key and a 100-byte
// value, the same bytes for the same index in every engine and every run.
//
// Keys are the index in 16 decimal digits, so index order is key order and a
// sequential fill appends. Values are 100-byte windows into a fixed pool of
// random bytes, chosen by a hash of the index: incompressible, distinct from
// their neighbours, and generated without a per-value cost that would blur
// the engines' own. Random orders come from a keyed permutation computed on
// the fly, so no workload holds an index table whose memory would count
// against the engine in the peak-memory column.
#ifndef W8_BENCH_DATASET_H
#define W8_BENCH_DATASET_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr size_t kKeySize = 16;
inline constexpr size_t kValueSize = 100;
inline constexpr uint64_t kPairBytes = kKeySize + kValueSize;

// The finaliser of SplitMix64: a bijective, well-mixing 64-bit hash.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A cheap generator for the read workloads; one per thread and pass.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() { return mix64(state_ += 0x9e3779b97f4a7c15ULL); }
  // Uniform in [0, n) without a division, for n below 2^32.
  uint64_t below(uint64_t n) { return (next() >> 32) * n >> 32; }

 private:
  uint64_t state_;
};

// Writes the key of index i: 16 decimal digits with leading zeros.
inline void make_key(uint64_t i, char out[kKeySize]) {
  for (size_t p = kKeySize; p-- > 0;) {
    out[p] = char('0' + i % 10);
    i /= 10;
  }
}

class Values {
 public:
  Values() : pool_(kPoolSize + kValueSize) {
    Rng rng(0x5eed);
    for (size_t i = 0; i < pool_.size(); i += 8) {
      const uint64_t r = rng.next();
      for (size_t b = 0; b < 8 && i + b < pool_.size(); ++b)
        pool_[i + b] = char(r >> (8 * b));
    }
  }
  std::string_view of(uint64_t i) const {
    return {pool_.data() + mix64(i ^ 0xa11ce) % kPoolSize, kValueSize};
  }

 private:
  static constexpr size_t kPoolSize = size_t(1) << 20;
  std::vector<char> pool_;
};

// A pseudo-random permutation of [0, n): a four-round Feistel network over
// the smallest even-width power of two that holds n, walking the cycle until
// the result falls below n (at most four steps on average).
class Permutation {
 public:
  Permutation(uint64_t n, uint64_t seed) : n_(n) {
    unsigned bits = n > 4 ? unsigned(std::bit_width(n - 1)) : 2;
    bits += bits & 1;
    half_ = bits / 2;
    mask_ = (uint64_t(1) << half_) - 1;
    for (uint64_t &k : keys_)
      k = mix64(seed += 0x9e3779b97f4a7c15ULL);
  }
  uint64_t operator()(uint64_t i) const {
    uint64_t x = i;
    do
      x = encrypt(x);
    while (x >= n_);
    return x;
  }

 private:
  uint64_t encrypt(uint64_t x) const {
    uint64_t l = x >> half_, r = x & mask_;
    for (uint64_t k : keys_) {
      const uint64_t t = l ^ (mix64(r ^ k) & mask_);
      l = r;
      r = t;
    }
    return (l << half_) | r;
  }

  uint64_t n_;
  unsigned half_;
  uint64_t mask_;
  uint64_t keys_[4];
};

}  // namespace bench

#endif
