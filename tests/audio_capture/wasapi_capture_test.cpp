// The WASAPI capture source's pure logic, and its activation failure under Wine (which has no
// process loopback).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio_capture/capture_loop.hpp"
#include "platform/capture_source_factory.hpp"
#include "platform/windows/wasapi_activation_handler.hpp"
#include "platform/windows/wasapi_capture_logic.hpp"

namespace zelvo::platform::wasapi {
namespace {

// Copies an object's memory as it stands, so a comparison covers field order, padding and total
// size as well as the values. Multi-byte fields appear with their low byte first.
template <typename T>
std::vector<std::uint8_t> bytes_of(const T& value) {
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// The expected block is 40 bytes: an 18-byte WAVEFORMATEX followed by the 22 bytes that cbSize
// announces. The rate 48000 is 0xBB80, stored as 80 BB 00 00, and the byte rate is 48000 * 2 =
// 96000, or 0x17700.
TEST(WasapiCaptureFormat, IsMonoSixteenBitPcmAtTheRateByteForByte) {
    const std::vector<std::uint8_t> expected = {
        0xFE, 0xFF,              // wFormatTag WAVE_FORMAT_EXTENSIBLE
        0x01, 0x00,              // nChannels 1
        0x80, 0xBB, 0x00, 0x00,  // nSamplesPerSec 48000
        0x00, 0x77, 0x01, 0x00,  // nAvgBytesPerSec 96000
        0x02, 0x00,              // nBlockAlign 2
        0x10, 0x00,              // wBitsPerSample 16
        0x16, 0x00,              // cbSize 22
        0x10, 0x00,              // wValidBitsPerSample 16
        0x04, 0x00, 0x00, 0x00,  // dwChannelMask KSAUDIO_SPEAKER_MONO (front centre)
        // SubFormat KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    EXPECT_EQ(bytes_of(capture_format(48000)), expected);

    // At two bytes a sample, 0x7FFFFFFF * 2 = 0xFFFFFFFE still fits a DWORD, while a rate one
    // higher would wrap the byte rate to 0.
    const auto top = capture_format(0x7FFF'FFFF);  // the largest rate whose byte rate fits
    EXPECT_EQ(top.Format.nSamplesPerSec, 0x7FFF'FFFFu);
    EXPECT_EQ(top.Format.nAvgBytesPerSec, 0xFFFF'FFFEu);
}

// The process id has four different bytes, so a swapped order or a misplaced field cannot pass
// unnoticed.
TEST(WasapiActivationParams, AskForEverythingButOurOwnProcessTreeIn12Bytes) {
    const std::vector<std::uint8_t> expected = {
        0x01, 0x00, 0x00, 0x00,  // AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK
        0x78, 0x56, 0x34, 0x12,  // TargetProcessId
        0x01, 0x00, 0x00, 0x00,  // PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE
    };
    EXPECT_EQ(bytes_of(loopback_activation_params(0x12345678)), expected);
}

// The last field is what separates this from the exclusion above: 0 includes the target's tree
// where 1 leaves it out. The id has its top bit set, so it must be carried as an unsigned value.
TEST(WasapiActivationParams, AskForOneProcessTreeAloneIn12Bytes) {
    const std::vector<std::uint8_t> expected = {
        0x01, 0x00, 0x00, 0x00,  // AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK
        0x21, 0x43, 0x65, 0x87,  // TargetProcessId
        0x00, 0x00, 0x00, 0x00,  // PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE
    };
    EXPECT_EQ(bytes_of(application_activation_params(0x87654321)), expected);
}

// The sum of loopback 0x00020000, event callback 0x00040000, default-quality conversion 0x08000000
// and automatic PCM conversion 0x80000000.
TEST(WasapiStreamFlags, AreLoopbackEventCallbackAutoConvertAndDefaultQuality) {
    EXPECT_EQ(LOOPBACK_STREAM_FLAGS, 0x88060000u);
}

TEST(WasapiPacketFlags, MapEachBufferFlagOnItsOwn) {
    struct Case {
        DWORD bits;
        bool silent, discontinuity, timestamp;
    };
    // Each bit is tried alone, then all three together. The last row has a bit outside the three,
    // which must not set any field.
    for (const auto& c : std::vector<Case>{{0x0, false, false, false},
                                           {0x1, false, true, false},
                                           {0x2, true, false, false},
                                           {0x4, false, false, true},
                                           {0x7, true, true, true},
                                           {0x8, false, false, false}}) {
        const auto flags = packet_flags(c.bits);
        EXPECT_EQ(flags.silent, c.silent) << c.bits;
        EXPECT_EQ(flags.data_discontinuity, c.discontinuity) << c.bits;
        EXPECT_EQ(flags.timestamp_error, c.timestamp) << c.bits;
    }
}

TEST(WasapiErrorText, NamesTheCodeInHexWithTheSystemsTextOrTheAudioClientsName) {
    EXPECT_EQ(describe_hresult(AUDCLNT_E_UNSUPPORTED_FORMAT), "AUDCLNT_E_UNSUPPORTED_FORMAT (0x88890008)");
    EXPECT_EQ(describe_hresult(AUDCLNT_E_WRONG_ENDPOINT_TYPE), "AUDCLNT_E_WRONG_ENDPOINT_TYPE (0x88890003)");
    const auto not_found = describe_hresult(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // HRESULT_FROM_WIN32 puts the Win32 code 2 into the low word, giving 0x80070002.
    EXPECT_THAT(not_found, ::testing::EndsWith(" (0x80070002)"));
    EXPECT_THAT(not_found, ::testing::Not(::testing::HasSubstr("\n")));
    // The wording comes from the system and varies with its language, so the test asks just that
    // some text precedes the code.
    EXPECT_GT(not_found.size(), std::string(" (0x80070002)").size());
    // 0xA0001234 has the customer bit 0x20000000 set, which the system's own codes leave clear, so
    // there is no message to look up and the fallback text is used.
    EXPECT_EQ(describe_hresult(static_cast<HRESULT>(0xA0001234)), "Unknown error (0xA0001234)");
}

// The engine queues packets and signals an auto-reset event for each; signals that arrive together
// count once. Each capture cycle waits, then reads one packet.
TEST(WasapiWaitForPacket, ReadsEveryPacketOfABurstBeforeItWaitsAgain) {
    // The first FALSE makes the event auto-reset, so a successful wait consumes the signal; the
    // second starts it unsignalled.
    const HANDLE data_ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(data_ready, nullptr);
    std::deque<int> engine;
    const auto packet_pending = [&] { return !engine.empty(); };

    // Idle: no packet and no signal is a time-out.
    EXPECT_FALSE(wait_for_packet(data_ready, 50, packet_pending));

    // Two packets, two signals, before the capture thread gets to wait.
    engine = {1, 2};
    // With no wait in between, the second SetEvent changes nothing: the event holds one signal for
    // two packets.
    SetEvent(data_ready);
    SetEvent(data_ready);
    std::vector<int> read;
    for (int cycle = 0; cycle < 2; ++cycle) {
        // A wait on the event alone would succeed for the first packet and time out on the second.
        // Both cycles pass because a pending packet is enough to return without sleeping.
        ASSERT_TRUE(wait_for_packet(data_ready, 50, packet_pending)) << "packet " << cycle + 1 << " was left behind";
        read.push_back(engine.front());
        engine.pop_front();
    }
    EXPECT_EQ(read, (std::vector<int>{1, 2}));

    // Drained: the one stored signal wakes one empty cycle, then the wait sleeps again.
    EXPECT_TRUE(wait_for_packet(data_ready, 50, packet_pending));
    // The wait just above returned true with the queue empty, so true means "go and look" and
    // callers must cope with finding no packet. It used up the signal, which leaves this one to
    // time out.
    EXPECT_FALSE(wait_for_packet(data_ready, 50, packet_pending));
    CloseHandle(data_ready);
}

// Agile by the documented means: the free-threaded marshaler answers IMarshal for the handler.
TEST(WasapiActivationHandler, AggregatesTheFreeThreadedMarshaler) {
    // A single-threaded apartment is where agility matters: an object that is not agile would be
    // reached from other apartments through a proxy. The block below keeps every COM reference
    // inside the initialised period.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        // The new handler carries one reference, owned by this test and given back by the last
        // Release() in the block.
        auto* handler = new ActivationHandler();
        ASSERT_TRUE(handler->agile());
        ASSERT_NE(handler->done(), nullptr);

        IMarshal* marshal = nullptr;
        ASSERT_EQ(handler->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
        CLSID unmarshal_class{};
        EXPECT_EQ(marshal->GetUnmarshalClass(__uuidof(IActivateAudioInterfaceCompletionHandler), handler, MSHCTX_INPROC,
                                             nullptr, MSHLFLAGS_NORMAL, &unmarshal_class),
                  S_OK);
        IUnknown* reference = nullptr;  // a free-threaded marshaler of its own, for comparison
        ASSERT_EQ(CoCreateFreeThreadedMarshaler(nullptr, &reference), S_OK);
        IMarshal* reference_marshal = nullptr;
        ASSERT_EQ(reference->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&reference_marshal)), S_OK);
        CLSID free_threaded_class{};
        // The marshaler's class is taken from a standalone instance, so equality proves that the
        // handler's IMarshal really is the free-threaded one without writing its CLSID here. Both
        // calls ask for the in-process context.
        EXPECT_EQ(reference_marshal->GetUnmarshalClass(__uuidof(IUnknown), reference, MSHCTX_INPROC, nullptr,
                                                       MSHLFLAGS_NORMAL, &free_threaded_class),
                  S_OK);
        EXPECT_TRUE(IsEqualCLSID(unmarshal_class, free_threaded_class));
        reference_marshal->Release();
        reference->Release();

        // COM identity: every interface leads back to the handler's own IUnknown.
        IUnknown* identity = nullptr;
        // Asked through the marshaler and not the handler, since an aggregated inner object must
        // pass QueryInterface on to its outer one. An answer from the marshaler's own IUnknown
        // would break COM's identity rule.
        ASSERT_EQ(marshal->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(identity, static_cast<IUnknown*>(static_cast<IActivateAudioInterfaceCompletionHandler*>(handler)));
        IAgileObject* agile = nullptr;
        EXPECT_EQ(handler->QueryInterface(__uuidof(IAgileObject), reinterpret_cast<void**>(&agile)), S_OK);

        if (agile) agile->Release();
        identity->Release();
        marshal->Release();
        // Each successful QueryInterface added a reference and each was released above, so a count
        // other than 0 means that one was leaked or miscounted.
        EXPECT_EQ(handler->Release(), 0u);
    }
    CoUninitialize();
}

TEST(WasapiWindowsBuild, ProcessLoopbackNeedsWindows10Version2004) {
    struct Case {
        DWORD major, build;
        bool supported;
    };
    // 19040 and 19041 sit on either side of the limit. A major version above 10 passes whatever
    // its build, a lower one fails, and 0.0 counts as unsupported.
    for (const auto& c : std::vector<Case>{{10, 19041, true},
                                           {10, 19045, true},
                                           {10, 22631, true},
                                           {11, 0, true},
                                           {10, 19040, false},
                                           {10, 17763, false},
                                           {6, 9600, false},
                                           {0, 0, false}}) {
        const auto reason = process_loopback_unsupported(c.major, c.build);
        // The function returns a reason for refusing, so an empty result means that the system is
        // supported.
        EXPECT_EQ(!reason, c.supported) << c.major << "." << c.build;
        if (reason) {
            EXPECT_EQ(*reason, fmt::format("process loopback capture needs Windows 10 version 2004 (build 19041) or "
                                           "later; this system is Windows {} build {}",
                                           c.major, c.build));
        }
    }
}

TEST(WasapiActivationWait, EndsWithAnErrorWhenTheCompletionNeverComes) {
    // TRUE makes this a manual-reset event: once set it stays signalled, and waiting on it does
    // not clear it.
    const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(done, nullptr);
    const auto late = wait_for_activation(done, 50);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().report(), "the audio service did not complete the activation within 50 ms");
    SetEvent(done);
    EXPECT_TRUE(wait_for_activation(done, 50));
    CloseHandle(done);
    // Waiting on a null handle fails, and that must come back as an error and not be taken for a
    // completed activation.
    EXPECT_FALSE(wait_for_activation(nullptr, 50));  // a wait that cannot wait fails at once
}

// The capture thread needs no message pump: it is in the multithreaded apartment.
TEST(WasapiCaptureSource, PreparesTheThreadInTheMultithreadedApartment) {
    // COM apartments belong to a thread, so a fresh one is used: nothing an earlier test did on
    // the main thread can affect the result, and the apartment entered here does not leak into
    // later tests.
    std::thread([] {
        auto source = make_capture_source();
        ASSERT_TRUE(source->prepare_thread());
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_MTA);
    }).join();
}

// Wine has no process loopback: activation fails, as it does on Windows without it.
TEST(WasapiCaptureSource, AFailedActivationFailsCreatingTheClient) {
    OSVERSIONINFOW version{};
    // The size field tells the function which version of the structure it is filling, so it has to
    // be set before the call.
    version.dwOSVersionInfoSize = sizeof version;
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    // RtlGetVersion is exported by ntdll.dll and is fetched at run time. It reports the build
    // without the manifest-dependent adjustment that GetVersionEx makes.
    const auto get_version = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    ASSERT_TRUE(get_version && get_version(&version) == 0);
    // On an older build the capture would be refused for its version and fail before activating,
    // so the test would not exercise the failure it is about.
    ASSERT_GE(version.dwBuildNumber, PROCESS_LOOPBACK_MIN_BUILD)
        << "this Wine prefix is Windows build " << version.dwBuildNumber
        << ", which the capture refuses before it activates anything; make it 19041 or later "
           "(scripts/test does: winecfg /v win10 and CurrentBuildNumber 19045)";

    auto [sender, receiver] = audio_capture::make_packet_channel(32);
    auto source = make_capture_source();
    // Runs on the test's own thread and returns because creating the client fails, so no second
    // thread or stop signal is needed.
    const auto result = audio_capture::capture_loop(48000, sender, *source);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().report(), ::testing::StartsWith("Failed to create audio client\n\nCaused by:\n\t"));
    // The report has to end with an HRESULT in parentheses, the form that describe_hresult gives.
    EXPECT_THAT(result.error().report(), ::testing::AllOf(::testing::HasSubstr(" (0x"), ::testing::EndsWith(")")));
    // Rules out the version refusal, which would also be reported as a failure to create the
    // client.
    EXPECT_THAT(result.error().report(), ::testing::Not(::testing::HasSubstr("needs Windows 10")));
}

}  // namespace
}  // namespace zelvo::platform::wasapi
