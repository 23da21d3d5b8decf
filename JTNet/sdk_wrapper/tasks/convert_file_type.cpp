/*
 * Runs one file conversion at a time on a player instance of its own. start() reads the two paths
 * from JSON, creates the player and a task_link, and hands the link to the converter as its user
 * value. Progress comes back through that link to on_progress, which passes it on as JSON while
 * the task is started. stop() undoes all of this and serves restart, failed start and destructor
 * alike.
 */
#include "convert_file_type.h"

#include "../api_log.h"
#include "../json_io.h"
#include "player_api.h"
#include "task_link.h"

namespace jtapi {

convert_file_type::convert_file_type() : base_instance(nullptr, kKind, "convert_file_type", nullptr) {}

convert_file_type::~convert_file_type() { stop(); }

int convert_file_type::start(const char* json, jt_json_callback callback, void* user)
{
    stop();
    auto parsed = parse_json(json);
    std::string source, target;
    bool ok = parsed && parsed->isObject();
    if (ok) {
        try {
            request r(*parsed);
            source = r.text("source file");
            target = r.text("target file");
        } catch (const bad_request&) {
            ok = false;
        }
    }
    if (!ok) {
        write_api_log("[:] call <convert_file_type start> error:jt_parse_json_error\n");
        return -3;
    }
    callback_ = callback;
    user_ = user;
    void* play = JTPlayCreatePlayInstance(0);
    play_handle_ = play;
    link_ = task_link::open(this);
    {
        std::lock_guard<std::mutex> lock(lock_);
        // An earlier progress report would be dropped, since on_progress checks started_.
        started_ = true;  // before the converter: its first progress may come at once
    }
    const bool running = JTPlayConvertFileStart(play, source.c_str(), target.c_str(), link_,
                                                &convert_file_type::on_progress) == 0;
    write_api_log("[:] call <convert_file_type start> result:%s\n", running ? "success" : "fail");
    if (!running) {
        // started_ is already true here, so stop() releases the link and the player of the failed
        // start.
        stop();
        return -1;
    }
    return 0;
}

void convert_file_type::stop()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Makes a repeated stop, or one before any start, do nothing.
        if (!started_ && !play_handle_)
            return;
        started_ = false;
    }
    // The converter is stopped while its link and player still exist; the player itself ends last.
    if (void* play = play_handle_.load())
        JTPlayConvertFileStop(play);
    task_link::close(link_);
    link_ = nullptr;
    if (void* play = play_handle_.exchange(nullptr))
        task_link::end_player(play);
    callback_ = nullptr;
    user_ = nullptr;
    write_api_log("[:] call <convert_file_type stop> result:success\n");
}

int convert_file_type::on_progress(int progress, void* link)
{
    task_link::deliver(link, [progress](base_instance& b) {
        auto& t = static_cast<convert_file_type&>(b);
        if (!t.started_ || !t.callback_)
            return;
        Json::Value v(Json::objectValue);
        v["progress"] = progress;
        const std::string text = write_styled(v);
        t.callback_(text.c_str(), t.user_);
    });
    return 0;
}

}  // namespace jtapi
