#include "decoding.h"

#include "kernels.h"

#include <zlib.h>
#include <algorithm>
#include <cmath>
#include <limits>

namespace whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

}  // namespace

// Decoding has gone into a loop when the last tokens are one run of 1–8 tokens three times
// over, or when the last six text tokens already came earlier (the model starting over).
// Cuts the repetition off: the extra runs, or everything since the segment before it; when
// the six came earlier in the same segment, the segment's text before they came again.
bool endsInLoop(std::vector<int>& tokens, int timestampBegin) {
  const std::size_t n = tokens.size();
  for (std::size_t run = 1; run <= 8 && 3 * run <= n; ++run) {
    bool loop = true;
    for (std::size_t i = 0; i < run && loop; ++i)
      loop = tokens[n - 1 - i] == tokens[n - 1 - i - run] && tokens[n - 1 - i] == tokens[n - 1 - i - 2 * run];
    if (loop) {
      tokens.resize(n - 2 * run);
      return true;
    }
  }
  constexpr std::size_t kPhrase = 6;
  if (n < 2 * kPhrase) return false;
  const auto tail = tokens.end() - kPhrase;
  if (std::any_of(tail, tokens.end(), [&](int t) { return t >= timestampBegin; })) return false;
  const auto earlier = std::search(tokens.begin(), tail, tail, tokens.end());
  if (earlier == tail) return false;
  std::size_t cut = n - kPhrase;
  while (cut > 0 && tokens[cut - 1] < timestampBegin) --cut;
  // A segment that starts over keeps what it said once: cutting it whole lost an utterance.
  if (earlier >= tokens.begin() + static_cast<std::ptrdiff_t>(cut)) cut = n - kPhrase;
  tokens.resize(cut);
  return true;
}

namespace {

// A text that loops at every temperature is kept up to its loop, cut where decoding that
// stops on a loop (endsInLoop) would have stopped: one copy of a run, not 200 of "!".
void cutAtLoop(std::vector<int>& tokens, int timestampBegin) {
  std::vector<int> prefix;
  prefix.reserve(tokens.size());
  for (const int t : tokens) {
    prefix.push_back(t);
    if (endsInLoop(prefix, timestampBegin)) {
      tokens = std::move(prefix);
      return;
    }
  }
}

}  // namespace

bool repeatsItself(std::span<const int> tokens, int timestampBegin) {
  std::vector<int> text;
  text.reserve(tokens.size());
  for (const int t : tokens)
    if (t < timestampBegin) text.push_back(t);
  const auto at = [&](std::size_t i) { return text.begin() + static_cast<std::ptrdiff_t>(i); };
  for (std::size_t run = 1; run <= 8; ++run)
    for (std::size_t i = 0; i + 3 * run <= text.size(); ++i)
      if (std::equal(at(i), at(i + run), at(i + run)) && std::equal(at(i), at(i + run), at(i + 2 * run))) return true;
  return false;
}

double compressionRatio(const std::string& text) {
  if (text.empty()) return 0;
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK ||
      size == 0)
    return 0;
  return static_cast<double>(text.size()) / static_cast<double>(size);
}

WindowDecoder::WindowDecoder(std::shared_ptr<const Model> model, int languageToken, StepGroup* group)
    : model_(std::move(model)), decoder_(model_), group_(group), language_(languageToken) {
  const int vocab = model_->config().vocabSize;
  const SpecialTokens& s = model_->tokenizer().special();
  logits_.resize(static_cast<std::size_t>(kLogitRows) * static_cast<std::size_t>(vocab));
  scratch_.resize(static_cast<std::size_t>(vocab));
  suppressed_ = model_->suppressTokens();
  // Every control token (languages, tasks, previous-text, no-speech …) is input only.
  for (int t = s.endOfText + 1; t < s.timestampBegin; ++t) suppressed_.push_back(t);
  std::sort(suppressed_.begin(), suppressed_.end());
  suppressed_.erase(std::unique(suppressed_.begin(), suppressed_.end()), suppressed_.end());
  beginSuppressed_ = model_->beginSuppressTokens();
  for (const auto& code : model_->languages()) languages_.push_back(model_->languageToken(code));
}

