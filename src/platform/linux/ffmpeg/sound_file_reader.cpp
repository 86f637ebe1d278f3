// Sound files read with libavformat and libavcodec: the first audio stream, decoded to planar float at
// the file's own rate and channel count. libswresample changes only the sample format, never the rate.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/ffmpeg/ffmpeg_handles.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace platform {

namespace {

using namespace ffmpeg;

// Above every rate sound is recorded at (DSD512 decodes at 2.8224 MHz). A header that claims more
// lies, and the resampler's filter grows with the rate: converting from 1.4 GHz takes it seconds
// and gigabytes to set up.
constexpr int kHighestRate = 4'000'000;

// The demuxer and decoder of one file's first audio stream.
class Decoder {
 public:
  explicit Decoder(const std::string& path) {
    silenceLogging();
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) throw AudioError("it is a directory");
    AVFormatContext* raw = nullptr;
    // "file:" keeps a path with a colon from being taken for another protocol.
    int result = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, nullptr);
    if (result < 0) throw AudioError(describe(result));
    format_.reset(raw);
    result = avformat_find_stream_info(raw, nullptr);
    if (result < 0) throw AudioError(describe(result));

    const AVStream* stream = nullptr;
    for (unsigned i = 0; i < raw->nb_streams && !stream; ++i)
      if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream = raw->streams[i];
    if (!stream) throw AudioError("the file holds no sound");
    stream_ = stream->index;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw AudioError("the file's sound is in a form that can't be decoded");

    codec_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    if (!codec_ || !packet_) throw AudioError(errorString(AVERROR(ENOMEM)));
    result = avcodec_parameters_to_context(codec_.get(), stream->codecpar);
    if (result < 0) throw AudioError(errorString(result));
    codec_->pkt_timebase = stream->time_base;
    result = avcodec_open2(codec_.get(), codec, nullptr);
    if (result < 0) throw AudioError(errorString(result));
    if (codec_->sample_rate <= 0 || codec_->ch_layout.nb_channels <= 0) throw AudioError("the file holds no sound");
    if (codec_->sample_rate > kHighestRate) throw AudioError("the file claims a sample rate no sound is recorded at");
    timeBase_ = stream->time_base;
    aac_ = stream->codecpar->codec_id == AV_CODEC_ID_AAC;
    if (stream->duration != AV_NOPTS_VALUE)
      headerFrames_ = av_rescale_q(stream->duration, stream->time_base, AVRational{1, codec_->sample_rate});
    else if (raw->duration != AV_NOPTS_VALUE)
      // AV_TIME_BASE_Q spelled out: the macro is a C compound literal, which clang warns of in C++.
      headerFrames_ = av_rescale_q(raw->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, codec_->sample_rate});
  }

  // The length the file's header claims, when it claims one; only an estimate.
  int64_t headerFrames() const { return headerFrames_; }

  const AVCodecContext& codec() const { return *codec_; }

  // The next decoded frame; false at the end. A cut-off or damaged stream ends where its decodable
  // part ends; damaged packets in between are skipped, as players do, whatever error the decoder
  // gives for them (not only AVERROR_INVALIDDATA: the AAC decoder has codes of its own). Only
  // running out of memory is an error.
  bool next(AVFrame* frame) {
    while (!finished_) {
      int result = avcodec_receive_frame(codec_.get(), frame);
      if (result == 0) {
        dropEndPadding(*frame);
        if (frame->nb_samples > 0) return true;
        av_frame_unref(frame);
        continue;
      }
      if (result == AVERROR_EOF) break;
      if (result == AVERROR(ENOMEM)) throw AudioError(errorString(result));
      if (result != AVERROR(EAGAIN)) continue;
      if (draining_) break;

      result = av_read_frame(format_.get(), packet_.get());
      if (result == AVERROR(ENOMEM)) throw AudioError(errorString(result));
      if (result < 0) {
        draining_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) result = avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (result == AVERROR(ENOMEM)) throw AudioError(errorString(result));
    }
    finished_ = true;
    return false;
  }

 private:
  // AAC is coded in whole frames of 1024 samples, so the last one is padded; an MPEG-4 file says
  // where the sound really ends in the duration of its last packet. (The priming before the start
  // is taken off by libavcodec already, from the edit list.)
  void dropEndPadding(AVFrame& frame) const {
    if (!aac_) return;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    const int64_t duration = frame.duration;
#else
    const int64_t duration = frame.pkt_duration;
#endif
    if (duration <= 0 || timeBase_.num <= 0 || timeBase_.den <= 0) return;
    const int64_t presented =
        av_rescale_q_rnd(duration, timeBase_, AVRational{1, codec_->sample_rate}, AV_ROUND_NEAR_INF);
    if (presented < frame.nb_samples) frame.nb_samples = int(presented);
  }

  static std::string describe(int code) {
    // A file that ends inside its header is as unreadable as one that never was a sound file.
    if (code == AVERROR_EOF) return errorString(AVERROR_INVALIDDATA);
    return errorString(code);
  }

  InputFormatPtr format_;
  CodecContextPtr codec_;
  PacketPtr packet_;
  int stream_ = -1;
  AVRational timeBase_{0, 1};
  bool aac_ = false;
  int64_t headerFrames_ = 0;
  bool draining_ = false;
  bool finished_ = false;
};

