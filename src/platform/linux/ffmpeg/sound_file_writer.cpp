// AAC files written with libavcodec's own encoder and libavformat. Buffers of any size are re-chunked
// through a sample FIFO to the encoder's frame size. MPEG-4 files are written as fragments of about a
// second, each pushed to the kernel as soon as it is complete, so a recording survives the process
// being killed: everything up to about a second before stays decodable. A recording closed normally
// is then made one ordinary MPEG-4 file with the exact length. What a full disk won't take is held
// (about a minute at most) and written once there is room; what can't be held is left out, counted.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/ffmpeg/ffmpeg_handles.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace platform {

namespace {

using namespace ffmpeg;

// Far larger than a fragment (about 3 KB a second at 24 kbit/s), so one flush is one whole fragment.
constexpr int kIOBufferSize = 256 * 1024;

// The most sound held back while the disk won't take it (about 180 KB at 24 kbit/s).
constexpr double kMostHeldSeconds = 60;

// The description of a failed write, as the user reads it.
std::string writeFailure(int error) { return error == ENOSPC ? "the disk is full" : errorString(AVERROR(error)); }

// A file descriptor of its own, closed with it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int operator*() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The file under the muxer's I/O. A recording's bytes reach the disk only in whole pieces (a
// fragment, or what the container wrote for one packet). A piece the disk won't take (it is full)
// is held, with the pieces after it, and written when there is room again; the file is cut back to
// the end of the last whole piece meanwhile, so it stays playable, and what is held follows it
// cleanly. Bytes that are not a recording's (`holding` off) go straight to the file.
struct FileSink {
  struct Piece {
    std::vector<uint8_t> bytes;
    int64_t samples = 0;  // of sound the piece holds
  };

  int fd = -1;
  bool holding = true;
  std::vector<uint8_t> piece;  // handed over since the last commit
  std::deque<Piece> held;      // whole pieces not yet on the disk, oldest first
  int64_t heldBytes = 0;
  int64_t heldSamples = 0;
  int64_t carried = 0;   // samples committed in pieces without bytes: the container still had them
  off_t written = 0;     // the end of what is on the disk
  off_t position = 0;    // where the muxer writes, as if everything held were on the disk
  int failure = 0;       // errno of the last write that failed; 0 once everything is on the disk
  int firstFailure = 0;  // errno of the first write that ever failed

  FileSink() = default;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() {
    if (fd >= 0) ::close(fd);
  }

  off_t end() const { return written + off_t(heldBytes) + off_t(piece.size()); }

  void fail(int error) {
    failure = error;
    if (firstFailure == 0) firstFailure = error;
  }

  // Writes all of `size` bytes at `offset`; false with `failure` set when the disk takes less.
  bool writeAt(const uint8_t* data, size_t size, off_t offset) {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::pwrite(fd, data + done, size - done, offset + off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(n < 0 ? errno : ENOSPC);
        return false;
      }
      done += size_t(n);
    }
    return true;
  }

  static int write(void* opaque, uint8_t* data, int size) {
    auto& sink = *static_cast<FileSink*>(opaque);
    if (sink.holding && sink.position == sink.end()) {
      sink.piece.insert(sink.piece.end(), data, data + size);
    } else {
      // Straight to the file: bytes that are not held, or a container going back over what is on
      // the disk to complete its header (seek() let it only once nothing was held).
      if (!sink.writeAt(data, size_t(size), sink.position)) return AVERROR(sink.failure);
      sink.written = std::max(sink.written, sink.position + off_t(size));
    }
    sink.position += size;
    return size;
  }