int chooseLanguage(std::span<const float> logits, std::span<const int> languages, int prior) {
  const double boost = std::log(kLanguagePriorFactor);
  const auto logit = [&](int token) -> double {
    if (token < 0 || static_cast<std::size_t>(token) >= logits.size()) return kNegInf;
    const float l = logits[static_cast<std::size_t>(token)];
    return std::isfinite(l) ? l : kNegInf;
  };
  int best = -1;
  double bestScore = kNegInf, top = kNegInf;
  bool hasPrior = false;
  for (const int token : languages) {
    const double l = logit(token);
    if (l == kNegInf) continue;
    hasPrior = hasPrior || token == prior;
    top = std::max(top, l);
    const double score = l + (token == prior ? boost : 0.0);
    if (score > bestScore) {
      bestScore = score;
      best = token;
    }
  }
  if (best < 0 || best == prior || !hasPrior) return best;
  double sum = 0;
  for (const int token : languages) sum += std::exp(logit(token) - top);
  return std::exp(logit(best) - top) / sum < kLanguageOverPrior ? prior : best;
}

int WindowDecoder::detectLanguage(int prior) {
  const int start = model_->tokenizer().special().startOfTranscript;
  decoder_.forward({&start, 1}, 0);
  decoder_.logits(0, logits_);
  const int found =
      chooseLanguage(std::span(logits_).first(static_cast<std::size_t>(model_->config().vocabSize)), languages_, prior);
  return found < 0 ? language_ : found;
}

std::vector<double> WindowDecoder::languageLogProbabilities() {
  const int start = model_->tokenizer().special().startOfTranscript;
  decoder_.forward({&start, 1}, 0);
  decoder_.logits(0, logits_);
  std::vector<double> out;
  out.reserve(languages_.size());
  double top = kNegInf;
  for (const int token : languages_) {
    const float l = logits_[static_cast<std::size_t>(token)];
    out.push_back(std::isfinite(l) ? l : kNegInf);
    top = std::max(top, out.back());
  }
  if (top == kNegInf) return out;
  double sum = 0;
  for (const double l : out) sum += std::exp(l - top);
  for (double& l : out) l -= top + std::log(sum);
  return out;
}

void WindowDecoder::setAudio(std::span<const float> features, int positions, std::span<float> spare,
                             kernels::Tile* tile) {
  decoder_.setAudio(features, positions, spare, tile);
}

void WindowDecoder::applyRules(float* logits, const std::vector<int>& sampled, const DecodeSettings& settings) {
  const SpecialTokens& s = model_->tokenizer().special();
  const int vocab = model_->config().vocabSize, tb = s.timestampBegin, eot = s.endOfText;
  if (sampled.empty())
    for (const int t : beginSuppressed_) logits[t] = kNegInf;
  for (const int t : suppressed_) logits[t] = kNegInf;
  if (!settings.timestamps) {
    std::fill(logits + tb, logits + vocab, kNegInf);
    return;
  }

  // Timestamps come in pairs (a lone one only right before the end) and never decrease.
  const std::size_t n = sampled.size();
  const bool lastWasTimestamp = n >= 1 && sampled[n - 1] >= tb;
  const bool penultimateWasTimestamp = n < 2 || sampled[n - 2] >= tb;
  if (lastWasTimestamp) {
    if (penultimateWasTimestamp)
      std::fill(logits + tb, logits + vocab, kNegInf);
    else
      std::fill(logits, logits + eot, kNegInf);
  }
  const auto lastTimestamp = std::find_if(sampled.rbegin(), sampled.rend(), [&](int t) { return t >= tb; });
  if (lastTimestamp != sampled.rend()) {
    // A closing timestamp may equal its opening one; a new segment must start later.
    const int floor = lastWasTimestamp && !penultimateWasTimestamp ? *lastTimestamp : *lastTimestamp + 1;
    std::fill(logits + tb, logits + std::min(floor, vocab), kNegInf);
  }
  if (n == 0) {
    // Begin with a timestamp of at most 1.0 s.
    std::fill(logits, logits + tb, kNegInf);
    std::fill(logits + std::min(tb + 51, vocab), logits + vocab, kNegInf);
  }

  // When all timestamps together are likelier than any single text token, take a timestamp.
  const double total = kernels::logSumExp(logits, vocab);
  const double timestamp = kernels::logSumExp(logits + tb, vocab - tb) - total;
  const double bestText = *std::max_element(logits, logits + tb) - total;
  if (timestamp > bestText) std::fill(logits, logits + tb, kNegInf);
}

