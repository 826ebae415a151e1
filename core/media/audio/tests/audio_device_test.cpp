// The audio device over the fake host: open failures, format dispatch, channel mixing, priming,
// the capture latency bound, the playback position across callbacks, and the stop order.

#include "core/common/log.hpp"
#include "core/media/audio/audio_device.hpp"
#include "core/media/audio/fake_audio_host.hpp"
#include "core/media/resample.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace velmara::media {
namespace {

using Direction = FakeAudioHost::Direction;
using namespace std::chrono_literals;

// Sets both default device configurations and leaves every error text empty, so each open step
// succeeds.
FakeAudioHost::Options devices(StreamConfig input, StreamConfig output) {
    FakeAudioHost::Options o;
    o.input = input;
    o.output = output;
    return o;
}

// Uses the default time limit. On failure it records a non-fatal test failure with the error text
// and returns null, so callers assert on the result before using it.
std::shared_ptr<AudioDevice> open_ok(const std::shared_ptr<FakeAudioHost>& host) {
    auto device = AudioDevice::open(host->factory());
    EXPECT_TRUE(device.ok()) << (device.ok() ? "" : device.error().to_string());
    return device.ok() ? device.value() : nullptr;
}

// samples counts values over all channels, as the host interface defines it, not frames.
template <class T>
bool capture(FakeAudioHost& host, const std::vector<T>& samples) {
    return host.capture(samples.data(), samples.size());
}

// fill pre-loads the buffer so a test can see which values the device left unwritten. The render
// must succeed, which needs a built and playing output stream.
template <class T>
std::vector<T> render(FakeAudioHost& host, std::size_t samples, T fill = T{}) {
    std::vector<T> out(samples, fill);
    EXPECT_TRUE(host.render(out.data(), out.size()));
    return out;
}

std::vector<std::int16_t> frame_of(std::size_t n, std::int16_t value) { return std::vector<std::int16_t>(n, value); }

// Until a device thread that outlived its open has let go of the host.
void wait_until_released(const std::shared_ptr<FakeAudioHost>& host) {
    // Polls for up to five seconds until only the test's own pointer remains; every factory copy,
    // Device and Stream holds another.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (host.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(host.use_count(), 1);
}

// ---------------------------------------------------------------------------------------------
// Substitutes

TEST(ToneSource, IsASquareWaveOf444HzContinuingAcrossCalls) {
    // Runs of nine samples fit 444 Hz at 8000 samples per second (8000 / 888 ≈ 9). The second
    // frame opens with -1200, -1200, 1200: that is the low run holding samples 153 to 161 carried
    // over from the first frame, then the next high run, so the phase continues across calls.
    ToneSource tone;
    const auto first = tone.next_frame();
    ASSERT_EQ(first.size(), 160u);
    for (int i = 0; i <= 8; ++i) EXPECT_EQ(first[i], 1200) << i;
    for (int i = 9; i <= 17; ++i) EXPECT_EQ(first[i], -1200) << i;
    for (int i = 18; i <= 26; ++i) EXPECT_EQ(first[i], 1200) << i;
    const auto second = tone.next_frame();
    ASSERT_EQ(second.size(), 160u);
    EXPECT_EQ(second[0], -1200);
    EXPECT_EQ(second[1], -1200);
    EXPECT_EQ(second[2], 1200);
}

// ---------------------------------------------------------------------------------------------
// Open failures

struct OpenFailureCase {
    const char* name;
    FakeAudioHost::Options options;
    const char* text;  // the device thread's failure text, inside its own display text
};

// Each case changes one thing in the default options, which would otherwise open successfully, and
// gives the text the device thread reports.
std::vector<OpenFailureCase> open_failure_cases() {
    std::vector<OpenFailureCase> cases;
    auto add = [&](const char* name, auto tweak, const char* text) {
        FakeAudioHost::Options o;
        tweak(o);
        cases.push_back({name, o, text});
    };
    add("no input", [](auto& o) { o.input.reset(); }, "no default input audio device");
    add("no output", [](auto& o) { o.output.reset(); }, "no default output audio device");
    // With both devices absent only the input failure is reported, because the input device is
    // asked for first.
    add("no devices", [](auto& o) { o.input.reset(); o.output.reset(); }, "no default input audio device");
    // Host and stream failures come back prefixed with the host name ("fake") and the step,
    // followed by the fake's configured text.
    add("input config", [](auto& o) { o.input_config_error = "busy"; }, "fake read default input config failed: busy");
    add("output config", [](auto& o) { o.output_config_error = "gone"; }, "fake read default output config failed: gone");
    add("build input", [](auto& o) { o.build_input_error = "no"; }, "fake build input stream failed: no");
    add("build output", [](auto& o) { o.build_output_error = "no"; }, "fake build output stream failed: no");
    add("play input", [](auto& o) { o.play_input_error = "x"; }, "fake start input stream failed: x");
    add("play output", [](auto& o) { o.play_output_error = "y"; }, "fake start output stream failed: y");
    // Device rates outside 8000-384000 Hz are refused before any stream is built.
    add("output at 1 Hz", [](auto& o) { o.output->sample_rate = 1; },
        "unsupported output audio sample rate: 1 Hz (supported: 8000 to 384000 Hz)");
    add("output at 0 Hz", [](auto& o) { o.output->sample_rate = 0; },
        "unsupported output audio sample rate: 0 Hz (supported: 8000 to 384000 Hz)");
    add("input at 7999 Hz", [](auto& o) { o.input->sample_rate = 7999; },
        "unsupported input audio sample rate: 7999 Hz (supported: 8000 to 384000 Hz)");
    add("output at 384001 Hz", [](auto& o) { o.output->sample_rate = 384001; },
        "unsupported output audio sample rate: 384001 Hz (supported: 8000 to 384000 Hz)");
    // Every format the device refuses; I16, U16 and F32 are left out because they are the ones the
    // capture and playback tests read and write.
    const std::pair<SampleFormat, const char*> unsupported[] = {
        {SampleFormat::I8, "I8"},   {SampleFormat::I32, "I32"}, {SampleFormat::I64, "I64"}, {SampleFormat::U8, "U8"},
        {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"}, {SampleFormat::F64, "F64"}};
    static std::vector<std::string> texts;  // the cases keep pointers into it
    // Reserving the full size up front keeps push_back from reallocating, which would move the
    // strings and leave earlier cases' c_str() pointers dangling; static keeps them valid after
    // the function returns.
    texts.reserve(2 * std::size(unsupported));
    for (auto [format, name] : unsupported) {
        FakeAudioHost::Options in;
        in.input->sample_format = format;
        texts.push_back(std::string("unsupported input audio sample format: ") + name);
        cases.push_back({name, in, texts.back().c_str()});
        FakeAudioHost::Options out;
        out.output->sample_format = format;
        texts.push_back(std::string("unsupported output audio sample format: ") + name);
        cases.push_back({name, out, texts.back().c_str()});
    }
    return cases;
}

TEST(AudioDeviceOpen, FailsWithTheDeviceThreadsTextAndLeavesNothingOpen) {
    for (const auto& c : open_failure_cases()) {
        SCOPED_TRACE(c.name);
        auto host = FakeAudioHost::create(c.options);
        auto device = AudioDevice::open(host->factory());
        ASSERT_FALSE(device.ok());
        EXPECT_EQ(device.error().kind, CoreError::Kind::Actor);
        // The detail already holds one "core actor error: " prefix from the device thread's error,
        // and to_string adds a second.
        EXPECT_EQ(device.error().detail, std::string("core actor error: ") + c.text);
        EXPECT_EQ(device.error().to_string(), std::string("core actor error: core actor error: ") + c.text);
        EXPECT_FALSE(host->running(Direction::input));
        EXPECT_FALSE(host->running(Direction::output));
        // rfind(prefix, 0) == 0 is a starts-with test; equal counts mean every stream built before
        // the failure was dropped again.
        int built = 0, dropped = 0;
        for (const auto& e : host->events()) {
            built += e.rfind("build", 0) == 0;
            dropped += e.rfind("drop", 0) == 0;
        }
        EXPECT_EQ(built, dropped);
    }
}

// The factory's error comes through without a host name or step in front, unlike device and stream
// failures.
TEST(AudioDeviceOpen, UsesAHostFailureTextWhole) {
    auto device = AudioDevice::open([]() -> Result<std::shared_ptr<AudioHost>> {
        return CoreError::actor("PortAudio initialise failed: no sound");
    });
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().detail, "core actor error: PortAudio initialise failed: no sound");
}

// Throws from the first host call the device thread makes, so the thread ends without sending any
// result.
class ThrowingHost final : public AudioHost {
public:
    std::string name() const override { return "fake"; }
    std::unique_ptr<AudioHostDevice> default_input_device() override { throw std::runtime_error("lost"); }
    std::unique_ptr<AudioHostDevice> default_output_device() override { return nullptr; }
};

TEST(AudioDeviceOpen, ReportsADeviceThreadThatEndsWithoutAReport) {
    // Here the host exists before the throw, so the text carries its name; the second open throws
    // from the factory itself, before any host name is known, so its text says "audio device"
    // instead.
    auto device = AudioDevice::open([]() -> Result<std::shared_ptr<AudioHost>> { return std::shared_ptr<AudioHost>(std::make_shared<ThrowingHost>()); });
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().detail, "fake device thread failed to initialise: receiving on a closed channel");

    auto early = AudioDevice::open([]() -> Result<std::shared_ptr<AudioHost>> { throw std::runtime_error("x"); });
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().detail, "audio device thread failed to initialise: receiving on a closed channel");
}

