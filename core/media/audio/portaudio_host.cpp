// The PortAudio host: default devices of PortAudio's default host API (ALSA on Linux, which the
// PulseAudio or PipeWire ALSA plugin routes to the sound server).
//
// PortAudio's library-wide calls (initialise, device queries, open, start, stop,
// close) are not thread-safe, and every open device runs its own thread: one lock serialises them
// all. The stream callbacks never take it.
//
// ALSA and JACK write their messages to standard error; here they go to the log instead. When
// PortAudio initialises it probes every back-end and every device the ALSA configuration names,
// most of them absent on any one machine (about a hundred lines without a sound card): those are
// debug records. Afterwards a message concerns the devices in use, so it is a warning.

#include "core/media/audio/audio_device.hpp"
#include "core/media/audio/audio_host.hpp"
#include "core/common/log.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace velmara::media {

namespace {

std::atomic<bool> probing{false};

void audio_library_message(const char* library, std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return;
    const log::Level level = probing.load() ? log::Level::debug : log::Level::warn;
    log::write(level, kAudioLogTarget, "audio library message", {{"library", library}, {"text", text}});
}

// ALSA's own form: "file:line:(function) message: error".
void on_alsa_message(const char* file, int line, const char* function, int error, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::string text = fmt::format("{}:{}:({}) {}", file ? file : "", line, function ? function : "", message);
    if (error != 0) text += fmt::format(": {}", snd_strerror(error));
    audio_library_message("ALSA", std::move(text));
}

void on_jack_message(const char* message) { audio_library_message("JACK", message ? message : ""); }

void route_audio_library_messages() {
    snd_lib_error_set_handler(&on_alsa_message);
    jack_set_error_function(&on_jack_message);
    jack_set_info_function(&on_jack_message);
}

std::mutex& portaudio_lock() {
    static std::mutex lock;
    return lock;
}

// Under the lock.
std::string error_text(PaError error) {
    std::string text = Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText) text += fmt::format(" ({})", info->errorText);
    }
    return text;
}

std::optional<PaSampleFormat> portaudio_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return paInt8;
        case SampleFormat::I16: return paInt16;
        case SampleFormat::I32: return paInt32;
        case SampleFormat::U8: return paUInt8;
        case SampleFormat::F32: return paFloat32;
        default: return std::nullopt;
    }
}

// PortAudio is initialised once per process, on first use, and stays so: terminating it unloads the
// ALSA plugins, which lose memory on every unload, and the default devices are the ALSA "default"
// devices whatever the sound server routes them to. Under the lock.
Status initialise_once() {
    static bool initialised = false;
    if (initialised) return ok_status();
    route_audio_library_messages();
    probing.store(true);
    const PaError error = Pa_Initialize();
    probing.store(false);
    if (error != paNoError) return CoreError::actor("PortAudio initialise failed: " + error_text(error));
    initialised = true;
    return ok_status();
}

class PortAudioStream final : public AudioStream {
public:
    PortAudioStream(std::size_t channels, InputDataCallback on_input, OutputDataCallback on_output,
                    StreamErrorCallback on_error)
        : channels_(channels),
          on_input_(std::move(on_input)),
          on_output_(std::move(on_output)),
          on_error_(std::move(on_error)) {}

    ~PortAudioStream() override {
        closing_.store(true);
        std::lock_guard lock(portaudio_lock());
        if (stream_) {
            Pa_AbortStream(stream_);
            Pa_CloseStream(stream_);
        }
    }

    // Under the lock.
    PaError open(const PaStreamParameters* input, const PaStreamParameters* output, double rate) {
        PaError error = Pa_OpenStream(&stream_, input, output, rate, paFramesPerBufferUnspecified, paNoFlag,
                                      &PortAudioStream::on_audio, this);
        if (error != paNoError) {
            stream_ = nullptr;
            return error;
        }
        return Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::on_finished);
    }

    Status play() override {
        std::lock_guard lock(portaudio_lock());
        const PaError error = Pa_StartStream(stream_);
        if (error != paNoError) return CoreError::actor(error_text(error));
        return ok_status();
    }

private:
    static int on_audio(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        const std::size_t samples = static_cast<std::size_t>(frames) * self->channels_;
        if (self->on_input_ && input) self->on_input_(input, samples);
        if (self->on_output_ && output) self->on_output_(output, samples);
        return paContinue;
    }

    // PortAudio ends a stream on its own only when the host API fails (device gone, server lost);
    // that is the stream error. Buffer over- and underruns are recovered by PortAudio itself.
    static void on_finished(void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        if (!self->closing_.load() && self->on_error_) self->on_error_("stream stopped unexpectedly");
    }

    std::size_t channels_;
    InputDataCallback on_input_;
    OutputDataCallback on_output_;
    StreamErrorCallback on_error_;
    PaStream* stream_ = nullptr;
    std::atomic<bool> closing_{false};
};

