/*
 * Turns encoded audio frames into PCM and feeds it to the output device in fixed blocks.
 * AudioRenderWrapper::Update readies an AudioPlay for the frame's format and, with its own lock
 * released, passes the frame to UpdateInside, which splits it into packs, decodes them into play_
 * and writes out whole blocks. Where both mutexes are held, the wrapper's is taken first. The
 * caller's callbacks run with both released, so the code after them has to check running_ again
 * before it touches the buffered PCM.
 */
#include "audio/AudioPlay.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace jtplay {

void AudioPlay::Start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    priming_ = true;
    running_ = true;
}

void AudioPlay::Stop()
{
    // Also resets what the next frame must set anew: zeroed channels_ make UpdateInside take over
    // that frame's format, and the volume returns to 50, so a caller that restarts the object has
    // to apply its own volume and mute again.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    if (output_)
        output_->Close();
    output_.reset();
    open_ = false;
    play_.retrieveAll();
    channels_ = bits_ = sample_rate_ = 0;
    codec_ = 0;
    codec_ok_ = false;
    priming_ = true;
    volume_ = 50;
    mute_ = false;
}

// The caller holds mutex_. Only the value sent to the device is clamped and scaled: 150 goes out
// as 1.0 while volume_ stays 150. Mute sends 0.0 and leaves volume_ alone, so unmuting brings the
// old level back.
void AudioPlay::ApplyVolume()
{
    if (!output_)
        return;
    const int v = volume_ < 0 ? 0 : volume_ > 100 ? 100 : volume_;
    output_->SetVolume(mute_ ? 0.0 : v / 100.0);
}

// Runs under mutex_ when the first block is written, because the format is known only from a
// frame. A failed open drops the output, so the next block tries again with a new one.
int AudioPlay::Open()
{
    if (open_)
        return 0;
    if (!output_)
        output_ = AudioOutputs::Create();
    if (!output_ || output_->Open(sample_rate_, channels_, bits_) != 0) {
        output_.reset();
        return -1;
    }
    open_ = true;
    ApplyVolume();
    return 0;
}

int AudioPlay::Write(const uint8_t* data, size_t n)
{
    if (Open() != 0)
        return -1;
    return output_->Write(data, n);
}

int AudioPlay::SetVolume(int v)
{
    std::lock_guard<std::mutex> lock(mutex_);
    volume_ = v;
    ApplyVolume();
    return 0;
}

int AudioPlay::SetMute(bool m)
{
    std::lock_guard<std::mutex> lock(mutex_);
    mute_ = m;
    ApplyVolume();
    return 0;
}

