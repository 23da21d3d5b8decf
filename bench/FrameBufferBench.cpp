// Frame stream buffer: write and read throughput of one writer with 1 and 16 readers for 4 KiB,
// 64 KiB and 512 KiB frames, beside a plain memcpy of the same bytes into a ring of the same size
// (the ceiling: every stored frame is copied once). Then a soak at full speed with readers and
// streams coming and going, printing the resident set size. Prints figures; never fails on time.
//   frame_buffer_bench [--seconds S] [--rounds N] [--soak-seconds S] [--frame-kib 4|64|512] [--readers 0|1|16]
// Readers 0 is the writer alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/post.hpp>
#include <future>

#include "hl/net_driver.h"
#include "jt_buffer.h"
#include "stream.h"
#include "jt_frame.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned long kArena = 0x2000000;  // as the ONVIF facade starts it

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<uint8_t> make_frame(char type, uint32_t no, size_t payload) {
  __JT_FRAME_S__ h = wznet::jt_frame_head_new();
  h.type = static_cast<uint8_t>(type);
  h.codec = wznet::kJtCodecH264;
  h.frame_no = no;
  h.FrameSize = static_cast<uint32_t>(payload);
  std::vector<uint8_t> f(wznet::kJtFrameHeadSize + payload);
  wznet::jt_frame_head_encode(h, f.data());
  for (size_t i = 0; i < payload; ++i) f[wznet::kJtFrameHeadSize + i] = static_cast<uint8_t>(i * 7 + no);
  return f;
}

hl::json::document doc(const std::string &text) {
  hl::json::document d;
  d.parse(text);
  return d;
}

long rss_kib() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Reads continuously; counts frames, bytes and relocations after lost frames. Owned by shared
// pointers and captured weakly, so it may be dropped while a frame is on its way to it.
struct counting_reader : std::enable_shared_from_this<counting_reader> {
  jt_buffer::asyn_read reader;
  std::atomic<uint64_t> frames{0}, bytes{0}, over{0}, gone{0};
  std::atomic<bool> stop{false};

  void ask() {
    if (stop) return;
    std::weak_ptr<counting_reader> self = shared_from_this();
    reader.read([self](const jt_buffer::weak_buffer &wb) {
      std::shared_ptr<counting_reader> me = self.lock();
      if (!me) return;
      if (boost::shared_ptr<char> p = wb.data.lock()) {
        // Readers are handed references: look at the head and the last byte, as a consumer would
        // before passing the frame on.
        volatile char sink = p.get()[4] ^ p.get()[wb.size - 1];
        (void)sink;
        ++me->frames;
        me->bytes += wb.size;
      } else {
        ++me->gone;
      }
      if (!wb.info.empty()) ++me->over;
      me->ask();
    });
  }
};

using reader_ptr = std::shared_ptr<counting_reader>;

// Waits until the frames already posted to readers have been handed over (and let go).
void drain_library_io() {
  std::promise<void> done;
  boost::asio::post(ho::net_service2<jt_buffer::_wz_buffer_pthread>::instance().io(), [&] { done.set_value(); });
  done.get_future().wait();
}

struct result {
  double write_mbs, write_fps, read_mbs, read_fps, lost_share;
};

