#include "core/media/audio/audio_device.hpp"

#include "core/common/log.hpp"
#include "core/media/resample.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <system_error>

namespace velmara::media {

// ---------------------------------------------------------------------------------------------
// Buffers

namespace {

// Fixed-capacity FIFO of samples that grows only when full, so steady-state use never allocates.
class SampleRing {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        head_ = 0;
        size_ = 0;
    }
    void reserve(std::size_t capacity) {
        if (capacity > buf_.size()) grow(capacity);
    }

    void push_back(const std::int16_t* samples, std::size_t n) {
        make_room(n);
        for (std::size_t i = 0; i < n; ++i) buf_[(head_ + size_ + i) % buf_.size()] = samples[i];
        size_ += n;
    }
    void push_zeros(std::size_t n) {
        make_room(n);
        for (std::size_t i = 0; i < n; ++i) buf_[(head_ + size_ + i) % buf_.size()] = 0;
        size_ += n;
    }
    // n <= size()
    void pop_front(std::int16_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[i] = buf_[(head_ + i) % buf_.size()];
        drop_front(n);
    }
    void drop_front(std::size_t n) {
        n = std::min(n, size_);
        if (n == 0) return;
        head_ = (head_ + n) % buf_.size();
        size_ -= n;
    }
    // Moves n samples (n <= size()) to the back of `other`.
    void move_front_to(SampleRing& other, std::size_t n) {
        other.make_room(n);
        for (std::size_t i = 0; i < n; ++i)
            other.buf_[(other.head_ + other.size_ + i) % other.buf_.size()] = buf_[(head_ + i) % buf_.size()];
        other.size_ += n;
        drop_front(n);
    }

private:
    void make_room(std::size_t n) {
        if (size_ + n > buf_.size()) grow(std::max(size_ + n, buf_.size() * 2));
    }
    void grow(std::size_t capacity) {
        std::vector<std::int16_t> bigger(capacity);
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = buf_[(head_ + i) % buf_.size()];
        buf_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<std::int16_t> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

constexpr std::size_t kCaptureKeepFrames = 2;    // what is left after a latency resync
constexpr std::size_t kCaptureMaxFrames = 10;    // 200 ms at 20 ms frames
constexpr std::size_t kPlaybackMaxFrames = 12;
constexpr std::size_t kPlaybackPrimeFrames = 3;  // playback waits for more than 2 queued frames
constexpr std::uint64_t kHealthEveryPulls = 250;
constexpr std::size_t kCallbackChunk = 1024;     // samples handled per lock in the callbacks
constexpr std::uint32_t kMinDeviceRate = 8000;     // device sample rates the layer opens
constexpr std::uint32_t kMaxDeviceRate = 384000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int16_t clamp_i16(double v) {
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

// ---------------------------------------------------------------------------------------------
// Playback resampler: the windowed-sinc interpolator of resample_block (Lanczos, half-width 8),
// run as a stream. The read position is kept exactly (whole media samples plus a remainder in
// units of 1/device rate), so every callback consumes exactly the media samples its device time
// needs and the fraction carries over to the next one. An output at position x reads media
// samples up to floor(x) + 8, so samples are taken from the queue 8 ahead of being heard.

class PlaybackResampler {
public:
    static constexpr std::size_t kCapacity = 8192;

    void reset(std::uint32_t from, std::uint32_t to) {
        from_ = from;
        to_ = to;
        index_ = 0;
        rem_ = 0;
        base_ = 0;
        len_ = 0;
        fc_ = std::min(0.5, 0.5 * static_cast<double>(to) / static_cast<double>(from));
        for (int t = kFirstTap; t <= kLastTap; ++t) {
            const std::size_t i = static_cast<std::size_t>(t - kFirstTap);
            const double sinc_step = 2.0 * std::numbers::pi * fc_ * t;
            const double window_step = std::numbers::pi * t / kHalfWidth;
            sinc_sin_[i] = std::sin(sinc_step);
            sinc_cos_[i] = std::cos(sinc_step);
            window_sin_[i] = std::sin(window_step);
            window_cos_[i] = std::cos(window_step);
        }
    }

    std::uint32_t from_rate() const { return from_; }
    std::uint32_t to_rate() const { return to_; }

    // How many outputs one step may produce so that the samples they need fit.
    std::size_t max_outputs(std::size_t wanted) const {
        const std::uint64_t fit = (kCapacity - 32) * static_cast<std::uint64_t>(to_) / from_ + 1;
        return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, fit));
    }

    // Media samples to append before `outputs` outputs can be rendered.
    std::size_t samples_needed(std::size_t outputs) const {
        if (outputs == 0) return 0;
        const std::uint64_t last = index_ + (rem_ + (outputs - 1) * static_cast<std::uint64_t>(from_)) / to_;
        const std::uint64_t end = last + kLastTap + 1;
        const std::uint64_t have = base_ + len_;
        return end > have ? static_cast<std::size_t>(end - have) : 0;
    }

    // Media samples between the history's end and the next output's first tap: consumed to keep
    // time, never stored. Only a step between outputs wider than the history has any (a media rate
    // thousands of times the device's); skipped, the samples of the next outputs always fit.
    std::size_t samples_to_skip() const {
        const std::uint64_t first = index_ >= -kFirstTap ? index_ + kFirstTap : 0;
        const std::uint64_t have = base_ + len_;
        return first > have ? static_cast<std::size_t>(first - have) : 0;
    }
    void skip(std::size_t n) {
        base_ += len_ + n;
        len_ = 0;
    }

    // Room for n more media samples (n from samples_needed after samples_to_skip).
    std::int16_t* extend(std::size_t n) {
        std::int16_t* at = hist_.data() + len_;
        len_ += n;
        return at;
    }

    void render(std::size_t outputs, std::int16_t* out) {
        for (std::size_t j = 0; j < outputs; ++j) {
            out[j] = output_at(index_, static_cast<double>(rem_) / to_);
            rem_ += from_;
            index_ += rem_ / to_;
            rem_ %= to_;
        }
        // Keep the samples the next output's taps reach back to.
        const std::uint64_t keep_from = index_ >= -kFirstTap ? index_ + kFirstTap : 0;
        if (keep_from > base_) {
            const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(keep_from - base_, len_));
            std::memmove(hist_.data(), hist_.data() + drop, (len_ - drop) * sizeof(std::int16_t));
            base_ += drop;
            len_ -= drop;
        }
    }

private:
    static constexpr int kFirstTap = -7;
    static constexpr int kLastTap = 8;
    static constexpr double kHalfWidth = 8.0;

