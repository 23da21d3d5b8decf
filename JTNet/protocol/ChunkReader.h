// Receives a stream socket on a thread of its own, a chunk at a time into a small ring, while
// the owner reads from the chunks: the copy out of the kernel overlaps with the owner's work on
// what came before, and the owner's small reads cost no system call. The first failed receive
// ends the stream once everything before it has been read, with its errno kept.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wznet {

class ChunkReader {
public:
    // Work on each chunk's bytes, on the receiving thread, before the owner sees them.
    using Filter = std::function<void(uint8_t*, size_t)>;

    // Starts receiving from `fd` (not owned; it must stay open until the reader is gone).
    ChunkReader(int fd, size_t chunk, size_t chunks, Filter filter = nullptr);
    // Shuts the socket's receiving down and waits for the thread.
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // Exactly n bytes, waiting as needed; false (errno as the failed receive left it, 0 when the
    // peer closed) once the stream has ended before n bytes came.
    [[nodiscard]] bool Read(uint8_t* p, size_t n);
    // The next n bytes in place when they lie in the chunk at hand (or, at its end, in the next
    // one), valid until the next read; null, with nothing consumed, when they do not.
    [[nodiscard]] uint8_t* Borrow(size_t n);
    // True when received bytes wait to be read.
    bool HasData() const { return at_ < end_; }

private:
    struct Chunk {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
    };
    void Run();
    // Gives the current chunk back and waits for the next; false at the end of the stream.
    bool NextChunk();

    const int fd_;
    const size_t chunk_;
    const Filter filter_;
    std::vector<Chunk> ring_;
    std::mutex mu_;
    std::condition_variable ready_, room_;
    size_t head_ = 0, count_ = 0;  // chunks filled and not yet given back
    bool holding_ = false, stop_ = false, ended_ = false;
    bool reader_waits_ = false, owner_waits_ = false;
    int error_ = 0;
    // The owner's place in the chunk it holds.
    uint8_t* cur_ = nullptr;
    size_t at_ = 0, end_ = 0;
    std::thread thread_;
};

}  // namespace wznet
