// The program's start-up: creates the five windows once, in the order
// launcher, floppy study window, track format window, memory study window,
// About window, and runs the message loop until the launcher closes.
#pragma once

namespace Quorvik {

// Creates the windows (the application object must exist). Separate from
// Run so that tests can drive the windows without a message loop.
void CreateForms();
// CreateForms, then the message loop; returns when the launcher closes.
int Run();

}  // namespace Quorvik
