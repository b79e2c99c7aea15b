#include "archive/deflate_splice.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace quillfen::zip {

namespace {

constexpr int kTableBits = 10;
constexpr std::size_t kTableSize = std::size_t{1} << kTableBits;

constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Reads bits least significant first, as deflate packs them, through a 64-bit buffer refilled
// eight bytes at a time. Past the end it reads zeros; callers check position() against the end,
// and refill() gives up once it has made up more zeros than any code could need.
class Bits {
 public:
  Bits(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Tops the buffer up to at least 56 bits; false when far past the end of the data.
  bool refill() {
    if (next_ + 8 <= size_) {
      std::uint64_t word = 0;
      std::memcpy(&word, data_ + next_, 8);
      buffer_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return true;
    }
    while (count_ <= 56) {
      if (next_ >= size_ + 8) return false;
      std::uint64_t byte = next_ < size_ ? data_[next_] : 0;
      buffer_ |= byte << count_;
      ++next_;
      count_ += 8;
    }
    return true;
  }
  // The next `count` bits (at most 32, and no more than refill() made available).
  std::uint32_t peek(unsigned count) const {
    return static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << count) - 1));
  }
  void drop(unsigned count) {
    buffer_ >>= count;
    count_ -= count;
  }
  // Refills as needed; false when far past the end.
  bool take(unsigned count, std::uint32_t& value) {
    if (count_ < count && !refill()) return false;
    value = peek(count);
    drop(count);
    return true;
  }
  // The position of the next unread bit.
  std::size_t position() const { return next_ * 8 - count_; }
  bool past_end() const { return position() > size_ * 8; }
  // Drops the bits up to the next byte boundary.
  void align() { drop(count_ & 7); }
  // Continues at byte `byte`, with an empty buffer.
  void skip_to(std::size_t byte) {
    next_ = byte;
    buffer_ = 0;
    count_ = 0;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

// A code: a table indexed by the next kTableBits bits for the short codes (symbol << 4 | code
// length; 0 where a longer code or none starts), small enough to stay in the cache, and the
// canonical form for the long ones, which are rare by construction.
struct Table {
  std::vector<std::uint16_t> short_codes;
  std::array<std::uint16_t, 16> length_count{};
  // The symbols in canonical order: by code length, then by symbol.
  std::array<std::uint16_t, 320> sorted{};
};

bool build_table(const std::uint8_t* lengths, std::size_t count, Table& table) {
  std::array<std::uint16_t, 16>& length_count = table.length_count;
  length_count.fill(0);
  for (std::size_t i = 0; i < count; ++i) ++length_count[lengths[i]];
  length_count[0] = 0;
  std::array<std::uint32_t, 16> next_code{};
  std::array<std::uint16_t, 16> offset{};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + length_count[bits - 1]) << 1;
    next_code[bits] = code;
    if (next_code[bits] + length_count[bits] > (1u << bits)) return false;
    offset[bits] = static_cast<std::uint16_t>(offset[bits - 1] + length_count[bits - 1]);
  }
  table.short_codes.assign(kTableSize, 0);
  for (std::size_t symbol = 0; symbol < count; ++symbol) {
    int length = lengths[symbol];
    if (length == 0) continue;
    table.sorted[offset[length]++] = static_cast<std::uint16_t>(symbol);
    std::uint32_t value = next_code[length]++;
    if (length > kTableBits) continue;
    std::uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((value >> i) & 1u) << (length - 1 - i);
    auto entry = static_cast<std::uint16_t>((symbol << 4) | static_cast<std::size_t>(length));
    for (std::size_t k = reversed; k < kTableSize; k += std::size_t{1} << length) {
      table.short_codes[k] = entry;
    }
  }
  return true;
}