    double sample(std::uint64_t index, int t) const {
        if (t < 0 && index < static_cast<std::uint64_t>(-t)) return 0.0;  // before the first sample
        const std::uint64_t n = index + t;
        if (n < base_ || n >= base_ + len_) return 0.0;
        return hist_[static_cast<std::size_t>(n - base_)];
    }

    // Taps n = index + t for t in -7..8; d = x - n = frac - t. sin(a - t·b) comes from sin a, cos a
    // and the per-tap sin/cos of t·b, so each output costs four sines instead of thirty-two.
    std::int16_t output_at(std::uint64_t index, double frac) const {
        const double sinc_angle = 2.0 * std::numbers::pi * fc_ * frac;
        const double window_angle = std::numbers::pi * frac / kHalfWidth;
        const double ss = std::sin(sinc_angle), sc = std::cos(sinc_angle);
        const double ws = std::sin(window_angle), wc = std::cos(window_angle);
        double sum = 0.0;
        double norm = 0.0;
        for (int t = kFirstTap; t <= kLastTap; ++t) {
            const std::size_t i = static_cast<std::size_t>(t - kFirstTap);
            const double d = frac - t;
            const double a = 2.0 * fc_ * d;
            const double s =
                std::abs(a) < 1e-9 ? 1.0 : (ss * sinc_cos_[i] - sc * sinc_sin_[i]) / (std::numbers::pi * a);
            double w = 0.0;
            if (std::abs(d) < 1e-9) {
                w = 1.0;
            } else if (std::abs(d) < kHalfWidth) {
                w = (ws * window_cos_[i] - wc * window_sin_[i]) / (std::numbers::pi * d / kHalfWidth);
            }
            const double weight = s * w;
            sum += sample(index, t) * weight;
            norm += weight;
        }
        const double value = std::abs(norm) > 1e-9 ? sum / norm : sum;
        return clamp_i16(std::round(value));
    }

