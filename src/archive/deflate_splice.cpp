#include "archive/deflate_splice.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace quillfen::zip {

namespace {

constexpr int kTableBits = 15;
constexpr std::size_t kTableSize = std::size_t{1} << kTableBits;

constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Reads bits least significant first, as deflate packs them. Past the end it reads zeros; the
// callers check the position against the end.
class Bits {
 public:
  Bits(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint64_t peek(std::size_t pos) const {
    std::size_t byte = pos >> 3;
    std::uint64_t value = 0;
    if (byte + 8 <= size_) {
      std::memcpy(&value, data_ + byte, 8);
    } else if (byte < size_) {
      std::memcpy(&value, data_ + byte, size_ - byte);
    }
    return value >> (pos & 7);
  }
  std::uint32_t take(std::size_t& pos, int count) const {
    auto value = static_cast<std::uint32_t>(peek(pos) & ((std::uint64_t{1} << count) - 1));
    pos += static_cast<std::size_t>(count);
    return value;
  }
  bool past_end(std::size_t pos) const { return pos > size_ * 8; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// A decoding table indexed by the next kTableBits bits: symbol << 4 | code length, 0 for bit
// patterns that start no code.
using Table = std::vector<std::uint16_t>;

bool build_table(const std::uint8_t* lengths, std::size_t count, Table& table) {
  std::array<std::uint16_t, 16> length_count{};
  for (std::size_t i = 0; i < count; ++i) ++length_count[lengths[i]];
  length_count[0] = 0;
  std::array<std::uint32_t, 16> next_code{};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + length_count[bits - 1]) << 1;
    next_code[bits] = code;
    if (next_code[bits] + length_count[bits] > (1u << bits)) return false;
  }
  table.assign(kTableSize, 0);
  for (std::size_t symbol = 0; symbol < count; ++symbol) {
    int length = lengths[symbol];
    if (length == 0) continue;
    std::uint32_t value = next_code[length]++;
    std::uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((value >> i) & 1u) << (length - 1 - i);
    auto entry = static_cast<std::uint16_t>((symbol << 4) | static_cast<std::size_t>(length));
    for (std::size_t k = reversed; k < kTableSize; k += std::size_t{1} << length) table[k] = entry;
  }
  return true;
}

bool decode(const Bits& bits, std::size_t& pos, const Table& table, std::uint32_t& symbol) {
  std::uint16_t entry = table[bits.peek(pos) & (kTableSize - 1)];
  if (entry == 0) return false;
  pos += entry & 15u;
  symbol = entry >> 4;
  return true;
}

bool read_dynamic_tables(const Bits& bits, std::size_t& pos, Table& literals, Table& distances) {
  std::uint32_t literal_count = bits.take(pos, 5) + 257;
  std::uint32_t distance_count = bits.take(pos, 5) + 1;
  std::uint32_t code_length_count = bits.take(pos, 4) + 4;
  std::array<std::uint8_t, 19> code_lengths{};
  for (std::uint32_t i = 0; i < code_length_count; ++i) {
    code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits.take(pos, 3));
  }
  Table code_table;
  if (!build_table(code_lengths.data(), code_lengths.size(), code_table)) return false;
  std::array<std::uint8_t, 288 + 32> lengths{};
  std::uint32_t total = literal_count + distance_count;
  for (std::uint32_t i = 0; i < total;) {
    std::uint32_t symbol = 0;
    if (!decode(bits, pos, code_table, symbol)) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    std::uint32_t repeat = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + bits.take(pos, 2);
    } else if (symbol == 17) {
      repeat = 3 + bits.take(pos, 3);
    } else {
      repeat = 11 + bits.take(pos, 7);
    }
    if (i + repeat > total) return false;
    while (repeat-- > 0) lengths[i++] = value;
  }
  if (bits.past_end(pos)) return false;
  return build_table(lengths.data(), literal_count, literals) &&
         build_table(lengths.data() + literal_count, distance_count, distances);
}

