// rtsp_client_bench [streams] [seconds] [WxH] [fps]: plays that many streams at once from one
// gst-rtsp-server mount (a live H.264 test pattern, encoded once and shared) with the RTSP
// client into the frame stream buffer, then pulls the same streams with
// `ffmpeg -rtsp_transport tcp -i URL -c copy -f null -`, and prints frames a second, Mbit/s and
// CPU per stream for both. Defaults: 16 streams, 10 s, 1280x720, 25 fps. Prints; never fails.
#include "jt_buffer.h"
#include "rtsp/client.h"
#include "rtsp/frame_assembler.h"
#include "rtsp_peers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Figures {
  double frames_per_s = 0;  // per stream
  double mbit_per_s = 0;    // per stream
  double cpu_percent = 0;   // of one core, per stream
};

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc/<pid>/stat.
double child_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The last "key=value" of an ffmpeg -progress file.
long long last_progress(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  long long v = 0;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) v = std::atoll(line.c_str() + key.size() + 1);
  return v;
}

// Counted by the client's frame tap; the tap and the writers stay for the life of the process,
// since a closing session may still deliver one last frame.
std::atomic<uint64_t> g_frames{0}, g_bytes{0};
std::vector<std::unique_ptr<jt_buffer::sync_write>> g_writers;

Figures run_client(const std::string& port, int streams, double seconds) {
  auto& frames = g_frames;
  auto& bytes = g_bytes;
  rtsp::client::set_frame_tap([](const hl::buffer_view* pieces, size_t count) {
    uint64_t n = 0;
    for (size_t i = 1; i < count; ++i) n += pieces[i].size;
    ++g_frames;
    g_bytes += n;
  });
  auto& writers = g_writers;
  std::vector<boost::shared_ptr<rtsp::client::client>> clients;
  for (int i = 0; i < streams; ++i) {
    writers.push_back(std::make_unique<jt_buffer::sync_write>());
    hl::json::document d;
    d.parse("{\"type\":\"av\",\"id\":{\"bench\":" + std::to_string(i) + "}}");
    (void)writers.back()->start(d);
    rtsp::client::connect_param p;
    p.host = "127.0.0.1";
    p.port = port;
    p.path = "/test";
    p.fps = 25;
    p.writer = writers.back().get();
    clients.push_back(boost::make_shared<rtsp::client::client>());
    clients.back()->connect(p);
  }
  // Let every session reach PLAY before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t f0 = frames, b0 = bytes;
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = process_cpu_seconds() - cpu0;
  const uint64_t f = frames - f0, b = bytes - b0;
  for (auto& c : clients) c->close();
  return {static_cast<double>(f) / wall / streams, static_cast<double>(b) * 8 / 1e6 / wall / streams,
          cpu / wall / streams * 100};
}

Figures run_ffmpeg(const httptest::TempDir& dir, const std::string& port, int streams, double seconds) {
  std::vector<netbed::Process> procs;
  std::vector<std::string> progress;
  for (int i = 0; i < streams; ++i) {
    progress.push_back(dir.file("ffmpeg-" + std::to_string(i) + ".progress"));
    procs.push_back(httptest::spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                     "rtsp://127.0.0.1:" + port + "/test", "-c", "copy", "-f", "null", "-progress",
                                     progress.back(), "-stats_period", "0.5", "-"},
                                    dir.file("ffmpeg-" + std::to_string(i) + ".log")));
  }
  // ffmpeg probes the stream first: measure once every one of them is passing frames on.
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < streams && std::chrono::steady_clock::now() < ready_by;)
    if (last_progress(progress[i], "frame") > 0)
      ++i;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto totals = [&](long long& frames, long long& bytes, double& cpu) {
    frames = bytes = 0;
    cpu = 0;
    for (int i = 0; i < streams; ++i) {
      frames += last_progress(progress[i], "frame");
      bytes += std::max(0LL, last_progress(progress[i], "total_size"));
      cpu += child_cpu_seconds(procs[i].pid());
    }
  };
  long long f0, b0, f1, b1;
  double c0, c1;
  totals(f0, b0, c0);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  totals(f1, b1, c1);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& p : procs) p.stop();
  if (f1 == 0) std::printf("ffmpeg reported no frames: %s\n", httptest::read_file(dir.file("ffmpeg-0.log")).c_str());
  return {static_cast<double>(f1 - f0) / wall / streams, static_cast<double>(b1 - b0) * 8 / 1e6 / wall / streams,
          (c1 - c0) / wall / streams * 100};
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 16;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const std::string size = argc > 3 ? argv[3] : "1280x720";
  const int fps = argc > 4 ? std::atoi(argv[4]) : 25;
  jt_buffer::init(256ul << 20, {});
  httptest::TempDir dir;
  rtsptest::GstServerOptions o;
  o.size = size;
  o.rate = fps;
  std::printf("RTSP over TCP: %d streams at once of one gst-rtsp-server mount, H.264 %s at %d fps, %.0f s each\n",
              streams, size.c_str(), fps, seconds);
  std::fflush(stdout);
  // Each side gets a fresh server, and a second one when the first gives up: gst-rtsp-server
  // can abort on its own backlog assertion while many clients start or stop at once.
  auto measure = [&](const char* who, auto run) {
    Figures f;
    for (int attempt = 0; attempt < 2 && f.frames_per_s == 0; ++attempt) {
      auto server = rtsptest::start_gst_rtsp_server(o);
      if (!server.ok()) {
        std::printf("gst-rtsp-server did not start: %s\n", server.error.c_str());
        continue;
      }
      f = run(std::to_string(server.port));
      if (!server.process.running() || f.frames_per_s == 0) {
        std::printf("%s: the server ended the run: %s\n", who, httptest::read_file(server.log).c_str());
        f = {};
      }
    }
    return f;
  };
  const Figures ours = measure("rtsp::client", [&](const std::string& port) { return run_client(port, streams, seconds); });
  const Figures theirs =
      measure("ffmpeg", [&](const std::string& port) { return run_ffmpeg(dir, port, streams, seconds); });
  std::printf("%-34s %10s %10s %14s\n", "per stream", "frames/s", "Mbit/s", "CPU % of core");
  std::printf("%-34s %10.1f %10.2f %14.2f\n", "rtsp::client into the frame buffer", ours.frames_per_s, ours.mbit_per_s,
              ours.cpu_percent);
  // The null muxer reports no sizes: ffmpeg's Mbit/s shows only when its version gives one.
  std::printf("%-34s %10.1f %10s %14.2f\n", "ffmpeg -c copy -f null", theirs.frames_per_s,
              theirs.mbit_per_s > 0 ? std::to_string(theirs.mbit_per_s).substr(0, 5).c_str() : "n/a",
              theirs.cpu_percent);
  if (theirs.cpu_percent > 0)
    std::printf("CPU per stream: %.2fx of ffmpeg's\n", ours.cpu_percent / theirs.cpu_percent);
  return 0;
}