    std::uint32_t from_ = 8000;
    std::uint32_t to_ = 8000;
    std::uint64_t index_ = 0;  // whole media samples of the next output's position
    std::uint64_t rem_ = 0;    // its fraction, in units of 1 / to_
    std::uint64_t base_ = 0;   // media index of hist_[0]
    std::size_t len_ = 0;
    std::array<std::int16_t, kCapacity> hist_{};
    double fc_ = 0.5;
    std::array<double, 16> sinc_sin_{}, sinc_cos_{}, window_sin_{}, window_cos_{};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared state

struct DeviceState {
    mutable std::mutex mutex;  // guards every field below
    SampleRing capture_ring;
    StreamingResampler capture_resampler;
    std::vector<std::int16_t> resampled;  // capture_resampler output for one chunk, reused
    SampleRing playback_queue;            // whole frames of frame_samples
    SampleRing playback_buffer;           // the rest of frames taken off the queue
    std::size_t frame_samples = 160;
    std::uint64_t resync_dropped_samples = 0;
    std::uint64_t capture_pulls = 0;
    std::uint32_t input_sample_rate = 8000;
    std::uint32_t media_sample_rate = 8000;
    bool capture_primed = false;
    bool playback_primed = false;
    std::uint64_t playback_epoch = 0;  // bumped whenever playback starts afresh
    std::string layer = "audio";       // the audio layer's name, for log texts

    // Under the lock.
    void rebuild_capture_resampler() {
        capture_resampler = StreamingResampler(input_sample_rate, media_sample_rate);
        // Room for a whole callback chunk going up in rate, so processing does not allocate.
        const std::uint64_t upsample = media_sample_rate / std::max<std::uint32_t>(input_sample_rate, 1) + 1;
        resampled.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(kCallbackChunk * upsample + 16, 1 << 20)));
    }

    void restart_media() {
        rebuild_capture_resampler();
        capture_ring.clear();
        capture_primed = false;
        playback_queue.clear();
        playback_buffer.clear();
        playback_primed = false;
        ++playback_epoch;
        capture_ring.reserve(frame_samples * (kCaptureMaxFrames + 1) + 4 * kCallbackChunk);
        playback_queue.reserve(frame_samples * (kPlaybackMaxFrames + 1));
        playback_buffer.reserve(frame_samples);
    }

    // `ends_callback`: the last piece of one capture callback, after which the latency bound holds.
    void append_capture(const std::int16_t* mono, std::size_t n, bool ends_callback) {
        resampled.clear();
        capture_resampler.process_into(std::span<const std::int16_t>(mono, n), resampled);
        capture_ring.push_back(resampled.data(), resampled.size());
        // Keep capture latency bounded: past 200 ms, fall back to two frames of the newest audio.
        if (ends_callback && capture_ring.size() > frame_samples * kCaptureMaxFrames) {
            const std::size_t drop = capture_ring.size() - frame_samples * kCaptureKeepFrames;
            capture_ring.drop_front(drop);
            resync_dropped_samples = saturating_add(resync_dropped_samples, drop);
        }
    }
};

namespace {

// ---------------------------------------------------------------------------------------------
// Input data callback: mix to mono in the device format, then resample into the capture ring.

std::int16_t mix(const std::int16_t* s, std::size_t n) {
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += s[i];
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(sum / static_cast<std::int32_t>(n), -32768, 32767));
}