TEST(AudioDeviceOpen, GivesUpAfterItsTimeLimitAndTheLateThreadStopsByItself) {
    auto host = FakeAudioHost::create();
    // Holding devices stalls the device thread in default_input_device, so open gives up after its
    // 200 ms limit; the 1500 ms ceiling allows for a loaded machine.
    host->hold_devices();
    const auto started = std::chrono::steady_clock::now();
    auto device = AudioDevice::open(host->factory(), 200ms);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().detail, "audio device open timed out after 200 ms");
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 1500ms);

    // After the release the late thread completes a full open, building and playing both streams,
    // and then drops them, input first, as the expected event list shows.
    host->release_devices();
    // The thread finishes setting up, sees that nobody waits and drops what it built.
    wait_until_released(host);
    EXPECT_FALSE(host->running(Direction::input));
    EXPECT_FALSE(host->running(Direction::output));
    const std::vector<std::string> expected{"build input", "build output", "play input", "play output",
                                            "drop input",  "drop output"};
    EXPECT_EQ(host->events(), expected);
}

TEST(AudioDeviceOpen, DefaultTimeLimitIsTenSeconds) { EXPECT_EQ(AudioDevice::kOpenTimeLimit, 10000ms); }

TEST(AudioFallback, FailedOrTimedOutOpenFallsBackToToneAndDiscard) {
    struct Case {
        const char* name;
        FakeAudioHost::Options options;
        bool hold;
        const char* error;
    };
    FakeAudioHost::Options no_input;
    no_input.input.reset();
    FakeAudioHost::Options bad_format;
    bad_format.input->sample_format = SampleFormat::U8;
    // The time-out case uses default options and relies only on the hold; its text carries no
    // "core actor error" prefix, unlike the thread-reported failures.
    const Case cases[] = {
        {"no input", no_input, false, R"(Actor("core actor error: no default input audio device"))"},
        {"bad format", bad_format, false, R"(Actor("core actor error: unsupported input audio sample format: U8"))"},
        {"time-out", {}, true, R"(Actor("audio device open timed out after 100 ms"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = FakeAudioHost::create(c.options);
        // Released straight after the open returns, so the late device thread can finish and let
        // go of the host before wait_until_released checks.
        if (c.hold) host->hold_devices();
        log::Capture logs;
        auto endpoints = open_audio_or_fallback(host->factory(), 100ms);
        host->release_devices();
        EXPECT_EQ(endpoints.device, nullptr);
        EXPECT_NE(dynamic_cast<ToneSource*>(endpoints.source.get()), nullptr);
        EXPECT_NE(dynamic_cast<DiscardSink*>(endpoints.sink.get()), nullptr);
        const auto warnings = logs.find("audio device open failed; falling back to tone and discard audio");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, log::Level::warn);
        EXPECT_EQ(warnings[0].target, "velmara_core::media::session");
        EXPECT_EQ(warnings[0].field("error"), c.error);
        ASSERT_TRUE(endpoints.open_error);
        EXPECT_EQ(error_debug_text(*endpoints.open_error), c.error);
        // The tone source keeps the default 160-sample frame.
        EXPECT_EQ(endpoints.source->next_frame().size(), 160u);
        endpoints.sink->push_frame(frame_of(160, 5));  // discarded
        wait_until_released(host);
    }
}

