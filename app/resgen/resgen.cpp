// Generates the program's resource files at build time:
//   Telephon.wav      the event ring: a two-tone telephone ring and a pause
//   ShutterSound.wav  the snapshot click: a short decaying noise burst
//   Device.xml        the default device list: the root folder with the
//                     bundled device simulator (scripts/run.sh starts it on
//                     loopback) as a PTZ camera and a four-channel recorder,
//                     and the program's version
// Usage: orbisview_resgen <output folder> <version>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 8000;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

void putTag(std::vector<uint8_t>& out, const char* tag) {
  out.insert(out.end(), tag, tag + 4);
}

// A canonical 16-bit mono PCM file: RIFF header, then the format chunk first
// (the player takes the first chunk as the format), then the data chunk.
bool writeWav(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out;
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  putTag(out, "RIFF");
  put32(out, 36 + dataBytes);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, kRate);
  put32(out, kRate * 2);
  put16(out, 2);
  put16(out, 16);
  putTag(out, "data");
  put32(out, dataBytes);
  for (int16_t s : samples) put16(out, static_cast<uint16_t>(s));
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

std::vector<int16_t> ring() {
  // Two bursts of 440 Hz + 480 Hz (0.4 s on, 0.2 s off), then 1 s of quiet:
  // played over and over it rings like a telephone.
  std::vector<int16_t> s;
  auto burst = [&](double seconds) {
    const int n = static_cast<int>(seconds * kRate);
    for (int i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double edge = std::min(1.0, std::min(i, n - i) / 80.0);  // no clicks
      const double v = 0.5 * (std::sin(2 * std::numbers::pi * 440 * t) +
                              std::sin(2 * std::numbers::pi * 480 * t));
      s.push_back(static_cast<int16_t>(v * edge * 12000));
    }
  };
  auto quiet = [&](double seconds) { s.insert(s.end(), static_cast<size_t>(seconds * kRate), 0); };
  burst(0.4);
  quiet(0.2);
  burst(0.4);
  quiet(1.0);
  return s;
}

std::vector<int16_t> shutter() {
  // Two clicks of filtered noise, each decaying fast: a mechanical shutter.
  std::vector<int16_t> s;
  uint32_t seed = 0x2545F491u;
  double low = 0;
  for (double start : {0.0, 0.06}) {
    const size_t from = static_cast<size_t>(start * kRate);
    const size_t n = static_cast<size_t>(0.05 * kRate);
    if (s.size() < from + n) s.resize(from + n, 0);
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = static_cast<double>(static_cast<int32_t>(seed)) / 2147483648.0;
      low = 0.6 * low + 0.4 * noise;
      const double env = std::exp(-static_cast<double>(i) / (0.008 * kRate));
      s[from + i] = static_cast<int16_t>(low * env * 20000);
    }
  }
  return s;
}

// The ports scripts/run.sh starts the simulated devices on.
constexpr const char* kSimulatedCameraPort = "18080";
constexpr const char* kSimulatedRecorderPort = "18081";

void addSimulatedDevice(pugi::xml_node folder, const char* id, const char* title,
                        const char* port) {
  pugi::xml_node d = folder.append_child("Device");
  // The simulator lets an empty login in: no password is built into the list.
  const char* attributes[][2] = {
      {"id", id},         {"title", title},    {"type", "Device"}, {"user", ""},
      {"password", ""},   {"ip", "127.0.0.1"}, {"phone", ""},      {"port", port},
      {"transtype", "0"}, {"streamtype", "2"}, {"avoption", "0"},  {"audiochannel", "1"},
      {"monitor", "0"},   {"channel", "1"},
  };
  for (const auto& a : attributes) d.append_attribute(a[0]) = a[1];
}

bool writeDeviceList(const std::filesystem::path& path, const std::string& version) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc.append_child("DeviceList");
  root.append_attribute("activeid") = "2";
  root.append_attribute("version") = version.c_str();
  pugi::xml_node folder = root.append_child("Folder");
  folder.append_attribute("id") = "1";
  folder.append_attribute("title") = "Devices";
  folder.append_attribute("type") = "Folder";
  addSimulatedDevice(folder, "2", "Simulated camera", kSimulatedCameraPort);
  addSimulatedDevice(folder, "3", "Simulated recorder", kSimulatedRecorderPort);
  return doc.save_file(path.c_str(), "  ");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <output folder> <version>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const bool ok = writeWav(out / "Telephon.wav", ring()) &&
                  writeWav(out / "ShutterSound.wav", shutter()) &&
                  writeDeviceList(out / "Device.xml", argv[2]);
  if (!ok) std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], argv[1]);
  return ok ? 0 : 1;
}
