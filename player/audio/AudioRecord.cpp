/*
 * Turns captured or pushed PCM into level reports and encoded talk frames on a task of its own.
 * Queue and Push only append to list_; RecordTask cuts the data into blocks, and Record encodes
 * them under state_mutex_, then runs the callbacks without it, through the gate. list_mutex_
 * guards the queue and the task flags, state_mutex_ the encoder and the callbacks; where both are
 * held, list_mutex_ comes first. Stop waits for the task to end, except inside one of its
 * callbacks, where the remaining cleanup is deferred.
 */
#include "audio/AudioRecord.h"

#include "audio/AlawEncoder.h"

#include "core/PlayClock.h"
#include "sl_task.h"

#include <spandsp.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace jtplay {

AudioRecord::AudioRecord() : frame_(4096, 0) {}

AudioRecord::~AudioRecord()
{
    // The order matters: the task encodes with g726_, so the state is freed only after the task
    // has been stopped and waited for.
    Stop();
    tasks_.WaitIdle();
    if (g726_ != nullptr)
        g726_free(g726_);
}

void AudioRecord::Configure(int bits, int sample_rate, int codec, bool external)
{
    // Record encodes under this same mutex, so the G.726 state cannot be freed in the middle of a
    // block.
    std::lock_guard<std::mutex> lock(state_mutex_);
    channels_ = 1;
    bits_ = bits;
    sample_rate_ = sample_rate;
    external_ = external;
    if (g726_ != nullptr)
        g726_free(g726_);
    g726_ = nullptr;
    block_size_ = kBlock;
    if (codec == 10) {
        codec_ = 10;
        block_size_ = 0;
    } else if (codec >= 36 && codec <= 39) {
        codec_ = codec;
        // The bit rate follows from the codec number: 36 gives 2 * 8000 = 16000 bit/s and 39 gives
        // 40000.
        g726_ = g726_init(nullptr, (codec - 34) * 8000, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    } else {
        codec_ = 1;  // A-law, also for a configured mu-law
    }
}

void AudioRecord::SetDefaultsIfUnset()
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (channels_ == 0 && bits_ == 0 && sample_rate_ == 0) {
        channels_ = 1;
        bits_ = 16;
        sample_rate_ = 8000;
        codec_ = 1;
    }
}

void AudioRecord::SetFrameCallback(jt_talk_frame_callback cb, void* user)
{
    // Function and user pointer change together under the lock, so Record copies a matching pair.
    std::lock_guard<std::mutex> lock(state_mutex_);
    frame_cb_ = cb;
    frame_user_ = user;
}

void AudioRecord::SetLevelCallback(jt_level_callback cb, void* user)
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    level_cb_ = cb;
    level_user_ = user;
}

// Maps the mean absolute sample to a decibel scale where 65535 would be 100. A mean of 2 gives 5,
// and 32768, the largest possible, gives 93.
int AudioRecord::Level(const uint8_t* pcm, size_t n)
{
    if (pcm == nullptr || n < 2)
        return 0;
    uint64_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += uint64_t(std::abs(int(int16_t(pcm[i] | (pcm[i + 1] << 8)))));
    // The sum covers n / 2 samples, hence the factor of two.
    const double m = 2.0 * double(s) / double(n);
    // Silence leaves here, as the logarithm of zero has no finite value to convert.
    if (m <= 0)
        return 0;
    return int((20.0 * std::log10(m / 65535.0) + 96.0) * 100.0 / 96.0);
}

