#pragma once

namespace app {

// Reports in one "status" event whether the wanted locale can be transcribed and its model's state.
void check();

}  // namespace app