std::int16_t mix(const std::uint16_t* s, std::size_t n) {
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(s[i]) - 32768;
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(sum / static_cast<std::int32_t>(n), -32768, 32767));
}

std::int16_t mix(const float* s, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += s[i];
    const float mean = sum / static_cast<float>(n);
    if (std::isnan(mean)) return 0;
    return clamp_i16(std::round(std::clamp(mean, -1.0f, 1.0f) * 32767.0f));
}

struct CaptureContext {
    std::shared_ptr<DeviceState> state;
    std::size_t channels = 0;
    std::array<std::int16_t, kCallbackChunk> mono{};
};

template <class T>
void on_capture(CaptureContext& ctx, const T* data, std::size_t samples) {
    if (ctx.channels == 0 || data == nullptr) return;
    std::size_t i = 0;
    while (i < samples) {
        std::size_t m = 0;
        while (i < samples && m < kCallbackChunk) {
            const std::size_t n = std::min(ctx.channels, samples - i);
            ctx.mono[m++] = mix(data + i, n);
            i += n;
        }
        std::lock_guard lock(ctx.state->mutex);
        ctx.state->append_capture(ctx.mono.data(), m, i >= samples);
    }
}

// ---------------------------------------------------------------------------------------------
// Output data callback: take exactly the media samples the device time needs, resample outside
// the lock, copy each mono sample to every channel in the device format.

struct RenderContext {
    std::shared_ptr<DeviceState> state;
    std::size_t channels = 0;
    std::uint32_t device_rate = 0;
    std::uint64_t epoch = std::numeric_limits<std::uint64_t>::max();
    PlaybackResampler resampler;
    std::array<std::int16_t, kCallbackChunk> mono{};
};

// Under the state lock: feeds the resampler for up to `wanted` outputs. Returns how many outputs
// this step covers and whether they are audio (false: unprimed, play silence).
std::pair<std::size_t, bool> take_playback(RenderContext& ctx, std::size_t wanted) {
    DeviceState& s = *ctx.state;
    std::lock_guard lock(s.mutex);
    if (ctx.epoch != s.playback_epoch || ctx.resampler.from_rate() != s.media_sample_rate ||
        ctx.resampler.to_rate() != ctx.device_rate) {
        ctx.resampler.reset(s.media_sample_rate, ctx.device_rate);
        ctx.epoch = s.playback_epoch;
    }
    const std::size_t outputs = ctx.resampler.max_outputs(wanted);
    const std::size_t frame = s.frame_samples;
    if (!s.playback_primed) {
        if (s.playback_queue.size() / frame < kPlaybackPrimeFrames) return {outputs, false};
        s.playback_primed = true;
    }
    if (std::size_t skip = ctx.resampler.samples_to_skip(); skip > 0) {
        ctx.resampler.skip(skip);
        while (skip > 0) {
            if (s.playback_buffer.empty()) {
                if (s.playback_queue.size() < frame) {
                    s.playback_primed = false;  // the rest of the skipped time is silence
                    break;
                }
                s.playback_queue.move_front_to(s.playback_buffer, frame);
            }
            const std::size_t n = std::min(skip, s.playback_buffer.size());
            s.playback_buffer.drop_front(n);
            skip -= n;
        }
    }
    std::size_t need = ctx.resampler.samples_needed(outputs);
    while (need > 0) {
        if (s.playback_buffer.empty()) {
            if (s.playback_queue.size() < frame) {
                s.playback_primed = false;
                std::fill_n(ctx.resampler.extend(need), need, std::int16_t{0});
                break;
            }
            s.playback_queue.move_front_to(s.playback_buffer, frame);
        }
        const std::size_t n = std::min(need, s.playback_buffer.size());
        s.playback_buffer.pop_front(ctx.resampler.extend(n), n);
        need -= n;
    }
    return {outputs, true};
}

