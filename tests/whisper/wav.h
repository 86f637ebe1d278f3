#pragma once

// A small reader for the PCM WAV files the tests use: 16-bit or float, any channel count
// (mixed down), returned as mono float samples with their rate.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace whisper::test {

struct Wav {
    int rate = 0;
    std::vector<float> samples;
    double seconds() const { return rate ? static_cast<double>(samples.size()) / rate : 0; }
};

inline Wav readWav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v = 0;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error("not a WAV file: " + path.string());
    Wav wav;
    int format = 0, channels = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = u32(at + 4);
        const std::size_t body = at + 8, end = std::min<std::size_t>(body + size, bytes.size());
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            format = u16(body);
            channels = u16(body + 2);
            wav.rate = static_cast<int>(u32(body + 4));
            bits = u16(body + 14);
            if (format == 0xFFFE && size >= 26) format = u16(body + 24);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && channels > 0) {
            const std::size_t width = static_cast<std::size_t>(bits / 8) * channels;
            for (std::size_t p = body; p + width <= end; p += width) {
                float sum = 0;
                for (int c = 0; c < channels; ++c) {
                    if (format == 1 && bits == 16) {
                        std::int16_t s = 0;
                        std::memcpy(&s, bytes.data() + p + c * 2, 2);
                        sum += static_cast<float>(s) / 32768.0f;
                    } else if (format == 3 && bits == 32) {
                        float s = 0;
                        std::memcpy(&s, bytes.data() + p + c * 4, 4);
                        sum += s;
                    } else {
                        throw std::runtime_error("unsupported WAV sample format: " + path.string());
                    }
                }
                wav.samples.push_back(sum / static_cast<float>(channels));
            }
        }
        at = body + size + (size & 1);
    }
    if (wav.rate == 0) throw std::runtime_error("WAV file without format: " + path.string());
    return wav;
}

}  // namespace whisper::test
