// The base of every task of the JSON device API. A task kind that does not support an operation
// answers with the base's default, so a per-task entry works on any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CWZDevice;

class base_instance {
public:
    base_instance(CWZDevice* device, int kind, const char* type_name, const char* log_name);
    virtual ~base_instance() = default;
    base_instance(const base_instance&) = delete;
    base_instance& operator=(const base_instance&) = delete;

    virtual void stop() = 0;
    // No callback of the task reaches its caller after this; at once, from any thread (a device
    // calls it under its task list's lock as it takes the task out).
    virtual void shut();
    virtual const void* get_decoded_frame() { return nullptr; }
    virtual int switch_stream_type(const char*) { return -1; }
    virtual int seek_by_time(const char*) { return -1; }
    virtual int set_play_mode(const char*) { return -1; }
    virtual int seek_by_key_frame_index(int) { return -1; }
    virtual int input_local_playback_time(uint64_t) { return -1; }
    virtual int send_human_face_param(const char*) { return -1; }
    virtual int start_net() { return -1; }
    virtual int stop_net() { return -1; }
    virtual bool in_sync_playback() { return false; }
    virtual void remove_from_device() {}
    virtual int add_session(base_instance*) { return -1; }
    virtual int del_session(base_instance*) { return -1; }
    virtual int deactivate() { return -1; }
    virtual int delete_playback_thumbnails(const char*) { return -1; }
    virtual int request_more_frame() { return -1; }
    virtual int talk_send_record_data(const void*, int) { return -1; }

    CWZDevice* device() const { return device_; }
    void* play_handle() const { return play_handle_; }
    bool started() const { return started_; }
    int kind() const { return kind_; }
    const std::string& type_name() const { return type_name_; }
    const std::string& log_name() const { return log_name_; }

protected:
    CWZDevice* device_;
    // Set and cleared under lock_; the frame paths read it without the lock.
    std::atomic<bool> started_{false};
    std::mutex lock_;
    std::atomic<void*> play_handle_{nullptr};
    // The user pointer of the task's callbacks (task_link), for the tasks that deliver through one.
    std::atomic<void*> link_{nullptr};
    std::string log_name_;
    int kind_;
    std::string type_name_;
};
