/*
 * Runs a device search by splitting the targets into address blocks and making one client for each
 * pairing of a block with a local interface. The clients report back through SearchCallback, with
 * a record for an answer and null when they finish; the last client to leave clients_ brings on
 * the caller's end call. mutex_ covers the flags, MAC texts, quota and client list during that
 * bookkeeping, while gate_ controls whether the caller may still be called.
 */
#include "CSearchDevice.h"

#include "local_interfaces.h"
#include "net_log.h"
#include "search_record.h"
#include "udp_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace wznet {

bool CSearchDevice::Start(const JTNetSearchDeviceParam& param)
{
    if (!param.callback)
        return false;
    callback_ = param.callback;
    user_ = param.user;
    const auto interfaces = get_local_interfaces();
    if (interfaces.empty())
        return false;

    struct block {
        uint32_t first;
        uint32_t count;
    };
    std::vector<block> blocks;
    // Leaving out either address selects broadcast, which is one block holding just
    // 255.255.255.255.
    const bool broadcast = !param.beginIp || !param.endIp;
    if (broadcast) {
        blocks.push_back({0xFFFFFFFFu, 1});
    } else {
        const auto first = parse_ipv4(param.beginIp);
        const auto last = parse_ipv4(param.endIp);
        if (!first || !last)
            return false;
        // Host order makes the addresses countable, and 64 bits keep s + 10 from wrapping near
        // 255.255.255.255. An inverted range yields no block, so no client is made and Start
        // returns false.
        const uint64_t a = ntohl(*first);
        const uint64_t b = ntohl(*last);
        // Blocks of 10; the last one takes the rest up to and including the last address.
        for (uint64_t s = a; s <= b;) {
            // For .1 to .25 this gives 10 from .1, 10 from .11 and 5 from .21. For .1 to .11 the
            // test 11 < 11 fails, so one block takes all 11.
            if (s + 10 < b) {
                blocks.push_back({static_cast<uint32_t>(s), 10});
                s += 10;
            } else {
                blocks.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(b - s + 1)});
                break;
            }
        }
    }

    auto& pool = wz::net_context_pool::instance();
    std::vector<std::shared_ptr<wz_boardcast_client>> made;
    gate_.open();
    for (const auto& blk : blocks) {
        for (const in_addr_t local : interfaces) {
            wz_boardcast_client::search_setup s{local, param.oemType, blk.first, blk.count, broadcast,
                                                param.recvTimeoutMs};
            // The clients may outlive the search (a stop from its callback posts their stops).
            made.push_back(wz_boardcast_client::make_search(
                pool.get_io_context(), s,
                [weak = weak_from_this()](const SearchDevRsp* rsp, in_addr_t sender, wz_boardcast_client* c) {
                    // The lock keeps the search alive for the length of the call; once the search
                    // is gone, a late answer just gets false.
                    auto self = weak.lock();
                    return self && self->SearchCallback(rsp, sender, c);
                }));
        }
    }
    if (made.empty())
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Filled before any client starts, since a client ending against an empty list would end
        // the whole search. It is a copy because callbacks may erase from clients_ while the loop
        // below walks `made`.
        clients_ = made;
    }
    for (auto& c : made)
        c->start();
    return true;
}

CSearchDevice::~CSearchDevice()
{
    Stop();
    // Once per search, whatever the switches: a search that refused devices says so.
    if (quota_.refused() != 0)
        write_net_log("search device: %zu answers naming further devices dropped (at most %zu devices per sender "
                      "address, %zu in all)\n",
                      quota_.refused(), quota_.per_sender(), quota_.total());
}

bool CSearchDevice::SearchCallback(const SearchDevRsp* rsp, in_addr_t sender, wz_boardcast_client* client)
{
    bool reported = false;
    bool ending = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || ended_)
            return false;
        if (!rsp) {
            clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                          [client](const std::shared_ptr<wz_boardcast_client>& c) {
                                              return c.get() == client;
                                          }),
                           clients_.end());
        } else {
            // The order of the tests matters: only a non-empty MAC text not seen before reaches
            // admit, so repeated answers use up none of the sender's share.
            std::string mac = mac_key(*rsp);
            // Past its sender's share a new device is refused: neither reported nor holding the search.
            reported = !mac.empty() && macs_.count(mac) == 0 && quota_.admit(hl::sender_address::ipv4(sender));
            if (reported)
                macs_.insert(std::move(mac));
        }
        // Setting ended_ under the lock lets only one call see `ending`, so the end is announced
        // at most once.
        if (clients_.empty())
            ending = ended_ = true;
    }
    // The caller's callback runs with no lock held: it may stop the search.
    const auto pass = gate_.enter();
    if (!pass)
        return reported;
    try {
        if (reported)
            callback_(rsp, user_);
        // Asked again because a stop may have closed the gate since it was entered; the end call
        // is then withheld.
        if (ending && gate_.is_open())
            callback_(nullptr, user_);
    } catch (...) {
    }
    return reported;
}

void CSearchDevice::Stop()
{
    stop_clients(mutex_, stopped_, clients_, gate_);
}

size_t CSearchDevice::client_count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
}

}  // namespace wznet
