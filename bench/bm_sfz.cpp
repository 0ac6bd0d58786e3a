// The SFZ synth's cost per voice: sustained voices of a looped sample at 48 kHz, rendered in
// 64- and 256-frame blocks, against a plain loop that reads as many voices with linear
// interpolation (Baseline). voices_per_core is how many such voices one core renders in real
// time; rtf_per_voice its inverse. The same voices against fluidsynth (sfzpeer: Baseline is
// fluidsynth with its 4-point interpolation, reverb and chorus off, playing the same sample
// from a minimal SoundFont written here, one MIDI channel per voice so that none is released).
// Then the load time of a bank of many samples, against opening each file and reading its head
// with libsndfile directly (Baseline).
#include "engine/sfz/synth.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sndfile.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sorvel::sfz::Synth;

// The files' rate differs from the output rate, so even a voice at the root key is resampled, at
// 44100 / 48000 = 0.91875 file frames per output frame.
constexpr double kOutputRate = 48000.0;
constexpr int kFileRate = 44100;
constexpr unsigned kSeed = 1234567;
// Two velocity layers of 128 keys. The key and layer arithmetic in Fixture fits this count: files
// past 256 would repeat keys within the upper layer.
constexpr int kBankFiles = 256;
constexpr std::uint32_t kBankFileFrames = 22050;