std::int16_t to_device(std::int16_t v, std::int16_t*) { return v; }
std::uint16_t to_device(std::int16_t v, std::uint16_t*) { return static_cast<std::uint16_t>(v + 32768); }
float to_device(std::int16_t v, float*) { return static_cast<float>(v) / 32767.0f; }

template <class T>
void on_render(RenderContext& ctx, T* data, std::size_t samples) {
    if (ctx.channels == 0 || ctx.device_rate == 0 || data == nullptr) return;
    const std::size_t frames = samples / ctx.channels;
    std::size_t done = 0;
    while (done < frames) {
        const auto [outputs, audible] = take_playback(ctx, std::min(frames - done, kCallbackChunk));
        if (audible) {
            ctx.resampler.render(outputs, ctx.mono.data());
        } else {
            std::fill_n(ctx.mono.data(), outputs, std::int16_t{0});
        }
        for (std::size_t i = 0; i < outputs; ++i) {
            const T value = to_device(ctx.mono[i], static_cast<T*>(nullptr));
            T* frame = data + (done + i) * ctx.channels;
            for (std::size_t c = 0; c < ctx.channels; ++c) frame[c] = value;
        }
        done += outputs;
    }
}

std::optional<InputDataCallback> input_callback_for(const StreamConfig& config, std::shared_ptr<DeviceState> state) {
    auto ctx = std::make_shared<CaptureContext>();
    ctx->state = std::move(state);
    ctx->channels = config.channels;
    switch (config.sample_format) {
        case SampleFormat::I16:
            return [ctx](const void* d, std::size_t n) { on_capture(*ctx, static_cast<const std::int16_t*>(d), n); };
        case SampleFormat::U16:
            return [ctx](const void* d, std::size_t n) { on_capture(*ctx, static_cast<const std::uint16_t*>(d), n); };
        case SampleFormat::F32:
            return [ctx](const void* d, std::size_t n) { on_capture(*ctx, static_cast<const float*>(d), n); };
        default: return std::nullopt;
    }
}

std::optional<OutputDataCallback> output_callback_for(const StreamConfig& config, std::shared_ptr<DeviceState> state) {
    auto ctx = std::make_shared<RenderContext>();
    ctx->state = std::move(state);
    ctx->channels = config.channels;
    ctx->device_rate = config.sample_rate;
    switch (config.sample_format) {
        case SampleFormat::I16:
            return [ctx](void* d, std::size_t n) { on_render(*ctx, static_cast<std::int16_t*>(d), n); };
        case SampleFormat::U16:
            return [ctx](void* d, std::size_t n) { on_render(*ctx, static_cast<std::uint16_t*>(d), n); };
        case SampleFormat::F32:
            return [ctx](void* d, std::size_t n) { on_render(*ctx, static_cast<float*>(d), n); };
        default: return std::nullopt;
    }
}

StreamErrorCallback stream_error_callback(std::string layer, std::string direction) {
    return [message = layer + " " + direction + " stream reported an error"](const std::string& error) {
        log::warn(kAudioLogTarget, message, {{"error", error}});
    };
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The device thread and its two channels to the opener: one report, then a stop message.

struct DeviceStartup {
    enum class Report { pending, success, failure, closed };

    std::mutex mutex;  // guards the fields below; never held with the state lock
    std::condition_variable changed;
    Report report = Report::pending;
    std::string failure;
    std::string layer = "audio";
    bool stop = false;  // the stop message, or the opener gave up waiting

    // False when nobody waits for the device any more.
    bool report_success() {
        std::lock_guard lock(mutex);
        report = Report::success;
        changed.notify_all();
        return !stop;
    }
    void report_failure(std::string text) {
        std::lock_guard lock(mutex);
        report = Report::failure;
        failure = std::move(text);
        changed.notify_all();
    }
    void close_unreported() {
        std::lock_guard lock(mutex);
        if (report == Report::pending) report = Report::closed;
        changed.notify_all();
    }
    void request_stop() {
        std::lock_guard lock(mutex);
        stop = true;
        changed.notify_all();
    }
    void wait_for_stop() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop; });
    }
};

