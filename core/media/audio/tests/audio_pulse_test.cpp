// The audio device on PortAudio through ALSA into a private PulseAudio server: what the microphone
// hears reaches next_frame at the media rate, and what is pushed is played on the speaker, without
// gaps once primed and at the right pitch.

#include "core/media/audio/audio_device.hpp"
#include "core/media/audio/tests/pulse_test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>
#include <numbers>

namespace velmara::media {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

class PulseAudioDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        env_ = testing::PulseTestEnv::start().release();
        // PortAudio opens every ALSA device once to probe it when it initialises (once per process):
        // get that done before the timed scenarios.
        if (env_) {
            EXPECT_TRUE(open_portaudio_host().ok());
        }
    }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(env_, nullptr) << "no private PulseAudio server"; }

    static testing::PulseTestEnv* env_;
};
testing::PulseTestEnv* PulseAudioDevice::env_ = nullptr;

double zero_crossing_frequency(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to, double rate) {
    int crossings = 0;
    for (std::size_t i = from; i + 1 < to; ++i) crossings += (s[i] < 0) != (s[i + 1] < 0);
    return crossings / (2.0 * (to - from - 1) / rate);
}

// What went wrong in one run of a real-time scenario; empty when nothing did.
using Problems = std::vector<std::string>;

// A machine loaded far beyond its cores starves the sound server's threads and the audio threads
// now and then, which no audio device can hide. So a scenario gets three runs, and fails only when
// every run shows a problem.
void expect_a_clean_run(const std::function<Problems()>& run) {
    std::string report;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const Problems problems = run();
        if (problems.empty()) return;
        std::string text = "run " + std::to_string(attempt) + ":";
        for (const auto& p : problems) text += "\n  " + p;
        std::cout << text << std::endl;  // kept in the log when a later run passes
        report += text + "\n";
    }
    ADD_FAILURE() << report;
}

bool near(double value, double expected, double tolerance) { return std::abs(value - expected) <= tolerance; }

TEST_F(PulseAudioDevice, PortAudioDefaultConfigurationIsTheDeviceRateAtMostTwoChannelsAnd16Bit) {
    auto host = open_portaudio_host();
    ASSERT_TRUE(host.ok()) << host.error().to_string();
    EXPECT_EQ(host.value()->name(), "PortAudio");
    auto input = host.value()->default_input_device();
    auto output = host.value()->default_output_device();
    ASSERT_TRUE(input);
    ASSERT_TRUE(output);
    for (auto config : {input->default_input_config(), output->default_output_config()}) {
        ASSERT_TRUE(config.ok()) << config.error().to_string();
        EXPECT_GE(config->channels, 1);
        EXPECT_LE(config->channels, 2);
        EXPECT_GE(config->sample_rate, 8000u);
        EXPECT_EQ(config->sample_format, SampleFormat::I16);
    }
    auto wrong = input->build_input_stream({1, 48000, SampleFormat::U16}, [](const void*, std::size_t) {}, nullptr);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().detail, "sample format U16 is not supported by PortAudio");
}

Problems capture_run(const testing::PulseTestEnv& env) {
    testing::MicFeeder mic(env);
    std::this_thread::sleep_for(100ms);
    auto device = AudioDevice::open();
    if (!device.ok()) return {"open failed: " + device.error().to_string()};
    device.value()->set_media_format(16000, 320);
    const int mic_rate = env.mic_rate();
    mic.set_signal([mic_rate](std::uint64_t n) {
        return static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * n / mic_rate)));
    });

    // The media task: one pull every 20 ms for 1.2 s.
    std::vector<std::int16_t> got;
    auto tick = clock_type::now();
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_until(tick += 20ms);
        const auto frame = device.value()->next_frame();
        if (frame.size() != 320) return {"a frame of " + std::to_string(frame.size()) + " samples"};
        got.insert(got.end(), frame.begin(), frame.end());
    }
    const auto stats = device.value()->stats();

    Problems problems;
    const auto first = std::find_if(got.begin(), got.end(), [](std::int16_t v) { return std::abs(v) > 3000; });
    if (first == got.end()) return {"nothing heard from the microphone"};
    const std::size_t from = static_cast<std::size_t>(first - got.begin()) + 1600;  // settled: 100 ms later
    if (got.size() < from + 8000) return {"the signal arrived late, after " + std::to_string(from) + " samples"};
    const double frequency = zero_crossing_frequency(got, from, got.size(), 16000.0);
    if (!near(frequency, 1000.0, 10.0)) problems.push_back("frequency " + std::to_string(frequency) + " Hz, not 1000");
    const auto [lo, hi] = std::minmax_element(got.begin() + from, got.end());
    if (!near(*hi, 12000, 1200) || !near(*lo, -12000, 1200))
        problems.push_back("peaks " + std::to_string(*lo) + " and " + std::to_string(*hi) + ", not ±12000");
    int silent_frames = 0;
    for (std::size_t f = from / 320 + 1; f < got.size() / 320; ++f)
        silent_frames += std::all_of(got.begin() + f * 320, got.begin() + (f + 1) * 320, [](auto v) { return v == 0; });
    if (silent_frames != 0) problems.push_back(std::to_string(silent_frames) + " silent frames after priming");
    if (stats.resync_dropped_samples != 0)
        problems.push_back(std::to_string(stats.resync_dropped_samples) + " samples dropped to resync");
    return problems;
}