  // For containers that go back to complete their header: only over what is on the disk.
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto& sink = *static_cast<FileSink*>(opaque);
    if (whence & AVSEEK_SIZE) return sink.end();
    sink.commit(0);
    if (!sink.held.empty()) return AVERROR(sink.failure);
    int64_t target = offset;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: break;
      case SEEK_CUR: target += sink.position; break;
      case SEEK_END: target += sink.end(); break;
      default: return AVERROR(EINVAL);
    }
    if (target < 0 || target > sink.end()) return AVERROR(EINVAL);
    sink.position = off_t(target);
    return target;
  }

  // What the muxer handed over since the last commit, holding `samples` of sound, is one whole
  // piece: it goes to the disk after those held before it.
  void commit(int64_t samples) {
    carried += samples;
    if (!piece.empty()) {
      heldBytes += int64_t(piece.size());
      heldSamples += carried;
      held.push_back(Piece{std::move(piece), carried});
      piece = {};
      carried = 0;
    }
    retry();
  }

  // Writes the held pieces in order, as many as the disk takes. A piece it takes only in part is
  // cut off again, so that the file ends where a whole piece ends.
  void retry() {
    if (held.empty()) return;
    while (!held.empty()) {
      Piece& next = held.front();
      if (!writeAt(next.bytes.data(), next.bytes.size(), written)) {
        // Nothing to do if even the cut fails: the next write goes over the same bytes.
        (void)!::ftruncate(fd, written);
        return;
      }
      written += off_t(next.bytes.size());
      heldBytes -= int64_t(next.bytes.size());
      heldSamples -= next.samples;
      held.pop_front();
    }
    failure = 0;
  }

  // The held pieces will never be written (the file is closing): the samples in them.
  int64_t abandon() {
    const int64_t samples = heldSamples + carried;
    held.clear();
    heldBytes = heldSamples = carried = 0;
    position = written;
    return samples;
  }
};

// The file under the demuxer's I/O when a recording is read back.
struct FileSource {
  int fd = -1;

  FileSource() = default;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() {
    if (fd >= 0) ::close(fd);
  }

  static int read(void* opaque, uint8_t* data, int size) {
    const auto& source = *static_cast<FileSource*>(opaque);
    for (;;) {
      const ssize_t n = ::read(source.fd, data, size_t(size));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      return n == 0 ? AVERROR_EOF : int(n);
    }
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    const auto& source = *static_cast<FileSource*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat info {};
      return ::fstat(source.fd, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
    }
    const off_t target = ::lseek(source.fd, offset, whence & ~AVSEEK_FORCE);
    return target < 0 ? AVERROR(errno) : int64_t(target);
  }
};

// A container writing into a file of its own through a FileSink.
class Output {
 public:
  // Writes into `fd`, which it owns from here on; `seekable` lets the container go back to its
  // header; `holding` keeps what the disk won't take for later (a recording's sink).
  Output(int fd, const AVOutputFormat* container, bool seekable, bool holding) {
    sink_.fd = fd;
    sink_.holding = holding;
    AVFormatContext* raw = nullptr;
    const int result = avformat_alloc_output_context2(&raw, container, nullptr, nullptr);
    format_.reset(raw);
    if (result < 0 || !format_) throw AudioError(errorString(result < 0 ? result : AVERROR(ENOMEM)));
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIOBufferSize));
    if (!buffer) throw AudioError(errorString(AVERROR(ENOMEM)));
    io_.reset(avio_alloc_context(buffer, kIOBufferSize, 1, &sink_, nullptr, &FileSink::write,
                                 seekable ? &FileSink::seek : nullptr));
    if (!io_) {
      av_free(buffer);
      throw AudioError(errorString(AVERROR(ENOMEM)));
    }
    format_->pb = io_.get();
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Flushed only by commit(), so that what reaches the file is whole pieces (FFmpeg would
    // otherwise flush a non-seekable output after every packet).
    format_->flush_packets = 0;
  }

  AVFormatContext* format() const { return format_.get(); }

  AVStream* addStream() {
    AVStream* stream = avformat_new_stream(format_.get(), nullptr);
    if (!stream) throw AudioError(errorString(AVERROR(ENOMEM)));
    return stream;
  }

  void writeHeader(Options& options) {
    const int result = avformat_write_header(format_.get(), options.address());
    if (result < 0) throw AudioError(errorString(result));
    commit(0);
  }

  void writePacket(AVPacket* packet) {
    const int result = av_interleaved_write_frame(format_.get(), packet);
    if (result < 0) throw AudioError(errorString(result));
  }

  // Ends a fragment of a fragmented file here.
  void flushFragment() {
    const int result = av_write_frame(format_.get(), nullptr);
    if (result < 0) throw AudioError(errorString(result));
  }

  // `samples`: of the sound the container still held (a last fragment).
  void writeTrailer(int64_t samples = 0) {
    const int result = av_write_trailer(format_.get());
    if (result < 0) throw AudioError(errorString(result));
    commit(samples);
  }

  // Hands what the muxer has written, with the samples of sound it was given since the last
  // commit, to the disk; held when the disk won't take it, and then a failure of a sink that
  // holds nothing.
  void commit(int64_t samples) {
    avio_flush(io_.get());
    sink_.commit(samples);
    if (!sink_.holding && sink_.failure != 0) throw AudioError(writeFailure(sink_.failure));
  }

  bool holdingAny() const { return !sink_.held.empty(); }
  int64_t heldSamples() const { return sink_.heldSamples; }
  // The errno of the last failed write, while something is held; 0 otherwise.
  int failure() const { return sink_.held.empty() ? 0 : sink_.failure; }
  int firstFailure() const { return sink_.firstFailure; }
  int64_t abandonHeld() { return sink_.abandon(); }

  void closeFile() {
    const int fd = sink_.fd;
    sink_.fd = -1;
    if (fd >= 0 && ::close(fd) != 0) throw AudioError(errorString(AVERROR(errno)));
  }

 private:
  // Freed in this order: the container, its I/O, then the file.
  FileSink sink_;
  IOContextPtr io_;
  OutputFormatPtr format_;
};