int WindowDecoder::choose(const float* logits, double temperature) {
  const int vocab = model_->config().vocabSize;
  const auto best = [&] { return static_cast<int>(std::max_element(logits, logits + vocab) - logits); };
  if (temperature <= 0) return best();
  const float top = *std::max_element(logits, logits + vocab);
  double sum = 0;
  for (int t = 0; t < vocab; ++t) sum += (scratch_[t] = static_cast<float>(std::exp((logits[t] - top) / temperature)));
  double pick = std::uniform_real_distribution<double>(0.0, sum)(random_);
  for (int t = 0; t < vocab; ++t)
    if ((pick -= scratch_[t]) <= 0 && scratch_[t] > 0) return t;
  return best();
}

DecodeResult WindowDecoder::decode(const DecodeSettings& settings, double temperature) {
  const SpecialTokens& s = model_->tokenizer().special();
  const std::size_t vocab = static_cast<std::size_t>(model_->config().vocabSize);
  DecodeResult result;
  result.temperature = temperature;
  const int limit = std::min(settings.maxTokens, decoder_.textPositions() - 4);
  result.tokens.reserve(static_cast<std::size_t>(std::max(limit, 0)));

  int prompt[4] = {s.startOfTranscript, language_, s.transcribe, s.noTimestamps};
  const int promptLength = settings.timestamps ? 3 : 4;
  decoder_.forward({prompt, static_cast<std::size_t>(promptLength)}, 0);
  float* logits = logits_.data();
  decoder_.logits(0, logits_);
  result.noSpeechProb = std::exp(logits[s.noSpeech] - kernels::logSumExp(logits, static_cast<int>(vocab)));
  decoder_.logits(promptLength - 1, logits_);

  // Draft rows already run: tokens draftFirst … draftFirst + draftRows − 1, logits computed
  // for the rows before logitsEnd, in blocks of kLogitRows starting at logitsFirst.
  const std::span<const int> draft = temperature <= 0 ? settings.draft : std::span<const int>();
  bool onDraft = !draft.empty();
  int draftFirst = 0, draftRows = 0, logitsFirst = 0, logitsEnd = 0;

  // A segment opened more than this before the speech's end that the model would leave empty.
  constexpr double kOpenBefore = 1.0;
  const auto opensTooEarly = [&](const std::vector<int>& t) {
    const std::size_t n = t.size();
    return settings.speechEnd > 0 && n >= 2 && t[n - 1] >= s.timestampBegin && t[n - 2] >= s.timestampBegin &&
           (t[n - 1] - s.timestampBegin) * 0.02 < settings.speechEnd - kOpenBefore;
  };
  // Where the text was first carried on past the end the model chose: its length, and the sum
  // with that end's log-probability, to go back to when what followed scored poorly.
  std::size_t carriedFrom = 0;
  double sumBeforeCarried = 0, sumAtEnd = 0;

  double sumLogprob = 0;
  int position = promptLength;
  for (int step = 0; step < limit; ++step) {
    applyRules(logits, result.tokens, settings);
    int token = choose(logits, temperature);
    if (token == s.endOfText && opensTooEarly(result.tokens)) {
      if (carriedFrom == 0) {
        carriedFrom = result.tokens.size();
        sumBeforeCarried = sumLogprob;
        sumAtEnd = sumLogprob + logits[token] - kernels::logSumExp(logits, static_cast<int>(vocab));
      }
      logits[s.endOfText] = kNegInf;
      token = choose(logits, temperature);
    }
    sumLogprob += logits[token] - kernels::logSumExp(logits, static_cast<int>(vocab));
    if (token == s.endOfText) {
      result.completed = true;
      break;
    }
    result.tokens.push_back(token);
    if (settings.endTime > 0 && token >= s.timestampBegin &&
        (token - s.timestampBegin) * 0.02 >= settings.endTime - 1e-6)
      break;
    if (settings.stopOnLoop && endsInLoop(result.tokens, s.timestampBegin)) break;

    // The logits for the next token: from the draft's batch while it agrees, else one step.
    const int index = static_cast<int>(result.tokens.size()) - 1;
    onDraft = onDraft && index < static_cast<int>(draft.size()) && draft[static_cast<std::size_t>(index)] == token;
    if (onDraft) {
      if (index >= draftFirst + draftRows) {
        draftFirst = index;
        draftRows =
            std::min({Decoder::kMaxBatch, static_cast<int>(draft.size()) - index, decoder_.textPositions() - position});
        decoder_.forward(draft.subspan(static_cast<std::size_t>(index), static_cast<std::size_t>(draftRows)), position);
        logitsFirst = logitsEnd = index;
      }
      if (index >= logitsEnd) {
        logitsFirst = index;
        const int rows = std::min(kLogitRows, draftFirst + draftRows - index);
        decoder_.logits(index - draftFirst, rows, logits_);
        logitsEnd = index + rows;
      }
      logits = logits_.data() + static_cast<std::size_t>(index - logitsFirst) * vocab;
      ++batchedSteps_;
    } else {
      logits = logits_.data();
      const std::span<float> row(logits, vocab);
      if (group_)
        group_->step(decoder_, token, position, row);
      else
        decoder_.step(token, position, row);
      ++sequentialSteps_;
    }
    ++position;
  }
  const auto judge = [&](DecodeResult& r, double sum) {
    r.avgLogprob = sum / static_cast<double>(r.tokens.size() + 1);
    r.compressionRatio = compressionRatio(model_->tokenizer().decode(r.tokens));
    r.repeats = r.compressionRatio > Fallback::kCompressionRatio || repeatsItself(r.tokens, s.timestampBegin);
  };
  judge(result, sumLogprob);
  if (carriedFrom > 0) {
    // The text carried on is kept where it scores as speech does and leaves the whole no worse;
    // else the text ends where the model ended it, as if it had not been carried on.
    DecodeResult ended = result;
    ended.tokens.resize(carriedFrom);
    ended.completed = true;
    judge(ended, sumAtEnd);
    const double carried =
        (sumLogprob - sumBeforeCarried) / static_cast<double>(result.tokens.size() - carriedFrom + 1);
    const auto poor = [](const DecodeResult& r) { return r.repeats || r.avgLogprob < Fallback::kLogprob; };
    if (carried < Fallback::kLogprob || (poor(result) && !poor(ended))) result = std::move(ended);
  }
  return result;
}

DecodeResult WindowDecoder::decodeWithFallback(const DecodeSettings& settings) {
  DecodeResult result, best;
  const auto better = [](const DecodeResult& a, const DecodeResult& b) {
    return a.repeats != b.repeats ? b.repeats : a.avgLogprob > b.avgLogprob;
  };
  for (int step = 0; step <= 5; ++step) {
    result = decode(settings, 0.2 * step);
    const bool silence = result.noSpeechProb > Fallback::kNoSpeech;
    result.poor = result.repeats || result.avgLogprob < Fallback::kLogprob;
    if (silence) result.poor = false;
    if (!result.poor) return result;
    if (step == 0 || better(result, best)) best = std::move(result);
  }
  // Poor at every temperature: the likeliest text that does not repeat itself, or one whose loop is cut off.
  if (best.repeats) cutAtLoop(best.tokens, model_->tokenizer().special().timestampBegin);
  return best;
}

}  // namespace whisper
