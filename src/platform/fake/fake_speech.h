#pragma once
// A scripted speech engine for tests. The scenario is read once, from the JSON object in the
// environment variable PELLIX_FAKE_SPEECH (the fake build of the tool), or set by a test before the
// first engine call. Keys, all optional (defaults in parentheses):
//   "available": bool                                   (true)
//   "locales": {identifier-or-language: canonical}      ({"en": "en_US"}) — an identifier whose
//        language (or language_REGION) is a key is supported as the key's value
//   "status": "installed" | "supported" | "downloading" | "unsupported"   ("installed")
//   "request": bool — whether a missing model has an installation request   (true)
//   "requestError": text — making the request throws it
//   "progress": [fractions] — the download passes through them, 0.45 s each   ([0, 1])
//   "downloadError": text — the download throws it after the fractions
//   "bestFormat": {"rate": r, "channels": c} or null for none               ({"rate":16000,"channels":1})
//   "prepareError", "startError", "analyzeError", "finalizeError": text — that call throws it
//   "startErrorAfter": n — a live analysis throws its "startError" on taking its n-th buffer
//   "results": [{"text": t, "start": s, "duration": d, "final": f}] — a file analysis delivers them,
//        then ends; NaN can't be written in JSON, so "start": "nan" stands for an invalid time
//   "resultsErrorAfter": n, "resultsError": text — the results throw after n of them
//   "noLastSampleTime": bool — a file analysis gives no last sample time
//   "liveEvery": seconds — a live analysis delivers a provisional then a final result
//        "heard N" for every that many seconds of sound it took in (1.0)

#include <string>

namespace fake {

void setSpeechScenario(const std::string& json);

}  // namespace fake