result run_buffer(size_t frame_size, int readers, double seconds, int round) {
  const std::string id = "{\"bench\":" + std::to_string(round) + "}";
  jt_buffer::sync_write w;
  w.start(doc("{\"type\":\"av\",\"id\":" + id + "}"));
  std::vector<reader_ptr> rs;
  for (int i = 0; i < readers; ++i) {
    rs.push_back(std::make_shared<counting_reader>());
    rs.back()->reader.start(doc("{\"type\":\"av\",\"id\":" + id + ",\"info\":{\"reader\":\"" + std::to_string(i) + "\"}}"));
    rs.back()->ask();
  }
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < 25; ++i) frames.push_back(make_frame(i == 0 ? 'I' : 'P', i, frame_size - wznet::kJtFrameHeadSize));
  uint64_t written = 0, bytes = 0;
  const Clock::time_point t0 = Clock::now();
  while (seconds_since(t0) < seconds) {
    for (int k = 0; k < 64; ++k) {
      const auto &f = frames[written % frames.size()];
      hl::buffer_view v(f.data(), f.size());
      if (w.write(&v, 1) == jt_buffer::write_status::stored) {
        ++written;
        bytes += f.size();
      }
    }
  }
  const double elapsed = seconds_since(t0);
  uint64_t read_frames = 0, read_bytes = 0, over = 0;
  for (auto &r : rs) {
    read_frames += r->frames;
    read_bytes += r->bytes;
    over += r->over;
  }
  for (auto &r : rs) r->stop = true;
  rs.clear();
  result res;
  res.write_mbs = bytes / elapsed / 1e6;
  res.write_fps = written / elapsed;
  res.read_mbs = readers ? read_bytes / elapsed / 1e6 / readers : 0;
  res.read_fps = readers ? read_frames / elapsed / readers : 0;
  res.lost_share = written && readers ? 1.0 - double(read_frames) / readers / written : 0;
  (void)over;
  return res;
}

// The same bytes copied into a ring of the arena's size.
std::pair<double, double> run_memcpy(size_t frame_size, double seconds) {
  std::vector<uint8_t> ring(kArena, 1);  // touched once, like the arena after its first lap
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < 25; ++i) frames.push_back(make_frame(i == 0 ? 'I' : 'P', i, frame_size - wznet::kJtFrameHeadSize));
  const size_t block = (frame_size + 32 + 7) & ~size_t(7);
  size_t at = 0;
  uint64_t n = 0;
  const Clock::time_point t0 = Clock::now();
  while (seconds_since(t0) < seconds) {
    for (int k = 0; k < 64; ++k) {
      if (at + block > ring.size()) at = 0;
      const auto &frame = frames[n % frames.size()];
      std::memcpy(ring.data() + at + 32, frame.data(), frame.size());
      at += block;
      ++n;
    }
  }
  const double elapsed = seconds_since(t0);
  volatile uint8_t sink = ring[n % ring.size()];
  (void)sink;
  return {n * frame_size / elapsed / 1e6, n / elapsed};
}