bool isMpeg4(const AVOutputFormat* container) {
  for (std::string_view name : {"mp4", "mov", "ipod", "3gp", "3g2"})
    if (name == container->name) return true;
  return false;
}

const AVOutputFormat* mpeg4Audio() { return av_guess_format("ipod", nullptr, nullptr); }

// The container the file name's extension names, if it says it can hold AAC; MPEG-4 audio otherwise.
// WAV takes AAC when writing but FFmpeg can't read it back, so it counts as one that can't.
const AVOutputFormat* chooseContainer(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const AVOutputFormat* guessed = av_guess_format(nullptr, name.c_str(), nullptr);
  if (guessed && avformat_query_codec(guessed, AV_CODEC_ID_AAC, FF_COMPLIANCE_NORMAL) == 1 &&
      std::string_view(guessed->name) != "wav")
    return guessed;
  return mpeg4Audio();
}

int discard(void*, uint8_t*, int size) { return size; }

// Whether the container really writes this encoder's stream: some list AAC among their codecs and
// refuse it only when the header is written (CAF: "not yet implemented"). Tried on no file.
bool writesStream(const AVOutputFormat* container, const AVCodecContext& codec) {
  IOContextPtr io;  // freed after the container
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, container, nullptr, nullptr) < 0 || !raw) return false;
  OutputFormatPtr format(raw);
  AVStream* stream = avformat_new_stream(raw, nullptr);
  if (!stream || avcodec_parameters_from_context(stream->codecpar, &codec) < 0) return false;
  stream->time_base = codec.time_base;
  constexpr int kSize = 4096;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kSize));
  if (!buffer) return false;
  io.reset(avio_alloc_context(buffer, kSize, 1, nullptr, nullptr, &discard, nullptr));
  if (!io) {
    av_free(buffer);
    return false;
  }
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_write_header(raw, nullptr) < 0) return false;
  av_write_trailer(raw);
  return true;
}

// Where a recording lies and which file it is, so that its finished copy only ever replaces that
// same file, never what a link or someone else has put at its name since.
struct Location {
  std::filesystem::path path;  // every link resolved
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
};

std::optional<Location> locate(const std::string& path, int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::error_code failed;
  std::filesystem::path resolved = std::filesystem::canonical(path, failed);
  if (failed) return std::nullopt;
  return Location{std::move(resolved), info.st_dev, info.st_ino, info.st_mode};
}