// The exact number of frames the file decodes to. Headers can't give it in general: decoders trim
// encoder delay and padding (mp3, AAC), and a cut-off file holds fewer frames than its header says.
int64_t countFrames(const std::string& path) {
  Decoder decoder(path);
  FramePtr frame(av_frame_alloc());
  if (!frame) throw AudioError(errorString(AVERROR(ENOMEM)));
  int64_t frames = 0;
  while (decoder.next(frame.get())) {
    frames += frame->nb_samples;
    av_frame_unref(frame.get());
  }
  return frames;
}

class FFmpegSoundFileReader final : public SoundFileReader {
 public:
  explicit FFmpegSoundFileReader(const std::string& path)
      : path_(path),
        decoder_(path),
        format_{double(decoder_.codec().sample_rate), uint32_t(decoder_.codec().ch_layout.nb_channels)},
        frame_(av_frame_alloc()),
        pending_(format_.channelCount) {
    if (!frame_) throw AudioError(errorString(AVERROR(ENOMEM)));
    if (av_channel_layout_copy(&layout_, &decoder_.codec().ch_layout) < 0)
      throw AudioError(errorString(AVERROR(ENOMEM)));
  }
  ~FFmpegSoundFileReader() override {
    av_channel_layout_uninit(&layout_);
    av_channel_layout_uninit(&resamplerLayout_);
  }
  FFmpegSoundFileReader(const FFmpegSoundFileReader&) = delete;
  FFmpegSoundFileReader& operator=(const FFmpegSoundFileReader&) = delete;

  const AudioFormat& processingFormat() const override { return format_; }

  int64_t length() override {
    if (!length_) {
      if (ended_) {
        length_ = delivered_ + int64_t(pendingFrames());
      } else {
        // Counted on a second handle, so reading here goes on where it was.
        try {
          length_ = countFrames(path_);
        } catch (const AudioError&) {
          // The file went away or changed since it was opened: the best left is its header.
          return std::max(decoder_.headerFrames(), delivered_ + int64_t(pendingFrames()));
        }
      }
    }
    return *length_;
  }

  void read(PCMBuffer& buffer, uint32_t frames) override {
    buffer.setFrameLength(0);
    if (!(buffer.format() == format_)) throw AudioError("the buffer is not in the file's processing format");
    const uint32_t wanted = std::min(frames, buffer.frameCapacity());
    uint32_t filled = 0;
    while (filled < wanted) {
      if (pendingFrames() == 0) {
        if (!decodeMore()) break;
        continue;
      }
      const uint32_t take = uint32_t(std::min<size_t>(wanted - filled, pendingFrames()));
      for (uint32_t c = 0; c < format_.channelCount; ++c)
        std::memcpy(buffer.floatChannelData(c) + filled, pending_[c].data() + pendingStart_, take * sizeof(float));
      pendingStart_ += take;
      filled += take;
    }
    buffer.setFrameLength(filled);
    delivered_ += filled;
  }