void soak(double seconds) {
  std::printf("\nsoak: 1 writer (64 KiB frames), 16 readers, 4 extra streams and readers recreated every 50 ms, %.0f s\n",
              seconds);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    jt_buffer::sync_write w;
    w.start(doc(R"({"type":"av","id":{"soak":0}})"));
    std::vector<uint8_t> f = make_frame('I', 0, 64 * 1024 - 40), p = make_frame('P', 1, 64 * 1024 - 40);
    for (uint64_t i = 0; !stop; ++i) {
      hl::buffer_view v(i % 25 == 0 ? f.data() : p.data(), f.size());
      w.write(&v, 1);
      ++written;
    }
  });
  std::vector<reader_ptr> rs;
  for (int i = 0; i < 16; ++i) {
    rs.push_back(std::make_shared<counting_reader>());
    rs.back()->reader.start(doc(R"({"type":"av","id":{"soak":0},"info":{"reader":")" + std::to_string(i) + "\"}}"));
    rs.back()->ask();
  }
  const Clock::time_point t0 = Clock::now();
  long first = -1, low = 1L << 60, high = 0;
  int next_print = 0;
  uint32_t churn = 0;
  while (seconds_since(t0) < seconds) {
    // Short-lived streams with a writer and two readers each, dropped in changing order.
    {
      std::vector<std::unique_ptr<jt_buffer::sync_write>> ws;
      std::vector<reader_ptr> extra;
      for (int s = 0; s < 4; ++s) {
        const std::string id = "{\"churn\":" + std::to_string(s) + "}";
        ws.push_back(std::make_unique<jt_buffer::sync_write>());
        ws.back()->start(doc("{\"type\":\"av\",\"id\":" + id + "}"));
        for (int k = 0; k < 2; ++k) {
          extra.push_back(std::make_shared<counting_reader>());
          extra.back()->reader.start(doc("{\"type\":\"av\",\"id\":" + id + ",\"info\":{\"reader\":\"c" + std::to_string(k) + "\"}}"));
          extra.back()->ask();
        }
        std::vector<uint8_t> f = make_frame('I', churn, 4000);
        hl::buffer_view v(f.data(), f.size());
        for (int k = 0; k < 5; ++k) ws.back()->write(&v, 1);
      }
      if (++churn % 2) ws.clear();
      for (auto &w : ws) {
        std::vector<uint8_t> f = make_frame('P', churn, 100);
        hl::buffer_view v(f.data(), f.size());
        w->write(&v, 1);
        w->write(&v, 1);
      }
      // Readers dropped while waiting, while a frame is on its way, or after their writer.
      extra.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double t = seconds_since(t0);
    if (t >= next_print) {
      const long rss = rss_kib();
      if (t >= 5) {  // after warm-up
        if (first < 0) first = rss;
        low = std::min(low, rss);
        high = std::max(high, rss);
      }
      std::printf("  t=%3.0f s  rss %6ld KiB  frames written %10llu\n", t, rss, static_cast<unsigned long long>(written.load()));
      std::fflush(stdout);
      next_print += 5;
    }
  }
  stop = true;
  writer.join();
  for (auto &r : rs) r->stop = true;
  rs.clear();
  drain_library_io();
  hl::json::document info = hl::json::document::object();
  jt_buffer::get_force_info(info);
  std::printf("soak: rss after warm-up %ld..%ld KiB (spread %ld KiB); token table after release: %s\n", low, high,
              high - low, hl::json::to_string(info).c_str());
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 5, soak_seconds = 60;
  long only_frame = 0, only_readers = -1;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--soak-seconds")) soak_seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--frame-kib")) only_frame = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--readers")) only_readers = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  jt_buffer::init(kArena, {});
  std::printf("frame buffer, 32 MiB arena, %.1f s per figure in %d alternating rounds (best round of each side);\n"
              "memcpy copies the same 25 frames into a ring of the arena's size; read figures are per reader (frames\n"
              "are handed out by reference, so a reader's rate can exceed the copy rate); 'lost' is the share of\n"
              "frames a reader was moved past because it fell a full arena behind; readers 0 is the writer alone\n\n",
              seconds, rounds);
  std::printf("%-8s %-7s | %12s %12s | %12s %12s | %7s | %12s %12s | %8s\n", "frame", "readers", "write MB/s", "write fr/s",
              "read MB/s", "read fr/s", "lost", "memcpy MB/s", "memcpy fr/s", "w/memcpy");
  int round = 0;
  for (size_t size : {size_t(4096), size_t(65536), size_t(524288)}) {
    if (only_frame && size != size_t(only_frame) * 1024) continue;
    for (int readers : {0, 1, 16}) {
      if (only_readers >= 0 && readers != only_readers) continue;
      // Buffer and memcpy alternate in short rounds and the best round of each counts: load from
      // elsewhere on the machine only ever slows a round down, and it hits both sides alike.
      std::pair<double, double> ceiling{0, 0};
      result r{0, 0, 0, 0, 0};
      for (int k = 0; k < rounds; ++k) {
        const std::pair<double, double> m = run_memcpy(size, seconds / rounds);
        if (m.first > ceiling.first) ceiling = m;
        const result b = run_buffer(size, readers, seconds / rounds, round++);
        if (b.write_mbs > r.write_mbs) r = b;
      }
      std::printf("%-8s %-7d | %12.0f %12.0f | %12.0f %12.0f | %6.1f%% | %12.0f %12.0f | %8.2f\n",
                  (std::to_string(size / 1024) + " KiB").c_str(), readers, r.write_mbs, r.write_fps, r.read_mbs,
                  r.read_fps, r.lost_share * 100, ceiling.first, ceiling.second, r.write_mbs / ceiling.first);
      std::fflush(stdout);
    }
  }
  if (soak_seconds > 0) soak(soak_seconds);
  return 0;
}