// The opened device is itself the source and the sink. The open log record gives each device's
// name and its configuration as channels, rate and format.
TEST(AudioFallback, AnOpenedDeviceIsSourceSinkAndDevice) {
    auto host = FakeAudioHost::create();
    log::Capture logs;
    auto endpoints = open_audio_or_fallback(host->factory());
    ASSERT_NE(endpoints.device, nullptr);
    EXPECT_EQ(endpoints.source.get(), static_cast<AudioSource*>(endpoints.device.get()));
    EXPECT_EQ(endpoints.sink.get(), static_cast<AudioSink*>(endpoints.device.get()));
    EXPECT_FALSE(endpoints.open_error);
    EXPECT_TRUE(logs.find("audio device open failed; falling back to tone and discard audio").empty());
    const auto opened = logs.find("fake audio devices open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].target, "velmara_core::media::audio");
    EXPECT_EQ(opened[0].field("input_device"), "fake input");
    EXPECT_EQ(opened[0].field("input_config"), "1 ch, 48000 Hz, I16");
    EXPECT_EQ(opened[0].field("output_device"), "fake output");
    EXPECT_EQ(opened[0].field("output_config"), "2 ch, 48000 Hz, I16");
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST(AudioDevice, RunsBothStreamsAndDropsInputThenOutputBeforeItsDropReturns) {
    auto host = FakeAudioHost::create();
    auto device = open_ok(host);
    ASSERT_TRUE(device);
    EXPECT_TRUE(host->running(Direction::input));
    EXPECT_TRUE(host->running(Direction::output));
    // Before set_media_format the media side runs at 8000 Hz with 160-sample frames, and neither
    // side is primed.
    const auto stats = device->stats();
    EXPECT_EQ(stats.input_sample_rate, 48000u);
    EXPECT_EQ(stats.media_sample_rate, 8000u);
    EXPECT_EQ(stats.frame_samples, 160u);
    EXPECT_FALSE(stats.capture_primed);
    EXPECT_FALSE(stats.playback_primed);

    // Dropping the last reference drops input before output. Once it returns both slots are
    // cleared, so capture returns false and the test holds the only remaining reference to the
    // host.
    device.reset();
    const std::vector<std::string> expected{"build input", "build output", "play input", "play output",
                                            "drop input",  "drop output"};
    EXPECT_EQ(host->events(), expected);
    EXPECT_FALSE(host->capture(nullptr, 0));
    EXPECT_EQ(host.use_count(), 1);
}

// Errors reach the device through the streams' error callbacks; the device logs them as warnings
// and the streams keep playing.
TEST(AudioDevice, LogsStreamErrorsAsWarningsAndKeepsRunning) {
    auto host = FakeAudioHost::create();
    auto device = open_ok(host);
    log::Capture logs;
    ASSERT_TRUE(host->report_error(Direction::input, "device unplugged"));
    ASSERT_TRUE(host->report_error(Direction::output, "server lost"));
    const auto input = logs.find("fake input stream reported an error");
    ASSERT_EQ(input.size(), 1u);
    EXPECT_EQ(input[0].level, log::Level::warn);
    EXPECT_EQ(input[0].target, "velmara_core::media::audio");
    EXPECT_EQ(input[0].field("error"), "device unplugged");
    const auto output = logs.find("fake output stream reported an error");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].field("error"), "server lost");
    EXPECT_TRUE(host->running(Direction::input));
    EXPECT_TRUE(host->running(Direction::output));
}

// ---------------------------------------------------------------------------------------------
// Capture: format dispatch and mixing (input at the media rate, so samples pass through as mixed)

