/*
 * Runs the protoc command line and returns what it prints. Encoding and raw decoding differ only
 * in their arguments: both go through run, which feeds the input from a temporary file and reports
 * success through ok.
 */
#include "protoc_tool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace p2ptest {

namespace {

// An empty path marks a failed mkstemp: the destructor then has nothing to unlink, and run reports
// failure.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string& content) {
    char p[] = "/tmp/p2pprotoXXXXXX";
    const int fd = mkstemp(p);
    if (fd >= 0) {
      close(fd);
      path = p;
      std::ofstream(path, std::ios::binary) << content;
    }
  }
  ~temp_file() {
    if (!path.empty()) unlink(path.c_str());
  }
};

std::string run(const std::string& args, const std::string& input, bool* ok) {
  temp_file in(input);
  const std::string cmd = std::string(PROTOC_PATH) + " " + args + " < " + in.path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to end, so the input file, removed when run returns, outlives its
  // reader; -1 stands for a pipe that never opened.
  const int status = p ? pclose(p) : -1;
  *ok = !in.path.empty() && status == 0;
  return out;
}

}  // namespace

std::string protoc_encode(const std::string& file, const std::string& type, const std::string& text,
                          bool* ok) {
  return run("--encode=" + type + " -I" + P2P_PROTO_DIR + " " + P2P_PROTO_DIR + "/" + file, text,
             ok);
}

std::string protoc_decode_raw(const std::string& bytes, bool* ok) {
  return run("--decode_raw", bytes, ok);
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

}  // namespace p2ptest
