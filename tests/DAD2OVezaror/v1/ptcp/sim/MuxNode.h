// Several engines on one side of the simulated pipe, told apart by the conv of each segment.
#pragma once

#include <map>

#include "PtcpSim.h"

namespace ptcpsim {

class MuxNode : public Node {
 public:
  void add(uint32_t conv, Node* n) { nodes_[conv] = n; }
  void deliver(const uint8_t* data, size_t len) override {
    if (len < 4) return;
    const uint32_t conv = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    auto it = nodes_.find(conv);
    if (it != nodes_.end()) it->second->deliver(data, len);
  }
  std::optional<uint64_t> deadline() const override {
    std::optional<uint64_t> best;
    for (auto& n : nodes_) {
      auto d = n.second->deadline();
      if (d && (!best || *d < *best)) best = d;
    }
    return best;
  }
  void on_deadline(uint64_t now) override {
    for (auto& n : nodes_) {
      auto d = n.second->deadline();
      if (d && *d <= now) n.second->on_deadline(now);
    }
  }

 private:
  std::map<uint32_t, Node*> nodes_;
};

}  // namespace ptcpsim
