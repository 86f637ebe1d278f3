#include "window.h"

#include "transcript.h"

#include <algorithm>
#include <string_view>

namespace whisper {

namespace {

constexpr double kSecondsPerTimestamp = 0.02;
constexpr int kFramesPerTimestamp = 2;
// Sound kept around the speech decoded: half a second before it, a second after. With a second
// after instead of half a second (bench/quality, means of four sampling seeds): base 45.5 % WER at
// 10 dB SNR against 45.6 and 71.2 against 71.6 at 0 dB, speech before 40 s of noise 21.1 against
// 28.9; small 27.5 against 28.0 at 10 dB, and 2.2 s of speech uncovered at 0 dB against 3.5; tiny
// 51.9 against 49.7 at 10 dB but 70.1 against 72.0 at 0 dB. Clean speech the same. Two seconds
// after cost base 1.2 points at 0 dB.
constexpr std::size_t kBefore = kSampleRate / 2, kAfter = kSampleRate;
constexpr double kFrameSeconds = static_cast<double>(SpeechFrames::kFrame) / kSampleRate;
constexpr double kEndAfterSpeech = 0.4;    // seconds a segment may end after its speech
constexpr std::size_t kSoftReach = 20;     // frames of sound around speech a segment may take in …
constexpr double kSilent = -60;            // … where their level (dBFS) is over this …
constexpr double kOverNoise = 3;           // … and a start's, by this many dB, over the frames without speech
constexpr std::size_t kMoment = 30;        // frames of speech at a segment's edge, past a gap, that are not its own …
constexpr std::size_t kLeastPause = 30;    // … or past a pause this long, where its text closes a sentence, …
constexpr std::size_t kLeastInside = 50;   // … fewer than these …
constexpr std::size_t kApart = 100;        // … or past one this long, fewer than the pause and the other side
constexpr std::size_t kLeftOutAfter = 50;  // frames after the text's end before speech counts as left out …
constexpr std::ptrdiff_t kLeftOut = 100;   // … and frames of it that make the rest worth decoding again
constexpr double kLeastHeard = 1.0;        // seconds of text before that is done

// The level the sound before a segment's speech must pass to be taken in: the median frame
// the detector found no speech in (the line's or the room's noise), plus kOverNoise, and
// kSilent at least. In noise a start over kSilent alone took in 0.2 s of the noise before
// nearly every onset.
double onsetLevel(const std::vector<std::uint8_t>& flags, const std::vector<float>& levels) {
  std::vector<float> quiet;
  for (std::size_t f = 0; f < std::min(flags.size(), levels.size()); ++f)
    if (!flags[f]) quiet.push_back(levels[f]);
  if (quiet.empty()) return kSilent;
  const auto middle = quiet.begin() + static_cast<std::ptrdiff_t>(quiet.size() / 2);
  std::nth_element(quiet.begin(), middle, quiet.end());
  return std::max(kSilent, static_cast<double>(*middle) + kOverNoise);
}

// Whether a text ends as a sentence does: one whose words run on past a pause does not.
bool closesSentence(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  for (const std::string_view end : {".", "?", "!", "\u3002", "\uff1f", "\uff01"})
    if (text.ends_with(end)) return true;
  return false;
}

}  // namespace

// Moves the segments from `first` on to the speech they cover. A start before it goes to its
// first speech frame; a start inside a stretch of speech goes back to where that began (not
// before the segment before), unless the segment holds only the last moment of it before a
// pause (its timestamp early), when it goes to the speech after. An end inside speech goes on
// to where that stops (not past the next segment's start as moved), unless the segment holds
// only the first moment of that speech after a pause (its timestamp late; a shorter moment
// where its text goes on), when it ends where its speech before the pause does; an end long after its speech goes to
// shortly after its last speech frame. A start also takes in up to 0.2 s of the sound before the speech that rises over
// its noise (onsetLevel) and an end up to 0.2 s of the sound after (not silence): the detector comes in late on a soft
// onset and leaves early on a fading end. The model's timestamps are off by up to a second; the voice detector's frames
// are not. Returns the last segment's end before the sound after its speech was taken in.
double followSpeech(std::vector<Segment>& segments, std::size_t first, const std::vector<std::uint8_t>& flags,
                    const std::vector<float>& levels, double offset) {
  const auto frameOf = [&](double t) {
    return static_cast<std::size_t>(std::clamp((t - offset) / kFrameSeconds, 0.0, static_cast<double>(flags.size())));
  };
  const auto timeOf = [&](std::size_t frame) { return offset + static_cast<double>(frame) * kFrameSeconds; };
  // The first (last) frame with sound within reach before (after) frame f, a quieter frame
  // or two in it (room tone dips) notwithstanding.
  const double soundOver = onsetLevel(flags, levels);
  const auto soundBefore = [&](std::size_t f) {
    std::size_t found = f;
    for (std::size_t k = f; k > (f > kSoftReach ? f - kSoftReach : 0); --k)
      if (levels[k - 1] > soundOver) found = k - 1;
    return found;
  };
  const auto soundAfter = [&](std::size_t f) {
    std::size_t found = f;
    for (std::size_t k = f; k < std::min(f + kSoftReach, levels.size()); ++k)
      if (levels[k] > kSilent) found = k + 1;
    return found;
  };
  // Starts first: an end is bounded by where the next segment starts after its move, which
  // is often later than its timestamp (the speech before it would otherwise be left out).
  struct Found {
    std::size_t to;
    FrameSpan speech;
    bool endsBeforePause;  // its end taken back off the speech after a pause
  };
  const auto speechFrames = [&](FrameSpan span) {
    return static_cast<std::size_t>(std::count(flags.begin() + static_cast<std::ptrdiff_t>(span.first),
                                               flags.begin() + static_cast<std::ptrdiff_t>(span.last), 1));
  };
  std::vector<Found> found;
  found.reserve(segments.size() - first);
  double previousEnd = offset;
  for (std::size_t i = first; i < segments.size(); ++i) {
    Segment& s = segments[i];
    const double end = s.end;
    const std::size_t from = frameOf(s.start), to = std::max(frameOf(s.end + kFrameSeconds / 2), from + 1);
    FrameSpan speech = speechIn(flags, from, to);
    if (speech.first == speech.last) {
      found.push_back({to, speech, false});
      previousEnd = end;
      continue;
    }
    // The speech a segment only touches the edge of across a pause is its neighbour's: a
    // moment of it, or across a long pause less of it than the pause and than the segment
    // holds on the other side. At an end whose text does not close a sentence, only the
    // moment: small writes the first words after a pause into the sentence they continue
    // ("… ill-disposed, had he married" 0.8 s into the next stretch, "… he was. He might"
    // 0.5 s into it). An end also needs a real pause: in noise the detector splits words.
    const auto onlyTouches = [&](std::size_t touched, std::size_t gap, std::size_t other, bool closes) {
      return touched < kMoment || (closes && gap >= kLeastPause &&
                                   (touched < kLeastInside || (gap >= kApart && gap > touched && touched < other)));
    };
    if (speech.first == from) {
      std::size_t runEnd = from;
      while (runEnd < to && flags[runEnd]) ++runEnd;
      const FrameSpan rest = speechIn(flags, runEnd, to);
      if (rest.first != rest.last && onlyTouches(runEnd - from, rest.first - runEnd, speechFrames(rest), true))
        speech.first = rest.first;
    }
    bool endsBeforePause = false;
    // Only where the next segment begins as this one ends, or the window's text ends here:
    // where the model left a pause between them, a stretch that seems to begin before its end
    // is most often the detector splitting a word in noise.
    const bool nextBeginsHere = i + 1 == segments.size() || segments[i + 1].start <= end;
    if (speech.last == to && to < flags.size() && flags[to] && nextBeginsHere) {
      std::size_t runStart = to;
      while (runStart > speech.first && flags[runStart - 1]) --runStart;
      const FrameSpan before = speechIn(flags, speech.first, runStart);
      if (before.first != before.last && runStart - before.last >= kLeastPause &&
          onlyTouches(to - runStart, runStart - before.last, speechFrames(before), closesSentence(s.text))) {
        speech.last = before.last;
        endsBeforePause = true;
      }
    }
    found.push_back({to, speech, endsBeforePause});
    if (speech.first == from) {
      std::size_t onset = from;
      while (onset > 0 && flags[onset - 1]) --onset;
      s.start = std::max(std::min(s.start, timeOf(soundBefore(onset))), previousEnd);
    } else {
      s.start = std::max(s.start, timeOf(soundBefore(speech.first)));
    }
    previousEnd = endsBeforePause ? std::min(end, timeOf(speech.last)) : end;
  }
  double heard = segments.empty() ? offset : segments.back().end;
  for (std::size_t i = first; i < segments.size(); ++i) {
    Segment& s = segments[i];
    const auto [to, speech, endsBeforePause] = found[i - first];
    if (speech.first == speech.last) {
      heard = s.end;
      continue;
    }
    const double next = i + 1 < segments.size() ? segments[i + 1].start : timeOf(flags.size());
    std::size_t stop = speech.last;
    if (endsBeforePause) {
      s.end = std::min(s.end, timeOf(speech.last));
    } else if (speech.last == to) {
      while (stop < flags.size() && flags[stop]) ++stop;
      s.end = std::max(s.end, std::min(timeOf(stop), next));
    } else if (s.end > timeOf(speech.last) + kEndAfterSpeech) {
      s.end = timeOf(speech.last) + kEndAfterSpeech;
    }
    if (s.end <= s.start) s.end = std::max(timeOf(speech.last), s.start + kFrameSeconds);
    heard = s.end;
    s.end = std::max(s.end, std::min(timeOf(soundAfter(stop)), next));
  }
  return heard;
}

WindowTranscriber::WindowTranscriber(std::shared_ptr<const Model> model, int languageToken, StepGroup* group,
                                     bool detectLanguage)
    : model_(std::move(model)),
      group_(group),
      mel_(group ? nullptr : std::make_unique<LogMel>(model_->config().melBins)),
      encoder_(group ? nullptr : std::make_unique<Encoder>(model_)),
      decoder_(model_, languageToken, group),
      detectLanguage_(detectLanguage),
      spoken_(languageToken) {
  if (!group_) melFrames_.resize(static_cast<std::size_t>(model_->config().melBins) * kWindowFrames);
}

std::size_t WindowTranscriber::transcribe(std::span<const float> window, long long start, std::vector<Segment>& out) {
  const Tokenizer& tokenizer = model_->tokenizer();
  const int tb = tokenizer.special().timestampBegin;
  const bool holdsTheEnd = window.size() < kWindowSamples;
  window = window.first(std::min<std::size_t>(window.size(), kWindowSamples));
  // Sound without speech is not decoded: the model writes text into silence and noise.
  const std::vector<std::uint8_t>& flags = speech_.analyse(window);
  const FrameSpan speech = speechIn(flags, 0, flags.size());
  if (speech.first == speech.last) return window.size();
  if (speech.first * SpeechFrames::kFrame > kBefore) return speech.first * SpeechFrames::kFrame - kBefore;
  window = window.first(std::min(window.size(), speech.last * SpeechFrames::kFrame + kAfter));
  const int contentFrames = static_cast<int>(window.size() / kHop);
  const double offset = static_cast<double>(start) / kSampleRate;
  const double contentEnd = offset + static_cast<double>(window.size()) / kSampleRate;
  int seekFrames = contentFrames;

  if (contentFrames > 0) {
    ++windows_;
    const auto setAudio = [this](std::span<const float> features, std::span<float> spare, kernels::Tile& tile) {
      decoder_.setAudio(features, kWindowFrames / 2, spare, &tile);
    };
    if (group_) {
      group_->encode(window, kWindowFrames, setAudio);
    } else {
      mel_->compute(window, kWindowFrames, melFrames_);
      const auto features = encoder_->run(melFrames_, kWindowFrames);
      setAudio(features, encoder_->spare(), encoder_->tile());
    }
    DecodeSettings settings;
    if (holdsTheEnd) settings.speechEnd = static_cast<double>(speech.last) * kFrameSeconds;
    const DecodeResult result =
        detectLanguage_ ? spoken_.decode(decoder_, settings, true) : decoder_.decodeWithFallback(settings);
    const std::size_t firstNew = out.size();
    if (!WindowDecoder::isSilence(result)) {
      const std::vector<int>& tokens = result.tokens;
      auto add = [&](std::size_t from, std::size_t to, double begin, double end) {
        Segment s{std::min(begin, contentEnd), std::min(end, contentEnd),
                  segmentText(tokenizer, std::span(tokens).subspan(from, to - from))};
        if (s.end > s.start && s.text.find_first_not_of(' ') != std::string::npos) out.push_back(std::move(s));
      };
      const auto isTimestamp = [&](std::size_t i) { return tokens[i] >= tb; };
      const std::size_t n = tokens.size();
      const bool singleTimestampEnding = n >= 2 && !isTimestamp(n - 2) && isTimestamp(n - 1);
      // Segments end where a closing timestamp is followed by an opening one.
      std::size_t last = 0;
      bool cut = false;
      for (std::size_t i = 1; i <= n; ++i) {
        const bool end = i < n ? isTimestamp(i - 1) && isTimestamp(i) : cut && singleTimestampEnding;
        if (!end) continue;
        add(last, i, offset + (tokens[last] - tb) * kSecondsPerTimestamp,
            offset + (tokens[i - 1] - tb) * kSecondsPerTimestamp);
        last = i;
        cut = true;
      }
      if (cut) {
        // Without a lone final timestamp the last segment is unfinished: start there.
        if (!singleTimestampEnding) seekFrames = (tokens[last - 1] - tb) * kFramesPerTimestamp;
      } else {
        double duration = contentFrames * static_cast<double>(kHop) / kSampleRate;
        const auto lastTimestamp = std::find_if(tokens.rbegin(), tokens.rend(), [&](int t) { return t >= tb; });
        if (lastTimestamp != tokens.rend() && *lastTimestamp != tb)
          duration = (*lastTimestamp - tb) * kSecondsPerTimestamp;
        add(0, n, offset, offset + duration);
      }
    }
    const double textEnd = followSpeech(out, firstNew, flags, speech_.levels(), offset);
    // The model sometimes closes its text long before the window's speech ends: what it
    // left out begins the next window instead of being settled unheard.
    if (out.size() > firstNew && seekFrames == contentFrames) {
      const double heard = textEnd - offset;
      const auto from = std::min(flags.size(), static_cast<std::size_t>(heard / kFrameSeconds) + kLeftOutAfter);
      const auto to = std::min(flags.size(), window.size() / SpeechFrames::kFrame);
      const auto left = from < to ? std::count(flags.begin() + static_cast<std::ptrdiff_t>(from),
                                               flags.begin() + static_cast<std::ptrdiff_t>(to), 1)
                                  : 0;
      if (heard >= kLeastHeard && left >= kLeftOut) seekFrames = static_cast<int>(heard * kSampleRate / kHop);
    }
    // The fading sound after the last text is the next window's if that begins before it.
    const double seekEnd = offset + std::clamp(seekFrames, 1, contentFrames) * static_cast<double>(kHop) / kSampleRate;
    if (out.size() > firstNew && out.back().end > seekEnd) out.back().end = std::max(textEnd, seekEnd);
  }
  seekFrames = std::clamp(seekFrames, 1, std::max(contentFrames, 1));
  return std::min(window.size(), static_cast<std::size_t>(seekFrames) * kHop);
}

}  // namespace whisper