// The benchmark's files, written once per process into a temporary folder.
struct Fixture {
    std::string dir;
    std::vector<float> noise; // the voices' sample, also read by the baseline

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "sorvel_bm_sfz_XXXXXX").string();
        // mkdtemp fills in the X characters in place, so pattern holds the real folder name once
        // it returns.
        dir = mkdtemp(pattern.data()) ? pattern : std::string();
        std::mt19937 rng(kSeed);
        std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
        noise.resize(kFileRate * 2);
        for (float& v : noise)
            v = uniform(rng);
        write(dir + "/noise.wav", noise);
        write_soundfont(dir + "/noise.sf2", noise);
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before a benchmark loads it. The bank stream below closes when the constructor
        // returns.
        std::ofstream(dir + "/voices.sfz")
            << "<region> sample=noise.wav loop_mode=loop_continuous pitch_keycenter=60\n";
        std::ofstream bank(dir + "/bank.sfz");
        std::vector<float> tone(kBankFileFrames);
        for (int i = 0; i < kBankFiles; ++i) {
            // The phase step grows with the file number, so the files differ in content. The last
            // one steps 0.01 * 256 = 2.56 radians per frame, still below pi and so free of
            // aliasing.
            for (std::uint32_t j = 0; j < kBankFileFrames; ++j)
                tone[j] = 0.5f * std::sin(0.01f * (i + 1) * static_cast<float>(j));
            const std::string name = "s" + std::to_string(i) + ".wav";
            write(dir + "/" + name, tone);
            // No two regions share both key and velocity range: file 2 gets key 2 at velocities 1
            // to 63, file 130 gets key 2 at 64 to 127.
            bank << "<region> sample=" << name << " key=" << i % 128
                 << " lovel=" << (i < 128 ? 1 : 64) << " hivel=" << (i < 128 ? 63 : 127) << "\n";
        }
    }
    ~Fixture() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static void write(const std::string& path, const std::vector<float>& data) {
        SF_INFO info{};
        info.channels = 1;
        info.samplerate = kFileRate;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size()));
        sf_close(f);
    }
    // A SoundFont 2 bank of one preset, one instrument and one mono 16-bit sample looped whole,
    // its root key 60: the smallest bank fluidsynth plays.
    static void write_soundfont(const std::string& path, const std::vector<float>& data) {
        // Counts the real frames only. It becomes both the sample's end and its loop end, so the
        // zero padding appended below is never part of the loop.
        const auto frames = static_cast<std::uint32_t>(data.size());
        std::string smpl;
        // Going through int16_t keeps the two's complement bits of negative values: -0.5 scales to
        // -16383.5, rounds to -16384 and is stored as the bytes 00 C0.
        for (float v : data)
            u16(smpl,
                static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(v * 32767.0f))));
        smpl.append(2 * 46, '\0'); // the zero frames every sample is followed by

        // The tables refer to each other by index, and a record's range ends where the next
        // record's begins. That is why each table needs a terminal record after its real ones.
        std::string ifil, phdr, pbag, pgen, inst, ibag, igen, shdr;
        u16(ifil, 2);
        u16(ifil, 1);
        // Appends one 38-byte preset record: 20 for the name, three 16-bit fields, then 12 zero
        // bytes. Readers derive the record count from the chunk size, so the length must be exact.
        const auto header = [&](const char* name, std::uint16_t bag) {
            name20(phdr, name);
            u16(phdr, 0); // preset
            u16(phdr, 0); // bank
            u16(phdr, bag);
            phdr.append(12, '\0'); // library, genre, morphology
        };
        // The preset owns the zones from 0 up to the next header's index 1, which is one zone.
        header("noise", 0);
        header("EOP", 1);
        // Each record is a first generator index and a first modulator index. Zone 0 thus owns
        // generator 0 alone, and no modulators.
        for (std::uint16_t gen : {0, 1}) {
            u16(pbag, gen);
            u16(pbag, 0);
        }
        for (std::uint16_t v : {41, 0, 0, 0}) // instrument 0, then the terminal record
            u16(pgen, v);
        name20(inst, "noise");
        u16(inst, 0);
        name20(inst, "EOI");
        u16(inst, 1);
        // The instrument's zone starts at generator 0 and the terminal zone at 2, so it owns two
        // generators. Adding one to igen means raising the 2 here.
        for (std::uint16_t gen : {0, 2}) {
            u16(ibag, gen);
            u16(ibag, 0);
        }
        // Pairs of generator number and amount. The sample reference closes its zone, so the loop
        // mode has to come before it.
        for (std::uint16_t v : {54, 1, 53, 0, 0, 0}) // loop continuously; sample 0; terminal
            u16(igen, v);
        // Appends one 46-byte sample record. The five 32-bit values are start, end, loop start,
        // loop end and rate, so passing end twice loops the sample from its first frame to its
        // last.
        const auto sample = [&](const char* name, std::uint32_t end, std::uint32_t rate,
                                std::uint8_t key, std::uint16_t type) {
            name20(shdr, name);
            for (std::uint32_t v : {0u, end, 0u, end, rate})
                u32(shdr, v);
            shdr.push_back(static_cast<char>(key));
            shdr.push_back('\0'); // pitch correction
            u16(shdr, 0);         // link
            u16(shdr, type);
        };
        sample("noise", frames, kFileRate, 60, 1);
        sample("EOS", 0, 0, 0, 0);
        const std::string terminal_mod(10, '\0');

        // The explicit lengths 8 and 6 take in the terminating zero of each text, which also makes
        // both chunk bodies even.
        const std::string body =
            "sfbk" +
            list("INFO", chunk("ifil", ifil) + chunk("isng", std::string("EMU8000", 8)) +
                             chunk("INAM", std::string("bench", 6))) +
            list("sdta", chunk("smpl", smpl)) +
            list("pdta", chunk("phdr", phdr) + chunk("pbag", pbag) + chunk("pmod", terminal_mod) +
                             chunk("pgen", pgen) + chunk("inst", inst) + chunk("ibag", ibag) +
                             chunk("imod", terminal_mod) + chunk("igen", igen) +
                             chunk("shdr", shdr));
        std::ofstream(path, std::ios::binary) << chunk("RIFF", body);
    }
    // Writes the low byte first whatever the host's byte order, as RIFF files require.
    static void u16(std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xff));
        s.push_back(static_cast<char>(v >> 8));
    }
    // Low half first, so 88200 (0x00015888) becomes the bytes 88 58 01 00.
    static void u32(std::string& s, std::uint32_t v) {
        u16(s, static_cast<std::uint16_t>(v & 0xffff));
        u16(s, static_cast<std::uint16_t>(v >> 16));
    }
    // Copies at most 19 characters into a zeroed field, so the name stays terminated and the
    // record length stays fixed.
    static void name20(std::string& s, const char* name) {
        char field[20] = {};
        std::strncpy(field, name, sizeof field - 1);
        s.append(field, sizeof field);
    }
    // The stored size leaves out the padding byte: a 5-byte body records size 5 but takes 4 + 4 +
    // 5 + 1 = 14 bytes.
    static std::string chunk(const char* id, const std::string& body) {
        std::string s(id, 4);
        u32(s, static_cast<std::uint32_t>(body.size()));
        s += body;
        if (body.size() % 2)
            s.push_back('\0');
        return s;
    }
    static std::string list(const char* type, const std::string& body) {
        return chunk("LIST", std::string(type, 4) + body);
    }
};

