#include "sync_playback.h"

#include "../api_log.h"
#include "../json_io.h"
#include "play_texts.h"
#include "player_api.h"
#include "player_link.h"

namespace jtapi {

sync_playback::sync_playback() : base_instance(nullptr, kKind, "sync_playback", nullptr) {}

sync_playback::~sync_playback() { end(false); }

int sync_playback::start(const std::vector<void*>& handles, jt_json_callback callback, void* user)
{
    end(false);
    void* play = JTPlayCreatePlayInstance(4);
    play_handle_ = play;
    bool ok = play && !handles.empty();
    if (ok) {
        callback_ = callback;
        user_ = user;
        link_ = player_link::open(this);
        for (void* handle : handles) {
            member m{handle, free_table::instance().find(handle)};
            if (!m.holder) {
                ok = false;
                break;
            }
            std::lock_guard<std::mutex> lock(m.holder->mu);
            base_instance* t = m.holder->task.get();
            // Only a member that still lives, has a player and is not already in a group.
            if (!t || !t->play_handle() ||
                std::any_of(members_.begin(), members_.end(), [&](const member& x) { return x.holder == m.holder; })) {
                ok = false;
                break;
            }
            JTPlayAddSyncPlayInstance(play, t->play_handle());
            if (t->device() && t->start_net() != 0) {
                ok = false;
                break;
            }
            members_.push_back(m);
            attached_.insert(t);
        }
    }
    if (ok) {
        JTPlaySetCallbackMessageEx(play, &sync_playback::on_player_message, link_);
        {
            std::lock_guard<std::mutex> lock(lock_);
            started_ = true;
        }
        JTPlayStartPlay(play);
        write_api_log("[:] call <sync_playback start> result:success\n");
        return 0;
    }
    write_api_log("[:] call <sync_playback start> result:fail\n");
    return -1;
}

void sync_playback::stop() { end(false); }

// keep_members: the members stay alive and listed (a removal of the last attached one).
void sync_playback::end(bool keep_members)
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!started_ && !play_handle_ && members_.empty())
            return;
        started_ = false;
    }
    for (auto& m : members_) {
        std::lock_guard<std::mutex> lock(m.holder->mu);
        if (m.holder->task && m.holder->task->device())
            m.holder->task->stop_net();
    }
    player_link::close(link_);
    link_ = nullptr;
    if (void* play = play_handle_.exchange(nullptr)) {
        JTPlayStopPlay(play);
        for (auto& m : members_) {
            std::unique_ptr<base_instance> ending;
            {
                std::lock_guard<std::mutex> lock(m.holder->mu);
                if (!m.holder->task)
                    continue;
                // Stopped (its player detached and gone) in either form; freed in the full one.
                m.holder->task->stop();
                m.holder->task->remove_from_device();
                if (!keep_members)
                    ending = std::move(m.holder->task);
            }
            if (!keep_members)
                free_table::instance().take(m.handle);
        }
        player_link::end_player(play);
    }
    if (!keep_members)
        members_.clear();
    attached_.clear();
    callback_ = nullptr;
    user_ = nullptr;
    write_api_log("[:] call <sync_playback stop> result:success\n");
}

int sync_playback::seek_by_time(const char* text)
{
    if (!play_handle_)
        return -1;
    for (auto& m : members_) {
        std::lock_guard<std::mutex> lock(m.holder->mu);
        if (m.holder->task)
            m.holder->task->seek_by_time(text);
    }
    return 0;
}

int sync_playback::set_play_mode(const char* json)
{
    void* play = play_handle_;
    if (!play)
        return -1;
    auto parsed = parse_json(json);
    if (!parsed || !parsed->isObject())
        return -3;
    std::optional<int> mode;
    try {
        mode = play_mode_number(request(*parsed).text("operation type"));
    } catch (const bad_request&) {
        return -3;
    }
    if (!mode)
        return -1;
    JTPlaySetPlayMode(play, *mode);
    return 0;
}

// Only device tasks (remote playbacks) join or leave a running group.
int sync_playback::add_session(base_instance* member)
{
    if (!member || !member->device())
        return -1;
    return -1;  // no device task of this build plays in a group
}

int sync_playback::del_session(base_instance* member)
{
    if (!member || !member->device())
        return -1;
    if (attached_.size() < 2) {
        end(true);
        return 0;
    }
    if (void* play = play_handle_.load())
        JTPlayDelSyncPlayInstance(play, member->play_handle());
    attached_.erase(member);
    return 0;
}

void sync_playback::on_player_message(unsigned int code, void* link)
{
    player_link::deliver(link, [code](base_instance& b) {
        auto& t = static_cast<sync_playback&>(b);
        if (!t.started_ || !t.callback_)
            return;
        Json::Value v(Json::objectValue);
        v["channel"] = Json::UInt(0xFFFFFFFFu);
        v["status"] = sync_playback_text(code);
        const std::string text = write_styled(v);
        t.callback_(text.c_str(), t.user_);
    });
}

}  // namespace jtapi