// Decodes one symbol; the caller has made sure 15 bits are in the buffer.
bool decode(Bits& bits, const Table& table, std::uint32_t& symbol) {
  std::uint16_t entry = table.short_codes[bits.peek(kTableBits)];
  if (entry != 0) {
    bits.drop(entry & 15u);
    symbol = entry >> 4;
    return true;
  }
  // A long code, read bit by bit: the codes of one length are consecutive numbers.
  std::uint32_t peeked = bits.peek(15);
  std::uint32_t code = 0;
  std::uint32_t first = 0;
  std::uint32_t index = 0;
  for (unsigned length = 1; length < 16; ++length) {
    code |= (peeked >> (length - 1)) & 1u;
    std::uint32_t count = table.length_count[length];
    if (code - first < count) {
      bits.drop(length);
      symbol = table.sorted[index + code - first];
      return true;
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return false;
}

bool read_dynamic_tables(Bits& bits, Table& literals, Table& distances) {
  std::uint32_t literal_count = 0;
  std::uint32_t distance_count = 0;
  std::uint32_t code_length_count = 0;
  if (!bits.take(5, literal_count) || !bits.take(5, distance_count) ||
      !bits.take(4, code_length_count)) {
    return false;
  }
  literal_count += 257;
  distance_count += 1;
  code_length_count += 4;
  std::array<std::uint8_t, 19> code_lengths{};
  for (std::uint32_t i = 0; i < code_length_count; ++i) {
    std::uint32_t length = 0;
    if (!bits.take(3, length)) return false;
    code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(length);
  }
  Table code_table;
  if (!build_table(code_lengths.data(), code_lengths.size(), code_table)) return false;
  std::array<std::uint8_t, 288 + 32> lengths{};
  std::uint32_t total = literal_count + distance_count;
  for (std::uint32_t i = 0; i < total;) {
    std::uint32_t symbol = 0;
    // A code and its repeat count: at most 7 + 7 bits.
    if (!bits.refill() || !decode(bits, code_table, symbol)) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    std::uint32_t repeat = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + bits.peek(2);
      bits.drop(2);
    } else if (symbol == 17) {
      repeat = 3 + bits.peek(3);
      bits.drop(3);
    } else {
      repeat = 11 + bits.peek(7);
      bits.drop(7);
    }
    if (i + repeat > total) return false;
    while (repeat-- > 0) lengths[i++] = value;
  }
  if (bits.past_end()) return false;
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
  while (!bits.past_end()) {
    std::size_t header = bits.position();
    std::uint32_t final = 0;
    std::uint32_t type = 0;
    if (!bits.take(1, final) || !bits.take(2, type)) return false;
    if (type == 0) {
      bits.align();
      std::uint32_t length = 0;
      std::uint32_t inverted = 0;
      if (!bits.take(16, length) || !bits.take(16, inverted)) return false;
      if ((length ^ 0xFFFFu) != inverted) return false;
      // Jumps over the stored bytes: start again from the byte after them.
      std::size_t after = bits.position() / 8 + length;
      if (after > size) return false;
      bits.skip_to(after);
    } else if (type == 3) {
      return false;
    } else {
      const Table* lit = &fixed_literals();
      const Table* dist = &fixed_distances();
      if (type == 2) {
        if (!read_dynamic_tables(bits, literals, distances)) return false;
        lit = &literals;
        dist = &distances;
      }
      while (true) {
        // A length code with its extra bits and a distance code with its: at most 48 bits.
        if (!bits.refill()) return false;
        std::uint32_t symbol = 0;
        if (!decode(bits, *lit, symbol)) return false;
        if (symbol < 256) continue;
        if (symbol == 256) break;
        symbol -= 257;
        if (symbol >= kLengthExtra.size()) return false;
        bits.drop(kLengthExtra[symbol]);
        if (!decode(bits, *dist, symbol) || symbol >= kDistanceExtra.size()) return false;
        bits.drop(kDistanceExtra[symbol]);
      }
    }
    if (bits.past_end()) return false;
    if (final != 0) {
      final_header = header;
      end = bits.position();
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