const Table& fixed_literals() {
  static const Table table = [] {
    std::array<std::uint8_t, 288> lengths{};
    for (std::size_t i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    Table t;
    build_table(lengths.data(), lengths.size(), t);
    return t;
  }();
  return table;
}

const Table& fixed_distances() {
  static const Table table = [] {
    std::array<std::uint8_t, 30> lengths{};
    lengths.fill(5);
    Table t;
    build_table(lengths.data(), lengths.size(), t);
    return t;
  }();
  return table;
}

// Walks the blocks of a complete stream to find where its final block starts and where it ends.
bool find_final_block(const std::uint8_t* data, std::size_t size, std::size_t& final_header,
                      std::size_t& end) {
  Bits bits(data, size);
  Table literals;
  Table distances;
  std::size_t pos = 0;
  while (!bits.past_end(pos)) {
    std::size_t header = pos;
    std::uint32_t final = bits.take(pos, 1);
    std::uint32_t type = bits.take(pos, 2);
    if (type == 0) {
      pos = (pos + 7) & ~std::size_t{7};
      if (pos / 8 + 4 > size) return false;
      std::uint32_t length = bits.take(pos, 16);
      std::uint32_t inverted = bits.take(pos, 16);
      if ((length ^ 0xFFFFu) != inverted) return false;
      pos += std::size_t{length} * 8;
    } else if (type == 3) {
      return false;
    } else {
      const Table* lit = &fixed_literals();
      const Table* dist = &fixed_distances();
      if (type == 2) {
        if (!read_dynamic_tables(bits, pos, literals, distances)) return false;
        lit = &literals;
        dist = &distances;
      }
      while (true) {
        std::uint32_t symbol = 0;
        // Past the end the reader yields zeros, which may well decode; stop there.
        if (!decode(bits, pos, *lit, symbol) || bits.past_end(pos)) return false;
        if (symbol < 256) continue;
        if (symbol == 256) break;
        symbol -= 257;
        if (symbol >= kLengthExtra.size()) return false;
        pos += kLengthExtra[symbol];
        if (!decode(bits, pos, *dist, symbol) || symbol >= kDistanceExtra.size()) return false;
        pos += kDistanceExtra[symbol];
        if (bits.past_end(pos)) return false;
      }
    }
    if (bits.past_end(pos)) return false;
    if (final != 0) {
      final_header = header;
      end = pos;
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t make_continuable(std::uint8_t* data, std::size_t size, std::size_t capacity) {
  std::size_t final_header = 0;
  std::size_t end = 0;
  if (capacity < size + kSpliceSlack || !find_final_block(data, size, final_header, end)) return 0;
  data[final_header / 8] &= static_cast<std::uint8_t>(~(1u << (final_header % 8)));
  // An empty stored block: three zero header bits, padding to the byte, then LEN 0, NLEN 0xFFFF.
  std::size_t bytes = (end + 3 + 7) / 8;
  if (end % 8 != 0) {
    data[end / 8] &= static_cast<std::uint8_t>((1u << (end % 8)) - 1);
  }
  for (std::size_t i = (end + 7) / 8; i < bytes; ++i) data[i] = 0;
  static constexpr std::uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(data + bytes, kEmptyStored, sizeof kEmptyStored);
  return bytes + sizeof kEmptyStored;
}

std::size_t store_blocks(const std::uint8_t* in, std::size_t size, std::uint8_t* out, bool last) {
  std::size_t written = 0;
  do {
    std::size_t length = size > 65535 ? 65535 : size;
    // Final or not, stored; the rest of the byte is padding.
    out[written++] = last && length == size ? 0x01 : 0x00;
    out[written++] = static_cast<std::uint8_t>(length);
    out[written++] = static_cast<std::uint8_t>(length >> 8);
    out[written++] = static_cast<std::uint8_t>(~length);
    out[written++] = static_cast<std::uint8_t>(~length >> 8);
    if (length != 0) std::memcpy(out + written, in, length);
    written += length;
    in += length;
    size -= length;
  } while (size != 0);
  return written;
}

}  // namespace quillfen::zip