bool wholePositiveRate(double rate) {
  return std::isfinite(rate) && rate >= 1 && rate <= INT_MAX && rate == std::floor(rate);
}

// Makes a finished fragmented recording one ordinary MPEG-4 file, whose edit list hides the encoder's
// priming, so players and probes see the exact length (FFmpeg ignores edit lists in fragmented files).
// It is written beside the recording, in a file of a fresh name that no one can have put there
// first, and renamed over it: a crash in between leaves the fragments as they were. A recording
// without a single packet stays as its fragments too: an ordinary file would drop the empty track,
// where the fragments keep it. False when it can't be done; the fragmented file is complete and
// playable then.
bool unfragment(const Location& recording, const AVOutputFormat* container, int64_t primingSamples,
                int64_t recordedSamples) {
  FileSource source;
  source.fd = ::open(recording.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (source.fd < 0 || ::fstat(source.fd, &info) != 0 || info.st_dev != recording.device ||
      info.st_ino != recording.inode)
    return false;
  std::string partial = recording.path.string() + ".finishing-XXXXXX";
  bool created = false;
  try {
    constexpr int kSize = 64 * 1024;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kSize));
    if (!buffer) return false;
    IOContextPtr io(avio_alloc_context(buffer, kSize, 0, &source, &FileSource::read, nullptr, &FileSource::seek));
    if (!io) {
      av_free(buffer);
      return false;
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return false;
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0) return false;  // frees `raw`
    InputFormatPtr input(raw);
    if (input->nb_streams != 1 || input->streams[0]->codecpar->sample_rate <= 0) return false;
    const AVStream* from = input->streams[0];
    PacketPtr packet(av_packet_alloc());
    PacketPtr next(av_packet_alloc());
    if (!packet || !next) return false;
    int result = av_read_frame(input.get(), next.get());
    if (result == AVERROR_EOF) return true;
    if (result < 0) return false;
    {
      // O_CREAT|O_EXCL: a link or file planted at the name makes this fail, and nothing is followed.
      const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
      if (fd < 0) return false;
      created = true;
      Output output(fd, container, true, false);
      if (::fchmod(fd, recording.mode & 07777) != 0) throw AudioError("mode");
      AVStream* to = output.addStream();
      if (avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) throw AudioError("parameters");
      to->codecpar->codec_tag = 0;
      to->time_base = from->time_base;
      Options options;
      output.writeHeader(options);
      const AVRational samples{1, from->codecpar->sample_rate};
      const int64_t priming = av_rescale_q(primingSamples, samples, from->time_base);
      const int64_t end = av_rescale_q(primingSamples + recordedSamples, samples, from->time_base);
      // Each packet is written once the next is known, so the last can be given the duration that
      // ends the sound where the recording ended (the demuxer gives it a whole frame's).
      int64_t origin = AV_NOPTS_VALUE;
      bool holding = false;
      auto write = [&](bool last) {
        if (last) packet->duration = std::max<int64_t>(1, origin + end - packet->dts);
        // The priming packet goes before zero, where the edit list leaves it out.
        packet->pts -= origin + priming;
        packet->dts -= origin + priming;
        packet->stream_index = 0;
        av_packet_rescale_ts(packet.get(), from->time_base, to->time_base);
        output.writePacket(packet.get());
      };
      for (; result >= 0; result = av_read_frame(input.get(), next.get())) {
        if (origin == AV_NOPTS_VALUE) origin = next->dts;
        if (holding) write(false);
        std::swap(packet, next);
        holding = true;
      }
      if (holding) write(true);
      // Anything short of the whole recording must not replace it.
      if (result != AVERROR_EOF) throw AudioError(errorString(result));
      output.writeTrailer();
      output.closeFile();
    }
    // Replaces the name's entry itself; a link put there since would be replaced, not followed.
    if (std::rename(partial.c_str(), recording.path.c_str()) != 0) throw AudioError("rename");
    return true;
  } catch (const AudioError&) {
    if (created) ::unlink(partial.c_str());
    return false;
  }
}

