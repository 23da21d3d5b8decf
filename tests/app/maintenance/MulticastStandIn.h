// The multicast side of the batch upgrade, played on loopback through the record's transport
// table for tests and benchmarks that run devsim's web-API devices in-process: a re-find search
// answers the MAC of every device that is not restarting after its flash; an activation answers
// the device's scripted result. Both answer from a thread of their own and end with a null result,
// as the engine does; stop joins that thread.
#pragma once

#include "DeviceRoads.h"
#include "protocols/WebApiDevice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace batchbed {

// What one played device does besides its web API.
struct Played {
    std::shared_ptr<devsim::WebApiDevice> web;
    std::string mac;          // as the device answers it (lower case)
    std::string devId;        // base64 multicast identity
    std::string activation;   // the activation's "result"
};

// The multicast side, played: a search answers the MAC of every device that is not restarting; an
// activation answers the device's scripted result. Both answer from a thread of their own and end
// with a null result, as the engine does.
class MulticastStandIn {
public:
    static MulticastStandIn& instance()
    {
        static MulticastStandIn s;
        return s;
    }
    void reset(std::vector<Played> devices)
    {
        std::lock_guard<std::mutex> lock(mu_);
        devices_ = std::move(devices);
        searches = 0;
        activations = 0;
    }
    std::atomic<int> searches{0};
    std::atomic<bool> strayDatagram{true};
    std::atomic<int> answerDelayMs{80};
    std::atomic<int> activations{0};

    static void* startSearch(const char*, MultiResultFn fn, void* user)
    {
        ++instance().searches;
        auto answers = std::make_shared<std::vector<std::string>>();
        {
            std::lock_guard<std::mutex> lock(instance().mu_);
            for (const Played& d : instance().devices_) {
                const std::string phase = d.web->state()["upgrade_phase"].asString();
                if (phase != "flash")  // written and restarting: silent
                    answers->push_back(R"({"mac":")" + d.mac + R"(","wired ip":"127.0.0.1"})");
            }
        }
        return new std::thread([answers, fn, user] {
            std::this_thread::sleep_for(std::chrono::milliseconds(instance().answerDelayMs.load()));
            for (const std::string& a : *answers)
                fn(a.c_str(), user);
            if (instance().strayDatagram)
                fn("{oops", user);  // a stray datagram that is not JSON
            fn(nullptr, user);
        });
    }
    static void* startActivate(const char* json, MultiResultFn fn, void* user)
    {
        ++instance().activations;
        const QJsonObject request = QJsonDocument::fromJson(json).object();
        const QJsonArray list =
            QJsonDocument::fromJson(request.value("data").toString().toUtf8()).object().value("device").toArray();
        const std::string id = list.isEmpty() ? std::string() : list[0].toObject().value("id").toString().toStdString();
        std::string result = "no response";
        {
            std::lock_guard<std::mutex> lock(instance().mu_);
            for (const Played& d : instance().devices_)
                if (d.devId == id)
                    result = d.activation;
        }
        const std::string answer = R"({"dev id":")" + id + R"(","result":")" + result + "\"}";
        return new std::thread([answer, fn, user] {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            fn(answer.c_str(), user);
            fn(nullptr, user);
        });
    }
    static int stop(void* handle)
    {
        auto* t = static_cast<std::thread*>(handle);
        if (t->joinable())
            t->join();
        delete t;
        return 0;
    }

private:
    std::mutex mu_;
    std::vector<Played> devices_;
};


// The transport table with the played multicast side.
inline DeviceRoads playedRoads()
{
    DeviceRoads roads = DeviceRoads::defaults();
    roads.startMultiSearch = &MulticastStandIn::startSearch;
    roads.stopMultiSearch = &MulticastStandIn::stop;
    roads.startMultiActivate = &MulticastStandIn::startActivate;
    roads.stopMultiActivate = &MulticastStandIn::stop;
    return roads;
}

}  // namespace batchbed