namespace {

// The thread's body up to its report; the streams it returns run until the stop message.
struct RunningStreams {
    std::unique_ptr<AudioStream> input;
    std::unique_ptr<AudioStream> output;
};

Result<RunningStreams> start_streams(AudioHost& host, const std::shared_ptr<DeviceState>& state) {
    const std::string layer = host.name();
    auto step_failed = [&](const char* step, const CoreError& e) {
        return CoreError::actor(fmt::format("{} {} failed: {}", layer, step, e.detail));
    };

    auto input = host.default_input_device();
    if (!input) return CoreError::actor("no default input audio device");
    auto output = host.default_output_device();
    if (!output) return CoreError::actor("no default output audio device");

    auto input_config = input->default_input_config();
    if (!input_config) return step_failed("read default input config", input_config.error());
    auto output_config = output->default_output_config();
    if (!output_config) return step_failed("read default output config", output_config.error());

    // A device rate far outside what audio hardware runs at is a broken report: refused, so the
    // session falls back to tone and discard as for any failed open.
    for (const auto& [direction, config] : {std::pair{"input", &*input_config}, std::pair{"output", &*output_config}}) {
        if (config->sample_rate < kMinDeviceRate || config->sample_rate > kMaxDeviceRate)
            return CoreError::actor(fmt::format("unsupported {} audio sample rate: {} Hz (supported: {} to {} Hz)",
                                                direction, config->sample_rate, kMinDeviceRate, kMaxDeviceRate));
    }

    {
        std::lock_guard lock(state->mutex);
        state->layer = layer;
        state->input_sample_rate = input_config->sample_rate;
        state->rebuild_capture_resampler();
        state->capture_primed = false;
    }

    RunningStreams streams;
    auto on_input = input_callback_for(*input_config, state);
    if (!on_input)
        return CoreError::actor(std::string("unsupported input audio sample format: ") +
                                sample_format_name(input_config->sample_format));
    auto built_input = input->build_input_stream(*input_config, std::move(*on_input), stream_error_callback(layer, "input"));
    if (!built_input) return step_failed("build input stream", built_input.error());
    streams.input = std::move(built_input.value());

    auto on_output = output_callback_for(*output_config, state);
    if (!on_output)
        return CoreError::actor(std::string("unsupported output audio sample format: ") +
                                sample_format_name(output_config->sample_format));
    auto built_output =
        output->build_output_stream(*output_config, std::move(*on_output), stream_error_callback(layer, "output"));
    if (!built_output) return step_failed("build output stream", built_output.error());
    streams.output = std::move(built_output.value());

    if (auto played = streams.input->play(); !played) return step_failed("start input stream", played.error());
    if (auto played = streams.output->play(); !played) return step_failed("start output stream", played.error());

    auto describe = [](const StreamConfig& c) {
        return fmt::format("{} ch, {} Hz, {}", c.channels, c.sample_rate, sample_format_name(c.sample_format));
    };
    log::info(kAudioLogTarget, layer + " audio devices open",
              {{"input_device", input->name()},
               {"input_config", describe(*input_config)},
               {"output_device", output->name()},
               {"output_config", describe(*output_config)}});
    return streams;
}

void run_device_thread(AudioHostFactory make_host, std::shared_ptr<DeviceStartup> control,
                       std::shared_ptr<DeviceState> state) {
    // Before the streams open: the audio system's threads for them start from this one.
    (void)raise_to_audio_priority("audio device");
    // Whatever way this thread ends, the opener learns of it.
    struct CloseOnExit {
        DeviceStartup& control;
        ~CloseOnExit() { control.close_unreported(); }
    } close_on_exit{*control};
    try {
        auto host = make_host();
        if (!host) {
            control->report_failure(CoreError::actor(host.error().detail).to_string());
            return;
        }
        if (!host.value()) return;
        {
            std::lock_guard lock(control->mutex);
            control->layer = host.value()->name();
        }
        auto streams = start_streams(*host.value(), state);
        if (!streams) {
            control->report_failure(streams.error().to_string());
            return;
        }
        if (control->report_success()) control->wait_for_stop();
        streams->input.reset();
        streams->output.reset();
    } catch (...) {
        // Ends without a report: the opener sees the closed channel.
    }
}

}  // namespace