int AudioRecord::Start()
{
    {
        std::unique_lock<std::mutex> lock(list_mutex_);
        if (task_running_ && task_stop_) {
            if (InstanceTasks::Inside(Owner())) {
                // Started again from a callback on the record task after a stop there: the task
                // goes on, unless a stop from another thread is waiting for its end.
                if (stopping_ > 0)
                    return -1;
                // Withdraws the stop before RecordTask looks at the flag again. Waiting here
                // instead would have the task wait for its own end.
                task_stop_ = false;
                stop_owed_ = false;
            } else {
                // A stopped task still ending: the new one follows it.
                list_cv_.wait(lock, [this] { return !task_running_; });
            }
        }
        stop_owed_ = false;
        if (!task_running_) {
            task_running_ = true;
            task_stop_ = false;
            // Counted before the task is queued, since it may begin running at once; PostFailed
            // takes the count back.
            tasks_.Posted();
            if (sl_task_add(&AudioRecord::RecordTaskItem, this) != 0) {
                tasks_.PostFailed();
                task_running_ = false;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        running_ = true;
        capture_.retrieveAll();
    }
    // With an external source the PCM comes in through Push and no microphone is opened.
    if (external_)
        return 0;
    // The microphone's thread only queues: the record task measures, encodes and calls back.
    std::unique_ptr<AudioInput> input = AudioInputs::Create();
    if (!input || input->Open(sample_rate_, channels_, bits_, [this](const uint8_t* p, size_t n) { Queue(p, n); }) != 0)
        return -1;
    // A Start while already recording replaces the input. The exchange is made under the lock, the
    // close of the old one outside it.
    std::unique_ptr<AudioInput> old;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        old = std::move(input_);
        input_ = std::move(input);
    }
    if (old)
        old->Close();
    return 0;
}

void AudioRecord::Stop()
{
    std::unique_ptr<AudioInput> input;
    {
        // Moving the input out under the lock means that of two concurrent stops only one closes
        // it. running_ goes false first, so Record hands out nothing further.
        std::lock_guard<std::mutex> lock(state_mutex_);
        running_ = false;
        input = std::move(input_);
    }
    // Closed with no lock held: the microphone's thread takes list_mutex_ in Queue, and a close
    // that waited for that thread while holding it would never return.
    if (input)
        input->Close();
    input.reset();
    std::unique_lock<std::mutex> lock(list_mutex_);
    task_stop_ = true;
    list_cv_.notify_all();
    if (!task_running_) {
        stop_owed_ = false;
    } else if (InstanceTasks::Inside(Owner())) {
        // From a callback on the record task: it ends once the callback returns; the rest of
        // the stop follows then, unless the callback starts recording again.
        if (!stop_owed_) {
            // Set once, so that several stops within one callback defer the cleanup a single time.
            stop_owed_ = true;
            InstanceTasks::Defer(Owner(), [this] { FinishOwedStop(); });
        }
        return;
    } else {
        // Tells a Start on the record task that someone waits for the task's end, so it must not
        // revive it.
        ++stopping_;
        list_cv_.wait(lock, [this] { return !task_running_; });
        --stopping_;
        stop_owed_ = false;
    }
    // Reached only with the task ended. Queued PCM and a partly filled frame are dropped, so the
    // next recording begins with an empty one.
    list_.clear();
    std::lock_guard<std::mutex> slock(state_mutex_);
    capture_.retrieveAll();
    write_pos_ = 0;
}

void AudioRecord::FinishOwedStop()
{
    std::unique_lock<std::mutex> lock(list_mutex_);
    // A Start after the stop clears the flag, and then the queue already belongs to the new
    // recording and has to stay.
    if (!stop_owed_)
        return;
    stop_owed_ = false;
    list_.clear();
    std::lock_guard<std::mutex> slock(state_mutex_);
    capture_.retrieveAll();
    write_pos_ = 0;
}

void AudioRecord::Queue(const uint8_t* pcm, size_t n)
{
    std::lock_guard<std::mutex> lock(list_mutex_);
    // Once a stop is flagged no task will take the data, so it is not queued.
    if (task_stop_)
        return;
    list_.emplace_back(pcm, pcm + n);
    list_cv_.notify_all();
}

bool AudioRecord::Push(const uint8_t* pcm, size_t n)
{
    {
        // Released before list_mutex_ is tried, because Stop takes the two in the opposite order.
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (!running_)
            return false;
    }
    // The caller never waits: a busy list drops the data.
    std::unique_lock<std::mutex> lock(list_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    list_.emplace_back(pcm, pcm + n);
    list_cv_.notify_all();
    return true;
}

void* AudioRecord::RecordTaskItem(void* self)
{
    auto* me = static_cast<AudioRecord*>(self);
    // A destroy from a talk callback ends the task: nothing else would (talk has no play to stop).
    me->tasks_.Run(me->Owner(), [me] { me->RecordTask(); }, [me] {
        // Called inside a callback, with no lock of ours held.
        me->running_ = false;
        std::lock_guard<std::mutex> lock(me->list_mutex_);
        me->task_stop_ = true;
        me->list_cv_.notify_all();
    });
    return nullptr;
}

void AudioRecord::RecordTask()
{
    WZAudioBuffer acc;
    std::unique_lock<std::mutex> lock(list_mutex_);
    for (;;) {
        list_cv_.wait(lock, [this] { return task_stop_ || !list_.empty(); });
        if (task_stop_)
            break;
        std::deque<std::vector<uint8_t>> taken;
        // Takes the whole backlog in one swap, so the microphone's thread is not held up while
        // blocks are encoded.
        taken.swap(list_);
        lock.unlock();
        // Deliveries may have any size: acc joins them and keeps what is left short of a block for
        // the next round.
        for (auto& b : taken)
            acc.append(b.data(), b.size());
        // The blocks go to the recording step, which measures and encodes them.
        while (running_ && block_size_ > 0 && acc.readableBytes() >= block_size_) {
            Record(acc.peek(), block_size_);
            acc.hasRead(block_size_);
        }
        lock.lock();
    }
    // Cleared with list_mutex_ held and then announced, as Stop and Start wait for exactly this
    // change.
    task_running_ = false;
    list_cv_.notify_all();
}

void AudioRecord::Record(const uint8_t* pcm, size_t n)
{
    // The callbacks run after the state mutex is let go: they may stop the recording.
    std::vector<Output> out;
    jt_level_callback level_cb;
    void* level_user;
    jt_talk_frame_callback frame_cb;
    void* frame_user;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (!running_ || block_size_ == 0)
            return;
        level_cb = level_cb_;
        level_user = level_user_;
        frame_cb = frame_cb_;
        frame_user = frame_user_;
        capture_.append(pcm, n);
        while (capture_.readableBytes() >= block_size_) {
            if (level_cb != nullptr)
                out.push_back({Level(capture_.peek(), block_size_), {}});
            // Blocks are encoded even without a frame callback, which keeps the encoder and the
            // pack position moving; the null list then means that no frame is built.
            if (EncodeBlock(capture_.peek(), frame_cb != nullptr ? &out : nullptr) != 0) {
                // After a failed encode the buffered PCM is dropped, but the outputs gathered so
                // far are still delivered.
                capture_.retrieveAll();
                break;
            }
            capture_.hasRead(block_size_);
        }
    }
    for (const Output& o : out) {
        // A callback before, or another thread, may have stopped or destroyed the talk.
        const bool called = CallbackGate::Call(gate_, CallbackGate::Kind::Play, [&] {
            if (!running_)
                return;
            // An empty frame marks a level report; a real one holds at least its head, so the two
            // cannot be confused.
            if (o.frame.empty())
                level_cb(o.level, 0, level_user);
            else
                frame_cb(int(o.frame.size()), o.frame.data(), frame_user);
        });
        if (!called || !running_)
            break;
    }
}

// Encodes one block as a pack behind those already in frame_, and adds a finished frame to out
// when no further pack is to follow. The result is 0 in both cases and -1 only when the encoder
// gave nothing usable. The caller holds state_mutex_.
int AudioRecord::EncodeBlock(const uint8_t* block, std::vector<Output>* out)
{
    // A write_pos_ of 0 means no frame is begun; the first pack then goes behind the space kept
    // for the head.
    const size_t pos = write_pos_ != 0 ? write_pos_ : wznet::kJtFrameHeadSize;
    int16_t samples[kBlock / 2];
    for (size_t i = 0; i < kBlock / 2; ++i)
        samples[i] = int16_t(block[2 * i] | (block[2 * i + 1] << 8));
    uint8_t* pack = frame_.data() + pos;
    int c = -1;
    if (codec_ == 1)
        c = AlawEncoder::Encode(samples, kBlock / 2, pack + 4);
    else if (codec_ >= 36 && codec_ <= 39)
        c = g726_ != nullptr ? g726_encode(g726_, pack + 4, samples, int(kBlock / 2)) : 0;
    if (c < 0 || (c == 0 && !(codec_ >= 36 && codec_ <= 39)))
        return -1;
    if (c > 0) {
        // The same 4-byte pack header that AudioPlay::UpdateInside recognises: c = 160 stores 80
        // words, the bytes 50 00.
        pack[0] = 0x00;
        pack[1] = 0x01;
        wznet::store_le16(pack + 2, uint16_t(c / 2));
        write_pos_ = pos + size_t(c) + 4;
    }
    const size_t total = write_pos_ != 0 ? write_pos_ : wznet::kJtFrameHeadSize;
    // Returning here leaves the packs in frame_ and write_pos_ as it is, so the next block is
    // added behind them.
    if (!(total > kFrameLimit || (total < kFrameLimit && total + size_t(c) >= kFrameLimit + 1)))
        return 0;
    if (out != nullptr && total > wznet::kJtFrameHeadSize) {
        __JT_FRAME_S__ h = wznet::jt_frame_head_new();
        h.type = 'A';
        h.codec = uint8_t(codec_);
        h.frame_no = ++packets_;
        // Counts the packs with their headers but not the frame head, as the playing side expects.
        h.FrameSize = uint32_t(total - wznet::kJtFrameHeadSize);
        h.time = h.pts = play_now_ms() * 1000;
        h.AudioHead.sample_rate = uint32_t(sample_rate_);
        h.AudioHead.channels = uint8_t(channels_);
        h.AudioHead.bits = uint8_t(bits_);
        // One length serves for all packs, since the receiver divides FrameSize by it to find how
        // many there are.
        h.AudioHead.PackLen = uint16_t(c + 4);
        wznet::jt_frame_head_encode(h, frame_.data());
        // Copied out, because frame_ is filled again by later blocks before the callbacks run.
        out->push_back({0, std::vector<uint8_t>(frame_.begin(), frame_.begin() + std::ptrdiff_t(total))});
        if (first_report_) {
            first_report_ = false;
            std::printf("===dravo [audio record]:channel:%d, bit_per_sample:%d, sample_rate:%d, encode:%d\n", channels_,
                        bits_, sample_rate_, codec_);
        }
    }
    // Also reached without a frame callback, where the gathered packs are simply discarded.
    write_pos_ = 0;
    return 0;
}

}  // namespace jtplay
