#pragma once
// The platform audio layer as the audio device sees it: a host with default input and output
// devices, their default stream configuration, and streams that call a data callback and an error
// callback from the audio system's own threads. A stream runs after play() and stops when dropped.
// Implementations: PortAudio (Linux, through ALSA and whatever sound server ALSA routes to) and a
// fake for tests (fake_audio_host.hpp).

#include "core/common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmara::media {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
const char* sample_format_name(SampleFormat format);

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::I16;

    bool operator==(const StreamConfig&) const = default;
};

// Interleaved samples in the stream's sample format; `samples` counts values over all channels.
// Called on the audio system's thread: must not block on anything but short locks.
using InputDataCallback = std::function<void(const void* data, std::size_t samples)>;
using OutputDataCallback = std::function<void(void* data, std::size_t samples)>;
// The audio layer's own error text. May run on any thread.
using StreamErrorCallback = std::function<void(const std::string& error)>;

// Failures of the host, its devices and streams are CoreError::Actor whose text is the audio
// layer's own error text; the audio device puts the layer's name and the step in front of it.

class AudioStream {
public:
    virtual ~AudioStream() = default;  // stops the stream; no callback runs after it returns
    virtual Status play() = 0;
};

class AudioHostDevice {
public:
    virtual ~AudioHostDevice() = default;
    virtual std::string name() const = 0;
    virtual Result<StreamConfig> default_input_config() = 0;
    virtual Result<StreamConfig> default_output_config() = 0;
    virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                                    InputDataCallback on_data,
                                                                    StreamErrorCallback on_error) = 0;
    virtual Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                                     OutputDataCallback on_data,
                                                                     StreamErrorCallback on_error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // The audio layer's name as it appears in error and log texts ("PortAudio").
    virtual std::string name() const = 0;
    // Null when there is no such device.
    virtual std::unique_ptr<AudioHostDevice> default_input_device() = 0;
    virtual std::unique_ptr<AudioHostDevice> default_output_device() = 0;
};

// Called on the audio device's own thread, once per device open. A failure's text is used whole.
using AudioHostFactory = std::function<Result<std::shared_ptr<AudioHost>>()>;

// The platform's default host: PortAudio with its default host API (ALSA on Linux). Its default
// configuration is the device's default sample rate, min(channels, 2) and signed 16-bit samples
// (32-bit float when the device refuses 16-bit). Every PortAudio call is serialised by one lock.
Result<std::shared_ptr<AudioHost>> open_portaudio_host();

// Starts PortAudio's one-time initialisation on a thread of its own and returns at once; later
// calls do nothing. PortAudio probes every ALSA device when it initialises, a second or more on a
// loaded machine: done ahead of the first call, that call's device open does not wait for it.
void prepare_portaudio_host();

}  // namespace velmara::media
