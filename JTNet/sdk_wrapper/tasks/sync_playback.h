// A sync playback group: one synchronised-play player instance to which the members' player
// instances are attached, seek and speed passed to all of them. The group owns its members and
// ends them at its own end.
#pragma once

#include "../base_instance.h"
#include "../jt_sdk_wrapper.h"
#include "free_tasks.h"

#include <memory>

class CWZDevice;

#include <algorithm>
#include <set>
#include <vector>

namespace jtapi {

class sync_playback : public base_instance {
public:
    static constexpr int kKind = 12;
    sync_playback();
    ~sync_playback() override;

    // A member: a local playback (its handle and holder) or a remote playback of a device, which
    // the group owns once it joined (its device kept alive for the removal from its task list).
    struct member {
        void* handle = nullptr;
        std::shared_ptr<free_task> holder;
        std::shared_ptr<base_instance> device_task;
        std::shared_ptr<CWZDevice> device;
    };
    // 0, or -1 (no player, no members, a member that names no task, has no player or does not
    // start); the members accepted before a failure are ended with the group.
    int start(const std::vector<void*>& members, jt_json_callback callback, void* user);
    void stop() override;
    int seek_by_time(const char* text) override;
    int set_play_mode(const char* json) override;
    int add_session(base_instance* member) override;
    int del_session(base_instance* member) override;

private:
    // The member's task (null once ended); local members under their holder's lock.
    template <typename F>
    void with_member(member& m, F&& f);
    bool accept(member m);
    static void on_player_message(unsigned int code, void* link);
    void end(bool keep_members);

    std::vector<member> members_;        // every member accepted, in order
    std::set<base_instance*> attached_;  // the members attached to the player now
    jt_json_callback callback_ = nullptr;
    void* user_ = nullptr;
};

}  // namespace jtapi