 private:
  size_t pendingFrames() const { return pending_[0].size() - pendingStart_; }

  // Decodes the next frame into the pending planes (they are empty when this is called).
  bool decodeMore() {
    if (ended_) return false;
    if (!decoder_.next(frame_.get())) {
      ended_ = true;
      return false;
    }
    struct Unref {
      AVFrame* frame;
      ~Unref() { av_frame_unref(frame); }
    } unref{frame_.get()};
    const AVFrame& frame = *frame_;
    if (frame.sample_rate != 0 && frame.sample_rate != int(format_.sampleRate))
      throw AudioError("the sound changes its sample rate midway");
    const int count = frame.nb_samples;
    pendingStart_ = 0;
    for (auto& plane : pending_) plane.resize(size_t(count));
    if (frame.format == AV_SAMPLE_FMT_FLTP && uint32_t(frame.ch_layout.nb_channels) == format_.channelCount) {
      for (uint32_t c = 0; c < format_.channelCount; ++c)
        std::memcpy(pending_[c].data(), frame.extended_data[c], size_t(count) * sizeof(float));
      return true;
    }
    std::vector<uint8_t*> planes(format_.channelCount);
    for (uint32_t c = 0; c < format_.channelCount; ++c) planes[c] = reinterpret_cast<uint8_t*>(pending_[c].data());
    const int converted =
        swr_convert(resamplerFor(frame), planes.data(), count, const_cast<const uint8_t**>(frame.extended_data), count);
    if (converted < 0) throw AudioError(errorString(converted));
    for (auto& plane : pending_) plane.resize(size_t(converted));
    return true;
  }

  // A sample-format converter for the frame's format and layout, made again only when they change.
  SwrContext* resamplerFor(const AVFrame& frame) {
    if (resampler_ && frame.format == resamplerFormat_ &&
        av_channel_layout_compare(&frame.ch_layout, &resamplerLayout_) == 0)
      return resampler_.get();
    resampler_.reset();
    av_channel_layout_uninit(&resamplerLayout_);
    SwrContext* raw = nullptr;
    const int rate = int(format_.sampleRate);
    // FFmpeg 5 declares the layouts non-const but only reads them.
    int result =
        swr_alloc_set_opts2(&raw, &layout_, AV_SAMPLE_FMT_FLTP, rate, const_cast<AVChannelLayout*>(&frame.ch_layout),
                            AVSampleFormat(frame.format), rate, 0, nullptr);
    ResamplerPtr resampler(raw);
    if (result >= 0) result = swr_init(resampler.get());
    if (result < 0) throw AudioError(errorString(result));
    if (av_channel_layout_copy(&resamplerLayout_, &frame.ch_layout) < 0) throw AudioError(errorString(AVERROR(ENOMEM)));
    resamplerFormat_ = frame.format;
    resampler_ = std::move(resampler);
    return resampler_.get();
  }

  std::string path_;
  Decoder decoder_;
  AudioFormat format_;
  AVChannelLayout layout_{};
  FramePtr frame_;
  ResamplerPtr resampler_;
  int resamplerFormat_ = -1;
  AVChannelLayout resamplerLayout_{};
  std::vector<std::vector<float>> pending_;
  size_t pendingStart_ = 0;
  int64_t delivered_ = 0;
  bool ended_ = false;
  std::optional<int64_t> length_;
};

}  // namespace

std::unique_ptr<SoundFileReader> openSoundFile(const std::string& path) {
  return std::make_unique<FFmpegSoundFileReader>(path);
}

}  // namespace platform