// Built on the first call and removed at normal process exit, so the benchmarks share one set of
// files.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Gives notes 54 to 66, with voice 13 back at 54. Larger voice counts therefore repeat notes.
int note_of_voice(int v) {
    return 54 + v % 13; // around the centre, so the voices read at different rates
}

// The rate counter multiplies by the iterations and divides by the measured time. With 256 frames
// and 64 voices an iteration yields 0.341 voice-seconds; if it takes 1 ms, voices_per_core is 341
// and rtf_per_voice about 0.0029.
void set_voice_counters(benchmark::State& state, int voices, int frames) {
    const double audio_seconds = frames / kOutputRate * voices;
    state.counters["voices_per_core"] =
        benchmark::Counter(audio_seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rtf_per_voice"] = benchmark::Counter(
        audio_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_sfz_Baseline(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const int voices = static_cast<int>(state.range(1));
    const std::vector<float>& src = fixture().noise;
    const double length = static_cast<double>(src.size());
    std::vector<double> position(voices, 0.0), increment(voices);
    // File frames per output frame: 0.919 for note 60, about 1.299 for note 66.
    for (int v = 0; v < voices; ++v)
        increment[v] = std::exp2((note_of_voice(v) - 60) / 12.0) * kFileRate / kOutputRate;
    std::vector<float> left(frames), right(frames);
    for (auto _ : state) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        for (int v = 0; v < voices; ++v) {
            double pos = position[v];
            for (int j = 0; j < frames; ++j) {
                const auto i = static_cast<std::size_t>(pos);
                const auto frac = static_cast<float>(pos - static_cast<double>(i));
                // The last frame interpolates towards frame 0, which joins the loop's ends and
                // keeps the read in bounds.
                const float a = src[i], b = src[i + 1 < src.size() ? i + 1 : 0];
                const float s = a + (b - a) * frac;
                left[j] += s;
                right[j] += s;
                pos += increment[v];
                // One subtraction is enough because a step is far shorter than the sample.
                // Subtracting instead of resetting keeps the fractional position across the loop
                // point.
                if (pos >= length)
                    pos -= length;
            }
            // Carried into the next block, so a voice reads on through the sample instead of
            // repeating its opening frames.
            position[v] = pos;
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    set_voice_counters(state, voices, frames);
}
BENCHMARK(BM_sfz_Baseline)->ArgsProduct({{64, 256}, {64, 256}});

void BM_sfz_Synth(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const int voices = static_cast<int>(state.range(1));
    Synth synth(voices);
    synth.set_sample_rate(static_cast<float>(kOutputRate));
    synth.set_samples_per_block(frames);
    synth.set_ram_loading(true); // sustained voices never wait for the loader
    if (!synth.load_file(fixture().dir + "/voices.sfz")) {
        state.SkipWithError("bank did not load");
        return;
    }
    for (int v = 0; v < voices; ++v)
        synth.note_on(0, note_of_voice(v), 100);
    std::vector<float> left(frames), right(frames);
    float* channels[2] = {left.data(), right.data()};
    // This untimed render takes the cost of starting the voices out of the measurement.
    synth.render(channels, 2, frames);
    // The counters assume the requested number of voices, so a missing one would make the result
    // look better than it is.
    if (synth.num_active_voices() != voices) {
        state.SkipWithError("voices did not start");
        return;
    }
    for (auto _ : state) {
        synth.render(channels, 2, frames);
        benchmark::DoNotOptimize(left.data());
    }
    set_voice_counters(state, voices, frames);
}
BENCHMARK(BM_sfz_Synth)->ArgsProduct({{64, 256}, {64, 256}});

// fluidsynth playing the voices of BM_sfz_Synth, each on a MIDI channel of its own.
void BM_sfzpeer_Baseline(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const int voices = static_cast<int>(state.range(1));
    // A null handler discards messages of that level; errors are still reported.
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", kOutputRate);
    fluid_settings_setint(settings, "synth.polyphony", voices);
    // Voice v plays on channel v, so this must be at least the largest voice count registered
    // below.
    fluid_settings_setint(settings, "synth.midi-channels", 256);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_synth_t* synth = new_fluid_synth(settings);
    const int font = fluid_synth_sfload(synth, (fixture().dir + "/noise.sf2").c_str(), 1);
    // Channel -1 applies the method to all channels.
    fluid_synth_set_interp_method(synth, -1, FLUID_INTERP_4THORDER);
    for (int v = 0; v < voices; ++v) {
        fluid_synth_program_select(synth, v, font, 0, 0);
        fluid_synth_noteon(synth, v, note_of_voice(v), 100);
    }
    std::vector<float> left(frames), right(frames);
    fluid_synth_write_float(synth, frames, left.data(), 0, 1, right.data(), 0, 1);
    // A failed font load is caught here, not earlier. The branch avoids an early return so that
    // both deletes below still run.
    if (font < 0 || fluid_synth_get_active_voice_count(synth) != voices) {
        state.SkipWithError("fluidsynth voices did not start");
    } else {
        for (auto _ : state) {
            fluid_synth_write_float(synth, frames, left.data(), 0, 1, right.data(), 0, 1);
            benchmark::DoNotOptimize(left.data());
        }
        set_voice_counters(state, voices, frames);
    }
    // The synth goes first because it was created from the settings and may still use them.
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
}
BENCHMARK(BM_sfzpeer_Baseline)->ArgsProduct({{64, 256}, {64, 256}});

// The synth's voices as in BM_sfz_Synth, named for the comparison with fluidsynth.
void BM_sfzpeer_Synth(benchmark::State& state) {
    BM_sfz_Synth(state);
}
BENCHMARK(BM_sfzpeer_Synth)->ArgsProduct({{64, 256}, {64, 256}});

void BM_sfzload_Baseline(benchmark::State& state) {
    // The read below counts frames, so the buffer's size equals its frame count only because the
    // files are mono.
    std::vector<float> head(Synth::kDefaultSamplesPerBlock * 8);
    for (auto _ : state) {
        for (int i = 0; i < kBankFiles; ++i) {
            // libsndfile needs a zeroed format field when opening for reading, hence a fresh
            // struct per file.
            SF_INFO info{};
            const std::string path = fixture().dir + "/s" + std::to_string(i) + ".wav";
            SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
            benchmark::DoNotOptimize(
                sf_readf_float(f, head.data(), static_cast<sf_count_t>(head.size())));
            sf_close(f);
        }
    }
    state.counters["files"] = kBankFiles;
}
// The argument only labels the result; the function doesn't read it.
BENCHMARK(BM_sfzload_Baseline)->Arg(kBankFiles)->Unit(benchmark::kMillisecond);

void BM_sfzload_Synth(benchmark::State& state) {
    // Constructed once outside the loop, so the timing covers loading and dropping instruments,
    // not building a synth.
    Synth synth;
    const std::string bank = fixture().dir + "/bank.sfz";
    for (auto _ : state) {
        // Each load first drops the previous instrument, whose buffers then leave the cache.
        if (!synth.load_file(bank) || synth.num_regions() != kBankFiles) {
            state.SkipWithError("bank did not load");
            return;
        }
    }
    state.counters["files"] = kBankFiles;
}
BENCHMARK(BM_sfzload_Synth)->Arg(kBankFiles)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
