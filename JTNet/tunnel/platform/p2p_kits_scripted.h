// The scripted backend of the kit layer, for tests: every call answers a set result (after an
// optional delay) and is recorded.
#pragma once

#include "p2p_kits.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace p2p_kits {

// Tests set the public fields to choose the answers, then read calls() to see which calls came and
// in what order. An entry is the call's name with the family number attached, then some of the
// arguments: add_port for family 2, device port 80 and local port 9000 is noted as "add_port2 80
// 9000".
class scripted_vv : public vv_kit {
public:
    int status_result = 1;
    int query_result = 1;
    int query_ex_result = 0;
    uint16_t query_ex_port = 0;
    int add_port_result = 1;
    std::deque<int> port_status_results;  // then port_status_last
    int port_status_last = 1;
    int relay = 0;
    std::chrono::milliseconds status_delay{0};

    bool present() const override { return true; }
    int init(int family, const char* server, int port, const char*, const char*) override
    {
        note("init" + std::to_string(family) + " " + server + ":" + std::to_string(port));
        return 0;
    }
    int status(int family) override
    {
        // The sleep comes before the note, so a status call still waiting is not yet in calls().
        std::this_thread::sleep_for(status_delay);
        note("status" + std::to_string(family));
        return status_result;
    }
    int query(int family, const char* id) override
    {
        note("query" + std::to_string(family) + " " + id);
        return query_result;
    }
    int query_ex(int family, const char*, char* buf, int len, char*, int) override
    {
        note("query_ex" + std::to_string(family));
        // The port goes out low byte first: 50000 is 0xC350, so buf[0] gets 0x50 and buf[1] gets
        // 0xC3. It is written whatever query_ex_result says; a buffer under two bytes stays
        // untouched.
        if (len >= 2) {
            buf[0] = static_cast<char>(query_ex_port & 0xFF);
            buf[1] = static_cast<char>(query_ex_port >> 8);
        }
        return query_ex_result;
    }
    int add_port(int family, const char*, int device_port, int local_port) override
    {
        note("add_port" + std::to_string(family) + " " + std::to_string(device_port) + " " +
             std::to_string(local_port));
        return add_port_result;
    }
    int port_status(int family, int, vv_port_stats* stats) override
    {
        int r;
        {
            // The lock covers the queue only and has to be released before note(), which takes the
            // same non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            // Queued results are used up one per call, then port_status_last repeats: with 0, 0
            // queued and 1 as the last, the answers are 0, 0, 1, 1.
            if (port_status_results.empty()) {
                r = port_status_last;
            } else {
                r = port_status_results.front();
                port_status_results.pop_front();
            }
        }
        note("port_status" + std::to_string(family));
        // Only relay is filled in; the other statistics keep what the caller had there. A null
        // pointer is accepted.
        if (stats)
            stats->relay = relay;
        return r;
    }
    int del_port(int family, int port) override
    {
        note("del_port" + std::to_string(family) + " " + std::to_string(port));
        return 0;
    }
    void exit(int family) override { note("exit" + std::to_string(family)); }

    std::vector<std::string> calls()
    {
        // Returns a copy, so a test can inspect it while other threads go on adding calls.
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    void note(std::string s)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(s));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Records the mapping, unmapping and abort calls; the others only give their set or fixed result.
class scripted_tutk : public tutk_kit {
public:
    int init_result = 0;
    int free_session = 3;
    int connect_result = 0;
    int temp_mapping_result = 5;  // the mapping of device port 50000
    int mapping_result = 6;
    int online_result = 0;
    int online_answer = 0;
    int abort_result = 0;
    std::chrono::milliseconds connect_delay{0};

    bool present() const override { return true; }
    int set_region(int) override { return 0; }
    int agent_initialize(int) override { return init_result; }
    int set_connection_option(const uint8_t*) override { return 0; }
    int setup_connection_timeout(int) override { return 0; }
    int get_free_session() override { return free_session; }
    int connect_parallel(const char*, int, const uint8_t*, int, int*) override
    {
        // Holds the calling thread, so a test can act while a connect is under way.
        std::this_thread::sleep_for(connect_delay);
        return connect_result;
    }
    int port_mapping(int, int, int device_port) override
    {
        note("map " + std::to_string(device_port));
        // The first mapping of port 50000 is the temporary one of the media-port request.
        if (device_port == 50000 && !temp_done_) {
            // Set once and not reset, so with the default results the first mapping of port 50000
            // gives 5 and a later one gives 6, as other device ports do from the start.
            temp_done_ = true;
            return temp_mapping_result;
        }
        return mapping_result;
    }
    int session_check_ex(int, tutk_session_info* info) override
    {
        // info must not be null. Mode 1 is relay; the remaining fields stay as the caller left
        // them.
        info->mode = 1;
        return 0;
    }
    int stop_port_mapping(int m) override
    {
        note("stop_map " + std::to_string(m));
        return 0;
    }
    int abort(int index) override
    {
        note("abort " + std::to_string(index));
        return abort_result;
    }
    int connect_stop_parallel(const char*, int) override { return 0; }
    int check_online(const char*, int* answer, int, int) override
    {
        *answer = online_answer;
        // The answer is stored even when online_result stands for a failure, and its pointer must
        // not be null.
        return online_result;
    }
    int deinitialize() override { return 0; }

    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    void note(std::string s)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(s));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
    bool temp_done_ = false;
};

}  // namespace p2p_kits
