// Build-time converter: Intel HEX firmware images -> the C++ firmware table
// of the USB transport (segments of at most 1008 bytes, in increasing address
// order). Any defect in an image fails the build with the file and line.
//
//   zelfw_hex2table --symbol NAME --output FILE.cpp [PRODUCT_ID=IMAGE.hex ...]
//
// The table lists the images in the order given; with no image it is empty.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSegmentMax = 1008;
constexpr uint32_t kAddressSpace = 0x10000;  // the controller's 16-bit RAM addresses

struct image {
  unsigned product_id = 0;
  std::string path;
  std::map<uint32_t, uint8_t> bytes;  // address -> byte
};

struct segment {
  uint32_t address;
  std::vector<uint8_t> data;
};

[[noreturn]] void fail(const std::string &where, const std::string &what) {
  fprintf(stderr, "zelfw_hex2table: %s: %s\n", where.c_str(), what.c_str());
  exit(1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void parse_hex(image &img) {
  std::ifstream in(img.path);
  if (!in) fail(img.path, "cannot open");
  std::string line;
  unsigned line_no = 0;
  uint32_t base = 0;
  bool ended = false;
  while (std::getline(in, line)) {
    ++line_no;
    const std::string where = img.path + ":" + std::to_string(line_no);
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) continue;
    if (ended) fail(where, "data after the end-of-file record");
    if (line[0] != ':') fail(where, "record does not start with ':'");
    if ((line.size() - 1) % 2 != 0) fail(where, "odd number of hex digits");
    std::vector<uint8_t> rec;
    for (size_t i = 1; i < line.size(); i += 2) {
      const int hi = hex_value(line[i]), lo = hex_value(line[i + 1]);
      if (hi < 0 || lo < 0) fail(where, "not a hex digit");
      rec.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    if (rec.size() < 5) fail(where, "record too short");
    const size_t count = rec[0];
    if (rec.size() != count + 5) fail(where, "byte count does not match the record length");
    unsigned sum = 0;
    for (uint8_t b : rec) sum += b;
    if ((sum & 0xFF) != 0) fail(where, "checksum mismatch");
    const uint32_t offset = static_cast<uint32_t>(rec[1] << 8 | rec[2]);
    const uint8_t type = rec[3];
    const uint8_t *data = rec.data() + 4;
    switch (type) {
      case 0x00:  // data
        for (size_t i = 0; i < count; ++i) {
          const uint32_t address = base + offset + static_cast<uint32_t>(i);
          if (address >= kAddressSpace) fail(where, "address beyond the controller's 64 KiB");
          if (!img.bytes.emplace(address, data[i]).second) {
            char text[64];
            snprintf(text, sizeof text, "overlapping data at 0x%04X", address);
            fail(where, text);
          }
        }
        break;
      case 0x01:  // end of file
        if (count != 0) fail(where, "end-of-file record with data");
        ended = true;
        break;
      case 0x02:  // extended segment address
        if (count != 2) fail(where, "bad extended segment address record");
        base = static_cast<uint32_t>(data[0] << 8 | data[1]) << 4;
        break;
      case 0x04:  // extended linear address
        if (count != 2) fail(where, "bad extended linear address record");
        base = static_cast<uint32_t>(data[0] << 8 | data[1]) << 16;
        break;
      case 0x03:  // start segment address: meaningless for an upload
      case 0x05:  // start linear address
        if (count != 4) fail(where, "bad start address record");
        break;
      default: {
        char text[64];
        snprintf(text, sizeof text, "unknown record type 0x%02X", type);
        fail(where, text);
      }
    }
  }
  if (!ended) fail(img.path, "missing end-of-file record");
  if (img.bytes.empty()) fail(img.path, "image holds no data");
}

std::vector<segment> segments_of(const image &img) {
  std::vector<segment> out;
  for (const auto &[address, byte] : img.bytes) {
    if (out.empty() || out.back().address + out.back().data.size() != address ||
        out.back().data.size() == kSegmentMax) {
      out.push_back({address, {}});
    }
    out.back().data.push_back(byte);
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::string symbol, output;
  std::vector<image> images;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--symbol" && i + 1 < argc) {
      symbol = argv[++i];
    } else if (arg == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else {
      const size_t eq = arg.find('=');
      char *end = nullptr;
      const unsigned long pid = eq == std::string::npos ? 0 : strtoul(arg.c_str(), &end, 10);
      if (eq == std::string::npos || end != arg.c_str() + eq || pid == 0 || pid > 0xFFFF) {
        fail(arg, "expected PRODUCT_ID=FILE.hex");
      }
      for (const image &other : images) {
        if (other.product_id == pid) fail(arg, "product id given twice");
      }
      images.push_back({static_cast<unsigned>(pid), arg.substr(eq + 1), {}});
    }
  }
  if (symbol.empty() || output.empty()) fail("usage", "--symbol NAME --output FILE [PID=HEX ...]");

  std::ostringstream cpp;
  cpp << "// Generated by zelfw_hex2table; do not edit.\n"
      << "#include \"usb/usb.h\"\n\n"
      << "extern const firmware_image " << symbol << "[];\n\n"
      << "namespace {\n";
  for (image &img : images) {
    parse_hex(img);
    const std::vector<segment> segs = segments_of(img);
    for (size_t s = 0; s < segs.size(); ++s) {
      cpp << "const uint8_t fw_" << img.product_id << "_" << s << "[] = {";
      for (size_t b = 0; b < segs[s].data.size(); ++b) {
        if (b % 16 == 0) cpp << "\n   ";
        char text[8];
        snprintf(text, sizeof text, " 0x%02X,", segs[s].data[b]);
        cpp << text;
      }
      cpp << "\n};\n";
    }
    cpp << "const firmware_segment fw_" << img.product_id << "[] = {\n";
    for (size_t s = 0; s < segs.size(); ++s) {
      char text[96];
      snprintf(text, sizeof text, "    {0x%04X, fw_%u_%zu, %zu},\n", segs[s].address,
               img.product_id, s, segs[s].data.size());
      cpp << text;
    }
    cpp << "    {0, nullptr, 0},\n};\n";
  }
  cpp << "}  // namespace\n\n"
      << "const firmware_image " << symbol << "[] = {\n";
  for (const image &img : images) {
    cpp << "    {" << img.product_id << ", fw_" << img.product_id << "},\n";
  }
  cpp << "    {0, nullptr},\n};\n";

  std::ofstream out(output, std::ios::trunc);
  out << cpp.str();
  out.close();
  if (!out) fail(output, "cannot write");
  return 0;
}
