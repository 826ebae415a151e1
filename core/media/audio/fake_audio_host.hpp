#pragma once
// An audio host without audio hardware, for tests: its default devices, configurations and
// failures are set up front, and the test plays the audio system's threads by calling capture()
// and render(), which run the running streams' data callbacks.

#include "core/media/audio/audio_host.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmara::media {

class FakeAudioHost final : public AudioHost, public std::enable_shared_from_this<FakeAudioHost> {
public:
    enum class Direction { input, output };

    struct Options {
        // Absent: no such default device.
        std::optional<StreamConfig> input = StreamConfig{1, 48000, SampleFormat::I16};
        std::optional<StreamConfig> output = StreamConfig{2, 48000, SampleFormat::I16};
        // A non-empty text makes that step fail with it.
        std::string input_config_error;
        std::string output_config_error;
        std::string build_input_error;
        std::string build_output_error;
        std::string play_input_error;
        std::string play_output_error;
    };

    static std::shared_ptr<FakeAudioHost> create();
    static std::shared_ptr<FakeAudioHost> create(Options options);
    // A factory handing out this host.
    AudioHostFactory factory();

    std::string name() const override { return "fake"; }
    std::unique_ptr<AudioHostDevice> default_input_device() override;
    std::unique_ptr<AudioHostDevice> default_output_device() override;

    // The audio system's side. False when that stream is not built and playing.
    bool capture(const void* data, std::size_t samples);
    bool render(void* data, std::size_t samples);
    bool report_error(Direction direction, const std::string& error);
    bool running(Direction direction) const;

    // What happened to the streams, in order: "build input", "play output", "drop input", ...
    std::vector<std::string> events() const;

    // While held, asking for the default input device waits (an audio system that hangs).
    void hold_devices();
    void release_devices();
    // While held, dropping a stream waits (an audio system slow to close a stream).
    void hold_stream_drops();
    void release_stream_drops();

    explicit FakeAudioHost(Options options);  // use create()

private:
    class Device;
    class Stream;
    struct Slot {
        mutable std::mutex mutex;  // held while a callback runs, so dropping waits for it
        bool built = false;
        bool playing = false;
        InputDataCallback on_input;
        OutputDataCallback on_output;
        StreamErrorCallback on_error;
    };

    Slot& slot(Direction direction) { return direction == Direction::input ? input_ : output_; }
    const Slot& slot(Direction direction) const { return direction == Direction::input ? input_ : output_; }
    void record(std::string event);

    const Options options_;
    Slot input_;
    Slot output_;
    mutable std::mutex events_mutex_;
    std::vector<std::string> events_;
    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    bool held_ = false;
    bool drops_held_ = false;
};

}  // namespace velmara::media
