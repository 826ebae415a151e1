#pragma once
// The live-call audio path's ends: the default audio devices (AudioDevice), and the substitutes used
// when no device is open (ToneSource, DiscardSink). Audio here is mono signed 16-bit at the call's
// media rate, one 20 ms frame at a time.

#include "core/common/error.hpp"
#include "core/media/audio/audio_host.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velmara::media {

// Log target of the audio device layer.
inline constexpr const char* kAudioLogTarget = "velmara_core::media::audio";

// Puts the calling thread at the real-time priority a desktop gives audio threads (round-robin,
// below the sound server's), where the system allows it; the threads it starts afterwards (the
// audio system's own) inherit it. Their buffers hold tens of milliseconds, so at normal priority
// other work on a busy machine holds them back long enough to play silence. Where it is not
// allowed nothing changes and this gives false. `role` names the thread in the log.
bool raise_to_audio_priority(const char* role);

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // One frame of mono samples at the media rate. Never waits for audio.
    virtual std::vector<std::int16_t> next_frame() = 0;
};

class AudioSink {
public:
    virtual ~AudioSink() = default;
    // One frame of mono samples at the media rate. Never waits for audio.
    virtual void push_frame(std::span<const std::int16_t> samples) = 0;
};

// A 444 Hz square wave of ±1200 at 8000 samples per second, 160 samples per call whatever the
// media format, continuing across calls.
class ToneSource final : public AudioSource {
public:
    std::vector<std::int16_t> next_frame() override;

private:
    std::mutex mutex_;
    std::uint64_t calls_ = 0;
};

class DiscardSink final : public AudioSink {
public:
    void push_frame(std::span<const std::int16_t>) override {}
};

struct DeviceState;
struct DeviceStartup;

// The default input and output devices, opened together. One device thread owns the streams; the
// audio system's threads run the callbacks, which only move samples under the state lock.
// Dropping the last holder stops both streams and joins the device thread.
class AudioDevice final : public AudioSource, public AudioSink {
public:
    // Long enough for a loaded machine, where the sound server answers slowly and the previous
    // call's devices may still be closing; a device that takes longer is taken to hang.
    static constexpr std::chrono::milliseconds kOpenTimeLimit{10000};

    // Opens the default devices of the host that `host` builds (called on the device thread) and
    // waits at most `time_limit` for both streams to run. A failure or a time-out leaves nothing
    // open; a device thread still stuck in the audio system stops on its own when it comes back.
    static Result<std::shared_ptr<AudioDevice>> open(const AudioHostFactory& host = open_portaudio_host,
                                                     std::chrono::milliseconds time_limit = kOpenTimeLimit);

    ~AudioDevice() override;
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Starts the media of a call: 8000 and 160 for PCMU, 16000 and 320 for G.722 (0 becomes 8000
    // and 1). Whatever the format, audio captured or queued before this call is discarded and both
    // sides wait to be primed again, so nothing from before the call is sent or played.
    void set_media_format(std::uint32_t sample_rate, std::size_t frame_samples);

    std::vector<std::int16_t> next_frame() override;
    void push_frame(std::span<const std::int16_t> samples) override;

    // A snapshot of the buffers and counters, for diagnostics and tests.
    struct Stats {
        std::size_t capture_ring_samples = 0;
        std::size_t playback_queue_frames = 0;
        std::size_t playback_buffer_samples = 0;
        std::uint64_t resync_dropped_samples = 0;
        std::uint64_t capture_pulls = 0;
        std::uint32_t input_sample_rate = 0;
        std::uint32_t media_sample_rate = 0;
        std::size_t frame_samples = 0;
        bool capture_primed = false;
        bool playback_primed = false;
    };
    Stats stats() const;

private:
    AudioDevice(std::shared_ptr<DeviceState> state, std::shared_ptr<DeviceStartup> control, std::thread thread);

    std::shared_ptr<DeviceState> state_;
    std::shared_ptr<DeviceStartup> control_;
    std::thread thread_;
};

// What a media session plays from and to: the opened device as both ends, or, when it could not be
// opened, a ToneSource and a DiscardSink (device absent).
struct AudioEndpoints {
    std::shared_ptr<AudioSource> source;
    std::shared_ptr<AudioSink> sink;
    std::shared_ptr<AudioDevice> device;
    // Why the devices could not be opened, when the substitutes stand in for them; empty when the
    // devices opened or the tone was asked for.
    std::optional<CoreError> open_error = std::nullopt;
};

// Opens the default devices; on failure or time-out logs the warning
// "audio device open failed; falling back to tone and discard audio" (target
// velmara_core::media::session, field `error`) and returns the tone and discard substitutes.
AudioEndpoints open_audio_or_fallback(const AudioHostFactory& host = open_portaudio_host,
                                      std::chrono::milliseconds time_limit = AudioDevice::kOpenTimeLimit);

// Tone and discard substitutes, no device.
AudioEndpoints tone_and_discard();

// The debug form of an error as the session logs it, e.g. Actor("no default input audio device").
std::string error_debug_text(const CoreError& error);

}  // namespace velmara::media
