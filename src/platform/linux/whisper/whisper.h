#pragma once

// The Whisper engine's public surface: load a model, then transcribe a file (LongForm) or a
// live stream (Live).
#include "error.h"
#include "live.h"
#include "long_form.h"
#include "model.h"
#include "options.h"