class AacFileWriter final : public SoundFileWriter {
 public:
  AacFileWriter(const std::string& path, const SoundFileSettings& settings, const AudioFormat& bufferFormat)
      : bufferFormat_(bufferFormat), encoderFormat_{settings.sampleRate, settings.channelCount} {
    if (settings.formatID != fourCC("aac ")) throw AudioError("only AAC sound can be written");
    if (!wholePositiveRate(settings.sampleRate) || settings.channelCount == 0 || settings.channelCount > 8)
      throw AudioError("AAC can't be written at this rate or channel count");
    if (!(bufferFormat_ == encoderFormat_)) {
      converter_ = makeConverter(bufferFormat_, encoderFormat_);
      if (!converter_) throw AudioError("the sound can't be converted for the file");
      converter_->setDownmix(true);
    }
    container_ = chooseContainer(path);
    openEncoder(settings);
    if (!fragmented() && !writesStream(container_, *codec_)) {
      container_ = mpeg4Audio();
      openEncoder(settings);  // again: whether it writes a global header follows the container
    }
    openContainer(path);
  }

  void write(const PCMBuffer& buffer) override {
    if (closed_) throw AudioError("the file is already closed");
    if (!(buffer.format() == bufferFormat_))
      throw AudioError("the buffer is not in the format the file was opened for");
    if (converter_) {
      convert(&buffer);
    } else {
      queue(buffer);
    }
    while (av_audio_fifo_size(fifo_.get()) >= frameSize_) encodeFrame(frameSize_);
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // Every step is tried, so that one failure still leaves as complete a file as can be had.
    std::optional<AudioError> failure;
    auto attempt = [&](auto&& step) {
      try {
        step();
      } catch (const AudioError& error) {
        if (!failure) failure = error;
      }
    };
    if (converter_) attempt([&] { convert(nullptr); });
    attempt([&] {
      while (av_audio_fifo_size(fifo_.get()) > 0) encodeFrame(std::min(av_audio_fifo_size(fifo_.get()), frameSize_));
    });
    attempt([&] { send(nullptr); });
    attempt([&] { output_->writeTrailer(std::exchange(fragmentSamples_, 0)); });
    // What the disk still won't take is lost; the file ends with the last piece it took.
    if (output_->holdingAny()) lost_ += output_->abandonHeld();
    attempt([&] { output_->closeFile(); });
    if (!failure && location_) unfragment(*location_, container_, codec_->initial_padding, samples_ - lost_);
    lock_.reset();
    if (failure) throw *failure;
  }

  std::optional<std::string> takeFailure() override {
    if (told_ || !output_ || output_->firstFailure() == 0) return std::nullopt;
    told_ = true;
    return writeFailure(output_->firstFailure());
  }

  int64_t framesLost() const override {
    return int64_t(std::ceil(double(lost_) * bufferFormat_.sampleRate / encoderFormat_.sampleRate));
  }