int AudioPlay::UpdateInside(const __JT_FRAME_S__* frame, size_t payload_len)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A frame that arrives after Stop is dropped without counting as a failure.
    if (!running_)
        return 0;
    if (frame == nullptr || payload_len < frame->FrameSize)
        return -1;
    const uint32_t size = frame->FrameSize;
    const uint16_t pack = frame->AudioHead.PackLen;
    // The pack length divides the payload: a zero or a remainder means the frame is not what it
    // claims, and it is refused before anything is touched.
    if (pack == 0 || size == 0 || size % pack != 0)
        return -1;
    // PCM left from the former codec is discarded and buffering starts over, so the two streams
    // are not joined within a block.
    if (frame->codec != codec_) {
        codec_ = frame->codec;
        play_.retrieveAll();
        priming_ = true;
        codec_ok_ = decoder_.Prepare(codec_);
        std::printf("===dravo [audio play]:channel:%d, bit_per_sample:%d, sample_rate:%d, encode:%d\n",
                    frame->AudioHead.channels, frame->AudioHead.bits, int(frame->AudioHead.sample_rate), frame->codec);
    }
    // The format is taken once and kept until Stop zeroes it; the wrapper stops and restarts the
    // object when a frame's format differs.
    if (channels_ == 0) {
        channels_ = frame->AudioHead.channels;
        bits_ = frame->AudioHead.bits;
        sample_rate_ = int(frame->AudioHead.sample_rate);
        priming_ = true;
    }
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(frame) + wznet::kJtFrameHeadSize;
    const size_t n = size / pack;
    // Eight output bytes per input byte is the largest growth the built-in decoders need. A
    // 328-byte payload gives 2624, raised here to 4096, which is also the room offered to an
    // external decoder.
    const size_t room = std::max<size_t>(size_t(size) * 8, 4096);
    play_.ensureWritableBytes(room);
    // Packs may carry a 4-byte header: 00 01 and the data length in 16-bit words.
    size_t skip = 0;
    // With pack = 164 the header reads 00 01 50 00, as (164 - 4) / 2 = 80 words. The first pack
    // decides for the whole frame, and pack > 4 ensures that data remains after the skip.
    if (pack > 4 && payload[0] == 0x00 && payload[1] == 0x01 &&
        int16_t(payload[2] | (payload[3] << 8)) == int16_t((pack - 4) / 2))
        skip = 4;
    const jt_audio_decode_callback external = callbacks_.AudioDecodeCallback();
    if (external == nullptr && (codec_ == kAudioAac || codec_ == kAudioPassThrough))
        return -1;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* data = payload + i * pack + skip;
        if (external != nullptr) {
            const int r = DecodeExternally(lock, external, frame, data, pack - skip, room);
            // A result of 1 means stopped during the callback, which ends the frame quietly with
            // 0.
            if (r != 0)
                return r < 0 ? -1 : 0;
        } else if (codec_ok_ && decoder_.Decode(data, pack - skip, play_) < 1) {
            return -1;
        }
    }
    // Holds playback back until two blocks are there, as a cushion against uneven arrival. Packs
    // that give 320 bytes each reach 1920 with the sixth; after that each full block goes out at
    // once.
    if (priming_ && play_.readableBytes() < kPrime)
        return 0;
    priming_ = false;
    if (const jt_decoded_audio_callback taker = callbacks_.DecodedAudioCallback()) {
        const int r = HandOver(lock, taker, frame);
        // Only an answer of 1 leaves the PCM in play_ for the device loop below.
        if (r != 1)
            return r;
    }
    // A remainder under 960 bytes stays in play_ and is completed by the next frame.
    while (play_.readableBytes() >= kBlock) {
        Write(play_.peek(), kBlock);
        play_.hasRead(kBlock);
    }
    return 0;
}

namespace {

// A frame head copied from `frame` with `n` bytes of room behind it and FrameSize set to `size`.
__JT_FRAME_S__* head_copy(std::vector<uint8_t>& buf, const __JT_FRAME_S__* frame, size_t n, uint32_t size)
{
    // Grows but never shrinks, so the buffer's size may exceed the data; FrameSize tells the
    // length.
    if (buf.size() < wznet::kJtFrameHeadSize + n)
        buf.resize(wznet::kJtFrameHeadSize + n);
    std::memcpy(buf.data(), frame, wznet::kJtFrameHeadSize);
    auto* head = reinterpret_cast<__JT_FRAME_S__*>(buf.data());
    head->FrameSize = size;
    return head;
}

}  // namespace

int AudioPlay::DecodeExternally(std::unique_lock<std::mutex>& lock, jt_audio_decode_callback callback,
                                const __JT_FRAME_S__* frame, const uint8_t* data, size_t n, size_t room)
{
    // The scratch buffers leave the object while the caller's code runs without the lock.
    std::vector<uint8_t> in = std::move(decode_in_), out = std::move(decode_out_);
    __JT_FRAME_S__* in_head = head_copy(in, frame, n, uint32_t(n));
    std::memcpy(in.data() + wznet::kJtFrameHeadSize, data, n);
    __JT_FRAME_S__* out_head = head_copy(out, frame, room, 0);
    // Read before unlocking, since SetCallbacks and SetGate may replace both while the callback
    // runs.
    void* user = callbacks_.User();
    CallbackGate* gate = gate_;
    lock.unlock();
    int r = -1;
    const bool called = CallbackGate::Call(gate, CallbackGate::Kind::Play, [&] { r = callback(in_head, out_head, user); });
    lock.lock();
    // The callback reports its PCM length through FrameSize, which was preset to 0, so a decoder
    // that leaves it alone counts as failed. A length that reaches room is refused as well.
    const size_t got = out_head->FrameSize;
    int result = 1;  // stopped meanwhile: nothing more of this frame
    if (running_ && called) {
        result = (r != 0 || got < 1 || got >= room) ? -1 : 0;
        if (result == 0)
            play_.append(out.data() + wznet::kJtFrameHeadSize, got);
    }
    decode_in_ = std::move(in);
    decode_out_ = std::move(out);
    return result;
}

