/*
 * Plays several recordings in step by attaching each member's player to one group player. start
 * resolves the handles, accepts the members one by one and starts the group player last;
 * add_session and del_session then change who is attached. members_ holds what the group owns
 * until its full end, attached_ those joined to the present player. end does the teardown for
 * stop, a restart, the destructor and the removal of the last attached member; that last case
 * keeps members_, and add_session can then begin again with a new player.
 */
#include "sync_playback.h"

#include "../api_log.h"
#include "../json_io.h"
#include "play_texts.h"
#include "player_api.h"
#include "task_link.h"
#include "../CWZDevice.h"
#include "../task_registry.h"

namespace jtapi {

sync_playback::sync_playback() : base_instance(nullptr, kKind, "sync_playback", nullptr) {}

// A local member's f runs under its holder's mutex, which is not recursive, so f must not lock the
// same holder again. f gets null for a member whose task has ended or whose handle named nothing,
// and has to check for it.
template <typename F>
void sync_playback::with_member(member& m, F&& f)
{
    if (m.holder) {
        std::lock_guard<std::mutex> lock(m.holder->mu);
        f(m.holder->task.get());
    } else {
        f(m.device_task.get());
    }
}

// Attaches a member's player and starts a device member's session; false when it cannot join.
bool sync_playback::accept(member m)
{
    bool ok = false;
    with_member(m, [&](base_instance* t) {
        // The null tests matter: two device members both have an empty holder and would otherwise
        // compare equal.
        const bool listed = std::any_of(members_.begin(), members_.end(), [&](const member& x) {
            return (m.holder && x.holder == m.holder) || (m.device_task && x.device_task == m.device_task);
        });
        if (!t || !t->play_handle() || listed)
            return;
        JTPlayAddSyncPlayInstance(play_handle_, t->play_handle());
        if (t->device() && t->start_net() != 0)
            return;
        attached_.insert(t);
        ok = true;
    });
    // Moved only after with_member has returned, since the lambda and the lock both work through
    // m.
    if (ok)
        members_.push_back(std::move(m));
    return ok;
}

// The member a handle names: a local playback's holder, or a device task and its device.
sync_playback::member resolve_member(void* handle)
{
    // Local playbacks are looked up first. For a device task, its device turns the raw pointer
    // into a shared one and the member keeps both. A handle that matches neither leaves both
    // empty, which accept refuses as a null task.
    sync_playback::member m;
    m.handle = handle;
    if ((m.holder = free_table::instance().find(handle)))
        return m;
    base_instance* task = nullptr;
    with_task(handle, [&](base_instance& t) {
        task = &t;
        return 0;
    }, -5);
    if (task && (m.device = CWZDevice::find_session_device(task)))
        m.device_task = m.device->session(task);
    return m;
}

sync_playback::~sync_playback() { end(false); }

// Ends an earlier group first, so the same object can be started again. After a failure the player
// and the members accepted so far stay until the next end(false), from stop, a new start or the
// destructor.
int sync_playback::start(const std::vector<void*>& handles, jt_json_callback callback, void* user)
{
    end(false);
    void* play = JTPlayCreatePlayInstance(4);
    play_handle_ = play;
    bool ok = play && !handles.empty();
    if (ok) {
        callback_ = callback;
        user_ = user;
        link_ = task_link::open(this);
        for (void* handle : handles) {
            if (!accept(resolve_member(handle))) {
                ok = false;
                break;
            }
        }
    }
    if (ok) {
        JTPlaySetCallbackMessageEx(play, &sync_playback::on_player_message, link_);
        {
            std::lock_guard<std::mutex> lock(lock_);
            // Set before the player starts, because on_player_message drops what arrives while
            // started_ is false.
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
        // The lock is released before the teardown. With keep_members, a missing player means
        // nothing is left to do; a full end still goes on while members_ has entries.
        std::lock_guard<std::mutex> lock(lock_);
        // A group stopped by a removal keeps its members until its full end.
        if (!started_ && !play_handle_ && (keep_members || members_.empty()))
            return;
        started_ = false;
    }
    for (auto& m : members_)
        with_member(m, [](base_instance* t) {
            if (t && t->device())
                t->stop_net();
        });
    // Closed before the player is stopped, so a message raised by the stop finds no task to reach.
    task_link::close(link_);
    link_ = nullptr;
    void* play = play_handle_.exchange(nullptr);
    if (play)
        JTPlayStopPlay(play);
    if (play || !keep_members) {
        for (auto& m : members_) {
            if (m.device_task) {
                // Stopped and out of its device's list in either form; freed in the full one.
                m.device_task->stop();
                m.device_task->remove_from_device();
                if (!keep_members)
                    m.device_task.reset();
                continue;
            }
            // Declared outside the lock's block: the task is destroyed after the holder's mutex is
            // released, not under it.
            std::unique_ptr<base_instance> ending;
            {
                std::lock_guard<std::mutex> lock(m.holder->mu);
                if (!m.holder->task)
                    continue;
                m.holder->task->stop();
                if (!keep_members)
                    ending = std::move(m.holder->task);
            }
            if (!keep_members)
                free_table::instance().take(m.handle);
        }
    }
    task_link::end_player(play);
    if (!keep_members)
        members_.clear();
    attached_.clear();
    callback_ = nullptr;
    user_ = nullptr;
    write_api_log("[:] call <sync_playback stop> result:success\n");
}

// The members' own results are not collected, so 0 says only that the group has a player.
int sync_playback::seek_by_time(const char* text)
{
    if (!play_handle_)
        return -1;
    for (auto& m : members_)
        with_member(m, [&](base_instance* t) {
            if (t)
                t->seek_by_time(text);
        });
    return 0;
}

// Acts on the group player alone. The player is checked before the text, so bad JSON gives -3 only
// while there is a player; a mode that play_mode_number does not know gives -1.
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
int sync_playback::add_session(base_instance* task)
{
    if (!task || !task->device())
        return -1;
    member m;
    m.device = CWZDevice::find_session_device(task);
    if (!m.device || !(m.device_task = m.device->session(task)))
        return -1;
    if (!play_handle_) {
        // Stopped by the removal of its last member: a new player with this member only.
        void* play = JTPlayCreatePlayInstance(4);
        play_handle_ = play;
        if (!play || !accept(std::move(m)))
            return -1;
        link_ = task_link::open(this);
        JTPlaySetCallbackMessageEx(play, &sync_playback::on_player_message, link_);
        {
            std::lock_guard<std::mutex> lock(lock_);
            started_ = true;
        }
        JTPlayStartPlay(play);
        return 0;
    }
    JTPlayAddSyncPlayInstance(play_handle_, task->play_handle());
    task->start_net();
    members_.push_back(std::move(m));
    attached_.insert(task);
    return 0;
}

int sync_playback::del_session(base_instance* member)
{
    if (!member || !member->device())
        return -1;
    // With two attached, the first removal detaches one member and the second ends the player,
    // which would otherwise run empty.
    if (attached_.size() < 2) {
        end(true);
        return 0;
    }
    if (void* play = play_handle_.load())
        JTPlayDelSyncPlayInstance(play, member->play_handle());
    // The member leaves attached_ but not members_: the group still owns it and frees it at its
    // full end.
    attached_.erase(member);
    return 0;
}

void sync_playback::on_player_message(unsigned int code, void* link)
{
    task_link::deliver(link, [code](base_instance& b) {
        auto& t = static_cast<sync_playback&>(b);
        if (!t.started_ || !t.callback_)
            return;
        Json::Value v(Json::objectValue);
        v["channel"] = Json::UInt(0xFFFFFFFFu);
        v["status"] = sync_playback_text(code);
        const std::string text = write_styled(v);
        // text is a local string, so the caller must copy what it wants to keep beyond the
        // callback.
        t.callback_(text.c_str(), t.user_);
    });
}

}  // namespace jtapi