bool raise_to_audio_priority(const char* role) {
    // Below the 5 that sound servers take (PulseAudio, PipeWire through rtkit).
    constexpr int kAudioThreadPriority = 3;
    sched_param param{};
    param.sched_priority = kAudioThreadPriority;
    const int error = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    if (error == 0) {
        log::info(kAudioLogTarget, "audio thread at real-time priority",
                  {{"thread", role}, {"priority", std::to_string(kAudioThreadPriority)}});
        return true;
    }
    log::info(kAudioLogTarget, "audio thread at normal priority: real-time priority not allowed",
              {{"thread", role}, {"error", std::strerror(error)}});
    return false;
}

AudioDevice::AudioDevice(std::shared_ptr<DeviceState> state, std::shared_ptr<DeviceStartup> control, std::thread thread)
    : state_(std::move(state)), control_(std::move(control)), thread_(std::move(thread)) {}

Result<std::shared_ptr<AudioDevice>> AudioDevice::open(const AudioHostFactory& host,
                                                       std::chrono::milliseconds time_limit) {
    auto state = std::make_shared<DeviceState>();
    {
        std::lock_guard lock(state->mutex);
        state->restart_media();
    }
    auto control = std::make_shared<DeviceStartup>();
    std::thread thread;
    try {
        thread = std::thread(run_device_thread, host, control, state);
    } catch (const std::system_error& e) {
        return CoreError::actor(fmt::format("audio device thread could not be started: {}", e.what()));
    }

    std::unique_lock lock(control->mutex);
    const bool reported = control->changed.wait_for(
        lock, time_limit, [&] { return control->report != DeviceStartup::Report::pending; });
    if (!reported) {
        // The thread may be stuck inside the audio system; it stops by itself once it comes back.
        control->stop = true;
        lock.unlock();
        thread.detach();
        return CoreError::actor(fmt::format("audio device open timed out after {} ms", time_limit.count()));
    }
    const auto report = control->report;
    std::string failure = control->failure;
    std::string layer = control->layer;
    lock.unlock();

    switch (report) {
        case DeviceStartup::Report::success:
            return std::shared_ptr<AudioDevice>(new AudioDevice(std::move(state), std::move(control), std::move(thread)));
        case DeviceStartup::Report::failure:
            thread.join();
            return CoreError::actor(std::move(failure));
        default:
            thread.join();
            return CoreError::actor(
                fmt::format("{} device thread failed to initialise: receiving on a closed channel", layer));
    }
}

AudioDevice::~AudioDevice() {
    if (control_) control_->request_stop();
    if (thread_.joinable()) thread_.join();
}

void AudioDevice::set_media_format(std::uint32_t sample_rate, std::size_t frame_samples) {
    std::lock_guard lock(state_->mutex);
    state_->media_sample_rate = sample_rate == 0 ? 8000 : sample_rate;
    state_->frame_samples = frame_samples == 0 ? 1 : frame_samples;
    state_->restart_media();
}

