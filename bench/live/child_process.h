// A helper program run beside the benchmark: the device simulator (its first
// line on stdout is "PORT <n>") or an ffmpeg reader. Stopped by its own process
// id; its CPU time is read from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // argv[0] is the program's path. With readOutput the child's stdout comes to
  // readLine(); otherwise stdout and stderr go to /dev/null.
  bool start(const std::vector<std::string>& argv, bool readOutput);
  // The next stdout line without its line feed, "" after waitMs or at the end.
  std::string readLine(int waitMs);
  // User plus system CPU milliseconds of all the child's threads so far.
  double cpuMs() const;
  bool running() const;
  void stop();

 private:
  pid_t pid_ = -1;
  mutable bool reaped_ = false;  // it ended and was waited for
  int out_ = -1;
  std::string pending_;
};
