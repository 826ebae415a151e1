#include "core/media/audio/fake_audio_host.hpp"

namespace velmara::media {

namespace {
const char* label(FakeAudioHost::Direction direction) {
    return direction == FakeAudioHost::Direction::input ? "input" : "output";
}
}  // namespace

// One Stream per successful build, tied to one direction; holding host_ keeps the slots and event
// list alive for as long as any stream exists.
class FakeAudioHost::Stream final : public AudioStream {
public:
    Stream(std::shared_ptr<FakeAudioHost> host, Direction direction)
        : host_(std::move(host)), direction_(direction) {}

    // The hold wait comes first, outside the slot lock, so a held drop does not block capture() or
    // render() on this slot. Taking the slot mutex then waits for any callback in progress.
    // Clearing built, playing and every callback makes later capture, render and report_error
    // calls on this direction return false.
    ~Stream() override {
        {
            std::unique_lock lock(host_->hold_mutex_);
            host_->hold_changed_.wait(lock, [&] { return !host_->drops_held_; });
        }
        {
            Slot& s = host_->slot(direction_);
            std::lock_guard lock(s.mutex);
            s.built = false;
            s.playing = false;
            s.on_input = nullptr;
            s.on_output = nullptr;
            s.on_error = nullptr;
        }
        host_->record(std::string("drop ") + label(direction_));
    }

    // A configured play error returns before the slot is touched, so a stream whose play failed
    // never counts as running. Otherwise playing is set, which capture() and render() need in
    // addition to a stored callback.
    Status play() override {
        const std::string& error =
            direction_ == Direction::input ? host_->options_.play_input_error : host_->options_.play_output_error;
        if (!error.empty()) return CoreError::actor(error);
        {
            Slot& s = host_->slot(direction_);
            std::lock_guard lock(s.mutex);
            s.playing = true;
        }
        host_->record(std::string("play ") + label(direction_));
        return ok_status();
    }

private:
    std::shared_ptr<FakeAudioHost> host_;
    Direction direction_;
};

class FakeAudioHost::Device final : public AudioHostDevice {
public:
    Device(std::shared_ptr<FakeAudioHost> host, Direction role) : host_(std::move(host)), role_(role) {}

    // Gives "fake input" or "fake output", the device names the open log record shows.
    std::string name() const override { return std::string("fake ") + label(role_); }

    // A configured error text wins even when no input configuration is set. The device's role
    // plays no part, so an output device asked for its input configuration answers from the input
    // options too.
    Result<StreamConfig> default_input_config() override {
        const Options& o = host_->options_;
        if (!o.input_config_error.empty()) return CoreError::actor(o.input_config_error);
        if (!o.input) return CoreError::actor("not an input device");
        return *o.input;
    }
    Result<StreamConfig> default_output_config() override {
        const Options& o = host_->options_;
        if (!o.output_config_error.empty()) return CoreError::actor(o.output_config_error);
        if (!o.output) return CoreError::actor("not an output device");
        return *o.output;
    }

    // The requested config is not compared with the options. A build failure leaves the slot
    // untouched and records nothing, so "build" and "drop" events stay paired.
    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig&, InputDataCallback on_data,
                                                            StreamErrorCallback on_error) override {
        if (!host_->options_.build_input_error.empty()) return CoreError::actor(host_->options_.build_input_error);
        {
            Slot& s = host_->input_;
            std::lock_guard lock(s.mutex);
            s.built = true;
            s.on_input = std::move(on_data);
            s.on_error = std::move(on_error);
        }
        host_->record("build input");
        // The new Stream shares host_, which is why the tests' use_count checks wait for every
        // stream to be dropped.
        return std::unique_ptr<AudioStream>(std::make_unique<Stream>(host_, Direction::input));
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig&, OutputDataCallback on_data,
                                                             StreamErrorCallback on_error) override {
        if (!host_->options_.build_output_error.empty()) return CoreError::actor(host_->options_.build_output_error);
        {
            Slot& s = host_->output_;
            std::lock_guard lock(s.mutex);
            s.built = true;
            s.on_output = std::move(on_data);
            s.on_error = std::move(on_error);
        }
        host_->record("build output");
        return std::unique_ptr<AudioStream>(std::make_unique<Stream>(host_, Direction::output));
    }

private:
    std::shared_ptr<FakeAudioHost> host_;
    Direction role_;
};

FakeAudioHost::FakeAudioHost(Options options) : options_(std::move(options)) {}

std::shared_ptr<FakeAudioHost> FakeAudioHost::create() { return create(Options{}); }

std::shared_ptr<FakeAudioHost> FakeAudioHost::create(Options options) {
    return std::make_shared<FakeAudioHost>(std::move(options));
}

// The lambda holds a shared_ptr to this host, so every copy of the factory keeps the host alive
// and each call returns the same host. shared_from_this needs the host to be owned by a shared_ptr
// already, which create() ensures.
AudioHostFactory FakeAudioHost::factory() {
    return [self = shared_from_this()]() -> Result<std::shared_ptr<AudioHost>> { return std::shared_ptr<AudioHost>(self); };
}

// Only the input side waits on the hold flag, and the wait comes before the absence check, so a
// held host stalls even when no input device is configured.
std::unique_ptr<AudioHostDevice> FakeAudioHost::default_input_device() {
    {
        std::unique_lock lock(hold_mutex_);
        hold_changed_.wait(lock, [&] { return !held_; });
    }
    if (!options_.input) return nullptr;
    return std::make_unique<Device>(shared_from_this(), Direction::input);
}

std::unique_ptr<AudioHostDevice> FakeAudioHost::default_output_device() {
    if (!options_.output) return nullptr;
    return std::make_unique<Device>(shared_from_this(), Direction::output);
}

// The callback runs under the slot mutex and only while playing: a built stream that has not been
// played gets nothing.
bool FakeAudioHost::capture(const void* data, std::size_t samples) {
    std::lock_guard lock(input_.mutex);
    if (!input_.playing || !input_.on_input) return false;
    input_.on_input(data, samples);
    return true;
}

bool FakeAudioHost::render(void* data, std::size_t samples) {
    std::lock_guard lock(output_.mutex);
    if (!output_.playing || !output_.on_output) return false;
    output_.on_output(data, samples);
    return true;
}

// Unlike capture and render, this needs only a built stream, not a playing one.
bool FakeAudioHost::report_error(Direction direction, const std::string& error) {
    Slot& s = slot(direction);
    std::lock_guard lock(s.mutex);
    if (!s.built || !s.on_error) return false;
    s.on_error(error);
    return true;
}

bool FakeAudioHost::running(Direction direction) const {
    const Slot& s = slot(direction);
    std::lock_guard lock(s.mutex);
    return s.playing;
}

std::vector<std::string> FakeAudioHost::events() const {
    std::lock_guard lock(events_mutex_);
    return events_;
}

void FakeAudioHost::record(std::string event) {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(event));
}

void FakeAudioHost::hold_devices() {
    std::lock_guard lock(hold_mutex_);
    held_ = true;
}

void FakeAudioHost::release_devices() {
    {
        std::lock_guard lock(hold_mutex_);
        held_ = false;
    }
    // Both kinds of hold share one condition variable; notify_all wakes every waiter, and each one
    // rechecks its own flag.
    hold_changed_.notify_all();
}

void FakeAudioHost::hold_stream_drops() {
    std::lock_guard lock(hold_mutex_);
    drops_held_ = true;
}

void FakeAudioHost::release_stream_drops() {
    {
        std::lock_guard lock(hold_mutex_);
        drops_held_ = false;
    }
    hold_changed_.notify_all();
}

}  // namespace velmara::media
