// Streams for the recording tests, made and checked with the ffmpeg command
// line: the encoder makes the frames a device would send, ffprobe says which
// pictures are key frames and whether what a writer stored still decodes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ffmpegstreams {

using Bytes = std::vector<uint8_t>;

inline bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

inline std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

inline Bytes readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline bool writeAll(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Output of a command, or "" when it could not run.
inline std::string outputOf(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

// The picture types ffprobe decodes from a stream, one letter per picture.
inline std::string pictureTypes(const std::filesystem::path& stream) {
  std::string types;
  for (char c : outputOf("ffprobe -v error -select_streams v -show_entries frame=pict_type "
                         "-of csv=p=0 " +
                         quoted(stream)))
    if (c >= 'A' && c <= 'Z') types.push_back(c);
  return types;
}

// 1080p H.264 as a camera at a common bit rate sends it: a key frame every
// third picture, each key frame several hundred kilobytes (light noise keeps
// the encoder from squeezing the test picture). Access unit delimiters mark
// where each picture's frame begins.
inline bool make1080pH264(const std::filesystem::path& out, int pictures) {
  return run(
      "ffmpeg -v error -y -f lavfi -i 'testsrc2=size=1920x1080:rate=25,noise=alls=5:allf=t' "
      "-frames:v " +
      std::to_string(pictures) +
      " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 3 -crf 20 -x264-params aud=1 "
      "-f h264 " +
      quoted(out));
}

// One frame per access unit of an Annex B stream with access unit delimiters.
inline std::vector<Bytes> accessUnits(const Bytes& es) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  std::vector<Bytes> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    out.emplace_back(es.begin() + static_cast<long>(starts[k]),
                     es.begin() + static_cast<long>(end));
  }
  return out;
}

// How many pictures ffprobe decodes from a stream.
inline int decodedPictures(const std::filesystem::path& stream) {
  return std::atoi(outputOf("ffprobe -v error -count_frames -select_streams v "
                            "-show_entries stream=nb_read_frames -of csv=p=0 " +
                            quoted(stream))
                       .c_str());
}

}  // namespace ffmpegstreams
