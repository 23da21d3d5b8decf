/*
 * A receiving thread fills ring slots and the owner drains them in order. The mutex guards the
 * counters and flags, while chunk bytes move outside it, because a slot belongs to one side at a
 * time. Read and Borrow work in the held chunk and call NextChunk when it is used up.
 */
#include "ChunkReader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wznet {

ChunkReader::ChunkReader(int fd, size_t chunk, size_t chunks, Filter filter)
    : fd_(fd), chunk_(std::max<size_t>(chunk, 4096)), filter_(std::move(filter)), ring_(std::max<size_t>(chunks, 2))
{
    for (auto& c : ring_)
        c.data.reset(new uint8_t[chunk_]);
    thread_ = std::thread([this] { Run(); });
}

ChunkReader::~ChunkReader()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    // The notify wakes a thread waiting for room and the shutdown one blocked in recv; join could
    // hang without either.
    room_.notify_one();
    ::shutdown(fd_, SHUT_RD);
    thread_.join();
}

void ChunkReader::Run()
{
    size_t tail = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            reader_waits_ = true;
            // count_ includes the chunk the owner still holds, hence the minimum of two slots: one
            // being read, one being filled.
            room_.wait(lock, [this] { return count_ < ring_.size() || stop_; });
            reader_waits_ = false;
            if (stop_)
                break;
        }
        // The slot at the tail is free: the owner's chunk and the filled ones lie before it.
        Chunk& c = ring_[tail];
        ssize_t r;
        do
            r = ::recv(fd_, c.data.get(), chunk_, 0);
        while (r < 0 && errno == EINTR);
        // errno is saved at once, before later calls can change it.
        const int err = r == 0 ? 0 : errno;
        if (r > 0 && filter_)
            filter_(c.data.get(), static_cast<size_t>(r));
        std::lock_guard<std::mutex> lock(mu_);
        if (r <= 0) {
            error_ = err;
            break;
        }
        c.size = static_cast<size_t>(r);
        tail = (tail + 1) % ring_.size();
        ++count_;
        if (owner_waits_)
            ready_.notify_one();
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    ready_.notify_one();
}

bool ChunkReader::NextChunk()
{
    std::unique_lock<std::mutex> lock(mu_);
    // A drained chunk goes back only here, when the next is wanted, which keeps borrowed pointers
    // valid until then.
    if (holding_) {
        head_ = (head_ + 1) % ring_.size();
        --count_;
        holding_ = false;
        if (reader_waits_)
            room_.notify_one();
    }
    owner_waits_ = true;
    ready_.wait(lock, [this] { return count_ > 0 || ended_; });
    owner_waits_ = false;
    cur_ = nullptr;
    at_ = end_ = 0;
    if (count_ == 0) {
        errno = error_;
        return false;
    }
    holding_ = true;
    cur_ = ring_[head_].data.get();
    end_ = ring_[head_].size;
    return true;
}

uint8_t* ChunkReader::Borrow(size_t n)
{
    // With 10 bytes left, asking for 12 gives null and leaves the 10 for Read.
    if (n == 0 || (at_ == end_ && !NextChunk()) || end_ - at_ < n)
        return nullptr;
    uint8_t* p = cur_ + at_;
    at_ += n;
    return p;
}

bool ChunkReader::Read(uint8_t* p, size_t n)
{
    while (n) {
        if (at_ == end_ && !NextChunk())
            return false;
        const size_t k = std::min(n, end_ - at_);
        std::memcpy(p, cur_ + at_, k);
        at_ += k;
        p += k;
        n -= k;
    }
    return true;
}

}  // namespace wznet