// Passes on a copy of the buffered PCM, because play_ may change while the lock is released.
// Unless the callback answers 1 the bytes are consumed, also when it reports a failure.
int AudioPlay::HandOver(std::unique_lock<std::mutex>& lock, jt_decoded_audio_callback callback,
                        const __JT_FRAME_S__* frame)
{
    const size_t n = play_.readableBytes();
    std::vector<uint8_t> pcm = std::move(pcm_frame_);
    __JT_FRAME_S__* head = head_copy(pcm, frame, n, uint32_t(n));
    std::memcpy(pcm.data() + wznet::kJtFrameHeadSize, play_.peek(), n);
    void* user = callbacks_.User();
    CallbackGate* gate = gate_;
    lock.unlock();
    int r = -1;
    const bool called = CallbackGate::Call(gate, CallbackGate::Kind::Play, [&] { r = callback(head, user); });
    lock.lock();
    pcm_frame_ = std::move(pcm);
    if (!running_ || !called)
        return 0;
    if (r == 1)
        return 1;
    // Another thread may have emptied play_ during the callback, for example on a codec change, so
    // no more than what is left is removed.
    play_.hasRead(std::min(n, play_.readableBytes()));
    return r == 0 ? 0 : -1;
}

int AudioRenderWrapper::Update(const __JT_FRAME_S__* frame, size_t payload_len)
{
    // This reference keeps the object alive after the lock is released, even if Stop drops play_
    // while a callback runs.
    std::shared_ptr<AudioPlay> target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (frame == nullptr)
            return -1;
        const int ch = frame->AudioHead.channels, bits = frame->AudioHead.bits;
        const int rate = int(frame->AudioHead.sample_rate);
        if (ch != channels_ || bits != bits_ || rate != sample_rate_) {
            channels_ = ch;
            bits_ = bits;
            sample_rate_ = rate;
            if (play_) {
                play_->Stop();
                play_->Start();
            } else {
                play_ = std::make_shared<AudioPlay>();
            }
            // A new object and a restarted one both begin at volume 50 and unmuted, so the kept
            // settings are applied before any frame reaches it.
            play_->SetVolume(volume_);
            play_->SetMute(mute_);
            play_->SetCallbacks(callbacks_);
            play_->SetGate(gate_);
        }
        target = play_;
    }
    // Null when no frame has set a format yet and this one's is all zeros, which equals the
    // initial state.
    return target ? target->UpdateInside(frame, payload_len) : -1;
}

int AudioRenderWrapper::Start()
{
    // Nothing to prepare: the playing object is made by the first frame.
    return 0;
}

int AudioRenderWrapper::Stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Stopped before it is released, because a running Update may still hold it and has to see
    // running_ false when its callback returns.
    if (play_)
        play_->Stop();
    play_.reset();
    channels_ = bits_ = sample_rate_ = 0;
    volume_ = 50;
    mute_ = false;
    return 0;
}

int AudioRenderWrapper::SetVolume(int v)
{
    std::lock_guard<std::mutex> lock(mutex_);
    volume_ = v;
    return play_ ? play_->SetVolume(v) : 0;
}

int AudioRenderWrapper::GetVolume()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return play_ ? play_->GetVolume() : volume_;
}

int AudioRenderWrapper::SetMute(bool m)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (play_)
        return play_->SetMute(m);
    mute_ = m;
    return 0;
}

bool AudioRenderWrapper::GetMute()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return play_ ? play_->GetMute() : mute_;
}

void AudioRenderWrapper::SetCallbacks(const CallbackBlock& block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_ = block;
    if (play_)
        play_->SetCallbacks(block);
}

void AudioRenderWrapper::SetGate(CallbackGate* gate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = gate;
    if (play_)
        play_->SetGate(gate);
}

}  // namespace jtplay
