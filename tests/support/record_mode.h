#pragma once
// Test helper: the process as the record mode leaves it before its parts run, for tests of those
// parts in-process: the globals of `record` in en_US, and the scripted speech engine with an empty
// scenario.

#include "platform/fake/fake_speech.h"
#include "process/globals.h"

namespace testing_support {

inline void setUpRecordMode() {
  app::Globals values;
  values.mode = "record";
  values.wantedLocale = "en_US";
  app::setGlobals(values);
  fake::setSpeechScenario("{}");
}

}  // namespace testing_support