class PortAudioDevice final : public AudioHostDevice {
public:
    PortAudioDevice(PaDeviceIndex index, std::string name) : index_(index), name_(std::move(name)) {}

    std::string name() const override { return name_; }

    Result<StreamConfig> default_input_config() override { return default_config(true); }
    Result<StreamConfig> default_output_config() override { return default_config(false); }

    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, InputDataCallback on_data,
                                                            StreamErrorCallback on_error) override {
        return build(true, config, std::move(on_data), nullptr, std::move(on_error));
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, OutputDataCallback on_data,
                                                             StreamErrorCallback on_error) override {
        return build(false, config, nullptr, std::move(on_data), std::move(on_error));
    }

private:
    // PortAudio has no default stream format: the device's default rate, at most two channels
    // (mono and stereo are what every sound server offers), and 16-bit samples unless refused.
    Result<StreamConfig> default_config(bool input) {
        std::lock_guard lock(portaudio_lock());
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info) return CoreError::actor("device information unavailable");
        const int max_channels = input ? info->maxInputChannels : info->maxOutputChannels;
        if (max_channels <= 0) return CoreError::actor(input ? "device has no input channels" : "device has no output channels");
        if (!(info->defaultSampleRate >= 1.0) || info->defaultSampleRate > 4.0e9)
            return CoreError::actor("device has no default sample rate");
        StreamConfig config;
        config.channels = static_cast<std::uint16_t>(std::min(max_channels, 2));
        config.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));

        PaStreamParameters params{};
        params.device = index_;
        params.channelCount = config.channels;
        params.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
        PaError first_error = paNoError;
        for (auto [format, pa_format] : {std::pair{SampleFormat::I16, paInt16}, std::pair{SampleFormat::F32, paFloat32}}) {
            params.sampleFormat = pa_format;
            const PaError error = input ? Pa_IsFormatSupported(&params, nullptr, config.sample_rate)
                                        : Pa_IsFormatSupported(nullptr, &params, config.sample_rate);
            if (error == paFormatIsSupported) {
                config.sample_format = format;
                return config;
            }
            if (first_error == paNoError) first_error = error;
        }
        return CoreError::actor(error_text(first_error));
    }

    Result<std::unique_ptr<AudioStream>> build(bool input, const StreamConfig& config, InputDataCallback on_input,
                                               OutputDataCallback on_output, StreamErrorCallback on_error) {
        const auto format = portaudio_format(config.sample_format);
        if (!format)
            return CoreError::actor(
                fmt::format("sample format {} is not supported by PortAudio", sample_format_name(config.sample_format)));
        auto stream = std::make_unique<PortAudioStream>(config.channels, std::move(on_input), std::move(on_output),
                                                        std::move(on_error));
        std::lock_guard lock(portaudio_lock());
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info) return CoreError::actor("device information unavailable");
        PaStreamParameters params{};
        params.device = index_;
        params.channelCount = config.channels;
        params.sampleFormat = *format;
        params.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
        const PaError error = input ? stream->open(&params, nullptr, config.sample_rate)
                                    : stream->open(nullptr, &params, config.sample_rate);
        if (error != paNoError) return CoreError::actor(error_text(error));
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    PaDeviceIndex index_;
    std::string name_;
};

class PortAudioHost final : public AudioHost {
public:
    std::string name() const override { return "PortAudio"; }
    std::unique_ptr<AudioHostDevice> default_input_device() override { return default_device(true); }
    std::unique_ptr<AudioHostDevice> default_output_device() override { return default_device(false); }

private:
    std::unique_ptr<AudioHostDevice> default_device(bool input) {
        std::lock_guard lock(portaudio_lock());
        const PaDeviceIndex index = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        if (index == paNoDevice) return nullptr;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (!info) return nullptr;
        return std::make_unique<PortAudioDevice>(index, info->name ? info->name : "");
    }
};

}  // namespace

Result<std::shared_ptr<AudioHost>> open_portaudio_host() {
    std::lock_guard lock(portaudio_lock());
    if (auto initialised = initialise_once(); !initialised) return initialised.take_error();
    return std::shared_ptr<AudioHost>(std::make_shared<PortAudioHost>());
}

void prepare_portaudio_host() {
    static std::once_flag started;
    std::call_once(started, [] {
        try {
            // A failure is the first device open's to report: it initialises again.
            std::thread([] { (void)open_portaudio_host(); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the first device open initialises instead.
        }
    });
}

}  // namespace velmara::media