std::vector<std::int16_t> AudioDevice::next_frame() {
    struct Health {
        std::string message;
        std::size_t level;
        std::uint32_t rate;
        std::size_t frame;
        std::uint64_t dropped;
        bool primed;
    };
    std::optional<Health> health;
    std::vector<std::int16_t> frame;
    {
        std::lock_guard lock(state_->mutex);
        DeviceState& s = *state_;
        const std::size_t f = s.frame_samples;
        frame.assign(f, 0);
        s.capture_pulls = saturating_add(s.capture_pulls, 1);
        if (s.capture_pulls % kHealthEveryPulls == 0)
            health = Health{s.layer + " capture health", s.capture_ring.size(), s.media_sample_rate, f,
                            s.resync_dropped_samples, s.capture_primed};
        bool deliver = true;
        if (!s.capture_primed) {
            if (s.capture_ring.size() < kCaptureKeepFrames * f) deliver = false;
            else s.capture_primed = true;
        }
        if (deliver && s.capture_ring.size() < f) {
            s.capture_primed = false;
            deliver = false;
        }
        if (deliver) s.capture_ring.pop_front(frame.data(), f);
    }
    if (health)
        log::info(kAudioLogTarget, health->message,
                  {{"buffer_level_samples", std::to_string(health->level)},
                   {"media_sample_rate", std::to_string(health->rate)},
                   {"frame_samples", std::to_string(health->frame)},
                   {"resync_dropped_samples", std::to_string(health->dropped)},
                   {"capture_primed", health->primed ? "true" : "false"}});
    return frame;
}

void AudioDevice::push_frame(std::span<const std::int16_t> samples) {
    std::lock_guard lock(state_->mutex);
    DeviceState& s = *state_;
    const std::size_t f = s.frame_samples;
    const std::size_t copied = std::min(samples.size(), f);
    s.playback_queue.push_back(samples.data(), copied);
    s.playback_queue.push_zeros(f - copied);
    while (s.playback_queue.size() / f > kPlaybackMaxFrames) s.playback_queue.drop_front(f);
}

AudioDevice::Stats AudioDevice::stats() const {
    std::lock_guard lock(state_->mutex);
    const DeviceState& s = *state_;
    Stats out;
    out.capture_ring_samples = s.capture_ring.size();
    out.playback_queue_frames = s.playback_queue.size() / s.frame_samples;
    out.playback_buffer_samples = s.playback_buffer.size();
    out.resync_dropped_samples = s.resync_dropped_samples;
    out.capture_pulls = s.capture_pulls;
    out.input_sample_rate = s.input_sample_rate;
    out.media_sample_rate = s.media_sample_rate;
    out.frame_samples = s.frame_samples;
    out.capture_primed = s.capture_primed;
    out.playback_primed = s.playback_primed;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Substitutes

std::vector<std::int16_t> ToneSource::next_frame() {
    std::lock_guard lock(mutex_);
    std::vector<std::int16_t> frame(160);
    for (std::uint64_t i = 0; i < frame.size(); ++i) frame[i] = ((calls_ * 160 + i) / 9) % 2 == 1 ? -1200 : 1200;
    ++calls_;
    return frame;
}

AudioEndpoints tone_and_discard() {
    return {std::make_shared<ToneSource>(), std::make_shared<DiscardSink>(), nullptr};
}

std::string error_debug_text(const CoreError& error) {
    auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    switch (error.kind) {
        case CoreError::Kind::IllegalTransition:
            return "IllegalTransition { from: " + quoted(error.from) + ", command: " + quoted(error.detail) + " }";
        case CoreError::Kind::Contract: return "Contract(" + quoted(error.detail) + ")";
        case CoreError::Kind::Actor: return "Actor(" + quoted(error.detail) + ")";
        case CoreError::Kind::ChannelFull: return "ChannelFull { kind: " + quoted(error.detail) + " }";
        case CoreError::Kind::ChannelClosed: return "ChannelClosed { kind: " + quoted(error.detail) + " }";
    }
    return quoted(error.detail);
}

AudioEndpoints open_audio_or_fallback(const AudioHostFactory& host, std::chrono::milliseconds time_limit) {
    auto device = AudioDevice::open(host, time_limit);
    if (device) return {device.value(), device.value(), device.value()};
    log::warn("velmara_core::media::session", "audio device open failed; falling back to tone and discard audio",
              {{"error", error_debug_text(device.error())}});
    AudioEndpoints substitutes = tone_and_discard();
    substitutes.open_error = device.error();
    return substitutes;
}

}  // namespace velmara::media
