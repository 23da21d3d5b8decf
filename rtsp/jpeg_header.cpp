/*
 * Turns the payload header of an RTP JPEG packet into the sizes and offsets a receiver needs and,
 * for the first fragment of a picture, into a JPEG header that the scan data can follow.
 * read_jpeg_packet checks the fields, takes the quantisation tables from the packet or has
 * make_quant_tables compute them, and passes them to make_jpeg_header, which writes the segments
 * in order through writer. Nothing is kept between packets, so a first fragment has to carry its
 * tables or name a Q they can be computed from.
 */
#include "rtsp/jpeg_header.h"

#include <algorithm>
#include <cstring>

namespace rtsp {

namespace {

// ITU-T T.81 tables K.1 and K.2 in natural (row by row) order, as RFC 2435 appendix A lists them.
constexpr uint8_t kLumaQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChromaQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Natural-order index of each zigzag position: DQT lists a table in zigzag order (T.81 A.3.6).
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ITU-T T.81 annex K.3.
constexpr uint8_t kLumaDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kChromaDcBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kLumaAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kLumaAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kChromaAcBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kChromaAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Entry i of a bits array counts the codes that are i + 1 bits long, so the sum is the number of
// symbols that must follow: 1 + 5 + 6 = 12 for kLumaDcBits.
constexpr size_t count_codes(const uint8_t (&bits)[16]) {
  size_t n = 0;
  for (uint8_t b : bits) n += b;
  return n;
}
// A DHT reader takes as many symbols as the counts add up to. A mismatch would misplace everything
// after the table, so it fails the build instead.
static_assert(count_codes(kLumaDcBits) == sizeof kDcSymbols && count_codes(kChromaDcBits) == sizeof kDcSymbols);
static_assert(count_codes(kLumaAcBits) == sizeof kLumaAcSymbols);
static_assert(count_codes(kChromaAcBits) == sizeof kChromaAcSymbols);

// Appends to a caller's buffer without checking its end, so the buffer must have room for the
// whole header before the first write.
class writer {
 public:
  explicit writer(uint8_t* out) : out_(out) {}
  void byte(uint8_t b) { out_[n_++] = b; }
  void be16(uint16_t v) {
    byte(static_cast<uint8_t>(v >> 8));
    byte(static_cast<uint8_t>(v));
  }
  void bytes(const uint8_t* p, size_t len) {
    std::memcpy(out_ + n_, p, len);
    n_ += len;
  }
  size_t size() const { return n_; }