TEST(AudioCapture, MixesEachFormatToMono) {
    struct Case {
        const char* name;
        StreamConfig config;
        std::function<bool(FakeAudioHost&)> deliver;
        std::vector<std::int16_t> expected;
    };
    // Worked values: the three-channel case averages 3, 6, 9 to 6 and -4, -5, -7 (-16/3) to -5,
    // and the short last chunk of 100 alone stays 100. Two 32767s average to 32767 only if the sum
    // is taken wider than 16 bits. U16 subtracts 32768. F32 scales by 32767 and clamps, so -1.5
    // gives -32767; 0.5 gives 16383.5, rounded to 16384; NaN gives 0; 0.25 and 0.75 average to
    // 0.5.
    const Case cases[] = {
        {"i16, 3 channels, 7 samples, last chunk short",
         {3, 8000, SampleFormat::I16},
         [](FakeAudioHost& h) { return capture<std::int16_t>(h, {3, 6, 9, -4, -5, -7, 100}); },
         {6, -5, 100}},
        {"i16 sums past 16 bits",
         {2, 8000, SampleFormat::I16},
         [](FakeAudioHost& h) { return capture<std::int16_t>(h, {32767, 32767, -32768, -32768}); },
         {32767, -32768}},
        {"u16 extremes",
         {1, 8000, SampleFormat::U16},
         [](FakeAudioHost& h) { return capture<std::uint16_t>(h, {0, 65535, 32768}); },
         {-32768, 32767, 0}},
        {"u16 on every channel",
         {2, 8000, SampleFormat::U16},
         [](FakeAudioHost& h) { return capture<std::uint16_t>(h, {0, 0, 65535, 65535, 0, 65535}); },
         {-32768, 32767, 0}},
        {"f32 clamps and rounds half away from zero",
         {1, 8000, SampleFormat::F32},
         [](FakeAudioHost& h) { return capture<float>(h, {1.5f, -1.5f, 0.5f, -0.5f, NAN}); },
         {32767, -32767, 16384, -16384, 0}},
        {"f32 averages channels",
         {2, 8000, SampleFormat::F32},
         [](FakeAudioHost& h) { return capture<float>(h, {0.25f, 0.75f, -1.0f, 0.0f}); },
         {16384, -16384}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = FakeAudioHost::create(devices(c.config, {1, 8000, SampleFormat::I16}));
        auto device = open_ok(host);
        ASSERT_TRUE(device);
        // The frame size equals the expected mono count, so each delivery is exactly one frame.
        device->set_media_format(8000, c.expected.size());
        ASSERT_TRUE(c.deliver(*host));  // two frames prime the capture side
        ASSERT_TRUE(c.deliver(*host));
        EXPECT_EQ(device->next_frame(), c.expected);
        EXPECT_EQ(device->next_frame(), c.expected);
    }
}

TEST(AudioCapture, ChannelCountZeroGivesNoSamples) {
    // With zero channels the 640 values form no mono samples and the capture ring stays empty.
    auto host = FakeAudioHost::create(devices({0, 8000, SampleFormat::I16}, {1, 8000, SampleFormat::I16}));
    auto device = open_ok(host);
    ASSERT_TRUE(capture<std::int16_t>(*host, std::vector<std::int16_t>(640, 7)));
    EXPECT_EQ(device->stats().capture_ring_samples, 0u);
}

// Trace: 160 + 100 = 260 is under two frames (320), so silence; 60 more makes 320, and the pull
// gives the 1s and then the 2s. That leaves 0; 159 is under one frame, so silence and unprimed;
// 159 + 161 = 320 primes again and gives 3s.
TEST(AudioCapture, DeliversSilenceUntilTwoFramesAndAgainWhenLessThanOneFrameIsLeft) {
    auto host = FakeAudioHost::create(devices({1, 8000, SampleFormat::I16}, {1, 8000, SampleFormat::I16}));
    auto device = open_ok(host);
    device->set_media_format(8000, 160);
    const auto zeros = frame_of(160, 0);
    EXPECT_EQ(device->next_frame(), zeros);  // right after open
    capture(*host, frame_of(160, 1));
    capture(*host, frame_of(100, 2));
    EXPECT_EQ(device->next_frame(), zeros);  // 260 samples: not yet two frames
    EXPECT_FALSE(device->stats().capture_primed);
    capture(*host, frame_of(60, 2));
    EXPECT_EQ(device->next_frame(), frame_of(160, 1));
    EXPECT_TRUE(device->stats().capture_primed);
    EXPECT_EQ(device->next_frame(), frame_of(160, 2));
    capture(*host, frame_of(159, 3));
    EXPECT_EQ(device->next_frame(), zeros);  // under one frame: unprimed
    EXPECT_FALSE(device->stats().capture_primed);
    capture(*host, frame_of(161, 3));
    EXPECT_EQ(device->next_frame(), frame_of(160, 3));
}

// Ten frames (1600 samples) is the most kept. At 1601 the ring keeps only the newest 320: samples
// 1281 to 1600, which are the last 159 of frame 8, all of frame 9 and the new sample. The first
// pull therefore gives 159 eights and a nine.
TEST(AudioCapture, KeepsLatencyUnderTenFramesByDroppingTheOldest) {
    auto host = FakeAudioHost::create(devices({1, 8000, SampleFormat::I16}, {1, 8000, SampleFormat::I16}));
    auto device = open_ok(host);
    device->set_media_format(8000, 160);

    std::vector<std::int16_t> ten;
    for (std::int16_t f = 0; f < 10; ++f) ten.insert(ten.end(), 160, f);
    capture(*host, ten);
    EXPECT_EQ(device->stats().capture_ring_samples, 1600u);  // exactly 10 frames: kept
    EXPECT_EQ(device->stats().resync_dropped_samples, 0u);

    capture(*host, frame_of(1, 10));  // one more sample: back to the newest two frames
    auto stats = device->stats();
    EXPECT_EQ(stats.capture_ring_samples, 320u);
    EXPECT_EQ(stats.resync_dropped_samples, 1601u - 320u);
    std::vector<std::int16_t> expected(159, 8);
    expected.push_back(9);
    EXPECT_EQ(device->next_frame(), expected);

    // One large buffer: the same rule, counted once more.
    capture(*host, std::vector<std::int16_t>(5000, 4));
    stats = device->stats();
    EXPECT_EQ(stats.capture_ring_samples, 320u);
    EXPECT_EQ(stats.resync_dropped_samples, 1281u + (160u + 5000u - 320u));
}

TEST(AudioCapture, ResamplesFromTheDeviceRateToTheMediaRate) {
    auto host = FakeAudioHost::create(devices({2, 48000, SampleFormat::F32}, {2, 48000, SampleFormat::F32}));
    auto device = open_ok(host);
    // Forty 10 ms stereo buffers of 480 frames at 48 kHz, with one 320-sample pull every second
    // buffer, which is 20 ms at 16 kHz. Both channels carry the same value, so mixing leaves the
    // 0.5 amplitude, which is 16384 after scaling.
    device->set_media_format(16000, 320);
    // 1 kHz at 48 kHz, stereo, in 10 ms buffers, with a pull every second buffer.
    std::vector<std::int16_t> got;
    std::size_t n = 0;
    for (int buffer = 0; buffer < 40; ++buffer) {
        std::vector<float> samples;
        for (int i = 0; i < 480; ++i, ++n) {
            const float v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * n / 48000.0));
            samples.push_back(v);
            samples.push_back(v);
        }
        capture(*host, samples);
        if (buffer % 2 == 1) {
            auto frame = device->next_frame();
            ASSERT_EQ(frame.size(), 320u);
            got.insert(got.end(), frame.begin(), frame.end());
        }
    }
    // After priming, 16000 samples per second of a 1 kHz tone: a sign change every 8 samples.
    int crossings = 0;
    // The first 3200 output samples are skipped; counting sign changes, halved per second of what
    // remains, measures the frequency.
    for (std::size_t i = 3200; i + 1 < got.size(); ++i) crossings += (got[i] < 0) != (got[i + 1] < 0);
    const double seconds = (got.size() - 3200 - 1) / 16000.0;
    EXPECT_NEAR(crossings / (2.0 * seconds), 1000.0, 30.0);
    const auto peak = *std::max_element(got.begin() + 3200, got.end());
    EXPECT_NEAR(peak, 16384, 400);
    EXPECT_EQ(device->stats().resync_dropped_samples, 0u);
}

