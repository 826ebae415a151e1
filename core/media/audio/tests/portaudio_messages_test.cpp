// What ALSA and JACK say goes to the log, never to the terminal: at debug level while PortAudio
// probes its back-ends and devices, as a warning when it concerns a device afterwards.

#include "core/common/log.hpp"
#include "core/media/audio/audio_host.hpp"

#include <alsa/asoundlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmara::media {
namespace {

// Run in a process of its own, where PortAudio initialises for the first time. Whatever goes wrong
// is written to standard error, which must stay empty.
void probe_then_open_a_missing_device() {
    log::set_sink([](const log::Record&) {});  // records reach the capture only
    log::Capture capture;
    if (!open_portaudio_host().ok()) std::fprintf(stderr, "PortAudio did not initialise\n");
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "velmara_no_such_device", SND_PCM_STREAM_PLAYBACK, 0) >= 0)
        std::fprintf(stderr, "ALSA opened a device that does not exist\n");
    bool device_warning = false;
    for (const log::Record& record : capture.find("audio library message")) {
        const std::string text = record.field("text");
        if (text.find("velmara_no_such_device") != std::string::npos) {
            device_warning = record.level == log::Level::warn;
        } else if (record.level != log::Level::debug) {
            std::fprintf(stderr, "not a debug record: %s\n", log::format_record(record).c_str());
        }
    }
    if (!device_warning) std::fprintf(stderr, "no warning about the missing device\n");
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(PortAudioHost, SendsTheAudioLibrariesMessagesToTheLogRatherThanTheTerminal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probe_then_open_a_missing_device(), ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmara::media