TEST_F(PulseAudioDevice, MicrophoneSignalArrivesAtTheMediaRate) {
    expect_a_clean_run([&] { return capture_run(*env_); });
}

Problems playback_run(const testing::PulseTestEnv& env) {
    testing::MicFeeder mic(env);
    testing::SpeakerRecorder speaker(env);
    auto device = AudioDevice::open();
    if (!device.ok()) return {"open failed: " + device.error().to_string()};
    device.value()->set_media_format(8000, 160);

    // The media task: one 440 Hz frame every 20 ms for 1 s.
    std::vector<std::int16_t> frame(160);
    std::uint64_t n = 0;
    auto tick = clock_type::now();
    int underruns = 0;
    for (int i = 0; i < 50; ++i) {
        for (auto& s : frame)
            s = static_cast<std::int16_t>(std::lround(10000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * n++ / 8000.0)));
        device.value()->push_frame(frame);
        std::this_thread::sleep_until(tick += 20ms);
        if (i >= 10) underruns += !device.value()->stats().playback_primed;
    }
    std::this_thread::sleep_for(200ms);
    device.value().reset();
    const auto heard = speaker.stop();

    Problems problems;
    if (underruns != 0) problems.push_back("playback underran while frames kept coming");
    const double rate = speaker.rate();
    const auto loud = [](std::int16_t v) { return std::abs(v) > 3000; };
    const auto first = std::find_if(heard.begin(), heard.end(), loud);
    if (first == heard.end()) return {"nothing heard on the speaker in " + std::to_string(heard.size() / rate) + " s recorded"};
    const auto last = std::find_if(heard.rbegin(), heard.rend(), loud);
    const std::size_t begin = static_cast<std::size_t>(first - heard.begin());
    const std::size_t end = heard.size() - static_cast<std::size_t>(last - heard.rbegin());
    const double seconds = (end - begin) / rate;
    if (!near(seconds, 1.0, 0.05)) problems.push_back("the tone lasted " + std::to_string(seconds) + " s, not 1 s");
    const double frequency = zero_crossing_frequency(heard, begin, end, rate);
    if (!near(frequency, 440.0, 2.0)) problems.push_back("pitch " + std::to_string(frequency) + " Hz, not 440");
    // No gaps: every 5 ms window of the tone carries it (a sine of amplitude 10000 has RMS 7071).
    const std::size_t window = static_cast<std::size_t>(rate / 200);
    for (std::size_t w = begin + window; w + 2 * window < end; w += window) {
        double energy = 0;
        for (std::size_t i = w; i < w + window; ++i) energy += double(heard[i]) * heard[i];
        if (std::sqrt(energy / window) < 5000.0) {
            problems.push_back("a gap " + std::to_string((w - begin) / rate) + " s into the tone");
            break;
        }
    }
    return problems;
}

TEST_F(PulseAudioDevice, PushedFramesPlayOnTheSpeakerWithoutGapsAtTheirPitch) {
    expect_a_clean_run([&] { return playback_run(*env_); });
}

}  // namespace
}  // namespace velmara::media