TEST(AudioCapture, LogsCaptureHealthEvery250Pulls) {
    auto host = FakeAudioHost::create(devices({1, 8000, SampleFormat::I16}, {1, 8000, SampleFormat::I16}));
    auto device = open_ok(host);
    device->set_media_format(8000, 160);
    log::Capture logs;
    for (int i = 0; i < 249; ++i) device->next_frame();
    // This capture comes after 249 pulls, so the 250th pull's record sees it buffered.
    capture(*host, frame_of(400, 1));
    EXPECT_TRUE(logs.find("fake capture health").empty());
    device->next_frame();
    // The record holds the values before that pull took its frame: 400 samples buffered and
    // capture not yet primed.
    const auto health = logs.find("fake capture health");
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].level, log::Level::info);
    EXPECT_EQ(health[0].target, "velmara_core::media::audio");
    EXPECT_EQ(health[0].field("buffer_level_samples"), "400");
    EXPECT_EQ(health[0].field("media_sample_rate"), "8000");
    EXPECT_EQ(health[0].field("frame_samples"), "160");
    EXPECT_EQ(health[0].field("resync_dropped_samples"), "0");
    EXPECT_EQ(health[0].field("capture_primed"), "false");
    for (int i = 0; i < 249; ++i) device->next_frame();
    EXPECT_EQ(logs.find("fake capture health").size(), 1u);
    device->next_frame();
    EXPECT_EQ(logs.find("fake capture health").size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Start of media

TEST(AudioDevice, StartingMediaDiscardsEverythingBufferedWhateverTheFormat) {
    auto host = FakeAudioHost::create(devices({1, 8000, SampleFormat::I16}, {1, 8000, SampleFormat::I16}));
    auto device = open_ok(host);
    // Each round primes both sides: 480 captured samples prime capture, five pushed frames prime
    // playback, and a 100-sample render leaves part of a frame buffered. The repeated 8000/160
    // pair shows the reset happens even when the format does not change.
    for (const auto& [rate, frame] : {std::pair{8000u, 160u}, std::pair{8000u, 160u}, std::pair{16000u, 320u}}) {
        SCOPED_TRACE(rate);
        capture(*host, std::vector<std::int16_t>(frame * 3, 9));
        device->next_frame();
        for (int i = 0; i < 5; ++i) device->push_frame(frame_of(frame, 3));
        render<std::int16_t>(*host, 100);
        auto before = device->stats();
        ASSERT_TRUE(before.capture_primed);
        ASSERT_TRUE(before.playback_primed);
        ASSERT_GT(before.playback_buffer_samples, 0u);

        device->set_media_format(rate, frame);
        const auto after = device->stats();
        EXPECT_EQ(after.capture_ring_samples, 0u);
        EXPECT_EQ(after.playback_queue_frames, 0u);
        EXPECT_EQ(after.playback_buffer_samples, 0u);
        EXPECT_FALSE(after.capture_primed);
        EXPECT_FALSE(after.playback_primed);
        // The reset clears rings, queue, buffer and priming but keeps the counters.
        EXPECT_EQ(after.resync_dropped_samples, before.resync_dropped_samples);
        EXPECT_EQ(after.capture_pulls, before.capture_pulls);
        EXPECT_EQ(device->next_frame(), frame_of(frame, 0));
        // Unprimed playback overwrites the fill value 77 with silence.
        EXPECT_EQ(render<std::int16_t>(*host, 50, 77), std::vector<std::int16_t>(50, 0));
    }
    // Zeros are replaced: a zero rate becomes 8000 Hz and a zero frame becomes one sample.
    device->set_media_format(0, 0);
    EXPECT_EQ(device->stats().media_sample_rate, 8000u);
    EXPECT_EQ(device->stats().frame_samples, 1u);
    EXPECT_EQ(device->next_frame().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Playback (output at the media rate first, where the resampler passes samples through exactly)

TEST(AudioPlayback, QueuesFramesCutOrPaddedToTheFrameSizeAndAtMostTwelve) {
    auto host = FakeAudioHost::create(devices({1, 8000, SampleFormat::I16}, {1, 8000, SampleFormat::I16}));
    auto device = open_ok(host);
    device->set_media_format(8000, 160);
    std::vector<std::int16_t> short_frame(100), long_frame(400);
    for (int i = 0; i < 100; ++i) short_frame[i] = static_cast<std::int16_t>(i + 1);
    for (int i = 0; i < 400; ++i) long_frame[i] = static_cast<std::int16_t>(1000 + i);
    device->push_frame(short_frame);
    device->push_frame(long_frame);
    device->push_frame(frame_of(160, 7));
    EXPECT_EQ(device->stats().playback_queue_frames, 3u);
    const auto out = render<std::int16_t>(*host, 480);
    // The 100-sample frame is padded with zeros to 160, and the 400-sample frame is cut to its
    // first 160.
    std::vector<std::int16_t> expected(short_frame);
    expected.resize(160, 0);
    expected.insert(expected.end(), long_frame.begin(), long_frame.begin() + 160);
    expected.insert(expected.end(), 160, 7);
    EXPECT_EQ(out, expected);

    // Emptying the queue first isolates the cap: of 13 pushes the oldest is dropped to keep 12.
    device->set_media_format(8000, 160);
    for (std::int16_t f = 1; f <= 13; ++f) device->push_frame(frame_of(160, f));
    EXPECT_EQ(device->stats().playback_queue_frames, 12u);
    const auto played = render<std::int16_t>(*host, 12 * 160);
    EXPECT_EQ(played.front(), 2);  // the 13th frame pushed out the first
    EXPECT_EQ(played.back(), 13);
}

TEST(AudioPlayback, PlaysSilenceUntilThreeFramesAreQueuedAndAfterRunningDry) {
    auto host = FakeAudioHost::create(devices({1, 8000, SampleFormat::I16}, {1, 8000, SampleFormat::I16}));
    auto device = open_ok(host);
    device->set_media_format(8000, 160);
    // Three queued frames prime playback. While unprimed, each render writes silence over the 55
    // fill and takes nothing from the queue.
    const std::vector<std::int16_t> silence(160, 0);
    EXPECT_EQ(render<std::int16_t>(*host, 160, 55), silence);
    device->push_frame(frame_of(160, 1));
    device->push_frame(frame_of(160, 2));
    EXPECT_EQ(render<std::int16_t>(*host, 160, 55), silence);
    EXPECT_EQ(device->stats().playback_queue_frames, 2u);  // nothing taken while unprimed
    device->push_frame(frame_of(160, 3));
    EXPECT_EQ(render<std::int16_t>(*host, 160), frame_of(160, 1));
    EXPECT_TRUE(device->stats().playback_primed);
    EXPECT_EQ(render<std::int16_t>(*host, 160), frame_of(160, 2));
    EXPECT_EQ(render<std::int16_t>(*host, 160), frame_of(160, 3));
    EXPECT_FALSE(device->stats().playback_primed);  // ran dry
    device->push_frame(frame_of(160, 4));
    device->push_frame(frame_of(160, 5));
    EXPECT_EQ(render<std::int16_t>(*host, 160, 55), silence);
    device->push_frame(frame_of(160, 6));
    const auto resumed = render<std::int16_t>(*host, 160);
    // Only the last sample of the resumed render is checked: it belongs to the frame of 4s.
    EXPECT_EQ(resumed[159], 4);
}

TEST(AudioPlayback, WritesEachFormatToEveryChannelAndLeavesATrailingPartialChunk) {
    const std::vector<std::int16_t> media{0, 32767, -32768, 100, -1};
    auto setup = [&](SampleFormat format) {
        auto host = FakeAudioHost::create(devices({1, 8000, SampleFormat::I16}, {3, 8000, format}));
        auto device = open_ok(host);
        device->set_media_format(8000, media.size());
        for (int i = 0; i < 3; ++i) device->push_frame(media);
        return std::pair{host, device};
    };
    {
        auto [host, device] = setup(SampleFormat::I16);
        // Seventeen values are five frames of three channels plus two: a trailing chunk shorter
        // than the channel count keeps its fill value 9.
        const auto out = render<std::int16_t>(*host, 3 * 5 + 2, 9);
        for (std::size_t i = 0; i < 5; ++i)
            for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(out[i * 3 + c], media[i]);
        EXPECT_EQ(out[15], 9);
        EXPECT_EQ(out[16], 9);
    }
    {
        auto [host, device] = setup(SampleFormat::U16);
        const auto out = render<std::uint16_t>(*host, 3 * 5 + 1, 9);
        // U16 adds 32768 to each sample: 0 gives 32768, 32767 gives 65535, -32768 gives 0, 100
        // gives 32868 and -1 gives 32767.
        const std::vector<std::uint16_t> expected{32768, 65535, 0, 32868, 32767};
        for (std::size_t i = 0; i < 5; ++i)
            for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(out[i * 3 + c], expected[i]);
        EXPECT_EQ(out[15], 9);
    }
    {
        auto [host, device] = setup(SampleFormat::F32);
        const auto out = render<float>(*host, 3 * 5, 9.0f);
        for (std::size_t i = 0; i < 5; ++i)
            for (std::size_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(out[i * 3 + c], media[i] / 32767.0f);
        EXPECT_FLOAT_EQ(out[3], 1.0f);
    }
}

TEST(AudioDeviceOpen, OpensAtTheEdgesOfTheDeviceRates) {
    // Both ends of the 8000 to 384000 Hz range are accepted.
    for (std::uint32_t rate : {8000u, 384000u}) {
        auto host = FakeAudioHost::create(devices({1, rate, SampleFormat::I16}, {2, rate, SampleFormat::I16}));
        EXPECT_TRUE(open_ok(host)) << rate;
    }
}

TEST(AudioFallback, AnOutputDeviceAtOneHertzFallsBackToToneAndDiscard) {
    // At 1 Hz a G.722 call's playback history would have overflowed on the second output.
    auto host = FakeAudioHost::create(devices({1, 48000, SampleFormat::I16}, {2, 1, SampleFormat::I16}));
    log::Capture logs;
    // The limit is wide enough that the open ends in its own rate refusal rather than a time-out.
    auto endpoints = open_audio_or_fallback(host->factory(), 3000ms);
    EXPECT_EQ(endpoints.device, nullptr);
    EXPECT_NE(dynamic_cast<ToneSource*>(endpoints.source.get()), nullptr);
    const auto warnings = logs.find("audio device open failed; falling back to tone and discard audio");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("error"),
              R"x(Actor("core actor error: unsupported output audio sample rate: 1 Hz (supported: 8000 to 384000 Hz)"))x");
    wait_until_released(host);
}

// The playback history holds 8192 media samples: a media rate so far above the device's that one
// output's step is wider than that passes over the samples between outputs without storing them,
// and still consumes exactly what the device time needs.
TEST(AudioPlayback, AStepWiderThanTheHistoryIsSkippedNotStored) {
    constexpr std::uint32_t media_rate = 8000 * 9000;  // 9000 media samples per output at 8 kHz
    constexpr std::size_t frame = 5000;                // every output's taps lie inside one frame
    auto host = FakeAudioHost::create(devices({1, 8000, SampleFormat::I16}, {1, 8000, SampleFormat::I16}));
    auto device = open_ok(host);
    device->set_media_format(media_rate, frame);
    std::size_t pushed = 0;
    for (std::uint64_t outputs = 1; outputs <= 5; ++outputs) {
        // Pushing stays three frames ahead of the span the next output needs: output n sits at
        // media position (n - 1) * 9000 and reads up to nine samples from there.
        while (pushed < (outputs - 1) * 9000 + 9 + 3 * frame) {
            device->push_frame(frame_of(frame, static_cast<std::int16_t>(pushed / frame + 1)));  // frame n holds n
            pushed += frame;
        }
        const auto out = render<std::int16_t>(*host, 1);
        const auto stats = device->stats();
        ASSERT_TRUE(stats.playback_primed) << outputs;
        // Consumed media is what was pushed minus what is still queued or buffered.
        const std::uint64_t consumed = pushed - stats.playback_queue_frames * frame - stats.playback_buffer_samples;
        // For example, after three outputs the last one sits at 18000, so 18009 samples are
        // consumed; the 9000 samples between outputs beyond the history are passed over, not kept.
        ASSERT_EQ(consumed, (outputs - 1) * 9000 + 9) << "after " << outputs << " outputs";
        // The output at media position (outputs - 1) * 9000 plays that sample's frame.
        if (outputs > 1) {
            // For example, output 3 sits at 18000, which lies in frame 18000 / 5000 + 1 = 4.
            EXPECT_EQ(out[0], static_cast<std::int16_t>((outputs - 1) * 9000 / frame + 1)) << outputs;
        }
    }
}

// The device clock sets how much media is consumed, exactly, with the fraction carried
// between callbacks, so a steady 50 frames per second never underruns and the pitch is right.
TEST(AudioPlayback, ConsumesExactlyTheMediaTheDeviceTimeNeedsAcrossCallbacks) {
    auto host = FakeAudioHost::create(devices({1, 48000, SampleFormat::I16}, {2, 44100, SampleFormat::I16}));
    auto device = open_ok(host);
    device->set_media_format(8000, 160);
    std::vector<std::int16_t> media;
    for (int i = 0; i < 8000 * 2; ++i)
        media.push_back(static_cast<std::int16_t>(std::lround(10000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 8000.0))));
    std::size_t pushed = 0;
    auto push_next = [&] {
        device->push_frame(std::span<const std::int16_t>(media).subspan(pushed, 160));
        pushed += 160;
    };
    // Three frames prime playback before the first render.
    for (int i = 0; i < 3; ++i) push_next();

    // Irregular callback sizes, as audio systems give them; 441 device frames are 80 media samples.
    const std::size_t sizes[] = {441, 1, 960, 7, 512, 441, 333, 1024, 2048, 100};
    std::vector<std::int16_t> played;  // left channel
    std::uint64_t outputs = 0;
    std::size_t k = 0;
    while (pushed + 160 <= media.size()) {
        // Keep pushing in step with the device clock, like a media task on a 20 ms tick.
        while (pushed < (outputs * 8000) / 44100 + 3 * 160 && pushed + 160 <= media.size()) push_next();
        const std::size_t frames = sizes[k++ % std::size(sizes)];
        const auto out = render<std::int16_t>(*host, frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            // Every output frame carries the same value on both channels.
            ASSERT_EQ(out[2 * i], out[2 * i + 1]);
            played.push_back(out[2 * i]);
        }
        outputs += frames;
        const auto stats = device->stats();
        ASSERT_TRUE(stats.playback_primed) << "underrun after " << outputs << " outputs";
        // For example, after the first 441-frame callback the last output sits at floor(440 * 8000
        // / 44100) = 79, so 88 samples are consumed.
        const std::uint64_t consumed = pushed - stats.playback_queue_frames * 160 - stats.playback_buffer_samples;
        // The last output sat at floor((outputs - 1) * 8000 / 44100) and looks 8 samples ahead.
        ASSERT_EQ(consumed, (outputs - 1) * 8000 / 44100 + 9) << "after " << outputs << " outputs";
    }

    // The same as converting the whole signal in one block, away from its ends.
    const auto block = resample_block(media, 8000, 44100);
    ASSERT_GT(played.size(), 40000u);
    // The left channel must match a one-shot resample of the whole two seconds to within one unit,
    // skipping 100 samples at each end.
    int worst = 0;
    for (std::size_t i = 100; i < played.size() && i + 100 < block.size(); ++i)
        worst = std::max(worst, std::abs(played[i] - block[i]));
    EXPECT_LE(worst, 1);
}

TEST(AudioPlayback, ResamplesToTheDeviceRateAtThePitchItWasSent) {
    for (std::uint32_t device_rate : {48000u, 44100u, 16000u}) {
        for (std::uint32_t media_rate : {8000u, 16000u}) {
            SCOPED_TRACE(std::to_string(media_rate) + " to " + std::to_string(device_rate));
            auto host = FakeAudioHost::create(devices({1, 48000, SampleFormat::I16}, {1, device_rate, SampleFormat::I16}));
            auto device = open_ok(host);
            const std::size_t frame = media_rate / 50;
            device->set_media_format(media_rate, frame);
            std::vector<std::int16_t> samples(frame);
            std::size_t n = 0;
            std::vector<std::int16_t> played;
            // Each tick pushes 20 ms of media and, from the fourth tick on, renders 20 ms at the
            // device rate, so playback stays primed after the three-frame start. Sign changes over
            // the played time give the 697 Hz tone within 5 Hz for every rate pair.
            for (int tick = 0; tick < 50; ++tick) {
                for (auto& s : samples)
                    s = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * 697.0 * n++ / media_rate));
                device->push_frame(samples);
                if (tick >= 3) {
                    const auto out = render<std::int16_t>(*host, device_rate / 50);
                    played.insert(played.end(), out.begin(), out.end());
                }
            }
            ASSERT_TRUE(device->stats().playback_primed);
            int crossings = 0;
            for (std::size_t i = 0; i + 1 < played.size(); ++i) crossings += (played[i] < 0) != (played[i + 1] < 0);
            const double seconds = static_cast<double>(played.size()) / device_rate;
            EXPECT_NEAR(crossings / (2.0 * seconds), 697.0, 5.0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Threads: capture, render and media task at once, with restarts, then a drop (run under TSan).

TEST(AudioDevice, CaptureRenderAndMediaThreadsRunTogether) {
    auto host = FakeAudioHost::create(devices({2, 48000, SampleFormat::F32}, {2, 44100, SampleFormat::I16}));
    auto device = open_ok(host);
    std::atomic<bool> stop{false};
    std::thread capture_thread([&] {
        // 960 float values are 480 stereo frames, 10 ms at 48 kHz; the render thread's 882 values
        // are 441 stereo frames, 10 ms at 44.1 kHz.
        std::vector<float> buffer(960, 0.25f);
        while (!stop) host->capture(buffer.data(), buffer.size());
    });
    std::thread render_thread([&] {
        std::vector<std::int16_t> buffer(882);
        while (!stop) host->render(buffer.data(), buffer.size());
    });
    for (int i = 0; i < 400; ++i) {
        // The media format alternates every 100 iterations between 8 kHz with 160-sample frames
        // and 16 kHz with 320-sample frames, resetting both sides while the audio threads keep
        // calling.
        if (i % 100 == 0) device->set_media_format(i % 200 == 0 ? 8000 : 16000, i % 200 == 0 ? 160 : 320);
        auto frame = device->next_frame();
        device->push_frame(frame);
        if (i % 50 == 0) device->stats();
    }
    device.reset();  // while the audio threads keep calling: no callback runs after the drop
    // The slot mutex makes the drop wait for any callback in progress; afterwards the loops keep
    // calling but capture and render return false until stop is set.
    EXPECT_FALSE(host->running(Direction::input));
    EXPECT_FALSE(host->running(Direction::output));
    stop = true;
    capture_thread.join();
    render_thread.join();
    EXPECT_EQ(host.use_count(), 1);
}

// An audio thread takes real-time priority where the system allows it (as root, here, or with an
// rtprio allowance), and the threads it then starts (the audio system's own) have it too; where it
// is not allowed, the thread stays as it was.
TEST(AudioThreadPriority, IsRealTimeWhereAllowedAndPassesToTheThreadsStartedAfter) {
    struct Seen {
        bool raised = false;
        int policy = -1;
        int priority = -1;
        int started_policy = -1;
    } seen;
    // The policies are read inside the raised thread and inside a thread it starts afterwards.
    std::thread([&] {
        seen.raised = raise_to_audio_priority("test");
        sched_param param{};
        pthread_getschedparam(pthread_self(), &seen.policy, &param);
        seen.priority = param.sched_priority;
        std::thread([&] {
            sched_param started{};
            pthread_getschedparam(pthread_self(), &seen.started_policy, &started);
        }).join();
    }).join();
    if (seen.raised) {
        EXPECT_EQ(seen.policy, SCHED_RR);
        EXPECT_GT(seen.priority, 0);
        EXPECT_LT(seen.priority, 5) << "below the sound server's";
        EXPECT_EQ(seen.started_policy, SCHED_RR);
    } else {
        // Where the raise is refused, both threads keep the normal policy.
        EXPECT_EQ(seen.policy, SCHED_OTHER);
        EXPECT_EQ(seen.started_policy, SCHED_OTHER);
    }
    if (geteuid() == 0) {
        EXPECT_TRUE(seen.raised) << "root may always take real-time priority";
    }
}

}  // namespace
}  // namespace velmara::media