 private:
  void openEncoder(const SoundFileSettings& settings) {
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) throw AudioError("this system's FFmpeg has no AAC encoder");
    codec_.reset(avcodec_alloc_context3(aac));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!codec_ || !frame_ || !packet_) throw AudioError(errorString(AVERROR(ENOMEM)));
    const int rate = int(settings.sampleRate);
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = rate;
    av_channel_layout_default(&codec_->ch_layout, int(settings.channelCount));
    codec_->bit_rate = settings.bitRate;
    codec_->time_base = AVRational{1, rate};
    if (container_->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int result = avcodec_open2(codec_.get(), aac, nullptr);
    if (result < 0) throw AudioError(errorString(result));
    frameSize_ = codec_->frame_size > 0 ? codec_->frame_size : 1024;

    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, int(settings.channelCount), 2 * frameSize_));
    if (!fifo_) throw AudioError(errorString(AVERROR(ENOMEM)));
    frame_->nb_samples = frameSize_;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = rate;
    result = av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    if (result >= 0) result = av_frame_get_buffer(frame_.get(), 0);
    if (result < 0) throw AudioError(errorString(result));
  }

  void openContainer(const std::string& path) {
    bool created = false;
    const int fd = openOwnFile(path, created);
    // Held from here to the end of close(), the finished copy's rename included.
    lock_.reset(::dup(fd));
    if (*lock_ < 0) {
      const int error = errno;
      ::close(fd);
      throw AudioError(errorString(AVERROR(error)));
    }
    // Fragments are written straight on; other containers may go back to complete their header.
    output_.emplace(fd, container_, !fragmented(), true);
    if (fragmented()) location_ = locate(path, fd);
    try {
      writeHeader();
    } catch (const AudioError&) {
      // A file of no sound, made by this writer, is not left behind.
      struct stat info {};
      struct stat named {};
      if (created && ::fstat(*lock_, &info) == 0 && ::stat(path.c_str(), &named) == 0 && info.st_dev == named.st_dev &&
          info.st_ino == named.st_ino)
        ::unlink(path.c_str());
      throw;
    }
  }

  // The file at `path` for writing, emptied: refused when it is not a regular file (a device, a
  // FIFO, a socket) or when another recording holds it. It is locked before it is emptied, so
  // that a recording in progress is never cut short by another. `created` tells whether it was new.
  static int openOwnFile(const std::string& path, bool& created) {
    struct stat info {};
    // (A folder is left to open(), which says so.)
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
      throw AudioError("it isn't a regular file");
    // Not blocking: opening a FIFO for writing would wait for a reader.
    constexpr int kFlags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
    if (fd < 0) throw AudioError(errno == ENXIO ? "it isn't a regular file" : errorString(AVERROR(errno)));
    FileDescriptor file(fd);
    if (::fstat(fd, &info) != 0) throw AudioError(errorString(AVERROR(errno)));
    if (!S_ISREG(info.st_mode)) throw AudioError("it isn't a regular file");
    // A file system that keeps no locks records as before, unguarded.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      throw AudioError("another recording is being written to it");
    if (::ftruncate(fd, 0) != 0) throw AudioError(errorString(AVERROR(errno)));
    return file.release();
  }

  void writeHeader() {
    AVStream* stream = output_->addStream();
    // The encoder is open already: the stream takes its parameters, global header included.
    const int result = avcodec_parameters_from_context(stream->codecpar, codec_.get());
    if (result < 0) throw AudioError(errorString(result));
    stream->time_base = codec_->time_base;
    stream_ = stream;
    Options options;
    if (fragmented()) {
      // Fragments cut by send(), each self-contained (offsets from its own moof); no index at the
      // end, which would point at fragments a full disk may have dropped.
      options.set("movflags", "empty_moov+default_base_moof+skip_trailer+frag_custom");
    }
    output_->writeHeader(options);
    if (output_->holdingAny()) throw AudioError(writeFailure(output_->failure()));
  }

  bool fragmented() const { return isMpeg4(container_); }

  void queue(const PCMBuffer& buffer) {
    const int frames = int(std::min<uint32_t>(buffer.frameLength(), INT_MAX));
    if (frames == 0) return;
    planes_.resize(buffer.format().channelCount);
    for (uint32_t c = 0; c < planes_.size(); ++c) planes_[c] = const_cast<float*>(buffer.floatChannelData(c));
    if (av_audio_fifo_write(fifo_.get(), planes_.data(), frames) < frames)
      throw AudioError(errorString(AVERROR(ENOMEM)));
  }

  // Converts one buffer into the FIFO; null drains the converter at the end.
  void convert(const PCMBuffer* buffer) {
    const uint32_t frames = buffer ? buffer->frameLength() : 0;
    const double room = std::ceil(double(frames) * encoderFormat_.sampleRate / bufferFormat_.sampleRate) + 64;
    const uint32_t capacity = room > 1e8 ? uint32_t(1e8) : uint32_t(room);
    if (!scratch_ || scratch_->frameCapacity() < capacity) {
      scratch_ = PCMBuffer::make(encoderFormat_, capacity);
      if (!scratch_) throw AudioError(errorString(AVERROR(ENOMEM)));
    }
    bool handed = false;
    const AudioConverter::InputBlock input = [&](uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
      if (!buffer) {
        status = ConverterInputStatus::endOfStream;
        return nullptr;
      }
      status = handed ? ConverterInputStatus::noDataNow : ConverterInputStatus::haveData;
      const PCMBuffer* given = handed ? nullptr : buffer;
      handed = true;
      return given;
    };
    for (;;) {
      std::string error;
      const auto status = converter_->convert(*scratch_, error, input);
      if (status == ConverterOutputStatus::error) throw AudioError(error);
      queue(*scratch_);
      if (status != ConverterOutputStatus::haveData) break;
    }
  }

  void encodeFrame(int frames) {
    frame_->nb_samples = frameSize_;
    const int result = av_frame_make_writable(frame_.get());
    if (result < 0) throw AudioError(errorString(result));
    frame_->nb_samples = frames;
    if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), frames) < frames)
      throw AudioError("the sound queue lost samples");
    frame_->pts = samples_;
    samples_ += frames;
    send(frame_.get());
  }

  // Hands a frame (null: the end) to the encoder and every packet it gives to the container. While
  // the disk has held back kMostHeldSeconds, new packets are dropped instead, and the ones after
  // them moved back in time by as much: the file plays on without a hole.
  void send(const AVFrame* frame) {
    int result = avcodec_send_frame(codec_.get(), frame);
    if (result < 0 && !(frame == nullptr && result == AVERROR_EOF)) throw AudioError(errorString(result));
    int64_t muxed = 0;
    for (;;) {
      result = avcodec_receive_packet(codec_.get(), packet_.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
      if (result < 0) throw AudioError(errorString(result));
      const int64_t duration = packet_->duration > 0 ? packet_->duration : frameSize_;
      if (output_->heldSamples() >= int64_t(kMostHeldSeconds * encoderFormat_.sampleRate)) {
        lost_ += duration;
        av_packet_unref(packet_.get());
        continue;
      }
      packet_->pts -= lost_;
      packet_->dts -= lost_;
      av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      output_->writePacket(packet_.get());
      if (!fragmented()) {
        muxed += duration;
      } else if ((fragmentSamples_ += duration) >= int64_t(encoderFormat_.sampleRate)) {
        // Fragments of about a second, cut here so that what each holds is known.
        output_->flushFragment();
        output_->commit(std::exchange(fragmentSamples_, 0));
      }
    }
    output_->commit(muxed);
  }

  AudioFormat bufferFormat_;
  AudioFormat encoderFormat_;
  std::optional<Location> location_;  // of a fragmented recording, to be finished at the close
  std::unique_ptr<AudioConverter> converter_;
  std::unique_ptr<PCMBuffer> scratch_;
  std::vector<void*> planes_;  // of the buffer being queued; kept to spare the audio thread an allocation
  const AVOutputFormat* container_ = nullptr;
  std::optional<Output> output_;
  AVStream* stream_ = nullptr;  // owned by output_
  CodecContextPtr codec_;
  AudioFifoPtr fifo_;
  FramePtr frame_;
  PacketPtr packet_;
  int frameSize_ = 1024;
  int64_t samples_ = 0;          // presentation time of the next frame, in samples
  int64_t lost_ = 0;             // samples dropped or abandoned: they are not in the file
  int64_t fragmentSamples_ = 0;  // in the fragment the container is filling
  FileDescriptor lock_{-1};      // the output's lock
  bool told_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<SoundFileWriter> createSoundFile(const std::string& path, const SoundFileSettings& settings,
                                                 const AudioFormat& bufferFormat) {
  ffmpeg::silenceLogging();
  return std::make_unique<AacFileWriter>(path, settings, bufferFormat);
}

}  // namespace platform