 private:
  uint8_t* out_;
  size_t n_ = 0;
};

// Writes one DHT segment. The length field counts itself, the class_id byte, 16 counts and N
// symbols: 31 for a DC table, 181 for an AC one. The high half of class_id selects DC (0) or AC
// (1), the low half is the table number.
template <size_t N>
void huffman_table(writer& w, uint8_t class_id, const uint8_t (&bits)[16], const uint8_t (&symbols)[N]) {
  w.byte(0xff);
  w.byte(0xc4);
  w.be16(static_cast<uint16_t>(3 + 16 + N));
  w.byte(class_id);
  w.bytes(bits, 16);
  w.bytes(symbols, N);
}

uint32_t be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

}  // namespace

void make_quant_tables(int q, uint8_t luma[64], uint8_t chroma[64]) {
  // Keeps the division below away from 0 and the factor above 0.
  q = std::clamp(q, 1, 99);
  // A percentage: Q 50 gives 100 and leaves the base tables as they are, Q 25 gives 200 and
  // doubles them, Q 99 gives 2.
  const int factor = q < 50 ? 5000 / q : 200 - 2 * q;
  for (int i = 0; i < 64; ++i) {
    // Adding 50 rounds to the nearest whole number. The clamp keeps an entry within a byte and off
    // 0: 16 at factor 2 is 82 / 100 = 0, raised to 1, and 16 at factor 5000 is 800, cut to 255.
    luma[i] = static_cast<uint8_t>(std::clamp((kLumaQuant[kZigzag[i]] * factor + 50) / 100, 1, 255));
    chroma[i] = static_cast<uint8_t>(std::clamp((kChromaQuant[kZigzag[i]] * factor + 50) / 100, 1, 255));
  }
}

// qtables must hold 64 * table_count bytes, already in zigzag order. With two tables and a restart
// interval the header comes to 2 + 138 + 6 + 19 + 432 + 14 = 611 bytes, within
// kJpegHeaderCapacity.
size_t make_jpeg_header(uint8_t* out, uint8_t type, uint8_t width8, uint8_t height8, const uint8_t* qtables,
                        int table_count, uint16_t restart_interval) {
  writer w(out);
  w.byte(0xff);
  w.byte(0xd8);
  for (int i = 0; i < table_count; ++i) {
    w.byte(0xff);
    w.byte(0xdb);
    // 0x43 is 67: two length bytes, one byte for precision and table number, 64 entries. With i
    // below 16 the precision half stays 0, which means 8-bit entries.
    w.be16(0x43);
    w.byte(static_cast<uint8_t>(i));
    w.bytes(qtables + 64 * i, 64);
  }
  if (restart_interval != 0) {
    w.byte(0xff);
    w.byte(0xdd);
    w.be16(4);
    w.be16(restart_interval);
  }
  w.byte(0xff);
  w.byte(0xc0);
  w.be16(17);
  w.byte(8);
  // Sizes arrive in units of 8 pixels, so the largest is 255 * 8 = 2040.
  w.be16(static_cast<uint16_t>(height8 * 8));
  w.be16(static_cast<uint16_t>(width8 * 8));
  w.byte(3);
  // Types 0 and 64 are 4:2:2, types 1 and 65 4:2:0 (RFC 2435 sections 4.1 and 3.1.7).
  const uint8_t chroma_table = table_count == 2 ? 1 : 0;
  // Each component is a number, its sampling factors and its quantisation table. With a single
  // table chroma_table is 0 and all three components share it.
  w.byte(1);
  // The mask drops the restart bit, so type 64 is laid out like type 0.
  w.byte((type & 0x3f) == 0 ? 0x21 : 0x22);
  w.byte(0);
  w.byte(2);
  w.byte(0x11);
  w.byte(chroma_table);
  w.byte(3);
  w.byte(0x11);
  w.byte(chroma_table);
  // Table numbers 0 for luma and 1 for chroma are the ones the SOS selectors 0x00 and 0x11 below
  // refer to.
  huffman_table(w, 0x00, kLumaDcBits, kDcSymbols);
  huffman_table(w, 0x10, kLumaAcBits, kLumaAcSymbols);
  huffman_table(w, 0x01, kChromaDcBits, kDcSymbols);
  huffman_table(w, 0x11, kChromaAcBits, kChromaAcSymbols);
  // SOS comes last because scan data follows it directly. The closing 0, 63, 0 covers all
  // coefficients in one pass, as baseline JPEG requires.
  w.byte(0xff);
  w.byte(0xda);
  w.be16(12);
  w.byte(3);
  w.byte(1);
  w.byte(0x00);
  w.byte(2);
  w.byte(0x11);
  w.byte(3);
  w.byte(0x11);
  w.byte(0);
  w.byte(63);
  w.byte(0);
  return w.size();
}

bool read_jpeg_packet(const uint8_t* buf, size_t len, size_t offset, jpeg_packet& out) {
  // offset is compared with len first so that the subtraction cannot wrap. On every false return
  // out is left untouched.
  if (!buf || offset > len || len - offset < 8) return false;
  const uint8_t* p = buf + offset;
  const uint32_t fragment_offset = be24(p + 1);
  const uint8_t type = p[4];
  const uint8_t q = p[5];
  const uint8_t width8 = p[6];
  const uint8_t height8 = p[7];
  // Only the four layouts RFC 2435 defines can be rebuilt; anything else would decode as noise.
  if (type >= 128 || (type & 0x3f) > 1) return false;
  size_t pos = offset + 8;
  uint16_t restart_interval = 0;
  if (type >= 64) {
    // Types from 64 up carry a 4-byte restart header, of which only the interval in the first two
    // bytes is used.
    if (len - pos < 4) return false;
    restart_interval = be16(buf + pos);
    pos += 4;
  }
  jpeg_packet r;
  r.width = static_cast<uint16_t>(width8 * 8);
  r.height = static_cast<uint16_t>(height8 * 8);
  r.fragment_offset = fragment_offset;
  // Later fragments carry no tables, so they end here with a null jpeg_header and without a check
  // of Q.
  if (fragment_offset != 0) {
    r.payload_offset = pos;
    out = std::move(r);
    return true;
  }

  uint8_t tables[128];
  int count = 0;
  if (q >= 128) {
    if (len - pos < 4) return false;
    const uint16_t length = be16(buf + pos + 2);
    pos += 4;
    // 128 is the size of tables, and the rest of the packet bounds the copy below. A length of 100
    // gives one table, yet pos still passes all 100 bytes.
    if (length > 128 || length > len - pos) return false;
    count = length / 64;
    // No tables in the packet means tables cached from an earlier picture, which are not kept.
    if (count == 0) return false;
    std::memcpy(tables, buf + pos, static_cast<size_t>(count) * 64);
    pos += length;
  } else if (q >= 1 && q <= 99) {
    // Luma goes first and chroma 64 bytes on, the layout make_jpeg_header reads with 64 * i.
    make_quant_tables(q, tables, tables + 64);
    count = 2;
  } else {
    return false;
  }
  r.jpeg_header = std::shared_ptr<uint8_t[]>(new uint8_t[kJpegHeaderCapacity]);
  r.jpeg_header_length =
      static_cast<uint32_t>(make_jpeg_header(r.jpeg_header.get(), type, width8, height8, tables, count, restart_interval));
  r.payload_offset = pos;
  out = std::move(r);
  return true;
}

}  // namespace rtsp
